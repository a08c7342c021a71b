#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/children.h"
#include "base/files.h"

extern char** environ;

namespace wv {

// ---- LimitedWriter ----

void LimitedWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_ / 2);
  buf_.append(bytes);
}

std::string LimitedWriter::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::string LimitedWriter::take() {
  std::lock_guard lock(mu_);
  return std::exchange(buf_, {});
}

std::size_t LimitedWriter::size() const {
  std::lock_guard lock(mu_);
  return buf_.size();
}

// ---- ChildExit ----

namespace {

// Signal names as Go prints them, so error texts read the same everywhere.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGSYS: return "bad system call";
    default: return fmt::format("signal {}", sig);
  }
}

}  // namespace

std::optional<Error> ChildExit::err() const {
  if (signal != 0) {
    return Error(fmt::format("signal: {}{}", signalName(signal), coreDumped ? " (core dumped)" : ""));
  }
  if (code != 0) return Error(fmt::format("exit status {}", code));
  return std::nullopt;
}

// ---- the runner ----

namespace {

constexpr std::size_t kReadChunk = 32 * 1024;
// What is read from each pipe after the child has ended: a grandchild outside the group may still
// be writing, and the caller must not wait for it.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
// Without pidfds the exit is looked for this often.
constexpr auto kExitPoll = std::chrono::milliseconds(20);

// Moves fd above 0..2, so duplicating the pipes onto the standard descriptors in the child can
// never overwrite one another (only matters when the server itself runs with some of them closed).
bool aboveStdio(Fd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// A pipe, both ends close-on-exec: [0] read, [1] write.
bool makePipe(Fd (&ends)[2]) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  ends[0].reset(p[0]);
  ends[1].reset(p[1]);
  return aboveStdio(ends[0]) && aboveStdio(ends[1]);
}

bool setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

int procPidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// write(2) that turns a reader gone into EPIPE without a SIGPIPE for the whole server.
ssize_t writeNoSigpipe(int fd, const char* p, std::size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t r = ::write(fd, p, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

std::vector<std::string> buildEnv(const ChildSpec& spec) {
  std::vector<std::string> env;
  if (!spec.cleanEnv) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : spec.env) {
    std::string entry = name + "=" + value;
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& s) {
      return s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=';
    });
    if (same != env.end()) {
      *same = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Splits a byte stream into lines for a callback (see ChildSpec::lineLimit).
class LineSplitter {
 public:
  LineSplitter(LineFn fn, std::size_t limit) : fn_(std::move(fn)), limit_(std::max<std::size_t>(limit, 1)) {}

  void feed(std::string_view data) {
    while (!data.empty()) {
      std::size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      std::size_t room = limit_ - line_.size();
      line_.append(piece.substr(0, room));
      if (piece.size() > room) cut_ = true;
      if (nl == std::string_view::npos) return;
      emit();
      data.remove_prefix(nl + 1);
    }
  }

  void finish() {
    if (!line_.empty() || cut_) emit();
  }

 private:
  void emit() {
    std::string_view line = line_;
    if (!cut_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn_(line);
    line_.clear();
    cut_ = false;
  }

  LineFn fn_;
  std::size_t limit_;
  std::string line_;
  bool cut_ = false;
};

struct Stream {
  Fd fd;
  std::optional<LineSplitter> lines;
};

// ---- Starting a child ----
//
// A child is made with vfork: it borrows the server's memory until it has called exec, so starting
// one costs the same however large the server is. Between the vfork and the exec it runs only the raw
// system calls below: no lock, no allocation, no signal handler of the server, and nothing a
// sanitizer intercepts. What went wrong before the exec comes back through a close-on-exec pipe,
// which also works where a sanitizer turns the vfork into a fork.
//
// Before the exec the child asks the kernel for SIGKILL when its parent goes (PR_SET_PDEATHSIG) and
// then checks that the parent is still there, so no child outlives the server, however the server
// ends. The kernel counts the *thread* that made the child as its parent and sends the signal when
// that thread ends, even while the process lives on; so every child is made by one launcher thread
// that lives as long as the process, and callers hand their start over to it.

// Everything the child needs, prepared by the caller.
struct Launch {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  char* const* paths = nullptr;  // where to look for the program, in order
  int stdio[3] = {-1, -1, -1};   // become the child's 0, 1 and 2; all above 2
  const char* dir = nullptr;     // working folder, or none
  bool setNice = false;
  int nice = 0;
  pid_t parent = 0;
  int report = -1;  // the pipe that takes the errno of a failure before the exec; above 2
  const int* extra = nullptr;  // become the child's 3, 4, ... in this order
  int extraCount = 0;
};

// The paths execve tries, as execvp would search them (the server's own PATH, not the child's).
std::vector<std::string> execCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back(std::string(dir.empty() ? "." : dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

constexpr int kMaxExtraFds = 64;

#define WV_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// The kernel's struct sigaction (glibc's own differs). Only ever passed all zero (SIG_DFL, no flags,
// an empty mask), so the order of its fields, which varies between architectures, does not matter.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

WV_CHILD_CODE int errnoOf(long r) { return r < 0 ? errno : 0; }

// Closes every descriptor from `from` on but `keep` (which lies at or above from). close_range where the
// kernel has it (5.9), else by the list in /proc/self/fd, read again until it holds nothing more to close.
WV_CHILD_CODE void closeInherited(int from, int keep) {
  bool ranged = keep <= from ||
                ::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0U) == 0;
  if (ranged && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) return;
  int dir = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) {
    for (int fd = from; fd < 65536; ++fd)
      if (fd != keep) ::syscall(SYS_close, fd);
    return;
  }
  alignas(8) char buf[2048];
  for (bool closed = true; closed;) {
    closed = false;
    ::syscall(SYS_lseek, dir, 0, SEEK_SET);
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long off = 0; off < n;) {
        const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
        off += d->reclen;
        int fd = 0;
        const char* c = d->name;
        if (*c < '0' || *c > '9') continue;
        while (*c >= '0' && *c <= '9') fd = fd * 10 + (*c++ - '0');
        if (fd >= from && fd != dir && fd != keep) {
          ::syscall(SYS_close, fd);
          closed = true;
        }
      }
    }
  }
  ::syscall(SYS_close, dir);
}

[[noreturn]] WV_CHILD_CODE void childMain(const Launch& l) {
  // Default handling of every signal (what the server ignores too), while all are still blocked: the
  // launcher thread blocks them, so no handler of the server can run here.
  KernelSigaction dfl{};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  int e = errnoOf(::syscall(SYS_setpgid, 0, 0));
  if (!e) e = errnoOf(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
  // The parent may have gone before the signal was asked for: then nobody would send it.
  if (!e && ::syscall(SYS_getppid) != l.parent) e = ESRCH;
  for (int fd = 0; fd < 3 && !e; ++fd) e = errnoOf(::syscall(SYS_dup3, l.stdio[fd], fd, 0));
  // The extra descriptors go to 3, 4, ...: first every source (and the report pipe) is moved above
  // that range, so no dup onto a target can replace a source not yet taken.
  int report = l.report;
  const int free = 3 + l.extraCount;
  int moved[kMaxExtraFds];
  if (!e && l.extraCount > 0 && report < free) {
    long r = ::syscall(SYS_fcntl, report, F_DUPFD_CLOEXEC, free);
    if (r < 0) e = errno;
    else report = static_cast<int>(r);
  }
  for (int i = 0; i < l.extraCount && !e; ++i) {
    long r = ::syscall(SYS_fcntl, l.extra[i], F_DUPFD_CLOEXEC, free);
    if (r < 0) e = errno;
    else moved[i] = static_cast<int>(r);
  }
  for (int i = 0; i < l.extraCount && !e; ++i) e = errnoOf(::syscall(SYS_dup3, moved[i], 3 + i, 0));
  if (!e) closeInherited(free, report);
  if (!e && l.dir) e = errnoOf(::syscall(SYS_chdir, l.dir));
  if (!e && l.setNice) ::syscall(SYS_setpriority, PRIO_PROCESS, 0, l.nice);
  uint64_t none = 0;
  if (!e) e = errnoOf(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none));
  if (!e) {
    // As execvp searches: a program found but not runnable is remembered while the search goes on.
    bool denied = false;
    e = ENOENT;
    for (char* const* p = l.paths; *p; ++p) {
      ::syscall(SYS_execve, *p, l.argv, l.envp);
      e = errno;
      if (e == EACCES) denied = true;
      if (e != EACCES && e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) break;
    }
    if (denied && (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT)) e = EACCES;
  }
  ::syscall(SYS_write, report, &e, sizeof e);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The child starts in here, on the launcher thread's stack below this frame, and never returns.
WV_CHILD_CODE pid_t forkExec(const Launch& l) {
  pid_t pid = ::vfork();
  if (pid == 0) childMain(l);
  return pid;
}

class Launcher {
 public:
  // The process's launcher, made at the first start; nothing when its thread cannot be had (the
  // next start tries again). A copy of the process made by fork has no launcher thread: it gets one
  // of its own.
  static Launcher* get() {
    static std::mutex mu;
    static Launcher* instance = nullptr;  // never freed: children may still start while statics go
    std::lock_guard lock(mu);
    if (instance && instance->owner_ != ::getpid()) instance = nullptr;
    if (!instance) {
      auto* l = new (std::nothrow) Launcher();
      try {
        if (l) std::thread([l] { l->loop(); }).detach();
        instance = l;
      } catch (const std::system_error&) {
        delete l;
      }
    }
    return instance;
  }

  // Has the launcher thread start the child. Gives its pid, or -errno.
  pid_t start(const Launch& l) {
    std::lock_guard one(callMu_);
    std::unique_lock lock(mu_);
    job_ = &l;
    cv_.notify_all();
    cv_.wait(lock, [&] { return job_ == nullptr; });
    return result_;
  }

 private:
  void loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return job_ != nullptr; });
      pid_t pid = forkExec(*job_);
      result_ = pid < 0 ? -errno : pid;
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  const pid_t owner_ = ::getpid();
  std::mutex callMu_;  // one start at a time
  std::mutex mu_;
  std::condition_variable cv_;
  const Launch* job_ = nullptr;
  pid_t result_ = -1;
};

// Starts the child described by l. Gives 0 and its pid, or the errno of what failed.
int launch(Launch& l, pid_t& pid) {
  Fd report[2];
  if (!makePipe(report)) return errno;
  l.report = report[1].get();
  Launcher* launcher = Launcher::get();
  if (!launcher) return EAGAIN;
  pid_t r = launcher->start(l);
  report[1].reset();  // from now on the pipe ends when the child's exec closes its end
  if (r < 0) return -r;
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0].get(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (n == 0) {
    pid = r;
    return 0;
  }
  // It ended without running the program: reap it here, it never reaches a Child.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(r), &info, WEXITED) < 0 && errno == EINTR) {
  }
  return n == sizeof e && e != 0 ? e : ECHILD;
}

}  // namespace

