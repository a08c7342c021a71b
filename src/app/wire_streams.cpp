/*
 * Builds the bundles of callbacks and references through which the streams, media and recordings
 * code reaches the application. Nearly every callback holds a plain pointer to the application and
 * looks up the manager it needs when it is called, so a bundle can be made before managers such as
 * the stream engine or the motion manager exist. The stores and services in the closing
 * initializers are dereferenced at once, so those must already exist. The order follows from that:
 * the streams services are made and stored first, because the media services take them. The
 * application has to outlive all three bundles.
 */
#include "app/wire_streams.h"

#include <mutex>
#include <utility>

#include "app/app.h"
#include "app/wire_events.h"
#include "app/wire_motion.h"
#include "base/media_store.h"
#include "collections/collections.h"
#include "core/settings_values.h"
#include "events/automations.h"
#include "events/devicealerts.h"
#include "events/events.h"
#include "events/rules_actions.h"
#include "media/eventpicture.h"
#include "media/eventvideo.h"
#include "media/media.h"
#include "media/recview.h"
#include "media/recviewq.h"
#include "media/services.h"
#include "motion/eventdata.h"
#include "motion/features.h"
#include "people/people.h"
#include "recognition/detect.h"
#include "recognition/localdet.h"
#include "streams/prebuf.h"
#include "motion/learn.h"
#include "motion/motion.h"
#include "ops/backup.h"
#include "ops/problems.h"
#include "smarthome/devices.h"
#include "streams/camev.h"
#include "streams/recorder.h"
#include "streams/recordings_routes.h"
#include "streams/retention.h"
#include "streams/services.h"
#include "streams/streams.h"

