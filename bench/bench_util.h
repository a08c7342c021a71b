// What the server benchmarks share: the real server (App::Run) on a fresh temporary folder, serving
// HTTP on a free loopback port.
#pragma once

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "base/ctx.h"
#include "base/heap.h"
#include "base/log.h"

namespace wv {

class BenchServer {
 public:
  // configure may change the configuration before the App opens; prepare may set the App up before it
  // serves. Returns once the web port is known (read from the log line that announces it).
  explicit BenchServer(const std::function<void(Config&)>& configure = {},
                       const std::function<void(App&)>& prepare = {}) {
    tuneHeap();  // as the server runs
    std::string tmpl = (std::filesystem::temp_directory_path() / "wv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    setLogSink([this](std::string_view line) {
      static const std::regex kPort("web UI on http://127\\.0\\.0\\.1:([0-9]+)");
      std::match_results<std::string_view::const_iterator> m;
      if (std::regex_search(line.begin(), line.end(), m, kPort)) {
        std::lock_guard lock(mu_);
        port = std::stoi(m[1].str());
        cv_.notify_all();
      }
    });
    Config cfg;
    cfg.DataDir = dir + "/data";
    cfg.MediaDir = dir + "/media";
    cfg.Bind = "127.0.0.1";
    cfg.Port = 0;
    if (configure) configure(cfg);
    app = std::move(*App::New(cfg));
    if (prepare) prepare(*app);
    run_ = std::jthread([this] { (void)app->Run(ctx_); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return port != 0; });
  }
  ~BenchServer() {
    ctx_.cancel();
    run_.join();
    app.reset();
    setLogSink({});
    std::filesystem::remove_all(dir);
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  std::string dir;
  std::unique_ptr<App> app;
  int port = 0;  // the web port

 private:
  Ctx ctx_ = withCancel(Ctx());
  std::jthread run_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// A fresh App on a new temporary folder, its log silenced, for benchmarks that time handlers in the
// process without a server. The folder goes with it.
struct BenchApp {
  explicit BenchApp(TimeSource& time = systemTime()) {
    tuneHeap();  // as the server runs
    setLogSink([](std::string_view) {});
    std::string tmpl = (std::filesystem::temp_directory_path() / "wv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    Config cfg;
    cfg.DataDir = dir + "/data";
    cfg.MediaDir = dir + "/media";
    cfg.Bind = "127.0.0.1";
    cfg.Port = 0;
    app = std::move(*App::New(cfg, time));
  }
  ~BenchApp() {
    app.reset();
    std::filesystem::remove_all(dir);
    setLogSink({});
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;

  std::string dir;
  std::unique_ptr<App> app;
};

}  // namespace wv
