// The notifier through the real App: alert texts, signed links, Send's decisions and waits (on an
// injected clock), the app channel's live messages and web pushes to the stand-in push service.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/fanout.h"
#include "base/httpclient.h"
#include "base/outbound.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/sessions.h"
#include "core/settings.h"
#include "events/alerttext.h"
#include "events/devicealerts.h"
#include "events/events.h"
#include "events/notify.h"
#include "events/webpush.h"
#include "fakes/fake_push/control.h"
#include "fakes/fake_push/receiver_crypto.h"
#include "fake_time.h"
#include "json_value.h"
#include "loopback.h"
#include "net/http.h"
#include "ops/problems.h"
#include "people/people.h"
#include "recognition/localdet.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

std::string sessionDeviceIDFor(const std::string& tokenHash) { return sessionDeviceID(tokenHash); }

// Device choices stood in for: some devices take notifications on their own rules.
class NotifyAlerts : public alertStore {
 public:
  explicit NotifyAlerts(App& app) : alertStore(eventServices(app)) {}
  std::pair<bool, bool> wants(bool general, const Notification& n) override {
    std::lock_guard lock(mu);
    asked.push_back(general);
    (void)n;
    return {devTakes, devAnimated};
  }
  void remove(std::string_view id) override {
    std::lock_guard lock(mu);
    removed.emplace_back(id);
  }
  std::mutex mu;
  bool devTakes = false, devAnimated = false;
  std::vector<bool> asked;
  std::vector<std::string> removed;
};

// Deliveries recorded; the app channel really runs; each device's decision comes from `decide`.
class TestNotifier : public Notifier {
 public:
  explicit TestNotifier(App& app) : Notifier(eventServices(app)) {}
  Status deliver(const Channel& ch, const Notification& n) override {
    {
      std::lock_guard lock(mu);
      got.push_back({ch.ID, n});
    }
    if (ch.Kind == "app" && runApp) return Notifier::deliver(ch, n);
    return {};
  }
  std::vector<std::pair<std::string, Notification>> take(std::size_t n) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return got.size() >= n;
    })) << "waited for " << n << " deliveries";
    std::lock_guard lock(mu);
    return std::exchange(got, {});
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::function<std::optional<Notification>(std::string_view, const User*, const Notification&)> decide =
      [](std::string_view, const User*, const Notification& n) { return std::optional<Notification>(n); };
  std::atomic<int> decisions{0};
  bool runApp = false;

 protected:
  std::optional<Notification> shape(alertPlan&, std::string_view dev, const User* user,
                                    const Notification& n) override {
    ++decisions;
    return decide(dev, user, n);
  }

 private:
  std::mutex mu;
  std::vector<std::pair<std::string, Notification>> got;
};

class Notify : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto a = std::make_unique<NotifyAlerts>(*app);
    alerts = a.get();
    app->alerts = std::move(a);
    auto n = std::make_unique<TestNotifier>(*app);
    notifier = n.get();
    // Time passes only when Send sleeps.
    notifier->clock = [this] { return TimePoint(Duration(fakeNow.load())); };
    notifier->sleep = [this](Duration d) {
      std::lock_guard lock(sleepMu);
      slept.push_back(d);
      fakeNow += d.count();
      if (onSleep) onSleep();
      return true;
    };
    notifier->wallMs = [this] { return wall; };
    app->notify = std::move(n);
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC","clock":"24","notifications":{"channels":[
      {"id":"app","kind":"app","name":"Apps","enabled":true},
      {"id":"n1","kind":"ntfy","name":"Ntfy","enabled":true,"config":{"topic":"t"}},
      {"id":"off","kind":"ntfy","name":"Off","enabled":false}]}})"));
  }
  void TearDown() override {
    app->tasks().stop();
    AppFixture::TearDown();
  }

  int64_t addEvent(const std::string& kind, const std::string& label, const std::string& snapshot,
                   const std::string& gif, const std::string& data = "{}", const std::string& zones = "",
                   const std::string& sub = "") {
    auto r = app->db().execResult(
        "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,starred,"
        "verdict) VALUES('front',?,?,?,0,?,0,?,'',?,?,?,0,0,'')",
        kind, label, sub, int64_t{1'800'000'000'000}, zones, snapshot, gif, data);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  Duration totalSlept() {
    std::lock_guard lock(sleepMu);
    Duration t{};
    for (auto d : slept) t += d;
    return t;
  }
  void saveCamera(const std::string& id, const std::string& name) {
    Camera c;
    c.ID = id;
    c.Name = name;
    c.MainURL = "rtsp://127.0.0.1:1/" + id;
    ASSERT_TRUE(app->SaveCamera(c));
  }

  NotifyAlerts* alerts = nullptr;
  TestNotifier* notifier = nullptr;
  std::atomic<Duration::rep> fakeNow{0};
  std::mutex sleepMu;
  std::vector<Duration> slept;
  std::function<void()> onSleep;
  int64_t wall = 1'800'000'000'000;  // 2027-01-15 08:00:00 UTC
};

