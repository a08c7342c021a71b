// Signed clip links and the clip route, through the real router on a real App: every fault of a link
// answered alike, the expiry at its second, the MP3 copy made once however many ask (and the WAV, with
// nothing half-written left, when ffmpeg fails), ranges, and the base address smart speakers are given.
#include "smarthome/cliplink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/fake_registry.h"
#include "route_fixture.h"
#include "smarthome/voice.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// Twenty lower-case hex digits, the form a clip id must have; it is also the name of the clip's
// file without its extension.
constexpr const char* kID = "0123456789abcdef0123";

// The ffmpeg script adds one line to its runs file at each start, so this counts the runs. A file
// that does not exist yet must read as empty text, since several tests expect 0 before the script
// has run at all.
std::size_t lineCount(const std::string& path) {
  const std::string t = readFile(path);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

TEST(ClipSig, KnownAnswerAndFormat) {
  // HMAC-SHA-256 of "<id>|<exp>" under the key's text, as openssl dgst -hmac computes it.
  EXPECT_EQ(clipSig("000102030405060708090a0b0c0d0e0f1011121314151617", kID, 1780000300),
            "ab9c6105cecf1ac9c663ffae37fc1521");
  // One second more on the expiry gives a different signature, so a link's expiry cannot be
  // changed without signing it again.
  EXPECT_NE(clipSig("000102030405060708090a0b0c0d0e0f1011121314151617", kID, 1780000301),
            "ab9c6105cecf1ac9c663ffae37fc1521");
}

// Sets up a real App with one WAV clip on disk, a clock the test moves by hand, and a script in
// place of ffmpeg that records what it was asked to do. The tests sign links with the App's own
// key and fetch them through the router.
class ClipRoute : public RouteFixture {
 protected:
  void SetUp() override {
    // The clock, the script and its path in cfg must be in place before RouteFixture::SetUp, which
    // makes the App.
    timeSource = &time;
    bin = makeTempDir("cliplink-bin");
    ffmpeg = bin + "/ffmpeg";
    runs = bin + "/runs";
    // By default the script hands its arguments on to the real ffmpeg, found on the PATH, so
    // conversions in most of these tests are genuine.
    useFFmpeg("exec ffmpeg \"$@\"\n");
    cfg.FFmpeg = ffmpeg;
    RouteFixture::SetUp();
    clips = cfg.DataDir + "/voice/clips";
    std::filesystem::create_directories(clips);
    // Half a second of a rising tone at 22,050 Hz, as synthesis leaves clips.
    std::string pcm;
    for (int i = 0; i < 11025; ++i) {
      // The value climbs by 37 a sample and wraps at 20,000, so it stays between -10000 and 9999,
      // within 16 bits. Sample 541 reaches 20017, which wraps to 17 and is stored as -9983.
      const auto v = static_cast<int16_t>((i * 37) % 20000 - 10000);
      // WAV samples are little-endian, so the low byte goes first: -10000 is 0xD8F0 and is written
      // as F0, D8.
      pcm += static_cast<char>(v & 0xff);
      pcm += static_cast<char>((v >> 8) & 0xff);
    }
    wav = wavPCM16(pcm, 22050, 1);
    // The temporary stream closes at the end of this statement, so the whole clip is on disk
    // before a test asks for it.
    std::ofstream(clips + "/" + kID + ".wav", std::ios::binary) << wav;
  }
  void TearDown() override {
    // The App goes first, while the script it may run still exists.
    RouteFixture::TearDown();
    std::filesystem::remove_all(bin);
  }

  // The ffmpeg the App runs: a script that records its arguments, counts its runs, then runs body.
  void useFFmpeg(const std::string& body) { writeArgsScript(ffmpeg, "echo run >> \"" + runs + "\"\n" + body); }

  int64_t now() const { return time.wallMs() / 1000; }
  // The signature covers the id and the expiry but not the file name. Taking the id separately
  // lets a test sign a malformed one correctly, so that a refusal comes from the id's form and not
  // from a wrong signature.
  std::string link(std::string_view file, int64_t exp, std::string_view id = kID) const {
    return "/api/voice/clip/" + std::string(file) + "?exp=" + std::to_string(exp) +
           "&sig=" + clipSig(app->voice->key(), id, exp);
  }
  // A request from someone holding no session, as players are.
  Got fetch(const std::string& target, Headers h = {}) {
    // Unlike call, which defaults to an admin and sends an Authorization header, this clears the
    // caller and sends just the headers given.
    who.reset();
    Request req("GET", target, std::move(h));
    Response res;
    router->serve(req, res);
    return {res.status(), res.body(), res.headers()};
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(clips + "/" + name); }

  FakeTime time;
  std::string bin, ffmpeg, runs, clips, wav;
};

TEST_F(ClipRoute, EveryFaultOfALinkIsOne403) {
  const int64_t t = now();
  const std::string id(kID), sig = clipSig(app->voice->key(), kID, t);
  const std::string upper = "0123456789ABCDEF0123";
  std::string sigUpper = sig;
  for (char& c : sigUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string refused = R"({"error":"this link has expired"})";
  // Each target differs from a good link in one respect. The rows with an odd id carry a signature
  // made for that same id, and the rows with an odd extension carry a valid one for the real id.
  const struct {
    const char* what;
    std::string target;
  } rows[] = {
      {"capital hex digits", link(upper + ".wav", t, upper)},
      {"19 digits", link(id.substr(1) + ".wav", t, id.substr(1))},
      {"21 digits", link(id + "0.wav", t, id + "0")},
      {"capital extension", link(id + ".WAV", t)},
      {"another extension", link(id + ".ogg", t)},
      {"no extension", link(id, t)},
      {"a second dot", link(id + ".x.wav", t, id + ".x")},
      {"no sig", "/api/voice/clip/" + id + ".wav?exp=" + std::to_string(t)},
      {"sig of 31 digits", "/api/voice/clip/" + id + ".wav?exp=" + std::to_string(t) + "&sig=" + sig.substr(0, 31)},
      {"sig in capitals", "/api/voice/clip/" + id + ".wav?exp=" + std::to_string(t) + "&sig=" + sigUpper},
      {"sig of another expiry", "/api/voice/clip/" + id + ".wav?exp=" + std::to_string(t + 1) + "&sig=" + sig},
      {"malformed exp", "/api/voice/clip/" + id + ".wav?exp=" + std::to_string(t) + "x&sig=" + sig},
      {"passed a second ago", link(id + ".wav", t - 1)},
  };
  for (const auto& row : rows) {
    const Got got = fetch(row.target);
    EXPECT_EQ(got.status, 403) << row.what;
    EXPECT_EQ(got.body, refused + "\n") << row.what;
  }

  // The expiry's own second is still inside the link's life; the next one is not.
  const std::string good = link(id + ".wav", t);
  // The route compares whole seconds. The fake clock starts on a full second, so 999 ms later it
  // is still second t and the link works; one more millisecond makes it t + 1.
  time.advance(999);
  EXPECT_EQ(fetch(good).status, 200);
  time.advance(1);
  EXPECT_EQ(fetch(good).status, 403);
  // Neither the refused links nor the WAV served as it stands started ffmpeg.
  EXPECT_EQ(lineCount(runs), 0u);
}

TEST_F(ClipRoute, LinkServesTheWAVWholeAndASweptClipIsGone) {
  const std::string made = app->voice->clipLink(Clip{.ID = kID}, "wav", kClipLinkCamera);
  std::smatch m;
  // The match must cover the whole link, with the id and the expiry as its groups. These groups
  // point into made, which therefore has to stay unchanged while m is in use.
  ASSERT_TRUE(
      std::regex_match(made, m, std::regex(R"(/api/voice/clip/([0-9a-f]{20})\.wav\?exp=(\d+)&sig=[0-9a-f]{32})")))
      << made;
  EXPECT_EQ(m[1], kID);
  // A link made for a camera lasts 300 seconds.
  EXPECT_EQ(std::stoll(m[2]), now() + 300);

  const Got got = fetch(made);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.get("Content-Type"), "audio/wav");
  EXPECT_EQ(got.headers.get("Cache-Control"), "private, max-age=600");
  EXPECT_FALSE(got.headers.get("Last-Modified").empty());
  EXPECT_EQ(got.body, wav);

  // The link is still in date and rightly signed, so once the clip is gone the answer is 404 and
  // not the 403 of a bad link.
  std::filesystem::remove(clips + "/" + kID + ".wav");
  const Got gone = fetch(made);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"no such speech\"}\n");
  // Asking for the MP3 of a missing clip also ends in 404, before ffmpeg is started.
  const Got goneMP3 = fetch(link(std::string(kID) + ".mp3", now()));
  EXPECT_EQ(goneMP3.status, 404);
  EXPECT_EQ(lineCount(runs), 0u);
}

