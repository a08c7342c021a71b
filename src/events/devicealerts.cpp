#include "events/devicealerts.h"

#include <initializer_list>

#include "base/clock.h"
#include "base/hash.h"
#include "base/text.h"
#include "core/app.h"
#include "core/db.h"
#include "core/sessions.h"

namespace wv {

std::string pushDeviceID(std::string_view endpoint) { return "p-" + sha256Hex(endpoint).substr(0, 16); }

std::string alertCategory(std::string_view kind, std::string_view label) {
  const std::string l = lowerASCII(label);
  auto is = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
      if (l == w) return true;
    return false;
  };
  if (kind == "sound") return "sound";
  if (kind == "visit") return "visit";
  if (kind == "doorbell" || l == "doorbell") return "doorbell";
  if (is({"person", "face", "visitor"})) return "person";
  if (is({"vehicle", "car"})) return "vehicle";
  if (is({"animal", "dog", "cat", "bird", "horse"})) return "animal";
  if (l == "package") return "package";
  if (kind == "motion" || l == "motion") return "motion";
  return "other";
}

bool validClock(std::string_view text) {
  // Only the exact form survives a parse and a print: "7:00" and "24:00" do not.
  if (text.size() != 5 || text[2] != ':') return false;
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (!digit(0) || !digit(1) || !digit(3) || !digit(4)) return false;
  int h = (text[0] - '0') * 10 + (text[1] - '0');
  int m = (text[3] - '0') * 10 + (text[4] - '0');
  return h < 24 && m < 60;
}

bool inWindow(std::string_view hhmm, std::string_view from, std::string_view to) {
  if (from.empty() || to.empty() || from == to) return false;
  if (from < to) return from <= hhmm && hhmm < to;
  return hhmm >= from || hhmm < to;
}

std::set<std::string> liveDeviceIDs(App& app) {
  std::set<std::string> out;
  if (auto hashes = app.db().query<std::string>("SELECT token FROM sessions WHERE expires > ?", nowMs()))
    for (const std::string& h : *hashes) out.insert(sessionDeviceID(h));
  if (auto endpoints = app.db().query<std::string>("SELECT endpoint FROM push_subs"))
    for (const std::string& e : *endpoints) out.insert(pushDeviceID(e));
  return out;
}

}  // namespace wv
