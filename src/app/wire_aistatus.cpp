/*
 * Builds the record of callbacks through which the AI status reads plans, recogniser, trainer,
 * keys and viewers, and sends its updates. The callbacks for plans, the daily allowance, the
 * recogniser and the trainer are set only if their manager exists when the record is built, so
 * those managers must be created first. The callbacks hold a plain pointer to the application,
 * which must outlive them.
 */
#include "app/wire_aistatus.h"

#include <optional>
#include <string>

#include "ai/ai.h"
#include "ai/aiplan.h"
#include "ai/aistatus.h"
#include "app/app.h"
#include "app/wire_motion.h"
#include "core/hub.h"
#include "motion/trainlog.h"
#include "people/people.h"
#include "people/trainer.h"
#include "recognition/kserve.h"
#include "recognition/localdet.h"

namespace wv {

namespace {

// The parts of the recogniser's status record that the AI status reads.
struct localStatusPart {
  bool ready = false;
  bool off = false;
  localStats stats;
  localStats extraStats;
  static constexpr auto jsonFields() {
    using R = localStatusPart;
    return json::fields(json::field("ready", &R::ready), json::field("off", &R::off), json::field("stats", &R::stats),
                        json::field("extraStats", &R::extraStats));
  }
};

}  // namespace

AIStatusServices aiStatusServices(App& app) {
  App* a = &app;
  AIStatusServices s{.settings = [a] { return a->Settings(); }, .time = &app.time()};
  if (app.plans) {
    s.planConnected = [a](std::string_view plan) { return a->plans->Connected(plan); };
    s.planModel = [a](std::string_view plan) { return a->plans->Model(plan); };
    s.planStatus = [a](std::string_view plan) -> std::optional<planBrokerStatus> {
      // Holding the shared pointer keeps the broker alive while its status is read.
      std::shared_ptr<planBroker> b = a->plans->broker(plan);
      if (!b) return std::nullopt;
      return b->status();
    };
  }
  if (app.ai) s.leftToday = [a] { return a->ai->LeftToday(); };
  if (app.local) {
    s.local = [a] {
      // A decoding failure is not reported: fields left unfilled keep their defaults, here neither
      // ready nor off.
      localStatusPart p;
      (void)json::decode(a->local->statusJSON(), p);
      return localView{.off = p.off,
                       .ready = p.ready,
                       .lastAt = p.stats.LastAt,
                       .extraLastAt = p.extraStats.LastAt,
                       .avgMs = p.stats.AvgMs};
    };
    s.localAddress = [a] { return a->local->address(); };
  }
  // Tested only here; the callback itself follows both pointers unchecked, so neither may be
  // cleared later.
  if (app.people && app.people->trainer) {
    s.trainer = [a]() -> std::optional<trainView> {
      TrainState t = a->people->trainer->state();
      return trainView{.status = std::move(t.Status), .name = std::move(t.Name)};
    };
  }
  s.mcpKeys = [a](int64_t now) { return mcpKeysOf(a->db(), now); };
  // Tested on each call, so a hub created later is still counted; until then the answer is 0.
  s.browsers = [a] { return a->hub ? a->hub->Count() : 0; };
  s.send = [a](std::string data) { adminBroadcastJSON(motionServices(*a), "aistatus", std::move(data)); };
  return s;
}

}  // namespace wv
