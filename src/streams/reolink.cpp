/*
 * Turns operations on a camera, such as reading detections, moving it or setting its clock, into
 * JSON command lists, posts them and reads the answers back. The public operations build their
 * parameters and go through Cmd, which gets a token from login, adds it to the link and hands the
 * body to post. Token, expiry and learned base are shared by the callers of one client and change
 * only under the mutex, which is released before a request goes out. A separate atomic remembers
 * whether GetEvents works, and State picks its commands by it. Operations that only need success
 * or failure pass their replies through rlErr.
 */
#include "streams/reolink.h"

#include <date/tz.h>

#include <cstdint>
#include <map>
#include <tuple>
#include <utility>

#include "core/camera.h"
#include "net/url.h"

namespace wv {
namespace {

// Bounds one HTTP request, not a whole operation: a single Cmd may try two bases for a login, send
// the command, then log in again and repeat it.
constexpr std::chrono::seconds kRequestLimit{8};
constexpr std::size_t kReplyLimit = 1 << 20;
constexpr std::string_view kHidden = "xxxxx";

// ---- What the camera is sent --------------------------------------------------------------------

struct LoginUser {
  std::string Version = "0";
  std::string userName;
  std::string password;
  static constexpr auto jsonFields() {
    return json::fields(json::field("Version", &LoginUser::Version), json::field("userName", &LoginUser::userName),
                        json::field("password", &LoginUser::password));
  }
};

struct LoginParam {
  LoginUser User;
  static constexpr auto jsonFields() { return json::fields(json::field("User", &LoginParam::User)); }
};

struct LoginCmd {
  std::string cmd = "Login";
  LoginParam param;
  static constexpr auto jsonFields() {
    return json::fields(json::field("cmd", &LoginCmd::cmd), json::field("param", &LoginCmd::param));
  }
};

// The wire form of an rlCmd. param holds finished JSON text that goes into the list as it is, so
// it must already be a valid object.
struct CmdOut {
  std::string cmd;
  std::optional<int> action;
  json::Raw param;
  static constexpr auto jsonFields() {
    return json::fields(json::field("cmd", &CmdOut::cmd), json::field("action", &CmdOut::action, json::omitEmpty),
                        json::field("param", &CmdOut::param));
  }
};

struct ChannelParam {
  int channel = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("channel", &ChannelParam::channel)); }
};

struct SirenParam {
  std::string alarm_mode = "manul";  // sic: the camera's own spelling
  int manual_switch = 0;
  int channel = 0;
  static constexpr auto jsonFields() {
    return json::fields(json::field("alarm_mode", &SirenParam::alarm_mode),
                        json::field("manual_switch", &SirenParam::manual_switch),
                        json::field("channel", &SirenParam::channel));
  }
};

struct WhiteLed {
  int channel = 0;
  int state = 0;
  int mode = 0;
  static constexpr auto jsonFields() {
    return json::fields(json::field("channel", &WhiteLed::channel), json::field("state", &WhiteLed::state),
                        json::field("mode", &WhiteLed::mode));
  }
};

struct WhiteLedParam {
  WhiteLed led;
  static constexpr auto jsonFields() { return json::fields(json::field("WhiteLed", &WhiteLedParam::led)); }
};

struct PtzParam {
  int channel = 0;
  std::string op;
  int speed = 0;
  std::optional<int> id;  // ToPos only
  static constexpr auto jsonFields() {
    return json::fields(json::field("channel", &PtzParam::channel), json::field("op", &PtzParam::op),
                        json::field("speed", &PtzParam::speed), json::field("id", &PtzParam::id, json::omitEmpty));
  }
};

struct DstParam {
  int enable = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("enable", &DstParam::enable)); }
};

struct TimeParam {
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  long long timeZone = 0;  // seconds west of UTC
  static constexpr auto jsonFields() {
    return json::fields(json::field("year", &TimeParam::year), json::field("mon", &TimeParam::mon),
                        json::field("day", &TimeParam::day),   json::field("hour", &TimeParam::hour),
                        json::field("min", &TimeParam::min),   json::field("sec", &TimeParam::sec),
                        json::field("timeZone", &TimeParam::timeZone));
  }
};

struct SetTimeParam {
  DstParam Dst;
  TimeParam Time;
  static constexpr auto jsonFields() {
    return json::fields(json::field("Dst", &SetTimeParam::Dst), json::field("Time", &SetTimeParam::Time));
  }
};

// ---- What the camera answers --------------------------------------------------------------------

