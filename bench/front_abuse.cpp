// Hostile users and stalled peers against the real wardvale binary on two cores:
//   - sign-in bursts: 180 sign-ins at once, each from an address of its own (127.x.y.z), five rounds for
//     one name and five with a fresh name each, while a fresh client asks /api/health 50 times a second;
//     health p50, p99 and max during the bursts and its answers other than 200 (target: p99 under 20 ms,
//     none refused);
//   - 300 subscription posts of a megabyte each and 300 well-formed ones from one viewer: the answers
//     and the server's resident memory before and after (target: flat, within 5 MiB);
//   - six push endpoints that take the connection and never answer, registered by a viewer before the
//     owner's phone (the stand-in push service): from each of 8 test alerts, one a second, to its arrival
//     at the phone (target: every one within 10 s).
// Prints the figures and the verdict.
//
//   front_abuse [--binary PATH]
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <latch>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/httpclient.h"
#include "front_util.h"

#ifndef WV_FAKE_PUSH
#define WV_FAKE_PUSH ""  // built without the tests' stand-ins: the push part is skipped
#endif

namespace wv::front {
namespace {

constexpr int kBurst = 180;
constexpr int kRounds = 5;
constexpr auto kProbeEvery = Ms(20);
constexpr double kHealthP99TargetMs = 20;
// In KiB, the unit of the resident size it is compared with: 5 << 10 is 5120 KiB, or 5 MiB.
constexpr long kMemoryTargetKiB = 5 << 10;
constexpr double kAlertTargetSec = 10;

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value because it sorts them. The index is p times the count, rounded down:
// 250 samples at p 0.99 give 247.5, so the element at index 247. The min keeps p = 1 inside the
// vector, and no samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One request from a given source address on a fresh connection, closed afterwards.
std::optional<Answer> requestFrom(const std::string& source, int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::optional<Answer> a;
  // Binding before connecting is what fixes the address the server sees. If any step fails, the
  // answer stays empty and the callers count it as status 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && sendAll(fd, text)) {
    std::string buf;
    a = readAnswer(fd, buf, Ms(30000));
  }
  ::close(fd);
  return a;
}

// Builds the whole request as text, so that requestFrom can send it over a socket it has bound
// itself. An empty cookie means a signed-out request, as for a sign-in; otherwise the session
// cookie and the X-WV header go together.
std::string post(std::string_view path, std::string_view cookie, std::string_view body) {
  std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!cookie.empty()) r += "Cookie: wv_session=" + std::string(cookie) + "\r\nX-WV: 1\r\n";
  return r + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Asks /api/health every kProbeEvery on a fresh connection until stopped; keeps each time taken under
// the phase set last (none: not kept).
class Prober {
 public:
  // The thread starts in the constructor's body, when the members run() uses have all been
  // constructed.
  explicit Prober(int port) : port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  // An early return may skip stop(), and destroying a std::thread that is still joinable ends the
  // program. After stop() the thread is no longer joinable, so it isn't joined twice.
  ~Prober() {
    if (thread_.joinable()) stop();
  }
  void phase(std::string name) {
    std::lock_guard lock(mu_);
    phase_ = std::move(name);
  }
  // Returns a copy made under the lock, so a caller can read it while the probe goes on. Asking
  // for an unknown phase adds an empty entry, which is why this is not const.
  std::vector<double> times(const std::string& phase) {
    std::lock_guard lock(mu_);
    return times_[phase];
  }
  int refused() const { return refused_.load(); }
  // Waits for the request under way, which may take up to its 5-second limit, and for the sleep
  // after it. Call it once: a second join would throw.
  void stop() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    auto next = SteadyClock::now();
    while (!stop_) {
      const auto t0 = SteadyClock::now();
      auto a = request(port_, "GET", "/api/health", {}, {}, Ms(5000));
      const double took = ms(SteadyClock::now() - t0);
      {
        std::lock_guard lock(mu_);
        // The phase is read when the answer is in, so a probe sent just before a change of phase
        // is filed under the new one.
        if (!phase_.empty()) {
          times_[phase_].push_back(took);
          // A failed or timed-out request counts as refused, and its time has been kept above as
          // well, so a hang also shows in the percentiles.
          if (!a || a->status != 200) ++refused_;
        }
      }
      // The schedule advances by fixed steps instead of from the end of the last request. After a
      // probe of 50 ms the next are due at 20 and 40 ms, both past, so they go out at once until
      // the schedule is caught up. A slow answer therefore does not thin out the samples.
      next += kProbeEvery;
      std::this_thread::sleep_until(next);
    }
  }
  int port_;
  std::mutex mu_;
  std::string phase_;
  std::map<std::string, std::vector<double>> times_;
  std::atomic<int> refused_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void printTimes(const char* what, const std::vector<double>& t) {
  std::printf("   health %s: %zu asked, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", what, t.size(), percentile(t, 0.5),
              percentile(t, 0.99), t.empty() ? 0.0 : *std::max_element(t.begin(), t.end()));
}

bool signInBursts(int port, pid_t pid) {
  std::printf("== sign-in bursts: %d at once, each from its own address, %d rounds for one name and %d with "
              "fresh names\n", kBurst, kRounds, kRounds);
  Prober probe(port);
  // The machine's own noise first: the same probe with nothing else asked of the server.
  probe.phase("quiet");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  probe.phase("");
  std::map<int, int> answers;
  std::map<bool, double> cpu;  // the server's CPU seconds during the bursts, by kind
  // Rounds 0 to 4 use the one name and rounds 5 to 9 the fresh ones.
  for (int round = 0; round < 2 * kRounds; ++round) {
    const bool oneName = round < kRounds;
    const double cpu0 = footprint(pid).value_or(Footprint{}).cpuSec;
    // Each client writes an element of its own, so no lock is needed; the elements are read after
    // the threads have been joined.
    std::vector<int> status(kBurst);
    // One more than the clients: this thread holds the last place, so no request leaves before all
    // threads are ready and the phase is set.
    std::latch go(kBurst + 1);
    {
      // The jthreads join at the end of this block, so every status is filled in when it closes.
      std::vector<std::jthread> clients;
      for (int i = 0; i < kBurst; ++i)
        clients.emplace_back([&, i] {
          const std::string from = "127." + std::to_string(round + 1) + "." + std::to_string(i / 200) + "." +
                                   std::to_string(2 + i % 200);
          const std::string name = oneName ? "owner" : "guess" + std::to_string(round) + "x" + std::to_string(i);
          go.arrive_and_wait();
          auto a = requestFrom(from, port, post("/api/auth/login", "", R"({"username":")" + name + R"(","password":"wrong"})"));
          status[i] = a ? a->status : 0;
        });
      probe.phase(oneName ? "one name" : "fresh names");
      go.arrive_and_wait();
    }
    std::this_thread::sleep_for(Ms(500));  // the health check a little after the burst too
    probe.phase("");
    // The difference spans the half second after the burst too, so work the server finishes late
    // is counted.
    cpu[oneName] += footprint(pid).value_or(Footprint{}).cpuSec - cpu0;
    for (int s : status) ++answers[s];
    std::this_thread::sleep_for(Ms(1500));  // the name's back-off clears between rounds
  }
  probe.stop();
  std::printf("   sign-in answers:");
  for (auto [s, n] : answers) std::printf(" %d x%d", s, n);
  std::printf("\n");
  printTimes("with nothing else", probe.times("quiet"));
  printTimes("during bursts for one name", probe.times("one name"));
  printTimes("during bursts of fresh names", probe.times("fresh names"));
  auto t = probe.times("one name");
  const auto fresh = probe.times("fresh names");
  t.insert(t.end(), fresh.begin(), fresh.end());
  printTimes("during all bursts", t);
  std::printf("   health answers other than 200: %d\n", probe.refused());
  std::printf("   the server's CPU time a burst (with its health checks): one name %.0f ms, fresh names %.0f ms\n",
              cpu[true] * 1000 / kRounds, cpu[false] * 1000 / kRounds);
  // Judged on the bursts of both kinds together; the quiet phase is printed for comparison and
  // doesn't count. A 0 among the answers is a sign-in that got no answer at all, which fails the
  // run whatever the health times were.
  const bool ok = percentile(t, 0.99) < kHealthP99TargetMs && probe.refused() == 0 && !answers.contains(0);
  std::printf("   %s: p99 under %.0f ms and none refused\n", ok ? "PASS" : "FAIL", kHealthP99TargetMs);
  return ok;
}

bool subscriptionFlood(int port, pid_t pid, const std::string& viewer, const std::string& origin,
                       const nlohmann::json& keys) {
  std::printf("== subscription posts: 300 of a megabyte, 300 well-formed, one viewer\n");
  const long before = footprint(pid).value_or(Footprint{}).rssKiB;
  std::map<int, int> large, small;
  // 1,048,576 bytes, so the JSON around it takes each body a little over one MiB.
  const std::string padding(1 << 20, 'x');
  for (int i = 0; i < 300; ++i) {
    std::string body = R"({"subscription":{"endpoint":")" + origin + "/push/big" + std::to_string(i) +
                       R"(","junk":")" + padding + R"("}})";
    auto a = requestFrom("127.0.0.1", port, post("/api/push/subscribe", viewer, body));
    ++large[a ? a->status : 0];
  }
  for (int i = 0; i < 300; ++i) {
    // Each endpoint differs, so the posts ask for 300 separate subscriptions, while the keys are
    // shared.
    nlohmann::json sub = {{"subscription", {{"endpoint", origin + "/push/" + std::to_string(i)}, {"keys", keys}}},
                          {"name", "phone"}};
    auto a = requestFrom("127.0.0.1", port, post("/api/push/subscribe", viewer, sub.dump()));
    ++small[a ? a->status : 0];
  }
  const long after = footprint(pid).value_or(Footprint{}).rssKiB;
  std::printf("   a megabyte each:");
  for (auto [s, n] : large) std::printf(" %d x%d", s, n);
  std::printf("\n   well-formed:");
  for (auto [s, n] : small) std::printf(" %d x%d", s, n);
  std::printf("\n   resident memory %ld KiB before, %ld KiB after (%+ld KiB)\n", before, after, after - before);
  // A status that did not occur reads as 0 from the map. The 4 taken and 296 turned away add up to
  // the 300 posts, so no other answer fits. Memory that shrank passes too.
  const bool ok = after - before < kMemoryTargetKiB && large[413] == 300 && small[200] == 4 && small[409] == 296;
  std::printf("   %s: all large ones 413, 4 taken, the rest 409, memory within %ld MiB\n", ok ? "PASS" : "FAIL",
              kMemoryTargetKiB >> 10);
  return ok;
}

