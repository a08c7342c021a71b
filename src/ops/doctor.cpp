// The AI doctor: the question about repeated problems, the diagnosis stored on them, and the few safe
// changes it may make.
#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "core/brands.h"
#include "core/camera.h"
#include "core/registry.h"
#include "core/settings.h"
#include "net/url.h"
#include "ops/repair.h"
#include "store/db.h"

namespace wv {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kDoctorSystem = "You are a careful video-systems engineer. Reply with JSON only.";

// What the answer must look like: the six action shapes with the values they may take.
constexpr std::string_view kDoctorTemplate =
    "{\n"
    " \"summary\": \"one or two plain-English sentences: what is wrong and what you'll change\",\n"
    " \"actions\": [\n"
    "  {\"type\": \"camera\", \"camera\": \"<camera id>\", \"changes\": {\"live\": {\"quality\": \"auto|sub|main\", "
    "\"mode\": \"auto|mse|webrtc|hls|mjpeg\", \"transcode\": \"|h264\"}}, \"why\": \"...\"},\n"
    "  {\"type\": \"camera\", \"camera\": \"<camera id>\", \"changes\": {\"record\": {\"audio\": \"copy|aac|off\", "
    "\"stream\": \"main|sub\", \"eventStream\": \"main|sub\"}}, \"why\": \"...\"},\n"
    "  {\"type\": \"camera\", \"camera\": \"<camera id>\", \"changes\": {\"detect\": {\"source\": "
    "\"camera|server|both|off\"}}, \"why\": \"...\"},\n"
    "  {\"type\": \"camera\", \"camera\": \"<camera id>\", \"changes\": {\"brand\": \"reolink|reolink-h265\"}, "
    "\"why\": \"switch the stream link style\"},\n"
    "  {\"type\": \"restart_stream\", \"camera\": \"<camera id>\", \"why\": \"...\"},\n"
    "  {\"type\": \"setting\", \"path\": \"performance.hwaccel|performance.liveDefault|performance.maxFFmpeg\", "
    "\"value\": \"...\", \"why\": \"...\"}\n"
    " ]\n"
    "}\n";

struct doctorRecord {
  std::string Mode, Stream, EventStream, Audio;
  static constexpr auto jsonFields() {
    using R = doctorRecord;
    return json::fields(json::field("mode", &R::Mode), json::field("stream", &R::Stream),
                        json::field("eventStream", &R::EventStream), json::field("audio", &R::Audio));
  }
};

struct doctorDetect {
  std::string Source;
  ServerMotion Server;
  static constexpr auto jsonFields() {
    using R = doctorDetect;
    return json::fields(json::field("source", &R::Source), json::field("server", &R::Server));
  }
};

// One camera as the doctor sees it: nothing that reaches or unlocks it.
struct doctorCamera {
  std::string ID, Name, Brand, Model;
  bool HasSub = false;
  std::string Codec, SubCodec, Size;
  LiveCfg Live;
  doctorRecord Record;
  doctorDetect Detect;
  json::Raw Health;
  static constexpr auto jsonFields() {
    using R = doctorCamera;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("brand", &R::Brand),
                        json::field("model", &R::Model), json::field("hasSub", &R::HasSub),
                        json::field("codec", &R::Codec), json::field("subCodec", &R::SubCodec),
                        json::field("size", &R::Size), json::field("live", &R::Live),
                        json::field("record", &R::Record), json::field("detect", &R::Detect),
                        json::field("health", &R::Health));
  }
};

// What stands in the question for a link and for a camera's address.
constexpr std::string_view kLinkMark = "[link]";
constexpr std::string_view kAddressMark = "[camera address]";

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool linkEnd(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\''; }

