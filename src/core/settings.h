// Settings: the one settings record of the installation, stored as the document "settings"/"main".
//
// The registry holds it and hands out copies (Registry::Settings); Registry::SaveSettings replaces it
// whole. Member initializers are each record's own defaults, and so also what a fresh list element or
// a key missing from a stored document starts from; list element types (Channel, AIProvider,
// BackupTarget) therefore start empty. defaultSettings() builds the full template, default channel
// list included.
//
// JSON keys are lower camel case, every key is written except those marked omitEmpty, and the keys
// are written in the order declared here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wv {

struct PerformanceCfg {
  std::string Profile = "ultralight";  // "ultralight", "balanced" or "quality"
  std::string HWAccel = "auto";        // "auto", "none", "vaapi", "qsv", "nvidia", "videotoolbox"
  int GifWidth = 480;
  int GifFPS = 6;
  int GifSeconds = 5;
  int GifPreSec = 0;  // 0: the built-in 3 seconds; below 0: no pre-event buffer
  std::string GifCrop;
  int SnapWidth = 1280;               // 0 keeps the camera's full resolution
  std::string LiveDefault = "auto";   // "sub", "auto" or "main"
  std::string EventVideo = "fast";    // "fast", "hd" or "original"
  int MaxFFmpeg = 2;                  // encoder slots; below 1 counts as 2
  bool NoKeepWarm = false;

  static constexpr auto jsonFields() {
    using R = PerformanceCfg;
    return json::fields(json::field("profile", &R::Profile),
                        json::field("hwaccel", &R::HWAccel),
                        json::field("gifWidth", &R::GifWidth),
                        json::field("gifFps", &R::GifFPS),
                        json::field("gifSeconds", &R::GifSeconds),
                        json::field("gifPreSec", &R::GifPreSec, json::omitEmpty),
                        json::field("gifCrop", &R::GifCrop, json::omitEmpty),
                        json::field("snapWidth", &R::SnapWidth),
                        json::field("liveDefault", &R::LiveDefault),
                        json::field("eventVideo", &R::EventVideo),
                        json::field("maxFFmpeg", &R::MaxFFmpeg),
                        json::field("noKeepWarm", &R::NoKeepWarm));
  }
};

// A backup target as stored.
struct BackupTarget {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Kind;
  std::string Path;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::string Prefix;
  std::string What;
  std::vector<std::string> Cameras;  // camera ids
  int RetentionDays = 0;
  int64_t LastRun = 0;  // Unix ms
  std::string LastError;
  int64_t CopiedBytes = 0;

  static constexpr auto jsonFields() {
    using R = BackupTarget;
    return json::fields(json::field("id", &R::ID),
                        json::field("name", &R::Name),
                        json::field("enabled", &R::Enabled),
                        json::field("kind", &R::Kind),
                        json::field("path", &R::Path, json::omitEmpty),
                        json::field("endpoint", &R::Endpoint, json::omitEmpty),
                        json::field("region", &R::Region, json::omitEmpty),
                        json::field("bucket", &R::Bucket, json::omitEmpty),
                        json::field("accessKey", &R::AccessKey, json::omitEmpty),
                        json::field("secretKey", &R::SecretKey, json::omitEmpty),
                        json::field("prefix", &R::Prefix, json::omitEmpty),
                        json::field("what", &R::What),
                        json::field("cameras", &R::Cameras, json::omitEmpty),
                        json::field("retentionDays", &R::RetentionDays),
                        json::field("lastRun", &R::LastRun, json::omitEmpty),
                        json::field("lastError", &R::LastError, json::omitEmpty),
                        json::field("copiedBytes", &R::CopiedBytes, json::omitEmpty));
  }
};

struct StorageCfg {
  std::string Path;  // empty: the configured media folder
  int ContinuousDays = 30;
  int EventDays = 60;
  int SnapshotDays = 60;
  double MaxGB = 0;  // 0: no limit
  double MinFreePercent = 5;
  int SegmentSec = 60;
  int ViewDays = 30;  // 0 or less: no playback copies
  std::vector<BackupTarget> Backups;  // a stored null reads as empty; always written as a list

