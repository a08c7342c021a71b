// What the application object holds under its lock: the settings record and the camera registry.
//
// Both are immutable snapshots behind shared pointers. Readers take a pointer under the read lock and
// then read without any lock, for as long as they like; a writer builds a whole new record or registry
// and swaps the pointer under the write lock. Every write runs under a save mutex of its own (one for
// the settings, one for the cameras), so the stored document and the record in memory always come from
// the same save and a concurrent edit is never overwritten by an older copy. A camera is stored first
// and enters the registry after; new settings take effect at once and are then stored.
#include <algorithm>

#include "app/app.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/links.h"
#include "core/settings.h"
#include "core/settings_values.h"
#include "media/recview.h"
#include "motion/motion.h"
#include "ops/problems.h"
#include "recognition/localdet.h"
#include "smarthome/devices.h"
#include "smarthome/mqtt.h"
#include "store/db.h"
#include "streams/camev.h"
#include "streams/prebuf.h"
#include "streams/recorder.h"
#include "streams/streams.h"
#include "streams/warm.h"
#include "visits/visits.h"

namespace wv {

namespace {

// The site name that installations of earlier versions were given by default.
constexpr std::string_view kFormerSiteName = "Vistrel";

// A stored id as the log and the owner see it: at most the longest valid id, control characters shown
// as "?" (a hand-edited database may hold anything).
std::string shownID(std::string_view id) {
  std::string out(cutUTF8(id, CameraID::kMaxSize));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (out.size() < id.size()) out += "…";
  return out;
}

template <class T>
bool differs(const T& a, const T& b) {
  return json::encode(a) != json::encode(b);
}

}  // namespace

// ---- Settings ----

Status App::loadSettings() {
  wv::Settings s = defaultSettings();
  auto found = db_->GetDoc("settings", "main", s);
  if (!found) return fail(found.error());
  bool write = !*found;
  if (s.VAPID.Public.empty()) {
    if (auto keys = makeVAPIDKeys()) {
      s.VAPID = *keys;
      write = true;
    }
  }
  if (s.SiteName == kFormerSiteName) {
    s.SiteName = defaultSettings().SiteName;
    write = true;
  }
  if (!s.Notifications.Channels) s.Notifications.Channels = defaultSettings().Notifications.Channels;
  settings_ = std::make_shared<const wv::Settings>(s);  // no other task runs yet
  if (write) {
    if (auto st = db_->PutDoc("settings", "main", s); !st) return st;
  }
  return {};
}

std::shared_ptr<const wv::Settings> App::Settings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

Status App::SaveSettings(wv::Settings next) {
  const SettingsWrite held = writeSettings();
  return SaveSettings(held, std::move(next));
}

// The caller's write lock is held until after the store.
Status App::SaveSettings(const SettingsWrite&, wv::Settings next) {
  // A save may carry a null channel list; readers always find a list, as after a load.
  if (!next.Notifications.Channels) next.Notifications.Channels = defaultSettings().Notifications.Channels;
  // Only saves swap the record, and they hold the write lock: the key pair read here is the one replaced.
  next.VAPID = Settings()->VAPID;  // the key pair is never changed by a save
  auto made = std::make_shared<const wv::Settings>(std::move(next));
  const wv::Settings& s = *made;
  std::shared_ptr<const wv::Settings> held;
  {
    std::unique_lock lock(mu_);
    held = std::exchange(settings_, made);
  }
  const wv::Settings& old = *held;
  if (auto st = db_->PutDoc("settings", "main", s); !st) return st;
  // An engine missing at the start may be in place by now; before the start has tried it, it will.
  if (broughtUp_) streams->lookAgain();

  if (differs(old.MQTT, s.MQTT) || differs(old.HomeAssistant, s.HomeAssistant))
    tasks_.spawn([this](const Ctx&) { devices->Restart(); });
  if (old.Restream.ExposeRTSP != s.Restream.ExposeRTSP || old.Performance.HWAccel != s.Performance.HWAccel)
    tasks_.spawn([this](const Ctx&) { streams->Restart(); });
  bool prebufOld = old.Performance.GifPreSec >= 0, prebufNew = s.Performance.GifPreSec >= 0;
  if (old.Storage.Path != s.Storage.Path || old.Storage.SegmentSec != s.Storage.SegmentSec || prebufOld != prebufNew)
    tasks_.spawn([this](const Ctx&) { reconcile(); });
  if (old.Local.URL != s.Local.URL || old.Local.Off != s.Local.Off) {
    tasks_.spawn([this](const Ctx& ctx) {
      (void)local->Refresh(ctx);  // its answer only updates the client's own view
      visits->Sync(*Cameras());
    });
  }
  if (s.Storage.ViewDays > 0 && (old.Storage.ViewDays < 1 || old.Performance.HWAccel != s.Performance.HWAccel)) {
    if (auto run = runCtx()) tasks_.spawn([this, run = *run](const Ctx&) { wv::backfillViews(*this, run); });
  }
  return {};
}

// ---- Cameras ----

struct App::CameraSnap {
  std::vector<wv::Camera> list;  // by order, then name, then id
  std::vector<std::size_t> byID;  // positions in list, sorted by id

