// The motion training routes: the live motion view, ignore areas, learning figures and settings, the
// teach queue, the owner's answer on an event and the list of junk reasons. The teaching itself
// (TeachEventBy) and the figures (LearningStats) are declared in learn.h and defined with these.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "motion/aigrad.h"
#include "net/router.h"

namespace wv {

class App;
struct Event;
struct Route;

// Unix ms of today's midnight in the site's time zone (the settings' "timezone", else the server's).
int64_t dayStartMs(App& app);
int64_t dayStartMsAt(App& app, int64_t nowMs);

// The camera's events waiting for an answer: started in the last 14 days, ended, with a picture, of
// kind "motion" or "object", with no verdict or "auto-false"; newest first, at most limit (1..100,
// else 40). Empty when the query fails; a row that does not read is skipped.
std::vector<Event> TrainQueue(App& app, std::string_view camera, int limit);

// Grid cell numbers 0..143, each once, ascending; anything else is dropped.
std::vector<int> cleanCells(const std::vector<int>& cells);

void hMotionLive(Route& r);      // GET /api/cameras/{id}/motion/live
void hMotionIgnore(Route& r);    // PUT /api/cameras/{id}/motion/ignore
void hLearningGet(Route& r);     // GET /api/cameras/{id}/learning
void hLearningSave(Route& r);    // PUT /api/cameras/{id}/learning
void hTrainQueue(Route& r);      // GET /api/cameras/{id}/train
void hTeach(Route& r);           // POST /api/events/{id}/teach
void hLearnReasons(Route& r);    // GET /api/learn/reasons

// Registers the motion training routes: every body is small and every answer short.
template <class Reg>
void routesMotionTraining(App& app, Reg&& route) {
  (void)app;
  const RouteOptions small{.bodyLimit = kSmallBody};
  route("GET /api/ai/graduation", "admin", [](auto& r) { hGraduation(r.app, r.req, r.res); }, small);
  route("GET /api/cameras/{id}/motion/live", "admin", [](auto& r) { hMotionLive(r); }, small);
  route("PUT /api/cameras/{id}/motion/ignore", "admin", [](auto& r) { hMotionIgnore(r); }, small);
  route("GET /api/cameras/{id}/learning", "user", [](auto& r) { hLearningGet(r); }, small);
  route("PUT /api/cameras/{id}/learning", "admin", [](auto& r) { hLearningSave(r); }, small);
  route("GET /api/cameras/{id}/train", "user", [](auto& r) { hTrainQueue(r); }, small);
  route("POST /api/events/{id}/teach", "user", [](auto& r) { hTeach(r); }, small);
  route("GET /api/learn/reasons", "user", [](auto& r) { hLearnReasons(r); }, small);
}

}  // namespace wv
