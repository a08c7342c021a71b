// Identities as other subsystems read them: one recognised in an event, the stored entry of one, and
// the people settings.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace wv {

// One identity recognised in an event.
struct whoRef {
  int64_t ID = 0;  // the identity
  std::string Name;
};

// The people settings, document people/settings. The defaults apply only when there is no document.
struct PeopleCfg {
  bool On = false;          // recognition is on
  int ForgetDays = 30;      // unnamed identities seen rarely are forgotten after this many days; 0 never
  bool RoutineAlerts = false;
  bool Decided = false;     // the first-start decision on On has been made
  bool AICheck = false;     // ask an AI about new duplicate suggestions
  int AICheckPerDay = 0;    // 0: the AI-check loop's own default

  static constexpr auto jsonFields() {
    using R = PeopleCfg;
    return json::fields(json::field("on", &R::On),
                        json::field("forgetDays", &R::ForgetDays),
                        json::field("routineAlerts", &R::RoutineAlerts),
                        json::field("decided", &R::Decided),
                        json::field("aiCheck", &R::AICheck),
                        json::field("aiCheckPerDay", &R::AICheckPerDay));
  }
};

// The stored entry of an identity.
struct PeopleEntry {
  std::string Name;
  std::string Sub;     // a finer kind, such as an animal's species
  bool Named = false;  // the owner has named it
};

}  // namespace wv
