// The outside alert channels through the real notifier: each service's request as a loopback recorder
// sees it, links with and without a public address, refusals, what outside words can and cannot do to a
// request, Home Assistant's service call, and e-mail against a real SMTP sink (aiosmtpd) over STARTTLS
// and implicit TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "base/base64.h"
#include "base/httpclient.h"
#include "core/settings.h"
#include "events/channels.h"
#include "events/notify.h"
#include "fakes/fake_program.h"
#include "fakes/http_recorder/recorder.h"
#include "json_value.h"
#include "loopback.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

// The explicit lengths matter because the tail starts with a NUL byte, where a plain C string
// would end. The tail also holds a line break followed by two dashes, which looks like the start
// of a multipart boundary, so a sender or parser that treats the picture as text would damage
// these 20 bytes.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "a picture" + std::string("\0\r\n--\xff\xd9", 7);
const std::string kGif = "GIF89a an animation";

// The decoded text of a header value that may be RFC 2047 encoded words.
std::string decodeWords(const std::string& v) {
  // A value without the marker comes back unchanged, so callers can use this on plain and encoded
  // headers alike.
  if (!v.starts_with("=?UTF-8?B?")) return v;
  std::string out;
  for (std::size_t at = 0; at < v.size();) {
    std::size_t start = v.find("=?UTF-8?B?", at);
    if (start == std::string::npos) break;
    // The marker is 10 characters long, so the search for the closing "?=" starts behind it, at
    // the base64 text. Whatever stands between two words, such as the separating space, is skipped
    // and doesn't reach the result.
    std::size_t end = v.find("?=", start + 10);
    auto part = base64Decode(v.substr(start + 10, end - start - 10));
    EXPECT_TRUE(part) << v;
    if (part) out += *part;
    at = end + 2;
  }
  return out;
}

// Fixture that points the built-in services at one loopback recorder through environment
// variables, while channels with an address of their own get the recorder's URL in their config.
// Tests build an alert, pass it to the notifier with deliver() or one(), and compare what the
// recorder received. The recorder lives as long as the fixture, so one() clears it before each
// delivery.
class Channels : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ::setenv("WV_NTFY_URL", rec.url().c_str(), 1);
    ::setenv("WV_TELEGRAM_URL", rec.url().c_str(), 1);
    ::setenv("WV_PUSHOVER_URL", rec.url().c_str(), 1);
    // The address ends in "/" while an alert's own link starts with one. The expected links hold a
    // single slash there, so the join has to drop one of the two.
    ASSERT_TRUE(editSettings(*app, R"({"publicUrl":"https://cams.example/"})"));
  }
  void TearDown() override {
    ::unsetenv("WV_NTFY_URL");
    ::unsetenv("WV_TELEGRAM_URL");
    ::unsetenv("WV_PUSHOVER_URL");
    // Stops the application's tasks while the recorder and the rest of the fixture still exist;
    // the base class takes the application down afterwards.
    app->tasks().stop();
    AppFixture::TearDown();
  }

  // An event with the given media files (written under the media folder when `write`).
  int64_t addEvent(bool snapshot, bool gif, bool write = true) {
    // The folder is relative to the media folder. The event row stores this relative path, while
    // the files are written under mediaPath().
    const std::string dir = "events/front/2027-01-15";
    std::filesystem::create_directories(app->mediaPath() + "/" + dir);
    // The counter gives each event its own file names and starts again with every test, so the
    // first event's files are "1.jpg" and "1.gif". Later checks of attachment names rely on that.
    const std::string name = dir + "/" + std::to_string(++files);
    std::string snap = snapshot ? name + ".jpg" : "", anim = gif ? name + ".gif" : "";
    if (write && snapshot) std::ofstream(app->mediaPath() + "/" + snap, std::ios::binary) << kJpeg;
    if (write && gif) std::ofstream(app->mediaPath() + "/" + anim, std::ios::binary) << kGif;
    // The row names the media even when `write` is false. That is how a test gets an event whose
    // picture is recorded but gone from the disk.
    auto r = app->db().execResult(
        "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,starred,"
        "verdict) VALUES('front','object','person','',0,?,0,'','',?,?,'{}',0,0,'')",
        int64_t{1'800'000'000'000}, snap, anim);
    EXPECT_TRUE(r);
    // A failed insert gives 0, which alert() treats as an alert without an event.
    return r ? r->lastInsertId : 0;
  }

  // A completed alert as Send hands it to the channels.
  Notification alert(int64_t event = 0, std::string priority = "normal") {
    Notification n{.ID = "abc", .Title = "Person at Front", .Body = "08:00:00 · Drive", .Camera = "front",
                   .EventID = event, .URL = "/", .Priority = std::move(priority), .TS = 1'800'000'000'000};
    // Links are relative, as the notifier expects to complete them with the public address.
    // Without an event the alert keeps "/" as its page and has no picture or animation link.
    if (event > 0) {
      n.URL = "/#/events/" + std::to_string(event);
      n.Image = "/api/events/" + std::to_string(event) + "/snapshot.jpg";
      n.Gif = "/api/events/" + std::to_string(event) + "/preview.gif";
    }
    return n;
  }

  // Goes straight to one channel without Send and its delivery tasks, so the result of the request
  // comes back here and a test can read the error text.
  Status deliver(Channel ch, const Notification& n) { return app->notify->deliver(ch, n); }
  // Delivers and gives the one request the recorder got.
  Recorded one(Channel ch, const Notification& n) {
    // Forgets earlier requests, so the count of one below covers this delivery alone.
    rec.clear();
    auto st = deliver(std::move(ch), n);
    EXPECT_TRUE(st) << st.error().message();
    auto got = rec.received();
    EXPECT_EQ(got.size(), 1u);
    // This method returns a value, so it can't use the ASSERT macros, which return nothing. An
    // empty record lets the calling test go on and report its own mismatches.
    return got.empty() ? Recorded{} : got.front();
  }

  // The space in the topic is there to show that it is escaped in the path, as "/yard%20alerts".
  // Entries in `extra` are added to the config or replace what is there.
  Channel ntfyCh(std::map<std::string, std::string> extra = {}) {
    Channel ch{.ID = "n", .Kind = "ntfy", .Name = "ntfy", .Enabled = true, .Config = {{"topic", "yard alerts"}}};
    for (auto& [k, v] : extra) ch.Config[k] = v;
    return ch;
  }

  HttpRecorder rec;
  int files = 0;
};

