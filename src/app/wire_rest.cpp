/*
 * Connects the application object to the AI, plans, devices, pictures, repair, coaching, training
 * rounds, sounds, updates, readiness and questions to the owner. Each builder fills a services
 * struct with lambdas that hold the App's address and do their work when called, next to a few
 * pointers and values taken at build time; the App must outlive them all. Around the builders
 * stand thin overloads that take an App, pick out the parts needed and call the function of the
 * same name that takes those parts. The bundles from eventServices and motionServices are mostly
 * made anew inside the lambdas, so they reflect the application at that moment.
 */
#include "app/wire_rest.h"

#include <fmt/format.h>

#include "ai/ai.h"
#include "ai/aiplan.h"
#include "ai/teach.h"
#include "app/app.h"
#include "app/system_routes.h"
#include "app/state.h"
#include "app/wire_events.h"
#include "app/wire_motion.h"
#include "base/files.h"
#include "base/media_store.h"
#include "collections/collections.h"
#include "collections/picture.h"
#include "core/account.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/layout.h"
#include "core/sessions.h"
#include "core/timeloc.h"
#include "events/alertcards.h"
#include "events/alerttext.h"
#include "events/automations.h"
#include "events/devicealerts.h"
#include "events/event.h"
#include "events/events.h"
#include "events/notify.h"
#include "events/rules_actions.h"
#include "events/ruletext.h"
#include "mcp/mcp.h"
#include "media/gifcrop.h"
#include "media/gifframes.h"
#include "media/eventvideo.h"
#include "media/media.h"
#include "motion/detsamples.h"
#include "motion/eventdata.h"
#include "motion/junkspots.h"
#include "motion/learn.h"
#include "motion/postprocess.h"
#include "ai/ai_models.h"
#include "ai/answers.h"
#include "people/trainer.h"
#include "motion/features.h"
#include "motion/judge.h"
#include "motion/aigrad.h"
#include "motion/trainlog.h"
#include "ops/backup.h"
#include "ops/checkin.h"
#include "ops/problems.h"
#include "ops/readiness.h"
#include "ops/repair.h"
#include "ops/update.h"
#include "people/people.h"
#include "people/subjects.h"
#include "recognition/detect.h"
#include "recognition/detectors.h"
#include "recognition/localdet.h"
#include "smarthome/devices.h"
#include "smarthome/hacall.h"
#include "smarthome/mqtt.h"
#include "smarthome/voice.h"
#include "sounds/sounds.h"
#include "streams/health.h"
#include "streams/names.h"
#include "streams/recordings_routes.h"
#include "streams/recorder.h"
#include "streams/retention.h"
#include "streams/streams.h"
#include "streams/services.h"
#include "store/db.h"
#include "teaching/ask.h"
#include "teaching/coach.h"
#include "teaching/trainround.h"
#include "visits/wording.h"

