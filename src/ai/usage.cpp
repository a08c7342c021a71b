/*
 * Counts AI calls per account in one process-wide map guarded by usesMu. noteAIStart raises the
 * account's busy count and returns a closure, which must be run once when the call ends, or the
 * account stays busy. The closure records the outcome under the same lock. aiUses and aiUseOf
 * return copies, so readers hold no reference into the table once the lock is released.
 */
#include "ai/usage.h"

#include <memory>
#include <mutex>

#include "base/clock.h"

namespace wv {
namespace {

constexpr std::size_t kUseErrMax = 200;

std::mutex usesMu;
std::map<std::string, aiUse>& usesTable() {
  static std::map<std::string, aiUse> table;
  return table;
}

bool searchText(const std::regex& re, std::string_view text) {
  return std::regex_search(text.begin(), text.end(), re);
}

}  // namespace

const std::regex& limitWords() {
  static const std::regex re(
      R"(usage limit|rate.?limit|limit reached|hit your limit|quota|too many requests|\b429\b|resource.?exhausted|limit will reset|out of (extra )?usage)",
      std::regex::icase | std::regex::optimize);
  return re;
}

// Some texts match both patterns: "insufficient_quota" also contains "quota", so isLimitText is
// true for it as well.
const std::regex& creditWords() {
  static const std::regex re(
      R"(insufficient_quota|credit balance|billing|exceeded your current quota|payment required|\b402\b)",
      std::regex::icase | std::regex::optimize);
  return re;
}

bool isLimitText(std::string_view text) { return searchText(limitWords(), text); }
bool isCreditText(std::string_view text) { return searchText(creditWords(), text); }

aiFinish noteAIStart(std::string_view id, const TimeSource* time) {
  if (id.empty()) return [](const std::optional<Error>&) {};
  {
    std::lock_guard lock(usesMu);
    ++usesTable()[std::string(id)].busy;
  }
  const TimeSource* clock = time ? time : &systemTime();
  // The closure owns its copy of the id but only points at the clock, so a TimeSource passed in
  // must outlive it.
  return [key = std::string(id), clock](const std::optional<Error>& err) {
    std::string text;
    bool limited = false;
    if (err) {
      const std::string& m = err->message();
      text = m.size() > kUseErrMax ? m.substr(0, kUseErrMax) + "…" : m;
      limited = isLimitText(m) || isCreditText(m);  // matched outside the lock: a regex is slow
    }
    const int64_t now = clock->wallMs();
    std::lock_guard lock(usesMu);
    aiUse& u = usesTable()[key];
    if (u.busy > 0) --u.busy;
    ++u.calls;
    if (!err) {
      // A success leaves errAt and limitAt as they were, so the time of the last failure stays
      // readable.
      u.last = now;
      u.lastErr.clear();
      return;
    }
    u.lastErr = std::move(text);
    u.errAt = now;
    if (limited) u.limitAt = now;
  };
}

std::map<std::string, aiUse> aiUses() {
  std::lock_guard lock(usesMu);
  return usesTable();
}

aiUse aiUseOf(std::string_view id) {
  std::lock_guard lock(usesMu);
  const auto& t = usesTable();
  // Uses find rather than operator[], so asking about an unknown account adds no row.
  auto it = t.find(std::string(id));
  return it == t.end() ? aiUse{} : it->second;
}

}  // namespace wv
