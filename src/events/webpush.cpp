/*
 * Sends an encrypted web push to a browser and judges from the outcomes when an endpoint should be
 * given up. sendWebPush ties the parts together: it decodes the subscription's keys, seals the
 * payload with encryptPush, gets a signed token for the endpoint's origin from VapidSigner, and
 * posts both, giving back the HTTP status. PushFailures::note takes that same kind of result and
 * counts runs of failures per endpoint. The signer's kept tokens and the failure runs are the
 * state that outlives a call, each behind its own mutex. The OpenSSL objects sit in unique_ptrs,
 * so an early return frees them.
 */
#include "events/webpush.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>

#include "base/base64.h"
#include "base/ctx.h"
#include "base/httpclient.h"
#include "base/text.h"

namespace wv {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

constexpr std::size_t kPointLen = 65;   // 0x04, X, Y
constexpr std::size_t kScalarLen = 32;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kAuthLen = 16;
constexpr std::size_t kTagLen = 16;
constexpr uint32_t kRecordSize = 4096;
// 16 + 4 + 1 + 65 = 86 bytes ahead of the ciphertext.
constexpr std::size_t kHeaderLen = kSaltLen + 4 + 1 + kPointLen;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Base64url as browsers and key tools write it: padded or not.
Result<std::string> fromB64URL(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // The padding is stripped first, so both spellings reach the decoder in the unpadded form it is
  // asked for.
  return base64Decode(text, Base64::rawURL);
}

std::string b64url(std::string_view raw) { return base64Encode(raw, Base64::rawURL); }

// A P-256 key from its parts: the public point alone, or with the private scalar.
PKey p256Key(std::string_view point, std::string_view scalar = {}) {
  // An empty pointer stands for every kind of failure here, so callers test the key rather than an
  // error.
  PKey none(nullptr, EVP_PKEY_free);
  if (point.size() != kPointLen || point[0] != 0x04 || (!scalar.empty() && scalar.size() != kScalarLen)) return none;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // Declared out here because the builder keeps only a pointer to the number until
  // OSSL_PARAM_BLD_to_param runs; freed at the end of the if block, it would dangle. BN_clear_free
  // wipes the scalar when it goes.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> priv(nullptr, BN_clear_free);
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return none;
  if (!scalar.empty()) {
    priv.reset(BN_bin2bn(bytes(scalar), static_cast<int>(scalar.size()), nullptr));
    if (!priv || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get())) return none;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* out = nullptr;
  // The selection must match what was pushed: with a scalar the pair is imported, without one only
  // the public half.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params.get()) != 1)
    return none;
  PKey key(out, EVP_PKEY_free);
  // The point must lie on the curve (a peer's bad point must not take part in an agreement), and a
  // pair's halves must belong together (a token signed by a mismatched pair is refused by every service).
  PCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return none;
  // A lone public point has no private half to compare, so this check runs only for a pair.
  if (!scalar.empty() && EVP_PKEY_pairwise_check(check.get()) != 1) return none;
  return key;
}

std::string publicPoint(EVP_PKEY* key) {
  unsigned char pub[kPointLen];
  std::size_t len = 0;
  // The uncompressed form is asked for explicitly, since the message header and the key derivation
  // both need exactly 65 bytes. Anything else comes back as an empty string.
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1 ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len) != 1 || len != kPointLen)
    return {};
  return std::string(reinterpret_cast<const char*>(pub), len);
}

std::string hmac256(std::string_view key, std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// HKDF-SHA-256 for outputs of at most one block: extract, then T(1) cut to n bytes.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string info, std::size_t n) {
  // n must not exceed 32: one HMAC-SHA-256 block is all there is, and substr can shorten it but
  // not extend it. The callers ask for 32, 16 and 12 bytes.
  std::string prk = hmac256(salt, ikm);
  info.push_back('\x01');
  std::string out = hmac256(prk, info).substr(0, n);
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

}  // namespace

Result<PushSubscription> readSubscription(std::string_view text) {
  PushSubscription sub;
  if (auto st = json::decode(text, sub); !st) return fail("push subscription: {}", st.error().message());
  if (!startsWithFoldASCII(sub.Endpoint, "https://")) return fail("push subscription: the endpoint is not https");
  auto ua = fromB64URL(sub.Keys.P256dh);
  auto auth = fromB64URL(sub.Keys.Auth);
  // Only the length and the leading 0x04 are tested here; whether the point lies on the curve is
  // found out in p256Key, when a message is encrypted. The subscription returned still holds the
  // base64url text.
  if (!ua || ua->size() != kPointLen || (*ua)[0] != 0x04) return fail("push subscription: bad p256dh key");
  if (!auth || auth->size() != kAuthLen) return fail("push subscription: bad auth secret");
  return sub;
}

