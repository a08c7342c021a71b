// Route tests of the people web API: a real App with the people feature on, the site in a zone with a
// daylight-saving change, three cameras with zones whose names hold LIKE wildcards and a quote, the four
// kinds of caller, and builders that put identities, sightings, visits, suggestions and plate reads
// straight into the database (pictures as small JPEG files below the media folder).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/media_store.h"
#include "core/camera.h"
#include "core/settings.h"
#include "media/picture.h"
#include "people/people.h"
#include "people/store.h"
#include "route_fixture.h"
#include "store/db.h"

namespace wv::peopleweb {

inline constexpr int64_t kHourMs = 3'600'000;
inline constexpr int64_t kDayMs = 24 * kHourMs;
inline constexpr const char* kSiteZone = "Europe/Berlin";

// Zone names a LIKE pattern would widen if they were not escaped.
inline constexpr const char* kZonePercent = "50%_off";
inline constexpr const char* kZoneUnderscore = "Gate_1";
inline constexpr const char* kZoneQuote = "Bob's porch";

// One identity row. The counts are what the row stores; `person` and friends fill them from the
// sightings they add.
struct identityRow {
  std::string kind = "person";
  std::string sub;
  std::string name;
  bool named = false;
  bool family = false;
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
  int sightings = 0;
  int days = 1;
  int64_t best = 0;
  std::string plate;
  std::string data = "{}";
  int64_t created = 0;
};

// One sighting row; kind empty takes the identity's.
struct sightingRow {
  int64_t identity = 0;
  std::string camera = "front";
  int64_t ts = 0;
  std::string kind;
  std::string sub;
  std::vector<std::string> zones;
  std::string what;
  std::string attrs = "{}";
  int64_t event = 0;
  int64_t visit = 0;
  bool picture = false;  // writes a small JPEG below the media folder
  bool closeup = false;
  bool unusual = false;
  double quality = 0.5;
  std::string how = "face";
};

// One visit row.
struct visitRow {
  std::string camera = "front";
  std::string color = "silver";
  std::string sub = "car";
  int64_t stopped = 0;
  std::string state = "active";
  std::string area;
};

class PeopleWebRig : public RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    ASSERT_NE(app->people, nullptr);
    setFeature(true);
    auto s = *app->Settings();
    s.Timezone = kSiteZone;
    ASSERT_TRUE(app->SaveSettings(s));
    for (Camera c : cameras()) {
      auto st = app->SaveCamera(c);
      ASSERT_TRUE(st) << c.ID << ": " << st.error().message();
    }
    now = nowMs();
  }

  // The registry, in this order: front and garage share a zone name but for case; back has a display name.
  static std::vector<Camera> cameras() {
    auto zone = [](std::string id, std::string name, std::string kind) {
      return Zone{.ID = std::move(id), .Name = std::move(name), .Kind = std::move(kind),
                  .Points = {{0, 0}, {1, 0}, {1, 1}}};
    };
    int order = 0;
    auto cam = [&order](std::string id, std::string name, std::vector<Zone> zones) {
      Camera c;
      c.Order = ++order;
      c.ID = std::move(id);
      c.Name = std::move(name);
      c.MainURL = "rtsp://cam.invalid/" + c.ID;
      c.Zones = std::move(zones);
      return c;
    };
    return {cam("front", "", {zone("z1", "Drive", "zone"), zone("z2", kZonePercent, "zone"),
                              zone("z3", kZoneQuote, "")}),
            cam("garage", "Garage", {zone("z1", "drive", "zone"), zone("z2", kZoneUnderscore, "zone"),
                                     zone("z3", "Masked", "mask"), zone("z4", "  ", "zone")}),
            cam("back", "Back", {zone("z1", "Lawn", "zone"), zone("z2", "Gate11", "zone")})};
  }

  // ---- The four callers ----
  static Auth admin() { return as("admin"); }
  // A user with the people flag who sees only "front".
  static Auth restricted(std::vector<std::string> cams = {"front"}) {
    Auth a = as("user", std::move(cams));
    a.user.People = true;
    return a;
  }
  static Auth adminNoFlag() {
    Auth a = as("admin");
    a.user.People = false;
    return a;
  }
  static Auth userNoFlag() { return as("user", {"front"}); }
  // Turns the feature on or off (the people settings' `on`).
  void setFeature(bool on) {
    PeopleCfg c = app->people->Cfg();
    c.On = on;
    auto st = app->people->SaveCfg(c);
    ASSERT_TRUE(st) << st.error().message();
  }

  // ---- Times ----
  // The start of the site's today, and of the day `days` before it, in ms.
  int64_t startOfDay(int days = 0) const {
    using namespace std::chrono;
    const auto* tz = date::locate_zone(kSiteZone);
    auto local = tz->to_local(sys_time<milliseconds>(milliseconds(now)));
    auto day = date::floor<date::days>(local) - date::days(days);
    return duration_cast<milliseconds>(tz->to_sys(day, date::choose::earliest).time_since_epoch()).count();
  }

  // ---- Builders ----
  DB& db() { return app->db(); }

  int64_t addIdentity(const identityRow& x) {
    auto r = db().execResult(
        "INSERT INTO identities(kind,sub,name,named,family,first_seen,last_seen,sightings,days,best,plate,data,"
        "created) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
        x.kind, x.sub, x.name, x.named ? 1 : 0, x.family ? 1 : 0, x.firstSeen, x.lastSeen, x.sightings, x.days,
        x.best, x.plate, x.data, x.created ? x.created : x.firstSeen);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }

  int64_t addSighting(const sightingRow& s) {
    std::string kind = s.kind;
    if (kind.empty()) {
      auto k = db().queryOne<std::string>("SELECT kind FROM identities WHERE id=?", s.identity);
      kind = k && *k ? **k : "person";
    }
    auto r = db().execResult(
        "INSERT INTO sightings(identity,kind,sub,camera,event_id,visit_id,ts,zones,what,attrs,quality,how,unusual,"
        "created) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        s.identity, kind, s.sub, s.camera, s.event, s.visit, s.ts, joinZones(s.zones), s.what, s.attrs, s.quality,
        s.how, s.unusual ? 1 : 0, s.ts);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return 0;
    const int64_t id = r->lastInsertId;
    if (s.picture) setFile(id, "picture", "people/" + s.camera + "/" + std::to_string(id) + ".jpg");
    if (s.closeup) setFile(id, "closeup", "people/" + s.camera + "/" + std::to_string(id) + "-big.jpg");
    return id;
  }

  // An identity with a sighting at each time (on the camera, in the zones, doing `what`); its row's
  // first and last seen, count and best sighting follow them.
  int64_t person(const std::string& name, const std::vector<int64_t>& times, const std::string& camera = "front",
                 identityRow x = {}, sightingRow s = {}) {
    x.name = name;
    const int64_t id = addIdentity(x);
    s.identity = id;
    s.camera = camera;
    for (int64_t t : times) {
      s.ts = t;
      addSighting(s);
    }
    recount(id);
    return id;
  }
  int64_t vehicle(const std::string& name, const std::vector<int64_t>& times, const std::string& camera = "front",
                  sightingRow s = {}) {
    identityRow x;
    x.kind = "vehicle";
    x.sub = "car";
    if (s.what.empty()) s.what = "parked";
    return person(name, times, camera, x, s);
  }

  // Sets the identity's first and last seen, count and best sighting from its sightings.
  void recount(int64_t id) {
    auto st = db().exec(
        "UPDATE identities SET first_seen=COALESCE((SELECT MIN(ts) FROM sightings WHERE identity=?1),0),"
        "last_seen=COALESCE((SELECT MAX(ts) FROM sightings WHERE identity=?1),0),"
        "sightings=(SELECT COUNT(*) FROM sightings WHERE identity=?1),"
        "best=COALESCE((SELECT MAX(id) FROM sightings WHERE identity=?1),0) WHERE id=?1",
        id);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  }

  int64_t addVisit(const visitRow& v) {
    auto r = db().execResult(
        "INSERT INTO visits(camera,area,color,sub,arrived_at,stopped_at,state,created) VALUES(?,?,?,?,?,?,?,?)",
        v.camera, v.area, v.color, v.sub, v.stopped, v.stopped, v.state, v.stopped);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }

  int64_t addSuggestion(int64_t a, int64_t b, double score = 0.8, std::string reason = "face", int64_t created = 0,
                        std::string state = "open") {
    auto r = db().execResult("INSERT INTO identity_suggestions(a,b,score,state,reason,created) VALUES(?,?,?,?,?,?)",
                             a, b, score, state, reason, created ? created : now);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  std::string suggestionState(int64_t id) {
    auto s = db().queryOne<std::string>("SELECT state FROM identity_suggestions WHERE id=?", id);
    return s && *s ? **s : "";
  }

  int64_t addPlateRead(int64_t sighting, const std::string& text, const std::string& camera = "front",
                       int64_t visit = 0, double conf = 0.9) {
    auto r = db().execResult("INSERT INTO plate_reads(sighting,visit,camera,ts,text,conf,created) VALUES(?,?,?,?,?,?,?)",
                             sighting, visit, camera, now, text, conf, now);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }

  // A small grey JPEG.
  static std::string jpeg(int w = 32, int h = 24) {
    std::vector<uint8_t> pix(static_cast<std::size_t>(w) * h * 3, 90);
    auto j = encodeJPEG(pix.data(), w, h, w * 3, pixelLayout::rgb, 80);
    EXPECT_TRUE(j);
    return j ? *j : "";
  }

  // ---- Calls ----
  // GET as the caller; the body parsed (null when it is not JSON).
  nlohmann::json getJSON(const std::string& target, const Auth& caller, int wantStatus = 200) {
    auto got = call("GET", target, "", caller);
    EXPECT_EQ(got.status, wantStatus) << target << ": " << got.body;
    return nlohmann::json::parse(got.body, nullptr, false);
  }

  int64_t now = 0;

 private:
  void setFile(int64_t sid, const char* column, const std::string& rel) {
    auto st = app->mediaStore->writeFile(rel, jpeg());
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    auto up = db().exec(std::string("UPDATE sightings SET ") + column + "=? WHERE id=?", rel, sid);
    EXPECT_TRUE(up) << (up ? "" : up.error().message());
  }
};

}  // namespace wv::peopleweb
