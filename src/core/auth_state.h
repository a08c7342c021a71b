// The in-memory state of sign-in that lives as long as the application object.
#pragma once

namespace wv {

struct AuthState {};

}  // namespace wv
