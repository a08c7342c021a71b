// Web push: one encrypted message to one browser's push subscription.
//
// The message is RFC 8291's: an ECDH (P-256) agreement between a fresh sender key and the
// subscription's key, mixed with the subscription's auth secret through HKDF-SHA-256, seals the
// payload with AES-128-GCM in one RFC 8188 "aes128gcm" record:
//
//   salt (16) | record size (4, big-endian, 4096) | key id length (1, 65) | sender public key (65)
//   | ciphertext of (payload, 0x02 delimiter) | tag (16)
//
// The request is signed for the push service with VAPID (RFC 8292): an ES256 JWT whose audience is the
// endpoint's origin, expiring within 24 hours, sent with the server's public key as
// "Authorization: vapid t=<jwt>, k=<key>". A token is reused for its audience while it has more than
// an hour left, so a sending to many subscriptions of one service signs once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace wv {

class Ctx;
class HttpClient;

// A browser's push subscription as it sends it (PushSubscription.toJSON()).
struct PushSubscription {
  struct SubKeys {
    std::string P256dh;  // the browser's P-256 public key, uncompressed, base64url
    std::string Auth;    // the 16-byte auth secret, base64url
    static constexpr auto jsonFields() {
      return json::fields(json::field("p256dh", &SubKeys::P256dh), json::field("auth", &SubKeys::Auth));
    }
  };
  std::string Endpoint;
  SubKeys Keys;

  static constexpr auto jsonFields() {
    return json::fields(json::field("endpoint", &PushSubscription::Endpoint),
                        json::field("keys", &PushSubscription::Keys));
  }
};

// A subscription read from its stored JSON: an https endpoint and keys that decode to a 65-byte point
// and a 16-byte secret; an error otherwise.
Result<PushSubscription> readSubscription(std::string_view json);

// What a sender chooses at random for each message; tests fix them to reproduce known messages.
struct PushSeed {
  std::string salt;        // 16 bytes
  std::string privateKey;  // the sender's P-256 key pair: the 32-byte scalar
  std::string publicKey;   // and its 65-byte point
};

// The RFC 8291 body for the payload. uaPublic is the subscription's 65-byte key, auth its 16-byte
// secret (both raw bytes). Fails on bad keys or a payload too long for one 4096-byte record.
Result<std::string> encryptPush(std::string_view payload, std::string_view uaPublic, std::string_view auth,
                                const PushSeed* seed = nullptr);

// "scheme://host[:port]" of a link: the VAPID audience.
std::string originOf(std::string_view url);

// Signs VAPID tokens with the server's key pair (base64url: the 65-byte public point, the 32-byte
// private scalar) and keeps one token per audience while it is fresh. Safe from any thread.
class VapidSigner {
 public:
  // The JWT for the audience: {"typ":"JWT","alg":"ES256"}, {"aud","exp","sub"}, the raw r||s signature.
  // A key pair that does not read fails.
  Result<std::string> token(std::string_view publicKey, std::string_view privateKey, const std::string& audience,
                            const std::string& subject, int64_t nowUnix);

 private:
  struct Kept {
    std::string jwt;
    int64_t exp = 0;
    std::string keyID;  // public key and subject the token was made with
  };
  std::mutex mu_;
  std::map<std::string, Kept, std::less<>> kept_;
};

// Token lifetime: within the 24 hours push services accept.
inline constexpr int64_t kVapidSeconds = 12 * 3600;

// One web push: the sealed payload posted to the subscription's endpoint with TTL, Urgency ("high" or
// "normal") and the VAPID authorisation. Gives the push service's status (201 is success, 404 and 410
// say the subscription is gone) or the transport error.
struct WebPushOpts {
  std::string publicKey;   // the server's VAPID key pair, base64url
  std::string privateKey;
  std::string subject;     // "mailto:..." or an https address
  std::string urgency = "normal";
  int ttl = 3600;
};
Result<int> sendWebPush(const Ctx& ctx, const HttpClient& client, VapidSigner& signer, const PushSubscription& sub,
                        std::string_view payload, const WebPushOpts& opts);

// Which push endpoints keep failing. A push service says a subscription is gone with 404 or 410; one
// that never answers, or keeps answering errors, says nothing, so an endpoint whose pushes failed
// kPushDropAfter times in a row, the first of them at least kPushDropSpan ago, is given up the same way.
// The span keeps a short outage of a push service from costing its users their subscriptions. Held in
// memory only; safe from any thread.
inline constexpr int kPushDropAfter = 5;
inline constexpr std::chrono::hours kPushDropSpan{1};

class PushFailures {
 public:
  explicit PushFailures(TimeSource& time) : time_(time) {}
  // What one push came to: the service took it (a status below 300), said the subscription is gone
  // (404, 410: given up at once), or it failed (no answer, or any other status but 429, which only asks
  // the sender to slow down and counts as neither). Gives true when the endpoint is now to be given up
  // (its record is then forgotten).
  bool note(std::string_view endpoint, const Result<int>& outcome);
  // Endpoints with failures on record.
  std::size_t size() const;

 private:
  struct Run {
    int failures = 0;
    TimePoint first{};
  };
  static constexpr std::size_t kMaxKept = 10'000;  // then the records start afresh

  TimeSource& time_;
  mutable std::mutex mu_;
  std::map<std::string, Run, std::less<>> runs_;
};

}  // namespace wv
