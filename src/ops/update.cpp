#include "ops/update.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "core/config.h"
#include "core/settings.h"
#include "net/api.h"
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

struct updateStatus {
  std::string Current;
  std::optional<Release> Latest;
  bool Available = false;
  int64_t LastCheck = 0;
  std::string Error, Busy;
  bool Auto = false, Off = false, Stats = false;
  std::string Feed;
  bool Docker = false;

  static constexpr auto jsonFields() {
    using R = updateStatus;
    return json::fields(json::field("current", &R::Current), json::field("latest", &R::Latest),
                        json::field("available", &R::Available), json::field("lastCheck", &R::LastCheck),
                        json::field("error", &R::Error), json::field("busy", &R::Busy), json::field("auto", &R::Auto),
                        json::field("off", &R::Off), json::field("stats", &R::Stats), json::field("feed", &R::Feed),
                        json::field("docker", &R::Docker));
  }
};

struct updateAsk {
  bool Install = false;
  static constexpr auto jsonFields() { return json::fields(json::field("install", &updateAsk::Install)); }
};

struct appBuild {
  std::string Version;
  int64_t VersionCode = 0;
  std::string URL, SHA256;
  int64_t Size = 0;
  std::string Notes;

  static constexpr auto jsonFields() {
    using R = appBuild;
    return json::fields(json::field("version", &R::Version), json::field("versionCode", &R::VersionCode),
                        json::field("url", &R::URL), json::field("sha256", &R::SHA256), json::field("size", &R::Size),
                        json::field("notes", &R::Notes));
  }
};

constexpr auto kUpdateTaskLimit = std::chrono::minutes(40);

}  // namespace

void hAppLatest(const UpdateServices& s, Request& req, Response& res) {
  const std::string platform = req.queryValue("platform");
  if (platform != "android" && platform != "windows") return writeErr(res, 400, "unknown platform");
  const std::string key = platform == "android" ? "android" : "windows-app";
  const std::string file = platform == "android" ? "Wardvale.apk" : "Wardvale.exe";
  const std::string dir = s.downloadsDir ? s.downloadsDir() : std::string();
  std::string raw, sig;
  // The folder may be shared with other programs, and the apps trust the digest handed to them: the
  // list is used only while its signature still holds.
  if (dir.empty() || !readWholeFile(dir + "/latest.json", raw, 1u << 20) ||
      !readWholeFile(dir + "/latest.json.sig", sig, 1u << 20))
    return writeErr(res, 404, "no release information");
  auto sigBytes = base64Decode(trimSpaceASCII(sig));
  if (!sigBytes || !verifyEd25519(s.releaseKey, *sigBytes, raw)) return writeErr(res, 404, "no release information");
  Release rel;
  if (!json::decode(raw, rel)) rel = Release{};
  auto it = rel.Files.find(key);
  struct stat sb {};
  if (it == rel.Files.end() || ::stat((dir + "/" + file).c_str(), &sb) != 0)
    return writeErr(res, 404, "no build for this platform");
  writeJSON(res, 200,
            appBuild{.Version = it->second.Version, .VersionCode = it->second.VersionCode, .URL = "/downloads/" + file,
                     .SHA256 = it->second.SHA256, .Size = it->second.Size, .Notes = rel.Notes});
}

void hUpdateStatus(const UpdateServices& s, Request&, Response& res) {
  UpdateView v = s.state->view();
  auto set = s.settings ? s.settings() : nullptr;
  updateStatus out{.Current = s.version, .Latest = v.latest, .LastCheck = v.lastCheck, .Error = v.error,
                   .Busy = v.busy, .Feed = feedOf(s), .Docker = s.container};
  out.Available = v.latest && semverLess(s.version, v.latest->Version);
  if (set) {
    out.Auto = !set->Updates.NoAuto;
    out.Off = set->Updates.Off;
    out.Stats = !set->Updates.NoStats;
  }
  writeJSON(res, 200, out);
}

void hUpdateAction(const UpdateServices& s, Request& req, Response& res) {
  updateAsk ask;
  if (!readJSON(req, ask)) ask = {};  // a missing or unreadable body asks for no install
  // The check outlives the request: its result shows through the status route.
  const bool install = ask.Install;
  if (s.spawn)
    s.spawn([s, install](const Ctx& ctx) { (void)CheckForUpdate(withTimeout(ctx, kUpdateTaskLimit), s, install); });
  writeJSONText(res, 200, R"({"ok":true})");
}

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
