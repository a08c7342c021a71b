// MotionPictures: the picture work motion borrows from the media folder (reading animations, finding
// the part that moved). The composition root wires it to the media folder's functions.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "media/boxes.h"
#include "media/picture.h"

namespace wv {

struct MotionPictures {
  // Hands fn up to n frames spread over the animation, each drawn in full (valid during the call); gives
  // the number handed over, 0 for none, -1 when the animation stopped decoding part way.
  std::function<int(std::string_view gif, int n, const std::function<void(const rgbaPicture&)>& fn)> gifEachFrame;
  // Up to n frames of the animation, scaled down to width when wider, as JPEG.
  std::function<std::vector<std::string>(std::string_view gif, int n, int width)> gifFramesJPEG;
  // The box of the part of the animation that moved, or none.
  std::function<std::optional<normBox>(std::string_view gif)> gifMotionBox;
  // The box of the part that moved across grey frames of width × height, or none.
  std::function<std::optional<normBox>(std::span<const greyFrame> frames, int width, int height)> motionBox;
  // A box found in an animation that shows only `crop` of the picture (the event's "crop" value),
  // mapped back onto the whole picture; without a usable crop the box as it is.
  std::function<std::optional<normBox>(std::optional<normBox> box, const json::Raw& crop)> uncropBox;
};

}  // namespace wv
