// The picture an event leaves in its collections: the moment and box chosen from the event's data, the
// ffmpeg filter graph of a cut, real cuts from a recorded segment (where the box lands, the privacy
// areas, the temporary files, the exact ffmpeg arguments and which segment is taken), the error texts of
// a failed cut, waiting for footage that is still on its way, and the fallbacks to the event's snapshot
// and animation.
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/root.h"
#include "base/sync.h"
#include "collections/picture.h"
#include "core/camera.h"
#include "core/settings.h"
#include "fake_time.h"
#include "media/gifframes.h"
#include "media/picture.h"
#include "media/picturekit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv::pictest {
namespace {

namespace fs = std::filesystem;

using Data = std::map<std::string, json::Raw>;

// ---- Choosing the moment ----

struct MomentCase {
  const char* name;
  int64_t start;
  // Zero means the event is still open, so its length is unknown.
  int64_t end;
  Data data;
  int gifSeconds;
  bool found;
  // True when the chosen box is the animation's own crop, which later steps use as it is instead
  // of widening it.
  bool crop;
  int64_t at;
  // Left, top, width and height as fractions of the frame.
  normBox box;
};

TEST(PictureMoment, ChoosesTheMomentAndBoxFromTheEventData) {
  const int64_t t = 100'000;
  const normBox a{0.1, 0.2, 0.3, 0.4}, b{0.5, 0.5, 0.2, 0.1}, c{0.6, 0.1, 0.25, 0.5};
  // The same numbers as a, b and c in JSON; the boxes are compared for equality, so both lines
  // must change together.
  const json::Raw ra{"[0.1,0.2,0.3,0.4]"}, rb{"[0.5,0.5,0.2,0.1]"}, rc{"[0.6,0.1,0.25,0.5]"};
  // Wraps the text as raw JSON without checking that it is a number, which lets the cases pass
  // quoted text and malformed boxes through it as well.
  auto num = [](const std::string& v) { return json::Raw{v}; };
  // Worked moments: the animation's crop at still 0.5 with gifAt t+2000 and gifLen 4000 gives t +
  // 2000 + 2000 = t+4000. Without a stored span the animation is taken to begin 500 ms into the
  // event and to last gifSeconds, so still 0.5 of 4 seconds gives t+2500. The crop's offset is
  // rounded, 166.5 to 167, while the subject box's moment is cut off, t+1499.9 to t+1499. A box
  // whose still moment is missing or invalid is passed over for the next one that can be used.
  const std::vector<MomentCase> cases = {
      {"an event of 400 ms: its middle", 1000, 1400, {}, 4, false, false, 1200, kWholePicture},
      {"an open event: a second in", t, 0, {}, 4, false, false, t + 1000, kWholePicture},
      {"a long event: a second in", t, t + 5000, {}, 4, false, false, t + 1000, kWholePicture},
      {"the triggering box", t, 0, {{"box", ra}}, 4, true, false, t + 1000, a},
      {"the motion box", t, 0, {{"mbox", rb}}, 4, true, false, t + 1000, b},
      {"the triggering box before the motion box", t, 0, {{"box", ra}, {"mbox", rb}}, 4, true, false, t + 1000, a},
      {"the crop at the animation's own span",
       t, 0, {{"crop", rc}, {"still", num("0.5")}, {"gifAt", num(std::to_string(t + 2000))}, {"gifLen", num("4000")}},
       4, true, true, t + 4000, c},
      {"the crop without a still is not used", t, 0, {{"crop", rc}, {"mbox", rb}}, 4, true, false, t + 1000, b},
      {"the crop with a negative still is not used", t, 0, {{"crop", rc}, {"still", num("-1")}, {"box", ra}}, 4, true,
       false, t + 1000, a},
      {"a still written as text is no number", t, 0, {{"crop", rc}, {"still", num("\"0.5\"")}}, 4, false, false,
       t + 1000, kWholePicture},
      {"the subject box at gifSeconds", t, 0, {{"sbox", ra}, {"still", num("0.5")}, {"crop", rc}}, 4, true, false,
       t + 2500, a},
      {"the subject box at its own still, whatever still says", t, 0,
       {{"sbox", ra}, {"still", num("0.5")}, {"stillAt", num("123456.7")}}, 4, true, false, 123456, a},
      {"the subject box at its own still without a still", t, 0, {{"sbox", ra}, {"stillAt", num("123456")}}, 4, true,
       false, 123456, a},
      {"the subject box needs a still moment", t, 0, {{"sbox", ra}, {"stillAt", num("0")}, {"box", rb}}, 4, true,
       false, t + 1000, b},
      {"halves of a millisecond away from zero", t, 0,
       {{"crop", rc}, {"still", num("0.5")}, {"gifAt", num("5000")}, {"gifLen", num("333")}}, 4, true, true, 5167, c},
      {"an animation without a length: gifSeconds", t, 0,
       {{"crop", rc}, {"still", num("0.5")}, {"gifAt", num("5000")}, {"gifLen", num("0")}}, 6, true, true, t + 3500,
       c},
      {"whole milliseconds cut off", t, 0, {{"sbox", ra}, {"still", num("0.3333")}}, 3, true, false, t + 1499, a},
      {"boxes that are not boxes are skipped", t, 0,
       {{"sbox", num("\"x\"")}, {"box", num("[0.1,0.1,0,0.2]")}, {"mbox", num("[0.1,0.2,0.3]")}, {"still", num("0")}},
       4, false, false, t + 1000, kWholePicture},
  };
  for (const MomentCase& tc : cases) {
    Event ev;
    ev.Start = tc.start;
    ev.End = tc.end;
    ev.Data = tc.data;
    // gifSeconds matters just for the cases that have a still but no stored animation length; the
    // others must give the same moment whatever it is.
    const pictureChoice got = pictureMoment(ev, tc.gifSeconds);
    EXPECT_EQ(got.found, tc.found) << tc.name;
    EXPECT_EQ(got.crop, tc.crop) << tc.name;
    EXPECT_EQ(got.at, tc.at) << tc.name;
    EXPECT_EQ(got.box, tc.box) << tc.name;
  }
}

// ---- The filter graph ----

TEST(PictureFilter, TextForPrivacyAreasAndTheFullFrame) {
  Zone a, b;
  // The areas are painted as the rectangle around their points: x from 0.1 to 0.3 and y from 0.2
  // to 0.5 give the width 0.2 and height 0.3 in drawA, although the shape is a triangle.
  a.Points = {{0.1, 0.2}, {0.3, 0.2}, {0.2, 0.5}};
  b.Points = {{0.9, 0.9}, {0.5, 0.95}, {0.7, 0.6}, {0.6, 0.7}};
  const std::string drawA = ",drawbox=x=iw*0.1000:y=ih*0.2000:w=iw*0.2000:h=ih*0.3000:color=black:t=fill";
  const std::string drawB = ",drawbox=x=iw*0.5000:y=ih*0.6000:w=iw*0.4000:h=ih*0.3500:color=black:t=fill";
  // The crop keeps the box's proportions when it raises the height to the minimum. On a 1280 × 720
  // frame this box is 128 × 144, so the height becomes 400 and the width 400 × 128 / 144 = 355.6,
  // cut down to the even 354. The position is worked out from the box's centre, (0.3, 0.6), and
  // clipped so that the cut stays inside the frame.
  const std::string crop =
      "[src]crop=w='trunc(min(iw,max(iw*0.1000,400*iw*0.1000/(ih*0.2000)))/2)*2':h='trunc(min(ih,max(ih*0.2000,400))/"
      "2)*2':x='clip(iw*0.3000-ow/2,0,iw-ow)':y='clip(ih*0.6000-oh/2,0,ih-oh)'[cut]";
  const normBox box{0.25, 0.5, 0.1, 0.2};
  struct Case {
    std::vector<const Zone*> areas;
    bool full;
    std::string want;
  };
  // The black areas are drawn before the split, so the cut and the full frame both carry them. The
  // split is there just when the full frame is wanted, because a labelled output of a filter graph
  // can be used once.
  const std::vector<Case> cases = {
      {{}, false, "[0:v]null[src];" + crop},
      {{}, true, "[0:v]null,split=2[full][src];" + crop},
      {{&a}, false, "[0:v]null" + drawA + "[src];" + crop},
      {{&a}, true, "[0:v]null" + drawA + ",split=2[full][src];" + crop},
      {{&a, &b}, false, "[0:v]null" + drawA + drawB + "[src];" + crop},
      {{&a, &b}, true, "[0:v]null" + drawA + drawB + ",split=2[full][src];" + crop},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(pictureFilter(tc.areas, 400, tc.full, box), tc.want) << tc.areas.size() << " areas, full " << tc.full;

  // An area without width or height covers nothing: drawbox would read its size 0 as the whole frame's.
  Zone line, sliver;
  line.Points = {{0.4, 0.1}, {0.4, 0.5}, {0.4, 0.9}};
  // Its height of 0.00004 is not zero but is written as 0.0000 with four decimals, so what counts
  // is the size as it appears in the text.
  sliver.Points = {{0.1, 0.3}, {0.9, 0.30004}, {0.5, 0.3}};
  // The flat areas stand on both sides of a good one, which must still be drawn.
  EXPECT_EQ(pictureFilter({&line, &a, &sliver}, 400, false, box), "[0:v]null" + drawA + "[src];" + crop);

  // The minimum height goes into both expressions; centres of a box near the edge are kept as they are.
  EXPECT_EQ(pictureFilter({}, 240, false, {0.775, 0.15, 0.225, 0.5}),
            "[0:v]null[src];[src]crop=w='trunc(min(iw,max(iw*0.2250,240*iw*0.2250/(ih*0.5000)))/2)*2':"
            "h='trunc(min(ih,max(ih*0.5000,240))/2)*2':x='clip(iw*0.8875-ow/2,0,iw-ow)':"
            "y='clip(ih*0.4000-oh/2,0,ih-oh)'[cut]");
}

// ---- Cutting ----

using RGB = std::array<int, 3>;

// The colour of a pixel of a JPEG; {-1, -1, -1} when it does not decode or the pixel is outside.
RGB pixelOf(const std::string& jpeg, int x, int y) {
  auto d = decodeJPEG(jpeg);
  // The impossible colour lets a broken picture or a wrong position show up as a failed comparison
  // instead of as a real colour.
  if (!d || x < 0 || y < 0 || x >= d->width || y >= d->height) return {-1, -1, -1};
  const auto px = testpics::at(toRGBA(*d), x, y);
  return {px[0], px[1], px[2]};
}

// The limits are wide because video and JPEG coding shift the colours a little. Values between the
// ranges, and mixtures such as yellow, give "?", so a pixel on a blurred edge fails a check rather
// than passing as a neighbour.
std::string colourName(RGB c) {
  auto hi = [](int v) { return v > 170; };
  // Negative values are excluded so that the {-1, -1, -1} of pixelOf is not taken for black.
  auto lo = [](int v) { return v >= 0 && v < 70; };
  if (lo(c[0]) && lo(c[1]) && lo(c[2])) return "black";
  if (hi(c[0]) && lo(c[1]) && lo(c[2])) return "red";
  if (lo(c[0]) && hi(c[1]) && lo(c[2])) return "green";
  if (lo(c[0]) && lo(c[1]) && hi(c[2])) return "blue";
  if (hi(c[0]) && hi(c[1]) && hi(c[2])) return "white";
  if (c[0] > 100 && c[0] < 160 && std::abs(c[0] - c[1]) < 20 && std::abs(c[0] - c[2]) < 20) return "gray";
  return "?";
}

// The segment the cutting tests share: 3 seconds of 1280 × 720 grey with a red square at (900, 300) of
// side 100 and a blue square of side 80 in the bottom-right corner, (1200, 640).
const char* const kSegmentGraph =
    "color=c=gray:s=1280x720:r=10:d=3,drawbox=x=900:y=300:w=100:h=100:color=red:t=fill,"
    "drawbox=x=1200:y=640:w=80:h=80:color=blue:t=fill";
// The red square in fractions of the frame: 900/1280, 300/720, 100/1280 and 100/720. It has to
// follow the segment's graph if that changes.
const json::Raw kRedBox{"[0.703125,0.416667,0.078125,0.138889]"};
// 1200/1280, 640/720, 80/1280 and 80/720; left plus width and top plus height both come to 1, so
// the box touches the frame's right and bottom edges.
const json::Raw kBlueBox{"[0.9375,0.888889,0.0625,0.111111]"};

// Runs bestPicture against a real database, real files and ffmpeg, with the services replaced by
// small functions. These read the fixture's members when they are called, so a test can change
// cams, program or script after SetUp and the next call sees it.
class PictureCut : public ::testing::Test {
 protected:
  // The segment is encoded once for the whole suite because encoding is slow compared with the
  // cuts; tests read it or copy it and must not change it.
  static void SetUpTestSuite() {
    segDir = makeTempDir("wv-cpicseg");
    ASSERT_FALSE(segDir.empty());
    segment = segDir + "/seg.mp4";
    ChildSpec spec;
    spec.program = "/usr/bin/ffmpeg";
    // At 10 frames a second, -g 10 puts a key frame at least every second, which gives seeking a
    // nearby place to start. The 3 seconds hold 30 frames, the last one at 2.9 s.
    spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", kSegmentGraph, "-c:v",
                 "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-y", segment};
    auto r = runChild(Ctx(), spec);
    ASSERT_TRUE(r && r->ok()) << (r ? r->errTail : r.error().message());
  }
  static void TearDownTestSuite() { fs::remove_all(segDir); }

  void SetUp() override {
    dir = makeTempDir("wv-cpic");
    ASSERT_FALSE(dir.empty());
    media = dir + "/media";
    // The database lies beside the media folder, not in it, so what the tests find under media was
    // put there by the pictures code or by a helper.
    fs::create_directories(dir + "/data");
    fs::create_directories(media);
    auto opened = OpenDB(dir + "/data");
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);

    Camera cam;
    cam.ID = "yard";
    cam.Enabled = true;
    cam.Record.Mode = "continuous";
    cams["yard"] = cam;
    settings->Performance.GifSeconds = 4;

    svc.db = db.get();
    svc.time = &time;
    svc.media = [this] { return Root(media); };
    svc.settings = [this] { return std::shared_ptr<const Settings>(settings); };
    svc.camera = [this](const std::string& id) -> std::shared_ptr<const Camera> {
      // An unknown id gives a null pointer, which is how a camera that has been removed looks to
      // the code. A known one is copied for each call, so a later edit of cams does not reach a
      // camera already handed out.
      auto it = cams.find(id);
      return it == cams.end() ? nullptr : std::make_shared<const Camera>(it->second);
    };
    svc.slot = [this](const Ctx& ctx) { return slots.take(ctx); };
    svc.ffmpeg = [this](std::vector<std::string> args) {
      {
        std::lock_guard lock(mu);
        // The arguments are noted before the shell wrapping below, so tests see what was meant for
        // ffmpeg even when a script stands in for it. The lock is needed because the runs are read
        // through ffmpegRuns under the same mutex.
        runs.push_back(args);
      }
      ChildSpec spec;
      spec.program = program;
      if (!script.empty()) {
        // After "-c script" the shell takes the next word as $0, so "ffmpeg" fills that place and
        // the real arguments begin at $1, where a plain "for a" loop walks over them.
        spec.args = {"-c", script, "ffmpeg"};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
      } else {
        spec.args = std::move(args);
      }
      return spec;
    };
    svc.gifStill = [](std::string_view gif, double position) { return gifStillJPEG(gif, position); };
  }
  void TearDown() override {
    // The database is let go before its folder is deleted.
    db.reset();
    fs::remove_all(dir);
  }

