#include "events/devicealerts.h"

#include <openssl/evp.h>

namespace wv {

std::string pushDeviceID(std::string_view endpoint) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(endpoint.data(), endpoint.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "p-";
  for (unsigned int i = 0; i < 8 && i < len; ++i) {
    id += kHex[md[i] >> 4];
    id += kHex[md[i] & 0x0f];
  }
  return id;
}

}  // namespace wv
