// Reolink: the client of one camera's own HTTP API (JSON command lists posted to /api.cgi).
//
// A command list is posted to "<base>/api.cgi?cmd=<first command>&token=<token>"; the token comes from
// a Login command and is kept until a little before its lease ends. The base (scheme, host and port)
// is learned by the first login that works, trying plain HTTP before HTTPS, and tried first ever after.
// A camera that answers a command with "please log in" (rspCode -6) gets one fresh login and one
// repeat of the command, no more.
//
// Clients are shared: reolinkFor gives one client per camera, address and login for the life of the
// process, so every caller uses the same token and the same learned capabilities (whether GetEvents
// works).
//
// The token is a secret: it appears only in the query of the links this client posts to, which error
// texts never show, and in nothing this client logs (it logs nothing; callers decide).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/json.h"

namespace date {
class time_zone;
}

namespace wv {

struct Camera;

// The error part of a reply entry.
struct rlError {
  std::string Detail;
  int RspCode = 0;

  static constexpr auto jsonFields() {
    return json::fields(json::field("detail", &rlError::Detail), json::field("rspCode", &rlError::RspCode));
  }
};

// One entry of a reply list; Value is left as JSON for the caller to read.
struct rlResp {
  std::string Cmd;
  int Code = 0;  // 0: success
  json::Raw Value;
  std::optional<rlError> Error;

  static constexpr auto jsonFields() {
    return json::fields(json::field("cmd", &rlResp::Cmd), json::field("code", &rlResp::Code),
                        json::field("value", &rlResp::Value, json::omitEmpty),
                        json::field("error", &rlResp::Error, json::omitEmpty));
  }
};

// One command of a list: its name, its action (absent for Login and SetTime) and its param object.
struct rlCmd {
  std::string cmd;
  std::optional<int> action = 0;
  json::Raw param;  // an object's JSON text; empty is sent as {}
};

// The camera's detection state at one moment.
struct reolinkState {
  bool Motion = false;
  std::map<std::string, bool> AI;  // the camera's AI keys that are on ("people", "vehicle", ...)
  bool Visitor = false;            // the visitor button is pressed
};

// How long a token with this lease (seconds) is used: a minute less than the lease, and a lease of 0
// or less counts as an hour.
std::chrono::seconds reolinkTokenLife(long long leaseSeconds);

// The bases a login tries, in order: the one that answered last (when known), then http and https on
// the host, each with ":port" when the camera's HTTP port is set and is not 80.
std::vector<std::string> reolinkBases(std::string_view host, int httpPort, std::string_view known);

class Reolink {
 public:
  // A client for this camera record, kept as it is now. Most callers want reolinkFor instead.
  explicit Reolink(const Camera& cam);
  ~Reolink();
  Reolink(const Reolink&) = delete;
  Reolink& operator=(const Reolink&) = delete;

  // Sends the list (at least one command; the first names the address), logging in first when there
  // is no live token. Gives the replies, successful or not.
  Result<std::vector<rlResp>> Cmd(const Ctx& ctx, std::vector<rlCmd> cmds);

  // Motion, AI detections and the visitor button now. GetEvents while the camera understands it,
  // else GetMdState and GetAiState (which know no visitor button).
  Result<reolinkState> State(const Ctx& ctx);
  // The camera's device information (model, firmware, ...): its DevInfo object, key by key.
  Result<std::map<std::string, json::Raw>> Info(const Ctx& ctx);
  Status Siren(const Ctx& ctx, bool on);
  Status Spotlight(const Ctx& ctx, bool on);
  // op is the camera's own name: "Left", "Right", "Up", "Down", "ZoomInc", "ZoomDec", "Stop", or
  // "ToPos" to go to preset `id`.
  Status PTZ(const Ctx& ctx, std::string_view op, int speed, int id);
  // The enabled presets in the camera's order, each with its "id" and "name" as the camera gave them.
  Result<std::vector<std::map<std::string, json::Raw>>> Presets(const Ctx& ctx);
  // Sets the camera's clock to now in that zone (UTC when null), without daylight saving of its own.
  Status SetClock(const Ctx& ctx, const date::time_zone* zone);

  // 1: the camera understands GetEvents; -1: it does not; 0: not known yet.
  int hasEvents() const { return hasEvt.load(); }

  // The clock of the token's lease (steady time); tests drive it.
  const TimeSource* time = &systemTime();

 private:
  // Logs in unless a live token is held. fresh is set when a Login command succeeded.
  Status login(const Ctx& ctx, bool& fresh);
  Result<std::vector<rlResp>> post(const Ctx& ctx, const std::string& url, const std::string& body) const;
  int channel() const;

  const std::unique_ptr<const Camera> c;
  // Guards token, expires, base and loggingIn; never held while a request is in flight. One login at a
  // time: callers that need a token while one is under way wait for it (loginDone) until their own
  // context ends, then use its token or try themselves.
  std::mutex mu;
  std::condition_variable_any loginDone;
  bool loggingIn = false;
  std::string token;
  TimePoint expires{};
  std::string base;
  HttpClient client;
  std::atomic<int> hasEvt{0};
};

// The shared client for this camera, address and login (camera id, host, HTTP port, channel, user name
// and password); made on first use. A change of any of them gives another client.
std::shared_ptr<Reolink> reolinkFor(const Camera& cam);

// A command's reply as a plain error: the transport error, "no reply from camera", "camera said: ..."
// or "camera refused the command"; nothing for a first entry with code 0.
Status rlErr(const Result<std::vector<rlResp>>& replies);

// Whether a reply value is an object whose "alarm_state" is 1.
bool alarmOn(std::string_view value);

}  // namespace wv