Result<std::string> encryptPush(std::string_view payload, std::string_view uaPublic, std::string_view auth,
                                const PushSeed* seed) {
  // One record holds the payload, its delimiter and the tag.
  if (payload.size() + 1 + kTagLen > kRecordSize - kHeaderLen) return fail("push payload too large");
  // With 86 header bytes, 1 delimiter and 16 tag bytes counted against 4096, the longest payload
  // let through is 3993 bytes.
  if (auth.size() != kAuthLen) return fail("push subscription: bad auth secret");
  PKey peer = p256Key(uaPublic);
  if (!peer) return fail("push subscription: bad p256dh key");

  PKey own(nullptr, EVP_PKEY_free);
  std::string salt(kSaltLen, '\0');
  // A null seed means a fresh key pair and salt for each message. Reusing both towards the same
  // subscription would repeat the AES key and nonce, which breaks GCM. Both branches leave a
  // failed key as null for the one check below.
  if (seed) {
    own = p256Key(seed->publicKey, seed->privateKey);
    salt = seed->salt;
    if (salt.size() != kSaltLen) return fail("push seed: the salt must be 16 bytes");
  } else {
    own.reset(EVP_EC_gen("P-256"));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
      return fail("push: no random bytes");
  }
  if (!own) return fail("push: cannot make the sender key");
  const std::string asPublic = publicPoint(own.get());
  if (asPublic.empty()) return fail("push: cannot read the sender key");

  // ecdh_secret = ECDH(as_private, ua_public)
  std::string secret(32, '\0');
  {
    PCtx d(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr), EVP_PKEY_CTX_free);
    std::size_t len = secret.size();
    // For P-256 the shared secret is the 32-byte X coordinate; another length means the agreement
    // did not work as expected.
    if (!d || EVP_PKEY_derive_init(d.get()) != 1 || EVP_PKEY_derive_set_peer(d.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(d.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1 || len != 32)
      return fail("push: key agreement failed");
  }

  // IKM = HKDF(auth_secret, ecdh_secret, "WebPush: info" 0x00 ua_public as_public, 32)
  std::string keyInfo("WebPush: info\0", 14);
  // The order is fixed, the subscription's key first and the sender's second. The browser builds
  // the same string, and swapped keys would give it a different key and a failed decryption.
  keyInfo.append(uaPublic).append(asPublic);
  std::string ikm = hkdf(auth, secret, std::move(keyInfo), 32);
  OPENSSL_cleanse(secret.data(), secret.size());
  // The lengths are passed explicitly so that the closing zero byte is included (27 characters +
  // 1, and 23 + 1 for the nonce); a plain C-string constructor would stop before it. As there is
  // just one record, numbered 0, the nonce is used as derived.
  std::string cek = hkdf(salt, ikm, std::string("Content-Encoding: aes128gcm\0", 28), 16);
  std::string nonce = hkdf(salt, ikm, std::string("Content-Encoding: nonce\0", 24), 12);
  OPENSSL_cleanse(ikm.data(), ikm.size());

  std::string out;
  out.reserve(kHeaderLen + payload.size() + 1 + kTagLen);
  out += salt;
  // Big-endian by hand, whatever the host's byte order: 4096 becomes 00 10 00 after a first 00.
  out.push_back(static_cast<char>(kRecordSize >> 24));
  out.push_back(static_cast<char>((kRecordSize >> 16) & 0xff));
  out.push_back(static_cast<char>((kRecordSize >> 8) & 0xff));
  out.push_back(static_cast<char>(kRecordSize & 0xff));
  out.push_back(static_cast<char>(kPointLen));
  out += asPublic;

  std::string plain(payload);
  plain.push_back('\x02');  // the last (and only) record's padding delimiter, no padding after it
  std::size_t at = out.size();
  out.resize(at + plain.size() + kTagLen);
  // Taken after the resize, which may move the buffer. For a 10-byte payload the ciphertext starts
  // at 86, takes 11 bytes, and the 16-byte tag ends the body at 113.
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n1 = 0, n2 = 0;
  // The chain stops at the first failing call, and the result is judged only after the key is
  // wiped, so the key is cleaned up on failure as well. GCM adds no padding, hence the check that
  // the output is as long as the plain text.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, bytes(cek), bytes(nonce)) == 1 &&
            EVP_EncryptUpdate(c.get(), dst, &n1, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), dst + n1, &n2) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, dst + n1 + n2) == 1;
  OPENSSL_cleanse(cek.data(), cek.size());
  if (!ok || static_cast<std::size_t>(n1 + n2) != plain.size()) return fail("push: encryption failed");
  return out;
}

std::string originOf(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  // The cut comes before the search for '@', so an '@' in the path or query is not taken for a
  // user part. With none of these characters, end is npos and the whole link is kept.
  std::size_t end = url.find_first_of("/?#", scheme + 3);
  std::string_view origin = url.substr(0, end);
  // A user part never belongs to an origin.
  if (std::size_t at = origin.rfind('@'); at != std::string_view::npos && at > scheme)
    return lowerASCII(origin.substr(0, scheme + 3)) + std::string(origin.substr(at + 1));
  return lowerASCII(origin.substr(0, scheme + 3)) + std::string(origin.substr(scheme + 3));
}

