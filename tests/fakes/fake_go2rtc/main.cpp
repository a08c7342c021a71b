// fake-go2rtc: a stand-in for the go2rtc streaming engine in tests. Started the way the server starts
// the real one ("fake-go2rtc -config go2rtc.yaml"), it answers the engine's HTTP API on api.listen and
// serves real RTSP test streams on rtsp.listen, both on 127.0.0.1 only. See README.md.
#include <gst/gst.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "api.h"
#include "engine.h"
#include "live.h"
#include "net/http.h"
#include "rtsp.h"

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer (make tsan) the stand-in still runs GStreamer, which is not built with it and
// whose own locking the sanitizer cannot see: its reports would be about that library, not about the
// server under test, and would stop the stand-in midway.
extern "C" const char* __tsan_default_options() { return "report_bugs=0"; }
#endif

using namespace wv;
using namespace wv::fake;

namespace {

[[noreturn]] void die(std::string_view module, const std::string& msg) {
  logAt(Level::error, module, msg);
  std::_Exit(1);
}

// Where tests find the ports and the process: fake-go2rtc.json beside the configuration, written
// whole under a temporary name and renamed, so a reader never sees half of it.
void writePorts(const std::string& configPath, int api, int rtsp, int control) {
  std::filesystem::path dir = std::filesystem::path(configPath).parent_path();
  std::filesystem::path file = dir / "fake-go2rtc.json";
  std::filesystem::path tmp = dir / fmt::format(".fake-go2rtc.json.{}", ::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << fmt::format("{{\"pid\":{},\"api\":{},\"rtsp\":{},\"control\":{}}}\n", ::getpid(), api, rtsp, control);
    if (!out) die("fake", fmt::format("write {}: failed", tmp.string()));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) die("fake", fmt::format("rename {}: {}", file.string(), ec.message()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = "go2rtc.yaml";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "-config" || a == "--config" || a == "-c") && i + 1 < argc) {
      configPath = argv[++i];
    } else if (a == "-version" || a == "--version" || a == "-v") {
      const char* v = std::getenv("WV_FAKE_GO2RTC_VERSION");
      std::printf("go2rtc version %s (fake) linux/amd64\n", v && *v ? v : std::string(kNewestVersion).c_str());
      return 0;
    }
  }
  const char* envVersion = std::getenv("WV_FAKE_GO2RTC_VERSION");
  std::string version = envVersion && *envVersion ? envVersion : std::string(kNewestVersion);

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  logAt(Level::info, "", fmt::format("go2rtc platform=linux/amd64 revision=fake version={}", version));
  auto cfg = loadConfig(configPath);
  if (!cfg) die("config", cfg.error().message());
  setLogLevel(cfg->logLevel);
  logAt(Level::info, "", fmt::format("config path={}", configPath));

  auto apiPort = listenPort(cfg->apiListen);
  if (!apiPort) die("api", apiPort.error().message());
  auto rtspPort = listenPort(cfg->rtspListen);
  if (!rtspPort) die("rtsp", rtspPort.error().message());

  gst_init(nullptr, nullptr);
  checkElements();
  Engine engine(*cfg, version);

  RtspServer rtsp(engine);
  if (auto st = rtsp.start(*rtspPort); !st) die("rtsp", st.error().message());
  engine.setChangeListener([&rtsp] { rtsp.sync(); });
  engine.setRtspPort(rtsp.port());
  logAt(Level::info, "rtsp", fmt::format("listen addr=127.0.0.1:{}", rtsp.port()));

  HttpServer api(fmt::format("127.0.0.1:{}", *apiPort), apiHandler(engine));
  if (auto st = api.start(); !st) die("api", st.error().message());
  logAt(Level::info, "api", fmt::format("listen addr=127.0.0.1:{}", api.port()));

  int controlPort = 0;
  if (const char* c = std::getenv("WV_FAKE_GO2RTC_CONTROL"); c && *c) {
    auto p = listenPort(std::string_view(c).find(':') == std::string_view::npos ? fmt::format(":{}", c) : c);
    if (!p) die("fake", p.error().message());
    controlPort = *p;
  }
  HttpServer control(fmt::format("127.0.0.1:{}", controlPort), controlHandler(engine, [](int code) {
                        removeLiveRoot();
                        std::_Exit(code);
                      }));
  if (auto st = control.start(); !st) die("fake", st.error().message());
  logAt(Level::info, "fake", fmt::format("control listen addr=127.0.0.1:{}", control.port()));

  std::thread apiThread([&api] {
    if (auto st = api.serve(); !st) die("api", st.error().message());
  });
  std::thread controlThread([&control] {
    if (auto st = control.serve(); !st) die("fake", st.error().message());
  });
  writePorts(configPath, api.port(), rtsp.port(), control.port());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  logAt(Level::info, "", fmt::format("exit signal={}", sig == SIGINT ? "interrupt" : "terminated"));
  // The live readers' ffmpeg processes die with this process (the runner sees to that); their
  // folders are ours to remove.
  removeLiveRoot();
  std::_Exit(0);
}
