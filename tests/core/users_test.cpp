/*
 * Checks how user records are saved, looked up, authorised and changed, first by calling the user
 * functions directly and then by sending requests through the router. The fixture gives the tests
 * one application and its store; helpers write users, sessions and update times there, and
 * expectations read the stored rows back after a call. Route tests mostly skip real sign-in by
 * handing the router a prepared caller, while the last test goes through tokens and the full
 * credential check. Rules that depend on the account service are switched on by an environment
 * variable for the lifetime of a guard object.
 */
#include "core/users.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/state.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "core/auth_state.h"
#include "core/passwords.h"
#include "core/sessions.h"
#include "core/signin.h"
#include "core/router.h"
#include "store/db.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// A bcrypt hash of "abc" at cost 4 with the "$2y$" prefix, made elsewhere.
const std::string kHashAbc2y = "$2y$04$abcdefghijklmnopqrstuuCi15uRb1eH7NAlJ/TgeJertyknQpYn2";

// Compared both with SaveUser's message and inside a JSON error body. It has no quotes or
// backslashes, so the route tests can paste it into the expected JSON as it is.
const std::string kNeedsAuth = "set a password, or a Google / Apple / email account they sign in with";

// While it lives, the account service counts as known.
struct HubKnown {
  // The environment belongs to the whole process, so the setting reaches every later call until
  // the guard is destroyed. Where a test declares the guard therefore decides which of its calls
  // run under the account-service rules.
  HubKnown() { ::setenv("WV_HUB_URL", "https://hub.invalid/", 1); }
  ~HubKnown() { ::unsetenv("WV_HUB_URL"); }
};

// Helpers over one application per test. Several write straight to tables, past the checks in
// SaveUser, to set up states that a normal save would refuse or would stamp with its own values.
class UsersTest : public AppFixture {
 protected:
  DB& db() { return app->db(); }

  // A user who signs in through the account service, so no hashing is needed.
  User accountUser(std::string name, std::string role = "viewer") {
    // SaveUser completes the record in place, so the returned user carries its new ID and creation
    // time. EXPECT is used because a gtest ASSERT can't return from a function with a result; the
    // error text is evaluated just when the expectation fails.
    User u;
    u.Username = name;
    u.Role = std::move(role);
    u.AccountEmail = name + "@example.com";
    auto st = SaveUser(app->host(), u, "");
    EXPECT_TRUE(st) << st.error().message();
    return u;
  }
  // Makes a user look saved at `updated`, to fix the listing order.
  void setUpdated(const User& u, int64_t updated) {
    // Tests set these times explicitly because two saves in quick succession could carry the same
    // millisecond, which would leave their order open.
    ASSERT_TRUE(db().exec("UPDATE docs SET updated=? WHERE kind='user' AND id=?", updated, u.ID));
  }
  std::string storedHash(const std::string& id) {
    auto u = userByID(app->host(), id);
    return u ? u->Hash : "<none>";
  }
  // Success becomes an empty string, so a save that goes through where a refusal was expected
  // shows up as a text mismatch.
  std::string errorOf(const Status& st) { return st ? "" : st.error().message(); }
  // Whether the password checks out (a busy pool fails the test).
  bool passwordOK(const User* u, std::string_view password) {
    // A failed check is an error, not a wrong password: it is recorded by the expectation and then
    // read as false so that the test can go on.
    auto ok = checkPassword(app->host(), u, password);
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    return ok.value_or(false);
  }

  // The token goes into the table exactly as given, so it can be matched with the ownHash of
  // call(). The expiry is 2^50 = 1,125,899,906,842,624, which as milliseconds lies tens of
  // thousands of years ahead, so these rows don't lapse during a test.
  void addSession(const std::string& token, const std::string& userId, const std::string& kind) {
    ASSERT_TRUE(
        db().exec("INSERT INTO sessions(token,user_id,kind,name,created,last_used,expires,perm) "
                  "VALUES(?,?,?,'',1,1,?,'')",
                  token, userId, kind, int64_t{1} << 50));
  }
  // Sorting by token makes the result independent of insertion order, so expected lists are
  // written alphabetically.
  std::vector<std::string> sessionsOf(const std::string& userId) {
    auto rows = db().query<std::string>("SELECT token FROM sessions WHERE user_id=? ORDER BY token", userId);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }

  struct Got {
    int status;
    std::string body;
  };
  // Serves one request through the user routes for `caller`, whose session has token hash `ownHash`.
  Got call(const std::string& method, const std::string& target, std::string body, const User& caller,
           const std::string& ownHash = "own") {
    // The hook returns this ready-made Auth for the request, so no credentials are needed and the
    // caller need not even be stored. No session row is created here: a test that wants the
    // caller's own session in the table adds one with the token "own".
    GuardHooks hooks;
    Auth auth;
    auth.user = caller;
    auth.session.tokenHash = ownHash;
    auth.session.userId = caller.ID;
    auth.session.kind = "web";
    auth.session.raw = "raw";
    auth.via = "bearer";
    // Captured by value, so the hook owns its copy of the caller and session.
    hooks.authenticate = [auth](CoreHost&, Request&) { return auth; };
    Router r(app->host(), hooks);
    routesUsers(r, app->host());
    Request req(method, target, {}, std::move(body));
    Response res;
    r.serve(req, res);
    return {res.status(), res.body()};
  }
};