  // A recordings row of camera yard for the shared segment (or a copy of it at path).
  void addRecording(const std::string& stream, int64_t start, int64_t end, std::string path = {}) {
    if (path.empty()) path = segment;
    ASSERT_TRUE(db->exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES(?,?,?,?,?)", "yard", stream,
                         start, end, path));
  }

  // An event of camera yard starting at start.
  Event event(int64_t start, Data data) {
    // The end is not set, and without a still in its data the moment is one second after start:
    // event(t0 + 500) asks for t0 + 1500. The id 7 turns up again in the expected log line.
    Event ev;
    ev.ID = 7;
    ev.Camera = "yard";
    ev.Start = start;
    ev.Data = std::move(data);
    return ev;
  }

  // What is left in collections/.tmp.
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception, so "no
    // temporaries" also holds when no cut was ever started.
    for (const auto& e : fs::directory_iterator(media + "/collections/.tmp", ec)) out.push_back(e.path().string());
    return out;
  }

  std::vector<std::vector<std::string>> ffmpegRuns() {
    // Returns a copy made under the lock, so the caller can go through it freely while further
    // runs are added.
    std::lock_guard lock(mu);
    return runs;
  }

  // A snapshot of 200 × 100 in four colours (red, green / blue, white) at events/yard/1.jpg.
  std::string writeSnapshot() {
    rgbaPicture p = testpics::filled(200, 100, {255, 255, 255});
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 200; ++x) {
        // Four bytes per pixel, rows from the top; the fourth byte, the alpha, keeps what filled()
        // gave it.
        uint8_t* px = &p.pix[(static_cast<size_t>(y) * 200 + x) * 4];
        const std::array<uint8_t, 3> c = y < 50 ? (x < 100 ? std::array<uint8_t, 3>{255, 0, 0}
                                                           : std::array<uint8_t, 3>{0, 255, 0})
                                                : (x < 100 ? std::array<uint8_t, 3>{0, 0, 255}
                                                           : std::array<uint8_t, 3>{255, 255, 255});
        px[0] = c[0], px[1] = c[1], px[2] = c[2];
      }
    }
    auto jpeg = encodeJPEG(p, 95);
    // Not ASSERT, because a fatal check cannot be used in a function that returns a value.
    EXPECT_TRUE(jpeg);
    fs::create_directories(media + "/events/yard");
    std::ofstream(media + "/events/yard/1.jpg", std::ios::binary) << *jpeg;
    // The exact bytes are returned so that a test can tell a snapshot passed on unchanged from one
    // that was decoded and encoded again.
    return *jpeg;
  }

  // An animation of 20 × 10 with three frames: red, green, blue, at events/yard/1.gif.
  void writeAnimation() {
    // Each frame is one solid colour from the palette, so the colour of any pixel tells which
    // frame was taken.
    const std::string gif = testpics::makeGif(20, 10, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
                                              {testpics::solid(0, 0, 20, 10, 0), testpics::solid(0, 0, 20, 10, 1),
                                               testpics::solid(0, 0, 20, 10, 2)});
    ASSERT_FALSE(gif.empty());
    fs::create_directories(media + "/events/yard");
    std::ofstream(media + "/events/yard/1.gif", std::ios::binary) << gif;
  }

  // Static because SetUpTestSuite fills them before any fixture object exists.
  inline static std::string segDir, segment;
  std::string dir, media;
  std::unique_ptr<DB> db;
  FakeTime time;
  // Two slots, so a test can make every one busy by taking two.
  Semaphore slots{2};
  std::map<std::string, Camera> cams;
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  PictureServices svc;
  std::string program = "/usr/bin/ffmpeg";
  std::string script;  // when set, program is a shell running this with ffmpeg's arguments
  // Guards runs.
  std::mutex mu;
  std::vector<std::vector<std::string>> runs;
};

