// The motion training routes: the live motion view, ignore areas, learning figures and settings, the
// teach queue, the owner's answer on an event and the list of junk reasons. The teaching itself
// (TeachEventBy) and the figures (LearningStats) are declared in learn.h and defined with these.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "motion/aigrad.h"
#include "motion/features.h"
#include "motion/services.h"
#include "core/router.h"

namespace wv {

struct Event;
struct Route;

// Unix ms of today's midnight in the site's time zone (the settings' "timezone", else the server's).
int64_t dayStartMs(const MotionServices& app);
int64_t dayStartMsAt(const MotionServices& app, int64_t nowMs);

// The camera's events waiting for an answer: started in the last 14 days, ended, with a picture, of
// kind "motion" or "object", with no verdict or "auto-false"; newest first, at most limit (1..100,
// else 40). Empty when the query fails; a row that does not read is skipped.
std::vector<Event> TrainQueue(const MotionServices& app, std::string_view camera, int limit);

void hMotionLive(const MotionServices& app, Route& r);      // GET /api/cameras/{id}/motion/live
void hMotionIgnore(const MotionServices& app, Route& r);    // PUT /api/cameras/{id}/motion/ignore
void hLearningGet(const MotionServices& app, Route& r);     // GET /api/cameras/{id}/learning
void hLearningSave(const MotionServices& app, Route& r);    // PUT /api/cameras/{id}/learning
void hTrainQueue(const MotionServices& app, Route& r);      // GET /api/cameras/{id}/train
void hTeach(const MotionServices& app, Route& r);           // POST /api/events/{id}/teach
void hLearnReasons(const MotionServices&, Route& r);    // GET /api/learn/reasons

// Registers the motion training routes: every body is small and every answer short.
template <class Reg>
void routesMotionTraining(const MotionServices& app, Reg&& route) {
  auto sv = std::make_shared<const MotionServices>(app);
  const RouteOptions small{.bodyLimit = kSmallBody};
  route("GET /api/ai/graduation", "admin", [sv](auto& r) { hGraduation(*sv, r.req, r.res); }, small);
  route("GET /api/cameras/{id}/motion/live", "admin", [sv](auto& r) { hMotionLive(*sv, r); }, small);
  route("PUT /api/cameras/{id}/motion/ignore", "admin", [sv](auto& r) { hMotionIgnore(*sv, r); }, small);
  route("GET /api/cameras/{id}/learning", "user", [sv](auto& r) { hLearningGet(*sv, r); }, small);
  route("PUT /api/cameras/{id}/learning", "admin", [sv](auto& r) { hLearningSave(*sv, r); }, small);
  route("GET /api/cameras/{id}/train", "user", [sv](auto& r) { hTrainQueue(*sv, r); }, small);
  route("POST /api/events/{id}/teach", "user", [sv](auto& r) { hTeach(*sv, r); }, small);
  route("GET /api/learn/reasons", "user", [sv](auto& r) { hLearnReasons(*sv, r); }, small);
}

}  // namespace wv
