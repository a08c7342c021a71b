// The import from Frigate: configurations read into cameras and settings (fixtures and small texts),
// the bounds that keep hostile texts cheap, the fetch from the stand-in Frigate, and the route on a
// real App, previewing and storing.
#include "streams/frigate.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "core/users.h"
#include "fakes/fake_frigate/control.h"
#include "json_value.h"
#include "net/http.h"
#include "core/router.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;
using Points = std::vector<std::vector<double>>;

std::string fixture(const std::string& name) {
  std::ifstream in(WV_SOURCE_DIR "/tests/streams/frigate/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

FrigateImport parsed(std::string_view yaml) {
  auto got = ParseFrigate(yaml);
  EXPECT_TRUE(got) << got.error().message() << "\n" << yaml;
  return got ? std::move(*got) : FrigateImport{};
}

std::string parseError(std::string_view yaml) {
  auto got = ParseFrigate(yaml);
  return got ? std::string("(no error)") : got.error().message();
}

const Camera& only(const FrigateImport& im) {
  static const Camera none;
  EXPECT_EQ(im.cameras.size(), 1u);
  return im.cameras.empty() ? none : im.cameras.front();
}

std::string names(const std::vector<Zone>& zones) {
  std::string out;
  for (const Zone& z : zones) out += (out.empty() ? "" : " ") + z.Kind + ":" + z.Name;
  return out;
}

void expectPoints(const Points& got, const Points& want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].size(), 2u) << label;
    EXPECT_NEAR(got[i][0], want[i][0], 1e-9) << label << " point " << i;
    EXPECT_NEAR(got[i][1], want[i][1], 1e-9) << label << " point " << i;
  }
}