struct LoginToken {
  std::string name;
  // Stays 0 when the camera names no lease, and reolinkTokenLife then counts it as an hour.
  long long leaseTime = 0;
  static constexpr auto jsonFields() {
    return json::fields(json::field("name", &LoginToken::name), json::field("leaseTime", &LoginToken::leaseTime));
  }
};

struct LoginValue {
  LoginToken Token;
  static constexpr auto jsonFields() { return json::fields(json::field("Token", &LoginValue::Token)); }
};

// The parts stay raw so that each can be judged alone by alarmOn. A camera without a visitor
// button may leave that part out; its text is then empty and reads as off.
struct EventsValue {
  std::map<std::string, json::Raw> ai;
  json::Raw md;
  json::Raw visitor;
  static constexpr auto jsonFields() {
    return json::fields(json::field("ai", &EventsValue::ai), json::field("md", &EventsValue::md),
                        json::field("visitor", &EventsValue::visitor));
  }
};

struct AlarmValue {
  long long alarm_state = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("alarm_state", &AlarmValue::alarm_state)); }
};

struct MdStateValue {
  long long state = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("state", &MdStateValue::state)); }
};

struct DevInfoValue {
  std::map<std::string, json::Raw> DevInfo;
  static constexpr auto jsonFields() { return json::fields(json::field("DevInfo", &DevInfoValue::DevInfo)); }
};

struct PresetsValue {
  std::vector<std::map<std::string, json::Raw>> PtzPreset;
  static constexpr auto jsonFields() { return json::fields(json::field("PtzPreset", &PresetsValue::PtzPreset)); }
};

template <class T>
std::string param(const T& v) {
  return json::encode(v);
}

std::string channelParam(int ch) { return param(ChannelParam{ch}); }

// The JSON value is the number 1 (1, 1.0 and 1e0 alike).
bool isNumberOne(std::string_view text) {
  // Checks the kind before the value, so the string "1" and the literal true do not count. Text
  // that does not parse gives false.
  json::Document doc;
  double d = 0;
  return doc.parse(text) && doc.root().kind() == json::Node::Kind::number && doc.root().toDouble(d) && d == 1;
}

// text with every occurrence of secret replaced.
std::string hide(std::string text, std::string_view secret) {
  // An empty secret would be found at every position, and the loop below would go on inserting the
  // mark without end.
  if (secret.empty()) return text;
  // Each search resumes behind the mark just written, so a secret that happens to occur inside the
  // mark cannot keep the loop running.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kHidden.size()))
    text.replace(at, secret.size(), kHidden);
  return text;
}

// A command list as the camera reads it.
std::string encodeCmds(const std::vector<rlCmd>& cmds) {
  std::vector<CmdOut> out;
  out.reserve(cmds.size());
  // Empty raw text would leave a hole in the JSON, so a command without parameters gets an empty
  // object.
  for (const rlCmd& c : cmds) out.push_back(CmdOut{c.cmd, c.action, c.param.text.empty() ? json::Raw{"{}"} : c.param});
  return json::encode(out);
}

}  // namespace

std::chrono::seconds reolinkTokenLife(long long leaseSeconds) {
  // A lease of 0 becomes 3600 and yields 3540 seconds of use. The minute taken off below makes the
  // client renew before the camera drops the token.
  if (leaseSeconds <= 0) leaseSeconds = 3600;
  return std::chrono::seconds(leaseSeconds) - std::chrono::seconds(60);
}

std::vector<std::string> reolinkBases(std::string_view host, int httpPort, std::string_view known) {
  std::string hostPort = bracketHost(host);
  if (httpPort > 0 && httpPort != 80) hostPort += ":" + std::to_string(httpPort);
  std::vector<std::string> out;
  if (!known.empty()) out.emplace_back(known);
  for (std::string_view scheme : {"http://", "https://"}) {
    std::string b = std::string(scheme) + hostPort;
    if (b != known) out.push_back(std::move(b));  // the known base is not tried twice
  }
  return out;
}

// alarm_state starts at 0, so a value without that field, or one that cannot be decoded, counts as
// off rather than as an error.
bool alarmOn(std::string_view value) {
  AlarmValue a;
  return json::decode(value, a) && a.alarm_state == 1;
}

// Only the first entry is judged, which suits lists of one command. A later entry's failure goes
// unnoticed here, so callers with longer lists must check the entries themselves, as State does.
Status rlErr(const Result<std::vector<rlResp>>& replies) {
  if (!replies) return fail(replies.error());
  if (replies->empty()) return fail("no reply from camera");
  const rlResp& first = replies->front();
  if (first.Code == 0) return {};
  if (first.Error) return fail("camera said: {}", first.Error->Detail);
  return fail("camera refused the command");
}

