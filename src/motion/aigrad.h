// Graduation of the AI check: a camera whose local judgement agrees with the AI (or the owner) well
// enough stops asking the AI about every event and only asks for spot checks; when the spot checks
// disagree too often it falls back and asks about every event again.
//
// Stored per camera as the document "aigrad"/<camera id> (gradState below); a missing or unreadable
// document is the zero state. Every change goes through gradUpdate under one lock for all cameras, so
// concurrent answers on one camera are applied one after another; the report reads without it.
//
// The rules: at least 200 recorded checks with at least 95 % agreement graduate a camera; once
// graduated, at least 20 spot checks with less than 90 % agreement make it fall back, and its spot
// checks become its new check list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "motion/judge.h"

namespace wv {

struct MotionServices;
class Request;
class Response;
struct MotionGuess;

inline constexpr int kGradChecks = 200;    // checks kept, and needed to graduate
inline constexpr int kGradAgreePct = 95;   // agreement needed to graduate
inline constexpr int kGradSpots = 50;      // spot checks kept
inline constexpr int kGradSpotsMin = 20;   // spot checks needed before a fall-back
inline constexpr int kGradFallPct = 90;    // agreement of spot checks below which a camera falls back

// One recorded comparison of an answer with the camera's lean.
struct gradCheck {
  int64_t Ev = 0;
  bool Agree = false;
  std::string By;  // "ai" or "owner"
  int64_t At = 0;  // Unix ms

  static constexpr auto jsonFields() {
    using R = gradCheck;
    return json::fields(json::field("e", &R::Ev), json::field("a", &R::Agree), json::field("b", &R::By),
                        json::field("t", &R::At));
  }
};

// One camera's standing (the document "aigrad"/<camera id>).
struct gradState {
  std::vector<gradCheck> Checks;  // the latest, oldest first, at most 200, one per event id
  std::vector<gradCheck> Spot;    // since graduation, oldest first, at most 50, one per event id
  bool Graduated = false;
  int64_t Since = 0;  // Unix ms of the latest graduation
  int64_t Fell = 0;   // Unix ms of the latest fall-back
  int Times = 0;      // how many times it graduated
  int Skipped = 0;    // events decided without the AI since the latest graduation
  int Asked = 0;      // events sent to the AI since then

  static constexpr auto jsonFields() {
    using R = gradState;
    return json::fields(json::field("checks", &R::Checks),
                        json::field("spot", &R::Spot, json::omitEmpty),
                        json::field("graduated", &R::Graduated),
                        json::field("since", &R::Since, json::omitEmpty),
                        json::field("fell", &R::Fell, json::omitEmpty),
                        json::field("times", &R::Times, json::omitEmpty),
                        json::field("skipped", &R::Skipped),
                        json::field("asked", &R::Asked));
  }

  // Records one check (replacing an earlier one of the same event id, unless the id is 0), then
  // settles.
  void add(int64_t ev, bool agree, std::string by, int64_t at);
  // Graduates or falls back by the rules above.
  void settle(int64_t at);
};

// The agreement of the checks in whole per cent, halves rounded up; 0 for none.
int agreePct(const std::vector<gradCheck>& checks);

// The camera's local lean and its sureness: the judgement's decision when it made one, else the
// learner's guess when it knows enough (minExamples, 8 when below 1; at least 3 real and 3 not-real
// examples) and leans one way. ("", 0) for no lean.
std::pair<std::string, double> cameraLean(const Judgement* j, const MotionGuess* g, int minExamples);

// The share of AI use saved since graduation, in whole per cent (90 until 20 events were counted).
int gradSaves(const gradState& s);

// The camera's standing as one line of the settings page.
std::string gradLine(std::string_view name, bool on, bool aiOn, const gradState& s);

// The camera's stored state (the zero state when missing or unreadable).
gradState gradStateOf(const MotionServices& app, std::string_view camera);

// Reads the camera's state, applies the change and writes it back, under the one lock of all cameras;
// a change of standing is written to the training log.
void gradUpdate(const MotionServices& app, std::string_view camera, const std::function<void(gradState&)>& change);

// Records an answer (real or not, by "ai" or "owner") on an event against the camera's lean at the time
// of its judgement; nothing for an empty camera or a lean that is not "real" or "not real".
void gradRecord(const MotionServices& app, std::string_view camera, int64_t ev, std::string_view lean, bool real, std::string_view by);

// Counts an event of a graduated camera as sent to the AI (asked) or decided without it.
void gradCount(const MotionServices& app, std::string_view camera, bool asked);

// The judgement stored in the event's data, or none.
std::optional<Judgement> judgementOf(const Event* ev);

// One camera's entry in the graduation report.
struct GradStatus {
  std::string Camera;
  std::string Name;
  std::string Line;
  bool Graduated = false;
  int Agree = 0;   // per cent
  int Checks = 0;
  int Saves = 0;   // per cent, graduated cameras only

  static constexpr auto jsonFields() {
    using R = GradStatus;
    return json::fields(json::field("camera", &R::Camera),  json::field("name", &R::Name),
                        json::field("line", &R::Line),      json::field("graduated", &R::Graduated),
                        json::field("agree", &R::Agree),    json::field("checks", &R::Checks),
                        json::field("saves", &R::Saves, json::omitEmpty));
  }
};

// Every camera's standing, sorted by name (byte order; the registry's order among equal names).
std::vector<GradStatus> GraduationStatus(const MotionServices& app);

// GET /api/ai/graduation: {"on": graduation switched on, "cameras": GraduationStatus}.
void hGraduation(const MotionServices& app, Request& req, Response& res);

}  // namespace wv