TEST_F(UsersTest, NamesMatchWithoutRegardToLetterCase) {
  struct Case {
    const char* stored;
    const char* asked;
    bool found;
  };
  // Names are compared code point by code point after folding, without trimming: "Sam " differs
  // from "Sam". In the byte cases, "a\xC3" ends in an unfinished sequence and becomes "a" plus
  // U+FFFD, as does "a\xC4", so the two match. "a\xC3\x80" is complete and reads as "aÀ", so it
  // doesn't.
  const std::vector<Case> cases = {
      {"Sam", "sam", true},
      {"Sam", "SAM", true},
      {"Sam", "Sam ", false},
      {"Sam", "Sa", false},
      {"ÀÉÎÕÜÝÞ", "àéîõüýþ", true},
      {"Straße", "STRASSE", false},  // one code point never folds to two
      {"ẞ", "ß", true},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς", true},  // final sigma
      {"Ἀθηνᾶ µ", "ἀθηνᾶ Μ", true},    // micro sign and capital mu
      {"ЁЛКА Ѣ Ӂ", "ёлка ѣ ӂ", true},
      {"Ŋoŋ Ÿ Ĳ Ź", "ŋOŊ ÿ ĳ ź", true},
      {"Ấu Ơn Ǆ", "ấU ơN ǆ", true},
      {"Աննա", "աննա", true},
      {"\u212Aate", "kate", true},  // Kelvin sign
      {"ſam", "SAM", true},         // long s
      {"İ", "i", false},
      {"ＳＡＭ", "ｓａｍ", true},
      {"ＳＡＭ", "sam", false},
      // A stray byte is stored as U+FFFD, and so compared.
      {"a\xC3", "A\xC3", true},
      {"a\xC3", "a\xC4", true},
      {"a\xC3", "a\uFFFD", true},
      {"a\xC3", "a\xC3\x80", false},
  };
  for (const auto& c : cases) {
    User u;
    // One fixed ID for every case means each PutDoc replaces the previous name. With new IDs,
    // "Sam" from the first rows would still be there to match "sam" in the full-width case that
    // expects no match.
    u.ID = "000000000001";
    u.Username = c.stored;
    ASSERT_TRUE(db().PutDoc("user", u.ID, UserDoc{u}));
    EXPECT_EQ(userByName(app->host(), c.asked).has_value(), c.found) << c.stored << " / " << c.asked;
  }
}

TEST_F(UsersTest, LookupsReadTheStoreInListingOrder) {
  // Asked before and after the first save, so both answers are covered.
  EXPECT_FALSE(hasUsers(app->host()));
  User a = accountUser("ann");
  EXPECT_TRUE(hasUsers(app->host()));
  User b = accountUser("bob");

  EXPECT_EQ(userByID(app->host(), b.ID)->Username, "bob");
  EXPECT_FALSE(userByID(app->host(), "nope"));

  auto found = userByAccount(app->host(), "  BOB@Example.com\t");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, b.ID);
  // An empty address, or one that is empty after trimming, finds nobody. Without this rule it
  // could match a user who has no account email, such as the twin below.
  EXPECT_FALSE(userByAccount(app->host(), ""));
  EXPECT_FALSE(userByAccount(app->host(), "   "));

  // Two documents with the same name (written past the save checks): the least recently saved wins,
  // and a later save moves a user to the end.
  User twin = b;
  // A different ID makes this a second document instead of an overwrite of bob, and the cleared
  // address leaves the name as the thing the two share.
  twin.ID = "0000000000ff";
  twin.AccountEmail.clear();
  ASSERT_TRUE(db().PutDoc("user", twin.ID, UserDoc{twin}));
  // With bob at 2000 and the twin at 3000, the name finds bob. Moving bob to 4000 leaves the twin
  // as the earlier one, so the same lookup then finds the twin.
  setUpdated(a, 1000);
  setUpdated(b, 2000);
  setUpdated(twin, 3000);
  EXPECT_EQ(userByName(app->host(), "BOB")->ID, b.ID);
  setUpdated(b, 4000);
  EXPECT_EQ(userByName(app->host(), "BOB")->ID, twin.ID);
}

TEST_F(UsersTest, SaveFillsInAndStoresTheRecord) {
  User u;
  u.Username = "sam";
  u.AccountEmail = "  Sam.Lee@Example.COM ";
  u.Hash = "not a hash";  // a record's hash for a new user without a password is kept
  // Taken before the save, so the creation time can be bounded from below without knowing it
  // exactly.
  const int64_t before = nowMs();
  ASSERT_TRUE(SaveUser(app->host(), u, ""));
  EXPECT_EQ(u.ID.size(), 12u);
  EXPECT_EQ(u.ID.find_first_not_of("0123456789abcdef"), std::string::npos) << u.ID;
  EXPECT_GE(u.Created, before);
  EXPECT_EQ(u.Role, "viewer");
  EXPECT_EQ(u.AccountEmail, "sam.lee@example.com");

  // Reads the raw JSON to pin the stored form: key order, an empty camera list as [], and no
  // "people" key while that field is unset. The first dereference is the query's success, the
  // second the presence of a row.
  auto data = db().queryOne<std::string>("SELECT data FROM docs WHERE kind='user' AND id=?", u.ID);
  ASSERT_TRUE(data && *data);
  EXPECT_EQ(**data, "{\"id\":\"" + u.ID +
                        "\",\"username\":\"sam\",\"hash\":\"not a hash\",\"role\":\"viewer\","
                        "\"cameras\":[],\"created\":" +
                        std::to_string(u.Created) + ",\"accountEmail\":\"sam.lee@example.com\"}");

  // Saving again keeps the id and creation time; the stored hash stays without a new password.
  User again = *userByID(app->host(), u.ID);
  again.Username = "SAM";
  // For an existing ID the hash in the record is ignored in favour of the stored one, unlike the
  // new user above, whose record hash was kept.
  again.Hash = "something else";
  // People has three states: unset, true and false. The check below makes sure that an explicit
  // false survives storage and doesn't come back as unset.
  again.People = false;
  ASSERT_TRUE(SaveUser(app->host(), again, ""));
  auto stored = userByID(app->host(), u.ID);
  EXPECT_EQ(stored->Username, "SAM");
  EXPECT_EQ(stored->Hash, "not a hash");
  EXPECT_EQ(stored->Created, u.Created);
  EXPECT_EQ(stored->People, std::optional<bool>(false));
}