namespace wv {

namespace {

// The largest event picture sent over MQTT.
constexpr int64_t kMaxSnapshotBytes = 32 << 20;

// What a rule drafted by the AI may name.
Result<TeachContents> gatherTeachContents(App& app) {
  TeachContents c;
  for (const Camera& cam : app.Cameras()) c.cameras.push_back(cam);
  // A missing device manager leaves the list empty and is not an error, as is the case for the
  // voice manager further down.
  if (app.devices)
    for (const Device& d : app.devices->List()) c.devices.push_back({d.ID, d.Name, d.Kind, d.State});
  if (const auto& chans = app.Settings()->Notifications.Channels)
    for (const Channel& ch : *chans) c.channels.push_back({ch.ID, ch.Name, ch.Kind});
  auto layouts = app.db().ListDocs<Layout>("layout");
  // Reading the layouts is the one step that can fail the whole gathering, and what was collected
  // before it is then dropped.
  if (layouts.err) return fail(std::move(*layouts.err));
  for (const Layout& l : layouts.docs) c.screens.push_back({l.ID, l.Name});
  for (const namedIdentity& who : namedIdentities(eventServices(app))) c.people.push_back({who.ID, who.Name, who.Kind});
  if (app.voice)
    for (const Speaker& sp : app.voice->Speakers()) c.speakers.push_back({sp.ID, sp.Name, sp.Kind, sp.Note, sp.OK, sp.Mic});
  return c;
}

}  // namespace

// Only the database and clock pointers are fixed here. Settings, plan accounts and the contents
// for teaching are fetched at each call, so a request sees the present state.
AIServices aiServices(App& app) {
  return {.readPicture = [&app](const std::string& path) { return readMediaFile(motionServices(app), path); },
          .cameraName = [&app](const std::string& id) -> std::optional<std::string> {
            // An unknown id gives nullopt and not an empty string, so the caller can tell a camera
            // that is gone from one without a name.
            if (auto cam = app.Camera(id)) return cam->Name;
            return std::nullopt;
          },
          .snapshot = [&app](const Ctx& ctx, const Camera& cam, int width) { return Snapshot(app, ctx, cam, width); },
          .settings = [&app] { return app.Settings(); },
          .planAccounts = [&app] { return app.plans ? app.plans->Providers() : std::vector<AIProvider>{}; },
          .db = &app.db(),
          .time = &app.time(),
          .teachContents = [&app] { return gatherTeachContents(app); }};
}

// Only the number of plan accounts goes into the choice, not which ones they are. Without a plan
// manager there is no choice to offer.
std::optional<trainChoice> bothPlansOption(App& app) {
  if (!app.plans) return std::nullopt;
  return bothPlansChoice(app.plans->Providers().size());
}

PlanServices planServices(App& app) {
  App* a = &app;
  return {.dataDir = app.cfg().DataDir,
          .settings = [a] { return a->Settings(); },
          .adminSend = [a](std::string type, std::string data) { adminBroadcastJSON(motionServices(*a), std::move(type), std::move(data)); },
          .activity = [a](std::string_view level, std::string_view area, std::string_view msg) {
            a->db().Activity(level, area, msg);
          },
          .trainLine = [a](std::string_view source, std::string_view area, std::string_view kind, std::string_view msg) {
            // The entry owns its text, so the views are copied into strings here and the log does
            // not depend on the caller's buffers.
            trainLog(motionServices(*a), TrainLogEntry{.Source = std::string(source),
                                                       .Area = std::string(area),
                                                       .Kind = std::string(kind),
                                                       .Msg = std::string(msg)});
          },
          .time = &app.time(),
          .mcpURL = [a] { return mcpURL(a->cfg().Bind, a->cfg().Port); },
          .serverBusy = [] { return serverBusy(); }};
}

DeviceServices deviceServices(App& app) {
  return {
      .reg = app,
      .tasks = app.tasks(),
      .ruleTopics =
          [&app] {
            // Collects one topic for each mqtt trigger of an enabled rule. A rule with two mqtt
            // triggers gives two topics, and a topic used by two rules appears twice, since
            // duplicates are not removed here.
            std::vector<std::string> topics;
            if (!app.automation) return topics;
            for (const Automation& rule : app.automation->Rules()) {
              if (!rule.Enabled) continue;
              for (const Trigger& tr : rule.Triggers)
                if (tr.Type == "mqtt") topics.push_back(tr.Topic);
            }
            return topics;
          },
      .fireRules =
          [&app](const std::string& topic, std::string payload) {
            if (!app.automation) return;
            TriggerCtx t;
            // Type has to be the same word that ruleTopics looks for in a trigger, so a topic that
            // is listed there and a message that arrives here meet in the same rules.
            t.Type = "mqtt";
            t.Topic = topic;
            t.State = std::move(payload);
            app.automation->Fire(std::move(t));
          },
      .db = &app.db(),
      .hub = app.hub.get(),
      .time = &app.time(),
      .fireDevice =
          [&app](std::shared_ptr<const Device> dev, std::string state) {
            // Without the automation manager the state change is dropped and not kept for later.
            // With it, the device is shared as a const object, so the rules hold it alive but
            // cannot change it.
            if (!app.automation) return;
            TriggerCtx t;
            t.Type = "device";
            t.Device = std::move(dev);
            t.State = std::move(state);
            app.automation->Fire(std::move(t));
          },
      .trigger =
          [&app](EventIn in) {
            if (app.events) app.events->Trigger(std::move(in));
          },
      .setMode = [&app](std::string_view mode, std::string_view who) { return SetMode(eventServices(app), mode, who); },
      .readMedia = [&app](const std::string& rel) { return app.mediaStore->readAll(rel, kMaxSnapshotBytes); },
      .cameraFeature =
          [&app](const Ctx& ctx, const Camera& cam, std::string_view feature, bool on) {
            return CameraFeature(eventServices(app), ctx, cam, feature, on);
          },
      .wantsHA = [&app] { return app.automation && app.automation->wantsType("ha"); },
      .fireHA =
          [&app](std::string entity, std::string state, json::Raw payload) {
            if (!app.automation) return;
            TriggerCtx t;
            // This is the word wantsHA asks about, so the two must change together.
            t.Type = "ha";
            t.Entity = std::move(entity);
            t.State = std::move(state);
            t.Payload = std::move(payload);
            app.automation->Fire(std::move(t));
          },
  };
}

// The tools come back as nullopt when there is no plan manager, which is different from a manager
// that answers with its own result for the key. Sessions are looked up by the same kind of key
// through the application's host.
McpServices mcpServices(App& app) {
  return {.planTools = [&app](std::string_view key) -> std::optional<std::vector<McpTool>> {
            if (!app.plans) return std::nullopt;
            return app.plans->toolsFor(key);
          },
          .session = [&app](std::string_view key) { return sessionFor(app.host(), key); }};
}

// The ffmpeg entry dereferences mediaServices when it is called, so that must be set before the
// first picture is made, though not before this bundle is built.
PictureServices pictureServices(App& app) {
  App* a = &app;
  return {
      .db = &app.db(),
      .time = &app.time(),
      .media = [a] { return a->media(); },
      .settings = [a] { return a->Settings(); },
      .camera = [a](const std::string& id) { return a->Camera(id); },
      .slot = [a](const Ctx& ctx) { return a->slot(ctx); },
      .ffmpeg = [a](std::vector<std::string> args) { return niceFFmpeg(*a->mediaServices, std::move(args)); },
      .gifStill = gifStillJPEG,
  };
}

CollectorServices collectorServices(App& app) {
  App* a = &app;
  return {
      .db = &app.db(),
      .time = &app.time(),
      .media = [a] { return a->media(); },
      .zone = [a] { return Loc(*a->Settings()); },
      .getEvent = [a](int64_t id) { return GetEvent(eventServices(*a), id); },
      .send = [a](std::string type, json::Raw data) {
        // Without a hub the message is dropped, and the collector carries on.
        if (a->hub) a->hub->send(std::move(type), std::move(data));
      },
      .bestPicture = [a](const Ctx& ctx, const Event& ev, bool full, bool lastTry) {
        return bestPicture(pictureServices(*a), ctx, ev, full, lastTry);
      },
      // The loop runs once the server does, as one of its tasks: it ends before the database closes.
      .start = [a](std::function<void(const Ctx&)> loop) { return a->runCtx() && a->tasks().spawn(std::move(loop)); },
  };
}

// The hub is given as a function and not as a pointer, so one created after this bundle is still
// found; the function returns null until then.
ProblemServices problemServices(App& app) {
  return {.db = app.db(), .hub = [&app] { return app.hub.get(); }, .time = &app.time()};
}

RepairServices repairServices(App& app) {
  App* a = &app;
  RepairServices s{.problems = problemServices(app), .reg = a};
  // An absent stream engine counts as answering: with no streams manager the left side is true and
  // ping is not called. Repair therefore sees a failed ping only from an engine that exists.
  s.enginePing = [a] { return !a->streams || a->streams->ping(); };
  s.engineErr = [a] { return a->streams ? a->streams->lastErr() : std::string(); };
  s.engineRestart = [a] {
    if (a->streams) a->streams->Restart();
  };
  s.engineDo = [a](std::string_view method, std::string_view pathQuery) -> Status {
    // With no engine there is nothing to call, and a default Status is returned in place of an
    // error, in line with enginePing.
    if (!a->streams) return {};
    return a->streams->apiDo(method, pathQuery);
  };
  s.forgetApplied = [a](const std::vector<std::string>& names) {
    if (a->streams) a->streams->forgetApplied(names);
  };
  s.sync = [a] {
    if (a->streams) a->streams->Sync(*a->Cameras());
  };
  s.disk = [a] { return diskFree(a->mediaPath()); };
  s.recorders = [a] {
    // Flattens the recorder's map into a list. The map key is left out because each entry already
    // carries its camera and stream, and without a recorder the list is empty.
    std::vector<RecorderState> out;
    if (!a->rec) return out;
    for (const auto& [key, r] : a->rec->Status())
      out.push_back({.camera = r.cam, .stream = r.stream, .status = r.Status, .error = r.Error,
                     .started = r.Started, .lastSegment = r.LastSegment});
    return out;
  };
  // A pass already under way is not started twice (RunRetention says so and does nothing).
  s.retention = [a] {
    (void)a->tasks().spawn([a](const Ctx&) { (void)RunRetention(*a->streamsServices); });
  };
  s.spawn = [a](std::function<void(const Ctx&)> job) { return a->tasks().spawn(std::move(job)); };
  s.aiReady = [a] { return a->ai && a->ai->Available(); };
  s.ask = [a](const Ctx& ctx, std::string_view system, std::string_view prompt) -> Result<std::string> {
    if (!a->ai) return fail("no AI account is connected (Settings › AI)");
    auto answer = a->ai->AskModel(ctx, "", "", system, prompt, {});
    if (!answer) return fail(std::move(answer.error()));
    // The model's answer is text that may fail to hold an object, so it goes through answerObject,
    // and a failure there is reported just like a failed request. The caller receives a string of
    // its own that does not depend on the local answer.
    auto object = answerObject(*answer);
    if (!object) return fail(std::move(object.error()));
    return std::string(*object);
  };
  s.health = [a] { return cameraHealth(*a->streamsServices); };
  s.server = [a] {
    std::string out;
    // The writer puts its output straight into out, so out must exist before it and may be
    // returned only after endObject has closed the text. Each key has to be followed at once by
    // its value.
    json::Writer w(out);
    w.beginObject();
    w.key("processes");
    json::encodeValue(w, processStats(a->tasks().ctx(), a->time()));
    w.key("hwaccel");
    w.value(detectHWAccel());
    w.key("docker");
    w.value(a->cfg().InDocker);
    w.endObject();
    return out;
  };
  return s;
}

SubjectServices subjectServices(App& app) {
  App* a = &app;
  return {
      .getEvent = [a](int64_t id) { return GetEvent(eventServices(*a), id); },
      .setEventData = [a](int64_t id,
                          const std::map<std::string, json::Raw>& data) { setEventData(motionServices(*a), id, data); },
      .markNoted = [a](int64_t id) { return a->automation && a->automation->markNoted(id); },
      .alertCategory = [](std::string_view kind, std::string_view label) { return alertCategory(kind, label); },
      .send =
          [a](const Event& ev, const PeopleAlert& alert) {
            // With no notifier the alert is dropped before any text is made for it.
            if (!a->notify) return;
            Notification n;
            // A standard alert takes over the event's ordinary notification whole; any other
            // carries its own title, text and priority, and is tied to the event by the camera and
            // the event id.
            if (alert.Standard) {
              n = eventNotification(eventServices(*a), ev);
            } else {
              n.Title = alert.Title;
              n.Body = alert.Body;
              n.Camera = ev.Camera;
              n.EventID = ev.ID;
              n.Priority = alert.Priority;
            }
            // Set after both branches on purpose of order: a standard alert has its category and
            // channels replaced by those of the people alert, while its title and text stay as
            // eventNotification made them.
            n.Cat = alert.Cat;
            n.Channels = alert.Channels;
            a->notify->Send(std::move(n));
          },
      .spawn = [a](std::function<void(const Ctx&)> job) { return a->tasks().spawn(std::move(job)); },
      .clockText =
          [a](int64_t ms) {
            // The value counts milliseconds since the epoch, so 90000 stands for one and a half
            // minutes after it. The settings are read at each call, so a changed clock setting
            // shows in the next text.
            return clockText(*a->Settings(), std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)),
                             false);
          },
      .detDoubtful = [a](const Camera& cam,
                         const seenObj& find) { return detDoubtful(motionServices(*a), &cam, detFindOf(find)); },
      .visitArrivalTitle = [](const Visit& v) { return visitArrivalTitle(v); },
      .visitDepartTitle = [](const Visit& v) { return visitDepartTitle(v); },
      .visitCarName = [](const Visit& v) { return visitCarName(v); },
  };
}