  explicit CameraSnap(std::vector<wv::Camera> cams) : list(std::move(cams)) {
    std::sort(list.begin(), list.end(), [](const wv::Camera& a, const wv::Camera& b) {
      if (a.Order != b.Order) return a.Order < b.Order;
      return a.Name != b.Name ? a.Name < b.Name : a.ID < b.ID;  // ids are unique: a stable order
    });
    byID.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) byID[i] = i;
    std::sort(byID.begin(), byID.end(), [&](std::size_t a, std::size_t b) { return list[a].ID < list[b].ID; });
  }

  const wv::Camera* find(std::string_view id) const {
    auto it = std::lower_bound(byID.begin(), byID.end(), id,
                               [&](std::size_t i, std::string_view want) { return list[i].ID < want; });
    return it != byID.end() && list[*it].ID == id ? &list[*it] : nullptr;
  }
};

std::shared_ptr<const App::CameraSnap> App::cameraSnap() const {
  std::shared_lock lock(mu_);
  return cameras_;
}

void App::installCameras(std::vector<wv::Camera> cams) {
  auto next = std::make_shared<const CameraSnap>(std::move(cams));
  std::shared_ptr<const CameraSnap> old;  // released outside the lock
  std::unique_lock lock(mu_);
  old = std::exchange(cameras_, std::move(next));
}

Status App::loadCameras() {
  auto list = db_->ListDocs<wv::Camera>("camera");
  if (list.err) return fail(*list.err);
  std::vector<wv::Camera> cams;
  cams.reserve(list.docs.size());
  for (auto& cam : list.docs) {
    // An id the rules refuse (stored by hand, or by a version with looser rules) would reach folder
    // and stream names: the camera is left out of this run and stays stored as it is.
    if (auto id = CameraID::parse(cam.ID); !id) {
      const std::string shown = shownID(cam.ID);
      logf("camera {}: not loaded: {}", shown, id.error());
      wv::problem(*this, "system", shown, "camera-id", "Camera not loaded",
                  fmt::format("The stored camera \"{}\" ({}) can't be used: {}. It stays in the database unchanged; "
                              "add it again to see and record it.",
                              shown, std::string(cutUTF8(cam.Name, 100)), id.error()));
      continue;
    }
    applyCameraDefaults(cam);
    cams.push_back(std::move(cam));  // document ids are unique
  }
  installCameras(std::move(cams));
  return {};
}

CameraList App::Cameras() const {
  auto snap = cameraSnap();
  return CameraList(std::shared_ptr<const std::vector<wv::Camera>>(snap, &snap->list));
}

std::shared_ptr<const wv::Camera> App::Camera(std::string_view id) const {
  auto snap = cameraSnap();
  const wv::Camera* cam = snap->find(id);
  if (!cam) return nullptr;
  return std::shared_ptr<const wv::Camera>(std::move(snap), cam);
}

namespace {

// The cameras of the current registry with cam in place of the one of its id (added when new), or
// without the camera of id when cam is null.
std::vector<wv::Camera> replaced(const std::vector<wv::Camera>& now, std::string_view id, const wv::Camera* cam) {
  std::vector<wv::Camera> out;
  out.reserve(now.size() + 1);
  for (const wv::Camera& c : now)
    if (c.ID != id) out.push_back(c);
  if (cam) out.push_back(*cam);
  return out;
}

}  // namespace

Status App::SaveCamera(wv::Camera cam) {
  const CameraWrite held = writeCamera();
  return SaveCamera(held, std::move(cam));
}

// The caller's write lock is held until after the store.
Status App::SaveCamera(const CameraWrite&, wv::Camera cam) {
  if (auto id = CameraID::parse(cam.ID); !id) return fail(std::move(id.error()));
  if (auto st = checkCameraURLs(cam); !st) return st;
  if (auto st = checkCameraZones(cam); !st) return st;
  applyCameraDefaults(cam);
  if (auto st = db_->PutDoc("camera", cam.ID, cam); !st) return st;
  installCameras(replaced(cameraSnap()->list, cam.ID, &cam));
  tasks_.spawn([this](const Ctx&) { reconcile(); });
  return {};
}

Status App::OrderCameras(const std::vector<std::string>& ids) {
  std::lock_guard save(saveCameraMu_);
  auto snap = cameraSnap();
  std::vector<wv::Camera> list = snap->list;
  Status out;
  bool changed = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto it = std::find_if(list.begin(), list.end(), [&](const wv::Camera& c) { return c.ID == ids[i]; });
    if (it == list.end() || it->Order == static_cast<int>(i)) continue;
    wv::Camera cam = *it;
    cam.Order = static_cast<int>(i);
    if (out = db_->PutDoc("camera", cam.ID, cam); !out) break;
    *it = std::move(cam);
    changed = true;
  }
  if (changed) installCameras(std::move(list));
  return out;
}

