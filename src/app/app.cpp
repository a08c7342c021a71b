#include "app/app.h"

#include <thread>

#include <fmt/ranges.h>

#include "ai/ai.h"
#include "ai/ai_models.h"
#include "ai/aiplan.h"
#include "ai/ai_models_routes.h"
#include "ai/aistatus.h"
#include "app/wire_aistatus.h"
#include "app/web_routes.h"
#include "app/settings_routes.h"
#include "app/small_routes.h"
#include "app/state.h"
#include "app/wire_events.h"
#include "app/wire_motion.h"
#include "app/system_routes.h"
#include "base/clock.h"
#include "base/fanout.h"
#include "base/files.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/media_store.h"
#include "collections/collections.h"
#include "collections/items.h"
#include "collections/model.h"
#include "collections/picture.h"
#include "core/camera.h"
#include "core/debug.h"
#include "core/account.h"
#include "core/auth_state.h"
#include "core/host.h"
#include "core/hub.h"
#include "core/sessions.h"
#include "core/settings_values.h"
#include "core/signin.h"
#include "core/timeloc.h"
#include "core/users.h"
#include "core/util.h"
#include "events/alertsview.h"
#include "events/automations.h"
#include "events/devicealerts.h"
#include "events/events.h"
#include "base/text.h"
#include "events/extrasteps.h"
#include "events/ruletext.h"
#include "events/notify.h"
#include "events/phonealerts.h"
#include "events/rules.h"
#include "mcp/mcp.h"
#include "media/eventmedia.h"
#include "media/eventpicture.h"
#include "media/eventvideo.h"
#include "media/gifcrop.h"
#include "media/recview.h"
#include "media/recviewq.h"
#include "motion/eventdata.h"
#include "motion/learn.h"
#include "motion/motion.h"
#include "motion/motiontrain.h"
#include "motion/share.h"
#include "motion/trainlog.h"
#include "net/api.h"
#include "net/http.h"
#include "core/router.h"
#include "net/webui.h"
#include "ops/backup.h"
#include "ops/checkin.h"
#include "ops/problems.h"
#include "ops/readiness.h"
#include "ops/repair.h"
#include "ops/update.h"
#include "people/people.h"
#include "people/plates.h"
#include "people/trainer.h"
#include "people/web.h"
#include "recognition/deeplook.h"
#include "recognition/detect.h"
#include "recognition/localdet.h"
#include "recognition/localevents.h"
#include "smarthome/devices.h"
#include "smarthome/voice.h"
#include "sounds/sounds.h"
#include "sounds/sounds_routes.h"
#include "store/db.h"
#include "streams/camera_routes.h"
#include "streams/camev.h"
#include "streams/liveproxy.h"
#include "streams/clocksync.h"
#include "streams/discover.h"
#include "streams/footage.h"
#include "streams/frigate.h"
#include "streams/prebuf.h"
#include "streams/recorder.h"
#include "streams/recordings_routes.h"
#include "streams/retention.h"
#include "streams/services.h"
#include "media/services.h"
#include "app/wire_streams.h"
#include "app/wire_trainer.h"
#include "app/wire_rest.h"
#include "streams/storageplan.h"
#include "streams/streams.h"
#include "streams/warm.h"
#include "teaching/ask.h"
#include "teaching/coach.h"
#include "teaching/trainround.h"
#include "visits/services.h"
#include "visits/visits.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

// How long each part of the stop may take.
constexpr Duration kHTTPShutdown = 3s;
constexpr Duration kRecorderStop = 8s;
// Background tasks end with their context; this bounds the wait before we say that one does not.
constexpr Duration kTaskStop = 5s;
constexpr Duration kRestRelease = 30s;

Status makeFolder(const std::string& dir, mode_t mode) {
  if (auto st = mkdirAll(dir, mode); !st) return fail(wrap(st.error(), "create {}", dir));
  return {};
}

}  // namespace

