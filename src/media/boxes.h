// Normalised boxes: where something is in a picture, as fractions of its width and height, whatever
// the resolution of the stream, recording or animation the picture came from. Also the operations
// around them: reading a box back from event data, turning it into pixels, cropping a JPEG to it,
// choosing the size of the grey analysis frames, and reading an event id from a media file's name.
// (The still frame of an animation as a JPEG, gifStillJPEG, lives with the animation frames.)
//
// Stored form: in an event's data a box is a list of exactly four numbers x, y, w, h ("box", "crop",
// "mbox", "sbox"), written through slice with 4 decimals.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace wv {

// A rectangle in fractions of the picture: left, top, width, height. Usable when W > 0 and H > 0; the
// zero box stands for "no box" where a list of boxes has gaps.
struct normBox {
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;

  bool usable() const { return W > 0 && H > 0; }
  bool operator==(const normBox&) const = default;

  // The stored form: X, Y, W, H each rounded to 4 decimals, halves away from zero.
  std::array<double, 4> slice() const;
  // The smallest box holding both (named so because `union` is taken by the language). A zero box
  // takes part like any other.
  normBox unionWith(const normBox& o) const;
};

// The whole picture.
inline constexpr normBox kWholePicture{0, 0, 1, 1};

// v rounded to `places` decimals, halves away from zero.
double roundPlaces(double v, int places);

// The box to cut out around a subject: unless it is already a crop, grown by an eighth of its width on
// each side and of its height above and below; then clamped to the picture, at least 0.01 wide and high.
normBox keepBox(bool alreadyCrop, normBox b);

// A box read back from event data: a list of exactly four numbers with 0 < W, H <= 1.01 and
// -0.01 <= X, Y <= 1. Anything else (a missing value, a text, three numbers, a zero width, a list with
// an element that is not a number) is no box.
std::optional<normBox> boxFromAny(const json::Raw& v);
std::optional<normBox> boxFromAny(std::span<const double> v);

// A pixel rectangle: [X0, X1) × [Y0, Y1).
struct pixelRect {
  int X0 = 0;
  int Y0 = 0;
  int X1 = 0;
  int Y1 = 0;

  int dx() const { return X1 - X0; }
  int dy() const { return Y1 - Y0; }
  bool empty() const { return X0 >= X1 || Y0 >= Y1; }
  bool operator==(const pixelRect&) const = default;
};

// The pixels of the box within a picture of these bounds: near edges truncated, far edges rounded up
// (a partly covered column or row is kept), clipped to the picture; may come out empty.
pixelRect cropRect(pixelRect bounds, normBox b);

// The part of the JPEG under the box, unscaled, as a JPEG at quality 85. Fails with the decoder's
// error, "empty crop" when the box covers no pixel, or the encoder's error.
Result<std::string> cropJPEG(std::string_view jpeg, normBox b);

// The size of the grey analysis frames for a picture of this aspect ratio (width over height): 256
// wide above 2.3, else 160; an even height between 48 and 160.
std::pair<int, int> analysisSize(double aspect);

// The event id of an event media file: its base name without the extension as a decimal number
// ("events/cam/2024-05-01/77.jpg" gives 77); 0 when that is not a number ("123-hd.mp4").
int64_t eventIDFromMediaPath(std::string_view path);

}  // namespace wv
