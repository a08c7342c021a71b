#include "streams/camera_routes.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/random.h"
#include "base/text.h"
#include "base/waithook.h"
#include "core/brands.h"
#include "core/camera.h"
#include "core/links.h"
#include "core/registry.h"
#include "core/secrets.h"
#include "core/users.h"
#include "net/api.h"
#include "core/router.h"
#include "net/url.h"
#include "store/db.h"
#include "streams/onvif.h"
#include "streams/reolink.h"
#include "streams/services.h"
#include "streams/streams.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr Duration kTestLimit = 40s;
// The delayed switch-off talks to the camera under a limit of its own: it outlives the request. When
// the application stops first, it switches off at once within the time a stop gives its tasks.
constexpr Duration kSwitchOffLimit = 10s;
constexpr Duration kSwitchOffAtStop = 3s;
// A camera document with its zones and areas; the editor never sends more than a few KiB.
constexpr std::size_t kCameraBody = 256 << 10;

constexpr std::string_view kHevcNote =
    "This camera sends H.265. Chrome, Edge and Safari play it; on other browsers turn on 'Make live view "
    "compatible' (uses some CPU only while watching).";

bool isReolink(const Camera& cam) { return cam.Brand.starts_with("reolink"); }

template <class T>
json::Raw raw(const T& v) {
  return json::Raw{json::encode(v)};
}

// ---- Report values --------------------------------------------------------------------------------

struct ProfileView {
  std::string Token, Name;
  int Width = 0, Height = 0;
  std::string Encoding;

  static constexpr auto jsonFields() {
    using R = ProfileView;
    return json::fields(json::field("Token", &R::Token), json::field("Name", &R::Name),
                        json::field("Width", &R::Width), json::field("Height", &R::Height),
                        json::field("Encoding", &R::Encoding));
  }
};

struct StateView {
  bool Motion = false;
  std::map<std::string, bool> AI;
  bool Visitor = false;

  static constexpr auto jsonFields() {
    using R = StateView;
    return json::fields(json::field("Motion", &R::Motion), json::field("AI", &R::AI),
                        json::field("Visitor", &R::Visitor));
  }
};

// ---- Request bodies -------------------------------------------------------------------------------

struct PTZBody {
  std::string Dir;
  double Speed = 0;
  std::string Preset;

  static constexpr auto jsonFields() {
    return json::fields(json::field("dir", &PTZBody::Dir), json::field("speed", &PTZBody::Speed),
                        json::field("preset", &PTZBody::Preset));
  }
};

struct FeatureBody {
  std::string Feature;
  bool On = false;
  int Seconds = 0;

  static constexpr auto jsonFields() {
    return json::fields(json::field("feature", &FeatureBody::Feature), json::field("on", &FeatureBody::On),
                        json::field("seconds", &FeatureBody::Seconds));
  }
};

// What a saved body says about the two parts a PUT otherwise takes over from the stored camera: a
// null or missing list or object reads as not sent.
struct SentServer {
  std::optional<std::vector<int>> Ignore;
  static constexpr auto jsonFields() { return json::fields(json::field("ignore", &SentServer::Ignore)); }
};
struct SentDetect {
  SentServer Server;
  static constexpr auto jsonFields() { return json::fields(json::field("server", &SentDetect::Server)); }
};
struct SentParts {
  SentDetect Detect;
  std::optional<json::Raw> Visits;
  static constexpr auto jsonFields() {
    return json::fields(json::field("detect", &SentParts::Detect), json::field("visits", &SentParts::Visits));
  }
};

// ---- The camera test's temporary streams ----------------------------------------------------------

// The streams one test publishes, removed again when it ends. Publishing and removing run under the
// engine client's own limit, not the test's, so the removal goes out even when the test ran out of
// time; a name whose publishing failed is removed too, in case the engine took it after all.
class TestStreams {
 public:
  explicit TestStreams(StreamManager& s) : s_(s) {}
  ~TestStreams() {
    for (const std::string& n : names_) (void)s_.apiDo("DELETE", "/api/streams?src=" + escapeQuery(n));
  }
  TestStreams(const TestStreams&) = delete;
  TestStreams& operator=(const TestStreams&) = delete;

