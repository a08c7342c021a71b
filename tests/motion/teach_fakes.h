// Scripted stand-ins shared by the teaching and post-processing tests: a learner that records what it is
// taught, an AI gateway that answers the event check as told, and a collector that keeps its jobs.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ai/ai.h"
#include "app_fixture.h"
#include "collections/collections.h"
#include "core/settings.h"
#include "events/events.h"
#include "motion/learn.h"

namespace wv {

class TeachLearner : public Learner {
 public:
  using Learner::Learner;
  CallLog calls;
  MotionGuess guess;  // what every Guess answers
  Status TeachVerdict(const Event& ev, bool real, std::string_view text) override {
    calls.add(fmt::format("teach {} {} {:?}", ev.ID, real ? "real" : "false", text));
    return {};
  }
  Status AddSample(const Event& ev, std::string_view label, std::string_view source) override {
    calls.add(fmt::format("sample {} {} {}", ev.ID, label, source));
    return {};
  }
  MotionGuess Guess(std::string_view, const decodedJPEG*, std::optional<normBox>, std::span<const float>) override {
    return guess;
  }
};

class EventAI : public AIManager {
 public:
  bool account = true;
  bool fails = false;
  AIVerdict verdict;
  std::atomic<int> asked{0};
  Result<AIProvider> provider(std::string_view) override {
    if (!account) return fail("no AI account is connected (Settings › AI)");
    return AIProvider{};
  }
  Result<AIVerdict> VerifyEvent(const Ctx&, const Event&) override {
    ++asked;
    if (fails) return fail("the AI service said 500");
    return verdict;
  }
};

class KeptCollector : public Collector {
 public:
  CallLog jobs;
  bool enqueueCollect(collectJob job) override {
    jobs.add(fmt::format("collect {}", job.event));
    return Collector::enqueueCollect(std::move(job));
  }
};

}  // namespace wv
