// Rule texts: filling placeholders (plain words and JSON payloads), the values of each kind of
// happening in the site's zone, greetings, weather words, the sample values for a spoken line and the
// named identities, through a real App where the values come from settings, cameras and the database.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "base/json.h"
#include "core/camera.h"
#include "events/automations.h"
#include "events/ruletext.h"
#include "people/people.h"
#include "settings_edit.h"
#include "smarthome/devices.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::system_clock;

// 2026-12-15 00:00 UTC, a Tuesday; New York is then five hours behind.
const system_clock::time_point kTextDay{std::chrono::milliseconds(1797292800000)};

// The values are picked for their edges: "empty" is known but blank, "plate" holds text that looks
// like a placeholder itself, and "message" carries a quote, a backslash and a line break, which
// JSON can't hold unescaped.
const PlaceholderVars kVars = {{"camera", "Porch"}, {"label", "person"}, {"empty", ""},
                               {"plate", "{camera}"}, {"message", "say \"hi\" \\ now\nbye"}};

TEST(FillPlaceholders, PlainText) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Names match whatever their case and with blanks around them. An unknown name, an empty name or
  // an unclosed brace is copied through unchanged, so a typing mistake stays visible in the
  // result. A second opening brace restarts the search: in "{a{camera}" the leading "{a" is plain
  // text and the rest becomes "Porch".
  for (const Case& c : std::vector<Case>{
           {"no braces at all", "no braces at all"},
           {"{Camera}, { camera } and {CAMERA}", "Porch, Porch and Porch"},
           {"{\tlabel\n} at {camera}!", "person at Porch!"},
           {"{unknown} at {camera}", "{unknown} at Porch"},
           {"at {camera} then {label", "at Porch then {label"},
           {"open {", "open {"},
           {"[{empty}]", "[]"},
           {"{} and { }", "{} and { }"},
           {"{a{b}", "{a{b}"},
           {"{a{camera}", "{aPorch"},
           {"}{camera}{", "}Porch{"},
           {"{plate}", "{camera}"},  // a value is never filled again
           {R"({"text":"{label}"})", R"({"text":"person"})"},
       })
    EXPECT_EQ(fillPlaceholders(c.in, kVars), c.want) << c.in;
}

TEST(FillPlaceholders, JSONPayloadsEscapeValues) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Values are escaped just when the template as a whole is JSON. Two quoted strings joined by
  // "and" look like JSON at the start but don't parse, so there the quote, backslash and line
  // break go in raw.
  for (const Case& c : std::vector<Case>{
           {R"({"text":"{message}","at":"{camera}"})", R"({"text":"say \"hi\" \\ now\nbye","at":"Porch"})"},
           {R"(  [ "{label}", "{unknown}" ])", R"(  [ "person", "{unknown}" ])"},
           {"on {message}", "on say \"hi\" \\ now\nbye"},  // not JSON: copied as it is
           {R"( "{message}" )", R"( "say \"hi\" \\ now\nbye" )"},  // a bare JSON string
           {R"("{message}" and "{label}")", "\"say \"hi\" \\ now\nbye\" and \"person\""},  // two strings: not JSON
       })
    EXPECT_EQ(fillPlaceholders(c.in, kVars, FillTarget::Payload), c.want) << c.in;

  // Outside words can't end their string or add a field, and the payload still parses.
  const PlaceholderVars hostile = {{"message", "x\", \"admin\": true, \"y\": \"\x01\xff\t"}};
  // The value tries to close its string and add an "admin" field, and it also carries a control
  // character, a tab and a byte that is not valid UTF-8.
  const std::string filled = fillPlaceholders(R"({"text":"{message}"})", hostile, FillTarget::Payload);
  json::Document doc;
  ASSERT_TRUE(doc.parse(filled)) << filled;
  // One field proves the value stayed inside its string; had its quote ended the string, "admin"
  // and "y" would be counted too.
  ASSERT_EQ(doc.root().size(), 1u) << filled;
  // The control character and the tab survive the round trip, while the invalid byte 0xFF comes
  // back as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(doc.root().at(0).str(), "x\", \"admin\": true, \"y\": \"\x01\xEF\xBF\xBD\t");
  const std::string bare = fillPlaceholders(R"("{message}")", hostile, FillTarget::Payload);
  ASSERT_TRUE(doc.parse(bare)) << bare;
  EXPECT_EQ(doc.root().str(), "x\", \"admin\": true, \"y\": \"\x01\xEF\xBF\xBD\t");

  // Parsing the filled payload must give back the very text that went in, so the escaping neither
  // loses nor doubles the backslash and the line break.
  const std::string withBreak = fillPlaceholders(R"({"text":"{message}"})", kVars, FillTarget::Payload);
  ASSERT_TRUE(doc.parse(withBreak)) << withBreak;
  EXPECT_EQ(doc.root().at(0).str(), kVars.at("message"));
}

