/*
 * Finds people, vehicles and animals in a picture by running a detector, passed in as a callback,
 * over one or more tiles. detectTimed blackens the privacy zones, picks a tile count and hands
 * over to detectParts, which letterboxes each tile into a tensor, calls the detector and decodes
 * its rows. Boxes then go from tensor pixels to fractions of the whole picture, so that copies of
 * one object seen in neighbouring tiles can be merged. Suppression runs twice: per model class
 * inside a tile, then per reported label across tiles. The last functions convert between the
 * picture layouts used here and elsewhere.
 */
#include "recognition/objdet.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/json.h"
#include "core/camera.h"
#include "media/picture.h"
#include "media/snapshot.h"

namespace wv {

namespace {

// Fills the part of the tensor that the scaled tile does not reach.
constexpr double kPad = 114;
constexpr int kMinSide = 16;           // pictures and tiles smaller than this either way are not looked at
constexpr double kRawIoU = 0.45;       // suppression within a tile, per class
constexpr double kMergeIoU = 0.55;     // merging across tiles, per label
// Share of the smaller box lying inside the other. It catches an object cut by a tile edge: half a
// box inside the full one has an IoU of only 0.5, under kMergeIoU, but a coverage of 1.
constexpr double kMergeCover = 0.8;
constexpr double kLargerBox = 1.3;     // a merged copy this much larger gives the kept one its box
// Measured in picture pixels after clipping to the tile, not in tensor pixels.
constexpr double kMinBoxPx = 2;

// Ties a model class name to what is reported for it: label, finer name and minimum score. The
// name must be spelled as in cocoNames, since the lookup is by text.
struct namedClass {
  std::string_view coco;
  detClassRule cls;
};

// The order is free, because detClassOf searches by name. Classes without an entry are dropped in
// toObjectsRelaxed. A minimum under 0.3 would have no effect in a run with relax 0, as detectParts
// already has weaker rows discarded at 0.3.
constexpr std::array<namedClass, 16> kClasses{{
    {"person", {"person", "", 0.45}},
    {"bicycle", {"vehicle", "Bicycle", 0.45}},
    {"car", {"vehicle", "Car", 0.4}},
    {"motorcycle", {"vehicle", "Motorbike", 0.45}},
    {"bus", {"vehicle", "Bus", 0.45}},
    {"truck", {"vehicle", "Truck", 0.4}},
    {"bird", {"animal", "Bird", 0.6}},
    {"cat", {"animal", "Cat", 0.5}},
    {"dog", {"animal", "Dog", 0.5}},
    {"horse", {"animal", "Horse", 0.55}},
    {"sheep", {"animal", "Sheep", 0.55}},
    {"cow", {"animal", "Cow", 0.55}},
    {"bear", {"animal", "Bear", 0.6}},
    {"elephant", {"animal", "Elephant", 0.7}},
    {"zebra", {"animal", "Zebra", 0.7}},
    {"giraffe", {"animal", "Giraffe", 0.7}},
}};

double area(const normBox& b) { return b.W * b.H; }

// Exactly 0 for boxes that are apart or only touch; iou and coverage test for that 0 before
// dividing.
double intersection(const normBox& a, const normBox& b) {
  const double w = std::min(a.X + a.W, b.X + b.W) - std::max(a.X, b.X);
  const double h = std::min(a.Y + a.H, b.Y + b.H) - std::max(a.Y, b.Y);
  return w <= 0 || h <= 0 ? 0 : w * h;
}

double logistic(double v) { return 1 / (1 + std::exp(-v)); }

// Milliseconds of a steady-clock stretch, counted in whole microseconds.
double msOf(std::chrono::steady_clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000;
}

}  // namespace

// The position is the class number: decodeYOLOX takes it from the score column, so reordering this
// list would rename detections.
const std::array<std::string_view, 80> cocoNames{
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush",
};

// The pointer leads into a constant table and stays valid for the whole run; null means the class
// is not reported.
const detClassRule* detClassOf(std::string_view coco) {
  for (const namedClass& c : kClasses)
    if (c.coco == coco) return &c.cls;
  return nullptr;
}

void writeObjDet(json::Writer& w, const objDet& d) {
  w.beginObject();
  w.key("label");
  w.value(d.Label);
  if (!d.Sub.empty()) {
    w.key("sub");
    w.value(d.Sub);
  }
  w.key("class");
  w.value(d.Class);
  w.key("score");
  w.value(d.Score);
  w.key("box");
  w.beginArray();
  for (double v : roundBox(d.Box)) w.value(v);
  w.endArray();
  w.endObject();
}

// Cuts a landscape picture into full-height strips that overlap by a 24th of the width, so an
// object on a cut has a chance to be whole in one of them. Width 2400 and count 2 give overlap 100
// and cut 1250: strips 0 to 1250 and 1150 to 2400. Square and upright pictures stay in one piece
// whatever the count.
std::vector<pixelRect> tilesFor(int width, int height, int count) {
  if (count > 1 && height < width) {
    const int overlap = width / 24;
    const int cut = (width + (count - 1) * overlap) / count;
    std::vector<pixelRect> tiles;
    for (int j = 0; j < count; ++j) {
      // The last strip is set from the right edge, as the integer division can lose columns: 2400
      // in 3 gives cut 866, and a third step of 766 would end at 2398.
      const int x = j == count - 1 ? width - cut : (cut - overlap) * j;
      tiles.push_back({x, 0, x + cut, height});
    }
    return tiles;
  }
  return {{0, 0, width, height}};
}

// Scales the tile into the tensor's top left corner, not its centre, so going back needs only a
// division by the returned scale. A 1250 × 1080 tile with side 640 gives scale 0.512 and fills 640
// × 552. The tensor must hold 3 × side × side floats. Without usable pixels it is all padding and
// the scale is 1.
double letterbox(const bgrImg& img, pixelRect tile, int side, std::span<float> tensor) {
  // The caller reuses one tensor for several tiles, so this also wipes the previous tile's pixels.
  std::fill(tensor.begin(), tensor.end(), static_cast<float>(kPad));
  if (!img.whole()) return 1;
  tile = img.clip(tile);
  const int w = tile.dx();
  const int h = tile.dy();
  if (w <= 0 || h <= 0) return 1;
  const double scale = std::min(static_cast<double>(side) / w, static_cast<double>(side) / h);
  // Capped at side, because a product rounded upwards would spill into the next row or plane.
  const int sw = std::min(side, static_cast<int>(w * scale));
  const int sh = std::min(side, static_cast<int>(h * scale));

  // The source columns and their weights are the same on every row: worked out once.
  struct column {
    std::size_t a, b;  // byte offsets of the two source pixels in a row
    float f;           // weight of the second
  };
  std::vector<column> cols(static_cast<std::size_t>(sw));
  for (int c = 0; c < sw; ++c) {
    // Maps pixel centre to pixel centre. At scale 0.5, column 0 falls on 0.5, halfway between
    // source pixels 0 and 1. When enlarging, it can fall below 0; both neighbours are then clamped
    // to the same edge pixel and the weight no longer matters.
    const double x = (c + 0.5) / scale - 0.5;
    const double x0 = std::floor(x);
    const int a = std::clamp(static_cast<int>(x0), 0, w - 1);
    const int b = std::clamp(static_cast<int>(x0) + 1, 0, w - 1);
    cols[c] = {static_cast<std::size_t>(tile.X0 + a) * 3, static_cast<std::size_t>(tile.X0 + b) * 3,
               static_cast<float>(x - x0)};
  }
  const std::size_t stride = static_cast<std::size_t>(img.width) * 3;
  const std::size_t plane = static_cast<std::size_t>(side) * side;
  for (int r = 0; r < sh; ++r) {
    const double y = (r + 0.5) / scale - 0.5;
    const double y0 = std::floor(y);
    const float fy = static_cast<float>(y - y0);
    const uint8_t* top = img.pix.data() + (tile.Y0 + std::clamp(static_cast<int>(y0), 0, h - 1)) * stride;
    const uint8_t* bottom = img.pix.data() + (tile.Y0 + std::clamp(static_cast<int>(y0) + 1, 0, h - 1)) * stride;
    float* out = tensor.data() + static_cast<std::size_t>(r) * side;
    for (int c = 0; c < sw; ++c) {
      const column& col = cols[c];
      for (std::size_t k = 0; k < 3; ++k) {
        const float upper = (1 - col.f) * top[col.a + k] + col.f * top[col.b + k];
        const float lower = (1 - col.f) * bottom[col.a + k] + col.f * bottom[col.b + k];
        // k is both the byte within a pixel and the plane number, so the channel order passes
        // through unchanged.
        out[k * plane + c] = (1 - fy) * upper + fy * lower;
      }
    }
  }
  return scale;
}

// Tells whether the boxes are already in tensor pixels or still relative to their grid cell, where
// centre offsets and logarithmic sizes are small numbers. More than a tenth of the rows must have
// a large centre or width, so a few odd rows don't decide it; with 8400 rows that is at least 841.
bool yoloxDecoded(std::span<const float> out, std::size_t rows) {
  rows = std::min(rows, out.size() / kDetRow);
  std::size_t big = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const float* row = out.data() + i * kDetRow;
    if (std::abs(row[0]) > 8 || std::abs(row[2]) > 8) ++big;
  }
  return big > rows / 10;
}

