// The camera record: one stored document of kind "camera" per camera, held in memory by the registry
// of the application object.
//
// Members start at their zero values; the working defaults are filled by applyCameraDefaults, which
// the registry runs on every camera it loads or saves. So a list element decoded from JSON starts
// empty, like the record it belongs to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "core/camera_id.h"

namespace wv {

struct LiveCfg {
  std::string Quality;    // "auto" (sub in grids, main full screen), "sub", "main"
  std::string Mode;       // player connection: "auto", "webrtc", "mse", "hls", "mjpeg"
  bool Audio = false;     // sound allowed
  std::string Transcode;  // "h264": H.265 main stream converted while watched; empty: never

  static constexpr auto jsonFields() {
    return json::fields(json::field("quality", &LiveCfg::Quality), json::field("mode", &LiveCfg::Mode),
                        json::field("audio", &LiveCfg::Audio), json::field("transcode", &LiveCfg::Transcode));
  }
};

struct TranscodeCfg {
  bool Enabled = false;
  std::string Codec;  // "h264" or "h265"
  int Height = 0;     // lines
  int BitrateK = 0;   // kbit/s
  int FPS = 0;        // 0 keeps the camera's rate

  static constexpr auto jsonFields() {
    return json::fields(json::field("enabled", &TranscodeCfg::Enabled), json::field("codec", &TranscodeCfg::Codec),
                        json::field("height", &TranscodeCfg::Height), json::field("bitrateK", &TranscodeCfg::BitrateK),
                        json::field("fps", &TranscodeCfg::FPS));
  }
};

struct RecordCfg {
  std::string Mode;         // "continuous", "events", "off"
  std::string Stream;       // recorded around the clock: "main" or "sub"
  std::string EventStream;  // recorded for events
  std::string Audio;        // "copy", "aac", "off"
  int PreSec = 0;
  int PostSec = 0;
  int ContinuousDays = 0;  // 0: the settings decide
  int EventDays = 0;       // 0: the settings decide
  double MaxGB = 0;        // 0: no limit
  TranscodeCfg Transcode;

  static constexpr auto jsonFields() {
    return json::fields(json::field("mode", &RecordCfg::Mode),
                        json::field("stream", &RecordCfg::Stream),
                        json::field("eventStream", &RecordCfg::EventStream),
                        json::field("audio", &RecordCfg::Audio),
                        json::field("preSec", &RecordCfg::PreSec),
                        json::field("postSec", &RecordCfg::PostSec),
                        json::field("continuousDays", &RecordCfg::ContinuousDays),
                        json::field("eventDays", &RecordCfg::EventDays),
                        json::field("maxGB", &RecordCfg::MaxGB),
                        json::field("transcode", &RecordCfg::Transcode));
  }
};

struct ServerMotion {
  std::string Mode;  // "keyframes" or "fps"
  double FPS = 0;
  int Width = 0;        // pixels of the analysed picture
  int Sensitivity = 0;  // 1 to 100
  double MinArea = 0;   // per cent of the picture
  int GapSec = 0;       // quiet seconds that end an event
  std::vector<int> Learned;  // learned spots that are ignored (motion grid cells)
  std::vector<int> Ignore;

  static constexpr auto jsonFields() {
    return json::fields(json::field("mode", &ServerMotion::Mode),
                        json::field("fps", &ServerMotion::FPS),
                        json::field("width", &ServerMotion::Width),
                        json::field("sensitivity", &ServerMotion::Sensitivity),
                        json::field("minArea", &ServerMotion::MinArea),
                        json::field("gapSec", &ServerMotion::GapSec),
                        json::field("learned", &ServerMotion::Learned, json::omitEmpty),
                        json::field("ignore", &ServerMotion::Ignore, json::omitEmpty));
  }
};

struct LearnCfg {
  std::string Hide;
  double Sure = 0;
  int AIBudget = 0;
  std::string Alerts;
  bool CoachWeekly = false;

  static constexpr auto jsonFields() {
    return json::fields(json::field("hide", &LearnCfg::Hide, json::omitEmpty),
                        json::field("sure", &LearnCfg::Sure, json::omitEmpty),
                        json::field("aiBudget", &LearnCfg::AIBudget, json::omitEmpty),
                        json::field("alerts", &LearnCfg::Alerts, json::omitEmpty),
                        json::field("coachWeekly", &LearnCfg::CoachWeekly, json::omitEmpty));
  }
};

struct DetectCfg {
  std::string Source;                // "camera", "server", "both", "off"
  std::vector<std::string> Objects;  // objects kept; empty: all
  double MinScore = 0;
  int CameraPollMs = 0;
  ServerMotion Server;
  std::string Detector;  // "none", "http", "learned", "off"
  bool AIVerify = false;
  bool ALPR = false;
  int MaxEventSec = 0;
  LearnCfg Learn;

