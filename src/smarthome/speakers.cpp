// Playing spoken clips: the speaker list, one synthesis played on every chosen speaker at once, the three
// kinds of speaker (the open apps, a camera's two-way audio through the streaming engine, a Home
// Assistant media player), and the voice status the settings card shows.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/httpclient.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/registry.h"
#include "core/settings.h"
#include "net/url.h"
#include "smarthome/cliplink.h"
#include "smarthome/voice.h"
#include "smarthome/voicedl.h"
#include "store/db.h"

namespace wv {

using namespace std::chrono_literals;

namespace {

// The sound formats a camera's speaker can be fed; anything else is fed G.711 A-law.
std::string cameraSoundFormat(const VoiceCfg& cfg, std::string_view camID) {
  const auto it = cfg.Codecs.find(std::string(camID));
  const std::string f = it == cfg.Codecs.end() ? std::string() : lowerASCII(it->second);
  if (f == "aac" || f == "pcm" || f == "opus" || f == "pcma" || f == "pcmu") return f;
  return "pcma";
}

// The engine's reply is read only this far: it is a short text at most.
constexpr std::size_t kPushReplyMax = 300;
constexpr auto kPushLimit = 15s;
// A camera's speaker has played the clip this long after the engine took it.
constexpr auto kPushTail = 800ms;

json::Raw speakerJSON(const std::function<void(json::Writer&)>& fill) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  fill(w);
  w.endObject();
  return json::Raw{std::move(out)};
}

std::string speakErr(const wv::Status& st) { return st ? std::string() : st.error().message(); }

}  // namespace

std::vector<Speaker> VoiceManager::Speakers() {
  std::vector<Speaker> out;
  out.push_back(Speaker{.ID = "app", .Name = "Phones and computers with Wardvale open", .Kind = "app", .OK = true});
  if (!svc_) return out;
  for (const Camera& cam : svc_->reg.Cameras()) {
    if (!cam.Enabled) continue;
    Speaker sp{.ID = "camera:" + cam.ID, .Name = cam.Name + " (camera speaker)", .Kind = "camera"};
    sp.OK = sp.Mic = cam.TwoWayAudio;
    if (!cam.TwoWayAudio) sp.Note = "Switch on Two-way talk in this camera's settings first";
    out.push_back(std::move(sp));
  }
  if (svc_->devices) {
    for (const HAEntity& e : svc_->devices->haEntityList()) {
      if (e.Domain != "media_player") continue;
      Speaker sp{.ID = "ha:" + e.ID, .Name = e.Name.empty() ? e.ID : e.Name, .Kind = "speaker"};
      sp.OK = e.State != "unavailable";
      if (!sp.OK) sp.Note = "Not available right now";
      out.push_back(std::move(sp));
    }
  }
  return out;
}

Result<Spoken> VoiceManager::Speak(const Ctx& ctx, std::string_view text, const std::vector<std::string>& speakers,
                                   int volume) {
  auto clip = Synthesize(ctx, text);
  if (!clip) {
    // No clip: media players can still speak with Home Assistant's own voice; the others stay silent.
    const VoiceCfg cfg = svc_ && svc_->db ? voiceCfg(*svc_->db) : withVoiceDefaults({});
    const std::string said = cleanSpeech(text);
    Spoken out;
    for (const std::string& id : speakers) {
      if (!id.starts_with("ha:") || haTTSEntity(cfg).empty()) continue;
      const wv::Status st = haSpeakTTS(ctx, std::string_view(id).substr(3), said, volume);
      out.Results.push_back(SpeakResult{.Speaker = id, .OK = bool(st), .Error = speakErr(st)});
    }
    if (out.Results.empty()) return fail(std::move(clip.error()));
    return out;
  }
  Spoken out{.Clip = clip->ID};
  out.Results.resize(speakers.size());
  auto play = [&](std::size_t i) noexcept {
    // A failure of one speaker, whatever it is, is that speaker's result, never the server's end.
    try {
      const wv::Status st = playOn(ctx, *clip, speakers[i], volume);
      out.Results[i] = SpeakResult{.Speaker = speakers[i], .OK = bool(st), .Error = speakErr(st)};
    } catch (const std::exception& e) {
      out.Results[i] = SpeakResult{.Speaker = speakers[i], .OK = false, .Error = e.what()};
    }
  };
  // Every speaker at once, each writing only its own slot; the first plays on the caller's thread, so
  // one speaker (the usual "app") costs no thread at all. A thread that can't be had plays its speaker
  // in turn on the caller's.
  {
    std::vector<std::jthread> others;
    std::vector<std::size_t> inTurn;
    others.reserve(speakers.size() > 0 ? speakers.size() - 1 : 0);
    for (std::size_t i = 1; i < speakers.size(); ++i) {
      try {
        others.emplace_back(play, i);
      } catch (const std::system_error&) {
        inTurn.push_back(i);
      }
    }
    if (!speakers.empty()) play(0);
    for (std::size_t i : inTurn) play(i);
  }
  return out;
}

