// The user record as stored (documents of kind "user"), the user as browsers see it, and the one rule
// for which cameras a user may see. Lookups, saving and the password rules live with the user routes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace wv {

// A user as the server knows it, password hash included. It has no JSON form of its own: the store
// reads and writes it as a UserDoc, and every answer is made from PublicUser or a smaller view, so no
// encoder of a user can carry the hash to a browser.
struct User {
  std::string ID;        // 12 lower-case hex digits
  std::string Username;  // unique without regard to letter case
  std::string Hash;      // bcrypt; empty for a user who signs in only through the account service
  std::string Role;      // "admin"; anything else has viewer rights
  std::vector<std::string> Cameras;  // camera ids the user may see; empty: all. Never stored as null
  int64_t Created = 0;               // Unix ms of the first save
  std::optional<bool> People;        // absent: admins may use the people pages, others may not
  std::string AccountEmail;          // trimmed, lower case
};
static_assert(!json::Record<User>, "a User goes to JSON only as a UserDoc (the store) or a PublicUser");

// The stored document of a user, with the keys documents have always had. For the store alone.
struct UserDoc : User {
  static constexpr auto jsonFields() {
    using R = User;
    return json::fields(json::field("id", &R::ID),
                        json::field("username", &R::Username),
                        json::field("hash", &R::Hash, json::omitEmpty),
                        json::field("role", &R::Role),
                        json::field("cameras", &R::Cameras),
                        json::field("created", &R::Created),
                        json::field("people", &R::People, json::omitEmpty),
                        json::field("accountEmail", &R::AccountEmail, json::omitEmpty));
  }
};

// A user as browsers see it: the stored record without the hash.
struct PublicUser {
  std::string ID;
  std::string Username;
  std::string Role;
  std::vector<std::string> Cameras;
  int64_t Created = 0;
  std::optional<bool> People;
  std::string AccountEmail;

  static PublicUser of(const User& u) {
    return {u.ID, u.Username, u.Role, u.Cameras, u.Created, u.People, u.AccountEmail};
  }

  static constexpr auto jsonFields() {
    using R = PublicUser;
    return json::fields(json::field("id", &R::ID),
                        json::field("username", &R::Username),
                        json::field("role", &R::Role),
                        json::field("cameras", &R::Cameras),
                        json::field("created", &R::Created),
                        json::field("people", &R::People, json::omitEmpty),
                        json::field("accountEmail", &R::AccountEmail, json::omitEmpty));
  }
};

class CoreHost;  // core/host.h
class Router;

// ---- Lookups: nothing about users is cached, each reads the store ----

// Whether any user exists (one query of the store).
bool hasUsers(CoreHost& host);
// The same without a query once a user is known to exist, for the hot path (the check of a first
// setup before its body is read). The answer is kept right by the saves and deletions of this area;
// while no user exists each call asks the store.
bool usersExist(CoreHost& host);
std::optional<User> userByID(CoreHost& host, std::string_view id);
// The first user (in the store's listing order) whose name equals name without regard to letter case.
std::optional<User> userByName(CoreHost& host, std::string_view name);
// The first user whose account e-mail equals the trimmed, lower-cased email; none for an empty one.
std::optional<User> userByAccount(CoreHost& host, std::string_view email);

// Checks and stores the user (given an id and a creation time when new); password may be empty.
// The error's message is meant for the user; a busy bcrypt pool gives Errc::busy.
Status SaveUser(CoreHost& host, User& u, std::string_view password);
// Sets the password of the first administrator, creating "admin" when there is none.
Status resetAdminPassword(CoreHost& host, std::string_view password);
// Whether password matches the user's bcrypt hash; costs the same when there is no such user. Runs on
// the bcrypt pool; its only error is a busy pool (Errc::busy).
Result<bool> checkPassword(CoreHost& host, const User* u, std::string_view password);
// The rules for adding users while the account service is known (success at once otherwise).
Status checkNewUser(CoreHost& host, User& u, std::string_view password, const User* stored);
// A user name that no user has yet, made from a display name or else the e-mail.
std::string freeUsername(CoreHost& host, std::string_view displayName, std::string_view email);

// GET /api/users, POST /api/users, PUT /api/users/{id}, DELETE /api/users/{id}, POST /api/auth/password.
void routesUsers(Router& r, CoreHost& host);

// Whether the user may see the camera: nobody without a user; an admin always; a user with an empty
// camera list every camera; otherwise the cameras of the list, ids compared without regard to ASCII
// letter case.
inline bool userCanSee(const User* user, std::string_view cameraID) {
  if (!user) return false;
  if (user->Role == "admin" || user->Cameras.empty()) return true;
  return std::any_of(user->Cameras.begin(), user->Cameras.end(),
                     [&](const std::string& id) { return equalFoldASCII(id, cameraID); });
}

WV_JSON_EXTERN(UserDoc);
WV_JSON_EXTERN(PublicUser);

}  // namespace wv
