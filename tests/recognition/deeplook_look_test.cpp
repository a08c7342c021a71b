// The deep look against real footage: segments made with ffmpeg's lavfi sources, the stand-in
// recogniser on a loopback port, the events and recordings in a fresh database. And the loop, with
// its waits injected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/camera.h"
#include "events/event.h"
#include "fake_time.h"
#include "recognition/deeplook.h"
#include "recognition/recogniser_rig.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace deeplooktest {

// The fixed wall clock, in milliseconds, at which the rig's fake time starts. Tests place events
// by subtracting from it, so an age such as 60 seconds or 8 days is exact however long a test
// really takes.
constexpr int64_t kNow = 1'780'000'000'000;

// A 4-second 1280 × 720 segment: on grey, a red block (the stand-in's person) standing still and a
// blue block (its car) driving right at 300 pixels a second; `plain` leaves both out.
std::string makeSegment(const std::string& path, bool plain = false) {
  // At 10 frames a second for 4 seconds the clip has 40 frames. The red block covers x 900 to 980
  // and y 300 to 500. The blue one starts at x 50 and its right edge reaches 880 at 2.1 seconds,
  // so the two stay apart in the frames the tests look at.
  std::string graph = "color=c=0x808080:s=1280x720:r=10:d=4";
  if (!plain)
    graph +=
        "[bg];color=c=0xFF0000:s=80x200:r=10:d=4[p];color=c=0x0000FF:s=200x100:r=10:d=4[c];"
        "[bg][p]overlay=x=900:y=300[a];[a][c]overlay=x='50+300*t':y=500[out0]";
  // A keyframe every 10 frames is one a second at this rate, and without B-frames the pictures are
  // stored in the order they are shown. The option -y lets ffmpeg overwrite the path without
  // asking, as its standard input is closed to questions.
  auto made = runChild(
      Ctx(), ChildSpec{.program = "ffmpeg",
                       .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", graph,
                                "-c:v", "libx264", "-g", "10", "-bf", "0", "-pix_fmt", "yuv420p", path}});
  // The result is the error text and an empty string means success, so callers compare it with ""
  // and a failed test prints the reason. A child that could not be run and one that exited badly
  // are told apart here.
  if (!made) return made.error().message();
  if (!made->ok()) return made->errTail.empty() ? std::string("ffmpeg failed") : made->errTail;
  return {};
}

// What one call of the recordSubjects service was given, with the subjects and frames reduced to
// counts and labels so that a test can compare them after the look has returned.
struct recorded {
  int64_t event = 0;
  bool trust = false;
  int subjects = 0;
  int frames = 0;
  std::vector<int64_t> times;
  std::vector<std::string> labels;
};

// Everything a DeepLook needs, with the database, detector and ffmpeg real and the rest answered
// from the fields below. The service lambdas hold this rig's address, so a rig has to stay where
// it was built.
struct DeepRig {
  std::string dir = makeTempDir("wv-deep-");
  FakeTime time{kNow};
  std::unique_ptr<DB> db = std::move(*OpenDB(dir));
  RecogniserRig rec;
  // One permit, handed out by the slot service unless a test sets its own `slot`.
  Semaphore slots{1};

  std::map<std::string, Camera> cameras;
  std::map<int64_t, std::string> videos;    // event -> its video
  std::map<int64_t, int64_t> windowStarts;  // event -> its window's start
  bool peopleOn = true;
  // Left empty, these two fall back to the semaphore and to a real sleepCtx. The services test
  // them at each call, so a test can set them after the rig is built and still before the loop
  // starts.
  std::function<Result<Semaphore::Permit>(const Ctx&)> slot;
  std::function<bool(const Ctx&, Duration)> sleep;

  // Taken by the callbacks while they append to the four lists below. The tests read the lists
  // without it, once deepLook or deepLoop has returned.
  std::mutex mu;
  std::vector<recorded> records;
  std::vector<std::tuple<int64_t, std::string, std::string>> samples;  // event, label, source
  std::vector<deepLogLine> logLines;
  // An event appears once for each call of setEventData, so the list shows both the order of the
  // looks and whether the keys of one look were written together.
  std::vector<int64_t> writes;  // events whose data was written, in order

  std::unique_ptr<DeepLook> deep;