TEST_F(UsersTest, SaveRefusals) {
  // The one stored user. The name and e-mail cases below collide with him, and the last case edits
  // his own record.
  User sam = accountUser("Sam");
  struct Case {
    const char* name;
    User user;
    std::string password;
    std::string want;
  };
  auto user = [](std::string name, std::string email = "", std::string id = "") {
    User u;
    u.ID = std::move(id);
    u.Username = std::move(name);
    u.AccountEmail = std::move(email);
    return u;
  };
  // The order of checks matters where a case breaks two rules: "SAM" with "123" is both taken and
  // too short, and the name is reported. The NUL case passes the length 11 (6 + 1 + 4) because a
  // plain C string would stop at "secret", a valid password. In the last case the ID is Sam's own,
  // so his name isn't taken, but dropping his address leaves him neither password nor account.
  const std::vector<Case> cases = {
      {"empty name", user("", "x@example.com"), "", "enter a username"},
      {"blank name", user(" \t\u00A0", "x@example.com"), "", "enter a username"},
      {"name taken", user("sam", "x@example.com"), "", "that username is taken"},
      {"name taken comes before the password", user("SAM"), "123", "that username is taken"},
      {"short password", user("ann"), "12345", "use at least 6 characters for the password"},
      {"73 bytes", user("ann"), std::string(73, 'a'), "bcrypt: password length exceeds 72 bytes"},
      {"NUL", user("ann"), std::string("secret\0more", 11), "the password can't contain a NUL character"},
      {"e-mail used", user("ann", " SAM@example.com "), "", "sam@example.com is already used by Sam"},
      {"no way in", user("ann"), "", kNeedsAuth},
      {"no way in for a stored user either", user("Sam", "", sam.ID), "", kNeedsAuth},
  };
  // Copies each case, since SaveUser takes the user by reference and fills it in.
  for (auto c : cases) EXPECT_EQ(errorOf(SaveUser(app->host(), c.user, c.password)), c.want) << c.name;

  // Nothing was written by the refusals.
  EXPECT_EQ(*db().queryOne<int64_t>("SELECT COUNT(*) FROM docs WHERE kind='user'"),
            std::optional<int64_t>(1));
  // The last refusal tried to save Sam without an address, so this shows that the stored record
  // was left alone.
  EXPECT_EQ(userByID(app->host(), sam.ID)->AccountEmail, "sam@example.com");
}

TEST_F(UsersTest, PasswordsAreBcryptHashes) {
  // SaveUser writes the new hash back into ann, so the password can be checked against her without
  // reloading. The minimum of 6 counts bytes: "ééé" is 3 characters of 2 bytes each and just
  // passes.
  User ann;
  ann.Username = "ann";
  ASSERT_TRUE(SaveUser(app->host(), ann, "ééé"));  // six bytes, three characters
  EXPECT_TRUE(ann.Hash.starts_with("$2b$10$")) << ann.Hash;
  EXPECT_TRUE(passwordOK(&ann, "ééé"));
  EXPECT_FALSE(passwordOK(&ann, "éé"));
  // No user is an ordinary mismatch, not an error, so passwordOK records no failure here.
  EXPECT_FALSE(passwordOK(nullptr, "ééé"));

  // A save without a password keeps the password.
  User renamed = *userByID(app->host(), ann.ID);
  renamed.Username = "Ann";
  // Emptying the field shows that the kept hash comes from the store and not from the record
  // handed in.
  renamed.Hash.clear();
  ASSERT_TRUE(SaveUser(app->host(), renamed, ""));
  EXPECT_EQ(storedHash(ann.ID), ann.Hash);

  // The longest password bcrypt takes whole; one byte more never matches it.
  const std::string longest(72, 'p');
  User bob;
  bob.Username = "bob";
  ASSERT_TRUE(SaveUser(app->host(), bob, longest));
  EXPECT_TRUE(passwordOK(&bob, longest));
  // Bcrypt itself reads no more than 72 bytes, so a bare comparison would accept this 73-byte
  // password. The check has to look at the length as well.
  EXPECT_FALSE(passwordOK(&bob, longest + "p"));

  // Only bcrypt verifies: any bcrypt prefix, never the other schemes the library knows.
  User other;
  other.Hash = kHashAbc2y;
  EXPECT_TRUE(passwordOK(&other, "abc"));
  // Five bytes: "abc", a NUL and "x". Code that treated the password as a C string would stop at
  // the NUL and wrongly match "abc".
  EXPECT_FALSE(passwordOK(&other, std::string("abc\0x", 5)));
  for (const char* h : {"abFZSxKKdq5s6", "", "$1$saltsalt$2vnaRpHa6Jxjz5n83ok8Z0"}) {
    other.Hash = h;
    EXPECT_FALSE(passwordOK(&other, "abc")) << h;
  }
}