TEST_F(ClipRoute, AWAVLinkAskedAsMP3GetsOneCopyMadeOnce) {
  const std::string made = app->voice->clipLink(Clip{.ID = kID}, "wav", kClipLinkShared);
  // Changing the extension leaves the signature valid, because it was made from the id and the
  // expiry alone.
  std::string asMP3 = made;
  asMP3.replace(asMP3.find(".wav"), 4, ".mp3");

  const Got got = fetch(asMP3);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(got.headers.get("Cache-Control"), "private, max-age=600");
  EXPECT_EQ(got.body, readFile(clips + "/" + kID + ".mp3"));
  EXPECT_GT(got.body.size(), 100u);
  EXPECT_FALSE(exists(std::string(kID) + ".mp3.part.mp3"));
  // The conversion writes to a name of its own, so an unfinished file is not taken for the
  // finished copy. That name still ends in .mp3 because no format is given in the arguments and
  // ffmpeg goes by the extension.
  const std::string in = clips + "/" + kID + ".wav", out = clips + "/" + kID + ".mp3.part.mp3";
  EXPECT_EQ(readFile(ffmpeg + ".args"), "-hide_banner\n-loglevel\nerror\n-nostdin\n-y\n-i\n" + in +
                                            "\n-ac\n1\n-ar\n44100\n-b:a\n96k\n" + out + "\n");

  // The copy is kept: the next request serves it without running ffmpeg again.
  const Got again = fetch(asMP3);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, got.body);
  EXPECT_EQ(lineCount(runs), 1u);
}

