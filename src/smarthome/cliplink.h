// Signed clip links and the clip route.
//
// Spoken clips are fetched by things that hold no session: the open browser apps, the stream engine
// feeding a camera's speaker, and smart speakers on the home network. Each gets a link
// /api/voice/clip/<id>.<wav|mp3>?exp=<unix seconds>&sig=<32 hex digits> that carries its own expiry and
// a signature made with the voice key (VoiceManager::key), and the clip route serves the clip to anyone
// holding a valid link: as WAV, or as an MP3 copy made beside the WAV on first request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace wv {

class VoiceManager;
struct Route;  // core/router.h

// How long the links live: camera speakers fetch at once through the stream engine; apps, smart
// speakers and previews may start playing a little later.
inline constexpr std::chrono::seconds kClipLinkCamera{300};
inline constexpr std::chrono::seconds kClipLinkShared{600};

// The signature of a clip link: the HMAC-SHA-256 of "<id>|<exp>" keyed with the key text, as the first
// 32 lower-case hexadecimal digits. The extension takes no part, so one signature serves both formats.
std::string clipSig(std::string_view key, std::string_view id, int64_t exp);

// GET /api/voice/clip/{file}: public, the link is the credential. Every fault of the link gives one 403
// "this link has expired"; a clip the cache no longer has gives 404 "no such speech". An MP3 link gets
// the MP3 copy, made once however many ask at the same moment, or the WAV when ffmpeg fails.
void hVoiceClip(VoiceManager& voice, Route& r);

}  // namespace wv