// The addresses of every camera: its host and the hosts of its stream links, longest first so that a
// longer one is never left half replaced by a shorter one it starts with.
std::vector<std::string> cameraAddresses(const std::vector<Camera>& cams) {
  std::vector<std::string> out;
  auto add = [&](std::string h) {
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
  };
  for (const Camera& c : cams) {
    add(c.Host);
    for (const std::string* link : {&c.MainURL, &c.SubURL})
      if (auto u = parseURL(*link)) add(u->hostname());
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// The text with every "scheme://..." link, up to the next space or quote, and every camera address
// replaced by a mark: error texts (an ONVIF request that failed, a problem's detail) name the camera's
// link or address, which the AI service is never told.
std::string withoutAddresses(std::string_view text, const std::vector<std::string>& addresses) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", from)) {
    std::size_t start = at;
    while (start > from && schemeChar(text[start - 1])) --start;
    if (start == at) {  // no scheme before it
      out.append(text.substr(from, at + 3 - from));
      from = at + 3;
      continue;
    }
    std::size_t end = at + 3;
    while (end < text.size() && !linkEnd(text[end])) ++end;
    out.append(text.substr(from, start - from)).append(kLinkMark);
    from = end;
  }
  out.append(text.substr(from));
  for (const std::string& a : addresses)
    for (std::size_t at = out.find(a); at != std::string::npos; at = out.find(a, at + kAddressMark.size()))
      out.replace(at, a.size(), kAddressMark);
  return out;
}

// withoutAddresses over every text of a JSON value (keys and values); "null" when it is not JSON.
std::string jsonWithoutAddresses(std::string_view text, const std::vector<std::string>& addresses) {
  auto j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) return "null";
  auto scrub = [&](auto& self, const ojson& v) -> ojson {
    if (v.is_string()) return withoutAddresses(v.get<std::string>(), addresses);
    if (v.is_array()) {
      ojson out = ojson::array();
      for (const auto& e : v) out.push_back(self(self, e));
      return out;
    }
    if (v.is_object()) {
      ojson out = ojson::object();
      for (const auto& [k, e] : v.items()) out[withoutAddresses(k, addresses)] = self(self, e);
      return out;
    }
    return v;
  };
  return scrub(scrub, j).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// JSON text indented one space per level, keys in the order written.
std::string indented(const std::string& compact) {
  auto j = ojson::parse(compact, nullptr, false);
  return j.is_discarded() ? compact : j.dump(1, ' ', false, ojson::error_handler_t::replace);
}

// The values a camera change may take, per group and key: those the question offers.
struct offered {
  std::string_view group, key;
  std::vector<std::string_view> values;
};
const std::vector<offered>& offeredValues() {
  static const std::vector<offered> table = {
      {"live", "quality", {"auto", "sub", "main"}},
      {"live", "mode", {"auto", "mse", "webrtc", "hls", "mjpeg"}},
      {"live", "transcode", {"", "h264"}},
      {"record", "audio", {"copy", "aac", "off"}},
      {"record", "stream", {"main", "sub"}},
      {"record", "eventStream", {"main", "sub"}},
      {"detect", "source", {"camera", "server", "both", "off"}},
  };
  return table;
}

// The change set of a camera action: the offered keys present in `changes`, each with an offered value.
// Nothing when a present key holds anything else, or a present group is not an object (the whole
// action is then skipped).
std::optional<ojson> cameraChanges(const ojson& changes) {
  ojson set = ojson::object();
  for (const offered& o : offeredValues()) {
    auto g = changes.find(o.group);
    if (g == changes.end()) continue;
    if (!g->is_object()) return std::nullopt;  // it would not merge into the camera's group
    auto v = g->find(o.key);
    if (v == g->end()) continue;
    if (!v->is_string()) return std::nullopt;
    const std::string text = v->get<std::string>();
    if (std::find(o.values.begin(), o.values.end(), text) == o.values.end()) return std::nullopt;
    set[std::string(o.group)][std::string(o.key)] = text;
  }
  return set;
}

// "live quality=sub mode=mse, record audio=aac": the change set for the owner.
std::string changesText(const ojson& set) {
  std::vector<std::string> groups;
  for (const auto& [group, keys] : set.items()) {
    std::string g = group;
    for (const auto& [key, value] : keys.items()) g += " " + key + "=" + value.get<std::string>();
    groups.push_back(std::move(g));
  }
  return groups.empty() ? "no change" : fmt::format("{}", fmt::join(groups, ", "));
}

