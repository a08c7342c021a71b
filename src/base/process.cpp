#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stop_token>
#include <system_error>
#include <thread>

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

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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

int pidfdOpen(pid_t pid) {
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
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    if (r != 0) return;
    if (info.si_code == CLD_EXITED) {
      result.code = info.si_status;
    } else {
      result.code = -1;
      result.signal = info.si_status;
      result.coreDumped = info.si_code == CLD_DUMPED;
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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  // The child's ends: closed here once the child has them.
  Fd inPipe[2], outPipe[2], errPipe[2];
  int rc = 0;
  if (spec.input) {
    if (!makePipe(inPipe) || !setNonBlocking(inPipe[1].get())) return startErr(errno);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, inPipe[0].get(), 0);
  } else {
    rc = rc ? rc : posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  bool wantOut = spec.captureOutput || spec.onLine;
  if (wantOut) {
    if (!makePipe(outPipe) || !setNonBlocking(outPipe[0].get())) return startErr(errno);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, outPipe[1].get(), 1);
  } else {
    rc = rc ? rc : posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.stderrToStdout) {
    rc = rc ? rc
            : wantOut ? posix_spawn_file_actions_adddup2(&fa, outPipe[1].get(), 2)
                      : posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    if (!makePipe(errPipe) || !setNonBlocking(errPipe[0].get())) return startErr(errno);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, errPipe[1].get(), 2);
  }
  if (!spec.dir.empty()) rc = rc ? rc : posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  // Own process group; default handling of every signal and nothing blocked, whatever the server
  // ignores or blocks for itself (an inherited blocked SIGINT would make the child unstoppable).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  rc = rc ? rc : posix_spawnattr_setflags(&attr, flags);
  rc = rc ? rc : posix_spawnattr_setpgroup(&attr, 0);
  rc = rc ? rc : posix_spawnattr_setsigmask(&attr, &none);
  rc = rc ? rc : posix_spawnattr_setsigdefault(&attr, &all);
  if (rc) return startErr(rc);

  std::vector<std::string> argStrings;
  argStrings.reserve(spec.args.size() + 1);
  argStrings.push_back(spec.program);
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> envStrings = buildEnv(spec);
  std::vector<char*> argv = cStrings(argStrings), envp = cStrings(envStrings);

  pid_t pid = -1;
  bool search = spec.program.find('/') == std::string::npos;
  auto spawn = [&] {
    return search ? posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
  };
  if (spec.nice == 0) {
    rc = spawn();
  } else {
    // Linux keeps the niceness per thread, and a child starts with its spawner's: spawning from a
    // thread lowered first runs the program lowered from its first instruction, with no window.
    try {
      std::thread([&] {
        errno = 0;
        int base = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0) ::setpriority(PRIO_PROCESS, 0, std::clamp(base + spec.nice, -20, 19));
        rc = spawn();
      }).join();
    } catch (const std::system_error& e) {
      rc = e.code().value() ? e.code().value() : EAGAIN;
    }
  }
  if (rc) return startErr(rc);
  impl->pid = pid;

  impl->pidfd.reset(pidfdOpen(pid));  // on failure the exit is polled for instead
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

LimitedWriter& Child::errTail() { return impl_->err; }

Result<ChildExit> runChild(const Ctx& ctx, const ChildSpec& spec) {
  if (auto e = ctx.err()) return fail(*e);
  auto child = Child::start(spec);
  if (!child) return fail(child.error());
  child->impl_->wait(ctx);
  return std::move(child->impl_->result);
}

}  // namespace wv