CoachServices coachServices(App& app) {
  App* a = &app;
  return {
      .reg = a,
      .db = &app.db(),
      .time = &app.time(),
      .aiReady = [a] { return a->ai && a->ai->Available(); },
      .ask = [a](const Ctx& ctx, std::string_view system, std::string_view prompt,
                 const std::vector<std::string>& pictures) -> Result<std::string> {
        if (!a->ai) return fail("link an AI account first (Settings › AI)");
        // forJob picks the account for coaching, so this question can go to a different account
        // than the one repairServices asks with its empty account name.
        auto answer = a->ai->AskModel(ctx, a->ai->forJob("coach"), "", system, prompt, pictures);
        if (!answer) return fail(std::move(answer.error()));
        // As in repairServices, only the object found in the answer is passed on, and an answer
        // without one becomes an error.
        auto object = answerObject(*answer);
        if (!object) return fail(std::move(object.error()));
        return std::string(*object);
      },
      .readPicture = [a](const std::string& path) { return readMediaFile(motionServices(*a), path); },
      .junkSpots = [a](std::string_view camera) { return junkSpots(motionServices(*a), camera); },
      .trainLog =
          [a](std::string_view camera, std::string msg) {
            // Source, area and kind are fixed here, so the coach supplies only the camera and the
            // message, and its lines are all filed alike in the training log.
            TrainLogEntry e;
            e.Source = "ai";
            e.Area = "motion";
            e.Kind = "change";
            e.Camera = std::string(camera);
            e.Msg = std::move(msg);
            trainLog(motionServices(*a), std::move(e));
          },
      .camForUser = [a](Route& r) { return camForUser(*a, r); },
      .sleep = nullptr,
  };
}

