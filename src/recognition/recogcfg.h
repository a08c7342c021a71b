// The recogniser settings document (kind "recognisers", id "settings"): which optional recognition
// steps the owner has switched off. Written by the recogniser settings route; read afresh wherever a
// step asks, so a change takes effect on the next subject.
#pragma once

#include "base/json.h"

namespace wv {

class DB;

struct RecogCfg {
  bool PlatesOff = false;    // no local number-plate reading
  bool ClothingOff = false;  // no clothing attributes for people

  static constexpr auto jsonFields() {
    return json::fields(json::field("platesOff", &RecogCfg::PlatesOff, json::omitEmpty),
                        json::field("clothingOff", &RecogCfg::ClothingOff, json::omitEmpty));
  }
};

inline constexpr std::string_view kRecogCfgKind = "recognisers";
inline constexpr std::string_view kRecogCfgID = "settings";

// The stored document; a missing or unreadable one (a read failure, a value of the wrong type) leaves
// both switches as they are by default: nothing switched off.
RecogCfg readRecogCfg(DB& db);

}  // namespace wv
