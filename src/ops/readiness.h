// The readiness checklist: whether the server is ready to take over from another recorder. Every
// camera records, the disk holds the chosen keep-times (a forecast from the recordings' sizes, or from
// stream rates measured for 12 seconds and kept 6 hours), alerts reach a phone, wall screens and Home
// Assistant are set up, the other recorder still runs, graphics hardware is used, no problem is open.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/json.h"

namespace wv {

class CameraList;
class DB;
class Request;
class Response;
struct Camera;
struct Settings;

// A byte count as a short text: "999 B", "1.2 KB", "12 KB", "5000 PB" (units of 1000).
std::string humanBytes(double n);

// One item of the checklist.
struct check {
  std::string ID;
  std::string Title;
  bool OK = false;
  bool Warn = false;  // needs attention, not merely to do
  std::string Detail;
  std::string Fix;  // the page's one-click help: "uncap", "lowplan", "alerts", "screens", "frigate", "health"

  static constexpr auto jsonFields() {
    using R = check;
    return json::fields(json::field("id", &R::ID), json::field("title", &R::Title), json::field("ok", &R::OK),
                        json::field("warn", &R::Warn, json::omitEmpty), json::field("detail", &R::Detail),
                        json::field("fix", &R::Fix, json::omitEmpty));
  }
};

// A camera's stream rates in bytes per second: main and sub (both 0 for a disabled camera).
struct rate {
  double main = 0;
  double sub = 0;
};

// What one camera's keep-times need.
struct camForecast {
  std::string ID, Name, Mode, Stream, EventStream;
  int KeepDays = 0;
  int EventDays = 0;
  double HighPerDay = 0;
  double LowPerDay = 0;
  double NeedBytes = 0;
  double LowPlanBytes = 0;  // recording 24/7 from the sub stream, events from the main; 0 without a sub stream
  bool HasSub = false;

  static constexpr auto jsonFields() {
    using R = camForecast;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("mode", &R::Mode),
                        json::field("stream", &R::Stream), json::field("eventStream", &R::EventStream),
                        json::field("keepDays", &R::KeepDays), json::field("eventDays", &R::EventDays),
                        json::field("highPerDay", &R::HighPerDay), json::field("lowPerDay", &R::LowPerDay),
                        json::field("needBytes", &R::NeedBytes), json::field("lowPlanBytes", &R::LowPlanBytes),
                        json::field("hasSub", &R::HasSub));
  }
};

// The forecast of one camera from its rates. Events are taken to fill 8 % of a day; a stream of "sub"
// counts as "main" when the camera has no sub stream link.
camForecast forecast(const Camera& cam, const Settings& s, rate r);

// The answer of GET /api/readiness.
struct readinessAnswer {
  std::vector<check> Checks;
  int Done = 0;
  int Total = 0;
  std::vector<camForecast> Cameras;
  double NeedBytes = 0;
  double RoomBytes = 0;
  double LimitBytes = 0;
  bool Capped = false;
  bool Frigate = false;

  static constexpr auto jsonFields() {
    using R = readinessAnswer;
    return json::fields(json::field("checks", &R::Checks), json::field("done", &R::Done),
                        json::field("total", &R::Total), json::field("cameras", &R::Cameras),
                        json::field("needBytes", &R::NeedBytes), json::field("roomBytes", &R::RoomBytes),
                        json::field("limitBytes", &R::LimitBytes), json::field("capped", &R::Capped),
                        json::field("frigate", &R::Frigate));
  }
};

// Measured stream rates by stream name, each valid for 6 hours. Two runs may measure one stream at
// the same time: the lock is held only to read or write an entry.
class RateCache {
 public:
  std::optional<double> get(const std::string& stream, TimePoint now) const;
  void put(const std::string& stream, double bytesPerSec, TimePoint now);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<double, TimePoint>> rates_;
};

// What measuring a stream takes.
struct RateServices {
  std::string ffmpeg;  // the ffmpeg program
  int rtspPort = 0;    // the engine's local re-streams
  TimeSource* time = &systemTime();
  std::shared_ptr<RateCache> cache = std::make_shared<RateCache>();
};

// The bytes per second of an engine stream (a camera id, or the id and "_sub"): the cached figure when
// younger than 6 hours, else 12 seconds of the local re-stream copied by ffmpeg (at most 27 seconds)
// counted as bytes ÷ 12 × 0.97. 0, and nothing cached, when no bytes came or ffmpeg ended within 2 s.
// Runs outside the encoder slots.
double measureRate(const Ctx& ctx, const RateServices& s, const std::string& stream);

// The storage figures a run reads.
struct readinessStorage {
  uint64_t free = 0;   // bytes free on the recordings' file system
  uint64_t total = 0;  // its size; 0 when unknown
  int64_t used = 0;    // bytes of all recordings
  std::map<std::string, rate> perDay;  // camera id -> its main and sub recordings' bytes per day
};

// What the checklist reads from the rest of the server.
struct ReadinessServices {
  DB* db = nullptr;  // push subscriptions, device sessions, screen layouts, problems
  std::function<std::shared_ptr<const Settings>()> settings;
  std::function<CameraList()> cameras;
  std::function<std::map<std::string, int64_t>()> lastFootage;  // camera id -> end of its latest footage, Unix ms
  std::function<readinessStorage()> storage;
  std::function<double(const Ctx&, const std::string& stream)> measure;  // measureRate
  std::function<bool()> mqttConnected;
  std::function<std::string(const Ctx&)> gpu;  // the graphics status
  std::string publicHost;                       // where Frigate is asked; empty: 127.0.0.1
  TimeSource* time = &systemTime();
};

// The checklist and forecast, the streams without recordings measured side by side.
readinessAnswer readiness(const Ctx& ctx, const ReadinessServices& s);

// GET /api/readiness (admin): the checklist, within 40 seconds.
void hReadiness(const ReadinessServices& s, Request& req, Response& res);

}  // namespace wv
