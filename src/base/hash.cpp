#include "base/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace wv {

std::string sha256Hex(std::string_view bytes) {
  // Fetched once: EVP_sha256() makes OpenSSL look the implementation up again at every digest, which
  // costs more than hashing a session token.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, kSha256 ? kSha256 : EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = kSha256 ? kSha256 : EVP_sha256();
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  EVP_Digest(a.data(), a.size(), da, &la, md, nullptr);
  EVP_Digest(b.data(), b.size(), db, &lb, md, nullptr);
  return la == lb && CRYPTO_memcmp(da, db, la) == 0;
}

}  // namespace wv
