// Wall-screen layouts: the arrangement of live cameras one wall screen shows, stored as a document of
// kind "layout" under its id. The server stores the boxes as given: overlaps and boxes outside the
// grid are the designer's to avoid.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace wv {

// One box of the grid, in whole squares counted from the top left.
struct Cell {
  std::string Camera;
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  std::string Quality;  // "auto", "main" or "sub"
  bool Audio = false;
  std::string Fit;      // "cover", "contain" or "fill"
  bool Label = false;   // show the camera's name

  static constexpr auto jsonFields() {
    using R = Cell;
    return json::fields(json::field("camera", &R::Camera), json::field("x", &R::X),
                        json::field("y", &R::Y),           json::field("w", &R::W),
                        json::field("h", &R::H),           json::field("quality", &R::Quality),
                        json::field("audio", &R::Audio),   json::field("fit", &R::Fit),
                        json::field("label", &R::Label));
  }
};

struct Layout {
  std::string ID;
  std::string Name;
  int Cols = 0;
  int Rows = 0;
  int Gap = 0;  // pixels between the boxes
  std::vector<Cell> Cells;
  bool ShowNames = false;
  bool ShowClock = false;
  bool ShowStatus = false;  // house mode and running alerts
  std::string Background;   // a style value, applied as it is
  bool KeepAwake = false;
  bool PopupOnEvent = false;
  int PopupSeconds = 0;
  std::vector<std::string> PopupCameras;  // empty: every camera
  bool PopupAudio = false;
  int DimAfterMin = 0;  // kept, acted on by nothing
  int ReloadHours = 0;  // 0: never
  std::string Aspect;   // "16/9"
  bool AutoFit = false;
  std::vector<std::string> PopupLabels;

  static constexpr auto jsonFields() {
    using R = Layout;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("id", &R::ID),
                        json::field("name", &R::Name),
                        json::field("cols", &R::Cols),
                        json::field("rows", &R::Rows),
                        json::field("gap", &R::Gap),
                        json::field("cells", &R::Cells),
                        json::field("showNames", &R::ShowNames),
                        json::field("showClock", &R::ShowClock),
                        json::field("showStatus", &R::ShowStatus),
                        json::field("background", &R::Background, o),
                        json::field("keepAwake", &R::KeepAwake),
                        json::field("popupOnEvent", &R::PopupOnEvent),
                        json::field("popupSeconds", &R::PopupSeconds),
                        json::field("popupCameras", &R::PopupCameras, o),
                        json::field("popupAudio", &R::PopupAudio),
                        json::field("dimAfterMin", &R::DimAfterMin, o),
                        json::field("reloadHours", &R::ReloadHours, o),
                        json::field("aspect", &R::Aspect, o),
                        json::field("autoFit", &R::AutoFit),
                        json::field("popupLabels", &R::PopupLabels, o));
  }
};

WV_JSON_EXTERN(Layout);

struct User;

// Whether the user may see every camera (an administrator, or a user without a camera list): such a
// user is shown the layouts as they are stored.
bool seesEveryCamera(const User* user);
// A stored layout (its JSON text) as the user is shown it: without the cells of cameras the user may
// not see; everything else as it is.
json::Raw layoutFor(const json::Raw& layout, const User* user);

}  // namespace wv
