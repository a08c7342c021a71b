// fake-reolink: a stand-in Reolink camera for tests. It answers the camera's CGI API over HTTP and
// HTTPS and takes orders on a control port, all on 127.0.0.1 only. See README.md.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "camera.h"
#include "../fake_main.h"
#include "net/http.h"
#include "tls.h"

using namespace wv;
using namespace wv::fake;

namespace {

[[noreturn]] void usage() {
  die("usage: fake-reolink [-user NAME] [-password TEXT] [-lease SECONDS] [-legacy] [-http PORT] [-https PORT] "
      "[-control PORT]");
}

}  // namespace

int main(int argc, char** argv) {
  CameraOptions opts;
  int httpPort = 0, httpsPort = 0, controlPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "-user") opts.user = value();
    else if (a == "-password") opts.password = value();
    else if (a == "-lease") opts.lease = std::atoll(value().c_str());
    else if (a == "-legacy") opts.legacy = true;
    else if (a == "-http") httpPort = std::atoi(value().c_str());
    else if (a == "-https") httpsPort = std::atoi(value().c_str());
    else if (a == "-control") controlPort = std::atoi(value().c_str());
    else usage();
  }

  const sigset_t stopSignals = takeStopSignals();

  FakeCamera* cam = newCamera(opts);  // lives until the process ends
  // A camera serves a few clients at a time: small pools start and stop quickly.
  HttpLimits limits;
  limits.connections = 256;
  limits.handlers = 8;
  limits.longLived = 4;
  HttpServer http(fmt::format("127.0.0.1:{}", httpPort), apiHandler(*cam, "http"), limits);
  if (auto st = http.start(); !st) die(st.error().message());
  TlsServer https(apiHandler(*cam, "https"), plainOnTlsHandler(*cam));
  if (auto st = https.start(httpsPort); !st) die(st.error().message());
  HttpServer control(fmt::format("127.0.0.1:{}", controlPort), controlHandler(*cam), limits);
  if (auto st = control.start(); !st) die(st.error().message());

  serveInBackground(http);
  std::thread([&https] { https.serve(); }).detach();
  serveInBackground(control);

  // The one line tests wait for.
  announceAndWait(fmt::format(R"({{"pid":{},"http":{},"https":{},"control":{}}})", ::getpid(), http.port(),
                              https.port(), control.port()),
                  stopSignals);
}
