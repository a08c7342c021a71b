// The recogniser service's inference protocol (KServe v2 with the binary tensor extension): the
// requests the client sends and the reading of their answers, the check that a service holds the
// expected object detector, the candidate addresses, and the call statistics. Plain functions: the
// client (localdet.h) holds the state and does the requests.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wv {

// The object detector the client expects, and the service's default port.
inline constexpr std::string_view kObjectModel = "yolox";
inline constexpr int kRecogniserPort = 8621;
// The numbers of the object detector's answer: 3549 rows of 85.
inline constexpr std::size_t kObjectAnswer = 3549 * 85;

// Call statistics of one kind of call.
struct localStats {
  int64_t Calls = 0;
  int64_t Errors = 0;
  double AvgMs = 0;
  double LastMs = 0;
  int64_t LastAt = 0;  // Unix ms of the last successful call
  bool Binary = false;
  std::string Decoded;  // "model" or "here"; object calls only

  static constexpr auto jsonFields() {
    return json::fields(json::field("calls", &localStats::Calls), json::field("errors", &localStats::Errors),
                        json::field("avgMs", &localStats::AvgMs), json::field("lastMs", &localStats::LastMs),
                        json::field("lastAt", &localStats::LastAt), json::field("binary", &localStats::Binary),
                        json::field("decoded", &localStats::Decoded, json::omitEmpty));
  }
};

// Books an object call: a failure counts only; a success sets the last duration (one decimal), the
// moving average (the first call's duration as it is, then 0.9 old + 0.1 new to one decimal), the
// time, the form and who decoded the boxes.
void noteObjectCall(localStats& s, bool failed, bool binary, bool decoded, double ms, int64_t nowMs);
// Books a call of another model: as above, without form and decoding, the first average rounded too.
void noteModelCall(localStats& s, bool failed, double ms, int64_t nowMs);

// The addresses to try, in order: the setting's address alone when it has one (trimmed, trailing "/"
// removed); else the environment's address (trailing "/" removed) when set, then the container host,
// the companion host and loopback, each on the default port.
std::vector<std::string> recogniserCandidates(std::string_view setting, std::string_view env,
                                              std::string_view companionHost);
// The first fixed candidate: what the settings card shows as the automatic address.
std::string defaultRecogniser();
// An address as typed: white space around and every trailing "/" removed.
std::string trimAddress(std::string_view url);

// A model's description as the service gives it.
struct modelMeta {
  std::string Input;
  std::vector<int64_t> Shape;
  std::vector<std::string> Outputs;
};
// Whether a description is the expected object detector: empty when it is, else the failure's text.
std::string checkObjectModel(std::string_view body);
// The description of any model: one input and some outputs, else "unexpected description of <model>".
Result<modelMeta> readModelMeta(std::string_view body, std::string_view model);

// The binary request of one input: the JSON header, then the numbers as little-endian 32-bit floats.
// The header's length goes in "Inference-Header-Content-Length".
struct inferRequest {
  std::string body;
  std::size_t headerLength = 0;
};
inferRequest objectRequest(std::span<const float> tensor);
inferRequest modelRequest(const modelMeta& meta, std::span<const float> input);
// The JSON form of the object request, every number in its shortest round-trip form without exponent.
std::string objectRequestJSON(std::span<const float> tensor);

// The object detector's numbers from an answer; headerLength is the answer's
// "Inference-Header-Content-Length" (empty when it had none).
Result<std::vector<float>> parseInferResponse(std::string_view answer, std::string_view headerLength);
// Every output of an answer by name.
Result<std::map<std::string, std::vector<float>>> parseInferOutputs(std::string_view answer,
                                                                    std::string_view headerLength);

}  // namespace wv