TEST_F(UsersTest, ResetAdminPasswordOnAnEmptyInstall) {
  EXPECT_EQ(errorOf(app->ResetAdminPassword("12345")), "use at least 6 characters for the password");
  // For SaveUser an empty password means that none is being set; a reset has to set one, so here
  // it counts as too short.
  EXPECT_EQ(errorOf(app->ResetAdminPassword("")), "use at least 6 characters for the password");
  EXPECT_FALSE(hasUsers(app->host()));

  ASSERT_TRUE(app->ResetAdminPassword("secret1"));
  auto admin = userByName(app->host(), "admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Username, "admin");
  EXPECT_EQ(admin->Role, "admin");
  EXPECT_TRUE(passwordOK(&*admin, "secret1"));
}

TEST_F(UsersTest, ResetAdminPasswordTakesTheLeastRecentlySavedAdmin) {
  User viewer = accountUser("zed");
  User owner = accountUser("owner", "admin");
  User later = accountUser("later", "admin");
  // The times end as viewer 1000, owner 3000, later 4000. The viewer is the earliest but not an
  // admin, and the second write for later moves that admin behind owner, so owner is the one to be
  // reset.
  setUpdated(viewer, 1000);
  setUpdated(later, 2000);
  setUpdated(owner, 3000);
  setUpdated(later, 4000);

  ASSERT_TRUE(app->ResetAdminPassword("secret2"));
  EXPECT_TRUE(storedHash(owner.ID).starts_with("$2b$"));
  // Account users start with an empty hash, so an empty hash here means the reset didn't touch
  // them.
  EXPECT_EQ(storedHash(later.ID), "");
  EXPECT_EQ(storedHash(viewer.ID), "");
  // The reset changed an existing admin and didn't add a user with the default name.
  EXPECT_FALSE(userByName(app->host(), "admin"));
}

TEST_F(UsersTest, ResetAdminPasswordWhenAViewerIsNamedAdmin) {
  // This user has the viewer role, so the reset finds no admin and tries to create "admin". That
  // name matches "Admin" without regard to case, and the save is refused.
  accountUser("Admin");
  EXPECT_EQ(errorOf(app->ResetAdminPassword("secret1")), "that username is taken");
}

TEST_F(UsersTest, CheckNewUserWhileTheAccountServiceIsKnown) {
  User plain;
  plain.Username = "x";
  // A null last argument means the user is new. Without the account service, a password and no
  // e-mail is accepted; the same input would be refused once the guard below exists.
  EXPECT_TRUE(checkNewUser(app->host(), plain, "secret1", nullptr)) << "no account service: no rules";

  // Declared after the check above on purpose: from here to the end of the test the
  // account-service rules apply.
  HubKnown hub;
  struct Case {
    const char* name;
    std::string email;
    std::string password;
    std::string want;
  };
  const std::vector<Case> refusals = {
      {"no e-mail", "", "", "enter the email they sign in with (their Gmail, Apple or other email)"},
      {"no at sign", "sam.lee", "secret1",
       "enter the email they sign in with (their Gmail, Apple or other email)"},
      {"a password", "sam@example.com", "secret1",
       "people you add sign in with Google, Apple or email, so they don't need a password here"},
  };
  for (const auto& c : refusals) {
    User u;
    u.Username = "x";
    u.AccountEmail = c.email;
    EXPECT_EQ(errorOf(checkNewUser(app->host(), u, c.password, nullptr)), c.want) << c.name;
  }

  // Without a name the user is named after the e-mail, avoiding names in use.
  User u;
  u.Username = "  ";
  u.AccountEmail = " Sam.Lee@Example.com ";
  u.Hash = kHashAbc2y;
  ASSERT_TRUE(checkNewUser(app->host(), u, "", nullptr));
  EXPECT_EQ(u.Username, "sam.lee");
  EXPECT_EQ(u.AccountEmail, "sam.lee@example.com");
  EXPECT_EQ(u.Hash, "");
  // Storing the user puts "sam.lee" in use. The next address gives the same name, so it is
  // numbered and becomes "sam.lee 2".
  ASSERT_TRUE(SaveUser(app->host(), u, ""));

  User next;
  next.AccountEmail = "SAM.LEE@other.example";
  ASSERT_TRUE(checkNewUser(app->host(), next, "", nullptr));
  EXPECT_EQ(next.Username, "sam.lee 2");

  // Changing: a password only for a user who already has one.
  User stored = *userByID(app->host(), u.ID);
  User change = stored;
  EXPECT_EQ(errorOf(checkNewUser(app->host(), change, "secret1", &stored)),
            "sam.lee signs in with Google, Apple or email, so there's no password to set here");
  EXPECT_TRUE(checkNewUser(app->host(), change, "", &stored));
  // Changes just the local copy, not the database. The same change is now accepted, which shows
  // that the decision rests on the hash of the stored user passed in.
  stored.Hash = kHashAbc2y;
  EXPECT_TRUE(checkNewUser(app->host(), change, "secret1", &stored));
}

TEST_F(UsersTest, FreeUsername) {
  accountUser("Ann Lee");
  accountUser("ann lee 2");
  accountUser("owner");
  struct Case {
    std::string display;
    std::string email;
    std::string want;
  };
  // Each λ takes two bytes in UTF-8, so 40 of them are 80 bytes. The expected cut from 42 to 40
  // shows that the limit counts code points, and that no character is split.
  const std::string greek40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "λ";
    return s;
  }();
  // White space is trimmed and collapsed first, then the name is numbered until it is free: "ANN
  // LEE" becomes "ANN LEE", which is taken, and "ANN LEE 2" is taken too, so the result is "ANN
  // LEE 3". With no display name, the text before the first "@" is used. If that is empty as well,
  // the fallback is "owner", which is in use here and becomes "owner 2".
  const std::vector<Case> cases = {
      {"  Bo \t\n  Ek  ", "", "Bo Ek"},
      {"\u3000Bo\u00A0Ek\u2003", "", "Bo Ek"},
      {"", "bo@example.com", "bo"},
      {" ", "bo.ek@a@b", "bo.ek"},
      {"", "", "owner 2"},
      {"", "@example.com", "owner 2"},
      {"ANN   LEE", "", "ANN LEE 3"},
      {greek40 + "λλ", "", greek40},
      {std::string(45, 'x'), "", std::string(40, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(freeUsername(app->host(), c.display, c.email), c.want) << c.display;
}

TEST(UserCanSee, Rules) {
  // The admin's camera list leaves out "front" on purpose: the role outranks the list. For a
  // viewer, an empty list means every camera, so a user with no entries isn't locked out.
  User admin;
  admin.Role = "admin";
  admin.Cameras = {"back"};
  User all;
  all.Role = "viewer";
  User front;
  front.Role = "viewer";
  front.Cameras = {"Front", "side"};
  User odd;
  odd.Role = "Admin";  // not exactly "admin": viewer rights
  odd.Cameras = {"side"};
  struct Case {
    const User* user;
    const char* camera;
    bool want;
  };
  const std::vector<Case> cases = {
      {nullptr, "front", false}, {&admin, "front", true}, {&all, "front", true},  {&front, "front", true},
      {&front, "FRONT", true},   {&front, "back", false}, {&odd, "front", false}, {&odd, "side", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(userCanSee(c.user, c.camera), c.want) << (c.user ? c.user->Role : "none") << " " << c.camera;
}

TEST_F(UsersTest, ConcurrentSavesCannotShareAName) {
  constexpr int kSavers = 8;
  std::atomic<int> ok{0};
  std::atomic<int> taken{0};
  // Sized to the number of threads, so each waits until the last has arrived.
  std::latch start(kSavers);
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    // The loop variable is captured by value, because it changes while the threads run; the
    // counters and the latch are shared by reference.
    savers.emplace_back([&, i] {
      start.arrive_and_wait();  // all at once, so the checks and writes overlap
      User u;
      // The two spellings count as one name, and the addresses dup0 to dup7 differ, so the name is
      // the one possible clash.
      u.Username = i % 2 ? "Dup" : "dup";
      u.AccountEmail = "dup" + std::to_string(i) + "@example.com";
      auto st = SaveUser(app->host(), u, "");
      if (st) ++ok;
      if (!st && st.error().message() == "that username is taken") ++taken;
    });
  }
  // The counters are read after every thread has finished. With 8 savers, one success and 7 name
  // refusals must add up; a save that failed for another reason would leave the second count
  // short.
  for (auto& t : savers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(taken.load(), kSavers - 1);
}

// ---- Routes ----

TEST_F(UsersTest, RoutesAddListAndChange) {
  User boss = accountUser("boss", "admin");

  // A new user's hash never comes from the request.
  auto bob = call("POST", "/api/users", "{\"username\":\"bob\",\"hash\":\"" + kHashAbc2y + "\"}", boss);
  EXPECT_EQ(bob.status, 400);
  EXPECT_EQ(bob.body, "{\"error\":\"" + kNeedsAuth + "\"}\n");

  // The ID, hash and creation time in this body must be ignored, and a null camera list must
  // become an empty one. The checks below compare each with what was stored.
  auto added = call("POST", "/api/users",
                    "{\"id\":\"chosen\",\"username\":\"ann\",\"password\":\"secret1\",\"cameras\":null,"
                    "\"hash\":\"" +
                        kHashAbc2y + "\",\"created\":5}",
                    boss);
  ASSERT_EQ(added.status, 200) << added.body;
  auto ann = userByName(app->host(), "ann");
  ASSERT_TRUE(ann);
  EXPECT_NE(ann->ID, "chosen");
  EXPECT_GT(ann->Created, 5);
  EXPECT_TRUE(ann->Hash.starts_with("$2b$10$"));
  EXPECT_EQ(added.body, "{\"id\":\"" + ann->ID +
                            "\",\"username\":\"ann\",\"role\":\"viewer\",\"cameras\":[],"
                            "\"created\":" +
                            std::to_string(ann->Created) + "}\n");

  auto list = call("GET", "/api/users", "", boss);
  EXPECT_EQ(list.status, 200);
  // Unlike the answer to the addition, the list tells for each user whether there is a password.
  // Ann has no account email, so her entry has no such key.
  EXPECT_EQ(list.body, "[{\"id\":\"" + boss.ID +
                           "\",\"username\":\"boss\",\"role\":\"admin\",\"cameras\":[],"
                           "\"created\":" +
                           std::to_string(boss.Created) +
                           ",\"accountEmail\":\"boss@example.com\",\"hasPassword\":false},"
                           "{\"id\":\"" +
                           ann->ID +
                           "\",\"username\":\"ann\",\"role\":\"viewer\",\"cameras\":[],"
                           "\"created\":" +
                           std::to_string(ann->Created) + ",\"hasPassword\":true}]\n");

  // A change without a password keeps the password, whatever hash the body carries; the path's id
  // and the stored creation time win over the body's.
  auto changed = call("PUT", "/api/users/" + ann->ID,
                      "{\"id\":\"other\",\"username\":\"Ann\",\"hash\":\"" + kHashAbc2y +
                          "\",\"created\":5,\"cameras\":[\"front\"],\"people\":true}",
                      boss);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body.find("hash"), std::string::npos) << changed.body;
  auto stored = userByID(app->host(), ann->ID);
  EXPECT_EQ(stored->Hash, ann->Hash);
  EXPECT_EQ(stored->Created, ann->Created);
  EXPECT_EQ(stored->Username, "Ann");
  EXPECT_EQ(stored->Cameras, std::vector<std::string>{"front"});
  EXPECT_EQ(stored->People, std::optional<bool>(true));
  // The ID in the body must not create or move a record either.
  EXPECT_FALSE(userByID(app->host(), "other"));

  // A change to an unknown ID doesn't create a user, even though the body would do for a new one.
  auto missing = call("PUT", "/api/users/nope", "{\"username\":\"x\",\"password\":\"secret1\"}", boss);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"not found\"}\n");

  auto taken = call("PUT", "/api/users/" + ann->ID, "{\"username\":\"BOSS\"}", boss);
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body, "{\"error\":\"that username is taken\"}\n");

  // Cut-off JSON. Just the start of the answer is compared, since the rest is the parser's
  // wording. The count of two below covers boss and ann, so none of the refused requests left a
  // record.
  auto broken = call("POST", "/api/users", "{\"username\":", boss);
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("{\"error\":\"")) << broken.body;
  EXPECT_EQ(*db().queryOne<int64_t>("SELECT COUNT(*) FROM docs WHERE kind='user'"),
            std::optional<int64_t>(2));
}

TEST_F(UsersTest, RoutesWhileTheAccountServiceIsKnown) {
  User boss = accountUser("boss", "admin");
  HubKnown hub;
  auto withPassword =
      call("POST", "/api/users", "{\"accountEmail\":\"a@example.com\",\"password\":\"secret1\"}", boss);
  EXPECT_EQ(withPassword.status, 400);
  EXPECT_EQ(withPassword.body,
            "{\"error\":\"people you add sign in with Google, Apple or email, so they don't need a password "
            "here\"}\n");
  auto added =
      call("POST", "/api/users", "{\"accountEmail\":\"Sam.Lee@example.com\",\"role\":\"viewer\"}", boss);
  ASSERT_EQ(added.status, 200) << added.body;
  // The request carried no username, so finding this one shows that the route took it from the
  // address.
  auto sam = userByName(app->host(), "sam.lee");
  ASSERT_TRUE(sam);
  EXPECT_EQ(sam->AccountEmail, "sam.lee@example.com");
  EXPECT_EQ(sam->Hash, "");

  auto setPassword =
      call("PUT", "/api/users/" + sam->ID, "{\"username\":\"sam.lee\",\"password\":\"secret1\"}", boss);
  EXPECT_EQ(setPassword.status, 400);
  EXPECT_EQ(
      setPassword.body,
      "{\"error\":\"sam.lee signs in with Google, Apple or email, so there's no password to set here\"}\n");
}

TEST_F(UsersTest, RoutesKeepAnAdmin) {
  User boss = accountUser("boss", "admin");
  // Repeats the stored name and address, so the role is the one thing that changes and the refusal
  // must come from the admin rule.
  const std::string demote =
      "{\"username\":\"boss\",\"role\":\"viewer\",\"accountEmail\":\"boss@example.com\"}";
  auto refused = call("PUT", "/api/users/" + boss.ID, demote, boss);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"keep at least one admin\"}\n");
  EXPECT_EQ(userByID(app->host(), boss.ID)->Role, "admin");

  // With a second admin stored, the identical request goes through, even though the caller gives
  // up their own admin role.
  accountUser("second", "admin");
  auto ok = call("PUT", "/api/users/" + boss.ID, demote, boss);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(userByID(app->host(), boss.ID)->Role, "viewer");
}

