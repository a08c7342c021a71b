#include "core/camera_id.h"

#include <algorithm>

#include "base/text.h"

namespace wv {

namespace {

constexpr bool idChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The suffixes as the owner reads them: "_sub or _h264".
std::string suffixList() {
  std::string out;
  std::size_t n = 0;
  for (const StreamKind& k : kStreamKinds) {
    if (k.suffix.empty()) continue;
    if (n++ > 0) out += " or ";
    out += k.suffix;
  }
  return out;
}

bool endsInSuffix(std::string_view s) {
  return std::any_of(std::begin(kStreamKinds), std::end(kStreamKinds),
                     [&](const StreamKind& k) { return !k.suffix.empty() && s.ends_with(k.suffix); });
}

// At most n bytes of s, without "_" at the end (slugify's text is ASCII: any cut is whole characters).
std::string cut(std::string_view s, std::size_t n) {
  s = s.substr(0, n);
  while (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<CameraID> CameraID::parse(std::string_view text) {
  if (text.empty()) return fail("a camera id can't be empty");
  if (text.size() > kMaxSize) return fail("a camera id can't be longer than {} characters", kMaxSize);
  if (!std::all_of(text.begin(), text.end(), idChar)) {
    return fail("a camera id may only hold the letters a to z, digits and _");
  }
  if (endsInSuffix(text)) return fail("a camera id can't end in {}: those name a camera's other streams", suffixList());
  return CameraID(std::string(text));
}

std::string_view streamSuffix(std::string_view kind) {
  for (const StreamKind& k : kStreamKinds)
    if (k.kind == kind) return k.suffix;
  return {};
}

std::string engineName(const CameraID& id, std::string_view kind) { return id.str() + std::string(streamSuffix(kind)); }

std::string slugify(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool gap = false;  // a run of other bytes is pending
  for (char ch : name) {
    char c = lowerASCII(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '_';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  // Blanks and other bytes at either end leave no "_": a run is written only before a kept byte.
  if (out.empty()) return "camera";
  return out;
}

CameraID newCameraID(std::string_view name, const std::function<bool(const CameraID&)>& taken) {
  const std::string base = slugify(name);
  if (auto id = CameraID::parse(cut(base, CameraID::kMaxSize)); id && !taken(*id)) return std::move(*id);
  for (int n = 2;; ++n) {
    const std::string counter = "_" + std::to_string(n);
    // A counter ends in digits, never in a suffix: only `taken` can refuse the id.
    auto id = CameraID::parse(cut(base, CameraID::kMaxSize - counter.size()) + counter);
    if (id && !taken(*id)) return std::move(*id);
  }
}

}  // namespace wv
