// The looking-back API on a real database: recordings, events and media files seeded per test (a small
// MP4 and JPEG made by ffmpeg once), behind the real guard and sessions; the media work is stood in for.
#include "streams/recordings_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/wire_streams.h"
#include "app_fixture.h"
#include "json_value.h"
#include "net/http.h"
#include "core/router.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"
#include "base/process.h"
#include "base/clock.h"
#include "core/camera.h"
#include "core/sessions.h"
#include "core/users.h"
#include "events/events.h"
#include "events/notify.h"
#include "motion/learn.h"
#include "app/wire_events.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

// Takes every sample except those labelled "refuse", recording them.
class RecordingLearner : public Learner {
 public:
  // Keeps only a reference, so the samples land in the same log as the media calls and a test can
  // check them together.
  explicit RecordingLearner(CallLog& calls) : calls_(calls) {}
  Status AddSample(const Event& ev, std::string_view label, std::string_view source) override {
    // Logged before the refusal below, so a refused sample leaves an entry too. The entry for
    // event 7 labelled "Our Cat" by the owner reads "sample 7 Our Cat owner".
    calls_.add("sample " + std::to_string(ev.ID) + " " + std::string(label) + " " + std::string(source));
    // Gives a test a way to make the learner fail: the text returned here is the one the label
    // route is expected to pass on with a 400.
    if (label == "refuse") return fail("event has no picture");
    return {};
  }

 private:
  CallLog& calls_;
};

// Sends requests straight into a real Router, with no network between. Users, sessions, rows and
// files are real; the media functions are replaced by lambdas that write their arguments to calls
// and give fixed answers. The lambdas read clipName and onDemand at the time of the call, so a
// test may change either between two requests.
class RecApi : public AppFixture {
 protected:
  // Runs once for the whole suite, because starting ffmpeg for each test would be slow. The bytes
  // are kept in static strings and written out again wherever a test needs a file.
  static void SetUpTestSuite() {
    sampleDir = makeTempDir("wv-recapi-sample");
    ASSERT_FALSE(sampleDir.empty());
    auto make = [](std::vector<std::string> args) {
      ChildSpec spec;
      spec.program = "ffmpeg";
      // The input is ffmpeg's own generated test picture, so no sample file is needed. The
      // caller's arguments are appended after the input, which makes them output options.
      spec.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"};
      spec.args.insert(spec.args.end(), args.begin(), args.end());
      auto r = runChild(Ctx(), spec);
      // A failed ASSERT inside a lambda leaves only the lambda, so the set-up goes on after a
      // failed ffmpeg run; the size checks further down are what end it.
      ASSERT_TRUE(r && r->ok()) << (r ? r->errTail : r.error().message());
    };
    // Two seconds at 10 frames a second make 20 frames, written as a fragmented MP4 whose header
    // comes first.
    make({"-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-movflags",
          "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", sampleDir + "/seg.mp4"});
    make({"-frames:v", "1", sampleDir + "/pic.jpg"});
    mp4 = readFile(sampleDir + "/seg.mp4");
    jpeg = readFile(sampleDir + "/pic.jpg");
    // The range tests cut out bytes 100 to 299 and the last 10, so the sample must be comfortably
    // longer than that.
    ASSERT_GT(mp4.size(), 1000u);
    ASSERT_GT(jpeg.size(), 100u);
  }
  static void TearDownTestSuite() { fs::remove_all(sampleDir); }