// Shows the order of choice for the request body: the animation first, then the picture, then the
// text. When a file takes the body's place, the text moves to the Message header; when the
// recorded file can't be found, the alert still goes out as text.
TEST_F(Channels, NtfySendsTextOrTheFileWithTheBodyMoved) {
  const int64_t withBoth = addEvent(true, true), snapOnly = addEvent(true, false), missing = addEvent(true, false, false);
  Notification noGif = alert(withBoth);
  noGif.Gif.clear();  // media "snapshot": the animation link was taken away
  struct Case {
    const char* name;
    Notification n;
    std::string body, filename;  // filename empty: the body goes as text
  } cases[] = {
      {"no event", alert(), "08:00:00 · Drive", ""},
      {"picture and animation", alert(withBoth), kGif, "alert.gif"},
      {"animation link left out", noGif, kJpeg, "alert.jpg"},
      {"picture only", alert(snapOnly), kJpeg, "alert.jpg"},
      {"picture file missing", alert(missing), "08:00:00 · Drive", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r = one(ntfyCh(), c.n);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/yard%20alerts");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Title"), "Person at Front");
    EXPECT_EQ(r.header("Tags"), "rotating_light");
    EXPECT_EQ(r.header("Filename").value_or(""), c.filename);
    if (c.filename.empty()) {
      EXPECT_FALSE(r.header("Message"));
    } else {
      // The text holds a "·", which is not ASCII, so it may arrive as encoded words and is decoded
      // before the comparison.
      EXPECT_EQ(decodeWords(r.header("Message").value_or("")), "08:00:00 · Drive");
    }
    EXPECT_EQ(r.header("Click"), c.n.EventID ? "https://cams.example/#/events/" + std::to_string(c.n.EventID)
                                             : "https://cams.example/");
    EXPECT_FALSE(r.header("Priority"));
    EXPECT_FALSE(r.header("Authorization"));
  }
  // The channel's own server (a trailing "/" dropped) and token.
  Recorded r = one(ntfyCh({{"server", rec.url() + "/"}, {"token", "tk_1"}}), alert());
  // The recorder's URL was given with an extra "/" at its end. Had it been kept, the path would
  // start with two slashes.
  EXPECT_EQ(r.path, "/yard%20alerts");
  EXPECT_EQ(r.header("Authorization"), "Bearer tk_1");
}

TEST_F(Channels, PrioritiesPerService) {
  Channel push{.Kind = "pushover", .Config = {{"token", "app1"}, {"user", "u1"}}};
  // The token holds a space and "&" because it travels in the query string, where a raw "&" would
  // start a second parameter. Escaped, "g t&1" becomes "g+t%261".
  Channel gotify{.Kind = "gotify", .Config = {{"server", rec.url()}, {"token", "g t&1"}}};
  for (const std::string prio : {"high", "normal"}) {
    SCOPED_TRACE(prio);
    const bool high = prio == "high";
    EXPECT_EQ(one(ntfyCh(), alert(0, prio)).header("Priority").value_or("none"), high ? "5" : "none");
    Recorded p = one(push, alert(0, prio));
    EXPECT_EQ(p.path, "/1/messages.json");
    // For a normal alert the part is left out entirely, as with ntfy's header, while Gotify below
    // gets a number in both cases: 8 for high and 5 for normal.
    EXPECT_EQ(p.part("priority") ? p.part("priority")->body : "none", high ? "1" : "none");
    EXPECT_EQ(p.part("token")->body, "app1");
    EXPECT_EQ(p.part("user")->body, "u1");
    Recorded g = one(gotify, alert(0, prio));
    EXPECT_EQ(g.path, "/message");
    EXPECT_EQ(g.query, "token=g+t%261");
    EXPECT_EQ(Json::parse(g.body)["priority"].integer(), high ? 8 : 5);
  }
}

