#include "core/users.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/random.h"
#include "base/utf8.h"
#include "core/account.h"
#include "core/auth_state.h"
#include "core/host.h"
#include "core/sessions.h"
#include "core/signin.h"
#include "net/api.h"
#include "core/router.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr std::string_view kUserKind = "user";

// ---- UTF-8, white space and letter case ----

// A byte that is not part of a valid UTF-8 sequence decodes to a value above every code point.
constexpr char32_t kBadByte = 0x110000;

struct Rune {
  char32_t c;
  std::size_t len;
};

// The code point at s[i] (strict: no overlong forms, no surrogates, nothing above U+10FFFF).
Rune decodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = b(0);
  const Rune bad{kBadByte + b0, 1};
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (i + len > s.size()) return bad;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return bad;
    c = (c << 6) | (b(k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad;
  return {c, len};
}

// The simple case folds (one code point to one) that the regular runs in foldRune do not give, in
// code point order.
constexpr std::pair<char32_t, char32_t> kFoldTable[] = {
    {0xB5, 0x3BC},    {0x178, 0xFF},    {0x17F, 0x73},    {0x181, 0x253},   {0x182, 0x183},
    {0x184, 0x185},   {0x186, 0x254},   {0x187, 0x188},   {0x189, 0x256},   {0x18A, 0x257},
    {0x18B, 0x18C},   {0x18E, 0x1DD},   {0x18F, 0x259},   {0x190, 0x25B},   {0x191, 0x192},
    {0x193, 0x260},   {0x194, 0x263},   {0x196, 0x269},   {0x197, 0x268},   {0x198, 0x199},
    {0x19C, 0x26F},   {0x19D, 0x272},   {0x19F, 0x275},   {0x1A0, 0x1A1},   {0x1A2, 0x1A3},
    {0x1A4, 0x1A5},   {0x1A6, 0x280},   {0x1A7, 0x1A8},   {0x1A9, 0x283},   {0x1AC, 0x1AD},
    {0x1AE, 0x288},   {0x1AF, 0x1B0},   {0x1B1, 0x28A},   {0x1B2, 0x28B},   {0x1B3, 0x1B4},
    {0x1B5, 0x1B6},   {0x1B7, 0x292},   {0x1B8, 0x1B9},   {0x1BC, 0x1BD},   {0x1C4, 0x1C6},
    {0x1C5, 0x1C6},   {0x1C7, 0x1C9},   {0x1C8, 0x1C9},   {0x1CA, 0x1CC},   {0x1CB, 0x1CC},
    {0x1F1, 0x1F3},   {0x1F2, 0x1F3},   {0x1F4, 0x1F5},   {0x1F6, 0x195},   {0x1F7, 0x1BF},
    {0x220, 0x19E},   {0x23A, 0x2C65},  {0x23B, 0x23C},   {0x23D, 0x19A},   {0x23E, 0x2C66},
    {0x241, 0x242},   {0x243, 0x180},   {0x244, 0x289},   {0x245, 0x28C},   {0x345, 0x3B9},
    {0x370, 0x371},   {0x372, 0x373},   {0x376, 0x377},   {0x37F, 0x3F3},   {0x386, 0x3AC},
    {0x388, 0x3AD},   {0x389, 0x3AE},   {0x38A, 0x3AF},   {0x38C, 0x3CC},   {0x38E, 0x3CD},
    {0x38F, 0x3CE},   {0x3C2, 0x3C3},   {0x3CF, 0x3D7},   {0x3D0, 0x3B2},   {0x3D1, 0x3B8},
    {0x3D5, 0x3C6},   {0x3D6, 0x3C0},   {0x3F0, 0x3BA},   {0x3F1, 0x3C1},   {0x3F4, 0x3B8},
    {0x3F5, 0x3B5},   {0x3F7, 0x3F8},   {0x3F9, 0x3F2},   {0x3FA, 0x3FB},   {0x3FD, 0x37B},
    {0x3FE, 0x37C},   {0x3FF, 0x37D},   {0x4C0, 0x4CF},   {0x1C80, 0x432},  {0x1C81, 0x434},
    {0x1C82, 0x43E},  {0x1C83, 0x441},  {0x1C84, 0x442},  {0x1C85, 0x442},  {0x1C86, 0x44A},
    {0x1C87, 0x463},  {0x1C88, 0xA64B}, {0x1E9B, 0x1E61}, {0x1E9E, 0xDF},   {0x1FB8, 0x1FB0},
    {0x1FB9, 0x1FB1}, {0x1FBA, 0x1F70}, {0x1FBB, 0x1F71}, {0x1FBC, 0x1FB3}, {0x1FBE, 0x3B9},
    {0x1FC8, 0x1F72}, {0x1FC9, 0x1F73}, {0x1FCA, 0x1F74}, {0x1FCB, 0x1F75}, {0x1FCC, 0x1FC3},
    {0x1FD8, 0x1FD0}, {0x1FD9, 0x1FD1}, {0x1FDA, 0x1F76}, {0x1FDB, 0x1F77}, {0x1FE8, 0x1FE0},
    {0x1FE9, 0x1FE1}, {0x1FEA, 0x1F7A}, {0x1FEB, 0x1F7B}, {0x1FEC, 0x1FE5}, {0x1FF8, 0x1F78},
    {0x1FF9, 0x1F79}, {0x1FFA, 0x1F7C}, {0x1FFB, 0x1F7D}, {0x1FFC, 0x1FF3}, {0x2126, 0x3C9},
    {0x212A, 0x6B},   {0x212B, 0xE5}};

// Simple Unicode case folding for Latin-1, Latin Extended-A and -B, Latin Extended Additional, Greek
// and Coptic, Greek Extended, Cyrillic (with Supplement and Extended-C), Armenian, the Kelvin, Ohm and
// Angstrom signs and the full-width Latin capitals. Other scripts are compared as they stand.
char32_t foldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const auto* end = std::end(kFoldTable);
  const auto* it = std::lower_bound(std::begin(kFoldTable), end, c,
                                    [](const auto& entry, char32_t v) { return entry.first < v; });
  if (it != end && it->first == c) return it->second;

  const auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  if ((in(0xC0, 0xDE) && c != 0xD7) || in(0x391, 0x3A1) || in(0x3A3, 0x3AB) || in(0x410, 0x42F) ||
      in(0xFF21, 0xFF3A))
    return c + 0x20;
  if (in(0x400, 0x40F)) return c + 0x50;
  if (in(0x531, 0x556)) return c + 0x30;
  // Runs where each capital (even) comes just before its small letter.
  if (in(0x100, 0x12F) || in(0x132, 0x137) || in(0x14A, 0x177) || in(0x1DE, 0x1EF) || in(0x1F8, 0x21F) ||
      in(0x222, 0x233) || in(0x246, 0x24F) || in(0x3D8, 0x3EF) || in(0x460, 0x481) || in(0x48A, 0x4BF) ||
      in(0x4D0, 0x52F) || in(0x1E00, 0x1E95) || in(0x1EA0, 0x1EFF))
    return c | 1;
  // Runs where the capitals are odd.
  if (in(0x139, 0x148) || in(0x179, 0x17E) || in(0x1CD, 0x1DC) || in(0x4C1, 0x4CE))
    return (c & 1) ? c + 1 : c;
  // Greek Extended: in these rows the capitals sit 8 above their small letters.
  const char32_t row = c & ~char32_t{0xF};
  const char32_t col = c & 0xF;
  if (col >= 8 && (in(0x1F00, 0x1F6F) || in(0x1F80, 0x1FAF))) {
    if ((row == 0x1F10 || row == 0x1F40) && col >= 0xE) return c;  // unassigned
    if (row == 0x1F50 && !(c & 1)) return c;                       // unassigned
    return c - 8;
  }
  return c;
}

