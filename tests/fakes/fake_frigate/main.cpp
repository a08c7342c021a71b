// fake-frigate: a stand-in Frigate for tests of the import and of the readiness checklist. It serves
// GET /api/config/raw from a fixture file, as Frigate does (a JSON string) or as plain YAML, and
// GET /api/version, and can answer an error status, hold the answer until the client leaves, or send
// more than any reader takes. A control port sets the mode and lists the requests. Everything binds
// loopback addresses only. See README.md.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/core.h>

#include "base/ctx.h"
#include "base/json.h"
#include "../fake_main.h"
#include "net/http.h"
#include "net/url.h"

using namespace wv;
using namespace wv::fake;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void usage() { die("usage: fake-frigate -fixtures DIR [-host 127.X.Y.Z] [-port PORT] [-control PORT]"); }

void answer(Response& res, int status, std::string_view type, std::string_view body) {
  res.setStatus(status);
  res.headers().set("Content-Type", std::string(type));
  res.write(body);
}

// The release the stand-in answers GET /api/version with.
constexpr std::string_view kVersion = "0.14.1-f4f3cfa";

struct Frigate {
  std::string dir;
  std::mutex mu;
  std::string config;    // the fixture's text; empty: none chosen
  bool asJSON = true;    // Frigate's own form: the YAML as one JSON string
  int status = 0;        // not 0: every answer has this status
  bool slow = false;     // hold the answer until the client leaves
  std::size_t oversize = 0;  // not 0: answer this many bytes of YAML comments
  std::string requests;  // "METHOD target auth=0|1", one a line

  void api(Request& req, Response& res) {
    std::unique_lock lock(mu);
    requests += fmt::format("{} {} auth={}\n", req.method(), req.target(), req.header("Authorization").empty() ? 0 : 1);
    if (slow) {
      lock.unlock();
      sleepCtx(req.ctx(), 120s);  // ends when the client goes away
      return;
    }
    if (req.path() != "/api/config/raw" && req.path() != "/api/version")
      return answer(res, 404, "text/plain", "not found");
    if (status != 0) return answer(res, status, "text/plain", "failed");
    if (req.path() == "/api/version") return answer(res, 200, "text/plain", kVersion);
    if (oversize != 0) {
      std::string body;
      body.reserve(oversize);
      while (body.size() < oversize) body += "# filler line of a configuration larger than anyone reads\n";
      body.resize(oversize);
      return answer(res, 200, "text/plain", body);
    }
    if (config.empty()) return answer(res, 404, "text/plain", "no config");
    if (asJSON) return answer(res, 200, "application/json", json::encode(config));
    answer(res, 200, "text/plain", config);
  }

  void control(Request& req, Response& res) {
    const std::string path(req.path());
    std::lock_guard lock(mu);
    if (path == "/requests" && req.method() == "GET") return answer(res, 200, "text/plain", requests);
    if (req.method() != "POST") return answer(res, 404, "text/plain", "not found");
    if (path == "/serve") {
      std::string file = req.queryValue("file");
      if (file.empty() || file.find('/') != std::string::npos || file.starts_with('.'))
        return answer(res, 400, "text/plain", "bad file name");
      std::ifstream in(dir + "/" + file, std::ios::binary);
      if (!in) return answer(res, 404, "text/plain", "no such fixture");
      std::ostringstream text;
      text << in.rdbuf();
      config = text.str();
      asJSON = req.queryValue("form") != "yaml";
    } else if (path == "/status") {
      status = std::atoi(req.queryValue("code").c_str());
    } else if (path == "/slow") {
      slow = req.queryValue("on") == "1";
    } else if (path == "/oversize") {
      oversize = std::strtoull(req.queryValue("bytes").c_str(), nullptr, 10);
    } else if (path == "/reset") {
      config.clear();
      asJSON = true;
      status = 0;
      slow = false;
      oversize = 0;
      requests.clear();
    } else {
      return answer(res, 404, "text/plain", "not found");
    }
    answer(res, 200, "text/plain", "ok");
  }
};

}  // namespace

int main(int argc, char** argv) {
  Frigate f;
  std::string host = "127.0.0.1";  // the API port's address
  int port = 0, controlPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "-fixtures") f.dir = value();
    else if (a == "-host") host = value();
    else if (a == "-port") port = std::atoi(value().c_str());
    else if (a == "-control") controlPort = std::atoi(value().c_str());
    else usage();
  }
  if (f.dir.empty()) usage();
  if (!host.starts_with("127.") || host.find_first_not_of("0123456789.") != std::string::npos)
    die("fake-frigate: -host must be a loopback address 127.X.Y.Z");

  const sigset_t stopSignals = takeStopSignals();

  HttpLimits limits;
  limits.connections = 64;
  limits.handlers = 8;
  limits.longLived = 4;
  HttpServer api(fmt::format("{}:{}", host, port), [&f](Request& q, Response& s) { f.api(q, s); }, limits);
  if (auto st = api.start(); !st) die(st.error().message());
  HttpServer control(fmt::format("127.0.0.1:{}", controlPort), [&f](Request& q, Response& s) { f.control(q, s); },
                     limits);
  if (auto st = control.start(); !st) die(st.error().message());
  serveInBackground(api);
  serveInBackground(control);

  announceAndWait(fmt::format(R"({{"pid":{},"port":{},"control":{}}})", ::getpid(), api.port(), control.port()),
                  stopSignals);
}
