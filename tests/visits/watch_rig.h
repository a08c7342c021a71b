// A visit watcher over a real application on fresh folders, with recorders in place of the alerts, the
// people store and the event store's deletion, for the tests of stays, ticks and close-ups.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "fake_time.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"
#include "visits/records.h"
#include "visits/services.h"
#include "visits/visits.h"

namespace wv::visittest {

inline constexpr int64_t kT0 = 1'780'000'000'000;

class WatchRig : public AppFixture {
 protected:
  void SetUp() override {
    timeSource = &time;
    cfg.FFmpeg = "ffmpeg";
    AppFixture::SetUp();
    makeWatcher();
  }
  void TearDown() override {
    watcher.reset();
    AppFixture::TearDown();
  }
  // A watcher with the application's services and the recorders; `tweak` changes the services first.
  void makeWatcher(const std::function<void(VisitServices&)>& tweak = {}) {
    watcher.reset();
    VisitServices s = visitServices(*app);
    s.deleteEvent = [this](int64_t id) { log.add(fmt::format("deleteEvent {}", id)); };
    s.visitArrivalAlert = [this](const Visit& v) {
      log.add(fmt::format("arrival {} out={}", v.ID, v.GotOut));
      // The visit event is made by the alert: the row gets its id, as the alert would store it.
      (void)app->db().exec("UPDATE visits SET event_id=? WHERE id=? AND event_id=0", 9000 + v.ID, v.ID);
    };
    s.visitDeparted = [this](const Visit& v) { log.add(fmt::format("departed {} event={}", v.ID, v.EventID)); };
    s.peopleFromVisit = [this](const Camera&, const Visit& v, int64_t moment, const std::string& kind,
                               const std::string& what, const bgrImg& frame, normBox, int64_t) {
      log.add(fmt::format("people {} {} {} {} {}x{}", v.ID, moment, kind, what, frame.width, frame.height));
    };
    if (tweak) tweak(s);
    watcher = std::make_unique<VisitWatcher>(std::move(s));
  }
  // Inserts a stay of the camera as the watcher would.
  int64_t stay(const std::string& cam, int64_t stopped, std::vector<double> box = {0.3, 0.4, 0.2, 0.2}) {
    Visit v;
    v.Camera = cam;
    v.Place = "on the street";
    v.Box = std::move(box);
    v.Sub = "Car";
    v.ArrivedAt = stopped - 5000;
    v.StoppedAt = stopped;
    auto id = insertVisit(*watcher->services(), v);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // Writes a file below the media folder and gives its media path.
  std::string mediaFile(const std::string& rel) {
    const std::string path = cfg.MediaDir + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "JPEG";
    return rel;
  }
  bool exists(const std::string& rel) const { return std::filesystem::exists(cfg.MediaDir + "/" + rel); }

  FakeTime time{kT0};
  CallLog log;
  std::unique_ptr<VisitWatcher> watcher;
};

}  // namespace wv::visittest