// Runs the same alert through five services twice. Links depend on the public address and vanish
// without it, but the animation is uploaded as a file, so Telegram, Discord and Pushover carry it
// in both rounds.
TEST_F(Channels, EachServiceRequestWithAndWithoutAPublicAddress) {
  const int64_t ev = addEvent(true, true);
  Channel tg{.Kind = "telegram", .Config = {{"token", "123:AB_c"}, {"chatId", "-42"}}};
  Channel dc{.Kind = "discord", .Config = {{"webhook", rec.url() + "/api/webhooks/1/tok"}}};
  Channel gt{.Kind = "gotify", .Config = {{"server", rec.url()}, {"token", "g"}}};
  Channel wh{.Kind = "webhook", .Config = {{"url", rec.url() + "/hook?x=1"}, {"authHeader", "Basic dTpw"}}};
  Channel po{.Kind = "pushover", .Config = {{"token", "a"}, {"user", "u"}}};

  // The round with an address must come first: the second one clears the setting and nothing puts
  // it back. The text-only checks after the loop count on it still being empty.
  for (const bool pub : {true, false}) {
    SCOPED_TRACE(pub ? "public address" : "no public address");
    if (!pub) {
      ASSERT_TRUE(editSettings(*app, R"({"publicUrl":""})"));
    }
    const std::string page = pub ? "https://cams.example/#/events/" + std::to_string(ev) : "";

    Recorded t = one(tg, alert(ev));
    EXPECT_EQ(t.path, "/bot123:AB_c/sendAnimation");
    ASSERT_TRUE(t.part("animation"));
    EXPECT_EQ(t.part("animation")->body, kGif);
    // The event is the first one this test adds, hence the number 1.
    EXPECT_EQ(t.part("animation")->filename, "1.gif");
    EXPECT_EQ(t.part("animation")->type, "image/gif");
    EXPECT_EQ(t.part("parse_mode")->body, "Markdown");
    EXPECT_EQ(t.part("chat_id")->body, "-42");
    // Title in bold, then the body, then the link on a line of its own. Without a public address
    // the line break before the link goes too.
    EXPECT_EQ(t.part("caption")->body, "*Person at Front*\n08:00:00 · Drive" +
                                           (pub ? "\n" + std::string("https://cams.example/#/events/") + std::to_string(ev) : ""));
    EXPECT_FALSE(t.part("text"));

    Recorded d = one(dc, alert(ev));
    EXPECT_EQ(d.method, "POST");
    EXPECT_EQ(d.path, "/api/webhooks/1/tok");
    EXPECT_EQ(Json::parse(d.part("payload_json")->body)["content"].str(),
              "**Person at Front**\n08:00:00 · Drive" + (pub ? "\n" + page : ""));
    EXPECT_EQ(d.part("files[0]")->body, kGif);

    Json g = Json::parse(one(gt, alert(ev)).body);
    EXPECT_EQ(g["title"].str(), "Person at Front");
    EXPECT_EQ(g["message"].str(), "08:00:00 · Drive");
    if (pub) {
      Json note = g["extras"]["client::notification"];
      // Only the start of the link is compared, since the value after "exp=" is not known to the
      // test.
      EXPECT_TRUE(note["bigImageUrl"].str().starts_with("https://cams.example/api/events/" + std::to_string(ev) +
                                                       "/snapshot.jpg?exp="));
      EXPECT_EQ(note["click"]["url"].str(), page);
    } else {
      // The key stays, as an empty object, when there is nothing to link to.
      EXPECT_EQ(g["extras"].dump(), "{}");
    }

    Recorded w = one(wh, alert(ev));
    // The address was configured as "/hook?x=1"; its own query has to survive and not become part
    // of the path.
    EXPECT_EQ(w.path, "/hook");
    EXPECT_EQ(w.query, "x=1");
    EXPECT_EQ(w.header("Authorization"), "Basic dTpw");
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    Json b = Json::parse(w.body);
    // Pins the names and their order as receivers see them. This runs in both rounds, so the link
    // fields stay present without a public address and are empty strings instead.
    EXPECT_EQ(b.keys(), (std::vector<std::string>{"title", "body", "camera", "eventId", "priority", "ts", "url", "image", "gif"}));
    EXPECT_EQ(b["camera"].str(), "front");
    EXPECT_EQ(b["eventId"].integer(), ev);
    EXPECT_EQ(b["ts"].integer(), 1'800'000'000'000);
    EXPECT_EQ(b["priority"].str(), "normal");
    EXPECT_EQ(b["url"].str(), page);
    EXPECT_EQ(b["image"].str().empty(), !pub);
    EXPECT_EQ(b["gif"].str().empty(), !pub);
    if (pub) {
      EXPECT_TRUE(b["gif"].str().find("/preview.gif?exp=") != std::string::npos);
    }

    Recorded p = one(po, alert(ev));
    EXPECT_EQ(p.part("title")->body, "Person at Front");
    EXPECT_EQ(p.part("message")->body, "08:00:00 · Drive");
    // Pushover differs from the webhook here: with no link the part is missing rather than empty.
    EXPECT_EQ(p.part("url") ? p.part("url")->body : "none", pub ? page : "none");
    EXPECT_EQ(p.part("attachment")->body, kGif);
  }

  // No picture at all, or a picture file that is gone: the text alone, sent as a message.
  for (int64_t event : {int64_t{0}, addEvent(true, false, false)}) {
    Recorded t = one(tg, alert(event));
    // The method in the path follows the content: sendAnimation with a caption when there is a
    // file to upload, sendMessage with a text when there is none. The public address is still
    // empty here, so the text ends with the body.
    EXPECT_EQ(t.path, "/bot123:AB_c/sendMessage");
    EXPECT_EQ(t.part("text")->body, "*Person at Front*\n08:00:00 · Drive");
    EXPECT_FALSE(t.part("caption"));
    EXPECT_FALSE(t.part("photo"));
  }
}

