/*
 * SHA-256 digests, HMAC, Ed25519 checks and secret comparison, done by OpenSSL. The SHA-256 users
 * share one digest object from sha256(), and the text forms go through hexOf. Sha256 keeps a
 * running context that its constructor starts and hex() finishes and restarts.
 */
#include "base/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace wv {

namespace {

// Fetched once: EVP_sha256() makes OpenSSL look the implementation up again at every digest, which
// costs more than hashing a session token.
const EVP_MD* sha256() {
  // A function-local static is set up once even when threads race here. It is never freed, so the
  // pointer stays valid until the process ends.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return kSha256 ? kSha256 : EVP_sha256();
}

std::string hexOf(const unsigned char* md, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x4f becomes "4" then "f".
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, sha256(), nullptr);
  return hexOf(md, len);
}

std::string hmacSha256(std::string_view key, std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), md, &len);
  // The length is passed because the raw bytes may contain a NUL.
  return std::string(reinterpret_cast<const char*>(md), len);
}

Sha256::Sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(md_); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(md_, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md_, md, &len);
  // A finished context takes no more bytes until it is initialised again.
  EVP_DigestInit_ex(md_, sha256(), nullptr);
  return hexOf(md, len);
}

bool verifyEd25519(std::string_view publicKey, std::string_view sig, std::string_view msg) {
  // The length must be checked first, since the next call reads 32 bytes from the key whatever its
  // size.
  if (publicKey.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (!pkey) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 hashes the message itself. Success is exactly 1; a
  // failure may be 0 or negative, so the result must not be tested as a plain truth value.
  const bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Without this, two unset secrets would have equal digests and match.
  if (a.empty() || b.empty()) return false;
  const EVP_MD* md = sha256();
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  EVP_Digest(a.data(), a.size(), da, &la, md, nullptr);
  EVP_Digest(b.data(), b.size(), db, &lb, md, nullptr);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
  return la == lb && CRYPTO_memcmp(da, db, la) == 0;
}

}  // namespace wv
