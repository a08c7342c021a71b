/*
 * Builds the bodies of inference requests, reads the answers, lists candidate addresses and books
 * call statistics, with no network access and no state of its own. A request goes through
 * binaryRequest, which writes a JSON header and puts the raw floats behind it. An answer takes the
 * reverse path: readAnswer splits it at the header length and decodes the JSON part, then a parser
 * walks the outputs in their JSON order, moving one running offset through the binary part. That
 * order is what tells where each output's bytes lie.
 */
#include "recognition/kserve.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace wv {

namespace {

// One decimal, halves away from zero: 12.36 gives 12.4.
double round1(double v) { return std::round(v * 10) / 10; }

// ---- The answers' JSON part ----

struct tensorDesc {
  std::string name;
  std::vector<int64_t> shape;
  static constexpr auto jsonFields() {
    return json::fields(json::field("name", &tensorDesc::name), json::field("shape", &tensorDesc::shape));
  }
};

struct modelDesc {
  std::vector<tensorDesc> inputs;
  std::vector<tensorDesc> outputs;
  static constexpr auto jsonFields() {
    return json::fields(json::field("inputs", &modelDesc::inputs), json::field("outputs", &modelDesc::outputs));
  }
};

// The size stays raw JSON text here; binarySize parses it and treats anything but a number as no
// binary part.
struct outputParams {
  json::Raw binary_data_size;
  static constexpr auto jsonFields() {
    return json::fields(json::field("binary_data_size", &outputParams::binary_data_size));
  }
};

// An output carries its numbers in `data` or in the binary part; a positive size in `parameters`
// makes the parsers choose the latter.
struct answerOutput {
  std::string name;
  std::vector<float> data;
  json::Raw parameters;
  static constexpr auto jsonFields() {
    return json::fields(json::field("name", &answerOutput::name), json::field("data", &answerOutput::data),
                        json::field("parameters", &answerOutput::parameters));
  }
};

struct inferAnswer {
  std::vector<answerOutput> outputs;
  std::string error;
  static constexpr auto jsonFields() {
    return json::fields(json::field("outputs", &inferAnswer::outputs), json::field("error", &inferAnswer::error));
  }
};

// The bytes of the answer's binary part: its parameters' "binary_data_size" when that is a number.
int64_t binarySize(const answerOutput& o) {
  outputParams p;
  if (o.parameters.text.empty() || !json::decode(o.parameters.text, p)) return 0;
  // Parsed as a double, so 1206660 and 1.20666e6 both give 1206660 bytes. A quoted string, null or
  // trailing characters give 0. A negative number comes back negative, so callers test for a size
  // above 0.
  const std::string& t = p.binary_data_size.text;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return 0;
  return static_cast<int64_t>(v);
}

// The answer's JSON part, read; `offset` becomes where its binary part starts.
Result<inferAnswer> readAnswer(std::string_view answer, std::string_view headerLength, std::size_t& offset) {
  // Without a usable length (empty, not a number, 0, or beyond the end) the whole answer is taken
  // as JSON and the offset stays at its end, so any binary size declared there fails in floatsAt
  // instead of reading JSON text as floats.
  offset = answer.size();
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(headerLength.data(), headerLength.data() + headerLength.size(), n);
  if (ec == std::errc() && end == headerLength.data() + headerLength.size() && n > 0 && n <= answer.size())
    offset = static_cast<std::size_t>(n);
  inferAnswer a;
  if (auto st = json::decode(answer.substr(0, offset), a); !st) return fail("recogniser answer: {}", st.error().message());
  // The service can report a failure inside a well-formed answer, so this is checked even after a
  // clean decode.
  if (!a.error.empty()) return fail("recogniser: {}", a.error);
  return a;
}

// size / 4 little-endian floats at `at`; nothing when the answer is too short or size is not whole floats.
std::optional<std::vector<float>> floatsAt(std::string_view answer, std::size_t at, int64_t size) {
  // The test of `at` must come before the subtraction, which would wrap round for an offset beyond
  // the end. A negative size turns into a huge unsigned one and is refused by the same comparison.
  if (size % 4 != 0 || at > answer.size() || static_cast<uint64_t>(size) > answer.size() - at) return std::nullopt;
  std::vector<float> out(static_cast<std::size_t>(size / 4));
  for (std::size_t i = 0; i < out.size(); ++i) {
    uint32_t bits;
    // The floats start wherever the JSON happens to end, so they may be unaligned; memcpy reads
    // them where a pointer cast would not be allowed.
    std::memcpy(&bits, answer.data() + at + i * 4, 4);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

void appendFloats(std::string& body, std::span<const float> v) {
  // The old end is taken before the resize, since the floats go right behind the JSON header.
  // Growing once avoids repeated reallocation for a large tensor.
  const std::size_t at = body.size();
  body.resize(at + v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(v[i]);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    std::memcpy(body.data() + at + i * 4, &bits, 4);
  }
}

// {"name":..,"shape":[..],"datatype":"FP32","parameters":{"binary_data_size":n}}
void writeInput(json::Writer& w, std::string_view name, std::span<const int64_t> shape, std::size_t numbers) {
  w.beginObject();
  w.key("name");
  w.value(name);
  w.key("shape");
  w.beginArray();
  for (int64_t d : shape) w.value(static_cast<long long>(d));
  w.endArray();
  w.key("datatype");
  w.value("FP32");
  w.key("parameters");
  w.beginObject();
  w.key("binary_data_size");
  // The size is in bytes, not numbers: a tensor of 1×3×416×416 has 519168 numbers and declares
  // 2076672.
  w.value(static_cast<unsigned long long>(numbers * 4));
  w.endObject();
  w.endObject();
}

inferRequest binaryRequest(std::string_view input, std::span<const int64_t> shape,
                           const std::vector<std::string>& outputs, std::span<const float> numbers) {
  inferRequest r;
  json::Writer w(r.body);
  w.beginObject();
  w.key("inputs");
  w.beginArray();
  writeInput(w, input, shape, numbers.size());
  w.endArray();
  w.key("outputs");
  w.beginArray();
  for (const std::string& name : outputs) {
    w.beginObject();
    w.key("name");
    w.value(name);
    w.key("parameters");
    w.beginObject();
    w.key("binary_data");
    // Asks for this output in binary form; the parsers still accept an answer that gives it as
    // JSON data.
    w.value(true);
    w.endObject();
    w.endObject();
  }
  w.endArray();
  w.endObject();
  // Must be read after the JSON is closed and before the floats are appended: it is the boundary
  // between the two parts.
  r.headerLength = r.body.size();
  appendFloats(r.body, numbers);
  return r;
}

// Shared by the request and by checkObjectModel, so a service that passes the check takes exactly
// the shape that is sent.
constexpr int64_t kObjectShape[] = {1, 3, 416, 416};

}  // namespace

void noteObjectCall(localStats& s, bool failed, bool binary, bool decoded, double ms, int64_t nowMs) {
  ++s.Calls;
  if (failed) {
    ++s.Errors;
    return;
  }
  s.LastMs = round1(ms);
  s.LastAt = nowMs;
  s.Binary = binary;
  // An average of 0 stands for "no success yet", so failures before the first success don't
  // disturb it. With an average of 100, a call of 200 ms gives 0.9 × 100 + 0.1 × 200 = 110.
  s.AvgMs = s.AvgMs == 0 ? ms : round1(0.9 * s.AvgMs + 0.1 * ms);
  s.Decoded = decoded ? "model" : "here";
}

// Binary and Decoded keep their defaults here, and the empty Decoded is left out of the JSON.
void noteModelCall(localStats& s, bool failed, double ms, int64_t nowMs) {
  ++s.Calls;
  if (failed) {
    ++s.Errors;
    return;
  }
  s.LastMs = round1(ms);
  s.AvgMs = s.AvgMs == 0 ? s.LastMs : round1(0.9 * s.AvgMs + 0.1 * ms);
  s.LastAt = nowMs;
}

std::string trimAddress(std::string_view url) {
  std::string_view t = trimSpaceASCII(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::string defaultRecogniser() { return fmt::format("http://172.17.0.1:{}", kRecogniserPort); }

std::vector<std::string> recogniserCandidates(std::string_view setting, std::string_view env,
                                              std::string_view companionHost) {
  // An address of one's own excludes the automatic ones: when it fails, nothing else is tried.
  if (std::string own = trimAddress(setting); !own.empty()) return {own};
  std::vector<std::string> list;
  while (!env.empty() && env.back() == '/') env.remove_suffix(1);
  if (!env.empty()) list.emplace_back(env);
  list.push_back(defaultRecogniser());
  list.push_back(fmt::format("http://{}:{}", companionHost, kRecogniserPort));
  list.push_back(fmt::format("http://127.0.0.1:{}", kRecogniserPort));
  return list;
}

std::string checkObjectModel(std::string_view body) {
  modelDesc d;
  if (auto st = json::decode(body, d); !st) return fmt::format("unexpected answer: {}", st.error().message());
  // The input shape must match exactly, batch size included. Of the output only the three
  // dimensions and the row length of 85 are checked; LocalDetector::infer later checks the total
  // count of numbers.
  const bool ok = d.inputs.size() == 1 && d.outputs.size() == 1 &&
                  d.inputs[0].shape == std::vector<int64_t>(std::begin(kObjectShape), std::end(kObjectShape)) &&
                  d.outputs[0].shape.size() == 3 && d.outputs[0].shape[2] == 85;
  return ok ? "" : "the model there is not the expected YOLOX (416×416, 80 kinds)";
}

Result<modelMeta> readModelMeta(std::string_view body, std::string_view model) {
  modelDesc d;
  // One input is required because binaryRequest writes just one; the outputs are all kept, and
  // modelRequest asks for each by name.
  if (!json::decode(body, d) || d.inputs.size() != 1 || d.outputs.empty())
    return fail("unexpected description of {}", model);
  modelMeta m{d.inputs[0].name, d.inputs[0].shape, {}};
  for (const tensorDesc& o : d.outputs) m.Outputs.push_back(o.name);
  return m;
}

inferRequest objectRequest(std::span<const float> tensor) {
  return binaryRequest("images", kObjectShape, {"output"}, tensor);
}

inferRequest modelRequest(const modelMeta& meta, std::span<const float> input) {
  return binaryRequest(meta.Input, meta.Shape, meta.Outputs, input);
}

std::string objectRequestJSON(std::span<const float> tensor) {
  std::string body = R"({"inputs":[{"name":"images","shape":[1,3,416,416],"datatype":"FP32","data":[)";
  // The reservation is an estimate of about five characters a number; longer numbers just make the
  // string grow.
  body.reserve(body.size() + tensor.size() * 5 + 8);
  char buf[64];
  for (std::size_t i = 0; i < tensor.size(); ++i) {
    if (i > 0) body += ',';
    // JSON has no form for NaN or infinity, so these are sent as 0.
    const float v = std::isfinite(tensor[i]) ? tensor[i] : 0.0F;
    // No finite float needs 64 characters in shortest fixed form, so the conversion can't run out
    // of room and its error code isn't looked at.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    body.append(buf, r.ptr);
  }
  body += "]}]}";
  return body;
}

Result<std::vector<float>> parseInferResponse(std::string_view answer, std::string_view headerLength) {
  std::size_t offset = 0;
  auto a = readAnswer(answer, headerLength, offset);
  if (!a) return fail(std::move(a.error()));
  for (answerOutput& o : a->outputs) {
    const int64_t size = binarySize(o);
    if (o.name != "output") {
      // Outputs before the wanted one still occupy bytes. With a header of 200 bytes and a first
      // output of 400, "output" starts at 600. No bounds check is needed here, as floatsAt makes
      // it.
      if (size > 0) offset += static_cast<std::size_t>(size);
      continue;
    }
    if (size > 0) {
      auto numbers = floatsAt(answer, offset, size);
      if (!numbers) return fail("recogniser answer is cut short");
      return std::move(*numbers);
    }
    // An "output" with neither binary nor JSON numbers isn't accepted; the loop goes on and ends
    // in the failure below.
    if (!o.data.empty()) return std::move(o.data);
  }
  return fail("recogniser answer has no output");
}

Result<std::map<std::string, std::vector<float>>> parseInferOutputs(std::string_view answer,
                                                                    std::string_view headerLength) {
  std::size_t offset = 0;
  auto a = readAnswer(answer, headerLength, offset);
  if (!a) return fail(std::move(a.error()));
  std::map<std::string, std::vector<float>> out;
  for (answerOutput& o : a->outputs) {
    const int64_t size = binarySize(o);
    // Without binary bytes the JSON data is taken, even when empty, and the offset stays put. If a
    // name comes twice, the later output replaces the earlier.
    if (size <= 0) {
      out[o.name] = std::move(o.data);
      continue;
    }
    auto numbers = floatsAt(answer, offset, size);
    if (!numbers) return fail("recogniser answer is cut short");
    out[o.name] = std::move(*numbers);
    // Advanced only after floatsAt has found the bytes present, so the offset never passes the end
    // of the answer.
    offset += static_cast<std::size_t>(size);
  }
  return out;
}

}  // namespace wv
