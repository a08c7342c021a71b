#include "core/debug.h"

#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/ctx.h"
#include "base/files.h"
#include "base/log.h"
#include "base/root.h"
#include "net/api.h"
#include "core/router.h"

namespace wv {

namespace {

constexpr int kDefaultSeconds = 30;

std::string readSmall(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s, '\0');
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Only a browser session may profile: a token in a link or a header could be replayed from elsewhere.
RouteHandler cookieOnly(RouteHandler h) {
  return [h = std::move(h)](Route& r) {
    if (viaOf(r) != "cookie") return writeErr(r.res, 403, "open this in a browser signed in as an admin");
    h(r);
  };
}

void hIndex(Route& r) {
  std::string_view rest = r.path;
  rest.remove_prefix(std::string_view("/api/debug/pprof/").size());
  if (!rest.empty()) {
    r.res.setStatus(404);
    r.res.headers().set("Content-Type", "text/plain; charset=utf-8");
    r.res.write("unknown profile\n");
    return;
  }
  r.res.headers().set("Content-Type", "text/html; charset=utf-8");
  r.res.headers().set("Cache-Control", "no-store");
  r.res.write(
      "<!doctype html>\n<html><head><title>/api/debug/pprof/</title></head><body>\n"
      "<p>Profiles of the running server:</p>\n<ul>\n"
      "<li><a href=\"profile?seconds=30\">profile</a>: a CPU profile over 30 seconds (pprof format; "
      "the query value seconds sets the time)</li>\n"
      "<li><a href=\"threads?debug=1\">threads</a>: every thread of the server with its state</li>\n"
      "</ul>\n</body></html>\n");
}

// A CPU profile in the pprof format, sampled over the requested seconds. One at a time: the sampling
// timer is process-wide.
void hProfile(const Root& folder, Route& r) {
  int seconds = 0;
  std::string q = r.req.queryValue("seconds");
  auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), seconds);
  if (ec != std::errc() || end != q.data() + q.size() || seconds <= 0) seconds = kDefaultSeconds;

  static std::mutex busy;
  std::unique_lock lock(busy, std::try_to_lock);
  // In the data folder, which only the server may enter: a shared temporary folder would let another
  // local user put a link where the profile is written.
  constexpr PathPart kProfile = "cpu.prof";
  const std::string path = folder.path({kProfile});
  if (!lock.owns_lock()) return writeErr(r.res, 500, "could not start CPU profiling: it is already running");
  // The profiler opens the file by its name: whatever a name there leads to goes first.
  auto dir = folder.openDir();
  if (dir) ::unlinkat(dir->get(), "cpu.prof", 0);
  if (!dir || !ProfilerStart(path.c_str()))
    return writeErr(r.res, 500, "could not start CPU profiling: cannot write " + path);
  bool done = sleepCtx(r.req.ctx(), std::chrono::seconds(seconds));
  ProfilerStop();
  std::string data;
  bool read = false;
  if (auto in = folder.open({kProfile}, O_RDONLY)) {
    char buf[64 * 1024];
    ssize_t n;
    while ((n = ::read(in->get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) data.append(buf, static_cast<std::size_t>(n));
    read = n == 0;
  }
  ::unlinkat(dir->get(), "cpu.prof", 0);
  if (!done) return;  // the client went away
  if (!read) return writeErr(r.res, 500, "could not read the CPU profile");
  r.res.headers().set("Content-Type", "application/octet-stream");
  r.res.headers().set("Content-Disposition", "attachment; filename=\"profile\"");
  r.res.headers().set("Cache-Control", "no-store");
  r.res.write(data);
}

// Every thread of the process: id, name, state, CPU ticks and, when waiting, where in the kernel.
void hThreads(Route& r) {
  std::string out;
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string dir = std::string("/proc/self/task/") + e->d_name;
      std::string stat = readSmall(dir + "/stat");
      // After the name in parentheses: state, then 10 fields to utime and stime.
      auto close = stat.rfind(')');
      std::istringstream rest(close == std::string::npos ? "" : stat.substr(close + 1));
      std::string state, skip;
      unsigned long long utime = 0, stime = 0;
      rest >> state;
      for (int i = 0; i < 10; ++i) rest >> skip;
      rest >> utime >> stime;
      std::string wchan = readSmall(dir + "/wchan");
      out += fmt::format("thread {} [{}] state {} cpu {} ticks", e->d_name, readSmall(dir + "/comm"), state,
                         utime + stime);
      if (!wchan.empty() && wchan != "0") out += " waiting in " + wchan;
      out += '\n';
      ++count;
    }
    ::closedir(d);
  }
  r.res.headers().set("Content-Type", "text/plain; charset=utf-8");
  r.res.headers().set("Cache-Control", "no-store");
  r.res.write(fmt::format("{} threads\n\n{}", count, out));
}

}  // namespace

void routesDebug(Router& r, const Root& data) {
  r.route("GET /api/debug/pprof/", "admin", cookieOnly(hIndex));
  r.route("GET /api/debug/pprof/profile", "admin", cookieOnly([data](Route& rt) { hProfile(data, rt); }));
  r.route("GET /api/debug/pprof/threads", "admin", cookieOnly(hThreads));
}

}  // namespace wv
