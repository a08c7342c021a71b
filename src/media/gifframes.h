// Looking inside event animations (GIF): decoding them into full frames, a few frames as JPEG, the
// still frame at a position, the box of the moving part, and mapping a box found in a cropped
// animation back onto the whole picture. Decoding goes through giflib in our own process; nothing
// here reports an error but gifStillJPEG: an animation that does not decode gives no frames.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "media/boxes.h"
#include "media/picture.h"

namespace wv {

// Up to n frames spread evenly over the animation, each drawn in full on one canvas of the animation's
// size (disposal methods 2 and 3 honoured): frame (F - 1) * i / max(n - 1, 1) for i = 0 .. n - 1 when
// n < F frames, else every frame. Empty for empty bytes, n below 1, or an animation that does not
// decode or has no frames. Canvases above 16 million pixels are refused.
std::vector<rgbaPicture> gifFrames(std::string_view gif, int n);

// Hands fn each frame that gifFrames(gif, n) would give, as it is drawn (the canvas, valid during the
// call), without copying it. Gives the number of frames handed over: 0 when there were none, -1 when the
// animation stopped decoding part way (fn may have seen some frames: throw away what it made).
int gifEachFrame(std::string_view gif, int n, const std::function<void(const rgbaPicture&)>& fn);

// The frames of gifFrames(gif, n), each scaled down to `width` when wider, as JPEG at quality 70; a
// frame that does not encode is left out.
std::vector<std::string> gifFramesJPEG(std::string_view gif, int n, int width);

// The frame at `position` (clamped to 0..1) of the animation, round(position × (frames − 1)), as JPEG
// at quality 90. "no frames" when the animation gives none.
Result<std::string> gifStillJPEG(std::string_view gif, double position);

// The box of the moving part of the animation over 10 frames on a grid 64 cells wide, or none: fewer
// than 2 frames, fewer than 3 moving cells, or motion over nearly the whole picture.
std::optional<normBox> gifMotionBox(std::string_view gif);

// A box found in an animation that shows only `crop` of the picture (the event's "crop" data value),
// mapped back onto the whole picture with 3 decimals. Without a usable crop (not four numbers, or a
// width or height not above 0) the box comes back as it is; no box gives none.
std::optional<normBox> uncropBox(std::optional<normBox> box, const json::Raw& crop);

}  // namespace wv
