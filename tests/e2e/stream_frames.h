// The frames of an open event stream (/api/stream) of the real server, read on a thread of their own.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json_value.h"
#include "sse_client.h"

namespace wv::e2e {

using namespace std::chrono_literals;

// Every frame of an open event stream, read on a thread of its own so the server never finds the
// client slow while the test waits on other things.
class Frames {
 public:
  Frames(int port, const std::string& token)
      : client_(port, "/api/stream", token), reader_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto f = client_.frame(200ms);
            if (f) {
              std::lock_guard lock(mu_);
              frames_.push_back(std::move(*f));
            } else if (client_.ends(0ms)) {
              return;
            }
          }
        }) {}

  bool seen(const std::string& frame) {
    std::lock_guard lock(mu_);
    for (const std::string& f : frames_)
      if (f == frame) return true;
    return false;
  }
  // The data of every message of this type, in order.
  std::vector<Json> messages(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const std::string& f : frames_) {
      if (!f.starts_with("event: " + type + "\n")) continue;
      out.push_back(Json::parse(f.substr(f.find("data: ") + 6)));
    }
    return out;
  }

 private:
  StreamClient client_;
  std::mutex mu_;
  std::vector<std::string> frames_;
  std::jthread reader_;
};

}  // namespace wv::e2e