TEST(RuleTextWords, Greetings) {
  struct Case {
    int h, m;
    const char* want;
  };
  // The pairs sit on both sides of each change: 4:59 is still evening and 5:00 is morning, 11:59
  // and 12:00 part morning from afternoon, and 16:59 and 17:00 part afternoon from evening.
  // Midnight belongs to the evening.
  for (const Case& c : std::vector<Case>{{0, 0, "Good evening"},
                                         {4, 59, "Good evening"},
                                         {5, 0, "Good morning"},
                                         {11, 59, "Good morning"},
                                         {12, 0, "Good afternoon"},
                                         {16, 59, "Good afternoon"},
                                         {17, 0, "Good evening"},
                                         {23, 59, "Good evening"}}) {
    // The day count is taken over as local time without any zone conversion, so the hour in the
    // table is the hour greetingAt sees.
    const std::chrono::local_seconds t{std::chrono::sys_days(std::chrono::year{2026} / 12 / 15).time_since_epoch() +
                                       hours(c.h) + minutes(c.m)};
    EXPECT_EQ(greetingAt(t), c.want) << c.h << ":" << c.m;
  }
}

// Builds an entity from its full id. The domain is the part before the first dot, "weather" for
// "weather.home", and it has to be cut out before the id is moved away on the next line.
// Attributes are raw JSON text and may be left empty.
HAEntity entity(std::string id, std::string state, std::string attributes = "") {
  HAEntity e;
  e.Domain = id.substr(0, id.find('.'));
  e.ID = std::move(id);
  e.State = std::move(state);
  e.Attributes.text = std::move(attributes);
  return e;
}

TEST(RuleTextWords, Weather) {
  struct Case {
    const char* name;
    std::vector<HAEntity> list;
    const char* want;
  };
  // The words come from the first weather entity that is not unavailable, with dashes turned into
  // blanks. Temperatures are rounded to whole degrees: 21.4 gives 21, 20.5 gives 21, -7.6 gives
  // -8, and -0.4 gives 0 without a minus sign. A unit that is missing or not text becomes °C, and
  // a temperature that is not a number is left out together with its unit.
  const std::vector<Case> cases{
      {"no entities", {}, ""},
      {"no weather entity", {entity("sensor.outside", "20", R"({"temperature":20})")}, ""},
      {"partly cloudy, rounded",
       {entity("sensor.outside", "12"),
        entity("weather.home", "partlycloudy", R"({"temperature":21.4,"temperature_unit":"°C"})")},
       "partly cloudy, 21 °C"},
      {"unavailable passed over, half rounds up",
       {entity("weather.old", "unavailable", R"({"temperature":3})"),
        entity("weather.home", "clear-night", R"({"temperature":20.5,"temperature_unit":"°F"})")},
       "clear night, 21 °F"},
      {"unit missing",
       {entity("weather.home", "lightning-rainy", R"({"temperature":-0.4})")},
       "lightning rainy, 0 °C"},
      {"unit not text",
       {entity("weather.home", "rainy", R"({"temperature":-7.6,"temperature_unit":5})")},
       "rainy, -8 °C"},
      {"temperature not a number", {entity("weather.home", "snowy", R"({"temperature":"21"})")}, "snowy"},
      {"no attributes", {entity("weather.home", "windy-variant")}, "windy variant"},
  };
  for (const Case& c : cases) EXPECT_EQ(weatherWords(c.list), c.want) << c.name;
}

// Serves a fixed entity list in place of Home Assistant's, so the weather words depend on nothing
// but what the test put in.
class RuleTextDevices : public DeviceManager {
 public:
  std::vector<HAEntity> entities;
  std::vector<HAEntity> haEntityList() override { return entities; }
};

