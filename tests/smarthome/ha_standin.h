// The stand-in Home Assistant (tests/fakes/fake_homeassistant) run for one test, steered through its
// control port and its REST calls read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/httpclient.h"
#include "fakes/fake_program.h"
#include "json_value.h"

namespace wv {

class HAStandIn {
 public:
  std::string url() const { return "http://127.0.0.1:" + std::to_string(prog.port("port")); }
  // A control request ("/state?quiet=1", "/service?name=...") that must be taken.
  void post(const std::string& path, const std::string& body = {}) {
    auto r = HttpClient().Post(Ctx(), ctl() + path, "application/json", body);
    ASSERT_TRUE(r && r->status == 200) << path << " " << body;
  }
  // Adds or replaces a state record.
  void state(const std::string& record) { post("/state?quiet=1", record); }
  void clear() { (void)HttpClient().Post(Ctx(), ctl() + "/clear", "application/json", ""); }

  // Every REST call received, in order, as recorded.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    auto got = HttpClient().Get(Ctx(), ctl() + "/requests");
    if (!got) return out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = got->body.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(Json::parse(std::string_view(got->body).substr(at, nl - at)));
    return out;
  }
  // "<method> <path> <authorization>" of each REST call.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (Json& j : requests())
      if (j.contains("path")) out.push_back(j["method"].str() + " " + j["path"].str() + " " + j["authorization"].str());
    return out;
  }
  // The service calls, as "<domain>/<service> <body>".
  std::vector<std::string> services() const {
    std::vector<std::string> out;
    for (Json& j : requests()) {
      const std::string path = j["path"].str();
      if (path.starts_with("/api/services/")) out.push_back(path.substr(14) + " " + Json::parse(j["body"].str()).dump());
    }
    return out;
  }

  FakeProgram prog{WV_FAKE_HOMEASSISTANT};

 private:
  std::string ctl() const { return "http://127.0.0.1:" + std::to_string(prog.port("control")); }
};

}  // namespace wv
