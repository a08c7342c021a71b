#include "core/brands.h"
#include "core/camera.h"

#include <gtest/gtest.h>

#include <string>

namespace wv {
namespace {

Camera cameraAt(std::string_view brand, std::string_view host) {
  Camera c;
  c.Brand = brand;
  c.Host = host;
  return c;
}

TEST(BrandsTable, RowsAndLookup) {
  const auto& all = brands();
  ASSERT_EQ(all.size(), 18u);
  std::string ids;
  for (const auto& b : all) ids += b.ID + " ";
  EXPECT_EQ(ids,
            "reolink reolink-h265 hikvision dahua amcrest uniview axis tapo eufy wyze foscam ubiquiti ring nest "
            "homekit onvif generic usb ");
  for (const auto& b : all) {
    EXPECT_EQ(b.NeedsURL, b.Main.empty()) << b.ID;
    EXPECT_TRUE(b.Events == "reolink" || b.Events == "onvif" || b.Events == "none") << b.ID;
  }

  ASSERT_NE(brandByID("dahua"), nullptr);
  EXPECT_EQ(brandByID("dahua")->Name, "Dahua / Lorex / EmpireTech");
  EXPECT_EQ(brandByID("Dahua"), nullptr);  // ids are compared exactly
  EXPECT_EQ(brandByID(""), nullptr);
  EXPECT_EQ(brandByID("reolink-h26"), nullptr);
}

TEST(BrandsTable, JSONOfFirstAndLastRows) {
  EXPECT_EQ(json::encode(brands().front()),
            R"({"id":"reolink","name":"Reolink","main":"rtsp://{user}:{pass}@{host}:{rtsp}/h264Preview_{ch2}_main",)"
            R"("sub":"rtsp://{user}:{pass}@{host}:{rtsp}/h264Preview_{ch2}_sub","events":"reolink",)"
            R"("note":"Uses the camera's own person/vehicle/animal detection (no server CPU). For 4K/H.265 models )"
            R"(pick 'Reolink (H.265)'. Turn on RTSP in the Reolink app: Settings › Network › Advanced › )"
            R"(Server settings."})");
  EXPECT_EQ(json::encode(brands().back()),
            R"({"id":"usb","name":"USB / built-in webcam","main":"","sub":"","events":"none",)"
            R"("note":"Linux: ffmpeg:device?video=/dev/video0#video=h264 — Windows: ffmpeg:device?video=0#video=h264",)"
            R"("needsUrl":true})");
  // A row without a note leaves the key out; "&" is escaped as in every JSON reply.
  EXPECT_EQ(json::encode(*brandByID("dahua")),
            R"({"id":"dahua","name":"Dahua / Lorex / EmpireTech",)"
            R"("main":"rtsp://{user}:{pass}@{host}:{rtsp}/cam/realmonitor?channel={ch}\u0026subtype=0",)"
            R"("sub":"rtsp://{user}:{pass}@{host}:{rtsp}/cam/realmonitor?channel={ch}\u0026subtype=1",)"
            R"("events":"onvif"})");
}

TEST(BrandsTemplate, UserAndPasswordEscapedAsOnePathSegment) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"$&+:=@", "$&+:=@"},
      {"/;,?", "%2F%3B%2C%3F"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"#!*'()", "%23%21%2A%27%28%29"},
      {"[]<>\"\\^`{|}", "%5B%5D%3C%3E%22%5C%5E%60%7B%7C%7D"},
      {"é", "%C3%A9"},
      {std::string_view("\x01\x7f\0", 3), "%01%7F%00"},
      {"{pass}", "%7Bpass%7D"},  // a value is never searched again for placeholders
  };
  for (const auto& c : cases) {
    Camera cam;
    cam.Username = c.in;
    cam.Password = c.in;
    EXPECT_EQ(fillTemplate("{user}|{pass}", cam), std::string(c.want) + "|" + std::string(c.want)) << c.in;
  }
}

