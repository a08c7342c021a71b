/*
 * Finds the holes in each watched camera's continuous recording, works out a likely reason for
 * each and tells of them as notices and in an admin report. Recording rows become spans, near
 * spans are merged, and the spaces left between them, or after the last one, are the holes.
 * Reasons come from the footage log, which is created on first use, with the activity log standing
 * in for times before it. The background loop reconciles, checks and then trims that log. A stored
 * document per camera keeps a hole from being told twice, and the report is cached under its own
 * lock.
 */
#include "streams/footage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/links.h"
#include "core/registry.h"
#include "core/settings_values.h"
#include "net/api.h"
#include "core/router.h"
#include "store/db.h"
#include "streams/recorder.h"
#include "streams/segments.h"
#include "streams/services.h"

namespace wv {

namespace {

constexpr int64_t kCheckWindowMs = kDayMs;
// One minute short of 24 hours, so a first span that begins up to a minute into the window still
// counts as a full day.
constexpr int64_t kRecentStartMs = 86'340'000;  // recording that began later is measured from its start
constexpr int64_t kOpenReportAfterMs = 180'000;  // an open hole is told once it is 3 minutes old
constexpr int64_t kShortUpdateMs = 30'000;       // an update hole shorter than this is only an info line
// Longer than the 30 days of the report, so the oldest hole it lists can still find its notes.
constexpr int64_t kLogKeepMs = 3'024'000'000;    // 35 days
constexpr int64_t kReportCacheMs = 60'000;
constexpr int64_t kReportSpanMs = 2'592'000'000;  // 30 days

constexpr auto kFirstPassDelay = std::chrono::minutes(3);
constexpr auto kPassEvery = std::chrono::minutes(10);
// The first pass after a start reconciles with a far longer span than later ones, which need only
// overlap the ten minutes between passes.
constexpr auto kFirstReconcile = std::chrono::hours(72);
constexpr auto kLaterReconcile = std::chrono::hours(3);

// One entry that may explain a hole, from the footage log or the activity log.
struct note {
  int64_t ts = 0;
  // The reasons look at "stop", "start", "rec-fail" and "disk-full".
  std::string kind;
  // "update" on a stop marks a server update; on a "rec-fail" it is error text, searched for "no
  // space left".
  std::string detail;
};

// A camera whose continuous recording is checked, and the stream that holds it.
struct Watched {
  Camera cam;
  std::string stream;
};

std::vector<Watched> watchedCameras(StreamsServices& svc) {
  std::vector<Watched> out;
  for (auto& cam : svc.reg.Cameras()) {
    if (!cam.Enabled || cam.Record.Mode != "continuous" || cam.MainURL.empty()) continue;
    // Worked out before the camera is moved into the result, as it reads the camera's fields.
    std::string stream = recordedStream(cam, cam.Record.Stream);
    out.push_back({std::move(cam), std::move(stream)});
  }
  return out;
}

// How long after its end the newest segment still counts as being recorded.
int64_t graceMs(const Settings& s) {
  // Without a set segment length 60 seconds is assumed, which gives a grace of 60 * 1000 + 30'000
  // = 90'000 ms.
  int64_t seg = segmentSec(s) > 0 ? segmentSec(s) : 60;
  return seg * 1000 + 30'000;
}

// The footage within [from, now] of merged spans, the last one taken as lasting until now when it
// ended within the grace.
int64_t coveredMs(const std::vector<footSpan>& spans, int64_t from, int64_t now, int64_t grace) {
  // The spans must be sorted and must not overlap, or shared time would count twice. With from 0,
  // now 100'000 and grace 90'000, the spans 0 to 20'000 and 30'000 to 40'000 give 20'000 + 70'000
  // = 90'000, because the last one is stretched to now.
  int64_t covered = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    int64_t start = std::max(spans[i].Start, from);
    int64_t end = spans[i].End;
    if (i + 1 == spans.size() && now - end <= grace) end = now;
    end = std::min(end, now);
    // A span wholly before from ends up with end below start and adds nothing, so one 30-day list
    // can serve shorter windows too.
    if (end > start) covered += end - start;
  }
  return covered;
}

// The local calendar time of Unix ms t.
std::tm localTm(int64_t t) {
  int64_t secs = t / 1000;
  // Division truncates towards zero, so times before 1970 need a step down: -1500 ms gives -1,
  // then -2 seconds.
  if (t % 1000 < 0) --secs;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int hour12(const std::tm& tm) {
  int h = tm.tm_hour % 12;
  return h == 0 ? 12 : h;
}
const char* amPM(const std::tm& tm) { return tm.tm_hour < 12 ? "am" : "pm"; }

bool sameDay(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// A percentage truncated to two decimals, as hundredths, from integer parts (no rounding error).
int64_t hundredths(int64_t covered, int64_t total) {
  // A total of zero or less becomes 1 to avoid dividing by zero. For example, 1 of 3 gives 10'000
  // / 3 = 3333, that is 33.33 percent.
  if (total <= 0) total = 1;
  if (covered <= 0) return 0;
  return covered * 10'000 / total;
}

// Reads the entries of the footage log (and, before it existed, the activity log) around a hole.
std::vector<note> notesAround(StreamsServices& svc, std::string_view camera, int64_t from, int64_t to,
                              int64_t holeStart) {
  std::vector<note> notes;
  DB& db = svc.db;
  // An empty camera marks an entry that concerns the whole server, so it may explain a hole of any
  // camera. A failed query just adds no notes.
  if (auto rows = db.query<int64_t, std::string, std::string>(
          "SELECT ts, kind, detail FROM footage_log WHERE ts BETWEEN ? AND ? AND (camera='' OR camera=?) "
          "ORDER BY ts",
          from, to, camera)) {
    for (auto& [ts, kind, detail] : *rows) notes.push_back({ts, std::move(kind), std::move(detail)});
  }
  auto oldest = db.queryOne<int64_t>("SELECT COALESCE(MIN(ts),0) FROM footage_log");
  // A failed query, like an empty log, gives 0 and so brings in the activity log.
  int64_t first = oldest && *oldest ? **oldest : 0;
  if (first == 0 || first > holeStart) {
    // The log did not exist yet: the activity log still tells of starts and updates.
    if (auto rows = db.query<int64_t, std::string, std::string>(
            "SELECT ts, area, msg FROM activity WHERE ts BETWEEN ? AND ? AND area IN ('system','update')", from,
            to)) {
      for (auto& [ts, area, msg] : *rows) {
        if (area == "update" && msg.starts_with("Updated to")) {
          // Activity lines are turned into the same kinds the footage log uses, so the reasons
          // need only one set of tests. They are appended without sorting, which does no harm
          // because those tests ignore order.
          notes.push_back({ts, "stop", "update"});
        } else if (area == "system" && msg.ends_with(" started")) {
          notes.push_back({ts, "start", ""});
        }
      }
    }
  }
  return notes;
}

}  // namespace

// ---- The footage log ----

void footageInit(StreamsServices& svc) {
  FootageState* st = &svc.footage;
  // The lock lets one caller at a time create the table, and the flag spares later callers the
  // statement.
  std::lock_guard lock(st->initMu);
  if (st->tableReady) return;
  auto made = svc.db.exec(
      "CREATE TABLE IF NOT EXISTS footage_log(id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, camera TEXT NOT NULL "
      "DEFAULT '', kind TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '');"
      "CREATE INDEX IF NOT EXISTS footage_log_ts ON footage_log(ts);");
  // A failure (a busy database) is tried again by the next caller rather than leaving notes unwritten
  // for the rest of the run.
  st->tableReady = made.has_value();
}

void footageNote(StreamsServices& svc, std::string_view camera, std::string_view kind, std::string_view detail) {
  footageInit(svc);
  // Redacted before the cut, so that shortening cannot split a link before its password is masked.
  std::string d = redactLine(detail);
  if (d.size() > kFootageDetailMax) {
    // The mark added after the cut takes three bytes more, so a stored detail may be slightly
    // longer than the limit.
    d.resize(cutUTF8(d, kFootageDetailMax).size());
    d += "…";
  }
  (void)svc.db.exec("INSERT INTO footage_log(ts,camera,kind,detail) VALUES(?,?,?,?)", nowMs(), camera, kind, d);
}

// ---- Spans and holes ----

std::vector<footSpan> footageSpans(StreamsServices& svc, std::string_view camera, std::string_view stream, int64_t from,
                                   int64_t to) {
  // The query reaches one hour before from, to catch a segment that began earlier but runs into
  // the window; merging then trims it to the window.
  std::vector<footSpan> out;
  auto rows = svc.db.query<int64_t, int64_t>(
      "SELECT start, end FROM recordings WHERE camera=? AND start >= ? AND start < ? AND stream=? ORDER BY start",
      camera, from - kHourMs, to, stream);
  // A failed query looks to callers the same as a camera without recordings.
  if (!rows) return out;
  out.reserve(rows->size());
  for (auto& [start, end] : *rows) out.push_back({start, end});
  return out;
}

std::vector<footSpan> mergeFootage(const std::vector<footSpan>& spans, int64_t from, int64_t to,
                                   int64_t tolerance) {
  // Needs spans sorted by start, as only the last merged span is compared. With a tolerance of
  // 2'000, the spans 0 to 10'000 and 11'500 to 20'000 become one, while a span starting at 22'001
  // opens a new one.
  std::vector<footSpan> out;
  for (const auto& s : spans) {
    if (s.End <= from || s.Start >= to || s.End <= s.Start) continue;
    footSpan c{std::max(s.Start, from), std::min(s.End, to)};
    if (out.empty() || c.Start > out.back().End + tolerance) {
      out.push_back(c);
    } else if (c.End > out.back().End) {
      // Only ever moved forward: a span lying inside the previous one must not shorten it.
      out.back().End = c.End;
    }
  }
  return out;
}

// Time before the first span is not a hole, and an empty list gives none. An open hole is put
// last, and callers rely on that position together with the open flag to recognise it.
GapList findGaps(const std::vector<footSpan>& merged, int64_t now, int64_t minimum, int64_t grace) {
  GapList g;
  for (std::size_t i = 1; i < merged.size(); ++i) {
    if (merged[i].Start - merged[i - 1].End > minimum) g.holes.push_back({merged[i - 1].End, merged[i].Start});
  }
  // The open end is measured against the grace instead of the minimum, since the segment being
  // written may not have its final end yet.
  if (!merged.empty() && now - merged.back().End > grace) {
    g.holes.push_back({merged.back().End, now});
    g.open = true;
  }
  return g;
}

GapWhy gapReason(StreamsServices& svc, std::string_view camera, const footSpan& hole) {
  footageInit(svc);
  const int64_t s = hole.Start;
  const int64_t e = hole.End;
  // The range covers the widest margins tested below: ten minutes before the hole for a full disk,
  // one minute after it for a failed recorder. Narrowing it would hide notes from those tests.
  std::vector<note> notes = notesAround(svc, camera, s - 600'000, e + 60'000, s);

  auto within = [](const note& n, int64_t lo, int64_t hi) { return n.ts >= lo && n.ts <= hi; };
  auto any = [&](auto pred) { return std::any_of(notes.begin(), notes.end(), pred); };

  // The first match wins, so the order matters. An update is also a stop and must be tested before
  // the plain stop.
  if (any([&](const note& n) { return n.kind == "stop" && n.detail == "update" && within(n, s - 15'000, e + 5'000); }))
    return {"update", "server updating"};
  if (any([&](const note& n) { return n.kind == "stop" && within(n, s - 15'000, e + 5'000); }))
    return {"restart", "server restarting"};
  // Reached only when no stop was noted near the hole, so a start here means the server went down
  // without announcing it.
  if (any([&](const note& n) { return n.kind == "start" && within(n, s - 5'000, e + 5'000); }))
    return {"power", "server restarted unexpectedly: crash or power cut"};
  auto recFail = [&](const note& n) { return n.kind == "rec-fail" && within(n, s - 60'000, e + 60'000); };
  // A full disk is known either from its own note or from a recorder failure whose text says so;
  // it must come before the camera is blamed, as such a failure would match that too.
  if (any([&](const note& n) { return n.kind == "disk-full" && within(n, s - 600'000, e + 5'000); }) ||
      any([&](const note& n) { return recFail(n) && lowerASCII(n.detail).find("no space left") != std::string::npos; }))
    return {"disk", "disk full"};
  if (!any(recFail)) return {"unknown", "reason unknown"};
  return {"camera", "camera offline or not sending video"};
}

// ---- The check ----

void checkFootage(StreamsServices& svc, int64_t now) {
  // The stored document holds two marks per camera: until, the end of the last finished hole told,
  // and openFrom, the start of the last open hole told.
  const int64_t grace = graceMs(*svc.reg.Settings());
  for (const auto& w : watchedCameras(svc)) {
    const Camera& cam = w.cam;
    int64_t from = now - kCheckWindowMs;
    std::vector<footSpan> spans = mergeFootage(footageSpans(svc, cam.ID, w.stream, from, now), from, now,
                                               kFootageMergeMs);
    GapList gaps = findGaps(spans, now, kFootageMinGapMs, grace);
    // Also covers a camera with no spans, so the list has a first element further down.
    if (gaps.holes.empty()) continue;

    footageReported rep;
    (void)svc.db.GetDoc("footagecheck", cam.ID, rep);

    std::string label = "Last 24 hours";
    // A camera that began recording within the window is measured from that moment, so the time
    // before it does not lower the percentage.
    if (spans.front().Start > now - kRecentStartMs) {
      label = "Since recording began at " + clockText(spans.front().Start, now);
      from = spans.front().Start;
    }
    const int64_t covered = coveredMs(spans, from, now, grace);
    const std::string pct = percentText(covered, now - from);

    bool told = false;
    for (std::size_t i = 0; i < gaps.holes.size(); ++i) {
      const footSpan& hole = gaps.holes[i];
      if (gaps.open && i + 1 == gaps.holes.size()) {
        // An open hole is told once, known by its start. When it closes, its end lies past until,
        // so it is told again with its full length: one open since 12:00 and closed at 12:20 is
        // then reported as 20 minutes missed.
        if (hole.Start == rep.openFrom || now - hole.Start <= kOpenReportAfterMs) continue;
        GapWhy why = gapReason(svc, cam.ID, hole);
        svc.peers.problem("footage", cam.ID, "gap",
                fmt::format("{} has not recorded since {} ({})", cam.Name, clockText(hole.Start, now), why.text),
                "Nothing has been recorded for " + durText(static_cast<double>(now - hole.Start) / 1000) + ".");
        rep.openFrom = hole.Start;
        told = true;
        continue;
      }
      // Holes come in time order, so this single mark covers all the finished ones told before.
      if (hole.End <= rep.until) continue;
      GapWhy why = gapReason(svc, cam.ID, hole);
      const int64_t len = hole.End - hole.Start;
      std::string text = fmt::format("{} missed {} at {} ({})", cam.Name, durText(static_cast<double>(len) / 1000),
                                     clockText(hole.Start, now), why.text);
      if (why.kind == "update" && len < kShortUpdateMs) {
        svc.db.Activity("info", "footage", text);
      } else {
        svc.peers.problem("footage", cam.ID, "gap", text,
                fmt::format("Recording stopped at {} and started again at {}. {}: {} recorded.", secText(hole.Start),
                            secText(hole.End), label, pct));
      }
      rep.until = hole.End;
      told = true;
    }
    // Saved after the notices, so if saving fails the same holes are told again on the next pass.
    if (told) (void)svc.db.PutDoc("footagecheck", cam.ID, rep);
  }
}

void checkFootage(StreamsServices& svc) { checkFootage(svc, nowMs()); }

// ---- The report ----

FootageReport FootageCheck(StreamsServices& svc, int64_t now) {
  FootageState* st = &svc.footage;
  // Held while the report is built, so simultaneous requests do not each run the same queries.
  std::lock_guard lock(st->reportMu);
  // A report stamped later than now (the clock was set back) is made afresh rather than served on.
  if (st->report && now >= st->report->generated && now - st->report->generated < kReportCacheMs) return *st->report;

  const auto s = svc.reg.Settings();
  const int64_t grace = graceMs(*s);
  FootageReport rep;
  rep.generated = now;
  rep.minGapSeconds = static_cast<int>(kFootageMinGapMs / 1000);
  for (const auto& w : watchedCameras(svc)) {
    const Camera& cam = w.cam;
    const int64_t from = now - kReportSpanMs;
    std::vector<footSpan> spans = mergeFootage(footageSpans(svc, cam.ID, w.stream, from, now), from, now,
                                               kFootageMergeMs);

    FootageCamera fc;
    fc.id = cam.ID;
    fc.name = cam.Name;
    fc.stream = w.stream;
    // The same 30-day spans serve each window. If 86'313'600 of 86'400'000 ms are covered, the
    // coverage is 9990 / 100 = 99.9 and the missing time 86 seconds.
    for (auto [key, window] : {std::pair{"24h", kDayMs}, std::pair{"7d", 7 * kDayMs}, std::pair{"30d", 30 * kDayMs}}) {
      int64_t covered = std::min(coveredMs(spans, now - window, now, grace), window);
      fc.coverage[key] = {static_cast<double>(hundredths(covered, window)) / 100, (window - covered) / 1000};
    }

    GapList gaps = findGaps(spans, now, kFootageMinGapMs, grace);
    // Walks from the newest hole back, so the limit drops the oldest ones and no reason is looked
    // up for those.
    for (std::size_t i = gaps.holes.size(); i-- > 0 && fc.gaps.size() < kFootageReportGaps;) {
      const footSpan& hole = gaps.holes[i];
      GapWhy why = gapReason(svc, cam.ID, hole);
      fc.gaps.push_back({hole.Start, hole.End, static_cast<double>(hole.End - hole.Start) / 1000,
                         gaps.open && i + 1 == gaps.holes.size(), why.kind, why.text});
    }

    auto oldest = svc.db.queryOne<int64_t>("SELECT MIN(start) FROM recordings WHERE camera=? AND stream=?",
                                             cam.ID, w.stream);  // NULL (no recordings) reads as 0
    fc.oldest = oldest && *oldest ? **oldest : 0;
    // The camera's own number of days wins when it is at least 1; otherwise the general setting
    // applies.
    fc.keepDays = cam.Record.ContinuousDays >= 1 ? cam.Record.ContinuousDays : continuousDays(*s);
    fc.recording = !gaps.open;
    rep.cameras.push_back(std::move(fc));
  }
  st->report = rep;
  return rep;
}

FootageReport FootageCheck(StreamsServices& svc) { return FootageCheck(svc, nowMs()); }

void hFootageCheck(StreamsServices& svc, Route& r) { writeJSON(r.res, 200, FootageCheck(svc)); }

void routesFootage(Router& r, StreamsServices& svc) {
  // The handler keeps a reference to the services, which must therefore outlive the router.
  r.route("GET /api/footage-check", "admin", [&svc](Route& rt) { hFootageCheck(svc, rt); });
}

// ---- The task ----

void footageLoop(StreamsServices& svc, const Ctx& ctx) { footageLoop(svc, ctx, {}); }

void footageLoop(StreamsServices& svc, const Ctx& ctx, FootageLoopHooks hooks) {
  // Hooks left empty get the real clock, sleep and reconcile, so a caller can replace just some of
  // them.
  if (!hooks.time) hooks.time = &svc.time;
  if (!hooks.sleep) hooks.sleep = sleepCtx;
  if (!hooks.reconcile) hooks.reconcile = reconcileFootage;

  hooks.sleep(ctx, kFirstPassDelay);
  for (bool first = true; !ctx.done(); first = false) {
    // Runs before the check, so that holes are judged on the recording rows as reconciled.
    hooks.reconcile(svc, first ? Duration(kFirstReconcile) : Duration(kLaterReconcile));
    // Reconciling may take a while, so a cancellation during it ends the loop before the check.
    if (ctx.done()) break;
    checkFootage(svc, hooks.time->wallMs());
    (void)svc.db.exec("DELETE FROM footage_log WHERE ts < ?", hooks.time->wallMs() - kLogKeepMs);
    hooks.sleep(ctx, kPassEvery);
  }
}

// ---- Texts ----

std::string durText(double seconds) {
  // Rounded before the unit is chosen, so 59.6 becomes 60 and reads "1 minute". Below an hour
  // minutes are rounded, so 90 gives "2 minutes"; from an hour on leftover seconds are dropped, so
  // 7'259 gives "2 hours".
  const long long n = std::llround(seconds);  // halves away from zero
  if (n < 60) return n == 1 ? "1 second" : fmt::format("{} seconds", n);
  if (n >= 3600) {
    const long long h = n / 3600;
    const long long m = (n % 3600) / 60;
    std::string hours = h == 1 ? "1 hour" : fmt::format("{} hours", h);
    if (m == 0) return hours;
    return hours + (m == 1 ? " 1 minute" : fmt::format(" {} minutes", m));
  }
  const long long m = std::llround(static_cast<double>(n) / 60);
  return m == 1 ? "1 minute" : fmt::format("{} minutes", m);
}

// Gives the shortest form that is still clear: "3:05 pm" for today, "yesterday 3:05 pm", or
// weekday, day and month before the time.
std::string clockText(int64_t t, int64_t now) {
  const std::tm at = localTm(t);
  const std::tm today = localTm(now);
  std::string time = fmt::format("{}:{:02} {}", hour12(at), at.tm_min, amPM(at));
  if (sameDay(at, today)) return time;
  // The calendar day before now's, from noon so a daylight-saving change cannot skip or repeat a day.
  std::tm yesterday = today;
  // On the first of a month this gives day 0, which mktime turns into the last day of the month
  // before.
  yesterday.tm_mday -= 1;
  yesterday.tm_hour = 12;
  yesterday.tm_min = yesterday.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies on that day instead of carrying over
  // today's flag.
  yesterday.tm_isdst = -1;
  if (std::mktime(&yesterday) != -1 && sameDay(at, yesterday)) return "yesterday " + time;
  return fmt::format("{} {} {} {}", kWeekdays[at.tm_wday % 7], at.tm_mday, kMonths[at.tm_mon % 12], time);
}

// From 99.995 percent on it reads "100%"; below that it is cut, not rounded. So 99'995 of 100'000
// gives "100%" and 99'994 gives "99.99%".
std::string percentText(int64_t covered, int64_t total) {
  if (total <= 0) total = 1;
  // Compared in whole numbers: the threshold and the truncation are exact.
  if (covered * 100'000 >= 99'995 * total) return "100%";
  const int64_t h = hundredths(covered, total);
  return fmt::format("{}.{:02}%", h / 100, h % 100);
}

std::string secText(int64_t t) {
  const std::tm at = localTm(t);
  return fmt::format("{}:{:02}:{:02} {}", hour12(at), at.tm_min, at.tm_sec, amPM(at));
}

}  // namespace wv
