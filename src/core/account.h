// Account linking through the maker's account service.
//
// People sign in on the account service's own page in their own browser; the server never sees their
// credentials. It starts a sign-in with /v1/link/start, which gives a secret only the server keeps,
// and then asks /v1/link/poll with that secret whether the sign-in has finished and for which e-mail.
// The browser holds only a link id naming the pending sign-in here. Three things use it: linking the
// install to the owner's account, signing in as the user with that account e-mail, and making the
// first owner at setup.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "core/auth_state.h"

namespace wv {

class CoreHost;  // core/host.h
class Request;
class Router;
struct User;

// The account service's address once one is known; empty when none is. WV_HUB_URL when set, else the
// `hub` of the release list the updater holds when it begins with "https://"; trailing "/" removed.
std::string knownHub(CoreHost& host);

// What the browser gets when a sign-in starts: the link id, the service's page to open, the service's
// code, and the short code its page shows so the person can tell it is this sign-in. Never the secret.
struct LinkStart {
  std::string id;
  std::string url;
  std::string code;
  std::string match;

  static constexpr auto jsonFields() {
    using R = LinkStart;
    return json::fields(json::field("id", &R::id), json::field("url", &R::url), json::field("code", &R::code),
                        json::field("match", &R::match));
  }
};

// The account service's answer to a poll.
struct linkResult {
  std::string Status;  // "waiting", "done", "expired" or another
  std::string Error;
  std::string Email;
  std::string Name;
  std::string Plan;
  std::string Token;

  static constexpr auto jsonFields() {
    using R = linkResult;
    return json::fields(json::field("status", &R::Status), json::field("error", &R::Error),
                        json::field("email", &R::Email),   json::field("name", &R::Name),
                        json::field("plan", &R::Plan),     json::field("token", &R::Token));
  }
};

// A finished or still waiting poll: the pending entry it was for and the service's answer.
struct LinkPoll {
  pendingLink link;
  linkResult answer;
};

// Pending sign-ins older than this are dropped when the next one starts.
inline constexpr int64_t kLinkLifeMs = 16 * 60 * 1000;
// At most this many sign-ins are pending; a start beyond it drops the oldest.
inline constexpr std::size_t kMaxPendingLinks = 1000;

// Starts a sign-in with the account service for purpose "link", "login" or "setup" (sent to the
// service as "login") on behalf of the request's caller, and keeps it pending. userID names the user
// who links; empty for sign-in and setup. The error's message is meant for the user.
Result<LinkStart> startLink(CoreHost& host, Request& req, std::string_view purpose, std::string_view userID);

// Asks the account service how the pending sign-in `id` stands. A sign-in that is not pending, or was
// started for another purpose, has expired. Any answer but "waiting" ends the pending entry; only
// "waiting" and "done" are given back, any other status fails with the service's error text.
Result<LinkPoll> pollLink(CoreHost& host, const Ctx& ctx, std::string_view id, std::string_view purpose);

// Makes the first owner from an account: an administrator named after the account's name (or its
// e-mail) with that account e-mail and no password. Holds the setup lock, so it cannot race a first
// setup with a password.
Result<User> createOwner(CoreHost& host, std::string_view email, std::string_view name);

// GET /api/account, POST /api/account/link, POST /api/account/link/poll, DELETE /api/account,
// POST /api/auth/hub/start, POST /api/auth/hub/poll, POST /api/setup/account/start,
// POST /api/setup/account/poll.
void routesAccount(Router& r, CoreHost& host);

}  // namespace wv
