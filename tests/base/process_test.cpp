#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

ChildSpec sh(std::string script) {
  ChildSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  return s;
}

std::string errText(const ChildExit& e) { return e.err() ? e.err()->message() : ""; }

ChildExit run(const ChildSpec& spec, const Ctx& ctx = Ctx()) {
  auto r = runChild(ctx, spec);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : ChildExit{};
}

// Collects lines from the runner's thread.
struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  LineFn fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      got.emplace_back(l);
    };
  }
};

// Processes of the group that are still alive (zombies waiting for init do not count).
int liveInGroup(pid_t pgid) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  ::closedir(d);
  return n;
}

bool groupGoneSoon(pid_t pgid) {
  auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    if (liveInGroup(pgid) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

int openFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// ---- LimitedWriter ----

TEST(LimitedWriter, KeepsTheTail) {
  struct Case {
    std::size_t limit;
    std::vector<std::size_t> writes;  // sizes written before the last write of "X"
    std::size_t wantSize;             // size after the last write
    std::size_t keptFromPrior;        // bytes of the earlier output kept before "X"
  };
  const Case cases[] = {
      {8192, {9000}, 4097, 4096},         // over the limit: cut to the last n/2
      {8192, {8192}, 8193, 8192},         // at the limit: nothing cut
      {1024, {1000}, 1001, 1000},         // not yet over
      {1024, {1000, 1000}, 513, 512},     // the second write went over; cut before the next
      {10, {}, 1, 0},
  };
  for (const auto& c : cases) {
    LimitedWriter w(c.limit);
    std::string all;
    int k = 0;
    for (std::size_t n : c.writes) {
      std::string chunk;
      for (std::size_t i = 0; i < n; ++i) chunk.push_back(static_cast<char>('a' + (k++ % 26)));
      w.write(chunk);
      all += chunk;
    }
    w.write("X");
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", " << c.writes.size() << " writes");
    ASSERT_EQ(w.size(), c.wantSize);
    EXPECT_EQ(w.str(), all.substr(all.size() - c.keptFromPrior) + "X");
  }

  LimitedWriter w(10);
  w.write(std::string(25, 'z'));  // one write is kept whole
  EXPECT_EQ(w.size(), 25u);
  EXPECT_EQ(w.take(), std::string(25, 'z'));
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.str(), "");
}

// ---- exit and output ----

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code, signal;
    const char* err;
  } const cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    ChildExit e = run(sh(c.script));
    SCOPED_TRACE(c.script);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.signal, c.signal);
    EXPECT_EQ(e.ok(), c.code == 0);
    EXPECT_EQ(errText(e), c.err);
  }
}

TEST(Process, CapturesOutputAndErrorTail) {
  ChildSpec s = sh("printf abcdef; printf 'oops\\n' >&2; exit 1");
  s.captureOutput = true;
  ChildExit e = run(s);
  EXPECT_EQ(e.out, "abcdef");
  EXPECT_EQ(e.errTail, "oops\n");
  EXPECT_EQ(errText(e), "exit status 1");

  // Past the cap the output is read and dropped: the child is never blocked on a full pipe.
  s = sh("head -c 1000000 /dev/zero; echo done >&2");
  s.captureOutput = true;
  s.outputLimit = 10;
  e = run(s);
  EXPECT_TRUE(e.ok()) << errText(e);
  EXPECT_EQ(e.out, std::string(10, '\0'));
  EXPECT_EQ(e.errTail, "done\n");

  // The error tail keeps the end of a long error output.
  s = sh("i=0; while [ $i -lt 400 ]; do echo line$i >&2; i=$((i+1)); done");
  s.errLimit = 1024;
  e = run(s);
  EXPECT_LE(e.errTail.size(), 1024u + 32 * 1024);
  EXPECT_TRUE(e.errTail.ends_with("line398\nline399\n")) << e.errTail;

  // Standard error through standard output's pipe keeps the order.
  s = sh("echo a; echo b >&2; echo c");
  s.captureOutput = true;
  s.stderrToStdout = true;
  e = run(s);
  EXPECT_EQ(e.out, "a\nb\nc\n");
  EXPECT_EQ(e.errTail, "");
}

