/*
 * Passes page requests to the static file server and answers the health check from the settings
 * and the account host.
 */
#include "app/web_routes.h"

#include "app/app.h"
#include "core/account.h"
#include "core/settings_values.h"
#include "core/users.h"
#include "net/webui.h"

namespace wv {

void hStatic(App& app, Request& req, Response& res) {
  // The start time is in milliseconds: 1700000000123 becomes second 1700000000.
  serveStatic({.devWebDir = app.cfg().DevWebDir, .startUnix = app.start() / 1000}, req, res);
}

void hHealth(App& app, Request&, Response& res) {
  writeHealth(res, {.accountSignIn = !knownHub(app.host()).empty(),
                    .name = siteName(*app.Settings()),
                    .needsSetup = !usersExist(app.host())});
}

}  // namespace wv
