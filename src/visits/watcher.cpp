/*
 * Watches cameras for cars that stop and stay, and turns what it sees into stored stays, moments,
 * pictures and alerts. Sync asks for one run per watchable camera; a run prepares its scene once,
 * then on each tick takes a frame from the newest buffered segment, has it recognised and hands
 * the observations to the scene. The notes the scene returns become database rows, live messages
 * and callbacks. A run's scene, frame ring, stats, id map and pending alerts share the run's
 * mutex, which is let go before database work and callbacks, because the handlers take it again.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings.h"
#include "media/picture.h"
#include "store/db.h"
#include "streams/ffmpeg.h"
#include "visits/records.h"
#include "visits/visitpics.h"
#include "visits/visits.h"
#include "visits/wording.h"

namespace wv {

namespace {

// When the newest segment ended more than 15 s ago the stream counts as stopped, so an old picture
// is not taken for the present one.
constexpr int64_t kStaleSegmentMs = 15'000;
// An arrival alert is held back this long after the stay is stored. Someone getting out brings it
// forward, and a departure sends it at once if it is still waiting.
constexpr int64_t kArrivalAlertAfterMs = 45'000;
constexpr int kPictureMinHeight = 240;

int64_t wholeMs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A running average in which the stored value weighs nine tenths: 100 followed by 200 gives 110. A
// stored 0 stands for no value yet, so the first measurement is taken whole instead of creeping up
// from zero.
double smooth(double stored, double x, int places) {
  if (stored != 0) x = 0.9 * stored + 0.1 * x;
  return roundPlaces(x, places);
}

std::vector<double> boxVec(const normBox& b) {
  auto s = b.slice();
  return {s.begin(), s.end()};
}

// A look stored in a stay's data: a list of numbers (anything else in it counts as 0); empty otherwise.
visitLook lookOf(const std::map<std::string, json::Raw>& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end()) return {};
  std::vector<json::Raw> items;
  if (!json::decode(it->second.text, items)) return {};
  visitLook out;
  out.reserve(items.size());
  for (const auto& item : items) {
    double v = 0;
    // A bad entry still takes its place in the list, so the numbers after it keep their positions.
    if (!json::decode(item.text, v)) v = 0;
    out.push_back(v);
  }
  return out;
}

std::string camName(const Camera& cam) { return cam.Name.empty() ? cam.ID : cam.Name; }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Asked by Sync before a run starts and by the run itself on each tick, so a run ends on its own
// once its camera is switched off or loses its SubURL.
bool watchable(const Camera& cam) {
  return cam.Enabled && cam.Visits && cam.Visits->On && !cam.SubURL.empty();
}

std::string momentWords(std::string_view kind) {
  if (kind == "got_out") return "got out";
  if (kind == "seen") return "near the car";
  if (kind == "got_in") return "got in";
  return {};
}

}  // namespace

std::string visitSig(const Camera& cam) { return cam.Visits ? json::encode(*cam.Visits) : std::string("null"); }

// A 3840x1080 camera has an aspect of 3.56 and gets 1536 columns; a 1920x1080 one has 1.78 and
// gets 832, as does a camera whose size is unknown, which counts as 16:9.
int visitFrameWidth(const Camera& cam) {
  const int w = cam.Features.Width, h = cam.Features.Height;
  const double aspect = (w > 0 && h > 0) ? static_cast<double>(w) / h : 16.0 / 9.0;
  int width = aspect > 2.3 ? 1536 : 832;
  // Keeps the frame from being scaled up past a smaller known SubWidth, and keeps the width even:
  // 641 / 2 * 2 gives 640.
  if (cam.Features.SubWidth > 0 && cam.Features.SubWidth < width) width = cam.Features.SubWidth / 2 * 2;
  return width;
}

normBox carPictureBox(const normBox& car) {
  // Adds 0.8 of the car's size on each side, hence the factor 1 + 2 * 0.8 = 2.6. A car at X 0.4
  // with W 0.2 gives X 0.24 and W 0.52 before keepBox.
  normBox b{car.X - 0.8 * car.W, car.Y - 0.8 * car.H, car.W * 2.6, car.H * 2.6};
  return keepBox(false, b);
}

// Returns a pointer into the ring, or null when the ring is empty. It holds only while the ring is
// unchanged, so callers keep the run's mutex and copy what they need before letting go. On a tie
// the frame that comes first in the ring wins, because only a smaller distance replaces it.
const ringFrame* visitRun::nearest(int64_t t) const {
  const ringFrame* best = nullptr;
  int64_t bestD = 0;
  for (const auto& f : ring) {
    const int64_t d = f.T > t ? f.T - t : t - f.T;
    if (!best || d < bestD) {
      best = &f;
      bestD = d;
    }
  }
  return best;
}

// Handed to the scene as LookPast for use during its update, when visitTick already holds the
// run's mutex, so it must not lock that mutex itself. An empty look means that no frame could
// serve.
visitLook visitRun::lookPast(const normBox& box, int64_t t) const {
  // If even the oldest frame is more than 3 s later than t, the nearest one would show another
  // moment: for t = 10,000 a ring starting at 13,001 is refused, one starting at 13,000 is used.
  if (ring.empty() || ring.front().T > t + 3000) return {};
  const ringFrame* f = nearest(t);
  if (!f) return {};
  auto img = bgrFromJPEG(f->JPG);
  if (!img) return {};
  return colourHist(*img, box);
}

VisitWatcher::VisitWatcher() = default;
VisitWatcher::VisitWatcher(VisitServices s) : s_(std::make_unique<VisitServices>(std::move(s))) {}

// The run bodies capture `this`, so they are cancelled here, before the members they use go away.
VisitWatcher::~VisitWatcher() {
  runs_.close();
  runs_.cancelAll();
  cuCtx_.cancel();
  tasks_.stop();
}

void VisitWatcher::Sync(const std::vector<Camera>& cams) {
  if (!s_) return;
  RunSet<visitRun>::Wanted want;
  int pre = s_->reg.Settings()->Performance.GifPreSec;
  // A setting of 0 means the default of 3, while a negative one is clamped to 0 and so leaves no
  // camera to watch.
  if (pre == 0) pre = 3;
  pre = std::clamp(pre, 0, 10);
  // The recogniser is asked only when the buffer is on: asking may start a look for it.
  if (pre > 0 && s_->available && s_->available()) {
    for (const auto& cam : cams)
      if (watchable(cam)) want.emplace(cam.ID, visitSig(cam));
  }
  // Called even when nothing is wanted, so that the set learns of that too. A new run knows only
  // its camera id; prepareRun fills in the rest once the body starts. The body holds its own
  // shared pointer, so the run lives as long as the body works, even after it has left the set.
  runs_.sync(want, [this](const std::string& key, const Ctx& ctx) -> std::optional<RunSet<visitRun>::Start> {
    auto r = std::make_shared<visitRun>();
    r->cam = key;
    return RunSet<visitRun>::Start{r, [this, ctx, r] { run(ctx, r); }};
  });
}

void VisitWatcher::StopAll() {
  if (!s_) return;
  runs_.cancelAll();
  cuCtx_.cancel();
}

std::shared_ptr<visitRun> VisitWatcher::runOf(std::string_view camera) const { return runs_.find(camera); }

// Where cars are known to stand: the remembered spots, then the vehicle tracks that belong to a
// stay or are baseline, each by its Anchor. A camera without a run gives an empty list.
std::vector<normBox> VisitWatcher::ParkedBoxes(std::string_view camera) {
  auto r = runOf(camera);
  if (!r) return {};
  std::lock_guard lock(r->mu);
  std::vector<normBox> out;
  for (const auto& sp : r->scene.Spots) out.push_back(sp.Box);
  for (const auto& t : r->scene.tracks)
    if (t->Kind == "vehicle" && (t->Visit > 0 || t->Baseline)) out.push_back(t->Anchor);
  return out;
}

std::map<std::string, visitStats> VisitWatcher::Stats() const {
  std::map<std::string, visitStats> out;
  for (const auto& [key, r] : runs_.snapshot()) {
    std::lock_guard lock(r->mu);
    out.emplace(key, r->stats);
  }
  return out;
}

// Drops a stay from a live run without dropping the car's track: the track loses its visit number
// and becomes baseline, so ParkedBoxes still reports it. With `mine` the car's box also becomes a
// remembered spot. The waiting arrival alert goes as well.
void VisitWatcher::forget(std::string_view camera, int64_t stayID, bool mine) {
  auto r = runOf(camera);  // the watcher's lock is let go here
  if (!r) return;
  std::lock_guard lock(r->mu);
  // The map leads from the scene's visit number to the database id, so the stay has to be searched
  // for by value.
  for (auto it = r->ids.begin(); it != r->ids.end();) {
    if (it->second != stayID) {
      ++it;
      continue;
    }
    if (auto v = r->scene.visits.find(it->first); v != r->scene.visits.end()) {
      for (auto& t : r->scene.tracks) {
        if (t->ID == v->second.Car) {
          t->Visit = 0;
          t->Baseline = true;
        }
      }
      if (mine) {
        parkSpot sp;
        sp.Box = v->second.Box;
        sp.Mine = true;
        r->scene.Spots.push_back(sp);
      }
      r->scene.visits.erase(v);
    }
    it = r->ids.erase(it);
  }
  r->pending.erase(stayID);
}

void VisitWatcher::prepareRun(visitRun& r, const Camera& cam) {
  r.cam = cam.ID;
  r.sig = visitSig(cam);
  std::vector<parkSpot> spots;
  // A failed read leaves the run without remembered spots; it does not stop the run.
  if (auto got = s_->db.GetDoc("visitspots", cam.ID, spots); !got) spots.clear();
  visitScene scene;
  scene.Aspect = (cam.Features.Width > 0 && cam.Features.Height > 0)
                     ? static_cast<double>(cam.Features.Width) / cam.Features.Height
                     : 16.0 / 9.0;
  if (cam.Visits) scene.Area = cam.Visits->Area;
  scene.Spots = std::move(spots);
  {
    std::lock_guard lock(r.mu);
    r.scene = std::move(scene);
  }
  // Comes after the new scene is in place, since that assignment would wipe out adopted stays, and
  // after the lock is let go, since adoptVisits takes the same mutex.
  adoptVisits(r, s_->clock.wallMs());
}

void VisitWatcher::run(const Ctx& ctx, std::shared_ptr<visitRun> r) {
  auto cam = s_->reg.Camera(r->cam);
  if (!cam || !cam->Visits) return;
  prepareRun(*r, *cam);
  logf("visits: watching {} for parked cars", r->cam);
  // Has to be more than zero: the catch-up loop below adds it until the due time lies ahead of
  // now.
  const Duration every = s_->tickEvery;
  TimePoint due = Clock::now() + every;
  bool late = false;
  while (!ctx.done()) {
    if (!late && !sleepCtx(ctx, due - Clock::now())) break;
    // Read afresh on each tick, so changed camera settings reach visitTick without a new run.
    cam = s_->reg.Camera(r->cam);
    if (!cam || !watchable(*cam)) break;
    visitTick(ctx, *cam, *r);
    // Ticks never overlap: of those that fell due during this one, one runs at once, the rest are dropped.
    due += every;
    const TimePoint now = Clock::now();
    late = due <= now;
    while (due <= now) due += every;
  }
}

// Takes the first frame of the newest segment, which is why the frame's time is the segment's
// start. Having no buffer at all and having one that is still empty give different errors.
Result<bufFrame> VisitWatcher::newestBufFrame(const Ctx& ctx, const Camera& cam) {
  auto segs = s_->bufferSegments ? s_->bufferSegments(cam.ID) : std::nullopt;
  if (!segs) return fail("no pre-event buffer for this camera");
  if (segs->empty()) return fail("the pre-event buffer is starting");
  const visitSeg seg = segs->back();
  if (s_->clock.wallMs() - seg.end > kStaleSegmentMs) return fail("the camera's light stream stopped");

  const int width = visitFrameWidth(cam);
  // One frame of this width is all we want; a segment whose frame would be taller than four widths (or
  // that gives more than one frame) is cut off, so a bad file can't make the server hold unbounded output.
  const std::size_t limit = static_cast<std::size_t>(width) * static_cast<std::size_t>(width) * 4 * 3;
  // Raw bgr24 output carries no header. The width is fixed here, while the height follows from the
  // picture's shape (-2 keeps it even) and is worked out below from the number of bytes.
  ChildSpec spec = s_->ffmpeg({"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1", "-probesize",
                               "65536", "-analyzeduration", "0", "-i", seg.path, "-frames:v", "1", "-vf",
                               fmt::format("scale={}:-2:flags=area", width), "-f", "rawvideo", "-pix_fmt", "bgr24",
                               "pipe:1"});
  auto out = std::make_shared<std::string>();
  bool tooLarge = false;
  // A context of its own lets the size limit stop ffmpeg without ending the caller's context, so
  // ctx.err() below speaks only for the caller.
  Ctx job = withCancel(ctx);
  spec.captureOutput = false;
  spec.onOutput = [&, out](std::string_view bytes) {
    if (tooLarge) return;
    if (out->size() + bytes.size() > limit) {
      tooLarge = true;
      job.cancel();
      return;
    }
    out->append(bytes);
  };
  spec.errLimit = 1024;
  spec.grace = Duration::zero();
  auto ran = runChild(job, spec);
  bufFrame f;
  if (!ran) return fail("frame: {} ", ran.error().message());
  f.cpuMs = ran->cpuMs;
  // Checked before the child's own error, which after the cut-off may tell only of the cancel.
  if (tooLarge) return fail("frame: the picture is larger than one frame {} pixels wide", width);
  const auto err = ran->err();
  // Asks for at least 16 rows (48 bytes a column at three bytes a pixel). At width 832, 1,168,128
  // bytes give 1,168,128 / 3 / 832 = 468 rows; an unfinished last row is left out of n.
  if (!err && out->size() >= static_cast<std::size_t>(width) * 48) {
    const int height = static_cast<int>(out->size() / 3 / static_cast<std::size_t>(width));
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    f.img.width = width;
    f.img.height = height;
    f.img.pix = pixBuf::shared(out, 0, n);
    f.T = seg.start;
    return f;
  }
  if (auto e = ctx.err()) return fail(*e);
  return fail("frame: {} {}", err ? err->message() : std::string("<nil>"),
              std::string(trimSpaceASCII(lastLines(ran->errTail, 1))));
}

// Decoding and recognition share the 8 s limit, and both run without the run's mutex, so Stats and
// ParkedBoxes need not wait for them.
void VisitWatcher::visitTick(const Ctx& parent, const Camera& cam, visitRun& r) {
  Ctx ctx = withTimeout(parent, std::chrono::seconds(8));
  struct Ender {
    Ctx& c;
    ~Ender() { c.cancel(); }
  } ender{ctx};

  const auto t0 = std::chrono::steady_clock::now();
  auto got = newestBufFrame(ctx, cam);
  const int64_t decodeMs = wholeMs(std::chrono::steady_clock::now() - t0);
  if (!got) {
    std::lock_guard lock(r.mu);
    r.stats.Errors++;
    r.stats.LastError = got.error().message();
    return;
  }
  {
    std::lock_guard lock(r.mu);
    // The same segment can still be the newest one on the next tick. That is no error, but the
    // scene must not get a frame twice.
    if (got->T <= r.stats.LastFrame) return;  // no newer segment yet
  }
  std::vector<Zone> masks;
  for (const auto& z : cam.Zones)
    if (z.Kind == "privacy" && z.Points.size() > 2) masks.push_back(z);
  bgrImg& frame = got->img;
  const auto t1 = std::chrono::steady_clock::now();
  auto det = s_->detect ? s_->detect(ctx, &frame, masks, cam.Visits ? cam.Visits->Tiles : 0)
                        : Result<timedDetections>(fail("the object recogniser is not available"));
  const int64_t detectMs = wholeMs(std::chrono::steady_clock::now() - t1);
  // LastFrame stays as it was, so the next tick may try the same segment again.
  if (!det) {
    std::lock_guard lock(r.mu);
    r.stats.Errors++;
    r.stats.LastError = det.error().message();
    return;
  }
  std::vector<vObs> obs;
  for (const auto& d : det->objects)
    if (d.Label == "vehicle" || d.Label == "person") obs.push_back(vObs{d.Label, d.Sub, d.Score, d.Box});

  const auto t2 = std::chrono::steady_clock::now();
  auto jpg = encodeJPEG(frame.pix.data(), frame.width, frame.height, frame.width * 3, pixelLayout::bgr, 80);
  std::vector<wv::visitNote> notes;
  std::optional<std::vector<parkSpot>> spots;
  {
    std::lock_guard lock(r.mu);
    if (jpg) {
      // The frame joins the ring before the update, so LookPast and visitNote can find this tick's
      // picture too.
      r.ring.push_back(ringFrame{got->T, std::move(*jpg)});
      while (r.ring.size() > kRingFrames) r.ring.pop_front();
    }
    visitRun* rp = &r;
    r.scene.LookPast = [rp](const normBox& b, int64_t t) { return rp->lookPast(b, t); };
    notes = r.scene.update(got->T, obs, [&frame](const normBox& b) { return colourHist(frame, b); });
    // Copied out under the lock and written to the database after it.
    if (r.scene.spotsCh) {
      r.scene.spotsCh = false;
      spots = r.scene.Spots;
    }
    const double ownMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t2).count();
    r.stats.Frames++;
    r.stats.LastFrame = got->T;
    r.stats.LastError.clear();
    r.stats.DecodeMs = smooth(r.stats.DecodeMs, static_cast<double>(decodeMs), 1);
    r.stats.DetectMs = smooth(r.stats.DetectMs, static_cast<double>(detectMs), 1);
    // Working time as a share of 3,000 ms: 90 for decoding, 150 for recognition and 60 here make
    // 300, or 10 percent, before smoothing.
    r.stats.CPUPct = smooth(r.stats.CPUPct, (got->cpuMs + det->ms + ownMs) / 3000.0 * 100.0, 2);
  }
  if (spots) (void)s_->db.PutDoc("visitspots", cam.ID, *spots);
  // Runs unlocked because visitNote takes the mutex itself. The due alerts come last, so an
  // arrival that a note has just brought forward goes out in this same tick.
  for (const auto& n : notes) visitNote(cam, r, frame, n);
  visitAlertsDue(cam, r);
}

void VisitWatcher::visitNote(const Camera& cam, visitRun& r, const bgrImg& frame, const wv::visitNote& n) {
  Hub* hub = s_->hub ? s_->hub() : nullptr;
  auto sendLive = [&](int64_t id, std::string_view phase, std::string_view kind) {
    if (!hub) return;
    std::string data;
    json::Writer w(data);
    w.beginObject();
    w.key("phase");
    w.value(phase);
    w.key("id");
    w.value(static_cast<long long>(id));
    if (!kind.empty()) {
      w.key("kind");
      w.value(kind);
    }
    w.endObject();
    hub->send("visit", json::Raw{data}, cam.ID);
  };

  if (n.Kind == "arrived") {
    Visit v;
    v.Camera = cam.ID;
    v.Place = visitPlace(cam);
    v.Box = boxVec(n.CarBox);
    v.Sub = n.Sub.empty() ? "Car" : n.Sub;
    v.ArrivedAt = n.First;
    v.StoppedAt = n.Stopped;
    v.State = "active";
    v.Color = colourName(frame, n.CarBox);
    v.Data["track"] = json::Raw{std::to_string(n.Track)};
    {
      // The looks are kept with the stay so that adoptVisits can give them back to a new scene.
      std::lock_guard lock(r.mu);
      if (auto it = r.scene.visits.find(n.Visit); it != r.scene.visits.end() && !it->second.Look.empty()) {
        v.Data["look"] = json::Raw{json::encode(it->second.Look)};
        if (!it->second.Empty.empty()) v.Data["empty"] = json::Raw{json::encode(it->second.Empty)};
      }
    }
    auto id = insertVisit(*s_, v);
    // Without a row the visit gets no entry in r.ids, so its later moments and its departure are
    // dropped as well.
    if (!id) {
      logf("visits: {}", id.error().message());
      return;
    }
    v.ID = *id;
    {
      std::lock_guard lock(r.mu);
      r.ids[n.Visit] = v.ID;
      r.pending[v.ID] = s_->clock.wallMs() + kArrivalAlertAfterMs;
    }
    if (std::string pic = cropFrameJPEG(frame, kPictureMinHeight, carPictureBox(n.CarBox)); !pic.empty()) {
      if (std::string path = saveVisitPicture(v, "car", pic); !path.empty()) {
        (void)s_->db.exec("UPDATE visits SET picture=? WHERE id=?", path, v.ID);
        v.PicturePath = path;
        v.Picture = true;
      }
    }
    if (s_->peopleFromVisit) s_->peopleFromVisit(cam, v, 0, "vehicle", "parked", frame, n.CarBox, n.Stopped);
    s_->db.Activity("info", "visits", fmt::format("{}: {} parked {}", camName(cam), lower(visitCarName(v)), v.Place));
    sendLive(v.ID, "start", "");
    return;
  }

  if (n.Kind == "moment") {
    int64_t stay = 0;
    std::string remembered;
    {
      std::lock_guard lock(r.mu);
      if (auto it = r.ids.find(n.Visit); it != r.ids.end()) stay = it->second;
      // The moment may lie before the current frame, so its picture comes from the ring. The bytes
      // are copied because the pointer is good only under the lock.
      if (const ringFrame* f = r.nearest(n.T)) remembered = f->JPG;
    }
    if (stay == 0) return;
    VisitMoment m;
    m.VisitID = stay;
    m.T = n.T;
    m.Kind = n.Moment;
    m.Box = boxVec(n.Box);
    m.Track = n.Track;
    const int64_t mid = insertMoment(*s_, m);
    const bool person = n.Moment == "got_out" || n.Moment == "seen" || n.Moment == "got_in";
    // A person's picture takes in the car as well, by widening the box around both.
    const normBox picBox = person ? carPictureBox(n.Box.unionWith(n.CarBox)) : carPictureBox(n.CarBox);
    if (!remembered.empty()) {
      auto img = bgrFromJPEG(remembered);
      auto v = img ? GetVisit(*s_, stay, false) : Result<Visit>(fail("no frame"));
      if (img && v) {
        if (std::string pic = cropFrameJPEG(*img, kPictureMinHeight, picBox); !pic.empty() && mid > 0) {
          if (std::string path = saveVisitPicture(*v, fmt::format("m{}", mid), pic); !path.empty())
            (void)s_->db.exec("UPDATE visit_moments SET picture=? WHERE id=?", path, mid);
        }
        if (person && s_->peopleFromVisit)
          s_->peopleFromVisit(cam, *v, mid, "person", momentWords(n.Moment), *img, n.Box, n.T);
      }
    }
    // People are counted when they get out or are seen near the car; getting in leaves that count
    // alone.
    if (n.Moment == "got_in") {
      (void)s_->db.exec("UPDATE visits SET got_in=got_in+1 WHERE id=?", stay);
    } else if (n.Moment == "got_out") {
      (void)s_->db.exec("UPDATE visits SET got_out=got_out+1, people=people+1 WHERE id=?", stay);
      std::lock_guard lock(r.mu);
      // Only an alert that is still waiting is made due now; one already sent has no entry left
      // and is not sent again.
      if (auto it = r.pending.find(stay); it != r.pending.end()) it->second = s_->clock.wallMs();
    } else if (n.Moment == "seen") {
      (void)s_->db.exec("UPDATE visits SET people=people+1 WHERE id=?", stay);
    }
    if (person && mid > 0) startCloseup(stay, mid, cam.ID, n.T, fmt::format("m{}-8k", mid), n.Box);
    sendLive(stay, "moment", n.Moment);
    return;
  }

  if (n.Kind == "departed") {
    int64_t stay = 0;
    bool wasPending = false;
    {
      std::lock_guard lock(r.mu);
      if (auto it = r.ids.find(n.Visit); it != r.ids.end()) {
        stay = it->second;
        r.ids.erase(it);
      }
      // Taking the entry out under the lock tells whether the arrival was still unannounced, and
      // keeps visitAlertsDue from announcing it too.
      if (stay != 0) wasPending = r.pending.erase(stay) > 0;
    }
    if (stay == 0) return;
    (void)s_->db.exec("UPDATE visits SET departed_at=?, state='done' WHERE id=?", n.T, stay);
    auto v = GetVisit(*s_, stay, false);
    if (!v) return;
    // A stay that ends before its alert was due is still announced, and the arrival comes before
    // the departure.
    if (wasPending) {
      if (s_->visitArrivalAlert) s_->visitArrivalAlert(*v);
      // The second reading carries the new event; when it fails, the first one with the event id that
      // the row now holds still closes the event.
      if (auto again = GetVisit(*s_, stay, false)) {
        v = std::move(again);
      } else if (auto ev = s_->db.queryOne<int64_t>("SELECT event_id FROM visits WHERE id=?", stay); ev && *ev) {
        v->EventID = **ev;
      }
    }
    if (s_->visitDeparted) s_->visitDeparted(*v);
    sendLive(stay, "end", "");
  }
}

// Entries are taken out under the lock and the alerts sent after it. As an entry goes before its
// alert is tried, a failed reading of the stay is not tried again.
void VisitWatcher::visitAlertsDue(const Camera& cam, visitRun& r) {
  (void)cam;
  std::vector<int64_t> due;
  {
    std::lock_guard lock(r.mu);
    const int64_t now = s_->clock.wallMs();
    for (auto it = r.pending.begin(); it != r.pending.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = r.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int64_t id : due) {
    auto v = GetVisit(*s_, id, false);
    if (v && s_->visitArrivalAlert) s_->visitArrivalAlert(*v);
  }
}

// Ties stored stays to the fresh scene: adopt gives each one a visit number, which r.ids leads
// back to its row. Rows without a usable box are passed over.
void VisitWatcher::adoptVisits(visitRun& r, int64_t now) {
  auto list = ListVisits(*s_, {r.cam}, true, 0, 20);
  if (!list) return;
  for (const auto& v : *list) {
    if (!v.Box) continue;
    auto box = boxFromAny(std::span<const double>(*v.Box));
    if (!box) continue;
    const visitLook look = lookOf(v.Data, "look"), empty = lookOf(v.Data, "empty");
    std::lock_guard lock(r.mu);
    const int n = r.scene.adopt(v.Sub, look, empty, *box, v.ArrivedAt, v.StoppedAt, now);
    r.ids[n] = v.ID;
    // No event yet means the arrival was not announced, so its alert is due at once, without the
    // usual 45 s.
    if (v.EventID == 0) r.pending[v.ID] = s_->clock.wallMs();
  }
}

}  // namespace wv
