// Tests start the stand-in Reolink camera with FakeReolink and drive it through its control port:
//
//   FakeReolink cam({"-password", "secret"});
//   Camera rec = cam.camera();            // a camera record pointing at its HTTP port
//   cam.post("/alarm?md=1&people=1");
//   auto reqs = cam.requests();           // what the camera was asked, in order
//
// README.md beside this file describes the program and every control request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/httpclient.h"
#include "core/camera.h"
#include "json_value.h"
#include "testkit.h"
#include "fakes/fake_program.h"

namespace wv {

class FakeReolink {
 public:
  explicit FakeReolink(std::vector<std::string> args = {"-password", "secret"})
      : prog_(WV_FAKE_REOLINK, std::move(args)) {
    http = prog_.port("http");
    https = prog_.port("https");
    control = prog_.port("control");
  }

  FakeReolink(const FakeReolink&) = delete;
  FakeReolink& operator=(const FakeReolink&) = delete;

  // A camera record for this camera: host 127.0.0.1, that port as its HTTP port, user "admin" and
  // password "secret" (the default login of this helper). camera() uses the plain HTTP port.
  Camera camera(int port, const std::string& id = "door") const {
    Camera c;
    c.ID = id;
    c.Name = id;
    c.Enabled = true;
    c.Brand = "reolink";
    c.Host = "127.0.0.1";
    c.HTTPPort = port;
    c.Username = "admin";
    c.Password = "secret";
    return c;
  }
  Camera camera() const { return camera(http); }

  struct Answer {
    int status = 0;
    std::string body;
  };

  // One request to the control port; status 0 when it could not be made.
  Answer call(const std::string& method, const std::string& target, const std::string& body = {}) const {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(control) + target;
    req.body = body;
    auto r = HttpClient().Do(Ctx(), req);
    if (!r) return {};
    return {r->status, std::move(r->body)};
  }
  // A control order (POST); fails the test when it is not taken.
  void post(const std::string& target, const std::string& body = {}) const {
    auto a = call("POST", target, body);
    EXPECT_EQ(a.status, 200) << "POST " << target << ": " << a.body;
  }
  Json get(const std::string& target) const { return Json::parse(call("GET", target).body); }

  // The API requests received, oldest first: scheme, method, target, cmd, token and body of each.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::string all = call("GET", "/requests").body;
    for (std::size_t pos = 0; pos < all.size();) {
      std::size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      if (end > pos) out.push_back(Json::parse(std::string_view(all).substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  }
  // "http:Login https:GetEvents ...": the scheme and query command of each request, in order.
  std::string trail() const {
    std::string out;
    for (const Json& r : requests()) {
      if (!out.empty()) out += ' ';
      out += r["scheme"].str() + ":" + r["cmd"].str();
    }
    return out;
  }
  void clear() const { post("/clear"); }

  int http = 0, https = 0, control = 0;

 private:
  FakeProgram prog_;
};

}  // namespace wv