TEST(FrigateParse, FixtureGivesCamerasZonesAndSettings) {
  FrigateImport im = parsed(fixture("basic.yml"));
  ASSERT_EQ(im.cameras.size(), 2u);  // back_yard is disabled
  EXPECT_TRUE(im.notes.empty());

  const Camera& fd = im.cameras[0];
  EXPECT_EQ(fd.ID, "front_door");
  EXPECT_EQ(fd.Name, "Front Door");
  EXPECT_TRUE(fd.Enabled);
  // The restream's list gives its plain link, not the ffmpeg one.
  EXPECT_EQ(fd.MainURL, "rtsp://admin:pw@10.0.0.20:554/h264Preview_01_main");
  EXPECT_EQ(fd.SubURL, "rtsp://admin:pw@10.0.0.20:554/h264Preview_01_sub");
  EXPECT_EQ(fd.Host, "10.0.0.20");
  EXPECT_EQ(fd.Username, "admin");
  EXPECT_EQ(fd.Password, "pw");
  EXPECT_EQ(fd.RTSPPort, 554);
  EXPECT_EQ(fd.Brand, "reolink");
  EXPECT_EQ(fd.Detect.Source, "camera");
  EXPECT_EQ(fd.Detect.Objects, (std::vector<std::string>{"person", "car"}));
  EXPECT_EQ(fd.Features.SubWidth, 1000);
  EXPECT_EQ(fd.Features.SubHeight, 500);
  EXPECT_EQ(fd.Record.Mode, "events");
  EXPECT_EQ(fd.Record.ContinuousDays, 7);  // the global retain.days 7.9, whole part
  EXPECT_EQ(fd.Record.EventDays, 30);
  // The first mask has a piece that is no number: dropped, and its number stays taken.
  EXPECT_EQ(names(fd.Zones), "zone:porch zone:walkway mask:Mask 2");
  expectPoints(fd.Zones[0].Points, {{0.1, 0.2}, {0.5, 0.2}, {0.5, 0.8}}, "porch");
  expectPoints(fd.Zones[1].Points, {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}}, "walkway");
  for (const Zone& z : fd.Zones) {
    EXPECT_EQ(z.ID.size(), 8u);
    EXPECT_EQ(z.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(fd.Zones[0].ID, fd.Zones[1].ID);
  EXPECT_TRUE(fd.Notify.Enabled);
  EXPECT_EQ(fd.Notify.Kinds, (std::vector<std::string>{"object", "doorbell", "motion", "visit"}));
  EXPECT_TRUE(fd.Notify.Objects.empty());
  EXPECT_EQ(fd.Notify.Cooldown, 10);
  EXPECT_FALSE(fd.Live.Quality.empty()) << "the remaining defaults are filled";

  const Camera& g = im.cameras[1];
  EXPECT_EQ(g.ID, "garage");
  // The only item is an ffmpeg link: used without its prefix and its options.
  EXPECT_EQ(g.MainURL, "rtsp://viewer:pw2@10.0.0.21/Streaming/Channels/101");
  EXPECT_EQ(g.SubURL, "");  // one input with both roles
  EXPECT_EQ(g.RTSPPort, 0);
  EXPECT_EQ(g.Brand, "hikvision");
  EXPECT_EQ(g.Detect.Source, "camera");  // hikvision's events come over ONVIF
  EXPECT_EQ(g.Record.ContinuousDays, 3);
  EXPECT_EQ(g.Record.EventDays, 30);
  EXPECT_TRUE(g.Zones.empty());

  EXPECT_TRUE(im.mqtt.Enabled);
  EXPECT_EQ(im.mqtt.Host, "10.0.0.5");
  EXPECT_EQ(im.mqtt.Port, 1884);
  EXPECT_EQ(im.mqtt.Username, "mq");
  EXPECT_EQ(im.mqtt.Password, "mqsecret");
  EXPECT_EQ(im.mqtt.TopicPrefix, "wardvale");
  EXPECT_TRUE(im.mqtt.HADiscovery);
  EXPECT_EQ(im.continuousDays, 7);
  EXPECT_EQ(im.eventDays, 30);
}

// One camera "c" with these inputs (a YAML flow list) and these restream entries (a flow mapping).
std::string withInputs(const std::string& inputs, const std::string& streams = "{}") {
  return "go2rtc:\n  streams: " + streams + "\ncameras:\n  c:\n    ffmpeg:\n      inputs: " + inputs + "\n";
}

TEST(FrigateParse, LinksFromInputsAndRestream) {
  const std::string restream = "[{path: 'rtsp://127.0.0.1:8554/c', roles: [record]}]";
  struct Case {
    const char* name;
    std::string yaml;
    std::string main, sub;
  } cases[] = {
      {"restream list: the plain link", withInputs(restream, "{c: ['ffmpeg:rtsp://a/x#video=copy', 'rtsp://a/plain']}"),
       "rtsp://a/plain", ""},
      {"restream list of one ffmpeg link", withInputs(restream, "{c: ['ffmpeg:rtsp://a/x#video=copy#audio=aac']}"),
       "rtsp://a/x", ""},
      {"restream list: items that are no text are passed over",
       withInputs(restream, "{c: [5, {x: 1}, 'ffmpeg:rtsp://a/n#x']}"), "rtsp://a/n", ""},
      {"restream list without a text: the input's path", withInputs(restream, "{c: [5]}"),
       "rtsp://127.0.0.1:8554/c", ""},
      {"restream text", withInputs(restream, "{c: 'ffmpeg:rtsp://a/t#video=h264'}"), "rtsp://a/t", ""},
      {"restream name unknown", withInputs(restream, "{other: rtsp://a/o}"), "rtsp://127.0.0.1:8554/c", ""},
      {"localhost and slashes around the name",
       withInputs("[{path: 'rtsp://localhost:8554/c/', roles: [record]}]", "{c: rtsp://a/l}"), "rtsp://a/l", ""},
      {"another port is no restream", withInputs("[{path: 'rtsp://127.0.0.1:8555/c', roles: [record]}]", "{c: rtsp://a/x}"),
       "rtsp://127.0.0.1:8555/c", ""},
      {"ffmpeg link as the input", withInputs("[{path: 'ffmpeg:rtsp://a/d#video=copy', roles: [record]}]"),
       "rtsp://a/d", ""},
      {"ffmpeg reference to a stream stays", withInputs("[{path: 'ffmpeg:c#video=h264', roles: [record]}]"),
       "ffmpeg:c#video=h264", ""},
      {"one input, both roles", withInputs("[{path: rtsp://a/1, roles: [detect, record]}]"), "rtsp://a/1", ""},
      {"audio first, then detect",
       withInputs("[{path: rtsp://a/1, roles: [audio]}, {path: rtsp://a/2, roles: [detect]}]"), "rtsp://a/1",
       "rtsp://a/2"},
      {"detect first, then record",
       withInputs("[{path: rtsp://a/1, roles: [detect]}, {path: rtsp://a/2, roles: [record]}]"), "rtsp://a/2",
       "rtsp://a/1"},
      {"a later input takes the role over",
       withInputs("[{path: rtsp://a/1, roles: [record]}, {path: rtsp://a/2, roles: [record]}]"), "rtsp://a/2", ""},
      {"inputs without roles: the first", withInputs("[{path: rtsp://a/1}, {path: rtsp://a/2}]"), "rtsp://a/1", ""},
      {"detect link equal to the main link",
       withInputs("[{path: rtsp://a/1, roles: [record]}, {path: rtsp://a/1, roles: [detect]}]"), "rtsp://a/1", ""},
      {"no inputs", "cameras:\n  c: {}\n", "", ""},
  };
  for (const Case& c : cases) {
    FrigateImport im = parsed(c.yaml);
    if (im.cameras.empty()) continue;
    EXPECT_EQ(only(im).MainURL, c.main) << c.name;
    EXPECT_EQ(only(im).SubURL, c.sub) << c.name;
  }
}

TEST(FrigateParse, CoordinatesToPoints) {
  const Points tri{{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}};
  const Points pixels{{0.1, 0.2}, {0.5, 0.2}, {0.5, 0.8}};
  struct Case {
    const char* name;
    std::string coords;
    int width, height;
    Points want;  // empty: no zone
  } cases[] = {
      {"fractions, no size", "0.1,0.2,0.3,0.4,0.5,0.6", 0, 0, tri},
      {"fractions, any size", "0.1,0.2,0.3,0.4,0.5,0.6", 1000, 500, tri},
      {"pixels", "100,100,500,100,500,400", 1000, 500, pixels},
      {"pixels without a size", "100,100,500,100,500,400", 0, 0, {}},
      {"pixels without a height", "100,100,500,100,500,400", 1000, 0, {}},
      {"list of numbers", "[100, 100, 500, 100, 500, 400]", 1000, 500, pixels},
      {"list of x,y texts", "['0.1,0.2', '0.3, 0.4', '0.5,0.6']", 0, 0, tri},
      {"blanks around pieces", "' 0.1 , 0.2,0.3,0.4 ,0.5,0.6 '", 0, 0, tri},
      {"odd last number dropped", "0.1,0.2,0.3,0.4,0.5,0.6,0.7", 0, 0, tri},
      {"just above 1 is still a fraction", "1.0001,0,0,1,1,1", 0, 0, {{1.0001, 0}, {0, 1}, {1, 1}}},
      {"not clamped", "-0.5,0,0,2,1,1", 10, 10, {{-0.05, 0}, {0, 0.2}, {0.1, 0.1}}},
      {"a piece that is no number", "0.1,0.2,x,0.4,0.5,0.6", 0, 0, {}},
      {"an empty piece", "0.1,0.2,,0.4,0.5,0.6", 0, 0, {}},
      {"two points", "0.1,0.2,0.3,0.4", 0, 0, {}},
      {"nested lists", "[[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]", 0, 0, {}},
      {"a flag", "true", 0, 0, {}},
      {"a mapping", "{x: 1}", 0, 0, {}},
      {"nothing", "null", 0, 0, {}},
  };
  for (const Case& c : cases) {
    std::string yaml = "cameras:\n  c:\n    detect: {width: " + std::to_string(c.width) +
                       ", height: " + std::to_string(c.height) + "}\n    zones:\n      z:\n        coordinates: " +
                       c.coords + "\n";
    FrigateImport im = parsed(yaml);
    const Camera& cam = only(im);
    EXPECT_TRUE(im.notes.empty()) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(cam.Zones.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(cam.Zones.size(), 1u) << c.name;
    EXPECT_EQ(cam.Zones[0].Name, "z");
    EXPECT_EQ(cam.Zones[0].Kind, "zone");
    expectPoints(cam.Zones[0].Points, c.want, c.name);
  }
}

TEST(FrigateParse, CameraRules) {
  struct Case {
    const char* name;
    std::string yaml;
    std::function<void(const FrigateImport&)> check;
  } cases[] = {
      {"name and id from the key", "cameras:\n  front_door: {}\n  Back Yard-Cam: {}\n",
       [](const FrigateImport& im) {
         ASSERT_EQ(im.cameras.size(), 2u);
         EXPECT_EQ(im.cameras[0].Name, "Front Door");
         EXPECT_EQ(im.cameras[1].ID, "back_yard_cam");
         EXPECT_EQ(im.cameras[1].Name, "Back Yard-Cam");
       }},
      {"record off globally, camera silent", "record: {enabled: false}\ncameras:\n  c: {}\n",
       [](const FrigateImport& im) { EXPECT_EQ(only(im).Record.Mode, "off"); }},
      {"record off globally, camera on", "record: {enabled: false}\ncameras:\n  c: {record: {enabled: true}}\n",
       [](const FrigateImport& im) { EXPECT_EQ(only(im).Record.Mode, "events"); }},
      {"record off on the camera", "cameras:\n  c: {record: {enabled: no}}\n",
       [](const FrigateImport& im) { EXPECT_EQ(only(im).Record.Mode, "off"); }},
      {"camera retention before global",
       "record: {continuous: {days: 9}, retain: {days: 8}, alerts: {retain: {days: 20}}, events: {retain: {default: 21}}}\n"
       "cameras:\n  a: {record: {continuous: {days: 0}, retain: {days: 2.5}, events: {retain: {default: 11}}}}\n"
       "  b: {}\n",
       [](const FrigateImport& im) {
         ASSERT_EQ(im.cameras.size(), 2u);
         EXPECT_EQ(im.cameras[0].Record.ContinuousDays, 2);
         EXPECT_EQ(im.cameras[0].Record.EventDays, 11);
         EXPECT_EQ(im.cameras[1].Record.ContinuousDays, 9);
         EXPECT_EQ(im.cameras[1].Record.EventDays, 20);
         EXPECT_EQ(im.continuousDays, 9);
         EXPECT_EQ(im.eventDays, 20);
       }},
      {"global retain and events default", "record: {retain: {days: 4}, events: {retain: {default: 6}}}\ncameras:\n  c: {}\n",
       [](const FrigateImport& im) {
         EXPECT_EQ(im.continuousDays, 4);
         EXPECT_EQ(im.eventDays, 6);
         EXPECT_EQ(only(im).Record.ContinuousDays, 4);
       }},
      {"no retention anywhere", "cameras:\n  c: {}\n",
       [](const FrigateImport& im) {
         EXPECT_EQ(im.continuousDays, 0);
         EXPECT_EQ(im.eventDays, 0);
         EXPECT_EQ(only(im).Record.ContinuousDays, 0);
       }},
      {"Frigate variable in the link",
       withInputs("[{path: 'rtsp://admin:{FRIGATE_RTSP_PASSWORD}@10.0.0.9:554/live', roles: [record]}]"),
       [](const FrigateImport& im) {
         ASSERT_EQ(im.notes.size(), 1u);
         EXPECT_EQ(im.notes[0], "C: the stream link uses a Frigate variable ({FRIGATE_...}); enter the password after import");
       }},
      {"login without a password", withInputs("[{path: 'rtsp://viewer@cam.lan/live', roles: [record]}]"),
       [](const FrigateImport& im) {
         EXPECT_EQ(only(im).Host, "cam.lan");
         EXPECT_EQ(only(im).Username, "viewer");
         EXPECT_EQ(only(im).Password, "");
         EXPECT_EQ(only(im).RTSPPort, 0);
       }},
      {"H.265 Reolink", withInputs("[{path: 'rtsp://h/Preview_01_main', roles: [record]}]"),
       [](const FrigateImport& im) { EXPECT_EQ(only(im).Brand, "reolink-h265"); }},
      {"Reolink by its flv link", withInputs("[{path: 'http://h/flv?port=1935&app=bcs', roles: [record]}]"),
       [](const FrigateImport& im) { EXPECT_EQ(only(im).Brand, "reolink"); }},
      {"Dahua from the sub link",
       withInputs("[{path: 'rtsp://h/live', roles: [record]}, {path: 'rtsp://h/Cam/RealMonitor?subtype=1', roles: [detect]}]"),
       [](const FrigateImport& im) { EXPECT_EQ(only(im).Brand, "dahua"); }},
      {"unknown brand: server detection", withInputs("[{path: 'rtsp://h/live', roles: [record]}]"),
       [](const FrigateImport& im) {
         EXPECT_EQ(only(im).Brand, "generic");
         EXPECT_EQ(only(im).Detect.Source, "server");
       }},
      {"masks: one text, and a list with an unreadable first",
       "cameras:\n  a: {motion: {mask: '0,0,1,0,1,1'}}\n  b: {motion: {mask: ['0,0', '0,0,1,0,1,1']}}\n  c: {motion: {mask: 5}}\n",
       [](const FrigateImport& im) {
         ASSERT_EQ(im.cameras.size(), 3u);
         EXPECT_EQ(names(im.cameras[0].Zones), "mask:Mask 1");
         EXPECT_EQ(names(im.cameras[1].Zones), "mask:Mask 2");
         EXPECT_EQ(names(im.cameras[2].Zones), "");
       }},
      {"MQTT off with a host", "mqtt: {enabled: false, host: broker}\ncameras:\n  c: {}\n",
       [](const FrigateImport& im) { EXPECT_FALSE(im.mqtt.Enabled); }},
      {"MQTT without a port", "mqtt: {host: broker, user: u}\ncameras:\n  c: {}\n",
       [](const FrigateImport& im) {
         EXPECT_TRUE(im.mqtt.Enabled);
         EXPECT_EQ(im.mqtt.Port, 1883);
         EXPECT_EQ(im.mqtt.Username, "u");
       }},
      {"MQTT without a host", "mqtt: {enabled: true}\ncameras:\n  c: {}\n",
       [](const FrigateImport& im) { EXPECT_FALSE(im.mqtt.Enabled); }},
      {"every camera disabled", "cameras:\n  a: {enabled: false}\n  b: {enabled: off}\n",
       [](const FrigateImport& im) { EXPECT_TRUE(im.cameras.empty()); }},
      {"merge keys and aliases",
       "base: &base {ffmpeg: {inputs: [{path: rtsp://a/1, roles: [record]}]}, detect: {width: 640, height: 360}}\n"
       "cameras:\n  a:\n    <<: *base\n    detect: {width: 1280, height: 720}\n  b: *base\n",
       [](const FrigateImport& im) {
         ASSERT_EQ(im.cameras.size(), 2u);
         EXPECT_EQ(im.cameras[0].MainURL, "rtsp://a/1");
         EXPECT_EQ(im.cameras[0].Features.SubWidth, 1280);  // its own key wins over the merged one
         EXPECT_EQ(im.cameras[1].MainURL, "rtsp://a/1");
         EXPECT_EQ(im.cameras[1].Features.SubWidth, 640);
       }},
      {"unknown keys and later documents are ignored",
       "birdseye: {enabled: true}\ncameras:\n  c: {ui: {order: 2}, snapshots: [1, 2]}\n---\ncameras: {d: {}}\n",
       [](const FrigateImport& im) { EXPECT_EQ(only(im).ID, "c"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parsed(c.yaml));
  }
}

TEST(FrigateParse, Refusals) {
  const std::string bad = "that doesn't look like a Frigate config: ";
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // ending in "..." : only the beginning is fixed
  } cases[] = {
      {"empty", "", "no cameras found in the config"},
      {"only comments", "# nothing\n", "no cameras found in the config"},
      {"no cameras", "mqtt: {host: x}\n", "no cameras found in the config"},
      {"empty cameras", "cameras: {}\n", "no cameras found in the config"},
      {"null cameras", "cameras:\n", "no cameras found in the config"},
      {"a text", "just some words", bad + "line 1: the config must be a mapping"},
      {"cameras as a list", "cameras: [a, b]\n", bad + "line 1: cameras must be a mapping"},
      {"width not a number", "cameras:\n  c:\n    detect:\n      width: wide\n",
       bad + "line 4: cameras.c.detect.width must be a whole number"},
      {"width quoted", "cameras:\n  c: {detect: {width: '640'}}\n", bad + "line 2: cameras.c.detect.width must be a whole number"},
      {"enabled not a flag", "cameras:\n  c: {enabled: maybe}\n", bad + "line 2: cameras.c.enabled must be true or false"},
      {"days not a number", "record: {retain: {days: [1]}}\ncameras: {c: {}}\n", bad + "line 1: record.retain.days must be a number"},
      {"roles not a list", "cameras:\n  c: {ffmpeg: {inputs: [{path: x, roles: detect}]}}\n",
       bad + "line 2: cameras.c.ffmpeg.inputs.roles must be a list"},
      {"path a mapping", "cameras:\n  c: {ffmpeg: {inputs: [{path: {a: 1}}]}}\n",
       bad + "line 2: cameras.c.ffmpeg.inputs.path must be a text"},
      {"a disabled camera is still read", "cameras:\n  c: {enabled: false, detect: {height: tall}}\n",
       bad + "line 2: cameras.c.detect.height must be a whole number"},
      {"a key twice", "cameras:\n  a: {}\n  a: {}\n", bad + "line 3: the key \"a\" appears twice in cameras"},
      {"not YAML", "cameras: [unclosed\n", bad + "line ..."},
      {"unknown alias", "cameras: *nowhere\n", bad + "line ..."},
      {"alias inside its own node", "cameras: &c {a: *c}\n", bad + "line 1: an alias inside the node it names"},
  };
  for (const Case& c : cases) {
    std::string got = parseError(c.yaml);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

TEST(FrigateParse, HostileTextsAreRefusedCheaply) {
  const std::string bad = "that doesn't look like a Frigate config: ";
  // Size: the cap holds for any text, and a text at the cap is read.
  EXPECT_EQ(parseError(std::string(kFrigateMaxConfig + 1, '#')), bad + "it is larger than 4 MiB");
  EXPECT_EQ(parseError("#" + std::string(kFrigateMaxConfig - 1, ' ')), "no cameras found in the config");

  // Nesting: a million brackets stop at the 65th level; 64 levels are fine.
  EXPECT_EQ(parseError("x: " + std::string(1'000'000, '[')), bad + "line 1: nested deeper than 64 levels");
  EXPECT_EQ(parseError("x: " + std::string(63, '[') + std::string(63, ']') + "\ncameras: {c: {}}\n"), "(no error)");
  EXPECT_EQ(parseError("x: {a: [b, {\"c\": " + std::string(1'000'000, '{')), bad + "line 1: nested deeper than 64 levels");
  EXPECT_EQ(parseError("x:\n" + std::string(1'000, '-') + "\n" + std::string(1'000, '[')),
            bad + "line 3: nested deeper than 64 levels");
  // Brackets inside quotes, plain texts and comments are no nesting.
  const std::string b100(100, '[');
  EXPECT_EQ(parseError("a: \"" + b100 + "\"\nb: '" + b100 + "'\nc: x" + b100 + "\n# " + b100 + "\ncameras: {c: {}}\n"),
            "(no error)");

  // Aliases: more than 10,000 are refused however little they expand.
  std::string many = "a: &a 1\nb: [";
  for (int i = 0; i < 10'001; ++i) many += "*a,";
  EXPECT_EQ(parseError(many + "]\ncameras: {c: {}}\n"), bad + "it uses more than 10000 aliases");

  // Expansion: a thousand cameras that are one block of a thousand labels, and merges that repeat a
  // mapping ten times at each of ten levels, are a few kilobytes that would be read as millions.
  std::string wide = "o: &o [";
  for (int i = 0; i < 1000; ++i) wide += "person,";
  wide += "]\ncameras:\n  c0: &c {objects: {track: *o}}\n";
  for (int i = 1; i < 1000; ++i) wide += "  c" + std::to_string(i) + ": *c\n";
  EXPECT_EQ(parseError(wide), bad + "its aliases repeat too much of it");

  std::string deep = "l0: &l0 {k: v}\n";
  for (int i = 1; i <= 10; ++i) {
    deep += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [";
    for (int j = 0; j < 10; ++j) deep += "*l" + std::to_string(i - 1) + ",";
    deep += "]}\n";
  }
  deep += "cameras:\n  c:\n    <<: *l10\n";
  EXPECT_EQ(parseError(deep), bad + "its aliases repeat too much of it");
}

// ---- Fetching ---------------------------------------------------------------------------------------

class FrigateFetch : public ::testing::Test {
 protected:
  FakeFrigate frigate;
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(frigate.port); }
};

TEST_F(FrigateFetch, BothFormsAndTheAddressForms) {
  const std::string yaml = fixture("basic.yml");
  frigate.serve("basic.yml");  // a JSON string, as Frigate answers
  auto got = fetchFrigate(Ctx(), hostPort() + "//");  // no scheme, trailing slashes
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, yaml);
  frigate.serve("basic.yml", "yaml");
  got = fetchFrigate(Ctx(), "http://" + hostPort());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, yaml);
  EXPECT_EQ(frigate.requests(), (std::vector<std::string>{"GET /api/config/raw auth=0", "GET /api/config/raw auth=0"}));

  // https is kept (the fake speaks plain HTTP, so the handshake fails); other schemes are not fetched.
  got = fetchFrigate(Ctx(), "https://" + hostPort());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("couldn't reach Frigate: https://" + hostPort() + "/api/config/raw: "))
      << got.error().message();
  got = fetchFrigate(Ctx(), "ftp://" + hostPort());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("couldn't reach Frigate: ")) << got.error().message();
  EXPECT_EQ(frigate.requests().size(), 2u);
}

TEST_F(FrigateFetch, FailuresNeverShowTheLogin) {
  const std::string login = "http://admin:hunter2@";
  const std::string shown = "http://" + hostPort() + "/api/config/raw";
  struct Case {
    const char* name;
    std::string control;  // a control order before the fetch
    std::string address;
    std::string error;
  } cases[] = {
      {"error status", "/status?code=503", login + hostPort(),
       "Frigate answered 503 Service Unavailable — paste the config instead"},
      {"larger than 4 MiB", "/oversize?bytes=5000000", login + hostPort(),
       "that doesn't look like a Frigate config: it is larger than 4 MiB"},
      {"nothing listening", "", login + "127.0.0.1:1", "couldn't reach Frigate: http://127.0.0.1:1/api/config/raw: connection refused"},
      {"outside the outbound policy", "", login + "192.0.2.1",
       "couldn't reach Frigate: http://192.0.2.1/api/config/raw: ..."},
      {"broken address", "", "http://admin:hunter2@[::1", "couldn't reach Frigate: the address must be an http or https address"},
  };
  for (const Case& c : cases) {
    frigate.post("/reset");
    if (!c.control.empty()) frigate.post(c.control);
    auto got = fetchFrigate(Ctx(), c.address);
    ASSERT_FALSE(got) << c.name;
    const std::string& msg = got.error().message();
    if (c.error.ends_with("...")) EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << msg;
    else EXPECT_EQ(msg, c.error) << c.name;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << c.name;
  }
  // The login is still sent to Frigate itself.
  frigate.post("/reset");
  frigate.serve("basic.yml");
  ASSERT_TRUE(fetchFrigate(Ctx(), login + hostPort()));
  EXPECT_EQ(frigate.requests(), (std::vector<std::string>{"GET /api/config/raw auth=1"}));
}

TEST_F(FrigateFetch, SlowFrigateIsCutAtFifteenSeconds) {
  frigate.post("/slow?on=1");
  // The fetch began 14.9 s ago by its own account: the 15 s deadline falls a tenth of a second from now.
  auto got = fetchFrigate(Ctx(), "http://admin:hunter2@" + hostPort(), Clock::now() - 14'900ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Errc::deadlineExceeded)) << got.error().message();
  EXPECT_EQ(got.error().message(),
            "couldn't reach Frigate: http://" + hostPort() + "/api/config/raw: context deadline exceeded");
  // It also ends with the request that asked.
  Ctx ctx = withCancel(Ctx());
  std::thread canceller([&] {
    eventually([&] { return frigate.requests().size() == 2; });
    ctx.cancel();
  });
  got = fetchFrigate(ctx, hostPort());
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Errc::canceled)) << got.error().message();
}

// ---- The route --------------------------------------------------------------------------------------

class FrigateRoute : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    admin.ID = "a00000000001";
    admin.Username = "ann";
    admin.Role = "admin";
  }
  struct Got {
    int status = 0;
    Json body;
    std::string raw;
  };
  Got post(const std::string& body) {
    Request req("POST", "/api/import/frigate", {}, body);
    Response res;
    Route rt{req, res, "/api/import/frigate"};
    rt.user = &admin;
    hImportFrigate(*app, rt);
    return {res.status(), Json::parse(res.body()), res.body()};
  }
  static std::string paste(const std::string& yaml, bool apply) {
    return Json::object({{"config", yaml}, {"apply", apply}}).dump();
  }
  std::vector<std::string> imports() {
    auto rows = app->db().query<std::string>("SELECT level || ' ' || area || ' ' || msg FROM activity WHERE area='import' ORDER BY id");
    return rows ? *rows : std::vector<std::string>{};
  }
  User admin;
};

