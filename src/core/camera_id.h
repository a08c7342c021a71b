// Camera ids and the stream engine's names made from them.
//
// A camera id names the camera's document, its folders under the media folder, its rows and its
// streams in the engine, so it is one checked type wherever it comes in (the database, HTTP, an
// import): 1 to 64 characters of a-z, 0-9 and "_", and never ending in one of the suffixes that name a
// camera's other streams. That last rule is what keeps every engine name owned by one camera alone:
// were "gate_sub" an id, it would be both that camera's main stream and the sub stream of "gate".
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.h"
#include "base/root.h"

namespace wv {

// The kinds of stream a camera has in the engine and what each adds to the id to make its name.
struct StreamKind {
  std::string_view kind;
  std::string_view suffix;
};
inline constexpr StreamKind kStreamKinds[] = {{"main", ""}, {"sub", "_sub"}, {"h264", "_h264"}};

class CameraID {
 public:
  static constexpr std::size_t kMaxSize = 64;

  // The id, or why the text cannot be one (a sentence for the owner).
  static Result<CameraID> parse(std::string_view text);

  const std::string& str() const { return s_; }
  operator std::string_view() const { return s_; }
  // An id is always one plain file name.
  operator PathPart() const { return *PathPart::of(s_); }

  bool operator==(const CameraID&) const = default;
  auto operator<=>(const CameraID&) const = default;

 private:
  explicit CameraID(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

// A camera id made from a display name: lower-case a-z and 0-9, single "_" between runs of anything
// else, none at either end; "camera" when nothing is left. Bytes outside ASCII count as "anything
// else", so "Café" gives "caf". The text may still be too long or end in a stream suffix:
// newCameraID makes an id of it.
std::string slugify(std::string_view name);

// What a kind of stream adds to the camera id ("" for "main" and for a kind that is none of the three).
std::string_view streamSuffix(std::string_view kind);
// The engine's name of a camera's stream of a kind: the id and the kind's suffix.
std::string engineName(const CameraID& id, std::string_view kind);

// The id for a new camera of this name: slugify's text, cut to 64 characters; when that ends in a
// stream suffix or `taken` says it is used, the first of "<id>_2", "<id>_3", ... that is neither (the
// id cut shorter where the counter needs room).
CameraID newCameraID(std::string_view name, const std::function<bool(const CameraID&)>& taken);

}  // namespace wv

template <>
struct fmt::formatter<wv::CameraID> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  // Copied straight to the output, as wv::Error's formatter does, to keep fmt's engine out of callers.
  auto format(const wv::CameraID& id, format_context& ctx) const {
    const std::string& s = id.str();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
