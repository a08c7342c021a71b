#include "ops/update.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "core/config.h"
#include "net/http.h"

extern char** environ;

namespace wv {

namespace {

// This process's command-line arguments after the program name, as the kernel holds them.
std::vector<std::string> ownArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, pos, end - pos);
    pos = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Starts path with args and this process's environment, standard output and standard error, and
// does not wait for it: the new server outlives this process. Standard input is /dev/null, no other
// descriptor of this process is passed on, and the child starts with default signal handling and
// nothing blocked, whatever this process has set up for itself.
Status spawnDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argStrings;
  argStrings.reserve(args.size() + 1);
  argStrings.push_back(path);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  rc = rc ? rc : posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  rc = rc ? rc : posix_spawnattr_setsigmask(&attr, &none);
  rc = rc ? rc : posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(sysErrorText(rc));
  return {};
}

void notAvailablePlural(Response& res, std::string_view what) {
  notAvailableYet(res, std::string(what) + " are not available yet");
}

}  // namespace

void hAppLatest(Request&, Response& res) { notAvailablePlural(res, "app downloads"); }
void hUpdateStatus(Request&, Response& res) { notAvailablePlural(res, "updates"); }
void hUpdateAction(Request&, Response& res) { notAvailablePlural(res, "updates"); }

void restartSelf(const Ctx& ctx, std::string path, std::mutex& mu, std::string& updatedBin,
                 BoundedQueue<std::string>& stopReq) {
  if (!sleepCtx(ctx, kRestartDelay)) return;
  // restartSelf is the only writer of the stop request and of the updated program's path; the lock
  // keeps its room check and its push together.
  std::lock_guard lock(mu);
  if (stopReq.size() >= stopReq.capacity()) return;  // a stop is already pending
  updatedBin = std::move(path);
  (void)stopReq.tryPush("update");
}

void startUpdated(const Config& cfg, const std::string& updatedBin) {
  if (cfg.InDocker) return;
  if (const char* inv = std::getenv("INVOCATION_ID"); inv && *inv) return;
  if (updatedBin.empty()) return;
  const std::vector<std::string> args = ownArgs();
  for (const std::string& path : {updatedBin, updatedBin + ".old"}) {
    auto st = spawnDetached(path, args);
    if (st) return;
    logf("restart with {}: {}", path, st.error());
  }
}

}  // namespace wv
