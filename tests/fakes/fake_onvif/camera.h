// The stand-in ONVIF camera: its state, the SOAP services it answers, and the control port tests
// drive it with. README.md describes both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http.h"

namespace wv::fake {

// How the camera writes namespace prefixes in its answers.
enum class Prefixes { standard, odd, none };

struct Profile {
  std::string token, name;
  int width = 0, height = 0;  // 0: no video encoder configuration
  std::string encoding;
};

struct Notification {
  std::string topic;
  std::vector<std::pair<std::string, std::string>> source, data;
};

struct FailRule {
  std::string op;  // empty: any operation
  int status = 500;
  std::string text;  // the fault reason; empty: a bare status without a body
  int remaining = -1;  // -1: until cleared
};

class Camera {
 public:
  explicit Camera(std::string user, std::string password);

  // The port the camera's services answer on, for the addresses it reports.
  void setPort(int port) { port_ = port; }

  Handler soapHandler();
  Handler controlHandler();

 private:
  struct Sub {
    int id = 0;
    std::string key;
    std::chrono::steady_clock::time_point expires;
  };

  void serveSoap(Request& req, Response& res);
  void serveControl(Request& req, Response& res);
  std::chrono::system_clock::time_point cameraNow() const;  // under mu_

  mutable std::mutex mu_;
  std::condition_variable_any queued_;
  int port_ = 0;
  std::string user_, password_;
  Prefixes prefixes_ = Prefixes::standard;
  std::chrono::milliseconds clockOffset_{0};  // the camera's UTC minus the real one
  int localOffsetSec_ = 0;                    // its local time minus its UTC
  bool sendLocal_ = true;
  std::string tz_ = "UTC0";
  bool dst_ = false;
  int skewSec_ = 5;  // Created may be this far from the camera's clock
  bool media_ = true, events_ = true, ptz_ = true;
  std::string streamUri_ = "rtsp://camera.invalid/live?profile={token}&channel=1";
  std::size_t pad_ = 0;
  bool padAtStart_ = false;
  long maxHoldMs_ = 60'000;
  std::vector<Profile> profiles_;
  std::vector<std::pair<std::string, std::string>> presets_;
  std::vector<FailRule> fails_;
  std::map<int, Sub> subs_;
  int nextSub_ = 1;
  std::deque<Notification> queue_;
  std::vector<std::string> requests_;  // one JSON object each
};

}  // namespace wv::fake