wv::Status VoiceManager::playOn(const Ctx& ctx, const Clip& clip, std::string_view speaker, int volume) {
  if (speaker == "app") {
    // Whether any page is open is not known here: the message goes to whoever listens.
    if (svc_ && svc_->hub) {
      const std::string url = clipLink(clip, "mp3", kClipLinkShared);
      const int64_t ts = svc_->time.wallMs();
      svc_->hub->send("automation", speakerJSON([&](json::Writer& w) {
                        w.key("say");
                        w.beginObject();
                        w.key("text");
                        w.value(clip.Text);
                        w.key("url");
                        w.value(url);
                        w.endObject();
                        w.key("ts");
                        w.value(static_cast<long long>(ts));
                      }));
    }
    return {};
  }
  if (speaker.starts_with("camera:")) {
    const std::shared_ptr<const Camera> cam = svc_ ? svc_->reg.Camera(speaker.substr(7)) : nullptr;
    if (!cam) return fail("camera not found");
    return playOnCamera(ctx, *cam, clip);
  }
  if (speaker.starts_with("ha:")) {
    const std::string player(speaker.substr(3));
    if (!svc_ || !svc_->devices) return fail("Home Assistant isn't connected (Settings › Smart home)");
    if (volume > 0)
      (void)svc_->devices->HACallService("media_player", "volume_set", speakerJSON([&](json::Writer& w) {
                                           w.key("entity_id");
                                           w.value(player);
                                           w.key("volume_level");
                                           w.value(std::min(volume, 100) / 100.0);
                                         }));
    const std::string link = lanBase() + clipLink(clip, "mp3", kClipLinkShared);
    auto playMedia = [&](bool announce) {
      return svc_->devices->HACallService("media_player", "play_media", speakerJSON([&](json::Writer& w) {
                                            w.key("entity_id");
                                            w.value(player);
                                            w.key("media_content_id");
                                            w.value(link);
                                            w.key("media_content_type");
                                            w.value("music");
                                            if (announce) {
                                              w.key("announce");
                                              w.value(true);
                                            }
                                          }));
    };
    // Players that take no announcements are asked to play it as ordinary media; one that refuses
    // the link altogether can still be given the words by Home Assistant's own voice.
    if (playMedia(true)) return {};
    wv::Status st = playMedia(false);
    if (st) return {};
    const VoiceCfg cfg = svc_->db ? voiceCfg(*svc_->db) : withVoiceDefaults({});
    if (!haTTSEntity(cfg).empty()) return haSpeakTTS(ctx, player, clip.Text, 0);
    return st;
  }
  return fail("unknown speaker {}", quoteText(speaker));
}

wv::Status VoiceManager::playOnCamera(const Ctx& ctx, const Camera& cam, const Clip& clip) {
  if (!cam.TwoWayAudio) return fail("{}: switch on Two-way talk in the camera's settings first", cam.Name);
  const VoiceCfg cfg = svc_ && svc_->db ? voiceCfg(*svc_->db) : withVoiceDefaults({});
  const int port = svc_ ? svc_->port : 8600;
  // The engine fetches the clip from this server over loopback, whatever address others know it by.
  const std::string src = "ffmpeg:http://127.0.0.1:" + std::to_string(port) + clipLink(clip, "wav", kClipLinkCamera) +
                          "#audio=" + cameraSoundFormat(cfg, cam.ID) + "#input=file";
  HttpClient client;
  client.timeout = kPushLimit;
  client.maxBody = kPushReplyMax;
  client.truncateBody = true;
  HttpRequest req;
  req.method = "POST";
  // The engine's address as the streams reach it: ":1984" is this machine.
  auto engine = parseEndpoint(svc_ ? svc_->engineAPI : std::string("127.0.0.1:1984"));
  if (!engine) return fail("{}: the stream engine didn't answer", cam.Name);
  req.url = "http://" + bracketHost(engine->dialHost()) + ":" + std::to_string(engine->port) + "/api/streams?" +
            encodeQuery({{"dst", cam.ID}, {"src", src}});
  auto res = client.Do(ctx, req);
  if (!res) {
    // Called off while the engine was still answering: that is the speaker's result, not an engine fault.
    if (auto stopped = ctx.err()) return fail(*stopped);
    return fail("{}: the stream engine didn't answer", cam.Name);
  }
  if (res->status >= 300)
    return fail(
        "{}'s speaker didn't take the sound ({}). The camera may not support two-way audio over its stream, or "
        "needs another sound format (Settings › Smart home › Voice and speakers)",
        cam.Name, trimSpaceASCII(cutUTF8(res->body, kPushReplyMax)));
  // The engine plays the clip in the background: the speaker is busy until it has been heard.
  const auto played = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(clip.Dur)) + kPushTail;
  if (!sleepCtx(ctx, played)) return fail(ctx.err().value_or(Error("context canceled")));
  return {};
}

