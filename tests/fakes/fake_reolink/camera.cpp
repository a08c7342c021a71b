/*
 * Imitates a camera's HTTP command API in memory, with a second set of routes through which a test
 * steers it and reads back what it received. The handlers made at the end all forward to one
 * FakeCamera, whose mutex lets one request at a time be answered. An API request is recorded
 * first, then may meet an armed failure, then has its token checked, and last has its commands run
 * in order. Control requests change the same fields, so their effect shows in later API answers.
 * Token expiry follows the camera's own clock, which a test can move without waiting.
 */
#include "camera.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "net/url.h"

namespace wv::fake {

using nlohmann::json;

namespace {

constexpr std::size_t kBodyLimit = 1 << 20;
constexpr std::size_t kKeptRequests = 10000;  // the oldest are dropped beyond this

// How the next API requests fail (POST /fail).
struct Failure {
  long long left = 0;  // requests still to fail; -1: every one
  std::string how;     // close, status, garbage, empty, error
  std::string cmd;     // only requests whose first command is this one; empty: any
  // Used, like rspCode, only when how is "error".
  std::string detail = "camera busy";
  int rspCode = -12;
};

long long unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

json errEntry(const std::string& cmd, const std::string& detail, int rspCode) {
  return {{"cmd", cmd}, {"code", 1}, {"error", {{"detail", detail}, {"rspCode", rspCode}}}};
}

json okEntry(const std::string& cmd, json value) { return {{"cmd", cmd}, {"code", 0}, {"value", std::move(value)}}; }

json alarm(int on) { return {{"alarm_state", on}, {"support", 1}}; }

// A missing key, a value that is not an integer, or a param that is not an object all read as 0,
// so a command without a channel is answered for channel 0.
int intParam(const json& param, const char* key) {
  auto it = param.find(key);
  return it != param.end() && it->is_number_integer() ? it->get<int>() : 0;
}

void writeJSON(Response& res, const json& v, int status = 200) {
  res.setStatus(status);
  res.headers().set("Content-Type", "application/json");
  res.write(v.dump());
  res.write("\n");
}

void writeText(Response& res, int status, std::string_view text) {
  res.setStatus(status);
  res.headers().set("Content-Type", "text/plain; charset=utf-8");
  res.write(text);
  res.write("\n");
}

// Any other spelling, or no parameter at all, is false, so a control route called without its flag
// switches the behaviour off.
bool flag(const Request& req, const char* key) {
  std::string v = req.queryValue(key);
  return v == "1" || v == "true" || v == "on";
}

}  // namespace

class FakeCamera {
 public:
  explicit FakeCamera(const CameraOptions& o) : opts(o) {
    ai = {{"people", 0}, {"vehicle", 0}, {"dog_cat", 0}};
    devInfo = {{"model", "RLC-811A"}, {"name", "Fake Reolink"}, {"firmVer", "v3.1.0.2368_23062508"},
               {"hardVer", "IPC_523SD10"}, {"serial", "00000000000001"}, {"type", "IPC"},
               {"channelNum", 1}, {"detail", "IPC_523SD108MP"}};
    presets = json::array({{{"channel", 0}, {"enable", 1}, {"id", 1}, {"name", "Gate"}},
                           {{"channel", 0}, {"enable", 0}, {"id", 2}, {"name", "pos2"}},
                           {{"channel", 0}, {"enable", 1}, {"id", 3}, {"name", "Drive"}}});
  }