  // The order matters: the base opens the application first, the users must exist before their
  // sessions are made, and the routes come last, once the media functions are all in place.
  void SetUp() override {
    AppFixture::SetUp();
    app->learn = std::make_unique<RecordingLearner>(calls);
    for (const char* id : {"front", "garage"}) {
      Camera c;
      c.ID = id;
      c.Name = id;
      c.Enabled = true;
      c.MainURL = std::string("rtsp://127.0.0.1:1/") + id;
      // Chosen to differ from the 5 s and 10 s used for a deleted camera, so that the clip times
      // in EventMediaFiles show which of the two was applied.
      c.Record.PreSec = 3;
      c.Record.PostSec = 4;
      ASSERT_TRUE(app->SaveCamera(c));
    }
    // An admin with an empty camera list, who sees both cameras in the tests below.
    admin = user("a00000000001", "ann", "admin", {});
    viewer = user("v00000000001", "vic", "viewer", {"GARAGE"});  // compared without regard to case
    // An admin who does have a camera list: under a wall-screen session the list holds, and
    // "front" is then out of reach in spite of the role.
    wallAdmin = user("k00000000001", "kay", "admin", {"garage"});
    adminTok = token(admin, "web");
    viewerTok = token(viewer, "web");
    kioskTok = token(wallAdmin, "kiosk");
    mcpTok = token(admin, "mcp");

    // The media folder is the application's; which segments have playback copies, the media code's own.
    App& a = *app;
    RecordingsMedia m;
    // Left as the real function, so whether a playback copy is ready depends on files in the views
    // folder, which SegmentAtAMoment writes itself.
    m.viewReady = recordingsMedia(a)->viewReady;
    m.frame = [this](const Ctx&, std::string_view cam, int64_t at, int w) -> Result<std::string> {
      calls.add("frame " + std::string(cam) + " " + std::to_string(at) + " " + std::to_string(w));
      // A request without "at" arrives here as 0, which lets a test reach the "no footage" answer.
      if (at == 0) return fail("no footage for that moment");
      return jpeg;
    };
    // Writes a real file into the exports folder, because the clip routes go on to serve it by the
    // name returned here.
    m.exportClip = [this](const Ctx&, std::string_view cam, std::string_view stream, int64_t s,
                          int64_t e) -> Result<std::string> {
      calls.add("clip " + std::string(cam) + " " + std::string(stream) + " " + std::to_string(s) + " " +
                std::to_string(e));
      // Refuses an empty, backward or over-long span, after the call has been logged. From 1000 to
      // 1000 is refused, yet its "clip" entry is still there for the test to find.
      if (e - s > 6 * kHour || e <= s) return fail("pick a clip between 1 second and 6 hours long");
      putFile(app->mediaPath({"exports"}), clipName, mp4);
      return clipName;
    };
    // Gives a name but makes no file, so only the answer to the export request can be checked, not
    // a download.
    m.timelapse = [this](const Ctx&, std::string_view cam, int64_t s, int64_t e, int f) -> Result<std::string> {
      calls.add("timelapse " + std::string(cam) + " " + std::to_string(s) + " " + std::to_string(e) + " " +
                std::to_string(f));
      return std::string("front-timelapse-x.mp4");
    };
    // std::to_string writes a double with six decimals, so a start of 2.5 s is logged as
    // "2.500000".
    m.compat = [this](Response& res, Request&, const std::string& path, double ss) {
      calls.add("compat " + path + " " + std::to_string(ss));
      res.write("compat");
    };
    // q is logged as the route passes it on, after the route has settled it from the query or the
    // setting.
    m.eventVideo = [this](Response& res, Request&, const Event& ev, std::string_view q) {
      calls.add("video " + std::to_string(ev.ID) + " " + std::string(q));
      res.write("video");
    };
    // onDemand starts empty, which stands for "no picture could be made"; a test sets it to a path
    // below the media folder to have one served.
    m.pictureOnDemand = [this](const Ctx&, const Event& ev) {
      calls.add("picture " + std::to_string(ev.ID));
      return onDemand;
    };
    // Must build the same names as the files SegmentAtAMoment puts there, such as
    // views/front-2-fast.mp4, or no copy would be found ready.
    m.recViewPath = [this](std::string_view cam, int64_t, int64_t id, std::string_view q) {
      return app->mediaPath({"views"}) + "/" + std::string(cam) + "-" + std::to_string(id) + "-" + std::string(q) +
             ".mp4";
    };
    router = std::make_unique<Router>(app->host());
    // m is moved into a shared const object, so the functions cannot be swapped after this point;
    // a test changes their behaviour through the fixture's fields.
    routesRecordings(*router, *a.streamsServices, std::make_shared<const RecordingsMedia>(std::move(m)), eventServices(a),
                     a.host());
  }
  void TearDown() override {
    // The routes were built on the application's services, so the router goes before the base
    // takes the application down.
    router.reset();
    AppFixture::TearDown();
  }

  // Stores the user as well as returning it, since requests are answered for the stored account
  // while the tests use the returned copy to make sessions.
  User user(std::string id, std::string name, std::string role, std::vector<std::string> cams) {
    User u;
    u.ID = std::move(id);
    u.Username = std::move(name);
    u.Role = std::move(role);
    u.Cameras = std::move(cams);
    EXPECT_TRUE(app->db().PutDoc("user", u.ID, UserDoc{u}));
    return u;
  }
  std::string token(const User& u, const char* kind) {
    // Only an assistant key carries a permission here, "read". Wrapping the literal in std::string
    // makes this compare the text and not two pointers.
    auto raw = NewSessionPerm(app->host(), u, kind, "test", 0, kind == std::string("mcp") ? "read" : "");
    EXPECT_TRUE(raw) << raw.error().message();
    // On failure the test is already marked failed, and the empty token makes later calls go out
    // without a credential.
    return raw.value_or("");
  }
  // Replaces a file of the same name. Binary mode keeps the bytes exact, which the range and
  // length checks rely on.
  static void putFile(const std::string& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  }

  // Adds a recording row and returns its id. Without a path it also writes the sample to a file
  // named after stream and start, such as front/main-1000.mp4; with a path it writes nothing,
  // which is how a test gets a row whose file is missing or is a link.
  int64_t addRec(const std::string& cam, const std::string& stream, int64_t start, int64_t end,
                 std::string path = "") {
    if (path.empty()) {
      // Camera, stream and start make up the name, so two rows that share all three would share
      // one file.
      path = app->mediaPath({"recordings"}) + "/" + cam + "/" + stream + "-" + std::to_string(start) + ".mp4";
      putFile(fs::path(path).parent_path(), fs::path(path).filename(), mp4);
    }
    auto r = app->db().execResult("INSERT INTO recordings(camera,stream,start,end,path,size) VALUES(?,?,?,?,?,?)", cam,
                                  stream, start, end, path, static_cast<int64_t>(mp4.size()));
    EXPECT_TRUE(r) << r.error().message();
    // 0 is never the id of an inserted row here, as SQLite starts numbering at 1, so a failed
    // insert cannot be mistaken for a recording.
    return r ? r->lastInsertId : 0;
  }
  // Adds a motion event and returns its id, or 0 on failure. An end of 0 means the event is still
  // going on; snapshot and gif are paths below the media folder and are not checked here.
  int64_t addEvent(const std::string& cam, int64_t start, int64_t end, std::string verdict = "",
                   std::string sublabel = "", std::string snapshot = "", std::string gif = "") {
    auto r = app->db().execResult(
        "INSERT INTO events(camera,kind,label,sublabel,start,end,verdict,snapshot,gif) VALUES(?,'motion','motion',?,?,?,?,?,?)",
        cam, sublabel, start, end, verdict, snapshot, gif);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }

