// The HTTP front against nginx, side by side in one run: the real wardvale binary and nginx, each on
// the same two cores, nginx serving the very bytes and header fields of /api/health; wrk on the other
// cores drives both. Then /api/state with a signed-in session while 200 idle keep-alive connections
// stay open beside it. Prints requests per second, the 99th percentile latency, the server's CPU time
// per request and the ratio to nginx, each against its target.
//
// The latency is measured by a probe: one more client beside wrk's connections that asks the same
// request over and over on its own keep-alive connection and times every answer. wrk's own percentiles
// cannot be trusted once its threads are the bottleneck: they then report latencies whose sum is far
// beyond what a closed loop of 64 connections can hold at the measured rate.
//
//   front_compare [--seconds N] [--connections N] [--binary PATH]
//
// --binary measures another build of the server (an older one, to compare).
//
// Skips (exit 0, one line saying why) when nginx or wrk is missing or fewer than 4 cores are usable.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "front_util.h"

namespace wv::front {
namespace {

constexpr double kHealthRatioTarget = 0.6;
constexpr double kStateRateTarget = 20000;
constexpr double kStateP99TargetMs = 5;
constexpr int kIdleBeside = 200;

struct Options {
  int seconds = 10;
  int connections = 64;
  std::string binary = WV_BINARY;
};

struct LoadResult {
  bool ok = false;
  double rps = 0;
  double p99Ms = 0;   // the probe's
  long probed = 0;    // answers the probe timed
  long requests = 0;
  std::string errors;     // wrk's socket errors and non-2xx count, "" when none
  double cpuPerReqUs = 0; // the server's CPU time per request
};

// The processes whose parent is pid (nginx's workers).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    in >> state >> parent;
    if (parent == pid) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

double cpuOf(const std::vector<pid_t>& pids) {
  double s = 0;
  for (pid_t p : pids)
    if (auto f = footprint(p)) s += f->cpuSec;
  return s;
}

// Asks `request` again and again on one keep-alive connection until stopped, timing each answer.
class Probe {
 public:
  Probe(int port, std::string request)
      : thread_([this, port, request = std::move(request)](std::stop_token st) { run(st, port, request); }) {}

  // Stops the probe; the 99th percentile of what it timed, in milliseconds (0 when nothing was timed).
  double p99Ms(long* count) {
    thread_.request_stop();
    thread_.join();
    *count = static_cast<long>(ms_.size());
    if (ms_.empty()) return 0;
    auto at = ms_.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(ms_.size() - 1) * 0.99);
    std::nth_element(ms_.begin(), at, ms_.end());
    return *at;
  }

 private:
  void run(const std::stop_token& st, int port, const std::string& request) {
    int fd = dialLoopback(port, true);
    if (fd < 0) return;
    std::string buf;
    while (!st.stop_requested()) {
      auto t0 = SteadyClock::now();
      if (!sendAll(fd, request) || !readAnswer(fd, buf, Ms(5000))) break;
      ms_.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    }
    ::close(fd);
  }

  std::vector<double> ms_;
  std::jthread thread_;
};

// Runs wrk against url from the load cores, with the probe asking probeRequest on port beside it;
// `cpuPids` are the server's processes whose CPU time the run is charged with.
LoadResult runWrk(const Options& o, const std::vector<int>& loadCores, const std::string& url,
                  const std::string& script, int port, const std::string& probeRequest,
                  const std::vector<pid_t>& cpuPids, int seconds) {
  ChildSpec spec;
  spec.program = "taskset";
  int threads = std::min<int>(4, static_cast<int>(loadCores.size()));
  spec.args = {"-c",           coreList(loadCores), findProgram("wrk"),  "-t", std::to_string(threads), "-c",
               std::to_string(o.connections),       "-d",                std::to_string(seconds) + "s",
               "--timeout",    "5s"};
  if (!script.empty()) spec.args.insert(spec.args.end(), {"-s", script});
  spec.args.push_back(url);
  spec.captureOutput = true;
  const double cpu0 = cpuOf(cpuPids);
  Probe probe(port, probeRequest);
  auto r = runChild(Ctx(), spec);
  const double cpu1 = cpuOf(cpuPids);
  LoadResult out;
  out.p99Ms = probe.p99Ms(&out.probed);
  if (!r || !r->ok()) {
    std::fprintf(stderr, "wrk failed: %s\n", r ? r->errTail.c_str() : r.error().message().c_str());
    return out;
  }
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) {
    std::string_view l = line;
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    if (l.starts_with("Requests/sec:")) out.rps = std::atof(line.c_str() + line.find(':') + 1);
    if (auto at = l.find(" requests in "); at != std::string_view::npos)
      out.requests = std::atol(std::string(l.substr(0, at)).c_str());
    if (l.starts_with("Socket errors:") || l.starts_with("Non-2xx"))
      out.errors += (out.errors.empty() ? "" : "; ") + std::string(l);
  }
  out.ok = out.rps > 0 && out.probed > 0;
  if (out.requests > 0) out.cpuPerReqUs = (cpu1 - cpu0) * 1e6 / static_cast<double>(out.requests);
  return out;
}

