/*
 * Runs the detectors chosen for a camera on one event picture and turns their answers into
 * reports. detectObjects takes the settings and the camera, derives a time-limited context, then
 * tries the detector choice and after it the plate reader, one after the other on the calling
 * thread. detectHTTP and readPlate each build a multipart request, post it and decode the reply
 * into the small structs below, whose jsonFields tie JSON names to members. Results leave through
 * the callbacks in DetectorServices, and a callback that is not set skips its step.
 */
#include "recognition/detectors.h"

#include <chrono>
#include <optional>

#include "base/httpclient.h"
#include "base/json.h"
#include "base/log.h"
#include "base/multipart.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/settings.h"
#include "core/util.h"

namespace wv {

namespace {

// All the work on one event's picture ends within this time.
constexpr auto kDetectWithin = std::chrono::seconds(60);
// A plate reader's reply is read this far; the rest is dropped.
constexpr std::size_t kPlateReplyMax = 1u << 20;
// The trained recogniser's answers below this are not reported.
constexpr double kLearnedMinConfidence = 0.6;

// Lets a path that starts with a slash be appended without doubling it: "base//" becomes "base".
// Text made of slashes alone becomes empty.
std::string detNoTrailingSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Changes ASCII letters alone, whatever the locale; digits, dashes and the bytes of multi-byte
// characters stay as they are.
std::string detUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The detection service's reply.
struct detPrediction {
  std::string Label;
  double Confidence = 0;
  // Two opposite corners in pixels of the picture sent; detectHTTP turns them into position and
  // size as fractions.
  double XMin = 0, YMin = 0, XMax = 0, YMax = 0;

  static constexpr auto jsonFields() {
    using R = detPrediction;
    return json::fields(json::field("label", &R::Label), json::field("confidence", &R::Confidence),
                        json::field("x_min", &R::XMin), json::field("y_min", &R::YMin),
                        json::field("x_max", &R::XMax), json::field("y_max", &R::YMax));
  }
};

struct detReply {
  bool Success = false;
  std::vector<detPrediction> Predictions;

  static constexpr auto jsonFields() {
    using R = detReply;
    return json::fields(json::field("success", &R::Success), json::field("predictions", &R::Predictions));
  }
};

// The Plate Recognizer cloud's reply.
struct cloudPlate {
  std::string Plate;
  double Score = 0;

  static constexpr auto jsonFields() {
    using R = cloudPlate;
    return json::fields(json::field("plate", &R::Plate), json::field("score", &R::Score));
  }
};

struct cloudPlateReply {
  std::vector<cloudPlate> Results;

  static constexpr auto jsonFields() { return json::fields(json::field("results", &cloudPlateReply::Results)); }
};

// CodeProject.AI's plate reader's reply.
struct cpPlate {
  std::string Plate;
  // Stands in for the plate when Plate is empty, and may then carry a "Plate: " prefix that
  // readPlate removes.
  std::string Label;
  double Confidence = 0;

  static constexpr auto jsonFields() {
    using R = cpPlate;
    return json::fields(json::field("plate", &R::Plate), json::field("label", &R::Label),
                        json::field("confidence", &R::Confidence));
  }
};

struct cpPlateReply {
  std::vector<cpPlate> Predictions;