  struct Got {
    int status = 0;
    std::string body;
    Headers headers;
    // Parses the body anew on each call, so keep the result when reading several fields.
    Json json() const { return Json::parse(body); }
  };
  // An empty tok sends no Authorization header at all, which is how the signed links and the "t"
  // query parameter are tried on their own.
  Got call(const std::string& method, const std::string& target, const std::string& tok, std::string body = {},
           Headers h = {}) {
    if (!tok.empty()) h.set("Authorization", "Bearer " + tok);
    Request req(method, target, std::move(h), std::move(body));
    Response res;
    router->serve(req, res);
    return {res.status(), res.body(), res.headers()};
  }
  Got get(const std::string& target, const std::string& tok, Headers h = {}) {
    return call("GET", target, tok, {}, std::move(h));
  }

  std::vector<int64_t> ids(const Json& list, const char* key = "id") {
    std::vector<int64_t> out;
    for (const auto& e : list.items()) out.push_back(e[key].integer());
    return out;
  }

  // Shared by the tests of the suite and filled once before the first of them, so no test may
  // change these.
  inline static std::string sampleDir, mp4, jpeg;
  CallLog calls;
  User admin, viewer, wallAdmin;
  std::string adminTok, viewerTok, kioskTok, mcpTok;
  // The name the clip function answers with and writes to. Tests compare it with replies, and one
  // sets a name unfit for a header.
  std::string clipName = "front-2026-12-15_10-00-00.mp4";
  std::string onDemand;
  std::unique_ptr<Router> router;
};

std::string errOf(const std::string& body) { return Json::parse(body)["error"].str(); }

TEST_F(RecApi, TimelineCoversTheLastDayByDefaultAndKeepsHiddenEvents) {
  const int64_t now = nowMs();
  // Begins and ends more than 24 hours ago, just outside the default span; only the query with an
  // explicit early start may return it.
  int64_t old = addRec("front", "main", now - 25 * kHour, now - 25 * kHour + kMin);
  int64_t recent = addRec("front", "main", now - 2 * kHour, now - 2 * kHour + kMin);
  int64_t sub = addRec("front", "sub", now - kHour, now - kHour + kMin);
  addRec("garage", "main", now - kHour, now - kHour + kMin);
  // "auto-false" is the judge's own verdict, which keeps an event out of the plain event list but
  // not off the timeline.
  int64_t hidden = addEvent("front", now - kHour, now - kHour + 5000, "auto-false");
  int64_t shown = addEvent("front", now - 3 * kHour, now - 3 * kHour + 5000);
  addEvent("front", now - 30 * kHour, now - 30 * kHour + 5000);

  auto got = get("/api/timeline?camera=front", adminTok);
  ASSERT_EQ(got.status, 200) << got.body;
  Json j = got.json();
  // Segments come oldest first and from both streams; the older one and the other camera's are
  // left out.
  EXPECT_EQ(ids(j["segments"]), (std::vector<int64_t>{recent, sub}));
  // Timeline events include false alarms; newest first.
  EXPECT_EQ(ids(j["events"]), (std::vector<int64_t>{hidden, shown}));

  // The event list leaves the false alarm out unless asked.
  EXPECT_EQ(ids(get("/api/events?cameras=front&after=" + std::to_string(now - 5 * kHour), adminTok).json()),
            (std::vector<int64_t>{shown}));
  EXPECT_EQ(ids(get("/api/events?cameras=front&hidden=1&after=" + std::to_string(now - 5 * kHour), adminTok).json()),
            (std::vector<int64_t>{hidden, shown}));

  // A span given explicitly, and a segment that began before it and reaches into it.
  auto span = get("/api/timeline?camera=front&from=" + std::to_string(now - 2 * kHour + 30 * kSec) +
                      "&to=" + std::to_string(now - kHour + 1),
                  adminTok)
                  .json();
  // The span starts 30 s into the first segment, which lasts 60 s, so half of it overlaps. The end
  // lies 1 ms past the start of the second, just enough to take it in.
  EXPECT_EQ(ids(span["segments"]), (std::vector<int64_t>{recent, sub}));
  EXPECT_EQ(span["segments"][0]["stream"], "main");

  // The smallest 64-bit time must work as a start: it means "from the beginning" and must not wrap
  // round in any arithmetic on the bounds.
  auto all = get("/api/timeline?camera=front&from=-9223372036854775808&to=" + std::to_string(now), adminTok).json();
  EXPECT_EQ(ids(all["segments"]), (std::vector<int64_t>{old, recent, sub}));

  auto none = get("/api/timeline?camera=garage&from=1&to=2", adminTok).json();
  // With nothing found the reply must still hold an empty array, so a client can loop over it
  // without a null check.
  EXPECT_TRUE(none["segments"].isArray() && none["segments"].size() == 0);
}

