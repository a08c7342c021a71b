// The install identity: made once on first use, stored, and kept beside the linked account; and the
// check-in with the account service (the stand-in fake-account), with its address found from the
// known one or the release list.
#include <atomic>
#include <thread>

#include "app_fixture.h"
#include "fakes/fake_account/control.h"
#include "net/url.h"
#include "ops/checkin.h"
#include "ops/release.h"
#include "ops/update.h"
#include "settings_edit.h"
#include "store/db.h"

namespace wv {
namespace {

using Install = AppFixture;

// Exactly 32 characters, all digits or lowercase a to f. An uppercase letter fails, and so does an
// empty string, through the size check.
bool isHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(Install, IdIsMadeOnceAndSurvivesARestart) {
  auto first = installInfo(app->db());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(isHex32(first->ID)) << first->ID;

  // Reads the row directly, past installInfo, to pin the stored form. raw tells whether the query
  // worked, *raw whether there was a row, and **raw is the text.
  auto raw = app->db().queryOne<std::string>("SELECT data FROM docs WHERE kind='meta' AND id='install'");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, "{\"id\":\"" + first->ID + "\"}");  // empty account, plan and e-mail are left out

  open();
  auto again = installInfo(app->db());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
}

TEST_F(Install, KeepsTheLinkedAccount) {
  // The account is stored with an empty ID, so installInfo has to fill in the ID and leave the
  // other three fields alone.
  InstallMeta linked{"", "tok", "pro", "a@b.c"};
  ASSERT_TRUE(app->db().PutDoc("meta", "install", linked));

  auto m = installInfo(app->db());
  ASSERT_TRUE(m);
  EXPECT_TRUE(isHex32(m->ID));
  EXPECT_EQ(m->Account, "tok");
  EXPECT_EQ(m->Plan, "pro");
  EXPECT_EQ(m->Email, "a@b.c");

  // Read back from the database, to show that the new ID was written and not just returned, and
  // that writing it kept the token.
  InstallMeta stored;
  ASSERT_TRUE(app->db().GetDoc("meta", "install", stored));
  EXPECT_EQ(stored.ID, m->ID);
  EXPECT_EQ(stored.Account, "tok");
}

TEST_F(Install, ConcurrentFirstUsesAgreeOnOneId) {
  std::vector<std::string> ids(8);
  {
    // The vector of jthreads joins them when this block ends, so ids is read only after the last
    // write. ids has its full size from the start, so the references the threads hold stay valid,
    // and each thread writes its own element.
    std::vector<std::jthread> threads;
    for (auto& id : ids) {
      threads.emplace_back([&] {
        auto m = installInfo(app->db());
        if (m) id = m->ID;
      });
    }
  }
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // If all eight calls failed, the ids would be equal but empty; this check catches that.
  EXPECT_TRUE(isHex32(ids[0]));
}

TEST_F(Install, AReadFailureMakesNoNewId) {
  app->db().close();
  EXPECT_FALSE(installInfo(app->db()));
}

class Checkin : public AppFixture {
 protected:
  // The lambdas read the fixture's members when they are called, so a test can change brands,
  // known, held or fetched after SetUp and the next check-in sees it.
  void SetUp() override {
    AppFixture::SetUp();
    s.db = &app->db();
    s.settings = [this] { return app->Settings(); };
    s.brands = [this] { return brands; };
    s.knownHub = [this] { return known; };
    s.heldList = [this] { return held; };
    s.fetchList = [this](const Ctx&) -> Result<Release> {
      // Counted before the outcome is known, so a failed fetch counts too.
      ++fetches;
      if (!fetched) return fail("the release host didn't answer");
      return *fetched;
    };
    s.version = "1.10.16";
    known = hub.url();
  }
  // Asks the table itself, because installInfo would make the identity it was meant to look for.
  bool stored() {
    auto row = app->db().queryOne<std::string>("SELECT id FROM docs WHERE kind='meta'");
    return row && row->has_value();
  }

  FakeAccount hub;
  CheckinServices s;
  std::vector<std::string> brands;
  std::string known;
  std::optional<Release> held, fetched;
  int fetches = 0;
};

TEST_F(Checkin, SendsTheInstallAndStoresAChangedPlan) {
  // Trimmed, lowercased, without blanks or repeats, and sorted, these four come out as two brands,
  // while the body still says 4 cameras.
  brands = {" Reolink", "reolink", "", "Hikvision"};
  ASSERT_FALSE(stored());
  ASSERT_TRUE(checkin(Ctx(), s));
  auto meta = installInfo(app->db());
  ASSERT_TRUE(meta);
  auto reqs = hub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/ping");
  EXPECT_EQ(reqs[0]["userAgent"], "Wardvale/1.10.16");
  EXPECT_EQ(reqs[0]["contentType"], "application/json");
  const Json& b = reqs[0]["body"];
  // Comparing the whole dump means that an extra or missing field fails as well as a wrong value.
  EXPECT_EQ(b.dump(), R"({"account":"","arch":")" + std::string(buildArch()) +
                          R"(","brands":["hikvision","reolink"],"cameras":4,"docker":false,"install":")" + meta->ID +
                          R"(","os":")" + std::string(buildOS()) + R"(","unraid":false,"version":"1.10.16"})");

  struct planCase {
    const char* name;
    int status;
    std::string body, want;
  };
  // The order matters, as the stored plan carries over: "pro" from the first case must outlast the
  // next two, and the last turns it into "free".
  const std::vector<planCase> cases = {
      {"a new plan", 200, R"({"plan":"pro"})", "pro"},
      {"an empty plan leaves it", 200, R"({"plan":""})", "pro"},
      {"not JSON", 200, "<html>", "pro"},
      {"an error status still tells the plan", 402, R"({"plan":"free"})", "free"},
  };
  brands.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.post("/ping?status=" + std::to_string(c.status) + "&body=" + escapeQuery(c.body));
    ASSERT_TRUE(checkin(Ctx(), s));
    EXPECT_EQ(installInfo(app->db())->Plan, c.want);
  }
  EXPECT_EQ(hub.requests().back()["body"]["brands"].dump(), "[]");  // none is an empty list, not null
}

