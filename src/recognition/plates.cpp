#include "recognition/plates.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>

#include <fmt/format.h>

#include "recognition/localdet.h"
#include "recognition/measure.h"
#include "recognition/platetext.h"

namespace wv {

namespace {

// Reads below this confidence say too little to vote.
constexpr double kVoteFloor = 0.2;
// A read's weight stays below 1 so that one sure read never makes the product of doubts 0.
constexpr double kVoteCap = 0.999;
// The detector's plates are taken from this confidence on.
constexpr double kPlateMinConf = 0.45;
// The smallest rectangles worth a model call: the vehicle's (grown) for the detector, the plate's
// (grown) for the text recogniser.
constexpr int kCarMinWidth = 40, kCarMinHeight = 30;
constexpr int kPlateMinWidth = 36, kPlateMinHeight = 10;
// A side a model's description may declare: the description comes from the network, and no number
// in it may make us allocate without bound.
constexpr int64_t kPlateModelMaxSide = 4096;

double plateRound3(double v) { return std::round(v * 1000) / 1000; }

// The detector's and the text recogniser's output: the one without a name when the answer has one,
// else any (each model has one).
const std::vector<float>* plateModelOutput(const std::map<std::string, std::vector<float>>& out) {
  if (auto it = out.find(""); it != out.end()) return &it->second;
  return out.empty() ? nullptr : &out.begin()->second;
}

// A model's input as its description gives it, for the failures: "data (1,3,300,300)".
std::string plateModelInput(const modelMeta& m) {
  return fmt::format("{} ({})", m.Input, fmt::join(m.Shape, ","));
}

// A box grown by the fractions of its width on the left and on the right and of its height at the top
// and at the bottom.
normBox plateGrown(const normBox& b, double sides, double ends) {
  return normBox{b.X - sides * b.W, b.Y - ends * b.H, b.W * (1 + 2 * sides), b.H * (1 + 2 * ends)};
}

// One read counted in the vote.
struct rd {
  std::string raw;  // the cleaned text
  std::string key;  // its plate key
  double conf = 0;  // its weight
};

}  // namespace

std::string_view plateAlphabet() {
  static const std::string alphabet = [] {
    std::string a;
    for (int c = 48; c <= 126; ++c) a += static_cast<char>(c);
    for (int c = 33; c <= 47; ++c) a += static_cast<char>(c);
    a += "  ";  // the space, and the model's second space
    return a;
  }();
  return alphabet;
}

std::vector<float> ocrTensor(const bgrImg& img, pixelRect r, int height, int width) {
  if (height <= 0 || width <= 0) return {};
  const std::size_t plane = static_cast<std::size_t>(height) * width;
  std::vector<float> out(3 * plane, 0.0F);
  if (r.dx() <= 0 || r.dy() <= 0) return out;
  // The plate scaled to the full height keeping its proportions, the width rounded up.
  const int64_t wide = (static_cast<int64_t>(height) * r.dx() + r.dy() - 1) / r.dy();
  const int n = static_cast<int>(std::clamp<int64_t>(wide, 1, width));
  const std::vector<float> part = planarBGR(img, r, n, height);
  const std::size_t partPlane = static_cast<std::size_t>(height) * n;
  for (std::size_t c = 0; c < 3; ++c)
    for (int y = 0; y < height; ++y) {
      const float* from = &part[c * partPlane + static_cast<std::size_t>(y) * n];
      float* to = &out[c * plane + static_cast<std::size_t>(y) * width];
      for (int x = 0; x < n; ++x) to[x] = from[x] / 127.5F - 1.0F;
    }
  return out;
}

std::optional<ssdHit> ssdBest(std::span<const float> records, int wantClass, double minConf) {
  std::optional<ssdHit> pick;
  double bar = minConf;
  for (std::size_t i = 0; i + 7 <= records.size(); i += 7) {
    const float* rec = &records[i];
    if (rec[0] < 0) break;
    if (wantClass >= 0 && std::lround(rec[1]) != wantClass) continue;
    if (!(rec[2] >= bar)) continue;
    const double l = clamp01(rec[3]), t = clamp01(rec[4]), r = clamp01(rec[5]), b = clamp01(rec[6]);
    if (!(r - l >= 0.01) || !(b - t >= 0.01)) continue;
    pick = ssdHit{normBox{l, t, r - l, b - t}, rec[2]};
    bar = rec[2];
  }
  return pick;
}

ctcText ctcDecode(std::span<const float> out, int classes, std::string_view alphabet) {
  if (classes < 2 || out.size() < static_cast<std::size_t>(classes) || out.size() % classes != 0) return {};
  const std::size_t n = static_cast<std::size_t>(classes), steps = out.size() / n;
  const bool raw = std::any_of(out.begin(), out.end(), [](float v) { return v < -0.001F || v > 1.001F; });
  ctcText got;
  double sum = 0;
  int count = 0;
  std::size_t prev = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = &out[t * n];
    std::size_t best = 0;
    for (std::size_t k = 1; k < n; ++k)
      if (row[k] > row[best]) best = k;
    double conf = row[best];
    if (raw) {
      double total = 0;
      for (std::size_t k = 0; k < n; ++k) total += std::exp(static_cast<double>(row[k]) - row[best]);
      conf = 1 / total;
    }
    if (best != 0 && best != prev && best - 1 < alphabet.size()) {
      got.text += alphabet[best - 1];
      sum += conf;
      ++count;
    }
    prev = best;
  }
  if (count > 0) got.conf = sum / count;
  return got;
}

