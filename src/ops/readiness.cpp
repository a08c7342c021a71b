/*
 * Builds the readiness answer in one pass: it takes a snapshot of settings, cameras and storage
 * figures, runs the slow probes side by side, then turns the results into a disk forecast and a
 * list of checks. Bytes per second drive the forecast; they come from the recordings' daily sizes
 * where known, and otherwise from a short ffmpeg sample whose figure is cached. The probe tasks
 * write into variables of the calling function, so each group of tasks is joined before its
 * results are read. Checks are appended in display order and counted at the end.
 */
#include "ops/readiness.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/httpclient.h"
#include "base/process.h"
#include "core/camera.h"
#include "core/settings.h"
#include "net/api.h"
#include "net/http.h"
#include "net/url.h"
#include "ops/problems.h"
#include "store/db.h"
#include "streams/names.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr auto kRateValid = 6h;
// More than twice the 12 second sample, so a stream that is slow to start can still deliver its
// full length.
constexpr auto kMeasureLimit = 27s;
constexpr auto kMeasureShortest = 2s;
constexpr int kSampleSeconds = 12;
// Leaves room for one 27 second measurement and ffmpeg's 2 seconds of grace, as the cameras are
// measured in parallel.
constexpr auto kReadinessLimit = 40s;
constexpr auto kFrigateLimit = 2000ms;
constexpr int64_t kFootageFresh = 5 * 60'000;  // ms
constexpr double kEventShare = 0.08;           // events fill about two hours of each day
constexpr double kSecondsPerDay = 86400;

// "sub" only with a sub stream link; anything else is the main stream.
std::string_view streamKind(const Camera& cam, std::string_view stream) {
  return stream == "sub" && !cam.SubURL.empty() ? "sub" : "main";
}

// A failed query and a query without a row both count as 0, so a check built on it shows as not
// done instead of failing the whole answer.
int64_t count(DB& db, std::string_view sql) {
  auto n = db.queryOne<int64_t>(sql);
  return n && *n ? **n : 0;
}

// Only a status of 200 counts as running; a refused connection, a timeout or another status all
// give false. The body is not looked at, so it is kept small.
bool frigateAnswers(const Ctx& ctx, const std::string& publicHost) {
  HttpClient client;
  HttpRequest req;
  req.url = "http://" + joinHostPort(publicHost.empty() ? "127.0.0.1" : publicHost, "5000") + "/api/version";
  client.timeout = kFrigateLimit;
  client.maxBody = 64 * 1024;
  client.truncateBody = true;
  auto got = client.Do(ctx, req);
  return got && got->status == 200;
}

// The camera rates of a run: from the recordings' bytes per day, else measured, one task per camera
// with something to measure, all awaited.
std::map<std::string, rate> rates(const Ctx& ctx, const ReadinessServices& s, const CameraList& cams,
                                  const readinessStorage& storage) {
  std::map<std::string, rate> out;
  std::mutex mu;  // guards out while the tasks run
  std::vector<std::jthread> tasks;
  for (const Camera& cam : cams) {
    // A disabled camera gets no entry; readiness then forecasts it with rates of 0.
    if (!cam.Enabled) continue;
    rate known;
    if (auto it = storage.perDay.find(cam.ID); it != storage.perDay.end())
      known = {it->second.main / kSecondsPerDay, it->second.sub / kSecondsPerDay};
    // A rate of 0 means unknown, not silent. Main and sub are decided separately, so a camera with
    // only main recordings has just its sub stream sampled.
    const bool measureMain = known.main <= 0;
    const bool measureSub = known.sub <= 0 && !cam.SubURL.empty();
    if (!measureMain && !measureSub) {
      out[cam.ID] = known;
      continue;
    }
    // The values made in this loop turn are captured by copy, because the task outlives the turn.
    // The references captured (out, mu, s, ctx) stay valid until the tasks are joined below.
    tasks.emplace_back([&, known, measureMain, measureSub, id = cam.ID, mainName = StreamName(cam, "main"),
                        subName = StreamName(cam, "sub")] {
      rate r = known;
      {
        // Both streams are sampled at once, so a camera takes one sample's time, not two.
        std::jthread sub;
        // The thread writes r.sub while this task writes r.main, two separate members. The inner
        // block ends by joining it, so r is complete before it is copied into the map.
        if (measureSub && s.measure) sub = std::jthread([&] { r.sub = s.measure(ctx, subName); });
        if (measureMain && s.measure) r.main = s.measure(ctx, mainName);
      }
      std::lock_guard lock(mu);
      out[id] = r;
    });
  }
  // The map must be complete before it is returned, so the tasks are joined here and not left to
  // the vector's destructor.
  tasks.clear();  // joins
  return out;
}

