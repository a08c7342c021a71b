#include "core/secrets.h"

#include <algorithm>

#include "base/text.h"
#include "core/links.h"

namespace wv {

namespace {

// Configuration keys of notification channels that hold secrets (letter case ignored).
constexpr std::string_view kChannelSecretKeys[] = {"key",    "pass",    "user",     "token",     "apikey",
                                                   "secret", "webhook", "password", "authHeader"};

// True when the browser sent nothing new for a secret.
bool keepsStored(std::string_view v) { return v.empty() || v == kSecretBullets; }

void keepSecret(std::string& next, const std::string& stored) {
  if (keepsStored(next)) next = stored;
}

}  // namespace

bool isChannelSecretKey(std::string_view key) {
  return std::any_of(std::begin(kChannelSecretKeys), std::end(kChannelSecretKeys),
                     [&](std::string_view k) { return equalFoldASCII(k, key); });
}

Camera cameraForEditor(const Camera& cam) {
  Camera out = cam;
  out.Password.clear();
  out.MainURL = maskURL(cam.MainURL);
  out.SubURL = maskURL(cam.SubURL);
  return out;
}

void keepCameraSecrets(Camera& next, const Camera* stored) {
  if (!stored) return;
  if (next.Password.empty()) next.Password = stored->Password;
  next.MainURL = restoreURL(next.MainURL, stored->MainURL);
  next.SubURL = restoreURL(next.SubURL, stored->SubURL);
}

// The record holds only values (strings, vectors, maps, optionals), so a C++ copy is already deep:
// nothing in it can point back into the live settings.
Settings copySettings(const Settings& s) { return s; }

SettingsView settingsForUI(const Settings& s) {
  SettingsView v;
  static_cast<Settings&>(v) = copySettings(s);
  v.VAPID.Private.clear();

  auto blank = [&](std::string& secret, std::string path) {
    if (secret.empty()) return;
    v.Secrets[std::move(path)] = true;
    secret.clear();
  };
  blank(v.MQTT.Password, "mqtt.password");
  blank(v.HomeAssistant.Token, "homeAssistant.token");
  blank(v.ALPR.Token, "alpr.token");
  for (auto& p : v.AI.Providers) blank(p.APIKey, "ai.providers." + p.ID + ".apiKey");
  for (auto& b : v.Storage.Backups) blank(b.SecretKey, "storage.backups." + b.ID + ".secretKey");
  if (v.Notifications.Channels) {
    for (auto& ch : *v.Notifications.Channels) {
      for (auto& [key, value] : ch.Config) {
        if (isChannelSecretKey(key)) blank(value, "notifications.channels." + ch.ID + ".config." + key);
      }
    }
  }
  return v;
}

void keepSettingsSecrets(Settings& next, const Settings& stored) {
  keepSecret(next.MQTT.Password, stored.MQTT.Password);
  keepSecret(next.HomeAssistant.Token, stored.HomeAssistant.Token);
  // A stored plate-reader token is only for the reader it was typed for: with another kind or address
  // it must be typed again, so it never goes to a host it wasn't meant for.
  if (keepsStored(next.ALPR.Token))
    next.ALPR.Token = next.ALPR.Kind == stored.ALPR.Kind && next.ALPR.URL == stored.ALPR.URL ? stored.ALPR.Token
                                                                                              : std::string();

  for (auto& p : next.AI.Providers) keepProviderKey(p, stored.AI.Providers);
  for (auto& b : next.Storage.Backups) {
    if (b.ID.empty() || !keepsStored(b.SecretKey)) continue;
    auto it = std::find_if(stored.Storage.Backups.begin(), stored.Storage.Backups.end(),
                           [&](const BackupTarget& sb) { return sb.ID == b.ID; });
    if (it != stored.Storage.Backups.end()) b.SecretKey = it->SecretKey;
  }
  if (next.Notifications.Channels) {
    for (auto& ch : *next.Notifications.Channels) keepChannelSecrets(ch, stored);
  }
}

bool keepProviderKey(AIProvider& p, const std::vector<AIProvider>& stored) {
  if (!keepsStored(p.APIKey)) return false;
  p.APIKey.clear();
  if (p.ID.empty()) return false;
  auto it = std::find_if(stored.begin(), stored.end(), [&](const AIProvider& sp) { return sp.ID == p.ID; });
  if (it == stored.end()) return false;
  if (it->Kind == p.Kind && it->BaseURL == p.BaseURL) {
    p.APIKey = it->APIKey;
    return false;
  }
  return !it->APIKey.empty();
}

void keepChannelSecrets(Channel& ch, const Settings& stored) {
  if (ch.ID.empty() || !stored.Notifications.Channels) return;
  for (const auto& sc : *stored.Notifications.Channels) {
    if (sc.ID != ch.ID) continue;
    for (const auto& [key, value] : sc.Config) {
      if (!isChannelSecretKey(key)) continue;
      auto it = ch.Config.find(key);
      if (it == ch.Config.end()) {
        ch.Config.emplace(key, value);  // dropped by the browser altogether
      } else if (keepsStored(it->second)) {
        it->second = value;
      }
    }
  }
}

bool userCanSeeExport(const User* user, std::string_view fileName) {
  if (!user) return false;
  if (user->Role == "admin" || user->Cameras.empty()) return true;
  auto dash = fileName.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  return userCanSee(user, fileName.substr(0, dash));
}

}  // namespace wv