// ---- Alert texts ----

TEST_F(Notify, AlertTexts) {
  saveCamera("front", "Front");
  struct Case {
    std::string name, kind, label, sub, zones, data, title, what;
  } cases[] = {
      {"zones", "object", "person", "", "Drive,Gate", "{}", "Person on Drive → Gate (Front)", "Person"},
      {"no zones", "object", "person", "", "", "{}", "Person at Front", "Person"},
      {"three zones", "object", "person", "", "Drive,Gate,Path", "{}", "Person on Drive → Gate (Front)", "Person"},
      {"plate", "object", "vehicle", "abc123", "", "{}", "Car ABC123 at Front", "Car ABC123"},
      {"stored plate", "object", "car", "xy 12", "", R"({"plate":"XY 12"})", "Car XY 12 at Front", "Car XY 12"},
      {"a name", "object", "person", "Anna", "", "{}", "Anna at Front", "Anna"},
      {"generic sub-label", "object", "person", "person", "", "{}", "Person at Front", "Person"},
      {"ai cat", "motion", "motion", "", "", R"({"ai":{"real":true,"label":" Cat "}})", "Cat at Front", "Cat"},
      {"ai not real", "motion", "motion", "", "", R"({"ai":{"real":false,"label":"cat"}})", "Motion at Front", "Motion"},
      {"ai on a person", "object", "person", "", "", R"({"ai":{"real":true,"label":"cat"}})", "Person at Front", "Person"},
      {"non-ascii", "object", "person", "émile", "", "{}", "Émile at Front", "Émile"},
      {"doorbell", "doorbell", "doorbell", "", "Porch", "{}", "Someone rang the doorbell", "Doorbell"},
      {"visit", "visit", "vehicle", "", "", R"({"title":"Red van parked"})", "Red van parked (Front)", "Vehicle"},
      {"manual", "manual", "manual", "", "", "{}", "Recording at Front", "Recording"},
      {"no label", "motion", "", "", "", "{}", "Motion at Front", "Motion"},
      {"other label", "object", " bicycle ", "", "", "{}", "Bicycle at Front", "Bicycle"},
  };
  for (const auto& c : cases) {
    auto ev = GetEvent(eventServices(*app), addEvent(c.kind, c.label, "", "", c.data, c.zones, c.sub));
    ASSERT_TRUE(ev);
    EXPECT_EQ(eventTitle(eventServices(*app), *ev), c.title) << c.name;
    EXPECT_EQ(eventWhat(*ev), c.what) << c.name;
  }
  // A camera that is gone is named by its id.
  Event gone{.Camera = "shed", .Label = "person"};
  EXPECT_EQ(eventTitle(eventServices(*app), gone), "Person at shed");

  // The body: time, every zone, a sub-label the title lacks, the AI's description; doorbells are high.
  auto ev = GetEvent(eventServices(*app), addEvent("object", "vehicle", "", "", R"({"ai":{"real":true,"label":"van","description":"A white van."}})",
                                    "Drive,Gate,Path", "Bob's van"));
  Notification n = eventNotification(eventServices(*app), *ev);
  EXPECT_EQ(n.Title, "Bob's van on Drive → Gate (Front)");
  EXPECT_EQ(n.autoTitle, n.Title);
  EXPECT_EQ(n.Body, "08:00:00 · Drive, Gate, Path\nA white van.");
  EXPECT_EQ(n.Priority, "normal");
  EXPECT_EQ(n.Camera, "front");
  EXPECT_EQ(n.EventID, ev->ID);
  // A generic sub-label does not name the subject, so the title lacks it and the body carries it.
  ev = GetEvent(eventServices(*app), addEvent("motion", "motion", "", "", "{}", "", "none"));
  EXPECT_EQ(eventNotification(eventServices(*app), *ev).Body, "08:00:00 · none");
  ASSERT_TRUE(editSettings(*app, R"({"clock":"12"})"));
  ev = GetEvent(eventServices(*app), addEvent("doorbell", "doorbell", "", ""));
  n = eventNotification(eventServices(*app), *ev);
  EXPECT_EQ(n.Body, "8:00:00 am");
  EXPECT_EQ(n.Priority, "high");
}