wv::Status VoiceManager::haSpeakTTS(const Ctx& ctx, std::string_view player, std::string_view text, int volume) {
  (void)ctx;  // service calls run under the device manager's own limits
  if (!svc_ || !svc_->devices) return fail("Home Assistant isn't connected (Settings › Smart home)");
  const VoiceCfg cfg = svc_->db ? voiceCfg(*svc_->db) : withVoiceDefaults({});
  const std::string target = haTTSEntity(cfg);
  if (target.empty()) return fail("Home Assistant has no text-to-speech set up");
  if (volume > 0)
    (void)svc_->devices->HACallService("media_player", "volume_set", speakerJSON([&](json::Writer& w) {
                                         w.key("entity_id");
                                         w.value(player);
                                         w.key("volume_level");
                                         w.value(std::min(volume, 100) / 100.0);
                                       }));
  if (target.starts_with("tts."))
    return svc_->devices->HACallService("tts", "speak", speakerJSON([&](json::Writer& w) {
                                          w.key("entity_id");
                                          w.value(target);
                                          w.key("media_player_entity_id");
                                          w.value(player);
                                          w.key("message");
                                          w.value(text);
                                        }));
  // The older per-platform services: tts.<platform>_say.
  return svc_->devices->HACallService("tts", target + "_say", speakerJSON([&](json::Writer& w) {
                                        w.key("entity_id");
                                        w.value(player);
                                        w.key("message");
                                        w.value(text);
                                      }));
}

std::map<std::string, json::Raw> VoiceManager::Status() {
  const VoiceCfg cfg = svc_ && svc_->db ? voiceCfg(*svc_->db) : withVoiceDefaults({});
  auto raw = [](const auto& v) { return json::Raw{json::encode(v)}; };
  auto names = [&](const std::vector<std::string>& list) {
    return list.empty() ? json::Raw{"null"} : raw(list);
  };
  std::map<std::string, json::Raw> out;
  const std::string why = localSpeechWhy();
  const bool local = why.empty();
  out["local"] = raw(local);
  out["localWhy"] = raw(why);

  // A program that is on disk is ready, unless a download of it is running right now.
  auto state = [&](std::string_view name, bool ready) {
    const dlState st = dl.get(name);
    if (ready && st.state != "downloading") return json::Raw{dlStateJSON(dlState{.state = "ready"})};
    return json::Raw{dlStateJSON(st)};
  };
  out["piper"] = state("piper", piperReady(cfg));
  out["whisper"] = state("whisper", whisperReady(cfg));

  const std::vector<std::string> eng = engines(cfg);
  out["engines"] = names(eng);
  std::vector<std::string> listen;
  if (cfg.STT == "whisper" || cfg.STT == "wyoming") {
    listen.push_back(cfg.STT);
  } else {
    if (local) listen.emplace_back("whisper");
    if (!cfg.WyomingSTT.empty()) listen.emplace_back("wyoming");
  }
  out["listen"] = names(listen);
  out["haTts"] = raw(haTTSEntity(cfg));
  out["lanBase"] = raw(lanBase());
  out["voices"] = raw(piperVoices());
  out["models"] = raw(std::vector<std::string>{"tiny.en", "base.en", "small.en"});
  out["speakers"] = raw(Speakers());
  out["ai"] = raw(svc_ && svc_->aiReady && svc_->aiReady());
  out["platform"] = raw(platformKey());
  out["canSpeak"] = raw(!eng.empty());
  out["canListen"] = raw(!listen.empty());
  return out;
}

}  // namespace wv