// The text as a sequence of folded code points: two texts are equal without regard to letter case
// when their keys are equal. A byte outside valid UTF-8 counts as U+FFFD, as it is stored.
std::u32string foldKey(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    out.push_back(r.c >= kBadByte ? U'\uFFFD' : foldRune(r.c));
    i += r.len;
  }
  return out;
}

// Every run of white space as one blank, none at either end.
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (isUnicodeSpace(r.c)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

// The first n code points of s (a byte outside valid UTF-8 counts as one).
std::string_view firstRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decodeRune(s, i).len;
  return s.substr(0, i);
}

std::string normalEmail(std::string_view email) { return lowerASCII(trimUnicodeSpace(email)); }

// ---- Passwords ----

constexpr std::size_t kMinPasswordBytes = 6;

// A password checked and hashed ahead of the save, so the hashing (tens of milliseconds) runs
// outside the save lock. The error is reported at its place in the save's order of checks.
struct PreparedPassword {
  std::optional<Error> err;
  std::string hash;
};

PreparedPassword preparePassword(CoreHost& host, std::string_view password) {
  PreparedPassword p;
  if (password.empty()) return p;
  if (password.size() < kMinPasswordBytes) {
    p.err = Error("use at least 6 characters for the password");
    return p;
  }
  auto h = host.auth().bcrypt->hash(password);
  if (!h) {
    p.err = h.error();
  } else {
    p.hash = std::move(*h);
  }
  return p;
}

