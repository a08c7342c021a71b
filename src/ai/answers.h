// What an AI answers about pictures: a yes or no with its reason, and its judgement of an event.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace wv {

// The AI's answer to a yes-or-no question about a camera's picture.
struct AIYesNo {
  bool Yes = false;
  std::string Reason;
};

// An AI's judgement of an event picture.
struct AIVerdict {
  bool Real = false;  // something worth an alert is visible
  std::string Label;  // "person", "vehicle", "animal", "package", "other", "none" as the AI gives it
  std::vector<std::string> Objects;
  std::string Description;  // one short sentence for an alert
  std::string Plate;        // a readable number plate, else empty
  double Confidence = 0;    // 0 to 1
  std::string Threat;       // "none", "low", "medium" or "high"
  std::string Reason;       // for a false alarm: "web", "insect", "rain", ...; else empty

  static constexpr auto jsonFields() {
    using R = AIVerdict;
    return json::fields(json::field("real", &R::Real),
                        json::field("label", &R::Label),
                        json::field("objects", &R::Objects),
                        json::field("description", &R::Description),
                        json::field("plate", &R::Plate),
                        json::field("confidence", &R::Confidence),
                        json::field("threat", &R::Threat),
                        json::field("reason", &R::Reason, json::omitEmpty));
  }
};

}  // namespace wv
