// The deep look's services, built over the application object: each reads the application's manager
// at the moment of use, so a stand-in a test puts in place is seen.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/wire_events.h"
#include "app/wire_motion.h"
#include "app/wire_rest.h"
#include "core/timeloc.h"
#include "events/event.h"
#include "media/eventvideo.h"
#include "media/gifcrop.h"
#include "motion/eventdata.h"
#include "motion/learn.h"
#include "motion/trainlog.h"
#include "people/people.h"
#include "recognition/deeplook.h"
#include "recognition/localdet.h"
#include "streams/segment.h"
#include "visits/visits.h"

namespace wv {

// The application must outlive the returned object, because the callbacks keep a plain pointer to
// it. The clock and the database are the exception to reading at the moment of use: they are taken
// once, here. The media and streams services are followed without a null test, so they must be set
// before a callback that needs them runs.
std::unique_ptr<DeepLook> newDeepLook(App& app) {
  App* a = &app;
  // Designated initialisers must follow the order in which Services declares its members, so a new
  // service has to be inserted at its declared place.
  return std::make_unique<DeepLook>(DeepLook::Services{
      .time = app.time(),
      .db = app.db(),
      .local = [a] { return a->local.get(); },
      .camera = [a](const std::string& id) { return a->Camera(id); },
      .getEvent = [a](int64_t id) { return GetEvent(eventServices(*a), id); },
      .setEventData = [a](int64_t id,
                          const std::map<std::string, json::Raw>& data) { setEventData(motionServices(*a), id, data); },
      .peopleOn = [a] { return a->people && a->people->Cfg().On; },
      .recordSubjects =
          [a](const Ctx& ctx, const Camera& cam, const Event& ev, const std::vector<seenObj>& seen, bool trust,
              const std::vector<seenObj>& subjects, const std::vector<bgrImg>& frames,
              const std::vector<int64_t>& timesMs) {
            // Without a people manager the caller gets an empty list. The type is spelled out
            // because a lambda with a deduced return type needs the same type from both returns.
            if (!a->people) return std::vector<whoRef>{};
            return a->people->recordSubjects(ctx, cam, ev, seen, trust, subjects, frames, timesMs);
          },
      .parkedBoxes =
          [a](std::string_view camera) { return a->visits ? a->visits->ParkedBoxes(camera) : std::vector<normBox>{}; },
      .addSample = [a](const Event& ev, std::string_view label, std::string_view source) -> Status {
        // Without a learner the sample is dropped and a default Status is returned.
        if (!a->learn) return {};
        return a->learn->AddSample(ev, label, source);
      },
      .trainLog =
          [a](const deepLogLine& l) {
            // Copied field by field: a field added to the deep look's line reaches the training
            // log only when it is also named here.
            trainLog(motionServices(*a), TrainLogEntry{.Source = l.Source,
                                                       .Area = l.Area,
                                                       .Kind = l.Kind,
                                                       .Camera = l.Camera,
                                                       .Msg = l.Msg,
                                                       .Reason = l.Reason,
                                                       .Ref = l.Ref});
          },
      .zone = [a] { return Loc(*a->Settings()); },
      .ffmpeg = [a](std::vector<std::string> args) { return niceFFmpeg(*a->mediaServices, std::move(args)); },
      .ffprobe = [a] { return ffprobePath(*a->streamsServices); },
      .slot = [a](const Ctx& ctx) { return a->slot(ctx); },
      .busy = [] { return serverBusy(); },
      .videoPath =
          [a](const Event& ev) {
            const std::string rel = viewRel(*a->mediaServices, ev, "fast");
            // An empty relative path stays empty, since joining it would give the media folder
            // itself. Otherwise "a/b.mp4" under "/data/media" becomes "/data/media/a/b.mp4".
            return rel.empty() ? std::string() : a->media().dir() + "/" + rel;
          },
      .windowStart = [a](const Event& ev) { return eventWindow(*a->mediaServices, ev).first; },
      .sleep = {},
  });
}

}  // namespace wv
