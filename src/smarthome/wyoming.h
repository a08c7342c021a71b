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
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

// Limits on what a speech server may send: one event's data section and payload, one header line (a
// line without end would otherwise grow without bound), and the audio of one synthesis.
inline constexpr std::size_t kWyMaxData = 1 << 20;
inline constexpr std::size_t kWyMaxPayload = 16 << 20;
inline constexpr std::size_t kWyMaxHeader = 64 << 10;
inline constexpr std::size_t kWyMaxSpeech = 32 << 20;
// The audio format a synthesis may announce: 1 to 384,000 samples a second, 1 to 8 channels.
inline constexpr int kWyMaxRate = 384'000;
inline constexpr int kWyMaxChannels = 8;
// Outgoing audio goes in chunks of at most half a second of 16-kHz mono audio.
inline constexpr std::size_t kWyChunk = 16000;

// The read failure when the server closed the connection between events or inside a header line.
inline constexpr std::string_view kWyClosed = "speech server closed the connection";

struct WySpeech {
  std::string Audio;  // 16-bit PCM
  int Rate = 22050;
  int Channels = 1;
};

// Text to speech. voice may be empty (the server's default voice). A rate or channel count past the
// limits above fails with "speech server sent audio at <n> Hz" or "speech server sent <n> channels".
Result<WySpeech> wyomingSynth(const Ctx& ctx, std::string_view address, std::string_view text,
                              std::string_view voice);
// Speech to text: audio is 16-bit mono PCM at 16,000 samples per second; language empty means "en".
Result<std::string> wyomingTranscribe(const Ctx& ctx, std::string_view address, std::string_view audio,
                                      std::string_view language);

}  // namespace wv
