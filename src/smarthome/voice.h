// Speech: spoken alerts on speakers and browsers, and listening through camera microphones.
//
// VoiceManager is the one speech service of the server. Until speech is built it makes no sound and
// hears nothing (every Speak, Listen and Transcribe fails with a plain error); the conversation locks,
// the voice settings and the cleaning of spoken text are already the real ones.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "net/notbuilt.h"
#include "smarthome/devices.h"
#include "smarthome/speech.h"

namespace wv {

class DB;
class Request;
class Response;
struct Camera;  // core/camera.h

class VoiceManager {
 public:
  VoiceManager() = default;
  virtual ~VoiceManager() = default;
  VoiceManager(const VoiceManager&) = delete;
  VoiceManager& operator=(const VoiceManager&) = delete;

  // Makes the speech once and plays it on every speaker at once ("app", "camera:<id>", "ha:<entity>"),
  // returning when all are done. Fails only when no speech could be made and no speaker spoke.
  virtual Result<Spoken> Speak(const Ctx& ctx, std::string_view text, const std::vector<std::string>& speakers,
                               int volume);
  // Records the camera's microphone until the speaker stops or the seconds (1 to 30, else 10) run out.
  virtual Result<Heard> Listen(const Ctx& ctx, const Camera& cam, int seconds);
  // The words of recorded speech.
  virtual Result<std::string> Transcribe(const Ctx& ctx, std::string_view audio);
  // The speakers that can talk: the apps first, then each enabled camera, then Home Assistant's media
  // players. None until speech is built.
  virtual std::vector<Speaker> Speakers() { return {}; }

  // One conversation per speaker id (here a camera id). A conversation spans speech, listening and AI
  // requests, so it holds a mark rather than a lock: nobody ever waits for it. Gives the held mark,
  // which lets the speaker go when it is dropped, or nothing while that speaker is talking already.
  class Talking {
   public:
    Talking(Talking&& o) noexcept : v_(std::exchange(o.v_, nullptr)), id_(std::move(o.id_)) {}
    Talking& operator=(Talking&&) = delete;
    ~Talking();

   private:
    friend class VoiceManager;
    Talking(VoiceManager* v, std::string id) : v_(v), id_(std::move(id)) {}
    VoiceManager* v_;
    std::string id_;
  };
  std::optional<Talking> startTalking(std::string_view id);

 private:
  std::mutex talkMu_;  // guards talking_ alone
  std::set<std::string, std::less<>> talking_;
};

// GET /api/rules/who: the named identities offered when building rules. Seam until speech is built:
// it answers 501.
void hRulesWho(Request& req, Response& res);

// Registers the voice routes (with the smart-home routes). Until the area is built they answer 501.
template <class Route>
void routesVoice(Route&& route) {
  const std::string na = "voice announcements are not available yet";
  route("GET /api/voice/clip/{file}", "", notBuilt(na));
  route("GET /api/voice", "admin", notBuilt(na));
  route("PUT /api/voice", "admin", notBuilt(na));
  route("POST /api/voice/download", "admin", notBuilt(na));
  route("POST /api/voice/test", "admin", notBuilt(na));
  route("GET /api/voice/preview", "admin", notBuilt(na));
  route("GET /api/rules/who", "admin", [](auto& r) { hRulesWho(r.req, r.res); });
  routesSmartHome(route);
}

}  // namespace wv