// Turns the detector's rows into boxes in tensor pixels. A row holds four box numbers, the
// objectness at 4 and 80 class scores from 5. Rows follow the grids of stride 8, 16 and 32, each
// row by row; side 640 gives 6400 + 1600 + 400 = 8400.
std::vector<rawDet> decodeYOLOX(std::span<const float> out, int side, double minScore) {
  const std::size_t n = out.size() / kDetRow;
  std::vector<rawDet> found;
  if (n == 0) return found;
  const bool decoded = yoloxDecoded(out, n);
  // One objectness outside 0 to 1, with a little slack for rounding, shows that the scores are
  // raw, and the logistic is then applied to every score used.
  bool squash = false;
  for (std::size_t i = 0; i < n && !squash; ++i) {
    const float obj = out[i * kDetRow + 4];
    squash = obj < -0.001F || obj > 1.001F;
  }
  auto score = [&](float v) { return squash ? logistic(v) : static_cast<double>(v); };

  // Runs on across the three grids and is never reset, as it numbers rows of the whole output.
  std::size_t i = 0;
  for (int stride : {8, 16, 32}) {
    const int grid = side / stride;
    for (int gy = 0; gy < grid; ++gy) {
      for (int gx = 0; gx < grid; ++gx, ++i) {
        if (i >= n) return found;
        const float* row = out.data() + i * kDetRow;
        const double obj = score(row[4]);
        // With class scores of at most 1 the product can't exceed the objectness, so the scan of
        // 80 classes is spared for most empty cells.
        if (obj < minScore) continue;
        int best = 0;
        // Raw values will do for the comparison, since the logistic keeps their order; on a tie
        // the lower class number stays.
        for (int c = 1; c < 80; ++c)
          if (row[5 + c] > row[5 + best]) best = c;
        const double s = obj * score(row[5 + best]);
        if (s < minScore) continue;
        double cx = row[0], cy = row[1], w = row[2], h = row[3];
        if (!decoded) {
          // At stride 16, cell 10 with offset 0.5 has its centre at 168, and a size value of 0
          // means 16 pixels.
          cx = (gx + cx) * stride;
          cy = (gy + cy) * stride;
          // The cap keeps the exponential finite when the model gives an absurd size.
          w = std::exp(std::min(w, 10.0)) * stride;
          h = std::exp(std::min(h, 10.0)) * stride;
        }
        found.push_back({best, s, {cx - w / 2, cy - h / 2, w, h}});
      }
    }
  }
  return found;
}

