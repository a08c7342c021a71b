#include "core/camera.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace wv {
namespace {

TEST(CameraSlugify, Names) {
  struct Case {
    std::string_view name, want;
  } cases[] = {
      {"  Front Door \t", "front_door"},
      {"Garage--Cam #2", "garage_cam_2"},
      {"Café", "caf"},
      {"Café Terrace", "caf_terrace"},
      {"***", "camera"},
      {"", "camera"},
      {"   ", "camera"},
      {"_Back_Yard_", "back_yard"},
      {"Cam 1 / Cam 2", "cam_1_cam_2"},
      {"ÜBER", "ber"},
      {"Кухня", "camera"},
      {"HALL", "hall"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.name), c.want) << "name: " << c.name;
}

// Every id that reaches a folder, a row or an engine name passes here: the refusals name the rule.
TEST(CameraIDs, Parse) {
  const std::string empty = "a camera id can't be empty";
  const std::string tooLong = "a camera id can't be longer than 64 characters";
  const std::string chars = "a camera id may only hold the letters a to z, digits and _";
  const std::string suffix = "a camera id can't end in _sub or _h264: those name a camera's other streams";
  struct Case {
    std::string id;
    std::string err;  // empty: valid
  } cases[] = {
      {"front", ""},
      {"a", ""},
      {"cam_2", ""},
      {"_x_", ""},
      {"sub", ""},
      {"h264", ""},
      {"gate_subway", ""},
      {"gate_sub_2", ""},
      {std::string(64, 'z'), ""},
      {"", empty},
      {std::string(65, 'z'), tooLong},
      {std::string(100000, '7'), tooLong},
      {"gate_sub", suffix},
      {"gate_h264", suffix},
      {"_sub", suffix},
      {"Front", chars},
      {"front.door", chars},
      {"..", chars},
      {"../x", chars},
      {"a/b", chars},
      {"a-b", chars},
      {"cam\n", chars},
      {std::string("a\0b", 3), chars},
      {"caf\xc3\xa9", chars},
  };
  for (const auto& c : cases) {
    auto id = CameraID::parse(c.id);
    SCOPED_TRACE(c.id.substr(0, 70));
    if (c.err.empty()) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(id->str(), c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.err);
    }
  }
}

// A new camera's id: the slug of its name, cut to fit, made free of the stream suffixes and of the
// ids already taken by the counter, whose room is cut from the slug.
TEST(CameraIDs, NewIDFromName) {
  const std::string x60(60, 'x'), a64(64, 'a'), a62(62, 'a');
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::string want;
  } cases[] = {
      {"Front door", {}, "front_door"},
      {"Front door", {"front_door", "front_door_2"}, "front_door_3"},
      {"Gate Sub", {}, "gate_sub_2"},
      {"Gate Sub", {"gate_sub_2"}, "gate_sub_3"},
      {"gate h264", {}, "gate_h264_2"},
      {"***", {"camera"}, "camera_2"},
      {std::string(100, 'A'), {}, a64},
      {std::string(100, 'a'), {a64}, a62 + "_2"},
      // Cut at 64 the slug ends in "_sub": the counter takes over, with room cut from the slug.
      {x60 + " Sub More", {}, x60 + "_s_2"},
      // Cut at 64 the slug would end in "_": that goes too.
      {std::string(63, 'b') + " c", {}, std::string(63, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 70));
    CameraID id = newCameraID(c.name, [&](const CameraID& i) { return c.taken.contains(i.str()); });
    EXPECT_EQ(id.str(), c.want);
  }
  // Names that differ only in what slugify drops come out alike: the counter tells them apart.
  EXPECT_EQ(slugify("Front Door"), slugify("FRONT  DOOR!"));
}

