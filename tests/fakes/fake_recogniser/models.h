// The stand-in recogniser's measuring models: the person, face and vehicle models the measuring of
// subjects asks, declared with the inputs and outputs of their published model cards, and answering
// from the tensor received so that tests control what comes back:
//
// - an embedding (person-reidentification-retail-0288, face-reidentification-retail-0095) is the fixed
//   seeded unit vector of the tensor's shade, its most common colour with each channel divided by 32,
//   nudged by 1 % with the shade's share: the same shade gives near-identical vectors, other shades
//   near-orthogonal ones;
// - the face detector (face-detection-retail-0005) reports the bounding box of the face-marker pixels
//   (`isFaceMarker`) as one face of confidence 0.99;
// - the landmarks (landmarks-regression-retail-0009) sit on the alignment template, so aligning a face
//   square stretches it;
// - the person attributes (person-attributes-recognition-crossroad-0230) are fixed but for "has hat",
//   high when the crop's top centre is dark; its garment points are (0.5, 0.3) and (0.5, 0.75);
// - the vehicle colours (vehicle-attributes-recognition-barrier-0042) are the shares of the crop's
//   pixels nearest each of its seven colours, and its type follows the commonest: white a van, yellow a
//   truck, red a bus, anything else a car;
// - the plate detector (vehicle-license-plate-detection-barrier-0106) reports the whole of its input as a
//   vehicle (class 1, 0.95), then the bounding box of the white pixels (`isPlateWhite`) as a plate
//   (class 2, 0.9);
// - the text recogniser ("plate-ocr") answers the text and confidence a test sets, as CTC rows of 97
//   class probabilities: each letter over two time steps, a blank step between two equal letters, blank
//   steps after the text; it reads nothing (all blanks) unless its input looks like a plate: every value
//   within -1..1, and at least a tenth of them above 0.5 (white).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wv::fake {

inline constexpr std::string_view kPersonReid = "person-reidentification-retail-0288";
inline constexpr std::string_view kFaceDetect = "face-detection-retail-0005";
inline constexpr std::string_view kFaceLandmarks = "landmarks-regression-retail-0009";
inline constexpr std::string_view kFaceReid = "face-reidentification-retail-0095";
inline constexpr std::string_view kPersonAttrs = "person-attributes-recognition-crossroad-0230";
inline constexpr std::string_view kVehicleAttrs = "vehicle-attributes-recognition-barrier-0042";
inline constexpr std::string_view kPlateDetect = "vehicle-license-plate-detection-barrier-0106";
inline constexpr std::string_view kPlateOCR = "plate-ocr";

// The text recogniser's time steps, and its alphabet, symbol i (class i) at index i - 1: "0" to "~",
// "!" to "/", a space and a second space. Written out here rather than taken from the client, so that
// a client reading the classes wrongly is caught.
inline constexpr int kPlateSteps = 40;
inline constexpr std::string_view kFakePlateAlphabet =
    "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~!\"#$%&'()*+,-./  ";
static_assert(kFakePlateAlphabet.size() == 96);

// A plate's white: each channel at least 230.
inline bool isPlateWhite(float blue, float green, float red) { return blue >= 230 && green >= 230 && red >= 230; }

// The vehicle model's classes, in the order of its outputs.
inline constexpr std::array<std::string_view, 7> kFakeVehicleColours{"white", "gray", "yellow", "red",
                                                                     "green", "blue", "black"};
inline constexpr std::array<std::string_view, 4> kFakeVehicleTypes{"car", "van", "truck", "bus"};

// The face alignment template, (x, y) fractions of the aligned face: eyes, nose tip, mouth corners.
inline constexpr std::array<float, 10> kFakeLandmarks{0.31556875F, 0.4615741071428571F, 0.6826229166666667F,
                                                      0.4615741071428571F, 0.5002625F,  0.6405053571428571F,
                                                      0.349471875F, 0.8246919642857142F, 0.6534364583333333F,
                                                      0.8246919642857142F};

// A face marker: a skin-like colour, red at least 220, green 150 to 210, blue 60 to 190. Tests paint
// faces in such shades; different blues give different face embeddings.
inline bool isFaceMarker(float blue, float green, float red) {
  return red >= 220 && green >= 150 && green <= 210 && blue >= 60 && blue <= 190;
}