namespace wv {

// Fills the peers first, then moves them into the new services together with the application's
// stores. The media store, hub, footage and retention objects are dereferenced here, so each must
// be set before the call; what the peers look up may come later.
std::unique_ptr<StreamsServices> newStreamsServices(App& a) {
  App* app = &a;
  StreamsPeers p;
  // Hands out the pointer held at the moment of the call. Ownership stays with the application,
  // and the answer can be null while the manager has not been made.
  p.streams = [app] { return app->streams.get(); };
  p.rec = [app] { return app->rec.get(); };
  p.camev = [app] { return app->camev.get(); };
  p.runCtx = [app] { return app->runCtx(); };
  p.setFallback = [app](const std::string& id, bool on) { app->setFallback(id, on); };
  p.inFallback = [app](const std::string& id) { return app->inFallback(id); };
  p.problem = [app](std::string_view area, std::string_view camera, std::string_view kind, std::string_view title,
                    std::string_view detail) { problem(*app, area, camera, kind, title, detail); };
  p.problemEnded = [app](std::string_view area, std::string_view camera, std::string_view kind,
                         std::string_view action) { problemEnded(*app, area, camera, kind, action); };
  // With no events manager the answer is an empty list, so a caller can loop over it without a
  // check of its own.
  p.activeEvents = [app] { return app->events ? app->events->Active() : std::vector<Event>(); };
  p.trigger = [app](EventIn in) { app->events->Trigger(std::move(in)); };
  p.cameraButton = [app](std::string_view camera, std::string_view feature) {
    app->devices->CameraButton(camera, feature);
  };
  // Turns a lost camera into an automation trigger of type "camera_offline"; without an automation
  // manager nothing is fired.
  p.cameraOffline = [app](const std::string& camera) {
    if (app->automation) app->automation->Fire(TriggerCtx{.Type = "camera_offline", .Camera = camera});
  };
  // Without a motion manager the caller gets a default CameraMotion instead of an error. The
  // status text can be moved out because m is a local copy of the level.
  p.motion = [app](std::string_view camera) {
    CameraMotion out;
    if (!app->motion) return out;
    MotionLevel m = app->motion->Level(camera);
    out.active = m.active;
    out.level = m.level;
    out.status = std::move(m.status);
    return out;
  };
  p.backupDatabase = [app] { backupDatabase(*app); };
  p.wakeBackup = [app] {
    if (app->backup) app->backup->Notify();
  };
  p.pruneAlerts = [app] {
    if (app->alerts) app->alerts->prune();
  };
  p.cleanCollections = [app] { cleanCollections(*app); };
  // Copies the totals field by field into the streams side's own type, so a new total has to be
  // added in both types and here.
  p.collectionsUsage = [app] {
    const CollectionsUsage u = collectionsUsage(*app);
    return CollectionsShare{.Items = u.Items, .Bytes = u.Bytes, .Starred = u.Starred, .Collections = u.Collections};
  };
  p.collectEvent = [app](int64_t id) { collectEvent(app->db(), app->coll.get(), id); };
  p.viewRel = [app](const Event& ev, std::string_view quality) { return viewRel(*app, ev, quality); };
  p.pruneEventVideos = [app] { pruneEventVideos(*app); };
  p.pruneRecordingViews = [app] { pruneRecordingViews(*app); };
  p.removeRecordingViews = [app](int64_t id) { removeRecordingViews(*app, id); };
  p.dropViewsForSpace = [app](double percent) { return dropViewsForSpace(*app, percent); };
  p.queueNewView = [app](const recSeg& seg) { queueNewView(*app, seg); };
  p.hwKind = [app] { return hwKind(*app); };
  p.viewBytesPerDay = [app](const Camera& cam) { return viewBytesPerDay(*app, cam); };
  p.snapshot = [app](const Ctx& ctx, const Camera& cam, int width) { return Snapshot(*app, ctx, cam, width); };
  // The event services are built afresh for each camera command, here and in the two callbacks
  // below, so nothing is kept between calls.
  p.ptzMove = [app](const Ctx& ctx, const Camera& cam, std::string_view direction, double speed) {
    return PTZMove(eventServices(*app), ctx, cam, direction, speed);
  };
  p.ptzPreset = [app](const Ctx& ctx, const Camera& cam, std::string_view preset) {
    return PTZPreset(eventServices(*app), ctx, cam, preset);
  };
  p.cameraFeature = [app](const Ctx& ctx, const Camera& cam, std::string_view feature, bool on) {
    return CameraFeature(eventServices(*app), ctx, cam, feature, on);
  };
  p.addSample = [app](const Event& ev, std::string_view label, std::string_view source) {
    return app->learn->AddSample(ev, label, source);
  };
  p.saveFootagePlan = [app](int continuousDays, int viewDays) {
    return saveFootagePlan(*app, continuousDays, viewDays);
  };
  // The designated initializers are the reason for a plain new: make_unique cannot forward them.
  // They must stay in the order in which the struct declares its members.
  return std::unique_ptr<StreamsServices>(new StreamsServices{
      .cfg = a.cfg(),
      .db = a.db(),
      .reg = a,
      .time = a.time(),
      .mediaStore = *a.mediaStore,
      .tasks = a.tasks(),
      .slots = a.slots(),
      .hub = *a.hub,
      .footage = *a.footage,
      .retention = *a.retention,
      .peers = std::move(p),
  });
}

// Needs the event media and the streams services already stored in the application, as both are
// dereferenced in the initializer at the end.
std::unique_ptr<MediaServices> newMediaServices(App& a) {
  App* app = &a;
  MediaPeers p;
  // A missing stream engine comes back as a failed Result, not as an empty picture. The return
  // type is spelled out because the failure and the frame are returned as different types.
  p.frame = [app](const Ctx& ctx, std::string_view stream) -> Result<std::string> {
    StreamManager* streams = app->streams.get();
    if (!streams) return fail("the stream engine is not available");
    return streams->Frame(ctx, stream);
  };
  p.prerollClip = [app](const Ctx& ctx, const Camera& cam, int64_t at, int before, int after,
                        std::string_view name) -> Result<PrerollClip> {
    PreBuffer* prebuf = app->prebuf.get();
    if (!prebuf) return fail("no pre-event buffer");
    return prebuf->prerollClip(ctx, cam, at, before, after, name);
  };
  p.local = [app] { return app->local.get(); };
  p.objects = [app] { return app->objects.get(); };
  // Tells only whether anyone was found. No people manager, or one whose settings are off, gives
  // false before any recognition is run; otherwise one entry in the returned list is enough for
  // true.
  p.findPeople = [app](const Ctx& ctx, const Camera& cam, int64_t id, const clipObjects& seen,
                       const std::vector<int64_t>& timesMs) {
    People* people = app->people.get();
    if (!people || !people->Cfg().On) return false;
    return !people->peopleFromEvent(ctx, cam, id, seen.seen, seen.pictures, timesMs).empty();
  };
  // Needs nothing from the application, hence the empty capture. No features stays nullopt;
  // otherwise they are encoded to raw JSON, so the caller need not know their type.
  p.motionFeatures = [](std::span<const greyFrame> frames, int w, int h,
                        std::optional<normBox> box) -> std::optional<json::Raw> {
    auto feat = motionFeatures(frames, w, h, box);
    if (!feat) return std::nullopt;
    return json::Raw{json::encode(*feat)};
  };
  p.eventForCaller = [app](Route& r) { return eventForCaller(eventServices(*app), app->host(), r); };
  p.getEvent = [app](int64_t id) { return GetEvent(eventServices(*app), id); };
  p.activeEvents = [app] { return app->events ? app->events->Active() : std::vector<Event>(); };
  // Without an events manager the path is dropped silently; the caller gets no sign of it.
  p.setEventMedia = [app](int64_t id, std::string_view field, const std::string& path) {
    if (app->events) app->events->setMedia(id, field, path);
  };
  p.setEventData = [app](int64_t id, const std::map<std::string, json::Raw>& data) {
    setEventData(motionServices(*app), id, data);
  };
  p.detectObjects = [app](const Ctx& ctx, int64_t id, const std::string& camera, const std::string& jpeg) {
    detectObjects(*app, ctx, id, camera, jpeg);
  };
  p.learnShape = [app](const std::string& camera, int width, int height) { app->learnShape(camera, width, height); };
  p.views = [app]() -> viewQueue& {
    // Made on first use; one lock for every application of the process (tests run several).
    static std::mutex mu;
    // Held over both the check and the creation, so two first callers cannot each make a queue.
    std::lock_guard lock(mu);
    // The queue is built on the very services that carry this callback, so it cannot be made while
    // they are being built. The application must have stored them in mediaServices before the
    // first call.
    if (!app->views) app->views = std::make_unique<viewQueue>(*app->mediaServices);
    return *app->views;
  };
  return std::unique_ptr<MediaServices>(new MediaServices{
      .cfg = a.cfg(),
      .db = a.db(),
      .reg = a,
      .time = a.time(),
      .mediaStore = *a.mediaStore,
      .tasks = a.tasks(),
      .slots = a.slots(),
      .hub = *a.hub,
      .eventMedia = *a.eventMedia,
      .streams = *a.streamsServices,
      .peers = std::move(p),
  });
}

// Filled through a pointer that can write, then returned as pointer to const, so the holders share
// one set of callbacks that none of them can alter through it.
std::shared_ptr<const RecordingsMedia> recordingsMedia(App& a) {
  App* app = &a;
  auto m = std::make_shared<RecordingsMedia>();
  m->frame = [app](const Ctx& ctx, std::string_view cam, int64_t at, int w) {
    return FrameFromRecording(*app, ctx, cam, at, w);
  };
  m->exportClip = [app](const Ctx& ctx, std::string_view cam, std::string_view stream, int64_t s, int64_t e) {
    return ExportClip(*app, ctx, cam, stream, s, e);
  };
  m->timelapse = [app](const Ctx& ctx, std::string_view cam, int64_t s, int64_t e, int f) {
    return Timelapse(*app, ctx, cam, s, e, f);
  };
  m->compat = [app](Response& res, Request& req, const std::string& path, double ss) {
    CompatStream(*app, res, req, path, ss);
  };
  m->eventVideo = [app](Response& res, Request& req, const Event& ev, std::string_view q) {
    serveEventVideo(*app, res, req, ev, q);
  };
  m->pictureOnDemand = [app](const Ctx& ctx, const Event& ev) { return pictureOnDemand(*app, ctx, ev); };
  m->recViewPath = [app](std::string_view cam, int64_t start, int64_t id, std::string_view q) {
    return recViewPath(*app, cam, start, id, q);
  };
  // Makes one checker per call and returns a function around it. Copies of that function share the
  // checker, which lives until the last copy is gone. The camera name is copied into a string
  // because the view passed in may not outlast this call, while the returned function can.
  m->viewReady = [app](std::string_view cam) {
    auto views = std::make_shared<viewReadyIn>(*app, std::string(cam));
    return std::function<bool(int64_t, int64_t)>(
        [views](int64_t segID, int64_t startMs) { return views->ready(segID, startMs); });
  };
  return m;
}

}  // namespace wv
