// Tests start the stand-in Frigate with FakeFrigate and choose what it answers:
//
//   FakeFrigate frigate;                      // serves the fixtures of tests/streams/frigate/
//   frigate.serve("basic.yml");               // as a JSON string, like Frigate; serve(name, "yaml"): plain
//   frigate.post("/status?code=503");          // or an error, a held answer, an oversized one
//   std::string addr = frigate.address();     // "http://127.0.0.1:<port>"
//   FakeFrigate at("127.0.83.9", 5000);         // the API on a loopback address and port of the test's
//
// README.md beside this file describes the program and every control request.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/httpclient.h"
#include "json_value.h"
#include "testkit.h"
#include "fakes/fake_program.h"

namespace wv {

class FakeFrigate {
 public:
  explicit FakeFrigate(std::string fixtures = WV_SOURCE_DIR "/tests/streams/frigate")
      : prog_(WV_FAKE_FRIGATE, {"-fixtures", std::move(fixtures)}) {
    port = prog_.port("port");
    control = prog_.port("control");
  }

  // The API port on host (a loopback address) and port, the fixtures of tests/streams/frigate/.
  FakeFrigate(const std::string& host, int apiPort)
      : host_(host),
        prog_(WV_FAKE_FRIGATE, {"-fixtures", WV_SOURCE_DIR "/tests/streams/frigate", "-host", host, "-port",
                                std::to_string(apiPort)}) {
    port = prog_.port("port");
    control = prog_.port("control");
  }

  FakeFrigate(const FakeFrigate&) = delete;
  FakeFrigate& operator=(const FakeFrigate&) = delete;

  std::string address() const { return "http://" + host_ + ":" + std::to_string(port); }

  // A control order; fails the test when it is not taken.
  void post(const std::string& target) const {
    auto r = HttpClient().Post(Ctx(), "http://127.0.0.1:" + std::to_string(control) + target, "", "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << "POST " << target << ": " << r->body;
  }
  void serve(const std::string& file, const std::string& form = "json") const {
    post("/serve?file=" + file + "&form=" + form);
  }

  // The requests received, oldest first: "GET /api/config/raw auth=0".
  std::vector<std::string> requests() const {
    auto r = HttpClient().Get(Ctx(), "http://127.0.0.1:" + std::to_string(control) + "/requests");
    std::vector<std::string> out;
    if (!r) return out;
    std::string_view all = r->body;
    for (std::size_t pos = 0; pos < all.size();) {
      std::size_t end = all.find('\n', pos);
      if (end == std::string_view::npos) end = all.size();
      if (end > pos) out.emplace_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

  int port = 0, control = 0;

 private:
  std::string host_ = "127.0.0.1";
  FakeProgram prog_;
};

}  // namespace wv
