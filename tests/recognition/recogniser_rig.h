// The recogniser client of a test, pointed at the in-process stand-in recogniser on a loopback port.
#pragma once

#include <string>
#include <utility>

#include "base/tasks.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/fake_registry.h"
#include "fakes/threaded_server.h"
#include "recognition/localdet.h"

namespace wv {

struct RecogniserRig {
  fake::Recogniser rec;
  ThreadedServer server{[this](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};
  FakeRegistry reg;
  FakeTime time;
  TaskGroup tasks;
  LocalDetector det{{reg, time, tasks}, "companion.invalid"};

  // The stand-in's address, with `tail` after it ("/" as an owner may type it).
  explicit RecogniserRig(std::string_view tail = "") { setURL(server.url() + std::string(tail)); }
  // A background look still under way ends before the client goes.
  ~RecogniserRig() { tasks.stop(); }
  void setURL(const std::string& url) {
    Settings s = *reg.Settings();
    s.Local.URL = url;
    reg.set(std::move(s));
  }
};

}  // namespace wv