// The account's label in the training texts: the plans by what they are, others by their name.
static std::string roundTrainLabel(const AIProvider& p) {
  // The kind wins over the name: a Claude plan that its owner named "Work" is still shown as "your
  // Claude plan".
  if (p.Kind == "claude-plan") return "your Claude plan";
  if (p.Kind == "chatgpt-plan") return "your ChatGPT plan";
  // Here the owner's name counts: an account called "Work" is shown as "Work", and one without a
  // name falls back to aiShortName.
  return p.Name.empty() ? aiShortName(&p) : p.Name;
}

// Copies what a round needs out of the provider. The model itself is not kept as a provider
// object, so judgePair and consented look the provider up again by ID and must cope with an
// account removed in the meantime.
static RoundAccount roundAccountOf(const AIProvider& p) {
  return {.ID = p.ID, .Kind = p.Kind, .Label = roundTrainLabel(p), .Model = p.Model, .ShortName = aiShortName(&p),
          .Vendor = aiVendor(&p).name, .Plan = isPlanKind(p.Kind)};
}

// Builds what a training round uses. account fails without an AI manager and peopleOn is false
// without a people manager, while consented, pairs, judgePair, retune, verify, second and
// trainName use those managers without a test. The round must therefore have had a good answer
// from account, and from peopleOn for the people steps, before it calls them.
TrainRoundServices trainRoundServices(App& app) {
  App* a = &app;
  TrainRoundServices s;
  s.pruneLog = [a](const Ctx& ctx) { trainLogPruneLoop(motionServices(*a), ctx); };
  s.now = [a] { return a->time().wallMs(); };
  s.sleep = sleepCtx;
  s.busy = [] { return serverBusy(); };
  // Before the server runs there is no run context, and a default one is handed out instead.
  s.appCtx = [a] { return a->runCtx().value_or(Ctx()); };
  s.spawn = [a](std::function<void()> fn) {
    // The job takes no argument, so the context of the task is not passed to it; a job that has to
    // notice the end of the server must use appCtx. The function is moved into the task because
    // the task outlives this call.
    a->tasks().spawn([fn = std::move(fn)](const Ctx&) { fn(); });
  };
  s.zone = [a] { return Loc(*a->Settings()); };
  s.loadDoc = [a](std::string_view id) -> std::optional<std::string> {
    json::Raw raw;
    auto got = a->db().GetDoc("training", id, raw);
    // The first test catches a failed read and the second a document that does not exist. Both
    // give nullopt, so the caller cannot tell them apart.
    if (!got || !*got) return std::nullopt;
    return raw.text;
  };
  s.saveDoc = [a](std::string_view id, const std::string& text) {
    (void)a->db().PutDoc("training", id, json::Raw{text});  // a failed store is passed over
  };
  s.adminBroadcast = [a](const std::string& type, const std::string& text) {
    adminBroadcastJSON(motionServices(*a), type, text);
  };
  s.log = [a](RoundLogLine l) {
    trainLog(motionServices(*a), TrainLogEntry{.Source = std::move(l.Source), .Area = std::move(l.Area),
                                               .Kind = std::move(l.Kind), .Camera = std::move(l.Camera),
                                               .Run = std::move(l.Run), .Msg = std::move(l.Msg),
                                               .Reason = std::move(l.Reason), .Ref = std::move(l.Ref)});
  };
  s.activity = [a](std::string_view level, std::string_view area, std::string msg) {
    a->db().Activity(std::string(level), std::string(area), std::move(msg));
  };
  s.prune = [a](int64_t now) { return pruneTrainLog(a->db(), now); };
  s.schedule = [a] { return a->Settings()->AI.AutoTrain.Schedule; };
  s.maxItems = [a] { return a->Settings()->AI.AutoTrain.MaxItems; };
  s.account = [a]() -> Result<RoundAccount> {
    if (!a->ai) return fail("no AI");
    auto p = a->ai->provider(a->ai->forJob("train"));
    if (!p) return fail(std::move(p.error()));
    return roundAccountOf(*p);
  };
  // Returns the name for a pair of accounts only if there is an account for training and the
  // people manager names a second one beside it. In every other case the string is empty.
  s.bothName = [a]() -> std::string {
    if (!a->ai || !a->people) return {};
    auto p = a->ai->provider(a->ai->forJob("train"));
    if (!p || !a->people->second(&*p)) return {};
    return std::string(kRoundBoth);
  };
  s.peopleRunGoing = [a] {
    if (!a->people || !a->people->trainer) return false;
    const std::string st = a->people->trainer->state().Status;
    // A run that is waiting counts as going as well as one that is running; any other status gives
    // false.
    return st == "running" || st == "waiting";
  };
  s.stopPeople = [a] {
    if (a->people && a->people->trainer) a->people->trainer->Stop();
  };
  s.snapshot = [a] {
    // One snapshot supplies all the figures, so they belong together. Asking for each separately
    // could mix states from before and after an answer.
    const TrainSnapshot t = trainSnapshot(motionServices(*a));
    return RoundFigures{.Examples = t.Examples, .Answered = t.Answered, .Agreed = t.Agreed, .Accuracy = t.Accuracy,
                        .JunkSpots = t.JunkSpots, .Untaught = t.Untaught, .OpenAsks = t.OpenAsks, .Pairs = t.Pairs};
  };
  s.untaught = [a](int limit, int64_t now) { return untaughtEvents(a->db(), limit, now); };
  s.peopleOn = [a] { return a->people && a->people->Cfg().On; };
  s.consented = [a](const RoundAccount& acc) {
    // The account is looked up again by ID, and one that no longer exists counts as not consented.
    auto p = a->ai->provider(acc.ID);
    return p && a->people->consented(*p);
  };
  s.pairs = [a](int limit) {
    std::vector<RoundPair> out;
    for (const trainUnit& u : a->people->planDupes()) {
      // The limit is tested before each addition: with a limit of 2 and five planned pairs, two
      // are added and the third pass ends the loop. A limit of 0 or less gives an empty list.
      if (static_cast<int>(out.size()) >= limit) break;
      out.push_back({u.Kind, u.A, u.B});
    }
    return out;
  };
  s.judgePair = [a](const Ctx& ctx, const RoundAccount& acc, const std::string& run,
                    const RoundPair& pair) -> Result<RoundPairTally> {
    auto p = a->ai->provider(acc.ID);
    if (!p) return fail(std::move(p.error()));
    // The tally and the status come back together, and the tally is read only once the status is
    // good. Its suggested pairs become Asked and its different ones Apart.
    auto [tally, st] = a->people->judgePair(ctx, *p, acc.Model, run, pair.A, pair.B);
    if (!st) return fail(std::move(st.error()));
    return RoundPairTally{.Merged = tally.merged, .Asked = tally.suggested, .Apart = tally.different};
  };
  s.retune = [a] { a->people->retune(); };
  s.readMedia = [a](const std::string& path) { return readMediaFile(motionServices(*a), path); };
  s.gifFrames = [](std::string_view gif, int n, int width) { return gifFramesJPEG(gif, n, width); };
  s.verify = [a](const Ctx& ctx, const RoundAccount& acc, const Event& ev, std::string_view snap,
                 const std::vector<std::string>& frames) {
    return a->ai->VerifyMotionWith(ctx, acc.ID, acc.Model, ev, snap, frames);
  };
  s.second = [a](const Ctx& ctx, const Event& ev, std::string_view snap,
                 const std::vector<std::string>& frames) -> std::optional<RoundSecondAnswer> {
    // Two lookups must succeed: the account used for training, and then a second one to go with
    // it. If either is missing there is no second answer, which the caller sees as nullopt and not
    // as an error.
    auto p = a->ai->provider(a->ai->forJob("train"));
    if (!p) return std::nullopt;
    auto other = a->people->second(&*p);
    if (!other) return std::nullopt;
    // The model argument is left empty for the second account, because the round's own model
    // belongs to the first account, which verify passes by its ID.
    return RoundSecondAnswer{aiShortName(&*other), a->ai->VerifyMotionWith(ctx, other->ID, "", ev, snap, frames)};
  };
  s.trainName = [a] {
    auto p = a->ai->provider(a->ai->forJob("train"));
    // trainName receives a pointer into the local optional, or null without an account, so the
    // pointer is good only for the length of this call.
    return a->ai->trainName(p ? &*p : nullptr);
  };
  s.gradRecord = [a](const Event& ev, bool real) {
    // Grades the guess stored with the event against the answer given. An event that carries no
    // judgement has nothing to compare and is passed over.
    if (auto j = judgementOf(&ev)) gradRecord(motionServices(*a), ev.Camera, ev.ID, j->Guess, real, "ai");
  };
  s.setEventData = [a](const Event& ev, const json::Raw& teach) {
    setEventData(motionServices(*a), ev.ID, {{"aiTeach", teach}});
  };
  s.annotate = [a](const Event& ev, const json::Raw& teach, const std::string& verdict) -> Result<Event> {
    // The work is done on a copy, which is returned, so the caller's event stays as it was and the
    // round must go on with the returned one to see the annotation.
    Event e = ev;
    annotateEvent(motionServices(*a), e, {{"aiTeach", teach}}, verdict, "");
    return e;
  };
  s.addSample = [a](const Event& ev, const AIVerdict& v) -> Status {
    if (!a->learn) return fail("no learner");
    // Plate and Stored are left at their defaults, unlike in aiAnswerOf. The answer serves only to
    // work out the sample's label and is not kept.
    AIAnswer ans{.Real = v.Real, .Label = v.Label, .Description = v.Description, .Confidence = v.Confidence,
                 .Reason = v.Reason};
    return a->learn->AddSample(ev, aiSampleLabel(ans, ev), "ai");
  };
  s.eventUpdate = [a](const Event& ev) { announceEventUpdate(motionServices(*a), ev); };
  s.cameraName = [a](std::string_view id) -> std::string {
    for (const Camera& c : *a->Cameras())
      if (c.ID == id) return c.Name;
    return {};
  };
  s.clockText = [a](int64_t ms) {
    return clockText(*a->Settings(), std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)), false);
  };
  // Looks for the reason with this key and returns its name in lower case, ready for use within a
  // sentence: a name written "Moving Leaves" would become "moving leaves". A key that is not in
  // the table is returned as it came.
  s.reasonWord = [](std::string_view key) -> std::string {
    for (const JunkReason& r : junkReasons) {
      if (r.Key == key) {
        std::string w(r.Name);
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char can hold for bytes above 127.
        for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return w;
      }
    }
    return std::string(key);
  };
  s.normalizeReason = [](std::string_view text) { return normalizeReason(text); };
  return s;
}

