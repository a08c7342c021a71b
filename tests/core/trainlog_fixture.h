// What the training log's tests share: a real App with cameras and a site time zone, and Unix times of
// UTC calendar dates.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "json_value.h"
#include "motion/trainlog.h"
#include "settings_edit.h"
#include "store/db.h"

namespace wv {

// Unix ms of a UTC date and time.
inline int64_t utc(date::year_month_day d, int h, int m = 0, int s = 0) {
  using namespace std::chrono;
  auto t = date::sys_days{d} + hours{h} + minutes{m} + seconds{s};
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

class TrainLogTest : public AppFixture {
 protected:
  std::vector<TrainLogEntry> all() { return TrainLog(motionServices(*app), "", "", "", 0, 500); }

  void addCamera(const std::string& id, const std::string& name) {
    wv::Camera c;
    c.ID = id;
    c.Name = name;
    c.MainURL = "rtsp://127.0.0.1:8554/" + id;
    auto st = app->SaveCamera(c);
    ASSERT_TRUE(st) << st.error().message();
  }

  void setZone(const std::string& zone, const std::string& clock = "") {
    ASSERT_TRUE(editSettings(*app, Json::object({{"timezone", zone}, {"clock", clock}}).dump()));
  }

  void sql(std::string_view text) { ASSERT_TRUE(app->db().exec(text)) << text; }
};

}  // namespace wv