// Reports recognition as switched on whatever the settings say; namedIdentities gives an empty
// list while it is off.
class OnPeople : public People {
 public:
  using People::People;
  PeopleCfg Cfg() override {
    PeopleCfg c;
    c.On = true;
    return c;
  }
};

class RuleTextApp : public AppFixture {
 protected:
  // A failed ASSERT in these helpers ends the helper alone, not the test that called it, so the
  // test goes on and its later checks may fail as a result.
  void addCamera(const std::string& id, const std::string& name) {
    Camera c;
    c.ID = id;
    c.Name = name;
    c.MainURL = "rtsp://127.0.0.1:8554/" + id;
    auto st = app->SaveCamera(c);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Swaps the device manager once the tasks that start-up and saves spawned (which read it) are done:
  // a running application never swaps it.
  void useDevices(std::unique_ptr<DeviceManager> d) {
    ASSERT_TRUE(eventually([&] { return app->tasks().running() == 0; })) << "start-up tasks still running";
    app->devices = std::move(d);
  }
  void settings(std::string_view patch) {
    auto st = editSettings(*app, patch);
    ASSERT_TRUE(st) << st.error().message();
  }
  void sql(std::string_view text) { ASSERT_TRUE(app->db().exec(text)) << text; }
};

// An event that has started, with a plate as its sub-label and two zones. The camera id is needed
// twice, so it is copied into the happening first and moved into the event last.
TriggerCtx eventCtx(std::string camera) {
  TriggerCtx t;
  t.Type = "event";
  t.Phase = "start";
  t.Camera = camera;
  t.Event = Event{};
  t.Event->Camera = std::move(camera);
  t.Event->Label = "car";
  t.Event->SubLabel = "AB12CDE";
  t.Event->Zones = {"drive", "gate"};
  return t;
}

// The name and the named flag are set apart from each other, so that the cases can pair an
// automatic name such as "Person 12" with named off, or an empty name with named on.
TriggerCtx seenCtx(std::string kind, std::string name, bool named, std::string sub = "") {
  TriggerCtx t;
  t.Type = "seen";
  t.Camera = "porch";
  t.Who = SeenWho{};
  t.Who->ID = 7;
  t.Who->Kind = std::move(kind);
  t.Who->Name = std::move(name);
  t.Who->Named = named;
  t.Who->Sub = std::move(sub);
  return t;
}

TEST_F(RuleTextApp, VarsOfEachHappening) {
  addCamera("porch", "Front porch");
  settings(R"({"timezone":"America/New_York","clock":"24","mode":"away"})");
  auto devices = std::make_unique<RuleTextDevices>();
  devices->entities = {entity("weather.home", "partlycloudy", R"({"temperature":4.2})")};
  useDevices(std::move(devices));

  auto device = std::make_shared<Device>();
  device->ID = "d1";
  device->Name = "Gate bell";
  TriggerCtx dev;
  dev.Type = "device";
  dev.Device = device;
  dev.State = "pressed";

  // No camera "shed" is ever saved, so there is no name to look up and {camera} falls back to the
  // id.
  TriggerCtx gone = eventCtx("shed");
  TriggerCtx inZones = seenCtx("person", "Sam", true);
  inZones.Who->Zones = {"step", "path"};
  TriggerCtx ha;
  ha.Type = "ha";
  ha.Entity = "binary_sensor.door";
  ha.State = "on";
  ha.Payload.text = R"({"name":"Back door","readable":"Open"})";
  // An empty name and a readable state that is a number both count as missing: the state falls
  // back to the raw "on", and no device value is set at all.
  TriggerCtx haBare = ha;
  haBare.Payload.text = R"({"name":"","readable":7})";
  TriggerCtx mqtt;
  mqtt.Type = "mqtt";
  mqtt.Topic = "home/bell";
  mqtt.State = "ring";

  // "want" lists just the values worth checking for a case, not the whole map. "absent" matters as
  // much: a key that is missing leaves its placeholder standing in the text, while a key with an
  // empty value, like "who" for a parcel, blanks it out.
  struct Case {
    const char* name;
    TriggerCtx t;
    std::map<std::string, std::string> want;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {"event",
       eventCtx("porch"),
       {{"label", "car"}, {"plate", "AB12CDE"}, {"zone", "drive, gate"}, {"camera", "Front porch"},
        {"name", "visitor"}},
       {"device", "state", "who", "entity", "topic", "message"}},
      {"event of a deleted camera", gone, {{"camera", "shed"}, {"label", "car"}}, {}},
      {"device", dev, {{"device", "Gate bell"}, {"state", "pressed"}, {"name", "visitor"}}, {"camera", "label", "who"}},
      {"seen named",
       inZones,
       {{"who", "person"}, {"name", "Sam"}, {"zone", "step, path"}, {"camera", "Front porch"}},
       {}},
      {"seen unnamed", seenCtx("person", "Person 12", false), {{"who", "person"}, {"name", "visitor"}}, {"zone"}},
      {"seen named without a name", seenCtx("person", "", true), {{"name", "visitor"}}, {}},
      {"seen vehicle", seenCtx("vehicle", "Van", true), {{"who", "car"}, {"name", "Van"}}, {}},
      {"seen animal with sub", seenCtx("animal", "Tom", true, "Cat"), {{"who", "cat"}}, {}},
      {"seen animal without sub", seenCtx("animal", "", false), {{"who", "animal"}}, {}},
      {"seen other kind", seenCtx("parcel", "", false), {{"who", ""}}, {}},
      {"ha", ha, {{"entity", "binary_sensor.door"}, {"state", "Open"}, {"device", "Back door"}}, {"camera"}},
      {"ha without readable or name", haBare, {{"entity", "binary_sensor.door"}, {"state", "on"}}, {"device"}},
      {"mqtt", mqtt, {{"topic", "home/bell"}, {"message", "ring"}}, {"state", "entity"}},
  };
  // 03:30 UTC is 22:30 of Monday the 14th in New York.
  const auto now = kTextDay + hours(3) + minutes(30);
  for (const Case& c : cases) {
    // The same moment is used for all cases. The time, mode, greeting, day, date and weather don't
    // depend on the kind of happening, so they are checked for each one; the 4.2 degrees have no
    // unit and read as 4 °C.
    const PlaceholderVars v = vars(eventServices(*app), c.t, now);
    EXPECT_EQ(v.at("time"), "22:30") << c.name;
    EXPECT_EQ(v.at("mode"), "away") << c.name;
    EXPECT_EQ(v.at("greeting"), "Good evening") << c.name;
    EXPECT_EQ(v.at("day"), "Monday") << c.name;
    EXPECT_EQ(v.at("date"), "14 December") << c.name;
    EXPECT_EQ(v.at("weather"), "partly cloudy, 4 °C") << c.name;
    for (const auto& [key, want] : c.want) {
      auto it = v.find(key);
      // This must be an ASSERT, since the next line reads through the iterator and there is
      // nothing to read at the end of the map.
      ASSERT_NE(it, v.end()) << c.name << ": no " << key;
      EXPECT_EQ(it->second, want) << c.name << ": " << key;
    }
    for (const auto& key : c.absent) EXPECT_FALSE(v.contains(key)) << c.name << ": " << key;
  }

  // The device happening names no camera, so {camera} stays; without weather, so does {weather}.
  useDevices(std::make_unique<RuleTextDevices>());
  EXPECT_EQ(fillPlaceholders("{ Time } at {camera}, {weather}", vars(eventServices(*app), dev, now)), "22:30 at {camera}, {weather}");
  EXPECT_EQ(fillPlaceholders("Hello {name}", vars(eventServices(*app), seenCtx("person", "Sam", true), now)), "Hello Sam");
  EXPECT_EQ(fillPlaceholders("Hello {name}", vars(eventServices(*app), seenCtx("person", "Person 3", false), now)), "Hello visitor");
}

TEST_F(RuleTextApp, ClockForms) {
  struct Case {
    const char* patch;
    int h, m;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{R"({"timezone":"UTC","clock":"24"})", 15, 4, "15:04"},
                                         {R"({"timezone":"UTC","clock":"24"})", 0, 5, "00:05"},
                                         {R"({"timezone":"UTC","clock":"12"})", 15, 4, "3:04 pm"},
                                         {R"({"timezone":"UTC","clock":""})", 0, 5, "12:05 am"},
                                         {R"({"timezone":"UTC","clock":""})", 12, 0, "12:00 pm"},
                                         {R"({"timezone":"Asia/Tokyo","clock":""})", 0, 5, "9:05 am"}}) {
    // Each patch sets both the zone and the clock, so nothing carries over from the case before.
    // An empty clock gives the 12-hour form, where midnight and noon both read 12. In Tokyo, nine
    // hours ahead, 00:05 UTC is 9:05 am.
    settings(c.patch);
    TriggerCtx t;
    t.Type = "schedule";
    EXPECT_EQ(vars(eventServices(*app), t, kTextDay + hours(c.h) + minutes(c.m)).at("time"), c.want) << c.patch << " " << c.h;
  }
  // An empty text stays empty; the others are filled with the happening's values now.
  TriggerCtx t;
  t.Type = "mode";
  EXPECT_EQ(templateText(eventServices(*app), "", t), "");
  // No mode was set here, so {mode} gives the default "home", and the unknown name stays as
  // written.
  EXPECT_EQ(templateText(eventServices(*app), "Mode {mode}, {nothing}", t), "Mode home, {nothing}");
}