TEST_F(RecApi, CameraRestrictions) {
  const int64_t now = nowMs();
  // Both rows belong to "front", which the viewer's list does not contain, so each refusal
  // concerns something that does exist.
  int64_t rec = addRec("front", "main", now - kHour, now - kHour + kMin);
  int64_t ev = addEvent("front", now - kHour, now - kHour + 5000);
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/timeline?camera=front", "", 403, "no access"},
      {"GET", "/api/recordings/at?camera=front&at=1", "", 403, "no access"},
      {"GET", "/api/frame?camera=front&at=1", "", 403, "no access"},
      {"POST", "/api/export", R"({"camera":"front","start":1,"end":2})", 403, "no access"},
      {"GET", "/api/recordings/" + std::to_string(rec), "", 403, "no access"},
      {"GET", "/api/recordings/99999", "", 404, "not found"},
      {"GET", "/api/events/" + std::to_string(ev), "", 404, "event not found"},
      {"PATCH", "/api/events/" + std::to_string(ev), R"({"starred":true})", 404, "event not found"},
      {"POST", "/api/events/" + std::to_string(ev) + "/label", R"({"label":"cat"})", 404, "event not found"},
      {"GET", "/api/events/99999", "", 404, "event not found"},
      {"GET", "/api/events/" + std::to_string(ev) + "/snapshot.jpg", "", 404, "not found"},
      {"GET", "/api/timeline?camera=garage", "", 200, ""},
  };
  // A request that names a camera, or a recording, is refused with 403. A forbidden event is
  // answered just like a missing one, with 404 and the same text, so the viewer cannot tell from
  // the reply whether it exists.
  for (const auto& c : cases) {
    auto got = call(c.method, c.target, viewerTok, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target << ": " << got.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errOf(got.body), c.error) << c.target;
    }
  }
  // Nothing about the event changed.
  EXPECT_FALSE(GetEvent(eventServices(*app), ev)->Starred);
  // None of the media functions nor the learner was reached, so the refusal came before any work
  // was begun.
  EXPECT_EQ(calls.size(), 0u);
}

TEST_F(RecApi, SegmentAtAMoment) {
  // The rows below are laid out from here: main covers minutes 0 to 1 and 5 to 6, sub covers 0 to
  // 10 without a gap.
  const int64_t t = 1'700'000'000'000;
  int64_t a = addRec("front", "main", t, t + kMin);
  int64_t b = addRec("front", "main", t + 5 * kMin, t + 6 * kMin);  // after a gap
  int64_t s = addRec("front", "sub", t, t + 10 * kMin);
  putFile(app->mediaPath({"views"}), "front-" + std::to_string(b) + "-fast.mp4", "x");
  putFile(app->mediaPath({"views"}), "front-" + std::to_string(a) + "-fast.mp4", "");  // empty: not ready
  struct Case {
    std::string query;
    int status;
    int64_t id;
    bool ready;
  } cases[] = {
      {"at=" + std::to_string(t + 10 * kSec), 200, a, false},
      {"at=" + std::to_string(t + 2 * kMin), 200, b, true},  // in the gap: the next segment
      {"at=" + std::to_string(t + 2 * kMin) + "&stream=sub", 200, s, false},
      {"at=" + std::to_string(t + 7 * kMin), 200, s, false},  // main has nothing: any stream
      {"at=" + std::to_string(t + 11 * kMin), 404, 0, false},  // after the last segment
      {"at=-9223372036854775808", 200, a, false},               // the earliest time there is
  };
  // The main stream is preferred even when only sub covers the moment: at minute 2 the answer is
  // main's segment from minute 5. At minute 7 main has nothing left, so sub's is given. At minute
  // 11 both are over, which is a 404.
  for (const auto& c : cases) {
    auto got = get("/api/recordings/at?camera=front&" + c.query, adminTok);
    ASSERT_EQ(got.status, c.status) << c.query << ": " << got.body;
    Json j = got.json();
    // This reply carries only the error, so the fields checked below would be absent.
    if (c.status == 404) {
      EXPECT_EQ(j["error"], "no footage after that time");
      continue;
    }
    EXPECT_EQ(j["id"].integer(), c.id) << c.query;
    EXPECT_EQ(j["view"], "/api/recordings/" + std::to_string(c.id) + "/view.mp4");
    EXPECT_EQ(j["viewReady"].boolean(), c.ready) << c.query;
  }
}

TEST_F(RecApi, SegmentFileWithRangesAndConditions) {
  // The start of 1000 also fixes the file name, main-1000.mp4, which the compat checks below
  // expect.
  int64_t id = addRec("front", "main", 1000, 61000);
  const std::string n = std::to_string(id);

  auto whole = get("/api/recordings/" + n, adminTok);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, mp4);
  EXPECT_EQ(whole.headers.get("Content-Type"), "video/mp4");
  EXPECT_EQ(get("/api/recordings/" + n + ".mp4", adminTok).body, mp4);
  auto head = call("HEAD", "/api/recordings/" + n, adminTok);
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the length of the whole file while sending no body.
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(mp4.size()));
  EXPECT_TRUE(head.body.empty());

  Headers range;
  // Both ends of a byte range are included, so 100-299 is 200 bytes.
  range.set("Range", "bytes=100-299");
  auto part = get("/api/recordings/" + n, adminTok, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, mp4.substr(100, 200));
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 100-299/" + std::to_string(mp4.size()));

  Headers tail;
  // A range without a first number counts from the end: the last 10 bytes.
  tail.set("Range", "bytes=-10");
  EXPECT_EQ(get("/api/recordings/" + n, adminTok, tail).body, mp4.substr(mp4.size() - 10));
  Headers beyond;
  // The last valid position is size - 1, so a range starting at size holds nothing and must be
  // answered with 416.
  beyond.set("Range", "bytes=" + std::to_string(mp4.size()) + "-");
  EXPECT_EQ(get("/api/recordings/" + n, adminTok, beyond).status, 416);

  Headers cond;
  // The tag is taken from the first answer, so this holds as long as the file is unchanged between
  // the two requests.
  cond.set("If-None-Match", std::string(whole.headers.get("ETag")));
  auto same = get("/api/recordings/" + n, adminTok, cond);
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  Headers since;
  since.set("If-Modified-Since", std::string(whole.headers.get("Last-Modified")));
  EXPECT_EQ(get("/api/recordings/" + n, adminTok, since).status, 304);

  auto compat = get("/api/recordings/" + n + "?compat=1&ss=2.5", adminTok);
  EXPECT_EQ(compat.body, "compat");
  std::string path = app->mediaPath({"recordings"}) + "/front/main-1000.mp4";
  // The media code gets the file's full path and the start offset as a number; 2.5 shows up in the
  // log with six decimals.
  EXPECT_TRUE(calls.has("compat " + path + " 2.500000")) << calls.take().size();
  get("/api/recordings/" + n + "?compat=1&ss=nope", adminTok);
  // An offset that cannot be read counts as 0 and does not fail the request.
  EXPECT_TRUE(calls.has("compat " + path + " 0.000000"));

  // A row whose file is gone, and one whose file is a link, answer "not found".
  int64_t gone = addRec("front", "main", 2000, 3000, app->mediaPath({"recordings"}) + "/front/none.mp4");
  EXPECT_EQ(get("/api/recordings/" + std::to_string(gone), adminTok).status, 404);
  // The link's target exists and can be read, so the 404 below can only come from the file being a
  // link.
  fs::create_symlink("/etc/passwd", app->mediaPath({"recordings"}) + "/front/link.mp4");
  int64_t link = addRec("front", "main", 4000, 5000, app->mediaPath({"recordings"}) + "/front/link.mp4");
  EXPECT_EQ(get("/api/recordings/" + std::to_string(link), adminTok).status, 404);
}

