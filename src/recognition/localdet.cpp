/*
 * Finds the recogniser service, sends it tensors and serves the status and test routes. Refresh
 * probes the candidates and stores the first good address; detections then run through inferer and
 * infer, which tries the binary form, falls back to JSON and books the result, while inferModel
 * first gets a description from modelInfo. The address, statistics, last failure and kept
 * descriptions are shared under one mutex, which is released before each request. An address must
 * be in place, by Refresh or useAddress, before an inference can run; a failed object call may
 * clear it, and Available then starts the next search.
 */
#include "recognition/localdet.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/registry.h"
#include "core/settings.h"
#include "net/api.h"
#include "net/http.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 3s;           // each probe, and each model description
constexpr auto kLookAgain = 60s;           // a lost service is looked for again after this
constexpr auto kDescriptionAge = 10min;    // model descriptions are asked again after this
constexpr std::size_t kDescriptionMax = 64u << 10;
// The detector's answer of 3549 × 85 floats takes about 1.2 MB in binary form. The same numbers as
// text can take several times that, hence the larger limit for JSON.
constexpr std::size_t kBinaryMax = 8u << 20;
constexpr std::size_t kJSONMax = 32u << 20;
constexpr std::size_t kBodyQuote = 200;    // bytes of an answer's body quoted in a failure

// Gives "404 Not Found", or just "404" when the answer had no reason text.
std::string statusLine(const HttpResponse& r) {
  return r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason);
}

std::string quoteBody(const HttpResponse& r) {
  std::string_view b = trimSpaceASCII(r.body);
  return std::string(b.substr(0, kBodyQuote));
}

// Counted in microseconds first to keep the fraction: 12345 µs gives 12.345 ms, which the
// statistics then round to 12.3.
double msSince(TimePoint start, TimePoint end) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()) / 1000;
}

// Works on a copy, so tasks with different limits don't disturb each other through the shared
// client_; the copy keeps its timeout.
HttpClient limited(const HttpClient& base, std::size_t max) {
  HttpClient c = base;
  c.maxBody = max;
  c.truncateBody = true;  // a longer answer is cut and then fails to read
  return c;
}

// Takes the request by value so that the tensor's bytes, about 2 MB for the object detector, can
// be moved into the HTTP body.
HttpRequest binaryPost(const std::string& url, inferRequest r) {
  return HttpRequest{.method = "POST",
                     .url = url,
                     .headers = {{"Content-Type", "application/octet-stream"},
                                 {"Inference-Header-Content-Length", std::to_string(r.headerLength)}},
                     .body = std::move(r.body)};
}

std::string modelPath(std::string_view model) { return fmt::format("/v2/models/{}", model); }

// The status record's form.
struct statusRecord {
  // statusJSON fills this by position, so the order of the members must match its list. The JSON
  // names "auto" and "default" are C++ keywords, hence the different member names.
  std::string url;
  bool autoFound = false;
  bool ready = false;
  bool off = false;
  std::string error;
  localStats stats;
  std::string defaultURL;
  localStats extraStats;

  static constexpr auto jsonFields() {
    using R = statusRecord;
    return json::fields(json::field("url", &R::url), json::field("auto", &R::autoFound),
                        json::field("ready", &R::ready), json::field("off", &R::off),
                        json::field("error", &R::error), json::field("stats", &R::stats),
                        json::field("default", &R::defaultURL), json::field("extraStats", &R::extraStats));
  }
};

}  // namespace

// Services holds references, so the registry, clock and task group must outlive the detector. The
// protected default constructor leaves svc_ null, which is why the methods test it before use.
LocalDetector::LocalDetector(Services s, std::string companionHost)
    : svc_(std::make_unique<Services>(s)), companion_(std::move(companionHost)) {
  client_.timeout = 10s;
}

// Read from the settings at each call, so a change takes effect at once. infer and inferModel
// don't ask it; a caller that must respect the switch goes by Available.
bool LocalDetector::off() const { return svc_ && svc_->reg.Settings()->Local.Off; }

