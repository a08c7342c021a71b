// The thumbnail of a kept picture: what the collection pages show in their grids.
#pragma once

#include <string>
#include <string_view>

namespace wv {

// The longer side of a thumbnail, in pixels.
inline constexpr int kThumbSide = 400;

// A thumbnail of the JPEG: the picture itself when neither side exceeds kThumbSide, else the picture
// scaled (bilinear) so that its longer side is kThumbSide and the other in proportion (rounded down, at
// least 1), encoded at quality 80. Empty when the bytes do not decode or the encoding fails.
std::string makeThumb(std::string_view jpeg);

}  // namespace wv
