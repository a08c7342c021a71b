/*
 * Turns visits rows into Visit values and back, and removes rows together with their pictures.
 * Both readers select kVisitCols and hand each row to scanVisit, which reads by position, so the
 * column list and its indexes must change together. GetVisit adds the moments, and both ways of
 * deleting rely on it for the picture paths, which must be read before the rows go. No state is
 * kept here; everything passes through the VisitServices argument.
 */
#include "visits/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/root.h"
#include "core/settings.h"
#include "events/alerttext.h"
#include "streams/segment.h"
#include "visits/visits.h"

namespace wv {

namespace {

std::vector<double> boxList(std::string_view text) {
  std::vector<double> box;
  if (text.empty() || !json::decode(text, box)) return {};
  return box;
}

// No box is stored as an empty string, which scanVisit reads back as no box.
std::string boxText(const std::optional<std::vector<double>>& box) {
  return box ? json::encode(*box) : std::string();
}

std::string dataText(const std::map<std::string, json::Raw>& data) { return json::encode(data); }

}  // namespace

Result<Visit> scanVisit(const Rows& rows) {
  // The reads below use the fixed positions 0 to 17, so another column count is refused before any
  // value lands in the wrong field.
  if (rows.columns() != 18) return fail(fmt::format("sql: expected 18 destination arguments in Scan, not {}",
                                                    rows.columns()));
  Row r = rows.row();
  Visit v;
  v.ID = r.int64(0);
  v.Camera = r.text(1);
  v.Place = r.text(2);
  const std::string box = r.text(3);
  // Decoded into a local first, so a failed decode leaves v.Box unset rather than half filled.
  if (std::vector<double> b; !box.empty() && json::decode(box, b)) v.Box = std::move(b);
  v.Color = r.text(4);
  v.Sub = r.text(5);
  v.ArrivedAt = r.int64(6);
  v.StoppedAt = r.int64(7);
  v.DepartedAt = r.int64(8);
  v.EventID = r.int64(9);
  v.PicturePath = r.text(10);
  v.CloseupPath = r.text(11);
  v.Picture = !v.PicturePath.empty();
  v.Closeup = !v.CloseupPath.empty();
  v.Plate = r.text(12);
  v.People = static_cast<int>(r.int64(13));
  v.GotOut = static_cast<int>(r.int64(14));
  v.GotIn = static_cast<int>(r.int64(15));
  v.State = r.text(16);
  if (!json::decode(r.textView(17), v.Data)) v.Data.clear();
  return v;
}

Result<int64_t> insertVisit(const VisitServices& s, const Visit& v) {
  // departed_at and event_id start at 0, which GetVisit and DeleteVisit take as still standing and
  // no event. The values of v.State, v.DepartedAt and v.EventID are not used.
  auto r = s.db.execResult(
      "INSERT INTO visits (camera,area,box,color,sub,arrived_at,stopped_at,departed_at,event_id,state,data,created) "
      "VALUES (?,?,?,?,?,?,?,0,0,'active',?,?)",
      v.Camera, v.Place, boxText(v.Box), v.Color, v.Sub, v.ArrivedAt, v.StoppedAt, dataText(v.Data),
      s.clock.wallMs());
  if (!r) return fail(std::move(r.error()));
  return r->lastInsertId;
}

int64_t insertMoment(const VisitServices& s, const VisitMoment& m) {
  auto r = s.db.execResult("INSERT INTO visit_moments (visit_id,t,kind,box,track) VALUES (?,?,?,?,?)", m.VisitID, m.T,
                           m.Kind, m.Box.empty() ? std::string() : json::encode(m.Box), m.Track);
  if (!r) {
    logf("visits: {}", r.error().message());
    return 0;
  }
  return r->lastInsertId;
}

Result<Visit> GetVisit(const VisitServices& s, int64_t id, bool withMoments) {
  // Holds the error to give back when the query finds no row; a scanned row replaces it.
  Result<Visit> v = fail("sql: no rows in result set");
  {
    auto rows = s.db.rows(fmt::format("SELECT {} FROM visits WHERE id=?", kVisitCols), id);
    if (!rows) return fail(std::move(rows.error()));
    // next() is false both at the end and on a failure; err() tells the two apart.
    if (!rows->next()) {
      if (rows->err()) return fail(*rows->err());
      return v;
    }
    v = scanVisit(*rows);
  }  // the connection goes back before the next queries
  if (!v || !withMoments) return v;

  auto ms = s.db.query<int64_t, int64_t, int64_t, std::string, std::string, std::string, std::string, int64_t>(
      "SELECT id,visit_id,t,kind,box,picture,closeup,track FROM visit_moments WHERE visit_id=? ORDER BY t,id", id);
  // A failure here still gives the stay itself, without any moments.
  if (!ms) return v;
  for (auto& [mid, vid, t, kind, box, pic, close, track] : *ms) {
    VisitMoment m;
    m.ID = mid;
    m.VisitID = vid;
    m.T = t;
    m.Kind = std::move(kind);
    m.Box = boxList(box);
    m.PicturePath = std::move(pic);
    m.CloseupPath = std::move(close);
    m.Picture = !m.PicturePath.empty();
    m.Closeup = !m.CloseupPath.empty();
    m.Track = track;
    v->Moments.push_back(std::move(m));
  }
  if (s.listEvents) {
    // DepartedAt is 0 while the car stands, so the window then runs up to the present. A stay from
    // 100,000 to 400,000 ms asks for events between 90,000 and 410,000.
    const int64_t end = v->DepartedAt > 0 ? v->DepartedAt : s.clock.wallMs();
    EventQuery q;
    q.Cameras = {v->Camera};
    q.Labels = {"person"};
    q.After = v->StoppedAt - 10'000;
    q.Before = end + 10'000;
    q.Limit = 50;
    if (auto evs = s.listEvents(q)) {
      for (const Event& ev : *evs) {
        VisitMoment m;
        m.VisitID = v->ID;
        m.T = ev.Start;
        m.Kind = "event";
        m.EventID = ev.ID;
        m.Label = eventWhat(ev);
        // Only the flag is set: PicturePath stays empty, so removing the stay leaves the event's
        // own snapshot alone.
        m.Picture = !ev.Snapshot.empty();
        v->Moments.push_back(std::move(m));
      }
    }
  }
  // Stored moments were added first and the sort is stable, so they stay ahead of events with the
  // same time.
  std::stable_sort(v->Moments.begin(), v->Moments.end(),
                   [](const VisitMoment& a, const VisitMoment& b) { return a.T < b.T; });
  return v;
}

Result<std::vector<Visit>> ListVisits(const VisitServices& s, const std::vector<std::string>& cameras,
                                      bool onlyActive, int64_t before, int limit) {
  // The always true condition lets each filter below append itself with AND, whichever of them are
  // used.
  std::string sql = fmt::format("SELECT {} FROM visits WHERE 1=1", kVisitCols);
  SqlArgs args;
  // One placeholder per camera, with values added in the same order; three cameras give "?,?,?".
  // The before value must follow them, as its placeholder does.
  if (!cameras.empty()) {
    std::string marks;
    for (const auto& c : cameras) {
      marks += marks.empty() ? "?" : ",?";
      args.add(c);
    }
    sql += " AND camera IN (" + marks + ")";
  }
  if (onlyActive) sql += " AND state='active'";
  if (before > 0) {
    sql += " AND stopped_at < ?";
    args.add(before);
  }
  // Out of range falls back to 100 rather than to the nearest bound: 0 and 501 both give 100.
  if (limit < 1 || limit > 500) limit = 100;
  sql += fmt::format(" ORDER BY stopped_at DESC LIMIT {}", limit);
  auto rows = s.db.rows(sql, args);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<Visit> out;
  while (rows->next()) {
    // A row that can't be scanned is left out, while a database error after the loop fails the
    // whole list.
    if (auto v = scanVisit(*rows)) out.push_back(std::move(*v));
  }
  if (rows->err()) return fail(*rows->err());
  return out;
}

Result<std::string> visitMediaPath(std::string_view camera, int64_t stoppedAt, int64_t id, std::string_view name) {
  // The day comes from the stop time in local time, not from when the picture is written, so a
  // stay's pictures share one folder even past midnight.
  const std::string day = dayFolder(localTime(stoppedAt));
  const std::string file = fmt::format("{}-{}.jpg", id, name);
  auto cam = PathPart::of(camera);
  if (!cam) return fail(std::move(cam.error()));
  auto d = PathPart::of(day);
  if (!d) return fail(std::move(d.error()));
  auto f = PathPart::of(file);
  if (!f) return fail(std::move(f.error()));
  return fmt::format("visits/{}/{}/{}", cam->view(), d->view(), f->view());
}

void removeVisitFile(const VisitServices& s, std::string_view rel) {
  // A stored path is trusted only as far as it stays a plain path below the visits folder.
  if (rel.empty() || rel.front() == '/') return;
  auto parts = pathParts(rel, rel);
  if (!parts || parts->size() < 2 || (*parts)[0] != "visits") return;
  std::string dir;
  // Joins all parts but the last into the folder, then unlinks the last one relative to that
  // opened folder. "visits/a/b/7-x.jpg" opens "visits/a/b" and removes "7-x.jpg".
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    if (!dir.empty()) dir += '/';
    dir += (*parts)[i];
  }
  auto fd = s.reg.media().openDir(std::string_view(dir));
  if (!fd) return;
  (void)::unlinkat(fd->get(), std::string(parts->back()).c_str(), 0);
}