// ---- The store ----

// Every user, in listing order; a store error is passed on.
Result<std::vector<User>> allUsers(CoreHost& host) {
  auto list = host.db().ListDocs<UserDoc>(kUserKind);
  if (list.err) return fail(*list.err);
  return std::vector<User>(std::make_move_iterator(list.docs.begin()), std::make_move_iterator(list.docs.end()));
}

// The first user, in listing order, for which `match` holds; a store error is passed on.
Result<std::optional<User>> findUser(CoreHost& host, const std::function<bool(const User&)>& match) {
  auto list = allUsers(host);
  if (!list) return fail(list.error());
  for (auto& u : *list)
    if (match(u)) return std::optional<User>(std::move(u));
  return std::nullopt;
}

Result<std::optional<User>> findByID(CoreHost& host, std::string_view id) {
  UserDoc u;
  auto got = host.db().GetDoc(kUserKind, id, u);
  if (!got) return fail(got.error());
  if (!*got) return std::nullopt;
  return std::optional<User>(std::move(u));
}

Result<std::optional<User>> findByName(CoreHost& host, std::string_view name) {
  const std::u32string key = foldKey(name);
  return findUser(host, [&](const User& u) { return foldKey(u.Username) == key; });
}

Result<std::optional<User>> findByAccount(CoreHost& host, std::string_view email) {
  const std::string e = normalEmail(email);
  if (e.empty()) return std::nullopt;
  const std::u32string key = foldKey(e);
  return findUser(host,
                  [&](const User& u) { return !u.AccountEmail.empty() && foldKey(u.AccountEmail) == key; });
}

Result<int> countAdmins(CoreHost& host) {
  auto list = allUsers(host);
  if (!list) return fail(list.error());
  auto admin = [](const User& u) { return u.Role == "admin"; };
  return static_cast<int>(std::count_if(list->begin(), list->end(), admin));
}

// The steps of a save after the password was prepared; the caller holds saveMu.
Status saveLocked(CoreHost& host, User& u, std::string_view password, const PreparedPassword& pw) {
  if (trimUnicodeSpace(u.Username).empty()) return fail("enter a username");

  auto same = findByName(host, u.Username);
  if (!same) return fail(same.error());
  if (*same && (*same)->ID != u.ID) return fail("that username is taken");

  if (u.ID.empty()) {
    u.ID = randID(6);
    u.Created = nowMs();
  } else if (password.empty()) {
    // A save without a password keeps the stored one (and never takes one from the record).
    auto stored = findByID(host, u.ID);
    if (!stored) return fail(stored.error());
    if (*stored) u.Hash = (*stored)->Hash;
  }

  if (!password.empty()) {
    if (pw.err) return fail(*pw.err);
    u.Hash = pw.hash;
  }

  u.AccountEmail = normalEmail(u.AccountEmail);
  if (!u.AccountEmail.empty()) {
    auto other = findByAccount(host, u.AccountEmail);
    if (!other) return fail(other.error());
    if (*other && (*other)->ID != u.ID)
      return fail("{} is already used by {}", u.AccountEmail, (*other)->Username);
  }

  if (u.Hash.empty() && u.AccountEmail.empty())
    return fail("set a password, or a Google / Apple / email account they sign in with");

  if (u.Role.empty()) u.Role = "viewer";
  if (auto st = host.db().PutDoc(kUserKind, u.ID, UserDoc{u}); !st) return st;
  return {};
}

