// Per-device alert choices: the decision rules as a table, the validation messages, the question a
// device gets, and the store through the real App (documents, reload, marks, pruning, one decision per
// device and notification under concurrent deliveries).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/users.h"
#include "events/devicealerts.h"
#include "fake_time.h"
#include "settings_edit.h"
#include "store/db.h"
#include "teaching/ask.h"

namespace wv {
namespace {

// Midnight UTC in milliseconds, the base of the times that at() builds. at(12, 0) adds 720
// minutes, or 43,200,000 ms. The result reads as the same hour on the wall only while the site's
// time zone is UTC, which the fixture sets.
constexpr int64_t kDay = 1797292800000;  // 2026-12-15 00:00 UTC
constexpr int64_t kMin = 60'000;
int64_t at(int h, int m) { return kDay + (h * 60 + m) * kMin; }

// ---- The shared helpers ----

TEST(DeviceAlertHelpers, CategoriesClocksAndWindows) {
  // One row gives a notification's kind and label and the category that alertCategory must derive
  // from them.
  struct Cat {
    const char* kind;
    const char* label;
    const char* want;
  };
  // The kind is looked at first and its case counts: "sound" with the label "doorbell" stays a
  // sound, while "Sound" falls to "other". For the kind "object" the label decides and its case is
  // folded, so "FACE" and "visitor" both become "person". An object without a label is "other".
  for (const Cat& c : std::vector<Cat>{{"sound", "doorbell", "sound"},  {"visit", "person", "visit"},
                                       {"object", "Doorbell", "doorbell"}, {"doorbell", "", "doorbell"},
                                       {"object", "FACE", "person"},       {"object", "visitor", "person"},
                                       {"object", "car", "vehicle"},       {"object", "Horse", "animal"},
                                       {"object", "package", "package"},   {"motion", "tree", "motion"},
                                       {"object", "motion", "motion"},     {"Sound", "bark", "other"},
                                       {"object", "", "other"}})
    EXPECT_EQ(alertCategory(c.kind, c.label), c.want) << c.kind << "/" << c.label;

  // Both ends of the day are valid times, 00:00 and 23:59.
  for (const char* ok : {"00:00", "07:00", "23:59"}) EXPECT_TRUE(validClock(ok)) << ok;
  // Two digits, a colon and two digits are required, with nothing around them. 24:00 is refused,
  // so a window that ends at midnight has to be written with 00:00.
  for (const char* bad : {"7:00", "24:00", "12:60", "12.00", "12:000", "", "ab:cd", " 12:00"})
    EXPECT_FALSE(validClock(bad)) << bad;

  // One row asks whether time t lies in the window that runs from one clock time to another.
  struct Win {
    const char* t;
    const char* from;
    const char* to;
    bool in;
  };
  // The start belongs to the window and the end does not. A start later than the end wraps past
  // midnight, so 06:59 is inside 22:00-07:00 and 07:00 is outside. Equal times make an empty
  // window rather than a whole day, and a window with a missing end holds nothing.
  for (const Win& w : std::vector<Win>{{"21:59", "22:00", "07:00", false}, {"22:00", "22:00", "07:00", true},
                                       {"06:59", "22:00", "07:00", true},  {"07:00", "22:00", "07:00", false},
                                       {"00:00", "22:00", "07:00", true},  {"12:00", "09:00", "17:00", true},
                                       {"17:00", "09:00", "17:00", false}, {"08:59", "09:00", "17:00", false},
                                       {"09:00", "09:00", "09:00", false}, {"09:00", "", "17:00", false},
                                       {"09:00", "09:00", "", false}})
    EXPECT_EQ(inWindow(w.t, w.from, w.to), w.in) << w.t << " in " << w.from << "-" << w.to;
}

// ---- decideAlert ----

DeviceAlerts ownRules() {
  // Starts from the defaults for animated media and changes the rules alone, so a test that uses
  // this shows what "custom" does by itself. No cameras or modes are chosen here.
  DeviceAlerts c = defaultDeviceAlerts("gif");
  c.Rules = "custom";
  return c;
}

// Carries both a still and an animated picture, so the style a device ends up with shows what the
// decision removed. The priority is normal and the category is set, which means each bypass must
// be switched on by the case that tests it.
Notification personAtPorch() {
  Notification n;
  n.ID = "n1";
  n.Camera = "porch";
  n.EventID = 7;
  n.Image = "/api/events/7/snapshot.jpg";
  n.Gif = "/api/events/7/preview.gif";
  n.Priority = "normal";
  n.Media = "gif";
  n.Cat = "person";
  return n;
}

// A moment at which nothing stands in the way: the mode is home, no earlier send is recorded and
// quiet hours are not set. The clock text is separate from the millisecond time, so a case can
// move one without the other. The cooldown is in seconds.
alertEnv noon() {
  alertEnv e;
  e.at = at(12, 0);
  e.clock = "12:00";
  e.mode = "home";
  e.cooldown = 30;
  return e;
}

// The picture style the device got: "animated", "still", "text", or "no" when it got nothing.
std::string styleOf(const std::optional<Notification>& d) {
  // The animated picture is checked before the still one because an animated alert may carry both.
  // Only an alert with neither counts as text.
  if (!d) return "no";
  if (!d->Gif.empty()) return "animated";
  return d->Image.empty() ? "text" : "still";
}

// Each row changes a fresh set of choices, a notification and a moment, then compares the
// resulting style. decideAlert gets its whole state through its arguments, so these rows need no
// app, database or clock.
TEST(DecideAlert, Matrix) {
  struct Case {
    const char* name;
    bool stored;
    // The row may change all three inputs. They are passed by reference and belong to that row
    // alone.
    std::function<void(DeviceAlerts&, Notification&, alertEnv&)> set;
    const char* want;
  };
  // Only the clock text moves to 23:00, and the millisecond time stays at noon. The window itself
  // is left at its default, which has to cover 23:00 for the rows that expect "no".
  const auto quietAt23 = [](DeviceAlerts& c, Notification&, alertEnv& e) {
    c.QuietOn = true;
    e.clock = "23:00";
  };
  // The true or false in each row says whether the device has stored choices. It is passed to
  // decideAlert and also picks the starting choices in the loop below, so the rows with false
  // begin from the plain defaults.
  const std::vector<Case> cases = {
      // Own rules.
      {"own rules take it", true, [](auto&, auto&, auto&) {}, "animated"},
      {"alerts off", true, [](DeviceAlerts& c, auto&, auto&) { c.Enabled = false; }, "no"},
      {"camera not chosen", true, [](DeviceAlerts& c, auto&, auto&) { c.Cameras = {"yard"}; }, "no"},
      {"camera chosen, any case", true, [](DeviceAlerts& c, auto&, auto&) { c.Cameras = {"yard", "PORCH"}; },
       "animated"},
      {"category not chosen", true, [](DeviceAlerts& c, auto&, auto&) { c.What = {"vehicle"}; }, "no"},
      {"category chosen, any case", true, [](DeviceAlerts& c, auto&, auto&) { c.What = {"Person"}; }, "animated"},
      {"no modes: disarmed refuses", true, [](auto&, auto&, alertEnv& e) { e.mode = "disarmed"; }, "no"},
      {"mode not chosen", true, [](DeviceAlerts& c, auto&, auto&) { c.Modes = {"away", "night"}; }, "no"},
      {"mode chosen, any case", true,
       [](DeviceAlerts& c, auto&, alertEnv& e) {
         // The decision ignores the case of a mode, while cleanDeviceAlerts accepts only the exact
         // lower-case name when choices are validated.
         c.Modes = {"Away"};
         e.mode = "away";
       },
       "animated"},
      {"already sent for the event", true, [](auto&, auto&, alertEnv& e) { e.sent = true; }, "no"},
      {"inside the camera's cooldown", true, [](auto&, auto&, alertEnv& e) { e.last = e.at - 29'999; }, "no"},
      {"cooldown over", true, [](auto&, auto&, alertEnv& e) { e.last = e.at - 30'000; }, "animated"},
      {"doorbell passes modes and cooldown", true,
       [](DeviceAlerts& c, Notification& n, alertEnv& e) {
         // Two obstacles at once: the mode is home while only "away" is chosen, and the last alert
         // was one second ago against a cooldown of 30. A person would be refused for either; a
         // doorbell passes both.
         n.Cat = "doorbell";
         c.Modes = {"away"};
         e.last = e.at - 1000;
       },
       "animated"},
      {"doorbell: once per event still holds", true,
       [](auto&, Notification& n, alertEnv& e) {
         // The bypass for the doorbell covers modes and cooldown but not the mark of the event, so
         // one ring with several deliveries alerts once.
         n.Cat = "doorbell";
         e.sent = true;
       },
       "no"},
      {"doorbell: quiet hours hold without high priority", true,
       [&](DeviceAlerts& c, Notification& n, alertEnv& e) {
         // The priority stays "normal" here. The category alone does not open quiet hours; the row
         // that sets the priority to "high" does.
         quietAt23(c, n, e);
         n.Cat = "doorbell";
       },
       "no"},
      {"own quiet hours", true, quietAt23, "no"},
      {"own quiet hours, high priority", true,
       [&](DeviceAlerts& c, Notification& n, alertEnv& e) {
         // Same clock and window as the row above, with the priority as the one difference, so
         // high priority is what lets the alert through.
         quietAt23(c, n, e);
         n.Priority = "high";
       },
       "animated"},
      {"global quiet hours do not bind own rules", true, [](auto&, auto&, alertEnv& e) { e.quiet = true; },
       "animated"},
      {"no category: device-only refused", true,
       [](auto&, Notification& n, alertEnv& e) {
         // Compare with the next row, which differs only in DevOnly. The refusal therefore comes
         // from DevOnly without a category, not from the disarmed mode.
         n.Cat.clear();
         n.DevOnly = true;
         e.mode = "disarmed";
       },
       "no"},
      {"no category skips modes", true,
       [](auto&, Notification& n, alertEnv& e) {
         // Without a category there is nothing to weigh against the modes, so even "disarmed",
         // which stops a person alert when no modes are chosen, does not stop this one.
         n.Cat.clear();
         e.mode = "disarmed";
       },
       "animated"},
      {"new people only: someone known", true,
       [](DeviceAlerts& c, Notification& n, auto&) {
         // The lookup found someone known and nobody new, which is exactly the alert this choice
         // is meant to hold back.
         c.NewPeople = true;
         n.whoKnown = true;
       },
       "no"},
      {"new people only: someone new", true,
       [](DeviceAlerts& c, Notification& n, auto&) {
         // A known and a new person in the same alert count as new. One familiar face must not
         // hide a stranger beside it.
         c.NewPeople = true;
         n.whoKnown = n.whoNew = true;
       },
       "animated"},
      {"new people only: always alert", true,
       [](DeviceAlerts& c, Notification& n, auto&) {
         // The "always" on the person outweighs the device's choice, although everybody seen is
         // known.
         c.NewPeople = true;
         n.whoKnown = true;
         n.whoAlert = "always";
       },
       "animated"},
      {"new people only: not looked up", true, [](DeviceAlerts& c, auto&, auto&) { c.NewPeople = true; },
       "animated"},
      {"new people only: a vehicle", true,
       [](DeviceAlerts& c, Notification& n, auto&) {
         // The filter looks at person alerts only. The known mark is set on purpose to show that
         // it has no effect on a vehicle.
         c.NewPeople = true;
         n.whoKnown = true;
         n.Cat = "vehicle";
       },
       "animated"},
      {"still style", true, [](DeviceAlerts& c, auto&, auto&) { c.Picture = "still"; }, "still"},
      {"text style", true, [](DeviceAlerts& c, auto&, auto&) { c.Picture = "text"; }, "text"},
      {"a target passes alerts off", true,
       [](DeviceAlerts& c, Notification& n, alertEnv& e) {
         // A target skips both the off switch and the mark of the event, but the picture style of
         // the device still applies, which is why the answer is text and not animated.
         c.Enabled = false;
         c.Picture = "text";
         n.Target = "s-0123456789abcdef";
         e.sent = true;
       },
       "text"},
      // Stored choices that follow the cameras.
      {"camera rules: device-only refused", true,
       [](DeviceAlerts& c, Notification& n, auto&) {
         // A device-only notification is for devices with their own rules. One that follows the
         // cameras must refuse it, even with choices stored.
         c.Rules = "camera";
         n.DevOnly = true;
       },
       "no"},
      {"camera rules: global quiet hours", true,
       [](DeviceAlerts& c, auto&, alertEnv& e) {
         // The site-wide quiet flag binds a device that follows the cameras, while the earlier row
         // with own rules ignores the same flag.
         c.Rules = "camera";
         e.quiet = true;
       },
       "no"},
      {"camera rules: global quiet hours, high priority", true,
       [](DeviceAlerts& c, Notification& n, alertEnv& e) {
         // High priority opens the site-wide quiet hours just as it opens a device's own.
         c.Rules = "camera";
         e.quiet = true;
         n.Priority = "high";
       },
       "animated"},
      {"camera rules: own quiet hours", true,
       [&](DeviceAlerts& c, Notification& n, alertEnv& e) {
         // Quiet hours set on the device hold under camera rules too. The site-wide flag is left
         // unset, so the refusal can come only from the device's own window.
         quietAt23(c, n, e);
         c.Rules = "camera";
       },
       "no"},
      {"camera rules: no own cooldown, modes or categories", true,
       [](DeviceAlerts& c, auto&, alertEnv& e) {
         // Each of these three would refuse the alert under own rules: another category, the
         // disarmed mode and the mark of the event. Under camera rules none of them is consulted.
         c.Rules = "camera";
         c.What = {"vehicle"};
         e.mode = "disarmed";
         e.sent = true;
       },
       "animated"},
      {"camera rules: picture by the choices", true,
       [](DeviceAlerts& c, auto&, auto&) {
         c.Rules = "camera";
         c.Picture = "still";
       },
       "still"},
      {"camera rules: empty picture follows the media", true,
       [](DeviceAlerts& c, Notification& n, auto&) {
         // With no style chosen, the media of the notification decides. "snapshot" gives a still
         // picture even though the notification also carries an animated one.
         c.Rules = "camera";
         c.Picture.clear();
         n.Media = "snapshot";
       },
       "still"},
      // Nothing stored: the defaults.
      {"defaults", false, [](auto&, auto&, auto&) {}, "animated"},
      {"defaults with snapshot media", false,
       [](DeviceAlerts& c, Notification& n, auto&) { c = defaultDeviceAlerts(n.Media = "snapshot"); }, "still"},
      {"defaults: own quiet settings never apply", false, quietAt23, "animated"},
      {"defaults: device-only refused", false, [](auto&, Notification& n, auto&) { n.DevOnly = true; }, "no"},
      {"defaults: global quiet hours", false, [](auto&, auto&, alertEnv& e) { e.quiet = true; }, "no"},
      {"defaults: global quiet hours, high priority", false,
       [](auto&, Notification& n, alertEnv& e) {
         // Devices without stored choices follow the same exception for high priority as those
         // with camera rules.
         e.quiet = true;
         n.Priority = "high";
       },
       "animated"},
  };
  // All three inputs are built anew for each row, so a change made by one setter can't leak into
  // the next.
  for (const Case& k : cases) {
    DeviceAlerts c = k.stored ? ownRules() : defaultDeviceAlerts("gif");
    Notification n = personAtPorch();
    alertEnv e = noon();
    k.set(c, n, e);
    EXPECT_EQ(styleOf(decideAlert(k.stored, c, n, e)), k.want) << k.name;
  }
}

// ---- Validation ----

class DeviceAlertsApp : public AppFixture {
 protected:
  // The base SetUp comes first because it provides the app used here. UTC makes at(h, m) match the
  // site's clock. The administrator has no camera list, while the viewer is limited to the porch,
  // and many tests below rest on that difference.
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC"})"));
    addCamera("porch", "Porch", 0);
    addCamera("yard", "Back Yard", 0);
    admin = putUser("a00000000001", "admin", {});
    viewer = putUser("v00000000001", "viewer", {"porch"});
    // The store now reads the test's clock, so stamps and cooldown limits can be checked to the
    // millisecond. The store holds a plain pointer to it and does not own it.
    app->alerts->time = &clock;
  }

  // Saves through the app like a real camera, so the settings reach the code that looks cameras
  // up. The cooldown is in seconds.
  void addCamera(const std::string& id, const std::string& name, int cooldown) {
    Camera c;
    c.ID = id;
    c.Name = name;
    c.MainURL = "rtsp://127.0.0.1:8554/" + id;
    c.Notify.Cooldown = cooldown;
    auto st = app->SaveCamera(c);
    ASSERT_TRUE(st) << st.error().message();
  }
  // EXPECT is used and not ASSERT, because a failing ASSERT returns from the function without a
  // value, which gtest allows only in void functions.
  User putUser(const std::string& id, const std::string& role, std::vector<std::string> cams) {
    User u{.ID = id, .Username = id, .Role = role, .Cameras = std::move(cams), .Created = 1};
    EXPECT_TRUE(app->db().PutDoc("user", id, UserDoc{u}));
    return u;
  }
  // A failed ASSERT here ends this helper, not the test that called it. The test is marked as
  // failed but runs on.
  void sql(std::string_view text) { ASSERT_TRUE(app->db().exec(text)) << text; }
  // Counts the three kinds of documents the store writes: choices, phone settings and links. A
  // query that fails gives -1, which matches no expected count, so an error can't pass for an
  // empty table.
  int64_t docCount() {
    auto n = app->db().queryOne<int64_t>(
        "SELECT COUNT(*) FROM docs WHERE kind IN ('alertdev','alertphone','devlink')");
    return n && *n ? **n : -1;
  }

  // Asks the app each time instead of keeping a reference, because tests call open() midway and
  // must then talk to the store of the app as it is at that point.
  alertStore& store() { return *app->alerts; }

  User admin, viewer;
  FakeTime clock{at(12, 0)};
};

// Each row breaks one thing in otherwise valid defaults and expects the exact message, or "" when
// the choices are accepted. The first failed check wins, so the order of checks is part of what is
// tested. A null owner means no account limits the cameras.
TEST_F(DeviceAlertsApp, CleanChoicesMessagesInOrder) {
  struct Case {
    const char* name;
    std::function<void(DeviceAlerts&)> set;
    const User* owner;
    const char* err;  // "" for success
  };
  const std::vector<Case> cases = {
      {"empty rules follow the cameras", [](DeviceAlerts& c) { c.Rules.clear(); }, nullptr, ""},
      {"unknown rules", [](DeviceAlerts& c) { c.Rules = "own"; }, nullptr,
       "choose whether this device follows each camera's alert settings or its own choices"},
      {"rules are checked before the picture",
       [](DeviceAlerts& c) {
         // Both fields are bad here, and only the message about the rules may come back.
         c.Rules = "x";
         c.Picture.clear();
       },
       nullptr, "choose whether this device follows each camera's alert settings or its own choices"},
      {"empty picture", [](DeviceAlerts& c) { c.Picture.clear(); }, nullptr,
       "pick a picture style: animated preview, still picture or text only"},
      {"a category that is not one", [](DeviceAlerts& c) { c.What = {"person", " People "}; }, nullptr,
       "\"people\" is not something alerts can be about. Use people, vehicles, animals, packages, doorbell, motion, "
       "visits or anything else"},
      {"the entry quoted with escapes", [](DeviceAlerts& c) { c.What = {"a\"b\x01\\"}; }, nullptr,
       "\"a\\\"b\\x01\\\\\" is not something alerts can be about. Use people, vehicles, animals, packages, doorbell, "
       "motion, visits or anything else"},
      {"own rules with nothing to alert about",
       [](DeviceAlerts& c) {
         // Own rules without any category could never alert, so they are refused while alerts are
         // on. The row after this turns alerts off and the same empty list is accepted.
         c.Rules = "custom";
         c.What.clear();
       },
       nullptr,
       "pick at least one thing to be alerted about (for example People or Motion), or turn alerts off for this "
       "device"},
      {"alerts off need no category",
       [](DeviceAlerts& c) {
         c.Rules = "custom";
         c.Enabled = false;
         c.What.clear();
       },
       nullptr, ""},
      {"a camera that is gone", [](DeviceAlerts& c) { c.Cameras = {"porch", "garage"}; }, nullptr,
       "one of the chosen cameras no longer exists. Refresh the page and pick again"},
      {"a camera the owner may not see", [](DeviceAlerts& c) { c.Cameras = {"porch", "yard"}; }, &viewer,
       "this device's account can't see Back Yard, so it can't get alerts from it"},
      {"an administrator sees every camera", [](DeviceAlerts& c) { c.Cameras = {"porch", "yard"}; }, &admin, ""},
      {"a mode that is not one", [](DeviceAlerts& c) { c.Modes = {"away", "off"}; }, nullptr,
       "\"off\" is not a security mode. Use home, away, night, vacation or off"},
      {"modes are exact", [](DeviceAlerts& c) { c.Modes = {"Away"}; }, nullptr,
       "\"Away\" is not a security mode. Use home, away, night, vacation or off"},
      {"an unknown ask choice", [](DeviceAlerts& c) { c.Ask = "always"; }, nullptr,
       "\u201cAsk me about alerts\u201d is off, on or only about people"},
      {"a one-digit hour", [](DeviceAlerts& c) { c.QuietFrom = "7:00"; }, nullptr,
       "quiet hours need a start and an end time, like 22:00 and 07:00"},
      {"equal times with quiet hours on",
       [](DeviceAlerts& c) {
         // Equal times make an empty window, so quiet hours would never take effect. That matters
         // only while they are switched on, as the next row shows.
         c.QuietOn = true;
         c.QuietFrom = c.QuietTo = "08:00";
       },
       nullptr, "quiet hours start and end at the same time. Pick two different times"},
      {"equal times with quiet hours off", [](DeviceAlerts& c) { c.QuietFrom = c.QuietTo = "08:00"; }, nullptr,
       ""},
  };
  for (const Case& k : cases) {
    DeviceAlerts c = defaultDeviceAlerts("gif");
    k.set(c);
    // The choices are passed by reference and cleaned in place. For that reason each row works on
    // its own copy.
    Status st = cleanDeviceAlerts(eventServices(*app), c, k.owner);
    EXPECT_EQ(st ? "" : st.error().message(), k.err) << k.name;
  }

  // What is cleaned: case and spaces folded, duplicates dropped in place, empty times filled.
  DeviceAlerts c{.Enabled = true,
                 .Rules = "",
                 .Cameras = {"yard", "porch", "yard"},
                 .What = {" PERSON ", "motion", "person", "Motion"},
                 .Picture = "text",
                 .Modes = {"night", "away", "night"}};
  // In the list of categories the first " PERSON " becomes "person" and keeps its place, "motion"
  // follows, and the last two entries fold into those and are dropped. Cameras and modes also keep
  // the order of their first appearance and are not sorted.
  ASSERT_TRUE(cleanDeviceAlerts(eventServices(*app), c, nullptr));
  EXPECT_EQ(c.Rules, "camera");
  EXPECT_EQ(c.What, (std::vector<std::string>{"person", "motion"}));
  EXPECT_EQ(c.Cameras, (std::vector<std::string>{"yard", "porch"}));
  EXPECT_EQ(c.Modes, (std::vector<std::string>{"night", "away"}));
  // The window is filled in even though quiet hours are off, so the choices hold two valid times
  // if they are switched on later.
  EXPECT_EQ(c.QuietFrom, "22:00");
  EXPECT_EQ(c.QuietTo, "07:00");
}

// A blank PhoneAlerts is cleaned into the defaults, with Keep as the exception. Zero is a real
// value there, so it can't stand for "not set".
TEST(CleanPhoneAlerts, DefaultsAndMessages) {
  PhoneAlerts zero;
  ASSERT_TRUE(cleanPhoneAlerts(zero));
  PhoneAlerts all = defaultPhoneAlerts();
  all.Keep = 0;  // 0 stays: every alert is kept
  // Comparing the encoded text covers every field that is written out, without a comparison
  // operator on the type.
  EXPECT_EQ(json::encode(zero), json::encode(all));
  // Pins the names and order of the fields as well as the values, so renaming a field shows up
  // here and not first in documents already stored.
  EXPECT_EQ(json::encode(defaultPhoneAlerts()),
            R"({"layout":"each","keep":10,"animate":3,"popup":"all","popupSecs":8,"popupAt":"top",)"
            R"("popupSize":"large","popupSound":false})");

  struct Case {
    std::function<void(PhoneAlerts&)> set;
    const char* err;
  };
  // The numbers come from fixed sets, not ranges: 7 is refused for Keep although 5 and 10 are
  // allowed. The last row changes four fields to other allowed values and must pass unchanged
  // checks with no message.
  const std::vector<Case> cases = {
      {[](PhoneAlerts& p) { p.Layout = "grid"; },
       "pick how alerts show in the notifications: each alert grouped by camera, one summary per camera, or every "
       "alert on its own"},
      {[](PhoneAlerts& p) { p.Keep = 7; }, "keep 5, 10, 25 or all alerts per camera"},
      {[](PhoneAlerts& p) { p.Animate = 4; }, "animate the newest 1, 2 or 3 alerts"},
      {[](PhoneAlerts& p) { p.Animate = -1; }, "animate the newest 1, 2 or 3 alerts"},
      {[](PhoneAlerts& p) { p.Popup = "some"; }, "the pop-up is off, for important alerts only, or for every alert"},
      {[](PhoneAlerts& p) { p.PopupSecs = 4; }, "the pop-up stays 3, 5, 8 or 15 seconds"},
      {[](PhoneAlerts& p) { p.PopupAt = "left"; }, "the pop-up shows at the top or the bottom of the screen"},
      {[](PhoneAlerts& p) { p.PopupSize = "huge"; }, "the pop-up is small or large"},
      {[](PhoneAlerts& p) { p.Layout = "summary", p.Keep = 25, p.Animate = 1, p.PopupSecs = 15; }, ""},
  };
  for (const Case& k : cases) {
    PhoneAlerts p = defaultPhoneAlerts();
    k.set(p);
    Status st = cleanPhoneAlerts(p);
    EXPECT_EQ(st ? "" : st.error().message(), k.err);
  }
}

// ---- The question a device gets ----

TEST(AskForDevice, ChoiceAndRole) {
  // These users exist only in memory. askForDevice is given the user, the question and the choices
  // directly, so it needs no app.
  const User admin{.ID = "a", .Role = "admin"};
  const User viewer{.ID = "v", .Role = "viewer"};
  const AlertAsk who{.Kind = "who", .Event = 9, .Identity = 4, .Name = "Sam", .Question = "Who is this?",
                     .Quick = {{.ID = "sam", .Label = "Sam"}}};
  const AlertAsk useful{.Kind = "useful", .Event = 9, .Question = "Was this alert useful?",
                        .Quick = {{.ID = "legit", .Label = "Legit"}, {.ID = "junk", .Label = "Junk"}}};
  // What a person question turns into for someone who is not an administrator: the same event, but
  // with the usefulness question and the single quick answer "Legit". The identity and name of the
  // person are gone.
  const AlertAsk turned{.Kind = "useful", .Event = 9, .Question = "Was this alert useful?",
                        .Quick = {{.ID = "legit", .Label = "Legit"}}};
  struct Case {
    const User* user;
    const char* choice;
    std::optional<AlertAsk> ask;
    std::optional<AlertAsk> want;
  };
  // An empty or unknown choice falls back to the standard, which is on for an administrator and
  // off for others. A missing user is treated as one who is not an administrator. The turning
  // happens before the "people" filter, so a viewer with "people" gets nothing even from a "who"
  // question.
  const std::vector<Case> cases = {
      {&admin, "on", std::nullopt, std::nullopt},
      {&admin, "", who, who},              // standard: on for an administrator
      {&viewer, "", who, std::nullopt},    // standard: off for anyone else
      {&viewer, "maybe", useful, std::nullopt},
      {&admin, "maybe", useful, useful},
      {&admin, "off", who, std::nullopt},
      {&viewer, "on", who, turned},        // person questions are for administrators
      {nullptr, "on", AlertAsk{.Kind = "confirm", .Event = 9}, turned},
      {&viewer, "on", useful, useful},
      {&admin, "people", who, who},
      {&admin, "people", useful, std::nullopt},
      {&viewer, "people", who, std::nullopt},  // turned into a usefulness question, which "people" drops
  };
  // The rows carry no names, so the index in the message tells which one failed.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    DeviceAlerts c = defaultDeviceAlerts("gif");
    c.Ask = k.choice;
    auto got = askForDevice(k.user, k.ask, c);
    // Encoding compares the whole question at once. "none" can't be mistaken for an encoded
    // question, which is a JSON object.
    EXPECT_EQ(got ? json::encode(*got) : "none", k.want ? json::encode(*k.want) : "none") << "case " << i;
  }
}

// ---- The store ----

TEST_F(DeviceAlertsApp, SavedChoicesPhoneAndLinksSurviveARestartUntilRemoved) {
  // Saves one of each document and reads them back after a restart, then removes the device and
  // restarts again. The second link belongs to another device and must survive the removal.
  DeviceAlerts c = ownRules();
  c.User = viewer.ID;
  ASSERT_TRUE(store().save("s-aaaaaaaaaaaaaaaa", c));
  PhoneAlerts p = defaultPhoneAlerts();
  p.Layout = "summary";
  ASSERT_TRUE(store().savePhone("s-aaaaaaaaaaaaaaaa", p));
  // The first id is the device that is linked and the second is the web device it belongs to.
  // linkedTo takes the web id and lists the devices linked to it.
  store().link("s-aaaaaaaaaaaaaaaa", "s-bbbbbbbbbbbbbbbb", viewer.ID);
  store().link("s-cccccccccccccccc", "s-bbbbbbbbbbbbbbbb", viewer.ID);

  // Opens the app again, so everything read below has to come from the stored documents and not
  // from the memory of the earlier store.
  open();
  auto got = store().get("s-aaaaaaaaaaaaaaaa");
  ASSERT_TRUE(got);
  // save() stamps the stored choices with the store's clock, so the expected copy needs the same
  // time before the two are compared.
  c.Updated = at(12, 0);
  EXPECT_EQ(json::encode(*got), json::encode(c));
  auto [phone, found] = store().phoneOf("s-aaaaaaaaaaaaaaaa");
  EXPECT_TRUE(found);
  EXPECT_EQ(phone.Layout, "summary");
  EXPECT_EQ(phone.Updated, at(12, 0));
  auto linked = store().linkedTo("s-bbbbbbbbbbbbbbbb");
  // Sorted because the test does not rely on the order in which links come back.
  std::sort(linked.begin(), linked.end());
  EXPECT_EQ(linked, (std::vector<std::string>{"s-aaaaaaaaaaaaaaaa", "s-cccccccccccccccc"}));
  // This device has a link but no phone settings. The flag says nothing was stored, while the
  // first value still holds usable defaults.
  EXPECT_FALSE(store().phoneOf("s-cccccccccccccccc").second);
  EXPECT_EQ(json::encode(store().phoneOf("s-cccccccccccccccc").first), json::encode(defaultPhoneAlerts()));

  store().remove("s-aaaaaaaaaaaaaaaa");
  EXPECT_FALSE(store().get("s-aaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(store().phoneOf("s-aaaaaaaaaaaaaaaa").second);
  EXPECT_EQ(store().linkedTo("s-bbbbbbbbbbbbbbbb"), (std::vector<std::string>{"s-cccccccccccccccc"}));
  // Of the four documents written, removing the device takes its choices, its phone settings and
  // its own link. The link of the other device is the one that is left.
  EXPECT_EQ(docCount(), 1);
  // Without this second start, a removal that only cleared the memory would pass.
  open();
  EXPECT_FALSE(store().get("s-aaaaaaaaaaaaaaaa"));
}

TEST_F(DeviceAlertsApp, ReloadSkipsBadDocumentsAndGivesOldVehicleChoicesVisits) {
  // Writes rows directly and so skips the checks in the store, because the point is how reload()
  // deals with data that save() would not have produced.
  auto put = [&](const char* kind, const char* id, const char* data) {
    ASSERT_TRUE(app->db().exec("INSERT INTO docs(kind,id,data,updated) VALUES(?,?,?,1)", kind, id, data));
  };
  // Choices without a time of saving count as old and gain "visit". The next two rows lie one
  // millisecond apart on either side of the cutoff: the earlier one gains it, the later one is
  // taken as a deliberate choice.
  put("alertdev", "s-never0000000000", R"({"enabled":true,"rules":"custom","what":["Vehicle"]})");
  put("alertdev", "s-last00000000000", R"({"what":["vehicle"],"updated":1794614399999})");
  put("alertdev", "s-after0000000000", R"({"what":["vehicle"],"updated":1794614400000})");
  // Already lists visits in other letters, so nothing may be added. The stored spelling stays as
  // it was, which shows that loading does not fold case.
  put("alertdev", "s-hasvisit0000000", R"({"what":["vehicle","VISIT"]})");
  // "enabled" has the wrong type, so the document can't be read. It has to be skipped without
  // stopping the load of the others.
  put("alertdev", "s-bad000000000000", R"({"enabled":"yes"})");
  put("alertphone", "s-okphone00000000", R"({"layout":"single","keep":0})");
  put("alertphone", "s-badphone0000000", R"({"keep":7})");
  put("devlink", "s-app0000000000000", R"({"web":"s-web0000000000000","user":"u"})");
  put("devlink", "s-noweb00000000000", R"({"user":"u"})");
  store().reload();

  // A device that was not loaded gives an empty object here, so the comparison fails with a
  // readable difference instead of reading an empty optional.
  auto what = [&](const char* id) { return store().get(id).value_or(DeviceAlerts{}).What; };
  EXPECT_EQ(what("s-never0000000000"), (std::vector<std::string>{"Vehicle", "visit"}));
  EXPECT_EQ(what("s-last00000000000"), (std::vector<std::string>{"vehicle", "visit"}));
  EXPECT_EQ(what("s-after0000000000"), (std::vector<std::string>{"vehicle"}));
  EXPECT_EQ(what("s-hasvisit0000000"), (std::vector<std::string>{"vehicle", "VISIT"}));
  EXPECT_FALSE(store().get("s-bad000000000000"));
  auto [phone, found] = store().phoneOf("s-okphone00000000");
  EXPECT_TRUE(found);
  // The stored zero survives as "keep all", while the missing "animate" gets its default of 3.
  EXPECT_EQ(phone.Keep, 0);
  EXPECT_EQ(phone.Animate, 3);
  EXPECT_FALSE(store().phoneOf("s-badphone0000000").second);
  EXPECT_EQ(store().linkedTo("s-web0000000000000"), (std::vector<std::string>{"s-app0000000000000"}));
  // The link document without a web id must be dropped, not filed under the empty id.
  EXPECT_TRUE(store().linkedTo("").empty());
}

// The store must not run ahead of the database: when a write fails, the memory keeps the choices
// that are still on disk.
TEST_F(DeviceAlertsApp, AFailedWriteKeepsTheOldChoices) {
  DeviceAlerts c = ownRules();
  ASSERT_TRUE(store().save("s-aaaaaaaaaaaaaaaa", c));
  // Makes each insert into docs fail with a known message. The update trigger beside it covers
  // saving over a document that already exists.
  sql("CREATE TRIGGER no_ins BEFORE INSERT ON docs BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  sql("CREATE TRIGGER no_upd BEFORE UPDATE ON docs BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  c.Picture = "text";
  Status st = store().save("s-aaaaaaaaaaaaaaaa", c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("disk full"), std::string::npos);
  // Saved as animated before the triggers and changed to text after, so this value shows that the
  // failed save did not reach the memory.
  EXPECT_EQ(store().get("s-aaaaaaaaaaaaaaaa")->Picture, "animated");
  EXPECT_FALSE(store().savePhone("s-aaaaaaaaaaaaaaaa", defaultPhoneAlerts()));
  EXPECT_FALSE(store().phoneOf("s-aaaaaaaaaaaaaaaa").second);
  // A link is kept in memory even when its document could not be written.
  store().link("s-app0000000000000", "s-web0000000000000", "u");
  EXPECT_EQ(store().linkedTo("s-web0000000000000"), (std::vector<std::string>{"s-app0000000000000"}));
}

// env() gathers what a decision needs to know about the moment: the site's mode, its quiet hours,
// the local clock and the cooldown of the camera.
TEST_F(DeviceAlertsApp, TheMomentOfADecision) {
  ASSERT_TRUE(editSettings(*app,
                           R"({"mode":"night","notifications":{"quietOn":true,"quietFrom":"22:00","quietTo":"07:00"}})"));
  addCamera("drive", "Drive", 90);
  Notification n = personAtPorch();
  n.Camera = "drive";
  struct Case {
    int64_t t;
    bool quiet;
  };
  // The four times sit on the edges of a window that wraps midnight. 22:00 is already quiet and
  // 07:00 no longer is.
  for (const Case& k : std::vector<Case>{{at(21, 59), false}, {at(22, 0), true}, {at(6, 59), true}, {at(7, 0), false}}) {
    alertEnv e = env(eventServices(*app), n, k.t);
    EXPECT_EQ(e.quiet, k.quiet) << e.clock;
    EXPECT_EQ(e.at, k.t);
    EXPECT_EQ(e.mode, "night");
    EXPECT_EQ(e.cooldown, 90);
  }
  n.Camera = "gone";
  // A camera that can't be found gives a cooldown of 0 and no error.
  EXPECT_EQ(env(eventServices(*app), n, at(12, 0)).cooldown, 0);
  // The clock is the site's: 21:30 UTC is 22:30 in Berlin in December.
  ASSERT_TRUE(editSettings(*app, R"({"timezone":"Europe/Berlin"})"));
  // The same instant lies outside the window in UTC and inside it in Berlin, so a clock that
  // ignored the time zone would fail here.
  alertEnv e = env(eventServices(*app), n, at(21, 30));
  EXPECT_EQ(e.clock, "22:30");
  EXPECT_TRUE(e.quiet);
  ASSERT_TRUE(editSettings(*app, R"({"notifications":{"quietOn":false}})"));
  // 23:00 UTC is midnight in Berlin and would fall in the window, so the false comes from the
  // switch alone.
  EXPECT_FALSE(env(eventServices(*app), n, at(23, 0)).quiet);
}

// decide() is called with commit set to true for a real send. The marks it leaves, one for the
// event and one for the camera, are what the later calls run into.
TEST_F(DeviceAlertsApp, OwnRulesAlertOncePerEventAndKeepTheCameraCooldown) {
  addCamera("drive", "Drive", 60);
  const std::string dev = "s-aaaaaaaaaaaaaaaa";
  ASSERT_TRUE(store().save(dev, ownRules()));
  Notification n = personAtPorch();
  n.Camera = "drive";

  // Deciding without committing sets no marks.
  EXPECT_TRUE(store().decide(dev, &admin, false, n));
  EXPECT_TRUE(store().decide(dev, &admin, true, n));
  EXPECT_FALSE(store().decide(dev, &admin, true, n)) << "the event was sent already";
  // A new event, so the mark of event 7 can't be the cause and only the cooldown is left to
  // refuse. The mark dates from noon: 59,999 ms later is too early, and the full 60,000 ms at
  // 12:01 is enough.
  n.EventID = 8;
  clock.advanceTo(at(12, 0) + 59'999);
  EXPECT_FALSE(store().decide(dev, &admin, true, n)) << "inside the camera's cooldown";
  clock.advanceTo(at(12, 1));
  EXPECT_TRUE(store().decide(dev, &admin, true, n));
  // The cooldown is a minute of steady time: setting the wall clock back an hour does not stretch it.
  clock.jumpWall(-kHour);
  // Event 8 has been sent, so a fresh id is needed. The two steps below add up to exactly 60,000
  // ms from the last alert, and the wall clock now shows an earlier time than that alert did.
  n.EventID = 10;
  clock.advance(59'999);
  EXPECT_FALSE(store().decide(dev, &admin, true, n)) << "inside the camera's cooldown";
  clock.advance(1);
  EXPECT_TRUE(store().decide(dev, &admin, true, n));
  // The doorbell passes the cooldown but not the mark of its event.
  n.EventID = 9;
  // The alert just before this put the camera back into its cooldown, so an ordinary event 9 would
  // be refused at this point.
  n.Cat = "doorbell";
  EXPECT_TRUE(store().decide(dev, &admin, true, n));
  EXPECT_FALSE(store().decide(dev, &admin, true, n));
  // Another device has marks of its own.
  ASSERT_TRUE(store().save("s-bbbbbbbbbbbbbbbb", ownRules()));
  // Event 9 on the same camera was just sent to the first device. The second one still takes it,
  // which shows that marks are kept per device.
  EXPECT_TRUE(store().decide("s-bbbbbbbbbbbbbbbb", &admin, true, n));

  // The device's notification carries its phone settings and its question.
  PhoneAlerts p = defaultPhoneAlerts();
  p.Popup = "off";
  // Phone settings are stored without any alert choices, so this device decides by the defaults
  // and still carries its own pop-up setting.
  ASSERT_TRUE(store().savePhone("s-cccccccccccccccc", p));
  n.Ask = AlertAsk{.Kind = "who", .Event = 9, .Question = "Who is this?"};
  auto d = store().decide("s-cccccccccccccccc", &viewer, true, personAtPorch());
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Phone);
  EXPECT_EQ(d->Phone->Popup, "off");
  // Nothing is stored for this device. It gets the default phone settings, and an administrator's
  // standard lets the question through.
  d = store().decide("s-dddddddddddddddd", &admin, true, n);
  ASSERT_TRUE(d && d->Phone && d->Ask);
  EXPECT_EQ(d->Phone->Popup, "all");
  EXPECT_EQ(d->Ask->Kind, "who");
  n.Camera = "porch";  // one the viewer may see
  d = store().decide("", &viewer, true, n);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Phone) << "no device, no phone settings";
  EXPECT_FALSE(d->Ask) << "a viewer's standard is no questions";
}

// A target narrows a notification to one device and sets its filters aside, but it does not widen
// what the user may see. The device has alerts switched off to prove the first part.
TEST_F(DeviceAlertsApp, ATargetReachesItsDeviceAloneWhenItsUserMaySeeTheCamera) {
  DeviceAlerts off = ownRules();
  off.Enabled = false;
  ASSERT_TRUE(store().save("s-aaaaaaaaaaaaaaaa", off));
  Notification n = personAtPorch();
  n.Target = "s-aaaaaaaaaaaaaaaa";
  EXPECT_TRUE(store().decide("s-aaaaaaaaaaaaaaaa", &viewer, true, n));
  EXPECT_TRUE(store().decide("s-aaaaaaaaaaaaaaaa", &viewer, true, n)) << "a target sets no marks";
  // Even an administrator's device gets nothing when another device is the target.
  EXPECT_FALSE(store().decide("s-bbbbbbbbbbbbbbbb", &admin, true, n));
  // Same device and target, other camera. The viewer is limited to the porch and is refused, while
  // the administrator on the same device is not.
  n.Camera = "yard";
  EXPECT_FALSE(store().decide("s-aaaaaaaaaaaaaaaa", &viewer, true, n));
  EXPECT_TRUE(store().decide("s-aaaaaaaaaaaaaaaa", &admin, true, n));
}

// The rows show what the pair means: the first value says a device with its own rules would take
// the notification, the second that some device that takes it wants the animated picture. The
// first argument is true for a notification that also goes to devices following the cameras, and
// false for a device-only one.
TEST_F(DeviceAlertsApp, WantsAsksOwnRulesDevicesWithTheirUsers) {
  Notification n = personAtPorch();
  EXPECT_EQ(store().wants(true, n), std::make_pair(false, false)) << "nothing stored";

  DeviceAlerts follow = defaultDeviceAlerts("gif");  // follows the cameras, animated
  ASSERT_TRUE(store().save("s-aaaaaaaaaaaaaaaa", follow));
  EXPECT_EQ(store().wants(true, n), std::make_pair(false, true));
  EXPECT_EQ(store().wants(false, n), std::make_pair(false, false)) << "device-only for a device that follows";

  DeviceAlerts own = ownRules();
  // A still picture keeps the second value false, so only the first one changes in the steps
  // below.
  own.Picture = "still";
  own.Cameras = {"yard"};
  own.User = viewer.ID;  // the viewer may not see the yard
  ASSERT_TRUE(store().save("s-bbbbbbbbbbbbbbbb", own));
  EXPECT_EQ(store().wants(false, n), std::make_pair(false, false));
  // An empty camera list means every camera, as far as the user's own rights reach. The porch
  // passes, and the yard a few lines down does not.
  own.Cameras.clear();
  ASSERT_TRUE(store().save("s-bbbbbbbbbbbbbbbb", own));
  EXPECT_EQ(store().wants(false, n), std::make_pair(true, false));
  n.Camera = "yard";
  EXPECT_EQ(store().wants(false, n), std::make_pair(false, false)) << "its user may not see the camera";
  n.Camera = "porch";

  own.User = "gone00000000";
  ASSERT_TRUE(store().save("s-bbbbbbbbbbbbbbbb", own));
  EXPECT_EQ(store().wants(false, n), std::make_pair(false, false)) << "a device whose user is gone";
  // Asking sets no marks.
  own.User.clear();
  ASSERT_TRUE(store().save("s-bbbbbbbbbbbbbbbb", own));
  EXPECT_EQ(store().wants(false, n), std::make_pair(true, false));
  // A mark left by the wants() calls above would make this own-rules device refuse the event.
  EXPECT_TRUE(store().decide("s-bbbbbbbbbbbbbbbb", nullptr, true, n));
}

// Covers two clean-ups: documents of devices that no longer have a session or subscription, and
// marks that are too old to matter.
TEST_F(DeviceAlertsApp, PruneForgetsDevicesThatAreGoneAndOldMarks) {
  addCamera("drive", "Drive", 86400);
  // Taken from the machine's clock, not the fake one: one session has a day left and the other
  // ended a second ago.
  const int64_t future = nowMs() + 86'400'000, past = nowMs() - 1000;
  // The token is 64 times "a", and the device of this session is "s-" with sixteen of that letter.
  // The same holds for "b" below, the expired one.
  sql("INSERT INTO sessions(token,user_id,kind,created,last_used,expires) VALUES('" + std::string(64, 'a') +
      "','u','web',1,1," + std::to_string(future) + ")");
  sql("INSERT INTO sessions(token,user_id,kind,created,last_used,expires) VALUES('" + std::string(64, 'b') +
      "','u','web',1,1," + std::to_string(past) + ")");
  sql("INSERT INTO push_subs(endpoint,user_id,data,created) VALUES('https://push.example/live','u','{}',1)");
  // Subscriptions made under a sign-in end with it.
  sql("INSERT INTO push_subs(endpoint,user_id,data,created,session) VALUES('https://push.example/mine','u','{}',1,"
      "'s-aaaaaaaaaaaaaaaa')");
  sql("INSERT INTO push_subs(endpoint,user_id,data,created,session) VALUES('https://push.example/ended','u','{}',1,"
      "'s-bbbbbbbbbbbbbbbb')");
  const std::string live = "s-aaaaaaaaaaaaaaaa", expired = "s-bbbbbbbbbbbbbbbb";
  // Push devices are known by an id derived from their endpoint. The second endpoint was never put
  // into push_subs, so its device counts as gone.
  const std::string livePush = pushDeviceID("https://push.example/live"), gonePush = pushDeviceID("https://x/gone");
  for (const std::string& id : {live, expired, livePush, gonePush}) ASSERT_TRUE(store().save(id, ownRules()));
  ASSERT_TRUE(store().savePhone(expired, defaultPhoneAlerts()));
  store().link(expired, live, "u");
  store().link("s-cccccccccccccccc", live, "u");

  // A database that cannot say which devices live forgets nobody.
  sql("ALTER TABLE push_subs RENAME TO push_subs_away");
  store().prune();
  // Four sets of choices, one set of phone settings and two links make 7. With the table renamed,
  // the query for living devices fails, and nothing may be deleted on the strength of a failed
  // query.
  EXPECT_EQ(docCount(), 7);
  sql("ALTER TABLE push_subs_away RENAME TO push_subs");

  Notification n = personAtPorch();
  n.Camera = "drive";
  // Sets the marks for event 7 and for the camera at noon. The times checked further down are
  // counted from here.
  ASSERT_TRUE(store().decide(live, nullptr, true, n));
  store().prune();
  // The inner query sorts the endpoints so that the joined text is stable. The subscription tied
  // to the expired session is missing from it, while the one with no session stays.
  EXPECT_EQ(app->db().queryOne<std::string>("SELECT group_concat(endpoint, ' ') FROM (SELECT endpoint FROM push_subs ORDER BY endpoint)")
                .value()
                .value_or(""),
            "https://push.example/live https://push.example/mine");
  EXPECT_TRUE(store().get(live));
  EXPECT_TRUE(store().get(livePush));
  EXPECT_FALSE(store().get(expired));
  EXPECT_FALSE(store().get(gonePush));
  EXPECT_FALSE(store().phoneOf(expired).second);
  // Both links pointed at a living web device, but the linked devices themselves are gone, and
  // that is enough to drop them.
  EXPECT_TRUE(store().linkedTo(live).empty());
  // The choices of the live session and of the live push device remain.
  EXPECT_EQ(docCount(), 2);

  // The mark of the event lives 30 minutes, the camera's 6 h 30 min (its cooldown is a day here).
  clock.advanceTo(at(12, 30));
  store().prune();
  EXPECT_FALSE(store().decide(live, nullptr, false, n));
  // The limit itself still counts as fresh, so it takes one more millisecond for prune() to drop
  // the mark of the event.
  clock.advanceTo(at(12, 30) + 1);
  store().prune();
  // Another event, so that only the camera's mark can refuse from here on. The checks pass false
  // for commit and leave no new marks that would disturb the next step.
  n.EventID = 8;
  clock.advanceTo(at(18, 30));
  store().prune();
  EXPECT_FALSE(store().decide(live, nullptr, false, n)) << "inside the cooldown";
  // The cooldown of a day is far from over, yet the alert passes, because the mark it is measured
  // from has been pruned.
  clock.advanceTo(at(18, 30) + 1);
  store().prune();
  EXPECT_TRUE(store().decide(live, nullptr, false, n));
  n.EventID = 7;
  EXPECT_TRUE(store().decide(live, nullptr, false, n)) << "the event's mark is gone";
}

// ---- One decision per device and notification ----

TEST_F(DeviceAlertsApp, ConcurrentDeliveriesShareOnePlan) {
  constexpr int kDevices = 40, kThreads = 6;
  std::vector<std::string> devs;
  for (int i = 0; i < kDevices; ++i) {
    // "s-", sixteen digits and the closing zero byte fill the 19 characters exactly.
    char id[19];
    std::snprintf(id, sizeof id, "s-%016d", i);
    devs.push_back(id);
    DeviceAlerts c = ownRules();
    // The styles are mixed so that an answer handed to the wrong device is likely to differ from
    // the right one.
    c.Picture = i % 3 == 0 ? "text" : "animated";
    if (i % 4 == 0) c.Cameras = {"yard"};  // never takes the porch
    // Only even devices store choices; odd ones follow the cameras by default. Every fourth
    // device, being even, has the yard stored, so devices 0, 4, 8 and so on refuse the porch.
    if (i % 2 == 0) {
      ASSERT_TRUE(store().save(id, c));
    }
  }
  // Two streams of every device, and one of a user limited to the yard, who never gets porch alerts.
  const User yardOnly{.ID = "y00000000001", .Role = "viewer", .Cameras = {"yard"}};
  std::vector<std::shared_ptr<hubSub>> subs;
  // The first round of streams gets the indexes 0 to 39 and the second 40 to 79. Device i is
  // therefore found at i and at i + kDevices when the queues are read.
  for (const std::string& d : devs) subs.push_back(app->hub->SubscribeDev(admin, d));
  for (const std::string& d : devs) subs.push_back(app->hub->SubscribeDev(admin, d));
  auto yardSub = app->hub->SubscribeDev(yardOnly, "s-yyyyyyyyyyyyyyyy");

  Notification n = personAtPorch();
  // The plan travels with the notification and remembers the answer for each device. Without it,
  // the first delivery would set the mark and the others would be refused as already sent.
  n.plan = std::make_shared<alertPlan>();
  // Called by the hub for a stream's device and user. An empty result means that stream gets no
  // frame. It runs on several threads at once and goes through the shared plan like the direct
  // calls below.
  const auto per = [&](std::string_view dev, const User* user) -> std::optional<json::Raw> {
    auto d = n.plan->get(*app->alerts, dev, user, n);
    if (!d) return std::nullopt;
    return json::Raw{json::encode(*d)};
  };
  // Hub sends (live streams) and push-like deliveries run at once on the same plan.
  std::vector<std::vector<std::string>> seen(kThreads, std::vector<std::string>(kDevices));
  {
    // The threads are joined when this vector leaves the block, so the results and queues are read
    // only after all deliveries have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Threads 0, 2 and 4 also send through the hub, which makes three sends in all.
        if (t % 2 == 0) app->hub->send("notification", {}, n.Camera, per);
        for (int i = 0; i < kDevices; ++i) {
          // Each thread starts seven devices further on than the one before, so they meet the
          // devices in different order and still visit each of the 40 once.
          int k = (i + t * 7) % kDevices;
          auto d = n.plan->get(*app->alerts, devs[k], &admin, n);
          // A thread writes only to its own row of a table sized beforehand, so no lock is needed.
          seen[t][k] = d ? json::encode(*d) : "no";
        }
      });
  }
  for (int i = 0; i < kDevices; ++i) {
    // The answers must match to the last character, whichever thread asked first.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << devs[i];
    const bool takes = i % 4 != 0;  // stored choices of every fourth device want the yard only
    EXPECT_EQ(seen[0][i] != "no", takes) << devs[i];
    // Both streams of a device got the one answer for each hub send that reached it.
    for (int s : {i, i + kDevices}) {
      int frames = 0;
      while (auto f = subs[s]->queue.tryPop()) {
        ++frames;
        EXPECT_NE(f->bytes->find(seen[0][i]), std::string::npos);
      }
      // With six threads, (6 + 1) / 2 gives 3, the number of even thread indexes and so of hub
      // sends. Devices that refuse must have received nothing.
      EXPECT_EQ(frames, takes ? (kThreads + 1) / 2 : 0) << devs[i];
    }
  }
  // This user may see only the yard, so no frame of a porch alert may reach the stream.
  EXPECT_EQ(yardSub->queue.size(), 0u);
  // The device copies the plan keeps do not keep the plan alive.
  std::weak_ptr<alertPlan> sent = n.plan;
  // The notification held the last owner. If the copies inside the plan kept its shared pointer,
  // plan and copies would hold each other and never be freed.
  n.plan.reset();
  EXPECT_TRUE(sent.expired());

  // The marks were set once: a new sending of the same event finds every own-rules device already served,
  // while devices that follow the cameras take it again.
  Notification again = personAtPorch();
  // A fresh plan has no answers to reuse, so each device is decided anew against the marks in the
  // store. Device 2 was served and refuses now, device 4 never took the porch, and odd devices
  // follow the cameras, where the mark of the event does not count.
  alertPlan plan;
  for (int i = 0; i < kDevices; ++i)
    EXPECT_EQ(plan.get(*app->alerts, devs[i], &admin, again).has_value(), i % 2 != 0) << devs[i];
}

}  // namespace
}  // namespace wv
