// MQTT end to end: the real binary against Debian's mosquitto broker, started here on a free loopback
// port with a configuration written at test time. The house mode and "online" are retained, the last
// will says "offline" when the server dies, rule topics fire rules (and are subscribed again after the
// broker restarts), the mqtt step publishes its filled payload, and nothing is sent while the broker is
// away.
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/process.h"
#include "e2e/server.h"
#include "events/automations.h"
#include "json_value.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

using namespace std::chrono_literals;

// A port nobody listens on right now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Debian's broker on 127.0.0.1 only, anonymous, keeping nothing on disk.
class Broker {
 public:
  explicit Broker(const TempDir& dir) : conf_(dir / "mosquitto.conf"), port_(freePort()) {
    std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  }
  ~Broker() { stop(); }
  void start() {
    ChildSpec spec;
    spec.program = "mosquitto";
    spec.args = {"-c", conf_};
    spec.stopSignal = SIGTERM;
    spec.grace = 5s;
    auto c = Child::start(spec);
    ASSERT_TRUE(c) << c.error().message();
    child_.emplace(std::move(*c));
    waiter_ = std::jthread([this] { child_->wait(Ctx()); });
    ASSERT_TRUE(eventually([&] { return listening(port_); })) << "mosquitto did not start";
  }
  void stop() {
    if (!child_) return;
    child_->stop();
    waiter_ = {};
    child_.reset();
  }
  int port() const { return port_; }

 private:
  std::string conf_;
  int port_;
  std::optional<Child> child_;
  std::jthread waiter_;
};

struct Msg {
  std::string topic, payload;
  bool retained = false;
};

// A test's own client of the broker, with libmosquitto's network thread.
class MqttClient {
 public:
  MqttClient(int port, std::vector<std::string> filters) : filters_(std::move(filters)) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      if (rc != 0) return;
      auto& c = *static_cast<MqttClient*>(self);
      for (const auto& f : c.filters_) mosquitto_subscribe(m, nullptr, f.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      auto& c = *static_cast<MqttClient*>(self);
      std::lock_guard lock(c.mu_);
      ++c.acks_;
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto& c = *static_cast<MqttClient*>(self);
      std::lock_guard lock(c.mu_);
      c.got_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen), msg->retain});
    });
    EXPECT_EQ(mosquitto_connect(m_, "127.0.0.1", port, 30), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(m_);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu_);
      return acks_ >= filters_.size();
    })) << "the test client did not subscribe";
  }
  ~MqttClient() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  void publish(const std::string& topic, const std::string& payload) {
    EXPECT_EQ(mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false),
              MOSQ_ERR_SUCCESS);
  }
  std::vector<Msg> got(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<Msg> out;
    for (const Msg& m : got_)
      if (m.topic == topic) out.push_back(m);
    return out;
  }
  // Waits for the n-th message on the topic.
  std::optional<Msg> await(const std::string& topic, std::chrono::milliseconds within = 20s) {
    std::optional<Msg> out;
    eventually([&] {
      auto list = got(topic);
      if (!list.empty()) out = list.front();
      return out.has_value();
    }, within);
    return out;
  }

 private:
  std::vector<std::string> filters_;
  mosquitto* m_ = nullptr;
  std::mutex mu_;
  std::size_t acks_ = 0;
  std::vector<Msg> got_;
};

HttpAnswer call(int port, const std::string& method, const std::string& path, const std::string& token,
                const std::string& body = {}) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return parseAnswer(httpRaw(port, req).value_or("")).value_or(HttpAnswer{});
}

constexpr const char* kHookToken = "0123456789abcdef01234567";

class MqttE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.start();
    auto app = openDataFolder(server_, 2);
    ASSERT_TRUE(app);
    ASSERT_TRUE(editSettings(*app, R"({"mqtt":{"enabled":true,"host":"127.0.0.1","port":)" +
                                       std::to_string(broker_.port()) + R"(,"topicPrefix":"wv1"}})"));
    Automation motion{.ID = "hall", .Name = "Hall motion", .Enabled = true};
    motion.Triggers = {{.Type = "mqtt", .Topic = "home/+/motion"}};
    motion.Actions = {{.Type = "mqtt", .Topic = "out/fired", .Payload = R"({"topic":"{topic}","msg":"{message}"})"}};
    ASSERT_TRUE(app->db().PutDoc("automation", motion.ID, motion));
    Automation hook{.ID = "hook", .Name = "Hook", .Enabled = true};
    hook.Triggers = {{.Type = "webhook", .Token = kHookToken}};
    hook.Actions = {{.Type = "mqtt", .Topic = "out/hook", .Payload = "ping"}};
    ASSERT_TRUE(app->db().PutDoc("automation", hook.ID, hook));
    token_ = ownerToken(*app);
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (server_.pid() != 0) server_.stop();
  }
  void start() {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";
  }
  bool mqttConnected() {
    Json s = Json::parse(call(server_.port(), "GET", "/api/system", token_).body);
    return s["integrations"]["mqtt"]["connected"].boolean();
  }
  std::vector<std::string> activity(const std::string& level) {
    std::vector<std::string> out;
    for (const Json& e : Json::parse(call(server_.port(), "GET", "/api/activity", token_).body).items()) {
      if (e["level"].str() == level) out.push_back(e["area"].str() + ": " + e["msg"].str());
    }
    return out;
  }

  TempDir dir_;
  Broker broker_{dir_};
  Server server_;
  std::string token_;
};