TEST(BrandsTemplate, Placeholders) {
  struct Case {
    int channel, rtsp, http;
    std::string_view want;
  } cases[] = {
      {0, 0, 0, "554 80 1 01 0"},    {1, 8554, 8000, "8554 8000 1 01 0"}, {2, 0, 0, "554 80 2 02 1"},
      {-3, 0, 0, "554 80 1 01 0"},   {12, 0, 0, "554 80 12 12 11"},      {100, 0, 0, "554 80 100 100 99"},
  };
  for (const auto& c : cases) {
    Camera cam = cameraAt("", "cam.local");
    cam.Channel = c.channel;
    cam.RTSPPort = c.rtsp;
    cam.HTTPPort = c.http;
    EXPECT_EQ(fillTemplate("{rtsp} {http} {ch} {ch2} {ch0}", cam), c.want) << c.channel;
  }
  Camera cam = cameraAt("", "cam.local");
  EXPECT_EQ(fillTemplate("", cam), "");
  EXPECT_EQ(fillTemplate("{nope}{host}{", cam), "{nope}cam.local{");
  EXPECT_EQ(fillTemplate("rtsp://{user}:{pass}@{host}/a://:@b", cam), "rtsp://cam.local/a://:@b");
  cam.Password = "pw";
  EXPECT_EQ(fillTemplate("rtsp://{user}:{pass}@{host}/", cam), "rtsp://:pw@cam.local/");
}

TEST(BrandsBuild, EveryBrandForASampleCamera) {
  const std::string keep = "rtsp://typed/keep";
  const std::string cred = "rtsp://ad@m:in%20x:p%2Fss@192.168.1.64:554";
  struct Case {
    std::string_view brand;
    std::string main, sub;
  } cases[] = {
      {"reolink", cred + "/h264Preview_01_main", cred + "/h264Preview_01_sub"},
      {"reolink-h265", cred + "/Preview_01_main", cred + "/Preview_01_sub"},
      {"hikvision", cred + "/Streaming/Channels/101", cred + "/Streaming/Channels/102"},
      {"dahua", cred + "/cam/realmonitor?channel=1&subtype=0", cred + "/cam/realmonitor?channel=1&subtype=1"},
      {"amcrest", cred + "/cam/realmonitor?channel=1&subtype=0", cred + "/cam/realmonitor?channel=1&subtype=1"},
      {"uniview", cred + "/unicast/c1/s0/live", cred + "/unicast/c1/s1/live"},
      {"axis", cred + "/axis-media/media.amp", cred + "/axis-media/media.amp?resolution=640x360"},
      {"tapo", cred + "/stream1", cred + "/stream2"},
      {"eufy", cred + "/live0", ""},
      {"wyze", "rtsp://192.168.1.64:554/ad@m:in%20x", ""},
      {"foscam", cred + "/videoMain", cred + "/videoSub"},
      {"ubiquiti", keep, keep},
      {"ring", keep, keep},
      {"nest", keep, keep},
      {"homekit", keep, keep},
      {"onvif", "onvif://ad@m:in%20x:p%2Fss@192.168.1.64:80", ""},
      {"generic", keep, keep},
      {"usb", keep, keep},
      {"unknown", keep, keep},
      {"", keep, keep},
  };
  for (const auto& c : cases) {
    Camera cam = cameraAt(c.brand, "192.168.1.64");
    cam.Username = "ad@m:in x";
    cam.Password = "p/ss";
    cam.MainURL = keep;
    cam.SubURL = keep;
    BuildCameraURLs(cam, true);
    EXPECT_EQ(cam.MainURL, c.main) << c.brand;
    EXPECT_EQ(cam.SubURL, c.sub) << c.brand;
  }
}