// Greedy suppression, best score first: a box is dropped only for overlapping a kept one of its
// own class, so a person on a bicycle leaves both. A dropped box suppresses nothing itself.
std::vector<rawDet> nmsRaw(std::vector<rawDet> cands, double threshold) {
  std::stable_sort(cands.begin(), cands.end(), [](const rawDet& a, const rawDet& b) { return a.Score > b.Score; });
  std::vector<rawDet> kept;
  for (rawDet& c : cands) {
    const bool dup = std::any_of(kept.begin(), kept.end(), [&](const rawDet& k) {
      return k.Class == c.Class && iou(k.Box, c.Box) > threshold;
    });
    if (!dup) kept.push_back(std::move(c));
  }
  return kept;
}

std::vector<objDet> toObjectsRelaxed(std::vector<rawDet> cands, pixelRect tile, int width, int height, double scale,
                                     double relax) {
  std::vector<objDet> out;
  for (const rawDet& c : nmsRaw(std::move(cands), kRawIoU)) {
    if (c.Class < 0 || c.Class >= static_cast<int>(cocoNames.size())) continue;
    const std::string_view name = cocoNames[static_cast<std::size_t>(c.Class)];
    const detClassRule* cls = detClassOf(name);
    if (!cls || c.Score < cls->Min - relax) continue;
    const double left = std::max<double>(tile.X0, tile.X0 + c.Box.X / scale);
    const double top = std::max<double>(tile.Y0, tile.Y0 + c.Box.Y / scale);
    // Worked out from the unclipped left edge, so clipping the left side doesn't push the right
    // one outwards.
    const double right = std::min<double>(tile.X1, tile.X0 + c.Box.X / scale + c.Box.W / scale);
    const double bottom = std::min<double>(tile.Y1, tile.Y0 + c.Box.Y / scale + c.Box.H / scale);
    if (right - left < kMinBoxPx || bottom - top < kMinBoxPx) continue;
    // Rounded only after the test against the minimum: a car at 0.396 is out, though it would read
    // 0.4.
    out.push_back({std::string(cls->Label), std::string(cls->Sub), std::string(name), roundPlaces(c.Score, 2),
                   {left / width, top / height, (right - left) / width, (bottom - top) / height}});
  }
  return out;
}

