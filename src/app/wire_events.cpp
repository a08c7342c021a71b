/*
 * Gives the events code its way into the rest of the application as one bundle of references and
 * function objects. The managers are wrapped in Current, which fetches the pointer from the App at
 * each use, while the database, clock, task group and configuration are taken when the bundle is
 * made. Other entries are small lambdas that forward to free functions or to a manager, many of
 * them holding the App's address, so the App must outlive the bundle and its copies. Lambdas that
 * call the AI, voice, people or collections manager test it first and answer with an error, null,
 * false or an empty value when it is absent.
 */
#include "app/wire_events.h"

#include "app/app.h"
#include "app/state.h"
#include "ai/ai.h"
#include "base/fanout.h"
#include "base/media_store.h"
#include "collections/collections.h"
#include "core/account.h"
#include "core/auth_state.h"
#include "core/hub.h"
#include "core/router.h"
#include "core/settings.h"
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
#include "smarthome/devices.h"
#include "smarthome/hacall.h"
#include "smarthome/mqtt.h"
#include "smarthome/voice.h"
#include "sounds/sounds.h"
#include "store/db.h"
#include "streams/health.h"
#include "streams/onvif.h"
#include "streams/reolink.h"
#include "streams/segments.h"
#include "teaching/ask.h"

namespace wv {

namespace {

// The application's manager `member` as it is at the moment of use.
template <class T>
Current<T> current(App* a, std::unique_ptr<T> App::*member) {
  // The pointer is borrowed and may be null: the unique_ptr in the App keeps ownership, so a
  // caller must not store the result beyond the use it was fetched for.
  return Current<T>([a, member] { return (a->*member).get(); });
}

}  // namespace

// No manager is dereferenced while the bundle is built, so it can be made before they exist. Only
// app.db(), app.time(), app.tasks() and app.cfg() are called at once, and those must already work.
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
      .devices = Current<HomeDevices>([a]() -> HomeDevices* { return a->devices.get(); }),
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
  // This is a reference into s, so the assignments below fill the bundle that is returned.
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
  // motionServices itself starts from eventServices, so it may only be called inside a lambda that
  // runs later. Calling it directly while this bundle is being built would recurse without end.
  // The same holds for the other uses of motionServices below.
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
  // On needs both a people manager and its own setting; an absent manager reads the same as one
  // switched off.
  s.peopleOn = [a] { return a->people && a->people->Cfg().On; };
  s.personEntry = [a](int64_t id) { return a->people ? a->people->entry(id) : std::nullopt; };
  s.soundAlertWanted = [a](const Camera& cam, const Event& ev, std::string_view mode) {
    return soundAlertWanted(*a, cam, ev, mode);
  };

  s.markEventFootage = [a](const Event& ev) { markEventFootage(*a, ev); };
  s.footageDay = [](int64_t ms) { return dayFolder(localTime(ms)); };
  s.maxRecordingSpanMs = kMaxRecordingSpanMs;
  CameraControls& c = s.cameraControls;
  c.onvifMove = [](const Ctx& ctx, const Camera& cam, double pan, double tilt, double zoom) {
    return onvifFor(cam).PTZMove(ctx, pan, tilt, zoom);
  };
  c.onvifPreset = [](const Ctx& ctx, const Camera& cam, std::string_view preset) {
    return onvifFor(cam).PTZPreset(ctx, preset);
  };
  c.reolinkPTZ = [](const Ctx& ctx, const Camera& cam, std::string_view op, int speed, int preset) {
    return reolinkFor(cam)->PTZ(ctx, op, speed, preset);
  };
  c.reolinkFeature = [](const Ctx& ctx, const Camera& cam, std::string_view feature, bool on) {
    auto cli = reolinkFor(cam);
    // Only the exact word "siren" reaches the siren. Every other feature word goes to the
    // spotlight, so a further feature needs its own branch here.
    return feature == "siren" ? cli->Siren(ctx, on) : cli->Spotlight(ctx, on);
  };
  s.offlineWatch = [a](const Ctx& ctx) { offlineWatch(*a, ctx); };
  s.problem = [a](std::string_view area, std::string_view camera, std::string_view kind, std::string_view title,
                  std::string_view detail) { problem(*a, area, camera, kind, title, detail); };

  // Ready means that provider finds something for this very account, not just that the AI manager
  // exists.
  s.aiReady = [a](std::string_view account) { return a->ai && a->ai->provider(account).has_value(); };
  s.askAI = [a](const Ctx& ctx, std::string_view account, std::string_view system,
                std::string_view prompt) -> Result<std::string> {
    if (!a->ai) return fail("the AI gateway is not available yet");
    // The empty list at the end is the pictures argument, which coachServices fills in; a question
    // asked through here is text only.
    return a->ai->AskModel(ctx, account, "", system, prompt, {});
  };
  s.aiYesNo = [a](const Ctx& ctx, const Camera& cam, std::string_view question) -> Result<AIYesNo> {
    if (!a->ai) return fail("the AI gateway is not available");
    return a->ai->YesNo(ctx, cam, question);
  };

  s.voiceCfg = [a] { return voiceCfg(*a); };
  s.speak = [a](const Ctx& ctx, std::string_view text, const std::vector<std::string>& speakers,
                int volume) -> Result<Spoken> {
    if (!a->voice) return fail("speaking is not available yet");
    return a->voice->Speak(ctx, text, speakers, volume);
  };
  s.listen = [a](const Ctx& ctx, const Camera& cam, int seconds) -> Result<Heard> {
    if (!a->voice) return fail("speaking is not available yet");
    return a->voice->Listen(ctx, cam, seconds);
  };
  s.transcribe = [a](const Ctx& ctx, std::string_view audio) -> Result<std::string> {
    if (!a->voice) return fail("speaking is not available yet");
    return a->voice->Transcribe(ctx, audio);
  };
  // Returns an opaque hold on a talking state. The Talking object is moved to the heap, and
  // although the pointer type is void, the shared_ptr remembers how to destroy it as a Talking
  // when the last copy goes. Null means that there is no voice manager or that startTalking
  // granted nothing, so the caller must test it.
  s.holdTalking = [a](std::string_view cameraID) -> std::shared_ptr<void> {
    if (!a->voice) return nullptr;
    auto talking = a->voice->startTalking(cameraID);
    if (!talking) return nullptr;
    return std::make_shared<VoiceManager::Talking>(std::move(*talking));
  };
  s.haEntityCommand = [a](std::string_view entity, std::string_view command, std::string_view origin) {
    return haEntityCommand(*a, entity, command, origin);
  };
  s.mqttPublishEvent = [a](std::string_view phase, const Event& ev) { mqttPublishEvent(*a, phase, ev); };

  s.getCollection = [a](std::string_view id) { return getCollection(*a, id); };
  s.collectEvent = [a](int64_t eventID) { collectEvent(*a, eventID); };
  s.queueForCollection = [a](int64_t eventID, std::string_view collectionID) {
    // The answer is false without a collections manager. The collection id is put into a string of
    // its own, so the queued request does not depend on the caller's view staying alive.
    return a->coll && a->coll->enqueueCollect({.event = eventID, .only = std::string(collectionID), .manual = true});
  };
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


}  // namespace wv