TEST_F(FrigateRoute, PreviewThenApply) {
  const std::string yaml = fixture("basic.yml");
  Got g = post(paste(yaml, false));
  ASSERT_EQ(g.status, 200) << g.raw;
  EXPECT_EQ(g.body["cameras"].size(), 2u);
  EXPECT_EQ(g.body["cameras"][0], Json::parse(R"({"id":"front_door","name":"Front Door","brand":"reolink",
      "host":"10.0.0.20","main":"rtsp://admin:xxxxx@10.0.0.20:554/h264Preview_01_main",
      "sub":"rtsp://admin:xxxxx@10.0.0.20:554/h264Preview_01_sub","zones":3,"continuousDays":7,"eventDays":30})"));
  EXPECT_EQ(g.body["cameras"][1]["sub"].str(), "");
  EXPECT_EQ(g.body["notes"], Json::array());
  EXPECT_FALSE(g.body["applied"].boolean());
  EXPECT_TRUE(g.body["mqtt"].boolean());
  EXPECT_TRUE(app->Cameras().empty()) << "a preview stores nothing";
  EXPECT_FALSE(app->Settings()->MQTT.Enabled);
  EXPECT_TRUE(imports().empty());

  g = post(paste(yaml, true));
  ASSERT_EQ(g.status, 200) << g.raw;
  EXPECT_TRUE(g.body["applied"].boolean());
  EXPECT_EQ(g.body["notes"], Json::array());
  auto fd = app->Camera("front_door");
  auto garage = app->Camera("garage");
  ASSERT_TRUE(fd && garage);
  EXPECT_EQ(fd->Order, 0);
  EXPECT_EQ(garage->Order, 1);
  EXPECT_EQ(fd->Password, "pw");
  EXPECT_EQ(fd->Zones.size(), 3u);
  auto s = app->Settings();
  EXPECT_TRUE(s->MQTT.Enabled);
  EXPECT_EQ(s->MQTT.Host, "10.0.0.5");
  EXPECT_EQ(s->MQTT.Password, "mqsecret");
  EXPECT_EQ(s->Storage.ContinuousDays, 7);
  EXPECT_EQ(s->Storage.EventDays, 30);
  EXPECT_EQ(imports(), (std::vector<std::string>{"info import Imported 2 cameras from Frigate"}));

  // Again: both exist, so nothing is stored, but both are listed and counted.
  g = post(paste(yaml, true));
  ASSERT_EQ(g.status, 200) << g.raw;
  EXPECT_EQ(g.body["cameras"].size(), 2u);
  EXPECT_EQ(g.body["notes"].strings(), (std::vector<std::string>{"Skipped Front Door: a camera with that id already exists",
                                                                  "Skipped Garage: a camera with that id already exists"}));
  EXPECT_EQ(app->Cameras().size(), 2u);
  EXPECT_EQ(imports().size(), 2u);
  EXPECT_EQ(imports().back(), "info import Imported 2 cameras from Frigate");
}