// The service is reached through the address and token in the application's settings, not through
// the channel's config, which holds just the service name. The first delivery therefore fails
// until those settings are made.
TEST_F(Channels, HomeAssistantNotifyService) {
  Channel ha{.Kind = "homeassistant"};
  EXPECT_EQ(deliver(ha, alert()).error().message(), "Home Assistant isn't connected (Settings › Smart home)");
  ASSERT_TRUE(editSettings(*app, R"({"homeAssistant":{"enabled":true,"url":")" + rec.url() + R"(/","token":"ll-tok"}})"));
  const int64_t ev = addEvent(true, false);
  // A service name may be given with or without its "notify." prefix; both must lead to the same
  // path, without the prefix doubled.
  for (const std::string service : {"notify.mobile_app_pixel", "mobile_app_pixel"}) {
    ha.Config = {{"service", service}};
    Recorded r = one(ha, alert(ev));
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/services/notify/mobile_app_pixel");
    EXPECT_EQ(r.header("Authorization"), "Bearer ll-tok");
    Json d = Json::parse(r.body);
    EXPECT_EQ(d["title"].str(), "Person at Front");
    EXPECT_EQ(d["message"].str(), "08:00:00 · Drive");
    EXPECT_EQ(d["data"]["group"].str(), "wardvale");
    // The tag is built from the alert's camera, "front".
    EXPECT_EQ(d["data"]["tag"].str(), "cam-front");
    EXPECT_EQ(d["data"]["url"].str(), "https://cams.example/#/events/" + std::to_string(ev));
    EXPECT_EQ(d["data"]["clickAction"].str(), d["data"]["url"].str());
    EXPECT_TRUE(d["data"]["image"].str().starts_with("https://cams.example/api/events/"));
  }
  ha.Config.clear();  // the plain "notify" service; without a public address no links at all
  ASSERT_TRUE(editSettings(*app, R"({"publicUrl":""})"));
  Recorded r = one(ha, alert(ev));
  EXPECT_EQ(r.path, "/api/services/notify/notify");
  // The link fields url, clickAction and image are dropped here, not sent empty, and group and tag
  // remain.
  EXPECT_EQ(Json::parse(r.body)["data"].keys(), (std::vector<std::string>{"group", "tag"}));

  rec.answer({.status = 401, .body = "  401: Unauthorized\n"});
  // The answer's leading spaces and final line break are trimmed. The first "401 Unauthorized" is
  // the status line and the second comes from the answer's body.
  EXPECT_EQ(deliver(ha, alert()).error().message(), "Home Assistant: 401 Unauthorized 401: Unauthorized");
}

TEST_F(Channels, RefusalsCarryTheStatusAndTheStartOfTheAnswer) {
  // 298 ASCII bytes, then "é" (2 bytes) would end at 300, "€" (3 bytes) would not fit.
  std::string page = "\n  <html>" + std::string(288, 'x') + "é€" + std::string(5000, 'y') + "</html>";
  // Counted from its leading line break, the page has 3 + 6 + 288 = 297 bytes before "é". That
  // letter ends at byte 299 and "€" would end at 302, so a cut at 300 falls inside "€", which must
  // go as a whole rather than leave half a character.
  rec.answer({.status = 500, .body = page});
  auto st = deliver(ntfyCh(), alert());
  ASSERT_FALSE(st);
  // The blanks before "<html>" are gone from the message, and nothing after the cut shows up.
  EXPECT_EQ(st.error().message(), "500 Internal Server Error: <html>" + std::string(288, 'x') + "é");
  rec.answer({.status = 404, .body = ""});
  // With an empty answer the message ends after the status, without a dangling colon.
  EXPECT_EQ(deliver(ntfyCh(), alert()).error().message(), "404 Not Found");
}

TEST_F(Channels, MissingSettingsAndBuiltInAddressesUnderLoopback) {
  struct Case {
    Channel ch;
    std::string err;
  } cases[] = {
      {{.Kind = "ntfy"}, "add a topic"},
      {{.Kind = "telegram", .Config = {{"token", "1:a"}}}, "add the bot token and chat ID"},
      {{.Kind = "telegram", .Config = {{"chatId", "1"}}}, "add the bot token and chat ID"},
      {{.Kind = "discord"}, "add the webhook link"},
      {{.Kind = "email", .Config = {{"to", "a@b.test"}}}, "add the mail server and recipient"},
      {{.Kind = "email", .Config = {{"host", "127.0.0.1"}}}, "add the mail server and recipient"},
      {{.Kind = "pager"}, "unknown channel type \"pager\""},
  };
  for (const Case& c : cases) EXPECT_EQ(deliver(c.ch, alert()).error().message(), c.err) << c.ch.Kind;
  // The recorder's addresses were still in force for the table above, so an empty record means the
  // missing settings were noticed before any request.
  EXPECT_TRUE(rec.received().empty());

  // The services' own addresses are public: under the loopback policy they fail at once.
  ::unsetenv("WV_NTFY_URL");
  ::unsetenv("WV_TELEGRAM_URL");
  ::unsetenv("WV_PUSHOVER_URL");
  // The same notifier is expected to use the built-in addresses right after the variables are
  // removed, so it has to look them up when it delivers, not once at the start.
  for (const Channel& ch : {ntfyCh(), Channel{.Kind = "telegram", .Config = {{"token", "123:SECRETtok"}, {"chatId", "1"}}},
                            Channel{.Kind = "pushover"}}) {
    auto st = deliver(ch, alert());
    ASSERT_FALSE(st);
    // The policy's name in the text shows that the policy refused the request, as opposed to a
    // network that happened to be down. The token check after it matters because Telegram's token
    // is part of the request path, which an error could quote.
    EXPECT_NE(st.error().message().find("WV_OUTBOUND=loopback"), std::string::npos) << st.error().message();
    EXPECT_EQ(st.error().message().find("SECRETtok"), std::string::npos) << st.error().message();  // bot token masked
  }
}

