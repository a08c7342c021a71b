// A parked-car visit as other subsystems read it: one stay of a vehicle in a camera's watched area, from
// the moment it stopped to the moment it left, with the people who got out of it and back in.
#pragma once

#include <cstdint>
#include <string>

namespace wv {

// One row of the table visits, the fields read outside the visit watch.
struct Visit {
  int64_t ID = 0;
  std::string Place;  // where it stood, in words ("in the driveway")
  std::string Color;  // the car's colour word ("silver"); "" when none was found
  std::string Sub;    // the car's kind word ("car", "van", ...)
  std::string Plate;  // set once by the plate reader; "" until read
  int GotOut = 0;     // people seen getting out
  int GotIn = 0;      // people seen getting back in
  int64_t StoppedAt = 0;   // Unix ms
  int64_t DepartedAt = 0;  // Unix ms; 0 while it stands
};

}  // namespace wv