// The stand-in push service (tests/fakes/fake_push), started with its certificate in `caFile`.
class PushService {
 public:
  // Blocks until the service prints its first line, a JSON object with its two ports, for at most
  // 20 seconds. Without that line both ports stay 0, which run() takes as a failed start.
  explicit PushService(const std::string& caFile) {
    ChildSpec spec;
    spec.program = WV_FAKE_PUSH;
    spec.args = {"-ca", caFile};
    // Called while the waiter thread reads the output, hence the lock shared with the loop below.
    // Later lines are dropped.
    spec.onLine = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      if (line_.empty()) line_ = line;
    };
    if (auto c = Child::start(spec)) {
      child_.emplace(std::move(*c));
      waiter_ = std::jthread([this] { child_->wait(Ctx()); });  // reads its output as it comes
    }
    for (auto until = SteadyClock::now() + std::chrono::seconds(20); SteadyClock::now() < until;) {
      {
        std::lock_guard lock(mu_);
        if (!line_.empty()) {
          auto j = nlohmann::json::parse(line_, nullptr, false);
          https_ = j.value("https", 0);
          control_ = j.value("control", 0);
          break;
        }
      }
      std::this_thread::sleep_for(Ms(10));
    }
  }
  // Stopping the child comes first because it lets the waiter's wait() return; joining first would
  // wait on a process that is still running.
  ~PushService() {
    if (child_) child_->stop();
    if (waiter_.joinable()) waiter_.join();
  }
  int https() const { return https_; }
  // Speaks plain HTTP to the control port. A failed request gives a null JSON value, and a body
  // that doesn't parse gives a discarded one, without throwing.
  nlohmann::json call(const std::string& method, const std::string& path) {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(control_) + path;
    auto res = HttpClient().Do(Ctx(), req);
    return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  }

 private:
  std::mutex mu_;
  std::string line_;
  int https_ = 0, control_ = 0;
  std::optional<Child> child_;
  std::jthread waiter_;
};