TEST_F(PictureCut, CutIsCentredOnTheBoxWithPrivacyAreasBlack) {
  Zone privacy, pair, plain;
  privacy.Kind = "privacy";
  privacy.Points = {{0.6, 0.3}, {0.65, 0.3}, {0.62, 0.5}};  // pixels 768..832 × 216..360
  pair.Kind = "privacy";
  // Its two corners would still span a rectangle with width and height, so the number of points
  // must be what rules it out.
  pair.Points = {{0.1, 0.1}, {0.2, 0.2}};  // two points: paints nothing
  plain.Kind = "zone";
  plain.Points = {{0.3, 0.3}, {0.4, 0.3}, {0.4, 0.4}};
  cams["yard"].Zones = {pair, privacy, plain};
  // Ten minutes back, beyond the four minutes in which a missing segment would mean waiting for
  // footage.
  const int64_t t0 = time.wallMs() - 10 * kMin;
  addRecording("main", t0, t0 + 3000);

  auto pic = bestPicture(svc, Ctx(), event(t0 + 500, {{"box", kRedBox}}), true, false);
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->source, "recording");
  // The box widened to 125 pixels, raised to 400 with its proportions: frame 750..1150 × 150..550.
  EXPECT_EQ(pic->w, 400);
  EXPECT_EQ(pic->h, 400);
  auto cut = decodeJPEG(pic->cut);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, 400);
  EXPECT_EQ(cut->height, 400);
  EXPECT_EQ(colourName(pixelOf(pic->cut, 200, 200)), "red");    // the box's middle is the cut's
  // The cut begins at (750, 150) of the frame, so the square at (900, 300) begins at 900 - 750 =
  // 150 and 300 - 150 = 150. The checks stay 6 pixels from the edges, where the compressed colours
  // blur.
  EXPECT_EQ(colourName(pixelOf(pic->cut, 156, 156)), "red");    // the square at 150..250 of the cut
  EXPECT_EQ(colourName(pixelOf(pic->cut, 244, 244)), "red");
  EXPECT_EQ(colourName(pixelOf(pic->cut, 144, 200)), "gray");
  EXPECT_EQ(colourName(pixelOf(pic->cut, 256, 200)), "gray");
  // Pixel (800, 288) of the frame, less the cut's corner (750, 150); the same point is checked in
  // the full frame below.
  EXPECT_EQ(colourName(pixelOf(pic->cut, 50, 138)), "black");  // the privacy area
  EXPECT_EQ(colourName(pixelOf(pic->cut, 380, 380)), "gray");

  auto full = decodeJPEG(pic->full);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 1280);
  EXPECT_EQ(full->height, 720);
  EXPECT_EQ(colourName(pixelOf(pic->full, 800, 288)), "black");
  EXPECT_EQ(colourName(pixelOf(pic->full, 950, 350)), "red");
  // The middle of the rectangle the two points would span: 0.15 of 1280 and of 720.
  EXPECT_EQ(colourName(pixelOf(pic->full, 192, 108)), "gray");  // the two-point area
  EXPECT_EQ(colourName(pixelOf(pic->full, 448, 252)), "gray");  // an ordinary zone
  // The files in collections/.tmp are removed after a successful cut as well, since the picture is
  // returned in memory.
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(PictureCut, CutNearTheEdgeStaysInsideTheFrame) {
  const int64_t t0 = time.wallMs() - 10 * kMin;
  addRecording("main", t0, t0 + 3000);

  auto pic = bestPicture(svc, Ctx(), event(t0 + 500, {{"box", kBlueBox}}), false, false);
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->h, 400);
  // The width is worked out from fractions written with four decimals and then cut down to an even
  // number, so it can end a little under 400, while the height is exactly the minimum.
  EXPECT_GE(pic->w, 396);
  EXPECT_LE(pic->w, 400);
  EXPECT_TRUE(pic->full.empty());
  // Moved left and up to fit: the blue square sits in the cut's bottom-right corner.
  EXPECT_EQ(colourName(pixelOf(pic->cut, pic->w - 40, pic->h - 40)), "blue");
  // The blue square is 80 pixels wide, so 40 from the edge is its middle and 90 is 10 pixels
  // outside it. Had the cut been shrunk or left off centre instead of moved, these points would
  // not line up.
  EXPECT_EQ(colourName(pixelOf(pic->cut, pic->w - 90, pic->h - 40)), "gray");
  EXPECT_EQ(colourName(pixelOf(pic->cut, pic->w - 40, pic->h - 90)), "gray");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(PictureCut, TakesTheLatestMainSegmentWithTheExactArguments) {
  const int64_t t0 = time.wallMs() - 10 * kMin;
  // Each row gets its own copy of the segment so that the path in the arguments shows which one
  // was chosen.
  for (const char* name : {"early.mp4", "late.mp4", "sub.mp4", "other.mp4"}) fs::copy_file(segment, dir + "/" + name);
  // The moment is t0 + 1500. This segment covers it too, and for longer, but late.mp4 starts later
  // and is preferred.
  addRecording("main", t0 - 1000, t0 + 8000, dir + "/early.mp4");
  addRecording("main", t0, t0 + 3000, dir + "/late.mp4");
  // Starts later still, but belongs to the sub stream, so it must lose to a main segment that
  // covers the moment. The row of camera gate below tests the same for another camera.
  addRecording("sub", t0 + 200, t0 + 3000, dir + "/sub.mp4");
  addRecording("main", t0 + 1600, t0 + 3000, dir + "/after.mp4");   // starts after the moment
  // A segment's end is not part of it, so one ending exactly at the moment does not cover it.
  addRecording("main", t0 - 3000, t0 + 1500, dir + "/before.mp4");  // ends at the moment
  ASSERT_TRUE(db->exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES('gate','main',?,?,?)", t0 + 100,
                       t0 + 3000, dir + "/other.mp4"));
  Zone privacy;
  privacy.Kind = "privacy";
  privacy.Points = {{0.6, 0.3}, {0.65, 0.3}, {0.62, 0.5}};
  cams["yard"].Zones = {privacy};

  auto pic = bestPicture(svc, Ctx(), event(t0 + 500, {{"box", kRedBox}}), true, false);
  ASSERT_TRUE(pic) << pic.error().message();
  const auto runs = ffmpegRuns();
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string>& args = runs[0];
  // Twenty arguments up to and including the cut's file, and eight more for the full frame.
  ASSERT_EQ(args.size(), 28u);
  const std::string tmp = media + "/collections/.tmp/";
  std::smatch m;
  // Both output files share one random name of 12 hex digits; it is read from the cut's path here
  // and then expected in the full frame's path too.
  ASSERT_TRUE(std::regex_match(args[19], m, std::regex(tmp + "([0-9a-f]{12})-cut\\.jpg"))) << args[19];
  const std::string name = m[1];
  // The box is widened with the same function the code uses, so this test pins how the arguments
  // are put together; the pixel checks of the centred cut cover the widening itself.
  const normBox crop = keepBox(false, *boxFromAny(kRedBox));
  // The seek is the moment less the segment's start: (t0 + 1500) - t0 is "1.500". It stands before
  // -i, so ffmpeg seeks in the input instead of decoding everything up to that point.
  const std::vector<std::string> want = {
      "-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "2", "-ss", "1.500", "-i", dir + "/late.mp4",
      "-filter_complex", pictureFilter({&privacy}, 400, true, crop), "-map", "[cut]", "-frames:v", "1", "-q:v", "2",
      "-y", tmp + name + "-cut.jpg", "-map", "[full]", "-frames:v", "1", "-q:v", "2", "-y", tmp + name + "-full.jpg"};
  EXPECT_EQ(args, want);
  EXPECT_TRUE(temporaries().empty());

  // Without the full frame the arguments end with the cut; another run gets another name.
  ASSERT_TRUE(bestPicture(svc, Ctx(), event(t0 + 500, {{"box", kRedBox}}), false, false));
  const auto again = ffmpegRuns();
  ASSERT_EQ(again.size(), 2u);
  ASSERT_EQ(again[1].size(), 20u);
  // Different names keep cuts that run at the same time from writing to each other's files.
  EXPECT_NE(again[1][19], args[19]);
  EXPECT_EQ(again[1][7], "1.500");
}

