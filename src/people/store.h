// The records of the identity store: an identity and its sightings as the tables hold them and the web
// API shows them, an observation handed to recognition, and the cached form matching reads.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "media/boxes.h"
#include "people/feat.h"
#include "recognition/detect.h"
#include "recognition/measure.h"

namespace wv {

class Rows;  // store/db.h

// One row of the table identities.
struct Identity {
  int64_t ID = 0;
  std::string Kind;  // "person", "vehicle" or "animal"
  std::string Sub;   // as the detector named it: an animal's species, a vehicle's type
  std::string Name;
  bool Named = false;  // the owner gave the name
  std::string Descriptor;
  std::string Alert;  // "always", "never" or ""
  bool Family = false;
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;
  int Sightings = 0;
  int Days = 0;      // different local days among the newest 400 sightings
  int64_t Best = 0;  // the sighting whose picture stands for the identity
  std::string Plate;
  bool Group = false;  // a flock: the data holds "group"
  std::string Usual;   // the routine in words, filled by the people list
  jsonMap Data;        // not shown: "group", "aiDesc", "aiPlate", ...
  int64_t Created = 0;
  bool NewToday = false;
  int Visible = 0;         // in memory only
  std::string lastCamera;  // in memory only

  static constexpr auto jsonFields() {
    using R = Identity;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("id", &R::ID), json::field("kind", &R::Kind), json::field("sub", &R::Sub),
                        json::field("name", &R::Name), json::field("named", &R::Named),
                        json::field("descriptor", &R::Descriptor), json::field("alert", &R::Alert),
                        json::field("family", &R::Family), json::field("firstSeen", &R::FirstSeen),
                        json::field("lastSeen", &R::LastSeen), json::field("sightings", &R::Sightings),
                        json::field("days", &R::Days), json::field("best", &R::Best),
                        json::field("plate", &R::Plate, o), json::field("group", &R::Group, o),
                        json::field("usual", &R::Usual, o), json::field("created", &R::Created),
                        json::field("newToday", &R::NewToday, o));
  }
};

// One row of the table sightings.
struct Sighting {
  int64_t ID = 0;
  int64_t Identity = 0;  // 0 pending, -1 removed as junk
  std::string Kind;
  std::string Sub;
  std::string Camera;
  int64_t EventID = 0;
  int64_t VisitID = 0;
  int64_t MomentID = 0;
  int64_t TS = 0;  // Unix ms
  std::vector<std::string> Zones;
  std::vector<double> Box;  // x, y, w, h in fractions of the picture
  std::string What;
  bool Picture = false;
  bool Closeup = false;
  jsonMap Attrs;
  double Quality = 0;
  double Score = 0;  // 4 decimals; 0 for a sighting that started its identity
  std::string How;   // "face", "look", "plate", "group" or "new"
  bool Unusual = false;
  std::string Name;  // the identity's name, filled by readers
  subjectFeat feat;
  std::string pic;  // the picture's path below the media folder
  std::string big;  // the close-up's
  int refine = 0;   // 1 while it waits for a close-up from the recording
  int64_t createdAt = 0;

  static constexpr auto jsonFields() {
    using R = Sighting;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("id", &R::ID), json::field("identity", &R::Identity),
                        json::field("kind", &R::Kind), json::field("sub", &R::Sub), json::field("camera", &R::Camera),
                        json::field("eventId", &R::EventID, o), json::field("visitId", &R::VisitID, o),
                        json::field("momentId", &R::MomentID, o), json::field("ts", &R::TS),
                        json::field("zones", &R::Zones), json::field("box", &R::Box), json::field("what", &R::What),
                        json::field("picture", &R::Picture), json::field("closeup", &R::Closeup),
                        json::field("attrs", &R::Attrs), json::field("quality", &R::Quality),
                        json::field("score", &R::Score), json::field("how", &R::How),
                        json::field("unusual", &R::Unusual, o), json::field("name", &R::Name, o));
  }
};

// The columns scanSighting reads, in its order, for "SELECT <these> FROM sightings ...".
inline constexpr const char* kSightingColumns =
    "id,identity,kind,sub,camera,event_id,visit_id,moment_id,ts,zones,box,what,picture,closeup,attrs,quality,"
    "score,how,unusual,refine,created";