TEST(AlertText, PlatesAndAILabels) {
  Event v{.Label = "vehicle"};
  struct {
    std::string text;
    bool plate;
  } plates[] = {{"AB1", true}, {"A1", true},  {"ABCDEFGH-1", true}, {"ABCDEFGHI-1", false}, {"A", false},
                {"ABC", false}, {"AB 12", false}, {"AB_12", false}, {"ÄB12", false}};
  for (const auto& p : plates) EXPECT_EQ(isPlate(v, p.text), p.plate) << p.text;
  EXPECT_FALSE(isPlate(Event{.Label = "person"}, "AB12"));

  struct {
    std::string stored, label;
  } ai[] = {{R"({"real":true,"label":"Fox"})", "fox"},
            {R"({"real":true,"label":"a label longer than 24 by"})", ""},
            {R"({"real":true,"label":"exactly twenty-four byte"})", "exactly twenty-four byte"},
            {R"({"real":"yes","label":"fox"})", ""},
            {R"({"real":true,"label":7})", ""},
            {R"("fox")", ""},
            {"", ""}};
  for (const auto& a : ai) EXPECT_EQ(aiLabel(json::Raw{a.stored}), a.label) << a.stored;

  EXPECT_EQ(capitalised("émile"), "Émile");
  EXPECT_EQ(capitalised("ßx"), "ßx");  // no single upper-case character: unchanged
  EXPECT_EQ(capitalised("anna maria"), "Anna maria");
  EXPECT_EQ(capitalised(""), "");
}

// ---- Signed links ----

TEST_F(Notify, SignedLinks) {
  const std::string path = "/api/events/7/snapshot.jpg";
  const int64_t now = nowMs() / 1000;
  auto request = [](const std::string& target) { return std::make_unique<Request>("GET", target); };
  auto check = [&](const std::string& target) { return checkSigned(eventServices(*app), *request(target)); };
  std::string sig = signPath(eventServices(*app), path, now);
  ASSERT_EQ(sig.size(), 32u);
  // The expiry second itself still checks; the one after does not.
  EXPECT_TRUE(check(path + "?exp=" + std::to_string(now + 1) + "&sig=" + signPath(eventServices(*app), path, now + 1)));
  EXPECT_FALSE(check(path + "?exp=" + std::to_string(now - 1) + "&sig=" + signPath(eventServices(*app), path, now - 1)));
  // 33 characters, or one digit changed, is refused.
  const std::string good = path + "?exp=" + std::to_string(now + 60) + "&sig=" + signPath(eventServices(*app), path, now + 60);
  EXPECT_TRUE(check(good));
  EXPECT_FALSE(check(good + "0"));
  std::string wrong = good;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  EXPECT_FALSE(check(wrong));

  // A link with a query gets "&"; the query takes no part in the signature.
  std::string link = signURL(eventServices(*app), path + "?w=320", kSignedLinkSeconds);
  EXPECT_TRUE(link.starts_with(path + "?w=320&exp=")) << link;
  EXPECT_TRUE(check(link));
  EXPECT_TRUE(check(path + link.substr(link.find("&exp=")).replace(0, 1, "?")));

  // A key that cannot be read signs and accepts nothing, and is not replaced.
  auto stored = app->db().queryOne<std::string>("SELECT data FROM docs WHERE kind='secret' AND id='sign'");
  ASSERT_TRUE(stored && *stored);
  ASSERT_TRUE(app->db().exec("UPDATE docs SET data='not json' WHERE kind='secret' AND id='sign'"));
  EXPECT_FALSE(check(good));
  EXPECT_EQ(signURL(eventServices(*app), path, 60), "");
  EXPECT_EQ(signPath(eventServices(*app), path, now), "");
  ASSERT_TRUE(app->db().exec("UPDATE docs SET data=? WHERE kind='secret' AND id='sign'", **stored));
  EXPECT_TRUE(check(good));
  EXPECT_EQ(signPath(eventServices(*app), path, now), sig);
}