// The segment's last frame is at 2.9 s: a moment in the 100 ms after it decodes nothing at first, and
// the last frame before the moment is taken from its last second.
TEST_F(PictureCut, AMomentAfterTheLastFrameTakesTheLastFrame) {
  const int64_t t0 = time.wallMs() - 10 * kMin;
  addRecording("main", t0, t0 + 3000);
  // The event starts at t0 + 1950, so the moment is 2950 ms into the segment, after its last frame
  // but before its end.
  auto pic = bestPicture(svc, Ctx(), event(t0 + 1950, {{"box", kRedBox}}), false, false);
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->source, "recording");
  EXPECT_EQ(pic->w, 400);
  const auto runs = ffmpegRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0][7], "2.950");
  const std::vector<std::string> second(runs[1].begin() + 6, runs[1].begin() + 12);
  // The second try reads one second that ends at the moment: 1.950 + 1.000 = 2.950.
  EXPECT_EQ(second, (std::vector<std::string>{"-ss", "1.950", "-t", "1.000", "-i", segment}));
  // With -update, ffmpeg writes each frame over the same image file, so the last one of that
  // second is what remains.
  EXPECT_EQ(runs[1][16], "-update");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(PictureCut, FailedCutIsLoggedAndFallsBackToTheSnapshot) {
  const int64_t t0 = time.wallMs() - 30 * kSec;  // recent: the fallback must not wait for footage
  addRecording("main", t0, t0 + 3000);
  writeSnapshot();
  // ffmpeg that writes the cut, complains and fails.
  program = "/bin/sh";
  // The last argument is the output file, so the loop leaves its path in $last. Writing something
  // there before failing checks that a partial file is neither used nor left behind.
  script = "for a; do last=$a; done; echo partial > \"$last\"; echo one >&2; echo two >&2; echo three >&2; exit 1";

  Event ev = event(t0 + 500, {{"box", kRedBox}});
  ev.Snapshot = "events/yard/1.jpg";
  // Has to exist before the call so that the line logged during it is caught.
  LogCapture log;
  auto pic = bestPicture(svc, Ctx(), ev, false, false);
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->source, "snapshot");
  // The text is the exit status and then the last two lines of the error output joined by a bar;
  // "one" is dropped.
  EXPECT_TRUE(log.has("collections: picture from recording (event 7): exit status 1 two | three"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(temporaries().empty());

  // Called directly, the same failure comes back as an error instead of being logged and replaced.
  // With the full frame asked for, the script writes that file in place of the cut, and it must be
  // removed too.
  auto direct = pictureFromRecording(svc, Ctx(), nullptr, segment, true, 1, kWholePicture);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "exit status 1 two | three");
  EXPECT_TRUE(temporaries().empty());

  // A run that succeeds without writing anything.
  script = "exit 0";
  direct = pictureFromRecording(svc, Ctx(), nullptr, segment, false, 1, kWholePicture);
  ASSERT_FALSE(direct);
  // An exit status of 0 is not enough: the output file must exist and hold something.
  EXPECT_EQ(direct.error().message(), "no picture came out");

  // A program that cannot be started: its error alone.
  program = dir + "/no-such-ffmpeg";
  // With an empty script the program is started directly; through the shell, a missing program
  // would give an exit status instead of a start error.
  script.clear();
  direct = pictureFromRecording(svc, Ctx(), nullptr, segment, false, 1, kWholePicture);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "start " + program + ": no such file or directory");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(PictureCut, EndedContextWinsOverTheFallback) {
  const int64_t t0 = time.wallMs() - 10 * kMin;
  addRecording("main", t0, t0 + 3000);
  writeSnapshot();
  Event ev = event(t0 + 500, {{"box", kRedBox}});
  ev.Snapshot = "events/yard/1.jpg";
  // Held until the end of the test, so a cut could not start even if the ended context were
  // overlooked.
  auto a = slots.take(Ctx()), b = slots.take(Ctx());  // every slot busy
  ASSERT_TRUE(a && b);
  Ctx ctx = withCancel(Ctx());
  ctx.cancel();
  // A snapshot is there and this is the last try, so any other failure would have ended in the
  // snapshot; a cancelled caller must get its error back instead.
  auto pic = bestPicture(svc, ctx, ev, false, true);
  ASSERT_FALSE(pic);
  EXPECT_TRUE(pic.error().is(Errc::canceled)) << pic.error().message();
  EXPECT_TRUE(ffmpegRuns().empty());
}