// nginx serving the health answer as wardvale gave it, pinned to the server cores, on a free
// loopback port in its own temporary folder.
class Nginx {
 public:
  Nginx(const std::vector<int>& cores, const Answer& health) {
    dir_ = tempFolder("wv-nginx");
    port_ = freeLoopbackPort();
    std::string headers;
    std::string_view h = health.head;
    h.remove_prefix(std::min(h.size(), h.find("\r\n")));
    while (!h.empty()) {
      h.remove_prefix(2);
      auto eol = h.find("\r\n");
      std::string_view line = h.substr(0, eol);
      h = eol == std::string_view::npos ? std::string_view() : h.substr(eol);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // nginx writes these itself.
      if (lower == "date" || lower == "content-length" || lower == "connection" || lower == "content-type" ||
          lower == "server" || lower == "keep-alive")
        continue;
      headers += "      add_header " + name + " " + quoted(health.header(name)) + " always;\n";
    }
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "worker_processes " << cores.size() << ";\n"
         << "pid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log;\n"
         << "events { worker_connections 8192; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  server_tokens off;\n"
         << "  keepalive_requests 100000000;\n"
         << "  client_body_temp_path " << dir_ << "/body;\n"
         << "  proxy_temp_path " << dir_ << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/scgi;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    location = /api/health {\n"
         << "      default_type " << quoted(health.header("Content-Type")) << ";\n"
         << headers << "      return 200 " << quoted(health.body) << ";\n"
         << "    }\n"
         << "  }\n"
         << "}\n";
    conf.close();
    ChildSpec spec;
    spec.program = "taskset";
    spec.args = {"-c", coreList(cores), findProgram("nginx"), "-p", dir_,           "-e",
                 dir_ + "/error.log", "-c", dir_ + "/nginx.conf", "-g", "daemon off;"};
    spec.stopSignal = SIGQUIT;  // finish what is open, then end
    auto child = Child::start(spec);
    if (!child) return;
    child_.emplace(std::move(*child));
    waiter_ = std::jthread([this] { (void)child_->wait(Ctx()); });
  }
  ~Nginx() {
    if (child_) child_->stop();
    if (waiter_.joinable()) waiter_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Whether it answers the health path (waiting up to 10 s).
  bool ready() {
    for (auto until = SteadyClock::now() + std::chrono::seconds(10); SteadyClock::now() < until;) {
      if (auto a = request(port_, "GET", "/api/health", {}, {}, Ms(500)); a && a->status == 200) return true;
      std::this_thread::sleep_for(Ms(20));
    }
    return false;
  }
  int port() const { return port_; }
  // The master and its workers.
  std::vector<pid_t> pids() const {
    if (!child_) return {};
    std::vector<pid_t> all = childrenOf(child_->pid());
    all.push_back(child_->pid());
    return all;
  }

 private:
  // A value in single quotes, as nginx's configuration reads it.
  static std::string quoted(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }

  std::string dir_;
  int port_ = 0;
  std::optional<Child> child_;
  std::jthread waiter_;
};

// Keep-alive connections that made one request and then stay silent.
std::vector<int> openIdle(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = dialLoopback(port, true);
    if (fd < 0) break;
    std::string buf;
    if (!sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") || !readAnswer(fd, buf, Ms(5000))) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

void printRow(const char* who, const char* what, const LoadResult& r, const std::string& note) {
  if (!r.ok) {
    std::printf("%-9s %-32s %s\n", who, what, "no result (see above)");
    return;
  }
  std::printf("%-9s %-32s %10.0f %9.2f ms %8.1f us   %s\n", who, what, r.rps, r.p99Ms, r.cpuPerReqUs,
              note.c_str());
  if (!r.errors.empty()) std::printf("%-9s %-32s   wrk: %s\n", "", "", r.errors.c_str());
}

int run(const Options& o) {
  const std::vector<int> cores = allowedCores();
  if (cores.size() < 4) {
    std::printf("front_compare: skipped: needs at least 4 usable cores, this machine gives %zu\n", cores.size());
    return 0;
  }
  for (const char* tool : {"nginx", "wrk", "taskset"}) {
    if (findProgram(tool).empty()) {
      std::printf("front_compare: skipped: %s is not installed (scripts/setup --bench installs it)\n", tool);
      return 0;
    }
  }
  const std::vector<int> serverCores(cores.begin(), cores.begin() + 2);
  const std::vector<int> loadCores(cores.begin() + 2, cores.end());
  // This program's own threads (the idle connections, the parsing) stay off the server's cores.
  pinTo(loadCores);

  Wardvale wv(serverCores, o.binary);
  const int port = wv.waitPort();
  if (port == 0) {
    std::printf("front_compare: wardvale did not start: %s\n", wv.exitText().c_str());
    for (const auto& l : wv.logTail()) std::printf("  %s\n", l.c_str());
    return 1;
  }
  const std::string cookie = setupOwner(port, "bench", "bench-password");
  auto health = request(port, "GET", "/api/health");
  if (cookie.empty() || !health || health->status != 200) {
    std::printf("front_compare: could not set up the server (first user or health check failed)\n");
    return 1;
  }
  Nginx nginx(serverCores, *health);
  if (!nginx.ready()) {
    std::printf("front_compare: nginx did not start\n");
    return 1;
  }

  std::string dir = tempFolder("wv-wrk");
  const std::string script = dir + "/session.lua";
  std::ofstream(script) << "wrk.headers[\"Cookie\"] = \"wv_session=" << cookie << "\"\n";

  std::printf("front_compare: servers on cores %s, wrk (%d connections, %d s per run) on cores %s\n\n",
              coreList(serverCores).c_str(), o.connections, o.seconds, coreList(loadCores).c_str());
  std::printf("%-9s %-32s %10s %12s %11s\n", "server", "request", "requests/s", "probe p99", "CPU/request");

  auto measure = [&](int to, const std::string& path, const std::string& lua, const std::string& extra,
                     const std::vector<pid_t>& pids) {
    const std::string url = "http://127.0.0.1:" + std::to_string(to) + path;
    const std::string ask = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    (void)runWrk(o, loadCores, url, lua, to, ask, pids, 1);  // warm up: connections, caches
    return runWrk(o, loadCores, url, lua, to, ask, pids, o.seconds);
  };
  LoadResult ng = measure(nginx.port(), "/api/health", "", "", nginx.pids());
  printRow("nginx", "GET /api/health", ng, "");
  LoadResult wh = measure(port, "/api/health", "", "", {wv.pid()});
  double ratio = ng.ok && wh.ok ? wh.rps / ng.rps : 0;
  char note[128];
  std::snprintf(note, sizeof note, "%.2f of nginx (target %.2f)", ratio, kHealthRatioTarget);
  printRow("wardvale", "GET /api/health", wh, note);

  std::vector<int> idle = openIdle(port, kIdleBeside);
  LoadResult ws = measure(port, "/api/state", script, "Cookie: wv_session=" + cookie + "\r\n", {wv.pid()});
  std::snprintf(note, sizeof note, "target %.0f/s, p99 under %.0f ms", kStateRateTarget, kStateP99TargetMs);
  std::string what = "GET /api/state (" + std::to_string(idle.size()) + " idle beside)";
  printRow("wardvale", what.c_str(), ws, note);
  for (int fd : idle) ::close(fd);
  std::filesystem::remove_all(dir);

  const bool healthOK = ratio >= kHealthRatioTarget;
  const bool stateOK = ws.ok && ws.rps >= kStateRateTarget && ws.p99Ms < kStateP99TargetMs;
  std::printf("\nverdict: health %s, state %s\n", healthOK ? "meets its target" : "MISSES its target",
              stateOK ? "meets its target" : "MISSES its target");
  if (!wv.running()) std::printf("wardvale ended during the run: %s\n", wv.exitText().c_str());
  return 0;
}

}  // namespace
}  // namespace wv::front

int main(int argc, char** argv) {
  wv::front::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> int { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--seconds") {
      o.seconds = std::max(1, next());
    } else if (a == "--connections") {
      o.connections = std::max(1, next());
    } else if (a == "--binary" && i + 1 < argc) {
      o.binary = argv[++i];
    } else {
      std::fprintf(stderr, "usage: front_compare [--seconds N] [--connections N] [--binary PATH]\n");
      return 2;
    }
  }
  return wv::front::run(o);
}
