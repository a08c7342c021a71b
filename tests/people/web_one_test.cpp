// One identity over the web: the detail reply, the sightings pages, the pictures (which file, which
// cache header, which paths are refused) and the owner's changes with their refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "people/web_rig.h"

namespace wv::peopleweb {
namespace {

using nlohmann::json;

// The helpers write straight into the tables and the media folder, so a test can set up rows that
// the web requests would not produce, such as a picture path that leads outside.
class PeopleOneTest : public PeopleWebRig {
 protected:
  // Gives the sighting its own picture and close-up bytes (either may be left without).
  void setPictures(int64_t sid, const std::string& pic, const std::string& big) {
    // Writes the file only when there are bytes, but sets the column in either case, so a sighting
    // left without a picture really has an empty path. The column name is joined into the SQL
    // because a placeholder can't stand for a column; it comes only from the two literals below.
    auto put = [&](const char* column, const std::string& bytes, const std::string& rel) {
      if (!bytes.empty()) {
        ASSERT_TRUE(app->mediaStore->writeFile(rel, bytes));
      }
      ASSERT_TRUE(db().exec(std::string("UPDATE sightings SET ") + column + "=? WHERE id=?",
                            bytes.empty() ? std::string() : rel, sid));
    };
    put("picture", pic, "people/t/" + std::to_string(sid) + ".jpg");
    put("closeup", big, "people/t/" + std::to_string(sid) + "-big.jpg");
  }
  // The close-up is emptied as well, because it could otherwise be served in place of the path
  // under test.
  void setPath(int64_t sid, const std::string& path) {
    ASSERT_TRUE(db().exec("UPDATE sightings SET picture=?, closeup='' WHERE id=?", path, sid));
  }
  int64_t addEvent(const std::string& camera) {
    auto r = db().execResult("INSERT INTO events(camera,kind,start) VALUES(?,?,?)", camera, "person", now);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  // Gives the lowest sighting id of the identity, which the tests take as the one added first. A
  // failed query and an empty result both give 0.
  int64_t sightingOf(int64_t identity) {
    auto s = db().queryOne<int64_t>("SELECT MIN(id) FROM sightings WHERE identity=?", identity);
    return s && *s ? **s : 0;
  }
  Got send(const std::string& method, const std::string& target, const std::string& body,
           const Auth& caller = admin()) {
    return call(method, target, body, caller);
  }
};

// ---- The detail ----

TEST_F(PeopleOneTest, DetailCountsLinksVisitsSuggestionsAndParking) {
  // Two visits an hour apart, the first over and the second still active. The silver car belongs
  // to both and the van to the second only. Ann is seen during both, so she shares two visits with
  // the car and one with the van, which decides the wording of the links below.
  const int64_t t0 = now - 10 * kHourMs;
  const int64_t v1 = addVisit({.camera = "front", .stopped = t0, .state = "left"});
  const int64_t v2 = addVisit({.camera = "front", .stopped = t0 + kHourMs, .state = "active"});
  const int64_t car = vehicle("Silver car", {}, "front");
  const int64_t van = vehicle("Van", {}, "front");
  addSighting({.identity = car, .camera = "front", .ts = t0, .what = "parked", .visit = v1});
  addSighting({.identity = car, .camera = "front", .ts = t0 + kHourMs, .what = "parked", .visit = v2});
  addSighting({.identity = van, .camera = "front", .ts = t0 + kHourMs, .what = "parked", .visit = v2});
  recount(car);
  recount(van);
  // The three facts test three outcomes in the reply: aiDesc comes back as "desc", the empty
  // aiMake is dropped and aiBody keeps its name.
  const int64_t ann = person("Ann", {}, "front", {.data = R"({"aiDesc":"tall","aiMake":"","aiBody":"slim"})"});
  addSighting({.identity = ann, .camera = "front", .ts = t0 + 1, .zones = {"Drive", kZonePercent},
               .what = "walked past", .visit = v1});
  addSighting({.identity = ann, .camera = "front", .ts = t0 + kHourMs + 1, .zones = {"Drive"},
               .what = "walked past", .visit = v2});
  addSighting({.identity = ann, .camera = "garage", .ts = t0 + 2 * kHourMs, .zones = {"drive", kZoneUnderscore},
               .what = "at the door"});
  recount(ann);
  // Seen on garage only, so the question about Ann and this one disappears for the user limited to
  // front.
  const int64_t other = person("Ann B", {t0}, "garage");
  const int64_t sg = addSuggestion(ann, other);
  // A question that has nothing to do with Ann, there to show that her detail lists only her own.
  addSuggestion(car, van);

  json d = getJSON("/api/people/" + std::to_string(ann), admin());
  EXPECT_EQ(d["identity"]["id"], ann);
  EXPECT_EQ(d["identity"]["sightings"], 3);
  // The same sentence is sent in two places, and they must not differ.
  EXPECT_EQ(d["identity"]["usual"], d["routine"]["summary"]);
  EXPECT_EQ(d["routine"]["hours"].size(), 7u);
  EXPECT_EQ(d["cameras"], json::parse(R"([{"key":"front","n":2},{"key":"garage","n":1}])"));
  // Zone names are counted as written, one per sighting; ties go by byte order.
  EXPECT_EQ(d["zones"], json::parse(R"([{"key":"Drive","n":2},{"key":"50%_off","n":1},{"key":"Gate_1","n":1},)"
                                    R"({"key":"drive","n":1}])"));
  EXPECT_EQ(d["whats"], json::parse(R"([{"key":"walked past","n":2},{"key":"at the door","n":1}])"));
  ASSERT_EQ(d["links"].size(), 2u);
  EXPECT_EQ(d["links"][0]["id"], car);
  EXPECT_EQ(d["links"][0]["visits"], 2);
  // Two shared visits are enough for "Often"; a single one is worded as "once".
  EXPECT_EQ(d["links"][0]["text"], "Often arrives in Silver car");
  EXPECT_EQ(d["links"][0]["kind"], "vehicle");
  EXPECT_EQ(d["links"][1]["text"], "Arrived in Van once");
  // Newest visit first.
  EXPECT_EQ(d["visits"], json::array({v2, v1}));
  ASSERT_TRUE(d["suggestions"].is_array());
  ASSERT_EQ(d["suggestions"].size(), 1u);
  EXPECT_EQ(d["suggestions"][0]["id"], sg);
  // Ann has a sighting in the active visit too, yet she isn't parked: being there during a visit
  // doesn't make a person the parked one.
  EXPECT_EQ(d["parkedSince"], 0);
  EXPECT_EQ(d["ai"], json::parse(R"({"merges":[],"desc":"tall","aiBody":"slim"})"));

  json c = getJSON("/api/people/" + std::to_string(car), admin());
  // Taken from the second visit, which is still active; the first one has ended and doesn't count.
  EXPECT_EQ(c["parkedSince"], t0 + kHourMs);
  ASSERT_EQ(c["links"].size(), 1u);
  // The same link seen from the vehicle's side, with its own wording for often and once.
  EXPECT_EQ(c["links"][0]["text"], "Ann often gets out of it");
  EXPECT_TRUE(c["suggestions"].is_array());
  json v = getJSON("/api/people/" + std::to_string(van), admin());
  EXPECT_EQ(v["links"][0]["text"], "Once: Ann got out of it");
  EXPECT_EQ(v["ai"], json::parse(R"({"merges":[]})"));

  // A user who sees only "front": counts, totals and questions shrink to what they may see, no AI facts.
  json r = getJSON("/api/people/" + std::to_string(ann), restricted());
  // The garage sighting at t0 + 2 hours drops out, so 3 becomes 2 and the last time moves back to
  // the front sighting at t0 + 1 hour + 1 ms.
  EXPECT_EQ(r["identity"]["sightings"], 2);
  EXPECT_EQ(r["identity"]["firstSeen"], t0 + 1);
  EXPECT_EQ(r["identity"]["lastSeen"], t0 + kHourMs + 1);
  EXPECT_EQ(r["cameras"], json::parse(R"([{"key":"front","n":2}])"));
  // This also holds when the key is absent, because operator[] on a json object that isn't const
  // adds a null for a missing key.
  EXPECT_TRUE(r["suggestions"].is_null());
  EXPECT_EQ(r["ai"], json::object());
}

TEST_F(PeopleOneTest, DetailRefusals) {
  const int64_t hidden = person("Gus", {now - kHourMs}, "garage");
  const std::string target = "/api/people/" + std::to_string(hidden);
  struct Case {
    std::string name, target;
    Auth caller;
    int status;
  };
  // A hidden identity gets the same 404 as one that doesn't exist, so the status doesn't reveal
  // that there is something to hide. Its sightings and photo follow the same rule. A missing flag
  // is different: that is 403, even for an admin.
  const std::vector<Case> cases = {
      {"restricted user, other camera", target, restricted(), 404},
      {"missing identity", "/api/people/999999", admin(), 404},
      {"not a number", "/api/people/abc", admin(), 404},
      {"sightings of a hidden one", target + "/sightings", restricted(), 404},
      {"photo of a hidden one", target + "/photo.jpg", restricted(), 404},
      {"admin without the flag", target, adminNoFlag(), 403},
      {"user without the flag", target, userNoFlag(), 403},
  };
  for (const auto& c : cases) EXPECT_EQ(call("GET", c.target, "", c.caller).status, c.status) << c.name;
  // Off comes last, because the rows above need the feature on. The admin may see this identity,
  // so the 404 is due to the switch.
  setFeature(false);
  auto off = call("GET", target, "", admin());
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(json::parse(off.body)["off"], true);
}

// ---- Sightings pages ----

TEST_F(PeopleOneTest, SightingsPagesAndDeletedEvents) {
  // The ids are needed before the sightings are written; one of the events is deleted afterwards,
  // so that its sighting points at nothing.
  const int64_t kept = addEvent("front");
  const int64_t gone = addEvent("front");
  const int64_t ann = person("Ann", {}, "front");
  const int64_t t0 = now - 5 * kHourMs;
  addSighting({.identity = ann, .camera = "front", .ts = t0, .event = kept});
  addSighting({.identity = ann, .camera = "front", .ts = t0 + 1, .event = gone});
  addSighting({.identity = ann, .camera = "front", .ts = t0 + 2});
  addSighting({.identity = ann, .camera = "garage", .ts = t0 + 3});
  recount(ann);
  ASSERT_TRUE(db().exec("DELETE FROM events WHERE id=?", gone));
  const std::string base = "/api/people/" + std::to_string(ann) + "/sightings";

  json all = getJSON(base, admin());
  ASSERT_EQ(all["sightings"].size(), 4u);
  EXPECT_FALSE(all["more"]);
  EXPECT_EQ(all["sightings"][0]["ts"], t0 + 3);
  // The list is newest first, so index 2 is the sighting at t0 + 1. Its event was deleted, and the
  // reply shows that by making the id negative, so a client can tell it from a live one.
  EXPECT_EQ(all["sightings"][2]["eventId"], -gone);
  EXPECT_EQ(all["sightings"][3]["eventId"], kept);
  // A sighting that never had an event carries no field at all.
  EXPECT_FALSE(all["sightings"][1].contains("eventId"));

  // A full page says there may be more, even when the next one turns out empty.
  json p1 = getJSON(base + "?limit=3", restricted());
  // The restricted user sees exactly the three front sightings. The page is full, so "more" is
  // true although nothing is left.
  ASSERT_EQ(p1["sightings"].size(), 3u);
  EXPECT_TRUE(p1["more"]);
  // The before bound is exclusive: t0 is the oldest sighting, so nothing comes before it, and a
  // page that isn't full ends the paging.
  json p2 = getJSON(base + "?limit=3&before=" + std::to_string(t0), restricted());
  EXPECT_EQ(p2["sightings"], json::array());
  EXPECT_FALSE(p2["more"]);
  // Leaves out the sighting at t0 + 3 itself and gives t0 + 2 and t0 + 1; the one at t0 remains
  // for the next page.
  json p3 = getJSON(base + "?limit=2&before=" + std::to_string(t0 + 3), admin());
  ASSERT_EQ(p3["sightings"].size(), 2u);
  EXPECT_EQ(p3["sightings"][0]["ts"], t0 + 2);
  EXPECT_TRUE(p3["more"]);
  // A limit out of range falls back to 60.
  EXPECT_EQ(getJSON(base + "?limit=501", admin())["sightings"].size(), 4u);
  EXPECT_EQ(getJSON(base + "?limit=x", admin())["more"], false);
}

// ---- Pictures ----

TEST_F(PeopleOneTest, PictureChoiceAndCacheHeaders) {
  struct Case {
    // An empty pic or big means that file doesn't exist, and an empty want means a 404 is
    // expected.
    std::string name, pic, big, query, want;
  };
  // The 8k size prefers the close-up and a plain request prefers the picture, but each falls back
  // to the other when its first choice is missing. Only a sighting with neither is refused.
  const std::vector<Case> cases = {
      {"picture only, 8k asked", "PIC", "", "?size=8k", "PIC"},
      {"close-up only, nothing asked", "", "BIG", "", "BIG"},
      {"both, 8k asked", "PIC", "BIG", "?size=8k", "BIG"},
      {"both, nothing asked", "PIC", "BIG", "", "PIC"},
      {"neither", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // A new identity for each row, so no row sees the files or paths of another.
    const int64_t id = person("P", {now});
    const int64_t sid = sightingOf(id);
    setPictures(sid, c.pic, c.big);
    auto photo = call("GET", "/api/people/" + std::to_string(id) + "/photo.jpg" + c.query, "", admin());
    auto pic = call("GET", "/api/people-sightings/" + std::to_string(sid) + "/picture.jpg" + c.query, "", admin());
    if (c.want.empty()) {
      EXPECT_EQ(photo.status, 404) << c.name;
      EXPECT_EQ(json::parse(photo.body)["error"], "no picture") << c.name;
      EXPECT_EQ(pic.status, 404) << c.name;
      continue;
    }
    EXPECT_EQ(photo.status, 200) << c.name;
    EXPECT_EQ(photo.body, c.want) << c.name;
    // The photo can switch to a better sighting later, so it is kept for five minutes only. The
    // address of a sighting's own picture names that one sighting, and it is kept for 86400
    // seconds, a day.
    EXPECT_EQ(photo.headers.get("Cache-Control"), "private, max-age=300") << c.name;
    EXPECT_EQ(pic.status, 200) << c.name;
    EXPECT_EQ(pic.body, c.want) << c.name;
    EXPECT_EQ(pic.headers.get("Cache-Control"), "private, max-age=86400") << c.name;
    EXPECT_EQ(pic.headers.get("Content-Type"), "image/jpeg") << c.name;
  }
}

TEST_F(PeopleOneTest, RestrictedPhotoComesFromAVisibleSighting) {
  const int64_t id = person("Ann", {now - 2 * kHourMs});
  const int64_t front = sightingOf(id);
  // The high quality makes this the best sighting for those who see every camera, although the
  // user limited to front must not get it.
  const int64_t garage = addSighting({.identity = id, .camera = "garage", .ts = now - kHourMs, .quality = 0.9});
  recount(id);  // the stored best is the garage sighting
  setPictures(front, "FRONT", "");
  setPictures(garage, "GARAGE", "");
  const std::string photo = "/api/people/" + std::to_string(id) + "/photo.jpg";
  EXPECT_EQ(call("GET", photo, "", admin()).body, "GARAGE");
  // The stored best is on a hidden camera, so the photo has to come from another sighting. Falling
  // back to the stored one would show a picture from garage, and a 404 would hide one the user may
  // see.
  auto got = call("GET", photo, "", restricted());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "FRONT");
  // Asking for the hidden sighting by its own id is refused too, so knowing the number doesn't
  // help.
  EXPECT_EQ(call("GET", "/api/people-sightings/" + std::to_string(garage) + "/picture.jpg", "", restricted()).status,
            404);
  EXPECT_EQ(call("GET", "/api/people-sightings/" + std::to_string(front) + "/picture.jpg", "", restricted()).status,
            200);
  // Ranges come from the one file server.
  Headers h;
  // Both ends of a byte range are included and counting starts at 0, so 1-2 of "GARAGE" is "AR",
  // sent with status 206 for partial content.
  h.set("Range", "bytes=1-2");
  // The request is built by hand because it needs a Range header, so the caller has to be set here
  // instead of being passed to call().
  who = admin();
  h.set("Authorization", "Bearer x");
  Request req("GET", "/api/people-sightings/" + std::to_string(garage) + "/picture.jpg", std::move(h), "");
  Response res;
  router->serve(req, res);
  EXPECT_EQ(res.status(), 206);
  EXPECT_EQ(res.body(), "AR");
}

TEST_F(PeopleOneTest, StoredPathsOutsideTheMediaFolderAreRefused) {
  const std::string media = cfg.MediaDir;
  ASSERT_TRUE(app->mediaStore->writeFile("people/t/ok.jpg", "OK"));
  const std::string outside = dir + "/outside.jpg";
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the first request.
  std::ofstream(outside) << "SECRET";
  // The link's name lies inside the media folder while its target doesn't, so looking at the
  // path's text alone would let it through.
  std::filesystem::create_symlink(outside, media + "/people/t/link.jpg");
  struct Case {
    std::string name, path;
    int status;
  };
  // The form of the path matters, not only where it ends: an absolute path to ok.jpg and one that
  // climbs and comes back are refused, although both lead to a file that the first row serves.
  const std::vector<Case> cases = {
      {"relative inside", "people/t/ok.jpg", 200},
      {"absolute inside", media + "/people/t/ok.jpg", 404},
      {"absolute outside", outside, 404},
      {"climbs out", "people/../../outside.jpg", 404},
      {"climbs and comes back", "people/t/../t/ok.jpg", 404},
      {"link to outside", "people/t/link.jpg", 404},
      {"missing", "people/t/none.jpg", 404},
  };
  const int64_t id = person("P", {now});
  const int64_t sid = sightingOf(id);
  for (const auto& c : cases) {
    setPath(sid, c.path);
    auto got = call("GET", "/api/people-sightings/" + std::to_string(sid) + "/picture.jpg", "", admin());
    EXPECT_EQ(got.status, c.status) << c.name;
    // Checked besides the status, so the test also fails if the outside file's text were sent
    // along with an error.
    EXPECT_EQ(got.body.find("SECRET"), std::string::npos) << c.name;
    if (c.status != 200) {
      // A refusal must not carry the long cache time, or a browser could go on showing the miss
      // for a day after the picture is there.
      EXPECT_NE(got.headers.get("Cache-Control"), "private, max-age=86400") << c.name;
    }
  }
}

TEST_F(PeopleOneTest, PlateCropOfTheNamedOrSurestRead) {
  const int64_t car = vehicle("Car", {now});
  const int64_t sid = sightingOf(car);
  // The less sure reading is written first, so taking simply the first one would give the wrong
  // picture.
  const int64_t low = addPlateRead(sid, "AB12", "front", 0, 0.4);
  const int64_t high = addPlateRead(sid, "AB13", "front", 0, 0.9);
  ASSERT_TRUE(app->mediaStore->writeFile("plates/low.jpg", "LOW"));
  ASSERT_TRUE(app->mediaStore->writeFile("plates/high.jpg", "HIGH"));
  ASSERT_TRUE(db().exec("UPDATE plate_reads SET crop=? WHERE id=?", "plates/low.jpg", low));
  ASSERT_TRUE(db().exec("UPDATE plate_reads SET crop=? WHERE id=?", "plates/high.jpg", high));
  const std::string target = "/api/people-sightings/" + std::to_string(sid) + "/plate.jpg";

  auto surest = call("GET", target, "", restricted());
  EXPECT_EQ(surest.status, 200);
  EXPECT_EQ(surest.body, "HIGH");
  EXPECT_EQ(surest.headers.get("Cache-Control"), "private, max-age=86400");

  // The attribute holds the id of a reading. It goes before the confidence: the picture is now
  // that of the 0.4 reading, although one at 0.9 exists.
  ASSERT_TRUE(db().exec("UPDATE sightings SET attrs=? WHERE id=?", R"({"plateCrop":)" + std::to_string(low) + "}", sid));
  EXPECT_EQ(call("GET", target, "", admin()).body, "LOW");

  // Only the chosen reading's picture is served, never another reading's in its place: the named reading
  // (gone, or kept without a picture), else the surest one (kept without a picture).
  const int64_t blank = addPlateRead(sid, "AB14", "front", 0, 0.3);
  // Here the surest reading, at 0.4, has no picture while the weaker one at 0.3 has, so a choice
  // made only among readings with pictures would show up as a wrong 200.
  const int64_t unsure = sightingOf(vehicle("Unsure", {now}));
  addPlateRead(unsure, "CD1", "front", 0, 0.4);
  const int64_t pictured = addPlateRead(unsure, "CD2", "front", 0, 0.3);
  ASSERT_TRUE(db().exec("UPDATE plate_reads SET crop=? WHERE id=?", "plates/low.jpg", pictured));
  struct choice {
    std::string name;
    int64_t sighting;
    std::string attrs;
    int status;
  };
  // The choice is made first and the picture looked up after it. An id that is gone gives 404 and
  // no second try, while a value that isn't a number counts as no choice, so the first sighting
  // serves its 0.9 reading. For the other sighting an empty object leads to the 0.4 reading, which
  // has no picture.
  const std::vector<choice> choices = {
      {"named without a picture", sid, R"({"plateCrop":)" + std::to_string(blank) + "}", 404},
      {"named and gone", sid, R"({"plateCrop":999999})", 404},
      {"not a number: the surest", sid, R"({"plateCrop":"x"})", 200},
      {"surest without a picture", unsure, "{}", 404},
      {"named with a picture", unsure, R"({"plateCrop":)" + std::to_string(pictured) + "}", 200},
  };
  for (const auto& c : choices) {
    ASSERT_TRUE(db().exec("UPDATE sightings SET attrs=? WHERE id=?", c.attrs, c.sighting));
    auto got = call("GET", "/api/people-sightings/" + std::to_string(c.sighting) + "/plate.jpg", "", admin());
    EXPECT_EQ(got.status, c.status) << c.name;
    // Both statuses are compared, because a picture sent by mistake isn't JSON and parsing it
    // would throw, hiding the failure reported above.
    if (c.status == 404 && got.status == 404) {
      EXPECT_EQ(json::parse(got.body)["error"], "no plate picture") << c.name;
    }
  }

  // Refusals: a camera the user can't see, a sighting without reads, one whose read kept no picture.
  const int64_t hidden = sightingOf(vehicle("Hidden", {now}, "garage"));
  addPlateRead(hidden, "X1", "garage");
  EXPECT_EQ(call("GET", "/api/people-sightings/" + std::to_string(hidden) + "/plate.jpg", "", restricted()).status,
            404);
  const int64_t bare = sightingOf(vehicle("Bare", {now}));
  EXPECT_EQ(call("GET", "/api/people-sightings/" + std::to_string(bare) + "/plate.jpg", "", admin()).status, 404);
  // The same sighting is asked twice: first it has no reading at all, then one without a picture.
  // Both end in 404.
  addPlateRead(bare, "X2");
  EXPECT_EQ(call("GET", "/api/people-sightings/" + std::to_string(bare) + "/plate.jpg", "", admin()).status, 404);
  EXPECT_EQ(call("GET", "/api/people-sightings/999999/plate.jpg", "", admin()).status, 404);
}

// ---- Changes ----

TEST_F(PeopleOneTest, PatchNamesAndFlags) {
  const int64_t ann = person("Ann", {now - kHourMs, now});
  const std::string target = "/api/people/" + std::to_string(ann);
  const std::string name40(40, 'n');
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // or the name answered
  };
  // The rows share one identity and run in order. The refused ones must leave the name alone,
  // because the two empty bodies after them still expect "Ann"; the row that renames has to come
  // last. 40 letters is the longest name accepted and 41 is refused. An empty body is a valid
  // change of nothing.
  const std::vector<Case> cases = {
      {"blank name", R"({"name":"  "})", 400, "give a name of 1 to 40 letters"},
      {"41 letters", R"({"name":")" + std::string(41, 'n') + R"("})", 400, "give a name of 1 to 40 letters"},
      {"bad alert", R"({"alert":"sometimes"})", 400, "alerts are always, never or as usual"},
      {"not JSON", "{", 400, ""},
      {"empty body", "", 200, "Ann"},
      {"empty object", "{}", 200, "Ann"},
      {"40 letters", R"({"name":")" + name40 + R"("})", 200, name40},
  };
  for (const auto& c : cases) {
    auto got = send("PATCH", target, c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    // Parsing is told not to throw, so a reply that isn't JSON doesn't raise an exception at this
    // point.
    json j = json::parse(got.body, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(j["id"], ann) << c.name;
      EXPECT_EQ(j["name"], c.error) << c.name;
    } else if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error) << c.name;
    } else {
      // The wording for a broken body is left open; there only has to be some message.
      EXPECT_FALSE(j["error"].get<std::string>().empty()) << c.name;
    }
  }
  json set = json::parse(send("PATCH", target, R"({"alert":"always","family":true})").body);
  EXPECT_EQ(set["alert"], "always");
  EXPECT_EQ(set["family"], true);
  // An empty alert is a value of its own, which clears the setting, whereas a field not named in
  // the body keeps what it had: family stays true.
  json reset = json::parse(send("PATCH", target, R"({"alert":""})").body);
  EXPECT_EQ(reset["alert"], "");
  EXPECT_EQ(reset["family"], true);
  EXPECT_EQ(send("PATCH", "/api/people/999999", R"({"alert":"never"})").status, 404);
}

TEST_F(PeopleOneTest, PatchOntoAnotherNameMergesAndFlagsTheOther) {
  const int64_t ann = person("Ann", {now - 2 * kHourMs});
  const int64_t bob = person("Bob", {now - kHourMs});
  // "BOB" equals Bob apart from case, so this isn't a rename: Ann is merged into the identity that
  // has the name. The other fields of the same request must then land on Bob, since Ann is gone by
  // the time of the reply.
  auto got = send("PATCH", "/api/people/" + std::to_string(ann), R"({"name":"BOB","alert":"never","family":true})");
  ASSERT_EQ(got.status, 200) << got.body;
  json j = json::parse(got.body);
  EXPECT_EQ(j["id"], bob);
  // The stored spelling wins over the one typed.
  EXPECT_EQ(j["name"], "Bob");
  EXPECT_EQ(j["alert"], "never");
  EXPECT_EQ(j["family"], true);
  // One sighting from each of the two.
  EXPECT_EQ(j["sightings"], 2);
  EXPECT_EQ(call("GET", "/api/people/" + std::to_string(ann), "", admin()).status, 404);
}

TEST_F(PeopleOneTest, MergeSplitAndDeleteAnswers) {
  const int64_t ann = person("Ann", {now - 3 * kHourMs, now - 2 * kHourMs});
  const int64_t bob = person("Bob", {now - kHourMs});
  const int64_t car = vehicle("Car", {now});
  const int64_t solo = person("Solo", {now});
  auto merge = [&](int64_t from, const std::string& body) {
    return send("POST", "/api/people/" + std::to_string(from) + "/merge", body);
  };
  // Holds the finished reply and not the request, so the calls run while the table is being built,
  // from top to bottom, before the first check.
  struct Case {
    std::string name;
    Got got;
    int status;
    std::string error;
  };
  // None of these may change anything: the steps below still need Ann with two sightings, and Bob
  // and the car in place. An empty error means that the wording isn't checked.
  const std::vector<Case> refusals = {
      {"merge with itself", merge(ann, R"({"into":)" + std::to_string(ann) + "}"), 400,
       "pick two different ones to merge"},
      {"merge across kinds", merge(ann, R"({"into":)" + std::to_string(car) + "}"), 400,
       "a person can't be merged with a vehicle"},
      {"merge into nobody", merge(ann, R"({"into":999999})"), 404, "not found"},
      {"merge body not JSON", merge(ann, "nope"), 400, ""},
      {"split the only sighting", send("POST", "/api/people-sightings/" + std::to_string(sightingOf(solo)) + "/split", ""),
       400, "that is the only sighting of this one"},
      {"split nothing", send("POST", "/api/people-sightings/999999/split", ""), 404, "not found"},
      {"delete nobody", send("DELETE", "/api/people/999999", ""), 404, "not found"},
      {"delete no sighting", send("DELETE", "/api/people-sightings/999999", ""), 404, "not found"},
      {"admin without the flag", send("DELETE", "/api/people/" + std::to_string(bob), "", adminNoFlag()), 403, ""},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(c.got.status, c.status) << c.name << ": " << c.got.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(c.got.body)["error"], c.error) << c.name;
    }
  }

  // Ann has two sightings, so one can be taken away. It goes to a new identity with an id of its
  // own, and Ann keeps the other.
  auto split = send("POST", "/api/people-sightings/" + std::to_string(sightingOf(ann)) + "/split", "");
  ASSERT_EQ(split.status, 200) << split.body;
  json s = json::parse(split.body);
  EXPECT_EQ(s["ok"], true);
  EXPECT_GT(s["id"].get<int64_t>(), 0);
  EXPECT_NE(s["id"], ann);

  // The identity in the path is the one that disappears and "into" the one that stays. Ann brings
  // the one sighting the split left her, so Bob ends with 2.
  auto merged = merge(ann, R"({"into":)" + std::to_string(bob) + "}");
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(json::parse(merged.body), json::parse(R"({"ok":true,"id":)" + std::to_string(bob) + "}"));
  EXPECT_EQ(getJSON("/api/people/" + std::to_string(bob), admin())["identity"]["sightings"], 2);

  const int64_t bobSighting = sightingOf(bob);
  // Compared as text, so the line break at the end of the reply is part of the check. Bob still
  // has one sighting after this, and the next line can delete him.
  EXPECT_EQ(send("DELETE", "/api/people-sightings/" + std::to_string(bobSighting), "").body, "{\"ok\":true}\n");
  EXPECT_EQ(send("DELETE", "/api/people/" + std::to_string(bob), "").status, 200);
  EXPECT_EQ(call("GET", "/api/people/" + std::to_string(bob), "", admin()).status, 404);

  setFeature(false);
  // The car still exists, so the 404 can only come from the switch, as the "off" field confirms.
  auto off = send("DELETE", "/api/people/" + std::to_string(car), "");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(json::parse(off.body)["off"], true);
}