std::vector<std::string> LocalDetector::candidates() {
  if (!svc_) return {};
  // getenv gives null for an unset variable, and a string_view can't be made from null, so ""
  // stands in for it.
  const char* env = std::getenv("WV_DETECTOR_URL");
  return recogniserCandidates(svc_->reg.Settings()->Local.URL, env ? env : "", companion_);
}

// Changes no state, so an address can be tried without putting it in use. The short limit keeps
// one silent candidate from holding up the rest.
Status LocalDetector::probe(const Ctx& ctx, const std::string& base) {
  const Ctx limited3 = withTimeout(ctx, kProbeLimit);
  auto res = limited(client_, kDescriptionMax).Get(limited3, base + modelPath(kObjectModel));
  if (!res) return fail(std::move(res.error()));
  if (res->status != 200) return fail("the recogniser answered {}", statusLine(*res));
  if (std::string wrong = checkObjectModel(res->body); !wrong.empty()) return fail(std::move(wrong));
  return {};
}

// Probes run one after the other without the lock. The automatic list has at most four addresses
// at 3 s each, so a fruitless pass takes about 12 s.
Status LocalDetector::Refresh(const Ctx& ctx) {
  if (!svc_) return fail("the object recogniser isn't answering");
  std::optional<Error> last;
  for (const std::string& c : candidates()) {
    if (auto st = probe(ctx, c); !st) {
      last = std::move(st.error());
      continue;
    }
    const bool own = !trimAddress(svc_->reg.Settings()->Local.URL).empty();
    std::string before;
    {
      std::lock_guard lock(mu_);
      // The old address is kept for the comparison below, so that a repeated search ending at the
      // same service logs nothing.
      before = std::exchange(url_, c);
      auto_ = !own;
      checked_ = true;
      checkedAt_ = svc_->time.steady();
      lastErr_.clear();
    }
    if (before != c) logf("object recogniser: using {}", c);
    return {};
  }
  // "no address to try" is the failure when the candidate list was empty; otherwise the last
  // candidate's failure is given.
  Error failure = last ? std::move(*last) : Error("no address to try");
  std::lock_guard lock(mu_);
  url_.clear();
  checked_ = true;
  checkedAt_ = svc_->time.steady();
  // The text must be copied before the failure is moved into the return value.
  lastErr_ = failure.message();
  return fail(std::move(failure));
}

// Answers from what is known now and never waits for a search, so it suits frequent calls. A
// caller told false can ask again later and benefit from the pass started here.
bool LocalDetector::Available() {
  if (!svc_ || off()) return false;
  bool start = false;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    known = !url_.empty();
    // looking_ is tested and set under one lock, so tasks calling together start a single pass.
    // The first look is immediate; after a pass ending at second 100, a call at 159 starts nothing
    // and one at 160 does.
    if (!known && !looking_ && (!checked_ || svc_->time.steady() - checkedAt_ >= kLookAgain)) {
      looking_ = true;
      start = true;
    }
  }
  if (start) {
    const bool spawned = svc_->tasks.spawn([this](const Ctx& ctx) {
      (void)Refresh(ctx);
      std::lock_guard lock(mu_);
      // Cleared only after Refresh has stored checkedAt_, so the next call sees the new time and
      // doesn't start another pass at once.
      looking_ = false;
    });
    // When the task group takes no task, nobody else would clear the flag, and no later call could
    // start a search.
    if (!spawned) {
      std::lock_guard lock(mu_);
      looking_ = false;
    }
  }
  return known;
}

std::string LocalDetector::address() {
  std::lock_guard lock(mu_);
  return url_;
}

// Exchanges under the lock, so the caller gets exactly the address it replaced and can put it
// back.
std::string LocalDetector::useAddress(std::string url) {
  std::lock_guard lock(mu_);
  return std::exchange(url_, std::move(url));
}

std::string LocalDetector::statusJSON() {
  // Asked before locking, so the settings aren't read while mu_ is held.
  const bool isOff = off();
  statusRecord r;
  {
    std::lock_guard lock(mu_);
    // All fields are copied under one lock, so address, error and statistics belong to the same
    // moment; the encoding happens after release.
    r = statusRecord{url_, auto_, !url_.empty() && !isOff, isOff, lastErr_, stats_, defaultRecogniser(), extra_};
  }
  return json::encode(r);
}

