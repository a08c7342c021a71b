// The stand-in recogniser service: KServe v2 over HTTP with the binary tensor extension, serving the
// object detector "yolox" whose detections are the marker-coloured rectangles of the picture it is sent
// (markers.h), the measuring models of people, faces and vehicles and the two plate models (models.h).
// Tests run it in-process on a ThreadedServer (`handle`) or as the fake-recogniser program;
// either way the faults below are set through `set` (or the program's control route, README.md).
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ctx.h"
#include "base/json.h"
#include "fakes/fake_recogniser/markers.h"
#include "fakes/fake_recogniser/models.h"
#include "net/http.h"

namespace wv::fake {

// What the stand-in answers; the defaults are a healthy service.
struct RecogniserFaults {
  int refuseBinary = 0;       // 400 or 415: binary requests are refused with it
  int status = 0;             // not 0: every inference is answered with it and a body
  std::string headerLength;   // not empty: the answer's Inference-Header-Content-Length says this
  int cutBinary = 0;          // bytes the binary part claims beyond what is sent
  bool notWhole = false;      // binary_data_size 2 more than sent: not whole floats
  bool shortRows = false;     // 3549 × 84 numbers
  int delayMs = 0;            // each inference waits this long (or until the client goes)
  std::string inputShape = "[1,3,416,416]";  // the object detector's description
  markerOptions markers;      // decoded or raw grid, logits, the score
  std::set<std::string> missing;  // measuring models that are not there (404)
  wearForm wear;                  // how the person-attributes model is declared
  // Fixed outputs by model and output name, in place of what the model would answer.
  std::map<std::string, std::map<std::string, std::vector<float>>> answers;
  bool plateInterleaved = false;  // the plate detector declares 1×300×300×3
  plateText plate;                // what the text recogniser reads
  // Input shapes declared in place of a model's own, by model name.
  std::map<std::string, std::vector<int64_t>> shapes;
  // The sound models present ("yamnet", "aclnet"; none unless a test adds them), and the class scores
  // each answers: class index -> score, every other class 0.
  std::set<std::string> sounds;
  std::map<std::string, std::map<int, float>> soundScores;
};

// The two sound models as the service declares them: YAMNet takes 15,600 samples and answers three
// frames of 521 class scores; AclNet takes one second and answers 53.
inline fakeModel soundModel(std::string_view name) {
  if (name == "yamnet") return {"yamnet", {"waveform", {15600}}, {{"scores", {3, 521}}}};
  if (name == "aclnet") return {"aclnet", {"0", {1, 1, 1, 16000}}, {{"result", {1, 53}}}};
  return {};
}

class Recogniser {
 public:
  void set(const RecogniserFaults& f) {
    std::lock_guard lock(mu_);
    faults_ = f;
  }
  RecogniserFaults faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }
  // "GET /v2/models/yolox", "POST /v2/models/yolox/infer binary" or "... json", oldest first.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  void handle(Request& req, Response& res) {
    const std::string path(req.path());
    const RecogniserFaults f = faults();
    if (req.method() == "GET" && path == "/v1/config") {
      note(req, "");
      std::string cfg = R"({"yolox":{"model_version_status":[{"version":"1","state":"AVAILABLE"}]})";
      std::vector<std::string_view> all = measuringModels();
      for (std::string_view m : plateModels()) all.push_back(m);
      for (std::string_view m : all)
        if (!f.missing.contains(std::string(m)))
          cfg += fmt::format(R"(,"{}":{{"model_version_status":[{{"version":"1","state":"AVAILABLE"}}]}})", m);
      return reply(res, 200, "application/json", cfg + "}");
    }
    if (req.method() == "GET" && path == "/v2/models/yolox") {
      note(req, "");
      return reply(res, 200, "application/json",
                   fmt::format(R"({{"name":"yolox","versions":["1"],"platform":"OpenVINO",)"
                               R"("inputs":[{{"name":"images","datatype":"FP32","shape":{}}}],)"
                               R"("outputs":[{{"name":"output","datatype":"FP32","shape":[1,3549,85]}}]}})",
                               f.inputShape));
    }
    if (req.method() == "POST" && path == "/v2/models/yolox/infer") return infer(req, res, f);
    if (path.starts_with("/v2/models/")) {
      std::string_view rest = std::string_view(path).substr(11);
      const bool inferring = rest.ends_with("/infer");
      if (inferring) rest.remove_suffix(6);
      if (fakeModel sm = soundModel(rest); !sm.name.empty() && f.sounds.contains(sm.name)) {
        if (inferring && req.method() == "POST") return inferSound(req, res, f, sm);
        if (!inferring && req.method() == "GET") {
          note(req, "");
          return reply(res, 200, "application/json", describe(sm));
        }
      }
      fakeModel m = measuringModel(rest, f.wear);
      if (m.name.empty()) m = plateModel(rest, f.plateInterleaved);
      if (auto shape = f.shapes.find(m.name); shape != f.shapes.end()) m.input.shape = shape->second;
      if (!m.name.empty() && !f.missing.contains(m.name)) {
        if (inferring && req.method() == "POST") return inferMeasuring(req, res, f, m);
        if (!inferring && req.method() == "GET") {
          note(req, "");
          return reply(res, 200, "application/json", describe(m));
        }
      }
    }
    note(req, "");
    reply(res, 404, "application/json", fmt::format(R"({{"error":"Model with name {} not found"}})", path));
  }

 private:
  static void reply(Response& res, int status, std::string_view type, std::string_view body) {
    res.setStatus(status);
    res.headers().set("Content-Type", std::string(type));
    res.write(body);
  }

  void note(Request& req, std::string_view form) {
    std::lock_guard lock(mu_);
    requests_.push_back(fmt::format("{} {}{}{}", req.method(), req.path(), form.empty() ? "" : " ", form));
  }

  struct jsonInput {
    std::vector<float> data;
    static constexpr auto jsonFields() { return json::fields(json::field("data", &jsonInput::data)); }
  };
  struct jsonRequest {
    std::vector<jsonInput> inputs;
    static constexpr auto jsonFields() { return json::fields(json::field("inputs", &jsonRequest::inputs)); }
  };

  static void writeShape(json::Writer& w, const std::vector<int64_t>& shape) {
    w.key("shape");
    w.beginArray();
    for (int64_t d : shape) w.value(static_cast<long long>(d));
    w.endArray();
  }

  static std::string describe(const fakeModel& m) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("name");
    w.value(m.name);
    w.key("versions");
    w.beginArray();
    w.value("1");
    w.endArray();
    w.key("platform");
    w.value("OpenVINO");
    auto tensor = [&](const fakeTensorDesc& t) {
      w.beginObject();
      w.key("name");
      w.value(t.name);
      w.key("datatype");
      w.value("FP32");
      writeShape(w, t.shape);
      w.endObject();
    };
    w.key("inputs");
    w.beginArray();
    tensor(m.input);
    w.endArray();
    w.key("outputs");
    w.beginArray();
    for (const auto& o : m.outputs) tensor(o);
    w.endArray();
    w.endObject();
    return out;
  }

  // The tensor of a request, binary or JSON; false when the request is unreadable.
  static bool readTensor(std::string_view body, const std::string& headerLen, std::vector<float>& tensor) {
    if (!headerLen.empty()) {
      const std::size_t hl = std::strtoull(headerLen.c_str(), nullptr, 10);
      if (hl > body.size()) return false;
      const std::size_t n = (body.size() - hl) / 4;
      tensor.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, body.data() + hl + i * 4, 4);
        tensor[i] = std::bit_cast<float>(bits);
      }
      return true;
    }
    jsonRequest r;
    if (auto st = json::decode(body, r); !st || r.inputs.size() != 1) return false;
    tensor = std::move(r.inputs[0].data);
    return true;
  }

  // What every inference does first: read the request, note it, wait and fail as the faults say, and take
  // its tensor. Nothing once an answer has been sent; `binary` tells how the request came.
  std::optional<std::vector<float>> takeTensor(Request& req, Response& res, const RecogniserFaults& f,
                                               std::string_view binaryRefusal, bool& binary) {
    auto body = req.readBody(64 << 20);
    if (!body) {
      reply(res, 400, "text/plain", "unreadable body");
      return std::nullopt;
    }
    const std::string headerLen(req.header("Inference-Header-Content-Length"));
    binary = !headerLen.empty();
    note(req, binary ? "binary" : "json");
    if (f.delayMs > 0) sleepCtx(req.ctx(), std::chrono::milliseconds(f.delayMs));
    if (binary && f.refuseBinary != 0) {
      reply(res, f.refuseBinary, "text/plain", std::string(binaryRefusal));
      return std::nullopt;
    }
    if (f.status != 0) {
      reply(res, f.status, "text/plain", "model crashed: " + std::string(300, 'x'));
      return std::nullopt;
    }
    std::vector<float> tensor;
    if (!readTensor(*body, headerLen, tensor)) {
      reply(res, 400, "application/json", R"({"error":"unreadable request"})");
      return std::nullopt;
    }
    return tensor;
  }

  void inferMeasuring(Request& req, Response& res, const RecogniserFaults& f, const fakeModel& m) {
    bool binary = false;
    auto taken = takeTensor(req, res, f, "binary tensors are not supported here", binary);
    if (!taken) return;
    const std::vector<float>& tensor = *taken;
    // A shape a test declared for the client's sake may be one no picture fits: nothing is read then.
    if (m.input.shape.size() != 4) return reply(res, 400, "application/json", R"({"error":"wrong input shape"})");
    int64_t want = 1;
    for (int64_t d : m.input.shape) want *= d;
    if (want < 0 || tensor.size() != static_cast<std::size_t>(want))
      return reply(res, 400, "application/json", R"({"error":"wrong input size"})");

    auto outputs = plateModel(m.name).name.empty() ? measuringAnswer(m, tensor) : plateAnswer(m, tensor, f.plate);
    if (auto fixed = f.answers.find(m.name); fixed != f.answers.end())
      for (auto& [name, values] : outputs)
        if (auto v = fixed->second.find(name); v != fixed->second.end()) values = v->second;
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("model_name");
    w.value(m.name);
    w.key("outputs");
    w.beginArray();
    for (const auto& [name, values] : outputs) {
      w.beginObject();
      w.key("name");
      w.value(name);
      w.key("datatype");
      w.value("FP32");
      writeShape(w, {1, static_cast<int64_t>(values.size())});
      if (binary) {
        w.key("parameters");
        w.beginObject();
        w.key("binary_data_size");
        w.value(static_cast<long long>(values.size() * 4));
        w.endObject();
      } else {
        w.key("data");
        w.beginArray();
        for (float v : values) w.value(v);
        w.endArray();
      }
      w.endObject();
    }
    w.endArray();
    w.endObject();
    if (!binary) return reply(res, 200, "application/json", out);
    const std::size_t jsonLen = out.size();
    for (const auto& [name, values] : outputs) out.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
    res.headers().set("Inference-Header-Content-Length", std::to_string(jsonLen));
    reply(res, 200, "application/octet-stream", out);
  }

  // A sound model's scores: the test's classes in the last frame (YAMNet's first two frames lower), in
  // the binary form.
  void inferSound(Request& req, Response& res, const RecogniserFaults& f, const fakeModel& m) {
    bool binary = false;
    auto taken = takeTensor(req, res, f, "binary tensors are not supported here", binary);
    if (!taken) return;
    int64_t want = 1;
    for (int64_t d : m.input.shape) want *= d;
    if (taken->size() != static_cast<std::size_t>(want))
      return reply(res, 400, "application/json", R"({"error":"wrong input size"})");
    const std::vector<int64_t>& shape = m.outputs[0].shape;
    const std::size_t classes = static_cast<std::size_t>(shape.back());
    const std::size_t frames = static_cast<std::size_t>(shape[0] * shape[1] / static_cast<int64_t>(classes));
    std::vector<float> scores(frames * classes, 0.0f);
    if (auto it = f.soundScores.find(m.name); it != f.soundScores.end())
      for (const auto& [cls, v] : it->second)
        for (std::size_t fr = 0; fr < frames && static_cast<std::size_t>(cls) < classes; ++fr)
          scores[fr * classes + static_cast<std::size_t>(cls)] = fr + 1 == frames ? v : v / 2;
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("model_name");
    w.value(m.name);
    w.key("outputs");
    w.beginArray();
    w.beginObject();
    w.key("name");
    w.value(m.outputs[0].name);
    w.key("datatype");
    w.value("FP32");
    writeShape(w, shape);
    w.key("parameters");
    w.beginObject();
    w.key("binary_data_size");
    w.value(static_cast<long long>(scores.size() * 4));
    w.endObject();
    w.endObject();
    w.endArray();
    w.endObject();
    const std::size_t jsonLen = out.size();
    out.append(reinterpret_cast<const char*>(scores.data()), scores.size() * 4);
    res.headers().set("Inference-Header-Content-Length", std::to_string(jsonLen));
    reply(res, 200, "application/octet-stream", out);
  }

  void infer(Request& req, Response& res, const RecogniserFaults& f) {
    bool binary = false;
    auto taken = takeTensor(req, res, f, "  binary tensors are not supported here  ", binary);
    if (!taken) return;
    const std::vector<float>& tensor = *taken;
    if (tensor.size() != 3u * 416 * 416) return reply(res, 400, "application/json", R"({"error":"wrong input size"})");

    std::vector<float> rows = markerRows(tensor, 416, f.markers);
    if (f.shortRows) rows.resize(3549 * 84);
    if (!binary) {
      std::string out;
      json::Writer w(out);
      w.beginObject();
      w.key("model_name");
      w.value("yolox");
      w.key("outputs");
      w.beginArray();
      w.beginObject();
      w.key("name");
      w.value("output");
      w.key("datatype");
      w.value("FP32");
      w.key("data");
      w.beginArray();
      for (float v : rows) w.value(v);
      w.endArray();
      w.endObject();
      w.endArray();
      w.endObject();
      return reply(res, 200, "application/json", out);
    }
    const std::size_t size = rows.size() * 4 + (f.notWhole ? 2 : 0) + static_cast<std::size_t>(f.cutBinary);
    std::string out = fmt::format(R"({{"model_name":"yolox","outputs":[{{"name":"output","datatype":"FP32",)"
                                  R"("shape":[1,{},85],"parameters":{{"binary_data_size":{}}}}}]}})",
                                  rows.size() / 85, size);
    const std::size_t jsonLen = out.size();
    out.append(reinterpret_cast<const char*>(rows.data()), rows.size() * 4);
    if (f.notWhole) out.append(2, '\0');
    res.headers().set("Inference-Header-Content-Length", f.headerLength.empty() ? std::to_string(jsonLen) : f.headerLength);
    reply(res, 200, "application/octet-stream", out);
  }

  std::mutex mu_;
  RecogniserFaults faults_;
  std::vector<std::string> requests_;
};

}  // namespace wv::fake
