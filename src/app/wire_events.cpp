#include "app/wire_events.h"

#include "app/app.h"
#include "app/state.h"
#include "base/fanout.h"
#include "base/media_store.h"
#include "collections/collections.h"
#include "core/account.h"
#include "core/auth_state.h"
#include "core/hub.h"
#include "core/sessions.h"
#include "core/settings_values.h"
#include "core/users.h"
#include "events/automations.h"
#include "events/devicealerts.h"
#include "events/events.h"
#include "events/notify.h"
#include "events/rules_actions.h"
#include "media/eventpicture.h"
#include "media/eventvideo.h"
#include "media/livegif.h"
#include "media/media.h"
#include "motion/eventdata.h"
#include "motion/learn.h"
#include "motion/motion.h"
#include "motion/postprocess.h"
#include "motion/trainlog.h"
#include "ops/problems.h"
#include "people/people.h"
#include "recognition/detect.h"
#include "smarthome/hacall.h"
#include "smarthome/mqtt.h"
#include "smarthome/voice.h"
#include "sounds/sounds.h"
#include "store/db.h"
#include "streams/health.h"
#include "streams/segments.h"
#include "teaching/ask.h"

namespace wv {

namespace {

// The application's manager `member` as it is at the moment of use.
template <class T>
Current<T> current(App* a, std::unique_ptr<T> App::*member) {
  return Current<T>([a, member] { return (a->*member).get(); });
}

}  // namespace

EventServices eventServices(App& app) {
  App* a = &app;
  EventServices s{
      .reg = app,
      .database = app.db(),
      .clock = app.time(),
      .taskGroup = app.tasks(),
      .config = app.cfg(),
      .mediaStore = current(a, &App::mediaStore),
      .fanout = current(a, &App::fanout),
      .hub = current(a, &App::hub),
      .auth = current(a, &App::auth),
      .events = current(a, &App::events),
      .alerts = current(a, &App::alerts),
      .notify = current(a, &App::notify),
      .automation = current(a, &App::automation),
      .devices = current(a, &App::devices),
      .ai = current(a, &App::ai),
      .learn = current(a, &App::learn),
      .motion = current(a, &App::motion),
      .voice = current(a, &App::voice),
      .people = current(a, &App::people),
      .objects = current(a, &App::objects),
      .visits = current(a, &App::visits),
      .local = current(a, &App::local),
      .coll = current(a, &App::coll),
  };
  EventHandoffs& h = s.handoffs;
  h.snapshot = [a](const Ctx& ctx, const Camera& cam, int width) { return Snapshot(*a, ctx, cam, width); };
  h.liveGIF = [a](const Ctx& ctx, const Camera& cam, const std::string& path, int64_t at) {
    return MakeLiveGIF(*a, ctx, cam, path, at);
  };
  h.retryPicture = [a](const Ctx& ctx, int64_t id, const std::string& cam, const std::string& rel) {
    retryEventPicture(*a, ctx, id, cam, rel);
  };
  h.detect = [a](const Ctx& ctx, int64_t id, const std::string& cam, const std::string& jpeg) {
    detectObjects(*a, ctx, id, cam, jpeg);
  };
  h.postProcess = [a](const Ctx& ctx, int64_t id) { postProcess(motionServices(*a), ctx, id); };
  h.prepareVideo = [a](const Ctx& ctx, int64_t id) { prepareEventVideo(*a, ctx, id); };
  s.inFallback = [a](const std::string& id) { return a->inFallback(id); };

  s.userByID = [a](std::string_view id) { return userByID(a->host(), id); };
  s.sessionFor = [a](std::string_view raw) { return sessionFor(a->host(), raw); };
  s.sessions = [a](std::string_view userID) { return Sessions(a->host(), userID); };
  s.revokeSession = [a](std::string_view id) { RevokeSession(a->host(), id); };
  s.unseenFor = [a](const User* user) { return unseenFor(*a, user); };
  s.saveMode = [a](std::string mode) { return saveMode(*a, std::move(mode)); };

  s.notifyWho = [a](const Event& ev) { return notifyWho(*a, ev); };
  s.whoTitle = [a](const Event& ev) { return whoTitle(*a, ev); };
  s.regularText = [a](const Event& ev) { return regularText(*a, ev); };
  s.askFor = [a](const Event& ev) { return askFor(*a, ev); };
  s.soundAlertWanted = [a](const Camera& cam, const Event& ev, std::string_view mode) {
    return soundAlertWanted(*a, cam, ev, mode);
  };

  s.markEventFootage = [a](const Event& ev) { markEventFootage(*a, ev); };
  s.offlineWatch = [a](const Ctx& ctx) { offlineWatch(*a, ctx); };
  s.problem = [a](std::string_view area, std::string_view camera, std::string_view kind, std::string_view title,
                  std::string_view detail) { problem(*a, area, camera, kind, title, detail); };

  s.voiceCfg = [a] { return voiceCfg(*a); };
  s.haEntityCommand = [a](std::string_view entity, std::string_view command, std::string_view origin) {
    return haEntityCommand(*a, entity, command, origin);
  };
  s.mqttPublishEvent = [a](std::string_view phase, const Event& ev) { mqttPublishEvent(*a, phase, ev); };

  s.getCollection = [a](std::string_view id) { return getCollection(*a, id); };
  s.collectEvent = [a](int64_t eventID) { collectEvent(*a, eventID); };
  s.collectionsVerdict = [a](int64_t eventID, bool real) { collectionsVerdict(*a, eventID, real); };

  s.passesVerification = [a](const Ctx& ctx, const Camera& cam, const Event& ev) {
    return passesVerification(motionServices(*a), ctx, cam, ev);
  };
  s.teachEventBy = [a](Event& ev, bool real, std::string_view text, std::string_view who) {
    return TeachEventBy(motionServices(*a), ev, real, text, who);
  };
  s.setEventData = [a](int64_t id, const std::map<std::string, json::Raw>& data) {
    setEventData(motionServices(*a), id, data);
  };
  return s;
}

// ---- For callers outside the events and motion folders that still hold the application object ----

Result<Event> GetEvent(App& app, int64_t id) { return GetEvent(eventServices(app), id); }

Result<std::vector<Event>> ListEvents(App& app, EventQuery q) { return ListEvents(eventServices(app), std::move(q)); }

Status UpdateEventFlags(App& app, int64_t id, std::optional<bool> reviewed, std::optional<bool> starred,
                        std::optional<std::string> verdict) {
  return UpdateEventFlags(eventServices(app), id, reviewed, starred, std::move(verdict));
}

Status PTZMove(App& app, const Ctx& ctx, const Camera& cam, std::string_view direction, double speed) {
  return PTZMove(eventServices(app), ctx, cam, direction, speed);
}

Status PTZPreset(App& app, const Ctx& ctx, const Camera& cam, std::string_view preset) {
  return PTZPreset(eventServices(app), ctx, cam, preset);
}

Status CameraFeature(App& app, const Ctx& ctx, const Camera& cam, std::string_view feature, bool on) {
  return CameraFeature(eventServices(app), ctx, cam, feature, on);
}

bool checkSigned(App& app, const Request& req) { return checkSigned(eventServices(app), req); }

}  // namespace wv
