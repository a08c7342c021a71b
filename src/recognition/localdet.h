// LocalDetector: the system's one client of the companion recogniser service (KServe v2 over HTTP,
// kserve.h). It finds the service among a few candidate addresses and checks that its object detector
// is the expected one, keeps the address and forgets it after a failed call (looking again in the
// background a minute later), runs the object detector on one prepared tensor (binary form, or JSON
// once the service has refused the binary one), describes and runs any other model by name, and keeps
// call statistics and the last failure for the status displays.
//
// Every method may be called from many tasks at once. The lock guards the fields below it and is never
// held during a request: each request works with the address taken at its start.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "recognition/kserve.h"
#include "recognition/objdet.h"

namespace wv {

class DB;
class Registry;
class TaskGroup;
struct subjectFeat;  // recognition/measure.h
struct carPlate;     // recognition/plates.h
class Request;
class Response;

class LocalDetector {
 public:
  // What the client reads and where its background passes run: the `local` settings at each use, the
  // clock, and the application's tasks (so that shutdown ends a pass).
  struct Services {
    Registry& reg;
    TimeSource& time;
    TaskGroup& tasks;
    DB* db = nullptr;  // the recogniser settings document
  };
  // companionHost: the host name of the recogniser's container, the third automatic candidate.
  LocalDetector(Services s, std::string companionHost);
  virtual ~LocalDetector() = default;

  // The addresses to try, in order (the setting's alone when it names one).
  virtual std::vector<std::string> candidates();
  // Whether the object detector at that address is the expected one.
  Status probe(const Ctx& ctx, const std::string& base);
  // Probes the candidates in order and keeps the first that passes; when none does, forgets the
  // address and gives the last failure.
  virtual Status Refresh(const Ctx& ctx);
  // Whether an address is in use and recognition is on. With none, starts a background Refresh when a
  // minute has passed since the last look; that pass does not change this answer.
  virtual bool Available();
  // The address in use ("" when none).
  std::string address();
  // Puts an address in use (the test route), giving the one before.
  std::string useAddress(std::string url);
  // The status record as JSON: url, auto, ready, off, error, stats, default, extraStats.
  std::string statusJSON();

  // The object detector's 3549 × 85 numbers for the tensor of 3 × 416 × 416.
  Result<std::vector<float>> infer(const Ctx& ctx, std::span<const float> tensor);
  // A model's description, kept for 10 minutes (failures from the service too).
  Result<std::shared_ptr<const modelMeta>> modelInfo(const Ctx& ctx, std::string_view model);
  // Runs any model on one input; its outputs by name.
  Result<std::map<std::string, std::vector<float>>> inferModel(const Ctx& ctx, std::string_view model,
                                                               std::span<const float> input);

  // Object detection on a picture through this client (objdet.h).
  Result<timedDetections> DetectTimed(const Ctx& ctx, bgrImg* img, const std::vector<Zone>& privacy, int tiles);
  Result<timedDetections> detectParts(const Ctx& ctx, const bgrImg& img, const std::vector<pixelRect>& tiles,
                                      double relax);

  // ---- Measuring subjects (measure.cpp) ----

  // What matching compares of the person, vehicle or animal in the box (fractions of the picture),
  // found with that score. Never fails: what can't be measured stays empty.
  subjectFeat measureSubject(const Ctx& ctx, const bgrImg& img, std::string_view kind, double x, double y, double w,
                             double h, double score);
  // The face in a region (pixels): its square, widened around the face and clipped to the picture, and
  // the face's own height.
  struct foundFace {
    pixelRect square;
    int height = 0;
  };
  std::optional<foundFace> findFace(const Ctx& ctx, const bgrImg& img, pixelRect region);
  // The face square as the face embedding's 128 × 128 input: turned and scaled so its landmarks sit on
  // the reference points, else (no landmarks) the square stretched.
  std::vector<float> alignedFace(const Ctx& ctx, const bgrImg& img, pixelRect square);
  // An animal's look: the body model's unit-length embedding of its letterboxed crop; empty when it
  // can't be had.
  std::vector<float> animalLook(const Ctx& ctx, const bgrImg& img, pixelRect r);

  // ---- Number plates (plates.cpp) ----

  // The plate of the vehicle in the box (fractions of the picture): the plate detector over the
  // vehicle's rectangle, then the text recogniser over the plate's. Nothing read without a picture or
  // for a vehicle or plate too small to read; a model that is missing, fails or declares an input
  // that can't be used is the error.
  Result<carPlate> readCarPlate(const Ctx& ctx, const bgrImg* img, normBox vehicle);

 protected:
  // For stand-ins in tests: no settings, never an address.
  LocalDetector() = default;

 private:
  struct modelEntry {
    std::shared_ptr<const modelMeta> meta;
    std::string err;        // a kept failure of the description request
    TimePoint at{};         // when it was asked
  };
  bool off() const;
  // Books an object call or another model's call, and the failure's text.
  void note(const Error* err, bool binary, bool decoded, double ms);
  void noteExtra(bool failed, double ms);
  Result<std::vector<float>> inferBinary(const Ctx& ctx, const std::string& base, std::span<const float> tensor,
                                         bool& refused);
  Result<std::vector<float>> inferJSON(const Ctx& ctx, const std::string& base, std::span<const float> tensor);
  inferFn inferer();

  Services* svc() { return svc_.get(); }
  std::unique_ptr<Services> svc_;
  std::string companion_;
  HttpClient client_;

  std::mutex mu_;  // guards everything below; never held during a request
  std::string url_;
  bool auto_ = false;
  bool checked_ = false;   // a pass has ended or the address was forgotten
  TimePoint checkedAt_{};
  bool looking_ = false;
  std::string lastErr_;
  bool jsonOnly_ = false;
  localStats stats_;
  localStats extra_;
  std::map<std::string, modelEntry, std::less<>> metas_;
};

// GET /api/detector/local and POST /api/detector/local/test. `resync` starts the visit watcher's
// sync with the current cameras in the background after a successful test.
void hLocalStatus(LocalDetector& det, Response& res);
void hLocalTest(LocalDetector& det, const std::function<void()>& resync, Request& req, Response& res);

}  // namespace wv
