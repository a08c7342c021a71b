// Single values of a settings record, for the units that read no more than one or two of them: they
// take the record from the registry's Settings() without compiling the whole of it (core/settings.h), so they
// are not rebuilt each time it grows. Values are copies; the record need not outlive the call. Where
// several values must agree, read them all from one snapshot.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wv {

class Registry;  // core/registry.h
struct Settings;

std::string siteName(const Settings& s);     // siteName
std::string zoneSetting(const Settings& s);  // timezone
std::string clockSetting(const Settings& s); // clock
int sessionDays(const Settings& s);          // sessionDays
std::string homeURL(const Settings& s);      // access.homeUrl
std::string awayURL(const Settings& s);      // access.awayUrl
std::string publicURL(const Settings& s);    // publicUrl
std::string modeSetting(const Settings& s);  // mode

// The house modes, the one list the server accepts and the browser offers (from the state snapshot),
// in the browser's order; "disarmed" is shown as Off.
inline constexpr std::string_view kHouseModes[] = {"home", "away", "night", "vacation", "disarmed"};
inline bool isHouseMode(std::string_view mode) {
  return std::find(std::begin(kHouseModes), std::end(kHouseModes), mode) != std::end(kHouseModes);
}
std::string storagePath(const Settings& s);  // storage.path
int continuousDays(const Settings& s);       // storage.continuousDays
int eventDays(const Settings& s);            // storage.eventDays
int segmentSec(const Settings& s);           // storage.segmentSec
int viewDays(const Settings& s);             // storage.viewDays
double maxGB(const Settings& s);             // storage.maxGB
double minFreePercent(const Settings& s);    // storage.minFreePercent
std::string hwAccel(const Settings& s);      // performance.hwaccel
int maxFFmpeg(const Settings& s);            // performance.maxFFmpeg
int gifPreSec(const Settings& s);            // performance.gifPreSec
int snapWidth(const Settings& s);            // performance.snapWidth
bool noKeepWarm(const Settings& s);          // performance.noKeepWarm
bool exposeRTSP(const Settings& s);          // restream.exposeRtsp
std::string mqttTopicPrefix(const Settings& s);  // mqtt.topicPrefix

// Saves the current settings with one change (the registry's SaveSettings, under its write lock from
// the read to the store), for the units that change no more.
Status saveSiteName(Registry& reg, std::string name);  // siteName
Status saveMode(Registry& reg, std::string mode);      // mode
// The footage plan: days kept, days of playback copies, and no size limit (storage.maxGB 0).
Status saveFootagePlan(Registry& reg, int continuousDays, int viewDays);

}  // namespace wv