TEST_F(FrigateRoute, ApplyKeepsABrokerAndGoesPastACameraItCannotStore) {
  Settings mine = *app->Settings();
  mine.MQTT.Enabled = true;
  mine.MQTT.Host = "mine.lan";
  mine.Storage.ContinuousDays = 12;
  ASSERT_TRUE(app->SaveSettings(mine));
  Camera first;
  first.ID = "first";
  first.Name = "First";
  first.MainURL = "rtsp://a/first";
  ASSERT_TRUE(app->SaveCamera(first));

  const std::string yaml =
      "mqtt: {host: broker.lan}\nrecord: {alerts: {retain: {days: 15}}}\n"
      "cameras:\n"
      "  door: {ffmpeg: {inputs: [{path: 'rtsp://a/1 2'}]}}\n"  // a link no camera may have
      "  porch: {ffmpeg: {inputs: [{path: rtsp://a/2}]}}\n";
  Got g = post(paste(yaml, true));
  ASSERT_EQ(g.status, 200) << g.raw;
  EXPECT_TRUE(g.body["mqtt"].boolean());
  ASSERT_EQ(g.body["notes"].size(), 1u);
  EXPECT_TRUE(g.body["notes"][0].str().starts_with("Skipped Door: Main stream link: ")) << g.raw;
  auto porch = app->Camera("porch");
  ASSERT_TRUE(porch);
  EXPECT_EQ(porch->Order, 1);
  EXPECT_FALSE(app->Camera("door"));
  auto s = app->Settings();
  EXPECT_EQ(s->MQTT.Host, "mine.lan");
  EXPECT_EQ(s->Storage.ContinuousDays, 12);
  EXPECT_EQ(s->Storage.EventDays, 15);
  EXPECT_EQ(imports(), (std::vector<std::string>{"info import Imported 2 cameras from Frigate"}));
}

