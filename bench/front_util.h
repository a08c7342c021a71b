// What the front benchmarks share: the real wardvale binary started on fresh folders and pinned to
// chosen cores, plain HTTP over loopback sockets, the first user and signed-in sessions made through
// the API, and the process's footprint read from /proc.
//
// These programs measure the server as a household would run it, from outside the process, against
// outside tools (wrk, nginx); everything binds and connects to 127.0.0.1 only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "loopback.h"

namespace wv::front {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// The program's path on the search path, or "" when it is not installed.
inline std::string findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  // Debian puts nginx in /usr/sbin, which a user's search path may lack.
  std::string all = std::string(rest) + ":/usr/sbin:/sbin";
  std::string_view dirs = all;
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string p = dir + "/" + std::string(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The cores this process may run on, in order.
inline std::vector<int> allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// "0,1" for {0, 1}: the list form taskset takes.
inline std::string coreList(const std::vector<int>& cores) {
  std::string s;
  for (int c : cores) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// Pins the calling thread (and the threads it starts later) to the cores.
inline void pinTo(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// A new empty folder in the temporary folder; "" when it cannot be made. The caller removes it.
inline std::string tempFolder(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// ---- /proc ----

struct Footprint {
  long rssKiB = 0;
  int threads = 0;
  int fds = 0;
  double cpuSec = 0;  // user plus system time so far
};

// The process's resident memory, threads, open descriptors and CPU time; nothing once it is gone.
inline std::optional<Footprint> footprint(pid_t pid) {
  Footprint f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rssKiB = std::atol(line.c_str() + 6);
    if (line.starts_with("Threads:")) f.threads = std::atoi(line.c_str() + 8);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++f.fds;
    ::closedir(d);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold blanks) in parentheses: utime is the 14th
  // field of the line, stime the 15th.
  if (auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream in(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
      if (i >= 14) ticks += std::atol(field.c_str());
    f.cpuSec = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return f;
}

// ---- HTTP over loopback ----

struct Answer {
  int status = 0;
  std::string head;  // the status line and header fields
  std::string body;

  // The first value of the header field (name without regard to letter case); "" when absent.
  std::string header(std::string_view name) const {
    std::string_view h = head;
    while (!h.empty()) {
      auto eol = h.find("\r\n");
      std::string_view line = h.substr(0, eol);
      h = eol == std::string_view::npos ? std::string_view() : h.substr(eol + 2);
      auto colon = line.find(':');
      if (colon != name.size() || !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        continue;
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    return "";
  }
};

// Reads one whole answer (its body by Content-Length) from fd, waiting at most `within` in all.
inline std::optional<Answer> readAnswer(int fd, std::string& buf, Ms within) {
  const auto until = SteadyClock::now() + within;
  for (;;) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      Answer a;
      a.head = buf.substr(0, end);
      if (a.head.size() > 12) a.status = std::atoi(a.head.c_str() + 9);
      std::size_t want = static_cast<std::size_t>(std::atol(a.header("Content-Length").c_str()));
      if (buf.size() >= end + 4 + want) {
        a.body = buf.substr(end + 4, want);
        buf.erase(0, end + 4 + want);
        return a;
      }
    }
    auto left = std::chrono::duration_cast<Ms>(until - SteadyClock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A connection to 127.0.0.1:port made within the time (a full accept queue makes connect wait for
// seconds); -1 when it could not be.
inline int dialWithin(int port, Ms within) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(within.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a fresh connection, closed afterwards; the whole of it within the time.
inline std::optional<Answer> request(int port, std::string_view method, std::string_view path,
                                     std::string_view body = {}, std::string_view cookie = {},
                                     Ms within = Ms(10000)) {
  const auto until = SteadyClock::now() + within;
  int fd = dialWithin(port, within);
  if (fd < 0) return std::nullopt;
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // A signed-in browser's writes carry the application's own header.
  if (!cookie.empty()) req += "Cookie: wv_session=" + std::string(cookie) + "\r\nX-WV: 1\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  std::optional<Answer> a;
  std::string buf;
  if (sendAll(fd, req)) a = readAnswer(fd, buf, std::chrono::duration_cast<Ms>(until - SteadyClock::now()));
  ::close(fd);
  return a;
}

// The session cookie's value in an answer's Set-Cookie; "" when there is none.
inline std::string sessionOf(const Answer& a) {
  std::string c = a.header("Set-Cookie");
  if (!c.starts_with("wv_session=")) return "";
  c = c.substr(11);
  return c.substr(0, c.find(';'));
}

// ---- The server ----

// The real binary (this build's, unless another is named) on a temporary data and media folder, pinned
// to `cores` by taskset, listening on a free loopback port, with `extraEnv` set on top. Stopped with
// SIGTERM and its folder removed when this goes away.
class Wardvale {
 public:
  explicit Wardvale(const std::vector<int>& cores, std::string binary = WV_BINARY,
                    const std::vector<std::pair<std::string, std::string>>& extraEnv = {}) {
    dir_ = tempFolder("wv-front");
    dataDir_ = dir_ + "/data";
    ChildSpec spec;
    spec.program = "taskset";
    spec.args = {"-c", coreList(cores), std::move(binary)};
    spec.cleanEnv = true;
    for (const char* name : {"PATH", "HOME", "LANG", "TZ"})
      if (const char* v = std::getenv(name)) spec.env.emplace_back(name, v);
    spec.env.insert(spec.env.end(), {{"WV_DATA", dir_ + "/data"},
                                     {"WV_MEDIA", dir_ + "/media"},
                                     {"WV_BIND", "127.0.0.1"},
                                     {"WV_PORT", std::to_string(freeLoopbackPort())},
                                     {"WV_OUTBOUND", "loopback"}});
    spec.env.insert(spec.env.end(), extraEnv.begin(), extraEnv.end());
    spec.stopSignal = SIGTERM;
    spec.grace = std::chrono::seconds(20);
    spec.onErrLine = [this](std::string_view line) {
      static constexpr std::string_view kMark = "web UI on http://127.0.0.1:";
      std::lock_guard lock(mu_);
      if (auto at = line.find(kMark); at != std::string_view::npos && port_ == 0)
        port_ = std::atoi(std::string(line.substr(at + kMark.size())).c_str());
      ++lines_;
      tail_.emplace_back(line);
      if (tail_.size() > 20) tail_.pop_front();
    };
    auto child = Child::start(spec);
    if (!child) {
      std::fprintf(stderr, "cannot start wardvale: %s\n", child.error().message().c_str());
      return;
    }
    child_.emplace(std::move(*child));
    waiter_ = std::jthread([this] {
      ChildExit e = child_->wait(Ctx());
      std::lock_guard lock(mu_);
      exit_ = std::move(e);
    });
  }

  ~Wardvale() {
    if (child_) child_->stop();
    if (waiter_.joinable()) waiter_.join();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Wardvale(const Wardvale&) = delete;
  Wardvale& operator=(const Wardvale&) = delete;

  // The port once the server announced it (waiting up to 20 s); 0 when it did not come up.
  int waitPort() {
    for (auto until = SteadyClock::now() + std::chrono::seconds(20); SteadyClock::now() < until;) {
      {
        std::lock_guard lock(mu_);
        if (port_ != 0 || exit_) return port_;
      }
      std::this_thread::sleep_for(Ms(10));
    }
    return 0;
  }

  pid_t pid() const { return child_ ? child_->pid() : 0; }
  const std::string& dataDir() const { return dataDir_; }
  bool running() const {
    std::lock_guard lock(mu_);
    return child_ && !exit_;
  }
  // How it ended; "" while it runs.
  std::string exitText() const {
    std::lock_guard lock(mu_);
    if (!exit_) return "";
    auto err = exit_->err();
    return err ? err->message() : "exit status 0";
  }
  // Its standard error so far: the number of lines and the last few.
  long logLines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> logTail() const {
    std::lock_guard lock(mu_);
    return {tail_.begin(), tail_.end()};
  }

 private:
  std::string dir_;
  std::string dataDir_;
  std::optional<Child> child_;
  std::jthread waiter_;
  mutable std::mutex mu_;
  int port_ = 0;
  long lines_ = 0;
  std::deque<std::string> tail_;
  std::optional<ChildExit> exit_;
};

// Makes the first user (an administrator) through first setup; gives its session, "" on failure.
inline std::string setupOwner(int port, std::string_view user, std::string_view password) {
  auto a = request(port, "POST", "/api/setup",
                   R"({"username":")" + std::string(user) + R"(","password":")" + std::string(password) + "\"}");
  return a && a->status == 200 ? sessionOf(*a) : "";
}

// Adds a viewer as the administrator and signs it in; gives its session, "" on failure.
inline std::string addViewer(int port, std::string_view admin, std::string_view user, std::string_view password) {
  std::string creds = R"({"username":")" + std::string(user) + R"(","password":")" + std::string(password) + "\"";
  auto made = request(port, "POST", "/api/users", creds + R"(,"role":"viewer"})", admin);
  if (!made || made->status != 200) return "";
  auto in = request(port, "POST", "/api/auth/login", creds + "}");
  return in && in->status == 200 ? sessionOf(*in) : "";
}

}  // namespace wv::front
