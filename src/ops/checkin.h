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

namespace wv {

class DB;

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
Result<InstallMeta> installInfo(DB& db);

// Sets the linked account's fields of the install record (all empty: unlinked), keeping its id.
Status setInstallAccount(DB& db, std::string account, std::string plan, std::string email);

// The account service's base address, or "" when none is known; known is the address known without
// the release list. Seam until the release list is built: it gives the known address and fetches
// nothing.
inline std::string hubURL(const Ctx& ctx, std::string known) {
  (void)ctx;
  return known;
}

// One check-in with the account service. Seam until the check-in is built: it sends nothing.
inline Status checkin(const Ctx& ctx) {
  (void)ctx;
  return fail("the check-in is not available yet");
}

// The daily check-in loop. Seam until the check-in is built: it returns at once, holding no thread.
inline void checkinLoop(const Ctx& ctx) { (void)ctx; }

}  // namespace wv
