// The stand-in stream engine (tests/fakes/fake_go2rtc) run for one test: its configuration written with
// the given streams, its API, RTSP and control ports read from the file it writes once it listens, and
// the requests it recorded read back through its control port. Stopped when it goes.
#pragma once

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/httpclient.h"
#include "base/process.h"
#include "json_value.h"
#include "testkit.h"

namespace wv {

class FakeEngine {
 public:
  // streams: name and source ("rtsp://fake.invalid/cam?audio=aac&size=320x180&fps=5").
  FakeEngine(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& streams) {
    std::ofstream yaml(dir + "/go2rtc.yaml");
    yaml << "api:\n    listen: 127.0.0.1:0\nrtsp:\n    listen: 127.0.0.1:0\nstreams:\n";
    for (const auto& [name, source] : streams) yaml << "    " << name << ": " << source << "\n";
    yaml.close();
    auto child = Child::start(ChildSpec{.program = WV_FAKE_GO2RTC, .args = {"-config", dir + "/go2rtc.yaml"}});
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    wait_ = std::jthread([this] { child_->wait(Ctx()); });
    EXPECT_TRUE(eventually(
        [&] {
          Json j = Json::parse(readFile(dir + "/fake-go2rtc.json"));
          if (!j.isObject()) return false;
          api = static_cast<int>(j["api"].integer());
          rtsp = static_cast<int>(j["rtsp"].integer());
          control = static_cast<int>(j["control"].integer());
          return api > 0 && rtsp > 0 && control > 0;
        },
        std::chrono::seconds(20)));
  }
  ~FakeEngine() {
    if (child_) child_->stop();
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // Whether it runs and told its ports.
  bool ok() const { return child_ && api > 0 && rtsp > 0 && control > 0; }

  // The recorded requests of that method ("GET", "PUSH", ...; every one when empty), in order.
  std::vector<Json> requests(const std::string& method = "") const {
    std::vector<Json> out;
    auto got = HttpClient().Get(Ctx(), "http://127.0.0.1:" + std::to_string(control) + "/requests");
    if (!got) return out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = got->body.find('\n', at)) != std::string::npos; at = nl + 1) {
      Json j = Json::parse(std::string_view(got->body).substr(at, nl - at));
      if (method.empty() || j["method"].str() == method) out.push_back(std::move(j));
    }
    return out;
  }
  // The sounds pushed into cameras, in order.
  std::vector<Json> pushes() const { return requests("PUSH"); }

  int api = 0, rtsp = 0, control = 0;

 private:
  std::optional<Child> child_;
  std::jthread wait_;
};

}  // namespace wv