// Saves with the password hashed first, outside the lock; `underLock` runs first inside it.
Status saveUser(CoreHost& host, User& u, std::string_view password, const std::function<Status()>& underLock = {}) {
  PreparedPassword pw;
  if (!trimUnicodeSpace(u.Username).empty()) pw = preparePassword(host, password);  // else the save fails first
  // A busy pool ends the save at once: the caller answers that, not a check further down.
  if (pw.err && pw.err->is(Errc::busy)) return fail(*pw.err);
  // User saves and deletions, one at a time: the uniqueness checks and the write form one step.
  const auto lock = host.db().lockDocs(kUserKind);
  if (underLock) {
    if (auto st = underLock(); !st) return st;
  }
  return saveLocked(host, u, password, pw);
}

// ---- Routes ----

// A user as listed: what browsers see, and whether there is a password.
struct UserOut : PublicUser {
  bool HasPassword = false;

  static constexpr auto jsonFields() {
    return json::cat(PublicUser::jsonFields(), json::fields(json::field("hasPassword", &UserOut::HasPassword)));
  }
};

// The body of a user save. A "hash" key is not read: a password hash comes only from a password.
struct UserSaveBody : PublicUser {
  std::string Password;
  bool SignOutOthers = false;

  static constexpr auto jsonFields() {
    using R = UserSaveBody;
    return json::cat(PublicUser::jsonFields(), json::fields(json::field("password", &R::Password),
                                                            json::field("signOutOthers", &R::SignOutOthers)));
  }

  User user() const {
    return User{.ID = ID, .Username = Username, .Role = Role, .Cameras = Cameras, .Created = Created,
                .People = People, .AccountEmail = AccountEmail};
  }
};

struct PasswordChange {
  std::string Current;
  std::string New;
  bool SignOutOthers = false;

  static constexpr auto jsonFields() {
    using R = PasswordChange;
    return json::fields(json::field("current", &R::Current), json::field("new", &R::New),
                        json::field("signOutOthers", &R::SignOutOthers));
  }
};

struct SignedOut {
  bool ok = true;
  int signedOut = 0;

  static constexpr auto jsonFields() {
    return json::fields(json::field("ok", &SignedOut::ok), json::field("signedOut", &SignedOut::signedOut));
  }
};

void hUsersList(CoreHost& host, Route& r) {
  auto list = allUsers(host);
  if (!list) return writeErr(r.res, 500, list.error());
  std::vector<UserOut> out;
  out.reserve(list->size());
  for (const auto& u : *list) out.push_back(UserOut{PublicUser::of(u), !u.Hash.empty()});
  writeJSON(r.res, 200, out);
}

