// The Wyoming client: frames written and read as tables of exact bytes (header keys and order, data
// and payload lengths, the limits, broken headers), then both exchanges against the scripted stand-in
// server (tests/fakes/fake_wyoming): the request bytes, the audio format taken from the server, closes
// before and after audio, error events, oversized and endless replies, and the address forms.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/outbound.h"
#include "fakes/fake_wyoming/fake_wyoming.h"
#include "smarthome/wyoming_wire.h"

namespace wv {
namespace {

using nlohmann::json;

// One server frame, built by hand so the tests do not lean on wyWrite.
std::string wyFrame(std::string_view header, std::string_view data = {}, std::string_view payload = {}) {
  return std::string(header) + "\n" + std::string(data) + std::string(payload);
}
// Writes the length keys only for parts that have bytes, so an event without them also tests that
// an absent length reads as zero. The type goes in unescaped; for "ab" as payload the header ends
// in "payload_length":2.
std::string audioEvent(std::string_view type, std::string_view data, std::string_view payload) {
  std::string h = "{\"type\":\"" + std::string(type) + "\"";
  if (!data.empty()) h += ",\"data_length\":" + std::to_string(data.size());
  if (!payload.empty()) h += ",\"payload_length\":" + std::to_string(payload.size());
  return wyFrame(h + "}", data, payload);
}

// Keeps each write call as its own element, so a test can tell one write of a whole frame from
// several writes that add up to the same bytes.
struct CaptureWriter : WyWriter {
  std::vector<std::string> writes;
  Status write(std::string_view b) override {
    writes.emplace_back(b);
    return {};
  }
};

// Gives its bytes `step` at a time, so frames cross the reader's buffer in odd places.
struct StringSource : WySource {
  std::string bytes;
  std::size_t at = 0, step = 7;
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // The smallest of the caller's room, the step and what is left. Once the bytes run out this is
    // 0, which the reader takes as the peer closing: the "nothing" case below gets kWyClosed this
    // way.
    const std::size_t k = std::min({n, step, bytes.size() - at});
    std::memcpy(buf, bytes.data() + at, k);
    at += k;
    return k;
  }
};

// The expected headers have their keys in sorted order because nlohmann's default object is a
// sorted map: width, rate, channels go in and channels, rate, width come out. Null data and an
// empty object both leave data_length out.
TEST(WyomingFrames, WriteGivesExactBytesInOneWrite) {
  struct Case {
    std::string type;
    json data;
    std::string payload;
    std::string want;
  } cases[] = {
      {"audio-stop", nullptr, "", "{\"type\":\"audio-stop\",\"version\":\"1.5.2\"}\n"},
      {"audio-stop", json::object(), "", "{\"type\":\"audio-stop\",\"version\":\"1.5.2\"}\n"},
      {"synthesize", {{"voice", {{"name", "en_GB-alba-medium"}}}, {"text", "hi"}}, "",
       "{\"data_length\":50,\"type\":\"synthesize\",\"version\":\"1.5.2\"}\n"
       "{\"text\":\"hi\",\"voice\":{\"name\":\"en_GB-alba-medium\"}}"},
      {"audio-chunk", {{"width", 2}, {"rate", 16000}, {"channels", 1}}, "\x01\x02\x03",
       "{\"data_length\":37,\"payload_length\":3,\"type\":\"audio-chunk\",\"version\":\"1.5.2\"}\n"
       "{\"channels\":1,\"rate\":16000,\"width\":2}\x01\x02\x03"},
      {"audio-chunk", nullptr, "ab", "{\"payload_length\":2,\"type\":\"audio-chunk\",\"version\":\"1.5.2\"}\nab"},
  };
  for (const auto& c : cases) {
    CaptureWriter w;
    ASSERT_TRUE(wyWrite(w, c.type, c.data, c.payload)) << c.type;
    // One frame must be one write. The size is asserted, not just expected, because the next line
    // indexes the first element.
    ASSERT_EQ(w.writes.size(), 1u) << c.type;
    EXPECT_EQ(w.writes[0], c.want) << c.type;
  }
}

// The two sections after the header are cut by its lengths alone. In "section not an object" the
// three bytes of [1] must still be consumed, or the payload would start with "[1" instead of "pp".
TEST(WyomingFrames, ReadTable) {
  const std::string big = std::string(5000, 'x');
  // The cases over a length limit declare one byte more than 1 MiB of data or 16 MiB of payload
  // and send nothing after the header. They expect "sent too much" and not a close, so the length
  // has to be judged before any section is read.
  struct Case {
    std::string name, bytes;
    std::string type;
    // The inline data with the data section merged over it, key by key: inline a=1, b=2 and a
    // section with a=3 give a=3, b=2. It stays null when neither holds an object.
    json data;
    std::string payload;
    // A close before the header's line feed reads as kWyClosed, even with half a header received;
    // a close after it, with bytes still owed, has a message of its own.
    std::string err;  // empty: success
  } cases[] = {
      {"inline data", wyFrame(R"({"type":"info","data":{"a":1}})"), "info", {{"a", 1}}, "", ""},
      {"section over inline", wyFrame(R"({"type":"t","data":{"a":1,"b":2},"data_length":7})", R"({"a":3})"), "t",
       {{"a", 3}, {"b", 2}}, "", ""},
      {"section without inline", wyFrame(R"({"type":"t","data_length":7})", R"({"a":3})"), "t", {{"a", 3}}, "", ""},
      {"section not an object", wyFrame(R"({"type":"t","data_length":3,"payload_length":2})", "[1]", "pp"), "t",
       nullptr, "pp", ""},
      {"payload larger than the buffer", audioEvent("audio-chunk", "", big), "audio-chunk", nullptr, big, ""},
      {"unknown keys ignored", wyFrame(R"({"type":"t","version":"9","extra":[1]})"), "t", nullptr, "", ""},
      {"not json", wyFrame("hello"), "", nullptr, "", "speech server sent something unexpected"},
      {"not an object", wyFrame("[1,2]"), "", nullptr, "", "speech server sent something unexpected"},
      {"length not a number", wyFrame(R"({"type":"t","data_length":"3"})"), "", nullptr, "",
       "speech server sent something unexpected"},
      {"data too long", wyFrame(R"({"type":"t","data_length":1048577})"), "", nullptr, "",
       "speech server sent too much"},
      {"payload too long", wyFrame(R"({"type":"t","payload_length":16777217})"), "", nullptr, "",
       "speech server sent too much"},
      {"negative length", wyFrame(R"({"type":"t","payload_length":-1})"), "", nullptr, "",
       "speech server sent too much"},
      {"endless line", std::string(70000, ' '), "", nullptr, "", "speech server sent too much"},
      {"nothing", "", "", nullptr, "", std::string(kWyClosed)},
      {"half a header", "{\"type\"", "", nullptr, "", std::string(kWyClosed)},
      {"short payload", wyFrame(R"({"type":"t","payload_length":5})", "", "ab"), "", nullptr, "",
       "speech server closed the connection inside an event"},
  };
  for (const auto& c : cases) {
    // A fresh source and reader for each case, so bytes left over from a refused frame can't leak
    // into the next one.
    StringSource src;
    src.bytes = c.bytes;
    WyReader r(src);
    auto ev = wyRead(r);
    if (!c.err.empty()) {
      // Asserted, since error() is meaningful only on a failed result.
      ASSERT_FALSE(ev) << c.name;
      EXPECT_EQ(ev.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(ev) << c.name << ": " << ev.error().message();
    EXPECT_EQ(ev->Type, c.type) << c.name;
    EXPECT_EQ(ev->Data, c.data) << c.name;
    EXPECT_EQ(ev->Payload, c.payload) << c.name;
  }
}

TEST(WyomingFrames, ExactHeaderLimit) {
  // A header of exactly the limit (line feed aside) is read; one byte more is refused.
  for (std::size_t extra : {0, 1}) {
    std::string h = R"({"type":"t"})";
    // Pads with spaces, which JSON allows after the closing brace, so length is the one thing that
    // differs between the two rounds. The bare header is 12 bytes, so kWyMaxHeader - 12 spaces
    // reach the limit and one more passes it.
    h += std::string(kWyMaxHeader - h.size() + extra, ' ');
    StringSource src;
    // Larger steps than the default 7, as the header is long and odd split points don't matter
    // here.
    src.step = 4096;
    src.bytes = h + "\n";
    WyReader r(src);
    auto ev = wyRead(r);
    EXPECT_EQ(ev.has_value(), extra == 0) << extra;
  }
}

// Used in both directions: as the format the fake server announces and as the exact text the
// client must send. The keys must therefore stay in sorted order, without spaces.
const std::string kFmt16k = R"({"channels":1,"rate":16000,"width":2})";

// Without a format from the server the result is 22050 Hz with one channel. A usable value
// replaces its default (8000.7 becomes 8000) and a zero leaves it alone, while a rate above
// 384000, more than 8 channels or 4-byte samples end the exchange with an error.
TEST(WyomingSynth, AgainstFakeServer) {
  struct Case {
    std::string name, reply;
    // Set for the oversized length and the endless line, where the client has to give up on the
    // bytes it has, without waiting for the event to be complete.
    bool hold = false;
    // Audio, rate and channels are compared for successful cases only. A close between events
    // keeps the chunks so far ("ab" and "cd" give "abcd"), but a close inside a chunk fails the
    // whole synthesis, including the "ab" that had arrived.
    std::string audio;
    int rate = 0, channels = 0;
    std::string err;
  } cases[] = {
      {"format from audio-start",
       audioEvent("audio-start", kFmt16k, "") + audioEvent("audio-chunk", kFmt16k, "abcd") +
           audioEvent("audio-chunk", "", "ef") + audioEvent("audio-stop", "", ""),
       false, "abcdef", 16000, 1, ""},
      {"defaults without a rate", audioEvent("audio-chunk", "", "ab") + audioEvent("audio-stop", "", ""), false, "ab",
       22050, 1, ""},
      {"fractions cut, zero ignored",
       audioEvent("audio-start", R"({"rate":8000.7,"channels":0})", "") + audioEvent("audio-stop", "", ""), false, "",
       8000, 1, ""},
      {"other events ignored", audioEvent("info", R"({"x":1})", "zz") + audioEvent("audio-chunk", "", "ab") +
                                   audioEvent("audio-stop", "", ""),
       false, "ab", 22050, 1, ""},
      {"width 4", audioEvent("audio-start", R"({"width":4})", ""), false, "", 0, 0,
       "speech server sent 4-byte samples"},
      {"highest rate, most channels",
       audioEvent("audio-start", R"({"rate":384000,"channels":8})", "") + audioEvent("audio-stop", "", ""), false, "",
       384000, 8, ""},
      {"rate too high", audioEvent("audio-start", R"({"rate":384001})", ""), false, "", 0, 0,
       "speech server sent audio at 384001 Hz"},
      {"largest rate", audioEvent("audio-chunk", R"({"rate":2147483647})", "ab"), false, "", 0, 0,
       "speech server sent audio at 2147483647 Hz"},
      {"too many channels", audioEvent("audio-start", R"({"channels":9})", ""), false, "", 0, 0,
       "speech server sent 9 channels"},
      {"close after two chunks", audioEvent("audio-chunk", "", "ab") + audioEvent("audio-chunk", "", "cd"), false,
       "abcd", 22050, 1, ""},
      {"close before audio", audioEvent("audio-start", kFmt16k, ""), false, "", 0, 0, std::string(kWyClosed)},
      {"close inside a chunk",
       audioEvent("audio-chunk", "", "ab") + wyFrame(R"({"type":"audio-chunk","payload_length":9})", "", "ab"),
       false, "", 0, 0,
       "speech server closed the connection inside an event"},
      {"error event", audioEvent("error", R"({"text":"no such voice"})", ""), false, "", 0, 0,
       "speech server: no such voice"},
      {"error event without text", audioEvent("error", "", ""), false, "", 0, 0, "speech server: <nil>"},
      {"oversized length", wyFrame(R"({"type":"audio-chunk","data_length":2000000})"), true, "", 0, 0,
       "speech server sent too much"},
      {"endless line", std::string(100000, 'x'), true, "", 0, 0, "speech server sent too much"},
  };
  // Each test that talks to the fake sets the mode itself before it dials, so none depends on
  // another having run first.
  setOutboundMode(OutboundMode::loopback);
  for (const auto& c : cases) {
    // The first argument is the event that completes the client's request: synthesis sends a
    // single synthesize frame, while the transcription tests name audio-stop, their last frame.
    FakeWyoming fake("synthesize", c.reply, c.hold);
    ASSERT_NE(fake.port(), 0);
    // The deadline turns a client that waits forever into a failed case instead of a hung test
    // run.
    auto got = wyomingSynth(withTimeout(Ctx(), std::chrono::seconds(30)), fake.address(), "hi", "");
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Audio, c.audio) << c.name;
    EXPECT_EQ(got->Rate, c.rate) << c.name;
    EXPECT_EQ(got->Channels, c.channels) << c.name;
  }
}

// Covers what the JSON encoding may and may not change: the quotes are escaped, while the angle
// brackets and the ampersand go out as they are. An empty voice leaves the whole voice key out
// rather than sending an empty name.
TEST(WyomingSynth, RequestBytesAndVoiceKey) {
  setOutboundMode(OutboundMode::loopback);
  for (std::string voice : {"", "en_GB-alba-medium"}) {
    FakeWyoming fake("synthesize", audioEvent("audio-stop", "", ""));
    ASSERT_TRUE(wyomingSynth(Ctx(), fake.address(), "Hello <there> & \"you\"", voice));
    auto frames = fake.frames();
    ASSERT_EQ(frames.size(), 1u);
    // Raw strings, so the backslashes are bytes on the wire and count towards data_length: 34
    // without a voice, 71 with one.
    const std::string data =
        voice.empty() ? R"({"text":"Hello <there> & \"you\""})"
                      : R"({"text":"Hello <there> & \"you\"","voice":{"name":"en_GB-alba-medium"}})";
    EXPECT_EQ(frames[0].header,
              "{\"data_length\":" + std::to_string(data.size()) + ",\"type\":\"synthesize\",\"version\":\"1.5.2\"}");
    EXPECT_EQ(frames[0].data, data);
    EXPECT_EQ(frames[0].payload, "");
  }
}