TEST(Process, LinesToCallbacks) {
  Lines out, err;
  ChildSpec s = sh(
      "printf 'one\\ntwo\\r\\n\\n01234567\\n0123456789abc\\nnext\\nlast'; "
      "printf 'e1\\ne2\\n' >&2");
  s.lineLimit = 8;
  s.onLine = out.fn();
  s.onErrLine = err.fn();
  ChildExit e = run(s);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(out.got, (std::vector<std::string>{"one", "two", "", "01234567", "01234567", "next", "last"}));
  EXPECT_EQ(e.out, "");  // not captured unless asked
  EXPECT_EQ(err.got, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(e.errTail, "e1\ne2\n");

  // A line past the limit (64 KiB unless set) is cut; the next line is whole.
  Lines big;
  s = sh("head -c 200000 /dev/zero | tr '\\0' x; echo; echo end");
  s.onLine = big.fn();
  e = run(s);
  ASSERT_EQ(big.got.size(), 2u);
  EXPECT_EQ(big.got[0], std::string(64 * 1024, 'x'));
  EXPECT_EQ(big.got[1], "end");
}

TEST(Process, StandardInput) {
  ChildSpec s;
  s.program = "/bin/cat";
  s.captureOutput = true;
  s.input = "hello\nworld";
  EXPECT_EQ(run(s).out, "hello\nworld");

  s.input = "";
  EXPECT_EQ(run(s).out, "");

  // More than a pipe holds, in both directions at once.
  std::string big(4 << 20, 'q');
  for (std::size_t i = 0; i < big.size(); i += 4097) big[i] = '\n';
  s.input = big;
  ChildExit e = run(s);
  EXPECT_EQ(e.out.size(), big.size());
  EXPECT_TRUE(e.out == big);

  // A child that never reads its input: no SIGPIPE for us, and the run ends.
  ChildSpec q = sh("exit 0");
  q.input = big;
  EXPECT_TRUE(run(q).ok());

  // Without input, standard input is /dev/null.
  ChildSpec n;
  n.program = "/bin/cat";
  n.captureOutput = true;
  e = run(n);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.out, "");
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

TEST(Process, Environment) {
  ::setenv("WV_PROC_TEST_KEEP", "kept", 1);
  ::setenv("WV_PROC_TEST_OVER", "old", 1);
  ChildSpec s;
  s.program = "/usr/bin/env";
  s.captureOutput = true;
  s.env = {{"WV_PROC_TEST_OVER", "new"}, {"WV_PROC_TEST_ADD", "a=b"}};
  auto lines = splitLines(run(s).out);
  auto count = [&](const std::string& l) { return std::count(lines.begin(), lines.end(), l); };
  auto countPrefix = [&](const std::string& p) {
    return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(p); });
  };
  EXPECT_EQ(count("WV_PROC_TEST_KEEP=kept"), 1);
  EXPECT_EQ(count("WV_PROC_TEST_OVER=new"), 1);
  EXPECT_EQ(countPrefix("WV_PROC_TEST_OVER="), 1);
  EXPECT_EQ(count("WV_PROC_TEST_ADD=a=b"), 1);

  // An empty environment plus the given variables; a bare name is found on the server's own path.
  s.program = "env";
  s.cleanEnv = true;
  s.env = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
  EXPECT_EQ(run(s).out, "A=3\nB=2\n");
  ::unsetenv("WV_PROC_TEST_KEEP");
  ::unsetenv("WV_PROC_TEST_OVER");
}

