// FakeAIService: a loopback stand-in for the AI services the server asks, answering in each format's
// shape: Anthropic's Messages (POST .../v1/messages), OpenAI-compatible chat completions
// (POST .../chat/completions, Ollama's among them), Gemini's generateContent
// (POST .../models/<model>:generateContent), and the model lists (GET .../models, Ollama's
// GET /api/tags). It records every request and answers as the test scripts it. Binds 127.0.0.1 only.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "../http_recorder/recorder.h"
#include "../threaded_server.h"
#include "net/http.h"

namespace wv {

// One scripted answer, sent as it is.
struct FakeAIReply {
  int status = 200;
  std::string body;
  // How long to hold the answer back. A held answer is let go when the service goes, so a test that
  // holds one "forever" (hours) still ends at once.
  std::chrono::milliseconds delay{0};
  // Held back until the test calls release() (or the service goes), however long that takes: for a
  // test that must act while the question is open.
  bool hold = false;
};

class FakeAIService {
 public:
  FakeAIService() = default;
  FakeAIService(const FakeAIService&) = delete;
  FakeAIService& operator=(const FakeAIService&) = delete;
  ~FakeAIService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  int port() const { return server_.port(); }
  std::string url() const { return server_.url(); }

  // The text every question is answered with, in the shape of the format it was asked in.
  void say(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  // The next answers, in order, before falling back to say()'s text.
  void script(FakeAIReply r) {
    std::lock_guard lock(mu_);
    scripted_.push_back(std::move(r));
  }
  // Every answer from now on, until clear() (after the scripted ones).
  void always(FakeAIReply r) {
    std::lock_guard lock(mu_);
    always_ = std::move(r);
    hasAlways_ = true;
  }
  // The model ids the model lists name.
  void models(std::vector<std::string> ids) {
    std::lock_guard lock(mu_);
    models_ = std::move(ids);
  }

  // Lets every answer held so far go; answers held later wait for the next release().
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = holds_;
    }
    cv_.notify_all();
  }
  // How many answers are being held back now.
  int holding() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Waits until n answers are held back at once (false when they are not within the limit).
  bool waitHolding(int n, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return waiting_ >= n; });
  }

  std::vector<Recorded> received() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<Recorded> waitFor(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, within, [&] { return got_.size() >= n; });
    return got_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    got_.clear();
    scripted_.clear();
    hasAlways_ = false;
  }

  // The answers in each format's shape.
  static std::string messagesAnswer(std::string_view text) {
    return R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":)" +
           json::encode(text) + R"(}],"stop_reason":"end_turn"})";
  }
  static std::string chatAnswer(std::string_view text) {
    return R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)" +
           json::encode(text) + R"(},"finish_reason":"stop"}]})";
  }
  static std::string geminiAnswer(std::string_view text) {
    return R"({"candidates":[{"content":{"role":"model","parts":[{"text":)" + json::encode(text) + R"(}]}}]})";
  }

 private:
  FakeAIReply shaped(std::string_view path, std::string_view method) {
    FakeAIReply r;
    if (method == "POST" && path.ends_with("/v1/messages")) {
      r.body = messagesAnswer(text_);
    } else if (method == "POST" && path.ends_with("/chat/completions")) {
      r.body = chatAnswer(text_);
    } else if (method == "POST" && path.ends_with(":generateContent")) {
      r.body = geminiAnswer(text_);
    } else if (method == "GET" && path.ends_with("/api/tags")) {
      std::string list;
      for (const auto& m : models_) list += (list.empty() ? "" : ",") + std::string(R"({"name":)") + json::encode(m) + "}";
      r.body = R"({"models":[)" + list + "]}";
    } else if (method == "GET" && path.ends_with("/models") && path.find("v1beta") != std::string_view::npos) {
      std::string list;
      for (const auto& m : models_)
        list += (list.empty() ? "" : ",") + std::string(R"({"name":)") + json::encode("models/" + m) +
                R"(,"supportedGenerationMethods":["generateContent"]})";
      r.body = R"({"models":[)" + list + "]}";
    } else if (method == "GET" && path.ends_with("/models")) {
      std::string list;
      for (const auto& m : models_) list += (list.empty() ? "" : ",") + std::string(R"({"id":)") + json::encode(m) + "}";
      r.body = R"({"object":"list","data":[)" + list + "]}";
    } else {
      r.status = 404;
      r.body = R"({"error":{"message":"not found"}})";
    }
    return r;
  }

  void handle(Request& req, Response& res) {
    Recorded r = recordRequest(req);
    FakeAIReply a;
    {
      std::unique_lock lock(mu_);
      if (!scripted_.empty()) {
        a = std::move(scripted_.front());
        scripted_.pop_front();
      } else if (hasAlways_) {
        a = always_;
      } else {
        a = shaped(r.path, r.method);
      }
      got_.push_back(std::move(r));
      cv_.notify_all();
      if (a.hold) {
        const uint64_t ticket = ++holds_;
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return stopping_ || released_ >= ticket; });
        --waiting_;
      } else if (a.delay.count() > 0) {
        cv_.wait_for(lock, a.delay, [&] { return stopping_; });
      }
    }
    res.setStatus(a.status);
    res.headers().set("Content-Type", "application/json");
    res.write(a.body);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> got_;
  std::deque<FakeAIReply> scripted_;
  FakeAIReply always_;
  bool hasAlways_ = false;
  bool stopping_ = false;
  uint64_t holds_ = 0;     // answers held so far, numbered from 1
  uint64_t released_ = 0;  // the held answers up to this number may go
  int waiting_ = 0;        // answers held back now
  std::string text_ = "{}";
  std::vector<std::string> models_;
  // Last, so that it stops serving before anything its handler uses goes.
  ThreadedServer server_{[this](Request& req, Response& res) { handle(req, res); }, 64u << 20, 16};
};

}  // namespace wv