TEST_F(PictureCut, WaitsForFootageOnlyOnARecentMomentOfARecordingCamera) {
  writeSnapshot();
  struct Case {
    const char* name;
    // Measured back from the fake clock, which makes the limit testable to the millisecond: one
    // less than four minutes waits, exactly four does not.
    int64_t age;  // of the moment, ms
    bool lastTry;
    std::string camera;
    bool enabled;
    std::string mode;
    bool wait;
  };
  // Waiting needs all of it together: a recent moment, another try to come, and a camera that
  // exists, is enabled and records. The cases that do not wait each miss one of these.
  const std::vector<Case> cases = {
      {"recent", 60 * kSec, false, "yard", true, "continuous", true},
      {"recent, events only", 60 * kSec, false, "yard", true, "events", true},
      {"last try", 60 * kSec, true, "yard", true, "continuous", false},
      {"not recorded", 60 * kSec, false, "yard", true, "off", false},
      {"disabled", 60 * kSec, false, "yard", false, "continuous", false},
      {"camera gone", 60 * kSec, false, "gone", true, "continuous", false},
      {"just under four minutes", 4 * kMin - 1, false, "yard", true, "continuous", true},
      {"four minutes", 4 * kMin, false, "yard", true, "continuous", false},
  };
  for (const Case& tc : cases) {
    cams["yard"].Enabled = tc.enabled;
    cams["yard"].Record.Mode = tc.mode;
    Event ev = event(time.wallMs() - tc.age - 1000, {});  // the moment is a second into the event
    ev.Camera = tc.camera;
    ev.Snapshot = "events/yard/1.jpg";
    auto pic = bestPicture(svc, Ctx(), ev, false, tc.lastTry);
    if (tc.wait) {
      ASSERT_FALSE(pic) << tc.name;
      // The error has a code of its own, so a caller can tell "try again later" from an event that
      // has no picture at all.
      EXPECT_TRUE(pic.error().is(Errc::noFootage)) << tc.name;
      EXPECT_EQ(pic.error().message(), "footage for that moment isn't saved yet") << tc.name;
    } else {
      ASSERT_TRUE(pic) << tc.name << ": " << pic.error().message();
      EXPECT_EQ(pic->source, "snapshot") << tc.name;
    }
  }
  // No recording was added, so there is nothing to cut in any case, whether it waits or falls
  // back.
  EXPECT_TRUE(ffmpegRuns().empty());
}

