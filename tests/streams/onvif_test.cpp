// The ONVIF client: its text readers on their own, then every operation against the stand-in camera
// (tests/fakes/fake_onvif), which parses each request with a real XML parser and checks the login.
#include "streams/onvif.h"

#include <future>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/outbound.h"
#include "fakes/fake_onvif/control.h"
#include "loopback.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

std::string errOf(const Status& s) { return s ? "ok" : s.error().message(); }
template <class T>
std::string errOf(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// ---- Text functions ----

TEST(OnvifText, EscapesOnceForXml) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {R"(a&b<c>d"e'f)", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"tab\tnl\ncr\r", "tab&#x9;nl&#xA;cr&#xD;"},
      {std::string("nul\0bell\x07", 9), "nul\uFFFDbell\uFFFD"},
      {"bad \xff utf8", "bad \uFFFD utf8"},
      {"caf\xc3\xa9 \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xf0\x9f\x93\xb7"},
      {"\xef\xbf\xbe", "\uFFFD"},  // U+FFFE is not an XML character
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEsc(c.in), c.out) << c.in;
  for (std::string valid : {R"(a&b<c>d"e'f)", "tab\tnl\ncr\r", "caf\xc3\xa9"})
    EXPECT_EQ(xmlUnescape(xmlEsc(valid)), valid);
  EXPECT_EQ(xmlUnescape("&lt;&#65;&#x42;&amp;amp;&bogus;&#xD800;&"), "<AB&amp;&bogus;&#xD800;&");
}

TEST(OnvifText, FindsElementsByLocalName) {
  const std::string doc =
      "<env:Body><tt:Name>first</tt:Name>\n<Name attr=\"1\">\n  second line\n</Name>"
      "<a_1:Name/><x:NameX>no</x:NameX><Name a=\"b\"/><my-ns:Name>dash</my-ns:Name>"
      "<tt:Name><tt:Name>inner</tt:Name> tail</tt:Name></env:Body>";
  EXPECT_EQ(xmlAll(doc, "Name"),
            (std::vector<std::string>{"first", "second line", "dash", "<tt:Name>inner"}));
  EXPECT_EQ(xmlText(doc, "Name"), "first");
  EXPECT_EQ(xmlText(doc, "Missing"), "");
  EXPECT_EQ(xmlAll("<a:X>1</b:X><X>2</X >", "X"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(xmlText("<p:Uri> <i>rtsp://h/a?x=1&amp;y=2</i> </p:Uri>", "Uri"), "rtsp://h/a?x=1&y=2");
  EXPECT_EQ(xmlText("<Model>Cam &lt;One&gt; &amp; Co</Model>", "Model"), "Cam <One> & Co");

  // A prefix is any XML name: "-", "." and digits after its first character, letters outside ASCII.
  struct Prefixed {
    std::string doc, want;
  } prefixed[] = {
      {"<SOAP-ENV:Text xml:lang=\"en\">Sender not Authorized</SOAP-ENV:Text>", "Sender not Authorized"},
      {"<s.1:Text>dotted</s.1:Text>", "dotted"},
      {"<n\u00B7" "2:Text>middle dot</n\u00B7" "2:Text>", "middle dot"},
      {"<\u00E9v:Text>accented</\u00E9v:Text>", "accented"},
      {"<1a:Text>a digit first</1a:Text>", ""},
      {"<-a:Text>a dash first</-a:Text>", ""},
      {"<.a:Text>a dot first</.a:Text>", ""},
  };
  for (const auto& p : prefixed) EXPECT_EQ(xmlText(p.doc, "Text"), p.want) << p.doc;

  EXPECT_EQ(stripTags("  <a>one</a> <b x='1'>two</b>  "), "one two");
  EXPECT_EQ(stripTags("a < b"), "a < b");

  struct Attr {
    std::string attrs, name, want;
  } attrs[] = {
      {R"(token="Profile_1" fixed="true")", "token", "Profile_1"},
      {R"(fixed="true" tt:token="p&amp;1")", "token", "p&1"},
      {R"(xtoken="no" token = 'yes')", "token", "yes"},
      {R"(Name="IsMotion" Value="true")", "Value", "true"},
      {R"(Name="IsMotion")", "Value", ""},
      {"", "token", ""},
  };
  for (const auto& a : attrs) EXPECT_EQ(xmlAttr(a.attrs, a.name), a.want) << a.attrs;
}

// Answers are at most 2 MiB, but what is in them is the camera's choice: unclosed elements, tags and
// references must not make reading them cost more than a pass or two.
TEST(OnvifText, ReadsHostileAnswersInLinearTime) {
  auto times = [](std::string_view piece) {
    std::string s;
    while (s.size() < (2u << 20)) s += piece;
    return s;
  };
  EXPECT_TRUE(xmlAll(times("<Name>"), "Name").empty());
  EXPECT_TRUE(xmlAll(times("<p:Name a"), "Name").empty());
  EXPECT_EQ(xmlText(times("<Name>x</Name><Name>"), "Name"), "x");
  EXPECT_EQ(stripTags(times("<")).size(), 2u << 20);
  EXPECT_EQ(xmlUnescape(times("&")).size(), 2u << 20);
  EXPECT_EQ(xmlAttr(times(" token=\"x"), "token"), "x token=");
}

TEST(OnvifText, PointsAddressesAtTheConfiguredHost) {
  Onvif o;
  o.host = "cam.lan";
  o.port = 8080;
  EXPECT_EQ(o.deviceURL(), "http://cam.lan:8080/onvif/device_service");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://192.168.0.5/onvif/Media", "http://cam.lan:8080/onvif/Media"},
      {"http://192.168.0.5:2020/onvif/Events?a=1&b=2", "http://cam.lan:2020/onvif/Events?a=1&b=2"},
      {"https://[fe80::1]:443/x", "https://cam.lan:443/x"},
      {"http://[::1/broken", "http://[::1/broken"},
  };
  for (const auto& c : cases) EXPECT_EQ(o.fixHost(c.in), c.out) << c.in;
  o.host = "fd00::7";
  EXPECT_EQ(o.deviceURL(), "http://[fd00::7]:8080/onvif/device_service");
  EXPECT_EQ(o.fixHost("http://10.0.0.1/onvif/PTZ"), "http://[fd00::7]:8080/onvif/PTZ");
}

// ---- Against the stand-in camera ----

class OnvifCamera : public ::testing::Test {
 protected:
  Onvif client(std::string user = "admin", std::string password = "s3cret&<pw>") {
    Onvif o;
    o.host = "127.0.0.1";
    o.port = cam.port();
    o.username = std::move(user);
    o.password = std::move(password);
    o.client.timeout = 12s;
    return o;
  }
  std::string at(std::string_view path) { return "http://127.0.0.1:" + std::to_string(cam.port()) + std::string(path); }

  FakeOnvif cam{"admin", "s3cret&<pw>"};
};

TEST_F(OnvifCamera, ConnectsAndRewritesServiceAddresses) {
  ASSERT_TRUE(cam.started());
  Onvif o = client();
  ASSERT_EQ(errOf(o.Connect(Ctx())), "ok");
  EXPECT_EQ(o.services, (std::map<std::string, std::string>{{"device", at("/onvif/device_service")},
                                                            {"events", at("/onvif/Events")},
                                                            {"media", at("/onvif/Media")},
                                                            {"ptz", at("/onvif/PTZ")}}));
  auto info = o.DeviceInfo(Ctx());
  ASSERT_EQ(errOf(info), "ok");
  EXPECT_EQ(*info, (std::map<std::string, std::string>{
                       {"firmware", "1.2.3"}, {"manufacturer", "Wardvale Test"}, {"model", "Cam <One> & Co"}, {"serial", "SN0001"}}));
  ASSERT_EQ(errOf(o.Profiles(Ctx())), "ok");
  auto seen = cam.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["op"], "GetSystemDateAndTime");
  EXPECT_EQ(seen[1]["op"], "GetCapabilities");
  EXPECT_EQ(seen[1]["values"]["Category"], "All");
  EXPECT_EQ(seen[1]["auth"], "ok");
  EXPECT_EQ(seen[3]["op"], "GetProfiles");
  EXPECT_EQ(seen[3]["path"], "/onvif/Media");

  // Without a Media section the device service stands in for it.
  cam.config("media", "0");
  Onvif bare = client();
  ASSERT_EQ(errOf(bare.Connect(Ctx())), "ok");
  EXPECT_EQ(bare.services["media"], bare.deviceURL());
}

// Whatever prefixes the camera writes (standard, its own, none at all), the answers read the same.
TEST_F(OnvifCamera, ReadsAnswersWhateverThePrefixes) {
  for (std::string style : {"standard", "odd", "none"}) {
    SCOPED_TRACE(style);
    cam.config("prefixes", style);
    Onvif o = client();
    auto streams = o.AutoStreams(Ctx());
    ASSERT_EQ(errOf(streams), "ok");
    EXPECT_EQ(streams->main, "rtsp://admin:s3cret&%3Cpw%3E@127.0.0.1:554/live?profile=Profile_1&channel=1");
    EXPECT_EQ(streams->sub, "rtsp://admin:s3cret&%3Cpw%3E@127.0.0.1:554/live?profile=Profile_2&channel=1");
    ASSERT_EQ(streams->profiles.size(), 2u);
    EXPECT_EQ(streams->profiles[0].Name, "MainStream");
    EXPECT_EQ(streams->profiles[0].Encoding, "H264");
    EXPECT_EQ(streams->profiles[1].Width, 640);
    EXPECT_EQ(streams->profiles[1].Height, 360);
    auto presets = o.PTZPresets(Ctx());
    ASSERT_EQ(errOf(presets), "ok");
    EXPECT_EQ(*presets, (std::vector<std::map<std::string, std::string>>{{{"id", "1"}, {"name", "Door"}},
                                                                         {{"id", "2"}, {"name", "Gate & Drive"}}}));
    auto sub = o.Subscribe(Ctx());
    ASSERT_EQ(errOf(sub), "ok");
    cam.notify("tns1:RuleEngine/CellMotionDetector/Motion", {{"IsMotion", "true"}}, {{"Source", "vs&1"}});
    auto msgs = o.Pull(Ctx(), *sub);
    ASSERT_EQ(errOf(msgs), "ok");
    ASSERT_EQ(msgs->size(), 1u);
    EXPECT_EQ((*msgs)[0].Topic, "tns1:RuleEngine/CellMotionDetector/Motion");
    EXPECT_EQ((*msgs)[0].Items, (std::map<std::string, std::string>{{"IsMotion", "true"}, {"Source", "vs&1"}}));
    o.Unsubscribe(*sub);
  }
}

TEST_F(OnvifCamera, ErrorWords) {
  Onvif wrong = client("admin", "nope");
  EXPECT_EQ(errOf(wrong.Connect(Ctx())), "wrong username or password");
  EXPECT_EQ(cam.requests("GetCapabilities").back()["auth"], "wrong password");

  struct Case {
    int status;
    std::string text, want;
  } cases[] = {
      {500, "Boom", "camera said: Boom"},
      {500, "", "camera said: 500 Internal Server Error"},
      {400, "Sender NOT Authorized", "wrong username or password"},
      {401, "", "wrong username or password"},
      {403, "Forbidden by policy", "camera said: Forbidden by policy"},
  };
  Onvif o = client();
  ASSERT_EQ(errOf(o.Connect(Ctx())), "ok");
  // Whatever the prefixes, "SOAP-ENV:" among them, the fault's own words come through.
  for (std::string style : {"standard", "odd", "none"}) {
    cam.config("prefixes", style);
    for (const auto& c : cases) {
      cam.failWith("GetDeviceInformation", c.status, c.text, 1);
      EXPECT_EQ(errOf(o.DeviceInfo(Ctx())), c.want) << style << ": " << c.status << " " << c.text;
    }
  }
  cam.config("prefixes", "standard");

  cam.config("streamUri", "");
  EXPECT_EQ(errOf(o.StreamURI(Ctx(), "Profile_1")), "camera gave no stream link");
  cam.failWith("CreatePullPointSubscription", 200, "no reference", 1);
  EXPECT_EQ(errOf(o.Subscribe(Ctx())), "camera gave no subscription");

  cam.config("ptz", "0");
  cam.config("events", "0");
  Onvif fresh = client();
  EXPECT_EQ(errOf(fresh.PTZMove(Ctx(), 0.5, 0, 0)), "camera has no PTZ");
  EXPECT_EQ(errOf(fresh.PTZPreset(Ctx(), "1")), "camera has no PTZ");
  EXPECT_EQ(errOf(fresh.PTZPresets(Ctx())), "camera has no PTZ");
  EXPECT_EQ(errOf(fresh.Subscribe(Ctx())), "camera has no event service");
  cam.setProfiles("");
  EXPECT_EQ(errOf(fresh.AutoStreams(Ctx())), "camera has no video profiles");

  // Transport failures pass through unchanged.
  Onvif gone = client();
  gone.port = freeLoopbackPort();
  EXPECT_EQ(errOf(gone.Connect(Ctx())), gone.deviceURL() + ": connection refused");
}

TEST_F(OnvifCamera, LearnsTheCameraClockForItsLogin) {
  for (double skew : {3600.0, -7200.5}) {
    SCOPED_TRACE(skew);
    cam.setClockOffset(skew);
    Onvif o = client();
    EXPECT_EQ(errOf(o.DeviceInfo(Ctx())), "wrong username or password");
    EXPECT_EQ(cam.requests("GetDeviceInformation").back()["auth"], "stale");
    ASSERT_EQ(errOf(o.Connect(Ctx())), "ok");
    EXPECT_NEAR(std::chrono::duration<double>(o.clockOffset).count(), skew, 2.0);
    EXPECT_EQ(errOf(o.DeviceInfo(Ctx())), "ok");
    EXPECT_EQ(cam.requests("GetDeviceInformation").back()["auth"], "ok");
  }
  // A camera that refuses the clock request still connects, with no offset learned.
  cam.setClockOffset(0);
  cam.failWith("GetSystemDateAndTime", 500, "Busy", 1);
  Onvif o = client();
  EXPECT_EQ(errOf(o.Connect(Ctx())), "ok");
  EXPECT_EQ(o.clockOffset.count(), 0);
}

TEST(OnvifCameraNoLogin, SendsNoSecurityAndIgnoresAClockBefore2001) {
  FakeOnvif cam;
  ASSERT_TRUE(cam.started());
  cam.control("/clock?utc=1999-12-31T23:00:00");
  Onvif o;
  o.host = "127.0.0.1";
  o.port = cam.port();
  EXPECT_EQ(o.security(), "");
  ASSERT_EQ(errOf(o.Connect(Ctx())), "ok");
  EXPECT_EQ(o.clockOffset.count(), 0);
  EXPECT_EQ(errOf(o.LocalClock(Ctx())), "camera has no clock");
  cam.control("/clock?offset=0");

  // The WS-Addressing header of a pull goes into an s:Header of its own.
  auto sub = o.Subscribe(Ctx());
  ASSERT_EQ(errOf(sub), "ok");
  cam.config("maxHoldMs", "0");
  ASSERT_EQ(errOf(o.Pull(Ctx(), *sub)), "ok");
  auto pull = cam.requests("PullMessages");
  ASSERT_EQ(pull.size(), 1u);
  EXPECT_EQ(pull[0]["security"], false);
  EXPECT_EQ(pull[0]["values"]["To"], sub->addr);
  EXPECT_EQ(pull[0]["values"]["Action"],
            "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest");
  for (const auto& r : cam.requests()) EXPECT_EQ(r["security"], false) << r["op"].str();
}

TEST_F(OnvifCamera, ChoosesTheLargestAndSmallestProfiles) {
  cam.setProfiles(
      "small&1\tSmall\t640\t360\tH264\n"
      "\tNo token\t3840\t2160\tH265\n"
      "big\tBig\t1920\t1080\tH264\n"
      "same\tSame size\t1920\t1080\tH265\n"
      "audio\tNo video\t0\t0\t\n");
  Onvif o = client("", "");
  cam.config("user", "");
  auto s = o.AutoStreams(Ctx());
  ASSERT_EQ(errOf(s), "ok");
  ASSERT_EQ(s->profiles.size(), 4u);  // the one without a token is not listed
  EXPECT_EQ(s->profiles[3].Width, 0);
  EXPECT_EQ(s->main, "rtsp://127.0.0.1:554/live?profile=big&channel=1");  // equal size: the earlier
  EXPECT_EQ(s->sub, "rtsp://127.0.0.1:554/live?profile=small%261&channel=1");
  // Each token reached the camera as it is (escaped once on the way).
  auto uris = cam.requests("GetStreamUri");
  ASSERT_EQ(uris.size(), 2u);
  EXPECT_EQ(uris[1]["values"]["ProfileToken"], "small&1");
  EXPECT_EQ(uris[1]["values"]["Stream"], "RTP-Unicast");
  EXPECT_EQ(uris[1]["values"]["Protocol"], "RTSP");

  cam.setProfiles("only\tOnly\t1280\t720\tH264\n");
  s = o.AutoStreams(Ctx());
  ASSERT_EQ(errOf(s), "ok");
  EXPECT_EQ(s->sub, "");

  struct Link {
    std::string fromCamera, want;
  } links[] = {
      {"rtsp://10.0.0.9:8554/{token}/main", "rtsp://127.0.0.1:8554/only/main"},
      {"rtsp://10.0.0.9/x?a=1&b=2", "rtsp://127.0.0.1:554/x?a=1&b=2"},
      {"rtsp://[::1/broken", "rtsp://[::1/broken"},
  };
  for (const auto& l : links) {
    cam.config("streamUri", l.fromCamera);
    EXPECT_EQ(o.StreamURI(Ctx(), "only").value_or("error"), l.want);
  }
  // An unreadable link comes back without the login put in.
  Onvif withLogin = client("admin", "pw");
  cam.config("streamUri", "rtsp://[::1/broken");
  ASSERT_EQ(errOf(withLogin.Connect(Ctx())), "ok");
  EXPECT_EQ(withLogin.StreamURI(Ctx(), "only").value_or("error"), "rtsp://[::1/broken");
}

TEST_F(OnvifCamera, MovesWithTwoDecimalsAndStops) {
  cam.setProfiles("pt&z\tPTZ\t1920\t1080\tH264\n");
  cam.setPresets("1\tDoor\n2&b\tGate\n");
  Onvif o = client();
  ASSERT_EQ(errOf(o.PTZMove(Ctx(), -0.5, 0, 0)), "ok");
  ASSERT_EQ(errOf(o.PTZMove(Ctx(), 0.333, 1, -1)), "ok");
  ASSERT_EQ(errOf(o.PTZMove(Ctx(), 0, 0, 0)), "ok");
  ASSERT_EQ(errOf(o.PTZPreset(Ctx(), "2&b")), "ok");
  auto moves = cam.requests("ContinuousMove");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0]["path"], "/onvif/PTZ");
  EXPECT_EQ(moves[0]["values"]["ProfileToken"], "pt&z");
  EXPECT_EQ(moves[0]["values"]["PanTilt.x"], "-0.50");
  EXPECT_EQ(moves[0]["values"]["PanTilt.y"], "0.00");
  EXPECT_EQ(moves[0]["values"]["Zoom.x"], "0.00");
  EXPECT_EQ(moves[1]["values"]["PanTilt.x"], "0.33");
  EXPECT_EQ(moves[1]["values"]["PanTilt.y"], "1.00");
  EXPECT_EQ(moves[1]["values"]["Zoom.x"], "-1.00");
  auto stop = cam.requests("Stop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["values"]["PanTilt"], "true");
  EXPECT_EQ(stop[0]["values"]["Zoom"], "true");
  EXPECT_EQ(cam.requests("GotoPreset")[0]["values"]["PresetToken"], "2&b");
  EXPECT_EQ(cam.requests("GetCapabilities").size(), 1u);  // connected once, then kept what it learned
}

TEST_F(OnvifCamera, ReadsOnlyTheFirst2MiBOfAnAnswer) {
  Onvif o = client();
  cam.config("pad", std::to_string(3 << 20));
  auto info = o.DeviceInfo(Ctx());  // the padding comes after the answer: it is dropped
  ASSERT_EQ(errOf(info), "ok");
  EXPECT_EQ((*info)["serial"], "SN0001");
  cam.config("padAt", "start");  // now the answer itself lies beyond the first 2 MiB
  info = o.DeviceInfo(Ctx());
  ASSERT_EQ(errOf(info), "ok");
  EXPECT_EQ((*info)["serial"], "");
}

TEST_F(OnvifCamera, KeepsAPullPointSubscription) {
  Onvif o = client();
  auto sub = o.Subscribe(Ctx());
  ASSERT_EQ(errOf(sub), "ok");
  EXPECT_EQ(sub->addr, at("/onvif/Subscription?Idx=1&key=k7919"));  // decoded and rewritten
  EXPECT_EQ(cam.requests("CreatePullPointSubscription")[0]["values"]["InitialTerminationTime"], "PT600S");

  // The camera holds the pull while nothing happens; a notification ends it at once.
  auto pulled = std::async(std::launch::async, [&] { return o.Pull(Ctx(), *sub); });
  ASSERT_TRUE(eventually([&] { return cam.requests("PullMessages").size() == 1; }));
  EXPECT_EQ(pulled.wait_for(100ms), std::future_status::timeout);
  cam.notify("tns1:Device/Trigger/DigitalInput", {{"LogicalState", "true"}}, {{"InputToken", "DI_0"}});
  auto msgs = pulled.get();
  ASSERT_EQ(errOf(msgs), "ok");
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].Topic, "tns1:Device/Trigger/DigitalInput");
  EXPECT_EQ((*msgs)[0].Items, (std::map<std::string, std::string>{{"InputToken", "DI_0"}, {"LogicalState", "true"}}));
  // What is queued already comes at once, in order.
  cam.notify("tns1:RuleEngine/MyRuleDetector/Visitor", {{"State", "1"}, {"State", "0"}});
  cam.notify("tns1:VideoSource/MotionAlarm", {{"State", "true"}});
  msgs = o.Pull(Ctx(), *sub);
  ASSERT_EQ(errOf(msgs), "ok");
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].Items.at("State"), "0");  // a later item of the same name wins
  EXPECT_EQ((*msgs)[1].Topic, "tns1:VideoSource/MotionAlarm");
  auto pull = cam.requests("PullMessages")[0];
  EXPECT_EQ(pull["path"], "/onvif/Subscription");
  EXPECT_EQ(pull["values"]["Timeout"], "PT10S");
  EXPECT_EQ(pull["values"]["MessageLimit"], "20");
  EXPECT_EQ(pull["values"]["To"], sub->addr);
  EXPECT_EQ(pull["security"], true);

  // A held pull ends with its context.
  Ctx ctx = withCancel(Ctx());
  auto cancelled = std::async(std::launch::async, [&] { return o.Pull(ctx, *sub); });
  ASSERT_TRUE(eventually([&] { return cam.requests("PullMessages").size() == 3; }));
  ctx.cancel();
  auto c = cancelled.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(Errc::canceled)) << c.error().message();

  ASSERT_EQ(errOf(o.Renew(Ctx(), *sub)), "ok");
  auto renew = cam.requests("Renew")[0];
  EXPECT_EQ(renew["values"]["TerminationTime"], "PT600S");
  EXPECT_EQ(renew["values"]["Action"], "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest");

  o.Unsubscribe(*sub);
  EXPECT_EQ(cam.requests("Unsubscribe")[0]["values"]["Action"],
            "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest");
  EXPECT_EQ(cam.state()["subscriptions"], 0);
  EXPECT_EQ(errOf(o.Pull(Ctx(), *sub)), "camera said: Unknown subscription");
  EXPECT_EQ(errOf(o.Renew(Ctx(), *sub)), "camera said: Unknown subscription");
}

