// Starts the stand-in ONVIF camera (fake-onvif) for a test and drives its control port.
//
//   FakeOnvif cam("admin", "secret");
//   ASSERT_TRUE(cam.started());
//   cam.notify("tns1:RuleEngine/CellMotionDetector/Motion", {{"IsMotion", "true"}});
//   Onvif o{.host = "127.0.0.1", .port = cam.port(), ...};
//   auto seen = cam.requests("PullMessages");
//
// The camera ends with the object. README.md beside this file lists what the control port does.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/httpclient.h"
#include "base/process.h"
#include "core/camera.h"
#include "json_value.h"
#include "net/url.h"
#include "testkit.h"

namespace wv {

class FakeOnvif {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;

  explicit FakeOnvif(std::string user = {}, std::string password = {}) {
    ChildSpec spec;
    spec.program = WV_FAKE_ONVIF;
    if (!user.empty()) spec.args = {"-user", std::move(user), "-password", std::move(password)};
    spec.grace = Duration::zero();
    spec.onLine = [this](std::string_view line) {
      int port = 0, control = 0;
      if (std::sscanf(std::string(line).c_str(), "{\"port\":%d,\"control\":%d}", &port, &control) == 2) {
        control_.store(control);
        port_.store(port);
      }
    };
    auto child = Child::start(spec);
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_ = std::make_unique<Child>(std::move(*child));
    waiter_ = std::thread([this] { child_->wait(stop_); });
    if (!eventually([this] { return port_.load() != 0; })) ADD_FAILURE() << "fake-onvif did not report its ports";
  }
  ~FakeOnvif() {
    stop_.cancel();
    if (waiter_.joinable()) waiter_.join();
  }
  FakeOnvif(const FakeOnvif&) = delete;
  FakeOnvif& operator=(const FakeOnvif&) = delete;

  bool started() const { return port_.load() != 0; }
  // The port of its ONVIF services (and of the addresses it reports under "camera.invalid").
  int port() const { return port_.load(); }
  int controlPort() const { return control_.load(); }

  // A camera of a brand spoken to through ONVIF, on this fake with the given login.
  Camera camera(const std::string& id, const std::string& user, const std::string& password) const {
    Camera c;
    c.ID = id;
    c.Name = id;
    c.Enabled = true;
    c.Brand = "hikvision";
    c.Host = "127.0.0.1";
    c.HTTPPort = port();
    c.Username = user;
    c.Password = password;
    return c;
  }

  // One control request (POST unless it is /requests or /state); the answer's body. A status other
  // than 200 fails the test.
  std::string control(std::string_view pathAndQuery, std::string body = {}) {
    HttpRequest req;
    req.method = pathAndQuery.starts_with("/requests") || pathAndQuery.starts_with("/state") ? "GET" : "POST";
    req.url = "http://127.0.0.1:" + std::to_string(controlPort()) + std::string(pathAndQuery);
    req.body = std::move(body);
    auto r = HttpClient().Do(Ctx(), req);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    EXPECT_EQ(r->status, 200) << pathAndQuery << ": " << r->body;
    return r->body;
  }

  // Every request the services got, oldest first: {"path", "op", "values": {...}, "auth"}. values
  // holds each leaf of the request body (and of its header, but the login) under its local name, and
  // each attribute as "Element.attribute". auth is "ok", "none needed", "missing", "wrong user",
  // "malformed", "stale" or "wrong password".
  std::vector<Json> requests(std::string_view op = {}) {
    std::vector<Json> out;
    std::string all = control("/requests");
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      Json j = Json::parse(std::string_view(all).substr(at, nl - at));
      if (op.empty() || j["op"].str() == op) out.push_back(std::move(j));
    }
    return out;
  }
  void clearRequests() { control("/clear"); }

  // Queues a notification for the next pull of any subscription.
  void notify(std::string_view topic, const Items& data, const Items& source = {}) {
    QueryParams q{{"topic", std::string(topic)}};
    for (const auto& [k, v] : source) q.emplace_back("source." + k, v);
    for (const auto& [k, v] : data) q.emplace_back("data." + k, v);
    std::string query;
    for (const auto& [k, v] : q) query += (query.empty() ? "" : "&") + escapeQuery(k) + "=" + escapeQuery(v);
    control("/notify?" + query);
  }

  // The camera's UTC clock this many seconds ahead of the real one (negative: behind).
  void setClockOffset(double seconds) { control("/clock?offset=" + std::to_string(seconds)); }
  // A setting of /config, e.g. config("prefixes", "odd").
  void config(std::string_view key, std::string_view value) {
    control("/config?" + escapeQuery(key) + "=" + escapeQuery(value));
  }
  // Fails requests for op (empty: any) with status and fault text (empty: no body); count 0: until
  // clearFailures.
  void failWith(std::string_view op, int status, std::string_view text, int count = 0) {
    std::string q = "/fail?op=" + escapeQuery(op) + "&status=" + std::to_string(status) + "&text=" + escapeQuery(text);
    if (count > 0) q += "&count=" + std::to_string(count);
    control(q);
  }
  void clearFailures() { control("/fail?clear=1"); }
  // Profiles as "token\tname\twidth\theight\tencoding" lines; presets as "token\tname" lines.
  void setProfiles(std::string lines) { control("/profiles", std::move(lines)); }
  void setPresets(std::string lines) { control("/presets", std::move(lines)); }
  Json state() { return Json::parse(control("/state")); }

 private:
  std::atomic<int> port_{0}, control_{0};
  Ctx stop_ = withCancel(Ctx());
  std::unique_ptr<Child> child_;
  std::thread waiter_;
};

}  // namespace wv
