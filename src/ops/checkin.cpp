#include "ops/checkin.h"

#include <mutex>

#include "base/random.h"
#include "store/db.h"

namespace wv {

namespace {

// installInfo's steps; the caller holds the write lock of the "meta" documents: the check-in and
// account linking may both ask first, and one of them makes the id, the other reads it.
Result<InstallMeta> installLocked(DB& db) {
  InstallMeta m;
  if (auto found = db.GetDoc("meta", "install", m); !found) return fail(found.error());
  if (m.ID.empty()) {
    m.ID = randID(16);
    if (auto st = db.PutDoc("meta", "install", m); !st) return fail(st.error());
  }
  return m;
}

}  // namespace

Result<InstallMeta> installInfo(DB& db) {
  const auto lock = db.lockDocs("meta");
  return installLocked(db);
}

Status setInstallAccount(DB& db, std::string account, std::string plan, std::string email) {
  // Read and written in one step, so no other write of the record in between is lost.
  const auto lock = db.lockDocs("meta");
  auto m = installLocked(db);
  if (!m) return fail(m.error());
  m->Account = std::move(account);
  m->Plan = std::move(plan);
  m->Email = std::move(email);
  return db.PutDoc("meta", "install", *m);
}

}  // namespace wv
