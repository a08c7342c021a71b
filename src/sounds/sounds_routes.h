// The sound and recogniser routes: the sounds page's reply and settings, the reset of what was learned,
// the owner's "Not useful" on a sound event, a sound event's clip, and the recogniser settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/ctx.h"
#include "base/json.h"

namespace date {
class time_zone;
}

namespace wv {

class CameraList;
class DB;
class LocalDetector;
class MediaStore;
class SoundListener;
class TimeSource;
struct Route;

struct SoundsWeb {
  DB& db;
  SoundListener* listener = nullptr;  // none: the application listens to nothing
  LocalDetector* local = nullptr;     // the recogniser client; none: unusable
  const MediaStore* media = nullptr;  // where clips are read (links never followed)
  TimeSource* time = nullptr;         // the machine's clocks when null
  std::function<CameraList()> cameras;                 // in registry order
  std::function<const date::time_zone*()> zone;        // the site's; null: UTC
  std::function<void(int64_t id, const std::map<std::string, json::Raw>& data)> setEventData;
  // Runs fn as a background task under the application's context; false when shutting down.
  std::function<bool(std::function<void(const Ctx&)> fn)> spawn;
};

// The sounds page's reply and the recognisers card's reply, as JSON text.
std::string soundsOut(const SoundsWeb& w, const Ctx& ctx);
std::string recognisersOut(const SoundsWeb& w, const Ctx& ctx);

void hSounds(const SoundsWeb& w, Route& r);
void hSoundsSettings(const SoundsWeb& w, Route& r);
void hSoundsReset(const SoundsWeb& w, Route& r);
void hSoundNotUseful(const SoundsWeb& w, Route& r);
void hSoundClip(const SoundsWeb& w, Route& r);
void hRecognisers(const SoundsWeb& w, Route& r);
void hRecognisersSave(const SoundsWeb& w, Route& r);

// Registers the sound and recogniser routes (the plate picture of a sighting is the people routes').
// The page replies probe the recogniser's models (each description kept 10 minutes by the client).
template <class RouteFn>
void routesRecognisers(RouteFn&& route, std::shared_ptr<const SoundsWeb> web) {
  route("GET /api/sounds", "admin", [web](Route& r) { hSounds(*web, r); }, {.bodyLimit = 0, .longLived = true});
  route("PUT /api/sounds-settings", "admin", [web](Route& r) { hSoundsSettings(*web, r); },
        {.bodyLimit = 64 << 10, .longLived = true});
  route("POST /api/sounds-reset", "admin", [web](Route& r) { hSoundsReset(*web, r); },
        {.bodyLimit = 4 << 10, .longLived = true});
  route("POST /api/sounds/{id}/not-useful", "user", [web](Route& r) { hSoundNotUseful(*web, r); },
        {.bodyLimit = 4 << 10});
  // A clip plays while the listener may seek in it: served with ranges, off the handler slots.
  route("GET /api/events/{id}/sound.wav", "user", [web](Route& r) { hSoundClip(*web, r); },
        {.bodyLimit = 0, .longLived = true});
  route("GET /api/recognisers", "admin", [web](Route& r) { hRecognisers(*web, r); },
        {.bodyLimit = 0, .longLived = true});
  route("PUT /api/recognisers", "admin", [web](Route& r) { hRecognisersSave(*web, r); },
        {.bodyLimit = 4 << 10, .longLived = true});
}

}  // namespace wv
