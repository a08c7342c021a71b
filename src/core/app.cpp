/*
 * Brings the server up in a fixed order and holds it until shutdown. New makes the folders, opens
 * the database, loads settings and cameras and only then creates the managers; Run publishes its
 * context, reconciles, starts the learning task and blocks. Tasks are stopped before the database
 * closes, both in Run and in the destructor.
 */
#include "core/app.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "core/db.h"
#include "core/util.h"
#include "motion/motion.h"
#include "recognition/localdet.h"
#include "smarthome/devices.h"
#include "streams/camev.h"
#include "streams/prebuf.h"
#include "streams/recorder.h"
#include "streams/streams.h"
#include "streams/warm.h"
#include "visits/visits.h"

namespace wv {

namespace {

Status makeFolder(const std::string& dir, mode_t mode) {
  if (auto st = mkdirAll(dir, mode); !st) return fail(wrap(st.error(), "create {}", dir));
  return {};
}

}  // namespace

App::App(Config cfg) : cfg_(std::move(cfg)) {}

App::~App() {
  tasks_.stop();
  // The pointer is still null when New gives up before the database is open.
  if (db_) db_->close();
}

Result<std::unique_ptr<App>> App::New(Config cfg) {
  std::unique_ptr<App> app(new App(std::move(cfg)));
  if (auto st = makeFolder(app->cfg_.DataDir, 0700); !st) return fail(st.error());
  if (auto st = makeFolder(app->cfg_.MediaDir, 0755); !st) return fail(st.error());
  auto db = OpenDB(app->cfg_.DataDir);
  if (!db) return fail(db.error());
  app->db_ = std::move(*db);
  app->start_ = nowMs();
  if (auto st = app->loadSettings(); !st) return fail(st.error());
  if (auto st = app->loadCameras(); !st) return fail(st.error());

  // Needs the settings loaded above. A limit below 1 would leave no slot to take, so 0 becomes 2,
  // while 1 stays 1.
  int slots = app->Settings().Performance.MaxFFmpeg;
  app->helperSem_ = std::make_unique<Semaphore>(slots < 1 ? 2 : slots);

  app->streams = std::make_unique<StreamManager>();
  app->rec = std::make_unique<RecorderManager>();
  app->motion = std::make_unique<MotionManager>();
  app->camev = std::make_unique<CameraEventManager>();
  app->devices = std::make_unique<DeviceManager>();
  app->warm = std::make_unique<WarmManager>();
  app->prebuf = std::make_unique<PreBuffer>();
  app->local = std::make_unique<LocalDetector>();
  app->visits = std::make_unique<VisitWatcher>();
  return app;
}

// The path from the storage settings wins over the configured media folder. Without parts the
// result is the root itself, still passed through joinPath.
std::string App::mediaPath(std::initializer_list<std::string_view> parts) const {
  std::string root = Settings().Storage.Path;
  if (root.empty()) root = cfg_.MediaDir;
  std::string out = root;
  for (std::string_view p : parts) out = joinPath({out, p});
  return joinPath({out});
}

void App::codecLearning(const Ctx& ctx, const std::function<bool(const Ctx&, Duration)>& sleep) {
  // The round number picks the wait, which also comes before the first round.
  for (int n = 0; !ctx.done(); ++n) {
    sleep(ctx, std::chrono::seconds(codecLearnDelaySeconds(n)));
    learnFeatures();
  }
}

std::optional<Ctx> App::runCtx() const {
  std::shared_lock lock(mu_);
  return ctx_;
}

Status App::Run(const Ctx& ctx) {
  {
    // The lock ends with this block, because runCtx takes the same mutex and would hang if called
    // further down this thread.
    std::unique_lock lock(mu_);
    ctx_ = ctx;
  }
  logf("wardvale {} — data {}, media {}", WV_VERSION, cfg_.DataDir, mediaPath());
  reconcile();
  tasks_.spawn([this](const Ctx& task) { codecLearning(task, sleepCtx); });
  ctx.wait();
  tasks_.stop();
  db_->close();
  return {};
}

Status App::ResetAdminPassword(std::string_view) {
  return fail("user accounts are not available in this build");
}

}  // namespace wv
