// Encoding and decoding a settings-sized record: ~60 fields with nested records, lists and maps.
#include <cctype>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace wv {
namespace {

struct Channel {
  std::string id, kind, name, target, secret;
  bool enabled = true;
  std::int64_t minLevel = 1;
  std::vector<std::string> cameras;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &Channel::id),
                      json::field("kind", &Channel::kind),
                      json::field("name", &Channel::name),
                      json::field("target", &Channel::target),
                      json::field("secret", &Channel::secret, json::omitEmpty),
                      json::field("enabled", &Channel::enabled),
                      json::field("minLevel", &Channel::minLevel),
                      json::field("cameras", &Channel::cameras)};
  }
};

struct Schedule {
  std::string from = "22:00", to = "06:00";
  std::vector<int> days{1, 2, 3, 4, 5};
  static constexpr auto jsonFields() {
    return std::tuple{json::field("from", &Schedule::from), json::field("to", &Schedule::to),
                      json::field("days", &Schedule::days)};
  }
};

struct Detection {
  bool enabled = true;
  double threshold = 0.62;
  float minArea = 0.015f;
  int fps = 5;
  std::vector<std::string> labels{"person", "car", "dog", "cat", "bicycle"};
  std::map<std::string, double> perLabel{{"person", 0.6}, {"car", 0.7}, {"dog", 0.55}};
  static constexpr auto jsonFields() {
    return std::tuple{json::field("enabled", &Detection::enabled),
                      json::field("threshold", &Detection::threshold),
                      json::field("minArea", &Detection::minArea),
                      json::field("fps", &Detection::fps),
                      json::field("labels", &Detection::labels),
                      json::field("perLabel", &Detection::perLabel)};
  }
};

struct Settings {
  std::string siteName = "Home";
  std::string timeZone = "Europe/Berlin";
  std::string language = "en";
  std::string theme = "dark";
  std::string mediaPath = "/var/lib/wardvale/media";
  std::string publicUrl = "https://cams.example.org";
  int retentionDays = 14;
  int eventRetentionDays = 30;
  std::int64_t maxStorageBytes = 500LL * 1024 * 1024 * 1024;
  int minFreePercent = 5;
  bool recordAudio = true;
  bool continuous = false;
  int preRollSeconds = 5;
  int postRollSeconds = 10;
  int segmentSeconds = 60;
  std::string videoCodec = "h264";
  int snapshotWidth = 640;
  int snapshotQuality = 80;
  bool hardwareAccel = false;
  std::string hwaccelDevice;
  double motionSensitivity = 0.35;
  int motionCooldown = 30;
  bool notifyEnabled = true;
  std::string quietFrom = "23:00";
  std::string quietTo = "07:00";
  int notifyCooldown = 120;
  bool pushEnabled = true;
  std::string vapidPublic = "BOr1m9h4XjQzY0pW2K8g8c0wZb3ZyYkqT9aX2e6Vn1Q7rJpFh5sLdGt0uWcEiMv";
  std::string smtpHost = "127.0.0.1";
  int smtpPort = 587;
  std::string smtpUser = "cams";
  std::string smtpFrom = "Cameras <cams@example.org>";
  bool mqttEnabled = false;
  std::string mqttUrl = "tcp://127.0.0.1:1883";
  std::string mqttTopic = "wardvale";
  bool haEnabled = false;
  std::string haUrl;
  bool faceEnabled = true;
  double faceThreshold = 0.42;
  bool plateEnabled = false;
  std::vector<std::string> plateRegions{"de", "eu"};
  bool visitsEnabled = true;
  int visitGapMinutes = 15;
  bool soundsEnabled = false;
  double soundThreshold = 0.5;
  std::string aiProvider = "local";
  std::string aiModel = "small";
  int aiTimeoutSeconds = 30;
  bool backupEnabled = true;
  std::string backupTime = "03:30";
  int backupKeep = 7;
  std::vector<int> ports{8080, 8443, 8554};
  std::map<std::string, std::string> labelsDe{{"person", "Person"},
                                              {"car", "Auto"},
                                              {"dog", "Hund"},
                                              {"cat", "Katze"},
                                              {"bicycle", "Fahrrad"}};
  std::map<std::string, int> cameraOrder{{"front", 0}, {"garden", 1}, {"garage", 2}, {"door", 3}};
  Detection detection;
  Schedule armed;
  std::vector<Channel> channels;
  std::optional<std::vector<std::string>> trustedProxies;
  std::map<std::string, Schedule> modes{{"away", {}}, {"night", {"21:00", "07:00", {0, 6}}}};