TEST_F(Notify, AbsoluteLinksAndMediaFiles) {
  EXPECT_EQ(notifier->absURL("/#/events/1", false), "");  // no public address
  ASSERT_TRUE(editSettings(*app, R"({"publicUrl":"https://cams.example.org/"})"));
  EXPECT_EQ(notifier->absURL("/#/events/1", false), "https://cams.example.org/#/events/1");
  EXPECT_EQ(notifier->absURL("", false), "");
  std::string s = notifier->absURL("/api/events/1/snapshot.jpg", true);
  EXPECT_TRUE(s.starts_with("https://cams.example.org/api/events/1/snapshot.jpg?exp=")) << s;

  int64_t id = addEvent("object", "person", "events/front/a.jpg", "events/front/a.gif");
  Notification n{.EventID = id, .Gif = "/api/events/1/preview.gif"};
  auto f = notifier->mediaFile(true, n);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, app->mediaPath() + "/events/front/a.gif");
  EXPECT_EQ(f->type, "image/gif");
  n.Gif.clear();  // no animation link: the picture
  EXPECT_EQ(notifier->mediaFile(true, n)->type, "image/jpeg");
  EXPECT_FALSE(notifier->mediaFile(true, Notification{.EventID = addEvent("motion", "motion", "", "")}));
  EXPECT_FALSE(notifier->mediaFile(true, Notification{.EventID = 999}));
}

// ---- Send ----

TEST_F(Notify, SendDecidesWhereAlertsGo) {
  struct Case {
    std::string name, settings, priority;
    bool devOnly = false, devTakes = false;
    std::vector<std::string> channels;
    std::string target;
    std::vector<std::string> want;  // channel ids, "app-dev" for the app channel as device-only
    bool kept;
  } cases[] = {
      {"plain", R"({"notifications":{"quietOn":false}})", "", false, false, {}, "", {"app", "n1"}, true},
      {"quiet, normal, no device", R"({"notifications":{"quietOn":true,"quietFrom":"07:00","quietTo":"09:00"}})",
       "normal", false, false, {}, "", {}, false},
      {"quiet, normal, a device takes it", "", "normal", false, true, {}, "", {"app"}, false},
      {"quiet, high", "", "high", false, false, {}, "", {"app", "n1"}, true},
      {"quiet window over", R"({"notifications":{"quietFrom":"08:01","quietTo":"07:59"}})", "normal", false, false,
       {}, "", {"app", "n1"}, true},
      {"device-only", R"({"notifications":{"quietOn":false}})", "", true, true, {}, "", {"app"}, false},
      {"targeted", "", "", false, true, {}, "s-1", {"app"}, false},
      {"limited to ntfy", "", "", false, false, {"N1"}, "", {"n1"}, true},
      {"limited to ntfy, device takes it", "", "", false, true, {"n1"}, "", {"app-dev", "n1"}, true},
  };
  for (const auto& c : cases) {
    if (!c.settings.empty()) {
      ASSERT_TRUE(editSettings(*app, c.settings));
    }
    alerts->devTakes = c.devTakes;
    notifier->Send(Notification{.Title = c.name, .Priority = c.priority, .Channels = c.channels,
                                .DevOnly = c.devOnly, .Target = c.target});
    auto got = notifier->take(c.want.size());
    std::vector<std::string> ids;
    for (const auto& [id, n] : got) {
      ids.push_back(id == "app" && n.DevOnly && !c.devOnly ? "app-dev" : id);
      EXPECT_EQ(n.URL, "/") << c.name;
      EXPECT_EQ(n.ID.size(), 16u) << c.name;
      EXPECT_EQ(n.TS, wall) << c.name;
      EXPECT_EQ(n.Priority, c.priority.empty() ? "normal" : c.priority) << c.name;
      EXPECT_TRUE(n.plan) << c.name;
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want) << c.name;
    auto recent = notifier->Recent();
    EXPECT_EQ(!recent.empty() && recent.front().Title == c.name, c.kept) << c.name;
  }
  EXPECT_EQ(notifier->count(), 0u);
  // The device choices were asked whether the notification goes out generally.
  EXPECT_EQ(alerts->asked.front(), true);
  EXPECT_EQ(alerts->asked[1], false);
}

TEST_F(Notify, SendCompletesEventAlertsAndWaits) {
  saveCamera("front", "Front");
  struct Case {
    std::string name, settings;
    bool devAnimated;
    std::string kind;
    std::string data;
    bool gifLater;
    Duration slept;  // in all
    std::string image;
  } cases[] = {
      // The picture never comes: 20 reads 200 ms apart; then the animation: (gifSeconds or 5) + 10 s.
      {"gifSeconds 0", R"({"notifications":{"media":"gif"},"performance":{"gifSeconds":0}})", false, "object", "{}",
       false, 4s + 15s, ""},
      {"gifSeconds 3", R"({"performance":{"gifSeconds":3}})", false, "object", "{}", false, 4s + 13s, ""},
      {"gifSeconds 30", R"({"performance":{"gifSeconds":30}})", false, "object", "{}", false, 4s + 20s, ""},
      {"visits are not waited on", "", false, "visit", "{}", false, 4s, ""},
      {"sounds are not waited on", "", false, "sound", "{}", false, 4s, ""},
      {"snapshot media, no device", R"({"notifications":{"media":"snapshot"}})", false, "object", "{}", false, 4s,
       ""},
      {"a device wants animations", "", true, "object", "{}", false, 4s + 20s, ""},
      {"animation arrives", R"({"notifications":{"media":"gif"}})", false, "object", "{}", true, 4s + 1200ms, ""},
  };
  for (const auto& c : cases) {
    if (!c.settings.empty()) {
      ASSERT_TRUE(editSettings(*app, c.settings));
    }
    alerts->devAnimated = c.devAnimated;
    alerts->devTakes = c.devAnimated;
    int64_t id = addEvent(c.kind, "person", "", "", c.data);
    {
      std::lock_guard lock(sleepMu);
      slept.clear();
    }
    int sleeps = 0;
    onSleep = [&] {
      // The picture lands after the picture wait; the animation three reads later.
      if (c.gifLater && ++sleeps == 23)
        (void)app->db().exec("UPDATE events SET snapshot='p.jpg', gif='a.gif' WHERE id=?", id);
    };
    Notification n{.Title = "x", .Camera = "front", .EventID = id};
    notifier->Send(n);
    onSleep = nullptr;
    EXPECT_EQ(totalSlept(), c.slept) << c.name;
    auto got = notifier->take(2);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0].second.URL, "/#/events/" + std::to_string(id)) << c.name;
    EXPECT_TRUE(got[0].second.whoKnown) << c.name;
  }

  // A picture with a crop box links the cropped picture; the animation is kept for the app only with
  // media "snapshot"; a refreshed automatic title.
  ASSERT_TRUE(editSettings(*app, R"({"notifications":{"media":"snapshot"}})"));
  alerts->devTakes = alerts->devAnimated = false;
  int64_t id = addEvent("object", "person", "p.jpg", "a.gif", R"({"crop":[0.1,0.2,0.3,0.4]})", "Drive");
  Notification n{.Title = "Motion at Front", .Camera = "front", .EventID = id, .autoTitle = "Motion at Front"};
  notifier->Send(n);
  auto got = notifier->take(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [ch, sent] : got) {
    EXPECT_EQ(sent.Image, "/api/events/" + std::to_string(id) + "/snapshot-crop.jpg");
    EXPECT_EQ(sent.Title, "Person on Drive (Front)");
    EXPECT_EQ(sent.Gif, ch == "app" ? "/api/events/" + std::to_string(id) + "/preview.gif" : "") << ch;
  }
  // A box that does not read as one keeps the plain picture; a title the caller wrote stays.
  id = addEvent("object", "person", "p.jpg", "", R"({"crop":[0.1,0.2,0,0.4]})");
  notifier->Send(Notification{.Title = "Mine", .EventID = id, .autoTitle = "Person at Front"});
  got = notifier->take(2);
  EXPECT_EQ(got[0].second.Image, "/api/events/" + std::to_string(id) + "/snapshot.jpg");
  EXPECT_EQ(got[0].second.Title, "Mine");
}

