// The entry point: answers the one-shot commands, or starts the server and runs it until a signal.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/signals.h"
#include "core/config.h"
#include "core/flags.h"
#include "core/tables.h"

namespace {

int resetAdminPassword(const std::string& value) {
  auto env = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  auto pw = wv::readResetPassword(value, env, stdin, stderr);
  if (!pw) {
    wv::logf("reset: {}", pw.error());
    return 1;
  }
  auto app = wv::App::New(wv::LoadConfig());
  if (!app) {
    wv::logf("start: {}", app.error());
    return 1;
  }
  if (auto st = (*app)->ResetAdminPassword(*pw); !st) {
    wv::logf("reset: {}", st.error());
    return 1;
  }
  std::puts("admin password updated");
  return 0;
}

// Every connection, relay, recording and pipe takes a descriptor, and the HTTP server sizes its limits
// from how many there may be: take all the system allows.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur == rl.rlim_max) {
    wv::logf("descriptor limit {}", rl.rlim_cur);
    return;
  }
  rlim_t was = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) == 0) {
    wv::logf("descriptor limit raised from {} to {}", was, rl.rlim_max);
  } else {
    wv::logf("descriptor limit {} (could not raise it to {})", was, rl.rlim_max);
  }
}

int serve() {
  raiseDescriptorLimit();
  auto app = wv::App::New(wv::LoadConfig());
  if (!app) {
    wv::logf("start: {}", app.error());
    return 1;
  }
  wv::SignalContext signals{wv::Ctx()};
  if (auto st = (*app)->Run(signals.ctx()); !st) {
    wv::logf("run: {}", st.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  wv::tuneHeap();
  wv::processTables();  // made once, before anything reads them
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "wardvale";

  wv::FlagParse parsed = wv::parseFlags(args);
  if (parsed.outcome == wv::FlagParse::help) {
    std::fputs(wv::flagUsage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == wv::FlagParse::bad) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), wv::flagUsage(program).c_str());
    return 2;
  }

  const wv::Flags& f = parsed.flags;
  if (f.version) {
    std::puts(WV_VERSION);
    return 0;
  }
  if (f.keeperVersion) {
    std::puts("1");
    return 0;
  }
  if (f.keeper) {
    std::fputs("-keeper is only for the Linux container\n", stderr);
    return 2;
  }
  if (!f.resetAdminPassword.empty()) return resetAdminPassword(f.resetAdminPassword);
  return serve();
}
