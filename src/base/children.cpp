#include "base/children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHeader = "wardvale children 1";

struct Entry {
  uint64_t start = 0;
  std::string program;
};

// Leaked on purpose: a child may still be reaped while the process's statics are destroyed.
struct Ledger {
  std::mutex mu;
  std::map<pid_t, Entry> running;
  std::string path;  // empty: not written
  bool failing = false;  // the last write failed (logged once until one succeeds)
};

Ledger& ledger() {
  static Ledger* l = new Ledger;
  return *l;
}

// A small file of /proc, whole; nothing when it cannot be read.
std::optional<std::string> readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1 << 20)) break;
  }
  ::close(fd);
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The next field up to a space; s moves past it.
std::string_view field(std::string_view& s) {
  auto sp = s.find(' ');
  std::string_view f = s.substr(0, sp);
  s.remove_prefix(sp == std::string_view::npos ? s.size() : sp + 1);
  return f;
}

std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = '?';
  return out;
}

std::string renderLocked(const Ledger& l) {
  std::string out(kHeader);
  out += '\n';
  out += fmt::format("boot {}\n", bootID());
  pid_t self = ::getpid();
  out += fmt::format("server {} {}\n", self, processStartTime(self).value_or(0));
  for (const auto& [pid, e] : l.running) out += fmt::format("child {} {} {}\n", pid, e.start, e.program);
  return out;
}

void writeLocked(Ledger& l) {
  if (l.path.empty()) return;
  auto st = writeFileAtomic(l.path, renderLocked(l), false);
  if (!st && !l.failing) logf("children: can't keep the record: {}", st.error());
  l.failing = !st;
}

struct Recorded {
  pid_t pid = 0;
  uint64_t start = 0;
  std::string program;
};

struct Record {
  std::string boot;
  Recorded server;
  std::vector<Recorded> children;
};

// Child lines that do not read as the format are skipped: a damaged record ends nothing it cannot
// name. Without its server line nothing tells whether the children are still someone's: no record.
std::optional<Record> parseRecord(std::string_view text) {
  auto eol = text.find('\n');
  if (text.substr(0, eol) != kHeader) return std::nullopt;
  Record r;
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 1);
    eol = text.find('\n');
    std::string_view line = text.substr(0, eol), rest = line;
    std::string_view kind = field(rest);
    if (kind == "boot") {
      r.boot = std::string(rest);
      continue;
    }
    if (kind != "server" && kind != "child") continue;
    auto pid = number<pid_t>(field(rest));
    auto start = number<uint64_t>(kind == "child" ? field(rest) : rest);
    if (!pid || *pid <= 0 || !start) continue;
    Recorded e{*pid, *start, kind == "child" ? std::string(rest) : std::string()};
    if (kind == "server") {
      r.server = std::move(e);
    } else {
      r.children.push_back(std::move(e));
    }
  }
  if (r.server.pid <= 0) return std::nullopt;
  return r;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// What /proc/<pid>/stat says of a process: its state letter and its start time.
struct ProcInfo {
  char state = 0;
  uint64_t start = 0;
};

std::optional<ProcInfo> procInfo(pid_t pid) {
  auto stat = readSmall(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold anything: the fields start after the last ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  // The fields after the name start with the third (the state); the start time is the 22nd.
  std::string_view state = field(rest);
  for (int i = 4; i < 22; ++i) field(rest);
  auto start = number<uint64_t>(field(rest));
  if (state.size() != 1 || !start) return std::nullopt;
  return ProcInfo{state[0], *start};
}

// The process recorded still runs (a zombie has ended: it only waits to be reaped).
bool alive(pid_t pid, uint64_t start) {
  auto p = procInfo(pid);
  return p && p->start == start && p->state != 'Z' && p->state != 'X';
}

// A leftover being ended.
struct Ending {
  Recorded who;
  int pidfd = -1;  // -1: watched through /proc
};

// Sends SIGKILL to the recorded process and to its group, if it still is that process. With a pidfd
// the check and the signal are about one process for certain; without one, only a pid reused in the
// moment between them could be hit.
std::optional<Ending> endOne(const Recorded& r) {
  int fd = pidfdOpen(r.pid);
  if (fd < 0 && errno == ESRCH) return std::nullopt;
  if (!alive(r.pid, r.start)) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  // Its group first, while the leader still holds the group's id: what it started goes with it.
  if (::getpgid(r.pid) == r.pid) ::kill(-r.pid, SIGKILL);
  int sent;
#ifdef SYS_pidfd_send_signal
  sent = fd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)) : ::kill(r.pid, SIGKILL);
