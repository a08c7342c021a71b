// Number plates read with the companion recogniser: a plate detector looks inside a vehicle's box, a
// text recogniser reads the plate it finds, and every read of one visit (or event, or sighting) is voted
// into one plate with a confidence. This file holds the pure steps (the text recogniser's input, the
// detector's records, the CTC decoding of the text, the vote); readCarPlate of LocalDetector
// (localdet.h) runs the two models through them. Storing and spreading reads is the people store's
// (people/plates.h).
//
// The two models, as the recogniser serves them:
// - the plate detector takes a BGR picture of its own size, values 0..255 (planar or interleaved as it
//   declares), and answers records of 7 numbers: image number, class, confidence, left, top, right,
//   bottom as fractions of its input; class 2 is a plate, a negative image number ends the list;
// - the text recogniser takes 1 × 3 × H × W, values scaled to −1..1, and answers one row of 97 class
//   scores (probabilities or raw scores) per time step: class 0 is the CTC blank, class i symbol i of
//   the alphabet below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/boxes.h"
#include "recognition/detect.h"

namespace wv {

inline constexpr std::string_view kPlateDetectorModel = "vehicle-license-plate-detection-barrier-0106";
inline constexpr std::string_view kPlateTextModel = "plate-ocr";
// The text recogniser's classes: the blank and 96 symbols.
inline constexpr int kPlateClasses = 97;
// The detector's class of a plate.
inline constexpr int kPlateClass = 2;

// The text recogniser's 96 symbols, symbol i at index i − 1: the codes 48 to 126 ("0" to "~"), then 33
// to 47 ("!" to "/"), then a space, then a second space.
std::string_view plateAlphabet();

// One stored read as the vote sees it.
struct plateRead {
  std::string Text;
  double Conf = 0;  // 0..1
};

// What readCarPlate gives. `read` only with a usable text; a plate box found without a readable text
// is still given.
struct carPlate {
  std::string text;           // the cleaned plate (cleanPlate)
  bool read = false;
  double conf = 0;            // the text's mean confidence, 3 decimals
  std::optional<normBox> box; // the plate in fractions of the picture
};

// The rectangle of the picture as the text recogniser's input, 3 × height × width: scaled to the full
// height keeping its proportions (width rounded up, 1 to `width` columns), each value v as v / 127.5 − 1
// in the left columns of each row, zeros to the right. All zeros for a rectangle without pixels.
std::vector<float> ocrTensor(const bgrImg& img, pixelRect r, int height, int width);

// The best record of a detector's output of the class (−1: any) at or above the minimum confidence:
// records are read 7 numbers at a time up to the first whose image number is negative; corners are
// clamped to 0..1 and records under 0.01 wide or high skipped; a later record of equal confidence
// replaces an earlier one. The box is left, top, width, height in fractions of the detector's input.
struct ssdHit {
  normBox box;
  double conf = 0;
};
std::optional<ssdHit> ssdBest(std::span<const float> records, int wantClass, double minConf);

// The text of a CTC output: rows of `classes` numbers, one per time step (nothing unless there are at
// least 2 classes and a whole number of rows, at least one). Rows with any value outside −0.001..1.001
// are raw scores, and a step's confidence is then the softmax probability of its best class. The
// first highest class of each step is appended when it is not the blank, differs from the previous
// step's best (blanks included, so a repeated symbol needs a blank between) and the alphabet has it.
// The confidence is the mean over the appended symbols; 0 with an empty text.
struct ctcText {
  std::string text;
  double conf = 0;
};
ctcText ctcDecode(std::span<const float> out, int classes, std::string_view alphabet);

// The plate that the reads agree on. Reads that are not usable plates (cleanPlate, plateUsable) or
// below 0.2 are left out, the others weigh their confidence (at most 0.999). The reads are grouped by
// length; the heaviest group wins (on a tie the longer length). Each position takes the plate-key
// character of the largest weight (on a tie the smaller code), and is written with the cleaned
// character of the largest weight among the reads that agree on it. Confidence: the mean share of
// agreement × (1 − Π(1 − weight)) × the group's share of all weight, 3 decimals. Nothing (no plate, 0
// reads, 0) when no read counts.
struct plateVote {
  std::string plate;
  int reads = 0;  // reads in the winning group
  double conf = 0;
};
plateVote votePlate(std::span<const plateRead> reads);

}  // namespace wv