TEST_F(OnvifCamera, ReadsAndSetsTheClock) {
  cam.control("/clock?offset=30&localOffset=3600");
  Onvif o = client();
  auto local = o.LocalClock(Ctx());
  ASSERT_EQ(errOf(local), "ok");
  auto expected = std::chrono::local_seconds(std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch())) + 3630s;
  // Whole seconds, read a moment before ours: a few seconds apart at most on a busy machine, where the
  // camera's hour and its half minute ahead would be far more.
  EXPECT_LE(std::chrono::abs(*local - expected), 10s);
  EXPECT_NEAR(std::chrono::duration<double>(o.clockOffset).count(), 30, 10);

  cam.control("/clock?local=0");  // a camera sending only UTC: its UTC is read as local
  local = o.LocalClock(Ctx());
  ASSERT_EQ(errOf(local), "ok");
  EXPECT_LE(std::chrono::abs(*local - (expected - 3600s)), 10s);

  ASSERT_EQ(errOf(o.SetClock(Ctx(), "CET-1CEST,M3.5.0,M10.5.0/3")), "ok");
  EXPECT_EQ(o.clockOffset.count(), 0);
  auto set = cam.requests("SetSystemDateAndTime");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["values"]["DateTimeType"], "Manual");
  EXPECT_EQ(set[0]["values"]["DaylightSavings"], "true");
  EXPECT_EQ(set[0]["values"]["TZ"], "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_FALSE(set[0]["values"]["Month"].str().starts_with("0"));
  Json st = cam.state();
  EXPECT_EQ(st["tz"], "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(st["dst"], true);

  ASSERT_EQ(errOf(o.SetClock(Ctx(), "<+0530>-5:30")), "ok");
  set = cam.requests("SetSystemDateAndTime");
  EXPECT_EQ(set[1]["values"]["TZ"], "<+0530>-5:30");
  EXPECT_EQ(set[1]["values"]["DaylightSavings"], "false");
  // The camera's clock now runs with ours: logins made without an offset pass.
  EXPECT_EQ(errOf(client().DeviceInfo(Ctx())), "ok");

  cam.failWith("GetSystemDateAndTime", 200, "no time here", 1);
  EXPECT_EQ(errOf(o.LocalClock(Ctx())), "no time in answer");
}

// A camera outside loopback is refused before anything is sent, while the policy allows only
// loopback.
TEST(OnvifPolicy, RefusesACameraOutsideLoopback) {
  OutboundMode before = outboundMode();
  setOutboundMode(OutboundMode::loopback);
  Onvif o;
  o.host = "192.0.2.10";
  o.username = "admin";
  o.password = "pw";
  EXPECT_EQ(errOf(o.Connect(Ctx())),
            "http://192.0.2.10:80/onvif/device_service: outbound connection to 192.0.2.10 refused: "
            "WV_OUTBOUND=loopback allows only 127.0.0.0/8 and ::1");
  o.host = "camera.example";
  EXPECT_EQ(errOf(o.AutoStreams(Ctx())),
            "http://camera.example:80/onvif/device_service: outbound connection to camera.example refused: "
            "WV_OUTBOUND=loopback allows only 127.0.0.0/8 and ::1");
  setOutboundMode(before);
}

}  // namespace
}  // namespace wv