// Ids are made as the camera API makes them: names that would give no valid id, or one an earlier
// camera of the import took, are all stored; a camera that is already here is skipped as before.
TEST_F(FrigateRoute, EveryCameraGetsAnIdOfItsOwn) {
  Camera garage;
  garage.ID = "garage";
  garage.Name = "Garage";
  garage.MainURL = "rtsp://a/garage";
  ASSERT_TRUE(app->SaveCamera(garage));

  const std::string longKey(70, 'x');
  const std::string yaml = "cameras:\n"
                           "  door_sub: {ffmpeg: {inputs: [{path: rtsp://a/1}]}}\n"
                           "  " + longKey + ": {ffmpeg: {inputs: [{path: rtsp://a/2}]}}\n"
                           "  Front Door: {ffmpeg: {inputs: [{path: rtsp://a/3}]}}\n"
                           "  front_door: {ffmpeg: {inputs: [{path: rtsp://a/4}]}}\n"
                           "  FRONT-DOOR: {ffmpeg: {inputs: [{path: rtsp://a/5}]}}\n"
                           "  garage: {ffmpeg: {inputs: [{path: rtsp://a/6}]}}\n";
  const std::vector<std::string> want = {"door_sub_2", std::string(64, 'x'), "front_door", "front_door_2",
                                         "front_door_3", "garage"};
  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply ? "apply" : "preview");
    Got g = post(paste(yaml, apply));
    ASSERT_EQ(g.status, 200) << g.raw;
    std::vector<std::string> ids;
    for (const Json& c : g.body["cameras"].items()) ids.push_back(c["id"].str());
    EXPECT_EQ(ids, want);
    EXPECT_EQ(g.body["notes"].strings(),
              apply ? std::vector<std::string>{"Skipped Garage: a camera with that id already exists"}
                    : std::vector<std::string>{});
  }
  for (std::size_t i = 0; i + 1 < want.size(); ++i) {
    auto cam = app->Camera(want[i]);
    ASSERT_TRUE(cam) << want[i];
    EXPECT_EQ(cam->MainURL, "rtsp://a/" + std::to_string(i + 1)) << want[i];
  }
  EXPECT_EQ(app->Camera("garage")->MainURL, "rtsp://a/garage");
  EXPECT_EQ(app->Cameras().size(), 6u);
}

