// Placeholder until its helper writes it.
#include "net/api.h"
#include "people/web.h"
namespace wv {
void hPeopleOne(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
void hPeopleSightings(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
void hPeoplePhoto(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
void hSightingPic(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
void hSightingPlate(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
void hPeoplePatch(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
void hPeopleMerge(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
void hPeopleDelete(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
void hSightingSplit(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
void hSightingDelete(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
void hSuggestionAnswer(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
}  // namespace wv
