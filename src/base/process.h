// Child processes: the one way the server runs an outside program (ffmpeg, ffprobe, the stream
// engine, speech and agent programs).
//
// A child is started from an argument vector, never through a shell, in a process group of its own,
// so a Ctrl-C in the server's terminal reaches only the server, which then stops its children in its
// own order. The child starts with default signal handling and an empty signal mask whatever the
// server has set up for itself, and with no descriptor of the server but the three standard ones the
// runner gives it. It never outlives the server: the kernel kills it when the server ends, however
// that happens, and while it runs it is listed in the record of children (children.h) that the next
// start reads after a crash. Stopping sends the stop signal (SIGINT unless told otherwise) to the whole
// group and SIGKILL after the grace time. When the child ends, whatever it left running in its group is
// killed, and what is left in the pipes is read without waiting, so a grandchild that escaped the group
// with the pipes still open cannot hold the caller up.
//
// Two shapes share one implementation: runChild runs a child to its end; Child is started in one call
// (its pid known at once) and waited on by one thread while others may stop it. Waiting takes no
// extra thread: the waiting thread itself multiplexes the pipes, the child's exit and the end of the
// caller's Ctx. The server must not set SIGCHLD to SIG_IGN (its children would be reaped behind the
// runner's back).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

// A bounded tail of a child's output. When a write comes while more than `limit` unread bytes are
// held, the buffer is first cut to its last limit/2 bytes, then the write is appended: it holds at
// most the tail plus one write, and the tail is never lost entirely. Safe to read from one thread
// while the runner writes from another.
class LimitedWriter {
 public:
  explicit LimitedWriter(std::size_t limit) : limit_(limit) {}

  void write(std::string_view bytes);
  std::string str() const;  // a copy of the unread content
  std::string take();       // the unread content, which is then gone
  std::size_t size() const;
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::string buf_;
};

// Called on the thread that waits for the child.
using LineFn = std::function<void(std::string_view line)>;
using BytesFn = std::function<void(std::string_view bytes)>;

struct ChildSpec {
  std::string program;            // a path, or a bare name looked up on the search path
  std::vector<std::string> args;  // the arguments after the program name

  // Environment: the server's own with these set on top, or only these when cleanEnv.
  std::vector<std::pair<std::string, std::string>> env;
  bool cleanEnv = false;
  std::string dir;  // working folder; empty: the server's own

  std::optional<std::string> input;  // bytes for standard input; none: /dev/null

  // Standard output: kept in ChildExit::out (its first outputLimit bytes; the rest is read and
  // dropped), handed over line by line and/or as raw bytes. None of these: discarded.
  bool captureOutput = false;
  std::size_t outputLimit = std::numeric_limits<std::size_t>::max();
  LineFn onLine;
  // Standard output as it is read, in pieces of any size (a binary stream: raw video frames).
  BytesFn onOutput;
  // Standard output straight to this descriptor of the caller's (above 2; say a pipe it reads itself)
  // instead: the runner neither reads nor closes it, and captureOutput, onLine and onOutput are unused.
  int outFd = -1;
  // Descriptors of the caller's handed to the child as its 3, 4, ... in this order (at most 64); it
  // gets no other. The caller keeps and closes its own copies.
  std::vector<int> extraFds;

  // Standard error: its tail is kept in a LimitedWriter of errLimit bytes; onErrLine also gets it
  // line by line. stderrToStdout sends it through standard output's pipe instead (one stream, in order).
  std::size_t errLimit = 4096;
  LineFn onErrLine;
  bool stderrToStdout = false;

  // Lines are handed over without their "\n" (or "\r\n"); a longer line is cut to its first
  // lineLimit bytes and the rest of it dropped. A last line without a line end is handed over too.
  std::size_t lineLimit = 64 * 1024;

  int nice = 0;  // added to the server's own niceness (lowered priority), 0: unchanged

  int stopSignal = SIGINT;
  Duration grace = std::chrono::seconds(6);  // from the stop signal to SIGKILL; 0: SIGKILL at once
};

struct ChildExit {
  int code = -1;    // exit code; -1 when a signal ended the child
  int signal = 0;   // the terminating signal, or 0
  bool coreDumped = false;
  std::string out;      // captured standard output
  std::string errTail;  // the unread tail of standard error
  double cpuMs = 0;     // user plus system time the child used, in ms (microsecond precision)

  bool ok() const { return code == 0; }
  // Nothing on success; else "exit status 1", "signal: killed", "signal: interrupt", ...
  std::optional<Error> err() const;
};

class Child {
 public:
  // Starts the child. Fails ("start ffmpeg: No such file or directory") when it cannot be started.
  static Result<Child> start(const ChildSpec& spec);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // a child never waited for is killed at once and reaped

  pid_t pid() const;  // also the id of its process group; stale once wait has returned

  // Runs the child to its end from this thread, delivering its output. When ctx ends or stop() is
  // called, the child is stopped (stop signal, SIGKILL after the grace). Always reaps it. Called by
  // one thread; a second call gives the same result again.
  ChildExit wait(const Ctx& ctx);

  // Asks the waiting thread to stop the child. Safe from any thread; does nothing once it has ended.
  void stop();
  // Has the waiting thread send sig to the child's group at once. Safe from any thread; since only
  // that thread reaps the child, the signal can never reach a later process given the same pid.
  // Does nothing once the child has been reaped.
  void signal(int sig);
  // Not reaped yet.
  bool running() const;

  // The standard error tail while the child runs.
  LimitedWriter& errTail();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  // runChild takes the output without copying it.
  friend Result<ChildExit> runChild(const Ctx& ctx, const ChildSpec& spec);
  std::unique_ptr<Impl> impl_;
};

// Runs a child to its end. Fails only when it could not be started (or ctx had already ended).
Result<ChildExit> runChild(const Ctx& ctx, const ChildSpec& spec);

// Sets spec to run exe with args at lowered priority ("nice -n 10 exe args…") where nice is on the
// search path, else exe as it is: heavy helpers (speech, AI agents) yield to recording.
void niceCmd(ChildSpec& spec, const std::string& exe, std::vector<std::string> args);

}  // namespace wv