TEST_F(PictureCut, SnapshotIsCutToTheBox) {
  const std::string snap = writeSnapshot();
  const int64_t t = time.wallMs() - kHour;

  // The animation's crop, used as it is: the top-right quarter.
  Event ev = event(t, {{"crop", json::Raw{"[0.5,0,0.5,0.5]"}}, {"still", json::Raw{"0.2"}}});
  ev.Snapshot = "events/yard/1.jpg";
  auto pic = bestPicture(svc, Ctx(), ev, true, false);
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->source, "snapshot");
  EXPECT_EQ(pic->w, 100);
  EXPECT_EQ(pic->h, 50);
  // The corners near the other colours would turn red or white if the crop were widened like the
  // other boxes.
  EXPECT_EQ(colourName(pixelOf(pic->cut, 2, 2)), "green");
  EXPECT_EQ(colourName(pixelOf(pic->cut, 97, 47)), "green");
  // The full picture is the snapshot's file byte for byte, not encoded again.
  EXPECT_EQ(pic->full, snap);

  // A subject box is widened by an eighth on every side: 93..157 × 46..79 of the snapshot.
  ev = event(t, {{"sbox", json::Raw{"[0.5,0.5,0.25,0.25]"}}, {"stillAt", json::Raw{std::to_string(t + 10)}}});
  ev.Snapshot = "events/yard/1.jpg";
  pic = bestPicture(svc, Ctx(), ev, false, false);
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->w, 64);
  EXPECT_EQ(pic->h, 33);
  auto size = decodeJPEG(pic->cut);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 64);
  EXPECT_EQ(size->height, 33);
  // Pixel (95, 47) of the snapshot, left of and above the original box, so it is red just because
  // the box was widened.
  EXPECT_EQ(colourName(pixelOf(pic->cut, 2, 1)), "red");
  EXPECT_EQ(colourName(pixelOf(pic->cut, 60, 30)), "white");
  EXPECT_TRUE(pic->full.empty());

  // A box that covers no pixel gives the snapshot as it is.
  pic = pictureFromEvent(svc, ev, false, {1, 1, 0.01, 0.01});
  ASSERT_TRUE(pic) << pic.error().message();
  // The stored bytes come back as they are, with the size of the whole snapshot.
  EXPECT_EQ(pic->cut, snap);
  EXPECT_EQ(pic->w, 200);
  EXPECT_EQ(pic->h, 100);
}