TEST_F(UsersTest, RouteDeletesTheUserWithSessionsAndSubscriptions) {
  User boss = accountUser("boss", "admin");
  User ann = accountUser("ann");
  addSession("a1", ann.ID, "web");
  addSession("a2", ann.ID, "kiosk");
  addSession("b1", boss.ID, "web");
  ASSERT_TRUE(
      db().exec("INSERT INTO push_subs(endpoint,user_id,data,created) VALUES('e1',?,'{}',1)", ann.ID));
  ASSERT_TRUE(
      db().exec("INSERT INTO push_subs(endpoint,user_id,data,created) VALUES('e2',?,'{}',1)", boss.ID));

  // The refusal must leave the record in place, so it is looked up again afterwards.
  auto self = call("DELETE", "/api/users/" + boss.ID, "", boss);
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, "{\"error\":\"you can't delete yourself\"}\n");
  EXPECT_TRUE(userByID(app->host(), boss.ID));

  auto gone = call("DELETE", "/api/users/" + ann.ID, "", boss);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{\"ok\":true}\n");
  EXPECT_FALSE(userByID(app->host(), ann.ID));
  EXPECT_TRUE(sessionsOf(ann.ID).empty());
  EXPECT_EQ(sessionsOf(boss.ID), std::vector<std::string>{"b1"});
  // Joins the endpoints that are left into one string. "e2" alone means that ann's subscription is
  // gone and boss's is still there.
  EXPECT_EQ(*db().queryOne<std::string>("SELECT group_concat(endpoint) FROM push_subs"),
            std::optional<std::string>("e2"));

  // Deleting an ID that doesn't exist answers like a successful deletion, so repeating a request
  // does no harm.
  auto unknown = call("DELETE", "/api/users/nope", "", boss);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{\"ok\":true}\n");
}