TEST(BrandsBuild, Examples) {
  Camera hik = cameraAt("hikvision", "192.168.1.64");
  hik.Channel = 2;
  hik.Username = "admin";
  hik.Password = "ab/cd";
  BuildCameraURLs(hik, false);
  EXPECT_EQ(hik.MainURL, "rtsp://admin:ab%2Fcd@192.168.1.64:554/Streaming/Channels/201");
  EXPECT_EQ(hik.SubURL, "rtsp://admin:ab%2Fcd@192.168.1.64:554/Streaming/Channels/202");

  Camera reo = cameraAt("reolink", "10.0.0.9");
  reo.Channel = 12;
  BuildCameraURLs(reo, false);
  EXPECT_EQ(reo.MainURL, "rtsp://10.0.0.9:554/h264Preview_12_main");

  Camera dahua = cameraAt("dahua", "cam.lan");
  BuildCameraURLs(dahua, false);
  EXPECT_EQ(dahua.MainURL, "rtsp://cam.lan:554/cam/realmonitor?channel=1&subtype=0");

  Camera wyze = cameraAt("wyze", "bridge");
  wyze.Username = "front door";
  wyze.Password = "unused";
  BuildCameraURLs(wyze, false);
  EXPECT_EQ(wyze.MainURL, "rtsp://bridge:554/front%20door");
  EXPECT_EQ(wyze.SubURL, "");

  Camera onvif = cameraAt("onvif", "10.0.0.3");
  onvif.HTTPPort = 8000;
  BuildCameraURLs(onvif, false);
  EXPECT_EQ(onvif.MainURL, "onvif://10.0.0.3:8000");
}

TEST(BrandsBuild, ForceDecidesWhetherTypedLinksStay) {
  Camera cam = cameraAt("tapo", "10.0.0.7");
  cam.MainURL = "rtsp://10.0.0.7/custom";
  BuildCameraURLs(cam, false);
  EXPECT_EQ(cam.MainURL, "rtsp://10.0.0.7/custom");
  EXPECT_EQ(cam.SubURL, "rtsp://10.0.0.7:554/stream2");

  cam.SubURL = "rtsp://10.0.0.7/custom-sub";
  BuildCameraURLs(cam, true);
  EXPECT_EQ(cam.MainURL, "rtsp://10.0.0.7:554/stream1");
  EXPECT_EQ(cam.SubURL, "rtsp://10.0.0.7:554/stream2");

  // Switching to a brand without a sub template clears the sub link only when forced.
  cam.Brand = "eufy";
  BuildCameraURLs(cam, false);
  EXPECT_EQ(cam.SubURL, "rtsp://10.0.0.7:554/stream2");
  BuildCameraURLs(cam, true);
  EXPECT_EQ(cam.MainURL, "rtsp://10.0.0.7:554/live0");
  EXPECT_EQ(cam.SubURL, "");
}

