/*
 * Patches are decoded over a copy, so one that fails partway leaves the App's settings untouched;
 * editSettings copies the current record, while settingsWith starts from the member defaults.
 */
#include "settings_edit.h"

#include <utility>

#include "app/app.h"
#include "base/json.h"
#include "core/settings.h"

namespace wv {

Status editSettings(App& app, std::string_view patch) {
  Settings s = *app.Settings();
  if (auto st = json::decode(patch, s); !st) return st;
  return app.SaveSettings(std::move(s));
}

Json settingsJSON(const App& app) { return Json::parse(json::encode(*app.Settings())); }

std::shared_ptr<const Settings> settingsWith(std::string_view patch) {
  auto s = std::make_shared<Settings>();
  if (!json::decode(patch, *s)) return nullptr;
  return s;
}

}  // namespace wv
