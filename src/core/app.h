// App: the application object. It owns the configuration, the database and (as they are built) the
// settings, the camera registry and one manager per job. New builds it; Run serves until its context
// ends, then stops everything in order and closes the database.
#pragma once

#include <memory>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "core/config.h"

namespace wv {

class DB;

class App {
 public:
  // Creates the data folder (0700: it holds the database with password hashes and keys) and the media
  // folder, then opens and migrates the database.
  static Result<std::unique_ptr<App>> New(Config cfg);
  ~App();

  // Serves until ctx ends. Gives an error only when the server itself failed.
  Status Run(const Ctx& ctx);

  // Sets the password of the first administrator, creating "admin" when there is none.
  Status ResetAdminPassword(std::string_view password);

  const Config& cfg() const { return cfg_; }
  DB& db() { return *db_; }
  int64_t start() const { return start_; }

 private:
  explicit App(Config cfg);

  Config cfg_;
  std::unique_ptr<DB> db_;
  int64_t start_ = 0;
};

}  // namespace wv