#else
  sent = ::kill(r.pid, SIGKILL);
#endif
  if (sent != 0 && errno != ESRCH) {
    logf("children: can't end {} (pid {}) left by an earlier run: {}", r.program, r.pid, sysErrorText(errno));
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  return Ending{r, fd};
}

// Gone, or a zombie waiting for its parent to reap it (it holds no port or file any more).
bool gone(const Ending& e) {
  if (e.pidfd >= 0) {
    pollfd p{e.pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
  return !alive(e.who.pid, e.who.start);
}

int endLeftovers(const std::string& path, Duration wait) {
  auto text = readSmall(path);
  if (!text) return 0;
  auto rec = parseRecord(*text);
  if (!rec) {
    logf("children: {} is not a record of children; left alone", path);
    return 0;
  }
  std::string boot = bootID();
  if (!boot.empty() && !rec->boot.empty() && boot != rec->boot) return 0;  // restarted since: none can run
  if (alive(rec->server.pid, rec->server.start)) {
    if (rec->server.pid != ::getpid() && !rec->children.empty())
      logf("children: the server that recorded them (pid {}) still runs; its children are left alone",
           rec->server.pid);
    return 0;
  }
  std::vector<Ending> ending;
  for (const Recorded& r : rec->children)
    if (auto e = endOne(r)) ending.push_back(std::move(*e));

  TimePoint until = after(wait);
  for (Ending& e : ending) {
    while (!gone(e) && Clock::now() < until) {
      if (e.pidfd >= 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{e.pidfd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1)));
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (gone(e)) {
      logf("children: ended {} (pid {}) left running by an earlier run", e.who.program, e.who.pid);
    } else {
      logf("children: {} (pid {}) left by an earlier run did not end", e.who.program, e.who.pid);
    }
    if (e.pidfd >= 0) ::close(e.pidfd);
  }
  return static_cast<int>(ending.size());
}

}  // namespace

std::optional<uint64_t> processStartTime(pid_t pid) {
  auto p = procInfo(pid);
  if (!p) return std::nullopt;
  return p->start;
}

std::string bootID() {
  static const std::string id = [] {
    auto text = readSmall("/proc/sys/kernel/random/boot_id");
    std::string s = text.value_or("");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }();
  return id;
}

int adoptChildRecord(const std::string& path, Duration wait) {
  Ledger& l = ledger();
  // Ending the leftovers waits for them to go, so it runs without the ledger's lock: children started
  // meanwhile are in the ledger's list and go into the record written below, after the clean-up. The
  // record being read is not this process's to write yet (and when it already is, it names this live
  // process, so nothing in it is ended).
  int ended = endLeftovers(path, wait);
  std::lock_guard lock(l.mu);
  l.path = path;
  l.failing = false;
  writeLocked(l);
  return ended;
}

void dropChildRecord(const std::string& path) {
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  if (l.path == path) l.path.clear();
}

void noteChildStarted(pid_t pid, std::string_view program) {
  // Read before the lock: the child is not reaped yet, so the pid is still its own.
  uint64_t start = processStartTime(pid).value_or(0);
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  l.running[pid] = Entry{start, oneLine(program)};
  writeLocked(l);
}

void noteChildEnded(pid_t pid) {
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  if (l.running.erase(pid)) writeLocked(l);
}

}  // namespace wv
