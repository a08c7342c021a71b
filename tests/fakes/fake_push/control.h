// A test's handle on the stand-in push service (README.md): started on free ports with its certificate
// in a temporary file, stopped when the handle goes.
#pragma once

#include <filesystem>
#include <string>

#include "base/ctx.h"
#include "base/httpclient.h"
#include "fakes/fake_program.h"
#include "json_value.h"

namespace wv {

class FakePush {
 public:
  FakePush()
      : ca_(std::filesystem::temp_directory_path() / ("wv-push-ca-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(this)) + ".pem")),
        prog_(WV_FAKE_PUSH, {"-ca", ca_.string()}) {}
  ~FakePush() { std::filesystem::remove(ca_); }

  // The certificate file clients must trust.
  std::string caFile() const { return ca_.string(); }
  int httpsPort() const { return prog_.port("https"); }

  // A new subscription: {"id","endpoint","keys":{...}}.
  Json subscribe() { return Json::parse(call("POST", "/subscribe")); }
  // The push service answers this subscription's pushes with status from now on.
  void answer(const std::string& id, int status) {
    call("POST", "/answer?id=" + id + "&status=" + std::to_string(status));
  }
  // Every push received so far, in order.
  Json received() { return Json::parse(call("GET", "/received")); }

 private:
  std::string call(const std::string& method, const std::string& path) {
    HttpClient c;
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(prog_.port("control")) + path;
    auto res = c.Do(Ctx(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    return res ? res->body : std::string();
  }

  std::filesystem::path ca_;
  FakeProgram prog_;
};

}  // namespace wv