  // "_test_" and six random hexadecimal digits, a name no camera's stream has (nor its "_sub").
  std::string freshName() const {
    for (;;) {
      std::string n = "_test_" + randID(3);
      if (!s_.owner(n) && !s_.owner(n + "_sub")) return n;
    }
  }

  Status publish(const std::string& name, const std::string& link) {
    names_.push_back(name);
    return s_.apiDo("PUT", "/api/streams?name=" + escapeQuery(name) + "&src=" + escapeQuery(link));
  }

 private:
  StreamManager& s_;
  std::vector<std::string> names_;
};

// The published stream probed: its description, or the failure to publish or open it.
Result<nlohmann::ordered_json> probeAs(StreamManager& streams, const Ctx& ctx, TestStreams& tmp,
                                       const std::string& name, const std::string& link) {
  if (auto st = tmp.publish(name, link); !st) return fail(st.error());
  return streams.Probe(ctx, name);
}

// ---- Probe reading --------------------------------------------------------------------------------

// A value as plain text: a text as it is, anything else as compact JSON.
std::string plainText(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A JSON number cut to an integer; 0 when absent, not a number or out of range.
int truncated(const nlohmann::ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  double d = std::trunc(it->get<double>());
  if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())) return 0;
  return static_cast<int>(d);
}

// The elements of member key of v when it is an object whose key is a list; none otherwise.
const nlohmann::ordered_json* listOf(const nlohmann::ordered_json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? &*it : nullptr;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// A failure and its kind, for the editor.
Status failAs(std::string* reason, std::string_view kind, Error e) {
  if (reason) *reason = kind;
  return fail(std::move(e));
}

// ---- The switch-off wait ---------------------------------------------------------------------------

ReplaceableWait waitToSwitchOff;

}  // namespace

void setFeatureOffWait(std::function<bool(const Ctx&, Duration)> wait) {
  waitToSwitchOff.set(std::move(wait));
}

std::vector<std::string> summarizeProbe(const nlohmann::ordered_json& probe) {
  std::vector<std::string> out;
  const auto* producers = listOf(probe, "producers");
  if (!producers) return out;
  for (const auto& p : *producers) {
    const auto* medias = listOf(p, "medias");
    if (!medias) continue;
    for (const auto& m : *medias) out.push_back(plainText(m));
  }
  return out;
}

ProbeCodec codecOf(const nlohmann::ordered_json& probe) {
  const auto* producers = listOf(probe, "producers");
  if (!producers) return {};
  for (const auto& p : *producers) {
    if (const auto* receivers = listOf(p, "receivers")) {
      for (const auto& r : *receivers) {
        if (!r.is_object()) continue;
        auto codec = r.find("codec");
        if (codec == r.end() || !codec->is_object()) continue;
        auto name = codec->find("codec_name");
        if (name == codec->end() || !name->is_string()) continue;
        std::string n = name->get<std::string>();
        if (!n.empty() && containsAny(lowerASCII(n), {"264", "265", "hevc", "jpeg"}))
          return {n, truncated(*codec, "width"), truncated(*codec, "height")};
      }
    }
    if (const auto* medias = listOf(p, "medias")) {
      for (const auto& m : *medias) {
        std::string text = upperASCII(plainText(m));
        if (!text.starts_with("VIDEO")) continue;
        for (std::string_view c : {"H265", "H264", "JPEG"})
          if (text.find(c) != std::string::npos) return {std::string(c), 0, 0};
      }
    }
  }
  return {};
}

std::string testFailureReason(std::string_view error) {
  const std::string t = lowerASCII(error);
  // The engine's and the camera clients' words: go2rtc's RTSP client ("wrong user/pass", "user/pass not
  // provided"), the ONVIF client, HTTP statuses; the network's ("dial tcp ...: connect: connection
  // refused", "i/o timeout") and libcurl's ("Failed to connect", "Could not resolve host").
  // Network failures first: a camera's port can hold the digits of a status code.
  if (containsAny(t, {"connection refused", "no route to host", "network is unreachable", "host is unreachable",
                      "i/o timeout", "timed out", "timeout", "deadline exceeded", "couldn't connect",
                      "could not connect", "failed to connect", "could not resolve", "no such host",
                      "connection reset"}))
    return "unreachable";
  if (containsAny(t, {"user/pass", "wrong username or password", "unauthorized", "not authorized", ": 401", " 401 "}))
    return "login";
  if (containsAny(t, {"main stream link", "sub stream link", "unsupported scheme", "source not supported",
                      "/api/streams: 400", "wrong response on describe", ": 404", " 404 ", "unsupported",
                      "invalid data", "not a stream", "codecs not matched"}))
    return "notStream";
  return {};
}

