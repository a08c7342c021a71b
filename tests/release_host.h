// A stand-in for the maker's release host on 127.0.0.1: files served by path (a status, a body, or a
// body cut short midway), each request counted; and an Ed25519 key pair made by OpenSSL at test time
// that signs release lists as the maker would.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "fakes/threaded_server.h"
#include "net/http.h"

namespace wv {

class ReleaseSigner {
 public:
  ReleaseSigner() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    if (key_ && EVP_PKEY_get_raw_public_key(key_, pub, &len) == 1) pub_.assign(reinterpret_cast<char*>(pub), len);
  }
  ~ReleaseSigner() { EVP_PKEY_free(key_); }
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;

  const std::string& publicKey() const { return pub_; }               // 32 raw bytes
  std::string publicKeyBase64() const { return base64Encode(pub_); }  // as WV_RELEASE_KEY takes it
  // The signature file's text for these exact bytes: standard base64 and a line end.
  std::string sign(std::string_view msg) const {
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_) == 1 &&
                    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok ? base64Encode(std::string_view(reinterpret_cast<char*>(sig), len)) + "\n" : std::string();
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string pub_;
};

class ReleaseHost {
 public:
  struct File {
    int status = 200;
    std::string body;
    bool cut = false;  // half the body, then the connection closes
  };

  ReleaseHost() : server_([this](Request& req, Response& res) { serve(req, res); }, 1 << 20, 8) {}

  std::string url(std::string_view path) const { return server_.url() + std::string(path); }
  void put(const std::string& path, File f) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(f);
  }
  // A list and its signature file at path and path + ".sig".
  void putList(const std::string& path, const std::string& list, const ReleaseSigner& signer) {
    put(path, {.body = list});
    put(path + ".sig", {.body = signer.sign(list)});
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  void serve(Request& req, Response& res) {
    File f{.status = 404, .body = "not here"};
    {
      std::lock_guard lock(mu_);
      const std::string path(req.path());
      ++hits_[path];
      if (auto it = files_.find(path); it != files_.end()) f = it->second;
    }
    res.setStatus(f.status);
    if (!f.cut) {
      res.write(f.body);
      return;
    }
    res.headers().set("Content-Length", std::to_string(f.body.size()));
    res.write(std::string_view(f.body).substr(0, f.body.size() / 2));
    res.flush();
    res.abort();
  }

  std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, int> hits_;
  ThreadedServer server_;  // last: it serves until it goes, before the files
};

}  // namespace wv
