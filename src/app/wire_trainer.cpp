// The people trainer's services, built over the application object. The managers are the
// application's own and live as long as it does; settings are read at each use.
#include "app/wire_trainer.h"

#include <string>

#include "ai/ai.h"
#include "ai/requests.h"
#include "app/app.h"
#include "app/wire_motion.h"
#include "base/log.h"
#include "core/hub.h"
#include "core/settings.h"
#include "core/timeloc.h"
#include "motion/trainlog.h"
#include "people/people.h"
#include "people/trainer.h"
#include "store/db.h"

namespace wv {

std::unique_ptr<PeopleTrainer> newPeopleTrainer(App& app) {
  App* a = &app;
  TrainerServices s{
      .db = &app.db(),
      .time = &app.time(),
      .zone = [a] { return Loc(*a->Settings()); },
      .trainWith = [a] { return a->Settings()->AI.TrainWith; },
      // Read afresh under the settings lock, so an owner's save made meanwhile is kept.
      .saveTrainWith = [a](const std::string& id) -> Status {
        auto held = a->writeSettings();
        Settings fresh = *a->Settings();
        if (fresh.AI.TrainWith == id) return {};
        fresh.AI.TrainWith = id;
        return a->SaveSettings(held, std::move(fresh));
      },
      .activity = [a](std::string_view level, std::string_view msg) { a->db().Activity(level, "people", msg); },
      .trainLog = [a](std::string_view kind, std::string_view run, std::string_view msg, std::string_view reason) {
        trainLog(motionServices(*a), TrainLogEntry{.Source = "ai",
                                                   .Area = "people",
                                                   .Kind = std::string(kind),
                                                   .Run = std::string(run),
                                                   .Msg = std::string(msg),
                                                   .Reason = std::string(reason)});
      },
      .randID = nullptr,
      .publish = [a](std::string_view type) {
        if (a->hub) a->hub->send(std::string(type));
      },
      .provider = [a](std::string_view accountID) -> Result<AIProvider> {
        if (!a->ai) return fail("no AI account is connected (Settings › AI)");
        return a->ai->provider(accountID);
      },
      .trainName = [a](const AIProvider& account) { return a->ai ? a->ai->trainName(&account) : account.Name; },
      .planLimit = [](const Error& e) -> std::optional<trainPlanLimit> {
        auto l = planLimitOf(e);
        if (!l) return std::nullopt;
        return trainPlanLimit{.plan = l->plan, .until = l->until};
      },
      // The application's background tasks: cancelled at shutdown before the database closes, so the
      // runner leaves its run "running" or "waiting" for the next start.
      .spawn = [a](std::function<void(const Ctx&)> fn) { return a->tasks().spawn(std::move(fn)); },
      .waitUntil = nullptr,
  };
  return std::make_unique<PeopleTrainer>(*app.people, std::move(s));
}

}  // namespace wv
