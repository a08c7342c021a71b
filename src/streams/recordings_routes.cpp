#include "streams/recordings_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/quotas.h"
#include "core/registry.h"
#include "core/secrets.h"
#include "core/sessions.h"
#include "core/settings.h"
#include "events/event.h"
#include "net/api.h"
#include "core/router.h"
#include "net/webui.h"
#include "store/db.h"
#include "events/services.h"
#include "streams/services.h"

namespace wv {

namespace {

// Segments are short (minutes), and none is listed longer than this: the timeline and the segment at a
// moment ask for segments that start at most this long before the time asked, so their queries walk the
// camera's index from there instead of over the camera's whole history.
constexpr int64_t kLongestSegmentMs = 6 * 3'600'000;
// An export (and the wait for an encoder slot before it) may take this long.
constexpr auto kExportLimit = std::chrono::minutes(20);

// ---- Reading the request ----

// A query value as a decimal integer; 0 when it is not one (or does not fit).
int64_t queryInt(const Request& req, std::string_view key) { return intOrZero<int64_t>(req.queryValue(key)); }

// a - b for b >= 0, stopping at the smallest value instead of overflowing.
int64_t minusSat(int64_t a, int64_t b) {
  return a < std::numeric_limits<int64_t>::min() + b ? std::numeric_limits<int64_t>::min() : a - b;
}

// The text as a decimal number of seconds; 0 when it is not a finite, non-negative one.
double toSeconds(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v < 0) return 0;
  return v;
}

// A comma-separated query value as a list: nothing when absent or empty; empty pieces are kept.
std::vector<std::string> queryList(const Request& req, std::string_view key) {
  std::vector<std::string> out;
  std::string v = req.queryValue(key);
  if (v.empty()) return out;
  std::size_t from = 0;
  for (;;) {
    std::size_t comma = v.find(',', from);
    out.push_back(v.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// ---- Opening files ----

// Serves a file of the media folder (the store's one rule: below the folder, no links, regular files
// only); false (nothing written) when it cannot be opened. Why is logged, never answered.
bool sendMediaFile(MediaStore& store, Request& req, Response& res, const std::string& path, std::string_view type) {
  auto fd = store.openRead(path);
  if (!fd) {
    if (!fd.error().is(Errc::notFound)) logf("media: {}", fd.error());
    return false;
  }
  return serveFile(req, res, fd->get(), {.contentType = type});
}

bool nonEmptyFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// ---- Answers ----

struct Seg {
  int64_t id = 0;
  std::string stream;
  int64_t start = 0;
  int64_t end = 0;
  bool viewReady = false;

  static constexpr auto jsonFields() {
    using R = Seg;
    return json::fields(json::field("id", &R::id), json::field("stream", &R::stream), json::field("start", &R::start),
                        json::field("end", &R::end), json::field("viewReady", &R::viewReady));
  }
};

struct Timeline {
  std::vector<Seg> segments;
  std::optional<std::vector<Event>> events;  // null when they could not be read

  static constexpr auto jsonFields() {
    using R = Timeline;
    return json::fields(json::field("segments", &R::segments), json::field("events", &R::events));
  }
};

struct SegAt {
  int64_t id = 0;
  int64_t start = 0;
  int64_t end = 0;
  std::string stream;
  std::string view;
  bool viewReady = false;

  static constexpr auto jsonFields() {
    using R = SegAt;
    return json::fields(json::field("id", &R::id),         json::field("start", &R::start),
                        json::field("end", &R::end),       json::field("stream", &R::stream),
                        json::field("view", &R::view),     json::field("viewReady", &R::viewReady));
  }
};

struct FlagsBody {
  std::optional<bool> reviewed;
  std::optional<bool> starred;
  std::optional<std::string> verdict;

  static constexpr auto jsonFields() {
    using R = FlagsBody;
    return json::fields(json::field("reviewed", &R::reviewed), json::field("starred", &R::starred),
                        json::field("verdict", &R::verdict));
  }
};

struct LabelBody {
  std::string label;
  static constexpr auto jsonFields() { return json::fields(json::field("label", &LabelBody::label)); }
};

struct ExportBody {
  std::string camera;
  int64_t start = 0;
  int64_t end = 0;
  std::string stream;
  int timelapse = 0;

  static constexpr auto jsonFields() {
    using R = ExportBody;
    return json::fields(json::field("camera", &R::camera), json::field("start", &R::start),
                        json::field("end", &R::end), json::field("stream", &R::stream),
                        json::field("timelapse", &R::timelapse));
  }
};

struct ExportMade {
  std::string name;
  std::string url;
  static constexpr auto jsonFields() {
    return json::fields(json::field("name", &ExportMade::name), json::field("url", &ExportMade::url));
  }
};

struct ExportFile {
  std::string name;
  int64_t size = 0;
  int64_t time = 0;
  std::string url;
  static constexpr auto jsonFields() {
    using R = ExportFile;
    return json::fields(json::field("name", &R::name), json::field("size", &R::size), json::field("time", &R::time),
                        json::field("url", &R::url));
  }
};

// ---- Handlers ----

using MediaPtr = std::shared_ptr<const RecordingsMedia>;

// What the handlers work with: the services and the media operations.
struct Deps {
  StreamsServices& svc;
  MediaPtr media;
  EventServices events;
  CoreHost& host;
};

void hTimeline(Route& r, const Deps& d) {
  StreamsServices& svc = d.svc;
  const std::string camera = r.req.queryValue("camera");
  if (!userCanSee(r.user, camera)) return writeErr(r.res, 403, "no access");
  int64_t from = queryInt(r.req, "from"), to = queryInt(r.req, "to");
  if (to == 0) to = nowMs();
  if (from == 0) from = minusSat(to, kDayMs);

  auto rows = svc.db.rows(
      "SELECT id,stream,start,end FROM recordings WHERE camera=? AND end > ? AND start < ? AND start > ? "
      "ORDER BY start",
      camera, from, to, minusSat(from, kLongestSegmentMs));
  if (!rows) return writeErr(r.res, 500, rows.error());
  Timeline out;
  const std::function<bool(int64_t, int64_t)> ready = d.media->viewReady(camera);
  while (rows->next()) {
    Row row = rows->row();
    Seg s{row.int64(0), row.text(1), row.int64(2), row.int64(3)};
    s.viewReady = ready(s.id, s.start);
    out.segments.push_back(std::move(s));
  }
  if (rows->err()) return writeErr(r.res, 500, *rows->err());

  EventQuery q;
  q.Cameras = {camera};
  q.After = from;
  q.Before = to;
  q.Hidden = true;
  q.Limit = 500;
  if (auto evs = ListEvents(d.events, std::move(q))) out.events = std::move(*evs);
  writeJSON(r.res, 200, out);
}

void hRecording(Route& r, const Deps& d) {
  StreamsServices& svc = d.svc;
  const MediaPtr& media = d.media;
  std::string_view idText = r.param("id");
  if (idText.ends_with(".mp4")) idText.remove_suffix(4);
  auto row = svc.db.queryOne<std::string, std::string>("SELECT camera,path FROM recordings WHERE id=?",
                                                           intOrZero<int64_t>(idText));
  if (!row) return writeErr(r.res, 500, row.error());
  if (!*row) return writeErr(r.res, 404, "not found");
  const auto& [camera, path] = **row;
  if (!userCanSee(r.user, camera)) return writeErr(r.res, 403, "no access");
  if (r.req.queryValue("compat") == "1") return media->compat(r.res, r.req, path, toSeconds(r.req.queryValue("ss")));
  if (!sendMediaFile(svc.mediaStore, r.req, r.res, path, "video/mp4")) writeErr(r.res, 404, "not found");
}

void hRecordingAt(Route& r, const Deps& d) {
  StreamsServices& svc = d.svc;
  const MediaPtr& media = d.media;
  const std::string camera = r.req.queryValue("camera");
  if (!userCanSee(r.user, camera)) return writeErr(r.res, 403, "no access");
  const int64_t at = queryInt(r.req, "at");
  std::string stream = r.req.queryValue("stream");
  if (stream.empty()) stream = "main";
  // The earliest segment of the wanted stream that ends after the moment, else of any stream. Asked as
  // two walks of the camera's index from just before the moment, each stopping at its first match,
  // rather than one sort of the camera's whole history after it.
  const int64_t since = minusSat(at, kLongestSegmentMs);
  auto row = svc.db.queryOne<int64_t, int64_t, int64_t, std::string>(
      "SELECT id,start,end,stream FROM recordings WHERE camera=? AND start > ? AND end > ? AND stream=? "
      "ORDER BY start LIMIT 1",
      camera, since, at, stream);
  if (row && !*row) {
    row = svc.db.queryOne<int64_t, int64_t, int64_t, std::string>(
        "SELECT id,start,end,stream FROM recordings WHERE camera=? AND start > ? AND end > ? ORDER BY start LIMIT 1",
        camera, since, at);
  }
  if (!row) return writeErr(r.res, 500, row.error());
  if (!*row) return writeErr(r.res, 404, "no footage after that time");
  SegAt out;
  std::tie(out.id, out.start, out.end, out.stream) = **row;
  out.view = "/api/recordings/" + std::to_string(out.id) + "/view.mp4";
  out.viewReady = nonEmptyFile(media->recViewPath(camera, out.start, out.id, "fast"));
  writeJSON(r.res, 200, out);
}

void hFrameAt(Route& r, const Deps& d) {
  const MediaPtr& media = d.media;
  const std::string camera = r.req.queryValue("camera");
  if (!userCanSee(r.user, camera)) return writeErr(r.res, 403, "no access");
  const int64_t at = queryInt(r.req, "at");
  int64_t w = queryInt(r.req, "w");
  if (w == 0) w = 320;
  auto jpeg = media->frame(r.req.ctx(), camera, at, static_cast<int>(std::clamp<int64_t>(w, -1, 1 << 16)));
  if (!jpeg) return writeErr(r.res, 404, jpeg.error());
  r.res.headers().set("Content-Type", "image/jpeg");
  r.res.headers().set("Cache-Control", "public, max-age=86400");
  r.res.write(*jpeg);
}

void hEvents(Route& r, const Deps& d) {
  EventQuery q;
  q.Cameras = queryList(r.req, "cameras");
  q.Labels = queryList(r.req, "labels");
  q.Kinds = queryList(r.req, "kinds");
  q.Q = r.req.queryValue("q");
  q.Starred = r.req.queryValue("starred") == "1";
  q.Unseen = r.req.queryValue("unseen") == "1";
  q.Hidden = r.req.queryValue("hidden") == "1";
  q.After = queryInt(r.req, "after");
  q.Before = queryInt(r.req, "before");
  q.Limit = static_cast<int>(std::clamp<int64_t>(queryInt(r.req, "limit"), 0, 1'000'000));
  q.Offset = static_cast<int>(std::clamp<int64_t>(queryInt(r.req, "offset"), 0, INT32_MAX));

  const User* u = r.user;
  if (u && u->Role != "admin" && !u->Cameras.empty()) {
    if (!q.Cameras.empty()) {
      std::erase_if(q.Cameras, [&](const std::string& c) { return !userCanSee(u, c); });
      // Never an empty list, which would mean every camera.
      q.Cameras.push_back("-none-");
    } else {
      q.Cameras = u->Cameras;
    }
    // A user's list is compared without regard to case, and camera ids are lower case.
    for (auto& c : q.Cameras) c = lowerASCII(c);
  }
  auto evs = ListEvents(d.events, std::move(q));
  if (!evs) return writeErr(r.res, 500, evs.error());
  writeJSON(r.res, 200, *evs);
}

void hEvent(Route& r, const Deps& d) {
  if (auto ev = eventForUser(d.events, r)) writeJSON(r.res, 200, *ev);
}

void hEventPatch(Route& r, const Deps& d) {
  auto ev = eventForUser(d.events, r);
  if (!ev) return;
  FlagsBody body;
  (void)readJSON(r.req, body);  // whatever decoded is applied
  if (body.verdict && !ownerVerdict(*body.verdict))
    return writeErr(r.res, 400, "verdict must be \"real\", \"false\" or empty");
  if (auto st = UpdateEventFlags(d.events, ev->ID, body.reviewed, body.starred, body.verdict); !st)
    return writeErr(r.res, 500, st.error());
  writeOK(r.res);
}

void hEventLabel(Route& r, const Deps& d) {
  StreamsServices& svc = d.svc;
  auto ev = eventForUser(d.events, r);
  if (!ev) return;
  LabelBody body;
  (void)readJSON(r.req, body);
  if (trimSpaceASCII(body.label).empty()) return writeErr(r.res, 400, "type a label");
  if (auto st = svc.peers.addSample(*ev, body.label, "owner"); !st) return writeErr(r.res, 400, st.error());
  // The owner's label names the event only when nothing finer named it already.
  (void)svc.db.exec("UPDATE events SET sublabel=? WHERE id=? AND sublabel=''", lowerASCII(body.label), ev->ID);
  if (d.svc.peers.collectEvent) d.svc.peers.collectEvent(ev->ID);
  writeOK(r.res);
}

// The event's clip from pre-roll to post-roll, cut into "exports", then served.
void sendEventClip(Route& r, const Deps& d, const Event& ev) {
  StreamsServices& svc = d.svc;
  const MediaPtr& media = d.media;
  int64_t pre = 5000, post = 10000;
  if (auto cam = svc.reg.Camera(ev.Camera)) {
    pre = int64_t{cam->Record.PreSec} * 1000;
    post = int64_t{cam->Record.PostSec} * 1000;
  }
  const int64_t end = ev.End != 0 ? ev.End : nowMs();
  auto name = media->exportClip(r.req.ctx(), ev.Camera, "main", ev.Start - pre, end + post);
  if (!name) return writeErr(r.res, 404, name.error());
  auto part = PathPart::of(*name);
  if (!part) return writeErr(r.res, 500, "the clip was not made");
  const std::string path = svc.reg.mediaPath({"exports", *part});
  if (r.req.queryValue("compat") == "1") return media->compat(r.res, r.req, path, 0);
  if (r.req.queryValue("download") == "1") {
    // A name that cannot be offered safely is served without one; the browser then names the file.
    if (auto disp = attachmentDisposition(*name)) r.res.headers().set("Content-Disposition", *disp);
  }
  if (!sendMediaFile(svc.mediaStore, r.req, r.res, path, "video/mp4")) writeErr(r.res, 404, "not found");
}

void hEventMedia(Route& r, const Deps& d) {
  StreamsServices& svc = d.svc;
  const MediaPtr& media = d.media;
  auto ev = eventForCaller(d.events, d.host, r);
  if (!ev) return;

  std::string_view file = r.param("file");
  if (file == "view.mp4") {
    std::string q = r.req.queryValue("q");
    if (q.empty()) q = svc.reg.Settings()->Performance.EventVideo;
    if (q != "hd" && q != "original") q = "fast";
    if (q != "original") return media->eventVideo(r.res, r.req, *ev, q);
    return sendEventClip(r, d, *ev);
  }
  if (file == "clip.mp4") return sendEventClip(r, d, *ev);
  if (file == "preview.gif") {
    r.res.headers().set("Cache-Control", "private, max-age=86400");
    if (ev->Gif.empty() || !sendMediaFile(svc.mediaStore, r.req, r.res, ev->Gif, "image/gif")) {
      r.res.headers().del("Cache-Control");
      writeErr(r.res, 404, "no preview yet");
    }
    return;
  }
  if (file == "snapshot.jpg") {
    std::string pic = ev->Snapshot;
    if (pic.empty()) pic = media->pictureOnDemand(r.req.ctx(), *ev);
    r.res.headers().set("Cache-Control", "private, max-age=86400");
    if (pic.empty() || !sendMediaFile(svc.mediaStore, r.req, r.res, pic, "image/jpeg")) {
      r.res.headers().del("Cache-Control");
      writeErr(r.res, 404, "no picture yet");
    }
    return;
  }
  writeErr(r.res, 404, "not found");
}

void hExport(Route& r, const Deps& d) {
  const MediaPtr& media = d.media;
  ExportBody body;
  (void)readJSON(r.req, body);  // a body that does not decode leaves zero values
  if (!userCanSee(r.user, body.camera)) return writeErr(r.res, 403, "no access");
  auto place = takeExportPlace(d.host, *r.user);
  if (!place) return writeErr(r.res, quotaStatus(place.error()), place.error());
  Ctx ctx = withTimeout(r.req.ctx(), kExportLimit);
  auto name = body.timelapse <= 0
                  ? media->exportClip(ctx, body.camera, body.stream, body.start, body.end)
                  : media->timelapse(ctx, body.camera, body.start, body.end, body.timelapse);
  if (!name) return writeErr(r.res, 400, name.error());
  place->keep(*name);
  writeJSON(r.res, 200, ExportMade{*name, "/api/exports/" + *name});
}

void hExports(Route& r, const Deps& d) {
  StreamsServices& svc = d.svc;
  std::vector<ExportFile> out;
  if (auto dir = svc.reg.media().openDir({"exports"})) {
    if (auto entries = listDir(dir->get(), "exports")) {
      for (const DirEntry& e : *entries) {
        if (e.name.starts_with('.') || !e.file || !userCanSeeExport(r.user, e.name)) continue;
        struct stat st;
        if (::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        int64_t ms = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        out.push_back({e.name, static_cast<int64_t>(st.st_size), ms, "/api/exports/" + e.name});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ExportFile& a, const ExportFile& b) { return a.time > b.time; });
  writeJSON(r.res, 200, out);
}

}  // namespace

std::optional<Event> eventForCaller(const EventServices& events, CoreHost& host, Route& r) {
  const bool signedLink = checkSigned(events, r.req);
  std::optional<User> user;
  if (!signedLink) {
    auto auth = authenticate(host, r.req);
    if (!auth || auth->session.kind == "mcp") {
      writeErr(r.res, 401, "please sign in");
      return std::nullopt;
    }
    user = auth->session.kind == "kiosk" ? asViewer(auth->user) : std::move(auth->user);
  }
  auto ev = GetEvent(events, intOrZero<int64_t>(r.param("id")));
  if (!ev || (!signedLink && !userCanSee(&*user, ev->Camera))) {
    writeErr(r.res, 404, "not found");
    return std::nullopt;
  }
  return std::move(*ev);
}

std::optional<Event> eventForUser(const EventServices& events, Route& r) {
  auto ev = GetEvent(events, intOrZero<int64_t>(r.param("id")));
  if (!ev || !userCanSee(r.user, ev->Camera)) {
    writeErr(r.res, 404, "event not found");
    return std::nullopt;
  }
  return std::move(*ev);
}

std::optional<std::string> attachmentDisposition(std::string_view name) {
  if (name.empty()) return std::nullopt;
  bool ascii = true;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '/' || c == '\\') return std::nullopt;
    if (c >= 0x80) ascii = false;
  }
  std::string out = "attachment; filename=\"";
  if (ascii) return out + std::string(name) + "\"";
  // A plain fallback for old clients, then the exact name (RFC 5987 encoding).
  for (unsigned char c : name) out += c < 0x80 ? static_cast<char>(c) : '_';
  out += "\"; filename*=UTF-8''";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if (isAlnumASCII(static_cast<char>(c)) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) !=
                                                  std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

void routesRecordings(Router& r, StreamsServices& svc, std::shared_ptr<const RecordingsMedia> media,
                      const EventServices& events, CoreHost& host) {
  auto with = [d = Deps{svc, std::move(media), events, host}](void (*h)(Route&, const Deps&)) {
    return [d, h](Route& rt) { h(rt, d); };
  };
  // Only the flags, the label and the export read a body, and theirs are a few fields.
  const RouteOptions none{.bodyLimit = kSmallBody};
  // Files, re-encodes and media work may take long: they hold no handler slot meanwhile.
  const RouteOptions lasting{.bodyLimit = kSmallBody, .longLived = true};
  r.route("GET /api/timeline", "user", with(hTimeline), none);
  r.route("GET /api/recordings/{id}", "user", with(hRecording), lasting);
  r.route("GET /api/recordings/at", "user", with(hRecordingAt), none);
  r.route("GET /api/frame", "user", with(hFrameAt), lasting);
  r.route("GET /api/events", "user", with(hEvents), none);
  r.route("GET /api/events/{id}", "user", with(hEvent), none);
  r.route("PATCH /api/events/{id}", "user", with(hEventPatch), {.bodyLimit = kSmallBody});
  r.route("POST /api/events/{id}/label", "user", with(hEventLabel), {.bodyLimit = kSmallBody});
  // Signed links carry no session: the handler checks the link or the caller itself.
  r.route("GET /api/events/{id}/{file}", kOwnCheck, with(hEventMedia), lasting);
  r.route("POST /api/export", "user", with(hExport), {.bodyLimit = kSmallBody, .longLived = true});
  r.route("GET /api/exports", "user", with(hExports), none);
}

}  // namespace wv