// Titles and bodies can hold text from outside, so each sample is sent through formats with
// different rules: headers, multipart parts and JSON. The samples cover non-ASCII text, line
// breaks, a forged header, text that already looks encoded, Markdown signs, and 303 bytes that
// need more than one encoded word.
TEST_F(Channels, OutsideWordsNeverChangeTheRequest) {
  const std::string texts[] = {
      "Person on Drive → Gate (Front)",
      "Person at Front\nsecond line",
      "Car AB12\r\nX-Evil: 1\r\n\r\nsmuggled",
      "=?UTF-8?B?SGk=?= looks encoded",
      "Émile_*bold* `code` [link](x)",
      std::string(200, 'a') + "→" + std::string(100, 'b'),
  };
  const int64_t ev = addEvent(true, false);
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    Notification n = alert();
    n.Title = t;
    n.Body = t;
    Recorded r = one(ntfyCh(), n);
    EXPECT_FALSE(r.header("X-Evil"));
    // The sample that already looks like an encoded word passes only if it was encoded once more.
    // Sent as it is, decodeWords would take it for a real one and give back something else.
    EXPECT_EQ(decodeWords(r.header("Title").value_or("")), t);
    // Looks at the raw values, before decoding, since a line break there would end the header.
    for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << k;
    EXPECT_EQ(r.body, t);
    // With a picture the body travels as a header too.
    Notification withPic = n;
    // Setting the event number is enough: the alert's Image stays empty, yet a file is sent, so
    // the picture is found through the event.
    withPic.EventID = ev;
    EXPECT_EQ(decodeWords(one(ntfyCh(), withPic).header("Message").value_or("")), t);

    // A channel without any config still sends its token and user parts, which is why the count
    // below is five.
    Recorded p = one(Channel{.Kind = "pushover"}, n);
    EXPECT_EQ(p.part("title")->body, t);
    EXPECT_EQ(p.part("message")->body, t);
    EXPECT_EQ(p.parts.size(), 5u);  // token, user, title, message, url: nothing smuggled in
    Recorded w = one(Channel{.Kind = "webhook", .Config = {{"url", rec.url() + "/h"}}}, n);
    EXPECT_EQ(Json::parse(w.body)["title"].str(), t);
    EXPECT_EQ(w.header("X-Evil"), std::nullopt);
    Recorded d = one(Channel{.Kind = "discord", .Config = {{"webhook", rec.url() + "/d"}}}, n);
    // Parsing the JSON gives back the exact text, line breaks included. The link at the end is the
    // alert's "/" joined to the public address.
    EXPECT_EQ(Json::parse(d.part("payload_json")->body)["content"].str(), "**" + t + "**\n" + t + "\nhttps://cams.example/");
  }
  // Telegram: Markdown's specials are escaped everywhere but in the title's own markers.
  Notification n = alert();
  n.Title = "Émile_*x*";
  n.Body = "a `b` [c]";
  Recorded t = one(Channel{.Kind = "telegram", .Config = {{"token", "1:a"}, {"chatId", "1"}}}, n);
  // The outer pair of "*" is the bold marker and stays bare, while those inside the title get a
  // backslash. In the body "`" and "[" are escaped, but "]" is left as it is.
  EXPECT_EQ(t.part("text")->body, "*Émile\\_\\*x\\**\na \\`b\\` \\[c]\nhttps://cams.example/");
  // A secret holding a line break is refused before anything is sent.
  rec.clear();
  EXPECT_FALSE(deliver(ntfyCh({{"token", "a\r\nX-Evil: 1"}}), alert()));
  EXPECT_FALSE(deliver(Channel{.Kind = "webhook", .Config = {{"url", rec.url()}, {"authHeader", "a\nb: c"}}}, alert()));
  EXPECT_TRUE(rec.received().empty());
}