  // The answer is a JSON array, normally with one entry per command in the order sent.
  void api(const std::string& scheme, Request& req, Response& res) {
    auto body = req.readBody(kBodyLimit);
    std::string text = body ? *body : std::string();
    std::string qcmd = req.queryValue("cmd");
    std::string token = req.queryValue("token");

    // With exceptions off, bad JSON yields a discarded value that is not an array, so it gets the
    // parse error entry further down.
    json cmds = json::parse(text, nullptr, false);
    // The body's first command takes precedence over the query: cmd=GetDevInfo with a body that
    // starts with Login counts as Login. The query decides only when the body names no command.
    std::string first = qcmd;
    if (cmds.is_array() && !cmds.empty() && cmds[0].is_object() && cmds[0].contains("cmd") && cmds[0]["cmd"].is_string())
      first = cmds[0]["cmd"].get<std::string>();

    // Locked only after the body has been read, so a slow sender does not hold up other requests.
    std::lock_guard lock(mu);
    // Recorded before the path check and the armed failure, so requests answered with 404 or made
    // to fail are also listed by /requests.
    record(scheme, req, text, qcmd, token);
    if (req.path() != "/api.cgi") return writeText(res, 404, "404 page not found");

    // Only matching requests use up the count: with n=2 and cmd=GetEvents, a Login in between
    // passes normally and leaves 2. A negative count is not decremented and lasts until the next
    // /fail.
    if (failure.left != 0 && (failure.cmd.empty() || failure.cmd == first)) {
      if (failure.left > 0) --failure.left;
      if (failure.how == "close") return res.abort();
      if (failure.how == "status") return writeText(res, 500, "Internal Server Error");
      if (failure.how == "garbage") return writeText(res, 200, "<html><body>busy</body></html>");
      if (failure.how == "empty") return writeJSON(res, json::array());
      if (failure.how == "error") {
        json out = json::array();
        // A batch of three commands gets three error entries, all under the first command's name;
        // a body that is no array still gets one.
        for (std::size_t i = 0; i < std::max<std::size_t>(1, cmds.is_array() ? cmds.size() : 0); ++i)
          out.push_back(errEntry(first, failure.detail, failure.rspCode));
        return writeJSON(res, out);
      }
    }

    if (!cmds.is_array() || cmds.empty()) return writeJSON(res, json::array({errEntry(qcmd, "parse error", -4)}));

    json out = json::array();
    // Login comes before the token check because it is what issues tokens. Only the first entry is
    // handled, so commands after it in the same batch get no answer.
    if (first == "Login") {
      out.push_back(login(cmds[0]));
      return writeJSON(res, out);
    }
    // The token is judged once for the whole batch, so a lease cannot run out between two of its
    // commands. While askLogin is set, even a fresh token is refused.
    bool valid = !askLogin && tokenValid(token);
    for (const json& c : cmds) {
      std::string name = c.is_object() && c.contains("cmd") && c["cmd"].is_string() ? c["cmd"].get<std::string>() : "";
      if (!valid) {
        out.push_back(errEntry(name, "please login first", -6));
        continue;
      }
      out.push_back(command(name, c.is_object() && c.contains("param") ? c["param"] : json::object()));
    }
    writeJSON(res, out);
  }

  // Answers plain HTTP that arrives where TLS is expected, and records it as "http" so that a test
  // can see the attempt.
  void plainOnTls(Request& req, Response& res) {
    auto body = req.readBody(kBodyLimit);
    std::lock_guard lock(mu);
    record("http", req, body ? *body : std::string(), req.queryValue("cmd"), req.queryValue("token"));
    writeText(res, 400, "Client sent an HTTP request to an HTTPS server.");
  }