// Only a host name or an IP address goes into a link: anything else could smuggle in another host,
// user information or a path.
TEST(BrandsBuild, HostMustBeAHostNameOrAddress) {
  struct Case {
    std::string_view host, main;  // main "" means no link is made
  } cases[] = {
      {"192.168.1.64", "rtsp://192.168.1.64:554/stream1"},
      {"cam-1.home.arpa", "rtsp://cam-1.home.arpa:554/stream1"},
      {"wyze_bridge", "rtsp://wyze_bridge:554/stream1"},
      {" 10.0.0.2\t", "rtsp://10.0.0.2:554/stream1"},
      {"fe80::1", "rtsp://[fe80::1]:554/stream1"},
      {"[2001:db8::7]", "rtsp://[2001:db8::7]:554/stream1"},
      {"", ""},
      {"   ", ""},
      {"evil.example/x", ""},
      {"attacker@10.0.0.1", ""},
      {"10.0.0.1:8554", ""},
      {"10.0.0.1#", ""},
      {"10.0.0.1?a=b", ""},
      {"bad host", ""},
      {"-cam", ""},
      {"cam..lan", ""},
      {"cam.", ""},
      {"[not-v6]", ""},
      {"[::1", ""},
      {"fe80::1%eth0", ""},
      {"caméra", ""},
      {"rtsp://10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    Camera cam = cameraAt("tapo", c.host);
    BuildCameraURLs(cam, false);
    EXPECT_EQ(cam.MainURL, c.main) << "host: [" << c.host << "]";
    if (c.main.empty()) {
      EXPECT_EQ(cam.SubURL, "") << c.host;
      EXPECT_EQ(fillTemplate("rtsp://{host}/", cam), "") << c.host;
      cam.MainURL = cam.SubURL = "rtsp://old/";
      BuildCameraURLs(cam, true);
      EXPECT_EQ(cam.MainURL, "rtsp://old/") << c.host;
      EXPECT_EQ(cam.SubURL, "rtsp://old/") << c.host;
    }
  }
  // Templates without a host do not need one.
  EXPECT_EQ(fillTemplate("{ch2}", cameraAt("", "bad host")), "01");
}

TEST(BrandsRedact, Links) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      // user information: only the password is masked
      {"rtsp://admin:secret@192.168.1.5:554/h264Preview_01_main",
       "rtsp://admin:xxxxx@192.168.1.5:554/h264Preview_01_main"},
      {"rtsp://ad%20min:p%40ss%2Fw@host/live", "rtsp://ad%20min:xxxxx@host/live"},
      {"RTSP://u:p@[fe80::1]:554/x#frag", "rtsp://u:xxxxx@[fe80::1]:554/x#frag"},
      {"http://u:p@h/x?q=a+b&pwd=1", "http://u:xxxxx@h/x?pwd=xxxxx&q=a+b"},
      // user without password: rebuilt with a sorted query, nothing masked
      {"rtsp://admin@host/x?b=2&a=1", "rtsp://admin@host/x?a=1&b=2"},
      // secret query keys
      {"rtsp://192.168.1.5/stream?user=admin&password=secret", "rtsp://192.168.1.5/stream?password=xxxxx&user=admin"},
      {"ring:?device_id=abc123&refresh_token=tok.en-1", "ring:?device_id=abc123&refresh_token=xxxxx"},
      {"http://h/x?token=a&token=b&pass=c&Password=d", "http://h/x?Password=d&pass=xxxxx&token=xxxxx"},
      // nothing to mask: returned as it came
      {"rtsp://192.168.1.5:554/live?channel=1&b=2&a=1", "rtsp://192.168.1.5:554/live?channel=1&b=2&a=1"},
      {"ffmpeg:device?video=/dev/video0#video=h264", "ffmpeg:device?video=/dev/video0#video=h264"},
      {"homekit://aa:bb", "homekit://aa:bb"},
      {"", ""},
      // does not parse: returned as it came
      {"rtsp://cam:abc/stream", "rtsp://cam:abc/stream"},
      {"rtsp://cam/%zz", "rtsp://cam/%zz"},
      {"://nothing", "://nothing"},
      {"not a link: at all", "not a link: at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

// A password must not show because the link around it is malformed or wrapped in another source.
TEST(BrandsRedact, PasswordsInLinksThatDoNotParse) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"rtsp://admin:pa#ss@10.0.0.1/live", "rtsp://admin:xxxxx@10.0.0.1/live"},
      {"rtsp://admin:12/34@10.0.0.1/live", "rtsp://admin:xxxxx@10.0.0.1/live"},
      {"rtsp://admin:{PASSWORD}@10.0.0.1/live", "rtsp://admin:xxxxx@10.0.0.1/live"},
      {"ffmpeg:rtsp://admin:secret@10.0.0.1/live#video=h264", "ffmpeg:rtsp://admin:xxxxx@10.0.0.1/live#video=h264"},
      {"rtsp://admin:pa%ss@h/x rtsp://u:v@h2/y", "rtsp://admin:xxxxx@h/x rtsp://u:xxxxx@h2/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wv