TEST_F(Channels, SendReachesEveryChannelAndTheNotifierEndsItsIdleTasks) {
  HttpRecorder other;
  ASSERT_TRUE(editSettings(*app, R"({"notifications":{"channels":[
      {"id":"a","kind":"webhook","name":"A","enabled":true,"config":{"url":")" + rec.url() + R"(/a"}},
      {"id":"b","kind":"webhook","name":"B","enabled":true,"config":{"url":")" + other.url() + R"(/b"}}]}})"));
  for (int round = 0; round < 2; ++round) {  // the second sending finds the first one's tasks idle
    app->notify->Send(Notification{.Title = "t" + std::to_string(round)});
    // Send hands the work to tasks, so the test waits for the request. The recorders are not
    // cleared between rounds, so the expected total is 1 and then 2.
    EXPECT_EQ(rec.waitFor(round + 1).size(), round + 1u);
    EXPECT_EQ(other.waitFor(round + 1).size(), round + 1u);
  }
  EXPECT_EQ(Json::parse(other.received()[1].body)["title"].str(), "t1");
  // Replacing the notifier ends its waiting delivery tasks at once, not after their idle minute.
  std::atomic<bool> gone{false};
  // The assignment destroys the old notifier, which may wait for its tasks. Doing it on another
  // thread lets the test check the time taken, with a limit of 5 seconds against the minute of
  // idling.
  std::jthread replace([&] {
    app->notify = std::make_unique<Notifier>(eventServices(*app));
    gone = true;
  });
  EXPECT_TRUE(eventually([&] { return gone.load(); }, 5s));
}

TEST(ChannelPieces, MultipartBodyAndEncodedWords) {
  const std::string dir = makeTempDir("wv-multipart-");
  std::ofstream(dir + "/p.jpg", std::ios::binary) << kJpeg;
  // The second field holds a line break and the file holds NUL and boundary-like bytes; both must
  // come out of the parser unchanged. The fields keep their order and the file comes last, under
  // its base name without the folder.
  Multipart m = multipartBody({{"a", "1"}, {"b", "two\r\nlines"}}, "photo", dir + "/p.jpg", "image/jpeg");
  // The content type carries the boundary, so the parser needs it along with the body.
  auto parts = parseMultipart(m.contentType, m.body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].body, "two\r\nlines");
  EXPECT_EQ(parts[2].name, "photo");
  EXPECT_EQ(parts[2].filename, "p.jpg");
  EXPECT_EQ(parts[2].type, "image/jpeg");
  EXPECT_EQ(parts[2].body, kJpeg);
  // A file that does not open is left out, without an error.
  Multipart gone = multipartBody({{"a", "1"}}, "photo", dir + "/gone.jpg", "image/jpeg");
  EXPECT_EQ(parseMultipart(gone.contentType, gone.body).size(), 1u);
  std::filesystem::remove_all(dir);

  EXPECT_EQ(headerText("plain ASCII"), "plain ASCII");
  // A word has 12 characters of markers, which leaves 63 of 75 for base64, or 60 in whole groups
  // of four: 45 bytes. After 44 letters one byte is free, too little for the three of a euro sign.
  const std::string longText = std::string(44, 'a') + "€€";  // the first word ends before the euro sign
  std::string enc = headerText(longText);
  EXPECT_EQ(decodeWords(enc), longText);
  std::size_t start = 0;
  for (std::size_t sp; start < enc.size(); start = sp + 1) {
    sp = enc.find(' ', start);
    if (sp == std::string::npos) sp = enc.size();
    std::string word = enc.substr(start, sp - start);
    EXPECT_LE(word.size(), 75u);
    // Takes off the 10 characters in front and the 2 behind. Each word has to be valid base64 by
    // itself, because mail and header readers decode them one at a time.
    EXPECT_TRUE(base64Decode(word.substr(10, word.size() - 12)).has_value());
  }
  // The opposite edge: 45 letters fill the first word exactly, and the euro sign needs a second
  // one.
  EXPECT_EQ(decodeWords(headerText(std::string(45, 'a') + "€")), std::string(45, 'a') + "€");
}