TEST(CameraDefaults, EmptyCameraGetsEveryDefault) {
  Camera c;
  applyCameraDefaults(c);
  EXPECT_EQ(c.Live.Quality, "auto");
  EXPECT_EQ(c.Live.Mode, "auto");
  EXPECT_EQ(c.Live.Transcode, "");
  EXPECT_EQ(c.Record.Mode, "continuous");
  EXPECT_EQ(c.Record.Stream, "main");
  EXPECT_EQ(c.Record.EventStream, "main");
  EXPECT_EQ(c.Record.Audio, "copy");
  EXPECT_EQ(c.Record.PreSec, 5);
  EXPECT_EQ(c.Record.PostSec, 10);
  EXPECT_EQ(c.Record.ContinuousDays, 0);
  EXPECT_EQ(c.Record.EventDays, 0);
  EXPECT_EQ(c.Record.MaxGB, 0);
  EXPECT_EQ(c.Detect.Source, "server");  // no brand
  EXPECT_TRUE(c.Detect.Objects.empty());
  EXPECT_DOUBLE_EQ(c.Detect.MinScore, 0.6);
  EXPECT_EQ(c.Detect.CameraPollMs, 1000);
  EXPECT_EQ(c.Detect.Detector, "none");
  EXPECT_EQ(c.Detect.MaxEventSec, 300);
  EXPECT_EQ(c.Detect.Server.Mode, "keyframes");
  EXPECT_DOUBLE_EQ(c.Detect.Server.FPS, 2);
  EXPECT_EQ(c.Detect.Server.Width, 160);
  EXPECT_EQ(c.Detect.Server.Sensitivity, 60);
  EXPECT_DOUBLE_EQ(c.Detect.Server.MinArea, 0.6);
  EXPECT_EQ(c.Detect.Server.GapSec, 10);
  EXPECT_TRUE(c.Zones.empty());
  ASSERT_TRUE(c.Notify.Kinds.has_value());
  EXPECT_EQ(*c.Notify.Kinds, (std::vector<std::string>{"object", "doorbell", "motion", "visit"}));
  EXPECT_EQ(c.Notify.Cooldown, 30);
  EXPECT_FALSE(c.Visits.has_value());

  // Stored as JSON, the zone and object lists are empty lists, not null.
  std::string text = json::encode(c);
  EXPECT_NE(text.find(R"("zones":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("objects":[])"), std::string::npos) << text;
}

TEST(CameraDefaults, SetValuesStayAndSourceFollowsBrand) {
  struct Case {
    std::string_view brand, source;
  } cases[] = {
      {"reolink", "camera"}, {"onvif", "camera"},  {"hikvision", "camera"}, {"dahua", "camera"},
      {"amcrest", "camera"}, {"tapo", "server"},   {"reolink-h265", "server"}, {"Dahua", "server"},
      {"", "server"},        {"generic", "server"},
  };
  for (const auto& c : cases) {
    Camera cam;
    cam.Brand = c.brand;
    applyCameraDefaults(cam);
    EXPECT_EQ(cam.Detect.Source, c.source) << "brand: " << c.brand;
  }

  Camera cam;
  cam.Brand = "reolink";
  cam.Detect.Source = "off";
  cam.Record.Stream = "sub";
  cam.Record.PreSec = 2;
  cam.Detect.MinScore = 0.3;
  cam.Detect.Server.MinArea = 1.5;
  cam.Notify.Cooldown = 5;
  applyCameraDefaults(cam);
  EXPECT_EQ(cam.Detect.Source, "off");
  EXPECT_EQ(cam.Record.Stream, "sub");
  EXPECT_EQ(cam.Record.EventStream, "sub");  // follows the stream when empty
  EXPECT_EQ(cam.Record.PreSec, 2);
  EXPECT_DOUBLE_EQ(cam.Detect.MinScore, 0.3);
  EXPECT_DOUBLE_EQ(cam.Detect.Server.MinArea, 1.5);
  EXPECT_EQ(cam.Notify.Cooldown, 5);
}

TEST(CameraDefaults, DecodedZeroesAndNullsTakeDefaults) {
  struct Case {
    std::string_view doc;
    double minScore;
    std::optional<std::vector<std::string>> kinds;
  } cases[] = {
      {R"({"detect":{"minScore":0}})", 0.6, std::vector<std::string>{"object", "doorbell", "motion", "visit"}},
      {R"({"detect":{"minScore":0.8},"notify":{"kinds":null}})", 0.8,
       std::vector<std::string>{"object", "doorbell", "motion", "visit"}},
      {R"({"notify":{"kinds":[]}})", 0.6, std::vector<std::string>{}},
      {R"({"notify":{"kinds":["motion"]}})", 0.6, std::vector<std::string>{"motion"}},
  };
  for (const auto& c : cases) {
    Camera cam;
    ASSERT_TRUE(json::decode(c.doc, cam)) << c.doc;
    applyCameraDefaults(cam);
    EXPECT_DOUBLE_EQ(cam.Detect.MinScore, c.minScore) << c.doc;
    EXPECT_EQ(cam.Notify.Kinds, c.kinds) << c.doc;
  }

  // An empty kinds list is stored and read back as [], never turned into the default.
  Camera cam;
  cam.Notify.Kinds = std::vector<std::string>{};
  applyCameraDefaults(cam);
  Camera back;
  ASSERT_TRUE(json::decode(json::encode(cam), back));
  ASSERT_TRUE(back.Notify.Kinds.has_value());
  EXPECT_TRUE(back.Notify.Kinds->empty());
}

