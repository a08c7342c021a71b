#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "core/camera.h"
#include "core/links.h"

namespace wv {
namespace {

constexpr const char* kHidden = "the link can't contain spaces, line breaks or other hidden characters";
constexpr const char* kKind =
    "that kind of link isn't allowed. Use the camera's link that starts with rtsp://, rtsps://, rtmp://, "
    "http://, https:// or onvif://";
constexpr const char* kNotOwnFront =
    "an ffmpeg: link may only use this camera's own stream (ffmpeg:front#...) or a USB camera "
    "(ffmpeg:device?video=...)";
constexpr const char* kNotOwnNoID =
    "an ffmpeg: link may only use this camera's own stream (ffmpeg:<camera id>#...) or a USB camera "
    "(ffmpeg:device?video=...)";
constexpr const char* kRaw = "extra ffmpeg options (#raw=) aren't allowed in a stream link";

std::string badValue(const char* name) {
  return std::string("the value of the ffmpeg option #") + name + " isn't allowed in a stream link";
}
std::string badOption(const char* name) {
  return std::string("the ffmpeg option #") + name + " isn't allowed in a stream link";
}
std::string badDevValue(const char* name) {
  return std::string("the value of the USB camera setting ") + name + " isn't allowed in a stream link";
}

std::string errOf(const Status& st) { return st ? "" : st.error().message(); }

struct LinkCase {
  const char* id;
  std::string link;
  std::string want;  // "" = valid
};

TEST(LinksValidStreamURL, Table) {
  const std::vector<LinkCase> cases = {
      {"front", "", ""},
      {"front", "RTSP://10.0.0.2:554/stream1", ""},
      {"front", "rtsps://h/s", ""},
      {"front", "rtspx://h/s", ""},
      {"front", "rtmp://h/s", ""},
      {"front", "rtmps://h/s", ""},
      {"front", "http://h/s.mjpeg", ""},
      {"front", "https://h/s", ""},
      {"front", "onvif://admin:pw@h", ""},
      {"front", "isapi://admin:pw@h", ""},
      {"front", "homekit://x", ""},
      {"front", "ring:?refresh_token=x", ""},
      {"front", "nest:?client_id=x", ""},
      {"front", "tapo://pw@h", ""},
      {"front", "dvrip://admin:pw@h:34567", ""},
      {"front", "bubble://h:34567/bubble/live", ""},
      {"front", "webrtc:http://h/api/webrtc", ""},
      {"front", "rtsp://h/caf\xC3\xA9", ""},  // plain non-ASCII is fine
      // Hidden characters anywhere.
      {"front", "rtsp://h/s\n", kHidden},
      {"front", "rtsp://h/s x", kHidden},
      {"front", "rtsp://h/\ts", kHidden},
      {"front", "rtsp://h/s\x7F", kHidden},
      {"front", "rtsp://h/s\xC2\x85", kHidden},       // U+0085
      {"front", "rtsp://h/s\xC2\x9F", kHidden},       // C1 control
      {"front", "rtsp://h/s\xC2\xA0", kHidden},       // no-break space
      {"front", "rtsp://h/s\xE2\x80\x8A", kHidden},   // hair space
      {"front", "rtsp://h/s\xE2\x80\xA8", kHidden},   // line separator
      {"front", "rtsp://h/s\xE3\x80\x80", kHidden},   // ideographic space
      {"front", "rtsp://h/s\xFF", kHidden},           // not UTF-8
      {"front", "ffmpeg:front#video=h264\r", kHidden},
      // Schemes that start programs or read files.
      {"front", "exec:ffmpeg -i x", kHidden},
      {"front", "exec:/bin/sh", kKind},
      {"front", "file:/etc/passwd", kKind},
      {"front", "echo:/bin/true", kKind},
      {"front", "/dev/video0", kKind},
      // ffmpeg: on the camera's own restream.
      {"front", "ffmpeg:front", ""},
      {"front", "ffmpeg:front#video=h264", ""},
      {"front", "FFMPEG:front_sub#video=copy#audio=opus", ""},
      {"front", "ffmpeg:front_h264#audio=pcmu/16000", ""},
      {"front", "ffmpeg:front#video=h264#hardware#rotate=90#width=1280#height=720", ""},
      {"front", "ffmpeg:front#video=h265#hardware=vaapi#bitrate=2M#timeout=10#async#input=rtsp/udp", ""},
      {"front", "ffmpeg:back#video=h264", kNotOwnFront},
      {"front", "ffmpeg:Front#video=h264", kNotOwnFront},
      {"front", "ffmpeg:front_main", kNotOwnFront},
      {"front", "ffmpeg:/etc/passwd#video=h264", kNotOwnFront},
      {"front", "ffmpeg:rtsp://h/s#video=h264", kNotOwnFront},
      {"", "ffmpeg:#video=h264", kNotOwnNoID},
      {"", "ffmpeg:_sub", kNotOwnNoID},
      // ffmpeg: on a local capture device.
      {"front", "ffmpeg:device?video=/dev/video0#video=h264", ""},
      {"front",
       "ffmpeg:device?video=0&video_size=1280x720&framerate=30&input_format=mjpeg#video=h264#hardware",
       ""},
      {"front",
       "ffmpeg:device?video=/dev/v4l/by-id/usb-Cam_0:1-video-index0&resolution=640x480&framerate=30000/1001",
       ""},
      {"front", "ffmpeg:device?audio=plughw:CARD=S,DEV=0&channels=1&sample_rate=16000&#audio=opus", ""},
      {"front", "ffmpeg:device?video=0&pixel_format=yuyv422&use_libv4l2=1", ""},
      // Extra ffmpeg arguments, in any letter case and on any source.
      {"front", "ffmpeg:front#video=copy#raw=-an", kRaw},
      {"front", "ffmpeg:front#RAW=-an", kRaw},
      {"front", "ffmpeg:device?video=0#Raw=-y", kRaw},
      {"front", "ffmpeg:front#raw", kRaw},
      // Values the engine would decode into more arguments, and options with free text.
      {"front", "ffmpeg:front#video=h264%20-f", badValue("video")},
      {"front", "ffmpeg:front#video=h264+-f", badValue("video")},
      {"front", "ffmpeg:front#video=-vf", badValue("video")},
      {"front", "ffmpeg:front#audio=h264", badValue("audio")},
      {"front", "ffmpeg:front#width=12%34", badValue("width")},
      {"front", "ffmpeg:front#rotate=45", badValue("rotate")},
      {"front", "ffmpeg:front#hardware=-y", badValue("hardware")},
      {"front", "ffmpeg:front#async=1", badValue("async")},
      {"front", "ffmpeg:front#input=-i/etc/passwd", badValue("input")},
      {"front", "ffmpeg:front#drawtext=textfile=/etc/shadow", badOption("drawtext")},
      {"front", "ffmpeg:front#VIDEO=h264", badOption("VIDEO")},
      {"front", "ffmpeg:front#video=h264#=x", badOption("=x")},
      {"front", "ffmpeg:device?video=/dev/../etc/passwd", badDevValue("video")},
      {"front", "ffmpeg:device?video=-f", badDevValue("video")},
      {"front", "ffmpeg:device?video=/dev/video0%20-y", badDevValue("video")},
      {"front", "ffmpeg:device?video=0&video_size=1280x720+-y", badDevValue("video_size")},
      {"front", "ffmpeg:device?video=0&audio=-i", badDevValue("audio")},
      {"front", "ffmpeg:device?video=0&f=lavfi", "the USB camera setting f isn't allowed in a stream link"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errOf(validStreamURL(c.id, c.link)), c.want) << "id=" << c.id << " link=" << c.link;
  }
}

TEST(LinksCheckCameraURLs, TrimsThenChecks) {
  Camera cam;
  cam.ID = "front";
  cam.MainURL = " rtsp://admin:pw@10.0.0.2/main\r\n";
  cam.SubURL = "\xC2\xA0rtsp://10.0.0.2/sub\t";
  cam.Host = " 10.0.0.2\n";
  ASSERT_TRUE(checkCameraURLs(cam));
  EXPECT_EQ(cam.MainURL, "rtsp://admin:pw@10.0.0.2/main");
  EXPECT_EQ(cam.SubURL, "rtsp://10.0.0.2/sub");
  EXPECT_EQ(cam.Host, "10.0.0.2");
  cam.Host = "[fe80::1]";  // stored bare; links and requests add the brackets
  ASSERT_TRUE(checkCameraURLs(cam));
  EXPECT_EQ(cam.Host, "fe80::1");

  constexpr const char* kBadHost =
      "the camera address can only be a host name or an IP address (no user name, port or path)";
  struct Case {
    std::string host, main, sub, want;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"cam.local", "rtsp://h/s", "", ""},
      {"a b", "", "", "the camera address can't contain spaces or line breaks"},
      {"a\nb", "", "", "the camera address can't contain spaces or line breaks"},
      {"user@h", "", "", kBadHost},
      {"h:554", "", "", kBadHost},
      {"x/y", "", "", kBadHost},
      {"h", "exec:/bin/sh", "", std::string("Main stream link: ") + kKind},
      {"h", "rtsp://h/s", "rtsp://h/ s", std::string("Sub stream link: ") + kHidden},
      {"h", "ffmpeg:front#raw=-y", "exec:x", std::string("Main stream link: ") + kRaw},
  };
  for (const auto& c : cases) {
    Camera k;
    k.ID = "front";
    k.Host = c.host;
    k.MainURL = c.main;
    k.SubURL = c.sub;
    EXPECT_EQ(errOf(checkCameraURLs(k)), c.want) << c.host << " | " << c.main << " | " << c.sub;
  }
}

TEST(LinksValidCameraHost, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"cam", true},          {"front-door.lan", true}, {"wyze_bridge", true}, {"192.168.1.20", true},
      {"::1", true},          {"[::1]", true},          {"[fe80::1:2]", true}, {"2001:db8::7", true},
      {"", false},            {"a b", false},           {"x/y", false},        {"user@h", false},
      {"h:554", false},       {"-cam", false},          {"cam-", false},       {"a..b", false},
      {"cam.", false},        {"256.1.1.1", false},     {"1.2.3", false},      {"01.2.3.4", false},
      {"[1.2.3.4]", false},   {"[::1]:554", false},     {"::1%eth0", false},   {"[::1", false},
      {"h?x", false},         {"h#x", false},           {"caf\xC3\xA9", false},
      {std::string(64, 'a'), false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(validCameraHost(host), ok) << host;
}

TEST(LinksSkipBadStream, LogsOncePerCameraAndKind) {
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      skipBadStream("skiptest", "main", Error("bad link"));
      skipBadStream("skiptest", "sub", Error("other"));
    });
  }
  threads.clear();
  skipBadStream("skiptest", "main", Error("changed"));
  setLogSink({});
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"camera skiptest: main stream not started: bad link",
                                             "camera skiptest: sub stream not started: other"}));
}

