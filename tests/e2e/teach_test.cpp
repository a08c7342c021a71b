// Rules drafted by the AI end to end: the real binary shows the stand-in AI service what the system
// holds (its cameras with their ordinary zones and sirens, alert channels and wall screens, but no one
// while people recognition is off) and hands the drafted rule back as the AI wrote it, or the error of
// the draft.
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "core/camera.h"
#include "core/layout.h"
#include "e2e/server.h"
#include "fakes/fake_ai/fake_ai.h"
#include "json_value.h"
#include "store/db.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

HttpAnswer teachCall(int port, const std::string& token, const std::string& method, const std::string& path,
                     const std::string& body = "") {
  return tokenCall(port, token, method, path, body).value_or(HttpAnswer{});
}

TEST(TeachE2E, DraftsARuleFromWhatTheSystemHolds) {
  FakeAIService service;
  Server server(engineEnv());
  std::string token;
  {
    auto app = openDataFolder(server, 2);
    ASSERT_TRUE(app);
    Camera door;
    door.ID = "door";
    door.Name = "Front door";
    door.Brand = "reolink";
    door.MainURL = "rtsp://fake.invalid/door";
    door.Zones = {Zone{.ID = "z1", .Name = "Porch", .Kind = "zone", .Points = {{0, 0}, {1, 0}, {1, 1}}},
                  Zone{.ID = "z2", .Name = "Street", .Kind = "mask", .Points = {{0, 0}, {1, 0}, {1, 1}}},
                  Zone{.ID = "z3", .Name = "Neighbour", .Kind = "privacy", .Points = {{0, 0}, {1, 0}, {1, 1}}}};
    ASSERT_TRUE(app->SaveCamera(door));
    Layout wall;
    wall.ID = "wall1";
    wall.Name = "Hall tablet";
    ASSERT_TRUE(app->db().PutDoc("layout", wall.ID, wall));
    // A named person, while people recognition is off: no rule may name them.
    ASSERT_TRUE(app->db().exec("INSERT INTO identities(id,kind,name,named,created) VALUES (1,'person','Ann',1,1)"));
    token = ownerToken(*app);
    ASSERT_FALSE(token.empty());
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() > 0; })) << ::testing::PrintToString(server.log());
  const int port = server.port();

  HttpAnswer none = teachCall(port, token, "POST", "/api/ai/teach", R"({"instruction":"ring me"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Json::parse(none.body)["error"], "no AI account is connected (Settings › AI)");

  HttpAnswer saved = teachCall(
      port, token, "PUT", "/api/settings",
      R"({"ai":{"providers":[{"id":"box1","kind":"custom","name":"Box","model":"m1","baseUrl":")" + service.url() +
          R"(/v1","enabled":true,"apiKey":"sk-teach"}]},)"
          R"("notifications":{"channels":[{"id":"ch1","kind":"ntfy","name":"Phones","enabled":true,"config":{}}]}})");
  ASSERT_EQ(saved.status, 200) << saved.body;

  const std::string rule =
      R"({"name":"Postman","enabled":true,"triggers":[{"type":"event","cameras":["door"],"match":"postman"}],)"
      R"("actions":[{"type":"notify","title":"Post at {camera}"}],"learn":[{"label":"postman","camera":"door"}]})";
  service.say("```json\n" + rule + "\n```");
  HttpAnswer draft = teachCall(port, token, "POST", "/api/ai/teach", R"({"instruction":"Tell me when the post comes"})");
  ASSERT_EQ(draft.status, 200) << draft.body;
  EXPECT_EQ(Json::parse(draft.body), Json::parse(rule));

  auto got = service.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/chat/completions");
  const std::string prompt = Json::parse(got[0].body)["messages"][1]["content"][0]["text"].str();
  EXPECT_TRUE(prompt.ends_with("Owner's instruction: Tell me when the post comes")) << prompt;
  const auto from = prompt.find("System contents: ") + 17;
  const Json sys = Json::parse(prompt.substr(from, prompt.find("\n\nRule JSON shape:") - from));
  EXPECT_EQ(sys["cameras"],
            Json::parse(R"([{"ID":"door","Name":"Front door","Zones":["Porch"],"Brand":"reolink","Siren":true}])"));
  EXPECT_EQ(sys["channels"], Json::parse(R"([{"id":"ch1","name":"Phones","kind":"ntfy"}])"));
  EXPECT_EQ(sys["screens"], Json::parse(R"([{"id":"wall1","name":"Hall tablet"}])"));
  for (const char* empty : {"devices", "people"})
    EXPECT_EQ(sys[empty], Json::array()) << empty;  // none here, and recognition off
  // The open apps are always a speaker; the door camera has no two-way audio and there is no Home Assistant.
  EXPECT_EQ(sys["speakers"],
            Json::parse(R"([{"id":"app","name":"Phones and computers with Wardvale open","kind":"app","ok":true}])"));

  service.say("Sorry, I can't do that.");
  HttpAnswer refused = teachCall(port, token, "POST", "/api/ai/teach", R"({"instruction":"open the door"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"], "the AI didn't return the expected format");
}

}  // namespace
}  // namespace wv::e2e