  static constexpr auto jsonFields() {
    using R = StorageCfg;
    return json::fields(json::field("path", &R::Path),
                        json::field("continuousDays", &R::ContinuousDays),
                        json::field("eventDays", &R::EventDays),
                        json::field("snapshotDays", &R::SnapshotDays),
                        json::field("maxGB", &R::MaxGB),
                        json::field("minFreePercent", &R::MinFreePercent),
                        json::field("segmentSec", &R::SegmentSec),
                        json::field("viewDays", &R::ViewDays),
                        json::field("backups", &R::Backups));
  }
};

// One place alerts go; Config holds the channel kind's own keys.
struct Channel {
  std::string ID;
  std::string Kind;
  std::string Name;
  bool Enabled = false;
  std::map<std::string, std::string> Config;

  static constexpr auto jsonFields() {
    using R = Channel;
    return json::fields(json::field("id", &R::ID),
                        json::field("kind", &R::Kind),
                        json::field("name", &R::Name),
                        json::field("enabled", &R::Enabled),
                        json::field("config", &R::Config));
  }
};

struct NotificationsCfg {
  // nullopt is a stored null (loading puts the default list in); an empty list means no channel.
  std::optional<std::vector<Channel>> Channels;
  std::string Media = "gif";  // "gif", "snapshot" or "both"
  std::string QuietFrom;      // "HH:MM", 24-hour
  std::string QuietTo;
  bool QuietOn = false;
  int Cooldown = 30;  // seconds between alerts of one camera

  static constexpr auto jsonFields() {
    using R = NotificationsCfg;
    return json::fields(json::field("channels", &R::Channels),
                        json::field("media", &R::Media),
                        json::field("quietFrom", &R::QuietFrom),
                        json::field("quietTo", &R::QuietTo),
                        json::field("quietOn", &R::QuietOn),
                        json::field("cooldown", &R::Cooldown));
  }
};

struct MQTTCfg {
  bool Enabled = false;
  std::string Host;
  int Port = 1883;
  std::string Username;
  std::string Password;
  std::string TopicPrefix = "wardvale";
  bool HADiscovery = true;  // publish Home Assistant discovery records

  static constexpr auto jsonFields() {
    using R = MQTTCfg;
    return json::fields(json::field("enabled", &R::Enabled),
                        json::field("host", &R::Host),
                        json::field("port", &R::Port),
                        json::field("username", &R::Username),
                        json::field("password", &R::Password),
                        json::field("topicPrefix", &R::TopicPrefix),
                        json::field("haDiscovery", &R::HADiscovery));
  }
};

struct HACfg {
  bool Enabled = false;
  std::string URL;
  std::string Token;

  static constexpr auto jsonFields() {
    using R = HACfg;
    return json::fields(json::field("enabled", &R::Enabled),
                        json::field("url", &R::URL),
                        json::field("token", &R::Token));
  }
};

struct DetectorCfg {
  std::string Kind = "none";  // "none", "codeproject", "deepstack"
  std::string URL;
  double MinScore = 0.6;

  static constexpr auto jsonFields() {
    using R = DetectorCfg;
    return json::fields(json::field("kind", &R::Kind),
                        json::field("url", &R::URL),
                        json::field("minScore", &R::MinScore));
  }
};

struct ALPRCfg {
  std::string Kind = "none";  // "none", "codeproject", "platerecognizer"
  std::string URL;
  std::string Token;
  std::string Region;

  static constexpr auto jsonFields() {
    using R = ALPRCfg;
    return json::fields(json::field("kind", &R::Kind),
                        json::field("url", &R::URL),
                        json::field("token", &R::Token),
                        json::field("region", &R::Region));
  }
};

// The companion recogniser service.
struct LocalDetCfg {
  std::string URL;  // empty: the client tries its usual addresses
  bool Off = false;

  static constexpr auto jsonFields() {
    using R = LocalDetCfg;
    return json::fields(json::field("url", &R::URL, json::omitEmpty),
                        json::field("off", &R::Off, json::omitEmpty));
  }
};

