// The routes of the browser application and of the health check its first screen asks.
#pragma once

namespace wv {

class App;
class Request;
class Response;

// The "/" catch-all of the application's routes: the built-in application (or WV_WEB_DIR's files).
void hStatic(App& app, Request& req, Response& res);

// GET /api/health: what the browser application asks first to choose between setup, sign-in and the
// main screens.
void hHealth(App& app, Request& req, Response& res);

}  // namespace wv
