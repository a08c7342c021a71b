// Self-update: the update loop and the restart into a newly installed server program. The release list
// the updater holds is read through ops/release.h.
//
// The restart goes in three steps: restartSelf records the new program's path and asks the server to
// stop with the reason "update"; the server stops in its usual order and closes the database; then
// startUpdated starts the new program with the same arguments and environment, unless a container or
// a service manager is there to restart the server itself.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/ctx.h"
#include "base/json.h"
#include "base/sync.h"
#include "ops/release.h"

namespace wv {

struct Config;  // core/config.h
class Request;
class Response;

// The update loop. Seam until the update checks are built: it returns at once, holding no thread.
inline void updateLoop(const Ctx& ctx) { (void)ctx; }

// GET /api/app/latest: the newest companion app build for a platform. Seam until the release list is
// built: it answers 501.
void hAppLatest(Request& req, Response& res);
// GET /api/update: the update state. Seam until updates are built: it answers 501.
void hUpdateStatus(Request& req, Response& res);
// POST /api/update: check for an update, and install it when asked. Seam until updates are built: it
// answers 501.
void hUpdateAction(Request& req, Response& res);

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
