// The people routes: the reads behind the gate, the admin's changes, the settings, and the two exports,
// which stream while they are built and so run as long-lived answers.
#include "people/people.h"
#include "people/web.h"

namespace wv {

// Binds each people URL and method to a free handler function, with the role it needs and its
// limits. Every handler gets the same shared PeopleWeb, and reads its path values by placeholder
// name, so renaming {id} or {sid} here breaks the pathID lookups there.
void routesPeople(Router& r, std::shared_ptr<const PeopleWeb> w) {
  const RouteOptions small{.bodyLimit = kSmallBody};
  const RouteOptions download{.bodyLimit = kSmallBody, .longLived = true};
  auto on = [&](std::string_view pattern, std::string_view role, void (*h)(const PeopleWeb&, Route&),
                const RouteOptions& opts) {
    // Copies the shared pointer and the function pointer: the handler runs after this function has
    // returned, when references to its locals would dangle.
    r.route(pattern, role, [w, h](Route& rt) { h(*w, rt); }, opts);
  };
  on("GET /api/people", "user", hPeopleList, small);
  on("GET /api/people/{id}", "user", hPeopleOne, small);
  on("GET /api/people/{id}/sightings", "user", hPeopleSightings, small);
  on("GET /api/people/{id}/photo.jpg", "user", hPeoplePhoto, small);
  on("GET /api/people/{id}/export.zip", "user", hPeopleZip, download);
  // Same handler as the line above, but this path carries no {id}.
  on("GET /api/people-export.zip", "user", hPeopleZip, download);
  on("GET /api/people-sightings/{sid}/picture.jpg", "user", hSightingPic, small);
  on("GET /api/people-sightings/{sid}/plate.jpg", "user", hSightingPlate, small);
  on("PATCH /api/people/{id}", "admin", hPeoplePatch, small);
  on("POST /api/people/{id}/merge", "admin", hPeopleMerge, small);
  on("DELETE /api/people/{id}", "admin", hPeopleDelete, small);
  on("POST /api/people-sightings/{sid}/split", "admin", hSightingSplit, small);
  on("DELETE /api/people-sightings/{sid}", "admin", hSightingDelete, small);
  // Here {id} is the suggestion's id, handed to Answer or AnswerNames, not an identity's.
  on("POST /api/people-suggestions/{id}", "admin", hSuggestionAnswer, small);
  routesPeopleTrain(r, w);
  // The settings handlers skip the peopleUser gate, so they answer while the feature is off.
  on("GET /api/people-settings", "admin", hPeopleSettings, small);
  on("PUT /api/people-settings", "admin", hPeopleSettingsPut, small);
  on("POST /api/people-delete-all", "admin", hPeopleDeleteAll, small);
}

}  // namespace wv