TEST_F(Checkin, TheAccountServiceAddress) {
  struct hubCase {
    const char* name;
    std::string known;
    std::optional<std::string> heldHub, fetchedHub;
    std::string want;
    int fetches;
  };
  // The known address wins, then the held list, then a fetch. A held list with an http address
  // ends the search: the result is empty and nothing is fetched, though an https address was on
  // offer. Trailing slashes are cut.
  const std::vector<hubCase> cases = {
      {"known", "https://known.example", std::string("https://held.example"), std::nullopt, "https://known.example", 0},
      {"held list", "", std::string("https://held.example//"), std::nullopt, "https://held.example", 0},
      {"held list over http", "", std::string("http://held.example"), std::string("https://f.example"), "", 0},
      {"fetched", "", std::nullopt, std::string("https://fetched.example/"), "https://fetched.example", 1},
      {"fetched, only https:// itself", "", std::nullopt, std::string("https://"), "", 1},
      {"nothing to fetch", "", std::nullopt, std::nullopt, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    known = c.known;
    held.reset();
    fetched.reset();
    if (c.heldHub) held = Release{.Hub = *c.heldHub};
    if (c.fetchedHub) fetched = Release{.Hub = *c.fetchedHub};
    fetches = 0;
    EXPECT_EQ(hubURL(Ctx(), s), c.want);
    EXPECT_EQ(fetches, c.fetches);
  }
  // With no address, nothing is made or sent, and that is no failure.
  ASSERT_TRUE(checkin(Ctx(), s));
  // The last case left known empty and both lists unset, so this check-in found no address.
  EXPECT_FALSE(stored());
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Checkin, TheLoopSkipsWhileStatsAreOff) {
  s.firstWait = Duration::zero();
  s.period = Duration::zero();
  std::atomic<int> turns{0};
  // A copy is needed because the replacement below calls it; calling s.settings from there would
  // recurse without end.
  auto settings = s.settings;
  s.settings = [&] {
    ++turns;
    return settings();
  };
  // Runs the loop until the settings have been read n times, then cancels it. The thread is
  // declared after ctx, so it is joined first and has ended when runFor returns.
  auto runFor = [&](int n) {
    turns = 0;
    Ctx ctx = withCancel(Ctx());
    std::jthread loop([&] { checkinLoop(ctx, s); });
    EXPECT_TRUE(eventually([&] { return turns >= n; }));
    ctx.cancel();
  };
  ASSERT_TRUE(editSettings(*app, R"({"updates":{"noStats":true}})"));
  runFor(3);
  EXPECT_TRUE(hub.requests().empty());
  ASSERT_TRUE(editSettings(*app, R"({"updates":{"noStats":false}})"));
  // The count rises as the settings are read, before that read can lead to a request, so a single
  // read wouldn't show that a check-in followed.
  runFor(2);
  EXPECT_FALSE(hub.requests().empty());
}

TEST(Unraid, FromEitherVariable) {
  struct envCase {
    const char *host, *platform;
    bool want;
  };
  // Either variable is enough and case is ignored, but the match is exact: "unraid " with a
  // trailing space doesn't count.
  const envCase cases[] = {{nullptr, nullptr, false}, {"UnRaid", nullptr, true}, {nullptr, "unraid", true},
                           {"linux", "docker", false}, {"unraid ", nullptr, false}};
  for (const auto& c : cases) {
    // A null pointer means unset. Both variables are set or cleared for each case, so neither the
    // environment nor the case before leaks in.
    c.host ? ::setenv("HOST_OS", c.host, 1) : ::unsetenv("HOST_OS");
    c.platform ? ::setenv("WV_PLATFORM", c.platform, 1) : ::unsetenv("WV_PLATFORM");
    EXPECT_EQ(onUnraid(), c.want) << (c.host ? c.host : "-") << " " << (c.platform ? c.platform : "-");
  }
  ::unsetenv("HOST_OS");
  ::unsetenv("WV_PLATFORM");
}

}  // namespace
}  // namespace wv