bool oneOfFold(const std::string& v, std::initializer_list<std::string_view> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](std::string_view a) { return equalFoldASCII(v, a); });
}

// A setting action: one of three paths, each value checked; the settings are saved (and the path
// listed) whenever the path is one of them, also when its value was not taken.
std::optional<std::string> applySetting(const RepairServices& s, const AIAction& a) {
  if (a.Path != "performance.hwaccel" && a.Path != "performance.maxFFmpeg" && a.Path != "performance.liveDefault")
    return std::nullopt;
  auto value = ojson::parse(a.Value.text.empty() ? "null" : a.Value.text, nullptr, false);
  const auto held = s.reg->writeSettings();
  Settings st = *s.reg->Settings();
  if (a.Path == "performance.hwaccel") {
    if (value.is_string() &&
        oneOfFold(value.get<std::string>(), {"auto", "none", "vaapi", "qsv", "nvidia", "videotoolbox"}))
      st.Performance.HWAccel = value.get<std::string>();
  } else if (a.Path == "performance.maxFFmpeg") {
    if (value.is_number() && value.get<double>() >= 1 && value.get<double>() <= 4)
      st.Performance.MaxFFmpeg = static_cast<int>(value.get<double>());
  } else if (value.is_string() && oneOfFold(value.get<std::string>(), {"auto", "sub", "main"})) {
    st.Performance.LiveDefault = value.get<std::string>();
  }
  if (auto saved = s.reg->SaveSettings(held, std::move(st)); !saved) logf("ai doctor: {}", saved.error());
  return a.Path;
}

// A camera action: the checked change set and an offered brand switch, written over the camera as
// stored. Nothing when the camera is gone or a change is not one that was offered.
std::optional<std::string> applyCamera(const RepairServices& s, const AIAction& a) {
  auto changes = ojson::parse(a.Changes.text.empty() ? "{}" : a.Changes.text, nullptr, false);
  if (!changes.is_object()) changes = ojson::object();
  auto set = cameraChanges(changes);
  if (!set) return std::nullopt;

  const auto held = s.reg->writeCamera();
  const auto stored = s.reg->Camera(a.Camera);
  if (!stored) return std::nullopt;
  Camera cam = *stored;
  std::string brandNote;
  if (auto b = changes.find("brand"); b != changes.end() && b->is_string()) {
    const std::string brand = b->get<std::string>();
    if ((brand == "reolink" || brand == "reolink-h265") && cam.Brand.starts_with("reolink")) {
      cam.Brand = brand;
      BuildCameraURLs(cam, true);
      brandNote = "brand=" + brand;
    }
  }
  auto j = ojson::parse(json::encode(cam), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const auto& [group, keys] : set->items()) {
    if (!j[group].is_object()) j[group] = ojson::object();
    for (const auto& [key, value] : keys.items()) j[group][key] = value;
  }
  Camera out;
  if (auto st = json::decode(j.dump(), out); !st) return std::nullopt;
  out.ID = cam.ID;
  if (auto saved = s.reg->SaveCamera(held, out); !saved) {
    logf("ai doctor: camera {}: {}", cam.ID, saved.error());
    return std::nullopt;
  }
  std::string text = changesText(*set);
  if (!brandNote.empty()) text = set->empty() ? brandNote : text + ", " + brandNote;
  return out.Name + ": " + text;
}

}  // namespace

std::string cameraSummary(const RepairServices& s) {
  const auto health = s.health ? s.health() : std::map<std::string, json::Raw>{};
  const auto cams = s.reg->Cameras();
  const std::vector<std::string> addresses = cameraAddresses(*cams);
  std::vector<doctorCamera> out;
  for (const Camera& c : *cams) {
    doctorCamera d;
    d.ID = c.ID;
    d.Name = c.Name;
    d.Brand = c.Brand;
    d.Model = c.Model;
    d.HasSub = !c.SubURL.empty();
    d.Codec = c.Features.Codec;
    d.SubCodec = c.Features.SubCodec;
    d.Size = fmt::format("{}x{}", c.Features.Width, c.Features.Height);
    d.Live = c.Live;
    d.Record = {c.Record.Mode, c.Record.Stream, c.Record.EventStream, c.Record.Audio};
    d.Detect = {c.Detect.Source, c.Detect.Server};
    auto h = health.find(c.ID);
    d.Health = json::Raw{h != health.end() && !h->second.text.empty() ? jsonWithoutAddresses(h->second.text, addresses)
                                                                       : std::string("null")};
    out.push_back(std::move(d));
  }
  return json::encode(out);
}