namespace {

// The stay's files, then its moment rows, then its row; each step alone, failures ignored.
void removeStay(const VisitServices& s, const Visit& v) {
  // Empty paths, as of moments without a picture, return at once in removeVisitFile.
  removeVisitFile(s, v.PicturePath);
  removeVisitFile(s, v.CloseupPath);
  for (const auto& m : v.Moments) {
    removeVisitFile(s, m.PicturePath);
    removeVisitFile(s, m.CloseupPath);
  }
  (void)s.db.exec("DELETE FROM visit_moments WHERE visit_id=?", v.ID);
  (void)s.db.exec("DELETE FROM visits WHERE id=?", v.ID);
}

}  // namespace

// Loads the stay with its moments first, since their paths are needed to remove the files; an
// unknown id or a failed read changes nothing. The watcher is told last, after the rows have been
// dealt with.
void DeleteVisit(const VisitServices& s, VisitWatcher* watcher, int64_t id) {
  auto v = GetVisit(s, id, true);
  if (!v) return;
  removeStay(s, *v);
  if (v->EventID > 0 && s.deleteEvent) s.deleteEvent(v->EventID);
  if (watcher) watcher->forget(v->Camera, id, false);
}

void cleanVisits(const VisitServices& s) {
  const int days = s.reg.Settings()->Storage.EventDays;
  if (days < 1) return;
  // Widened before multiplying because 25 days are already 2,160,000,000 ms, more than a 32-bit
  // int holds.
  const int64_t cutoff = s.clock.wallMs() - int64_t{days} * 86'400'000;
  auto ids = s.db.query<int64_t>("SELECT id FROM visits WHERE state='done' AND stopped_at < ?", cutoff);
  if (!ids) return;
  for (int64_t id : *ids) {
    // Unlike DeleteVisit, this leaves the stay's event alone and tells no watcher. A stay that
    // can't be loaded is skipped and the rest go on.
    if (auto v = GetVisit(s, id, true)) removeStay(s, *v);
  }
}

}  // namespace wv