App::App(Config cfg, TimeSource& time) : cfg_(std::move(cfg)), time_(time), host_(newCoreHost(*this)) {}

App::~App() {
  tasks_.stop();
  if (plans) plans->stop();
  // The sends to outside peers end with the tasks' context; none may outlive the managers it uses.
  fanout.reset();
  // The visit watch reads the buffers, the recogniser and the people store: it ends before them.
  visits.reset();
  // Their runs may still look cameras up until they end; they end before the registry goes. The
  // camera-event watchers call the event and device managers, so they end before those go; so do the
  // motion detectors, which report to the event manager.
  motion.reset();
  camev.reset();
  rec.reset();
  prebuf.reset();
  warm.reset();
  if (db_) db_->close();
}

Result<std::unique_ptr<App>> App::New(Config cfg, TimeSource& time) {
  std::unique_ptr<App> app(new App(std::move(cfg), time));
  App& a = *app;
  if (auto st = makeFolder(a.cfg_.DataDir, 0700); !st) return fail(st.error());
  if (auto st = makeFolder(a.cfg_.MediaDir, 0755); !st) return fail(st.error());
  auto db = OpenDB(a.cfg_.DataDir);
  if (!db) return fail(db.error());
  a.db_ = std::move(*db);

  a.start_ = a.time_.wallMs();
  a.eventMedia->time = &a.time_;
  a.mediaStore = std::make_unique<MediaStore>([&a] {
    std::vector<Root> roots{a.media()};
    if (Root configured(a.cfg_.MediaDir); configured.dir() != roots.front().dir()) roots.push_back(configured);
    return roots;
  });
  a.coll = std::make_unique<Collector>(collectorServices(a));
  if (auto st = a.loadSettings(); !st) return fail(st.error());
  if (auto st = a.loadCameras(); !st) return fail(st.error());

  int slots = maxFFmpeg(*a.Settings());
  a.helperSem_ = std::make_unique<Semaphore>(slots < 1 ? 2 : slots);

  a.auth = std::make_unique<AuthState>();
  a.auth->now = [&t = a.time_] { return t.wallMs(); };
  a.auth->tick = [&t = a.time_] { return t.steadyMs(); };
  a.fanout = std::make_unique<FanOut>(a.tasks_.ctx());
  a.footage = std::make_unique<FootageState>();
  a.retention = std::make_unique<RetentionState>(a.time_);
  a.hub = std::make_unique<Hub>();
  a.streamsServices = newStreamsServices(a);
  a.mediaServices = newMediaServices(a);
  a.streams = std::make_unique<StreamManager>(*a.streamsServices);
  a.rec = std::make_unique<RecorderManager>(*a.streamsServices);
  a.events = NewEventManager(eventServices(a));
  a.motion = std::make_unique<MotionManager>(motionServices(a));
  a.camev = std::make_unique<CameraEventManager>(*a.streamsServices);
  a.devices = std::make_unique<DeviceManager>(deviceServices(a));
  a.automation = std::make_unique<AutomationEngine>(eventServices(a));
  a.automation->Reload();
  a.notify = std::make_unique<Notifier>(eventServices(a));
  a.alerts = std::make_unique<alertStore>(eventServices(a));
  a.alerts->reload();
  a.ai = std::make_unique<AIManager>(aiServices(a));
  a.plans = std::make_unique<PlanManager>(planServices(a));
  a.rounds = NewTrainRounds(trainRoundServices(a));
  a.learn = std::make_unique<Learner>(motionServices(a));
  a.backup = NewBackupManager(BackupServices{.reg = &a, .db = &a.db(), .time = &a.time()});
  a.warm = std::make_unique<WarmManager>(*a.streamsServices);
  a.prebuf = std::make_unique<PreBuffer>(*a.streamsServices);
  a.local = std::make_unique<LocalDetector>(LocalDetector::Services{a, a.time(), a.tasks(), &a.db()}, WV_COMPANION_HOST);
  App* ap = &a;
  a.objects = std::make_unique<LocalEvents>(LocalEvents::Services{
      .time = a.time(),
      .db = a.db(),
      .local = [ap] { return ap->local.get(); },
      .ffmpeg = [ap](std::vector<std::string> args) { return niceFFmpeg(*ap->mediaServices, std::move(args)); },
      .setEventData = [ap](int64_t id,
                           const std::map<std::string, json::Raw>& data) { setEventData(motionServices(*ap), id, data); },
      .nameEvent =
          [ap](int64_t id, const std::string& label, const std::string& sub, bool mayRaise, double score) {
            if (ap->events) ap->events->nameEvent(id, label, sub, mayRaise, score);
          },
      .addZones =
          [ap](int64_t id, const std::vector<std::string>& zones) {
            if (ap->events) ap->events->addZones(id, zones);
          },
  });
  a.visits = std::make_unique<VisitWatcher>(visitServices(a));
  a.people = std::make_unique<People>(PeopleServices{
      .db = &a.db(),
      .time = &a.time(),
      .media = [ap] { return ap->media(); },
      .zone = [ap] { return Loc(*ap->Settings()); },
      .camera = [ap](const std::string& id) -> std::optional<wv::Camera> {
        auto cam = ap->Camera(id);
        return cam ? std::optional<wv::Camera>(*cam) : std::nullopt;
      },
      .measure = [ap](const Ctx& ctx, const bgrImg& img, const std::string& kind, normBox box,
                      double score) { return ap->local->measureSubject(ctx, img, kind, box.X, box.Y, box.W, box.H, score); },
      .seen =
          [ap](const ObsOut& out, const ObsIn& in) {
            sightingSeen(eventServices(*ap), SeenResult{out.Identity, out.Name, out.New},
                         SeenObs{in.Kind, in.Sub, in.Camera, in.EventID, in.TS, in.Zones, in.What});
          },
      .subjects = subjectServices(a),
      .askModel = [ap](const Ctx& ctx, std::string_view accountID, std::string_view model, std::string_view system,
                       std::string_view prompt, const std::vector<std::string>& pictures) -> Result<std::string> {
        if (!ap->ai) return fail("no AI account is connected (Settings › AI)");
        return ap->ai->AskModel(ctx, accountID, model, system, prompt, pictures);
      },
      .pictureFromRecording = [ap](const Ctx& ctx, const std::string& camera, const std::string& path,
                                   double offset, normBox box) -> Result<std::string> {
        auto cam = ap->Camera(camera);
        auto pic = pictureFromRecording(pictureServices(*ap), ctx, cam.get(), path, false, offset, box);
        if (!pic) return fail(std::move(pic.error()));
        return std::move(pic->cut);
      },
      .frameDims = [ap](const Ctx& ctx, const std::string& key, const std::string& file) {
        return ap->deep ? ap->deep->frameDims(ctx, key, file) : std::pair<int, int>{0, 0};
      },
      .cutBox = [](int w, int h, int minHeight, normBox box) { return cutBox(w, h, minHeight, box); },
      .animalHint = [ap](int64_t eventID) {
        auto ev = GetEvent(eventServices(*ap), eventID);
        return ev && animalHintOf(&*ev);
      },
      .checkCloseup = [ap](const Ctx& ctx, const bgrImg& picture, const std::string& kind, const std::string& sub,
                           bool hasBox, bool hint, normBox box) {
        closeupFind out;
        if (!ap->local) return out;
        const closeupMatch m = checkCloseup(closeupDets(ctx, *ap->local, picture), kind, sub, hasBox, hint, box);
        return closeupFind{.Kind = m.label, .Sub = m.sub, .Box = m.box, .Found = m.found, .Switched = m.switched};
      },
      .plateForSighting = [ap](const Ctx& ctx, Sighting& s, const bgrImg& img, normBox box) {
        plateForSighting(plateServices(*ap), ctx, s, &img, box);
      },
      .trainLog = [ap](const std::string& camera, const std::string& msg, const std::string& ref) {
        trainLog(motionServices(*ap),
                 TrainLogEntry{.Source = "owner", .Area = "people", .Kind = "feedback", .Camera = camera, .Msg = msg,
                               .Ref = ref});
      },
      .changeLog = [ap](const std::string& msg, const std::string& reason) {
        trainLog(motionServices(*ap),
                 TrainLogEntry{.Source = "local", .Area = "people", .Kind = "change", .Msg = msg, .Reason = reason});
      },
      .dataDir = [ap] { return ap->cfg().DataDir; },
      .provider = [ap](std::string_view accountID) -> Result<AIProvider> {
        if (!ap->ai) return fail("no AI account is connected (Settings › AI)");
        return ap->ai->provider(accountID);
      },
      .forJob = [ap](std::string_view job) { return ap->ai ? ap->ai->forJob(job) : std::string(); },
      .vendor = [](const AIProvider& account) {
        AIVendorInfo v = aiVendor(&account);
        return aiVendorName{.name = std::move(v.name), .home = v.home};
      },
      .secondOpinion = [ap](const AIProvider& account) -> std::optional<AIProvider> {
        return ap->ai ? ap->ai->secondOpinion(&account) : std::nullopt;
      },
      .trainName = [ap](const AIProvider& account) {
        return ap->ai ? ap->ai->trainName(&account) : aiShortName(&account);
      },
      .decisionLog = [ap](const AIDecision& d) { trainLogDecision(motionServices(*ap), peopleDecisionOf(d)); },
      .restoreAIItem = [ap](int64_t item) { return restoreAIItem(ap->db(), item); },
      .publish = [ap](std::string_view type, std::string_view data) {
        if (ap->hub) ap->hub->send(std::string(type), json::Raw{std::string(data)});
      },
      .sleep = sleepCtx,
      .pricePerCall = [](std::string_view kind, std::string_view model) { return pricePerCall(kind, model); },
      .usageToday = [ap] { return ap->ai ? ap->ai->UsageToday() : 0; },
      .dailyLimit = [ap] { return ap->Settings()->AI.DailyLimit; },
      .collections = [ap] { return Collections(ap->db()); },
      .getCollection = [ap](std::string_view id) { return getCollection(ap->db(), id); },
      .collectionItem = [ap](int64_t item) -> std::optional<collectionPic> {
        auto it = getCollectionItem(ap->db(), item);
        if (!it) return std::nullopt;
        return collectionPic{.ID = it->ID, .Collection = it->Collection, .State = it->State,
                             .Starred = it->Starred, .Manual = it->Manual, .Path = it->Path,
                             .Thumb = thumbRel(it->Path)};
      },
      .uncheckedItems = [ap](std::string_view collection, int limit) {
        return uncheckedAIItems(ap->db(), collection, limit);
      },
      .markChecked = [ap](const std::vector<int64_t>& items) { markAIChecked(ap->db(), items); },
      .aiRemoveItem = [ap](int64_t item, int64_t now) { return aiRemoveItem(ap->db(), item, now); },
  });
  a.people->trainer = newPeopleTrainer(a);
  a.deep = newDeepLook(a);
  a.sounds = std::make_unique<SoundListener>(soundServices(a));
  a.voice = std::make_unique<VoiceManager>(VoiceServices{.reg = a,
                                                         .tasks = a.tasks(),
                                                         .time = a.time(),
                                                         .db = &a.db(),
                                                         .dataDir = a.cfg().DataDir,
                                                         .ffmpeg = a.cfg().FFmpeg,
                                                         .devices = a.devices.get(),
                                                         .port = a.cfg().Port,
                                                         .publicHost = a.cfg().PublicHost,
                                                         .outboundIP = [] { return outboundIP(); },
                                                         .hub = a.hub.get(),
                                                         .engineAPI = a.cfg().Go2RTCAPI,
                                                         .aiReady = [ap = &a] {
                                                           return ap->ai && ap->ai->provider("").has_value();
                                                         },
                                                         .rtspPort = a.cfg().RTSPPort});
  return app;
}