TEST_F(FrigateRoute, BodiesFetchesAndErrors) {
  FakeFrigate frigate;
  const std::string addr = frigate.address();
  const std::string yaml = fixture("basic.yml");
  const std::string bad = "that doesn't look like a Frigate config: ";
  struct Case {
    const char* name;
    std::string control;
    std::string body;
    int status;
    std::string error;  // for 400
    int fetches;
  } cases[] = {
      {"not JSON", "", "{not json", 400, "no cameras found in the config", 0},
      {"neither address nor text", "", "{}", 400, "no cameras found in the config", 0},
      {"a JSON body of the wrong shape", "", R"({"config": 5, "url": "x"})", 400, "no cameras found in the config", 0},
      {"text and address: the text", "", Json::object({{"config", yaml}, {"url", addr}}).dump(), 200, "", 0},
      {"address: fetched", "/serve?file=basic.yml", Json::object({{"url", addr + "/"}}).dump(), 200, "", 1},
      {"not a config", "", Json::object({{"config", "cameras: [x]"}}).dump(), 400, bad + "line 1: cameras must be a mapping", 0},
      {"pasted over 4 MiB", "", Json::object({{"config", std::string(kFrigateMaxConfig + 1, '#')}}).dump(), 400,
       bad + "it is larger than 4 MiB", 0},
      {"Frigate fails", "/status?code=500",
       Json::object({{"url", "http://admin:hunter2@127.0.0.1:" + std::to_string(frigate.port)}}).dump(), 400,
       "Frigate answered 500 Internal Server Error — paste the config instead", 1},
  };
  for (const Case& c : cases) {
    frigate.post("/reset");
    if (!c.control.empty()) frigate.post(c.control);
    Got g = post(c.body);
    EXPECT_EQ(g.status, c.status) << c.name << ": " << g.raw;
    if (c.status == 400) EXPECT_EQ(g.body["error"].str(), c.error) << c.name;
    else EXPECT_EQ(g.body["cameras"].size(), 2u) << c.name;
    EXPECT_EQ(frigate.requests().size(), static_cast<std::size_t>(c.fetches)) << c.name;
    EXPECT_EQ(g.raw.find("hunter2"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace wv
