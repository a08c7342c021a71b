// fake-hub: the learning hub stand-in as a program, for tests that drive the browser (README.md).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "../fake_main.h"
#include "hub.h"

using namespace wv;
using namespace wv::fake;

namespace {

// The model served until a test sends another: learned from 120 examples of 4 homes, with a logistic
// part, a suggested level and trust in people.
constexpr const char* kStarter =
    R"({"version":1,"expires":0,"dims":11,"samples":120,"installs":4,"labels":{},)"
    R"("logistic":{"w":[0.5,0,0,0,0,0,0,0,0,0,0],"b":-0.5},"suggestedBar":0.72,)"
    R"("dets":{"person":{"n":40,"installs":3,"w":[1,0,0,0,0,0,0,0,0,0],"b":0}}})";

[[noreturn]] void usage() { die("usage: fake-hub [-control PORT]"); }

// Lets a test outside this process read and script the hub. It goes through the hub's locking
// methods, so it can run while the hub is answering. A known path asked with another method falls
// through to the 404 at the end.
void control(FakeHub& hub, Request& req, Response& res) {
  res.headers().set("Content-Type", "application/json");
  if (req.method() == "GET" && req.path() == "/received") {
    nlohmann::json all = nlohmann::json::array();
    for (const HubRequest& r : hub.received())
      all.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}, {"userAgent", r.header("User-Agent")}});
    // Recorded bodies may hold invalid UTF-8; the default strict handler would throw on it, while
    // replace writes U+FFFD instead.
    res.write(all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  if (req.method() == "POST" && req.path() == "/answer") {
    // atoi gives 0 for text that is not a number, and a value under 100 goes back to 200;
    // status=503 makes later posts answer 503.
    int status = std::atoi(req.queryValue("status").c_str());
    hub.postStatus(status < 100 ? 200 : status);
    res.write("{}");
    return;
  }
  if (req.method() == "POST" && req.path() == "/model") {
    auto body = req.readBody(2u << 20);
    if (!body) {
      res.setStatus(400);
      res.write("{}");
      return;
    }
    hub.model(*body);
    res.write("{}");
    return;
  }
  res.setStatus(404);
  res.write("{}");
}

}  // namespace

int main(int argc, char** argv) {
  int controlPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-control" && i + 1 < argc) controlPort = std::atoi(argv[++i]);
    else usage();
  }
  // Must come before the hub is built: its server's threads inherit the blocked mask, and an
  // unblocked thread would let SIGTERM kill the program outside announceAndWait.
  const sigset_t stopSignals = takeStopSignals();
  static FakeHub hub;
  if (hub.port() <= 0) die("the hub did not start");
  hub.model(kStarter);
  static HttpServer ctl(fmt::format("127.0.0.1:{}", controlPort), [](Request& q, Response& s) { control(hub, q, s); });
  if (auto st = ctl.start(); !st) die(st.error().message());
  serveInBackground(ctl);
  // Printed last, once both ports are bound and the model is loaded, because tests start sending
  // when they see it.
  announceAndWait(fmt::format(R"({{"pid":{},"http":{},"control":{},"key":"{}"}})", ::getpid(), hub.port(), ctl.port(),
                              hub.key()),
                  stopSignals);
}
