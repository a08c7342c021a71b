// The detectors a camera may run on a new event's picture: the object recogniser on this server, an
// HTTP object-detection service (CodeProject.AI Server or DeepStack), the camera's trained recogniser,
// and a plate reader (CodeProject.AI Server's or the Plate Recognizer cloud). What they find reaches
// the event through the event manager's reports; a plate read becomes the event's sub-label.
//
// Nothing here keeps state between calls: each detectObjects call is one background job of one event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "events/event.h"

namespace wv {

class HttpClient;
struct Settings;
struct Camera;

// The Plate Recognizer cloud's plate reader, used when that kind is chosen without an address.
inline constexpr std::string_view kPlateRecognizerURL = "https://api.platerecognizer.com/v1/plate-reader/";

// One detection of the HTTP service.
struct pred {
  std::string Label;
  double Score = 0;          // 0..1 as the service gives it
  std::vector<double> Box;   // x, y, width, height as picture fractions; empty when the size is unknown
};

// What a plate-reading service read: empty text when nothing was read. (The reads of the recogniser's
// own plate models are plateRead, recognition/plates.h.)
struct plateReply {
  std::string Text;
  double Score = 0;
};

// The picture's width and height from its JPEG header alone; (0, 0) when the header can't be read.
std::pair<double, double> imageSize(std::string_view jpeg);

// Asks the HTTP object-detection service at base for the objects in the picture; every prediction in
// the service's order, not filtered by score. A transport error or a reply that is not the service's
// JSON is the error; the HTTP status is not judged. client has no time limit of its own: ctx bounds it.
Result<std::vector<pred>> detectHTTP(const Ctx& ctx, const HttpClient& client, std::string_view kind,
                                     std::string_view base, std::string_view jpeg, double minScore);

// Asks a plate reader of that kind ("codeproject", "platerecognizer"; any other is treated like
// CodeProject.AI's) for the plate in the picture. Only a transport error is an error; an error status,
// an unreadable reply or an answer without a plate all give an empty read.
Result<plateReply> readPlate(const Ctx& ctx, const HttpClient& client, std::string_view jpeg, std::string_view kind,
                             std::string_view address, std::string_view token, std::string_view region);

// The trained recogniser's answer on a picture: its label and confidence, and the whole answer as
// JSON, which the event keeps under "learned".
struct learnedGuess {
  std::string Label;
  double Confidence = 0;
  json::Raw Record;
};

// What detectObjects uses. Empty optional members are taken as absent (no recogniser, no trained
// recogniser).
struct DetectorServices {
  std::function<std::shared_ptr<const Settings>()> settings;
  std::function<std::shared_ptr<const Camera>(std::string_view id)> camera;
  // Whether the recogniser on this server is there and answering.
  std::function<bool()> localAvailable;
  // Whether event animations are cut to their subject (then the clip, not the picture, is looked at).
  std::function<bool(const Settings&)> gifCropOn;
  // The recogniser's look at the picture, which may fill a missing sub-label.
  std::function<void(const Ctx&, int64_t id, const Camera& cam, const std::string& jpeg)> detectLocalSnapshot;
  // The camera's trained recogniser on the picture.
  std::function<Result<learnedGuess>(std::string_view camera, std::string_view jpeg)> predict;
  // A report to the event manager (Trigger).
  std::function<void(EventIn)> trigger;
  // Writes the sub-label into the event's row.
  std::function<void(int64_t id, const std::string& text)> storeSubLabel;
  // Sets the sub-label of the open event and announces it.
  std::function<void(int64_t id, const std::string& text)> setSubLabel;
  // The HTTP client of both services; null: the process-wide one, without a time limit of its own.
  const HttpClient* http = nullptr;
};

// Runs the camera's detector choice and its plate reader on the event's picture, all within one
// minute from ctx. Outcomes are reports to the event manager and the plate as sub-label; a failing
// detection service is logged, everything else that fails changes nothing.
void detectObjects(const DetectorServices& svc, const Ctx& ctx, int64_t id, const std::string& camera,
                   const std::string& jpeg);

}  // namespace wv