TEST(ChannelPieces, ClearPasswordOnlyToLoopbackAddresses) {
  auto v4 = [](const char* ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  };
  auto v6 = [](const char* ip) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
  };
  sockaddr_in lo = v4("127.0.0.1"), lo2 = v4("127.8.9.10"), lan = v4("192.168.1.5"), pub = v4("8.8.8.8");
  sockaddr_in6 lo6 = v6("::1"), mapped = v6("::ffff:127.0.0.1"), mappedLan = v6("::ffff:10.0.0.1"), ula = v6("fd00::1");
  // Takes its argument by reference on purpose: the pointer then leads to the local variable
  // above, which outlives the table. A copy would be gone when the lambda returns.
  auto sa = [](const auto& a) { return reinterpret_cast<const sockaddr*>(&a); };
  struct Case {
    std::vector<const sockaddr*> addrs;
    bool ok;
  } cases[] = {
      {{sa(lo)}, true},        {{sa(lo2), sa(lo6)}, true}, {{sa(mapped)}, true},
      {{sa(lan)}, false},      {{sa(pub)}, false},         {{sa(lo), sa(lan)}, false},  // a name that also resolves outside
      {{sa(mappedLan)}, false}, {{sa(ula)}, false},         {{}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(clearPasswordAllowed(cases[i].addrs), cases[i].ok) << i;
}

// ---- E-mail against a real SMTP sink ----

constexpr const char* kPython = "/usr/bin/python3";

// Adds real SMTP servers to the channel fixture. SetUp makes a fresh certificate, sink() starts a
// server that writes what it accepts as numbered JSON files, mail() builds a channel that fits its
// account, and messages() reads the files back. Every test gets its own folder, removed at the
// end.
class Email : public Channels {
 protected:
  void SetUp() override {
    Channels::SetUp();
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does,
    // with `dir` empty.
    if (::access(kPython, X_OK) != 0 || std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-aiosmtpd is missing (scripts/setup installs it)";
    dir = makeTempDir("wv-smtp-");
    // A certificate for every loopback name the sinks use, made now.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
                            "-addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:" + ip465 + " -keyout " + dir +
                            "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The certificate is signed by itself, so no system store knows it; the notifier gets it as
    // its CA file.
    app->notify->http().caFile = dir + "/cert.pem";
  }
  void TearDown() override {
    // Lets go of the servers before the folder they write into is deleted.
    sinks.clear();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    Channels::TearDown();
  }

  // Starts a sink; gives the folder its messages land in.
  std::string sink(const std::string& mode, const std::string& host, int port) {
    // Mode and port together name the folder, so two sinks of one test keep their messages apart.
    const std::string out = dir + "/" + mode + std::to_string(port);
    std::filesystem::create_directories(out);
    sinks.push_back(std::make_unique<FakeProgram>(
        kPython, std::vector<std::string>{WV_SOURCE_DIR "/tests/fakes/smtp_sink/sink.py", "--host", host, "--port",
                                          std::to_string(port), "--mode", mode, "--cert", dir + "/cert.pem", "--key",
                                          dir + "/key.pem", "--out", out, "--user", "cam", "--password", "pa ss"}));
    EXPECT_EQ(sinks.back()->port("port"), port);
    return out;
  }
  std::vector<Json> messages(const std::string& out) {
    std::vector<Json> all;
    // Files are numbered from 1 and reading stops at the first missing number, so the result is in
    // order of arrival.
    for (int i = 1; std::filesystem::exists(out + "/" + std::to_string(i) + ".json"); ++i)
      all.push_back(Json::parse(readFile(out + "/" + std::to_string(i) + ".json")));
    return all;
  }
  Channel mail(const std::string& host, int port, std::map<std::string, std::string> extra = {}) {
    Channel ch{.Kind = "email",
               .Config = {{"host", host}, {"port", std::to_string(port)}, {"username", "cam"}, {"password", "pa ss"},
                          {"from", "Wardvale <cams@home.test>"}, {"to", "ann@home.test, bob@home.test"}}};
    // Overrides come last and win over the defaults, which is how a test sets a wrong password or
    // an empty user name.
    for (auto& [k, v] : extra) ch.Config[k] = v;
    return ch;
  }

  std::string dir;
  // Port 465 on a loopback address of its own, so parallel tests never meet there.
  std::string ip465 = [] {
    std::random_device rd;
    return "127." + std::to_string(1 + rd() % 250) + "." + std::to_string(rd() % 250) + "." + std::to_string(2 + rd() % 250);
  }();
  std::vector<std::unique_ptr<FakeProgram>> sinks;
};

TEST_F(Email, StartTLSWithPlainSignInMailsBothRecipients) {
  const int port = freeLoopbackPort();
  const std::string out = sink("starttls", "127.0.0.1", port);
  const int64_t ev = addEvent(true, false);
  Notification n = alert(ev);
  n.Title = "Person on Drive → Gate (Front)";
  // In SMTP a line with a single dot ends the message, so the sender must escape it. The expected
  // text below still has the dot and everything after it, with the line breaks turned into CR LF.
  n.Body = "08:00:00\n.\nafter a lone dot";
  auto st = deliver(mail("127.0.0.1", port), n);
  ASSERT_TRUE(st) << st.error().message();
  auto got = messages(out);
  ASSERT_EQ(got.size(), 1u);
  Json m = got[0];
  EXPECT_TRUE(m["tls"].boolean());
  EXPECT_EQ(m["auth"]["mechanism"].str(), "PLAIN");
  EXPECT_EQ(m["auth"]["login"].str(), "cam");
  // The envelope takes the bare address out of the configured sender, while the From header
  // checked below keeps the display name.
  EXPECT_EQ(m["mailFrom"].str(), "cams@home.test");
  EXPECT_EQ(m["rcptTos"].strings(), (std::vector<std::string>{"ann@home.test", "bob@home.test"}));
  EXPECT_EQ(m["from"].str(), "Wardvale <cams@home.test>");
  EXPECT_EQ(m["to"].str(), "ann@home.test, bob@home.test");  // as typed
  EXPECT_EQ(m["subject"].str(), n.Title);
  // The title is 32 bytes long and so fits one encoded word; a longer one would be split and this
  // exact match would fail.
  EXPECT_TRUE(m["raw"].str().find("Subject: =?UTF-8?B?" + base64Encode(n.Title) + "?=\r\n") != std::string::npos);
  auto parts = m["parts"].items();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["type"].str(), "text/plain");
  EXPECT_EQ(parts[0]["text"].str(), "08:00:00\r\n.\r\nafter a lone dot\r\n\r\nOpen: https://cams.example/#/events/" +
                                        std::to_string(ev));
  EXPECT_EQ(parts[1]["type"].str(), "image/jpeg");
  EXPECT_EQ(parts[1]["filename"].str(), "1.jpg");
  EXPECT_EQ(parts[1]["encoding"].str(), "base64");
  EXPECT_EQ(base64Decode(parts[1]["base64"].str()).value_or(""), kJpeg);
  // The attachment's base64 runs in lines of at most 76 characters.
  const std::string raw = m["raw"].str();
  std::size_t at = raw.find("Content-Disposition: attachment");
  // The blank line ends the part's headers, and the 4 steps over it to the first line of data. The
  // 20 picture bytes make 28 base64 characters, so that line holds all of them.
  std::size_t line = raw.find("\r\n\r\n", at) + 4;
  EXPECT_EQ(raw.substr(line, raw.find("\r\n", line) - line), base64Encode(kJpeg).substr(0, 76));

  // Without a public address the text ends with the body.
  ASSERT_TRUE(editSettings(*app, R"({"publicUrl":""})"));
  ASSERT_TRUE(deliver(mail("127.0.0.1", port), alert()));
  got = messages(out);
  ASSERT_EQ(got.size(), 2u);
  // This alert has neither an event nor a link, so no "Open:" line follows.
  EXPECT_EQ(got[1]["parts"][0]["text"].str(), "08:00:00 · Drive");

  // A wrong password is the sink's refusal.
  EXPECT_FALSE(deliver(mail("127.0.0.1", port, {{"password", "wrong"}}), alert()));
  // Still the two messages from before: the failed sign-in left nothing behind.
  EXPECT_EQ(messages(out).size(), 2u);
}

TEST_F(Email, ImplicitTLSOn465KeepsGoingPastARefusedRecipient) {
  // Ports below 1024 are normally reserved for root, and the test needs the real number: the
  // channel's config has no TLS setting, so the port is what tells this case from STARTTLS.
  if (::geteuid() != 0) GTEST_SKIP() << "port 465 needs root";
  const std::string out = sink("implicit", ip465, 465);
  auto st = deliver(mail(ip465, 465, {{"to", "nobody@home.test, ann@home.test"}}), alert());
  ASSERT_TRUE(st) << st.error().message();
  auto got = messages(out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["tls"].boolean());
  EXPECT_EQ(got[0]["auth"]["mechanism"].str(), "PLAIN");
  // The envelope holds just the recipient the server accepted, while the To header keeps both as
  // typed. One accepted recipient is enough for the delivery to count as done.
  EXPECT_EQ(got[0]["rcptTos"].strings(), std::vector<std::string>{"ann@home.test"});
  EXPECT_EQ(got[0]["to"].str(), "nobody@home.test, ann@home.test");
  // Every recipient refused: nothing to send, and the delivery says so.
  EXPECT_FALSE(deliver(mail(ip465, 465, {{"to", "nobody@home.test"}}), alert()));
  EXPECT_EQ(messages(out).size(), 1u);
}

TEST_F(Email, SignInIsNeverSkippedAndBadAddressesNeverDial) {
  const int port = freeLoopbackPort();
  const std::string out = sink("noauth", "127.0.0.1", port);
  // The channel has a user name, but this server offers no way to sign in. The delivery must fail
  // rather than go on without signing in.
  auto st = deliver(mail("127.0.0.1", port), alert());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("offers no sign-in"), std::string::npos) << st.error().message();
  // Without a user name the same server takes the message.
  ASSERT_TRUE(deliver(mail("127.0.0.1", port, {{"username", ""}, {"password", ""}}), alert()));
  auto got = messages(out);
  ASSERT_EQ(got.size(), 1u);
  // Null means that no sign-in took place, in line with the empty user name.
  EXPECT_TRUE(got[0]["auth"].isNull());
  EXPECT_EQ(got[0]["mailFrom"].str(), "cams@home.test");

  // Control characters in the sender or the recipients fail before anything is dialled.
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"from", "a@b.test\r\nBcc: evil@x.test"}, {"to", "ann@home.test\nBcc: evil@x.test"}, {"to", "a@b.test\x01"}}) {
    auto bad = deliver(mail("127.0.0.1", port, {{key, value}}), alert());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "the sender and recipient can't hold line breaks");
  }
  EXPECT_EQ(messages(out).size(), 1u);

}

