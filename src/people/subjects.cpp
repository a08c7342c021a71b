// The subjects of events and visits: sifting what an event's frames showed down to people, vehicles and
// animals, recognising them (or keeping them pending), the who list on the event, the alerts it calls
// for, and the words other subsystems make from it.
#include "people/subjects.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "core/camera.h"
#include "events/alerttext.h"
#include "events/event.h"
#include "people/people.h"
#include "people/routines.h"
#include "recognition/zonetag.h"
#include "store/db.h"
#include "visits/visit.h"
#include "visits/wording.h"

namespace wv {

namespace {

// A subject is scored at least this.
constexpr double kLowestScore = 0.5;
// A vehicle found in this many frames that moved less than this (in sides of its first box) is parked.
constexpr int kParkedFrames = 2;
constexpr double kParkedMove = 0.15;
// A person or animal scored below this is doubtful, and so is a person fewer pixels tall than this.
constexpr double kDoubtfulScore = 0.7;
constexpr double kDoubtfulPersonPx = 60;
// How much a bicycle or motorbike overlaps a person to be theirs.
constexpr double kBikeIoU = 0.1;
constexpr double kBikeCoverage = 0.3;
// A visit's subject: the score it is given and the time its observation may take.
constexpr double kVisitScore = 0.7;
constexpr auto kVisitLimit = std::chrono::seconds(8);
// The seen-before text reads this many of the newest sightings, leaving out those less than a minute
// before the event (the event's own).
constexpr int kSeenBeforePoints = 400;
constexpr int64_t kBeforeEventMs = 60'000;
// The dash between a visit title's parts.
constexpr std::string_view kDash = " \u2014 ";

// The object's box: as found, else its stored form (a record read back from an event's data).
normBox boxOf(const seenObj& o) {
  // Both forms are x, y, width and height in the same order; the stored one is used when the box
  // in memory is not usable.
  return o.box.usable() ? o.box : normBox{o.Box[0], o.Box[1], o.Box[2], o.Box[3]};
}

bool isBird(const seenObj& o) { return o.Label == "animal" && equalFoldASCII(o.Sub, "bird"); }

// Adds the text unless the list holds it already (letter case aside).
void addOnce(std::vector<std::string>& list, std::string_view text) {
  // The first spelling added is the one that stays: "Dog" followed by "dog" leaves "Dog".
  for (const std::string& have : list)
    if (equalFoldASCII(have, text)) return;
  list.emplace_back(text);
}

// The kind of subject an event is about: its label, "car" read as "vehicle".
std::string wantedKind(const Event& ev) { return ev.Label == "car" ? "vehicle" : ev.Label; }

}  // namespace

// ---- Plain computation ----

std::string whatOf(std::string_view label, bool doorCamera) {
  if (label == "person") return doorCamera ? "at the door" : "walked past";
  if (label == "vehicle") return "drove past";
  if (label == "animal") return "seen";
  return {};
}

// Filters what was seen down to what is worth recognising, keeping the order. A score of exactly
// 0.5 passes, and labels other than the three are dropped.
std::vector<seenObj> eventSubjects(const std::vector<seenObj>& seen) {
  std::vector<seenObj> out;
  for (const seenObj& o : seen) {
    if (o.Score < kLowestScore) continue;
    if (o.Label == "person" || o.Label == "animal") {
      out.push_back(o);
    } else if (o.Label == "vehicle") {
      // Both conditions must hold. Two frames with a move of 0.1 make a parked vehicle, while a
      // vehicle found in a single frame is kept however little it moved, since one frame cannot
      // show that it stood still.
      const bool parked = o.Frames >= kParkedFrames && o.Moved < kParkedMove;
      // A bicycle is no subject of its own; companions reads it from the unfiltered list and
      // credits it to the person it overlaps.
      if (!parked && !equalFoldASCII(o.Sub, "bicycle")) out.push_back(o);
    }
  }
  return out;
}

// Expects the unfiltered objects, because eventSubjects has already removed bicycles. A dog or cat
// counts wherever it is in the picture, whereas a bike must overlap the person. The results are
// the lower-case words "dog", "cat" and "bike", each at most once.
std::vector<std::string> companions(const std::vector<seenObj>& seen, const normBox& person) {
  std::vector<std::string> out;
  for (const seenObj& o : seen) {
    if (o.Label == "animal" && (o.Sub == "Dog" || o.Sub == "Cat")) {
      addOnce(out, lowerASCII(o.Sub));
    } else if (o.Label == "vehicle" && (o.Sub == "Bicycle" || o.Sub == "Motorbike")) {
      const normBox b = boxOf(o);
      // Either measure is enough. A bike and a person differ in shape, so their overlap can be
      // small against their union and still be a good share of one box.
      if (iou(b, person) > kBikeIoU || coverage(b, person) > kBikeCoverage) addOnce(out, "bike");
    }
  }
  return out;
}

// Folds all birds into one entry, the best scored, at the place of the first, and returns how many
// there were. Bird 0.6, person, bird 0.8 becomes bird 0.8, person, with a count of 2.
std::pair<std::vector<seenObj>, int> flockSubjects(const std::vector<seenObj>& subjects) {
  std::vector<seenObj> out;
  out.reserve(subjects.size());
  int birds = 0;
  std::size_t kept = 0;  // the place of the flock in out
  for (const seenObj& o : subjects) {
    if (!isBird(o)) {
      out.push_back(o);
      continue;
    }
    if (birds++ == 0) {
      // The index stays valid because out is only appended to or overwritten in place, never
      // shortened or reordered.
      kept = out.size();
      out.push_back(o);
    } else if (o.Score > out[kept].Score) {
      out[kept] = o;
    }
  }
  return {std::move(out), birds};
}

// A missing list and one that cannot be decoded both read as nobody, so callers need no error
// path.
std::vector<whoRef> whoOf(const Event& ev) {
  auto it = ev.Data.find("who");
  if (it == ev.Data.end()) return {};
  std::vector<whoRef> who;
  if (!json::decode(it->second.text, who)) return {};
  return who;
}

std::string regularWords(int count, const routine& r) {
  if (count <= 0) return {};
  // The learned sentence is used when there is a window to tell; its first letter is lowered
  // because it now follows other words, as in "A regular · usually walks past". A regular without
  // a window gets the count instead.
  if (r.Regular && r.From >= 0) {
    std::string summary = r.Summary;
    if (!summary.empty()) summary[0] = lowerASCII(summary[0]);
    return "A regular \u00b7 " + summary;
  }
  if (r.Regular) return fmt::format("A regular \u00b7 seen {} times before", count);
  if (count == 1) return "Seen once before";
  return fmt::format("Seen {} times before", count);
}

std::string joinNames(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names.front();
  std::string out;
  // Stops before the last name, which is joined with "and": three names give "A, B and C", two
  // give "A and B".
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + " and " + names.back();
}

// ---- Events ----

std::vector<whoRef> People::recordSubjects(const Ctx& ctx, const Camera& cam, const Event& ev,
                                           const std::vector<seenObj>& seen, bool trust,
                                           const std::vector<seenObj>& subjects, const std::vector<bgrImg>& frames,
                                           const std::vector<int64_t>& timesMs) {
  // Takes each subject down one of two paths: a doubtful one is stored as pending, the others go
  // to Observe and, when recognised, into the returned who list. Pending subjects and failed
  // observations are therefore missing from the result, which can be shorter than the subjects or
  // empty.
  std::vector<whoRef> out;
  if (frames.empty()) return out;
  // The main subject is picked from everything seen, not from the filtered subjects, so it may
  // match none of the entries handled below.
  const std::optional<seenObj> main = mainSubject(seen);
  const auto [list, birds] = flockSubjects(subjects);
  const bool door = isDoorCamera(cam);
  const std::string plate(trimSpaceASCII(ev.SubLabel));
  const bool plateOK = !plate.empty() && isPlate(ev, plate);
  std::set<int64_t> excluded;  // identities taken by earlier subjects of this event

  for (const seenObj& o : list) {
    // The clamp keeps a frame number outside the pictures from reading past them; it relies on the
    // check above that there is at least one frame.
    const std::size_t at = static_cast<std::size_t>(std::clamp(o.frame, 0, static_cast<int>(frames.size()) - 1));
    const bgrImg& frame = frames[at];
    const normBox box = boxOf(o);

    ObsIn in;
    in.Kind = o.Label;
    in.Sub = o.Sub;
    in.Camera = cam.ID;
    in.EventID = ev.ID;
    // The time of the subject's own frame is preferred. A missing or zero time falls back to the
    // start of the event.
    in.TS = at < timesMs.size() && timesMs[at] > 0 ? timesMs[at] : ev.Start;
    // The point tested is the middle of the box's lower edge, where the subject meets the ground.
    // A box at x 0.2, y 0.3, 0.2 wide and 0.5 high is tested at (0.3, 0.8).
    in.Zones = zonesAtPoints(&cam, {{box.X + box.W / 2, box.Y + box.H}});
    // The event's own zones are added to its main subject alone, as another subject in the picture
    // may have been somewhere else. Label and both box forms must agree for it to count as the
    // same object.
    if (main && main->Label == o.Label && main->Box == o.Box && main->box == o.box)
      for (const std::string& z : ev.Zones)
        if (!trimSpaceASCII(z).empty()) addOnce(in.Zones, z);
    in.Box = box;
    in.Img = frame;
    in.ImgBox = box;
    in.Score = o.Score;
    in.What = whatOf(o.Label, door);
    in.Refine = true;
    // Hands over the identities already given out in this event, so that two subjects seen
    // together need not end up as one. The order of the list matters for this: earlier subjects
    // get the first pick.
    in.Exclude = excluded;
    if (o.Label == "person") in.With = companions(seen, box);
    if (isBird(o) && birds > 1) in.Count = birds;
    if (o.Label == "vehicle" && plateOK) in.Plate = plate;

    bool doubtful = false;
    if (!trust) {
      // The box height is a fraction, so it is scaled by the frame: a person 0.1 high in a picture
      // of 480 rows is 48 pixels tall and doubtful. The detector's own check is asked last, for
      // subjects these limits let through.
      doubtful = ((o.Label == "person" || o.Label == "animal") && o.Score < kDoubtfulScore) ||
                 (o.Label == "person" && frame.height * box.H < kDoubtfulPersonPx);
      if (!doubtful && a_.subjects.detDoubtful) doubtful = a_.subjects.detDoubtful(cam, o);
    }
    if (doubtful) {
      queuePending(in);
      continue;
    }
    auto res = Observe(ctx, in);
    if (!res) {
      // A subject too small to measure is kept as pending even when the caller trusts the
      // detection. After any other error it is left out of the event.
      if (res.error().is(Errc::tooSmall)) queuePending(in);
      continue;
    }
    excluded.insert(res->Identity);
    whoRef w{.ID = res->Identity,
             .Name = res->Name,
             .Kind = o.Label,
             .New = res->New,
             .SID = res->Sighting.ID,
             .Unus = res->Unusual};
    // Alert and family settings are copied into the who list as they are now. Without an entry
    // they keep their defaults.
    if (auto e = entry(res->Identity)) {
      w.Alert = e->Alert;
      w.Family = e->Family;
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<whoRef> People::peopleFromEvent(const Ctx& ctx, const Camera& cam, int64_t id, const eventSeen& seen,
                                            const std::vector<bgrImg>& pictures,
                                            const std::vector<int64_t>& timesMs) {
  // Every guard comes before the event is fetched, so with recognition off or no pictures nothing
  // is read or written.
  if (id <= 0 || seen.Objects.empty() || pictures.empty() || !a_.subjects.getEvent || !Cfg().On) return {};
  auto ev = a_.subjects.getEvent(id);
  if (!ev) return {};
  std::vector<whoRef> who =
      recordSubjects(ctx, cam, *ev, seen.Objects, false, eventSubjects(seen.Objects), pictures, timesMs);
  if (who.empty()) return {};
  json::Raw list{json::encode(who)};
  if (a_.subjects.setEventData) a_.subjects.setEventData(id, {{"who", list}});
  // The fetched event is a copy from before the who list was stored, so the list is put on it here
  // as well. This has to happen before afterEvent, which passes this copy on to the sender.
  ev->Data["who"] = std::move(list);  // the alerts word who was seen
  afterEvent(cam.ID, *ev, who);
  return who;
}

// Sends at most one alert per event. An identity set to always alert comes first, and an unusual
// sighting is looked at when that sent nothing. A camera that is unknown or has notifications off
// ends it at once.
void People::afterEvent(const std::string& camera, const Event& ev, const std::vector<whoRef>& who) {
  const SubjectServices& s = a_.subjects;
  std::optional<Camera> cam = a_.camera ? a_.camera(camera) : std::nullopt;
  if (!cam || !cam->Notify.Enabled) return;
  const std::string cat = s.alertCategory ? s.alertCategory(ev.Kind, ev.Label) : std::string();

  // An identity that always alerts gets the event its own alert, unless the event had one already.
  for (const whoRef& w : who) {
    // The order of the tests matters: markNoted is called for identities that always alert and no
    // others. When it answers false the loop goes on, and the routine check below may still send.
    if (w.Alert != "always" || !s.markNoted || !s.markNoted(ev.ID)) continue;
    sendInBackground(ev, PeopleAlert{.Standard = true, .Cat = cat, .Channels = cam->Notify.Channels});
    return;
  }

  if (!Cfg().RoutineAlerts) return;
  for (const whoRef& w : who) {
    if (!w.Unus || w.Alert == "never") continue;
    // The current name wins over the one in the list, since the owner may have renamed the
    // identity in the meantime.
    std::string name = NameOf(w.ID);
    if (name.empty()) name = w.Name;
    const std::string& where = trimSpaceASCII(cam->Name).empty() ? cam->ID : cam->Name;
    sendInBackground(ev, PeopleAlert{.Title = fmt::format("{} out of routine at {}", name, where),
                                     .Body = (s.clockText ? s.clockText(ev.Start) : std::string()) +
                                             " \u00b7 not their usual time",
                                     .Priority = "normal",
                                     .Cat = cat,
                                     .Channels = cam->Notify.Channels});
    return;
  }
}

void People::sendInBackground(const Event& ev, PeopleAlert alert) {
  const SubjectServices& s = a_.subjects;
  if (!s.send) return;
  // The job holds its own copies of the sender, the event and the alert, because it may run after
  // the caller's event is gone.
  auto job = [send = s.send, ev, alert = std::move(alert)](const Ctx&) { send(ev, alert); };
  if (s.spawn) {
    (void)s.spawn(std::move(job));  // not started while the server stops: the alert is let go
    return;
  }
  // Without a spawner the send runs here, and the caller waits for it.
  job(Ctx());  // nothing to run it apart from the caller
}

// Names the known subjects of the event's own kind, so a car in a person event is not in the
// title. New subjects matter when no name is found: they give "New person" and the like. An empty
// result means there is nothing to say about who it was.
std::string People::whoTitle(const Event& ev) {
  if (!ev.Data.contains("who") || !Cfg().On) return {};
  const std::string kind = wantedKind(ev);
  std::vector<std::string> names;
  bool sawNew = false;
  for (const whoRef& w : whoOf(ev)) {
    if (w.Kind != kind) continue;
    if (w.New) {
      sawNew = true;
      continue;
    }
    std::string name = NameOf(w.ID);
    if (name.empty()) name = w.Name;
    if (name.empty()) continue;
    // Added before the duplicate check, so two vehicles of one name with different plates remain
    // two entries.
    if (kind == "vehicle")
      if (std::string plate = PlateOf(w.ID); !plate.empty()) name += " " + plate;
    addOnce(names, name);
  }
  if (names.empty()) {
    if (!sawNew) return {};
    if (kind == "person") return "New person";
    if (kind == "vehicle") return "New vehicle";
    if (kind == "animal") return "New animal";
    return {};
  }
  if (names.size() == 1) return names[0];
  if (names.size() == 2) return names[0] + " and " + names[1];
  // Three or more names are cut to two: "A, B and others".
  return names[0] + ", " + names[1] + " and others";
}

std::pair<bool, std::string> People::notifyWho(const Event& ev) {
  if (!ev.Data.contains("who") || !Cfg().On) return {false, {}};
  const std::vector<whoRef> who = whoOf(ev);
  // quiet starts false for an empty list; otherwise an event with nobody recognised would count as
  // one where everybody is to be kept quiet.
  bool newPerson = false, always = false, quiet = !who.empty();
  for (const whoRef& w : who) {
    std::string alert = w.Alert;
    bool family = w.Family;
    // The identity's present settings replace those stored with the event, so a change made since
    // then takes effect.
    if (auto e = entry(w.ID)) {
      alert = e->Alert;
      family = e->Family;
    }
    newPerson = newPerson || (w.New && w.Kind == "person");
    always = always || alert == "always";
    // One subject that is neither family nor set to "never" is enough to end the quiet. A family
    // member with a stranger gives "", two family members give "never", and one "always" outweighs
    // both.
    quiet = quiet && (alert == "never" || family);
  }
  return {newPerson, always ? "always" : quiet ? "never" : ""};
}

std::string People::regularText(const Event& ev) {
  if (!ev.Data.contains("who") || !Cfg().On) return {};
  const std::string kind = wantedKind(ev);
  const std::vector<whoRef> who = whoOf(ev);
  // The text is about the first known identity of the event's kind; others in the list are not
  // mentioned.
  auto it = std::find_if(who.begin(), who.end(),
                         [&](const whoRef& w) { return w.Kind == kind && !w.New && w.ID > 0; });
  if (it == who.end()) return {};
  std::vector<routinePoint> points = routinePoints(it->ID, {}, kSeenBeforePoints);
  // Points later than the event give a negative difference and are dropped too, so what remains is
  // the past as seen from the event. A point 50 seconds before it goes, one 70 seconds before it
  // stays.
  std::erase_if(points, [&](const routinePoint& p) { return ev.Start - p.TS <= kBeforeEventMs; });
  if (points.empty()) return {};
  const routine r = learnRoutine(points, zone(), kind, [this](const std::string& id) {
    std::optional<Camera> cam = a_.camera ? a_.camera(id) : std::nullopt;
    return cam && !trimSpaceASCII(cam->Name).empty() ? cam->Name : id;
  });
  // The count is taken after that removal and cannot pass the 400 points asked for, so a very
  // frequent visitor reads as at most 400 times.
  return regularWords(static_cast<int>(points.size()), r);
}

// ---- Visits ----

void People::peopleFromVisit(const Camera& cam, const Visit& v, int64_t momentID, const std::string& kind,
                             const std::string& what, const bgrImg& picture, normBox box, int64_t tsMs) {
  if (!picture.whole() || !box.usable() || !Cfg().On) return;
  // The visit's own bound: its caller's work goes on while this one may run long on a busy recogniser.
  const Ctx ctx = withTimeout(Ctx(), kVisitLimit);
  ObsIn in;
  in.Kind = kind;
  if (kind == "vehicle") {
    in.Sub = v.Sub;
    in.Plate = v.Plate;  // the car's plate is not the people's
  }
  in.Camera = cam.ID;
  in.VisitID = v.ID;
  in.MomentID = momentID;
  in.TS = tsMs;
  in.Zones = zonesAtPoints(&cam, {{box.X + box.W / 2, box.Y + box.H}});
  in.Box = box;
  in.ImgBox = box;
  in.Img = picture;
  in.What = what;
  // No detector score is handed in with a visit, so its observations all carry this fixed one.
  in.Score = kVisitScore;
  auto res = Observe(ctx, in);
  // A picture too small to measure is an ordinary outcome for a visit and is not logged. Unlike a
  // subject of an event, it is not queued as pending either.
  if (!res && res.error().message().find("too small") == std::string::npos)
    logf("people: visit {}: {}", v.ID, res.error().message());
}

// Collects the names for a visit's titles from its stored sightings, oldest first. The rows are
// copied into a list and the query is closed before the names are looked up. A failed query gives
// no names, not the part read so far.
VisitNames People::visitNames(const Visit& v) {
  if (!a_.db || !Cfg().On) return {};
  struct row {
    std::string kind, what, zones;
    int64_t identity = 0;
  };
  std::vector<row> list;
  {
    auto rows = a_.db->rows("SELECT kind, identity, what, zones FROM sightings WHERE visit_id=? ORDER BY ts", v.ID);
    if (!rows) return {};
    while (rows->next()) {
      row r;
      if (rows->scan(r.kind, r.identity, r.what, r.zones)) list.push_back(std::move(r));
    }
    if (rows->err()) return {};
  }
  VisitNames out;
  for (const row& r : list) {
    const std::string name = NameOf(r.identity);
    if (name.empty()) continue;
    if (r.kind == "vehicle") {
      // The first named vehicle gives the car and its zone; later ones are ignored.
      if (!out.Car.empty()) continue;
      out.Car = name;
      // Zones are stored joined with commas, so "Driveway,Street" gives "Driveway". Without a
      // comma the whole text is taken.
      out.Zone = std::string(trimSpaceASCII(std::string_view(r.zones).substr(0, r.zones.find(','))));
    } else if (r.kind == "person" && r.what == "got out") {
      addOnce(out.Out, name);
    } else if (r.kind == "person" && r.what == "got in") {
      addOnce(out.In, name);
    }
  }
  return out;
}

std::pair<std::string, std::string> People::visitTitles(const Visit& v) {
  const SubjectServices& s = a_.subjects;
  std::string arrive = s.visitArrivalTitle ? s.visitArrivalTitle(v) : std::string();
  std::string depart = s.visitDepartTitle ? s.visitDepartTitle(v) : std::string();
  const VisitNames n = visitNames(v);
  // With no name to add, the standard titles go back unchanged.
  if (n.Car.empty() && n.Out.empty() && n.In.empty()) return {arrive, depart};

  const std::string car = !n.Car.empty() ? n.Car : s.visitCarName ? s.visitCarName(v) : std::string();
  // The zone needs its "on", while the visit's own place goes in exactly as it stands.
  const std::string place = !n.Zone.empty() ? "on " + n.Zone : v.Place;
  arrive = car + " parked " + place;
  // Names take the place of the head count: with one name known and three people out, the title
  // gives that name and no number. The departure below works the same way.
  if (!n.Out.empty())
    arrive += std::string(kDash) + joinNames(n.Out) + " got out";
  else if (v.GotOut > 1)
    arrive += fmt::format("{}{} people got out", kDash, v.GotOut);
  else if (v.GotOut == 1)
    arrive += std::string(kDash) + "someone got out";

  depart = car + " left after " + durationWords(v.DepartedAt - v.StoppedAt);
  if (!n.In.empty())
    depart += std::string(kDash) + joinNames(n.In) + " got back in";
  else if (v.GotIn > 1)
    depart += fmt::format("{}{} people got back in", kDash, v.GotIn);
  else if (v.GotIn == 1)
    depart += std::string(kDash) + "someone got back in";
  return {arrive, depart};
}

// ---- Pending sightings ----

void People::queuePending(const ObsIn& in) {
  if (!a_.db) return;
  jsonMap attrs;
  if (!in.With.empty()) attrs["with"] = json::Raw{json::encode(in.With)};
  if (in.Count > 1) attrs["count"] = json::Raw{std::to_string(in.Count)};
  // The detector's score is kept among the attributes because the score column holds the score of
  // a match, which a pending row does not have yet. 0.712345 is stored as 0.7123.
  attrs["firstScore"] = json::Raw{json::encode(roundPlaces(in.Score, 4))};
  const auto box = in.Box.slice();
  // Held until the function returns, so the insert runs under the lock while the attributes were
  // encoded before it.
  auto held = lock();
  auto st = a_.db->exec(
      "INSERT INTO sightings(identity,kind,sub,camera,event_id,visit_id,moment_id,ts,zones,box,what,attrs,refine,"
      "created) VALUES(0,?,?,?,?,?,?,?,?,?,?,?,1,?)",
      in.Kind, in.Sub, in.Camera, in.EventID, in.VisitID, in.MomentID, in.TS, joinZones(in.Zones),
      json::encode(std::vector<double>(box.begin(), box.end())), in.What, json::encode(attrs), now());
  if (!st) logf("people: {}", st.error().message());
}

}  // namespace wv