// One AI account.
struct AIProvider {
  std::string ID;
  std::string Kind;
  std::string Name;
  std::string APIKey;
  std::string Model;
  std::string BaseURL;
  bool Enabled = false;
  std::string System;

  static constexpr auto jsonFields() {
    using R = AIProvider;
    return json::fields(json::field("id", &R::ID),
                        json::field("kind", &R::Kind),
                        json::field("name", &R::Name),
                        json::field("apiKey", &R::APIKey, json::omitEmpty),
                        json::field("model", &R::Model),
                        json::field("baseUrl", &R::BaseURL, json::omitEmpty),
                        json::field("enabled", &R::Enabled),
                        json::field("system", &R::System, json::omitEmpty));
  }
};

struct ShareCfg {
  bool On = false;
  std::string Hub;
  std::string HubKey;
  bool NoStarter = false;

  static constexpr auto jsonFields() {
    using R = ShareCfg;
    return json::fields(json::field("on", &R::On),
                        json::field("hub", &R::Hub, json::omitEmpty),
                        json::field("hubKey", &R::HubKey, json::omitEmpty),
                        json::field("noStarter", &R::NoStarter, json::omitEmpty));
  }
};

struct PlanCfg {
  std::string Model;

  static constexpr auto jsonFields() {
    return json::fields(json::field("model", &PlanCfg::Model, json::omitEmpty));
  }
};

struct AutoTrainCfg {
  std::string Schedule;
  int MaxItems = 0;

  static constexpr auto jsonFields() {
    using R = AutoTrainCfg;
    return json::fields(json::field("schedule", &R::Schedule, json::omitEmpty),
                        json::field("maxItems", &R::MaxItems, json::omitEmpty));
  }
};

struct AICfg {
  std::vector<AIProvider> Providers;  // a stored null reads as empty; always written as a list
  std::string Default;
  bool VerifyEvents = false;
  int DailyLimit = 200;
  bool UseLearned = true;
  int LearnedMin = 8;
  bool AskWhenUnsure = true;
  std::string ExtraPrompt;
  std::string CheckWith;
  std::string CoachWith;
  std::string TrainWith;
  ShareCfg Share;
  PlanCfg ClaudePlan;
  PlanCfg ChatGPTPlan;
  AutoTrainCfg AutoTrain;
  bool NoGraduate = false;

  static constexpr auto jsonFields() {
    using R = AICfg;
    return json::fields(json::field("providers", &R::Providers),
                        json::field("default", &R::Default),
                        json::field("verifyEvents", &R::VerifyEvents),
                        json::field("dailyLimit", &R::DailyLimit),
                        json::field("useLearned", &R::UseLearned),
                        json::field("learnedMin", &R::LearnedMin),
                        json::field("askWhenUnsure", &R::AskWhenUnsure),
                        json::field("extraPrompt", &R::ExtraPrompt),
                        json::field("checkWith", &R::CheckWith, json::omitEmpty),
                        json::field("coachWith", &R::CoachWith, json::omitEmpty),
                        json::field("trainWith", &R::TrainWith, json::omitEmpty),
                        json::field("share", &R::Share),
                        json::field("claudePlan", &R::ClaudePlan),
                        json::field("chatgptPlan", &R::ChatGPTPlan),
                        json::field("autoTrain", &R::AutoTrain),
                        json::field("noGraduate", &R::NoGraduate, json::omitEmpty));
  }
};

struct RestreamCfg {
  bool ExposeRTSP = false;  // publish the stream engine's RTSP port on all addresses

  static constexpr auto jsonFields() {
    return json::fields(json::field("exposeRtsp", &RestreamCfg::ExposeRTSP));
  }
};

// The web-push key pair: unpadded base64url of the uncompressed P-256 point and of the private scalar.
struct VAPIDKeys {
  std::string Public;
  std::string Private;

  static constexpr auto jsonFields() {
    return json::fields(json::field("public", &VAPIDKeys::Public),
                        json::field("private", &VAPIDKeys::Private));
  }
};