TEST(LinksURLPassword, Positions) {
  struct Case {
    std::string link;
    bool found;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"rtsp://admin:secret@h:554/s", true, "secret"},
      {"rtsp://admin:a:b@c@h/s", true, "a:b@c"},  // last "@" of the authority, first ":" of the user part
      {"rtsp://admin:@h/s", true, ""},
      {"rtsp://admin@h/s", false, ""},
      {"rtsp://h/s?x=a:b@c", false, ""},  // "@" only after the path begins
      {"admin:secret@h", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto p = urlPassword(c.link);
    EXPECT_EQ(p.found, c.found) << c.link;
    if (p.found) {
      EXPECT_EQ(c.link.substr(p.start, p.end - p.start), c.password) << c.link;
    }
  }
}

TEST(LinksMaskURL, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rtsp://admin:secret@10.0.0.2:554/s", "rtsp://admin:xxxxx@10.0.0.2:554/s"},
      {"rtsp://admin:se:cr:et@h/s", "rtsp://admin:xxxxx@h/s"},
      {"rtsp://admin:p@ss@h/s", "rtsp://admin:xxxxx@h/s"},
      {"rtsp://admin:@h/s", "rtsp://admin:@h/s"},
      {"rtsp://admin@h/s", "rtsp://admin@h/s"},
      {"rtsp://h/s?user=admin&password=abc&token=", "rtsp://h/s?user=admin&password=xxxxx&token="},
      {"http://h/snap.cgi?PWD=abc#x", "http://h/snap.cgi?PWD=xxxxx#x"},
      {"http://h/?apikey=a&api_key=b&access_token=c&refresh_token=d&passwd=e&pass=f",
       "http://h/?apikey=xxxxx&api_key=xxxxx&access_token=xxxxx&refresh_token=xxxxx&passwd=xxxxx&pass=xxxxx"},
      {"ring:?refresh_token=abc", "ring:?refresh_token=xxxxx"},
      {"http://h/?password2=abc&mypassword=abc&password", "http://h/?password2=abc&mypassword=abc&password"},
      {"http://u:p@h/?token=t#password=q", "http://u:xxxxx@h/?token=xxxxx#password=xxxxx"},
      {"ffmpeg:front#video=h264", "ffmpeg:front#video=h264"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskURL(in), want) << in;
}