Root App::media() const {
  std::string dir = storagePath(*Settings());
  return Root(dir.empty() ? cfg_.MediaDir : dir);
}

void App::codecLearning(const Ctx& ctx, const std::function<bool(const Ctx&, Duration)>& sleep) {
  for (int n = 0; !ctx.done(); ++n) {
    sleep(ctx, std::chrono::seconds(codecLearnDelaySeconds(n)));
    learnFeatures();
  }
}

std::optional<Ctx> App::runCtx() const {
  std::shared_lock lock(mu_);
  return ctx_;
}

void App::startTasks(const std::vector<orphanSegment>& leftSegments) {
  auto task = [this](auto fn) { tasks_.spawn(std::move(fn)); };
  task([this, leftSegments](const Ctx&) { rec->RecoverSegments(leftSegments); });
  task([this](const Ctx& c) { events->Run(c); });
  task([this](const Ctx& c) { devices->Run(c); });
  task([this](const Ctx& c) { automation->Run(c); });
  task([this](const Ctx& c) { retentionLoop(*this, c); });
  task([this](const Ctx& c) { backup->Run(c); });
  task([this](const Ctx& c) { repairLoop(repairServices(*this), c); });
  task([this](const Ctx& c) { updateLoop(c, updateServices(*this)); });
  task([this](const Ctx& c) { checkinLoop(c, checkinServices(*this)); });
  task([this](const Ctx& c) { coachLoop(coachServices(*this), c); });
  task([this](const Ctx& c) { shareLoop(motionServices(*this), c); });
  task([this](const Ctx& c) { clockLoop(*this, c); });
  task([this](const Ctx& c) { footageLoop(*this, c); });
  task([this](const Ctx& c) { backfillEventVideos(*this, c); });
  task([this](const Ctx& c) { backfillViews(*this, c); });
  task([this](const Ctx& c) { backfillEventPictures(*this, c); });
  task([this](const Ctx& c) { hub->keepAlive(c); });
  task([this](const Ctx& c) {
    localLoop({.refresh = [this](const Ctx& x) { return local->Refresh(x); },
               .available = [this] { return local->Available(); },
               .off = [this] { return Settings()->Local.Off; },
               .sync = [this] { visits->Sync(*Cameras()); }},
              c);
  });
  people->decideDefault();
  task([this](const Ctx& c) { people->refineLoop(c); });
  task([this](const Ctx& c) { deep->deepLoop(c); });
  task([this](const Ctx& c) { sounds->Run(c); });
  task([this](const Ctx& c) { people->aiCheckLoop(c); });
  task([this](const Ctx&) { people->trainer->resumeAtStart(); });
  task([this](const Ctx& c) { rounds->loop(c); });
  task([this](const Ctx& c) { aiStatusLoop(aiStatusServices(*this), c); });
  task([this](const Ctx& c) { codecLearning(c, sleepCtx); });
  // The server gives back, twice a minute, what work since the last time left it holding: the
  // database connections' caches, the free pages of its heaps and its hold on code pages that ran once
  // (a retention pass, a backfill). What runs all the time comes back at once, from memory.
  task([this](const Ctx& c) {
    while (sleepCtx(c, kRestRelease)) {
      db_->releaseMemory();
      releaseIdleMemory();
    }
  });
}

