// EngineClient: how the server asks the stream engine's API, so that an engine that is slow, gone or
// hung costs callers a bounded wait and never stops what does not need it.
//
// - A poll (run by the stream manager once a second) reads the engine's stream list and keeps the
//   figures with their age. Pages (camera health in the state and system answers) and codec learning
//   read that snapshot and never wait on the engine.
// - Calls made on demand (a ping, a picture, a probe, a push) are single-flight: callers that ask the
//   same request while it is under way share it, each waiting no longer than its own context. The
//   request itself runs on a task of the client with its own time limit.
// - A request the engine did not answer is remembered for a few seconds: the same request in that time
//   fails at once with the same error. While the last poll got no answer at all (refused, timed out),
//   every call fails at once with the poll's reason.
//
// No lock is held while a request is under way. Ages are measured on the TimeSource's steady clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/flight.h"
#include "base/tasks.h"
#include "streams/engine_http.h"

namespace wv {

// What the engine reports of one stream.
struct StreamStat {
  bool online = false;
  int consumers = 0;
  std::vector<std::string> codecs;
  double bytes = 0;
};

// Per stream name, the figures of the engine's stream list ("GET /api/streams"): `online` when a
// producer has a state, a remote address or receivers; the consumers counted; every receiver's codec
// name in order; the producers' received bytes summed. Entries of the wrong type count as absent.
// Fails when the body is not a JSON object.
Result<std::map<std::string, StreamStat>> parseStreamStats(std::string_view body);

// What the poll last learned.
struct EngineSnapshot {
  bool polled = false;     // a poll has ended
  bool answering = false;  // the last poll was answered
  std::string error;       // why the last poll failed: "go2rtc GET /api/streams: connection refused"
  std::map<std::string, StreamStat> stats;  // of the last answered poll
  std::optional<Duration> age;              // since the last answered poll; none before the first
};

class EngineClient {
 public:
  static constexpr Duration kPollLimit = std::chrono::seconds(5);  // one poll's time limit
  static constexpr Duration kFailFor = std::chrono::seconds(3);    // how long a failure is remembered

  // addr: the engine's API address as engineRequest takes it; empty: there is no engine.
  EngineClient(std::string addr, TimeSource& time);
  ~EngineClient();  // ends the requests under way (at once) and waits for their tasks
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // An on-demand request (single-flight, failures remembered, refused at once while the engine is
  // not answering), within `limit` of its start and until ctx ends. A caller whose ctx ends first
  // gets "go2rtc <method> <path>: context canceled" (or deadline exceeded); the request goes on for
  // the others.
  Result<EngineAnswer> call(const Ctx& ctx, std::string_view method, std::string_view target, std::size_t bodyLimit,
                            Duration limit);
  // The same request on its own: nothing shared, remembered or refused. For starting the engine,
  // where every try must reach it; an answer lets on-demand calls through again at once.
  Result<EngineAnswer> direct(const Ctx& ctx, std::string_view method, std::string_view target,
                              std::size_t bodyLimit, Duration limit);

  // One poll of the stream list, within kPollLimit and until ctx ends (a cancelled poll counts for
  // nothing). Gives whether it was answered (status 200 and a JSON object).
  bool poll(const Ctx& ctx);

  EngineSnapshot snapshot() const;
  // The last answered poll's figures while the engine answers and they are at most maxAge old; else
  // none at all.
  std::map<std::string, StreamStat> stats(Duration maxAge) const;
  // The last poll was answered.
  bool answering() const;

 private:
  // "go2rtc GET /api/streams: connection refused" for a refusal of `method target`, given the last
  // poll's error; none while the engine answers or before the first poll.
  std::optional<Error> refusedLocked(std::string_view method, std::string_view target) const;

  const std::string addr_;
  TimeSource& time_;

  mutable std::mutex mu_;  // guards everything below; never held during a request
  bool polled_ = false;
  bool reached_ = false;    // the last poll got an answer, whatever it was
  bool answering_ = false;  // ... and it was the stream list
  Error pollErr_{""};
  std::map<std::string, StreamStat> stats_;
  std::optional<TimePoint> statsAt_;  // steady
  struct Failure {
    Error err;
    TimePoint at;  // steady
  };
  std::map<std::string, Failure, std::less<>> failed_;  // by "METHOD target"

  TaskGroup tasks_;  // the on-demand requests; stopped first by the destructor
  Flights<EngineAnswer> flights_{tasks_};
};

}  // namespace wv