  // lookLimit: the time one look of the loop may take.
  explicit DeepRig(Duration lookLimit = std::chrono::seconds(120)) {
    EXPECT_TRUE(rec.det.Refresh(Ctx()));
    Camera cam;
    cam.ID = "yard";
    cameras["yard"] = cam;
    // The lambdas read the rig's maps and flags when they are called and not now. Cameras, videos,
    // window starts and peopleOn can therefore be changed by a test after this point.
    deep = std::make_unique<DeepLook>(DeepLook::Services{
        .time = time,
        .db = *db,
        .local = [this] { return &rec.det; },
        .camera = [this](const std::string& id) -> std::shared_ptr<const Camera> {
          // An unknown camera gives a null pointer, which is how the "no camera" case is made. A
          // known one is copied at each call, so zones set on the map later are seen by the next
          // look.
          auto it = cameras.find(id);
          return it == cameras.end() ? nullptr : std::make_shared<const Camera>(it->second);
        },
        .getEvent = [this](int64_t id) { return readEvent(id); },
        .setEventData = [this](int64_t id, const std::map<std::string, json::Raw>& data) { merge(id, data); },
        .peopleOn = [this] { return peopleOn; },
        .recordSubjects =
            [this](const Ctx&, const Camera&, const Event& ev, const std::vector<seenObj>&, bool trust,
                   const std::vector<seenObj>& subjects, const std::vector<bgrImg>& frames,
                   const std::vector<int64_t>& timesMs) {
              recorded r{ev.ID, trust, static_cast<int>(subjects.size()), static_cast<int>(frames.size()), timesMs, {}};
              // Plays the part of the identity store: each subject gets the next number from 40 in
              // the order given, so a person and a vehicle become 40 and 41, with the label as
              // their kind. These references come back in the event's stored `who`.
              std::vector<whoRef> who;
              for (const seenObj& o : subjects) {
                r.labels.push_back(o.Label);
                who.push_back(
                    whoRef{.ID = 40 + static_cast<int64_t>(who.size()), .Name = "", .Kind = o.Label, .SID = 7});
              }
              std::lock_guard l(mu);
              records.push_back(std::move(r));
              return who;
            },
        .parkedBoxes = {},
        .addSample = [this](const Event& ev, std::string_view label, std::string_view source) -> Status {
          std::lock_guard l(mu);
          samples.emplace_back(ev.ID, std::string(label), std::string(source));
          return {};
        },
        .trainLog =
            [this](const deepLogLine& line) {
              std::lock_guard l(mu);
              logLines.push_back(line);
            },
        .zone = [] { return nullptr; },
        .ffmpeg = [](std::vector<std::string> args) { return ChildSpec{.program = "ffmpeg", .args = std::move(args)}; },
        .ffprobe = [] { return std::string("ffprobe"); },
        .slot = [this](const Ctx& ctx) { return slot ? slot(ctx) : slots.take(ctx); },
        .busy = [] { return false; },
        .videoPath = [this](const Event& ev) { return videos.contains(ev.ID) ? videos[ev.ID] : std::string(); },
        .windowStart =
            [this](const Event& ev) { return windowStarts.contains(ev.ID) ? windowStarts[ev.ID] : ev.Start - 5000; },
        .sleep = [this](const Ctx& ctx, Duration d) { return sleep ? sleep(ctx, d) : sleepCtx(ctx, d); },
        .lookLimit = lookLimit,
    });
  }
  ~DeepRig() {
    // The order matters: the DeepLook was given the database and goes first, then the database is
    // closed, and only then is the directory holding its files removed.
    deep.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  Result<Event> readEvent(int64_t id) {
    // The column types, the SELECT list and the std::tie below must keep the same order, since
    // values are matched by position. A swap of two columns of equal type, such as start and end,
    // would still compile.
    auto row = db->queryOne<int64_t, std::string, std::string, std::string, int64_t, int64_t, std::string, std::string,
                            std::string>(
        "SELECT id,camera,label,source,start,end,data,verdict,kind FROM events WHERE id=?", id);
    if (!row) return fail(row.error());
    // A missing row is an error of its own, separate from a failed query, so callers get either a
    // complete event or a failure.
    if (!*row) return fail("sql: no rows in result set");
    Event ev;
    std::string data;
    std::tie(ev.ID, ev.Camera, ev.Label, ev.Source, ev.Start, ev.End, data, ev.Verdict, ev.Kind) = **row;
    if (!json::decode(data, ev.Data)) return fail("bad data");
    return ev;
  }
  // Reads the stored data, lays the given keys over it and writes the whole back: a key already
  // there is replaced and the others stay. With `deep` and `who` in one map, both land in one
  // UPDATE.
  void merge(int64_t id, const std::map<std::string, json::Raw>& data) {
    {
      // The lock ends with this block, before the database is used. The id is noted before the
      // event is read, so a write to an event that cannot be read is counted too.
      std::lock_guard l(mu);
      writes.push_back(id);
    }
    auto ev = readEvent(id);
    if (!ev) return;
    for (const auto& [k, v] : data) ev->Data[k] = v;
    EXPECT_TRUE(db->exec("UPDATE events SET data=? WHERE id=?", json::encode(ev->Data), id));
  }

  // Inserts an event of kind 'object' and returns its row id, or 0 with a failed expectation when
  // the insert fails. An end of 0 stands for an event still open, as the backlog test uses it.
  int64_t addEvent(const std::string& label, int64_t start, int64_t end, const std::string& data = "{}",
                   const std::string& verdict = "", const std::string& camera = "yard",
                   const std::string& source = "") {
    auto r = db->execResult(
        "INSERT INTO events(camera,kind,label,start,end,source,data,verdict) VALUES(?,'object',?,?,?,?,?,?)", camera,
        label, start, end, source, data, verdict);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  // Adds just the table row, for the camera "yard". The path is not checked, which lets tests
  // claim footage that is absent, broken or shorter than its row says.
  void addRecording(const std::string& path, int64_t start, int64_t end, const std::string& stream = "main") {
    EXPECT_TRUE(db->exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES('yard',?,?,?,?)", stream, start,
                         end, path));
  }
  // The stored deep result of the event as its JSON text; "" when there is none.
  std::string deepOf(int64_t id) {
    auto ev = readEvent(id);
    if (!ev || !ev->Data.contains("deep")) return {};
    return ev->Data["deep"].text;
  }
  std::string verdictOf(int64_t id) {
    auto ev = readEvent(id);
    // An unreadable event gives "?" because "" is a real answer here: the verdict of an event that
    // is shown.
    return ev ? ev->Verdict : std::string("?");
  }
};

// One segment shared by the tests of this file (made once, removed when the tests end).
struct sharedSegment {
  // Must stay declared before `path`, whose initialiser uses it, because members are initialised
  // in the order they are declared.
  std::string dir = makeTempDir("wv-deep-clip-");
  std::string path = dir + "/seg.mp4";
  sharedSegment() { EXPECT_EQ(makeSegment(path), ""); }
  ~sharedSegment() { std::filesystem::remove_all(dir); }
};
const std::string& segment() {
  // Built at the first call, so the encoder runs once and only if a test needs the clip. A failure
  // to make it is reported by whichever test asked first. Tests that delete or change the file
  // must work on a copy.
  static const sharedSegment seg;
  return seg.path;
}

std::map<std::string, int> foundOf(const deepResult& r) { return r.Found; }

TEST(DeepLookFrames, ConfirmedSubjectsAreRecordedAndWritten) {
  DeepRig rig;
  const int64_t segStart = kNow - 3'600'000;
  rig.addRecording(segment(), segStart, segStart + 4000);
  rig.addRecording("/nonexistent/sub.mp4", segStart, segStart + 4000, "sub");  // the main stream is preferred
  // The event starts 1 second into the segment, and its window lies wholly inside the 4 seconds of
  // footage.
  const int64_t id = rig.addEvent("person", segStart + 1000, segStart + 3000);
  auto ev = rig.readEvent(id);
  ASSERT_TRUE(ev);

  const deepResult r = rig.deep->deepLook(Ctx(), *ev);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.By, "recording");
  EXPECT_EQ(r.Frames, 3);
  // Both blocks count, although the event itself is labelled person: a look reports what it sees
  // in the frames and not just the label it was opened for.
  EXPECT_EQ(foundOf(r), (std::map<std::string, int>{{"person", 1}, {"vehicle", 1}}));
  EXPECT_EQ(r.Named, (std::map<std::string, int>{{"person", 1}, {"vehicle", 1}}));
  ASSERT_EQ(rig.records.size(), 1u);
  EXPECT_TRUE(rig.records[0].trust);
  EXPECT_EQ(rig.records[0].frames, 3);
  // From 600 ms before start + 500 ms, 600 ms apart.
  EXPECT_EQ(rig.records[0].times, (std::vector<int64_t>{segStart + 900, segStart + 1500, segStart + 2100}));