// Merges by label, not by model class, so one vehicle seen as both car and truck becomes a single
// object under the better scoring name.
std::vector<objDet> nmsObjects(std::vector<objDet> dets) {
  std::stable_sort(dets.begin(), dets.end(), [](const objDet& a, const objDet& b) { return a.Score > b.Score; });
  std::vector<objDet> kept;
  for (objDet& d : dets) {
    auto same = std::find_if(kept.begin(), kept.end(), [&](const objDet& k) {
      return k.Label == d.Label && (iou(k.Box, d.Box) > kMergeIoU || coverage(k.Box, d.Box) > kMergeCover);
    });
    if (same == kept.end())
      kept.push_back(std::move(d));
    else if (area(d.Box) > kLargerBox * area(same->Box))
      same->Box = d.Box;
  }
  return kept;
}

double iou(const normBox& a, const normBox& b) {
  const double in = intersection(a, b);
  return in == 0 ? 0 : in / (area(a) + area(b) - in);
}

double coverage(const normBox& a, const normBox& b) {
  const double in = intersection(a, b);
  const double smaller = std::min(area(a), area(b));
  return in == 0 || smaller <= 0 ? 0 : in / smaller;
}

// Overwrites the caller's picture. Zone points are fractions of the picture, and a pixel is
// blackened when its centre lies in the polygon.
void blackOut(bgrImg& img, const std::vector<Zone>& zones) {
  const int W = img.width;
  const int H = img.height;
  if (W <= 0 || H <= 0 || img.pix.size() < static_cast<std::size_t>(W) * H * 3) return;
  for (const Zone& z : zones) {
    // Starts inside out, so a zone without usable points gives an empty range and the loops do
    // nothing.
    double left = 1, top = 1, right = 0, bottom = 0;
    for (const auto& p : z.Points) {
      if (p.size() < 2) continue;
      left = std::min(left, p[0]);
      right = std::max(right, p[0]);
      top = std::min(top, p[1]);
      bottom = std::max(bottom, p[1]);
    }
    const int r0 = std::max(0, static_cast<int>(top * H));
    const int r1 = std::min(H, static_cast<int>(std::ceil(bottom * H)));
    const int c0 = std::max(0, static_cast<int>(left * W));
    const int c1 = std::min(W, static_cast<int>(std::ceil(right * W)));
    for (int r = r0; r < r1; ++r) {
      for (int c = c0; c < c1; ++c) {
        if (!pointInPoly(z.Points, (c + 0.5) / W, (r + 0.5) / H)) continue;
        uint8_t* px = img.pix.data() + (static_cast<std::size_t>(r) * W + c) * 3;
        px[0] = px[1] = px[2] = 0;
      }
    }
  }
}

