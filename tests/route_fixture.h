// Route tests on a real App through its real router and access guard, with the caller chosen by the test
// rather than signed in: `call` serves one request as the given user (none: signed out).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "core/sessions.h"
#include "core/router.h"

namespace wv {

class RouteFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    GuardHooks hooks;
    hooks.authenticate = [this](CoreHost&, Request&) { return who; };
    router = std::make_unique<Router>(app->host(), hooks);
    app->routes(*router);
  }
  void TearDown() override {
    router.reset();
    AppFixture::TearDown();
  }

  // A user of the role (and camera list) signed in through a browser session.
  static Auth as(std::string role, std::vector<std::string> cameras = {}) {
    Auth a;
    a.user.ID = "u" + role;
    a.user.Username = role + "-user";
    a.user.Role = std::move(role);
    a.user.Cameras = std::move(cameras);
    a.session.kind = "web";
    a.via = "bearer";
    return a;
  }

  struct Got {
    int status = 0;
    std::string body;
    Headers headers;
  };
  Got call(const std::string& method, const std::string& target, std::string body = "",
           std::optional<Auth> caller = as("admin")) {
    who = std::move(caller);
    Headers h;
    if (who) h.set("Authorization", "Bearer x");
    Request req(method, target, std::move(h), std::move(body));
    Response res;
    router->serve(req, res);
    return {res.status(), res.body(), res.headers()};
  }

  std::optional<Auth> who;
  std::unique_ptr<Router> router;
};

}  // namespace wv
