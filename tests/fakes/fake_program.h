// One of our stand-in programs (fake-reolink, fake-account, fake-frigate, ...) started for a test. Each
// prints the ports it bound as one JSON line on standard output once it is ready; its standard error is
// kept for the failure message when it does not come up. Stopped when this object goes.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/process.h"
#include "json_value.h"
#include "testkit.h"

namespace wv {

class FakeProgram {
 public:
  FakeProgram(std::string program, std::vector<std::string> args = {}) {
    ChildSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.onLine = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      if (line_.empty()) line_ = line;
    };
    spec.onErrLine = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      err_ += std::string(line) + "\n";
    };
    const std::string name = spec.program.substr(spec.program.rfind('/') + 1);
    auto c = Child::start(spec);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child_.emplace(std::move(*c));
    waiter_ = std::jthread([this] { child_->wait(Ctx()); });
    bool up = eventually([&] {
      std::lock_guard lock(mu_);
      return !line_.empty();
    }, std::chrono::seconds(20));
    std::lock_guard lock(mu_);
    EXPECT_TRUE(up) << name << " did not start: " << err_;
    if (up) ports_ = Json::parse(line_);
  }

  ~FakeProgram() {
    if (child_) child_->stop();
  }

  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  // A port the program announced, 0 when it did not come up.
  int port(const char* name) const { return ports_.isObject() ? static_cast<int>(ports_[name].integer()) : 0; }

 private:
  std::mutex mu_;
  std::string line_;
  std::string err_;
  Json ports_;
  std::optional<Child> child_;
  std::jthread waiter_;
};

}  // namespace wv