TEST_F(Notify, PeopleRecognitionWaitsForTheSubject) {
  struct PeopleOn : People {
    using People::People;
    PeopleCfg Cfg() override { return PeopleCfg{.On = true}; }
  };
  struct LocalUp : LocalDetector {
    bool Available() override { return true; }
  };
  app->people = std::make_unique<PeopleOn>();
  app->local = std::make_unique<LocalUp>();
  saveCamera("front", "Front");
  ASSERT_TRUE(editSettings(*app, R"({"notifications":{"media":"snapshot"},"performance":{"gifSeconds":5}})"));
  struct Case {
    std::string name, label, data;
    Duration slept;
  } cases[] = {
      {"person: picture, then animation or crop mark", "person", "{}", 4s + 15s},
      {"the crop mark is there", "person", R"({"gifAt":1})", 4s},
      {"a package is not a subject", "package", "{}", 4s},
  };
  for (const auto& c : cases) {
    int64_t id = addEvent("object", c.label, "", "", c.data);
    {
      std::lock_guard lock(sleepMu);
      slept.clear();
    }
    notifier->Send(Notification{.Title = "x", .Camera = "front", .EventID = id});
    EXPECT_EQ(totalSlept(), c.slept) << c.name;
    notifier->take(2);
  }
}

TEST_F(Notify, RecentKeepsFifty) {
  for (int i = 1; i <= 51; ++i) notifier->Send(Notification{.Title = std::to_string(i), .Channels = {"n1"}});
  notifier->take(51);
  auto recent = notifier->Recent();
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().Title, "51");
  EXPECT_EQ(recent.back().Title, "2");
}

