// Names for new identities: a friendly provisional name at once for every new person, vehicle and
// animal, so lists, alerts and questions can speak of Riley or Red Falcon before the owner names anyone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace wv {

struct Camera;  // core/camera.h

// A name not in `inUse` (lower-cased names; a candidate is looked up in ASCII lower case): a first name
// for "person", the car's colour word (or "Mystery") and a nickname for "vehicle", a pet name for
// anything else. The walk starts at the FNV-32a hash of "<kind>|<seed>" modulo the number of first
// names, for every kind, and goes round the kind's own list; when every word is taken, the walk is
// repeated with " 2" added, then " 3" once every word with " 2" is taken, and so on. `sub` plays no
// part in the choice. The same arguments always give the same name.
std::string pickName(std::string_view kind, std::string_view sub, std::string_view colour, int64_t seed,
                     const std::unordered_set<std::string>& inUse);

// The word a car's name starts with: "" for no colour, "Grey" for gray or grey, else the colour with its
// first letter in upper case.
std::string carColourWord(std::string_view colour);

// The name of a flock of birds seen by a camera: its name trimmed of white space (else `cameraId`) and
// " birds", the first letter in upper case whatever its alphabet (Latin, Greek, Cyrillic, Armenian);
// "Birds" when both are empty. `cam` may be null; its own ID is not read.
std::string flockName(const Camera* cam, std::string_view cameraId);

}  // namespace wv
