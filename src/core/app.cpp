#include "core/app.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "core/db.h"

namespace wv {

namespace {

Status makeFolder(const std::string& dir, mode_t mode) {
  if (auto st = mkdirAll(dir, mode); !st) return fail(wrap(st.error(), "create {}", dir));
  return {};
}

}  // namespace

App::App(Config cfg) : cfg_(std::move(cfg)) {}

App::~App() {
  if (db_) db_->close();
}

Result<std::unique_ptr<App>> App::New(Config cfg) {
  std::unique_ptr<App> app(new App(std::move(cfg)));
  if (auto st = makeFolder(app->cfg_.DataDir, 0700); !st) return fail(st.error());
  if (auto st = makeFolder(app->cfg_.MediaDir, 0755); !st) return fail(st.error());
  auto db = OpenDB(app->cfg_.DataDir);
  if (!db) return fail(db.error());
  app->db_ = std::move(*db);
  app->start_ = nowMs();
  return app;
}

Status App::Run(const Ctx& ctx) {
  logf("wardvale {} — data {}, media {}", WV_VERSION, cfg_.DataDir, cfg_.MediaDir);
  ctx.wait();
  db_->close();
  return {};
}

Status App::ResetAdminPassword(std::string_view) {
  return fail("user accounts are not available in this build");
}

}  // namespace wv
