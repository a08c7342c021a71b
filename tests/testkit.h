// Small helpers the tests share: waiting for a condition, reading and stamping files, temporary folders,
// stand-in scripts, capturing log lines, and calendar times.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/log.h"

namespace wv {

// Spans of Unix milliseconds.
inline constexpr int64_t kSec = 1000;
inline constexpr int64_t kMin = 60 * kSec;
inline constexpr int64_t kHour = 60 * kMin;
inline constexpr int64_t kDay = 24 * kHour;

// Polls cond every `every` until it holds or `within` has passed; gives cond's last value. Tests wait
// for what they expect this way instead of sleeping for a fixed time.
inline bool eventually(const std::function<bool()>& cond, Duration within = std::chrono::seconds(10),
                       Duration every = std::chrono::milliseconds(2)) {
  for (auto until = Clock::now() + within; Clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

// The whole file, byte for byte; "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};  // a process's /proc file whose process ended while it was read
  }
}

// A new empty folder in the system's temporary folder, named `prefix` plus a random suffix; "" when it
// cannot be made. The caller removes it.
inline std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Sets a file's access and modification times to `ms` (Unix milliseconds).
inline void setMtimeMs(const std::string& path, int64_t ms) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ms / 1000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Whether tmp is a temporary of the media store for the file `final`: in a staging folder ".partial",
// named "<pid>-<hex>-" and final's own name.
inline bool stagedFor(const std::string& tmp, const std::string& final) {
  const std::filesystem::path t(tmp);
  const std::string name = t.filename().string(), want = std::filesystem::path(final).filename().string();
  if (t.parent_path().filename() != ".partial" || !name.ends_with("-" + want)) return false;
  const std::string head = name.substr(0, name.size() - want.size() - 1);  // "<pid>-<hex>"
  const auto dash = head.find('-');
  return dash != std::string::npos && dash > 0 &&
         head.find_first_not_of("0123456789") == dash && head.size() > dash + 1 &&
         head.find_first_not_of("0123456789abcdef", dash + 1) == std::string::npos;
}

// Puts an executable shell script at `path` (written beside it and renamed in, so a run never starts a
// half-written one) that records its arguments in "<path>.args", one a line, then runs `body`. Tests
// put it in place of ffmpeg to see how it is called.
inline void writeArgsScript(const std::string& path, const std::string& body) {
  {
    std::ofstream f(path + ".tmp");
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" << body;
    ASSERT_TRUE(f.flush()) << path;
  }
  std::filesystem::permissions(path + ".tmp", std::filesystem::perms(0755));
  std::filesystem::rename(path + ".tmp", path);
}

// Writes all of `bytes` to a socket, waiting while a non-blocking one is full; false when the peer is
// gone.
inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A calendar time as std::tm (month 1-12), with daylight saving left for mktime to work out;
// timegm reads it as UTC.
inline std::tm calendarTm(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return t;
}

// The local day ("2025-06-11"), hour ("14") and time of day ("140503") of a Unix ms time, as the dated
// recordings tree names its folders and files.
struct LocalStamp {
  std::string day, hour, hms;
};
inline LocalStamp localStamp(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm t{};
  ::localtime_r(&secs, &t);
  char day[16], hour[8], hms[8];
  std::strftime(day, sizeof day, "%Y-%m-%d", &t);
  std::strftime(hour, sizeof hour, "%H", &t);
  std::strftime(hms, sizeof hms, "%H%M%S", &t);
  return {day, hour, hms};
}

// The log lines (without their time prefix) written while it lives; it takes over the log sink and
// hands it back empty when it goes.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether this very line was logged.
  bool has(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // How many lines start with prefix.
  std::size_t count(std::string_view prefix) const {
    auto l = lines();
    return std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace wv