struct RepairCfg {
  bool Off = false;
  bool AI = false;
  bool AIApply = false;
  int AIMinutes = 0;

  static constexpr auto jsonFields() {
    using R = RepairCfg;
    return json::fields(json::field("off", &R::Off),
                        json::field("ai", &R::AI),
                        json::field("aiApply", &R::AIApply),
                        json::field("aiMinutes", &R::AIMinutes));
  }
};

// How the companion apps reach the server at home and away.
struct AccessCfg {
  std::string Mode;  // the settings page offers "home", "tailscale" and "public"
  std::string HomeURL;
  std::string AwayURL;

  static constexpr auto jsonFields() {
    using R = AccessCfg;
    return json::fields(json::field("mode", &R::Mode),
                        json::field("homeUrl", &R::HomeURL),
                        json::field("awayUrl", &R::AwayURL));
  }
};

struct UpdateCfg {
  bool Off = false;
  bool NoAuto = false;
  std::string Feed;
  bool NoStats = false;

  static constexpr auto jsonFields() {
    using R = UpdateCfg;
    return json::fields(json::field("off", &R::Off),
                        json::field("noAuto", &R::NoAuto),
                        json::field("feed", &R::Feed),
                        json::field("noStats", &R::NoStats));
  }
};

struct Settings {
  std::string SiteName = "Wardvale";
  std::string Timezone;  // IANA name; empty: the server's own zone
  std::string Clock;     // "24": 24-hour clock; anything else: 12-hour
  bool NoClockSync = false;
  std::string Mode = "home";
  std::string PublicURL;
  int SessionDays = 90;
  PerformanceCfg Performance;
  StorageCfg Storage;
  NotificationsCfg Notifications;
  MQTTCfg MQTT;
  HACfg HomeAssistant;
  DetectorCfg Detector;
  ALPRCfg ALPR;
  LocalDetCfg Local;
  AICfg AI;
  RestreamCfg Restream;
  VAPIDKeys VAPID;  // made on first load, never changed by a save
  RepairCfg Repair;
  AccessCfg Access;
  UpdateCfg Updates;

  static constexpr auto jsonFields() {
    using R = Settings;
    return json::fields(json::field("siteName", &R::SiteName),
                        json::field("timezone", &R::Timezone),
                        json::field("clock", &R::Clock),
                        json::field("noClockSync", &R::NoClockSync),
                        json::field("mode", &R::Mode),
                        json::field("publicUrl", &R::PublicURL),
                        json::field("sessionDays", &R::SessionDays),
                        json::field("performance", &R::Performance),
                        json::field("storage", &R::Storage),
                        json::field("notifications", &R::Notifications),
                        json::field("mqtt", &R::MQTT),
                        json::field("homeAssistant", &R::HomeAssistant),
                        json::field("detector", &R::Detector),
                        json::field("alpr", &R::ALPR),
                        json::field("local", &R::Local),
                        json::field("ai", &R::AI),
                        json::field("restream", &R::Restream),
                        json::field("vapid", &R::VAPID),
                        json::field("repair", &R::Repair),
                        json::field("access", &R::Access),
                        json::field("updates", &R::Updates));
  }
};

// The template of a new installation: the defaults above, the one "app" channel (the system's own
// apps and browsers), no backup targets and no AI accounts. The web-push keys are left empty.
Settings defaultSettings();

WV_JSON_EXTERN(Settings);
WV_JSON_EXTERN(PerformanceCfg);
WV_JSON_EXTERN(StorageCfg);
WV_JSON_EXTERN(NotificationsCfg);
WV_JSON_EXTERN(MQTTCfg);
WV_JSON_EXTERN(HACfg);
WV_JSON_EXTERN(DetectorCfg);
WV_JSON_EXTERN(LocalDetCfg);
WV_JSON_EXTERN(AICfg);
WV_JSON_EXTERN(AutoTrainCfg);
WV_JSON_EXTERN(RepairCfg);
WV_JSON_EXTERN(UpdateCfg);

// A new web-push (VAPID) key pair on P-256.
Result<VAPIDKeys> makeVAPIDKeys();

}  // namespace wv