TEST_F(RecApi, FrameFromTheRecordings) {
  auto got = get("/api/frame?camera=front&at=5000", adminTok);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, jpeg);
  EXPECT_EQ(got.headers.get("Content-Type"), "image/jpeg");
  // 86400 seconds is one day.
  EXPECT_EQ(got.headers.get("Cache-Control"), "public, max-age=86400");
  // No width was asked for, so 320 is the default; the next request shows that w replaces it.
  EXPECT_TRUE(calls.has("frame front 5000 320"));
  get("/api/frame?camera=front&at=5000&w=640", adminTok);
  EXPECT_TRUE(calls.has("frame front 5000 640"));
  // Without "at" the time is 0, which the frame function refuses; its text must reach the client
  // with a 404.
  auto none = get("/api/frame?camera=front", adminTok);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(errOf(none.body), "no footage for that moment");
}

TEST_F(RecApi, EventListForARestrictedUser) {
  for (int i = 0; i < 3; ++i) addEvent("front", 1000 + i, 2000);
  std::vector<int64_t> garage;
  // Each new id goes to the front, so the vector runs newest first, in the order the API is
  // expected to use.
  for (int i = 0; i < 120; ++i) garage.insert(garage.begin(), addEvent("garage", 5000 + i, 6000));
  // The starts run from 5000 to 5119, so these are the events from 5119 down to 5020.
  const std::vector<int64_t> newest100(garage.begin(), garage.begin() + 100);

  struct Case {
    std::string query;
    std::string tok;
    std::size_t count;
  } cases[] = {
      {"cameras=front", viewerTok, 0},           // only a forbidden camera: nothing, not everything
      {"cameras=front,garage", viewerTok, 100},  // the forbidden one is dropped
      {"", viewerTok, 100},                      // the user's own list
      {"cameras=front", adminTok, 3},
      {"cameras=front,", adminTok, 3},  // an empty piece is kept and matches nothing
      {"limit=0", adminTok, 100},
      {"limit=1000", adminTok, 100},
      {"limit=500", adminTok, 123},
      {"limit=5&offset=2", adminTok, 5},
      {"limit=x", adminTok, 100},
  };
  // A limit of 0, 1000 or plain text falls back to 100, while 500 is accepted and returns all 123
  // events, 120 of garage and 3 of front.
  for (const auto& c : cases) {
    auto got = get("/api/events?" + c.query, c.tok);
    ASSERT_EQ(got.status, 200) << c.query << ": " << got.body;
    Json j = got.json();
    ASSERT_TRUE(j.isArray()) << got.body;
    EXPECT_EQ(j.size(), c.count) << c.query;
    for (const auto& e : j.items())
      if (c.tok == viewerTok) {
        EXPECT_EQ(e["camera"], "garage") << c.query;
      }
  }
  EXPECT_EQ(ids(get("/api/events", viewerTok).json()), newest100);
  // Offset 2 skips the starts 5119 and 5118, which leaves 5117 down to 5113.
  EXPECT_EQ(ids(get("/api/events?limit=5&offset=2", adminTok).json()),
            std::vector<int64_t>(garage.begin() + 2, garage.begin() + 7));
}

