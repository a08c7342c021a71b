// The Frigate import on the real binary: administrators only, and a pasted configuration larger than
// the server's default body limit is taken.
#include <gtest/gtest.h>

#include "base/httpclient.h"
#include "e2e/server.h"
#include "json_value.h"

namespace wv::e2e {
namespace {

TEST(Import, FrigatePasteOnTheBinary) {
  Server s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.port() > 0; })) << ::testing::PrintToString(s.log());
  const OwnerSession owner = setupOwner(s.port());
  ASSERT_TRUE(owner.ok) << owner.cookie;

  const std::string yaml = "# " + std::string(3 << 20, 'x') +
                           "\ncameras:\n  porch: {ffmpeg: {inputs: [{path: 'rtsp://u:secret@10.0.0.7/live'}]}}\n";
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(s.port()) + "/api/import/frigate";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = Json::object({{"config", yaml}}).dump();
  auto anon = HttpClient().Do(Ctx(), req);
  ASSERT_TRUE(anon) << anon.error().message();
  EXPECT_EQ(anon->status, 401);

  req.headers.emplace_back("Cookie", owner.cookie);
  req.headers.emplace_back("X-WV", "1");
  auto got = HttpClient().Do(Ctx(), req);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->status, 200) << got->body;
  Json reply = Json::parse(got->body);
  ASSERT_EQ(reply["cameras"].size(), 1u);
  EXPECT_EQ(reply["cameras"][0]["main"].str(), "rtsp://u:xxxxx@10.0.0.7/live");
  EXPECT_FALSE(reply["applied"].boolean());
  EXPECT_EQ(got->body.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace wv::e2e