TEST_F(ClipRoute, FailingFFmpegGivesTheWAVAndLeavesNoPartialFile) {
  // It writes part of its output, then fails.
  useFFmpeg("for last; do :; done\nprintf 'ID3half' > \"$last\"\necho 'broken input' >&2\nexit 1\n");
  // Capturing starts before the request, so the line logged during it is caught.
  LogCapture log;
  const Got got = fetch(link(std::string(kID) + ".mp3", now()));
  EXPECT_EQ(got.status, 200);
  // The address says .mp3, but the body is the original WAV, so the type must follow what is sent.
  EXPECT_EQ(got.headers.get("Content-Type"), "audio/wav");
  EXPECT_EQ(got.body, wav);
  EXPECT_FALSE(exists(std::string(kID) + ".mp3.part.mp3"));
  EXPECT_FALSE(exists(std::string(kID) + ".mp3"));
  EXPECT_EQ(lineCount(runs), 1u);
  bool logged = false;
  // The middle of the line carries the reason for the failure, which may vary, so just the start
  // and the end are compared.
  for (const std::string& l : log.lines())
    logged = logged || (l.starts_with("voice: mp3: ") && l.ends_with(" (sending the WAV)"));
  EXPECT_TRUE(logged);
}

TEST_F(ClipRoute, ConcurrentMP3RequestsShareOneConversion) {
  // The conversion holds until the test opens the gate, so every request arrives while it runs.
  const std::string gate = bin + "/gate";
  // The script records its run before it reaches this loop, so the count rises as soon as a
  // conversion starts, even while the gate is shut.
  useFFmpeg("while [ ! -e \"" + gate + "\" ]; do sleep 0.01; done\nexec ffmpeg \"$@\"\n");
  const std::string target = link(std::string(kID) + ".mp3", now() + 60);
  // The caller is cleared once, before the threads start. They do not use fetch, because it writes
  // to who, which the threads share.
  who.reset();
  constexpr int kRequests = 4;
  // The vector has its full size from the start, and each thread writes to its own slot, so no
  // lock is needed.
  std::vector<Got> got(kRequests);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      Request req("GET", target);
      Response res;
      router->serve(req, res);
      got[i] = {res.status(), res.body(), res.headers()};
    });
  ASSERT_TRUE(eventually([&] { return lineCount(runs) >= 1; }, 20s));
  // A second conversion, if any request started one, would show up here.
  EXPECT_FALSE(eventually([&] { return lineCount(runs) >= 2; }, 1s));
  // Creating the file opens the gate, and the waiting conversion goes on to the real ffmpeg.
  std::ofstream(gate).put('\n');
  // Destroying the threads joins them, so all the answers are in got before they are read.
  threads.clear();

  const std::string copy = readFile(clips + "/" + kID + ".mp3");
  ASSERT_GT(copy.size(), 100u);
  for (const Got& g : got) {
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.headers.get("Content-Type"), "audio/mpeg");
    EXPECT_EQ(g.body, copy);
  }
  EXPECT_EQ(lineCount(runs), 1u);
  EXPECT_FALSE(exists(std::string(kID) + ".mp3.part.mp3"));
}

