// Digests as text.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's digest state (EVP_MD_CTX), kept out of this widely included header

namespace wv {

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// The raw 32-byte HMAC-SHA-256 of text under key.
std::string hmacSha256(std::string_view key, std::string_view text);

// SHA-256 over bytes that come in pieces (a download checked as it arrives, never held whole).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far as 64 lower-case hexadecimal digits. The hasher then starts
  // afresh.
  std::string hex();

 private:
  evp_md_ctx_st* md_;
};

// Whether sig is a plain Ed25519 signature (RFC 8032: no pre-hash, no context) of msg by the 32-byte
// public key; false for a key or signature of any other length.
bool verifyEd25519(std::string_view publicKey, std::string_view sig, std::string_view msg);

// Whether two secrets are the same, in time that depends on neither: both are hashed first, so not even
// their lengths show. An empty secret matches nothing.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace wv
