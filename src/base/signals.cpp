#include "base/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace wv {

namespace {

int gPipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the pipe.
void onSignal(int) {
  int saved = errno;
  char b = 's';
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &b, 1);
  errno = saved;
}

void handle(void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

SignalContext::SignalContext(const Ctx& parent) : ctx_(withCancel(parent)) {
  if (::pipe2(gPipe, O_CLOEXEC) != 0) return;  // without a pipe the signals keep their default action
  ::fcntl(gPipe[1], F_SETFL, O_NONBLOCK);        // the handler never blocks, even on a full pipe
  handle(onSignal);
  watcher_ = std::jthread([ctx = ctx_, rd = gPipe[0]] {
    char b;
    while (true) {
      ssize_t n = ::read(rd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 'q') return;
      ctx.cancel();
    }
  });
}

SignalContext::~SignalContext() {
  if (gPipe[1] < 0) return;
  handle(SIG_DFL);
  char q = 'q';
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &q, 1);
  if (watcher_.joinable()) watcher_.join();
  ::close(gPipe[0]);
  ::close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

}  // namespace wv
