// The client side of the Wyoming protocol: speech servers reached over plain TCP that turn text into raw
// audio or raw audio into text.
//
// On the wire an event is one frame of three sections: a header (one compact JSON object on one line,
// ended by a line feed, with "type", "version" and, when they are not empty, "data_length" and
// "payload_length"), then data_length bytes of a JSON object, then payload_length bytes of raw audio
// (signed 16-bit little-endian PCM as "rate", "width" and "channels" describe it). Each call opens its
// own connection, does one exchange and closes it; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "base/files.h"

namespace wv {

// Limits on what a speech server may send: one event's data section and payload, one header line (a
// line without end would otherwise grow without bound), and the audio of one synthesis.
inline constexpr std::size_t kWyMaxData = 1 << 20;
inline constexpr std::size_t kWyMaxPayload = 16 << 20;
inline constexpr std::size_t kWyMaxHeader = 64 << 10;
inline constexpr std::size_t kWyMaxSpeech = 32 << 20;
// Outgoing audio goes in chunks of at most half a second of 16-kHz mono audio.
inline constexpr std::size_t kWyChunk = 16000;

// The read failure when the server closed the connection between events or inside a header line.
inline constexpr std::string_view kWyClosed = "speech server closed the connection";

struct wyEvent {
  std::string Type;
  nlohmann::json Data;  // an object, or null when the event carried none
  std::string Payload;
};

// Where frames go: one call per whole frame.
class WyWriter {
 public:
  virtual ~WyWriter() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// Where bytes come from: up to n bytes into buf, 0 at the end of the stream.
class WySource {
 public:
  virtual ~WySource() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A buffered reader over a source.
class WyReader {
 public:
  explicit WyReader(WySource& src, std::size_t size = 4096) : src_(src), buf_(size, '\0') {}
  // Up to and including the next line feed; more than limit bytes without one fails with "speech
  // server sent too much". The end of the stream gives kWyClosed.
  Result<std::string> readLine(std::size_t limit);
  // Exactly n bytes; the end of the stream first fails.
  Status readExact(char* out, std::size_t n);

 private:
  Status fill();
  WySource& src_;
  std::string buf_;
  std::size_t at_ = 0, end_ = 0;
};

// Writes one event; data is an object (empty or null: no data section). A write failure is returned as
// it stands.
Status wyWrite(WyWriter& w, std::string_view type, const nlohmann::json& data, std::string_view payload);
// Reads one event.
Result<wyEvent> wyRead(WyReader& r);

// One TCP connection to a speech server, closed when it goes. All reads and writes share one deadline.
class WyConn : public WyWriter, public WySource {
 public:
  WyConn(Fd fd, Ctx ctx, TimePoint deadline) : fd_(std::move(fd)), ctx_(std::move(ctx)), deadline_(deadline) {}
  Status write(std::string_view bytes) override;
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  Status waitFor(short events);
  Fd fd_;
  Ctx ctx_;
  TimePoint deadline_;
};

// Connects to "host:port", with an optional "tcp://" or "wyoming://" in front, through the outbound
// policy; 5 seconds to connect, then the context's deadline or 60 seconds for the whole exchange.
Result<std::unique_ptr<WyConn>> wyDial(const Ctx& ctx, std::string_view address);

struct WySpeech {
  std::string Audio;  // 16-bit PCM
  int Rate = 22050;
  int Channels = 1;
};

// Text to speech. voice may be empty (the server's default voice).
Result<WySpeech> wyomingSynth(const Ctx& ctx, std::string_view address, std::string_view text,
                              std::string_view voice);
// Speech to text: audio is 16-bit mono PCM at 16,000 samples per second; language empty means "en".
Result<std::string> wyomingTranscribe(const Ctx& ctx, std::string_view address, std::string_view audio,
                                      std::string_view language);

}  // namespace wv