// Runs the detector tile by tile and merges the results. One failed call fails the whole picture,
// while tiles that are too small are skipped. The time returned leaves out the detector calls.
Result<timedDetections> detectParts(const Ctx& ctx, const inferFn& infer, const bgrImg& img,
                                    const std::vector<pixelRect>& tiles, double relax) {
  using Clock = std::chrono::steady_clock;
  auto mark = Clock::now();
  Clock::duration own{};
  std::vector<float> tensor(kDetTensor);
  // Kept below the class minimums so that toObjectsRelaxed decides: relax 0 gives 0.3 and 0.1
  // gives 0.2. From 0.15 upwards it stays at 0.15, to limit the number of candidates.
  const double minScore = std::max(0.15, std::min(0.3, 0.3 - relax));
  std::vector<objDet> all;
  if (!img.whole()) return fail("no picture");
  for (pixelRect tile : tiles) {
    tile = img.clip(tile);
    if (tile.dx() < kMinSide || tile.dy() < kMinSide) continue;
    const double scale = letterbox(img, tile, kDetSide, tensor);
    // The clock stops here and restarts after the call, so waiting for the detector isn't counted.
    own += Clock::now() - mark;
    auto out = infer(ctx, tensor);
    mark = Clock::now();
    if (!out) return fail(std::move(out.error()));
    auto objs = toObjectsRelaxed(decodeYOLOX(*out, kDetSide, minScore), tile, img.width, img.height, scale, relax);
    all.insert(all.end(), std::make_move_iterator(objs.begin()), std::make_move_iterator(objs.end()));
  }
  timedDetections got{nmsObjects(std::move(all)), 0};
  got.ms = msOf(own + (Clock::now() - mark));
  return got;
}

// Blackens the privacy zones in the caller's own picture before anything is detected, so the
// picture stays changed afterwards, even on failure.
Result<timedDetections> detectTimed(const Ctx& ctx, const inferFn& infer, bgrImg* img,
                                    const std::vector<Zone>& privacy, int tiles) {
  if (!img || img->width < kMinSide || img->height < kMinSide || !img->whole()) return fail("no picture");
  const auto start = std::chrono::steady_clock::now();
  if (!privacy.empty()) blackOut(*img, privacy);
  if (tiles <= 0) {
    const double ratio = static_cast<double>(img->width) / img->height;
    // A 16:9 picture (1.78) is looked at whole, 32:9 (3.56) in two tiles and 48:9 (5.33) in three,
    // so wide pictures are shrunk less.
    tiles = ratio > 4.2 ? 3 : ratio > 2.3 ? 2 : 1;
  }
  const double before = msOf(std::chrono::steady_clock::now() - start);
  auto got = detectParts(ctx, infer, *img, tilesFor(img->width, img->height, tiles), 0);
  if (got) got->ms += before;
  return got;
}

// Pixels missing from a source that is too short stay black, and alpha is dropped.
bgrImg bgrFromImage(const decodedJPEG& j) {
  bgrImg img{j.width, j.height, {}};
  const std::size_t n = static_cast<std::size_t>(std::max(0, j.width)) * std::max(0, j.height);
  img.pix.resize(n * 3);
  if (j.layout == pixelLayout::grey) {
    for (std::size_t i = 0; i < n && i < j.pix.size(); ++i) img.pix[i * 3] = img.pix[i * 3 + 1] = img.pix[i * 3 + 2] = j.pix[i];
    return img;
  }
  const std::size_t step = j.layout == pixelLayout::rgba ? 4 : 3;
  for (std::size_t i = 0; i < n && (i + 1) * step <= j.pix.size(); ++i) {
    const uint8_t* s = j.pix.data() + i * step;
    img.pix[i * 3] = s[2];
    img.pix[i * 3 + 1] = s[1];
    img.pix[i * 3 + 2] = s[0];
  }
  return img;
}

bgrImg bgrFromImage(const rgbaPicture& p) {
  return bgrFromImage(decodedJPEG{p.width, p.height, pixelLayout::rgba, p.pix});
}

Result<bgrImg> bgrFromJPEG(std::string_view jpeg) {
  auto j = decodeJPEG(jpeg);
  if (!j) return fail(std::move(j.error()));
  return bgrFromImage(*j);
}

// Copied pixels become opaque; those the source lacks stay at 0, alpha included.
rgbaPicture toImage(const bgrImg& img) {
  rgbaPicture p{img.width, img.height, {}};
  const std::size_t n = static_cast<std::size_t>(std::max(0, img.width)) * std::max(0, img.height);
  p.pix.assign(n * 4, 0);
  for (std::size_t i = 0; i < n && (i + 1) * 3 <= img.pix.size(); ++i) {
    p.pix[i * 4] = img.pix[i * 3 + 2];
    p.pix[i * 4 + 1] = img.pix[i * 3 + 1];
    p.pix[i * 4 + 2] = img.pix[i * 3];
    p.pix[i * 4 + 3] = 255;
  }
  return p;
}

}  // namespace wv
