// fake-onvif: a stand-in ONVIF camera for tests. Device, media, PTZ and event services over plain
// HTTP on 127.0.0.1, and a control port tests drive it with. See README.md.
//
//   fake-onvif [-user <name> -password <password>] [-port <n>] [-control <n>]
//
// Once both ports listen it prints {"port":<n>,"control":<n>} and a line end on standard output.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "camera.h"
#include "core/http.h"

using namespace wv;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "fake-onvif: %s\n", msg.c_str());
  std::_Exit(1);
}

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

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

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

  std::thread soapThread([&soap] {
    if (auto st = soap.serve(); !st) die(st.error().message());
  });
  std::thread controlThread([&control] {
    if (auto st = control.serve(); !st) die(st.error().message());
  });
  std::printf("{\"port\":%d,\"control\":%d}\n", soap.port(), control.port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::_Exit(0);
}
