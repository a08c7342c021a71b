// Object detection on one picture with the recogniser's object detector: privacy areas painted black,
// wide pictures cut into overlapping tiles, each tile scaled into the detector's 416 × 416 input, the
// detector's rows decoded into boxes, duplicates removed within a tile and merged across tiles, and
// the detector's 80 classes turned into the system's three labels.
//
// The pipeline asks the recogniser through an `inferFn`: the recogniser client gives its own, tests a
// stand-in. Everything else here is plain computation, safe to run in many tasks at once (each call has
// its own tensor; the tables are read-only).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "media/boxes.h"
#include "recognition/detect.h"

namespace wv {

struct Zone;           // core/camera.h
struct decodedJPEG;    // media/picture.h
struct rgbaPicture;    // media/picture.h
namespace json {
class Writer;
}

// The detector's input: a square of this side, three planes of it.
inline constexpr int kDetSide = 416;
inline constexpr std::size_t kDetTensor = 3 * kDetSide * kDetSide;
// Numbers in one row of the detector's output: box (4), objectness, 80 class scores.
inline constexpr std::size_t kDetRow = 85;

// One detection in a picture.
struct objDet {
  std::string Label;  // "person", "vehicle" or "animal"
  std::string Sub;    // "Car", "Dog"...; empty for people
  std::string Class;  // the detector's class name
  double Score = 0;   // objectness × class score, two decimals
  normBox Box;        // fractions of the whole picture
};

// Writes {"label", "sub" (only when not empty), "class", "score", "box": [x, y, w, h] to 4 decimals}.
void writeObjDet(json::Writer& w, const objDet& d);

// One candidate straight from the detector: class number, score and box in pixels of the square
// (left, top, width, height).
struct rawDet {
  int Class = 0;
  double Score = 0;
  normBox Box;
};

// What a reported class becomes, and the lowest score at which it is reported.
struct detClassRule {
  std::string_view Label;
  std::string_view Sub;
  double Min = 0;
};

// The 80 class names of the detector, in its order.
extern const std::array<std::string_view, 80> cocoNames;
// The class table entry of a class name; nullptr for the classes that are never reported.
const detClassRule* detClassOf(std::string_view coco);

// The picture as the detector's side of the recogniser client asks for it: the tensor of kDetTensor
// numbers in, the detector's rows out (a whole number of kDetRow each).
using inferFn = std::function<Result<std::vector<float>>(const Ctx&, const std::vector<float>&)>;

// Detections and the time of the system's own work in ms (the waits for the recogniser left out).
struct timedDetections {
  std::vector<objDet> objects;
  double ms = 0;
};

// A whole picture: "no picture" when it is missing or under 16 pixels either way; privacy areas are
// painted into it (the caller's picture changes); tiles <= 0 chooses by shape (wider than 4.2: 3, than
// 2.3: 2, else 1). A failed inference fails the call.
Result<timedDetections> detectTimed(const Ctx& ctx, const inferFn& infer, bgrImg* img,
                                    const std::vector<Zone>& privacy, int tiles);

// The picture's tiles in order (each cut to the picture; tiles under 16 pixels either way are
// skipped), with the score thresholds lowered by relax (0: the normal ones). "no picture" when the
// picture's pixels are fewer than its size says.
Result<timedDetections> detectParts(const Ctx& ctx, const inferFn& infer, const bgrImg& img,
                                    const std::vector<pixelRect>& tiles, double relax);

// The tiles of a picture: `count` overlapping ones across a picture wider than high, else the whole.
std::vector<pixelRect> tilesFor(int width, int height, int count);

// Scales the tile of the picture (bilinear) into the top-left of the side × side square of the tensor,
// three planes in the picture's order, values 0-255; the rest is 114. The tile is cut to the picture.
// Gives the scale (1 for an empty tile or a picture short of pixels: all padding). The tensor must hold
// 3 × side × side numbers.
double letterbox(const bgrImg& img, pixelRect tile, int side, std::span<float> tensor);

// Whether the detector's rows already hold boxes in pixels of the square (centre, size) rather than
// grid offsets and log sizes: more than a tenth of the rows have a first or third number above 8.
bool yoloxDecoded(std::span<const float> out, std::size_t rows);

// The candidates of the detector's output at or above `minScore`, walking the grids of stride 8, 16
// and 32; scores go through the logistic function when any objectness lies outside 0..1.
std::vector<rawDet> decodeYOLOX(std::span<const float> out, int side, double minScore);

// Per class: a candidate overlapping a higher-scored kept one by IoU above `threshold` is dropped.
std::vector<rawDet> nmsRaw(std::vector<rawDet> cands, double threshold);

// A tile's candidates as detections of the whole picture: suppressed, only table classes at their
// minimum score (less relax), mapped back by the scale, clipped to the tile, slivers under 2 pixels
// dropped.
std::vector<objDet> toObjectsRelaxed(std::vector<rawDet> cands, pixelRect tile, int width, int height, double scale,
                                     double relax);

// One detection per thing across tiles: a detection with the label of a higher-scored kept one that it
// overlaps (IoU above 0.55 or coverage above 0.8) is merged into it, giving it its box when over 1.3
// times larger.
std::vector<objDet> nmsObjects(std::vector<objDet> dets);

// Paints black every pixel whose centre lies inside one of the zones' polygons.
void blackOut(bgrImg& img, const std::vector<Zone>& zones);

// Conversions between the recogniser's picture form and decoded pictures.
bgrImg bgrFromImage(const decodedJPEG& j);
bgrImg bgrFromImage(const rgbaPicture& p);
Result<bgrImg> bgrFromJPEG(std::string_view jpeg);
rgbaPicture toImage(const bgrImg& img);

// x, y, width, height each to 4 decimals, halves away from zero.
inline std::array<double, 4> roundBox(const normBox& b) { return b.slice(); }

}  // namespace wv
