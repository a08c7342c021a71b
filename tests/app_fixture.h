// What the tests of the application object share: a real App on a fresh temporary data folder (HTTP on
// a free loopback port when Run serves), and a log of the calls that recording fakes receive.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/clock.h"

namespace wv {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wv-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    cfg.DataDir = dir + "/data";
    cfg.MediaDir = dir + "/media";
    cfg.Bind = "127.0.0.1";
    cfg.Port = 0;
    open();
  }
  void TearDown() override {
    app.reset();
    std::filesystem::remove_all(dir);
  }
  // (Re)opens the App on the same folders, as a restart would.
  void open() {
    app.reset();
    auto made = App::New(cfg, *timeSource);
    ASSERT_TRUE(made) << made.error().message();
    app = std::move(*made);
  }

  std::string dir;
  Config cfg;
  // The App's clock: a test that drives time points this at its FakeTime before SetUp opens the App.
  TimeSource* timeSource = &systemTime();
  std::unique_ptr<App> app;
};

// The calls recording fakes received, in order; safe from any thread.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  bool has(const std::string& call) const {
    std::lock_guard lock(mu_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
  }
  // Every call so far, which are then forgotten.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // The calls from the first `first` on.
  std::vector<std::string> from(const std::string& first) const {
    std::lock_guard lock(mu_);
    auto it = std::find(calls_.begin(), calls_.end(), first);
    return {it, calls_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace wv