  auto stored = rig.readEvent(id);
  ASSERT_TRUE(stored);
  const std::string deep = stored->Data["deep"].text;
  EXPECT_NE(deep.find(R"("by":"recording","frames":3)"), std::string::npos) << deep;
  EXPECT_NE(deep.find(R"("found":{"person":1,"vehicle":1},"named":{"person":1,"vehicle":1})"), std::string::npos)
      << deep;
  // The vehicle is the second reference handed back by recordSubjects, so finding its kind here
  // shows that the returned list was stored and not just its first entry.
  ASSERT_TRUE(stored->Data.contains("who"));
  EXPECT_NE(stored->Data["who"].text.find(R"("kind":"vehicle")"), std::string::npos);
  EXPECT_EQ(rig.writes, (std::vector<int64_t>{id}));  // one write of both keys
}

TEST(DeepLookFrames, TheMomentLookedAt) {
  const int64_t segStart = kNow - 3'600'000;
  // The usual first frame is start + 500 - 600, so start - 100. A usable stillAt replaces start +
  // 500 as the middle of the three frames: 2000 - 600 gives 1400.
  const int64_t start = segStart + 1000, end = segStart + 2500;
  struct tc {
    const char* name;
    std::string data;
    int64_t from;
  };
  const std::vector<tc> cases{
      {"still inside the window", fmt::format(R"({{"stillAt":{}.7}})", segStart + 2000), segStart + 1400},
      {"still 5 s after the end", fmt::format(R"({{"stillAt":{}}})", end + 5000), start - 100},
      {"still not a number", R"({"stillAt":"soon"})", start - 100},
  };
  for (const tc& c : cases) {
    DeepRig rig;
    rig.addRecording(segment(), segStart, segStart + 4000);
    const int64_t id = rig.addEvent("person", start, end, c.data);
    auto ev = rig.readEvent(id);
    ASSERT_TRUE(ev);
    rig.deep->deepLook(Ctx(), *ev);
    ASSERT_EQ(rig.records.size(), 1u) << c.name;
    EXPECT_EQ(rig.records[0].times.front(), c.from) << c.name;
  }
}

