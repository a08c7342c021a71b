// The application as the areas of core/ see it (core/host.h): each call reads the application's
// current state, so a manager a test puts in place is used at once.
#include "core/host.h"

#include "app/app.h"
#include "app/wire_events.h"
#include "base/root.h"
#include "core/auth_state.h"
#include "events/devicealerts.h"
#include "core/router.h"
#include "ops/checkin.h"
#include "ops/update.h"
#include "people/people.h"

namespace wv {

namespace {

// Adapts the application object to the interface through which core/ reaches it. It keeps no state
// but a reference, so the application must outlive it. Plain accessors hand out what the
// application owns, while the other calls forward to its managers or to free functions of other
// areas, turning their results into core/ types where these differ.
class AppHost final : public CoreHost {
 public:
  explicit AppHost(App& app) : app_(app) {}

  DB& db() override { return app_.db(); }
  Registry& registry() override { return app_; }
  // Two calls may straddle a save and give different records; keep one result where several fields
  // must agree.
  std::shared_ptr<const Settings> settings() override { return app_.Settings(); }
  // Dereferenced unchecked, so the sign-in state must be set before the first call.
  AuthState& auth() override { return *app_.auth; }
  SessionCache& sessionCache() override { return *app_.sessionCache; }
  QuotaState& quotaState() override { return *app_.quotaState; }
  Root media() override { return app_.media(); }
  Root data() override { return app_.data(); }
  TaskGroup& tasks() override { return app_.tasks(); }
  std::optional<Ctx> runCtx() override { return app_.runCtx(); }
  Hub* hub() override { return app_.hub.get(); }

  void pruneAlertDevices() override {
    // Without an alert store there is nothing to prune, and the call does nothing.
    if (app_.alerts) app_.alerts->prune();
  }
  void linkAlertDevice(std::string_view newDevice, std::string_view oldDevice, std::string_view userID) override {
    if (app_.alerts) app_.alerts->link(newDevice, oldDevice, userID);
  }
  // The wv:: is needed: inside the class the bare name finds this member, not the free function.
  std::string deviceFor(const Route& r) override { return wv::deviceFor(eventServices(app_), r); }
  bool peopleOn() override { return app_.people && app_.people->Cfg().On; }
  std::string releaseHub() override {
    // No known release gives an empty string.
    auto rel = latestRelease();
    return rel ? rel->Hub : std::string();
  }
  std::string hubURL(const Ctx& ctx) override { return wv::hubURL(app_, ctx); }
  Status checkin(const Ctx& ctx) override { return wv::checkin(app_, ctx); }
  Result<InstallRecord> installInfo() override {
    auto meta = wv::installInfo(app_);
    if (!meta) return std::unexpected(meta.error());
    return InstallRecord{.ID = meta->ID, .Account = meta->Account, .Plan = meta->Plan, .Email = meta->Email};
  }
  Status setInstallAccount(std::string account, std::string plan, std::string email) override {
    return wv::setInstallAccount(app_, std::move(account), std::move(plan), std::move(email));
  }

 private:
  App& app_;
};

}  // namespace

// The application's constructor calls this before the managers exist, so AppHost's constructor may
// only store the reference.
std::unique_ptr<CoreHost> newCoreHost(App& app) { return std::make_unique<AppHost>(app); }

}  // namespace wv
