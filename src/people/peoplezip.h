// The people archive: a download of identities as a ZIP, written into the reply while it is made. One
// folder per identity, F = safeFileName(name) + "-" + id, holding each sighting's picture as
// F/T-C.jpg and its close-up as F/T-C-full-quality.jpg (T the sighting's local time
// "2024-05-01_14-03-09", C the camera id), then "sightings.csv" with one row per sighting written.
// When two sightings of an identity would give the same names (same second, same camera), the later
// ones get "-2", "-3", ... before ".jpg", so extracting the archive keeps every picture; the CSV names
// the entries actually written.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/zipstream.h"
#include "people/store.h"

namespace date {
class time_zone;
}

namespace wv {

class MediaStore;

// A text made safe as a file name: a blank becomes "-", ASCII letters, digits, "-" and "_" stay, every
// other character goes; "identity" when nothing is left.
std::string safeFileName(std::string_view text);

// One CSV field: quoted, quotes doubled, when it holds a comma, a quote or a line break or begins with
// white space; as it is otherwise.
std::string csvField(std::string_view v);

// What the archive is written from.
struct peopleZipIn {
  std::vector<Identity> identities;  // in the order written
  // The sightings to write of one identity (those the user may see, newest first, at most 5000).
  std::function<std::vector<Sighting>(const Identity&)> sightingsOf;
  const MediaStore* media = nullptr;      // where the pictures are read; none read without it
  const date::time_zone* zone = nullptr;  // the site's time zone; UTC when null
  std::string publicUrl;                  // the links' base; "" for links that begin with "/#/"
  std::function<std::string(const std::string& camera)> cameraName;  // "" when the camera has none
};

// Writes the archive into the sink. A picture that cannot be read is left out (its CSV column empty);
// a failure of the sink ends the archive where it stands and is given.
Status writePeopleZip(const ZipSink& sink, const peopleZipIn& in);

}  // namespace wv
