#include "core/users.h"

#include "core/app.h"

namespace wv {

// Replaced by the user accounts.
Status App::ResetAdminPassword(std::string_view) { return fail("user accounts are not available in this build"); }

}  // namespace wv