Status TestCamera(StreamsServices& svc, const Ctx& ctx, Camera& cam, TestReport& report, std::string* reason) {
  StreamManager& streams = *svc.peers.streams();
  // ONVIF for brand "onvif", and for a brand whose cameras speak it when there is no link yet.
  bool askOnvif = cam.Brand == "onvif";
  if (!askOnvif && cam.MainURL.empty() && !cam.Host.empty()) {
    const Brand* b = brandByID(cam.Brand);
    askOnvif = b && b->Events == "onvif";
  }
  if (askOnvif) {
    Onvif cli = onvifFor(cam);
    auto found = cli.AutoStreams(ctx);
    if (found) {
      if (cam.Brand == "onvif" || cam.MainURL.empty()) {
        cam.MainURL = found->main;
        cam.SubURL = found->sub;
      }
      std::vector<ProfileView> profiles;
      for (const auto& p : found->profiles) profiles.push_back({p.Token, p.Name, p.Width, p.Height, p.Encoding});
      report["profiles"] = raw(profiles);
      if (auto info = cli.DeviceInfo(ctx)) {
        report["device"] = raw(*info);
        auto model = info->find("model");
        cam.Model = model != info->end() ? model->second : std::string();
      }
      if (auto ptz = cli.services.find("ptz"); ptz != cli.services.end() && !ptz->second.empty()) cam.PTZ = true;
    } else if (cam.Brand == "onvif") {
      return failAs(reason, testFailureReason(found.error().message()),
                    errorf("ONVIF: {}", found.error().message()));
    }
  }

  BuildCameraURLs(cam, false);

  if (isReolink(cam) && !cam.Host.empty()) {
    auto cli = reolinkFor(cam);
    if (auto info = cli->Info(ctx); !info) {
      report["apiError"] = raw(info.error().message());
    } else {
      report["device"] = raw(*info);
      std::string model;
      if (auto m = info->find("model"); m != info->end() && json::decode(m->second.text, model)) {
        cam.Model = model;
        cam.Features.Doorbell = containsAny(lowerASCII(model), {"doorbell", "d340", "d500"});
      }
      cam.Features.Siren = true;
      cam.Features.Spotlight = true;
    }
    if (auto st = cli->State(ctx)) report["aiState"] = raw(StateView{st->Motion, st->AI, st->Visitor});
  }

  if (cam.MainURL.empty()) return fail("no stream link — pick a brand or paste the link");
  if (auto st = checkCameraURLs(cam); !st) return failAs(reason, "notStream", st.error());

  // Without the engine nothing can be opened: that, not the camera, is what the owner has to mend.
  if (streams.missing())
    return failAs(reason, "engine", Error("couldn't open the main stream: the stream engine (go2rtc) is missing"));
  TestStreams tmp(streams);
  const std::string name = tmp.freshName();
  auto main = probeAs(streams, ctx, tmp, name, cam.MainURL);
  if (!main) {
    Error e = errorf("couldn't open the main stream: {}", main.error().message());
    if (!streams.ping())
      return failAs(reason, "engine",
                    errorf("couldn't open the main stream: the stream engine (go2rtc) is not answering ({})",
                           main.error().message()));
    return failAs(reason, testFailureReason(main.error().message()), std::move(e));
  }
  report["main"] = raw(summarizeProbe(*main));
  if (ProbeCodec c = codecOf(*main); !c.codec.empty()) {
    cam.Features.Codec = c.codec;
    cam.Features.Width = c.width;
    cam.Features.Height = c.height;
    if (containsAny(upperASCII(c.codec), {"265", "HEVC"})) report["hevcNote"] = raw(kHevcNote);
  }

  if (!cam.SubURL.empty()) {
    auto sub = probeAs(streams, ctx, tmp, name + "_sub", cam.SubURL);
    if (!sub) {
      report["subError"] = raw(sub.error().message());
    } else {
      report["sub"] = raw(summarizeProbe(*sub));
      if (ProbeCodec c = codecOf(*sub); !c.codec.empty()) {
        cam.Features.SubCodec = c.codec;
        cam.Features.SubWidth = c.width;
        cam.Features.SubHeight = c.height;
      }
    }
  }

  if (auto jpeg = streams.Frame(ctx, name)) {
    report["snapshot"] = raw("data:image/jpeg;base64," + base64Encode(*jpeg));
  }
  return {};
}