void hUserSave(CoreHost& host, Route& r) {
  UserSaveBody body;
  if (auto st = readJSON(r.req, body); !st) return writeErr(r.res, 400, st.error());
  User u = body.user();
  const std::string id(r.param("id"));

  // Whether the save would leave no admin: checked in its place, and again under the save lock so
  // two demotions at the same moment cannot both pass.
  auto demotesLastAdmin = [&](const User& stored) -> Result<bool> {
    if (stored.Role != "admin" || u.Role == "admin") return false;
    auto n = countAdmins(host);
    if (!n) return fail(n.error());
    return *n < 2;
  };

  std::optional<User> stored;
  if (!id.empty()) {
    u.ID = id;
    auto got = findByID(host, id);
    if (!got) return writeErr(r.res, 500, got.error());
    if (!*got) return writeErr(r.res, 404, "not found");
    stored = std::move(*got);
    u.Created = stored->Created;
    auto last = demotesLastAdmin(*stored);
    if (!last) return writeErr(r.res, 500, last.error());
    if (*last) return writeErr(r.res, 400, "keep at least one admin");
  } else {
    u.ID.clear();
  }

  if (auto st = checkNewUser(host, u, body.Password, stored ? &*stored : nullptr); !st)
    return writeErr(r.res, 400, st.error());

  int status = 400;
  Status saved = saveUser(host, u, body.Password, [&]() -> Status {
    if (!stored) return {};
    auto now = findByID(host, id);
    if (!now) return fail(now.error());
    if (!*now) {
      status = 404;
      return fail("not found");
    }
    auto last = demotesLastAdmin(**now);
    if (!last) return fail(last.error());
    if (*last) return fail("keep at least one admin");
    return {};
  });
  if (!saved) {
    if (saved.error().is(Errc::busy)) return writeBusy(r.res, saved.error());
    return writeErr(r.res, status, saved.error());
  }

  if (body.SignOutOthers && !body.Password.empty() && !id.empty()) {
    const User* me = userOf(r);
    const Session* sess = sessOf(r);
    std::string keep = (me && sess && me->ID == u.ID) ? sess->tokenHash : std::string();
    int n = SignOutOthers(host, u.ID, keep);
    if (n > 0)
      host.db().Activity("info", "login",
                        fmt::format("{}'s password changed: {} other sign-ins ended", u.Username, n));
  }

  writeJSON(r.res, 200, PublicUser::of(u));
}

void hUserDelete(CoreHost& host, Route& r) {
  const std::string id(r.param("id"));
  const User* me = userOf(r);
  if (me && me->ID == id) return writeErr(r.res, 400, "you can't delete yourself");
  {
    const auto lock = host.db().lockDocs(kUserKind);
    // Store errors are ignored: the answer is the same whether or not there was such a user.
    (void)host.db().tx([&](Tx& t) -> Status {
      if (auto st = t.exec("DELETE FROM docs WHERE kind=? AND id=?", kUserKind, id); !st) return st;
      if (auto st = t.exec("DELETE FROM sessions WHERE user_id=?", id); !st) return st;
      return t.exec("DELETE FROM push_subs WHERE user_id=?", id);
    });
  }
  host.pruneAlertDevices();
  writeOK(r.res);
}

void hChangePassword(CoreHost& host, Route& r) {
  PasswordChange body;
  if (auto st = readJSON(r.req, body); !st) return writeErr(r.res, 400, st.error());
  const User* caller = userOf(r);
  std::optional<User> me = caller ? userByID(host, caller->ID) : std::nullopt;

  // The check of the current password is a guess at that user's password like any sign-in, so it goes
  // through the same throttle of the name (the caller is signed in already: the client's own limit,
  // which everyone behind the same address shares, stays with sign-in).
  LoginAttempt attempt(host);
  if (Duration wait = attempt.name(me ? me->Username : caller ? caller->Username : std::string());
      wait > Duration::zero())
    return writeNameWait(r.res, wait);

  auto right = checkPassword(host, me ? &*me : nullptr, body.Current);
  if (!right) return writeBusy(r.res, right.error());
  if (!*right) {
    attempt.failed();
    return writeErr(r.res, 400, "current password is wrong");
  }
  attempt.ok();

  if (auto st = SaveUser(host, *me, body.New); !st)
    return st.error().is(Errc::busy) ? writeBusy(r.res, st.error()) : writeErr(r.res, 400, st.error());
  SignedOut out;
  if (body.SignOutOthers) {
    const Session* sess = sessOf(r);
    out.signedOut = SignOutOthers(host, me->ID, sess ? sess->tokenHash : std::string());
  }
  writeJSON(r.res, 200, out);
}

}  // namespace

// ---- Lookups ----

bool hasUsers(CoreHost& host) {
  auto any = host.db().queryOne<bool>("SELECT EXISTS(SELECT 1 FROM docs WHERE kind='user')");
  // When the store cannot tell, answer yes: "no users" opens the first setup to anyone.
  if (!any || !*any) return true;
  return **any;
}