// A null `err` means success and clears the last failure, which is shared with Refresh. Without
// services the time is booked as 0.
void LocalDetector::note(const Error* err, bool binary, bool decoded, double ms) {
  const int64_t now = svc_ ? svc_->time.wallMs() : 0;
  std::lock_guard lock(mu_);
  noteObjectCall(stats_, err != nullptr, binary, decoded, ms, now);
  if (err)
    lastErr_ = err->message();
  else
    lastErr_.clear();
}

// Leaves lastErr_ alone: the status error speaks of the object detector and the search, not of
// other models.
void LocalDetector::noteExtra(bool failed, double ms) {
  const int64_t now = svc_ ? svc_->time.wallMs() : 0;
  std::lock_guard lock(mu_);
  noteModelCall(extra_, failed, ms, now);
}

Result<std::vector<float>> LocalDetector::inferBinary(const Ctx& ctx, const std::string& base,
                                                      std::span<const float> tensor, bool& refused) {
  auto res = limited(client_, kBinaryMax)
                 .Do(ctx, binaryPost(base + modelPath(kObjectModel) + "/infer", objectRequest(tensor)));
  if (!res) return fail(std::move(res.error()));
  if (res->status == 200) return parseInferResponse(res->body, res->header("Inference-Header-Content-Length"));
  // These two statuses are read as "binary not accepted" and make infer turn to JSON. Any other
  // status is an ordinary failure with no second attempt.
  if (res->status == 400 || res->status == 415) {
    refused = true;
    return fail("binary form refused ({}): {}", statusLine(*res), quoteBody(*res));
  }
  return fail("recogniser: {} {}", statusLine(*res), quoteBody(*res));
}

Result<std::vector<float>> LocalDetector::inferJSON(const Ctx& ctx, const std::string& base,
                                                    std::span<const float> tensor) {
  auto res = limited(client_, kJSONMax)
                 .Post(ctx, base + modelPath(kObjectModel) + "/infer", "application/json", objectRequestJSON(tensor));
  if (!res) return fail(std::move(res.error()));
  if (res->status != 200) return fail("recogniser: {}", statusLine(*res));
  // The empty header length makes the parser read the whole answer as JSON.
  return parseInferResponse(res->body, "");
}

// Works on the address and form copied at the start, so a change by another task affects only
// later calls. The measured time covers both attempts when the binary form is refused.
Result<std::vector<float>> LocalDetector::infer(const Ctx& ctx, std::span<const float> tensor) {
  std::string base;
  bool jsonOnly = false;
  {
    std::lock_guard lock(mu_);
    base = url_;
    jsonOnly = jsonOnly_;
  }
  if (base.empty()) return fail("the object recogniser isn't answering");
  const TimePoint start = svc_ ? svc_->time.steady() : TimePoint{};

  bool binary = false;
  auto send = [&]() -> Result<std::vector<float>> {
    if (!jsonOnly) {
      bool refused = false;
      auto answer = inferBinary(ctx, base, tensor, refused);
      if (!refused) {
        // Set when the service didn't refuse the form, even if the call failed; the statistics use
        // it only for a success.
        binary = true;
        return answer;
      }
      std::lock_guard lock(mu_);
      jsonOnly_ = true;  // for the rest of the process: this service does not take binary tensors
    }
    return inferJSON(ctx, base, tensor);
  };
  auto got = send();
  // Must come before yoloxDecoded, so that only an answer of the full 301665 numbers is examined.
  if (got && got->size() != kObjectAnswer)
    got = fail("the recogniser gave {} numbers, not the expected 3549×85", got->size());
  const bool decoded = got && yoloxDecoded(*got, got->size() / kDetRow);
  note(got ? nullptr : &got.error(), binary, decoded, svc_ ? msSince(start, svc_->time.steady()) : 0);

  // A call ended by its own context says nothing about the service, so the address stays. It also
  // stays when the failure text contains "numbers", as the wrong-count message above does: that
  // service did answer. The wording of that message is therefore part of the logic. A failure such
  // as "recogniser: 500" does clear the address.
  if (!got && !ctx.done() && got.error().message().find("numbers") == std::string::npos) {
    std::lock_guard lock(mu_);
    // Forgotten until the next look; an address put in place meanwhile is not this one's to forget.
    if (url_ == base) {
      url_.clear();
      checked_ = true;
      // Starts the one-minute wait, so Available doesn't search again right after the failure.
      if (svc_) checkedAt_ = svc_->time.steady();
    }
  }
  return got;
}

