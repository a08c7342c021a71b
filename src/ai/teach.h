// Rules drafted by an AI: what the system holds, as the AI is shown it when it turns the owner's words
// into one automation rule (AIManager::Teach, teach.cpp).
//
// The rest of the server fills TeachContents (AIServices::teachContents); the gateway turns each
// camera into a camInfo, adds the house modes, and sends the whole as one JSON object inside the prompt.
// Nothing the AI answers is checked or stored here: the rule editor and the rule routes do that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/camera.h"

namespace wv {

struct teachDevice {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string State;  // the device's current state word

  static constexpr auto jsonFields() {
    using R = teachDevice;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("kind", &R::Kind),
                        json::field("state", &R::State));
  }
};

// An alert channel of the notifications settings.
struct teachChannel {
  std::string ID;
  std::string Name;
  std::string Kind;

  static constexpr auto jsonFields() {
    using R = teachChannel;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("kind", &R::Kind));
  }
};

// A wall-screen layout.
struct teachScreen {
  std::string ID;
  std::string Name;

  static constexpr auto jsonFields() {
    using R = teachScreen;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name));
  }
};

// A named person, vehicle or animal a "seen" trigger may name.
struct teachPerson {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;

  static constexpr auto jsonFields() {
    using R = teachPerson;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("kind", &R::Kind));
  }
};

// A speaker a spoken step may use.
struct teachSpeaker {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Note;
  bool OK = false;
  bool Mic = false;

  static constexpr auto jsonFields() {
    using R = teachSpeaker;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("kind", &R::Kind),
                        json::field("note", &R::Note, json::omitEmpty), json::field("ok", &R::OK),
                        json::field("mic", &R::Mic, json::omitEmpty));
  }
};

// What the system holds, as its owners gather it. Every list may be empty; people stays empty while
// people recognition is off, so that no one can be named.
struct TeachContents {
  std::vector<Camera> cameras;  // in the system's order
  std::vector<teachDevice> devices;
  std::vector<teachChannel> channels;
  std::vector<teachScreen> screens;
  std::vector<teachPerson> people;  // at most 300, by name
  std::vector<teachSpeaker> speakers;
};

// One camera as the AI sees it. The keys are the field names, capital letters and all, as the AI has
// always been shown them.
struct camInfo {
  std::string ID;
  std::string Name;
  std::optional<std::vector<std::string>> Zones;  // the ordinary zones' names; null when there are none
  std::string Brand;
  bool Siren = false;  // the brand's cameras have a siren a rule can sound

  static constexpr auto jsonFields() {
    using R = camInfo;
    return json::fields(json::field("ID", &R::ID), json::field("Name", &R::Name), json::field("Zones", &R::Zones),
                        json::field("Brand", &R::Brand), json::field("Siren", &R::Siren));
  }
};

// The camera as the AI is shown it: motion masks and privacy areas are no zones a rule can name.
camInfo camInfoOf(const Camera& cam);

// The system text of a rule draft.
inline constexpr std::string_view kTeachSystem =
    "You turn plain-English home security instructions into JSON rules. Reply with JSON only.";

// The whole prompt of a rule draft: the opening with the system contents, every building block the
// rules engine knows, and the owner's instruction last.
std::string teachPrompt(const TeachContents& contents, std::string_view instruction);

}  // namespace wv
