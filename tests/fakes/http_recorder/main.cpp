// fake-recorder: the HTTP recorder as a program, for tests that drive the server binary (README.md).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "../fake_main.h"
#include "recorder.h"

using namespace wv;
using namespace wv::fake;

namespace {

[[noreturn]] void usage() { die("usage: fake-recorder [-control PORT]"); }

void control(HttpRecorder& rec, Request& req, Response& res) {
  res.headers().set("Content-Type", "application/json");
  if (req.method() == "GET" && req.path() == "/received") {
    nlohmann::json all = nlohmann::json::array();
    for (const Recorded& r : rec.received()) {
      nlohmann::json headers = nlohmann::json::object();
      // The JSON object holds one value per key, so names differing only in case fold together and
      // the last one sent stays: X-A: 1 followed by x-a: 2 gives "x-a": "2".
      for (const auto& [k, v] : r.headers) headers[lowerASCII(k)] = v;
      nlohmann::json parts = nlohmann::json::array();
      for (const auto& p : r.parts) parts.push_back({{"name", p.name}, {"filename", p.filename}, {"type", p.type}, {"size", p.body.size()}});
      all.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers},
                     {"body", r.body}, {"parts", parts}});
    }
    // A recorded body can hold any bytes. The replace handler swaps invalid UTF-8 for U+FFFD,
    // where the default handler would throw.
    res.write(all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  if (req.method() == "POST" && req.path() == "/answer") {
    RecorderAnswer a;
    // atoi gives 0 for a missing or non-numeric status, and anything under 100 becomes 200: "503"
    // stays 503, while "abc" and "99" give 200.
    a.status = std::atoi(req.queryValue("status").c_str());
    if (a.status < 100) a.status = 200;
    // An empty or unreadable body leaves the default "{}". Each POST replaces the whole answer, so
    // nothing carries over from the one before.
    if (auto body = req.readBody(64u << 20); body && !body->empty()) a.body = std::move(*body);
    rec.answer(a);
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
  const sigset_t stopSignals = takeStopSignals();
  // Static storage lets the captureless handler below name rec. Being built before ctl, it is also
  // destroyed after it.
  static HttpRecorder rec;
  if (rec.port() <= 0) die("the recorder did not start");
  static HttpServer ctl(fmt::format("127.0.0.1:{}", controlPort), [](Request& q, Response& s) { control(rec, q, s); });
  if (auto st = ctl.start(); !st) die(st.error().message());
  serveInBackground(ctl);
  announceAndWait(fmt::format(R"({{"pid":{},"http":{},"control":{}}})", ::getpid(), rec.port(), ctl.port()), stopSignals);
}
