// Settings for tests and benchmarks without the settings record: a change is written as the JSON the
// settings page sends, and values are read back as JSON or through core/settings_values.h. Compiled
// once (settings_edit.cpp), so a test that sets a few values is not rebuilt each time the record grows.
//
//   ASSERT_TRUE(editSettings(*app, R"({"storage":{"segmentSec":30}})"));
//   EXPECT_EQ(settingsJSON(*app)["storage"]["segmentSec"], 30);
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "json_value.h"

namespace wv {

class App;
struct Settings;

// Overlays patch onto the current settings and saves the result through App::SaveSettings, with the
// record's own decoding: keys present replace, absent keys keep their value, nested sections are
// overlaid, lists are replaced whole. A patch that does not decode is an error and saves nothing.
Status editSettings(App& app, std::string_view patch);

// The current settings as the record encodes them.
Json settingsJSON(const App& app);

// A record of the built-in member defaults (as `Settings{}`) with patch overlaid; nullptr when the
// patch does not decode.
std::shared_ptr<const Settings> settingsWith(std::string_view patch);

}  // namespace wv
