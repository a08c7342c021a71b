// The collection step: a collection's rules can't tell a parked car from one going past, or notice an
// empty driveway, so an AI looks at a numbered grid of pictures no AI has checked yet and says which
// fit. Pictures it is sure don't fit are taken out (state 'ai') and logged, so that the owner can give
// them back. Pictures the owner starred or added by hand, and pictures that changed state meanwhile,
// are never taken out.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/answers.h"
#include "base/root.h"
#include "base/utf8.h"
#include "core/settings.h"
#include "people/grid.h"
#include "people/people.h"

namespace wv {

namespace collectionstep {

// Pictures per row of the grid.
constexpr std::size_t kPerRow = 3;
// A picture is taken out only when the AI says it doesn't fit with at least this confidence.
constexpr double kSure = 0.8;

// The undo record of a picture taken out: the item and its collection, written as the map it is read
// as (keys in order).
struct takenOut {
  std::string Collection;
  int64_t Item = 0;
  static constexpr auto jsonFields() {
    return json::fields(json::field("collection", &takenOut::Collection), json::field("item", &takenOut::Item));
  }
};

// The live message that tells the collection pages to read the collection again.
struct changedMsg {
  std::string Collection;
  static constexpr auto jsonFields() { return json::fields(json::field("collection", &changedMsg::Collection)); }
};

}  // namespace collectionstep

std::string collectionPrompt(const Collection& c, int n) {
  std::string labels;
  for (const std::string& l : c.Rules.Labels) labels += (labels.empty() ? "" : ", ") + l;
  std::string zones;
  if (!c.Rules.Zones.empty()) {
    for (const std::string& z : c.Rules.Zones) zones += (zones.empty() ? "" : ", ") + z;
    zones = " (in the " + zones + " area)";
  }
  // The name is the owner's text: quoted, so that it reads as a name and nothing else.
  std::string q = "The owner keeps a collection of camera pictures called " + quoteText(c.Name) +
                  ". It should only hold pictures of: " + labels + zones + ".";
  q += fmt::format(
      "\nThe grid shows {} pictures numbered 1 to {}, the number in the top-left corner of each. For each, does it "
      "fit the collection (its name and what it should hold)? For example a parked car doesn't fit a collection of "
      "cars going past, and an empty driveway fits none.",
      n, n);
  q += "\nReply {\"photos\": [{\"n\": 1, \"fits\": true or false, \"confidence\": 0 to 1, \"reason\": \"a few "
       "words\"}]}";
  return q;
}

unitResult People::collectionUnit(const Ctx& ctx, const AIProvider& account, std::string_view model,
                                  std::string_view run, const trainUnit& unit) {
  if (!a_.getCollection || !a_.collectionItem || !a_.media) return {};
  const std::optional<Collection> col = a_.getCollection(unit.Col);
  if (!col) return {};

  // The pictures still in the collection that read and decode, numbered from 1 in the unit's order.
  const Root media = a_.media();
  std::vector<int64_t> kept;
  std::vector<rgbaPicture> pics;
  for (int64_t id : unit.IDs) {
    const std::optional<collectionPic> item = a_.collectionItem(id);
    if (!item || !item->State.empty()) continue;
    std::vector<std::string> paths;
    if (!item->Thumb.empty()) paths.push_back(item->Thumb);
    paths.push_back(item->Path);
    const std::optional<std::string> bytes = readPicture(media, paths);
    if (!bytes) continue;
    std::vector<rgbaPicture> one = decodeAll(std::vector<std::string>{*bytes}, kGridCell);
    if (one.empty()) continue;
    kept.push_back(item->ID);
    pics.push_back(std::move(one.front()));
  }
  if (kept.empty()) return {};
  const int n = static_cast<int>(kept.size());

  auto grid = gridJPEG(rowsOf(std::move(pics), collectionstep::kPerRow), kGridCell, false, true);
  if (!grid) return {trainTally{}, fail(std::move(grid.error()))};
  if (!a_.askModel) return {trainTally{}, fail("no AI account is connected (Settings › AI)")};
  auto reply = a_.askModel(ctx, account.ID, model, kSortingInstruction, collectionPrompt(*col, n), {*grid});
  if (!reply) return {trainTally{}, fail(std::move(reply.error()))};

  trainTally tally;
  tally.calls = 1;
  // An answer that can't be read leaves the pictures unchecked, to be shown again in a later run.
  auto answers = parsePhotos(*reply, "fits", n);
  if (!answers) return {tally, fail(std::move(answers.error()))};

  // Shown once is enough: answered or not, none of them is planned again.
  if (a_.markChecked) a_.markChecked(kept);

  const std::string provider = aiShortName(&account);
  for (const photoAnswer& a : *answers) {
    if (a.Yes || a.Confidence < collectionstep::kSure) continue;
    const int64_t item = kept[static_cast<std::size_t>(a.N - 1)];
    // The guard in the removal leaves what the owner or the collections changed since planning; the
    // decision is logged all the same.
    if (a_.aiRemoveItem) (void)a_.aiRemoveItem(item, now());
    logDecision(AIDecision{.Run = std::string(run),
                           .Step = "collections",
                           .Item = item,
                           .Answer = json::Raw{json::encode(a)},
                           .Confidence = a.Confidence,
                           .Reason = a.What,
                           .Action = "flagged",
                           .Undo = json::Raw{json::encode(collectionstep::takenOut{.Collection = col->ID, .Item = item})},
                           .Provider = provider});
    ++tally.flagged;
  }
  if (tally.flagged > 0 && a_.publish) a_.publish("collection", json::encode(collectionstep::changedMsg{.Collection = col->ID}));
  return {tally, {}};
}

}  // namespace wv