TEST(Process, WorkingFolderAndPriority) {
  auto dir = std::filesystem::temp_directory_path() / ("wv-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ChildSpec s;
  s.program = "/bin/pwd";
  s.captureOutput = true;
  s.dir = dir.string();
  EXPECT_EQ(run(s).out, dir.string() + "\n");
  std::filesystem::remove_all(dir);

  errno = 0;
  int base = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  ChildSpec n = sh("nice; sh -c nice");  // the child and what it starts
  n.captureOutput = true;
  n.nice = 5;
  std::string want = std::to_string(std::min(base + 5, 19)) + "\n";
  EXPECT_EQ(run(n).out, want + want);
}

TEST(Process, StartErrors) {
  namespace fs = std::filesystem;
  auto noExec = fs::temp_directory_path() / ("wv-proc-noexec-" + std::to_string(::getpid()));
  std::ofstream(noExec) << "#!/bin/sh\nexit 0\n";
  fs::permissions(noExec, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::string program;
    std::string dir;
    std::string want;
  } const cases[] = {
      {"wv-no-such-program", "", "start wv-no-such-program: no such file or directory"},
      {"/nonexistent/prog", "", "start /nonexistent/prog: no such file or directory"},
      {noExec.string(), "", "start " + noExec.string() + ": permission denied"},
      {"/bin/true", "/nonexistent/folder", "start /bin/true: no such file or directory"},
  };
  for (const auto& c : cases) {
    ChildSpec s;
    s.program = c.program;
    s.dir = c.dir;
    auto r = runChild(Ctx(), s);
    ASSERT_FALSE(r.has_value()) << c.program;
    EXPECT_EQ(r.error().message(), c.want);
    auto child = Child::start(s);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), c.want);
  }
  std::filesystem::remove(noExec);

  // A context that has already ended starts nothing.
  Ctx done = withCancel(Ctx());
  done.cancel();
  auto r = runChild(done, sh("exit 0"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(Errc::canceled));
}

// ---- stopping ----

// A child that says "ready" once its traps are set; the context is cancelled on that line.
struct Ready {
  Ctx ctx = withCancel(Ctx());
  Lines lines;
  ChildSpec spec(std::string script) {
    ChildSpec s = sh(std::move(script));
    s.onLine = [this](std::string_view l) {
      lines.fn()(l);
      if (l == "ready") ctx.cancel();
    };
    return s;
  }
};

TEST(ProcessStop, InterruptIsHonoured) {
  Ready r;
  ChildSpec s = r.spec("trap 'echo got-int; exit 7' INT; echo ready; while :; do sleep 1; done");
  s.grace = 20s;  // far beyond what the trap needs: a SIGKILL here means SIGINT never arrived
  ChildExit e = run(s, r.ctx);
  EXPECT_EQ(e.code, 7);
  EXPECT_EQ(r.lines.got, (std::vector<std::string>{"ready", "got-int"}));

  // A server that blocks and ignores SIGINT for itself does not hand that on.
  sigset_t intSet, oldMask;
  sigemptyset(&intSet);
  sigaddset(&intSet, SIGINT);
  pthread_sigmask(SIG_BLOCK, &intSet, &oldMask);
  struct sigaction ign {}, oldAction {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &oldAction);
  ChildSpec sl;
  sl.program = "/bin/sleep";
  sl.args = {"600"};
  sl.grace = 20s;
  auto child = Child::start(sl);
  sigaction(SIGINT, &oldAction, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_TRUE(child.has_value());
  Ctx ctx = withCancel(Ctx());
  ctx.cancel();
  EXPECT_EQ(errText(child->wait(ctx)), "signal: interrupt");
}

TEST(ProcessStop, KilledAfterTheGraceOrAtOnce) {
  struct Case {
    const char* script;
    Duration grace;
    int stopSignal;
  } const cases[] = {
      {"trap '' INT; echo ready; exec sleep 600", 50ms, SIGINT},       // ignores SIGINT
      {"trap 'exit 7' INT; echo ready; while :; do sleep 1; done", 0s, SIGINT},  // never asked
      {"trap 'exit 7' TERM; trap '' INT; echo ready; while :; do sleep 1; done", 20s, SIGTERM},
  };
  for (const auto& c : cases) {
    Ready r;
    ChildSpec s = r.spec(c.script);
    s.grace = c.grace;
    s.stopSignal = c.stopSignal;
    ChildExit e = run(s, r.ctx);
    SCOPED_TRACE(c.script);
    if (c.stopSignal == SIGTERM) {
      EXPECT_EQ(e.code, 7);
    } else {
      EXPECT_EQ(errText(e), "signal: killed");
    }
  }
}

TEST(ProcessStop, DeadlineAndExplicitStop) {
  ChildExit e = run(sh("exec sleep 600"), withTimeout(Ctx(), 20ms));
  EXPECT_EQ(errText(e), "signal: interrupt");

  auto child = Child::start(sh("exec sleep 600"));
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid);  // a group of its own
  std::promise<ChildExit> done;
  std::jthread waiter([&] { done.set_value(child->wait(Ctx())); });
  child->stop();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(errText(f.get()), "signal: interrupt");
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(errText(child->wait(Ctx())), "signal: interrupt");  // the same result again
  child->stop();                                                 // nothing left to stop

  // Asked to stop before anyone waits.
  auto early = Child::start(sh("exec sleep 600"));
  ASSERT_TRUE(early.has_value());
  early->stop();
  EXPECT_EQ(errText(early->wait(Ctx())), "signal: interrupt");
}