  void control(Request& req, Response& res) {
    std::string path(req.path());
    const bool post = req.method() == "POST";
    std::lock_guard lock(mu);
    if (path == "/requests" && !post) {
      std::string lines;
      for (const json& r : requests) lines += r.dump() + "\n";
      res.headers().set("Content-Type", "application/x-ndjson");
      res.write(lines);
    } else if (path == "/clear" && post) {
      requests.clear();
      writeJSON(res, {{"ok", true}});
    } else if (path == "/state" && !post) {
      json tokenList = json::array();
      // An expired token stays listed until tokenValid() next looks it up or /expire clears the
      // map.
      for (const auto& [name, until] : tokens) tokenList.push_back({{"name", name}, {"expires", until}});
      writeJSON(res, {{"md", md},
                      {"ai", ai},
                      {"visitor", visitor},
                      {"pressPending", pressPending},
                      {"siren", siren},
                      {"light", light},
                      {"ptz", ptz},
                      {"legacy", opts.legacy},
                      {"lease", opts.lease},
                      {"refuseLogin", refuseLogin},
                      {"askLogin", askLogin},
                      {"clock", clock()},
                      {"timeZone", timeZone},
                      {"tokens", tokenList}});
    } else if (path == "/alarm" && post) {
      // A key other than md or visitor is a detection name, and a new one is added to what
      // GetAiState and GetEvents report. Thus md=1&people=0 turns motion on and people off. Only
      // "1" means on here, unlike flag().
      for (const auto& [key, value] : parseQuery(req.query())) {
        int on = value == "1" ? 1 : 0;
        if (key == "md") md = on;
        else if (key == "visitor") visitor = on;
        else ai[key] = on;
      }
      writeJSON(res, {{"ok", true}});
    } else if (path == "/press" && post) {
      pressPending = true;
      writeJSON(res, {{"ok", true}});
    } else if (path == "/clock" && !post) {
      writeJSON(res, {{"unix", clock()}, {"timeZone", timeZone}});
    } else if (path == "/clock" && post) {
      // Setting comes before advancing, so both may be given at once: at real time 1000, unix=5000
      // makes the offset 4000, and advance=60 then makes it 4060.
      if (std::string u = req.queryValue("unix"); !u.empty()) clockOffset = std::atoll(u.c_str()) - unixNow();
      if (std::string a = req.queryValue("advance"); !a.empty()) clockOffset += std::atoll(a.c_str());
      writeJSON(res, {{"unix", clock()}});
    } else if (path == "/fail" && post) {
      // Starts from the defaults, so nothing carries over from an earlier failure. Without n one
      // request fails; n=0 disarms.
      failure = Failure{};
      std::string n = req.queryValue("n");
      failure.left = n.empty() ? 1 : std::atoll(n.c_str());
      failure.how = req.queryValue("how").empty() ? "error" : req.queryValue("how");
      failure.cmd = req.queryValue("cmd");
      if (std::string d = req.queryValue("detail"); !d.empty()) failure.detail = d;
      if (std::string r = req.queryValue("rspCode"); !r.empty()) failure.rspCode = std::atoi(r.c_str());
      writeJSON(res, {{"ok", true}});
    } else if (path == "/login" && post) {
      refuseLogin = flag(req, "refuse");
      writeJSON(res, {{"ok", true}});
    } else if (path == "/ask-login" && post) {
      // Unlike refuseLogin, this lets Login succeed and hand out a token, but every later command
      // is still told to log in.
      askLogin = flag(req, "on");
      writeJSON(res, {{"ok", true}});
    } else if (path == "/expire" && post) {
      tokens.clear();
      writeJSON(res, {{"ok", true}});
    } else if (path == "/lease" && post) {
      // Applies to later logins only; tokens already issued keep the expiry stored with them.
      opts.lease = std::atoll(req.queryValue("seconds").c_str());
      writeJSON(res, {{"ok", true}});
    } else if (path == "/legacy" && post) {
      opts.legacy = flag(req, "on");
      writeJSON(res, {{"ok", true}});
    } else if (path == "/devinfo" && post) {
      for (const auto& [key, value] : parseQuery(req.query())) devInfo[key] = value;
      writeJSON(res, {{"ok", true}});
    } else if (path == "/presets" && post) {
      // The new list replaces the old one whole and its entries are not checked. A body that is
      // not a JSON array leaves the old presets in place.
      auto body = req.readBody(kBodyLimit);
      json list = json::parse(body ? *body : std::string(), nullptr, false);
      if (!list.is_array()) return writeText(res, 400, "a JSON list of presets");
      presets = std::move(list);
      writeJSON(res, {{"ok", true}});
    } else {
      writeText(res, 404, "404 page not found");
    }
  }

 private:
  // An offset rather than a fixed time, so the clock keeps running after it is set.
  long long clock() const { return unixNow() + clockOffset; }

  // Must be called with mu held, as must the other private methods that touch the state.
  void record(const std::string& scheme, const Request& req, const std::string& body, const std::string& cmd,
              const std::string& token) {
    if (requests.size() >= kKeptRequests) requests.pop_front();
    requests.push_back({{"scheme", scheme},
                        {"method", req.method()},
                        {"target", req.target()},
                        {"cmd", cmd},
                        {"token", token},
                        {"body", body}});
  }

  bool tokenValid(const std::string& token) {
    auto it = tokens.find(token);
    if (it == tokens.end()) return false;
    // The expiry second itself is already too late: a token issued at 1000 for 60 seconds works
    // through 1059 and fails at 1060. It is then erased, so turning the clock back does not revive
    // it.
    if (clock() < it->second) return true;
    tokens.erase(it);
    return false;
  }

  json login(const json& c) {
    json user = c.contains("param") && c["param"].is_object() && c["param"].contains("User") ? c["param"]["User"] : json();
    // Missing or non-text fields read as empty and go through the same comparison as any other
    // value.
    auto str = [&](const char* key) {
      return user.is_object() && user.contains(key) && user[key].is_string() ? user[key].get<std::string>() : "";
    };
    if (refuseLogin || str("userName") != opts.user || str("password") != opts.password)
      return errEntry("Login", "login failed", -7);
    std::string name = randID(8);
    // With a lease of zero or less the token lasts an hour, while the answer still reports the
    // configured lease.
    tokens[name] = clock() + (opts.lease > 0 ? opts.lease : 3600);
    return okEntry("Login", {{"Token", {{"leaseTime", opts.lease}, {"name", name}}}});
  }