TEST_F(UsersTest, RouteSaveWithPasswordSignsOutOtherDevices) {
  User boss = accountUser("boss", "admin");
  User ann = accountUser("ann");
  // One session of each kind per user, so the results show which kinds a password change ends: web
  // and device go, kiosk and mcp stay.
  for (const char* kind : {"web", "device", "kiosk", "mcp"}) {
    addSession(std::string("ann-") + kind, ann.ID, kind);
    addSession(std::string("boss-") + kind, boss.ID, kind);
  }
  // Matches the default ownHash of call(), which makes this the session that boss's requests come
  // from.
  addSession("own", boss.ID, "web");

  // Another user: every browser and app session of theirs ends.
  auto other = call("PUT", "/api/users/" + ann.ID,
                    "{\"username\":\"ann\",\"accountEmail\":\"ann@example.com\",\"password\":\"secret1\","
                    "\"signOutOthers\":true}",
                    boss);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(sessionsOf(ann.ID), (std::vector<std::string>{"ann-kiosk", "ann-mcp"}));
  // Reads the newest activity row, so it has to run before another request can log something. The
  // 2 in the message are ann's web and device sessions.
  auto line = db().queryOne<std::string, std::string, std::string>(
      "SELECT level, area, msg FROM activity ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, std::make_tuple(std::string("info"), std::string("login"),
                                    std::string("ann's password changed: 2 other sign-ins ended")));

  // Oneself: the current session stays. Without a password nothing is ended.
  auto noPassword = call("PUT", "/api/users/" + boss.ID,
                         "{\"username\":\"boss\",\"accountEmail\":\"boss@example.com\",\"role\":\"admin\","
                         "\"signOutOthers\":true}",
                         boss);
  ASSERT_EQ(noPassword.status, 200) << noPassword.body;
  // The four kinds plus "own": asking to sign out others has no effect when no password is sent.
  EXPECT_EQ(sessionsOf(boss.ID).size(), 5u);
  auto self = call("PUT", "/api/users/" + boss.ID,
                   "{\"username\":\"boss\",\"accountEmail\":\"boss@example.com\",\"role\":\"admin\","
                   "\"password\":\"secret1\",\"signOutOthers\":true}",
                   boss);
  ASSERT_EQ(self.status, 200) << self.body;
  // The web and device rows of boss are ended, while "own" survives as the session making the
  // request, although it is a web session too.
  EXPECT_EQ(sessionsOf(boss.ID), (std::vector<std::string>{"boss-kiosk", "boss-mcp", "own"}));
}