  static constexpr auto jsonFields() { return json::fields(json::field("predictions", &cpPlateReply::Predictions)); }
};

// The process-wide client of both services: no time limit of its own, the caller's context bounds it.
const HttpClient& detClient() {
  // Built once, on the first call; C++ makes that initialisation safe when several threads arrive
  // together. Being const, it can be shared by jobs, and a caller that needs other limits works on
  // a copy.
  static const HttpClient client = [] {
    HttpClient c;
    c.timeout = std::chrono::milliseconds(0);
    return c;
  }();
  return client;
}

}  // namespace

std::pair<double, double> imageSize(std::string_view jpeg) {
  auto cfg = jpegConfig(jpeg);
  if (!cfg) return {0, 0};
  return {static_cast<double>(cfg->width), static_cast<double>(cfg->height)};
}

Result<std::vector<pred>> detectHTTP(const Ctx& ctx, const HttpClient& client, std::string_view kind,
                                     std::string_view base, std::string_view jpeg, double minScore) {
  (void)kind;  // both kinds of service take the same request
  MultipartForm form;
  form.file("image", "frame.jpg", "image/jpeg", jpeg);
  form.field("min_confidence", json::encode(minScore));
  std::string url = detNoTrailingSlash(base);
  // A base that already contains "/v1/" is taken as the full endpoint; any other gets the
  // detection path added, so "base/" becomes "base/v1/vision/detection".
  if (url.find("/v1/") == std::string::npos) url += "/v1/vision/detection";

  auto res = client.Post(ctx, url, form.contentType(), form.finish());
  if (!res) return fail(std::move(res.error()));
  detReply reply;
  if (auto st = json::decode(res->body, reply); !st) return fail(std::move(st.error()));

  const auto [w, h] = imageSize(jpeg);
  std::vector<pred> out;
  out.reserve(reply.Predictions.size());
  for (const detPrediction& p : reply.Predictions) {
    pred d{.Label = p.Label, .Score = p.Confidence};
    // Pixel corners become x, y, width and height as fractions. In a 640 by 480 picture, corners
    // (64, 48) and (192, 240) give 0.1, 0.1, 0.2, 0.4. With an unknown size the box stays empty,
    // which avoids dividing by zero, and the prediction is still returned.
    if (w > 0 && h > 0)
      d.Box = {p.XMin / w, p.YMin / h, (p.XMax - p.XMin) / w, (p.YMax - p.YMin) / h};
    out.push_back(std::move(d));
  }
  return out;
}

Result<plateReply> readPlate(const Ctx& ctx, const HttpClient& client, std::string_view jpeg, std::string_view kind,
                             std::string_view address, std::string_view token, std::string_view region) {
  const bool cloud = kind == "platerecognizer";
  MultipartForm form;
  // The form field that carries the picture is named differently by the two services; a kind that
  // is neither uses "upload".
  form.file(kind == "codeproject" ? "image" : "upload", "frame.jpg", "image/jpeg", jpeg);
  if (cloud && !region.empty()) form.field("regions", region);

  std::string url(address);
  // The default address applies to the cloud kind alone. For "codeproject" the path is added
  // unless the address already has one with "/v1/"; in the remaining cases the address is used as
  // given.
  if (cloud && address.empty()) url = std::string(kPlateRecognizerURL);
  else if (kind == "codeproject" && address.find("/v1/") == std::string_view::npos)
    url = detNoTrailingSlash(address) + "/v1/vision/alpr";

  HttpRequest req{.method = "POST", .url = std::move(url)};
  req.headers.emplace_back("Content-Type", form.contentType());
  if (!token.empty()) req.headers.emplace_back("Authorization", "Token " + std::string(token));
  req.body = form.finish();
  // The limits are set on a copy because the client passed in is const and may be shared with
  // other requests. A reply cut at the limit is handed on as a success, and if it no longer
  // decodes it ends as an empty read.
  HttpClient limited = client;
  limited.maxBody = kPlateReplyMax;
  limited.truncateBody = true;
  auto res = limited.Do(ctx, req);
  if (!res) return fail(std::move(res.error()));

  if (cloud) {
    cloudPlateReply reply;
    // The empty check must come before front(), which is undefined on an empty vector. The first
    // result is the one used; later ones are ignored.
    if (!json::decode(res->body, reply) || reply.Results.empty()) return plateReply{};
    return plateReply{detUpper(reply.Results.front().Plate), reply.Results.front().Score};
  }
  cpPlateReply reply;
  if (!json::decode(res->body, reply) || reply.Predictions.empty()) return plateReply{};
  const cpPlate& first = reply.Predictions.front();
  std::string text = first.Plate;
  // Without a plate member the text comes from the label: "Plate: ab12" loses its prefix and is
  // returned as "AB12". A label without the prefix is used whole.
  if (text.empty()) {
    text = first.Label;
    constexpr std::string_view prefix = "Plate: ";
    if (text.size() >= prefix.size() && text.starts_with(prefix)) text.erase(0, prefix.size());
  }
  return plateReply{detUpper(std::move(text)), first.Confidence};
}

void detectObjects(const DetectorServices& svc, const Ctx& parent, int64_t id, const std::string& camera,
                   const std::string& jpeg) {
  const Ctx ctx = withTimeout(parent, kDetectWithin);
  // These shared pointers are held until the end of the job, so the references taken from them
  // below stay valid even if the settings or the camera are replaced meanwhile.
  std::shared_ptr<const Settings> settings = svc.settings ? svc.settings() : nullptr;
  std::shared_ptr<const Camera> cam = svc.camera ? svc.camera(camera) : nullptr;
  if (!settings || !cam) {
    ctx.cancel();
    return;
  }
  const Settings& s = *settings;
  const HttpClient& client = svc.http ? *svc.http : detClient();
  const std::string& choice = cam->Detect.Detector;
  auto report = [&](EventIn in) {
    if (svc.trigger) svc.trigger(std::move(in));
  };

  // With cropped animations the recogniser looks at the event's clip instead, while the animation is cut.
  if ((choice.empty() || choice == "none" || choice == "local") && svc.detectLocalSnapshot && svc.localAvailable &&
      svc.localAvailable() && !(svc.gifCropOn && svc.gifCropOn(s)))
    svc.detectLocalSnapshot(ctx, id, *cam, jpeg);

  if (choice == "http" && s.Detector.Kind != "none" && !s.Detector.URL.empty()) {
    auto found = detectHTTP(ctx, client, s.Detector.Kind, s.Detector.URL, jpeg, s.Detector.MinScore);
    if (!found) {
      logf("detector: {}", found.error());
    } else {
      for (pred& p : *found) {
        // detectHTTP does not filter what the service returns, so the minimum is applied here
        // again; a score equal to it passes.
        if (p.Score < s.Detector.MinScore) continue;
        EventIn in{.Camera = camera, .Kind = "object", .Label = std::move(p.Label), .Score = p.Score, .Source = "detector"};
        // Without a box the report's Box is left untouched rather than set to an empty list.
        if (!p.Box.empty()) in.Box = std::move(p.Box);
        report(std::move(in));
      }
    }
  }

  if (choice == "learned" && svc.predict) {
    auto guess = svc.predict(camera, jpeg);
    // These labels are verdicts on the event, not kinds of object, so they are not reported as a
    // sighting. A confidence of exactly 0.6 is enough.
    if (guess && guess->Confidence >= kLearnedMinConfidence && guess->Label != "false alarm" &&
        !guess->Label.starts_with("junk:") && guess->Label != "real") {
      EventIn in{.Camera = camera, .Kind = "object", .Label = guess->Label, .Score = guess->Confidence, .Source = "learned"};
      in.Data["learned"] = guess->Record;
      report(std::move(in));
    }
  }

  // Independent of the detector choice: a camera set to "none" can still have its plates read.
  if (cam->Detect.ALPR && s.ALPR.Kind != "none") {
    auto plate = readPlate(ctx, client, jpeg, s.ALPR.Kind, s.ALPR.URL, s.ALPR.Token, s.ALPR.Region);
    if (plate && !plate->Text.empty()) {
      // The order is row, report, open event: the text is handed to storage before the trigger
      // runs, and the open event is given it afterwards.
      if (svc.storeSubLabel) svc.storeSubLabel(id, plate->Text);
      EventIn in{.Camera = camera, .Kind = "object", .Label = "vehicle", .Score = plate->Score, .Source = "alpr"};
      // The member holds raw JSON, so the text is encoded first, which adds the quotes and any
      // escapes it needs.
      in.Data["plate"] = json::Raw{json::encode(plate->Text)};
      report(std::move(in));
      if (svc.setSubLabel) svc.setSubLabel(id, plate->Text);
    }
  }
  ctx.cancel();
}

}  // namespace wv