TEST(CameraJSON, FullRecordRoundTrip) {
  Camera c;
  c.ID = "front_door";
  c.Name = "Front <Door>";
  c.Enabled = true;
  c.Brand = "reolink";
  c.Model = "RLC-811A";
  c.Host = "192.168.1.20";
  c.HTTPPort = 8080;
  c.RTSPPort = 8554;
  c.Username = "admin";
  c.Password = "s3cret";
  c.Channel = 2;
  c.MainURL = "rtsp://admin:s3cret@192.168.1.20:8554/main";
  c.SubURL = "rtsp://admin:s3cret@192.168.1.20:8554/sub";
  c.Group = "Outside";
  c.Order = 3;
  c.Rotate = 90;
  c.Live = {"sub", "mse", true, "h264"};
  c.Record.Transcode = {true, "h265", 720, 1500, 15};
  c.Record.MaxGB = 12.5;
  c.Detect.Objects = {"person", "car"};
  c.Detect.AIVerify = true;
  c.Detect.Server.Learned = {3, 17};
  c.Detect.Server.Ignore = {5};
  c.Detect.Learn = {"cars", 0.75, 20, "fewer", true};
  c.Zones = {Zone{"ab12cd34", "Drive", "zone", {{0.1, 0.2}, {0.5, 0.25}, {0.4, 1}}, {"car"}, "#ff0000"},
             Zone{"ef56ab78", "Street", "mask", {{0, 0}, {1, 0}, {1, 0.1}}, {}, ""}};
  c.Notify.Enabled = true;
  c.Notify.Objects = {"person"};
  c.Notify.Zones = {"Drive"};
  c.Notify.Modes = {"away"};
  c.Notify.Channels = {"0a1b2c3d"};
  c.Notify.Hush = AlertHush{"22:00", "06:30", {"person"}};
  c.PTZ = true;
  c.TwoWayAudio = true;
  c.Features = {{"people", "vehicle"}, true, true, false, "H264", 3840, 2160, "H264", 640, 360};
  c.Visits = VisitsCfg{true, {{0, 0.5}, {1, 0.5}, {1, 1}}, "on the drive", 2};
  applyCameraDefaults(c);

  constexpr std::string_view kWant =
      R"({"id":"front_door","name":"Front \u003cDoor\u003e","enabled":true,"brand":"reolink","model":"RLC-811A",)"
      R"("host":"192.168.1.20","httpPort":8080,"rtspPort":8554,"username":"admin","password":"s3cret","channel":2,)"
      R"("mainUrl":"rtsp://admin:s3cret@192.168.1.20:8554/main","subUrl":"rtsp://admin:s3cret@192.168.1.20:8554/sub",)"
      R"("group":"Outside","order":3,"rotate":90,)"
      R"("live":{"quality":"sub","mode":"mse","audio":true,"transcode":"h264"},)"
      R"("record":{"mode":"continuous","stream":"main","eventStream":"main","audio":"copy","preSec":5,"postSec":10,)"
      R"("continuousDays":0,"eventDays":0,"maxGB":12.5,)"
      R"("transcode":{"enabled":true,"codec":"h265","height":720,"bitrateK":1500,"fps":15}},)"
      R"("detect":{"source":"camera","objects":["person","car"],"minScore":0.6,"cameraPollMs":1000,)"
      R"("server":{"mode":"keyframes","fps":2,"width":160,"sensitivity":60,"minArea":0.6,"gapSec":10,)"
      R"("learned":[3,17],"ignore":[5]},"detector":"none","aiVerify":true,"alpr":false,"maxEventSec":300,)"
      R"("learn":{"hide":"cars","sure":0.75,"aiBudget":20,"alerts":"fewer","coachWeekly":true}},)"
      R"("zones":[{"id":"ab12cd34","name":"Drive","kind":"zone","points":[[0.1,0.2],[0.5,0.25],[0.4,1]],)"
      R"("objects":["car"],"color":"#ff0000"},{"id":"ef56ab78","name":"Street","kind":"mask",)"
      R"("points":[[0,0],[1,0],[1,0.1]]}],)"
      R"("notify":{"enabled":true,"kinds":["object","doorbell","motion","visit"],"objects":["person"],)"
      R"("zones":["Drive"],"modes":["away"],"cooldown":30,"channels":["0a1b2c3d"],)"
      R"("hush":{"from":"22:00","to":"06:30","keep":["person"]}},)"
      R"("ptz":true,"twoWayAudio":true,)"
      R"("features":{"aiTypes":["people","vehicle"],"siren":true,"spotlight":true,"codec":"H264",)"
      R"("width":3840,"height":2160,"subCodec":"H264","subWidth":640,"subHeight":360},)"
      R"("visits":{"on":true,"area":[[0,0.5],[1,0.5],[1,1]],"place":"on the drive","tiles":2}})";
  std::string text = json::encode(c);
  EXPECT_EQ(text, kWant);

  Camera back;
  ASSERT_TRUE(json::decode(text, back));
  EXPECT_EQ(json::encode(back), kWant);
}

