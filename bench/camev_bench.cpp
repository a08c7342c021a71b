// The camera-side watchers under a household's load: 32 cameras watched by the real camera-event
// manager of a real application (16 ONVIF pull-point subscriptions on fake-onvif, 16 Reolink state polls
// every 500 ms on fake-reolink), with detections coming and going, for a bounded time (60 s after the
// first minute unless told otherwise).
//
// It reports what the server process itself spends (user and system CPU from getrusage; the fake cameras
// are processes of their own and are not counted) as a share of one core, and its resident memory from
// /proc every 5 s, over the minute that follows the first. Verdict: CPU under 2 % of one core, and
// memory flat over that window (it grows by less than 1 MiB).
//
//   camev_bench [--seconds N] [--warmup N] [--onvif N] [--reolink N]   (the last two: camera counts)
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/httpclient.h"
#include "base/outbound.h"
#include "base/process.h"
#include "core/camera.h"
#include "events/events.h"
#include "smarthome/devices.h"
#include "streams/camev.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

int kOnvif = 16;
int kReolink = 16;
constexpr double kCPUTargetPercent = 2;
constexpr long kFlatKiB = 1024;

std::atomic<long> triggers{0}, presses{0};

struct CountingEvents : EventManager {
  void Trigger(EventIn) override { ++triggers; }
};
struct CountingDevices : DeviceManager {
  void CameraButton(std::string_view, std::string_view) override { ++presses; }
};

// A fake camera program, started with its arguments; `ports` gets its first output line (the ports
// it listens on, as JSON).
struct Fake {
  Fake(std::string program, std::vector<std::string> args) {
    ChildSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.grace = Duration::zero();
    spec.onLine = [this](std::string_view line) {
      std::lock_guard lock(mu);
      if (first.empty()) first = line;
    };
    auto c = Child::start(spec);
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().message().c_str());
      std::exit(2);
    }
    child = std::make_unique<Child>(std::move(*c));
    waiter = std::thread([this] { child->wait(stop); });
  }
  ~Fake() {
    stop.cancel();
    waiter.join();
  }
  // The number after "key": in the first line, waiting for it up to 20 s.
  int port(const std::string& key) {
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::lock_guard lock(mu);
      auto at = first.find("\"" + key + "\":");
      if (at != std::string::npos) return std::atoi(first.c_str() + at + key.size() + 3);
    }
    std::fprintf(stderr, "a fake camera did not start\n");
    std::exit(2);
  }

  std::mutex mu;
  std::string first;
  Ctx stop = withCancel(Ctx());
  std::unique_ptr<Child> child;
  std::thread waiter;
};

void post(int port, const std::string& target) {
  HttpClient c;
  c.timeout = 5s;
  (void)c.Post(Ctx(), "http://127.0.0.1:" + std::to_string(port) + target, "text/plain", "");
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Camera watchedCamera(const std::string& id, const std::string& brand, int port) {
  Camera c;
  c.ID = id;
  c.Name = id;
  c.Enabled = true;
  c.Brand = brand;
  c.Host = "127.0.0.1";
  c.HTTPPort = port;
  c.Username = "admin";
  c.Password = "secret";
  c.MainURL = "rtsp://127.0.0.1:554/" + id;
  applyCameraDefaults(c);
  c.Detect.Source = "camera";
  c.Detect.CameraPollMs = 500;
  return c;
}

int run(int seconds, int warmup) {
  setOutboundMode(OutboundMode::loopback);
  const std::string dir = (std::filesystem::temp_directory_path() / "wv-camev-bench").string();
  std::filesystem::remove_all(dir);
  Config cfg;
  cfg.DataDir = dir + "/data";
  cfg.MediaDir = dir + "/media";
  auto made = App::New(cfg);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 2;
  }
  std::unique_ptr<App> app = std::move(*made);
  app->events = std::make_unique<CountingEvents>();
  app->devices = std::make_unique<CountingDevices>();

  Fake onvif(WV_FAKE_ONVIF, {"-user", "admin", "-password", "secret"});
  Fake reolink(WV_FAKE_REOLINK, {"-password", "secret"});
  const int onvifPort = onvif.port("port"), onvifControl = onvif.port("control");
  const int reolinkPort = reolink.port("http"), reolinkControl = reolink.port("control");

  std::vector<Camera> cams;
  for (int i = 0; i < kOnvif; ++i) cams.push_back(watchedCamera("onvif" + std::to_string(i), "onvif", onvifPort));
  for (int i = 0; i < kReolink; ++i)
    cams.push_back(watchedCamera("reolink" + std::to_string(i), "reolink", reolinkPort));
  app->camev->Sync(cams);

  auto watching = [&] {
    int n = 0;
    for (const auto& [id, st] : app->camev->Status()) n += st.OK;
    return n;
  };
  for (auto until = Clock::now() + 30s; watching() < kOnvif + kReolink && Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  if (watching() < kOnvif + kReolink) {
    std::fprintf(stderr, "only %d of %d cameras are watched\n", watching(), kOnvif + kReolink);
    return 2;
  }

  // Detections come and go: every 2 s a motion notification for one ONVIF camera (on, then off), and
  // the Reolink cameras alternate between motion with a person and nothing.
  std::atomic<bool> done{false};
  std::thread driver([&] {
    for (int n = 0; !done; ++n) {
      post(onvifControl, std::string("/notify?topic=tns1:RuleEngine/CellMotionDetector/Motion&data.IsMotion=") +
                             (n % 2 ? "false" : "true"));
      post(reolinkControl, n % 4 < 2 ? "/alarm?md=1&people=1" : "/alarm?md=0&people=0");
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  const long triggers0 = triggers;
  std::vector<long> rss = {rssKiB()};
  std::printf("watching %d cameras; measuring %d s after a %d s warm-up\n", kOnvif + kReolink, seconds, warmup);
  for (int s = 5; s <= seconds; s += 5) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    rss.push_back(rssKiB());
    std::printf("  %3d s  rss %6ld KiB\n", s, rss.back());
    std::fflush(stdout);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpuPercent = (cpuSeconds() - cpu0) / wall * 100;
  const long grew = rss.back() - rss.front();
  const int still = watching();
  done = true;
  driver.join();
  app->camev->StopAll();
  app.reset();
  std::filesystem::remove_all(dir);

  std::printf("cpu %.2f %% of one core (target under %.0f %%)\n", cpuPercent, kCPUTargetPercent);
  std::printf("rss %ld KiB at the start of the window, %ld KiB at its end (%+ld KiB; flat: under %ld KiB)\n",
              rss.front(), rss.back(), grew, kFlatKiB);
  std::printf("%ld detections triggered, %d of %d cameras still watched\n", triggers - triggers0, still,
              kOnvif + kReolink);
  const bool ok = cpuPercent < kCPUTargetPercent && grew < kFlatKiB && still == kOnvif + kReolink;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace wv

int main(int argc, char** argv) {
  int seconds = 60, warmup = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--warmup") warmup = std::atoi(argv[i + 1]);
    else if (a == "--onvif") wv::kOnvif = std::atoi(argv[i + 1]);
    else if (a == "--reolink") wv::kReolink = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: camev_bench [--seconds N] [--warmup N] [--onvif N] [--reolink N]\n");
      return 2;
    }
  }
  return wv::run(std::max(seconds, 5), std::max(warmup, 0));
}
