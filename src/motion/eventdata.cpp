#include "motion/eventdata.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "events/event.h"
#include "motion/services.h"
#include "store/db.h"

namespace wv {

namespace {

bool lettersOnly(const std::string& key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

void setEventData(const MotionServices& app, int64_t id, const std::map<std::string, json::Raw>& data) {
  if (id <= 0 || data.empty()) return;
  // The keys go into the statement's text, so only the shape every writer uses is let through.
  for (const auto& [key, value] : data) {
    if (!lettersOnly(key)) {
      logf("event data: refused the key {:?} for event {}: keys are letters only", key, id);
      return;
    }
  }
  // One statement: json_set with a path per key. The values travel as one bound JSON list (each
  // value written as JSON, text that is not JSON as null), element i for key i.
  std::string sql = "UPDATE events SET data=json_set(CASE WHEN json_valid(data) THEN data ELSE '{}' END";
  std::vector<json::Raw> values;
  values.reserve(data.size());
  for (const auto& [key, value] : data) {
    sql += fmt::format(",'$.{}',json(?1->'$[{}]')", key, values.size());
    values.push_back(value);
  }
  sql += ") WHERE id=?2";
  (void)app.db().exec(sql, json::encode(values), id);  // the event's data stays as it was on an error
  if (app.patchOpenEvent) app.patchOpenEvent(id, data, "", false, "");
}

}  // namespace wv