TEST(CameraJSON, EmptyValuesAreLeftOut) {
  Camera c;
  c.ID = "yard";
  c.Name = "Yard";
  c.MainURL = "rtsp://10.0.0.5/live";
  c.Zones = {Zone{"12345678", "All", "privacy", {{0, 0}, {1, 1}}, {}, ""}};
  c.Notify.Hush = AlertHush{"23:00", "05:00", {}};
  applyCameraDefaults(c);
  constexpr std::string_view kWant =
      R"({"id":"yard","name":"Yard","enabled":false,"brand":"","host":"","mainUrl":"rtsp://10.0.0.5/live","order":0,)"
      R"("live":{"quality":"auto","mode":"auto","audio":false,"transcode":""},)"
      R"("record":{"mode":"continuous","stream":"main","eventStream":"main","audio":"copy","preSec":5,"postSec":10,)"
      R"("continuousDays":0,"eventDays":0,"maxGB":0,)"
      R"("transcode":{"enabled":false,"codec":"","height":0,"bitrateK":0,"fps":0}},)"
      R"("detect":{"source":"server","objects":[],"minScore":0.6,"cameraPollMs":1000,)"
      R"("server":{"mode":"keyframes","fps":2,"width":160,"sensitivity":60,"minArea":0.6,"gapSec":10},)"
      R"("detector":"none","aiVerify":false,"alpr":false,"maxEventSec":300,"learn":{}},)"
      R"("zones":[{"id":"12345678","name":"All","kind":"privacy","points":[[0,0],[1,1]]}],)"
      R"("notify":{"enabled":false,"kinds":["object","doorbell","motion","visit"],"objects":[],"zones":[],)"
      R"("modes":[],"cooldown":30,"channels":[],"hush":{"from":"23:00","to":"05:00"}},)"
      R"("ptz":false,"twoWayAudio":false,"features":{}})";
  EXPECT_EQ(json::encode(c), kWant);
}

TEST(CameraJSON, DecodeOverlaysAndReadsKeysWithoutCase) {
  Camera c;
  ASSERT_TRUE(json::decode(
      R"({"ID":"x","MAINURL":"rtsp://h/1","visits":{"on":true},"zones":[{"name":"A","points":[[0.5,0.5]]}],
          "features":{"codec":"HEVC"},"unknown":1})",
      c));
  EXPECT_EQ(c.ID, "x");
  EXPECT_EQ(c.MainURL, "rtsp://h/1");
  ASSERT_TRUE(c.Visits.has_value());
  EXPECT_TRUE(c.Visits->On);
  ASSERT_EQ(c.Zones.size(), 1u);
  EXPECT_EQ(c.Zones[0].Kind, "");  // a fresh list element starts empty
  EXPECT_EQ(c.Zones[0].Points, (std::vector<std::vector<double>>{{0.5, 0.5}}));
  EXPECT_EQ(c.Features.Codec, "HEVC");

  ASSERT_TRUE(json::decode(R"({"visits":null})", c));
  EXPECT_FALSE(c.Visits.has_value());
  EXPECT_EQ(c.ID, "x");  // absent keys keep their values

  auto st = json::decode(R"({"order":"first"})", c);
  ASSERT_FALSE(st);
}

}  // namespace
}  // namespace wv