bool hangingEndpoints(int port, const std::string& owner, PushService& push) {
  std::printf("== six push endpoints that never answer beside the owner's phone: 8 test alerts, one a second\n");
  SilentPeer silent;
  const std::string hanging = "https://127.0.0.1:" + std::to_string(silent.port()) + "/push/";
  int taken = 0;
  // Two sign-ins with three endpoints each make the six, numbered 0 to 5. Three stays below the 4
  // that subscriptionFlood expects one session to keep.
  for (int signIn = 0; signIn < 2; ++signIn) {
    auto in = request(port, "POST", "/api/auth/login", R"({"username":"vic","password":"secret1"})");
    const std::string vic = in ? sessionOf(*in) : "";
    for (int i = 0; i < 3; ++i) {
      nlohmann::json sub = {{"subscription",
                             {{"endpoint", hanging + std::to_string(signIn * 3 + i)},
                              {"keys", push.call("POST", "/subscribe")["keys"]}}}};
      auto a = request(port, "POST", "/api/push/subscribe", sub.dump(), vic);
      taken += a && a->status == 200;
    }
  }
  nlohmann::json phone = push.call("POST", "/subscribe");
  nlohmann::json sub = {{"subscription", {{"endpoint", phone["endpoint"]}, {"keys", phone["keys"]}}}};
  auto a = request(port, "POST", "/api/push/subscribe", sub.dump(), owner);
  if (taken != 6 || !a || a->status != 200) {
    std::printf("   FAIL: the subscriptions were not taken\n");
    return false;
  }
  const std::string id = phone["id"].get<std::string>();
  // Counts all alerts the phone has taken so far, matched by its id and a 201 status, so the
  // number grows from one alert to the next.
  auto arrived = [&] {
    int n = 0;
    for (const auto& r : push.call("GET", "/received"))
      n += r.value("id", "") == id && r.value("status", 0) == 201;
    return n;
  };
  std::vector<double> took;
  // Alert i has arrived once the total passes i: the first waits for a count of 1, the eighth for
  // 8. The wait ends after 60 seconds, and such a time fails the target.
  for (int i = 0; i < 8; ++i) {
    const auto t0 = SteadyClock::now();
    (void)request(port, "POST", "/api/settings/test-notify",
                  R"({"id":"app","kind":"app","name":"Phones, tablets and computers","enabled":true})", owner);
    while (arrived() <= i && SteadyClock::now() - t0 < std::chrono::seconds(60)) std::this_thread::sleep_for(Ms(10));
    took.push_back(ms(SteadyClock::now() - t0) / 1000);
    // Paced from the moment the alert was asked for, so one that took longer than a second is
    // followed by the next at once.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
  }
  std::printf("   alert to phone, seconds:");
  for (double t : took) std::printf(" %.2f", t);
  std::printf("\n   connections the silent endpoints took: %d, closed by the server: %d\n", silent.taken(), silent.closed());
  // The exact count also fails a run in which an alert reached the phone twice.
  const bool ok = *std::max_element(took.begin(), took.end()) < kAlertTargetSec && arrived() == 8;
  std::printf("   %s: every alert at the phone within %.0f s\n", ok ? "PASS" : "FAIL", kAlertTargetSec);
  return ok;
}

