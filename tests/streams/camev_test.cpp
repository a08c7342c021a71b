// The camera-event watchers' pure parts: ONVIF notifications, Reolink AI keys, which cameras are
// watched and what restarts a watcher.

#include "streams/camev.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/camera.h"

namespace wv {
namespace {

// `on` and `recognised` are judged apart. The GlobalSceneChange row has State true, so `on` is
// true, yet its kind and label stay empty and `recognised` is false; `on` alone does not mean
// there is something to report.
TEST(ClassifyOnvif, TopicAndItems) {
  struct Case {
    std::string topic;
    std::map<std::string, std::string> items;
    // Filled in the order kind, label, on, recognised: {"motion", "tamper", true, true} is kind
    // motion with label tamper.
    onvifClass want;
  };
  const std::vector<Case> cases = {
      {"tns1:RuleEngine/CellMotionDetector/Motion", {{"IsMotion", "true"}}, {"motion", "motion", true, true}},
      {"tns1:RuleEngine/CellMotionDetector/Motion", {{"IsMotion", "false"}}, {"motion", "motion", false, true}},
      {"tns1:VideoSource/MotionAlarm", {{"Source", "vs1"}, {"State", "1"}}, {"motion", "motion", true, true}},
      // Only the state-like item names count; the others' values do not turn a detection on.
      {"tns1:VideoSource/MotionAlarm", {{"Value", "true"}, {"Data", "1"}}, {"motion", "motion", false, true}},
      {"tns1:RuleEngine/MyRuleDetector/PeopleDetect", {{"State", "TRUE"}}, {"object", "person", true, true}},
      {"tns1:RuleEngine/MyRuleDetector/Human", {{"active", "1"}}, {"object", "person", true, true}},
      {"tns1:RuleEngine/MyRuleDetector/VehicleDetect", {{"LogicalState", "true"}}, {"object", "vehicle", true, true}},
      {"tns1:Device/Carport", {{"alarm", "true"}}, {"object", "vehicle", true, true}},  // "car" anywhere
      {"tns1:RuleEngine/MyRuleDetector/DogCatDetect", {{"IsAnimal", "1"}}, {"object", "animal", true, true}},
      {"tns1:Device/Trigger/Visitor", {{"State", "true"}}, {"doorbell", "doorbell", true, true}},
      {"tns1:RuleEngine/LineDetector/Crossed", {{"ObjectId", "3"}}, {"object", "person", false, true}},
      {"tns1:RuleEngine/FieldDetector/ObjectsInside", {{"IsInside", "true"}}, {"object", "person", true, true}},
      {"tns1:VideoSource/GlobalSceneChange/ImagingService", {{"State", "true"}}, {"", "", true, false}},
      {"tns1:VideoSource/Tamper", {{"IsTamper", "true"}}, {"motion", "tamper", true, true}},
      // The rows are tried in order: a person row word wins over motion.
      {"tns1:RuleEngine/PersonMotion", {}, {"object", "person", false, true}},
      {"", {}, {"", "", false, false}},
  };
  for (const Case& c : cases) {
    onvifClass got = classifyOnvif(c.topic, c.items);
    EXPECT_EQ(got.kind, c.want.kind) << c.topic;
    EXPECT_EQ(got.label, c.want.label) << c.topic;
    EXPECT_EQ(got.on, c.want.on) << c.topic;
    EXPECT_EQ(got.recognised, c.want.recognised) << c.topic;
  }
}

// A key in the table is translated (people to person, dog_cat to animal, other to motion). A key
// outside it comes back unchanged if it starts with a lower-case letter, goes on with lower-case
// letters, digits or underscores and has at most 32 characters: 32 k's pass, 33 give an empty
// label.
TEST(ReolinkLabel, TableAndShortWordsOnly) {
  // The last key is built with an explicit length of 3 to keep its embedded NUL. As a plain
  // literal it would end after "a", which is an accepted key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"people", "person"}, {"vehicle", "vehicle"}, {"dog_cat", "animal"}, {"face", "face"},
      {"package", "package"}, {"other", "motion"}, {"bicycle", "bicycle"}, {"a", "a"},
      {"x2_y", "x2_y"}, {std::string(32, 'k'), std::string(32, 'k')},
      // Not a short lower-case word: ignored.
      {"", ""}, {std::string(33, 'k'), ""}, {"People", ""}, {"2people", ""}, {"_x", ""},
      {"a/b", ""}, {"a b", ""}, {"a-b", ""}, {"caf\xc3\xa9", ""}, {std::string("a\0b", 3), ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(reolinkLabel(key), want) << key;
}

// Which cameras get a watcher, and what restarts one.
class CamevSync : public AppFixture {
 protected:
  static Camera cam(std::string id, std::string brand, std::string source = "camera") {
    Camera c;
    c.ID = std::move(id);
    // Read from c.ID because `id` has already been moved from.
    c.Name = c.ID;
    c.Enabled = true;
    c.Brand = std::move(brand);
    c.Host = "127.0.0.1";
    c.HTTPPort = 9;  // nothing answers: the watchers keep failing, slowly
    c.Detect.Source = std::move(source);
    return c;
  }
  // Ids come in the order Status() yields them, and the tests compare whole vectors, so order
  // counts as well as membership.
  std::vector<std::string> watched() {
    std::vector<std::string> out;
    for (const auto& [id, st] : app->camev->Status()) out.push_back(id);
    return out;
  }
};

// Only a and b qualify, with sources "camera" and "both". Each other camera has one thing that
// rules it out: source "server" or "off", a brand without a watcher here, being disabled, or an
// empty host.
TEST_F(CamevSync, WantedCamerasOnly) {
  auto& m = *app->camev;
  // The comma expression blocks until the watcher's context is cancelled, then returns false. A
  // watcher whose first attempt fails therefore parks here until it is stopped. Set before the
  // first Sync, since that is what starts the watchers.
  m.sleep = [](const Ctx& c, Duration) { return c.wait(), false; };  // no retries in this test
  Camera off = cam("off", "reolink");
  off.Enabled = false;
  Camera noHost = cam("nohost", "onvif");
  noHost.Host.clear();
  std::vector<Camera> cams = {cam("a", "reolink"), cam("b", "onvif", "both"), cam("srv", "reolink", "server"),
                              cam("none", "reolink", "off"), cam("eufy", "eufy"), cam("nobrand", "nosuch"),
                              off, noHost};
  m.Sync(cams);
  EXPECT_EQ(watched(), (std::vector<std::string>{"a", "b"}));
  // Sync takes the full list each time: b is still in it but no longer wanted, so its watcher goes
  // while a's stays.
  cams[1].Detect.Source = "server";
  m.Sync(cams);
  EXPECT_EQ(watched(), std::vector<std::string>{"a"});
  m.StopAll();
  EXPECT_TRUE(watched().empty());
  // The list still holds a, which is wanted, so an empty result here comes from the stop and not
  // from the cameras.
  m.Sync(cams);  // after the stop nothing starts
  EXPECT_TRUE(watched().empty());
}

// The signature decides whether a running watcher is replaced, so a setting missing from it would
// leave the old watcher running on stale values.
TEST(CamevSig, EveryWatchedSettingCounts) {
  Camera base;
  base.Host = "h";
  // Each entry changes one field to something other than its value in `base`. GapSec sits under
  // the server settings but counts too, as the camera's own triggers carry it as their event gap.
  std::vector<std::function<void(Camera&)>> changes = {
      [](Camera& c) { c.Host = "h2"; },           [](Camera& c) { c.HTTPPort = 8080; },
      [](Camera& c) { c.Username = "u"; },        [](Camera& c) { c.Password = "p"; },
      [](Camera& c) { c.Brand = "onvif"; },       [](Camera& c) { c.Channel = 2; },
      [](Camera& c) { c.Detect.Source = "both"; }, [](Camera& c) { c.Detect.CameraPollMs = 500; },
      [](Camera& c) { c.Detect.Server.GapSec = 30; }};
  for (size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy each round, so a difference from an earlier change cannot hide a setting that
    // the signature leaves out.
    Camera c = base;
    changes[i](c);
    EXPECT_NE(camevSig(c), camevSig(base)) << i;
  }
  // Name and zones are changed together and the signature must still match: renaming a camera or
  // editing its zones does not drop its connection.
  Camera named = base;
  named.Name = "other";
  named.Zones.resize(1);
  EXPECT_EQ(camevSig(named), camevSig(base));
}

}  // namespace
}  // namespace wv