TEST_F(RecApi, FlagsAndLabels) {
  int64_t ev = addEvent("front", 1000, 2000, "auto-false");
  const std::string p = "/api/events/" + std::to_string(ev);
  ASSERT_EQ(call("PATCH", p, adminTok, R"({"starred":true})").status, 200);
  // Read back from the store and not from the reply, so it shows what was really saved.
  Event e = *GetEvent(eventServices(*app), ev);
  EXPECT_TRUE(e.Starred);
  EXPECT_FALSE(e.Reviewed);
  // A key that is not in the request leaves its field alone.
  EXPECT_EQ(e.Verdict, "auto-false");

  // The owner's "false" teaches: the answer replaces the judge's verdict and marks the event
  // reviewed. "" clears it; other texts (the judge's "auto-false" among them) are refused, and
  // nothing of that request is applied.
  call("PATCH", p, adminTok, R"({"verdict":"false"})");
  EXPECT_EQ(GetEvent(eventServices(*app), ev)->Verdict, "false");
  EXPECT_TRUE(GetEvent(eventServices(*app), ev)->Reviewed);
  // Puts the flag back to false, so that the refused requests below, which ask for true, would
  // show if any part of them were applied.
  ASSERT_EQ(call("PATCH", p, adminTok, R"({"reviewed":false})").status, 200);
  for (std::string v : {"checked", "auto-false"}) {
    // The key is spelled "Verdict" here and "verdict" above; both are recognised, so the case of a
    // key does not matter.
    auto refused = call("PATCH", p, adminTok, R"({"Verdict":")" + v + R"(","reviewed":true})");
    EXPECT_EQ(refused.status, 400) << v;
    EXPECT_EQ(refused.json()["error"], R"(verdict must be "real", "false" or empty)") << v;
  }
  EXPECT_FALSE(GetEvent(eventServices(*app), ev)->Reviewed);
  ASSERT_EQ(call("PATCH", p, adminTok, R"({"Verdict":"","reviewed":true})").status, 200);
  e = *GetEvent(eventServices(*app), ev);
  EXPECT_EQ(e.Verdict, "");
  EXPECT_TRUE(e.Reviewed);
  EXPECT_TRUE(e.Starred);
  // What decodes is applied even when another key does not.
  auto bad = call("PATCH", p, adminTok, R"({"reviewed":false,"starred":"yes"})");
  // "yes" is not a boolean, so that key is skipped, while "reviewed" in the same body is still
  // applied.
  EXPECT_EQ(bad.status, 200);
  EXPECT_FALSE(GetEvent(eventServices(*app), ev)->Reviewed);

  struct Case {
    std::string body;
    int status;
    std::string error;
    std::string sublabel;
  } labels[] = {
      {R"({"label":"  "})", 400, "type a label", ""},
      {"not json", 400, "type a label", ""},
      {R"({"label":"refuse"})", 400, "event has no picture", ""},
      {R"({"label":"Our Cat"})", 200, "", "our cat"},
      {R"({"label":"Dog"})", 200, "", "our cat"},  // a sub-label stays once set
  };
  // The rows depend on their order: the sub-label stays empty through the three refusals, "Our
  // Cat" is stored in lower case, and "Dog" then finds it already set.
  for (const auto& c : labels) {
    auto got = call("POST", p + "/label", adminTok, c.body);
    EXPECT_EQ(got.status, c.status) << c.body << ": " << got.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errOf(got.body), c.error) << c.body;
    }
    EXPECT_EQ(GetEvent(eventServices(*app), ev)->SubLabel, c.sublabel) << c.body;
  }
  // The learner got the label as sent, even where the sub-label stayed.
  EXPECT_TRUE(calls.has("sample " + std::to_string(ev) + " Our Cat owner"));
  EXPECT_TRUE(calls.has("sample " + std::to_string(ev) + " Dog owner"));
}

TEST_F(RecApi, SignedMediaLinks) {
  putFile(app->mediaPath({"events"}), "pic.jpg", jpeg);
  int64_t ev = addEvent("front", 1000, 2000, "", "", "events/pic.jpg");
  const std::string path = "/api/events/" + std::to_string(ev) + "/snapshot.jpg";
  // Link expiry is counted in seconds, hence the division of the millisecond clock.
  const int64_t now = nowMs() / 1000;
  // The signature covers both the path and the expiry, so changing either afterwards must make the
  // link invalid.
  auto link = [&](std::string_view p, int64_t exp) {
    return std::string(p) + "?exp=" + std::to_string(exp) + "&sig=" + signPath(eventServices(*app), p, exp);
  };
  std::string good = link(path, now + 3600);
  std::string sig = good.substr(good.find("sig=") + 4);
  std::string forged = sig;
  // Swaps the first character for one that is certain to differ, whatever the signature begins
  // with.
  forged[0] = forged[0] == 'a' ? 'b' : 'a';
  // A valid signature for the next event's picture; the table puts it on this event's path.
  std::string other = link("/api/events/" + std::to_string(ev + 1) + "/snapshot.jpg", now + 3600);
  struct Case {
    std::string name, target;
    int status;
  } cases[] = {
      {"signed", good, 200},
      {"made by signURL", signURL(eventServices(*app), path, kSignedLinkSeconds), 200},
      {"expired", link(path, now - 1), 401},
      {"beyond seven days", link(path, now + kSignedLinkSeconds + 60), 401},
      {"forged", path + "?exp=" + std::to_string(now + 3600) + "&sig=" + forged, 401},
      {"short", path + "?exp=" + std::to_string(now + 3600) + "&sig=" + sig.substr(0, 31), 401},
      {"upper case", path + "?exp=" + std::to_string(now + 3600) + "&sig=" + upperASCII(sig), 401},
      {"another exp", path + "?exp=" + std::to_string(now + 3601) + "&sig=" + sig, 401},
      {"another file", link("/api/events/" + std::to_string(ev) + "/preview.gif", now + 3600), 404},
      {"signed for another path", path + other.substr(other.find('?')), 401},
      {"no signature", path, 401},
  };
  // "another file" is a good link to the animation, which the event has none of.
  for (const auto& c : cases) {
    // No token is sent, so the signature alone decides.
    auto got = get(c.target, "");
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (c.status == 200) {
      EXPECT_EQ(got.body, jpeg) << c.name;
      // Unlike the frames above, event pictures may be kept only by the user's own browser, not by
      // shared caches.
      EXPECT_EQ(got.headers.get("Cache-Control"), "private, max-age=86400");
    }
    if (c.status == 401) {
      EXPECT_EQ(errOf(got.body), "please sign in") << c.name;
    }
  }
  // With a session instead, the same expired link works.
  EXPECT_EQ(get(link(path, now - 1), viewerTok).status, 404);  // a camera the viewer may not see
  // With a valid session the signature is not needed, so a stale one does no harm.
  EXPECT_EQ(get(link(path, now - 1), adminTok).status, 200);
  // The key is made once and kept across a restart.
  std::string before = signPath(eventServices(*app), path, 5);
  // The router goes first, because its routes refer to the application that open() replaces.
  router.reset();
  open();
  // Equal signatures mean an equal key. The expiry of 5 is long past, which does not matter as
  // only the text is compared.
  EXPECT_EQ(signPath(eventServices(*app), path, 5), before);
}

