/*
 * Hands each message to an installed sink or, failing that, writes it to standard error behind a
 * local-time prefix. One static sink guarded by a mutex is shared by logLine and setLogSink.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace wv {

namespace {
struct Sink {
  std::mutex mu;
  std::function<void(std::string_view)> fn;
};
Sink& sink() {
  static Sink s;
  return s;
}
}  // namespace

std::string logStamp(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void logLine(std::string_view msg) {
  {
    // The sink runs with the lock held, so it must not call logLine or setLogSink itself: the
    // mutex is not recursive.
    std::lock_guard lock(sink().mu);
    if (sink().fn) {
      sink().fn(msg);
      return;
    }
  }
  std::string line = logStamp(std::time(nullptr));
  line += ' ';
  line += msg;
  if (line.back() != '\n') line += '\n';
  // One write per line, so lines from different threads never interleave.
  std::string_view rest = line;
  // A short write leaves a remainder to send; an error drops it.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void setLogSink(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(sink().mu);
  sink().fn = std::move(fn);
}

}  // namespace wv
