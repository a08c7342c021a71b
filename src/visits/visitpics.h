// The pictures and colours of what the cameras see: a box of a frame cut out as a JPEG, the 64-cell
// colour histogram of a box (a car's "look"), the colour word of a car, and the colour word of one
// pixel. The visit watcher, the tracker and the measuring of subjects all name colours through these,
// so a colour means the same everywhere.
//
// Frames are packed 8-bit pictures in blue, green, red order (`bgrImg`); boxes are fractions of the
// frame (`normBox`). Everything here is pure and may run in many tasks at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/boxes.h"
#include "recognition/detect.h"

namespace wv {

// The ten colour words: the chromatic ones first, in the order a choice among them walks them, then
// the grey ones from light to dark.
inline constexpr std::array<std::string_view, 10> kColourWords{"red",   "orange", "yellow", "green", "blue",
                                                               "purple", "white", "silver", "grey",  "black"};
inline constexpr int kChromaticWords = 6;

// The colour word of one pixel (never empty): grey words for pixels of little saturation or value,
// else a word by hue. pixelColourIndex gives its index in kColourWords.
int pixelColourIndex(uint8_t red, uint8_t green, uint8_t blue);
inline std::string_view pixelColour(uint8_t red, uint8_t green, uint8_t blue) {
  return kColourWords[static_cast<std::size_t>(pixelColourIndex(red, green, blue))];
}

// The pixels of the rectangle (clipped to the frame) counted by their colour word, indexed as
// kColourWords.
std::array<int, 10> colourCounts(const bgrImg& frame, pixelRect r);
// The word that counts of the ten words (indexed as kColourWords) choose: the commonest chromatic word
// (an earlier one wins ties) when it holds at least a quarter of all counted pixels, else the commonest
// grey word with any count (earlier wins ties), else "".
std::string_view dominantColour(const std::array<int, 10>& counts);

// The box of the frame as a JPEG at quality 88, scaled up (bilinear) to minHeight pixels high when it
// is lower, keeping its proportions (width truncated). "" without a frame, or when the box comes out
// under 4 pixels wide or high, or the encoder fails.
std::string cropFrameJPEG(const bgrImg& frame, int minHeight, const normBox& box);

// The 64-cell colour histogram of the box: cell = blue range × 16 + green range × 4 + red range, each
// range the top two bits of its channel; each cell the share of the sampled pixels, to 3 decimals.
// Every step-th pixel of every step-th row is sampled, step = trunc(sqrt(width × height / 1500)) at
// least 1. Empty when the box comes out under 2 pixels wide or high.
std::vector<double> colourHist(const bgrImg& frame, const normBox& box);

// The colour word of a car in the box, from every pixel of its middle (15 % in from the sides, from
// 35 % to 75 % of its height); "" without a frame or when that middle is under 2 pixels wide or high.
std::string colourName(const bgrImg& frame, const normBox& box);

}  // namespace wv