TEST_F(RecApi, MediaForWallScreensAndAssistantKeys) {
  putFile(app->mediaPath({"events"}), "pic.jpg", jpeg);
  // Both events point to the same picture, so a difference in status comes from the credential and
  // the camera, not from the file.
  int64_t front = addEvent("front", 1000, 2000, "", "", "events/pic.jpg");
  int64_t garage = addEvent("garage", 1000, 2000, "", "", "events/pic.jpg");
  auto snap = [](int64_t id) { return "/api/events/" + std::to_string(id) + "/snapshot.jpg"; };
  struct Case {
    std::string name, tok;
    int64_t ev;
    int status;
  } cases[] = {
      {"admin's wall screen, camera on the list", kioskTok, garage, 200},
      {"admin's wall screen, camera off the list", kioskTok, front, 404},
      {"assistant key", mcpTok, garage, 401},
      {"no credential", "", garage, 401},
      {"bad token", "nonsense", garage, 401},
      {"viewer", viewerTok, garage, 200},
      {"admin", adminTok, front, 200},
  };
  // A camera the session may not see gives 404, while an assistant key gets 401 just like no
  // credential at all, even for an admin's key.
  for (const auto& c : cases) {
    auto got = get(snap(c.ev), c.tok);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
  }
  // A session in the query works for media too (as the browser's picture links send it).
  EXPECT_EQ(get(snap(garage) + "?t=" + viewerTok, "").status, 200);
  EXPECT_EQ(get("/api/events/999999/snapshot.jpg", adminTok).status, 404);
}

TEST_F(RecApi, EventMediaFiles) {
  putFile(app->mediaPath({"events"}), "anim.gif", "GIF89a-bytes");
  int64_t withGif = addEvent("front", 100'000, 110'000, "", "", "", "events/anim.gif");
  int64_t bare = addEvent("front", 100'000, 110'000);
  // End 0 marks it as still going on, so its clip has to run up to the present.
  int64_t open = addEvent("front", 100'000, 0);
  int64_t lost = addEvent("gone", 100'000, 110'000);  // its camera was deleted
  auto url = [](int64_t id, const std::string& f) { return "/api/events/" + std::to_string(id) + "/" + f; };

  auto gif = get(url(withGif, "preview.gif"), adminTok);
  EXPECT_EQ(gif.status, 200);
  EXPECT_EQ(gif.body, "GIF89a-bytes");
  EXPECT_EQ(gif.headers.get("Content-Type"), "image/gif");
  auto noGif = get(url(bare, "preview.gif"), adminTok);
  EXPECT_EQ(noGif.status, 404);
  EXPECT_EQ(errOf(noGif.body), "no preview yet");

  // No picture: one is asked for from the recordings.
  auto noPic = get(url(bare, "snapshot.jpg"), adminTok);
  // onDemand is still empty, so the media code was asked and had nothing to give.
  EXPECT_EQ(errOf(noPic.body), "no picture yet");
  EXPECT_TRUE(calls.has("picture " + std::to_string(bare)));
  putFile(app->mediaPath({"events"}), "late.jpg", jpeg);
  // The same event is asked for again and now gets its picture, so the earlier failure was not
  // remembered.
  onDemand = "events/late.jpg";
  EXPECT_EQ(get(url(bare, "snapshot.jpg"), adminTok).body, jpeg);

  EXPECT_EQ(errOf(get(url(bare, "other.txt"), adminTok).body), "not found");

  // The video follows q, else the setting; "original" is the plain clip.
  calls.take();
  get(url(bare, "view.mp4"), adminTok);
  get(url(bare, "view.mp4?q=hd"), adminTok);
  get(url(bare, "view.mp4?q=weird"), adminTok);
  // Changes the default for requests without q; the next one must follow it at once, with no
  // restart.
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"eventVideo":"hd"}})"));
  get(url(bare, "view.mp4"), adminTok);
  std::string b = std::to_string(bare);
  // In order: the default, the q given, an unknown q treated as "fast", and the new setting.
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"video " + b + " fast", "video " + b + " hd",
                                                    "video " + b + " fast", "video " + b + " hd"}));
  // This goes through exportClip and so leaves the first of the three "clip" entries read below.
  auto orig = get(url(bare, "view.mp4?q=original"), adminTok);
  EXPECT_EQ(orig.body, mp4);
  // The clip: the camera's pre- and post-roll, 5 s and 10 s for a deleted camera, now for an open event.
  get(url(lost, "clip.mp4"), adminTok);
  const int64_t before = nowMs();
  get(url(open, "clip.mp4"), adminTok);
  auto got = calls.take();
  ASSERT_EQ(got.size(), 3u);
  // 100000 less the camera's 3 s is 97000, and 110000 plus its 4 s is 114000.
  EXPECT_EQ(got[0], "clip front main 97000 114000");
  // The camera no longer exists, so 5 s before and 10 s after apply: 95000 and 120000.
  EXPECT_EQ(got[1], "clip gone main 95000 120000");
  // The end is the number after the last space of the entry.
  int64_t openEnd = std::stoll(got[2].substr(got[2].rfind(' ') + 1));
  // The end is the present plus the 4 s post-roll. Only a lower bound can be checked, since the
  // clock moves on during the request.
  EXPECT_GE(openEnd, before + 4000);

  // Ranges on the clip, a download name, and a name that may not be offered.
  Headers range;
  range.set("Range", "bytes=0-9");
  auto part = get(url(bare, "clip.mp4?download=1"), adminTok, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, mp4.substr(0, 10));
  EXPECT_EQ(part.headers.get("Content-Disposition"), "attachment; filename=\"" + clipName + "\"");
  EXPECT_FALSE(get(url(bare, "clip.mp4"), adminTok).headers.has("Content-Disposition"));
  // A quote would end the file name early and the line break would start a header of its own, so
  // such a name must not get into the reply.
  clipName = "front-\"a\r\nSet-Cookie: x.mp4";
  auto hostile = get(url(bare, "clip.mp4?download=1"), adminTok);
  // The video is still delivered; only the offered name is dropped.
  EXPECT_EQ(hostile.status, 200);
  EXPECT_FALSE(hostile.headers.has("Content-Disposition"));
  EXPECT_FALSE(hostile.headers.has("Set-Cookie"));
  auto compat = get(url(bare, "clip.mp4?compat=1"), adminTok);
  EXPECT_EQ(compat.body, "compat");
}