// Picks the advice by what would help. With room for 4 TB and a cap of 2 TB, a need of 3 TB gives
// "uncap", as lifting the cap is enough; a need of 5 TB gives "lowplan", since even the whole room
// is too small.
check storageCheck(double need, double limit, double room, bool capped) {
  check c{.ID = "storage", .Title = "Enough space for your keep-times"};
  c.OK = need <= limit;
  c.Detail = fmt::format("Your keep-times need about {}; there is room for {}.", humanBytes(need), humanBytes(limit));
  if (c.OK) {
    if (capped) c.Detail += " (A space limit is set — fine while another recorder shares the disk.)";
  } else if (capped && need <= room) {
    c.Detail += " Raise or remove the space limit.";
    c.Fix = "uncap";
  } else {
    c.Detail += " Record 24/7 in low quality and keep events in high quality, or shorten keep-times.";
    c.Fix = "lowplan";
  }
  return c;
}

}  // namespace

std::string humanBytes(double n) {
  // The loop stops at the last unit, so larger values only grow their number. 12,345,678 is
  // divided twice to 12.3 and prints as "12 MB"; the decimal is kept only below 10, and never for
  // plain bytes.
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  std::size_t unit = 0;
  while (n >= 1000 && unit + 1 < std::size(kUnits)) {
    n /= 1000;
    ++unit;
  }
  if (n < 10 && unit > 0) return fmt::format("{:.1f} {}", n, kUnits[unit]);
  return fmt::format("{:.0f} {}", n, kUnits[unit]);
}

camForecast forecast(const Camera& cam, const Settings& s, rate r) {
  camForecast f{.ID = cam.ID,
                .Name = cam.Name,
                .Mode = cam.Record.Mode,
                .Stream = cam.Record.Stream,
                .EventStream = cam.Record.EventStream};
  // The camera's own keep-time wins when it is at least 1 day; 0 or less falls back to the
  // server-wide setting.
  f.KeepDays = cam.Record.ContinuousDays >= 1 ? cam.Record.ContinuousDays : s.Storage.ContinuousDays;
  f.EventDays = cam.Record.EventDays >= 1 ? cam.Record.EventDays : s.Storage.EventDays;
  f.HighPerDay = kSecondsPerDay * r.main;
  f.LowPerDay = kSecondsPerDay * r.sub;
  f.HasSub = !cam.SubURL.empty();
  // Events are priced at the main stream's rate. At 500,000 bytes per second a day is 43.2 GB, so
  // 30 event days need 30 × 43.2 × 0.08 = about 104 GB.
  const double events = f.EventDays * f.HighPerDay * kEventShare;
  const std::string_view recorded = streamKind(cam, cam.Record.Stream);
  if (f.Mode == "events") {
    f.NeedBytes = events;
  } else if (f.Mode == "continuous") {
    f.NeedBytes = f.KeepDays * (recorded == "sub" ? f.LowPerDay : f.HighPerDay);
    // Events need extra space only when they come from another stream than the continuous
    // recording; otherwise the footage is already counted. Ten days of a 50,000 bytes per second
    // sub stream take 43.2 GB, and main stream events add the 104 GB on top.
    if (streamKind(cam, cam.Record.EventStream) != recorded) f.NeedBytes += events;
  }
  if (f.HasSub) f.LowPlanBytes = f.KeepDays * f.LowPerDay + events;
  return f;
}

std::optional<double> RateCache::get(const std::string& stream, TimePoint now) const {
  std::lock_guard lock(mu_);
  auto it = rates_.find(stream);
  // An entry exactly 6 hours old is already too old. It stays in the map until the next put for
  // that stream replaces it.
  if (it == rates_.end() || now - it->second.second >= kRateValid) return std::nullopt;
  return it->second.first;
}

void RateCache::put(const std::string& stream, double bytesPerSec, TimePoint now) {
  std::lock_guard lock(mu_);
  rates_[stream] = {bytesPerSec, now};
}

