// The AI usage table: per AI account, the calls under way, the last success and the last failure since
// the process started (the AI status reads it). Kept in memory only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wv {

class TimeSource;

// One account's usage since start.
struct aiUse {
  int busy = 0;         // calls under way now
  int64_t last = 0;     // Unix ms: end of the last successful call
  std::string lastErr;  // the last failure's text (its first 200 bytes and "…"); emptied by a success
  int64_t errAt = 0;    // Unix ms: end of the last failed call
  int64_t limitAt = 0;  // Unix ms: end of the last failure that read as a usage limit or missing credit
  int calls = 0;        // calls ended since start
};

// A failure that reads as a reached usage limit, and one that reads as an account without credit;
// matched anywhere in the text, without regard to case.
const std::regex& limitWords();
const std::regex& creditWords();
bool isLimitText(std::string_view text);
bool isCreditText(std::string_view text);

// Ends one noted call: with its error, or with none on success.
using aiFinish = std::function<void(const std::optional<Error>& err)>;

// Marks the account busy and gives the operation that records the call's end. An empty id notes
// nothing. Times are read from `time` (the machine's clocks when null).
aiFinish noteAIStart(std::string_view id, const TimeSource* time = nullptr);

// A copy of the table: account id to its usage.
std::map<std::string, aiUse> aiUses();
// A copy of one account's usage; all zero when it has none.
aiUse aiUseOf(std::string_view id);

}  // namespace wv