TEST_F(RecApi, DownloadNames) {
  struct Case {
    std::string name;
    // No value means that no header may be sent for this name.
    std::optional<std::string> want;
  } cases[] = {
      {"front-2026.mp4", "attachment; filename=\"front-2026.mp4\""},
      {"caf\xc3\xa9 1.mp4", "attachment; filename=\"caf__ 1.mp4\"; filename*=UTF-8''caf%C3%A9%201.mp4"},
      {"", std::nullopt},
      {"a\"b.mp4", std::nullopt},
      {"a/b.mp4", std::nullopt},
      {"a\\b.mp4", std::nullopt},
      {"a\rb.mp4", std::nullopt},
      {"a\nb.mp4", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x7f.mp4", std::nullopt},
  };
  // The accented letter is two bytes in UTF-8, so the plain name gets two underscores, while the
  // second form keeps it as %C3%A9 and the space as %20. The name with a zero byte is built with
  // its length, as it would otherwise stop after the "a".
  for (const auto& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.want) << c.name;
}

TEST_F(RecApi, ExportsAndTheirListing) {
  auto made = call("POST", "/api/export", adminTok, R"({"camera":"front","start":1000,"end":61000})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["name"], clipName);
  EXPECT_EQ(made.json()["url"], "/api/exports/" + clipName);
  auto refused = call("POST", "/api/export", adminTok, R"({"camera":"front","start":1000,"end":1000})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errOf(refused.body), "pick a clip between 1 second and 6 hours long");
  // A viewer may export from a camera on their own list; "timelapse" sends the request to the
  // other function, with 8 as its last argument.
  auto lapse = call("POST", "/api/export", viewerTok, R"({"camera":"garage","start":1,"end":2,"timelapse":8})");
  EXPECT_EQ(lapse.json()["name"], "front-timelapse-x.mp4");
  // The two spaces after "front" are an empty stream name: the export request names none, and the
  // route passes that on.
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"clip front  1000 61000", "clip front  1000 1000",
                                                    "timelapse garage 1 2 8"}));

  const std::string dir = app->mediaPath({"exports"});
  // The clip function has left a file here, which would otherwise show up in the listing.
  fs::remove_all(dir);
  struct File {
    std::string name;
    int64_t mtime;
  } files[] = {{"front-a.mp4", 3000}, {"garage-b.mp4", 2000}, {"nodash.mp4", 4000}, {".part-garage.mp4", 5000},
               {"garage-c.mp4", 1000}};
  for (const auto& f : files) {
    putFile(dir, f.name, "12345");
    // Set after writing, because writing the file would put the current time back.
    setMtimeMs(dir + "/" + f.name, f.mtime);
  }
  // Its name begins like an export of garage, but a folder must not be listed.
  fs::create_directories(dir + "/garage-folder");
  auto names = [&](const std::string& tok) {
    std::vector<std::string> out;
    for (const auto& e : get("/api/exports", tok).json().items()) out.push_back(e["name"].str());
    return out;
  };
  // Newest first by file time. The ".part-" file has the latest time of all and is still left out.
  EXPECT_EQ(names(adminTok), (std::vector<std::string>{"nodash.mp4", "front-a.mp4", "garage-b.mp4", "garage-c.mp4"}));
  // The part before the dash is matched against the user's cameras. "nodash.mp4" names no camera,
  // so only the unrestricted admin sees it.
  EXPECT_EQ(names(viewerTok), (std::vector<std::string>{"garage-b.mp4", "garage-c.mp4"}));
  Json first = get("/api/exports", viewerTok).json()[0];
  // The five bytes written above.
  EXPECT_EQ(first["size"].integer(), 5);
  EXPECT_EQ(first["time"].integer(), 2000);
  EXPECT_EQ(first["url"], "/api/exports/garage-b.mp4");

  // With the folder itself gone the listing must be an empty array and not an error.
  fs::remove_all(dir);
  Json empty = get("/api/exports", adminTok).json();
  EXPECT_TRUE(empty.isArray() && empty.size() == 0);
}

}  // namespace
}  // namespace wv