void problem(App& app, std::string_view area, std::string_view camera, std::string_view kind,
             std::string_view title, std::string_view detail) {
  // The first argument chooses the overload: a ProblemServices leads to the function that does the
  // work, so this does not call itself. The other App overloads in this group work the same way.
  problem(problemServices(app), area, camera, kind, title, detail);
}

void problemEnded(App& app, std::string_view area, std::string_view camera, std::string_view kind,
                  std::string_view action) {
  problemEnded(problemServices(app), area, camera, kind, action);
}

std::vector<Problem> Problems(App& app) { return Problems(app.db()); }

Result<InstallMeta> installInfo(App& app) { return installInfo(app.db()); }

Status setInstallAccount(App& app, std::string account, std::string plan, std::string email) {
  return setInstallAccount(app.db(), std::move(account), std::move(plan), std::move(email));
}

CheckinServices checkinServices(App& app) {
  App* a = &app;
  CheckinServices s;
  s.db = &app.db();
  s.settings = [a] { return a->Settings(); };
  // One entry for each camera, repeats included: three cameras of two brands give three entries,
  // so the receiver can count them.
  s.brands = [a] {
    std::vector<std::string> brands;
    for (const auto& cam : *a->Cameras()) brands.push_back(cam.Brand);
    return brands;
  };
  s.knownHub = [a] { return knownHub(a->host()); };
  s.heldList = [] { return latestRelease(); };
  s.fetchList = [a](const Ctx& ctx) -> Result<Release> {
    // The update services are built here just for their feed and release key, so the check-in
    // fetches from the same feed and with the same key as the updater. Only the list is taken from
    // what was fetched.
    UpdateServices u = updateServices(*a);
    auto got = fetchRelease(ctx, feedOf(u), u.releaseKey, a->time().wallMs());
    if (!got) return fail(got.error());
    return std::move(got->list);
  };
  s.version = WV_VERSION;
  s.docker = app.cfg().InDocker;
  return s;
}