Reolink::Reolink(const Camera& cam) : c(std::make_unique<const Camera>(cam)) {
  client.timeout = kRequestLimit;
  client.maxBody = kReplyLimit;  // only the first MiB of an answer is read
  client.truncateBody = true;
  client.insecureHost = cam.Host;  // cameras serve self-signed certificates; no other host is spared
}

// Defined here because the header only declares Camera, and the unique_ptr needs the complete type
// to delete it.
Reolink::~Reolink() = default;

// The record counts channels from 1 and the camera from 0: 3 becomes 2, while 1, 0 and negative
// values all become 0.
int Reolink::channel() const { return c->Channel > 0 ? c->Channel - 1 : 0; }

// Fails when the request fails or the body is not a reply list. Error codes inside the entries are
// left to the caller, since login and Cmd treat them differently.
Result<std::vector<rlResp>> Reolink::post(const Ctx& ctx, const std::string& url, const std::string& body) const {
  auto res = client.Post(ctx, url, "application/json", body);
  if (!res) return fail(res.error());
  std::vector<rlResp> out;
  if (!json::decodeFirst(res->body, out)) return fail("unexpected reply from camera");
  return out;
}

// Works in three steps: claim the login under the lock, talk to the camera without it, then
// publish the outcome under it again. fresh is left untouched when a live token is found, so the
// caller must set it to false beforehand.
Status Reolink::login(const Ctx& ctx, bool& fresh) {
  std::string known;
  {
    std::unique_lock lock(mu);
    // A woken waiter starts over: it returns at once if the other login left a live token, and
    // otherwise takes its own turn.
    for (;;) {
      if (!token.empty() && time->steady() < expires) return {};
      if (!loggingIn) break;
      // Concurrent logins of one camera take turns: the camera may end a session for each new one.
      if (!ctx.waitUntil(loginDone, lock, [&] { return !loggingIn; })) return fail(*ctx.err());
    }
    // Claimed before the lock is released, so a second caller waits instead of logging in as well.
    // It must be reset on every outcome, or later callers without a token would wait until their
    // contexts end.
    loggingIn = true;
    token.clear();
    known = base;
  }
  // Results are gathered in locals because the shared fields may not be written while the mutex is
  // free.
  std::string gotToken, gotBase;
  TimePoint gotExpires{};
  // The attempt sits in a lambda so that its early returns still pass through the block that
  // resets loggingIn and wakes the waiters.
  auto result = [&]() -> Status {
    LoginCmd cmd;
    cmd.param.User.userName = c->Username;
    cmd.param.User.password = c->Password;
    const std::string body = json::encode(std::vector<LoginCmd>{cmd});

    std::optional<Error> last;
    for (const std::string& candidate : reolinkBases(c->Host, c->HTTPPort, known)) {
      // Without this check a caller whose context has ended would still go on to the next base.
      if (auto e = ctx.err()) return fail(*e);
      auto r = post(ctx, candidate + "/api.cgi?cmd=Login", body);
      if (!r) {  // not this scheme or port: the next one may answer
        last = r.error();
        continue;
      }
      // Once a base gives a readable reply list, the search ends, even with a refusal: wrong
      // credentials are not sent again over the other scheme. Only a failed request or an
      // unreadable reply moves on to the next base.
      if (!r->empty() && r->front().Code == 0) {
        LoginValue v;
        (void)json::decode(r->front().Value.text, v);  // what did decode is used
        gotToken = std::move(v.Token.name);
        gotBase = candidate;
        // Counted on the steady clock, so setting the system time neither prolongs nor cuts short
        // the token.
        gotExpires = time->steady() + reolinkTokenLife(v.Token.leaseTime);
        return {};
      }
      if (!r->empty() && r->front().Error) return fail("camera login refused: {}", r->front().Error->Detail);
      return fail("camera login refused");
    }
    return fail(last.value_or(Error("camera login refused")));
  }();
  {
    std::lock_guard lock(mu);
    loggingIn = false;
    // After a failure base keeps its old value, so the next attempt still begins with the address
    // that last worked.
    if (result) {
      token = std::move(gotToken);
      base = std::move(gotBase);
      expires = gotExpires;
      fresh = true;
    }
  }
  // Wakes all waiters, not just one: after a success they can all use the new token, and after a
  // failure one of them becomes the next to log in.
  loginDone.notify_all();
  return result;
}