TEST_F(PeopleOneTest, SuggestionAnswers) {
  // Two identities without a name, each asked about against Bob, so one question can be answered
  // with no and the other with yes.
  const int64_t a = person("", {now - kHourMs});
  const int64_t b = person("Bob", {now});
  const int64_t c = person("", {now - 2 * kHourMs});
  const int64_t q1 = addSuggestion(a, b);
  const int64_t q2 = addSuggestion(c, b);
  auto answer = [&](int64_t id, const std::string& body) {
    return send("POST", "/api/people-suggestions/" + std::to_string(id), body);
  };
  struct Case {
    std::string name;
    int64_t id;
    std::string body;
    int status;
    std::string error;
  };
  // Each of these must leave its question open, as the check after the loop makes sure. For
  // "names" at least one of the two names has to be filled in.
  const std::vector<Case> refusals = {
      {"not JSON", q1, "{\"answer\":", 400, ""},
      {"unknown answer", q1, R"({"answer":"maybe"})", 400, "that isn\u2019t an answer this question knows"},
      {"no answer", q1, "{}", 400, "that isn\u2019t an answer this question knows"},
      {"names, both blank", q1, R"({"answer":"names","new":"","known":""})", 400,
       "type a name under at least one picture"},
      {"missing question", 999999, R"({"answer":"no"})", 404, "not found"},
  };
  for (const auto& x : refusals) {
    auto got = answer(x.id, x.body);
    EXPECT_EQ(got.status, x.status) << x.name << ": " << got.body;
    const std::string err = json::parse(got.body)["error"];
    if (x.error.empty()) {
      EXPECT_FALSE(err.empty()) << x.name;
    } else {
      EXPECT_EQ(err, x.error) << x.name;
    }
  }
  EXPECT_EQ(suggestionState(q1), "open");

  EXPECT_EQ(answer(q1, R"({"answer":"no"})").status, 200);
  EXPECT_EQ(suggestionState(q1), "no");
  // An answered question can't be answered again. It still exists, so the refusal is 400 and not
  // the 404 of a missing one.
  EXPECT_EQ(answer(q1, R"({"answer":"yes"})").status, 400);
  // Yes merges the new identity into the known one: c is gone afterwards, and Bob has his own
  // sighting plus the one from c. The identity behind the no isn't part of that 2.
  EXPECT_EQ(answer(q2, R"({"answer":"yes"})").status, 200);
  EXPECT_EQ(call("GET", "/api/people/" + std::to_string(c), "", admin()).status, 404);
  EXPECT_EQ(getJSON("/api/people/" + std::to_string(b), admin())["identity"]["sightings"], 2);
}

}  // namespace
}  // namespace wv::peopleweb