std::string hubURL(App& app, const Ctx& ctx) { return hubURL(ctx, checkinServices(app)); }

Status checkin(App& app, const Ctx& ctx) { return checkin(ctx, checkinServices(app)); }

SoundServices soundServices(App& app) {
  App* a = &app;
  SoundServices s;
  s.db = &app.db();
  s.time = &app.time();
  s.cameras = [a] { return a->Cameras(); };
  s.camera = [a](const std::string& id) { return a->Camera(id); };
  // The URL leads to this machine's own RTSP port and the name of the camera's main stream there,
  // not to the camera itself. The port is read at each call.
  s.restream = [a](const Camera& cam) {
    return fmt::format("rtsp://127.0.0.1:{}/{}", a->cfg().RTSPPort, StreamName(cam, "main"));
  };
  // Taken once, unlike the events manager below, so the recogniser client must be in place before
  // this bundle is made, and a later one is not seen.
  s.local = app.local.get();
  s.serverBusy = [] { return serverBusy(); };
  s.ffmpeg = [a](std::vector<std::string> args) { return niceFFmpeg(*a->mediaServices, std::move(args)); };
  s.insertEvent = [a](const Event& ev) -> Result<int64_t> {
    if (!a->events) return fail("the event store isn't running");
    return a->events->insert(ev);
  };
  // Stores what a sound event gained after it was inserted. Only the "sound" entry of its data is
  // written, as a map of one, and an empty snapshot path is skipped so that it cannot clear one
  // stored earlier. The end time can only grow: with 9000 stored and 7000 given, MAX keeps 9000.
  s.saveMedia = [a](const Event& ev) {
    if (auto it = ev.Data.find("sound"); it != ev.Data.end()) setEventData(motionServices(*a), ev.ID, {*it});
    if (!ev.Snapshot.empty() && a->events) a->events->setMedia(ev.ID, "snapshot", ev.Snapshot);
    (void)a->db().exec("UPDATE events SET end=MAX(end, ?) WHERE id=?", ev.End, ev.ID);
  };
  // Only moves the end forward, by the same MAX as in saveMedia, so calls that arrive late or out
  // of order cannot shorten an event.
  s.raiseEnd = [a](int64_t id, int64_t end) {
    (void)a->db().exec("UPDATE events SET end=MAX(end, ?) WHERE id=?", end, id);
  };
  s.publish = [a](std::string_view phase, const Event& ev) { publishEvent(eventServices(*a), phase, ev); };
  s.markFootage = [a](const Event& ev) { markEventFootage(*a, ev); };
  s.snapshot = [a](const Ctx& ctx, const Camera& cam) {
    // This overload takes the media services, which must be set by the time of the call. The width
    // comes from the settings at each use.
    return Snapshot(*a->mediaServices, ctx, cam, a->Settings()->Performance.SnapWidth);
  };
  s.media = [a] { return a->media(); };
  s.zone = [a] { return Loc(*a->Settings()); };
  s.spawn = [a](std::function<void(const Ctx&)> fn) { return a->tasks().spawn(std::move(fn)); };
  return s;
}