// An IPv6 address literal, with or without brackets, is dialled as it is: the mapped form of 127.0.0.1
// reaches a sink on 127.0.0.1, and a closed port on ::1 is a refused connection.
TEST_F(Email, IPv6LiteralHostsAreDialled) {
  const int port = freeLoopbackPort();
  const std::string out = sink("plain", "127.0.0.1", port);
  // Both spellings must reach the same server, so the brackets are taken off before the address is
  // used.
  for (std::string host : {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]"}) {
    auto st = deliver(mail(host, port), alert());
    ASSERT_TRUE(st) << host << ": " << st.error().message();
  }
  auto got = messages(out);
  // One message for each spelling of the host.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["auth"]["login"].str(), "cam");  // a loopback peer may have the password in the clear

  // Nothing is started on this port, so the connection is refused.
  const int closed = freeLoopbackPort();
  auto v6 = deliver(mail("::1", closed), alert());
  ASSERT_FALSE(v6);
  const std::string why = v6.error().message();
  // The host was given without brackets, but the message adds them; otherwise the port would run
  // into the address.
  EXPECT_TRUE(why.starts_with("mail to [::1]:" + std::to_string(closed) + ": ")) << why;
  EXPECT_NE(why.find("connect"), std::string::npos) << why;
}

}  // namespace
}  // namespace wv