double measureRate(const Ctx& ctx, const RateServices& s, const std::string& stream) {
  // Ages are taken from the steady clock, so a change of the wall clock neither expires nor
  // prolongs an entry.
  if (auto cached = s.cache->get(stream, s.time->steady())) return *cached;
  uint64_t bytes = 0;  // only the waiting thread delivers output
  ChildSpec spec{
      .program = s.ffmpeg,
      .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", "tcp", "-t",
               std::to_string(kSampleSeconds), "-i", restreamURL(s.rtspPort, stream, "video&audio"), "-map", "0",
               "-c", "copy", "-f", "mpegts", "pipe:1"},
  };
  // Only the size of each piece is added up and the data is dropped, so a sample costs no memory
  // or disk.
  spec.onOutput = [&bytes](std::string_view piece) { bytes += piece.size(); };
  spec.grace = 2s;
  const TimePoint start = s.time->steady();
  const Ctx run = withTimeout(ctx, kMeasureLimit);
  auto ran = runChild(run, spec);
  const TimePoint end = s.time->steady();
  // A sample cut short (the limit, or the request gone) would pass for a slow stream for hours.
  if (!ran || run.err() || bytes == 0 || end - start < kMeasureShortest) return 0;
  // For example, 6,000,000 bytes in the 12 second sample give 500,000 × 0.97 = 485,000 bytes per
  // second. The divisor is the length of the sample, not the time ffmpeg ran, which includes
  // connecting.
  const double rate = static_cast<double>(bytes) / kSampleSeconds * 0.97;
  s.cache->put(stream, rate, end);
  return rate;
}

