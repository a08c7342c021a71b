// `make demo` (scripts/demo): stores two demo cameras in the data folder the server is about to use
// (WV_DATA and WV_MEDIA, read as the server reads them) when it holds no camera yet. Their links are
// test links of the stand-in stream engine (tests/fakes/fake_go2rtc/README.md), which dials nothing:
// the query says what picture to serve. A data folder that already has cameras is left as it is.
#include <cstdio>
#include <string_view>

#include "app/app.h"
#include "base/json.h"
#include "core/camera.h"
#include "core/config.h"

namespace {

// As the add-camera page would save them: a moving picture with motion detection, and a still one.
constexpr std::string_view kCameras[] = {
    R"json({"id":"front_door","name":"Front door (demo)","brand":"generic","enabled":true,
        "mainUrl":"rtsp://demo.invalid/front_door?size=1280x720&fps=15&gop=30&audio=aac&pattern=ball",
        "subUrl":"rtsp://demo.invalid/front_door_sub?size=640x360&fps=10&gop=20&audio=none&pattern=ball",
        "record":{"mode":"events"},"detect":{"source":"server"}})json",
    R"json({"id":"garden","name":"Garden (demo)","brand":"generic","enabled":true,
        "mainUrl":"rtsp://demo.invalid/garden?size=1280x720&fps=15&gop=30&audio=aac&pattern=smpte",
        "subUrl":"rtsp://demo.invalid/garden_sub?size=640x360&fps=10&gop=20&audio=none&pattern=smpte",
        "record":{"mode":"events"},"detect":{"source":"off"}})json",
};

}  // namespace

int main() {
  auto app = wv::App::New(wv::LoadConfig());
  if (!app) {
    std::fprintf(stderr, "demo: %s\n", app.error().message().c_str());
    return 1;
  }
  if (!(*app)->Cameras().empty()) return 0;
  int order = 0;
  for (std::string_view text : kCameras) {
    wv::Camera cam;
    if (auto st = wv::json::decode(text, cam); !st) {
      std::fprintf(stderr, "demo: %s\n", st.error().message().c_str());
      return 1;
    }
    cam.Order = order++;
    if (auto st = (*app)->SaveCamera(cam); !st) {
      std::fprintf(stderr, "demo: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("demo: stored the camera %s\n", cam.Name.c_str());
  }
  return 0;
}
