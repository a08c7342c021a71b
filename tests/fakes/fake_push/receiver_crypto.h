// The receiving side of web push, written independently of the sender in src/events/webpush.cpp so
// each checks the other: a browser's subscription keys, RFC 8291 decryption of one aes128gcm record, and
// the check of a VAPID token (ES256 over the raw r||s signature with the key the request names).
// Header-only: the stand-in push service and the unit tests both include it.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace wv::fakepush {

inline const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Padding is stripped first, so a padded and an unpadded spelling of the same value decode alike.
inline std::optional<std::string> unb64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto r = base64Decode(s, Base64::rawURL);
  if (!r) return std::nullopt;
  return *r;
}

// A subscriber's key pair (raw scalar and uncompressed point) and auth secret.
struct UaKeys {
  std::string priv, pub, auth;
};

// Makes a fresh P-256 pair and exports it as raw bytes, the form a subscription carries and the
// one keyFrom turns back into an OpenSSL key.
inline UaKeys newUaKeys() {
  UaKeys k;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  unsigned char pub[65];
  std::size_t len = 0;
  // Fixes the exported form to 0x04, x, y: 1 + 32 + 32 = 65 bytes, which is the buffer's size and
  // the form decrypt mixes into its key derivation.
  EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
  k.pub.assign(reinterpret_cast<char*>(pub), len);
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  unsigned char priv[32];
  // Pads on the left to 32 bytes; a plain conversion would drop leading zero bytes and now and
  // then give a shorter scalar.
  BN_bn2binpad(d, priv, 32);
  BN_free(d);
  k.priv.assign(reinterpret_cast<char*>(priv), 32);
  k.auth.resize(16);
  RAND_bytes(reinterpret_cast<unsigned char*>(k.auth.data()), 16);
  EVP_PKEY_free(key);
  return k;
}

// Builds an OpenSSL key from raw bytes; an empty priv gives a public key only. The result is null
// when the import fails, and otherwise belongs to the caller, who must free it.
inline EVP_PKEY* keyFrom(std::string_view pub, std::string_view priv) {
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  BIGNUM* d = nullptr;
  if (!priv.empty()) {
    d = BN_bin2bn(u8(priv), static_cast<int>(priv.size()), nullptr);
    // The builder keeps only a pointer to d until OSSL_PARAM_BLD_to_param runs, so d may not be
    // freed before that.
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, d);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata_init(c) != 1 ||
      EVP_PKEY_fromdata(c, &out, priv.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params) != 1)
    out = nullptr;
  EVP_PKEY_CTX_free(c);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(d);
  return out;
}