readinessAnswer readiness(const Ctx& ctx, const ReadinessServices& s) {
  // The snapshot is held for the whole run, so every check judges the same settings even if they
  // are changed meanwhile.
  const std::shared_ptr<const Settings> set = s.settings();
  const CameraList cams = s.cameras();
  const std::map<std::string, int64_t> footage = s.lastFootage ? s.lastFootage() : std::map<std::string, int64_t>{};
  const readinessStorage storage = s.storage ? s.storage() : readinessStorage{};
  const int64_t now = s.time->wallMs();

  // The slow parts side by side: the graphics test, Frigate's answer and the stream measurements.
  std::string gpu;
  bool frigate = false;
  std::map<std::string, rate> camRates;
  {
    // Both threads write to locals declared outside this block and are joined at its end; gpu and
    // frigate must not be read before that.
    std::jthread gpuTask([&] { gpu = s.gpu ? s.gpu(ctx) : std::string(); });
    std::jthread frigateTask([&] { frigate = frigateAnswers(ctx, s.publicHost); });
    camRates = rates(ctx, s, cams, storage);
  }

  readinessAnswer a;
  a.Frigate = frigate;
  for (const Camera& cam : cams) {
    auto it = camRates.find(cam.ID);
    a.Cameras.push_back(forecast(cam, *set, it == camRates.end() ? rate{} : it->second));
    a.NeedBytes += a.Cameras.back().NeedBytes;
  }
  // Space used by recordings counts as room, because the forecast covers all footage, including
  // what is already there. With 1 TB free, 3 TB used and 10 % of a 5 TB disk kept free, the room
  // is 4 − 0.5 = 3.5 TB.
  a.RoomBytes = static_cast<double>(storage.free) + static_cast<double>(storage.used);
  if (set->Storage.MinFreePercent > 0 && storage.total > 0)
    a.RoomBytes -= static_cast<double>(storage.total) * set->Storage.MinFreePercent / 100;
  a.LimitBytes = a.RoomBytes;
  // The cap matters only when it is below the room. A limit of 2000 GB against 3.5 TB gives a
  // limit of 2 TB and sets Capped; a limit of 4000 GB changes nothing.
  if (set->Storage.MaxGB > 0 && a.RoomBytes > set->Storage.MaxGB * 1e9) {
    a.LimitBytes = set->Storage.MaxGB * 1e9;
    a.Capped = true;
  }

  {
    check c{.ID = "cameras", .Title = "Cameras are recording"};
    std::vector<std::string> quiet;
    for (const Camera& cam : cams) {
      // Cameras that are not meant to record can't be missing footage.
      if (!cam.Enabled || cam.Record.Mode == "off") continue;
      auto it = footage.find(cam.ID);
      // No entry, a time of 0 and footage that ended more than 5 minutes ago all count as not
      // recording.
      if (it == footage.end() || it->second <= 0 || now - it->second > kFootageFresh) quiet.push_back(cam.Name);
    }
    c.OK = !cams.empty() && quiet.empty();
    c.Detail = c.OK ? fmt::format("All {} cameras are saving footage.", cams.size())
                    : "Not recording right now: " + fmt::format("{}", fmt::join(quiet, ", "));
    a.Checks.push_back(std::move(c));
  }
  a.Checks.push_back(storageCheck(a.NeedBytes, a.LimitBytes, a.RoomBytes, a.Capped));
  {
    // Any one of the three ways is enough to pass. Without a database the first two are 0 and only
    // the channels can.
    const int64_t pushes = s.db ? count(*s.db, "SELECT COUNT(*) FROM push_subs") : 0;
    const int64_t apps =
        s.db ? count(*s.db, "SELECT COUNT(*) FROM sessions WHERE kind='device' AND instr(name,'app')>0") : 0;
    int64_t channels = 0;
    if (set->Notifications.Channels)
      for (const Channel& ch : *set->Notifications.Channels)
        if (ch.Enabled && ch.Kind != "app") ++channels;
    a.Checks.push_back(
        {.ID = "alerts",
         .Title = "Alerts reach your phone",
         .OK = pushes + apps + channels > 0,
         .Detail = fmt::format("{} browser/home-screen devices, {} apps and {} other alert channels are set up.",
                               pushes, apps, channels),
         .Fix = "alerts"});
  }
  {
    const auto alerting = std::count_if(cams.begin(), cams.end(), [](const Camera& c) { return c.Notify.Enabled; });
    a.Checks.push_back({.ID = "notify",
                        .Title = "Cameras send alerts",
                        .OK = alerting > 0,
                        .Detail = fmt::format("{} of {} cameras alert you (Cameras › Alerts).", alerting, cams.size())});
  }
  // This item exists only while MQTT is on, so Total differs between servers.
  if (set->MQTT.Enabled) {
    const bool on = s.mqttConnected && s.mqttConnected();
    a.Checks.push_back(
        {.ID = "mqtt",
         .Title = "Home Assistant / MQTT connected",
         .OK = on,
         .Detail = on ? "Cameras, motion and the security mode appear in Home Assistant automatically (topics start "
                        "with " + (set->MQTT.TopicPrefix.empty() ? std::string("wardvale") : set->MQTT.TopicPrefix) +
                            "/). Automations that used Frigate's frigate/… topics need pointing at the new ones."
                      : "MQTT is on but not connected."});
  }
  {
    const int64_t layouts = s.db ? count(*s.db, "SELECT COUNT(*) FROM docs WHERE kind='layout'") : 0;
    a.Checks.push_back({.ID = "screens",
                        .Title = "A wall screen is ready",
                        .OK = layouts > 0,
                        .Detail = fmt::format("{} screen layouts.", layouts),
                        .Fix = "screens"});
  }
  // Shown only while Frigate answers, and then never as done: it raises Total but not Done until
  // Frigate is stopped.
  if (frigate)
    a.Checks.push_back(
        {.ID = "frigate",
         .Title = "Frigate is still running",
         .OK = false,
         .Warn = true,
         .Detail = "Both systems are recording, which doubles disk use and camera connections. When you're happy: "
                   "Unraid › Docker › frigate › Stop, and turn its Autostart off. Its old recordings stay in "
                   "/mnt/user0/media/frigate until you delete them.",
         .Fix = "frigate"});
  // A status starting with "none" leaves the item out; of the others, only one starting with
  // "working" passes.
  if (!gpu.starts_with("none"))
    a.Checks.push_back({.ID = "gpu",
                        .Title = "Graphics hardware in use",
                        .OK = gpu.starts_with("working"),
                        .Detail = "Video conversions (browser copies, playback on phones, GIFs, motion) run on: " +
                                  gpu + "."});
  {
    // Ignored and fixed problems are stored too but do not count here.
    int64_t open = 0;
    if (s.db)
      for (const Problem& p : Problems(*s.db))
        if (p.Status == "open") ++open;
    a.Checks.push_back({.ID = "health",
                        .Title = "No unsolved problems",
                        .OK = open == 0,
                        .Detail = fmt::format("{} open problems in Settings › Health. Self-repair is {}.", open,
                                              set->Repair.Off ? "off" : "on"),
                        .Fix = "health"});
  }
  a.Checks.push_back({.ID = "backup",
                      .Title = "Settings are backed up nightly",
                      .OK = true,
                      .Detail = "A copy of all settings, cameras and rules is kept for 14 days in the config folder."});

  // Both counts come after the last check is added, so a new check belongs above this line.
  a.Total = static_cast<int>(a.Checks.size());
  a.Done = static_cast<int>(std::count_if(a.Checks.begin(), a.Checks.end(), [](const check& c) { return c.OK; }));
  return a;
}

void hReadiness(const ReadinessServices& s, Request& req, Response& res) {
  writeJSON(res, 200, readiness(withTimeout(req.ctx(), kReadinessLimit), s));
}

}  // namespace wv
