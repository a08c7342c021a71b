// Debian's MQTT broker for tests, started on a free loopback port with a configuration written at test
// time, and a test's own client of it that keeps every message it gets.
#pragma once

#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "loopback.h"
#include "testkit.h"

namespace wv {

// Probes the port with a plain TCP connect, which Broker::start() repeats until the child process
// accepts connections. A Broker has to be started before an MqttClient is built on its port,
// because the client's constructor connects and waits for its subscriptions. Messages then pass
// from the library's network thread into a list guarded by a mutex, and readers get copies of it.
inline bool brokerListening(int port) {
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
  explicit Broker(const std::string& dir) : conf_(dir + "/mosquitto.conf"), port_(freeLoopbackPort()) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // start() launches the broker.
    std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  }
  ~Broker() { stop(); }
  void start() {
    ChildSpec spec;
    spec.program = "mosquitto";
    spec.args = {"-c", conf_};
    spec.stopSignal = SIGTERM;
    spec.grace = std::chrono::seconds(5);
    auto c = Child::start(spec);
    ASSERT_TRUE(c) << c.error().message();
    child_.emplace(std::move(*c));
    waiter_ = std::jthread([this] { child_->wait(Ctx()); });
    ASSERT_TRUE(eventually([&] { return brokerListening(port_); }, std::chrono::seconds(20)))
        << "mosquitto did not start";
  }
  void stop() {
    if (!child_) return;
    child_->stop();
    // Assigning an empty jthread joins the old one. This must come before the reset, as the thread
    // is still inside child_->wait().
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

struct MqttMsg {
  std::string topic, payload;
  // The broker sets this on a stored message sent because of a new subscription; a live delivery
  // arrives without it, even if published with retain.
  bool retained = false;
};

// A test's own client of the broker, with libmosquitto's network thread.
class MqttClient {
 public:
  MqttClient(int port, std::vector<std::string> filters) : filters_(std::move(filters)) {
    mosquitto_lib_init();
    // A null id needs the clean session flag, and the library then makes up an id. The last
    // argument comes back to the callbacks as self.
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      if (rc != 0) return;
      auto& c = *static_cast<MqttClient*>(self);
      // Subscribing here rather than once after connecting restores the filters after a reconnect,
      // since a clean session forgets them.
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
      // The library frees the message after the callback, so topic and payload are copied; the
      // explicit length keeps zero bytes in the payload.
      c.got_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen), msg->retain});
    });
    EXPECT_EQ(mosquitto_connect(m_, "127.0.0.1", port, 30), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(m_);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu_);
      // One acknowledgement comes per filter: with two filters the constructor returns at acks_ ==
      // 2, so later publishes on them are not missed.
      return acks_ >= filters_.size();
    }, std::chrono::seconds(20))) << "the test client did not subscribe";
  }
  ~MqttClient() {
    mosquitto_disconnect(m_);
    // Without force this waits for the network thread to end, which needs the disconnect above;
    // only then can the handle be destroyed.
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  void publish(const std::string& topic, const std::string& payload, bool retain = false) {
    const int size = static_cast<int>(payload.size());
    // Success means the message was accepted for sending at QoS 1, not that the broker has it yet.
    EXPECT_EQ(mosquitto_publish(m_, nullptr, topic.c_str(), size, payload.data(), 1, retain), MOSQ_ERR_SUCCESS);
  }
  // Every message so far, in arrival order.
  std::vector<MqttMsg> all() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<MqttMsg> got(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<MqttMsg> out;
    for (const MqttMsg& m : got_)
      if (m.topic == topic) out.push_back(m);
    return out;
  }
  // Waits for the n-th message on the topic.
  std::optional<MqttMsg> await(const std::string& topic, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::optional<MqttMsg> out;
    eventually([&] {
      auto list = got(topic);
      // Takes the oldest stored match, so a message that came before the call counts, and repeated
      // calls return the same one.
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
  std::vector<MqttMsg> got_;
};

}  // namespace wv