TEST_F(UsersTest, RouteChangeOwnPassword) {
  User ann;
  ann.Username = "ann";
  ASSERT_TRUE(SaveUser(app->host(), ann, "secret1"));
  const std::string firstHash = ann.Hash;
  // Besides the current session there is one more web session and one device session; these two
  // are what signedOut counts further down.
  for (const char* t : {"own", "web2", "dev"})
    addSession(t, ann.ID, std::string(t) == "dev" ? "device" : "web");
  addSession("wall", ann.ID, "kiosk");

  auto wrong = call("POST", "/api/auth/password", "{\"current\":\"secret9\",\"new\":\"secret2\"}", ann);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "{\"error\":\"current password is wrong\"}\n");

  // The current password is right here, so the answer is about the new one.
  auto tooShort = call("POST", "/api/auth/password", "{\"current\":\"secret1\",\"new\":\"short\"}", ann);
  EXPECT_EQ(tooShort.status, 400);
  EXPECT_EQ(tooShort.body, "{\"error\":\"use at least 6 characters for the password\"}\n");

  // An empty new password keeps the password, and still ends the other sign-ins when asked.
  auto keep = call("POST", "/api/auth/password",
                   "{\"current\":\"secret1\",\"new\":\"\",\"signOutOthers\":true}", ann);
  EXPECT_EQ(keep.status, 200);
  EXPECT_EQ(keep.body, "{\"ok\":true,\"signedOut\":2}\n");
  EXPECT_EQ(storedHash(ann.ID), firstHash);
  EXPECT_EQ(sessionsOf(ann.ID), (std::vector<std::string>{"own", "wall"}));

  // Keys without regard to letter case; the account-service rules do not apply here.
  HubKnown hub;
  // This request doesn't ask for a sign-out, so the count is 0.
  auto changed = call("POST", "/api/auth/password", "{\"Current\":\"secret1\",\"NEW\":\"secret2\"}", ann);
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "{\"ok\":true,\"signedOut\":0}\n");
  auto now = userByID(app->host(), ann.ID);
  EXPECT_TRUE(passwordOK(&*now, "secret2"));

  // A user without a password always gets the same answer.
  User boss = accountUser("boss", "admin");
  // Boss has no hash at all. An empty current password must not count as matching an empty hash.
  auto none = call("POST", "/api/auth/password", "{\"current\":\"\",\"new\":\"secret2\"}", boss);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"error\":\"current password is wrong\"}\n");
}

// Checking the current password is an attempt on the caller's name in the sign-in throttle: from the
// third failure on, an attempt before the name's next slot is refused at once (429, Retry-After) without
// a check, one at the slot goes on, and the right password clears the name's failures.
TEST_F(UsersTest, RouteChangePasswordIsThrottledByName) {
  // The lowest bcrypt cost keeps the repeated checks fast, and this pool's counter tells the test
  // whether a comparison took place.
  app->auth->bcrypt = std::make_unique<BcryptPool>(BcryptPool::Options{.cost = 4});
  int64_t tick = 5'000'000;
  // The throttle reads this variable as its clock, so the test moves time by changing it. The
  // replaced sleep returns at once, so delays take no real time.
  app->auth->tick = [&] { return tick; };
  app->auth->sleep = [](const Ctx&, Duration) { return true; };
  User ann;
  ann.Username = "Ann";
  ASSERT_TRUE(SaveUser(app->host(), ann, "secret1"));
  const std::string wrongBody = "{\"current\":\"nope\",\"new\":\"secret2\"}";
  const std::string wrong = "{\"error\":\"current password is wrong\"}\n";

  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("POST", "/api/auth/password", wrongBody, ann).body, wrong);
  const std::uint64_t checks = app->auth->bcrypt->comparisons();
  // Sends the right password on purpose. The refusal and the unchanged comparison count together
  // show that the throttle answers before the password is looked at.
  auto refused = call("POST", "/api/auth/password", "{\"current\":\"secret1\",\"new\":\"secret2\"}", ann);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"too many tries for that username — wait 1 second, then try again\"}\n");
  EXPECT_EQ(app->auth->bcrypt->comparisons(), checks);
  // The key is "ann" although the user is "Ann": the throttle files names in folded form, so
  // changing the case doesn't start a new count.
  EXPECT_EQ(app->auth->userFail.at("ann").n, 3);  // the record sign-in keeps for the name

  // Moves the clock on by the 1 second named in the refusal, which brings the attempt exactly to
  // the name's next slot.
  tick += 1000;
  auto changed = call("POST", "/api/auth/password", "{\"current\":\"secret1\",\"new\":\"secret2\"}", ann);
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_FALSE(app->auth->userFail.contains("ann"));
  EXPECT_TRUE(app->auth->userPending.empty());
  auto stored = userByID(app->host(), ann.ID);
  EXPECT_TRUE(passwordOK(&*stored, "secret2"));
}