Result<std::string> VapidSigner::token(std::string_view publicKey, std::string_view privateKey,
                                       const std::string& audience, const std::string& subject, int64_t nowUnix) {
  // Part of the match, so a changed public key or subject signs anew and replaces the audience's
  // entry.
  const std::string keyID = std::string(publicKey) + "|" + subject;
  {
    std::lock_guard lock(mu_);
    // A token signed at 0 expires at 43200 and is reused up to second 39599. The upper bound
    // matters when the clock is set back: a kept token would then expire further ahead than a new
    // one could, so it is not reused.
    if (auto it = kept_.find(audience); it != kept_.end() && it->second.keyID == keyID &&
                                        it->second.exp - 3600 > nowUnix && it->second.exp <= nowUnix + kVapidSeconds)
      return it->second.jwt;
  }
  // Signing runs without the lock, so other audiences are not held up. Two threads may both sign
  // for one audience; each token is valid and the later one stays.
  auto pub = fromB64URL(publicKey);
  auto priv = fromB64URL(privateKey);
  PKey key = pub && priv ? p256Key(*pub, *priv) : PKey(nullptr, EVP_PKEY_free);
  if (!key) return fail("web push: the VAPID key pair does not read");

  const int64_t exp = nowUnix + kVapidSeconds;
  std::string claims = "{\"aud\":" + json::encode(audience) + ",\"exp\":" + std::to_string(exp) +
                       ",\"sub\":" + json::encode(subject) + "}";
  // These exact bytes are signed and sent, so the claims must not be encoded a second time for the
  // token.
  std::string signingInput = b64url(R"({"typ":"JWT","alg":"ES256"})") + "." + b64url(claims);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char der[80];
  // Goes in as the buffer's capacity and comes out as the signature's length. A P-256 signature in
  // DER takes at most 72 bytes.
  std::size_t derLen = sizeof der;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), der, &derLen, bytes(signingInput), signingInput.size()) != 1)
    return fail("web push: signing failed");
  // JWS wants the raw r || s, each 32 bytes, not the DER sequence OpenSSL writes.
  const unsigned char* p = der;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)),
                                                          ECDSA_SIG_free);
  unsigned char raw[64];
  // The padded form is needed because r or s may have leading zero bytes; written shorter, s would
  // start at the wrong place.
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
    return fail("web push: signing failed");
  std::string jwt = signingInput + "." + b64url(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));

  std::lock_guard lock(mu_);
  kept_[audience] = Kept{jwt, exp, keyID};
  return jwt;
}

Result<int> sendWebPush(const Ctx& ctx, const HttpClient& client, VapidSigner& signer, const PushSubscription& sub,
                        std::string_view payload, const WebPushOpts& opts) {
  auto ua = fromB64URL(sub.Keys.P256dh);
  auto auth = fromB64URL(sub.Keys.Auth);
  if (!ua || !auth) return fail("push subscription: bad keys");
  auto body = encryptPush(payload, *ua, *auth);
  if (!body) return fail(body.error());
  // Wall-clock time, since the push service compares the token's expiry with its own clock.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto jwt = signer.token(opts.publicKey, opts.privateKey, originOf(sub.Endpoint), opts.subject, now);
  if (!jwt) return fail(jwt.error());

  HttpRequest req;
  req.method = "POST";
  req.url = sub.Endpoint;
  req.headers = {{"Content-Type", "application/octet-stream"},
                 {"Content-Encoding", "aes128gcm"},
                 {"TTL", std::to_string(opts.ttl)},
                 {"Urgency", opts.urgency},
                 {"Authorization", "vapid t=" + *jwt + ", k=" + opts.publicKey}};
  req.body = std::move(*body);
  auto res = client.Do(ctx, req);
  // An error means no status was obtained; a refusal such as 404 or 500 is returned as a value,
  // which the caller has to look at.
  if (!res) return fail(res.error());
  return res->status;
}

bool PushFailures::note(std::string_view endpoint, const Result<int>& outcome) {
  // Returns before touching the record, so a 429 neither extends a run of failures nor ends it.
  if (outcome && *outcome == 429) return false;
  std::lock_guard lock(mu_);
  auto it = runs_.find(endpoint);
  if (outcome && (*outcome == 404 || *outcome == 410)) {
    if (it != runs_.end()) runs_.erase(it);
    return true;
  }
  if (outcome && *outcome < 300) {
    if (it != runs_.end()) runs_.erase(it);
    return false;
  }
  // Reached by errors and by every remaining status from 300 up. Steady time keeps the span right
  // when the wall clock is changed.
  const TimePoint now = time_.steady();
  if (it == runs_.end()) {
    // Bounds the memory by forgetting all runs at once; the endpoints concerned merely start
    // counting again and are given up later.
    if (runs_.size() >= kMaxKept) runs_.clear();
    it = runs_.emplace(std::string(endpoint), Run{0, now}).first;
  }
  Run& r = it->second;
  ++r.failures;
  // Both conditions must hold. With failures at 0, 10, 20, 30 and 40 minutes the fifth still gives
  // false, as only 40 minutes have passed; a sixth at 60 minutes gives true.
  if (r.failures < kPushDropAfter || now - r.first < kPushDropSpan) return false;
  runs_.erase(it);
  return true;
}

std::size_t PushFailures::size() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

}  // namespace wv
