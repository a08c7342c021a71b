// Tests start the stand-in account service with FakeAccount and drive it through its control port:
//
//   FakeAccount hub;
//   ::setenv("WV_HUB_URL", hub.url().c_str(), 1);   // the server reaches it there
//   hub.post("/finish?code=C1&status=done&email=sam@example.com&name=Sam");
//   auto reqs = hub.requests();                     // what the service was asked, in order
//
// README.md beside this file describes the program and every control request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/httpclient.h"
#include "json_value.h"
#include "testkit.h"
#include "fakes/fake_program.h"

namespace wv {

class FakeAccount {
 public:
  FakeAccount()
      : prog_(WV_FAKE_ACCOUNT) {
    port = prog_.port("port");
    control = prog_.port("control");
  }

  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;

  // The service's address, as WV_HUB_URL names it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // One request to the control port; status 0 when it could not be made.
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer call(const std::string& method, const std::string& target) const {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(control) + target;
    auto r = HttpClient().Do(Ctx(), req);
    if (!r) return {};
    return {r->status, std::move(r->body)};
  }
  // A control order (POST); fails the test when it is not taken.
  void post(const std::string& target) const {
    auto a = call("POST", target);
    EXPECT_EQ(a.status, 200) << "POST " << target << ": " << a.body;
  }

  // The calls the service received, oldest first: method, path, userAgent, contentType, body.
  std::vector<Json> requests() const { return lines("/requests"); }
  // The sign-ins it handed out: code, secret, answer.
  std::vector<Json> links() const { return lines("/links"); }

  int port = 0, control = 0;

 private:
  std::vector<Json> lines(const std::string& target) const {
    std::vector<Json> out;
    std::string all = call("GET", target).body;
    for (std::size_t pos = 0; pos < all.size();) {
      std::size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      if (end > pos) out.push_back(Json::parse(std::string_view(all).substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  }

  FakeProgram prog_;
};

}  // namespace wv