Result<std::vector<rlResp>> Reolink::Cmd(const Ctx& ctx, std::vector<rlCmd> cmds) {
  if (cmds.empty()) return fail("no command to send");
  const std::string body = encodeCmds(cmds);
  // The link names just the first command, while the body carries the whole list.
  const std::string cmdQuery = escapeQuery(cmds.front().cmd);
  // Runs at most twice. A stored token that the camera rejects is cleared and the second pass logs
  // in; a further rejection ends in an error. If the first pass had already logged in afresh, its
  // rejection is final.
  for (bool repeat = false;; repeat = true) {
    bool fresh = false;
    if (auto st = login(ctx, fresh); !st) return fail(st.error());
    std::string tok, url;
    {
      std::lock_guard lock(mu);
      // Keeps the token this request used, both for hiding it in error texts and for telling later
      // whether the shared one has changed meanwhile.
      tok = token;
      url = base + "/api.cgi?cmd=" + cmdQuery + "&token=" + escapeQuery(token);
    }
    auto r = post(ctx, url, body);
    // The link contains the token and a transport error may quote the link, so the text is masked
    // while the error code is kept.
    if (!r) return fail(Error(hide(r.error().message(), tok), r.error().code()));
    for (rlResp& e : *r)
      if (e.Error) e.Error->Detail = hide(std::move(e.Error->Detail), tok);
    // An empty list is passed on as a result, and rlErr later reports it as no reply. The code
    // below needs a first entry.
    if (r->empty()) return r;

    // The first entry alone decides whether a login is needed, by code -6 or by the word "login"
    // in its detail. Other errors go back to the caller as ordinary replies.
    const std::optional<rlError>& err = r->front().Error;
    if (!err || (err->RspCode != -6 && err->Detail.find("login") == std::string::npos)) return r;
    {
      std::lock_guard lock(mu);
      // Clearing unconditionally would throw away a token another caller has just obtained and
      // force one more login.
      if (token == tok) token.clear();  // unless another caller has logged in since
    }
    // One fresh login and one repeat at most: a camera that keeps asking gets no loop of logins.
    if (fresh || repeat) return fail("camera login refused");
  }
}

Result<reolinkState> Reolink::State(const Ctx& ctx) {
  reolinkState st;
  const std::string ch = channelParam(channel());
  // Both 0 (unknown) and 1 (works) try GetEvents; only -1 goes straight to the older commands.
  if (hasEvt.load() >= 0) {
    auto r = Cmd(ctx, {rlCmd{"GetEvents", 0, json::Raw{ch}}});
    // A failed request or login says nothing about whether GetEvents is understood, so hasEvt
    // stays as it is.
    if (!r) return fail(r.error());
    if (!r->empty() && r->front().Code == 0) {
      hasEvt.store(1);
      EventsValue v;
      (void)json::decode(r->front().Value.text, v);  // what did decode is used
      st.Motion = alarmOn(v.md.text);
      st.Visitor = alarmOn(v.visitor.text);
      for (const auto& [key, val] : v.ai)
        if (alarmOn(val.text)) st.AI[key] = true;
      return st;
    }
    // A camera that has answered GetEvents before keeps it: this one answer was a failure.
    if (hasEvt.load() == 1) return fail(rlErr(r).error());
    // Reached when a camera not yet known to support GetEvents refuses it or replies with an empty
    // list. Later calls on this client then skip the command.
    hasEvt.store(-1);
  }

  // Older cameras: motion and AI state apart, and no visitor button.
  auto r = Cmd(ctx, {rlCmd{"GetMdState", 0, json::Raw{ch}}, rlCmd{"GetAiState", 0, json::Raw{ch}}});
  if (!r) return fail(r.error());
  bool answered = false;
  // Entries are matched by command name, not by position, and a refused one is skipped, so a
  // camera without AI detection still reports motion.
  for (const rlResp& e : *r) {
    if (e.Code != 0) continue;
    answered = true;
    if (e.Cmd == "GetAiState") {
      std::map<std::string, json::Raw> ai;
      if (!json::decode(e.Value.text, ai)) continue;
      for (const auto& [key, val] : ai)
        if (key != "channel" && alarmOn(val.text)) st.AI[key] = true;
    } else if (e.Cmd == "GetMdState") {
      MdStateValue md;
      if (json::decode(e.Value.text, md)) st.Motion = md.state == 1;
    }
  }
  // With nothing answered, the list is empty or its first entry has a nonzero code, so rlErr is
  // certain to hold an error to read here.
  if (!answered) return fail(rlErr(r).error());  // a camera that refused both is failing, not calm
  return st;
}