TEST(DeepLookFrames, PrivacyAreasAreBlackBeforeTheRecogniser) {
  DeepRig rig;
  Zone privacy;
  privacy.Kind = "privacy";
  // Points are fractions of the picture. The area covers x 832 to 1024 and y 252 to 576 of 1280 ×
  // 720, which contains the whole red block. The blue block is clear of it in the first two
  // frames, at x 320 to 520 and 500 to 700.
  privacy.Points = {{0.65, 0.35}, {0.8, 0.35}, {0.8, 0.8}, {0.65, 0.8}};  // over the red block
  Zone tooFew;
  tooFew.Kind = "privacy";
  tooFew.Points = {{0, 0}, {1, 1}};  // not an area: ignored
  rig.cameras["yard"].Zones = {privacy, tooFew};
  const int64_t segStart = kNow - 3'600'000;
  rig.addRecording(segment(), segStart, segStart + 4000);
  const int64_t id = rig.addEvent("person", segStart + 1000, segStart + 3000);
  const deepResult r = rig.deep->deepLook(Ctx(), *rig.readEvent(id));
  EXPECT_EQ(r.Err, "");
  // The vehicle must still be found: this shows that the person is missing because of the area and
  // not because the whole picture was blacked out or the look failed.
  EXPECT_EQ(foundOf(r), (std::map<std::string, int>{{"vehicle", 1}}));
  for (const seenObj& o : r.Objects) EXPECT_NE(o.Label, "person");
}