int run(const std::string& binary) {
  const std::vector<int> all = allowedCores();
  // Two cores go to the server and at least one must be left for the clients. Too few is a skip
  // with exit code 0, not a failure.
  if (all.size() < 3) {
    std::printf("front_abuse: skipped: needs at least 3 usable cores, this machine gives %zu\n", all.size());
    return 0;
  }
  // The server on two cores, the clients (and the push service) on the others.
  const std::vector<int> cores(all.begin(), all.begin() + 2);
  // Done before any thread or child starts, because on Linux they inherit the affinity of the
  // thread that creates them.
  pinTo({all.begin() + 2, all.end()});
  std::printf("front_abuse: the server on cores %s; load average now: ", coreList(cores).c_str());
  // The shell command writes to the same output by itself, so the buffered text must go out first
  // to stay in front of its figures.
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");

  const std::string dir = tempFolder("wv-abuse");
  const std::string ca = dir + "/ca.pem";
  if (std::string_view(WV_FAKE_PUSH).empty()) {
    std::printf("FAIL: built without the stand-in push service (configure with the tests)\n");
    return 1;
  }
  // Started before the server, which is given the path of this certificate file in its
  // environment.
  PushService push(ca);
  if (push.https() == 0) {
    std::printf("FAIL: the stand-in push service did not start\n");
    return 1;
  }
  Wardvale server(cores, binary, {{"WV_TEST_CA", ca}});
  const int port = server.waitPort();
  if (port == 0) {
    std::printf("FAIL: the server did not start: %s\n", server.exitText().c_str());
    return 1;
  }
  const std::string owner = setupOwner(port, "owner", "secret1");
  const std::string viewer = addViewer(port, owner, "vic", "secret1");
  if (owner.empty() || viewer.empty()) {
    std::printf("FAIL: no owner or viewer\n");
    return 1;
  }
  bool ok = signInBursts(port, server.pid());
  // The call stands before "&& ok", so this part runs and prints its figures even when an earlier
  // one failed.
  ok = subscriptionFlood(port, server.pid(), viewer, "https://127.0.0.1:" + std::to_string(push.https()),
                         push.call("POST", "/subscribe")["keys"]) && ok;
  ok = hangingEndpoints(port, owner, push) && ok;
  std::filesystem::remove_all(dir);
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace wv::front

int main(int argc, char** argv) {
  std::string binary = WV_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A --binary without a path after it falls through to the usage message and exit code 2; 1 is
    // kept for a failed run.
    if (a == "--binary" && i + 1 < argc) {
      binary = argv[++i];
    } else {
      std::fprintf(stderr, "usage: front_abuse [--binary PATH]\n");
      return 2;
    }
  }
  return wv::front::run(binary);
}