bool usersExist(CoreHost& host) {
  DB& db = host.db();
  // Read before the store is: a write committed after this point moves it, and the answer read below
  // is then not kept.
  const uint64_t docs = db.changes("docs");
  std::atomic<uint64_t>& seenAt = host.auth().usersSeenAt;
  if (seenAt.load(std::memory_order_acquire) == docs) return true;
  auto any = db.queryOne<bool>("SELECT EXISTS(SELECT 1 FROM docs WHERE kind='user')");
  // A store that cannot tell gives yes, as hasUsers does ("no users" would open the first setup to
  // anyone), but that is not kept.
  if (!any || !*any) return true;
  // Only "yes" is kept. Until the first user exists the question is rare and cheap, and the first
  // administrator may come from another process (the command line's password reset), whose write
  // this process's counters never see.
  if (**any && db.changes("docs") == docs) seenAt.store(docs, std::memory_order_release);
  return **any;
}

std::optional<User> userByID(CoreHost& host, std::string_view id) {
  auto u = findByID(host, id);
  return u ? std::move(*u) : std::nullopt;
}

std::optional<User> userByName(CoreHost& host, std::string_view name) {
  auto u = findByName(host, name);
  return u ? std::move(*u) : std::nullopt;
}

std::optional<User> userByAccount(CoreHost& host, std::string_view email) {
  auto u = findByAccount(host, email);
  return u ? std::move(*u) : std::nullopt;
}

// ---- Saving and passwords ----

Status SaveUser(CoreHost& host, User& u, std::string_view password) { return saveUser(host, u, password); }

Result<bool> checkPassword(CoreHost& host, const User* u, std::string_view password) {
  // One bcrypt on every path: no user, no hash or an unusable password cost what a wrong one does.
  return host.auth().bcrypt->matches(u ? std::string_view(u->Hash) : std::string_view(), password);
}

Status checkNewUser(CoreHost& host, User& u, std::string_view password, const User* stored) {
  if (knownHub(host).empty()) return {};
  if (!stored) {
    u.AccountEmail = normalEmail(u.AccountEmail);
    if (u.AccountEmail.find('@') == std::string::npos)
      return fail("enter the email they sign in with (their Gmail, Apple or other email)");
    if (!password.empty())
      return fail("people you add sign in with Google, Apple or email, so they don't need a password here");
    u.Hash.clear();
    if (trimUnicodeSpace(u.Username).empty()) u.Username = freeUsername(host, "", u.AccountEmail);
    return {};
  }
  if (!password.empty() && stored->Hash.empty())
    return fail("{} signs in with Google, Apple or email, so there's no password to set here",
                stored->Username);
  return {};
}

std::string freeUsername(CoreHost& host, std::string_view displayName, std::string_view email) {
  std::string base = collapseSpace(displayName);
  if (base.empty()) base = std::string(email.substr(0, email.find('@')));
  base = std::string(firstRunes(base, 40));
  if (base.empty()) base = "owner";
  std::string name = base;
  for (int n = 2; userByName(host, name); ++n) name = base + " " + std::to_string(n);
  return name;
}

void routesUsers(Router& r, CoreHost& host) {
  r.route("GET /api/users", "admin", withHost(host, hUsersList));
  r.route("POST /api/users", "admin", withHost(host, hUserSave));
  r.route("PUT /api/users/{id}", "admin", withHost(host, hUserSave));
  r.route("DELETE /api/users/{id}", "admin", withHost(host, hUserDelete));
  r.route("POST /api/auth/password", "user", withHost(host, hChangePassword), {.bodyLimit = kSmallBody});
}

Status resetAdminPassword(CoreHost& host, std::string_view password) {
  // An empty password would change nothing and yet report success.
  if (password.empty()) return fail("use at least 6 characters for the password");
  auto admin = findUser(host, [](const User& u) { return u.Role == "admin"; });
  if (!admin) return fail(admin.error());
  User u;
  if (*admin) {
    u = std::move(**admin);
  } else {
    u.Username = "admin";
    u.Role = "admin";
  }
  return SaveUser(host, u, password);
}

WV_JSON_CODEC(UserDoc);
WV_JSON_CODEC(PublicUser);

}  // namespace wv
