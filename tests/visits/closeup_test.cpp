// Close-ups of stays cut from the camera's main recording: the car's close-up stored, the "Visits"
// collection made once with the stays' items, the plate read by the configured reader carried into the
// stay and its sighting, and a close-up whose segment never comes given up after 14 looks.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "collections/collection.h"
#include "core/settings.h"
#include "events/event.h"
#include "events/events.h"
#include "fakes/http_recorder/recorder.h"
#include "media/picture.h"
#include "watch_rig.h"

namespace wv::visittest {
namespace {

namespace fs = std::filesystem;

// Waits up to 60 s for the condition.
template <class F>
bool waitFor(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Closeups : public WatchRig {
 protected:
  void SetUp() override {
    WatchRig::SetUp();
    makeWatcher([](VisitServices& s) { s.closeupWait = std::chrono::milliseconds(2); });
    Camera cam;
    cam.ID = "drive";
    cam.Name = "Drive";
    cam.Enabled = true;
    cam.MainURL = "rtsp://127.0.0.1:1/main";
    cam.Detect.ALPR = true;
    ASSERT_TRUE(app->SaveCamera(cam));
    Settings s = *app->Settings();
    s.ALPR.Kind = "codeproject";
    s.ALPR.URL = reader.url() + "/v1/vision/alpr";
    ASSERT_TRUE(app->SaveSettings(std::move(s)));
    reader.answer({.body = R"({"success":true,"predictions":[{"plate":"ab 123","confidence":0.9}]})"});

    // Four seconds of the main stream with a blue car on the bay; the sub stream's row for the same time
    // names a file that is not there, so only the main one can give a close-up.
    main = dir + "/main.mp4";
    ChildSpec spec{.program = "ffmpeg",
                   .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                            "color=c=0x808080:s=1280x720:r=5:d=4", "-vf",
                            "drawbox=x=512:y=446:w=154:h=144:color=0x0000FF@1:t=fill", "-c:v", "libx264", "-g", "5",
                            "-pix_fmt", "yuv420p", "-y", main}};
    auto run = runChild(withTimeout(Ctx(), std::chrono::seconds(120)), spec);
    ASSERT_TRUE(run && run->ok()) << (run ? run->errTail : run.error().message());
    ASSERT_TRUE(app->db().exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES('drive','main',?,?,?)",
                               kT0, kT0 + 4000, main));
    ASSERT_TRUE(app->db().exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES('drive','sub',?,?,?)",
                               kT0, kT0 + 4000, dir + "/nothing.ts"));
  }
  // A stay on the bay with its visit event and its car's vehicle sighting.
  int64_t stayWithEvent() {
    const int64_t id = stay("drive", kT0 - 3000, {0.4, 0.62, 0.12, 0.2});
    Event ev;
    ev.Camera = "drive";
    ev.Kind = "visit";
    ev.Label = "vehicle";
    ev.Start = kT0;
    auto eid = app->events->insert(ev);
    EXPECT_TRUE(eid);
    EXPECT_TRUE(app->db().exec("UPDATE visits SET event_id=? WHERE id=?", eid.value_or(0), id));
    // The car's sighting belongs to an identity: a pending one would be observed again from the close-up
    // (and, with no recogniser here, dropped) before the plate reaches it.
    auto car = app->db().execResult("INSERT INTO identities(kind,name,created) VALUES('vehicle','Car',?)", kT0);
    EXPECT_TRUE(car);
    EXPECT_TRUE(app->db().exec("INSERT INTO sightings(identity,kind,camera,visit_id,ts,created) "
                               "VALUES(?,'vehicle','drive',?,?,?)",
                               car ? car->lastInsertId : 0, id, kT0, kT0));
    return id;
  }

  HttpRecorder reader;
  std::string main;
};