struct fakeTensorDesc {
  std::string name;
  std::vector<int64_t> shape;
};

struct fakeModel {
  std::string name;
  fakeTensorDesc input;
  std::vector<fakeTensorDesc> outputs;
};

// How the person-attributes model is declared: its input layout and its output names.
struct wearForm {
  bool interleaved = false;  // input 1×160×80×3 instead of 1×3×160×80
  bool named = false;        // outputs "attributes", "bottom" and "top_point" instead of "453", "456", "459"
};

// The description of a measuring model; an empty name when it is not one.
inline fakeModel measuringModel(std::string_view name, wearForm wf = {}) {
  if (name == kPersonReid) return {std::string(name), {"data", {1, 3, 256, 128}}, {{"reid_embedding", {1, 256}}}};
  if (name == kFaceDetect) return {std::string(name), {"input.1", {1, 3, 300, 300}}, {{"527", {1, 1, 200, 7}}}};
  if (name == kFaceLandmarks) return {std::string(name), {"0", {1, 3, 48, 48}}, {{"95", {1, 10, 1, 1}}}};
  if (name == kFaceReid) return {std::string(name), {"0", {1, 3, 128, 128}}, {{"658", {1, 256, 1, 1}}}};
  if (name == kPersonAttrs) {
    fakeModel m{std::string(name), {"0", wf.interleaved ? std::vector<int64_t>{1, 160, 80, 3} : std::vector<int64_t>{1, 3, 160, 80}}, {}};
    if (wf.named)  // the bottom point first, and named so that name order alone would swap the points
      m.outputs = {{"attributes", {1, 8, 1, 1}}, {"bottom", {1, 2, 1, 1}}, {"top_point", {1, 2, 1, 1}}};
    else
      m.outputs = {{"453", {1, 8, 1, 1}}, {"456", {1, 2, 1, 1}}, {"459", {1, 2, 1, 1}}};
    return m;
  }
  if (name == kVehicleAttrs) return {std::string(name), {"input", {1, 3, 72, 72}}, {{"color", {1, 7}}, {"type", {1, 4}}}};
  return {};
}

inline std::vector<std::string_view> measuringModels() {
  return {kPersonReid, kFaceDetect, kFaceLandmarks, kFaceReid, kPersonAttrs, kVehicleAttrs};
}

// A picture tensor read pixel by pixel, planar (3 × h × w) or interleaved (h × w × 3).
struct tensorPicture {
  const std::vector<float>& t;
  int w = 0, h = 0;
  bool interleaved = false;

  // Blue, green and red of pixel (x, y), each clamped to 0..255.
  std::array<float, 3> at(int x, int y) const {
    const std::size_t plane = static_cast<std::size_t>(w) * h, p = static_cast<std::size_t>(y) * w + x;
    std::array<float, 3> c{};
    for (std::size_t ch = 0; ch < 3; ++ch)
      c[ch] = std::clamp(interleaved ? t[p * 3 + ch] : t[ch * plane + p], 0.0F, 255.0F);
    return c;
  }
};

inline uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A fixed unit vector of n numbers for the seed.
inline std::vector<float> seededUnit(uint64_t seed, std::size_t n) {
  std::vector<double> v(n);
  double sq = 0;
  for (double& x : v) {
    x = static_cast<double>(splitmix(seed) >> 11) / static_cast<double>(1ULL << 53) * 2 - 1;
    sq += x * x;
  }
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i] / std::sqrt(sq));
  return out;
}

// The shade of a picture (its commonest colour, each channel divided by 32, as b × 64 + g × 8 + r)
// and the share of pixels in it.
inline std::pair<int, double> pictureShade(const tensorPicture& pic) {
  std::array<int, 512> counts{};
  for (int y = 0; y < pic.h; ++y)
    for (int x = 0; x < pic.w; ++x) {
      auto c = pic.at(x, y);
      auto q = [](float v) { return std::min(7, static_cast<int>(v) / 32); };
      ++counts[q(c[0]) * 64 + q(c[1]) * 8 + q(c[2])];
    }
  const int best = static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
  return {best, static_cast<double>(counts[best]) / std::max(1, pic.w * pic.h)};
}

