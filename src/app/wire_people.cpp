// The people web API's services, built over the application object. The managers are the application's
// own and live as long as it does; settings, cameras and the clock are read at each use.
#include <memory>
#include <string>

#include "app/app.h"
#include "app/wire_rest.h"
#include "base/media_store.h"
#include "core/hub.h"
#include "core/settings.h"
#include "core/timeloc.h"
#include "people/people.h"
#include "people/web.h"
#include "recognition/deeplook.h"
#include "recognition/localdet.h"
#include "visits/wording.h"

namespace wv {

std::shared_ptr<const PeopleWeb> peopleWeb(App& app) {
  App* a = &app;
  auto w = std::make_shared<PeopleWeb>();
  w->people = a->people.get();
  w->db = &a->db();
  w->media = a->mediaStore.get();
  w->cameras = [a] { return a->Cameras(); };
  w->zone = [a] { return Loc(*a->Settings()); };
  w->nowMs = [] { return wv::nowMs(); };
  w->publicUrl = [a] { return a->Settings()->PublicURL; };
  w->coverage = [a](const camList& cams) {
    if (!a->deep) return json::Raw{"{}"};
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
  return w;
}

}  // namespace wv