  json aiState(int channel) const {
    json v = {{"channel", channel}};
    for (const auto& [key, on] : ai) v[key] = alarm(on);
    return v;
  }

  json command(const std::string& name, const json& param) {
    const int channel = intParam(param, "channel");
    const json done = {{"rspCode", 200}};
    if (name == "GetEvents") {
      // Returns before the press is consumed, so a press made in legacy mode is still pending once
      // legacy is switched off.
      if (opts.legacy) return errEntry(name, "not support", -9);
      json aiv = aiState(channel);
      // GetEvents carries the channel beside the ai object, so the copy that aiState() puts inside
      // is removed.
      aiv.erase("channel");
      int pressed = visitor || pressPending ? 1 : 0;
      pressPending = false;  // a press is reported by one read
      return okEntry(name, {{"channel", channel}, {"ai", aiv}, {"md", alarm(md)}, {"visitor", alarm(pressed)}});
    }
    if (name == "GetMdState") return okEntry(name, {{"state", md}});
    if (name == "GetAiState") return okEntry(name, aiState(channel));
    if (name == "GetDevInfo") return okEntry(name, {{"DevInfo", devInfo}});
    if (name == "GetPtzPreset") return okEntry(name, {{"PtzPreset", presets}});
    if (name == "AudioAlarmPlay") {
      siren = intParam(param, "manual_switch") == 1;
      return okEntry(name, done);
    }
    if (name == "SetWhiteLed") {
      light = param.contains("WhiteLed") && intParam(param["WhiteLed"], "state") == 1;
      return okEntry(name, done);
    }
    if (name == "PtzCtrl") {
      // Kept exactly as sent, so /state shows the last movement command in full.
      ptz = param;
      return okEntry(name, done);
    }
    if (name == "SetTime") {
      const json t = param.contains("Time") ? param["Time"] : json::object();
      std::tm tm{};
      // std::tm counts years from 1900 and months from 0. As an example of the whole conversion,
      // 12:00:00 with timeZone -3600 is one hour east of UTC, so the clock is set to 11:00:00 UTC.
      tm.tm_year = intParam(t, "year") - 1900;
      tm.tm_mon = intParam(t, "mon") - 1;
      tm.tm_mday = intParam(t, "day");
      tm.tm_hour = intParam(t, "hour");
      tm.tm_min = intParam(t, "min");
      tm.tm_sec = intParam(t, "sec");
      timeZone = intParam(t, "timeZone");
      // The fields are the wall clock of a zone timeZone seconds west of UTC.
      clockOffset = static_cast<long long>(timegm(&tm)) + timeZone - unixNow();
      return okEntry(name, done);
    }
    return errEntry(name, "not support", -9);
  }

  std::mutex mu;
  // A copy of the caller's options; /lease and /legacy change it while the camera runs.
  CameraOptions opts;
  bool refuseLogin = false;
  bool askLogin = false;
  std::map<std::string, long long> tokens;  // name -> expiry on the camera's clock
  long long clockOffset = 0;                // the camera's clock minus the real one, in seconds
  int timeZone = 0;
  int md = 0;
  int visitor = 0;
  bool pressPending = false;
  std::map<std::string, int> ai;
  bool siren = false;
  bool light = false;
  json ptz;
  json devInfo;
  json presets;
  Failure failure;
  std::deque<json> requests;
};

// The caller owns the returned camera.
FakeCamera* newCamera(const CameraOptions& opts) { return new FakeCamera(opts); }

// The handler keeps a reference, so the camera must outlive it, as with the two handlers below.
// The scheme only labels the recorded requests.
Handler apiHandler(FakeCamera& cam, std::string scheme) {
  return [&cam, scheme = std::move(scheme)](Request& req, Response& res) { cam.api(scheme, req, res); };
}

Handler plainOnTlsHandler(FakeCamera& cam) {
  return [&cam](Request& req, Response& res) { cam.plainOnTls(req, res); };
}

Handler controlHandler(FakeCamera& cam) {
  return [&cam](Request& req, Response& res) { cam.control(req, res); };
}

}  // namespace wv::fake
