// Identities as other subsystems read them: one recognised in an event, the stored entry of one, and
// the people settings.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace wv {

struct User;  // core/users.h

// Whether the user may use People, Cars & Animals (the people gate's rule): their "people" flag when
// it is set, else being an administrator.
bool peopleAllowed(const User* u);

// One subject recognised in an event: an element of the event's data key "who", a list in the order in
// which the subjects were recognised. People recognition writes it; the refinement and the deep look
// rewrite it in the same form.
struct whoRef {
  int64_t ID = 0;      // the identity
  std::string Name;    // the identity's name when the list was written
  std::string Kind;    // the subject's label: "person", "vehicle" or "animal"
  bool New = false;    // the observation made the identity
  int64_t SID = 0;     // the sighting the observation stored (or folded into)
  std::string Alert;   // the identity's alert choice at the time: "always", "never" or ""
  bool Family = false;  // the identity is marked as family
  bool Unus = false;    // the sighting was outside the identity's routine

  static constexpr auto jsonFields() {
    using R = whoRef;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("kind", &R::Kind),
                        json::field("new", &R::New, o), json::field("sid", &R::SID),
                        json::field("alert", &R::Alert, o), json::field("family", &R::Family, o),
                        json::field("unusual", &R::Unus, o));
  }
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

// The cached entry of an identity, as other subsystems read it (its measurements stay with matching).
struct PeopleEntry {
  std::string Name;
  std::string Sub;     // a finer kind, such as an animal's species
  bool Named = false;  // the owner has named it
  std::string Kind;    // "person", "vehicle" or "animal"
  std::string Alert;   // "always", "never" or ""
  bool Family = false;
};

}  // namespace wv