// ---- Handlers -------------------------------------------------------------------------------------

namespace {

// The camera named by the route's {id} when the caller may see it; otherwise answers 404 itself.
std::shared_ptr<const Camera> camForUser(Registry& reg, Route& r) {
  std::shared_ptr<const Camera> cam = reg.Camera(r.param("id"));
  if (!cam || !userCanSee(userOf(r), cam->ID)) {
    writeErr(r.res, 404, "camera not found");
    return nullptr;
  }
  return cam;
}

}  // namespace

void hSnapshot(StreamsServices& svc, Route& r) {
  auto cam = camForUser(svc.reg, r);
  if (!cam) return;
  auto jpeg = svc.peers.snapshot(r.req.ctx(), *cam, intOrZero(r.req.queryValue("w")));
  if (!jpeg) return writeErr(r.res, 502, jpeg.error());
  r.res.headers().set("Content-Type", "image/jpeg");
  r.res.headers().set("Cache-Control", "no-store");
  r.res.write(*jpeg);
}

void hPTZ(StreamsServices& svc, Route& r) {
  auto cam = camForUser(svc.reg, r);
  if (!cam) return;
  PTZBody b;
  (void)readJSON(r.req, b);  // a body that does not decode leaves the zero values
  Status st = !b.Preset.empty() ? svc.peers.ptzPreset(r.req.ctx(), *cam, b.Preset)
                                : svc.peers.ptzMove(r.req.ctx(), *cam, b.Dir, b.Speed);
  if (!st) return writeErr(r.res, 400, st.error());
  writeOK(r.res);
}

void hPresets(StreamsServices& svc, Route& r) {
  auto cam = camForUser(svc.reg, r);
  if (!cam) return;
  if (isReolink(*cam)) {
    auto list = reolinkFor(*cam)->Presets(r.req.ctx());
    if (!list) return writeErr(r.res, 400, list.error());
    return writeJSON(r.res, 200, *list);
  }
  Onvif cli = onvifFor(*cam);
  auto list = cli.PTZPresets(r.req.ctx());
  if (!list) return writeErr(r.res, 400, list.error());
  writeJSON(r.res, 200, *list);
}

void hFeature(StreamsServices& svc, Route& r) {
  auto cam = camForUser(svc.reg, r);
  if (!cam) return;
  FeatureBody b;
  (void)readJSON(r.req, b);  // a body that does not decode leaves the zero values
  if (auto st = svc.peers.cameraFeature(r.req.ctx(), *cam, b.Feature, b.On); !st)
    return writeErr(r.res, 400, st.error());
  if (b.On && b.Seconds > 0) {
    // The switch-off outlives the request and ends with the application. A stop during the wait
    // switches off at once rather than leave a siren sounding.
    svc.tasks.spawn([&svc, cam, feature = std::move(b.Feature), d = Duration(std::chrono::seconds(b.Seconds))](
                          const Ctx& ctx) {
      const Duration limit = waitToSwitchOff(ctx, d) ? kSwitchOffLimit : kSwitchOffAtStop;
      (void)svc.peers.cameraFeature(withTimeout(Ctx(), limit), *cam, feature, false);
    });
  }
  writeOK(r.res);
}