struct Child::Impl {
  explicit Impl(const ChildSpec& s) : spec(s), err(s.errLimit) {}

  ~Impl() {
    if (pid > 0 && !reaped) {
      signalChild(SIGKILL);
      reap();
    }
  }

  void signalChild(int sig) {
    // The leader is not reaped yet, so its pid cannot have been given to another process.
    ::kill(-pid, sig);
    if (::getpgid(pid) != pid) ::kill(pid, sig);  // it left its group
  }

  void poke() {
    uint64_t one = 1;
    ssize_t r = ::write(wake.get(), &one, sizeof one);
    (void)r;
  }

  // Has the child ended? Looks without reaping it.
  bool exited() {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno == ECHILD;  // someone else reaped it; nothing left to wait for
    return info.si_pid == pid;
  }

  void reap() {
    // wait4 rather than waitid: it also gives the processor time the child used.
    int status = 0;
    rusage ru{};
    pid_t r;
    do {
      r = ::wait4(pid, &status, 0, &ru);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    running.store(false);
    noteChildEnded(pid);
    if (r != pid) return;
    result.cpuMs = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) / 1000.0;
    if (WIFEXITED(status)) {
      result.code = WEXITSTATUS(status);
    } else {
      result.code = -1;
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      result.coreDumped = WIFSIGNALED(status) && WCOREDUMP(status);
    }
  }

