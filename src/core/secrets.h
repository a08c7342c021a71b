// Secrets never go to the browser. Camera links go out masked ("xxxxx" in place of the password and
// secret parameter values) and without the camera password; settings secrets go out empty, with a
// "secrets" map naming the ones that are set. When the browser saves such a record, an empty value,
// the bullet token "••••••" or an "xxxxx" placeholder means "keep what is stored"; a new value
// replaces the stored one.
//
// The same file holds the two per-user views: rules without their webhook secrets for
// non-administrators, and which export files a user may see.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "core/camera.h"
#include "core/settings.h"
#include "core/users.h"

namespace wv {

// What the settings form shows in place of a stored secret (six U+2022, 18 bytes).
inline constexpr std::string_view kSecretBullets = "\u2022\u2022\u2022\u2022\u2022\u2022";

// Whether a configuration key of a notification channel holds a secret (letter case ignored).
bool isChannelSecretKey(std::string_view key);

// A copy of the camera for the browser: no password, main and sub links masked.
Camera cameraForEditor(const Camera& cam);

// Fills what the browser left blank or masked in `next` from the stored camera (none: nothing to do).
void keepCameraSecrets(Camera& next, const Camera* stored);

// An independent copy of the settings: no list or map is shared with the original.
Settings copySettings(const Settings& s);

// The settings as the browser gets them: every settings key at the top level of one JSON object, plus
// "secrets": {path: true} for each secret that is set (and blanked here). It is a record that extends
// Settings by that one key, so json::encode writes it in one pass.
struct SettingsView : Settings {
  std::map<std::string, bool> Secrets;

  static constexpr auto jsonFields() {
    return json::cat(Settings::jsonFields(),
                     json::fields(json::field("secrets", &SettingsView::Secrets)));
  }
};

// A blanked copy of the settings with the list of the secrets that are set. The private web-push key
// is always blanked and never listed.
SettingsView settingsForUI(const Settings& s);

// Before a save: every secret of `next` that is empty or "••••••" takes the stored value (AI
// accounts through keepProviderKey, backup targets matched by id, notification channels through
// keepChannelSecrets). The plate reader's token is kept only while its kind and address stay the same;
// otherwise it is emptied.
void keepSettingsSecrets(Settings& next, const Settings& stored);

// An AI account's key sent empty or as "••••••" takes the key of the stored account with the same id
// only while its kind and address are the stored account's; otherwise it is left empty, so a stored key
// never follows an edited address to another host and must be typed again. True when a stored key was
// held back that way.
bool keepProviderKey(AIProvider& p, const std::vector<AIProvider>& stored);

// The same for one notification channel, matched by id against the stored channels: each secret
// configuration key of the stored channel that the browser sent empty, as "••••••" or not at all
// gets the stored value. A channel without an id is left alone.
void keepChannelSecrets(Channel& ch, const Settings& stored);

// Whether the user may see an export file. Export names begin with the camera id and "-" (camera ids
// never contain "-"); a user restricted to some cameras sees only the exports of those.
bool userCanSeeExport(const User* user, std::string_view fileName);

}  // namespace wv