TEST_F(MqttE2E, ModeRulesAndAvailability) {
  MqttClient watcher(broker_.port(), {"wv1/available", "out/#"});
  start();
  auto online = watcher.await("wv1/available");
  ASSERT_TRUE(online) << ::testing::PrintToString(server_.log());
  EXPECT_EQ(online->payload, "online");
  ASSERT_TRUE(eventually([&] { return mqttConnected(); }));

  // A mode change is published retained: a subscriber that comes later still gets it.
  HttpAnswer a = call(server_.port(), "POST", "/api/mode", token_, R"({"mode":"away"})");
  ASSERT_EQ(a.status, 200) << a.body;
  {
    MqttClient late(broker_.port(), {"wv1/mode", "wv1/available"});
    auto mode = late.await("wv1/mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->payload, "away");
    EXPECT_TRUE(mode->retained);
    auto avail = late.await("wv1/available");
    ASSERT_TRUE(avail);
    EXPECT_EQ(avail->payload, "online");
    EXPECT_TRUE(avail->retained);
  }

  // A rule on home/+/motion: one level more is not its topic; the mqtt step's payload stays valid JSON
  // whatever the message holds.
  ASSERT_TRUE(eventually([&] { return server_.logHas("mqtt connected to 127.0.0.1"); }));
  const std::string hostile = R"(say "hi" \ }, "x": {)";
  // The rule topic is subscribed in a task after the connection: try until it takes.
  ASSERT_TRUE(eventually([&] {
    watcher.publish("home/hall/motion/raw", "raw");
    watcher.publish("home/hall/motion", hostile);
    return wv::eventually([&] { return !watcher.got("out/fired").empty(); }, 1s, 20ms);
  }, 60s));
  Json fired = Json::parse(watcher.got("out/fired")[0].payload);
  ASSERT_TRUE(fired.isObject()) << watcher.got("out/fired")[0].payload;
  EXPECT_EQ(fired["topic"].str(), "home/hall/motion");
  EXPECT_EQ(fired["msg"].str(), hostile);
  for (const Msg& m : watcher.got("out/fired")) EXPECT_EQ(Json::parse(m.payload)["topic"].str(), "home/hall/motion");

  // The broker goes away: the hook's mqtt step sends nothing and reports nothing.
  broker_.stop();
  ASSERT_TRUE(eventually([&] { return !mqttConnected(); }));
  EXPECT_EQ(call(server_.port(), "GET", std::string("/api/hooks/") + kHookToken, {}).status, 200);
  ASSERT_TRUE(eventually([&] {
    for (const std::string& l : activity("info"))
      if (l == "automation: Ran: Hook") return true;
    return false;
  }));

  // Back again: the server reconnects, says "online" again and subscribes its rule topics again.
  broker_.start();
  MqttClient again(broker_.port(), {"wv1/available", "out/#"});
  // A lost connection is tried again after 1 s, doubling: the broker was away a few seconds.
  ASSERT_TRUE(again.await("wv1/available", 60s)) << "no \"online\" after the broker came back";
  ASSERT_TRUE(eventually([&] {
    again.publish("home/den/motion", "on");
    return wv::eventually([&] { return !again.got("out/fired").empty(); }, 1s, 20ms);
  }, 60s));
  EXPECT_EQ(Json::parse(again.got("out/fired")[0].payload)["topic"].str(), "home/den/motion");
  EXPECT_TRUE(again.got("out/hook").empty()) << "a publish while the broker was away was kept and sent later";
  for (const std::string& l : activity("warn")) EXPECT_FALSE(l.starts_with("automation: ")) << l;

  // Killed, the server leaves its last will.
  server_.kill(SIGKILL);
  ASSERT_TRUE(eventually([&] {
    for (const Msg& m : again.got("wv1/available"))
      if (m.payload == "offline") return true;
    return false;
  })) << "no last will";
}

}  // namespace
}  // namespace wv::e2e
