// What the stand-in programs' main functions share: stopping with their name on a fault, the signals
// that end them, their HTTP servers each served on a thread of its own, and the one line of bound ports
// that the tests wait for.
#pragma once

#include <errno.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/http.h"

namespace wv::fake {

// Ends the program at once, saying why on standard error.
[[noreturn]] inline void die(const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, msg.c_str());
  std::_Exit(1);
}

// SIGINT and SIGTERM end the program, taken by announceAndWait: blocked here and so in every thread
// started from now on. A reader that went away never kills it (SIGPIPE ignored).
inline sigset_t takeStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return stop;
}

// Serves a started server on a thread of its own for the rest of the program.
inline void serveInBackground(HttpServer& server) {
  std::thread([&server] {
    if (auto st = server.serve(); !st) die(st.error().message());
  }).detach();
}

// Prints the ports line the tests wait for, then ends the program at the first stop signal.
[[noreturn]] inline void announceAndWait(const std::string& portsLine, const sigset_t& stop) {
  std::printf("%s\n", portsLine.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::_Exit(0);
}

}  // namespace wv::fake
