#include "people/peoplezip.h"

#include <date/tz.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

#include "base/media_store.h"
#include "base/text.h"

namespace wv {

namespace {

// The largest picture file put in the archive; the archive holds one in memory at a time.
constexpr int64_t kZipPictureMax = 64LL << 20;
// The play link starts this long before the sighting.
constexpr int64_t kPlayLeadMs = 3000;

// The sighting's local time in the zone: "2024-05-01_14-03-09" for file names (fileName) or
// "2024-05-01 14:03:09".
std::string zipTime(const date::time_zone* zone, int64_t ms, bool fileName) {
  using std::chrono::seconds;
  const date::sys_seconds t =
      date::floor<seconds>(date::sys_time<std::chrono::milliseconds>{std::chrono::milliseconds(ms)});
  const date::local_seconds local = zone ? zone->to_local(t) : date::local_seconds{t.time_since_epoch()};
  const date::local_days day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> tod{local - day};
  const int y = int(ymd.year());
  const unsigned mo = unsigned(ymd.month()), d = unsigned(ymd.day());
  const auto h = tod.hours().count(), mi = tod.minutes().count(), sec = tod.seconds().count();
  if (fileName) return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", y, mo, d, h, mi, sec);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, mo, d, h, mi, sec);
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) out.append(i ? sep : "").append(list[i]);
  return out;
}

void csvRow(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    out += csvField(f);
  }
  out += '\n';
}

// The picture at path below the media folder, or nothing when it cannot be read.
std::optional<std::string> readPicture(const MediaStore* media, const std::string& path) {
  if (!media || path.empty()) return std::nullopt;
  auto bytes = media->readAll(path, kZipPictureMax);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::string safeFileName(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ')
      out += '-';
    else if (isAlnumASCII(c) || c == '-' || c == '_')
      out += c;
  }
  return out.empty() ? "identity" : out;
}

std::string csvField(std::string_view v) {
  const bool quote = v.find_first_of(",\"\r\n") != std::string_view::npos || (!v.empty() && isSpaceASCII(v.front()));
  if (!quote) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Status writePeopleZip(const ZipSink& sink, const peopleZipIn& in) {
  ZipStream zip(sink);
  const std::string base(trimSlashesRight(in.publicUrl));
  std::string csv;
  csvRow(csv, {"name", "kind", "description", "plate", "time", "camera", "zones", "what", "photo", "full-quality photo",
               "event", "visit", "play"});

  for (const Identity& x : in.identities) {
    const std::string folder = safeFileName(x.Name) + "-" + std::to_string(x.ID);
    std::set<std::string> used;  // the entry names written in this folder
    const std::vector<Sighting> sightings = in.sightingsOf ? in.sightingsOf(x) : std::vector<Sighting>{};
    for (const Sighting& s : sightings) {
      // Camera ids are checked where they enter; made safe again here, an entry name can never climb out
      // of its folder when the archive is extracted.
      const std::string stem = folder + "/" + zipTime(in.zone, s.TS, true) + "-" + safeFileName(s.Camera);
      // The first number at which neither of the sighting's names is taken: its picture and close-up
      // keep one number, so they still read as a pair.
      std::string photoName, bigName;
      for (int n = 1;; ++n) {
        const std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
        photoName = stem + suffix + ".jpg";
        bigName = stem + "-full-quality" + suffix + ".jpg";
        if (!used.contains(photoName) && !used.contains(bigName)) break;
      }
      const int64_t mtime = s.TS > 0 ? s.TS / 1000 : 0;
      std::string photo, big;
      if (auto bytes = readPicture(in.media, s.pic)) {
        if (Status st = zip.add(photoName, *bytes, mtime); !st) return st;
        used.insert(photoName);
        photo = photoName;
      }
      if (auto bytes = readPicture(in.media, s.big)) {
        if (Status st = zip.add(bigName, *bytes, mtime); !st) return st;
        used.insert(bigName);
        big = bigName;
      }
      const std::string name = in.cameraName ? in.cameraName(s.Camera) : std::string();
      const std::string event = s.EventID > 0 ? base + "/#/events/" + std::to_string(s.EventID) : "";
      const std::string visit = s.VisitID > 0 ? base + "/#/visits/" + std::to_string(s.VisitID) : "";
      const std::string play = base + "/#/playback?camera=" + s.Camera + "&at=" + std::to_string(s.TS - kPlayLeadMs);
      csvRow(csv, {x.Name, x.Kind, x.Descriptor, x.Plate, zipTime(in.zone, s.TS, false), name.empty() ? s.Camera : name,
                   joined(s.Zones, " / "), s.What, photo, big, event, visit, play});
    }
  }
  if (Status st = zip.add("sightings.csv", csv); !st) return st;
  return zip.finish();
}

}  // namespace wv
