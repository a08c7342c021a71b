// The process-wide logger: plain lower-case lines on standard error, each with the local date and time in
// front ("2026/12/14 13:05:09 start: migration 8: ..."). Secrets never reach it: links pass through their
// masking and tokens are not logged at all.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace wv {

void logLine(std::string_view msg);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// The date and time prefix of a log line for a Unix time in seconds, in the local time zone.
std::string logStamp(long long unixSeconds);

// Tests capture log lines (without the prefix) by installing a sink; an empty function restores stderr.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace wv
