// Measuring a subject: what matching later compares of a person, vehicle or animal that the system
// records (embeddings from the recogniser's models, colour words and histograms, a coarse shape print,
// clothing, the vehicle's colour and type, size and a quality figure), and the picture routines the
// measuring code shares: planar tensors for the recogniser, face finding and alignment, region colours
// and the shape print.
//
// Tensors sent to the recogniser are planar: blue, then green, then red, each plane row by row, raw
// pixel values 0 to 255.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "media/boxes.h"
#include "recognition/detect.h"

namespace wv {

// One measurement. Lists and strings are left out of the JSON when empty and numbers when zero, except
// px and quality.
struct subjectFeat {
  std::vector<float> Face;     // face embedding, unit length (a face of 40 px or more)
  int FacePx = 0;              // height of the found face in pixels
  std::vector<double> FaceBox; // the face square in fractions of the subject's box: left, top, width, height
  std::vector<float> Reid;     // body (or animal look) embedding, unit length
  std::vector<float> Hist;     // square roots of the 64-bin colour histogram
  std::vector<float> Shape;    // the 512-cell shape print
  std::vector<float> Attr;     // vehicle attributes: 7 colour scores, then 4 type scores, as the model gives them
  double Aspect = 0;           // pixel width / pixel height, 3 decimals
  double Size = 0;             // box height as a fraction of the picture's
  std::string Colour;
  std::string Colour2;
  std::vector<float> Wear;     // six clothing probabilities (recognition/wear.h)
  std::string Upper;
  std::string Lower;
  std::string VType;
  int Px = 0;                  // box height in pixels
  double Quality = 0;          // how far the measurement can be trusted, 4 decimals
  double ModelsMs = 0;         // time spent measuring, 0.1 ms

  static constexpr auto jsonFields() {
    using R = subjectFeat;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("face", &R::Face, o), json::field("facePx", &R::FacePx, o),
                        json::field("faceBox", &R::FaceBox, o), json::field("reid", &R::Reid, o),
                        json::field("hist", &R::Hist, o), json::field("shape", &R::Shape, o),
                        json::field("attr", &R::Attr, o), json::field("aspect", &R::Aspect, o),
                        json::field("size", &R::Size, o), json::field("colour", &R::Colour, o),
                        json::field("colour2", &R::Colour2, o), json::field("wear", &R::Wear, o),
                        json::field("upper", &R::Upper, o), json::field("lower", &R::Lower, o),
                        json::field("vtype", &R::VType, o), json::field("px", &R::Px),
                        json::field("quality", &R::Quality), json::field("modelsMs", &R::ModelsMs, o));
  }
};

// The vehicle attribute model's classes in the order of its outputs. The type scores come as car, van,
// truck, bus (the model's published order).
inline constexpr std::array<std::string_view, 7> kVehicleColours = {"white", "grey",  "yellow", "red",
                                                                     "green", "blue", "black"};
inline constexpr std::array<std::string_view, 4> kVehicleTypes = {"car", "van", "truck", "bus"};

// The face alignment's reference points in fractions of the aligned face: left eye, right eye, nose
// tip, left and right mouth corners.
inline constexpr std::array<std::pair<double, double>, 5> kFaceTemplate = {{
    {0.31556875, 0.4615741071428571},
    {0.6826229166666667, 0.4615741071428571},
    {0.5002625, 0.6405053571428571},
    {0.349471875, 0.8246919642857142},
    {0.6534364583333333, 0.8246919642857142},
}};

// The box (fractions of the picture) in whole pixels: near edges truncated, far edges rounded up,
// clipped to the picture.
pixelRect pxRect(const bgrImg& img, double x, double y, double w, double h);
// The rectangle sampled bilinearly into a planar tensor of 3 × height × width; zeros when the
// rectangle holds no pixel of the picture.
std::vector<float> planarBGR(const bgrImg& img, pixelRect r, int width, int height);
// A model's input for the rectangle from its declared shape: 1,3,H,W (planar) or 1,H,W,3 (the
// pixels' blue, green, red in turn); nothing for any other shape, or a side over 4096.
std::optional<std::vector<float>> imageTensor(const bgrImg& img, pixelRect r, std::span<const int64_t> shape);
// The rectangle scaled to fit width × height keeping its proportions, centred, the rest 114.
std::vector<float> paddedBGR(const bgrImg& img, pixelRect r, int width, int height);

// Cosine similarity; 0 for lists of different lengths, an empty first list or a zero vector.
double cosSim(const std::vector<float>& a, const std::vector<float>& b);
inline double clamp01(double x) { return x < 0 ? 0 : (x > 1 ? 1 : x); }

// The best face among detection records of 7 numbers (image, label, confidence, left, top, right,
// bottom) of at least that confidence; a later record of equal confidence wins. Fractions of the
// searched region: left, top, width, height.
std::optional<normBox> bestFace(const std::vector<float>& records, double minConfidence);

// The similarity d = (a·x − b·y + tx, b·x + a·y + ty) that best maps the source points onto the
// targets, without reflection; nothing when the points give none.
struct simParams {
  double a = 0, b = 0, tx = 0, ty = 0;
};
std::optional<simParams> simTransform(const std::array<std::pair<double, double>, 5>& src,
                                       const std::array<std::pair<double, double>, 5>& dst);
// The picture seen through the similarity, width × height, planar; pixels from outside stay 0.
std::vector<float> warpPlanar(const bgrImg& img, int width, int height, const simParams& s);

// The colour word of a region (box in fractions): the leading chromatic word when it covers a quarter
// of the pixels, else the most frequent of white, silver, grey, black; empty when under 2 pixels.
std::string regionColour(const bgrImg& img, double x, double y, double w, double h);
// The upper and lower garments' colour words of a person's box.
std::pair<std::string, std::string> personColours(const bgrImg& img, double x, double y, double w, double h);
// An animal's two colour words (fur names: brown, ginger, grey...); the second only when it covers a
// quarter of the pixels.
std::pair<std::string, std::string> animalColours(const bgrImg& img, double x, double y, double w, double h);

// The grey picture of the rectangle at 32 × 16, mean removed, unit length; nothing for a flat picture.
std::optional<std::vector<float>> shapePrint(const bgrImg& img, pixelRect r);
// Cosine similarity of two prints, the better of the second as it is and mirrored; 0 unless both
// have 512 cells.
double shapeSim(const std::vector<float>& a, const std::vector<float>& b);
// The shape comparison of two measurements: max(0, shapeSim) when both have a print, else 0.5.
double shapeOr(const subjectFeat& a, const subjectFeat& b);
// The similarity of two positive ratios (smaller over larger); 0.5 when either is not positive.
double ratioSim(double a, double b);

}  // namespace wv