  static constexpr auto jsonFields() {
    return std::tuple_cat(
        std::tuple{json::field("siteName", &Settings::siteName),
                   json::field("timeZone", &Settings::timeZone),
                   json::field("language", &Settings::language),
                   json::field("theme", &Settings::theme),
                   json::field("mediaPath", &Settings::mediaPath),
                   json::field("publicUrl", &Settings::publicUrl),
                   json::field("retentionDays", &Settings::retentionDays),
                   json::field("eventRetentionDays", &Settings::eventRetentionDays),
                   json::field("maxStorageBytes", &Settings::maxStorageBytes),
                   json::field("minFreePercent", &Settings::minFreePercent),
                   json::field("recordAudio", &Settings::recordAudio),
                   json::field("continuous", &Settings::continuous),
                   json::field("preRollSeconds", &Settings::preRollSeconds),
                   json::field("postRollSeconds", &Settings::postRollSeconds),
                   json::field("segmentSeconds", &Settings::segmentSeconds),
                   json::field("videoCodec", &Settings::videoCodec),
                   json::field("snapshotWidth", &Settings::snapshotWidth),
                   json::field("snapshotQuality", &Settings::snapshotQuality),
                   json::field("hardwareAccel", &Settings::hardwareAccel),
                   json::field("hwaccelDevice", &Settings::hwaccelDevice, json::omitEmpty)},
        std::tuple{json::field("motionSensitivity", &Settings::motionSensitivity),
                   json::field("motionCooldown", &Settings::motionCooldown),
                   json::field("notifyEnabled", &Settings::notifyEnabled),
                   json::field("quietFrom", &Settings::quietFrom),
                   json::field("quietTo", &Settings::quietTo),
                   json::field("notifyCooldown", &Settings::notifyCooldown),
                   json::field("pushEnabled", &Settings::pushEnabled),
                   json::field("vapidPublic", &Settings::vapidPublic),
                   json::field("smtpHost", &Settings::smtpHost),
                   json::field("smtpPort", &Settings::smtpPort),
                   json::field("smtpUser", &Settings::smtpUser),
                   json::field("smtpFrom", &Settings::smtpFrom),
                   json::field("mqttEnabled", &Settings::mqttEnabled),
                   json::field("mqttUrl", &Settings::mqttUrl),
                   json::field("mqttTopic", &Settings::mqttTopic),
                   json::field("haEnabled", &Settings::haEnabled),
                   json::field("haUrl", &Settings::haUrl, json::omitEmpty),
                   json::field("faceEnabled", &Settings::faceEnabled),
                   json::field("faceThreshold", &Settings::faceThreshold),
                   json::field("plateEnabled", &Settings::plateEnabled)},
        std::tuple{
            json::field("plateRegions", &Settings::plateRegions),
            json::field("visitsEnabled", &Settings::visitsEnabled),
            json::field("visitGapMinutes", &Settings::visitGapMinutes),
            json::field("soundsEnabled", &Settings::soundsEnabled),
            json::field("soundThreshold", &Settings::soundThreshold),
            json::field("aiProvider", &Settings::aiProvider),
            json::field("aiModel", &Settings::aiModel),
            json::field("aiTimeoutSeconds", &Settings::aiTimeoutSeconds),
            json::field("backupEnabled", &Settings::backupEnabled),
            json::field("backupTime", &Settings::backupTime),
            json::field("backupKeep", &Settings::backupKeep),
            json::field("ports", &Settings::ports), json::field("labelsDe", &Settings::labelsDe),
            json::field("cameraOrder", &Settings::cameraOrder),
            json::field("detection", &Settings::detection), json::field("armed", &Settings::armed),
            json::field("channels", &Settings::channels),
            json::field("trustedProxies", &Settings::trustedProxies),
            json::field("modes", &Settings::modes)});
  }
};

Settings sample() {
  Settings s;
  for (int i = 0; i < 4; ++i) {
    s.channels.push_back(Channel{"ch" + std::to_string(i),
                                 "webhook",
                                 "Phone <" + std::to_string(i) + ">",
                                 "https://hooks.example.org/notify/" + std::to_string(i),
                                 "",
                                 i % 2 == 0,
                                 i,
                                 {"front", "garden", "garage"}});
  }
  return s;
}

void BM_EncodeSettings(benchmark::State& state) {
  Settings s = sample();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::encodeTo(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeSettings);

void BM_DecodeSettings(benchmark::State& state) {
  std::string text = json::encode(sample());
  for (auto _ : state) {
    Settings s;
    auto st = json::decode(text, s);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(s.channels.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSettings);

// Keys in another case and order than declared: the slow lookup path.
void BM_DecodeSettingsShuffledKeys(benchmark::State& state) {
  nlohmann::ordered_json j;
  std::string text = json::encode(sample());
  {
    (void)json::decode(text, j);
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    for (auto it = j.items().begin(); it != j.items().end(); ++it) {
      std::string k = it.key();
      for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      r[k] = it.value();
    }
    text.clear();
    json::encodeTo(text, r);  // also sorts the keys
  }
  for (auto _ : state) {
    Settings s;
    auto st = json::decode(text, s);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSettingsShuffledKeys);

void BM_EncodeLongAsciiString(benchmark::State& state) {
  std::string s(4096, 'a');
  for (std::size_t i = 0; i < s.size(); i += 61) s[i] = ' ';
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::encodeTo(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_EncodeLongAsciiString);

}  // namespace
}  // namespace wv