TEST_F(Closeups, CarCloseupCollectionAndPlate) {
  const int64_t one = stayWithEvent();
  const int64_t two = stayWithEvent();
  for (int64_t id : {one, two}) watcher->startCloseup(id, 0, "drive", kT0 + 2000, "car-8k", {0.4, 0.62, 0.12, 0.2});
  ASSERT_TRUE(waitFor([&] {
    return app->db().queryOne<int64_t>("SELECT COUNT(*) FROM visits WHERE plate!=''")->value_or(0) == 2;
  }));

  for (int64_t id : {one, two}) {
    auto v = GetVisit(*watcher->services(), id, false);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Plate, "AB 123");
    ASSERT_TRUE(v->Closeup);
    EXPECT_TRUE(v->CloseupPath.ends_with(fmt::format("/{}-car-8k.jpg", id))) << v->CloseupPath;
    // Cut from the main recording: the car's blue fills the middle of the close-up.
    auto pic = decodeJPEG(readFile(cfg.MediaDir + "/" + v->CloseupPath));
    ASSERT_TRUE(pic);
    const std::size_t mid = (static_cast<std::size_t>(pic->height / 2) * pic->width + pic->width / 2) * 3;
    EXPECT_GT(pic->pix[mid + 2], 150);
    EXPECT_LT(pic->pix[mid], 80);
    auto attrs = app->db().queryOne<std::string>("SELECT attrs FROM sightings WHERE visit_id=?", id);
    EXPECT_EQ(attrs->value_or(""), R"({"plate":"AB 123"})");
  }
  // The collection is made once, with one item per stay's event.
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT COUNT(*) FROM docs WHERE kind='collection'")->value_or(0), 1);
  Collection c;
  ASSERT_TRUE(app->db().GetDoc("collection", "visits", c).value_or(false));
  EXPECT_EQ(c.Name, "Visits");
  EXPECT_EQ(c.Icon, "car");
  EXPECT_EQ(c.Rules.Labels, std::vector<std::string>{"visit"});
  EXPECT_EQ(c.Picture, "best");
  EXPECT_EQ(c.Created, kT0);
  EXPECT_EQ(app->db().queryOne<int64_t>(
                     "SELECT COUNT(*) FROM collection_items WHERE collection='visits' AND label='visit' AND "
                     "sublabel='Car'")
                ->value_or(0),
            2);
  EXPECT_EQ(reader.received().size(), 2u);
}

TEST_F(Closeups, PausedCollectionAndNoReader) {
  Settings s = *app->Settings();
  s.ALPR.Kind = "none";
  ASSERT_TRUE(app->SaveSettings(std::move(s)));
  Collection c;
  c.ID = "visits";
  c.Name = "Visits";
  c.Paused = true;
  ASSERT_TRUE(app->db().PutDoc("collection", "visits", c));
  const int64_t id = stayWithEvent();
  watcher->startCloseup(id, 0, "drive", kT0 + 2000, "car-8k", {0.4, 0.62, 0.12, 0.2});
  ASSERT_TRUE(waitFor([&] { return GetVisit(*watcher->services(), id, false)->Closeup; }));
  ASSERT_TRUE(waitFor([&] { return watcher->closeupsWaiting() == 0; }));
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT COUNT(*) FROM collection_items")->value_or(-1), 0);
  EXPECT_TRUE(reader.received().empty());
  EXPECT_EQ(GetVisit(*watcher->services(), id, false)->Plate, "");
}

TEST_F(Closeups, MissingSegmentGivenUpAfterFourteenLooks) {
  const int64_t id = stayWithEvent();
  const int64_t before = watcher->closeupLooks();
  watcher->startCloseup(id, 0, "drive", kT0 + 60'000, "car-8k", {0.4, 0.62, 0.12, 0.2});
  ASSERT_TRUE(waitFor([&] { return watcher->closeupLooks() - before == 14 && watcher->closeupsWaiting() == 0; }));
  EXPECT_FALSE(GetVisit(*watcher->services(), id, false)->Closeup);
  // Shutting down ends waiting close-ups at once.
  makeWatcher([](VisitServices& s) { s.closeupWait = std::chrono::hours(1); });
  watcher->startCloseup(id, 0, "drive", kT0 + 60'000, "car-8k", {0.4, 0.62, 0.12, 0.2});
  ASSERT_TRUE(waitFor([&] { return watcher->closeupLooks() == 1; }));
  watcher->StopAll();
  watcher.reset();  // joins the close-up task: a wait of an hour would hang here
}

}  // namespace
}  // namespace wv::visittest