UpdateServices updateServices(App& app) {
  App* a = &app;
  UpdateServices s;
  // Update bundles are made anew whenever they are needed, as in checkinServices, so progress
  // cannot live in the bundle itself. Each one points at the object that processUpdateState
  // returns.
  s.state = &processUpdateState();
  s.settings = [a] { return a->Settings(); };
  s.moveFeed = [a](const std::string& used, const std::string& feed) -> Status {
    // The write hold is taken before the settings are copied and is handed on to SaveSettings, so
    // reading, testing and saving form one step. Copying first could overwrite a change saved in
    // between.
    auto held = a->writeSettings();
    Settings set = *a->Settings();
    // With "A" as the feed used and "B" as the new one, a stored feed that is empty or "A" becomes
    // "B", while a stored "C" is left alone. Leaving it alone counts as success.
    if (!set.Updates.Feed.empty() && set.Updates.Feed != used) return {};  // the owner chose another
    set.Updates.Feed = feed;
    return a->SaveSettings(held, std::move(set));
  };
  s.downloadsDir = [a] { return downloadsDir(*a); };
  s.ensureDownloadsDir = [a] {
    // A folder that downloadsDir already knows is used as it is. Otherwise one is made under the
    // data folder, and an empty string tells the caller that this failed.
    if (std::string dir = downloadsDir(*a); !dir.empty()) return dir;
    const std::string dir = a->cfg().DataDir + "/downloads";
    return mkdirAll(dir, 0755) ? dir : std::string();
  };
  s.restart = [a](std::string path) {
    // The restart runs as a task and so outlives this call, which is why the path is moved into it
    // and not held by reference. The mutex and the two values passed along belong to the App.
    a->tasks().spawn([a, path = std::move(path)](const Ctx& ctx) {
      restartSelf(ctx, path, a->restartMu, a->updatedBin, a->stopReq);
    });
  };
  s.spawn = [a](std::function<void(const Ctx&)> fn) { return a->tasks().spawn(std::move(fn)); };
  s.activity = [a](std::string_view level, std::string_view area, std::string_view msg) {
    a->db().Activity(std::string(level), std::string(area), std::string(msg));
  };
  s.releaseKey = releaseKey();
  s.builtinFeed = builtinFeed();
  s.version = WV_VERSION;
  s.dataDir = app.cfg().DataDir;
  s.container = app.cfg().InDocker;
  s.time = &app.time();
  return s;
}

namespace {
// The one figure of a camera's health report the checklist reads.
struct footageEnd {
  // Only this field is named for the decoder, and it stays 0 if the report does not supply it.
  int64_t lastFootage = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("lastFootage", &footageEnd::lastFootage)); }
};
}  // namespace

ReadinessServices readinessServices(App& app) {
  App* a = &app;
  ReadinessServices s;
  s.db = &app.db();
  s.settings = [a] { return a->Settings(); };
  s.cameras = [a] { return a->Cameras(); };
  s.lastFootage = [a] {
    std::map<std::string, int64_t> out;
    for (const auto& [id, report] : cameraHealth(*a->streamsServices)) {
      // Made afresh for each camera, so a figure from one report cannot carry over to the next. A
      // camera whose report does not decode still gets an entry, so it is not missing from the
      // checklist.
      footageEnd f;
      (void)json::decode(report.text, f);
      out[id] = f.lastFootage;
    }
    return out;
  };
  s.storage = [a] {
    const StorageUse use = StorageStats(*a->streamsServices);
    readinessStorage out{.free = use.Free, .total = use.Total, .used = use.Used};
    for (const auto& [cam, streams] : use.Cameras) {
      // The entry is created before any stream is looked up, so a camera without figures is still
      // listed. Of its streams only "main" and "sub" are used; one that is missing leaves its rate
      // at the default.
      rate& r = out.perDay[cam];
      if (auto it = streams.find("main"); it != streams.end()) r.main = it->second.BytesPerDay;
      if (auto it = streams.find("sub"); it != streams.end()) r.sub = it->second.BytesPerDay;
    }
    return out;
  };
  // These settings are fixed when the bundle is made. The lambda below captures them by value,
  // since a reference to this local would dangle once the function returns.
  RateServices rates{.ffmpeg = app.cfg().FFmpeg, .rtspPort = app.cfg().RTSPPort, .time = &app.time()};
  s.measure = [rates](const Ctx& ctx, const std::string& stream) { return measureRate(ctx, rates, stream); };
  s.mqttConnected = [a] { return a->devices && a->devices->LinkState().MQTTOK; };
  s.gpu = [a](const Ctx& ctx) { return gpuStatus(*a, ctx); };
  s.publicHost = app.cfg().PublicHost;
  s.time = &app.time();
  return s;
}

void backupDatabase(App& app) {
  const Root data = app.data();
  // The backup is dated in the zone from the settings: at 23:30 UTC on the 1st, a zone two hours
  // ahead already gives the 2nd.
  backupDatabase(app.db(), data, localTime(Loc(*app.Settings()), app.time().wallMs()).date());
}

std::optional<Collection> getCollection(App& app, std::string_view id) { return getCollection(app.db(), id); }

// The collections manager is passed as a plain pointer that may be null, while the database is
// always at hand.
void collectEvent(App& app, int64_t eventID) { collectEvent(app.db(), app.coll.get(), eventID); }

void collectionsVerdict(App& app, int64_t eventID, bool real) {
  collectionsVerdict(app.db(), app.coll.get(), eventID, real, app.time().wallMs());
}

Result<backfillState> StartBackfill(App& app, std::string_view collection, int days) {
  // Without a collections manager the caller gets the error for an unknown collection, so it has
  // one case less to handle.
  if (!app.coll) return fail("collection not found");
  return app.coll->startBackfill(collection, days);
}

void cleanCollections(App& app) { cleanCollections(app.db(), app.media(), app.time().wallMs()); }

CollectionsUsage collectionsUsage(App& app) { return collectionsUsage(app.db()); }

VoiceCfg voiceCfg(App& app) { return voiceCfg(app.db()); }

Status SaveVoiceCfg(App& app, VoiceCfg cfg) { return SaveVoiceCfg(app.db(), std::move(cfg)); }

Status haEntityCommand(App& app, std::string_view entity, std::string_view command, std::string_view origin) {
  return haEntityCommand(app.db(), app.devices.get(), entity, command, origin);
}

void mqttPublishEvent(App& app, std::string_view phase, const Event& ev) {
  // Without a device manager the event is dropped and not sent later.
  if (app.devices) app.devices->publishEvent(phase, ev);
}

void mqttPublishDiscovery(App& app) {
  if (app.devices) app.devices->publishDiscovery();
}

bool soundAlertWanted(App& app, const Camera& cam, const Event& ev, std::string_view mode) {
  // The sound settings are read from the database for each question, so a change applies from the
  // next event on.
  return soundAlertWanted(readSoundCfg(app.db()), cam, ev, mode);
}