TEST(WyomingSynth, TooLongSpeech) {
  // Three chunks of 12 MiB pass each event's limit but not the synthesis's.
  setOutboundMode(OutboundMode::loopback);
  // 12 MiB is under the 16 MiB an event's payload may have, so only the running total, 36 MiB
  // after the third chunk, can cause the refusal.
  const std::string chunk = audioEvent("audio-chunk", "", std::string(12 << 20, '\0'));
  FakeWyoming fake("synthesize", chunk + chunk + chunk + audioEvent("audio-stop", "", ""), true);
  auto got = wyomingSynth(Ctx(), fake.address(), "hi", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "speech too long");
}

TEST(WyomingSynth, DeadlineEndsASilentServer) {
  setOutboundMode(OutboundMode::loopback);
  FakeWyoming fake("synthesize", "", true);
  // The server accepts the request but has no reply to give, so the 200 ms deadline has to end the
  // read. The test asks for a failure and leaves its wording open.
  auto got = wyomingSynth(withTimeout(Ctx(), std::chrono::milliseconds(200)), fake.address(), "hi", "");
  ASSERT_FALSE(got);
}

TEST(WyomingTranscribe, ChunksAndTranscript) {
  setOutboundMode(OutboundMode::loopback);
  std::string audio(40000, '\0');
  // The pattern repeats every 256 bytes, and 16000 is not a multiple of that: the first chunk
  // starts with byte 0 and the second with 128. Swapping those two, or losing a byte, would show
  // in the comparison below.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
  // The info event comes first to show that the client reads on until the transcript, whose text
  // it trims at both ends.
  FakeWyoming fake("audio-stop", audioEvent("info", R"({"note":"x"})", "") +
                                     audioEvent("transcript", R"({"text":"  hello there \n"})", ""));
  // The empty language is sent as "en", as the first frame shows.
  auto got = wyomingTranscribe(Ctx(), fake.address(), audio, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello there");

  auto frames = fake.frames();
  // One transcribe, one audio-start, three chunks and one audio-stop. Asserted, because the checks
  // below index up to frame 5.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].type, "transcribe");
  EXPECT_EQ(frames[0].data, R"({"language":"en"})");
  EXPECT_EQ(frames[1].type, "audio-start");
  EXPECT_EQ(frames[1].data, kFmt16k);
  std::string sent;
  // 40000 bytes are cut into pieces of 16000, half a second at 16 kHz with 2-byte mono samples,
  // and the last piece carries the remainder unpadded.
  const std::size_t sizes[] = {16000, 16000, 8000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[2 + i].type, "audio-chunk");
    EXPECT_EQ(frames[2 + i].data, kFmt16k);
    EXPECT_EQ(frames[2 + i].payload.size(), sizes[i]);
    sent += frames[2 + i].payload;
  }
  EXPECT_EQ(sent, audio);
  EXPECT_EQ(frames[5].header, R"({"type":"audio-stop","version":"1.5.2"})");
  EXPECT_EQ(frames[5].data, "");
}

