// What one web push costs the server: target under 1 ms of CPU per push.
//
//   PushSeal           the crypto of one push alone: a fresh P-256 key, the agreement, HKDF and AES-GCM
//                      over a 300-byte payload, the VAPID token taken from its per-audience cache.
//   WebPushAll/subs:50 one notification to 50 push subscriptions through webPushAll against the
//                      stand-in push service (another process, on loopback, over HTTPS): the reads of
//                      the subscriptions and users, the signed picture link, the payload, the sealing
//                      and the TLS request on the kept-alive connection. The CPU counted is this
//                      thread's only (curl runs on it; the stand-in is another process).
// "cpu_per_push" (seconds of this thread's CPU per push, "u" = microseconds) is the figure to hold
// against the target.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/wire_events.h"
#include "base/base64.h"
#include "base/ctx.h"
#include "base/httpclient.h"
#include "base/process.h"
#include "core/settings.h"
#include "events/notify.h"
#include "events/webpush.h"
#include "json_value.h"
#include "store/db.h"

namespace {

using namespace wv;

constexpr int kSubs = 50;
const std::string kPayload =
    R"j({"title":"Person on Drive → Gate (Front)","body":"08:00:00 · Drive, Gate","image":"/api/events/123456/)j"
    R"j(snapshot.jpg?exp=1800604800&sig=0123456789abcdef0123456789abcdef","url":"/#/events/123456","tag":"cam-front",)j"
    R"j("id":"0123456789abcdef","priority":"normal","eventId":123456,"ask":null})j";

void PushSeal(benchmark::State& state) {
  auto keys = makeVAPIDKeys();
  // A subscriber's key: any P-256 point will do.
  auto other = makeVAPIDKeys();
  const std::string ua = *base64Decode(other->Public, Base64::rawURL);
  const std::string auth(16, 'a');
  VapidSigner signer;
  for (auto _ : state) {
    auto body = encryptPush(kPayload, ua, auth);
    auto jwt = signer.token(keys->Public, keys->Private, "https://push.example", "mailto:a@b.c", 1'800'000'000);
    benchmark::DoNotOptimize(body);
    benchmark::DoNotOptimize(jwt);
  }
  state.counters["cpu_per_push"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(PushSeal)->Unit(benchmark::kMicrosecond);

// Every device takes the notification.
class AllDevices : public Notifier {
 public:
  using Notifier::Notifier;

 protected:
  std::optional<Notification> shape(alertPlan&, std::string_view, const User*, const Notification& n) override {
    return n;
  }
};

// The stand-in push service, started once.
struct PushService {
  std::string ca = (std::filesystem::temp_directory_path() / ("wv-bench-push-" + std::to_string(::getpid()) + ".pem")).string();
  std::mutex mu;
  std::condition_variable cv;
  std::string line;
  std::optional<Child> child;
  std::jthread waiter;  // reads the child's output
  Json ports;

  PushService() {
    ChildSpec spec;
    spec.program = WV_FAKE_PUSH;
    spec.args = {"-ca", ca};
    spec.onLine = [&](std::string_view l) {
      std::lock_guard lock(mu);
      if (line.empty()) line = l;
      cv.notify_all();
    };
    auto c = Child::start(spec);
    if (!c) return;
    child.emplace(std::move(*c));
    waiter = std::jthread([this] { child->wait(Ctx()); });
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return !line.empty(); });
    ports = Json::parse(line);
  }
  ~PushService() {
    if (child) child->stop();
    if (waiter.joinable()) waiter.join();
    std::filesystem::remove(ca);
  }
  Json subscribe() {
    HttpClient c;
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(ports["control"].integer()) + "/subscribe";
    auto res = c.Do(Ctx(), req);
    return res ? Json::parse(res->body) : Json();
  }
};

void WebPushAll(benchmark::State& state) {
  PushService push;
  if (!push.ports.isObject()) {
    state.SkipWithError("the stand-in push service did not start");
    return;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "wv-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  {
    Config cfg;
    cfg.DataDir = dir + "/data";
    cfg.MediaDir = dir + "/media";
    auto app = std::move(*App::New(cfg));
    auto n = std::make_unique<AllDevices>(wv::eventServices(*app));
    n->http().caFile = push.ca;
    Notifier& notifier = *n;
    app->notify = std::move(n);
    for (int i = 0; i < state.range(0); ++i) {
      Json sub = push.subscribe();
      (void)app->db().exec("INSERT INTO push_subs(endpoint,user_id,data,name,created,session) VALUES(?,?,?,?,?,?)",
                           sub["endpoint"].str(), "u1", sub.dump(), "phone", int64_t{1}, "");
    }
    Notification note{.ID = "0123456789abcdef", .Title = "Person on Drive → Gate (Front)",
                      .Body = "08:00:00 · Drive, Gate", .Camera = "front", .EventID = 123456,
                      .Image = "/api/events/123456/snapshot.jpg", .URL = "/#/events/123456", .Priority = "normal"};
    for (auto _ : state) {
      if (!notifier.webPushAll(note)) state.SkipWithError("webPushAll failed");
    }
    state.counters["cpu_per_push"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    app.reset();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(WebPushAll)->ArgName("subs")->Arg(kSubs)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
