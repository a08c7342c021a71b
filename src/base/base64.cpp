/*
 * Turns bytes into base64 text and back, three bytes to four characters, for both alphabets with
 * or without padding. Encoding grows the output once to its exact final length and fills it in
 * place. Decoding has two steps that must use the same form: measuring checks the length, strips
 * the padding and gives the decoded size, then the decoder looks up each character in a reverse
 * table and writes into a buffer of that size.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace wv {

namespace {

// A character's position is its six-bit value; the two alphabets differ only at 62 and 63.
constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Real values end at 63, so the two top bits set here mark a character outside the alphabet.
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> reverse(std::string_view alphabet) {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = uint8_t(i);
  return t;
}

// Computed at compile time, so the tables are ready before any static initialiser could decode
// something.
constexpr auto kStandardRev = reverse(kStandard);
constexpr auto kURLRev = reverse(kURL);

bool isURL(Base64 f) { return f == Base64::url || f == Base64::rawURL; }
bool isPadded(Base64 f) { return f == Base64::standard || f == Base64::url; }

Error illegalAt(std::size_t i) { return errorf("illegal base64 data at input byte {}", i); }

}  // namespace

// The data must not lie inside the output string, because resizing can move that string's storage.
void base64Append(std::string& out, std::string_view data, Base64 form) {
  const std::string_view abc = isURL(form) ? kURL : kStandard;
  const std::size_t rest = data.size() % 3;
  const std::size_t at = out.size();
  // Five bytes leave a rest of 2: 4 characters for the whole group, plus 4 padded or 3 raw, making
  // 8 or 7.
  out.resize(at + data.size() / 3 * 4 + (rest == 0 ? 0 : isPadded(form) ? 4 : rest + 1));
  char* o = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    *o++ = abc[v >> 18 & 63];
    *o++ = abc[v >> 12 & 63];
    *o++ = abc[v >> 6 & 63];
    *o++ = abc[v & 63];
  }
  if (rest > 0) {
    // The second byte is read only if it exists; missing bits are zero. A lone "a" (0x61) gives
    // the values 24 and 16, so "YQ", then "==" in padded forms.
    const uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    *o++ = abc[v >> 18 & 63];
    *o++ = abc[v >> 12 & 63];
    if (rest == 2) *o++ = abc[v >> 6 & 63];
    if (isPadded(form)) {
      if (rest == 1) *o++ = '=';
      *o++ = '=';
    }
  }
}

std::string base64Encode(std::string_view data, Base64 form) {
  std::string out;
  base64Append(out, data, form);
  return out;
}

// The result views the caller's text, which must stay alive until decoding is done. Padded "YWI="
// gives the body "YWI" and size 2.
Result<Base64Span> base64Measure(std::string_view text, Base64 form) {
  std::string_view body = text;
  if (isPadded(form)) {
    if (text.size() % 4 != 0) return fail(illegalAt(text.size() / 4 * 4));
    // At most two are stripped: a third "=" stays in the body, where the decoder refuses it as
    // outside the alphabet.
    std::size_t pads = 0;
    while (pads < 2 && pads < body.size() && body[body.size() - 1 - pads] == '=') ++pads;
    body.remove_suffix(pads);
  }
  // A lone character in the last group carries fewer than 8 bits: no byte ends there.
  if (body.size() % 4 == 1) return fail(illegalAt(body.size() - 1));
  // Whole groups of four characters make three bytes each; a last group of two or three makes one or two.
  return Base64Span{body, body.size() / 4 * 3 + (body.size() % 4 == 0 ? 0 : body.size() % 4 - 1)};
}

// On failure, groups before the bad one have already been written to the buffer.
Status base64DecodeInto(const Base64Span& text, char* o, Base64 form) {
  const auto& rev = isURL(form) ? kURLRev : kStandardRev;
  const std::string_view body = text.body;
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  // The scan needs no end check, because it is called only for a group known to hold an invalid
  // character.
  auto bad = [&](std::size_t from) {
    while (rev[in[from]] != kInvalid) ++from;
    return fail(illegalAt(from));
  };
  std::size_t i = 0;
  for (; i + 4 <= body.size(); i += 4) {
    const uint8_t a = rev[in[i]], b = rev[in[i + 1]], c = rev[in[i + 2]], d = rev[in[i + 3]];
    // One test covers four characters: valid values leave the two top bits clear, and a single
    // invalid one sets them.
    if ((a | b | c | d) & 0xc0) return bad(i);
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8 & 0xff);
    *o++ = static_cast<char>(v & 0xff);
  }
  if (const std::size_t rest = body.size() - i; rest > 0) {
    uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      const uint8_t x = rev[in[i + k]];
      if (x == kInvalid) return bad(i);
      // Shifts of 18, 12 and 6 put the values where a full group has them: "YWI" is 24, 22, 8,
      // giving 0x616200, or "ab".
      v |= uint32_t(x) << (18 - 6 * k);
    }
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>(v >> 8 & 0xff);
  }
  return {};
}

Result<std::string> base64Decode(std::string_view text, Base64 form) {
  auto span = base64Measure(text, form);
  if (!span) return fail(std::move(span.error()));
  std::string out(span->size, '\0');
  if (auto st = base64DecodeInto(*span, out.data(), form); !st) return fail(std::move(st.error()));
  return out;
}

}  // namespace wv