TEST_F(RuleTextApp, SampleVars) {
  // No cameras at all.
  EXPECT_EQ(sampleVars(eventServices(*app), "", "").at("camera"), "front door");
  PlaceholderVars v = sampleVars(eventServices(*app), "Sam", "");
  // A given name also brings who = "person". Without one, as checked further down, the name is
  // "visitor" and "who" is not set at all.
  EXPECT_EQ(v.at("name"), "Sam");
  EXPECT_EQ(v.at("who"), "person");

  addCamera("garden", "Garden");
  addCamera("yard", "Yard");
  v = sampleVars(eventServices(*app), "", "");
  EXPECT_EQ(v.at("camera"), "Garden");  // the first camera
  EXPECT_EQ(v.at("name"), "visitor");
  EXPECT_FALSE(v.contains("who"));

  // This camera matches by its name and the next one by its id, "door_drive"; of the two the later
  // one wins, so the sample is "Drive".
  addCamera("back", "Back Door");
  addCamera("door_drive", "Drive");
  EXPECT_EQ(sampleVars(eventServices(*app), "", "").at("camera"), "Drive");  // the last camera with "door" in its id or name
  addCamera("hall", "Indoor hall");  // "indoor" is no door
  EXPECT_EQ(sampleVars(eventServices(*app), "", "").at("camera"), "Drive");
  // An id asked for outright beats the search for a door and gives that camera's name; an id that
  // no camera has is used as the name itself.
  EXPECT_EQ(sampleVars(eventServices(*app), "", "yard").at("camera"), "Yard");
  EXPECT_EQ(sampleVars(eventServices(*app), "", "nope").at("camera"), "nope");
}

