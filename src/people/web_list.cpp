// Placeholder until its helper writes it.
#include "net/api.h"
#include "people/web.h"
namespace wv {
void hPeopleList(const PeopleWeb&, Route& r) { writeErr(r.res, 501, "not built"); }
}  // namespace wv
