/*
 * Builds the bundle through which the motion code reaches the application, on top of the one from
 * eventServices. The lambdas hold the App's address and look up a manager when they are called:
 * without one, actions do nothing, queries give an empty or false answer and AI checks return an
 * error. Two converters turn the AI's own result types into the ones motion reads, so motion does
 * not depend on the AI types. The App must outlive the bundle.
 */
#include "app/wire_motion.h"

#include "ai/ai.h"
#include "app/app.h"
#include "app/state.h"
#include "app/wire_events.h"
#include "core/account.h"
#include "core/settings.h"
#include "events/automations.h"
#include "events/alertcards.h"
#include "events/events.h"
#include "media/gifcrop.h"
#include "media/gifframes.h"
#include "media/livegif.h"
#include "media/subject.h"
#include "people/people.h"
#include "streams/recordings_routes.h"
#include "streams/streams.h"
#include "visits/visits.h"

namespace wv {

// Stored takes the verdict itself encoded as JSON, beside the fields copied one by one, so what is
// kept does not depend on which fields AIAnswer happens to have.
AIAnswer aiAnswerOf(const AIVerdict& v) {
  return AIAnswer{.Real = v.Real,
                  .Label = v.Label,
                  .Description = v.Description,
                  .Plate = v.Plate,
                  .Confidence = v.Confidence,
                  .Reason = v.Reason,
                  .Stored = json::Raw{json::encode(v)}};
}

PeopleDecision peopleDecisionOf(const AIDecision& d) {
  return PeopleDecision{.Run = d.Run,
                        .A = d.A,
                        .B = d.B,
                        .Item = d.Item,
                        .Confidence = d.Confidence,
                        .Reason = d.Reason,
                        .Action = d.Action,
                        .Undo = d.Undo,
                        .Provider = d.Provider};
}

MotionPictures motionPictures() {
  return {
      .gifEachFrame = [](std::string_view gif, int n,
                         const std::function<void(const rgbaPicture&)>& fn) { return gifEachFrame(gif, n, fn); },
      .gifFramesJPEG = [](std::string_view gif, int n, int width) { return gifFramesJPEG(gif, n, width); },
      .gifMotionBox = [](std::string_view gif) { return gifMotionBox(gif); },
      .motionBox = [](std::span<const greyFrame> frames, int width,
                      int height) { return motionBox(frames, width, height); },
      .uncropBox = [](std::optional<normBox> box, const json::Raw& crop) { return uncropBox(box, crop); },
  };
}

MotionServices motionServices(App& app) {
  App* a = &app;
  // The events bundle becomes the base part of s. Names assigned below that both bundles have,
  // such as aiReady, are set on the motion side with motion's own signature.
  MotionServices s{eventServices(app)};
  s.hwDecodeArgs = [a] { return hwDecodeArgs(*a); };
  s.gifFromRecording = [a](const Ctx& ctx, const Camera& cam, int64_t atMs, const std::string& out) {
    return GIFFromRecording(*a, ctx, cam, atMs, out);
  };
  s.knownHub = [a] { return knownHub(a->host()); };
  s.subStream = [](const Camera& cam) { return StreamName(cam, "sub"); };

  s.triggerEvent = [a](EventIn in) {
    if (a->events) a->events->Trigger(std::move(in));
  };
  s.patchOpenEvent = [a](int64_t id, const std::map<std::string, json::Raw>& patch, std::string_view verdict,
                         bool force, std::string_view subLabel) {
    if (a->events) a->events->patchActive(id, patch, verdict, force, subLabel);
  };
  s.setEventMedia = [a](int64_t id, std::string_view field, const std::string& path) {
    if (a->events) a->events->setMedia(id, field, path);
  };
  s.scanEvent = [](const Row& row) { return scanEvent(row); };

  s.camForUser = [a](Route& r) { return camForUser(*a, r); };
  s.eventForUser = [a](Route& r) { return eventForUser(eventServices(*a), r); };

  s.parkedBoxes = [a](std::string_view camera) {
    return a->visits ? a->visits->ParkedBoxes(camera) : std::vector<normBox>();
  };
  s.gifCropOn = [](const Settings& settings) { return gifCropOn(settings); };
  // Tells the rules that an event has changed. Type and Phase are the words the rules are given to
  // match on, and the event is copied into the context, so later changes to the caller's event do
  // not reach the rules.
  s.eventUpdateRules = [a](const Event& ev) {
    if (!a->automation) return;
    TriggerCtx t;
    t.Type = "event";
    t.Phase = "update";
    t.Event = ev;
    t.Camera = ev.Camera;
    a->automation->Fire(std::move(t));
  };
  s.pictures = motionPictures();

  s.aiReady = [a] { return a->ai && a->ai->provider("").has_value(); };
  // The AI manager's mutex stays locked for as long as the caller keeps the returned object.
  // Without a manager the lock is empty and owns no mutex, so calling lock() on it would throw.
  s.aiLock = [a] { return a->ai ? std::unique_lock(a->ai->mu) : std::unique_lock<std::mutex>(); };
  s.aiVerifyMotion = [a](const Ctx& ctx, const Event& ev, std::string_view snapshot,
                         const std::vector<std::string>& frames) -> Result<AIAnswer> {
    if (!a->ai) return fail("the AI gateway is not available yet");
    auto v = a->ai->VerifyMotion(ctx, ev, snapshot, frames);
    // An error is passed on unchanged; the verdict is converted only after this test, since there
    // is no value to read on failure.
    if (!v) return fail(std::move(v.error()));
    return aiAnswerOf(*v);
  };
  s.aiVerifyEvent = [a](const Ctx& ctx, const Event& ev) -> Result<AIAnswer> {
    if (!a->ai) return fail("the AI gateway is not available yet");
    auto v = a->ai->VerifyEvent(ctx, ev);
    if (!v) return fail(std::move(v.error()));
    return aiAnswerOf(*v);
  };
  return s;
}

}  // namespace wv
