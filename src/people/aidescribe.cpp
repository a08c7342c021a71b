// The description step: an AI looks at an identity's best photos and describes it in a few neutral
// words. The answer becomes AI facts in the identity's data, which its recount turns into the short
// text shown with it (and, for a vehicle whose sightings gave no plate, its plate). Every description is
// logged with the facts it replaced, so it can be taken back.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ai/answers.h"
#include "base/log.h"
#include "base/root.h"
#include "core/settings.h"
#include "people/grid.h"
#include "people/people.h"
#include "store/db.h"

namespace wv {

namespace {

// At most this many photos of one identity are shown, side by side.
constexpr int kDescribePhotos = 4;
// A plate the AI read is trusted only from this confidence on.
constexpr double kDescribePlateConf = 0.7;

// The identity data keys a description writes; the undo puts back those that existed.
constexpr std::array<std::string_view, 8> kDescribeFacts = {"aiDesc", "aiMake", "aiModel", "aiPlate",
                                                            "aiBody", "aiSpecies", "aiN",   "aiAt"};

}  // namespace

std::string describePrompt(std::string_view kind, int n) {
  std::string q;
  if (kind == "animal") {
    q = fmt::format("These {} photos from home security cameras show the same animal. Describe it.", n);
    q += "\nReply {\"description\": \"species, colours and markings, at most 8 words, e.g. 'ginger cat with white "
         "paws'\", \"species\": \"\", \"confidence\": 0 to 1}";
  } else if (kind == "vehicle") {
    q = fmt::format("These {} photos from home security cameras show the same vehicle. Describe it.", n);
    q += "\nReply {\"description\": \"colour, make, model and body when clear, else colour and body, at most 8 "
         "words, e.g. 'white Toyota HiLux ute'\", \"colour\": \"\", \"body\": \"car, SUV, van, ute, truck, motorbike, "
         "bus or other\", \"make\": \"only if clearly visible, else empty\", \"model\": \"only if clearly visible, "
         "else empty\", \"plate\": \"the number plate exactly as written only if clearly legible, else empty\", "
         "\"confidence\": 0 to 1}";
  } else {
    q = fmt::format("These {} photos from home security cameras show the same person.", n);
    q += " Describe neutrally what they wear and carry, in at most 10 words, e.g. 'dark hoodie, blue jeans, grey "
         "backpack'. Mention a bike, pram, dog, hat, bag or a work uniform (like a hi-vis vest) when seen. Don't "
         "describe the face or body, and never guess age, ethnicity, gender, name or identity.";
    q += "\nReply {\"description\": \"what they wear and carry\", \"confidence\": 0 to 1}";
  }
  return q;
}

unitResult People::describeUnit(const Ctx& ctx, const AIProvider& account, std::string_view model,
                                std::string_view run, int64_t id) {
  // A flock has no one look to describe.
  auto who = Get(id);
  if (!who || who->Group) return {};
  if (!a_.db || !a_.media) return {};

  const std::vector<std::string> files = bestPictures(a_.db, a_.media(), id, kDescribePhotos);
  std::vector<rgbaPicture> pics = decodeAll(files, kGridCell);
  if (pics.empty()) return {};
  const int n = static_cast<int>(pics.size());
  auto grid = gridJPEG({std::move(pics)}, kGridCell, false, false);
  if (!grid) return {trainTally{}, fail(std::move(grid.error()))};

  // Asked with no lock held: the answer may take minutes.
  if (!a_.askModel) return {trainTally{}, fail("no AI account is connected (Settings › AI)")};
  auto reply = a_.askModel(ctx, account.ID, model, kSortingInstruction, describePrompt(who->Kind, n), {*grid});
  if (!reply) return {trainTally{}, fail(std::move(reply.error()))};

  trainTally tally;
  tally.calls = 1;
  const std::string provider = aiShortName(&account);
  auto [answer, usable] = parseDesc(*reply);
  if (!usable) {
    // Kept as the reply itself (logDecision stores its first 300 bytes), so the owner sees what came back.
    logDecision(AIDecision{.Run = std::string(run),
                           .Step = "describe",
                           .A = id,
                           .Answer = json::Raw{json::encode(*reply)},
                           .Confidence = 0,
                           .Reason = usable.error().message(),
                           .Action = "none",
                           .Provider = provider});
    return {tally, {}};
  }
  tally.described = applyDescription(*who, run, provider, answer);
  return {tally, {}};
}

int People::applyDescription(const Identity& who, std::string_view run, std::string_view provider,
                             const descAnswer& answer) {
  if (!a_.db) return 0;
  load();
  auto held = lock();
  // Deleted or merged away while the AI was answering: nothing to describe any more.
  auto cached = ids_.find(who.ID);
  if (cached == ids_.end()) return 0;
  DB& db = *a_.db;

  jsonMap data;
  if (auto text = db.queryOne<std::string>("SELECT data FROM identities WHERE id=?", who.ID); text && *text)
    data = jsonOf(**text);

  describeUndo undo;
  for (std::string_view key : kDescribeFacts)
    if (auto it = data.find(std::string(key)); it != data.end()) undo.Before[it->first] = it->second;

  auto put = [&](const char* key, const std::string& value) {
    if (value.empty()) {
      data.erase(key);
    } else {
      data[key] = json::Raw{json::encode(value)};
    }
  };
  data["aiDesc"] = json::Raw{json::encode(answer.Description)};
  data["aiN"] = json::Raw{json::encode(who.Sightings)};
  data["aiAt"] = json::Raw{json::encode(now())};
  put("aiMake", answer.Make);
  put("aiModel", answer.Model);
  put("aiBody", answer.Body);
  put("aiSpecies", answer.Species);
  // An unsure plate reading neither sets nor clears the plate a former description gave.
  const std::string& kind = cached->second.kind.empty() ? who.Kind : cached->second.kind;
  if (kind == "vehicle" && !answer.Plate.empty() && answer.Confidence >= kDescribePlateConf)
    data["aiPlate"] = json::Raw{json::encode(answer.Plate)};

  if (auto st = db.exec("UPDATE identities SET data=? WHERE id=?", json::encode(data), who.ID); !st) {
    // Nothing was stored, so there is nothing to log or undo.
    logf("people training: {}", st.error().message());
    return 0;
  }
  afterChangeLocked(who.ID);

  logDecision(AIDecision{.Run = std::string(run),
                         .Step = "describe",
                         .A = who.ID,
                         .Answer = json::Raw{json::encode(answer)},
                         .Confidence = answer.Confidence,
                         .Reason = answer.Description,
                         .Action = "described",
                         .Undo = json::Raw{json::encode(undo)},
                         .Provider = std::string(provider)});
  return 1;
}

}  // namespace wv
