// Still pictures of a camera: the current picture from the stream engine, and finishing any JPEG of the
// camera for others to see (privacy areas blacked out, scaled down to a width).
//
// Pictures stay in the process: libjpeg-turbo decodes them (straight to a smaller size through a
// scaled DCT when the picture shrinks by half or more), a bilinear pass scales them the rest of the
// way, the privacy polygons are painted black and the result is encoded at quality 82. A picture that
// needs neither masking nor scaling is passed on as it came, never decoded.
//
// A privacy area is a zone of kind "privacy" with at least three points, each point an (x, y) pair in
// fractions of the picture; other zones, and privacy zones with fewer points, mask nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wv {

struct MediaServices;  // media/services.h
struct Camera;
struct Zone;

// The points of a polygon as zones keep them: [x, y] pairs (a point with fewer numbers reads as 0).
using Polygon = std::vector<std::vector<double>>;

// The camera's privacy areas, in the order of its zones.
std::vector<const Zone*> privacyAreas(const Camera& cam);

// The picture with the camera's privacy areas blacked out and, when width is positive and smaller
// than the picture, scaled to that width (height in proportion, rounded down). Never fails: bytes that
// do not decode come back unchanged.
std::string finishPicture(const Camera& cam, std::string jpeg, int width);

// Paints every pixel whose centre ((x + 0.5) / width, (y + 0.5) / height) lies inside the polygon
// (pointInPoly) with the colour. rgba holds width × height pixels of 4 bytes, row by row.
void fillPolygon(uint8_t* rgba, int width, int height, const Polygon& points, uint8_t red, uint8_t green,
                 uint8_t blue, uint8_t alpha);

// Whether (x, y) lies inside the polygon by the even-odd rule.
bool pointInPoly(const Polygon& points, double x, double y);

// The picture size a JPEG's header gives; nothing when the header does not read.
struct PictureSize {
  int width = 0;
  int height = 0;
};
std::optional<PictureSize> jpegSize(std::string_view jpeg);

// Records the camera's picture size from a frame of its main stream, once: nothing when the camera
// already has a width or the header does not read.
void rememberShape(MediaServices& svc, const Camera& cam, std::string_view jpeg);

}  // namespace wv
