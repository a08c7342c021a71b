// fake-onvif: a stand-in ONVIF camera for tests. Device, media, PTZ and event services over plain
// HTTP on 127.0.0.1, and a control port tests drive it with. See README.md.
//
//   fake-onvif [-user <name> -password <password>] [-port <n>] [-control <n>]
//
// Once both ports listen it prints {"port":<n>,"control":<n>} and a line end on standard output.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "camera.h"
#include "../fake_main.h"
#include "net/http.h"

using namespace wv;
using namespace wv::fake;

namespace {

}  // namespace

int main(int argc, char** argv) {
  std::string user, password;
  int port = 0, controlPort = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "-user") user = argv[i + 1];
    else if (a == "-password") password = argv[i + 1];
    else if (a == "-port") port = std::atoi(argv[i + 1]);
    else if (a == "-control") controlPort = std::atoi(argv[i + 1]);
    else die(fmt::format("unknown argument {}", a));
  }

  const sigset_t stopSignals = takeStopSignals();

  fake::Camera camera(user, password);
  // A held PullMessages waits for minutes at most; it must not take one of the few ordinary handler
  // places while it does.
  Admit admit = [](Request& req, Response&) {
    Admission a;
    a.longLived = req.path() == "/onvif/Subscription";
    return a;
  };
  HttpServer soap(fmt::format("127.0.0.1:{}", port), camera.soapHandler(), HttpLimits{}, admit);
  if (auto st = soap.start(); !st) die(st.error().message());
  camera.setPort(soap.port());
  HttpServer control(fmt::format("127.0.0.1:{}", controlPort), camera.controlHandler());
  if (auto st = control.start(); !st) die(st.error().message());

  serveInBackground(soap);
  serveInBackground(control);
  announceAndWait(fmt::format(R"({{"port":{},"control":{}}})", soap.port(), control.port()), stopSignals);
}