TEST(LinksRestoreURL, Table) {
  const std::string stored = "rtsp://admin:p@ss:1@10.0.0.2:554/s?user=admin&Token=t0k&token=second";
  struct Case {
    std::string next, stored, want;
  };
  const std::vector<Case> cases = {
      // The masked link saved unchanged gives the stored link byte for byte.
      {maskURL(stored), stored, stored},
      // Only the address changed: the password and parameter come back.
      {"rtsp://admin:xxxxx@10.0.0.9:554/s?user=admin&TOKEN=xxxxx", stored,
       "rtsp://admin:p@ss:1@10.0.0.9:554/s?user=admin&TOKEN=t0k"},
      // Typed anew: taken as it is.
      {"rtsp://admin:new@10.0.0.2/s", stored, "rtsp://admin:new@10.0.0.2/s"},
      {"", stored, ""},
      {"rtsp://admin:xxxxx@h/s", "", "rtsp://admin:xxxxx@h/s"},
      // Placeholders with nothing stored to restore stay as typed.
      {"http://h/?password=xxxxx&apikey=xxxxx", "http://h/?apikey=k", "http://h/?password=xxxxx&apikey=k"},
      {"rtsp://admin:xxxxx@h/s", "rtsp://h/s", "rtsp://admin:xxxxx@h/s"},
      // A stored password position that is empty is still restored.
      {"rtsp://admin:xxxxx@h2/s", "rtsp://admin:@h/s", "rtsp://admin:@h2/s"},
      // Only values that are exactly the placeholder are filled.
      {"http://h/?password=xxxxxy&token=xxxxx", "http://h/?password=p&token=t", "http://h/?password=xxxxxy&token=t"},
  };
  for (const auto& c : cases) EXPECT_EQ(restoreURL(c.next, c.stored), c.want) << c.next;
}