// The answer follows every write of the stored users, whatever code makes it.
TEST_F(UsersTest, UsersExistIsKeptRight) {
  // Asked again after each kind of write, so an answer remembered from an earlier call would show
  // up as wrong.
  EXPECT_FALSE(usersExist(app->host()));
  // This copy outlives the stored row: it still serves as the caller of the deletion below, and it
  // is written back at the end.
  User boss = accountUser("boss", "admin");
  EXPECT_TRUE(usersExist(app->host()));
  User ann = accountUser("ann");

  // A row removed behind the area's back is seen.
  ASSERT_TRUE(db().exec("DELETE FROM docs WHERE kind='user' AND id=?", boss.ID));
  EXPECT_TRUE(usersExist(app->host()));  // ann is still there
  // A deletion through the route; nobody is left.
  EXPECT_EQ(call("DELETE", "/api/users/" + ann.ID, "", boss).status, 200);
  EXPECT_FALSE(usersExist(app->host()));
  EXPECT_FALSE(hasUsers(app->host()));

  // A row written behind the area's back is seen.
  ASSERT_TRUE(db().PutDoc("user", boss.ID, UserDoc{boss}));
  EXPECT_TRUE(usersExist(app->host()));
}

// Every answer that carries a user, through the real routes and credentials: neither the key nor a
// hash's text ever reaches the browser, whatever the user has.
TEST_F(UsersTest, NoAnswerCarriesAPasswordHash) {
  app->auth->bcrypt = std::make_unique<BcryptPool>(BcryptPool::Options{.cost = 4});
  // Role, people flag, address and, after the save, a password are all set, so the answers have as
  // much as possible to carry.
  User owner{.Username = "owner", .Role = "admin", .People = true, .AccountEmail = "owner@example.com"};
  ASSERT_TRUE(SaveUser(app->host(), owner, "secret1"));
  ASSERT_TRUE(owner.Hash.starts_with("$2b$"));
  auto token = NewSessionPerm(app->host(), owner, "web", "test", 0, "");
  ASSERT_TRUE(token);

  // Built without hooks, unlike in call(), so each request is authenticated from the bearer token
  // of the stored session.
  Router r(app->host());
  routesUsers(r, app->host());
  routesSessions(r, app->host());
  routesSignIn(r, app->host());
  routesState(r, *app);
  auto send = [&](const std::string& method, const std::string& target, std::string body) {
    Headers h;
    h.add("Authorization", "Bearer " + *token);
    Request req(method, target, h, std::move(body));
    Response res;
    r.serve(req, res);
    return std::pair{res.status(), res.body()};
  };

  // Filled in once the user has been added. The targets in the table are functions, evaluated just
  // before each request, so the later PUT sees the ID that didn't exist when the table was built.
  std::string vic;
  // The order counts: vic has to be added before being changed, and the owner's password change
  // comes last because the sign-in at the top uses "secret1".
  const std::vector<std::tuple<std::string, std::function<std::string()>, std::string>> calls = {
      {"POST", [] { return "/api/auth/login"; }, R"({"username":"owner","password":"secret1","device":"phone"})"},
      {"GET", [] { return "/api/auth/me"; }, ""},
      {"GET", [] { return "/api/state"; }, ""},
      {"POST", [] { return "/api/users"; }, R"({"username":"vic","password":"secret2","hash":"$2b$04$x"})"},
      {"GET", [] { return "/api/users"; }, ""},
      {"PUT", [&] { return "/api/users/" + vic; }, R"({"username":"Vic","password":"secret3"})"},
      {"PUT", [&] { return "/api/users/" + owner.ID; }, R"({"username":"owner","role":"admin"})"},
      {"GET", [] { return "/api/sessions"; }, ""},
      {"POST", [] { return "/api/auth/password"; }, R"({"current":"secret1","new":"secret4"})"},
  };
  for (const auto& [method, target, body] : calls) {
    const std::string t = target();
    SCOPED_TRACE(method + " " + t);
    auto [status, answer] = send(method, t, body);
    // Requiring 200 matters for the two searches below: an error answer would hold no hash either
    // and would pass them without showing anything.
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(answer.find("\"hash\""), std::string::npos) << answer;
    EXPECT_EQ(answer.find("$2b$"), std::string::npos) << answer;
    if (t == "/api/users" && method == "POST") vic = userByName(app->host(), "vic").value_or(User{}).ID;
  }
  EXPECT_FALSE(vic.empty());
  // Vic really has a stored hash, so its absence from the answers means that it was left out, not
  // that there was none.
  EXPECT_TRUE(userByName(app->host(), "vic")->Hash.starts_with("$2b$"));
}

}  // namespace
}  // namespace wv