  enum class Read { data, again, ended };

  // One read of what the pipe holds; closes it at its end.
  Read readOnce(Stream& s, bool isErr) {
    char buf[kReadChunk];
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Read::again;
    if (n <= 0) {
      s.fd.reset();
      return Read::ended;
    }
    std::string_view data(buf, static_cast<std::size_t>(n));
    if (isErr) {
      err.write(data);
    } else if (spec.captureOutput && result.out.size() < spec.outputLimit) {
      result.out.append(data.substr(0, spec.outputLimit - result.out.size()));
    }
    if (s.lines) s.lines->feed(data);
    if (!isErr && spec.onOutput) spec.onOutput(data);
    return Read::data;
  }

  // Reads what is buffered now without waiting for more, then closes the pipe.
  void drain(Stream& s, bool isErr) {
    for (std::size_t got = 0; s.fd && got < kDrainLimit; got += kReadChunk) {
      if (readOnce(s, isErr) != Read::data) break;
    }
    if (s.lines) s.lines->finish();
    s.fd.reset();
  }

  void writeInput() {
    while (inputAt < input.size()) {
      ssize_t n = writeNoSigpipe(in.get(), input.data() + inputAt, input.size() - inputAt);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) break;  // the child closed its standard input
      inputAt += static_cast<std::size_t>(n);
    }
    in.reset();
    input.clear();
  }

  const ChildExit& wait(const Ctx& ctx);

  ChildSpec spec;
  pid_t pid = -1;
  Fd in, pidfd, wake;
  Stream out, errOut;
  std::string input;
  std::size_t inputAt = 0;
  LimitedWriter err;
  std::atomic<bool> stopRequested{false};
  std::atomic<uint64_t> pendingSignals{0};  // bit n-1: signal n, for the waiting thread to send
  std::atomic<bool> running{true};
  bool reaped = false;
  ChildExit result;
};