// A sighting's zones as stored: joined with ",".
std::string joinZones(const std::vector<std::string>& zones);
// The current row of such a query as a sighting (its measurement is read apart, by loadFeat).
Result<Sighting> scanSighting(const Rows& rows);
// The current row of "SELECT id,kind,sub,name,named,descriptor,alert,family,first_seen,last_seen,sightings,days,
// best,plate,data,created FROM identities ..." as an identity.
Result<Identity> scanIdentity(const Rows& rows);

// One observation handed to recognition.
struct ObsIn {
  std::string Kind;
  std::string Sub;
  std::string Camera;
  int64_t EventID = 0;
  int64_t VisitID = 0;
  int64_t MomentID = 0;
  int64_t TS = 0;
  std::vector<std::string> Zones;
  normBox Box;     // the subject's box as stored with the sighting
  bgrImg Img;      // the picture to measure and to cut the sighting's picture from
  normBox ImgBox;  // the subject's box within Img
  double Score = 0;
  std::string What;
  std::vector<std::string> With;  // companions: "dog", "bike", ...
  std::string Plate;
  int Count = 0;  // birds in a flock
  bool Refine = false;
  std::set<int64_t> Exclude;
  std::string Big;  // a close-up JPEG to keep with the sighting
};

// One stored sighting as matching sees it.
struct exemplar {
  int64_t SID = 0;
  int64_t TS = 0;
  std::string Day;  // local date of TS, "2026-05-01"
  std::string Camera;
  int64_t Event = 0;
  int Hour = 0;  // local hour of TS
  double Quality = 0;
  subjectFeat Feat;
  std::string Plate;
  double PlateC = 0;
  std::string Colour;
  std::string VType;
  std::string Group;
};

// The face or body embeddings of one identity's exemplars packed for matching (packExemplars in
// people/match.h): one row per exemplar in the order of `ex`, all in one block, so comparing an
// observation with an identity walks contiguous memory. A row holds its exemplar's vector scaled to unit
// length (the dot product of two rows is their cosine, so no length is computed again) and is padded with
// zeros to `stride` floats. A vector of zero length is a row of zeros, whose cosine is 0 as cosSim's.
struct packedVecs {
  static constexpr std::size_t kLanes = 16;  // rows are padded to a multiple of this many floats
  std::size_t dim = 0;                       // the vector length the rows hold: the first exemplar's that has one
  std::size_t stride = 0;                    // dim rounded up to kLanes
  std::vector<float> rows;                   // ex.size() × stride
  std::vector<uint32_t> len;                 // per exemplar: its vector's length, 0 when it has none
  // Per exemplar: whether its row holds its vector. One of another length than dim, or with an infinite
  // value, is compared as stored.
  std::vector<uint8_t> packed;
};

// An identity's exemplars: one immutable list shared by the cache and the snapshots taken of it. The
// cache replaces a list whole and never changes one in place, so a snapshot compared outside People's
// lock stays as it was when copied, and copying one costs a pointer, not the vectors.
class exList {
 public:
  exList() : v_(none()) {}
  exList(std::vector<exemplar> v)  // NOLINT(google-explicit-constructor): a list reads as one
      : v_(std::make_shared<const std::vector<exemplar>>(std::move(v))) {}
  operator const std::vector<exemplar>&() const { return *v_; }  // NOLINT(google-explicit-constructor)
  const std::vector<exemplar>& list() const { return *v_; }
  auto begin() const { return v_->begin(); }
  auto end() const { return v_->end(); }
  std::size_t size() const { return v_->size(); }
  bool empty() const { return v_->empty(); }
  const exemplar& operator[](std::size_t i) const { return (*v_)[i]; }
  const exemplar& at(std::size_t i) const { return v_->at(i); }
  const exemplar& front() const { return v_->front(); }

 private:
  static const std::shared_ptr<const std::vector<exemplar>>& none() {
    static const auto empty = std::make_shared<const std::vector<exemplar>>();
    return empty;
  }
  std::shared_ptr<const std::vector<exemplar>> v_;
};

// One cached identity.
struct idEntry {
  std::string kind;
  std::string sub;
  std::string name;
  std::string alert;
  bool family = false;
  bool named = false;
  exList ex;
  int count = 0;
  packedVecs face;  // the exemplars' Feat.Face, packed
  packedVecs reid;  // their Feat.Reid
  // Filled only by a search that compares many groups (packLooks), never in the cache.
  packedVecs hist;         // their Feat.Hist
  packedVecs attr;         // their Feat.Attr
  packedVecs shape;        // their Feat.Shape
  packedVecs shapeMirror;  // their shape prints mirrored left to right, as shapeSim compares them
};

}  // namespace wv
