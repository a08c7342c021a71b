#include "recognition/detect.h"

#include <tuple>

#include "base/json.h"
#include "events/event.h"

namespace wv {

namespace {

// The stored shape of a find: its box is a list of four numbers.
struct storedFind {
  std::string Label;
  std::string Sub;
  double Score = 0;
  json::Raw Box;
  int Frames = 0;
  bool Moved = false;

  static constexpr auto jsonFields() {
    using R = storedFind;
    return json::fields(json::field("label", &R::Label), json::field("sub", &R::Sub),
                        json::field("score", &R::Score), json::field("box", &R::Box),
                        json::field("frames", &R::Frames), json::field("moved", &R::Moved));
  }
};

struct storedSeen {
  std::string By;
  int Frames = 0;
  int64_t Ms = 0;
  std::vector<storedFind> Objects;

  static constexpr auto jsonFields() {
    using R = storedSeen;
    return json::fields(json::field("by", &R::By), json::field("frames", &R::Frames), json::field("ms", &R::Ms),
                        json::field("objects", &R::Objects));
  }
};

}  // namespace

std::optional<eventSeen> seenOf(const Event& ev) {
  auto it = ev.Data.find("seen");
  if (it == ev.Data.end()) return std::nullopt;
  const std::string& text = it->second.text;
  // Only an object is such a record: null, a list or a number is another shape.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') return std::nullopt;
  storedSeen s;
  if (!json::decode(text, s)) return std::nullopt;
  eventSeen out{.By = std::move(s.By), .Frames = s.Frames, .Ms = s.Ms, .Objects = {}};
  out.Objects.reserve(s.Objects.size());
  for (auto& f : s.Objects) {
    out.Objects.push_back(seenObj{.Label = std::move(f.Label),
                                  .Sub = std::move(f.Sub),
                                  .Score = f.Score,
                                  .Box = boxFromAny(f.Box).value_or(normBox{}),
                                  .Frames = f.Frames,
                                  .Moved = f.Moved});
  }
  return out;
}

}  // namespace wv