// The embedding of a picture: its shade's vector nudged by its share.
inline std::vector<float> shadeEmbedding(const tensorPicture& pic, std::size_t n) {
  auto [shade, share] = pictureShade(pic);
  std::vector<float> v = seededUnit(0x5eed0000ULL + shade, n);
  const std::vector<float> nudge = seededUnit(0xa11ce000ULL + static_cast<uint64_t>(share * 1000), n);
  for (std::size_t i = 0; i < n; ++i) v[i] += 0.01F * nudge[i];
  return v;
}

// The outputs of a measuring model for a tensor of its input's size, in its declared order.
inline std::vector<std::pair<std::string, std::vector<float>>> measuringAnswer(const fakeModel& m,
                                                                               const std::vector<float>& t) {
  const auto& s = m.input.shape;
  const bool interleaved = s[3] == 3 && s[1] != 3;
  const tensorPicture pic{t, static_cast<int>(interleaved ? s[2] : s[3]), static_cast<int>(interleaved ? s[1] : s[2]),
                          interleaved};
  std::vector<std::pair<std::string, std::vector<float>>> out;
  auto put = [&](std::size_t i, std::vector<float> v) { out.emplace_back(m.outputs[i].name, std::move(v)); };
  if (m.name == kPersonReid || m.name == kFaceReid) {
    put(0, shadeEmbedding(pic, 256));
  } else if (m.name == kFaceDetect) {
    int x0 = pic.w, y0 = pic.h, x1 = -1, y1 = -1;
    for (int y = 0; y < pic.h; ++y)
      for (int x = 0; x < pic.w; ++x) {
        auto c = pic.at(x, y);
        if (isFaceMarker(c[0], c[1], c[2])) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    std::vector<float> rows(200 * 7, 0.0F);
    std::size_t at = 0;
    if (x1 >= 0) {
      const float fw = static_cast<float>(pic.w), fh = static_cast<float>(pic.h);
      const std::array<float, 7> face{0, 1, 0.99F, x0 / fw, y0 / fh, (x1 + 1) / fw, (y1 + 1) / fh};
      std::copy(face.begin(), face.end(), rows.begin());
      at = 7;
    }
    rows[at] = -1;  // the end of the detections
    put(0, std::move(rows));
  } else if (m.name == kFaceLandmarks) {
    put(0, std::vector<float>(kFakeLandmarks.begin(), kFakeLandmarks.end()));
  } else if (m.name == kPersonAttrs) {
    auto top = pic.at(pic.w / 2, pic.h * 3 / 100);
    const bool hat = std::max({top[0], top[1], top[2]}) < 60;
    std::vector<float> attrs{0.5F, 0.1F, 0.1F, hat ? 0.9F : 0.1F, 0.9F, 0.9F, 0.5F, 0.1F};
    for (std::size_t i = 0; i < m.outputs.size(); ++i) {
      const std::string& name = m.outputs[i].name;
      if (name == "453" || name == "attributes") put(i, attrs);
      else if (name == "456" || name == "top_point") put(i, {0.5F, 0.3F});
      else put(i, {0.5F, 0.75F});
    }
  } else if (m.name == kVehicleAttrs) {
    static constexpr std::array<std::array<float, 3>, 7> ref{{{255, 255, 255}, {128, 128, 128}, {0, 255, 255},
                                                              {0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 0, 0}}};
    std::array<int, 7> counts{};
    for (int y = 0; y < pic.h; ++y)
      for (int x = 0; x < pic.w; ++x) {
        auto c = pic.at(x, y);
        std::size_t best = 0;
        float bestD = 1e30F;
        for (std::size_t k = 0; k < ref.size(); ++k) {
          float d = 0;
          for (std::size_t ch = 0; ch < 3; ++ch) d += (c[ch] - ref[k][ch]) * (c[ch] - ref[k][ch]);
          if (d < bestD) bestD = d, best = k;
        }
        ++counts[best];
      }
    std::vector<float> colours(7);
    for (std::size_t k = 0; k < 7; ++k) colours[k] = static_cast<float>(counts[k]) / static_cast<float>(pic.w * pic.h);
    const std::size_t top = static_cast<std::size_t>(std::max_element(colours.begin(), colours.end()) - colours.begin());
    const std::size_t type = top == 0 ? 1 : top == 2 ? 2 : top == 3 ? 3 : 0;
    std::vector<float> types(4, 0.03F);
    types[type] = 0.91F;
    put(0, std::move(colours));
    put(1, std::move(types));
  }
  return out;
}

// The description of a plate model; an empty name when it is not one. The detector's input is planar
// (1×3×300×300) or, when asked, interleaved (1×300×300×3).
inline fakeModel plateModel(std::string_view name, bool interleaved = false) {
  if (name == kPlateDetect)
    return {std::string(name),
            {"data", interleaved ? std::vector<int64_t>{1, 300, 300, 3} : std::vector<int64_t>{1, 3, 300, 300}},
            {{"detection_out", {1, 1, 200, 7}}}};
  if (name == kPlateOCR) return {std::string(name), {"x", {1, 3, 48, 320}}, {{"softmax", {1, kPlateSteps, 97}}}};
  return {};
}

inline std::vector<std::string_view> plateModels() { return {kPlateDetect, kPlateOCR}; }

// What the text recogniser is to read.
struct plateText {
  std::string text;   // empty: nothing
  float conf = 0.9F;  // the probability of each letter's class
};

// The CTC rows of the text: 2 steps a letter, a blank between equal letters, blanks to the end; letters
// outside the alphabet are left out, and letters past the last step cut off.
inline std::vector<float> plateRows(const plateText& p) {
  constexpr std::size_t kClasses = 97;
  std::vector<int> steps;
  int prev = 0;
  for (char c : p.text) {
    const std::size_t at = kFakePlateAlphabet.find(c);
    if (at == std::string_view::npos) continue;
    const int cls = static_cast<int>(at) + 1;
    if (cls == prev) steps.push_back(0);
    steps.push_back(cls);
    steps.push_back(cls);
    prev = cls;
  }
  steps.resize(kPlateSteps, 0);  // cut off, or filled with blanks
  std::vector<float> rows(kPlateSteps * kClasses);
  for (std::size_t t = 0; t < steps.size(); ++t) {
    const float top = steps[t] == 0 ? 0.96F : p.conf;
    float* row = &rows[t * kClasses];
    std::fill(row, row + kClasses, (1 - top) / static_cast<float>(kClasses - 1));
    row[steps[t]] = top;
  }
  return rows;
}

// The outputs of a plate model for a tensor of its input's size.
inline std::vector<std::pair<std::string, std::vector<float>>> plateAnswer(const fakeModel& m,
                                                                           const std::vector<float>& t,
                                                                           const plateText& p) {
  std::vector<std::pair<std::string, std::vector<float>>> out;
  if (m.name == kPlateDetect) {
    const auto& s = m.input.shape;
    const bool interleaved = s[3] == 3 && s[1] != 3;
    const tensorPicture pic{t, static_cast<int>(interleaved ? s[2] : s[3]),
                            static_cast<int>(interleaved ? s[1] : s[2]), interleaved};
    int x0 = pic.w, y0 = pic.h, x1 = -1, y1 = -1;
    for (int y = 0; y < pic.h; ++y)
      for (int x = 0; x < pic.w; ++x) {
        auto c = pic.at(x, y);
        if (!isPlateWhite(c[0], c[1], c[2])) continue;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    std::vector<float> rows(200 * 7, 0.0F);
    const std::array<float, 7> vehicle{0, 1, 0.95F, 0, 0, 1, 1};
    std::copy(vehicle.begin(), vehicle.end(), rows.begin());
    std::size_t at = 7;
    if (x1 >= 0) {
      const float fw = static_cast<float>(pic.w), fh = static_cast<float>(pic.h);
      const std::array<float, 7> plate{0, 2, 0.9F, x0 / fw, y0 / fh, (x1 + 1) / fw, (y1 + 1) / fh};
      std::copy(plate.begin(), plate.end(), rows.begin() + 7);
      at = 14;
    }
    rows[at] = -1;  // the end of the detections
    out.emplace_back(m.outputs[0].name, std::move(rows));
  } else if (m.name == kPlateOCR) {
    const bool inRange = std::all_of(t.begin(), t.end(), [](float v) { return v >= -1.001F && v <= 1.001F; });
    const auto white = static_cast<std::size_t>(std::count_if(t.begin(), t.end(), [](float v) { return v > 0.5F; }));
    const bool plateLike = inRange && white * 10 >= t.size();
    out.emplace_back(m.outputs[0].name, plateRows(plateLike ? p : plateText{}));
  }
  return out;
}

}  // namespace wv::fake
