// The stand-in camera's state and its two faces: the camera's CGI API (the same handler serves HTTP
// and HTTPS) and the control port tests drive it with. README.md lists both.
#pragma once

#include <string>

#include "net/http.h"

namespace wv::fake {

struct CameraOptions {
  std::string user = "admin";
  std::string password;
  long long lease = 3600;  // seconds a token lasts, as Login reports it
  bool legacy = false;     // GetEvents unknown: only GetMdState and GetAiState
};

class FakeCamera;

// Owns the state; the handlers below keep a reference to it.
FakeCamera* newCamera(const CameraOptions& opts);

// scheme ("http" or "https") is recorded with every request.
Handler apiHandler(FakeCamera& cam, std::string scheme);
Handler controlHandler(FakeCamera& cam);
// Plain HTTP sent to the HTTPS port: recorded with scheme "http" and answered 400, as web servers do.
Handler plainOnTlsHandler(FakeCamera& cam);

}  // namespace wv::fake
