// Web push crypto: the RFC 8291 example message byte for byte, our messages opened by an independent
// receiver, and VAPID tokens checked with OpenSSL.
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "core/settings.h"
#include "events/webpush.h"
#include "fakes/fake_push/receiver_crypto.h"
#include "fake_time.h"
#include "json_value.h"
#include "testkit.h"

namespace wv {
namespace {

std::string raw(std::string_view b64) {
  auto r = base64Decode(b64, Base64::rawURL);
  EXPECT_TRUE(r) << b64;
  return r ? *r : std::string();
}

TEST(WebPush, ReproducesTheRfc8291Example) {
  PushSeed seed{.salt = raw("DGv6ra1nlYgDCS1FRnbzlw"),
                .privateKey = raw("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
                .publicKey = raw("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8")};
  const std::string uaPublic =
      raw("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
  auto body = encryptPush("When I grow up, I want to be a watermelon", uaPublic, raw("BTBZMqHH6r4Tts7J_aSIgg"), &seed);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(base64Encode(*body, Base64::rawURL),
            "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6P"
            "Bru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");

  // The receiver's side opens it with the subscriber's private key.
  fakepush::UaKeys ua{raw("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94"), uaPublic, raw("BTBZMqHH6r4Tts7J_aSIgg")};
  EXPECT_EQ(fakepush::decrypt(*body, ua), "When I grow up, I want to be a watermelon");
}

TEST(WebPush, FreshMessagesOpenAndDiffer) {
  fakepush::UaKeys ua = fakepush::newUaKeys();
  const std::string payload = R"({"title":"Person at Front","body":"émile"})";
  auto a = encryptPush(payload, ua.pub, ua.auth);
  auto b = encryptPush(payload, ua.pub, ua.auth);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a new salt and sender key each time
  EXPECT_EQ(fakepush::decrypt(*a, ua), payload);
  EXPECT_EQ(fakepush::decrypt(*b, ua), payload);

  // The largest payload one 4096-byte record holds, and one byte more.
  EXPECT_TRUE(encryptPush(std::string(3993, 'x'), ua.pub, ua.auth));
  EXPECT_FALSE(encryptPush(std::string(3994, 'x'), ua.pub, ua.auth));
  // A point off the curve, a short point and a short secret are refused.
  std::string off = ua.pub;
  off[40] ^= 1;
  EXPECT_FALSE(encryptPush("x", off, ua.auth));
  EXPECT_FALSE(encryptPush("x", ua.pub.substr(1), ua.auth));
  EXPECT_FALSE(encryptPush("x", ua.pub, ua.auth.substr(1)));
}

TEST(WebPush, VapidTokenChecksWithOpenSSLAndIsReusedPerAudience) {
  auto keys = makeVAPIDKeys();
  ASSERT_TRUE(keys);
  VapidSigner signer;
  const int64_t now = 1'800'000'000;
  auto t = signer.token(keys->Public, keys->Private, "https://push.example:8443", "mailto:a@b.c", now);
  ASSERT_TRUE(t) << t.error().message();
  std::string claims = fakepush::verifyJwt(*t, keys->Public);
  ASSERT_NE(claims[0], '!') << claims;
  Json c = Json::parse(claims);
  EXPECT_EQ(c["aud"].str(), "https://push.example:8443");
  EXPECT_EQ(c["sub"].str(), "mailto:a@b.c");
  EXPECT_GT(c["exp"].integer(), now);
  EXPECT_LE(c["exp"].integer(), now + 24 * 3600);

  // Reused for the same audience while fresh; a new one for another audience, and once it nears expiry.
  EXPECT_EQ(*signer.token(keys->Public, keys->Private, "https://push.example:8443", "mailto:a@b.c", now + 60), *t);
  EXPECT_NE(*signer.token(keys->Public, keys->Private, "https://other.example", "mailto:a@b.c", now), *t);
  EXPECT_NE(*signer.token(keys->Public, keys->Private, "https://push.example:8443", "mailto:a@b.c",
                          now + kVapidSeconds - 600),
            *t);
  // Another key pair's public key does not verify it; a broken key pair does not sign.
  auto other = makeVAPIDKeys();
  EXPECT_EQ(fakepush::verifyJwt(*t, other->Public), "!bad signature");
  EXPECT_FALSE(signer.token(keys->Public, other->Private, "https://x.example", "mailto:a@b.c", now));
}

TEST(WebPush, OriginsAndSubscriptions) {
  EXPECT_EQ(originOf("https://fcm.googleapis.com/fcm/send/abc?x=1"), "https://fcm.googleapis.com");
  EXPECT_EQ(originOf("HTTPS://127.0.0.1:8443/push/1"), "https://127.0.0.1:8443");
  EXPECT_EQ(originOf("https://u:p@host.example/x"), "https://host.example");

  fakepush::UaKeys ua = fakepush::newUaKeys();
  const std::string p = base64Encode(ua.pub, Base64::rawURL), a = base64Encode(ua.auth, Base64::rawURL);
  EXPECT_TRUE(readSubscription(R"({"endpoint":"https://h/x","keys":{"p256dh":")" + p + R"(","auth":")" + a + "\"}}"));
  // Padded base64url as some browsers write it.
  EXPECT_TRUE(readSubscription(R"({"endpoint":"https://h/x","keys":{"p256dh":")" + p + R"(=","auth":")" + a +
                               "==\"}}"));
  for (std::string bad : {std::string("not json"), std::string(R"({"endpoint":"http://h/x","keys":{"p256dh":")") + p +
                                                       R"(","auth":")" + a + "\"}}",
                          std::string(R"({"endpoint":"https://h/x","keys":{"p256dh":"AAAA","auth":")") + a + "\"}}",
                          std::string(R"({"endpoint":"https://h/x","keys":{"p256dh":")") + p + R"(","auth":"AAAA"}})"})
    EXPECT_FALSE(readSubscription(bad)) << bad;
}

// An endpoint the service says is gone is given up at once; one that keeps failing only after five
// failures in a row spanning an hour, so a short outage of a push service costs nobody their
// subscription. A success starts the count afresh; 429 (slow down) counts for nothing.
TEST(WebPush, EndpointsThatKeepFailingAreGivenUp) {
  FakeTime time;
  PushFailures f(time);
  const Result<int> ok = 201, gone = 410, notFound = 404, error = 500, slowDown = 429;
  const Result<int> noAnswer = fail("https://push.example/x: timed out after 10s");
  EXPECT_TRUE(f.note("a", gone));
  EXPECT_TRUE(f.note("a", notFound));

  for (int i = 0; i < 4; ++i) EXPECT_FALSE(f.note("b", i % 2 ? error : noAnswer)) << i;
  EXPECT_FALSE(f.note("b", slowDown));
  EXPECT_FALSE(f.note("b", error));  // the fifth, but all within moments
  time.advance(kHour - 1);
  EXPECT_FALSE(f.note("b", noAnswer));
  time.advance(1);
  EXPECT_TRUE(f.note("b", noAnswer));
  EXPECT_EQ(f.size(), 0u);

  for (int i = 0; i < 4; ++i) EXPECT_FALSE(f.note("c", error));
  time.advance(2 * kHour);
  EXPECT_FALSE(f.note("c", ok));
  EXPECT_FALSE(f.note("c", error));  // a fresh run
  EXPECT_EQ(f.size(), 1u);
}

}  // namespace
}  // namespace wv
