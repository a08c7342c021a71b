// FakeHub: a loopback stand-in for the maker's learning hub. It records every request (method, path,
// headers, body), answers uploads and forget requests with a scripted status, and serves a starter
// model signed at test time with an Ed25519 key pair of its own (made by OpenSSL when it starts).
// Tests use it in-process; fake-hub (main.cpp) serves the same for tests that drive the browser.
// Binds 127.0.0.1 only.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "../threaded_server.h"
#include "net/http.h"

namespace wv {

struct HubRequest {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (equalFoldASCII(k, name)) return v;
    return {};
  }
};

// An Ed25519 key pair of OpenSSL's making.
class HubKey {
 public:
  HubKey() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (c && EVP_PKEY_keygen_init(c) == 1) EVP_PKEY_keygen(c, &key_);
    EVP_PKEY_CTX_free(c);
  }
  ~HubKey() { EVP_PKEY_free(key_); }
  HubKey(const HubKey&) = delete;
  HubKey& operator=(const HubKey&) = delete;

  // Standard base64 of the 32-byte public key.
  std::string publicB64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    if (!key_ || EVP_PKEY_get_raw_public_key(key_, raw, &n) != 1) return {};
    return base64Encode(std::string_view(reinterpret_cast<const char*>(raw), n));
  }
  // The raw 64-byte signature of the bytes.
  std::string sign(std::string_view bytes) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_) == 1 &&
              EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok ? std::string(reinterpret_cast<const char*>(sig), n) : std::string();
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

class FakeHub {
 public:
  FakeHub() = default;
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  int port() const { return server_.port(); }
  std::string url() const { return server_.url(); }
  // The public key tests hand the server (WV_HUB_KEY or the "hubKey" setting).
  std::string key() const { return key_.publicB64(); }
  const HubKey& signer() const { return key_; }

  // The status of uploads and forget requests from now on (200 at first).
  void postStatus(int status) {
    std::lock_guard lock(mu_);
    postStatus_ = status;
  }
  // The model served from now on, signed with the hub's key, unless a signature header is given.
  void model(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    modelSig_ = base64Encode(key_.sign(body));
    model_ = std::move(body);
    modelStatus_ = status;
  }
  void modelSignature(std::string headerValue) {
    std::lock_guard lock(mu_);
    modelSig_ = std::move(headerValue);
  }

  std::vector<HubRequest> received() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<HubRequest> waitFor(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, within, [&] { return got_.size() >= n; });
    return got_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }
  // "POST /v1/learn/samples" and the like, one per request so far.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : received()) out.push_back(r.method + " " + r.path);
    return out;
  }

 private:
  void handle(Request& req, Response& res) {
    HubRequest r;
    r.method = req.method();
    r.path = std::string(req.path());
    for (const auto& [k, v] : req.headers().fields()) r.headers.emplace_back(k, v);
    if (auto body = req.readBody(16u << 20)) r.body = std::move(*body);
    std::unique_lock lock(mu_);
    got_.push_back(r);
    cv_.notify_all();
    res.headers().set("Content-Type", "application/json");
    if (r.method == "GET" && r.path == "/v1/learn/model") {
      const std::string body = model_, sig = modelSig_;
      const int status = modelStatus_;
      lock.unlock();
      res.setStatus(body.empty() ? 404 : status);
      if (!sig.empty()) res.headers().set("X-WV-Signature", sig);
      res.write(body.empty() ? "{}" : body);
      return;
    }
    if (r.method == "GET" && r.path == "/v1/learn/key") {
      lock.unlock();
      res.write("{\"key\":\"" + key() + "\"}");
      return;
    }
    if (r.method == "POST" && (r.path == "/v1/learn/samples" || r.path == "/v1/learn/forget")) {
      const int status = postStatus_;
      lock.unlock();
      res.setStatus(status);
      res.write(status < 300 ? "{\"ok\":true}" : "{\"error\":\"scripted\"}");
      return;
    }
    lock.unlock();
    res.setStatus(404);
    res.write("{}");
  }

  HubKey key_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HubRequest> got_;
  int postStatus_ = 200;
  std::string model_;
  std::string modelSig_;
  int modelStatus_ = 200;
  // Last, so that it stops serving before anything its handler uses goes.
  ThreadedServer server_{[this](Request& req, Response& res) { handle(req, res); }, 16u << 20, 8};
};

}  // namespace wv
