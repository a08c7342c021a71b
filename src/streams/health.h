// Camera health: for every camera, what the stream engine, the recorders, the camera-side event
// watchers and the motion detector know of it, and the end of its newest footage. And the offline
// watch, which tells the owner, the rules and open pages when a camera's recorder has failed for more
// than three minutes, and again when it records once more.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "base/ctx.h"
#include "base/json.h"

namespace wv {

struct StreamsServices;  // streams/services.h

// Per camera id of the camera list, the camera's health report (a JSON object). Never fails: what a
// manager cannot tell is left out, and footage that cannot be read counts as none.
std::map<std::string, json::Raw> cameraHealth(StreamsServices& svc);

// The offline watch: one tick every 60 s (the first 60 s after the start) until ctx ends.
void offlineWatch(StreamsServices& svc, const Ctx& ctx);

// One tick of the watch at `now` (Unix ms, the recorders' clock). `offline` holds the recorder keys
// reported offline and is brought up to date: a recorder failing for more than three minutes is
// reported once, reported back once it records again, and forgotten when it no longer exists, so a
// later failure is reported again.
void offlineTick(StreamsServices& svc, std::set<std::string>& offline, int64_t now);

// For tests: the watch's wait for its next tick (false: ctx ended). An empty function restores
// sleepCtx.
void setOfflineWait(std::function<bool(const Ctx&, Duration)> wait);

}  // namespace wv
