/*
 * Reports this install to a hub and stores the plan the hub answers with. checkinLoop waits, then
 * runs checkin once per period unless the settings switch it off; checkin finds the address
 * through hubURL, takes the install id from installInfo and posts a JSON body. The "install"
 * document in "meta" is shared with setInstallAccount, so its read-then-write steps run under
 * lockDocs("meta"), which installLocked expects to be held already.
 */
#include "ops/checkin.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/httpclient.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "core/settings.h"
#include "ops/release.h"
#include "ops/update.h"
#include "store/db.h"

namespace wv {

namespace {

// installInfo's steps; the caller holds the write lock of the "meta" documents: the check-in and
// account linking may both ask first, and one of them makes the id, the other reads it.
Result<InstallMeta> installLocked(DB& db) {
  InstallMeta m;
  if (auto found = db.GetDoc("meta", "install", m); !found) return fail(found.error());
  // An empty ID means the record was not made yet. The new id is saved before it is returned, so a
  // failed save hands out no id that a later call would not find again.
  if (m.ID.empty()) {
    m.ID = randID(16);
    if (auto st = db.PutDoc("meta", "install", m); !st) return fail(st.error());
  }
  return m;
}

// The body of a check-in; its keys in alphabetical order.
struct pingBody {
  std::string Account, Arch;
  std::vector<std::string> Brands;
  int64_t Cameras = 0;
  bool Docker = false;
  std::string Install, OS;
  bool Unraid = false;
  std::string Version;

  static constexpr auto jsonFields() {
    using R = pingBody;
    return json::fields(json::field("account", &R::Account), json::field("arch", &R::Arch),
                        json::field("brands", &R::Brands), json::field("cameras", &R::Cameras),
                        json::field("docker", &R::Docker), json::field("install", &R::Install),
                        json::field("os", &R::OS), json::field("unraid", &R::Unraid),
                        json::field("version", &R::Version));
  }
};

struct pingAnswer {
  std::string Plan;
  static constexpr auto jsonFields() { return json::fields(json::field("plan", &pingAnswer::Plan)); }
};

constexpr auto kCheckinLimit = std::chrono::seconds(20);

std::string httpsHub(std::string_view hub) {
  if (!hub.starts_with("https://") || hub.size() <= 8) return {};
  return std::string(trimSlashesRight(hub));
}

}  // namespace

bool onUnraid() {
  for (const char* name : {"HOST_OS", "WV_PLATFORM"})
    if (const char* v = std::getenv(name); v && equalFoldASCII(v, "unraid")) return true;
  return false;
}

// Tries the known hub first, then the held list, and fetches only when no list is held; a held
// list without a usable hub does not cause a fetch. A failed fetch gives an empty address, which
// checkin treats as nothing to do, not as an error.
std::string hubURL(const Ctx& ctx, const CheckinServices& s) {
  if (std::string known = s.knownHub ? s.knownHub() : std::string(); !known.empty()) return known;
  std::optional<Release> list = s.heldList ? s.heldList() : std::nullopt;
  if (!list && s.fetchList) {
    auto fetched = s.fetchList(ctx);
    if (!fetched) return {};
    list = std::move(*fetched);
  }
  return list ? httpsHub(list->Hub) : std::string();
}

Status checkin(const Ctx& ctx, const CheckinServices& s) {
  const std::string hub = hubURL(ctx, s);
  if (hub.empty()) return {};
  auto meta = installInfo(*s.db);
  if (!meta) return fail(meta.error());

  pingBody body{.Account = meta->Account, .Arch = std::string(buildArch()), .Docker = s.docker,
                .Install = meta->ID, .OS = std::string(buildOS()), .Unraid = onUnraid(), .Version = s.version};
  const std::vector<std::string> brands = s.brands ? s.brands() : std::vector<std::string>{};
  // Counted before blanks and duplicates go: "Foo ", "foo" and "" give Cameras 3 but Brands just
  // "foo".
  body.Cameras = static_cast<int64_t>(brands.size());
  for (const auto& b : brands)
    if (std::string brand = lowerASCII(trimSpaceASCII(b)); !brand.empty()) body.Brands.push_back(std::move(brand));
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(body.Brands.begin(), body.Brands.end());
  body.Brands.erase(std::unique(body.Brands.begin(), body.Brands.end()), body.Brands.end());

  HttpClient client;
  client.timeout = kCheckinLimit;
  client.maxBody = 64 << 10;
  HttpRequest req;
  req.method = "POST";
  req.url = hub + "/v1/ping";
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Wardvale/" + s.version}};
  req.body = json::encode(body);
  // Sent without the "meta" lock, so a slow hub does not hold up account linking.
  auto res = client.Do(ctx, req);
  if (!res) return fail(res.error());

  // Whatever the status: an answer that names another plan is the account's plan now.
  pingAnswer answer;
  if (!json::decode(res->body, answer) || answer.Plan.empty()) return {};
  const auto lock = s.db->lockDocs("meta");
  // Read again under the lock: the account may have been linked during the request, and saving the
  // earlier copy would undo that.
  auto m = installLocked(*s.db);
  if (!m) return fail(m.error());
  if (m->Plan == answer.Plan) return {};
  m->Plan = std::move(answer.Plan);
  return s.db->PutDoc("meta", "install", *m);
}

void checkinLoop(const Ctx& ctx, const CheckinServices& s) {
  if (!sleepCtx(ctx, s.firstWait)) return;
  for (;;) {
    auto set = s.settings ? s.settings() : nullptr;
    if (set && !set->Updates.NoStats) {
      // A failure is only logged; the next try comes after a full period.
      if (auto st = checkin(ctx, s); !st) logf("check-in: {}", st.error());
    }
    if (!sleepCtx(ctx, s.period)) return;
  }
}

Result<InstallMeta> installInfo(DB& db) {
  const auto lock = db.lockDocs("meta");
  return installLocked(db);
}

Status setInstallAccount(DB& db, std::string account, std::string plan, std::string email) {
  // Read and written in one step, so no other write of the record in between is lost.
  const auto lock = db.lockDocs("meta");
  // Makes the id if linking comes before the first check-in; an existing id is kept while the
  // three account fields are replaced.
  auto m = installLocked(db);
  if (!m) return fail(m.error());
  m->Account = std::move(account);
  m->Plan = std::move(plan);
  m->Email = std::move(email);
  return db.PutDoc("meta", "install", *m);
}

}  // namespace wv
