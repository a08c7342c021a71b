/*
 * Turns an owner's plain-language instruction into a draft automation rule by asking an AI for it.
 * Teach gathers what the system holds, teachPrompt wraps that and the instruction into one prompt,
 * and the JSON object found in the answer goes back to the caller undecoded. Cameras take an extra
 * step through camInfoOf, which keeps only what a rule can use; the other lists are copied as they
 * stand. The prompt text refers to the contents by their JSON keys, so the two have to be changed
 * together. An error from gathering, asking or extracting ends the draft and is returned
 * unchanged.
 */
#include "ai/teach.h"

#include "ai/ai.h"
#include "base/text.h"

namespace wv {
namespace {

// The system contents as one JSON object.
struct teachSystem {
  std::vector<camInfo> Cameras;
  std::vector<teachDevice> Devices;
  std::vector<teachChannel> Channels;
  std::vector<teachScreen> Screens;
  // The one list that doesn't come from TeachContents: teachPrompt fills it with fixed names.
  std::vector<std::string> Modes;
  std::vector<teachPerson> People;
  std::vector<teachSpeaker> Speakers;

  static constexpr auto jsonFields() {
    using R = teachSystem;
    // The prompt's building blocks send the AI to "people" and "speakers" by these key names for
    // its ids, so a renamed key would leave those references pointing at nothing. These keys are
    // lower case, while those inside each camera are capitalised.
    return json::fields(json::field("cameras", &R::Cameras), json::field("devices", &R::Devices),
                        json::field("channels", &R::Channels), json::field("screens", &R::Screens),
                        json::field("modes", &R::Modes), json::field("people", &R::People),
                        json::field("speakers", &R::Speakers));
  }
};

// Everything between the system contents and the owner's instruction: the rule's shape and every
// trigger, condition and action the rules engine knows, with their fields.
constexpr std::string_view kTeachBlocks = R"(

Rule JSON shape:
{"name": a short name, "description": one sentence, "enabled": true, "cooldown": seconds between runs (for example 60), "triggers": [...], "conditions": [...], "actions": [...]}
Every trigger, condition and action is an object with a "type" and the fields listed for that type.

"triggers", one or more of:
- "event": "cameras" (camera ids); "kinds" (any of "motion", "object", "doorbell", "device"); "labels" (any of "person", "vehicle", "animal", "package", "face"); "zones" (zone names); "minScore" (0 to 1); "match" (optional text that must appear in the AI or learned description)
- "plate": "cameras"; "plates" (plate texts)
- "device": "device" (a device id); "state" (one of "open", "closed", "on", "off", "detected", "pressed", or "" for any)
- "mode": "mode" (for example "away")
- "schedule": "at" ("HH:MM"); "days" (0 to 6, Sunday is 0)
- "camera_offline": "cameras"
- "seen": "people" (identity ids from "people"); "unknown" (true for anyone not named yet); "labels" (any of "person", "vehicle", "animal"); "cameras"; "zones"; "once" ("day" for the first time each one is seen today, or ""); "every" (seconds before the same one can start it again, default 600)
- "sound": "cameras"; "labels" (such as "glass", "dog", "alarm")
- "ha": "entity" (a Home Assistant entity id); "state" (one of "on", "off", or "" for any)
- "mqtt": "topic"; "match" (optional text the message must contain)

"conditions", optional, any of:
- "time": "from", "to" ("HH:MM")
- "mode": "modes"
- "days": "days"
- "device": "device", "state"
- "dark": after dark

"actions", run in order, any of:
- "notify": "title" (may use {camera} {label} {zone} {plate} {device} {state} {time}); "message"; "media" (one of "gif", "snapshot", "none"); "camera" (a camera to film, optional); "priority" ("normal" or "high"); "channels" (channel ids; empty means all)
- "record": "cameras"; "seconds" (for example 60)
- "screen": "cameras"; "seconds" (for example 30); "title" (shows the camera full screen on wall tablets)
- "siren": "camera"; "seconds" (for example 10)
- "spotlight": "camera"; "seconds" (for example 60)
- "ptz": "camera"; "preset"
- "device": "device"; "command" (one of "on", "off", "toggle", "lock", "unlock")
- "mode": "mode"
- "delay": "seconds" (for example 5)
- "ai_check": "camera"; "prompt" (a yes/no question; the rule stops when the answer is no). Only when a visual check is impossible otherwise.
- "webhook": "url"; "method" ("POST")
- "mqtt": "topic"; "payload"
- "say": "message" (may use {name} {greeting} {camera} {time} {day} {weather}); "speakers" (speaker ids from "speakers"; empty means the camera's own speaker or the apps); "volume" (0 to 100)
- "ai_say": "prompt" (an instruction for the AI); "message" (a safe line said when the AI is slow); "words" (for example 25); "speakers"
- "ai_talk": "camera" (one with a speaker and a microphone); "prompt" (how to greet); "seconds" (for example 12, listening per answer); "turns" (for example 3). The AI talks with the visitor and takes a message; it can never open or unlock anything.
- "ha_entity": "entity"; "command" (one of "on", "off", "toggle"). Locks, doors and alarms only when the owner allowed it.
- "collection": "collection" (a collection id)

When the instruction needs the system to recognise something it cannot detect yet (such as "my red car" or "the postman"), add a top-level "learn" list of {"label", "camera", "hint"} and use a trigger whose "match" is that label.

Reply with only the JSON. Owner's instruction: )";

}  // namespace

camInfo camInfoOf(const Camera& cam) {
  // The siren flag rests on the brand's beginning alone, compared without regard to ASCII case:
  // "Reolink" and "REOLINK Duo" set it, "My Reolink" doesn't. Zones is left unset here for the
  // loop to fill.
  camInfo c{.ID = cam.ID, .Name = cam.Name, .Brand = cam.Brand, .Siren = startsWithFoldASCII(cam.Brand, "reolink")};
  for (const Zone& z : cam.Zones) {
    // A zone with an empty kind counts as an ordinary one, so kinds "", "zone" and "privacy" give
    // two names.
    if (!z.Kind.empty() && z.Kind != "zone") continue;  // a motion mask or a privacy area
    // The list is created at the first ordinary zone, so a camera that has only masks keeps it
    // unset, just like a camera without zones.
    if (!c.Zones) c.Zones.emplace();
    c.Zones->push_back(z.Name);
  }
  return c;
}

std::string teachPrompt(const TeachContents& contents, std::string_view instruction) {
  // Designated initialisers must follow the order of the fields. Cameras is left out because its
  // entries need converting first, which happens below.
  teachSystem sys{.Devices = contents.devices,
                  .Channels = contents.channels,
                  .Screens = contents.screens,
                  .Modes = {"home", "away", "night", "disarmed", "vacation"},
                  .People = contents.people,
                  .Speakers = contents.speakers};
  sys.Cameras.reserve(contents.cameras.size());
  // Keeps the order of the given cameras.
  for (const Camera& cam : contents.cameras) sys.Cameras.push_back(camInfoOf(cam));

  std::string prompt =
      "You set up a home camera system called \"Wardvale\". Turn the owner's instruction into ONE automation rule "
      "as JSON. The rule runs locally, forever, without any AI, so use only the building blocks below.\n\n"
      "System contents: ";
  prompt += json::encode(sys);
  // The block text begins with a blank line, which sets it apart from the JSON before it, and ends
  // with "Owner's instruction: ", so the instruction has to be the very next thing appended.
  prompt += kTeachBlocks;
  // Added word for word, without quoting or escaping, unlike the contents, which are JSON encoded.
  prompt += instruction;
  return prompt;
}

Result<json::Raw> AIManager::Teach(const Ctx& ctx, std::string_view instruction) {
  TeachContents contents;
  // Without a service to gather them, the contents stay empty and the AI is still asked: it then
  // sees empty lists and the fixed modes. A gathering that fails is different, as it returns
  // before any question is sent.
  if (svc_ && svc_->teachContents) {
    auto got = svc_->teachContents();
    if (!got) return fail(std::move(got.error()));
    contents = std::move(*got);
  }
  auto answer = Ask(ctx, "", kTeachSystem, teachPrompt(contents, instruction), {});
  if (!answer) return fail(std::move(answer.error()));
  // Handed on as the AI wrote it: what lies between the braces decodes only as an object.
  json::Raw out;
  // Text around the object is dropped, since the cut runs from the first "{" to the last "}": an
  // answer of 'Here it is: {"name":"x"} Enjoy' leaves {"name":"x"}. An answer without an object
  // ends in an error.
  if (auto st = extractJSON(*answer, out); !st) return fail(std::move(st.error()));
  return out;
}

}  // namespace wv