Result<std::map<std::string, json::Raw>> Reolink::Info(const Ctx& ctx) {
  auto r = Cmd(ctx, {rlCmd{"GetDevInfo", 0, json::Raw{"{}"}}});
  if (!r) return fail(r.error());
  if (r->empty() || r->front().Code != 0) return fail("camera did not return device info");
  DevInfoValue v;
  (void)json::decode(r->front().Value.text, v);
  return std::move(v.DevInfo);
}

Status Reolink::Siren(const Ctx& ctx, bool on) {
  SirenParam p;
  p.manual_switch = on ? 1 : 0;
  p.channel = channel();
  return rlErr(Cmd(ctx, {rlCmd{"AudioAlarmPlay", 0, json::Raw{param(p)}}}));
}

Status Reolink::Spotlight(const Ctx& ctx, bool on) {
  WhiteLedParam p;
  p.led.channel = channel();
  p.led.state = on ? 1 : 0;
  return rlErr(Cmd(ctx, {rlCmd{"SetWhiteLed", 0, json::Raw{param(p)}}}));
}

Status Reolink::PTZ(const Ctx& ctx, std::string_view op, int speed, int id) {
  PtzParam p;
  p.channel = channel();
  p.op = std::string(op);
  p.speed = speed;
  // For other movements id stays unset and is left out of the JSON, whatever the caller passed.
  if (op == "ToPos") p.id = id;
  return rlErr(Cmd(ctx, {rlCmd{"PtzCtrl", 0, json::Raw{param(p)}}}));
}

Result<std::vector<std::map<std::string, json::Raw>>> Reolink::Presets(const Ctx& ctx) {
  auto r = Cmd(ctx, {rlCmd{"GetPtzPreset", 0, json::Raw{channelParam(channel())}}});
  // Success here also proves the list is not empty, which the front() call below relies on.
  if (auto st = rlErr(r); !st) return fail(st.error());
  PresetsValue v;
  (void)json::decode(r->front().Value.text, v);
  std::vector<std::map<std::string, json::Raw>> out;
  for (auto& p : v.PtzPreset) {
    auto enable = p.find("enable");
    if (enable == p.end() || !isNumberOne(enable->second.text)) continue;
    // Copies only the two keys callers need. A preset lacking one of them gets an empty raw value,
    // because operator[] creates the missing entry.
    out.push_back({{"id", p["id"]}, {"name", p["name"]}});
  }
  return out;
}

Status Reolink::SetClock(const Ctx& ctx, const date::time_zone* zone) {
  using namespace std::chrono;
  const date::sys_seconds utc = floor<seconds>(system_clock::now());
  // The offset in force at this moment, daylight saving included. That is why Dst.enable stays 0:
  // the hour is already in the time sent.
  const seconds offset = zone ? zone->get_info(utc).offset : seconds{0};
  // With an offset of 7200 seconds, 12:00:00 UTC becomes 14:00:00 local, and timeZone is sent as
  // -7200. Near midnight the date can shift too, so the day is taken from the local time.
  const date::local_seconds local{utc.time_since_epoch() + offset};
  const auto day = floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss tod{local - day};

  SetTimeParam p;
  p.Time.year = static_cast<int>(ymd.year());
  p.Time.mon = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.Time.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  p.Time.hour = static_cast<int>(tod.hours().count());
  p.Time.min = static_cast<int>(tod.minutes().count());
  p.Time.sec = static_cast<int>(tod.seconds().count());
  p.Time.timeZone = -offset.count();  // the camera counts west of UTC as positive
  return rlErr(Cmd(ctx, {rlCmd{"SetTime", std::nullopt, json::Raw{param(p)}}}));
}

std::shared_ptr<Reolink> reolinkFor(const Camera& cam) {
  // Everything the client takes from the record is in the key: a camera whose port or channel was
  // mended gets a client that uses the new one, not the one made for the old.
  using Key = std::tuple<std::string, std::string, int, int, std::string, std::string>;
  static std::mutex mu;
  static std::map<Key, std::shared_ptr<Reolink>> clients;  // never pruned: one per camera, address and login
  Key key{cam.ID, cam.Host, cam.HTTPPort, cam.Channel, cam.Username, cam.Password};
  // Held across lookup and creation, so two first callers for one camera cannot end up with
  // separate clients and tokens. The constructor sends no request, which keeps the wait short.
  std::lock_guard lock(mu);
  // A new key gets an empty pointer here, which the next line fills. The map keeps its own
  // reference, so the client and its token outlive the callers.
  auto& slot = clients[std::move(key)];
  if (!slot) slot = std::make_shared<Reolink>(cam);
  return slot;
}

}  // namespace wv
