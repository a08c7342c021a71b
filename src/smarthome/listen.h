// Listening: the voice-activity detector that decides when a visitor has finished speaking, the engines
// a recording is transcribed with, and the cleaning of what they hear. VoiceManager's Listen, Transcribe
// and the whisper.cpp install (smarthome/listen.cpp) build on these.
//
// Audio here is always signed 16-bit little-endian PCM, one channel, 16,000 samples a second; the
// detector takes it 30 ms (480 samples, 960 bytes) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wv {

struct VoiceCfg;

inline constexpr int kListenRate = 16000;
inline constexpr std::size_t kVADSamples = 480;
inline constexpr std::size_t kVADFrameBytes = kVADSamples * 2;

// An energy-based voice-activity detector for one listen. A frame is loud when its level is above three
// times the room's noise level (and above 400 whatever the room); six loud frames in a row (180 ms) mean
// speech has begun. Only quiet frames teach it the noise level, and short bursts separated by more than
// ten quiet frames never add up to speech, so a door slam is not a visitor.
struct vad {
  int frames = 0;        // frames seen so far
  double noise = -1;     // the noise level; below 0 until the first frame
  bool heard = false;    // speech has begun (and stays so)
  int loud = 0;          // consecutive frames above the threshold
  int quiet = 0;         // consecutive frames at or below it
  int waitLimit = 200;   // frames (6 s) to wait for speech to begin
  int endLimit = 43;     // quiet frames (1.29 s) that end speech
  int frameLimit = 333;  // the listen's length in frames

  // Takes one frame; true when the listen should stop: speech began and then 43 quiet frames came,
  // no speech in 200 frames, or the frame limit is reached.
  bool feed(std::span<const int16_t> frame);
};

// The detector for a listen of this many seconds: its frame limit is seconds / 0.03, truncated.
vad newVAD(int seconds);

// The root-mean-square level of the samples; 0 for none.
double frameRMS(std::span<const int16_t> samples);

// The speech-to-text engines to try, in order: "whisper" alone or "wyoming" alone when the settings say
// so; otherwise whisper when this computer has the speech programs, then wyoming when a server is set.
std::vector<std::string> sttEngines(const VoiceCfg& cfg);

// A transcript without the tags speech engines put in brackets ("[BLANK_AUDIO]", "(door closes)"), with
// every run of white space one space and both ends trimmed.
std::string cleanTranscript(std::string_view text);

}  // namespace wv