std::string doctorPrompt(const RepairServices& s, const std::vector<Problem>& problems) {
  std::string p;
  p += "You maintain Wardvale, a home camera server that uses go2rtc for live view, ffmpeg copy-mode recording "
       "and a browser player with MSE, WebRTC and HLS.\n";
  p += "Goal: smooth live view that never freezes, reliable recording, and very low server CPU.\n";
  p += "Open problems (with counts, recent timestamps and fixes already tried):\n";
  std::vector<Problem> told = problems;
  const std::vector<std::string> addresses = cameraAddresses(*s.reg->Cameras());
  for (Problem& q : told) q.Detail = withoutAddresses(q.Detail, addresses);
  p += indented(json::encode(told));
  p += "\nCameras (no passwords):\n";
  p += indented(cameraSummary(s));
  p += "\nServer: ";
  p += s.server ? s.server() : "{}";
  p += "\n\nReply with JSON only:\n";
  p += kDoctorTemplate;
  p += "Only change what the problems point to. Prefer fixes that lower CPU. If nothing should change, return an "
       "empty actions list.";
  return p;
}

Result<AIDiagnose> askDoctor(const RepairServices& s, const Ctx& ctx, const std::vector<Problem>& problems) {
  if (!s.ask) return fail("no AI account is connected (Settings › AI)");
  auto answer = s.ask(ctx, kDoctorSystem, doctorPrompt(s, problems));
  if (!answer) return fail(std::move(answer.error()));
  AIDiagnose d;
  if (auto st = json::decode(*answer, d); !st) return fail(std::move(st.error()));
  d.Applied = false;  // only the owner's apply sets it
  return d;
}

void aiDoctor(const RepairServices& s, const Ctx& ctx, bool apply) {
  const ProblemServices& ps = s.problems;
  std::vector<Problem> chosen;
  for (Problem& p : Problems(ps.db))
    if (p.Status == "open" && p.Count > 1 && p.AIAt < p.Last) chosen.push_back(std::move(p));
  if (chosen.empty()) return;

  auto diagnosis = askDoctor(s, ctx, chosen);
  if (!diagnosis) {
    logf("ai doctor: {}", diagnosis.error());
    return;
  }
  const json::Raw stored{json::encode(*diagnosis)};
  for (const Problem& c : chosen) {
    const auto lock = ps.db.lockDocs("problem");
    Problem p;
    auto found = ps.db.GetDoc("problem", c.Key, p);
    if (!found || !*found) continue;
    p.AI = stored;
    p.AIAt = ps.time->wallMs();
    if (auto st = ps.db.PutDoc("problem", p.Key, p); !st) logf("problem {}: {}", p.Key, st.error());
  }
  if (!apply || diagnosis->Actions.empty()) return;
  const std::string result = applyAIActions(s, diagnosis->Actions);
  for (const Problem& c : chosen) addFix(ps, c.Key, "ai", diagnosis->Summary, result);
}

std::string applyAIActions(const RepairServices& s, const std::vector<AIAction>& actions) {
  std::vector<std::string> done;
  for (const AIAction& a : actions) {
    std::optional<std::string> item;
    if (a.Type == "setting") {
      item = applySetting(s, a);
    } else if (a.Type == "restart_stream") {
      if (restartCameraStreams(s, a.Camera)) item = "reconnected " + a.Camera;
    } else if (a.Type == "camera") {
      item = applyCamera(s, a);
    }
    if (item) done.push_back(std::move(*item));
  }
  return done.empty() ? "nothing changed" : fmt::format("{}", fmt::join(done, "; "));
}

WV_JSON_CODEC(AIAction);
WV_JSON_CODEC(AIDiagnose);

}  // namespace wv