// HMAC-SHA256, 32 raw bytes. It serves as both halves of HKDF: extract is one call with the salt
// as key, and expand is one call too, since no output here is longer than 32 bytes.
inline std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The plaintext of one aes128gcm message (padding removed), or an error text starting with "!".
inline std::string decrypt(std::string_view body, const UaKeys& ua) {
  // Salt 16, record size 4, key id length 1, sender's point 65 and GCM tag 16 make 102 bytes. A
  // body of exactly 102 passes here but is refused later as a short record, having no ciphertext.
  if (body.size() < 16 + 4 + 1 + 65 + 16) return "!short body";
  std::string_view salt = body.substr(0, 16);
  // Big-endian, so bytes 00 00 10 00 give 4096. The uint8_t casts keep a char above 0x7f from
  // being sign-extended into the higher bits.
  uint32_t rs = (uint32_t(uint8_t(body[16])) << 24) | (uint32_t(uint8_t(body[17])) << 16) |
                (uint32_t(uint8_t(body[18])) << 8) | uint32_t(uint8_t(body[19]));
  if (uint8_t(body[20]) != 65) return "!key id is not a 65-byte point";
  std::string_view asPub = body.substr(21, 65);
  std::string_view record = body.substr(86);
  // The record size counts the ciphertext with its tag, so anything longer would continue in a
  // second record.
  if (record.size() > rs) return "!more than one record";

  EVP_PKEY* mine = keyFrom(ua.pub, ua.priv);
  EVP_PKEY* peer = keyFrom(asPub, {});
  // EVP_PKEY_free accepts null, so both can be released whichever of them failed.
  if (!mine || !peer) {
    EVP_PKEY_free(mine);
    EVP_PKEY_free(peer);
    return "!bad keys";
  }
  EVP_PKEY_CTX* d = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
  // The ECDH result is the shared point's x coordinate, 32 bytes on P-256.
  std::string secret(32, '\0');
  std::size_t n = 32;
  bool agreed = EVP_PKEY_derive_init(d) == 1 && EVP_PKEY_derive_set_peer(d, peer) == 1 &&
                EVP_PKEY_derive(d, reinterpret_cast<unsigned char*>(secret.data()), &n) == 1;
  EVP_PKEY_CTX_free(d);
  EVP_PKEY_free(mine);
  EVP_PKEY_free(peer);
  if (!agreed) return "!key agreement failed";

  // The auth secret is the HMAC key and the ECDH secret the data; swapping them would give other
  // keys than the sender's.
  std::string prkKey = hmac(ua.auth, secret);
  // The explicit length 14 keeps the NUL after the 13 visible characters. The receiver's point
  // comes before the sender's, and the final 0x01 is HKDF's block counter.
  std::string info = std::string("WebPush: info\0", 14) + ua.pub + std::string(asPub) + "\x01";
  std::string ikm = hmac(prkKey, info);
  std::string prk = hmac(salt, ikm);
  // The 27 visible characters, a NUL and the counter 0x01 make 29; the nonce label below is 23 + 2
  // = 25. The hashes are cut to the 16 bytes of an AES-128 key and the 12 of a GCM nonce.
  std::string cek = hmac(prk, std::string("Content-Encoding: aes128gcm\0\x01", 29)).substr(0, 16);
  std::string nonce = hmac(prk, std::string("Content-Encoding: nonce\0\x01", 25)).substr(0, 12);

  // The tag takes 16 bytes and the delimiter at least one more.
  if (record.size() < 17) return "!short record";
  std::string_view cipher = record.substr(0, record.size() - 16);
  std::string tag(record.substr(record.size() - 16));
  std::string plain(cipher.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int a = 0, b = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which is the step that compares it. Until that
  // returns 1, the bytes in plain are unauthenticated and must not be used.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, u8(cek), u8(nonce)) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &a, u8(cipher),
                              static_cast<int>(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + a, &b) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return "!authentication failed";
  // The last record ends with 0x02 and then only zero padding.
  std::size_t end = plain.find_last_not_of('\0');
  if (end == std::string::npos || plain[end] != '\x02') return "!no last-record delimiter";
  // Cuts the delimiter together with the padding: for h, i, 02, 00, 00 end is 2, which leaves
  // "hi".
  plain.resize(end);
  return plain;
}

// Checks a compact ES256 JWT against the base64url public key; gives its claims (JSON text) or an error
// text starting with "!".
inline std::string verifyJwt(std::string_view jwt, std::string_view keyB64) {
  // For "aa.bb.cc" d1 is 2 and d2 is 5: the claims are the two characters from 3, and the
  // signature starts at 6.
  std::size_t d1 = jwt.find('.');
  std::size_t d2 = jwt.find('.', d1 == std::string_view::npos ? 0 : d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) return "!not a JWT";
  auto header = unb64(jwt.substr(0, d1));
  auto claims = unb64(jwt.substr(d1 + 1, d2 - d1 - 1));
  auto sig = unb64(jwt.substr(d2 + 1));
  auto pub = unb64(keyB64);
  if (!header || !claims || !sig || !pub) return "!bad base64";
  if (header->find("\"ES256\"") == std::string::npos) return "!not ES256: " + *header;
  if (sig->size() != 64) return "!signature is not raw r||s";
  ECDSA_SIG* s = ECDSA_SIG_new();
  // ECDSA_SIG_set0 hands both numbers over to s, so freeing s frees them too.
  ECDSA_SIG_set0(s, BN_bin2bn(u8(*sig), 32, nullptr), BN_bin2bn(u8(*sig) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies a DER signature while the token carries raw r||s, hence the conversion. With
  // der null, i2d_ECDSA_SIG allocates the buffer, which is released below with OPENSSL_free.
  int derLen = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_PKEY* key = keyFrom(*pub, {});
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // What was signed is the encoded text "header.claims" as received, without the second dot, not
  // the decoded JSON.
  std::string_view input = jwt.substr(0, d2);
  bool ok = key && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der, static_cast<std::size_t>(derLen), u8(input), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  OPENSSL_free(der);
  if (!ok) return "!bad signature";
  // Only the signature has been checked here; judging what the claims say is left to the caller.
  return *claims;
}

}  // namespace wv::fakepush
