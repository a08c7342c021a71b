// Camera health: for every camera, what the stream engine, the recorders, the camera-side event
// watchers and the motion detector know of it, and the end of its newest footage.
//
// Until it is built, this is its seam: no camera has a report.
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace wv {

class App;

// Per camera id, the camera's health report (a JSON object). Not available yet: no reports.
inline std::map<std::string, json::Raw> cameraHealth(App& app) {
  (void)app;
  return {};
}

}  // namespace wv
