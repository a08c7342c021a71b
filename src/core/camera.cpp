/*
 * Completes a camera record in place, refuses zone names that hold a comma, and picks out door
 * cameras by a word test on id and name. The three entry points share no state and touch only the
 * camera they are given. Defaults go only where a value is empty or zero, so running them twice
 * changes nothing more.
 */
#include "core/camera.h"

#include <array>

#include "base/text.h"

namespace wv {

namespace {

// Brands whose cameras report their own detections; the others are watched by the server.
constexpr std::array<std::string_view, 5> kCameraDetectBrands = {"reolink", "onvif", "hikvision", "dahua",
                                                                 "amcrest"};

void orText(std::string& v, std::string_view def) {
  if (v.empty()) v = def;
}

// T is deduced from both arguments, so the default must have the field's exact type: 2.0 for a
// double, 160 for an int. A stored 0 counts as unset.
template <class T>
void orNumber(T& v, T def) {
  if (v == T{}) v = def;
}

// Whether the byte ends a word: not an ASCII letter nor part of a longer UTF-8 character.
bool wordEdge(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && !((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'));
}

// Whether the text before `at` ends in the word start `prefix` ("in", "out").
bool startsWordBefore(std::string_view text, std::size_t at, std::string_view prefix) {
  // The size test comes first: without it the subtraction could wrap below zero.
  if (at < prefix.size() || text.substr(at - prefix.size(), prefix.size()) != prefix) return false;
  const std::size_t start = at - prefix.size();
  return start == 0 || wordEdge(text[start - 1]);
}

}  // namespace

bool isDoorCamera(const Camera& cam) {
  const std::string text = lowerASCII(cam.ID + " " + cam.Name);
  // The search goes on past a refused match: "indoor hall door" fails at "indoor" but passes at
  // the last word.
  for (std::size_t at = text.find("door"); at != std::string::npos; at = text.find("door", at + 1))
    if (!startsWordBefore(text, at, "in") && !startsWordBefore(text, at, "out")) return true;
  return false;
}

Status checkCameraZones(const Camera& cam) {
  for (const Zone& z : cam.Zones)
    if (z.Name.find(',') != std::string::npos) return fail("a zone name can't hold a comma");
  return {};
}

void applyCameraDefaults(Camera& cam) {
  orText(cam.Live.Quality, "auto");
  orText(cam.Live.Mode, "auto");

  RecordCfg& rec = cam.Record;
  orText(rec.Mode, "continuous");
  orText(rec.Stream, "main");
  // Must follow the line that fills Stream: a stored "sub" there also becomes the event stream
  // when none is set.
  orText(rec.EventStream, rec.Stream);
  orText(rec.Audio, "copy");
  orNumber(rec.PreSec, 5);
  orNumber(rec.PostSec, 10);

  DetectCfg& det = cam.Detect;
  if (det.Source.empty()) {
    bool own = false;
    // The match is exact, case included; an empty or unlisted brand gives "server".
    for (std::string_view b : kCameraDetectBrands) own = own || cam.Brand == b;
    det.Source = own ? "camera" : "server";
  }
  orNumber(det.MinScore, 0.6);
  orNumber(det.CameraPollMs, 1000);
  orNumber(det.MaxEventSec, 300);
  orText(det.Detector, "none");
  ServerMotion& srv = det.Server;
  orText(srv.Mode, "keyframes");
  orNumber(srv.FPS, 2.0);
  orNumber(srv.Width, 160);
  orNumber(srv.Sensitivity, 60);
  orNumber(srv.MinArea, 0.6);
  orNumber(srv.GapSec, 10);

  if (!cam.Notify.Kinds) cam.Notify.Kinds = std::vector<std::string>{"object", "doorbell", "motion", "visit"};
  orNumber(cam.Notify.Cooldown, 30);
}

WV_JSON_CODEC(Camera);

}  // namespace wv
