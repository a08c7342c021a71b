// Number plates kept: every read of the recogniser's plate models (recognition/plates.h) becomes a row
// of plate_reads with a picture of the plate; the reads of a sighting's visit (else its event, else the
// sighting alone) are voted into one plate, and a confident vote is carried to the sighting, to the
// other vehicle sightings of the same visit or event, to the visit, to the event's sub-label and to a
// suggestion to join another vehicle identity that has the same plate. Also the plates seen per
// identity, for the people search.
//
// A plate that came from a vote carries "plateConf" beside it and follows later votes; a plate set any
// other way (by the owner, by a plate-reading service) is left alone, and a visit keeps its first
// plate. Plate pictures are people/plates/<date>/r<id>.jpg below the media folder: <date> the
// sighting's day in the site's time zone, <id> the row. A row is written before its picture, so a
// failed picture leaves the row with an empty crop, never a file without a row.
//
// Nothing here holds a lock of its own. The people store's lock is taken only for the writes of the
// sightings and identity_suggestions tables and the recounts, never during a model call or a file write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/root.h"
#include "media/boxes.h"
#include "recognition/detect.h"
#include "recognition/plates.h"
#include "recognition/recogcfg.h"

namespace date {
class time_zone;
}

namespace wv {

class Ctx;
class DB;
class LocalDetector;
class People;
class TimeSource;
struct Event;
struct Sighting;

// What the plate work uses of the rest of the server. Without the database, the people store or the
// recogniser nothing is read or stored.
struct PlateServices {
  DB* db = nullptr;
  People* people = nullptr;
  TimeSource* time = nullptr;                     // the machine's clocks when null
  std::function<Root()> media;                    // the media folder, read at each use
  std::function<const date::time_zone*()> zone;   // the site's time zone (UTC when it gives null)
  LocalDetector* local = nullptr;                 // the recogniser client
  std::function<RecogCfg()> recogCfg;             // the recogniser settings; the stored document when unset
  // The event operations: the stored event, merging keys into its data, whether it is still open,
  // the open event's sub-label (stored and announced), and announcing a stored event as "update".
  std::function<Result<Event>(int64_t id)> getEvent;
  std::function<void(int64_t id, const std::map<std::string, json::Raw>& data)> setEventData;
  std::function<bool(int64_t id)> eventOpen;
  std::function<void(int64_t id, const std::string& subLabel)> setSubLabel;
  std::function<void(const Event& ev)> publishUpdate;
};

// Which reads a vote takes: those of one visit, one event or one sighting.
enum class PlateScope { visit, event, sighting };

// The reads of a scope, most confident first (at most 50), and for each plate key the row of its most
// confident read.
struct plateReadSet {
  std::vector<plateRead> reads;
  std::map<std::string, int64_t> rowOfKey;
};
// Nothing when the query fails.
plateReadSet plateReadsWhere(const PlateServices& s, PlateScope scope, int64_t value);

// Reads the plate of a vehicle sighting (box in fractions of the picture), stores the read and its
// picture, votes, and carries a vote of 0.6 or more where it belongs. Sets the sighting's "plateRead"
// and "plateReadConf" for every read, and its plate keys when the vote reaches it; the caller stores
// the sighting's attributes afterwards. Does nothing for other kinds or with plates switched off.
// Recogniser errors are logged ("plates: ..."), except a missing model or a silent recogniser.
void plateForSighting(const PlateServices& s, const Ctx& ctx, Sighting& sighting, const bgrImg* img,
                      normBox vehicle);

// Gives the event the plate as its sub-label and data ("plate", "plateConf", "plateBy": "local"),
// unless its sub-label is something else than empty, a plate of the event or a vehicle word, or its
// plate came from another reader. An open event is announced through its sub-label, a closed one as
// an "update".
void setEventPlate(const PlateServices& s, int64_t eventID, const std::string& plate, double conf);

// Suggests joining the identity with the first other vehicle identity whose plate is similar (score
// 0.95, reason "Same number plate <plate>"); an existing pair is left as it is.
void suggestByPlate(const PlateServices& s, int64_t identity, const std::string& plate);

// Each identity's distinct plates over its vehicle sightings (the first spelling of plates equal but
// for case), each list sorted. Empty when the query fails.
std::map<int64_t, std::vector<std::string>> platesOfIdentities(const PlateServices& s);

}  // namespace wv