  static constexpr auto jsonFields() {
    return json::fields(json::field("source", &DetectCfg::Source),
                        json::field("objects", &DetectCfg::Objects),
                        json::field("minScore", &DetectCfg::MinScore),
                        json::field("cameraPollMs", &DetectCfg::CameraPollMs),
                        json::field("server", &DetectCfg::Server),
                        json::field("detector", &DetectCfg::Detector),
                        json::field("aiVerify", &DetectCfg::AIVerify),
                        json::field("alpr", &DetectCfg::ALPR),
                        json::field("maxEventSec", &DetectCfg::MaxEventSec),
                        json::field("learn", &DetectCfg::Learn));
  }
};

struct Zone {
  std::string ID;
  std::string Name;
  std::string Kind;  // "zone", "mask" or "privacy"
  std::vector<std::vector<double>> Points;  // [x, y] pairs in fractions of the picture
  std::vector<std::string> Objects;
  std::string Color;

  static constexpr auto jsonFields() {
    return json::fields(json::field("id", &Zone::ID),
                        json::field("name", &Zone::Name),
                        json::field("kind", &Zone::Kind),
                        json::field("points", &Zone::Points),
                        json::field("objects", &Zone::Objects, json::omitEmpty),
                        json::field("color", &Zone::Color, json::omitEmpty));
  }
};

// A daily quiet window ("HH:MM" to "HH:MM") and the labels that still alert inside it.
struct AlertHush {
  std::string From;
  std::string To;
  std::vector<std::string> Keep;

  static constexpr auto jsonFields() {
    return json::fields(json::field("from", &AlertHush::From), json::field("to", &AlertHush::To),
                        json::field("keep", &AlertHush::Keep, json::omitEmpty));
  }
};

struct NotifyCfg {
  bool Enabled = false;
  std::optional<std::vector<std::string>> Kinds;  // null (never set) is told from [] (none chosen)
  std::vector<std::string> Objects;
  std::vector<std::string> Zones;
  std::vector<std::string> Modes;  // house modes that alert; empty: all but off
  int Cooldown = 0;                // seconds between alerts
  std::vector<std::string> Channels;
  std::optional<AlertHush> Hush;

  static constexpr auto jsonFields() {
    return json::fields(json::field("enabled", &NotifyCfg::Enabled),
                        json::field("kinds", &NotifyCfg::Kinds),
                        json::field("objects", &NotifyCfg::Objects),
                        json::field("zones", &NotifyCfg::Zones),
                        json::field("modes", &NotifyCfg::Modes),
                        json::field("cooldown", &NotifyCfg::Cooldown),
                        json::field("channels", &NotifyCfg::Channels),
                        json::field("hush", &NotifyCfg::Hush, json::omitEmpty));
  }
};

// What the camera was found to offer.
struct Features {
  std::vector<std::string> AITypes;
  bool Siren = false;
  bool Spotlight = false;
  bool Doorbell = false;
  std::string Codec;  // main stream
  int Width = 0;
  int Height = 0;
  std::string SubCodec;  // sub stream
  int SubWidth = 0;
  int SubHeight = 0;

  static constexpr auto jsonFields() {
    return json::fields(json::field("aiTypes", &Features::AITypes, json::omitEmpty),
                        json::field("siren", &Features::Siren, json::omitEmpty),
                        json::field("spotlight", &Features::Spotlight, json::omitEmpty),
                        json::field("doorbell", &Features::Doorbell, json::omitEmpty),
                        json::field("codec", &Features::Codec, json::omitEmpty),
                        json::field("width", &Features::Width, json::omitEmpty),
                        json::field("height", &Features::Height, json::omitEmpty),
                        json::field("subCodec", &Features::SubCodec, json::omitEmpty),
                        json::field("subWidth", &Features::SubWidth, json::omitEmpty),
                        json::field("subHeight", &Features::SubHeight, json::omitEmpty));
  }
};

// Parked-car watch of one camera.
struct VisitsCfg {
  bool On = false;
  std::vector<std::vector<double>> Area;  // [x, y] corners in fractions; empty: the whole picture
  std::string Place;
  int Tiles = 0;