// ---- what the child leaves behind ----

TEST(Process, GrandchildInTheGroupIsKilledAtTheEnd) {
  ChildSpec s = sh("sleep 600 & echo hi");
  s.captureOutput = true;
  auto child = Child::start(s);
  ASSERT_TRUE(child.has_value());
  pid_t pgid = child->pid();
  auto f = std::async(std::launch::async, [&] { return child->wait(Ctx()); });
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  ChildExit e = f.get();
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.out, "hi\n");
  EXPECT_TRUE(groupGoneSoon(pgid));
}

TEST(Process, GrandchildHoldingThePipeDoesNotHoldTheWait) {
  // setsid takes the sleeper out of the group, beyond the runner's reach, with stdout still open.
  std::atomic<pid_t> sleeper{0};
  // The leader ends only once the sleeper has its own session.
  ChildSpec s = sh(
      "setsid sleep 600 & g=$!; "
      "while [ \"$(cut -d' ' -f6 /proc/$g/stat)\" != $g ]; do sleep 0.01; done; "
      "echo $g; echo bye >&2");
  s.onLine = [&](std::string_view l) { sleeper = std::stoi(std::string(l)); };
  auto f = std::async(std::launch::async, [&] { return runChild(Ctx(), s); });
  bool ended = f.wait_for(30s) == std::future_status::ready;
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
  ASSERT_TRUE(ended) << "the wait was held by the grandchild";
  auto r = f.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
  EXPECT_GT(sleeper.load(), 0);
  EXPECT_EQ(r->errTail, "bye\n");
}

TEST(Process, NoZombieNoDescriptorLeft) {
  int before = openFds();
  std::vector<pid_t> pids;

  for (int i = 0; i < 3; ++i) {
    {
      auto c = Child::start(sh("echo out; echo err >&2"));
      ASSERT_TRUE(c.has_value());
      pids.push_back(c->pid());
      c->wait(Ctx());
    }
    {
      Ready r;
      ChildSpec s = r.spec("echo ready; exec sleep 600");
      s.input = "unread";
      s.captureOutput = true;
      auto c = Child::start(s);
      ASSERT_TRUE(c.has_value());
      pids.push_back(c->pid());
      c->wait(r.ctx);
    }
    {
      auto c = Child::start(sh("exec sleep 600"));  // never waited for: killed when dropped
      ASSERT_TRUE(c.has_value());
      pids.push_back(c->pid());
    }
    ChildSpec missing;
    missing.program = "/nonexistent/prog";
    missing.input = "x";
    missing.captureOutput = true;
    EXPECT_FALSE(Child::start(missing).has_value());
  }

  for (pid_t pid : pids) {
    EXPECT_TRUE(reaped(pid)) << pid;
    EXPECT_TRUE(groupGoneSoon(pid)) << pid;
  }
  int status = 0;
  EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0) << "a zombie was left";
  EXPECT_EQ(openFds(), before);
}

// ---- the server's descriptors and the server's end ----

ChildSpec sleeper() {
  ChildSpec s;
  s.program = "sleep";
  s.args = {"600"};
  return s;
}

// The descriptor numbers a process has open.
std::vector<int> fdsOf(pid_t pid) {
  std::vector<int> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    out.push_back(std::stoi(e.path().filename().string()));
  std::sort(out.begin(), out.end());
  return out;
}