TEST(LinksRedactLine, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[rtsp @ 0x55] method DESCRIBE failed: 401 rtsp://admin:secret@10.0.0.2:554/s",
       "[rtsp @ 0x55] method DESCRIBE failed: 401 rtsp://admin:xxxxx@10.0.0.2:554/s"},
      {"from rtsp://a:b@h1/x to http://c:d@h2/y and RTSPS://e:f@h3",
       "from rtsp://a:xxxxx@h1/x to http://c:xxxxx@h2/y and RTSPS://e:xxxxx@h3"},
      {"onvif://u:p@h rtmp://u:p@h https://u:p@h", "onvif://u:xxxxx@h rtmp://u:xxxxx@h https://u:xxxxx@h"},
      {"isapi://admin:pw@cam/ISAPI/Event", "isapi://admin:xxxxx@cam/ISAPI/Event"},
      {"open 'rtsp://admin:p@ss@h/s' failed", "open 'rtsp://admin:xxxxx@h/s' failed"},
      {"GET http://h/cgi?user=admin&password=abc&x=1 failed", "GET http://h/cgi?user=admin&password=xxxxx&x=1 failed"},
      {"url http://h/?token=abc def ?apikey=zz", "url http://h/?token=xxxxx def ?apikey=xxxxx"},
      {"ffmpeg:front#password=abc#video=h264", "ffmpeg:front#password=xxxxx#video=h264"},
      {"rtsp://admin@h/s: 404", "rtsp://admin@h/s: 404"},
      {"rtsp://h/p:x@y", "rtsp://h/p:x@y"},
      {"rtsp://@h:1/", "rtsp://@h:1/"},
      {"rtsp://h:554 down, mail admin:x@site", "rtsp://h:554 down, mail admin:x@site"},
      {"no links here, user:pass@host", "no links here, user:pass@host"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactLine(in), want) << in;
}

}  // namespace
}  // namespace wv
