// The HTTP handlers that act on one camera (still picture, pan/tilt/zoom, presets, siren and
// spotlight) and the two behind the camera editor: the camera test and the save.
//
// The camera test turns a few typed facts (brand, address, login, or a pasted link) into a working
// camera: it asks the camera over ONVIF or the Reolink interface, fills the links from the brand
// table, opens the streams through the stream engine to learn their codecs and sizes, and grabs one
// picture. The engine only probes streams it publishes, so each link is published under a temporary
// name of its own for the test and removed again afterwards, whatever happened. The test saves
// nothing.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace wv {

struct StreamsServices;  // streams/services.h
class Router;
struct Route;
struct Camera;

// The camera test's report: each key holds the JSON of its value and is present only when the step
// that sets it ran ("profiles", "device", "apiError", "aiState", "main", "hevcNote", "sub", "subError",
// "snapshot").
using TestReport = std::map<std::string, json::Raw>;

// Runs the camera test on cam, changing it in place (links, model, ptz, features) and filling report
// as it goes. The error is the one sentence the editor shows; the report then holds what was learned
// before it, and `reason` (when given) what kind of failure it was (see testFailureReason).
Status TestCamera(StreamsServices& svc, const Ctx& ctx, Camera& cam, TestReport& report, std::string* reason = nullptr);

// What kind of failure a camera test's error tells, as the editor explains it: "unreachable" (nothing
// answered at the camera's address), "notStream" (the link is no video stream: refused, or something
// answered that is not one), "login" (the camera refused the user name or password), or empty when the
// text tells none of these. ("engine", the stream engine missing or not answering, is found by the test
// itself, not from a text.)
std::string testFailureReason(std::string_view error);

// One line per media of each producer of the engine's description of a source, in order.
std::vector<std::string> summarizeProbe(const nlohmann::ordered_json& probe);

// The video codec of a probed source with its size (0 where unknown); an empty codec when none is
// recognised.
struct ProbeCodec {
  std::string codec;
  int width = 0;
  int height = 0;
  friend bool operator==(const ProbeCodec&, const ProbeCodec&) = default;
};
ProbeCodec codecOf(const nlohmann::ordered_json& probe);

void hSnapshot(StreamsServices& svc, Route& r);
void hPTZ(StreamsServices& svc, Route& r);
void hPresets(StreamsServices& svc, Route& r);
void hFeature(StreamsServices& svc, Route& r);
void hCameraTest(StreamsServices& svc, Route& r);
void hCameraSave(StreamsServices& svc, Route& r);
void routesCameraAPI(Router& r, StreamsServices& svc);

// The wait of the delayed switch-off of hFeature (default sleepCtx): gives true when the whole time
// passed, false when the application stopped first. Tests drive it.
void setFeatureOffWait(std::function<bool(const Ctx&, Duration)> wait);

}  // namespace wv