TEST_F(Notify, DeliverFailuresAreRaisedWithSecretsMasked) {
  Channel hook{.ID = "d1", .Kind = "discord", .Name = "Discord", .Enabled = true,
               .Config = {{"webhook", "https://discord.example/api/webhooks/123/s3cr3tT0ken?wait=true"}}};
  Channel bot{.ID = "t1", .Kind = "telegram", .Name = "Bot", .Config = {{"token", "123456:AAbbCC"}, {"chatId", "42"}}};
  EXPECT_EQ(maskChannelSecrets("https://discord.example/api/webhooks/123/s3cr3tT0ken: 404 Not Found", hook),
            "https://discord.example/xxxxx: 404 Not Found");
  EXPECT_EQ(maskChannelSecrets("https://api.telegram.example/bot123456:AAbbCC/sendPhoto: timed out", bot),
            "https://api.telegram.example/botxxxxx/sendPhoto: timed out");
  EXPECT_EQ(maskChannelSecrets("post https://u:pw@h.example/x?token=abc&b=1 failed", Channel{}),
            "post https://u:xxxxx@h.example/x?token=xxxxx&b=1 failed");
  EXPECT_EQ(maskChannelSecrets("/bot999:ZZZ/sendMessage refused", Channel{}), "/botxxxxx/sendMessage refused");

  // Unknown kinds and incomplete channels fail; the failure of a delivery is logged and raised.
  EXPECT_EQ(app->notify->Notifier::deliver(Channel{.Kind = "pager"}, Notification{}).error().message(),
            "unknown channel type \"pager\"");
  EXPECT_EQ(app->notify->Notifier::deliver(Channel{.Kind = "ntfy"}, Notification{}).error().message(),
            "add a topic");

  class FailingNotifier : public Notifier {
   public:
    using Notifier::Notifier;
    Status deliver(const Channel& ch, const Notification&) override {
      return fail("post " + ch.Config.at("webhook") + ": 500 Internal Server Error");
    }
  };
  app->notify = std::make_unique<FailingNotifier>(eventServices(*app));
  std::string channels = R"({"notifications":{"channels":[{"id":"d1","kind":"discord","name":"Discord","enabled":true,
      "config":{"webhook":"https://discord.example/api/webhooks/123/s3cr3tT0ken?wait=true"}}]}})";
  ASSERT_TRUE(editSettings(*app, channels));
  LogCapture log;
  app->notify->Send(Notification{.Title = "t"});
  ASSERT_TRUE(eventually([&] { return !Problems(*app).empty(); }));
  Problem p = Problems(*app).front();
  EXPECT_EQ(p.Key, "alerts||d1");
  EXPECT_EQ(p.Title, "Alerts to Discord failed");
  EXPECT_EQ(p.Detail, "post xxxxx: 500 Internal Server Error");  // the whole webhook link is its secret
  auto logged = [&] {
    std::string all;
    for (const std::string& l : log.lines()) all += l + "\n";
    return all;
  };
  EXPECT_TRUE(eventually([&] { return log.count("notify Discord: post xxxxx: 500 Internal Server Error") == 1; }))
      << logged();
  EXPECT_EQ(logged().find("s3cr3t"), std::string::npos);
}

// ---- The app channel ----

TEST_F(Notify, AppChannelShapesEachLiveStream) {
  User admin{.ID = "a1", .Username = "ann", .Role = "admin"};
  User viewer{.ID = "v1", .Username = "vic", .Role = "viewer", .Cameras = {"back"}};
  auto s1 = app->hub->SubscribeDev(admin, "s-aaaa");
  auto s2 = app->hub->SubscribeDev(viewer, "s-bbbb");
  auto s3 = app->hub->SubscribeDev(admin, "s-cccc");
  notifier->runApp = true;
  notifier->decide = [](std::string_view dev, const User*, const Notification& n) -> std::optional<Notification> {
    if (dev == "s-cccc") return std::nullopt;
    Notification mine = n;
    mine.Gif.clear();
    mine.Title = "for " + std::string(dev);
    return mine;
  };
  ASSERT_TRUE(app->notify->deliver(Channel{.ID = "app", .Kind = "app"},
                                   Notification{.ID = "n1", .Title = "t", .Camera = "front", .Gif = "/g.gif"}));
  auto frame = s1->queue.tryPop();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->bytes->find("event: notification"), std::string::npos);
  EXPECT_NE(frame->bytes->find("\"title\":\"for s-aaaa\""), std::string::npos) << *frame->bytes;
  EXPECT_EQ(frame->bytes->find("g.gif"), std::string::npos);
  EXPECT_FALSE(s2->queue.tryPop());  // may not see the camera
  EXPECT_FALSE(s3->queue.tryPop());  // its plan says no
}

class PushDelivery : public Notify {
 protected:
  void SetUp() override {
    Notify::SetUp();
    push = std::make_unique<FakePush>();
    ASSERT_GT(push->httpsPort(), 0);
    notifier->http().caFile = push->caFile();
    // A push service must be on the internet; the stand-in on this machine passes under this policy only.
    setOutboundMode(OutboundMode::loopback);
  }
  void addSub(const Json& sub, const std::string& user, const std::string& session = "") {
    ASSERT_TRUE(app->db().exec("INSERT INTO push_subs(endpoint,user_id,data,name,created,session) VALUES(?,?,?,?,?,?)",
                               sub["endpoint"].str(), user, sub.dump(), "phone", nowMs(), session));
  }
  void addUser(const std::string& id, const std::string& role, const std::string& cams) {
    ASSERT_TRUE(app->db().PutDoc("user", id,
                                 json::Raw{R"({"id":")" + id + R"(","username":")" + id + R"(","role":")" + role +
                                           R"(","cameras":)" + cams + R"(,"created":1})"}));
  }
  Json receivedFor(const std::string& id) {
    std::vector<Json> hits;
    for (const Json& r : push->received().items())
      if (r["id"].str() == id) hits.push_back(r);
    return hits.empty() ? Json() : hits.back();
  }
  std::unique_ptr<FakePush> push;
};

