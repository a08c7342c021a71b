#include "ops/checkin.h"

#include <mutex>

#include "base/random.h"
#include "core/app.h"
#include "core/db.h"

namespace wv {

namespace {

// The check-in and account linking may both ask first: one of them makes the id, the other reads it.
std::mutex gInstallMu;

}  // namespace

Result<InstallMeta> installInfo(App& app) {
  std::lock_guard lock(gInstallMu);
  InstallMeta m;
  if (auto found = app.db().GetDoc("meta", "install", m); !found) return fail(found.error());
  if (m.ID.empty()) {
    m.ID = randID(16);
    if (auto st = app.db().PutDoc("meta", "install", m); !st) return fail(st.error());
  }
  return m;
}

}  // namespace wv