  static constexpr auto jsonFields() {
    return json::fields(json::field("on", &VisitsCfg::On), json::field("area", &VisitsCfg::Area, json::omitEmpty),
                        json::field("place", &VisitsCfg::Place, json::omitEmpty),
                        json::field("tiles", &VisitsCfg::Tiles, json::omitEmpty));
  }
};

struct Camera {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Brand;  // id of a row of the brand table
  std::string Model;
  std::string Host;
  int HTTPPort = 0;
  int RTSPPort = 0;
  std::string Username;
  std::string Password;
  int Channel = 0;
  std::string MainURL;
  std::string SubURL;
  std::string Group;
  int Order = 0;
  int Rotate = 0;  // 0, 90, 180 or 270
  LiveCfg Live;
  RecordCfg Record;
  DetectCfg Detect;
  std::vector<Zone> Zones;
  NotifyCfg Notify;
  bool PTZ = false;
  bool TwoWayAudio = false;
  wv::Features Features;
  std::optional<VisitsCfg> Visits;  // absent: the camera is not watched for parked cars

  static constexpr auto jsonFields() {
    return json::fields(json::field("id", &Camera::ID),
                        json::field("name", &Camera::Name),
                        json::field("enabled", &Camera::Enabled),
                        json::field("brand", &Camera::Brand),
                        json::field("model", &Camera::Model, json::omitEmpty),
                        json::field("host", &Camera::Host),
                        json::field("httpPort", &Camera::HTTPPort, json::omitEmpty),
                        json::field("rtspPort", &Camera::RTSPPort, json::omitEmpty),
                        json::field("username", &Camera::Username, json::omitEmpty),
                        json::field("password", &Camera::Password, json::omitEmpty),
                        json::field("channel", &Camera::Channel, json::omitEmpty),
                        json::field("mainUrl", &Camera::MainURL),
                        json::field("subUrl", &Camera::SubURL, json::omitEmpty),
                        json::field("group", &Camera::Group, json::omitEmpty),
                        json::field("order", &Camera::Order),
                        json::field("rotate", &Camera::Rotate, json::omitEmpty),
                        json::field("live", &Camera::Live),
                        json::field("record", &Camera::Record),
                        json::field("detect", &Camera::Detect),
                        json::field("zones", &Camera::Zones),
                        json::field("notify", &Camera::Notify),
                        json::field("ptz", &Camera::PTZ),
                        json::field("twoWayAudio", &Camera::TwoWayAudio),
                        json::field("features", &Camera::Features),
                        json::field("visits", &Camera::Visits, json::omitEmpty));
  }
};

// The cameras of one registry snapshot (the registry's Cameras()), in their order. Cheap to copy and never
// changed: a save installs a new snapshot. Hold the list itself, not a reference into it, for as long
// as its cameras are used: `for (const Camera& cam : app.Cameras())` keeps it alive for the loop.
class CameraList {
 public:
  explicit CameraList(std::shared_ptr<const std::vector<Camera>> cams) : cams_(std::move(cams)) {}

  const std::vector<Camera>& operator*() const { return *cams_; }
  const std::vector<Camera>* operator->() const { return cams_.get(); }
  std::vector<Camera>::const_iterator begin() const { return cams_->begin(); }
  std::vector<Camera>::const_iterator end() const { return cams_->end(); }
  std::size_t size() const { return cams_->size(); }
  bool empty() const { return cams_->empty(); }

 private:
  std::shared_ptr<const std::vector<Camera>> cams_;  // never null
};

// Fills every empty working value (empty text, 0, 0.0) with its default, in place. The detection
// source follows the brand; alert kinds are filled only when the list was never set (null), so a
// stored empty list stays empty.
void applyCameraDefaults(Camera& cam);

// Whether the camera watches a door: its id, a blank and its name, lowered, hold "door" ("Front door",
// "frontdoor", "Doorbell") other than as the end of a word starting "indoor" or "outdoor" (an "Indoor
// hall" or "Outdoor" camera watches no door). People at a door camera are "at the door", and the rules
// and sounds pick door cameras by the same test.
bool isDoorCamera(const Camera& cam);

// Events and sightings keep zone names joined with ",": a name holding a comma would come back as
// two. Refused with "a zone name can't hold a comma".
Status checkCameraZones(const Camera& cam);

WV_JSON_EXTERN(Camera);

}  // namespace wv
