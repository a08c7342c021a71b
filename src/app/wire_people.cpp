// The people web API's services, built over the application object. The managers are the application's
// own and live as long as it does; settings, cameras, AI accounts and the clock are read at each use.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/aiplan.h"
#include "app/app.h"
#include "app/wire_rest.h"
#include "base/media_store.h"
#include "collections/access.h"
#include "collections/collections.h"
#include "collections/items.h"
#include "core/hub.h"
#include "core/settings.h"
#include "core/timeloc.h"
#include "store/db.h"
#include "people/people.h"
#include "people/web.h"
#include "recognition/deeplook.h"
#include "recognition/localdet.h"
#include "visits/wording.h"

namespace wv {

std::shared_ptr<const PeopleWeb> peopleWeb(App& app) {
  App* a = &app;
  auto w = std::make_shared<PeopleWeb>();
  // These three pointers are read once, null included, so the people manager and the media store
  // must be in place before peopleWeb is called. One set later is not seen.
  w->people = a->people.get();
  w->db = &a->db();
  w->media = a->mediaStore.get();
  w->cameras = [a] { return a->Cameras(); };
  w->zone = [a] { return Loc(*a->Settings()); };
  w->nowMs = [] { return wv::nowMs(); };
  w->publicUrl = [a] { return a->Settings()->PublicURL; };
  w->coverage = [a](const camList& cams) {
    if (!a->deep) return json::Raw{"{}"};
    // A null camera list is passed on as an empty one, and without the deep-look manager the
    // answer is an empty JSON object, so the reader gets valid JSON in each case.
    return json::Raw{json::encode(a->deep->peopleCoverage(cams ? *cams : std::vector<std::string>{}))};
  };
  w->visitCarName = [](const Visit& v) { return visitCarName(v); };
  w->publish = [a](std::string_view type) {
    if (a->hub) a->hub->send(std::string(type));
  };
  w->recogniserAvailable = [a] { return a->local && a->local->Available(); };
  w->modelReady = [a](const Ctx& ctx, const std::string& model) {
    return a->local && a->local->modelInfo(ctx, model).has_value();
  };
  w->runCtx = [a] { return a->runCtx(); };

  w->accounts = [a] { return a->Settings()->AI.Providers; };
  w->plans = [a] { return a->plans ? a->plans->Providers() : std::vector<AIProvider>{}; };
  w->bothPlans = [a]() -> std::optional<json::Raw> {
    if (auto both = bothPlansOption(*a)) return json::Raw{json::encode(*both)};
    return std::nullopt;
  };
  // An unknown kind, or no list of kinds at all, gives an empty name.
  w->kindName = [](std::string_view kind) {
    if (auto kinds = aiKinds())
      for (const AIKind& k : *kinds)
        if (k.Kind == kind) return k.Name;
    return std::string();
  };
  w->secondOpinion = [a](const AIProvider& account) -> std::optional<AIProvider> {
    return a->ai ? a->ai->secondOpinion(&account) : std::nullopt;
  };
  // -1 says that there is no AI manager, which keeps that case apart from a count of 0.
  w->leftToday = [a] { return a->ai ? a->ai->LeftToday() : -1; };
  w->dailyLimit = [a] { return a->Settings()->AI.DailyLimit; };

  // The answer has two layers. An empty optional means that collectionForUser found no collection
  // for this request; a Result inside holds either the list or the database error. A collection
  // from which the AI removed nothing gives an empty list, which is a success.
  w->aiRemovedItems = [a](Route& r) -> std::optional<Result<std::vector<collectionPicOut>>> {
    auto c = collectionForUser(a->db(), r);
    if (!c) return std::nullopt;
    SqlArgs args;
    args.add(c->ID);
    // Newest first, with the id settling the order of items that share a timestamp, so the list
    // comes out the same each time. The collection id is bound to the placeholder and not pasted
    // into the SQL.
    auto items = allItems(a->db(), "collection=? AND state='ai' ORDER BY ts DESC, id DESC", args);
    if (!items) return Result<std::vector<collectionPicOut>>(fail(std::move(items.error())));
    std::vector<collectionPicOut> out;
    out.reserve(items->size());
    for (const CollectionItem& it : *items) out.push_back({.id = it.ID, .item = json::Raw{json::encode(it)}});
    return out;
  };
  // Passes on just the id, so the people code needs to know nothing of the item type.
  w->itemFor = [a](Route& r) -> std::optional<int64_t> {
    auto it = itemForUser(a->db(), r);
    if (!it) return std::nullopt;
    return it->ID;
  };
  w->restoreAIItem = [a](int64_t item) { return restoreAIItem(a->db(), item); };
  return w;
}

}  // namespace wv