const ChildExit& Child::Impl::wait(const Ctx& ctx) {
  if (reaped) return result;
  std::stop_callback onCancel(ctx.stopToken(), [this] { poke(); });

  bool stopping = false, killed = false;
  TimePoint killAt = TimePoint::max();
  bool ended = false;
  while (!ended) {
    if (uint64_t sigs = pendingSignals.exchange(0)) {
      for (int sig = 1; sig <= 64; ++sig)
        if (sigs & (uint64_t{1} << (sig - 1))) signalChild(sig);
    }
    if (!stopping && (stopRequested.load() || ctx.done())) {
      stopping = true;
      if (spec.grace <= Duration::zero() || spec.stopSignal == SIGKILL) {
        signalChild(SIGKILL);
        killed = true;
      } else {
        signalChild(spec.stopSignal);
        killAt = after(spec.grace);
      }
    }
    if (stopping && !killed && Clock::now() >= killAt) {
      signalChild(SIGKILL);
      killed = true;
    }

    TimePoint until = TimePoint::max();
    if (!stopping) until = ctx.deadline();
    if (stopping && !killed) until = killAt;
    if (!pidfd) until = std::min(until, after(kExitPoll));

    pollfd fds[5];
    nfds_t nfds = 0;
    auto watch = [&](const Fd& fd, short events) -> pollfd* {
      if (!fd) return nullptr;
      fds[nfds] = {fd.get(), events, 0};
      return &fds[nfds++];
    };
    pollfd* pWake = watch(wake, POLLIN);
    pollfd* pPid = watch(pidfd, POLLIN);
    pollfd* pOut = watch(out.fd, POLLIN);
    pollfd* pErr = watch(errOut.fd, POLLIN);
    pollfd* pIn = watch(in, POLLOUT);

    timespec ts{};
    timespec* tsp = nullptr;
    if (until != TimePoint::max()) {
      auto left = std::max(until - Clock::now(), Duration::zero());
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      ts.tv_sec = static_cast<time_t>(std::min<int64_t>(secs.count(), INT_MAX));
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
      ts.tv_nsec = static_cast<long>(nanos.count());
      tsp = &ts;
    }
    int r = ::ppoll(fds, nfds, tsp, nullptr);
    if (r < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; look for the exit now and then rather than spin.
      ended = exited();
      if (!ended) sleepCtx(Ctx(), kExitPoll);
      continue;
    }
    if (r <= 0) {
      if (!pidfd) ended = exited();
      continue;
    }

    if (pWake->revents) {
      uint64_t v;
      ssize_t n = ::read(wake.get(), &v, sizeof v);
      (void)n;
    }
    if (pOut && pOut->revents) readOnce(out, false);
    if (pErr && pErr->revents) readOnce(errOut, true);
    if (pIn && pIn->revents) writeInput();
    if (pPid && pPid->revents) ended = exited();
    if (!pidfd) ended = ended || exited();
  }

  // The leader is a zombie now: its group id is still ours to signal. Nothing the child left behind
  // in its group outlives it.
  ::kill(-pid, SIGKILL);
  in.reset();
  drain(out, false);
  drain(errOut, true);
  reap();
  pidfd.reset();
  result.errTail = err.str();
  return result;
}

