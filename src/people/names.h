// Names for new identities: a friendly provisional name at once for every new person, vehicle and
// animal, so lists, alerts and questions can speak of Riley or Red Falcon before the owner names anyone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace wv {

struct Camera;  // core/camera.h

// A name not in `inUse` (lower-cased names): a first name for "person", the car's colour word (or
// "Mystery") and a nickname for "vehicle", a pet name for anything else. The walk through the list
// starts where the FNV-32a hash of "<kind>|<seed>" points; when every word is taken, " 2", " 3", ... are
// added. `sub` plays no part in the choice.
std::string pickName(std::string_view kind, std::string_view sub, std::string_view colour, int64_t seed,
                     const std::unordered_set<std::string>& inUse);

// The word a car's name starts with: "" for no colour, "Grey" for gray or grey, else the colour with its
// first letter in upper case.
std::string carColourWord(std::string_view colour);

// The name of a flock of birds seen by a camera: its trimmed name (else the id) and " birds", the first
// letter in upper case in any alphabet; "Birds" when both are empty. `cam` may be null.
std::string flockName(const Camera* cam, std::string_view cameraId);

}  // namespace wv
