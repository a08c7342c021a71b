// The junk step: the detector sometimes cuts out a tree, a bin or a shadow and takes it for a subject,
// and each such picture becomes a barely seen identity of its own. An AI looks at a numbered grid of such
// pictures and says per picture whether it really shows the subject; a picture it is sure about is taken
// out of its identity (identity -1, never refined again) and logged with what puts it back. The purge
// deletes such pictures once they have been out for 30 days.
//
// The AI is asked with no lock held. Its answers are applied under People's lock, each sighting read again
// there, so a picture that moved, went or was taken out meanwhile is left alone.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "core/settings.h"
#include "people/grid.h"
#include "people/people.h"
#include "store/db.h"

namespace wv {

namespace {

// Pictures per row of the junk grid.
constexpr std::size_t kJunkPerRow = 4;
// How sure an AI must be that a picture is not the subject before it is taken out.
constexpr double kJunkOutAt = 0.8;
// How long a picture taken out stays, so that the owner can give it back.
constexpr int64_t kJunkKeepMs = int64_t{30} * 24 * 60 * 60 * 1000;

// One picture of the unit as it goes into the grid.
struct junkPic {
  int64_t sid = 0;
  rgbaPicture pic;
};

// Whether the answer takes its picture out: not the subject, and sure of it.
bool junkSure(const photoAnswer& a) { return !a.Yes && a.Confidence >= kJunkOutAt; }

}  // namespace

std::string junkPrompt(std::string_view kind, int n) {
  const std::string noun(kindNoun(kind));
  return fmt::format(
      "The picture is a grid of {0} photos, numbered 1 to {0} in the top-left corner of each. A detector on a home "
      "security camera cut out each one because it thought it showed a {1}.\n"
      "For each photo: does it really show a {1}, even small, partly hidden, blurry or at night? Trees, plants, "
      "shadows, bins, signs, poles, reflections, lights and empty ground are not.\n"
      "Reply {{\"photos\": [{{\"n\": the photo's number, \"subject\": true or false, \"confidence\": 0 to 1, "
      "\"what\": \"what the photo shows, a few words\"}}]}}",
      n, noun);
}

unitResult People::junkUnit(const Ctx& ctx, const AIProvider& account, std::string_view model, std::string_view run,
                            const trainUnit& unit) {
  trainTally tally;

  // The pictures, in the unit's order; those that can't be read or decoded are left out, and the rest
  // are numbered 1 to n as they come.
  std::vector<junkPic> kept;
  const std::optional<Root> media = a_.media ? std::optional<Root>(a_.media()) : std::nullopt;
  for (int64_t sid : unit.IDs) {
    if (!media) break;
    auto s = GetSighting(sid);
    if (!s || s->Identity < 1) continue;
    const std::string paths[] = {s->big, s->pic};
    std::optional<std::string> file = readPicture(*media, paths);
    if (!file) continue;
    std::vector<rgbaPicture> decoded = decodeAll(std::span(&*file, 1), kGridCell);
    if (decoded.empty()) continue;
    kept.push_back(junkPic{.sid = sid, .pic = std::move(decoded.front())});
  }
  if (kept.empty()) return {tally, {}};
  const int n = static_cast<int>(kept.size());

  std::vector<rgbaPicture> pics;
  pics.reserve(kept.size());
  for (junkPic& k : kept) pics.push_back(std::move(k.pic));
  Result<std::string> grid = gridJPEG(rowsOf(std::move(pics), kJunkPerRow), kGridCell, false, true);
  if (!grid) return {tally, fail(std::move(grid.error()))};

  if (!a_.askModel) return {tally, fail("no AI account is connected (Settings › AI)")};
  const std::string prompt = junkPrompt(unit.Kind, n);
  const std::vector<std::string> pictures{std::move(*grid)};
  auto reply = a_.askModel(ctx, account.ID, model, kSortingInstruction, prompt, pictures);
  if (!reply) return {tally, fail(std::move(reply.error()))};
  tally.calls = 1;
  auto parsed = parsePhotos(*reply, "subject", n);
  if (!parsed) return {tally, fail(std::move(parsed.error()))};
  std::vector<photoAnswer> answers = std::move(*parsed);

  std::string provider = aiShortName(&account);

  // While both plans train, a picture leaves only when the other plan, shown the same grid, is as sure.
  const bool anySure = std::any_of(answers.begin(), answers.end(), junkSure);
  if (std::optional<AIProvider> other = anySure ? second(&account) : std::nullopt) {
    // Who decided is then both plans, named as the training run names them.
    const std::string otherName = aiShortName(&*other);
    provider += " + " + otherName;
    std::vector<photoAnswer> agreed;
    auto again = a_.askModel(ctx, other->ID, "", kSortingInstruction, prompt, pictures);
    if (!again) {
      logf("people training: second opinion from {}: {}", otherName, again.error().message());
    } else {
      tally.calls += 1;
      if (auto read = parsePhotos(*again, "subject", n)) agreed = std::move(*read);
    }
    for (photoAnswer& a : answers) {
      if (a.Yes) continue;
      const bool confirmed = std::any_of(agreed.begin(), agreed.end(),
                                         [&](const photoAnswer& b) { return b.N == a.N && junkSure(b); });
      if (confirmed) continue;
      a.Confidence = 0;
      a.What += fmt::format(" ({} didn't agree: kept)", otherName);
    }
  }

  load();
  auto held = lock();
  for (const photoAnswer& a : answers) {
    const int64_t sid = kept[static_cast<std::size_t>(a.N - 1)].sid;
    auto s = readSighting(sid);
    if (!s || s->Identity < 1) continue;  // gone, or taken out meanwhile: no row
    const int64_t identity = s->Identity;
    AIDecision d{.Run = std::string(run),
                 .Step = "junk",
                 .A = identity,
                 .SID = sid,
                 .Answer = json::Raw{json::encode(a)},
                 .Confidence = a.Confidence,
                 .Reason = a.What,
                 .Action = "kept",
                 .Provider = provider};
    if (junkSure(a)) {
      if (std::optional<identSnap> before = snapIdentity(identity)) {
        auto moved =
            a_.db->execResult("UPDATE sightings SET identity=-1, refine=0 WHERE id=? AND identity=?", sid, identity);
        if (!moved) {
          // Nothing changed, so nothing is logged as removed.
          logf("people training: taking out picture {}: {}", sid, moved.error().message());
        } else if (moved->rowsAffected > 0) {
          afterChangeLocked(identity);  // removes the identity when this was its last picture
          d.Action = "removed";
          d.Undo = json::Raw{json::encode(junkUndo{.SID = sid, .Identity = std::move(*before)})};
          ++tally.junk;
        }
      }
    }
    logDecision(std::move(d));
  }
  return {tally, {}};
}

void People::purgeJunk(const Ctx& ctx) {
  if (!a_.db) return;
  DB& db = *a_.db;
  const int64_t cutoff = now() - kJunkKeepMs;
  std::vector<Sighting> due;
  {
    auto rows = db.rows(std::string("SELECT ") + kSightingColumns +
                            " FROM sightings WHERE identity=-1 AND id IN (SELECT sid FROM ai_decisions WHERE "
                            "step='junk' AND action='removed' AND ts < ?)",
                        cutoff);
    if (!rows) return;
    while (rows->next())
      if (auto s = scanSighting(*rows)) due.push_back(std::move(*s));
    if (rows->err()) return;
  }
  for (const Sighting& s : due) {
    if (ctx.done()) return;
    // The row goes first, and only while the picture is still out: an undo that gave it back meanwhile
    // keeps it, files and all.
    auto gone = db.execResult("DELETE FROM sightings WHERE id=? AND identity=-1", s.ID);
    if (gone && gone->rowsAffected > 0) removeFiles(s);
  }
}

}  // namespace wv
