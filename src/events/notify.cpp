#include "events/notify.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <mutex>
#include <tuple>

#include "base/clock.h"
#include "base/random.h"
#include "core/db.h"
#include "core/app.h"
#include "core/http.h"

namespace wv {

namespace {

// The stored signing key (document kind "secret", id "sign").
struct SignKeyDoc {
  std::string Key;  // 64 lower-case hexadecimal digits; the HMAC key is this text itself

  static constexpr auto jsonFields() { return std::tuple{json::field("Key", &SignKeyDoc::Key)}; }
};

// One maker at a time, so two first uses cannot store different keys and hand out links that stop
// working when the other's write lands.
std::mutex signKeyMu;

std::string signKey(App& app) {
  SignKeyDoc doc;
  if (auto got = app.db().GetDoc("secret", "sign", doc); got && *got && !doc.Key.empty()) return doc.Key;
  std::lock_guard lock(signKeyMu);
  doc = {};
  if (auto got = app.db().GetDoc("secret", "sign", doc); got && *got && !doc.Key.empty()) return doc.Key;
  doc.Key = randID(32);
  // A key that could not be stored still signs this run's links; the next start makes another.
  (void)app.db().PutDoc("secret", "sign", doc);
  return doc.Key;
}

int64_t nowUnix() { return nowMs() / 1000; }

}  // namespace

std::string signPath(App& app, std::string_view path, int64_t expUnix) {
  const std::string key = signKey(app);
  const std::string text = std::string(path) + "|" + std::to_string(expUnix);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0f];
  }
  return out;
}

std::string signURL(App& app, std::string_view link, int64_t ttlSeconds) {
  std::string_view path = link.substr(0, link.find('?'));
  int64_t exp = nowUnix() + ttlSeconds;
  std::string out(link);
  out += link.find('?') == std::string_view::npos ? "?" : "&";
  out += "exp=" + std::to_string(exp) + "&sig=" + signPath(app, path, exp);
  return out;
}

bool checkSigned(App& app, const Request& req) {
  const std::string expText = req.queryValue("exp");
  const std::string sig = req.queryValue("sig");
  if (expText.empty() || sig.empty()) return false;
  int64_t exp = 0;
  auto [end, ec] = std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (ec != std::errc() || end != expText.data() + expText.size()) exp = 0;
  const int64_t now = nowUnix();
  // A link claiming to live longer than any link handed out was not made here.
  if (exp < now || exp > now + kSignedLinkSeconds) return false;
  if (sig.size() != 32) return false;
  const std::string want = signPath(app, req.path(), exp);
  return CRYPTO_memcmp(want.data(), sig.data(), 32) == 0;
}

}  // namespace wv
