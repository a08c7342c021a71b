// The stand-in streaming engine on free loopback ports, serving the streams given (YAML lines under
// "streams:"), its API requests read back through its control port.
#pragma once

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/httpclient.h"
#include "base/process.h"
#include "json_value.h"
#include "testkit.h"

namespace wv {

class StandInEngine {
 public:
  StandInEngine(const std::string& dir, const std::string& streams) {
    std::ofstream(dir + "/go2rtc.yaml") << "api:\n    listen: 127.0.0.1:0\nrtsp:\n    listen: 127.0.0.1:0\nstreams:\n"
                                        << streams;
    auto child = Child::start(ChildSpec{.program = WV_FAKE_GO2RTC, .args = {"-config", dir + "/go2rtc.yaml"}});
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    wait_ = std::jthread([this] { child_->wait(Ctx()); });
    EXPECT_TRUE(eventually([&] {
      Json j = Json::parse(readFile(dir + "/fake-go2rtc.json"));
      api = j.isObject() ? static_cast<int>(j["api"].integer()) : 0;
      control = j.isObject() ? static_cast<int>(j["control"].integer()) : 0;
      rtsp = j.isObject() ? static_cast<int>(j["rtsp"].integer()) : 0;
      return api > 0 && control > 0 && rtsp > 0;
    }, std::chrono::seconds(20)));
  }
  ~StandInEngine() {
    if (child_) child_->stop();
  }
  StandInEngine(const StandInEngine&) = delete;
  StandInEngine& operator=(const StandInEngine&) = delete;

  // The pushes of a sound into a camera the engine took, in order.
  std::vector<Json> pushes() const {
    std::vector<Json> out;
    auto got = HttpClient().Get(Ctx(), "http://127.0.0.1:" + std::to_string(control) + "/requests");
    if (!got) return out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = got->body.find('\n', at)) != std::string::npos; at = nl + 1) {
      Json j = Json::parse(std::string_view(got->body).substr(at, nl - at));
      if (j["method"].str() == "PUSH") out.push_back(j);
    }
    return out;
  }

  int api = 0, control = 0, rtsp = 0;

 private:
  std::optional<Child> child_;
  std::jthread wait_;
};

}  // namespace wv