TEST(WyomingTranscribe, Outcomes) {
  setOutboundMode(OutboundMode::loopback);
  // A transcript whose text isn't a string counts as a success with nothing heard, so both want
  // and err are empty there.
  struct Case {
    std::string name, reply, want, err;
  } cases[] = {
      {"text not a string", audioEvent("transcript", R"({"text":5})", ""), "", ""},
      {"error event", audioEvent("error", R"({"text":"no model"})", ""), "", "speech server: no model"},
      {"closed before a transcript", audioEvent("info", "", ""), "", std::string(kWyClosed)},
  };
  for (const auto& c : cases) {
    FakeWyoming fake("audio-stop", c.reply);
    auto got = wyomingTranscribe(Ctx(), fake.address(), "", "de");
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
    // The request is checked for failing cases too: the client sends all of it before the reply
    // decides the outcome.
    auto frames = fake.frames();
    ASSERT_EQ(frames.size(), 3u) << c.name;  // no chunk for empty audio
    EXPECT_EQ(frames[0].data, R"({"language":"de"})");
  }
}

TEST(WyomingDial, AddressForms) {
  setOutboundMode(OutboundMode::loopback);
  FakeWyoming fake("synthesize", audioEvent("audio-stop", "", ""));
  // Both scheme prefixes are dropped, also one after the other, and blanks around the address are
  // trimmed. The same fake serves all four exchanges in turn.
  for (std::string a : {"tcp://" + fake.address(), "wyoming://" + fake.address(), "  " + fake.address() + " \t",
                        "tcp://wyoming://" + fake.address()})
    EXPECT_TRUE(wyomingSynth(Ctx(), a, "hi", "")) << a;

  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes the chosen port
  // back into the same structure.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // Bound but never put into listening, so a connection to this port has nobody to accept it.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  ::close(s);

  struct Case {
    // Only the start of the message is fixed, as the system's reason follows the colon. The
    // address in it is the cleaned one: the scheme and the blank after it are gone.
    std::string address, prefix;
  } cases[] = {
      {"", "no speech server address"},
      {"tcp://  ", "no speech server address"},
      {closed, "can't reach the speech server at " + closed + ": "},
      {"wyoming:// 192.0.2.5:10200", "can't reach the speech server at 192.0.2.5:10200: "},
      {"127.0.0.1", "can't reach the speech server at 127.0.0.1: "},
  };
  for (const auto& c : cases) {
    auto got = wyDial(Ctx(), c.address);
    ASSERT_FALSE(got) << c.address;
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << c.address << ": " << got.error().message();
    EXPECT_GT(got.error().message().size(), c.prefix.size() - 1) << c.address;
  }
}

}  // namespace
}  // namespace wv
