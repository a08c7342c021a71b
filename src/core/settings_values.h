// Single values of a settings record, for the units that read no more than one or two of them: they
// take the record from App::Settings() without compiling the whole of it (core/settings.h), so they
// are not rebuilt each time it grows. Values are copies; the record need not outlive the call.
#pragma once

#include <string>

namespace wv {

struct Settings;

std::string siteName(const Settings& s);     // siteName
std::string zoneSetting(const Settings& s);  // timezone
std::string clockSetting(const Settings& s); // clock
int sessionDays(const Settings& s);          // sessionDays
std::string homeURL(const Settings& s);      // access.homeUrl
std::string awayURL(const Settings& s);      // access.awayUrl
std::string publicURL(const Settings& s);    // publicUrl
std::string storagePath(const Settings& s);  // storage.path
int continuousDays(const Settings& s);       // storage.continuousDays
int eventDays(const Settings& s);            // storage.eventDays
int segmentSec(const Settings& s);           // storage.segmentSec
std::string hwAccel(const Settings& s);      // performance.hwaccel
int maxFFmpeg(const Settings& s);            // performance.maxFFmpeg
int gifPreSec(const Settings& s);            // performance.gifPreSec
bool noKeepWarm(const Settings& s);          // performance.noKeepWarm
bool exposeRTSP(const Settings& s);          // restream.exposeRtsp

}  // namespace wv