// Builds what the questions to the owner need. Each call makes a new waitingMemo, so code that is
// meant to share one has to go through sharedAskServices and not build its own bundle.
AskServices askServices(App& app) {
  App* a = &app;
  AskServices s;
  s.db = &app.db();
  s.time = &app.time();
  s.throttle = app.askLimit;
  s.waitingMemo = std::make_shared<askWaitingMemo>();
  // Made once: the event services read the application's managers at each use.
  auto events = std::make_shared<const EventServices>(eventServices(app));
  // The lambdas share the events bundle through the shared_ptr, so it lives as long as any of them
  // does and is not copied into each.
  s.getEvent = [events](int64_t id) { return GetEvent(*events, id); };
  s.scanEvent = [](const Row& row) { return scanEvent(row); };
  s.eventTitle = [events](const Event& ev) { return eventTitle(*events, ev); };
  s.eventForUser = [events](Route& r) { return eventForUser(*events, r); };
  s.teachEventBy = [a](Event& ev, bool real, std::string_view text, std::string_view who) {
    return TeachEventBy(motionServices(*a), ev, real, text, who);
  };
  s.setEventData = [events](int64_t id, const std::map<std::string, json::Raw>& data) {
    // Calling an empty std::function would throw, so the entry is tested first; without it the
    // data is not stored.
    if (events->setEventData) events->setEventData(id, data);
  };
  s.eventUpdated = [a](const Event& ev) { announceEventUpdate(motionServices(*a), ev); };
  s.adminSend = [a](std::string type, std::string data) {
    adminBroadcastJSON(motionServices(*a), std::move(type), std::move(data));
  };
  s.peopleFeedback = [a](std::string camera, std::string ref, std::string msg) {
    TrainLogEntry e;
    e.Source = "owner";
    e.Area = "people";
    e.Kind = "feedback";
    e.Camera = std::move(camera);
    e.Ref = std::move(ref);
    e.Msg = std::move(msg);
    trainLog(motionServices(*a), std::move(e));
  };
  s.peopleOn = [a] { return a->people && a->people->Cfg().On; };
  s.entry = [a](int64_t id) { return a->people ? a->people->entry(id) : std::nullopt; };
  s.nameOf = [a](int64_t id) { return a->people ? a->people->NameOf(id) : std::string(); };
  // Finds whom a sighting belongs to. No people manager and a sighting that cannot be read both
  // give nullopt.
  s.sightingIdentity = [a](int64_t sid) -> std::optional<int64_t> {
    if (!a->people) return std::nullopt;
    auto got = a->people->GetSighting(sid);
    if (!got) return std::nullopt;
    return got->Identity;
  };
  s.answerPeople = [a](int64_t sid, const std::string& word, int64_t chosen,
                       const std::string& name) -> Result<int64_t> {
    if (!a->people) return fail("People, Cars & Animals is off");
    return a->people->AnswerAsk(sid, word, chosen, name);
  };
  return s;
}

const AskServices& sharedAskServices(App& app) {
  // Built on first use, exactly once: threads that arrive together wait until the first has
  // finished, and if building throws, the next caller tries again. The App keeps the shared_ptr,
  // so the returned reference stays good for as long as the App leaves it in place.
  std::call_once(app.askOnce, [&app] { app.askShared = std::make_shared<const AskServices>(askServices(app)); });
  return *app.askShared;
}

// Goes through the shared bundle, so each event asked about uses the same memo. The events bundle
// reaches this function from a lambda, which is why building the shared bundle, itself made from
// eventServices, does not loop.
std::optional<AlertAsk> askFor(App& app, const Event& ev) { return askFor(sharedAskServices(app), ev); }

std::pair<bool, std::string> notifyWho(App& app, const Event& ev) {
  // Without a people manager the pair is false and an empty string.
  return app.people ? app.people->notifyWho(ev) : std::pair<bool, std::string>{};
}

std::string whoTitle(App& app, const Event& ev) { return app.people ? app.people->whoTitle(ev) : std::string(); }

std::string regularText(App& app, const Event& ev) {
  return app.people ? app.people->regularText(ev) : std::string();
}

// Puts together the detector's services for this one call and passes them to the overload that
// does the work. Managers are tested inside the lambdas, so a missing one turns its step into
// nothing or into an error, and detection as a whole can still run.
void detectObjects(App& app, const Ctx& ctx, int64_t id, const std::string& camera, const std::string& jpeg) {
  App* a = &app;
  DetectorServices svc{
      .settings = [a] { return a->Settings(); },
      .camera = [a](std::string_view cam) { return a->Camera(cam); },
      .localAvailable = [a] { return a->local && a->local->Available(); },
      .gifCropOn = [](const Settings& s) { return gifCropOn(s); },
      .detectLocalSnapshot =
          [a](const Ctx& c, int64_t ev, const Camera& cam, const std::string& pic) {
            if (a->objects) a->objects->detectLocalSnapshot(c, ev, cam, pic);
          },
      .predict = [a](std::string_view cam, std::string_view pic) -> Result<learnedGuess> {
        if (!a->learn) return fail("no trained recogniser");
        auto p = a->learn->Predict(cam, pic, std::nullopt);
        if (!p) return fail(std::move(p.error()));
        // Beside the label and confidence the guess carries the whole prediction as JSON.
        return learnedGuess{p->Label, p->Confidence, json::Raw{json::encode(*p)}};
      },
      .trigger = [a](EventIn in) {
        if (a->events) a->events->Trigger(std::move(in));
      },
      .storeSubLabel = [a](int64_t ev, const std::string& text) {
        (void)a->db().exec("UPDATE events SET sublabel=? WHERE id=?", text, ev);
      },
      .setSubLabel = [a](int64_t ev, const std::string& text) {
        // This goes through the events manager and does nothing without it, whereas storeSubLabel
        // above writes the database row directly and needs no manager.
        if (a->events) a->events->setSubLabel(ev, text);
      },
  };
  detectObjects(svc, ctx, id, camera, jpeg);
}

}  // namespace wv