TEST_F(PictureCut, AnimationFrameWhenTheSnapshotIsNoPicture) {
  writeAnimation();
  fs::create_directories(media + "/events/yard");
  // The file exists but does not decode, so the code must look at the content and go on to the
  // animation.
  std::ofstream(media + "/events/yard/1.jpg") << "not a picture";
  struct Case {
    const char* still;  // nullptr: none
    std::string colour;
  };
  // The still is a position from 0, the first frame, to 1, the last. A missing or negative one
  // falls back to the middle, which is the green frame of the three.
  for (const Case& tc : std::vector<Case>{{"0", "red"}, {"1", "blue"}, {nullptr, "green"}, {"-1", "green"}}) {
    Event ev = event(time.wallMs() - kHour, {});
    if (tc.still) ev.Data["still"] = json::Raw{tc.still};
    ev.Snapshot = "events/yard/1.jpg";
    ev.Gif = "events/yard/1.gif";
    auto pic = bestPicture(svc, Ctx(), ev, true, false);
    ASSERT_TRUE(pic) << pic.error().message();
    EXPECT_EQ(pic->source, "preview");
    EXPECT_EQ(pic->w, 20);
    EXPECT_EQ(pic->h, 10);
    EXPECT_EQ(colourName(pixelOf(pic->cut, 10, 5)), tc.colour) << (tc.still ? tc.still : "no still");
    // The full picture was asked for, but an animation has none to give, so it stays empty without
    // failing the call.
    EXPECT_TRUE(pic->full.empty());
  }

  // Nothing readable: a missing snapshot, an animation that is no animation, a path out of the folder.
  std::ofstream(media + "/events/yard/2.gif") << "GIF89a broken";
  fs::create_directories(dir + "/outside");
  // A copy of the good animation, so when it is refused, the path leading out of the media folder
  // is the reason and not the content.
  fs::copy_file(media + "/events/yard/1.gif", dir + "/outside/1.gif");
  for (const auto& [snapshot, gif] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"events/yard/none.jpg", "events/yard/2.gif"}, {"", "../outside/1.gif"}}) {
    Event ev = event(time.wallMs() - kHour, {});
    ev.Snapshot = snapshot;
    ev.Gif = gif;
    auto pic = bestPicture(svc, Ctx(), ev, false, false);
    ASSERT_FALSE(pic) << gif;
    // All three ways of having nothing end in the same text; what was wrong with the snapshot or
    // animation is not passed on to the caller.
    EXPECT_EQ(pic.error().message(), "no footage or picture for this event");
  }
}

}  // namespace
}  // namespace wv::pictest