Status App::DeleteCamera(std::string_view id) {
  {
    std::lock_guard save(saveCameraMu_);
    if (auto st = db_->DelDoc("camera", id); !st) return st;
    installCameras(replaced(cameraSnap()->list, id, nullptr));
  }
  tasks_.spawn([this](const Ctx&) { reconcile(); });
  return {};
}

void App::reconcile() {
  const auto run = runCtx();
  if (!run || !broughtUp_) return;  // no manager runs before Run's start reaches its first pass
  uint64_t covers;
  {
    std::unique_lock lock(reconcileMu_);
    const uint64_t mine = ++reconcileAsked_;
    // A pass that began after this call covers it; one under way began before it. The server's end
    // ends the wait.
    if (!run->waitUntil(reconcileCv_, lock, [&] { return reconcileDone_ >= mine || !reconciling_; })) return;
    if (reconcileDone_ >= mine) return;
    reconciling_ = true;
    covers = reconcileAsked_;
  }
  struct Done {
    App& a;
    uint64_t covers;
    ~Done() {
      {
        std::lock_guard lock(a.reconcileMu_);
        a.reconciling_ = false;
        a.reconcileDone_ = covers;
      }
      a.reconcileCv_.notify_all();
    }
  } done{*this, covers};
  const CameraList cams = Cameras();
  streams->Sync(*cams);
  rec->Sync(*cams);
  motion->Sync(*cams);
  camev->Sync(*cams);
  warm->Sync(*cams);
  prebuf->Sync(*cams);
  visits->Sync(*cams);
  wv::mqttPublishDiscovery(*this);
}

void App::setFallback(const std::string& id, bool on) {
  {
    std::lock_guard lock(fallbackMu_);
    if (fallback_.contains(id) == on) return;
    if (on) fallback_.insert(id);
    else fallback_.erase(id);
  }
  if (on) {
    db_->Activity("warn", "detection",
                  "Camera " + id + " isn't answering for its own detection — using server motion detection until it does");
  } else {
    db_->Activity("info", "detection", "Camera " + id + " detection is back — server motion stopped");
  }
  tasks_.spawn([this](const Ctx&) { motion->Sync(*Cameras()); });
  tasks_.spawn([this](const Ctx&) { warm->Sync(*Cameras()); });
  if (on) {
    wv::problem(*this, "detection", id, "fallback", "Camera's own detection not answering",
            "Using server motion detection until it answers again");
  }
}

bool App::inFallback(const std::string& id) const {
  std::lock_guard lock(fallbackMu_);
  return fallback_.contains(id);
}

void App::learnFeatures() {
  static constexpr std::string_view kVideoCodecs[] = {"H264", "HEVC", "H265", "MJPEG", "JPEG"};
  auto firstVideoCodec = [](const std::vector<std::string>& codecs) -> std::string {
    for (const std::string& name : codecs) {
      std::string c = upperASCII(name);
      if (std::find(std::begin(kVideoCodecs), std::end(kVideoCodecs), c) != std::end(kVideoCodecs)) return c;
    }
    return "";
  };
  auto stats = streams->StreamStats();
  auto codecOf = [&](const std::string& stream) -> std::string {
    auto it = stats.find(stream);
    return it == stats.end() ? "" : firstVideoCodec(it->second.codecs);
  };

  for (const wv::Camera& seen : Cameras()) {
    auto id = CameraID::parse(seen.ID);
    if (!id) continue;  // the registry holds none such
    std::string main = seen.Features.Codec.empty() ? codecOf(engineName(*id, "main")) : "";
    std::string sub = seen.Features.SubCodec.empty() ? codecOf(engineName(*id, "sub")) : "";
    if (main.empty() && sub.empty()) continue;

    // Apply the learned codecs to the camera as it is now, so an edit made meanwhile stays.
    std::lock_guard save(saveCameraMu_);
    auto snap = cameraSnap();
    const wv::Camera* now = snap->find(seen.ID);
    if (!now) continue;
    wv::Camera cam = *now;
    bool changed = false;
    if (!main.empty() && cam.Features.Codec.empty()) cam.Features.Codec = main, changed = true;
    if (!sub.empty() && cam.Features.SubCodec.empty()) cam.Features.SubCodec = sub, changed = true;
    if (!changed) continue;
    (void)db_->PutDoc("camera", cam.ID, cam);  // a failed store is learned again after a restart
    installCameras(replaced(snap->list, cam.ID, &cam));
  }
}

void App::learnShape(const std::string& id, int width, int height) {
  if (width <= 0) return;
  std::lock_guard save(saveCameraMu_);
  auto snap = cameraSnap();
  const wv::Camera* now = snap->find(id);
  if (!now || now->Features.Width != 0) return;
  wv::Camera cam = *now;
  cam.Features.Width = width;
  cam.Features.Height = height;
  (void)db_->PutDoc("camera", cam.ID, cam);  // a failed store is learned again from a later picture
  installCameras(replaced(snap->list, cam.ID, &cam));
}

}  // namespace wv
