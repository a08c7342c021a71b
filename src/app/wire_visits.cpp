// The visit watch's services, built over the application object. Every manager is read at the moment of
// use, so a test that puts a fake in place is seen at once.
#include <map>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/wire_events.h"
#include "app/wire_rest.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "base/text.h"
#include "collections/collector.h"
#include "collections/model.h"
#include "collections/picture.h"
#include "core/hub.h"
#include "core/settings.h"
#include "events/event.h"
#include "media/gifcrop.h"
#include "people/people.h"
#include "recognition/detectors.h"
#include "recognition/localdet.h"
#include "store/db.h"
#include "streams/prebuf.h"
#include "streams/retention.h"
#include "streams/services.h"
#include "visits/services.h"

namespace wv {

namespace {

// The plate reader's client: no time limit of its own, the caller's context bounds it.
const HttpClient& plateClient() {
  // Built by the first call and shared by the later ones; when several threads arrive together,
  // the language lets only one of them build it.
  static const HttpClient client = [] {
    HttpClient c;
    c.timeout = std::chrono::milliseconds(0);
    return c;
  }();
  return client;
}

}  // namespace

// The database and the clock are taken at once, while the functions below hold at most the
// application's pointer and look up their manager when called. The application must therefore
// outlive the returned services.
VisitServices visitServices(App& app) {
  App* a = &app;
  VisitServices s{.reg = app, .db = app.db(), .clock = app.time()};
  s.media = [a] { return a->mediaStore.get(); };
  s.hub = [a] { return a->hub.get(); };
  s.listEvents = [a](const EventQuery& q) { return ListEvents(eventServices(*a), q); };
  s.getEvent = [a](int64_t id) { return GetEvent(eventServices(*a), id); };
  s.deleteEvent = [a](int64_t id) {
    deleteEvents(*a->streamsServices, "SELECT id,snapshot,gif FROM events WHERE id=?", id);
  };
  // False without a recogniser as well as with one that reports itself unavailable.
  s.available = [a] { return a->local && a->local->Available(); };
  // A missing recogniser is an error, so the caller can tell it from a picture in which nothing
  // was found.
  s.detect = [a](const Ctx& ctx, bgrImg* img, const std::vector<Zone>& privacy, int tiles) -> Result<timedDetections> {
    if (!a->local) return fail("the object recogniser is not available");
    return a->local->DetectTimed(ctx, img, privacy, tiles);
  };
  // No value means that the camera has no buffer; an empty list means that its buffer holds no
  // segments at this moment.
  s.bufferSegments = [a](std::string_view camera) -> std::optional<std::vector<visitSeg>> {
    auto buf = a->prebuf ? a->prebuf->buffer(camera) : nullptr;
    if (!buf) return std::nullopt;
    std::vector<visitSeg> out;
    for (const auto& seg : buf->snapshot()) out.push_back({seg.Path, seg.Start, seg.End});
    return out;
  };
  s.ffmpeg = [a](std::vector<std::string> args) { return niceFFmpeg(*a->mediaServices, std::move(args)); };
  s.peopleFromVisit = [a](const Camera& cam, const Visit& v, int64_t momentID, const std::string& kind,
                          const std::string& what, const bgrImg& frame, normBox box, int64_t tsMs) {
    if (a->people) a->people->peopleFromVisit(cam, v, momentID, kind, what, frame, box, tsMs);
  };
  s.peopleCloseup = [a](int64_t visitID, int64_t momentID, const std::string& jpeg) {
    // Bounded by the server's life, so that a close-up in hand does not outlast shutdown.
    auto run = a->runCtx();
    // With no run context the close-up is dropped, just as it is without a people manager.
    if (a->people && run) a->people->peopleCloseup(*run, visitID, momentID, jpeg);
  };
  s.setVisitPlate = [a](int64_t visitID, const std::string& plate) { setVisitPlate(*a, visitID, plate); };
  s.pictureFromRecording = [a](const Ctx& ctx, const Camera& cam, const std::string& path, double offset,
                               normBox box) -> Result<visitCut> {
    auto pic = pictureFromRecording(pictureServices(*a), ctx, &cam, path, false, offset, box);
    if (!pic) return fail(std::move(pic.error()));
    return visitCut{std::move(pic->cut), pic->w, pic->h, std::move(pic->source)};
  };
  s.normalizeCollection = [](Collection& c) { return normalizeCollection(c); };
  // False without a collector. The full picture is left empty, so only the cut, its size and its
  // source are handed on.
  s.storeCollectionItem = [a](const Collection& c, std::string_view label, const Event& ev, const visitCut& pic) {
    if (!a->coll) return false;
    keptPicture kept{.cut = pic.jpeg, .full = {}, .w = pic.w, .h = pic.h, .source = pic.source};
    return a->coll->storeCollectionItem(c, label, ev, kept, false);
  };
  // One read of the settings serves the whole call, so the four values belong together even if a
  // save happens meanwhile.
  s.readPlate = [a](const Ctx& ctx, const std::string& jpeg) -> Result<std::string> {
    const auto set = a->Settings();
    auto got = readPlate(ctx, plateClient(), jpeg, set->ALPR.Kind, set->ALPR.URL, set->ALPR.Token, set->ALPR.Region);
    if (!got) return fail(std::move(got.error()));
    return std::move(got->Text);
  };
  return s;
}

// An empty plate returns early, so a reading that gave nothing leaves a stored plate as it is.
void setVisitPlate(App& app, int64_t visitID, const std::string& plate) {
  People* people = app.people.get();
  if (!people || plate.empty()) return;
  // When a visit has several vehicle sightings, only the one with the lowest id gets the plate.
  auto first = app.db().queryOne<int64_t, int64_t, std::string>(
      "SELECT id,identity,attrs FROM sightings WHERE visit_id=? AND kind='vehicle' ORDER BY id LIMIT 1", visitID);
  // The outer test catches a failed query, the inner one a visit without a vehicle sighting.
  if (!first || !*first) return;
  const auto& [id, identity, attrsText] = **first;
  // Values stay as raw JSON, so attributes this code knows nothing about are written back beside
  // the plate.
  std::map<std::string, json::Raw> attrs;
  // Text that does not decode ends the call: going on would replace it with an object holding the
  // plate alone.
  if (!attrsText.empty() && !json::decode(attrsText, attrs)) return;
  std::string text(trimSpaceASCII(plate));
  // Only a to z are changed and inner spaces stay: " ab 12c " is stored as "AB 12C".
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Encoding adds the quotes and escapes that a raw value needs to be valid JSON.
  attrs["plate"] = json::Raw{json::encode(text)};
  // If the update fails, the people manager is not told of a change that was never stored.
  if (!app.db().exec("UPDATE sightings SET attrs=? WHERE id=?", json::encode(attrs), id)) return;
  // Taken only after the database work, and held until the function returns so that it covers the
  // call below.
  auto held = people->lock();
  people->afterChangeLocked(identity);
}

}  // namespace wv