Result<std::shared_ptr<const modelMeta>> LocalDetector::modelInfo(const Ctx& ctx, std::string_view model) {
  std::string base;
  const TimePoint now = svc_ ? svc_->time.steady() : TimePoint{};
  {
    std::lock_guard lock(mu_);
    base = url_;
    if (base.empty()) return fail("the object recogniser isn't answering");
    // An entry asked at minute 0 still serves at minute 9 and is asked again from minute 10. Kept
    // failures are returned the same way, so a model the service lacks doesn't cost a request at
    // each call.
    if (auto it = metas_.find(model); it != metas_.end() && now - it->second.at < kDescriptionAge) {
      if (!it->second.err.empty()) return fail(it->second.err);
      return it->second.meta;
    }
  }
  auto res = limited(client_, kDescriptionMax).Get(withTimeout(ctx, kProbeLimit), base + modelPath(model));
  // Failures to reach the service aren't kept, so the next call tries again; only actual answers,
  // good or bad, become entries.
  if (!res) return fail(std::move(res.error()));
  // Ends with either a description or an error text. The age counts from before the request.
  modelEntry e{nullptr, "", now};
  if (res->status == 404) {
    e.err = fmt::format("the model {} isn't on the recogniser service", model);
  } else if (res->status == 200) {
    auto meta = readModelMeta(res->body, model);
    if (meta)
      e.meta = std::make_shared<const modelMeta>(std::move(*meta));
    else
      e.err = meta.error().message();
  } else {
    e.err = fmt::format("the recogniser answered {} for {}", statusLine(*res), model);
  }
  {
    std::lock_guard lock(mu_);
    // Two tasks may have asked at the same time, as the lock was free; the later answer simply
    // replaces the earlier. Callers holding the old description keep it alive through their
    // shared_ptr.
    metas_.insert_or_assign(std::string(model), e);
  }
  if (!e.err.empty()) return fail(std::move(e.err));
  return e.meta;
}

Result<std::map<std::string, std::vector<float>>> LocalDetector::inferModel(const Ctx& ctx, std::string_view model,
                                                                            std::span<const float> input) {
  auto info = modelInfo(ctx, model);
  if (!info) return fail(std::move(info.error()));
  // Valid as long as `info` lives, even if the kept entry is replaced meanwhile.
  const modelMeta& meta = **info;
  int64_t want = 1;
  // The input must fill the declared shape exactly: {1, 3, 128, 128} wants 49152 numbers. A
  // mismatch fails before anything is sent.
  for (int64_t d : meta.Shape) want *= d;
  if (want != static_cast<int64_t>(input.size())) return fail("{} wants {} numbers, got {}", model, want, input.size());
  const std::string base = address();
  // Another task may have cleared the address since modelInfo looked at it.
  if (base.empty()) return fail("the object recogniser isn't answering");

  const TimePoint start = svc_ ? svc_->time.steady() : TimePoint{};
  auto res = limited(client_, kBinaryMax).Do(ctx, binaryPost(base + modelPath(model) + "/infer", modelRequest(meta, input)));
  if (!res) return fail(std::move(res.error()));
  if (res->status != 200) return fail("{}: {} {}", model, statusLine(*res), quoteBody(*res));
  auto outputs = parseInferOutputs(res->body, res->header("Inference-Header-Content-Length"));
  // Reached only by answers with status 200, so an error is booked here when such an answer can't
  // be read. Failed connections and other statuses return earlier, unbooked.
  noteExtra(!outputs, svc_ ? msSince(start, svc_->time.steady()) : 0);
  return outputs;
}

