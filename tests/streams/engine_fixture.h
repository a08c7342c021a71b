// The stream manager's tests share this: a real App on a temporary folder whose engine API address
// points at a recording stub, and cameras with stream links.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/outbound.h"
#include "core/camera.h"
#include "net/http.h"
#include "settings_edit.h"
#include "streams/streams.h"

namespace wv {

inline Camera streamCamera(std::string id, std::string mainURL, std::string subURL = {}) {
  Camera c;
  c.ID = std::move(id);
  c.Enabled = true;
  c.MainURL = std::move(mainURL);
  c.SubURL = std::move(subURL);
  return c;
}

// A real App on a temporary folder whose engine API address points at a recording stub.
class Engine : public AppFixture {
 protected:
  void SetUp() override {
    setOutboundMode(OutboundMode::loopback);
    AppFixture::SetUp();
    stub = std::make_unique<HttpServer>("127.0.0.1:0", [this](Request& req, Response& res) {
      {
        std::lock_guard lock(mu);
        requests.push_back(req.method() + " " + req.target());
      }
      std::function<void(Request&, Response&)> h;
      {
        std::lock_guard lock(mu);
        h = answer;
      }
      if (h) {
        h(req, res);
      } else {
        res.write("{}");
      }
    });
    ASSERT_TRUE(stub->start());
    serving = std::thread([this] { (void)stub->serve(); });
    cfg.Go2RTCAPI = fmt::format("127.0.0.1:{}", stub->port());
    cfg.Go2RTC = dir + "/go2rtc";
    cfg.FFmpeg = "/usr/bin/ffmpeg";
    cfg.RTSPPort = 8654;
    cfg.WebRTCPort = 8655;
    cfg.PublicHost.clear();
    cfg.InDocker = true;  // no outbound address in the candidates unless a test sets a public host
    reopen();
  }
  void TearDown() override {
    mgr.reset();
    stub->shutdown(std::chrono::seconds(1));
    serving.join();
    AppFixture::TearDown();
  }
  void reopen() {
    mgr.reset();
    open();
    mgr = std::make_unique<StreamManager>(*app);
  }
  void setAnswer(std::function<void(Request&, Response&)> h) {
    std::lock_guard lock(mu);
    answer = std::move(h);
  }
  std::vector<std::string> takeRequests() {
    std::lock_guard lock(mu);
    return std::exchange(requests, {});
  }
  // Writes the stand-in engine program.
  void writeEngine(const std::string& script) {
    std::ofstream(cfg.Go2RTC) << "#!/bin/sh\n" << script;
    ::chmod(cfg.Go2RTC.c_str(), 0755);
  }
  std::string dataFile(const std::string& name) { return cfg.DataDir + "/" + name; }

  std::mutex mu;
  std::vector<std::string> requests;
  std::function<void(Request&, Response&)> answer;
  std::unique_ptr<HttpServer> stub;
  std::thread serving;
  std::unique_ptr<StreamManager> mgr;
};

}  // namespace wv
