// Updates: the signed release list and its checks, the companion apps' files, self-update and the
// restart into a newly installed server program. Other subsystems read the list the updater holds
// through ops/release.h.
//
// The restart goes in three steps: restartSelf records the new program's path and asks the server to
// stop with the reason "update"; the server stops in its usual order and closes the database; then
// startUpdated starts the new program with the same arguments and environment, unless a container or
// a service manager is there to restart the server itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/json.h"
#include "base/sync.h"
#include "ops/release.h"

namespace wv {

struct Config;  // core/config.h
class Request;
class Response;

// ---- Versions and addresses ----

// A version's major, minor and patch numbers: white space trimmed, one leading "v" dropped, split at
// "." into at most three parts (the third keeps further dots), each part stripped of non-digits at
// both ends; a part that is then not a whole number, or missing, counts as 0.
std::tuple<int64_t, int64_t, int64_t> splitVer(std::string_view v);
// Whether version a is older than b.
bool semverLess(std::string_view a, std::string_view b);
// A file's absolute address: an http(s) reference as it is, else the list's address up to its last
// "/" and the reference without one leading "./".
std::string resolveURL(std::string_view listURL, std::string_view ref);
// The key of this build's server program in a list: "server-", the system and the architecture.
std::string serverBuildKey();
// The system ("linux") and the architecture ("amd64", "arm64") this program was built for.
std::string_view buildOS();
std::string_view buildArch();

// ---- Fetching, checking and downloading ----

// A verified list with the exact bytes of the list and of its signature file.
struct FetchedRelease {
  Release list;
  std::string raw;
  std::string sig;
};

// Fetches the list at url and its signature file (url + ".sig"), checks the Ed25519 signature over the
// list's exact bytes with releaseKey (the 32-byte public key; empty accepts nothing), decodes it and
// refuses it when its "expires" is unreadable or before nowMs.
Result<FetchedRelease> fetchRelease(const Ctx& ctx, std::string_view url, std::string_view releaseKey,
                                    int64_t nowMs);

// Makes sure dest holds the file of the entry (fetched from url unless dest's digest already matches):
// streamed to dest + ".part" while hashed, checked against the entry's size and digest, renamed into
// place. Nothing unchecked is left at dest or at dest + ".part".
Status download(const Ctx& ctx, std::string_view url, const std::string& dest, const ReleaseFile& entry);

// The release signing key: the build's own; under WV_OUTBOUND=loopback, WV_RELEASE_KEY (standard
// base64) when set, for tests. Empty (no list is accepted) when neither gives 32 bytes.
std::string releaseKey();
// The built-in list address of this build; empty for builds that have none (they never call the
// maker's host on their own).
std::string builtinFeed();

// ---- The update state and the checks ----

// What the status route shows.
struct UpdateView {
  std::optional<Release> latest;
  int64_t lastCheck = 0;  // Unix ms of the end of the last fetch
  std::string error;      // of the last failed fetch or server download
  std::string busy;       // "", "checking" or "installing <version>"
};

// The update state of one process: the latest verified list and the last check. Its lock is held only
// for short reads and writes, never across a fetch or a download.
class UpdateState {
 public:
  UpdateView view();
  std::optional<Release> latest();

  // Marks a check as running: false, with the running one's busy text, when one already is.
  bool begin(std::string& busy);
  void setBusy(std::string busy);
  void end();  // not busy any more
  // The end of a fetch: at is its time; a list is kept (and the error cleared), else err is recorded.
  void fetched(int64_t at, std::optional<Release> list, std::string err);
  void failed(std::string err);

 private:
  std::mutex mu_;
  UpdateView v_;
};

// The process's own state, which latestRelease() reads.
UpdateState& processUpdateState();

struct Settings;  // core/settings.h

// What the checks take from the rest of the server.
struct UpdateServices {
  UpdateState* state = nullptr;
  std::function<std::shared_ptr<const Settings>()> settings;
  // Moves the stored list address from used to feed when it is still empty or used (read afresh).
  std::function<Status(const std::string& used, const std::string& feed)> moveFeed;
  // The downloads folder, made in the data folder when there is none; empty when none can be had.
  std::function<std::string()> ensureDownloadsDir;
  // The existing downloads folder, or empty (the app route makes none).
  std::function<std::string()> downloadsDir;
  // Starts restartSelf with the new program's path as a task of its own.
  std::function<void(std::string path)> restart;
  // Runs fn as a background task under the application's context; false when shutting down.
  std::function<bool(std::function<void(const Ctx&)> fn)> spawn;
  std::function<void(std::string_view level, std::string_view area, std::string_view msg)> activity;
  std::string releaseKey;   // 32 raw bytes; empty accepts no list
  std::string builtinFeed;  // the list address when the settings name none
  std::string version;      // the running version
  std::string dataDir;
  bool container = false;
  // The running program's path as the system reports it; the process's own when unset.
  std::function<std::string()> executable;
  TimeSource* time = nullptr;  // the machine's clocks when null
  Duration firstWait = std::chrono::minutes(2);
  Duration period = std::chrono::hours(6);
  Duration testLimit = std::chrono::seconds(30);  // the new program's "-version" run
};

// The list address in use: the settings' feed, else the built-in one.
std::string feedOf(const UpdateServices& s);
// One check: fetch and verify the list, keep it, follow a moved list, bring the app files up to date,
// and with install, install a newer server. "already <busy text>" while another check runs.
Status CheckForUpdate(const Ctx& ctx, const UpdateServices& s, bool install);
// Installs the list's server build beside the running program and starts the restart; fails when it
// did not swap. Runs inside a check.
Status installServer(const Ctx& ctx, const UpdateServices& s, const std::string& listURL, const Release& rel);
// The path the new program goes to: bin/wardvale in the data folder in container mode, else the
// running program's absolute path; empty when it cannot be found.
std::string updateTarget(const UpdateServices& s);
// Two minutes after start, then every six hours: a check unless updates are off, installing unless
// automatic installs are off.
void updateLoop(const Ctx& ctx, const UpdateServices& s);

// GET /api/app/latest: the newest companion app build the downloads folder holds for a platform.
void hAppLatest(const UpdateServices& s, Request& req, Response& res);
// GET /api/update: the update state.
void hUpdateStatus(const UpdateServices& s, Request& req, Response& res);
// POST /api/update: starts a check (installing when asked) as a task of its own and answers at once.
void hUpdateAction(const UpdateServices& s, Request& req, Response& res);

// The pause between a finished install and the stop request, so the check that installed can finish.
inline constexpr Duration kRestartDelay = std::chrono::milliseconds(1500);

// After kRestartDelay, records path in updatedBin and puts "update" into stopReq without waiting, both
// under mu (the application's restartMu, which guards them). A request that finds stopReq full is dropped, and then
// updatedBin is left alone. Nothing happens when ctx ends during the pause (the server is stopping
// anyway). Runs as a task of its own.
void restartSelf(const Ctx& ctx, std::string path, std::mutex& mu, std::string& updatedBin,
                 BoundedQueue<std::string>& stopReq);

// Starts the program at updatedBin with this process's arguments (all but the program name),
// environment, standard output and standard error, without waiting for it; when it cannot be started,
// logs "restart with %s: %v" and tries updatedBin + ".old" the same way. Does nothing in container mode,
// when INVOCATION_ID is set (a service manager restarts the server) or when updatedBin is empty.
// Called after the database has closed, just before the process exits.
void startUpdated(const Config& cfg, const std::string& updatedBin);

}  // namespace wv