Result<Child> Child::start(const ChildSpec& spec) {
  auto startErr = [&](int e) { return fail("start {}: {}", spec.program, sysErrorText(e)); };
  auto impl = std::make_unique<Impl>(spec);

  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return startErr(errno);

  // The child's ends, closed here once the child has them; /dev/null for what it is not given.
  Fd inPipe[2], outPipe[2], errPipe[2], devNull;
  const bool ownOut = spec.outFd > 2;
  const bool wantOut = !ownOut && (spec.captureOutput || spec.onLine || spec.onOutput);
  if ((spec.outFd >= 0 && !ownOut) || spec.extraFds.size() > static_cast<std::size_t>(kMaxExtraFds))
    return startErr(EINVAL);
  if (!spec.input || (!wantOut && !ownOut)) {
    devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull || !aboveStdio(devNull)) return startErr(errno);
  }
  Launch l;
  if (spec.input) {
    if (!makePipe(inPipe) || !setNonBlocking(inPipe[1].get())) return startErr(errno);
    l.stdio[0] = inPipe[0].get();
  } else {
    l.stdio[0] = devNull.get();
  }
  if (ownOut) {
    l.stdio[1] = spec.outFd;
  } else if (wantOut) {
    if (!makePipe(outPipe) || !setNonBlocking(outPipe[0].get())) return startErr(errno);
    l.stdio[1] = outPipe[1].get();
  } else {
    l.stdio[1] = devNull.get();
  }
  if (spec.stderrToStdout) {
    l.stdio[2] = l.stdio[1];
  } else {
    if (!makePipe(errPipe) || !setNonBlocking(errPipe[0].get())) return startErr(errno);
    l.stdio[2] = errPipe[1].get();
  }

  std::vector<std::string> argStrings;
  argStrings.reserve(spec.args.size() + 1);
  argStrings.push_back(spec.program);
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> envStrings = buildEnv(spec);
  std::vector<std::string> pathStrings = execCandidates(spec.program);
  std::vector<char*> argv = cStrings(argStrings), envp = cStrings(envStrings), paths = cStrings(pathStrings);
  l.argv = argv.data();
  l.envp = envp.data();
  l.paths = paths.data();
  l.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  l.extra = spec.extraFds.data();
  l.extraCount = static_cast<int>(spec.extraFds.size());
  if (spec.nice != 0) {
    // Relative to the niceness of the thread that asks, as if it had started the child itself.
    errno = 0;
    int base = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) {
      l.setNice = true;
      l.nice = std::clamp(base + spec.nice, -20, 19);
    }
  }
  l.parent = ::getpid();

  pid_t pid = -1;
  if (int e = launch(l, pid)) return startErr(e);
  impl->pid = pid;
  noteChildStarted(pid, spec.program);

  impl->pidfd.reset(procPidfdOpen(pid));  // on failure the exit is polled for instead
  impl->in = std::move(inPipe[1]);
  impl->input = std::move(impl->spec.input).value_or("");
  impl->spec.input.reset();
  if (impl->in && impl->input.empty()) impl->in.reset();
  impl->out.fd = std::move(outPipe[0]);
  if (spec.onLine) impl->out.lines.emplace(spec.onLine, spec.lineLimit);
  impl->errOut.fd = std::move(errPipe[0]);
  if (spec.onErrLine) impl->errOut.lines.emplace(spec.onErrLine, spec.lineLimit);
  return Child(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return impl_->pid; }

ChildExit Child::wait(const Ctx& ctx) { return impl_->wait(ctx); }

void Child::stop() {
  impl_->stopRequested.store(true);
  impl_->poke();
}

void Child::signal(int sig) {
  if (sig < 1 || sig > 64) return;
  impl_->pendingSignals.fetch_or(uint64_t{1} << (sig - 1));
  impl_->poke();
}

bool Child::running() const { return impl_->running.load(); }

LimitedWriter& Child::errTail() { return impl_->err; }

Result<ChildExit> runChild(const Ctx& ctx, const ChildSpec& spec) {
  if (auto e = ctx.err()) return fail(*e);
  auto child = Child::start(spec);
  if (!child) return fail(child.error());
  child->impl_->wait(ctx);
  return std::move(child->impl_->result);
}

void niceCmd(ChildSpec& spec, const std::string& exe, std::vector<std::string> args) {
  if (onSearchPath("nice")) {
    spec.program = "nice";
    spec.args = {"-n", "10", exe};
    spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  } else {
    spec.program = exe;
    spec.args = std::move(args);
  }
}

}  // namespace wv