// Ended: no such process any more, or a zombie waiting to be reaped by whoever adopted it.
bool ended(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

TEST(Process, ChildGetsOnlyItsStandardDescriptors) {
  // What libraries of the server open without close-on-exec.
  int file = ::open("/dev/null", O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);

  for (bool piped : {false, true}) {
    ChildSpec s = sleeper();
    if (piped) {
      s.input = "x";
      s.captureOutput = true;
    }
    auto c = Child::start(s);
    ASSERT_TRUE(c.has_value());
    // The program's own start (the loader opening libraries) may hold one for a moment; an inherited
    // one would stay.
    std::vector<int> fds;
    EXPECT_TRUE(eventually([&] { return (fds = fdsOf(c->pid())) == std::vector<int>{0, 1, 2}; }))
        << (piped ? "piped: " : "/dev/null: ") << ::testing::PrintToString(fds);
  }
  for (int fd : {file, sock, p[0], p[1]}) ::close(fd);
}

// Pipes handed over as the child's 3, 4, 5 (and one as its standard output): each gets what the child
// writes there, whatever numbers the parent's ends had, and the child holds nothing else.
TEST(Process, ExtraDescriptorsInOrder) {
  // Low numbers freed first, so the parent's write ends land inside 3..5 in another order.
  std::vector<int> spare;
  for (int i = 0; i < 6; ++i) spare.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (int fd : spare) ::close(fd);
  Fd pipes[4][2];
  for (int i = 3; i >= 0; --i) {
    int raw[2];
    ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
    pipes[i][0].reset(raw[0]);
    pipes[i][1].reset(raw[1]);
  }
  // The shell writes to each, then becomes a sleeper whose descriptors are read from outside: a
  // listing made by the shell itself would show the shell's own passing descriptors too.
  ChildSpec s = sh("echo out; echo three >&3; echo four >&4; echo five >&5; exec sleep 600");
  s.outFd = pipes[0][1].get();
  for (int i = 1; i < 4; ++i) s.extraFds.push_back(pipes[i][1].get());
  auto c = Child::start(s);
  ASSERT_TRUE(c.has_value());
  std::vector<int> fds;
  EXPECT_TRUE(eventually([&] { return (fds = fdsOf(c->pid())) == std::vector<int>{0, 1, 2, 3, 4, 5}; }))
      << ::testing::PrintToString(fds);
  const char* want[] = {"out\n", "three\n", "four\n", "five\n"};
  for (int i = 0; i < 4; ++i) {
    pipes[i][1].reset();
    char buf[64] = {};
    ssize_t n = ::read(pipes[i][0].get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), want[i]) << i;
  }
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  // The kernel counts the thread that made a child as its parent; a child asked for from a thread
  // that then ends must not take that for the server's end.
  std::optional<Child> child;
  pid_t tid = 0;
  std::thread([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    ChildSpec s = sh("read line; exit 3");
    s.input = "go\n";
    auto c = Child::start(s);
    if (c) child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child.has_value());
  // Gone from the task list only after the kernel has dealt with its children.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }));
  ChildExit e = child->wait(Ctx());
  EXPECT_EQ(e.code, 3) << errText(e);
}

// Starts two children, one from a thread that has ended since, notes their pids and dies at once.
[[noreturn]] void startTwoAndDie(const std::string& pids) {
  std::optional<Child> a, b;
  std::thread([&] { b.emplace(std::move(*Child::start(sleeper()))); }).join();
  a.emplace(std::move(*Child::start(sh("exec sleep 600"))));
  std::ofstream(pids) << a->pid() << " " << b->pid() << "\n";
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

TEST(ProcessDeathTest, ChildrenDieWithTheServer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a new process of this program, which finds the file's name in its environment.
  const char* named = std::getenv("WV_TEST_PIDS");
  std::string pids = named ? named : std::filesystem::temp_directory_path() / ("wv-proc-pids-" + std::to_string(::getpid()));
  ::setenv("WV_TEST_PIDS", pids.c_str(), 1);
  EXPECT_EXIT(startTwoAndDie(pids), ::testing::KilledBySignal(SIGKILL), "");
  pid_t a = 0, b = 0;
  std::ifstream(pids) >> a >> b;
  std::filesystem::remove(pids);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(eventually([&] { return ended(a) && ended(b); }, 20s)) << a << " " << b;
}

}  // namespace
}  // namespace wv
