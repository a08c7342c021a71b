#include "ops/checkin.h"

#include <mutex>

#include "app/app.h"
#include "base/random.h"
#include "store/db.h"

namespace wv {

namespace {

// The check-in and account linking may both ask first: one of them makes the id, the other reads it.
std::mutex gInstallMu;

// installInfo's steps; the caller holds gInstallMu.
Result<InstallMeta> installLocked(App& app) {
  InstallMeta m;
  if (auto found = app.db().GetDoc("meta", "install", m); !found) return fail(found.error());
  if (m.ID.empty()) {
    m.ID = randID(16);
    if (auto st = app.db().PutDoc("meta", "install", m); !st) return fail(st.error());
  }
  return m;
}

}  // namespace

Result<InstallMeta> installInfo(App& app) {
  std::lock_guard lock(gInstallMu);
  return installLocked(app);
}

Status setInstallAccount(App& app, std::string account, std::string plan, std::string email) {
  // Read and written in one step, so no other write of the record in between is lost.
  std::lock_guard lock(gInstallMu);
  auto m = installLocked(app);
  if (!m) return fail(m.error());
  m->Account = std::move(account);
  m->Plan = std::move(plan);
  m->Email = std::move(email);
  return app.db().PutDoc("meta", "install", *m);
}

}  // namespace wv