plateVote votePlate(std::span<const plateRead> reads) {
  std::map<std::size_t, std::vector<rd>> groups;
  std::map<std::size_t, double> sums;
  double total = 0;
  for (const plateRead& r : reads) {
    std::string raw = cleanPlate(r.Text);
    // Written so that a confidence that is not a number counts as too low.
    if (!plateUsable(raw) || !(r.Conf >= kVoteFloor)) continue;
    const double w = std::min(r.Conf, kVoteCap);
    const std::size_t len = raw.size();
    std::string key = plateKey(raw);
    groups[len].push_back(rd{std::move(raw), std::move(key), w});
    sums[len] += w;
    total += w;
  }
  if (!(total > 0)) return {};

  std::size_t len = 0;
  double best = -1;
  for (const auto& [l, s] : sums)  // ascending lengths: >= lets the longer win a tie
    if (s >= best) len = l, best = s;
  const std::vector<rd>& group = groups[len];
  const double groupSum = sums[len];

  // Both the key and the cleaned text are A-Z and 0-9 only.
  auto heaviest = [](const std::array<double, 128>& by) {
    std::size_t pick = 0;
    for (std::size_t c = 1; c < by.size(); ++c)
      if (by[c] > by[pick]) pick = c;
    return static_cast<char>(pick);
  };
  plateVote vote;
  vote.plate.resize(len);
  double agreement = 0;
  for (std::size_t i = 0; i < len; ++i) {
    std::array<double, 128> byKey{};
    for (const rd& r : group) byKey[static_cast<unsigned char>(r.key[i])] += r.conf;
    const char k = heaviest(byKey);
    std::array<double, 128> byText{};
    for (const rd& r : group)
      if (r.key[i] == k) byText[static_cast<unsigned char>(r.raw[i])] += r.conf;
    vote.plate[i] = heaviest(byText);
    agreement += byKey[static_cast<unsigned char>(k)] / groupSum;
  }
  double doubt = 1;
  for (const rd& r : group) doubt *= 1 - r.conf;
  vote.reads = static_cast<int>(group.size());
  vote.conf = plateRound3(agreement / static_cast<double>(len) * (1 - doubt) * (groupSum / total));
  return vote;
}

Result<carPlate> LocalDetector::readCarPlate(const Ctx& ctx, const bgrImg* img, normBox vehicle) {
  if (!img || !img->whole()) return carPlate{};
  auto detector = modelInfo(ctx, kPlateDetectorModel);
  if (!detector) return fail(std::move(detector.error()));
  auto reader = modelInfo(ctx, kPlateTextModel);
  if (!reader) return fail(std::move(reader.error()));

  const normBox carBox = plateGrown(vehicle, 0.05, 0.05);
  const pixelRect car = pxRect(*img, carBox.X, carBox.Y, carBox.W, carBox.H);
  if (car.dx() < kCarMinWidth || car.dy() < kCarMinHeight) return carPlate{};
  auto input = imageTensor(*img, car, (*detector)->Shape);
  if (!input) return fail("{} has an unexpected input {}", kPlateDetectorModel, plateModelInput(**detector));
  auto found = inferModel(ctx, kPlateDetectorModel, *input);
  if (!found) return fail(std::move(found.error()));
  const std::vector<float>* records = plateModelOutput(*found);
  const std::optional<ssdHit> hit = records ? ssdBest(*records, kPlateClass, kPlateMinConf) : std::nullopt;
  if (!hit) return carPlate{};

  // From fractions of the vehicle's rectangle to fractions of the picture.
  const double pw = img->width, ph = img->height;
  const normBox plate{(hit->box.X * car.dx() + car.X0) / pw, (hit->box.Y * car.dy() + car.Y0) / ph,
                      hit->box.W * car.dx() / pw, hit->box.H * car.dy() / ph};
  carPlate out;
  out.box = plate;
  const normBox plateBox = plateGrown(plate, 0.06, 0.12);
  const pixelRect pr = pxRect(*img, plateBox.X, plateBox.Y, plateBox.W, plateBox.H);
  if (pr.dx() < kPlateMinWidth || pr.dy() < kPlateMinHeight) return out;

  const std::vector<int64_t>& shape = (*reader)->Shape;
  if (shape.size() != 4 || shape[1] != 3 || shape[2] <= 0 || shape[3] <= 0 || shape[2] > kPlateModelMaxSide ||
      shape[3] > kPlateModelMaxSide)
    return fail("{} needs a fixed input shape like (1,3,48,320), it has {}", kPlateTextModel,
                plateModelInput(**reader));
  auto rows = inferModel(ctx, kPlateTextModel,
                         ocrTensor(*img, pr, static_cast<int>(shape[2]), static_cast<int>(shape[3])));
  if (!rows) return fail(std::move(rows.error()));
  const std::vector<float>* scores = plateModelOutput(*rows);
  if (!scores) return out;
  const ctcText text = ctcDecode(*scores, kPlateClasses, plateAlphabet());
  std::string cleaned = cleanPlate(text.text);
  if (!plateUsable(cleaned)) return out;
  out.text = std::move(cleaned);
  out.read = true;
  out.conf = std::isfinite(text.conf) ? plateRound3(std::clamp(text.conf, 0.0, 1.0)) : 0;
  return out;
}

}  // namespace wv
