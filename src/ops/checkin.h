// The installation's identity and its daily check-in with the account service.
//
// The identity is the document of kind "meta" and id "install": a random install id made once on
// first use and kept for the life of the data folder, beside the account that the owner may have
// linked (written by account linking).
#pragma once

#include <string>
#include <tuple>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "core/account.h"

namespace wv {

class App;

struct InstallMeta {
  std::string ID;       // 32 lower-case hexadecimal digits; made once, never changed
  std::string Account;  // the linked account's token from the account service
  std::string Plan;     // that account's plan as last reported
  std::string Email;    // the linked account's e-mail, lower case

  static constexpr auto jsonFields() {
    using R = InstallMeta;
    return json::fields(json::field("id", &R::ID), json::field("account", &R::Account, json::omitEmpty),
                        json::field("plan", &R::Plan, json::omitEmpty),
                        json::field("email", &R::Email, json::omitEmpty));
  }
};

// The install record, with its id made (16 random bytes) and stored when it has none. Fails when the
// record cannot be read, or when a new id cannot be stored: an id that was never stored would change
// with the next call.
Result<InstallMeta> installInfo(App& app);

// Sets the linked account's fields of the install record (all empty: unlinked), keeping its id.
Status setInstallAccount(App& app, std::string account, std::string plan, std::string email);

// The account service's base address, or "" when none is known. Seam until the release list is built:
// it gives the known address and fetches nothing.
inline std::string hubURL(App& app, const Ctx& ctx) {
  (void)ctx;
  return knownHub(app);
}

// One check-in with the account service. Seam until the check-in is built: it sends nothing.
inline Status checkin(App& app, const Ctx& ctx) {
  (void)app, (void)ctx;
  return fail("the check-in is not available yet");
}

// The daily check-in loop. Seam until the check-in is built: it returns at once, holding no thread.
inline void checkinLoop(App& app, const Ctx& ctx) { (void)app, (void)ctx; }

}  // namespace wv