TEST(DeepLookFrames, FailuresAreWritten) {
  // Must stay a const integer with a constant initialiser: the first two cases read it from
  // lambdas that capture nothing, which the language allows for such a constant alone.
  const int64_t segStart = kNow - 3'600'000;
  const std::string dir = makeTempDir("wv-deep-bad-");
  const std::string junk = dir + "/junk.mp4";
  std::ofstream(junk) << "this is not a video\n";
  const std::string plain = dir + "/plain.mp4";
  ASSERT_EQ(makeSegment(plain, true), "");

  struct tc {
    const char* name;
    std::function<int64_t(DeepRig&)> setUp;  // the event
    // Compared as a prefix, since what follows "exit status" comes from ffmpeg. The last two cases
    // leave it empty and are checked by their own branches below.
    std::string err;                         // the error's start
    std::string by;
    int frames;
  };
  const std::vector<tc> cases{
      {"no camera", [](DeepRig& r) { return r.addEvent("person", segStart + 1000, segStart + 2000, "{}", "", "gone"); },
       "no camera", "", 0},
      {"no footage", [](DeepRig& r) { return r.addEvent("person", segStart + 1000, segStart + 2000); }, "no footage",
       "", 0},
      {"empty event video",
       [&](DeepRig& r) {
         const int64_t id = r.addEvent("person", segStart + 1000, segStart + 2000);
         // Creates a file of length zero. The path is known and the file exists, yet the look must
         // treat it as no footage and leave `by` empty.
         std::ofstream(dir + "/empty.mp4").flush();
         r.videos[id] = dir + "/empty.mp4";
         return id;
       },
       "no footage", "", 0},
      {"encoder fails",
       [&](DeepRig& r) {
         r.addRecording(junk, segStart, segStart + 4000);
         return r.addEvent("person", segStart + 1000, segStart + 2000);
       },
       "frames: exit status", "recording", 0},
      {"nothing decoded",
       [&](DeepRig& r) {
         // The row claims 200 seconds, but the file holds 4. The look wants a moment about 150
         // seconds in, so ffmpeg finds nothing to decode there and the error has to come from the
         // missing frames.
         r.addRecording(segment(), segStart - 100'000, segStart + 100'000);  // the file is shorter than its row
         return r.addEvent("person", segStart + 50'000, segStart + 51'000);
       },
       "frames: nothing decoded", "recording", 0},
      {"recogniser fails",
       [&](DeepRig& r) {
         // Good footage with a recogniser that fails: the three frames are cut before the error
         // arises, so the result still names the recording and counts 3 frames.
         r.addRecording(segment(), segStart, segStart + 4000);
         fake::RecogniserFaults f;
         f.status = 500;
         r.rec.rec.set(f);
         return r.addEvent("person", segStart + 1000, segStart + 2000);
       },
       "", "recording", 3},
      {"nothing seen",
       [&](DeepRig& r) {
         r.addRecording(plain, segStart, segStart + 4000);
         return r.addEvent("person", segStart + 1000, segStart + 2000);
       },
       "", "recording", 3},
  };
  for (const tc& c : cases) {
    // A new rig for each case, so that neither the recogniser's faults nor the recordings of one
    // case reach the next.
    DeepRig rig;
    const int64_t id = c.setUp(rig);
    auto ev = rig.readEvent(id);
    ASSERT_TRUE(ev) << c.name;
    const deepResult r = rig.deep->deepLook(Ctx(), *ev);
    EXPECT_EQ(r.By, c.by) << c.name;
    EXPECT_EQ(r.Frames, c.frames) << c.name;
    EXPECT_TRUE(rig.records.empty()) << c.name;
    const std::string stored = rig.deepOf(id);
    // The branch is chosen by the case's name, so renaming a case means changing the comparison
    // here as well.
    if (std::string(c.name) == "recogniser fails") {
      EXPECT_FALSE(r.Err.empty());
      // The frames were cut without trouble, so the message must not blame them.
      EXPECT_EQ(r.Err.find("frames"), std::string::npos) << r.Err;
      EXPECT_NE(stored.find(R"("err":)"), std::string::npos) << stored;
    } else if (std::string(c.name) == "nothing seen") {
      EXPECT_EQ(r.Err, "");
      EXPECT_TRUE(r.Found.empty());
      // A look that saw nothing leaves the key out instead of storing an empty map. The frame
      // count is what tells it from a look that could not be made.
      EXPECT_EQ(stored.find("found"), std::string::npos) << stored;
      EXPECT_NE(stored.find(R"("frames":3)"), std::string::npos) << stored;
    } else {
      EXPECT_EQ(r.Err.substr(0, c.err.size()), c.err) << c.name << ": " << r.Err;
      // The pattern has no closing quote after the message, so it too matches just the error's
      // start.
      EXPECT_NE(stored.find(fmt::format(R"("err":"{})", c.err)), std::string::npos) << c.name << ": " << stored;
      // These looks end without a single frame to ask about, and their time is stored as 0 and not
      // left out.
      EXPECT_NE(stored.find(R"("ms":0)"), std::string::npos) << stored;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(DeepLookFrames, TheEventVideoWhenTheRecordingIsGone) {
  DeepRig rig;
  const int64_t start = kNow - 3'600'000;
  // No recording row is added, so the look has to fall back to the event's own video.
  const int64_t id = rig.addEvent("person", start, start + 2000);
  rig.videos[id] = segment();
  // The window starts after the moment: the video is read from its start, and the frames are timed from there.
  rig.windowStarts[id] = start + 300;
  const deepResult r = rig.deep->deepLook(Ctx(), *rig.readEvent(id));
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.By, "video");
  EXPECT_EQ(r.Frames, 3);
  ASSERT_EQ(rig.records.size(), 1u);
  // The look wants to begin at start - 100, which is 400 ms before the video does. It begins at
  // the video's first frame instead, and the 600 ms steps count from start + 300.
  EXPECT_EQ(rig.records[0].times, (std::vector<int64_t>{start + 300, start + 900, start + 1500}));
}

TEST(Unhide, ShownAgainLearnedAndLogged) {
  DeepRig rig;
  const int64_t segStart = kNow - 3'600'000;
  rig.addRecording(segment(), segStart, segStart + 4000);
  // The label matches what the look will find, and "auto-false" is the verdict of the junk check.
  // Both are needed for the event to be shown again.
  const int64_t id = rig.addEvent("person", segStart + 1000, segStart + 3000, "{}", "auto-false");
  rig.deep->deepLook(Ctx(), *rig.readEvent(id));
  EXPECT_EQ(rig.verdictOf(id), "");
  ASSERT_EQ(rig.samples.size(), 1u);
  EXPECT_EQ(rig.samples[0], std::make_tuple(id, std::string("person"), std::string("deep")));
  ASSERT_EQ(rig.logLines.size(), 1u);
  const deepLogLine& l = rig.logLines[0];
  EXPECT_EQ(l.Msg, "Close look found person in an event the junk check had hidden: shown again and learned as real");
  EXPECT_EQ(l.Source + "/" + l.Area + "/" + l.Kind, "local/events/change");
  EXPECT_EQ(l.Camera, "yard");
  EXPECT_EQ(l.Ref, fmt::format("event:{}", id));
}

TEST(Unhide, OnlyWhereTheLookConfirmedTheLabel) {
  // These cases call unhideConfirmed directly with made-up counts, so no footage or recogniser is
  // involved.
  struct tc {
    const char* name;
    std::string label;
    std::string stored;  // the verdict in the table
    // Kept apart from the stored verdict because the table may change while a look runs. In "shown
    // meanwhile" the record still says "auto-false" but the row does not, and nothing may be
    // learned or logged.
    std::string inHand;  // the verdict on the record
    std::map<std::string, int> found;
    std::string msg;  // the log line; "" when nothing may happen
  };
  const std::vector<tc> cases{
      {"only a vehicle", "person", "auto-false", "auto-false", {{"vehicle", 1}}, ""},
      {"a count of 0", "person", "auto-false", "auto-false", {{"person", 0}}, ""},
      {"hidden by the owner", "person", "false", "false", {{"person", 1}}, ""},
      {"shown meanwhile", "person", "", "auto-false", {{"person", 1}}, ""},
      {"animals",
       "animal",
       "auto-false",
       "auto-false",
       {{"animal", 2}},
       "Close look found animals in an event the junk check had hidden: shown again and learned as real"},
      {"vehicles",
       "vehicle",
       "auto-false",
       "auto-false",
       {{"vehicle", 3}},
       "Close look found vehicles in an event the junk check had hidden: shown again and learned as real"},
  };
  for (const tc& c : cases) {
    DeepRig rig;
    const int64_t id = rig.addEvent(c.label, kNow - 100'000, kNow - 90'000, "{}", c.stored);
    Event ev = *rig.readEvent(id);
    ev.Verdict = c.inHand;
    rig.deep->unhideConfirmed(ev, c.found);
    if (c.msg.empty()) {
      EXPECT_EQ(rig.verdictOf(id), c.stored) << c.name;
      // A refused case must leave the record in hand as it was too, since the caller goes on using
      // it.
      EXPECT_EQ(ev.Verdict, c.inHand) << c.name;
      EXPECT_TRUE(rig.samples.empty()) << c.name;
      EXPECT_TRUE(rig.logLines.empty()) << c.name;
    } else {
      EXPECT_EQ(rig.verdictOf(id), "") << c.name;
      EXPECT_EQ(ev.Verdict, "") << c.name;
      ASSERT_EQ(rig.logLines.size(), 1u) << c.name;
      EXPECT_EQ(rig.logLines[0].Msg, c.msg) << c.name;
    }
  }
}

TEST(DeepLoop, WorksThroughTheBacklogNewestFirst) {
  DeepRig rig;
  ASSERT_TRUE(rig.rec.det.Refresh(Ctx()));
  // The three events that qualify are 600, 300 and 120 seconds old, so newest first means e3, e2,
  // e1. Each of the others fails for one reason: too young, wrong label, sound source, still open,
  // already named, already sighted or too old.
  const int64_t e1 = rig.addEvent("person", kNow - 600'000, kNow - 590'000);
  const int64_t e2 = rig.addEvent("vehicle", kNow - 300'000, kNow - 290'000);
  const int64_t e3 = rig.addEvent("animal", kNow - 120'000, kNow - 110'000);
  const int64_t young = rig.addEvent("person", kNow - 60'000, kNow - 50'000);
  const int64_t upper = rig.addEvent("Person", kNow - 180'000, kNow - 170'000);  // chosen by exact label only
  const int64_t sound = rig.addEvent("person", kNow - 200'000, kNow - 190'000, "{}", "", "yard", "sound");
  const int64_t open = rig.addEvent("person", kNow - 400'000, 0);
  const int64_t named = rig.addEvent("person", kNow - 500'000, kNow - 490'000,
                                     R"({"who":[{"id":1,"name":"Ann","kind":"person","sid":3}]})");
  const int64_t sighted = rig.addEvent("person", kNow - 550'000, kNow - 540'000);
  ASSERT_TRUE(
      rig.db->exec("INSERT INTO sightings(identity,kind,camera,event_id,ts,created) VALUES(1,'person','yard',?,?,?)",
                   sighted, kNow, kNow));
  const int64_t old = rig.addEvent("person", kNow - 8 * 86'400'000LL, kNow - 8 * 86'400'000LL + 10'000);

  std::vector<int64_t> waits;
  Ctx ctx = withCancel(Ctx());
  // Stands in for each wait of the loop and returns at once. The 30-second wait is the one taken
  // when no candidate is left, so the test cancels there and returns false, as an interrupted
  // sleep would.
  rig.sleep = [&](const Ctx&, Duration d) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    if (d == std::chrono::seconds(30)) {
      ctx.cancel();
      return false;
    }
    // The fake clock is not moved, so `young` stays 60 seconds old although the waits asked for
    // add up to 156 seconds.
    return true;
  };
  rig.deep->deepLoop(ctx);
  EXPECT_EQ(rig.writes, (std::vector<int64_t>{e3, e2, e1}));
  // 120 seconds before the first look, 2 after each of the three looks, then 30 with the backlog
  // empty.
  EXPECT_EQ(waits, (std::vector<int64_t>{120, 2, 2, 2, 30}));
  for (int64_t id : {e1, e2, e3}) EXPECT_NE(rig.deepOf(id).find(R"("err":"no footage")"), std::string::npos);
  for (int64_t id : {young, upper, sound, open, named, sighted, old}) EXPECT_EQ(rig.deepOf(id), "") << id;
  ASSERT_EQ(rig.logLines.size(), 1u);
  EXPECT_EQ(rig.logLines[0].Msg,
            "Looked closely at 3 events the quick look named nobody in: nothing the recogniser could confirm");
  EXPECT_EQ(rig.logLines[0].Reason, "3 could not be looked at (no footage left); all caught up for now");

  // A candidate 90 seconds after its start.
  EXPECT_EQ(rig.deep->nextDeepEvent(kNow - 90'000), 0);
  // At 91 seconds old the event passes: the bound becomes kNow - 59'000, and it started at kNow -
  // 60'000.
  rig.time.advance(31'000);
  EXPECT_EQ(rig.deep->nextDeepEvent(rig.time.wallMs() - 90'000), young);
}

TEST(DeepLoop, ACutShortLookHoldsNothingBackAndTheStartPassRunsOnce) {
  // A short limit for one look, because the slot below blocks until that limit is reached.
  DeepRig rig(std::chrono::seconds(1));
  ASSERT_TRUE(rig.rec.det.Refresh(Ctx()));
  // Hidden a day ago, its stored look found a person: shown again by the start pass.
  const int64_t hidden = rig.addEvent("person", kNow - 86'400'000, kNow - 86'390'000,
                                      R"({"deep":{"at":1,"found":{"person":1}}})", "auto-false");
  // Its look found something, but not the label of the event, so the start pass must leave it
  // hidden.
  const int64_t vehicleOnly = rig.addEvent("person", kNow - 86'000'000, kNow - 85'990'000,
                                           R"({"deep":{"at":1,"found":{"vehicle":1}}})", "auto-false");
  const int64_t older = rig.addEvent("person", kNow - 600'000, kNow - 590'000);
  const int64_t cut = rig.addEvent("person", kNow - 300'000, kNow - 290'000);
  // The file need not exist: the look is held at the slot until its time is up. `older` has no
  // recording at all and fails before asking for a slot, which is why one slot call is expected in
  // total.
  rig.addRecording("/nowhere/seg.mp4", kNow - 310'000, kNow - 200'000);  // covers `cut` only

  std::atomic<int> slotCalls{0};
  rig.slot = [&](const Ctx& ctx) -> Result<Semaphore::Permit> {
    ++slotCalls;
    sleepCtx(ctx, std::chrono::hours(1));  // until the look's time limit
    // Returns the context's own error, as a wait for a permit ended by the time limit would.
    return fail(*ctx.err());
  };
  std::vector<int64_t> waits;
  Ctx ctx = withCancel(Ctx());
  rig.sleep = [&](const Ctx&, Duration d) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    // Hidden again while the loop runs: only a start pass would show it again.
    if (waits.size() == 2) {
      EXPECT_TRUE(rig.db->exec("UPDATE events SET verdict='auto-false' WHERE id=?", hidden));
    }
    if (d == std::chrono::seconds(30)) {
      ctx.cancel();
      return false;
    }
    return true;
  };
  rig.deep->deepLoop(ctx);

  EXPECT_EQ(slotCalls.load(), 1);
  // A look cut short stores nothing. It is also not picked again in this run: the waits show one
  // look each for `cut` and `older`, then the idle wait.
  EXPECT_EQ(rig.deepOf(cut), "");
  EXPECT_NE(rig.deepOf(older).find("no footage"), std::string::npos);
  EXPECT_EQ(waits, (std::vector<int64_t>{120, 2, 2, 30}));
  EXPECT_EQ(rig.verdictOf(hidden), "auto-false");
  EXPECT_EQ(rig.verdictOf(vehicleOnly), "auto-false");
  ASSERT_EQ(rig.samples.size(), 1u);
  EXPECT_EQ(std::get<0>(rig.samples[0]), hidden);
}

TEST(DeepLoop, PausesWhilePeopleRecognitionIsOff) {
  DeepRig rig;
  ASSERT_TRUE(rig.rec.det.Refresh(Ctx()));
  rig.peopleOn = false;
  const int64_t id = rig.addEvent("person", kNow - 600'000, kNow - 590'000);
  std::vector<int64_t> waits;
  Ctx ctx = withCancel(Ctx());
  rig.sleep = [&](const Ctx&, Duration d) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    // Stopped by count, because the 30-second idle wait does not come while the loop is paused.
    if (waits.size() == 3) {
      ctx.cancel();
      return false;
    }
    return true;
  };
  rig.deep->deepLoop(ctx);
  // After the first 120 seconds the loop checks again every 60. The event is old enough to
  // qualify, so the switch alone holds it back.
  EXPECT_EQ(waits, (std::vector<int64_t>{120, 60, 60}));
  EXPECT_EQ(rig.deepOf(id), "");
}

TEST(DeepLoop, FlushesAfterFiftyLooks) {
  DeepRig rig;
  ASSERT_TRUE(rig.rec.det.Refresh(Ctx()));
  // One more than a full batch of fifty. The starts are a second apart, which gives each event its
  // own place in the order.
  for (int i = 0; i < 51; ++i) rig.addEvent("person", kNow - 600'000 - i * 1000, kNow - 590'000);
  Ctx ctx = withCancel(Ctx());
  rig.sleep = [&](const Ctx&, Duration d) {
    if (d == std::chrono::seconds(30)) {
      ctx.cancel();
      return false;
    }
    return true;
  };
  rig.deep->deepLoop(ctx);
  ASSERT_EQ(rig.logLines.size(), 2u);
  // The first 24 characters end inside "events", enough to check the count without the rest of the
  // sentence.
  EXPECT_EQ(rig.logLines[0].Msg.substr(0, 24), "Looked closely at 50 eve");
  EXPECT_EQ(rig.logLines[0].Reason, "50 could not be looked at (no footage left)");
  // The event left over is reported when the loop runs dry, and that line alone says all caught
  // up.
  EXPECT_EQ(rig.logLines[1].Reason, "1 could not be looked at (no footage left); all caught up for now");
}

TEST(PeopleCoverage, CachedPerCameraListForAMinute) {
  DeepRig rig;
  // A stored look with nothing found counts under Alarms. The vehicle below has no stored look and
  // counts under Waiting.
  rig.addEvent("person", kNow - 60'000, kNow - 50'000, R"({"deep":{"at":1}})");
  rig.addEvent("vehicle", kNow - 60'000, kNow - 50'000, "{}", "", "Gate");
  rig.addEvent("person", kNow - 2 * 86'400'000LL, kNow - 2 * 86'400'000LL + 1);  // too old
  auto all = rig.deep->peopleCoverage({});
  EXPECT_EQ(all["person"], (coverageKind{.Alarms = 1}));
  EXPECT_EQ(all["vehicle"], (coverageKind{.Waiting = 1}));

  rig.addEvent("person", kNow - 30'000, kNow - 20'000);
  EXPECT_EQ(rig.deep->peopleCoverage({})["person"], (coverageKind{.Alarms = 1}));  // cached
  // A camera list has its own cached answer, and the lower-case name finds events stored under
  // "Gate".
  EXPECT_EQ(rig.deep->peopleCoverage({"gate"})["vehicle"], (coverageKind{.Waiting = 1}));
  EXPECT_EQ(rig.deep->peopleCoverage({"gate"})["person"], coverageKind{});
  // Exactly one minute ends the cached answer, so the person added in between is now counted as
  // waiting.
  rig.time.advance(60'000);
  EXPECT_EQ(rig.deep->peopleCoverage({})["person"], (coverageKind{.Alarms = 1, .Waiting = 1}));
}

TEST(RecentAnimals, ThreeSightingsInTwoWeeksKeptTenMinutes) {
  DeepRig rig;
  animalsCache cache;
  // ASSERT_TRUE needs a function returning void, so the lambda returns nothing. A failed insert
  // leaves the lambda but not the test.
  auto sight = [&](const std::string& kind, int64_t ts) {
    ASSERT_TRUE(
        rig.db->exec("INSERT INTO sightings(identity,kind,camera,ts,created) VALUES(1,?,'yard',?,?)", kind, ts, ts));
  };
  sight("animal", kNow - 86'400'000);
  sight("animal", kNow - 13 * 86'400'000LL);
  sight("animal", kNow - 15 * 86'400'000LL);  // too old
  sight("person", kNow - 1000);
  // Two animal sightings fall inside the two weeks, one short of three, and the person does not
  // count. This false is the answer kept for the camera.
  EXPECT_FALSE(cache.recentAnimals(*rig.db, "yard", kNow));
  sight("animal", kNow - 1000);
  EXPECT_FALSE(cache.recentAnimals(*rig.db, "yard", kNow + 599'000));  // the kept answer
  // At 600 seconds the kept answer has run out and the table is read again. The sightings 13 days
  // and 1 day old and the new one make three.
  EXPECT_TRUE(cache.recentAnimals(*rig.db, "yard", kNow + 600'000));
  EXPECT_FALSE(cache.recentAnimals(*rig.db, "gate", kNow + 600'000));
}

TEST(FrameDims, ProbedOnceAMinute) {
  DeepRig rig;
  const std::string dir = makeTempDir("wv-deep-dims-");
  const std::string clip = dir + "/seg.mp4";
  // A copy, because the test deletes the file and the shared segment is needed by other tests.
  std::filesystem::copy_file(segment(), clip);
  EXPECT_EQ(rig.deep->frameDims(Ctx(), "yard", clip), std::make_pair(1280, 720));
  std::filesystem::remove(clip);
  EXPECT_EQ(rig.deep->frameDims(Ctx(), "yard", clip), std::make_pair(1280, 720));  // no ffprobe
  // The same path for another camera finds no kept size, so the file is probed, and its absence
  // gives 0 by 0.
  EXPECT_EQ(rig.deep->frameDims(Ctx(), "gate", clip), std::make_pair(0, 0));       // ffprobe fails
  rig.time.advance(60'000);
  // After a minute the kept size is no longer used, even though the new probe fails.
  EXPECT_EQ(rig.deep->frameDims(Ctx(), "yard", clip), std::make_pair(0, 0));
  std::filesystem::remove_all(dir);
}

TEST(CloseupDets, RelaxedDetectionsBestFirstAndNoneOnFailure) {
  RecogniserRig rig;
  ASSERT_TRUE(rig.det.Refresh(Ctx()));
  bgrImg img{320, 240, {}};
  img.pix.assign(static_cast<std::size_t>(320) * 240 * 3, 128);
  // A red block 50 pixels wide and 140 high on grey. Pixels lie row by row with 3 bytes each in
  // blue, green, red order, so the first one painted is at byte (60 × 320 + 140) × 3 = 58020.
  for (int y = 60; y < 200; ++y)
    for (int x = 140; x < 190; ++x) {
      uint8_t* p = img.pix.data() + (static_cast<std::size_t>(y) * 320 + x) * 3;
      p[0] = 0, p[1] = 0, p[2] = 255;  // red: a person to the stand-in
    }
  fake::RecogniserFaults faint;
  faint.markers.score = 0.55F;  // 0.3 after objectness: below a person's minimum, above the relaxed one
  rig.rec.set(faint);
  const auto dets = closeupDets(Ctx(), rig.det, img);
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_EQ(dets[0].Label, "person");
  // Boxes are fractions of the picture: the left edge at 140 of 320 is 0.4375, and the tolerance
  // of 0.02 allows about 6 pixels.
  EXPECT_NEAR(dets[0].Box.X, 140.0 / 320, 0.02);

  fake::RecogniserFaults broken;
  broken.status = 500;
  rig.rec.set(broken);
  // A failing recogniser gives an empty list and no error, so from this result a caller cannot
  // tell a failure from a picture with nothing in it.
  EXPECT_TRUE(closeupDets(Ctx(), rig.det, img).empty());
}

}  // namespace deeplooktest
}  // namespace wv