// The function captures `this`, so it must not be kept longer than the detector.
inferFn LocalDetector::inferer() {
  return [this](const Ctx& ctx, const std::vector<float>& tensor) { return infer(ctx, tensor); };
}

Result<timedDetections> LocalDetector::DetectTimed(const Ctx& ctx, bgrImg* img, const std::vector<Zone>& privacy,
                                                   int tiles) {
  return detectTimed(ctx, inferer(), img, privacy, tiles);
}

Result<timedDetections> LocalDetector::detectParts(const Ctx& ctx, const bgrImg& img,
                                                   const std::vector<pixelRect>& tiles, double relax) {
  // The namespace is needed: the member of the same name hides the free function.
  return wv::detectParts(ctx, inferer(), img, tiles, relax);
}

// ---- Routes ----

void hLocalStatus(LocalDetector& det, Response& res) { writeJSONText(res, 200, det.statusJSON()); }

namespace {

struct testBody {
  std::string url;
  static constexpr auto jsonFields() { return json::fields(json::field("url", &testBody::url)); }
};

// Failures also go out with status 200; the page tells them from successes by `ok`.
struct testFailed {
  bool ok = false;
  std::string error;
  static constexpr auto jsonFields() {
    return json::fields(json::field("ok", &testFailed::ok), json::field("error", &testFailed::error));
  }
};

struct testPassed {
  bool ok = true;
  std::string url;
  int64_t ms = 0;
  json::Raw status;
  static constexpr auto jsonFields() {
    return json::fields(json::field("ok", &testPassed::ok), json::field("url", &testPassed::url),
                        json::field("ms", &testPassed::ms), json::field("status", &testPassed::status));
  }
};

}  // namespace

// Tests a given address or, without one, searches the candidates, then runs one real detection.
// Success leaves the address in use. The single 20 s context covers search and detection together.
void hLocalTest(LocalDetector& det, const std::function<void()>& resync, Request& req, Response& res) {
  testBody body;
  // A missing or unreadable body leaves the URL empty, which means the automatic search.
  if (auto text = req.readBody(64u << 10); text) (void)json::decodeFirst(*text, body);
  const Ctx ctx = withTimeout(req.ctx(), 20s);
  auto failed = [&](std::string text) { writeJSON(res, 200, testFailed{false, std::move(text)}); };

  std::string addr = trimAddress(body.url);
  if (!addr.empty()) {
    // Only the recogniser's own protocol: the client would refuse anything else less clearly.
    if (!addr.starts_with("http://") && !addr.starts_with("https://"))
      return failed("the address must begin with http:// or https://");
    // Probed before it is put in use, so an address without the expected model never reaches other
    // tasks.
    if (auto st = det.probe(ctx, addr); !st) return failed(st.error().message());
  } else {
    if (auto st = det.Refresh(ctx); !st) return failed("No object recogniser answered: " + st.error().message());
    addr = det.address();
  }

  // DetectTimed works with the address in use, so the tested one has to be put in place first.
  const std::string before = det.useAddress(addr);
  // A plain mid-grey picture with three bytes a pixel, 292032 in all. What is found in it doesn't
  // matter, only that the whole path runs.
  bgrImg grey{416, 234, std::vector<uint8_t>(416u * 234 * 3, 128)};
  const auto start = std::chrono::steady_clock::now();
  auto got = det.DetectTimed(ctx, &grey, {}, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!got) {
    // Undoes the change, and also the clearing that infer does after a failed call. After a
    // search, `before` is normally the address that search has just found.
    det.useAddress(before);
    return failed(got.error().message());
  }
  // An empty std::function throws when called, hence the test.
  if (resync) resync();
  // The status is already JSON text and goes in raw, as an object rather than a quoted string.
  // Taken after the detection, it includes that call's statistics.
  writeJSON(res, 200,
            testPassed{true, addr, std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                       json::Raw{det.statusJSON()}});
}

}  // namespace wv