TEST_F(PushDelivery, ReachesEachAllowedSubscription) {
  addUser("adm", "admin", "[]");
  addUser("vw", "viewer", R"(["back"])");
  const std::string token = "0123456789abcdef0123";
  ASSERT_TRUE(app->db().exec("INSERT INTO sessions(token,user_id,kind,name,created,last_used,expires) VALUES(?,?,?,?,?,?,?)",
                             token, "adm", "web", "b", nowMs(), nowMs(), nowMs() + kDay));
  Json a = push->subscribe(), b = push->subscribe(), c = push->subscribe(), d = push->subscribe(), e = push->subscribe();
  addSub(a, "adm");
  addSub(b, "vw");                                  // may not see the camera
  addSub(c, "gone");                                // no such user: nobody to alert
  addSub(d, "adm", sessionDeviceIDFor(token));      // a live session: its device id
  addSub(e, "adm", "s-0000000000000000");           // a session that is gone: the push id
  ASSERT_TRUE(app->db().exec("UPDATE push_subs SET data=? WHERE endpoint=?",
                             R"({"endpoint":")" + e["endpoint"].str() + R"(","keys":{}})", e["endpoint"].str()));

  std::mutex mu;
  std::vector<std::string> devs;
  notifier->decide = [&](std::string_view dev, const User*, const Notification& n) -> std::optional<Notification> {
    std::lock_guard lock(mu);
    devs.emplace_back(dev);
    return n;
  };
  int64_t id = addEvent("object", "person", "p.jpg", "");
  Notification n{.ID = "abc", .Title = "Person at Front", .Body = "b", .Camera = "front", .EventID = id,
                 .Image = "/api/events/" + std::to_string(id) + "/snapshot.jpg", .URL = "/#/events/1",
                 .Priority = "high"};
  ASSERT_TRUE(notifier->webPushAll(n));

  std::vector<std::string> want = {pushDeviceID(a["endpoint"].str()), sessionDeviceIDFor(token),
                                   pushDeviceID(e["endpoint"].str())};
  EXPECT_EQ(devs, want);
  const std::string vapid = settingsJSON(*app)["vapid"]["public"].str();
  for (const Json* s : {&a, &d}) {
    Json r = receivedFor((*s)["id"].str());
    ASSERT_TRUE(r.isObject()) << s->dump();
    EXPECT_EQ(r["error"].str(), "") << r.dump();
    EXPECT_EQ(r["status"].integer(), 201);
    EXPECT_EQ(r["ttl"].str(), "3600");
    EXPECT_EQ(r["urgency"].str(), "high");
    EXPECT_EQ(r["k"].str(), vapid);
    EXPECT_EQ(r["claims"]["sub"].str(), std::string(kPushContact));
    Json p = Json::parse(r["payload"].str());
    EXPECT_EQ(p["title"].str(), "Person at Front");
    EXPECT_EQ(p["body"].str(), "b");
    EXPECT_EQ(p["url"].str(), "/#/events/1");
    EXPECT_EQ(p["tag"].str(), "cam-front");
    EXPECT_EQ(p["id"].str(), "abc");
    EXPECT_EQ(p["priority"].str(), "high");
    EXPECT_EQ(p["eventId"].integer(), id);
    EXPECT_TRUE(p["ask"].isNull());
    // The picture as a relative link signed for seven days, which checks.
    const std::string img = p["image"].str();
    EXPECT_TRUE(img.starts_with("/api/events/" + std::to_string(id) + "/snapshot.jpg?exp=")) << img;
    EXPECT_TRUE(checkSigned(eventServices(*app), Request("GET", img)));
  }
  EXPECT_FALSE(receivedFor(b["id"].str()).isObject());
  EXPECT_FALSE(receivedFor(c["id"].str()).isObject());
  EXPECT_FALSE(receivedFor(e["id"].str()).isObject());  // unreadable subscription: skipped

  // With an https public address that is the subject; a normal alert is "normal"; a plan's "no" skips.
  ASSERT_TRUE(editSettings(*app, R"({"publicUrl":"https://cams.example.org/"})"));
  notifier->decide = [&](std::string_view dev, const User*, const Notification& n) -> std::optional<Notification> {
    if (dev != pushDeviceID(a["endpoint"].str())) return std::nullopt;
    Notification mine = n;
    mine.Image.clear();
    return mine;
  };
  const std::size_t before = push->received().items().size();
  ASSERT_TRUE(notifier->webPushAll(Notification{.ID = "n2", .Title = "t", .URL = "/", .Priority = "normal"}));
  auto all = push->received().items();
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back()["claims"]["sub"].str(), "https://cams.example.org");
  EXPECT_EQ(all.back()["urgency"].str(), "normal");
  Json p = Json::parse(all.back()["payload"].str());
  EXPECT_EQ(p["image"].str(), "");
  EXPECT_EQ(p["tag"].str(), "cam-");
}

TEST_F(PushDelivery, GoneSubscriptionsAreForgotten) {
  addUser("adm", "admin", "[]");
  Json gone = push->subscribe(), failing = push->subscribe(), fine = push->subscribe();
  addSub(gone, "adm");
  addSub(failing, "adm");
  addSub(fine, "adm");
  push->answer(gone["id"].str(), 410);
  push->answer(failing["id"].str(), 500);
  FakeTime time;
  notifier->pushFailures = std::make_unique<PushFailures>(time);
  ASSERT_TRUE(notifier->webPushAll(Notification{.ID = "1", .Title = "t", .URL = "/", .Priority = "normal"}));
  auto endpoints = [&] {
    return app->db().query<std::string>("SELECT endpoint FROM push_subs ORDER BY endpoint").value_or(
        std::vector<std::string>{});
  };
  EXPECT_EQ(endpoints(), (std::vector<std::string>{failing["endpoint"].str(), fine["endpoint"].str()}));
  EXPECT_EQ(alerts->removed, std::vector<std::string>{pushDeviceID(gone["endpoint"].str())});
  // The next sending no longer tries it.
  ASSERT_TRUE(notifier->webPushAll(Notification{.ID = "2", .Title = "t", .URL = "/", .Priority = "normal"}));
  int toGone = 0;
  for (const Json& r : push->received().items()) toGone += r["id"].str() == gone["id"].str();
  EXPECT_EQ(toGone, 1);

  // An endpoint that keeps failing goes the same way, at its fifth failure in a row an hour after the
  // first.
  ASSERT_TRUE(notifier->webPushAll(Notification{.ID = "3", .Title = "t", .URL = "/", .Priority = "normal"}));
  ASSERT_TRUE(notifier->webPushAll(Notification{.ID = "4", .Title = "t", .URL = "/", .Priority = "normal"}));
  EXPECT_EQ(endpoints().size(), 2u);
  time.advance(kHour);
  ASSERT_TRUE(notifier->webPushAll(Notification{.ID = "5", .Title = "t", .URL = "/", .Priority = "normal"}));
  EXPECT_EQ(endpoints(), std::vector<std::string>{fine["endpoint"].str()});
  EXPECT_EQ(alerts->removed, (std::vector<std::string>{pushDeviceID(gone["endpoint"].str()),
                                                       pushDeviceID(failing["endpoint"].str())}));
  // No subscriptions at all is a success.
  ASSERT_TRUE(app->db().exec("DELETE FROM push_subs"));
  EXPECT_TRUE(notifier->webPushAll(Notification{}));
}

// Six endpoints that take the connection and never answer do not hold up anyone's phone: each of eight
// alerts reaches it while every push to the silent ones still hangs, and each silent endpoint holds one
// send at a time, the rest waiting behind it.
TEST_F(PushDelivery, HangingEndpointsDelayNoOther) {
  addUser("adm", "admin", "[]");
  addUser("vw", "viewer", "[]");
  // Nothing hanging may end by its deadline while the test looks.
  app->fanout = std::make_unique<FanOut>(app->tasks().ctx(), FanOut::Options{.deadline = 10min});
  notifier->http().timeout = 10min;
  SilentPeer silent;
  ASSERT_GT(silent.port(), 0);
  for (int i = 0; i < 6; ++i) {
    Json keys = push->subscribe()["keys"];
    const std::string endpoint = "https://127.0.0.1:" + std::to_string(silent.port()) + "/push/" + std::to_string(i);
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO push_subs(endpoint,user_id,data,name,created,session) VALUES(?,?,?,?,?,?)", endpoint, "vw",
        R"({"endpoint":")" + endpoint + R"(","keys":{"p256dh":")" + keys["p256dh"].str() + R"(","auth":")" +
            keys["auth"].str() + R"("}})",
        "silent", nowMs(), ""));
  }
  Json phone = push->subscribe();
  addSub(phone, "adm");
  notifier->runApp = true;
  for (int i = 1; i <= 8; ++i)
    ASSERT_TRUE(notifier->deliver(Channel{.ID = "app", .Kind = "app"},
                                  Notification{.ID = "n" + std::to_string(i), .Title = "t", .URL = "/", .Priority = "high"}));
  ASSERT_TRUE(eventually([&] {
    int got = 0;
    for (const Json& r : push->received().items()) got += r["id"].str() == phone["id"].str();
    return got == 8;
  }));
  ASSERT_TRUE(eventually([&] { return silent.taken() == 6; }));
  EXPECT_EQ(silent.closed(), 0);
  // The phone's last send may still be winding down when its message lands: the pool settles to the
  // six hanging sends and what queues behind them.
  EXPECT_TRUE(eventually([&] { return app->fanout->running() == 6u; })) << app->fanout->running();
  EXPECT_EQ(app->fanout->waiting(), 6u * 7);
}

}  // namespace
}  // namespace wv
