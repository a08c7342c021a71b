// A people store that refines from real recordings: segments made by ffmpeg from lavfi, the real cut
// (pictureFromRecording), the real frame size (ffprobe through the deep look), and the in-process
// stand-in recogniser for the close-up's detections and the measuring. Shared by the tests and the
// benchmark of the refinement.
#pragma once

#include <memory>
#include <string>

#include "base/process.h"
#include "base/sync.h"
#include "collections/picture.h"
#include "corrections_rig.h"
#include "recognition/deeplook.h"
#include "recognition/localdet.h"
#include "recognition/recogniser_rig.h"

namespace wv::peopletest {

// Writes a 3-second MP4 segment of width × height: grey, with a marker block (red: a person, green: a
// dog, blue: a car) at (x, y) of size w × h pixels. "" when it was made, else why not.
inline std::string makeSegment(const std::string& path, int width, int height, const std::string& colour, int x,
                               int y, int w, int h) {
  const std::string graph = "color=c=0x808080:s=" + std::to_string(width) + "x" + std::to_string(height) +
                            ":r=5:d=3[bg];color=c=" + colour + ":s=" + std::to_string(w) + "x" + std::to_string(h) +
                            ":r=5:d=3[m];[bg][m]overlay=x=" + std::to_string(x) + ":y=" + std::to_string(y) + "[out0]";
  auto made = runChild(Ctx(), ChildSpec{.program = "ffmpeg",
                                        .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                                 graph, "-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-bf",
                                                 "0", "-pix_fmt", "yuv420p", "-movflags",
                                                 "+frag_keyframe+empty_moov+default_base_moof", "-y", path}});
  if (!made) return made.error().message();
  if (!made->ok()) return made->errTail.empty() ? std::string("ffmpeg failed") : made->errTail;
  return {};
}

struct FootageRig : CorrRig {
  RecogniserRig recog;
  Semaphore slots{2};
  std::unique_ptr<DeepLook> deep;
  std::vector<closeupFind> found;  // what each close-up showed
  std::mutex foundMu;

  explicit FootageRig(const std::function<void(PeopleServices&)>& extra = {}) {
    deep = std::make_unique<DeepLook>(DeepLook::Services{.time = time, .db = *db, .ffprobe = [] {
                                                           return std::string("ffprobe");
                                                         }});
    rebuild([this, &extra](PeopleServices& s) {
      s.pictureFromRecording = [this](const Ctx& ctx, const std::string&, const std::string& path, double offset,
                                      normBox box) -> Result<std::string> {
        PictureServices p;
        p.db = db.get();
        p.time = &time;
        p.media = [this] { return Root(media); };
        p.slot = [this](const Ctx& c) { return slots.take(c); };
        p.ffmpeg = [](std::vector<std::string> args) { return ChildSpec{.program = "ffmpeg", .args = std::move(args)}; };
        auto pic = pictureFromRecording(p, ctx, nullptr, path, false, offset, box);
        if (!pic) return fail(std::move(pic.error()));
        return std::move(pic->cut);
      };
      s.frameDims = [this](const Ctx& ctx, const std::string& key, const std::string& file) {
        return deep->frameDims(ctx, key, file);
      };
      s.cutBox = [](int w, int h, int minHeight, normBox b) { return cutBox(w, h, minHeight, b); };
      s.animalHint = [](int64_t) { return false; };
      s.checkCloseup = [this](const Ctx& ctx, const bgrImg& pic, const std::string& kind, const std::string& sub,
                              bool hasBox, bool hint, normBox box) {
        const closeupMatch m = checkCloseup(closeupDets(ctx, recog.det, pic), kind, sub, hasBox, hint, box);
        closeupFind f{.Kind = m.label, .Sub = m.sub, .Box = m.box, .Found = m.found, .Switched = m.switched};
        std::lock_guard l(foundMu);
        found.push_back(f);
        return f;
      };
      s.measure = [this](const Ctx& ctx, const bgrImg& img, const std::string& kind, normBox b, double score) {
        return recog.det.measureSubject(ctx, img, kind, b.X, b.Y, b.W, b.H, score);
      };
      if (extra) extra(s);
    });
    std::filesystem::create_directories(media);
    EXPECT_TRUE(recog.det.Refresh(Ctx()));
    PeopleCfg c;
    c.On = true;
    EXPECT_TRUE(people->SaveCfg(c));
  }

  // A recording row of the camera's main stream covering [start, start + 3 s).
  void recording(const std::string& camera, const std::string& path, int64_t start) {
    ASSERT_TRUE(db->exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES(?,'main',?,?,?)", camera, start,
                         start + 3000, path));
  }

  // A sighting due for refinement (at ts, box in fractions of the frame).
  Sighting due(int64_t identity, int64_t event, int64_t ts, normBox box, const std::string& kind = "person",
               const std::string& camera = "front") {
    Sighting s;
    s.Identity = identity;
    s.Kind = kind;
    s.Camera = camera;
    s.EventID = event;
    s.TS = ts;
    s.Quality = 0.2;
    const auto b = box.slice();
    s.Box = {b.begin(), b.end()};
    s.refine = 1;
    ObsIn in;
    in.Refine = true;
    auto l = people->lock();
    EXPECT_TRUE(people->insertSightingLocked(s, in));
    if (identity > 0) people->afterChangeLocked(identity);
    return s;
  }
};

}  // namespace wv::peopletest
