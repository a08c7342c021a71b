/*
 * Checks base64Encode and base64Decode in the four forms of Base64: fixed pairs in both
 * directions, round trips of binary data in many lengths, and the exact error for input that must
 * be refused. The tests share no state and run in any order.
 */
#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace wv {
namespace {

// One input with its expected text in each form. The raw forms leave out the = padding; the URL
// forms write - and _ for + and /.
struct EncodeCase {
  std::string data;
  std::string standard, rawStandard, url, rawURL;
};

TEST(Base64, EncodesAndDecodesEveryForm) {
  // Bytes fb ff are the bits 111110 111111 1111, filled with two zeros to 62, 63 and 60: "+/8".
  // The last row passes its length because its data starts with a zero byte, where a plain literal
  // would end.
  const EncodeCase cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      // the two characters in which the alphabets differ
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {std::string("\0\x10\x83\x10\x51\x87", 6), "ABCDEFGH", "ABCDEFGH", "ABCDEFGH", "ABCDEFGH"},
  };
  for (const auto& c : cases) {
    const std::pair<Base64, const std::string*> forms[] = {{Base64::standard, &c.standard},
                                                           {Base64::rawStandard, &c.rawStandard},
                                                           {Base64::url, &c.url},
                                                           {Base64::rawURL, &c.rawURL}};
    for (auto [form, text] : forms) {
      SCOPED_TRACE(*text);
      EXPECT_EQ(base64Encode(c.data, form), *text);
      auto back = base64Decode(*text, form);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, c.data);
    }
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 7 leaves remainder 1 when divided by 3, so the lengths 0, 7, 14 up to 252 cycle through every
  // size of last group.
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    // Taken from the end, so even short inputs hold bytes above 127: n = 7 gives f9 to ff.
    std::string data = all.substr(all.size() - n);
    for (Base64 form : {Base64::standard, Base64::rawStandard, Base64::url, Base64::rawURL}) {
      auto back = base64Decode(base64Encode(data, form), form);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, data);
    }
  }
}

TEST(Base64, RefusesBadInput) {
  struct Case {
    Base64 form;
    std::string text;
    std::string err;
  };
  // A group that ends too early is reported at its start ("Zm9vY" at 4), a misplaced character at
  // its own offset ("Zg=A" at 2).
  const Case cases[] = {
      {Base64::standard, "Zg", "illegal base64 data at input byte 0"},       // padding missing
      {Base64::standard, "Zg=", "illegal base64 data at input byte 0"},      // padding short
      {Base64::standard, "Zg=A", "illegal base64 data at input byte 2"},     // padding inside
      {Base64::standard, "Z===", "illegal base64 data at input byte 1"},     // three pads
      {Base64::standard, "Zm9v====", "illegal base64 data at input byte 4"}, // a group of pads
      {Base64::standard, "-_8=", "illegal base64 data at input byte 0"},     // URL alphabet
      {Base64::url, "+/8=", "illegal base64 data at input byte 0"},          // standard alphabet
      {Base64::rawURL, "Zg==", "illegal base64 data at input byte 2"},       // padding in raw form
      {Base64::rawStandard, "Zm9vY", "illegal base64 data at input byte 4"}, // lone last character
      {Base64::rawStandard, "Zm9v Yg", "illegal base64 data at input byte 4"},
      {Base64::rawStandard, "Zm9v\nYg", "illegal base64 data at input byte 4"},
      {Base64::rawURL, std::string("Zm\0v", 4), "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64Decode(c.text, c.form);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace wv