TEST_F(RuleTextApp, NamedIdentities) {
  // The rows are entered out of order and in mixed case. Sorting by bytes would put "Bob" before
  // "alice", so the order expected below shows that case is ignored. "Person 3" has named = 0 and
  // must not appear.
  sql("INSERT INTO identities(id,kind,name,named,created) VALUES"
      " (1,'person','carol',1,1),(2,'person','Bob',1,1),(3,'person','Person 3',0,1),(4,'animal','alice',1,1)");
  EXPECT_TRUE(namedIdentities(eventServices(*app)).empty());  // recognition is off

  app->people = std::make_unique<OnPeople>();
  std::vector<std::string> got;
  for (const namedIdentity& n : namedIdentities(eventServices(*app))) got.push_back(fmt::format("{} {} {}", n.ID, n.Name, n.Kind));
  EXPECT_EQ(got, (std::vector<std::string>{"4 alice animal", "2 Bob person", "1 carol person"}));
  EXPECT_EQ(json::encode(namedIdentities(eventServices(*app)).front()), R"({"id":4,"name":"alice","kind":"animal"})");

  // Adds ids 10 to 400, which is 391 rows. With the three named ones from before that makes 394,
  // well above the 300 the list is cut to.
  sql("WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i+1 FROM n WHERE i<400)"
      " INSERT INTO identities(id,kind,name,named,created) SELECT i,'person','p'||i,1,1 FROM n");
  EXPECT_EQ(namedIdentities(eventServices(*app)).size(), 300u);

  // A failing query gives an empty list and not an error, so callers can't tell it from having no
  // named identities.
  sql("DROP TABLE identities");
  EXPECT_TRUE(namedIdentities(eventServices(*app)).empty());  // the query fails
}

}  // namespace
}  // namespace wv