void hCameraTest(StreamsServices& svc, Route& r) {
  Camera cam;
  if (auto st = readJSON(r.req, cam); !st) return writeErr(r.res, 400, st.error());
  std::shared_ptr<const Camera> stored = cam.ID.empty() ? nullptr : svc.reg.Camera(cam.ID);
  if (stored) keepCameraSecrets(cam, stored.get());

  TestReport report;
  std::string reason;
  Status st = TestCamera(svc, withTimeout(r.req.ctx(), kTestLimit), cam, report, &reason);
  json::Raw shown = raw(stored ? cameraForEditor(cam) : cam);
  TestReport reply;
  if (!st) {
    reply = {{"ok", json::Raw{"false"}},
             {"error", raw(st.error().message())},
             {"camera", std::move(shown)},
             {"info", raw(report)}};
    // The kind of failure, so the editor can say what to do: mend the engine, check the address or
    // the login, or add a camera that is down for now anyway.
    if (!reason.empty()) reply["reason"] = raw(reason);
    if (reason == "engine") {
      StreamManager& streams = *svc.peers.streams();
      reply["fix"] = raw(streams.missing()
                             ? streams.missingFix()
                             : std::string("Wardvale keeps restarting the stream engine; its lines in the server's "
                                           "log tell why it stopped."));
    }
  } else {
    reply = std::move(report);
    reply["ok"] = json::Raw{"true"};
    reply["camera"] = std::move(shown);
  }
  writeJSON(r.res, 200, reply);
}

void hCameraSave(StreamsServices& svc, Route& r) {
  std::string body;
  Camera cam;
  SentParts sent;
  Status decoded = readJSONBody(r.req, body);
  if (decoded) decoded = json::decodeFirst(body, cam);
  if (!decoded) return writeErr(r.res, 400, decoded.error());
  (void)json::decodeFirst(body, sent);
  if (cam.Name.empty()) return writeErr(r.res, 400, "give the camera a name");

  Registry& reg = svc.reg;
  // From the read of the stored record to the store; new cameras take their id and their save in one
  // step, so two saves of one name get two ids.
  const Registry::CameraWrite held = reg.writeCamera();
  if (std::string_view id = r.param("id"); !id.empty()) {
    auto stored = reg.Camera(id);
    if (!stored) return writeErr(r.res, 404, "not found");
    cam.ID = stored->ID;
    keepCameraSecrets(cam, stored.get());
    if (!sent.Detect.Server.Ignore) cam.Detect.Server.Ignore = stored->Detect.Server.Ignore;
    if (!sent.Visits) cam.Visits = stored->Visits;
  } else {
    cam.ID = newCameraID(cam.Name, [&](const CameraID& c) { return reg.Camera(c.str()) != nullptr; }).str();
    cam.Order = static_cast<int>(reg.Cameras().size());
    cam.Enabled = true;
    if (cam.Record.Mode.empty()) cam.Record.Mode = "events";
  }

  if (cam.MainURL.empty()) BuildCameraURLs(cam, false);
  if (cam.MainURL.empty()) return writeErr(r.res, 400, "the camera needs a stream link");
  if (auto st = checkCameraURLs(cam); !st) return writeErr(r.res, 400, st.error());
  if (auto st = checkCameraZones(cam); !st) return writeErr(r.res, 400, st.error());
  for (Zone& z : cam.Zones)
    if (z.ID.empty()) z.ID = randID(4);
  if (auto st = reg.SaveCamera(held, cam); !st) return writeErr(r.res, 500, st.error());

  svc.db.Activity("info", "camera", "Saved camera " + cam.Name);
  auto saved = reg.Camera(cam.ID);
  writeJSON(r.res, 200, cameraForEditor(saved ? *saved : cam));
}

void routesCameraAPI(Router& r, StreamsServices& svc) {
  auto h = [&svc](void (*handler)(StreamsServices&, Route&)) {
    return [&svc, handler](Route& rt) { handler(svc, rt); };
  };
  // Everything that talks to a camera or the engine may take seconds: those answers hold no handler
  // slot.
  r.route("GET /api/cameras/{id}/snapshot.jpg", "user", h(hSnapshot), {.longLived = true});
  r.route("POST /api/cameras/{id}/ptz", "user", h(hPTZ), {.bodyLimit = kSmallBody, .longLived = true});
  r.route("GET /api/cameras/{id}/presets", "user", h(hPresets), {.longLived = true});
  r.route("POST /api/cameras/{id}/feature", "user", h(hFeature), {.bodyLimit = kSmallBody, .longLived = true});
  r.route("POST /api/cameras/test", "admin", h(hCameraTest), {.bodyLimit = kCameraBody, .longLived = true});
  r.route("POST /api/cameras", "admin", h(hCameraSave), {.bodyLimit = kCameraBody});
  r.route("PUT /api/cameras/{id}", "admin", h(hCameraSave), {.bodyLimit = kCameraBody});
}

}  // namespace wv
