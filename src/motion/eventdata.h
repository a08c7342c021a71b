// Merging keys into an event's JSON data: the one way every area writes its keys ("box", "mfeat",
// "mbox", "crop", "judge", "owner", ...) into an event.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace wv {

struct MotionServices;

// Sets each key of the table in the event's data (replacing or adding it, keeping the other keys; data
// that is not valid JSON is first replaced by an empty object), in its row and, while the event is
// still open, in the open-event table. Keys are the fixed names of their writers and must be made of
// letters only: a table with any other key is refused with a logged error and nothing is written. Does
// nothing for an id of 0 or less or an empty table; a database error is not reported.
void setEventData(const MotionServices& app, int64_t id, const std::map<std::string, json::Raw>& data);

}  // namespace wv