TEST_F(ClipRoute, RangesAndConditionalRequests) {
  const std::string target = link(std::string(kID) + ".wav", now());
  Headers range;
  // Both ends of a byte range are included, so 4-11 is 8 bytes, the same as substr(4, 8).
  range.set("Range", "bytes=4-11");
  const Got part = fetch(target, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, wav.substr(4, 8));
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 4-11/" + std::to_string(wav.size()));
  EXPECT_EQ(part.headers.get("Content-Type"), "audio/wav");

  const Got whole = fetch(target);
  Headers since;
  // Sending back the date the server itself gave means the file has not changed since, so the
  // answer is 304 with no need to send the clip again.
  since.set("If-Modified-Since", whole.headers.get("Last-Modified"));
  EXPECT_EQ(fetch(target, since).status, 304);
}

// The address smart speakers fetch clips from: the first of the setting, the home address, the public
// host, this machine's outbound address and loopback.
TEST(LanBase, FirstMatchWins) {
  const std::string dir = makeTempDir("lanbase");
  auto db = OpenDB(dir);
  ASSERT_TRUE(db);
  FakeRegistry reg;
  TaskGroup tasks;
  FakeTime time;
  // The second row shows closing slashes being removed. In the third, the home address has no
  // scheme and is passed over, so the public host is used, with http and the manager's port added.
  const struct {
    std::string speakerURL, homeURL, publicHost, outbound, want;
  } rows[] = {
      {"http://speaker.lan:9000", "http://home.lan:8600/", "pub.example", "192.168.1.20", "http://speaker.lan:9000"},
      {"", "https://home.lan:8600//", "pub.example", "192.168.1.20", "https://home.lan:8600"},
      {"", "home.lan:8600", "pub.example", "192.168.1.20", "http://pub.example:8700"},
      {"", "", "", "192.168.1.20", "http://192.168.1.20:8700"},
      {"", "", "", "", "http://127.0.0.1:8700"},
  };
  for (const auto& row : rows) {
    Settings s = defaultSettings();
    s.Access.HomeURL = row.homeURL;
    reg.set(s);
    // The speaker address is stored before the manager is made, and each row has a manager of its
    // own because the public host is handed over at construction.
    ASSERT_TRUE((*db)->PutDoc("voice", "settings", VoiceCfg{.SpeakerURL = row.speakerURL}));
    VoiceManager voice(VoiceServices{.reg = reg,
                                     .tasks = tasks,
                                     .time = time,
                                     .db = db->get(),
                                     .dataDir = dir,
                                     .port = 8700,
                                     .publicHost = row.publicHost,
                                     .outboundIP = [&] { return row.outbound; }});
    EXPECT_EQ(voice.lanBase(), row.want) << row.homeURL << " " << row.publicHost;
  }
  // Background work stops before the database closes, and the directory that holds the database
  // goes last.
  tasks.stop();
  db->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wv