// The per-camera part of the start, in its order: the stream engine, the segments left from before,
// the first reconcile (which starts every camera's recorders, detectors and watchers), then the
// background tasks. Run does it in a task of its own once the web server listens, so the server
// answers while a house full of cameras comes up.
void App::bringUp(const Ctx& ctx, const Ctx& stopping) {
  const TimePoint began = Clock::now();
  if (auto st = streams->Start(ctx); !st) {
    if (ctx.done()) return;
    // A missing engine is what a first start most often meets: the line says what to do about it.
    logf("stream engine: {}{}", st.error(), streams->missing() ? ". " + streams->missingFix() : std::string());
    db_->Activity("error", "streams", "Stream engine (go2rtc) could not start: " + st.error().message());
  }
  if (stopping.done()) return;
  std::vector<orphanSegment> left = rec->Prepare(*Cameras());
  // From here on saves reconcile and look for a missing engine; this first pass sees every camera
  // saved meanwhile.
  broughtUp_ = true;
  reconcile();
  const CameraList cams = Cameras();
  for (const wv::Camera& cam : *cams) {
    if (cam.Enabled) logf("camera {}: brought up", cam.ID);
  }
  startTasks(left);
  logf("start-up: {} cameras brought up in {} ms", cams->size(),
       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
  // The activity log tells of the start once it is whole, after what went wrong on the way (a missing
  // stream engine).
  db_->Activity("info", "system", std::string("Wardvale ") + WV_VERSION + " started");
  releaseIdleMemory();  // what only the start needed
}

Status App::Run(const Ctx& ctx) {
  {
    std::unique_lock lock(mu_);
    ctx_ = ctx;
  }
  logf("wardvale {} — data {}, media {}", WV_VERSION, cfg_.DataDir, mediaPath());
  footageNote(*this, "", "start", WV_VERSION);
  // Before anything lists the media folder or writes into it.
  if (int left = mediaStore->sweep(); left > 0) logf("media: removed {} unfinished files an earlier run left", left);

  // The HTTP server, run by a task that puts its result into a queue of one place and ends the wait.
  Router router(host());
  routes(router);
  HttpServer server(listenAddress(cfg_.Bind, cfg_.Port), securityHeaders(router.handler()), HttpLimits{},
                    router.admitter());
  Ctx waitCtx = withCancel(ctx);
  BoundedQueue<Status> served(1);
  std::jthread serving;
  std::jthread starting;
  if (auto st = server.start(); !st) {
    served.tryPush(st);
    waitCtx.cancel();
  } else {
    // The agents of the plans reach the port the server really listens on (port 0 picks one).
    if (plans) plans->setMcpURL(mcpURL(cfg_.Bind, server.port()));
    // The engine lives with the run's context; the rest of the start also ends with a stop request.
    starting = std::jthread([this, &ctx, c = waitCtx] { bringUp(ctx, c); });
    serving = std::jthread([&] {
      logf("web UI on {}", fmt::join(browserAddresses(cfg_.Bind, server.port()), ", "));
      if (!usersExist(host()))
        logf("no user yet: open the web UI in a browser to create the first admin account "
             "(or set its password with: wardvale -reset-admin-password -)");
      served.tryPush(server.serve());
      waitCtx.cancel();
    });
  }

  // The first of: the server's end, a stop request, the end of the run's context.
  std::optional<std::string> request = stopReq.pop(waitCtx);
  // The start ends with the wait (its engine start and pings end with their context); what it
  // started is stopped below.
  waitCtx.cancel();
  if (starting.joinable()) starting.join();
  if (auto result = served.tryPop(); result && !*result) {
    rec->stopAll(kRecorderStop);
    streams->Stop();
    tasks_.stop(kTaskStop);
    return fail(result->error());
  }

  std::string reason = request.value_or("shutdown");
  logf("shutting down ({})", reason);
  footageNote(*this, "", "stop", reason);

  // The HTTP server stops taking requests now and lets open ones finish while the managers stop. The
  // stop path starts no thread: under a task limit it must still work.
  TimePoint httpUntil = after(kHTTPShutdown);
  server.beginShutdown();
  motion->StopAll();
  camev->StopAll();
  warm->StopAll();
  prebuf->StopAll();
  visits->StopAll();
  rec->stopAll(kRecorderStop);
  streams->Stop();
  server.waitShutdown(httpUntil);
  if (serving.joinable()) serving.join();
  // Every handler has returned before anything it may use goes away.
  server.join();

  // No background task may touch the database after it closes.
  if (!tasks_.stop(kTaskStop)) {
    logf("shutdown: waiting for {} background tasks", tasks_.running());
    tasks_.stop();
  }
  if (!fanout->join(kTaskStop)) logf("shutdown: sends to outside peers still under way");
  plans->stop();
  db_->close();

  if (reason == "update") startUpdated(cfg_, updatedBin);
  return {};
}

Status App::ResetAdminPassword(std::string_view password) { return resetAdminPassword(host(), password); }

namespace {

// The voice routes' services: the settings store and, from the rules, the sample values and AI greeting.
VoiceWeb voiceWeb(App& a) {
  return VoiceWeb{
      .voice = *a.voice,
      .db = a.db(),
      .tasks = a.tasks(),
      .save = [ap = &a](VoiceCfg cfg) { return SaveVoiceCfg(*ap, std::move(cfg)); },
      .testLine = [ap = &a](const Ctx& ctx, std::string_view text, std::string_view ai, std::string_view name,
                            std::string_view camera, const VoiceCfg& cfg) {
        const EventServices ev = eventServices(*ap);
        const PlaceholderVars vars = sampleVars(ev, name, camera);
        TestLine out{fillPlaceholders(text.empty() ? std::string_view("Hello {name}") : text, vars), "text"};
        if (!trimSpaceASCII(ai).empty()) {
          AILine got = aiLine(ev, ctx, trimSpaceASCII(ai), out.line, vars, 0, cfg);
          out = {std::move(got.Line), std::move(got.How)};
        }
        return out;
      },
      .peopleOn = [ap = &a] { return ap->people && ap->people->Cfg().On; },
      .localWhy = [] { return localSpeechWhy(); },
  };
}

}  // namespace

void App::routes(Router& r) {
  auto plain = [this](void (*h)(App&, Request&, Response&)) {
    return [this, h](Route& rt) { h(*this, rt.req, rt.res); };
  };
  // The registration operation handed to the registrars of areas not built here. A route of theirs
  // that gives no options reads at most a small body.
  auto route = [&r](std::string_view pattern, std::string_view role, RouteHandler h,
                    RouteOptions opts = {.bodyLimit = kSmallBody}) {
    r.route(pattern, role, std::move(h), std::move(opts));
  };
  const RouteOptions none{.bodyLimit = kSmallBody};
  r.route("GET /api/health", "", plain(hHealth));
  routesUsers(r, host());
  routesSessions(r, host());
  routesSignIn(r, host());
  routesAccount(r, host());
  routesHub(r, host());
  routesState(r, *this);
  routesTrainLog(motionServices(*this), r);
  StreamsServices& streamsSvc = *streamsServices;
  routesLive(r, streamsSvc);
  routesFootage(r, streamsSvc);
  routesRetention(r, streamsSvc);
  routesProblems(r, repairServices(*this));
  routesStoragePlan(r, streamsSvc);
  routesDiscover(r, *this);
  routesClocks(r, streamsSvc);
  routesCameraAPI(r, streamsSvc);
  routesSystem(r, *this);
  routesSettingsAPI(r, *this);
  routesImport(r, streamsSvc);
  routesRecordings(r, streamsSvc, recordingsMedia(*this), eventServices(*this), host());
  routesSmall(r, *this);
  MediaServices& mediaSvc = *mediaServices;
  r.route("GET /api/recordings/{id}/view.mp4", "user", [&mediaSvc](Route& rt) { hRecordingView(mediaSvc, rt); },
          {.bodyLimit = kSmallBody, .longLived = true});
  // Alert channels link here with signed links, which carry no session: the handler checks the link
  // or the caller itself.
  r.route("GET /api/events/{id}/snapshot-crop.jpg", kOwnCheck,
          [&mediaSvc](Route& rt) { hEventSnapshotCrop(mediaSvc, rt); },
          {.bodyLimit = kSmallBody, .longLived = true});
  auto updates = std::make_shared<const UpdateServices>(updateServices(*this));
  r.route("GET /api/app/latest", "", [updates](Route& rt) { hAppLatest(*updates, rt.req, rt.res); }, none);
  // Measuring the streams may take the checklist up to 40 s: it must not hold a handler slot.
  auto ready = std::make_shared<const ReadinessServices>(readinessServices(*this));
  r.route("GET /api/readiness", "admin", [ready](Route& rt) { hReadiness(*ready, rt.req, rt.res); },
          {.bodyLimit = kSmallBody, .longLived = true});
  r.route("GET /api/update", "admin", [updates](Route& rt) { hUpdateStatus(*updates, rt.req, rt.res); }, none);
  r.route("POST /api/update", "admin", [updates](Route& rt) { hUpdateAction(*updates, rt.req, rt.res); }, none);
  routesAlertsView(eventServices(*this), route);
  routesAlertDevices(eventServices(*this), route);
  routesMotionTraining(motionServices(*this), route);
  routesCollections(route);
  routesVisits(route, std::function<void(Route&)>([this](Route& r) { hLocalStatus(*local, r.res); }),
               std::function<void(Route&)>([this](Route& r) {
                 hLocalTest(*local, [this] { tasks_.spawn([this](const Ctx&) { visits->Sync(*Cameras()); }); },
                            r.req, r.res);
               }));
  routesPeople(r, peopleWeb(*this));
  routesRecognisers(route, std::make_shared<const SoundsWeb>(SoundsWeb{
                              .db = db(),
                              .listener = sounds.get(),
                              .local = local.get(),
                              .media = mediaStore.get(),
                              .time = &time(),
                              .cameras = [this] { return Cameras(); },
                              .zone = [this] { return Loc(*Settings()); },
                              .setEventData =
                                  [this](int64_t id, const std::map<std::string, json::Raw>& data) {
                                    setEventData(motionServices(*this), id, data);
                                  },
                              .spawn = [this](std::function<void(const Ctx&)> fn) {
                                return tasks_.spawn(std::move(fn));
                              }}));
  routesCoach(route, coachServices(*this));
  routesShare(motionServices(*this), route);
  routesAIStatus(route, aiStatusServices(*this));
  routesPlans(r, *plans);
  routesAIModels(r, [this] { return Settings(); });
  routesTraining(route);
  routesAsk(route, sharedAskServices(*this));
  routesVoice(route, *voice, std::make_shared<const VoiceWeb>(voiceWeb(*this)));
  routesSmartHome(route, SmartHomeServices{.reg = *this, .db = db(), .devices = devices.get()});
  // The assistant connection checks its own keys.
  auto mcp = [s = mcpServices(*this)](Route& rt) { hMCP(s, rt); };
  // A plan agent's next_question may wait for a question: the endpoint must not hold a handler slot.
  const RouteOptions mcpOpts{.bodyLimit = kMaxJSONBody, .longLived = true};
  r.route("/mcp", kOwnCheck, mcp, mcpOpts);
  r.route("/mcp/k/{key}", kOwnCheck, mcp, mcpOpts);
  routesDebug(r, data());
  // Every path no other route takes: the browser application (answering API paths with the JSON 404).
  r.route("/", kOwnCheck, [this](Route& rt) {
    if (isAPIPath(rt.path)) return writeErr(rt.res, 404, "not found");
    hStatic(*this, rt.req, rt.res);
  });
}

}  // namespace wv
