// The two people downloads: one identity, or every identity the user may see (of one kind when asked),
// as a ZIP archive written into the reply while it is made.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/api.h"
#include "people/peoplezip.h"
#include "people/web.h"

namespace wv {
namespace {

// Most of what the archive writer hands over is a few dozen bytes (entry headers, descriptors): they
// are gathered up to this many before going to the client, so a large archive is not thousands of tiny
// chunks.
constexpr std::size_t kZipSendPiece = 64 << 10;

// At most this many sightings of each identity go into the archive.
constexpr int kZipSightings = 5000;

}  // namespace

void hPeopleZip(const PeopleWeb& w, Route& r) {
  std::vector<Identity> identities;
  camList cams;
  std::string fileName;
  if (!r.param("id").empty()) {
    auto one = identityFor(w, r);
    if (!one) return;
    fileName = safeFileName(one->identity.Name);
    identities.push_back(std::move(one->identity));
    cams = std::move(one->gate.cams);
  } else {
    auto gate = peopleUser(w, r);
    if (!gate) return;
    auto all = listIdentities(w);
    if (!all) {
      writeErr(r.res, 500, all.error());
      return;
    }
    const std::string kind = r.req.queryValue("kind");
    for (Identity& x : *all) {
      if (!kind.empty() && x.Kind != kind) continue;
      if (!identityVisible(w, x.ID, gate->cams)) continue;
      identities.push_back(std::move(x));
    }
    fileName = "people-cars-animals";
    cams = std::move(gate->cams);
  }

  r.res.headers().set("Content-Type", "application/zip");
  r.res.headers().set("Content-Disposition", "attachment; filename=\"" + fileName + ".zip\"");
  if (r.req.method() == "HEAD") return;

  // Camera names read once from the registry snapshot, not per sighting.
  std::map<std::string, std::string> names;
  if (w.cameras) {
    for (const Camera& cam : w.cameras()) names[cam.ID] = cam.Name;
  }

  peopleZipIn in;
  in.identities = std::move(identities);
  in.sightingsOf = [&w, &cams](const Identity& x) {
    auto rows = sightingsOf(w, x.ID, cams, 0, kZipSightings);
    return rows ? std::move(*rows) : std::vector<Sighting>{};
  };
  in.media = w.media;
  in.zone = w.zone ? w.zone() : nullptr;
  in.publicUrl = w.publicUrl ? w.publicUrl() : std::string();
  in.cameraName = [&names](const std::string& camera) {
    auto it = names.find(camera);
    return it == names.end() ? std::string() : it->second;
  };

  // The head goes out now: the archive follows in pieces as it is made, and a client that stops taking
  // them is dropped by the server's write deadline, which fails the next write.
  if (!r.res.flush()) return;
  std::string pending;
  ZipSink sink = [&r, &pending](std::string_view bytes) -> Status {
    pending.append(bytes);
    if (pending.size() < kZipSendPiece) return {};
    const bool ok = r.res.write(pending);
    pending.clear();
    if (!ok) return fail("the client stopped taking the archive");
    return {};
  };
  Status st = writePeopleZip(sink, in);
  if (st && !pending.empty() && !r.res.write(pending)) st = fail("the client stopped taking the archive");
  // The reply has begun, so an error can no longer be answered: the archive is cut short without the
  // end of a whole body, and the client sees a broken download rather than one that looks complete.
  if (!st) r.res.abort();
}

}  // namespace wv
