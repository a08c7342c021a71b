// fake-push: a stand-in browser push service for tests. It hands out subscriptions (a key pair and an
// auth secret of its own per subscription), takes pushes over HTTPS, checks each as a push service
// would (method, headers, the VAPID token's signature, audience, expiry and subject) and decrypts it.
// Everything binds 127.0.0.1 only. See README.md.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "../fake_main.h"
#include "../fake_reolink/tls.h"
#include "base/base64.h"
#include "net/http.h"
#include "net/url.h"
#include "receiver_crypto.h"

using namespace wv;
using namespace wv::fake;
using json = nlohmann::json;

namespace {

// Runs two listeners over one shared Service: pushes over TLS go to push(), and control requests
// over plain HTTP go to control(). Both hold the same mutex for the whole request. A test
// subscribes first, which creates the keys that push() needs, then sends to the returned endpoint
// and reads the records back. check() stops at the first broken rule and leaves the reason in the
// record, from which push() picks the status.
[[noreturn]] void usage() { die("usage: fake-push -ca FILE [-https PORT] [-control PORT]"); }

struct Sub {
  fakepush::UaKeys keys;
  // Used only for pushes that pass check(); a failed one gets 400 whatever is set here.
  int answer = 201;
};

struct Service {
  std::mutex mu;
  std::map<std::string, Sub> subs;  // by id
  std::vector<json> got;            // every push, in order
  int httpsPort = 0;
  int next = 0;

  // Builds both the endpoints handed out and the audience check() expects, so the two must agree
  // to the character, port included.
  std::string origin() const { return fmt::format("https://127.0.0.1:{}", httpsPort); }

  // Checks one push as a real service would; gives the record kept for the test.
  json check(Request& req, const Sub* sub) {
    // Filled before the first check, so a rejected push still shows what it sent.
    json rec = {{"ttl", std::string(req.header("TTL"))},
                {"urgency", std::string(req.header("Urgency"))},
                {"encoding", std::string(req.header("Content-Encoding"))},
                {"method", req.method()}};
    // The "error" key is what push() looks for when it chooses 400.
    auto bad = [&](std::string why) {
      rec["error"] = std::move(why);
      return rec;
    };
    if (req.method() != "POST") return bad("method is not POST");
    if (req.header("Content-Encoding") != "aes128gcm") return bad("Content-Encoding is not aes128gcm");
    if (req.header("TTL").empty()) return bad("no TTL");
    std::string_view auth = req.header("Authorization");
    // "vapid t=<jwt>, k=<key>"
    if (!auth.starts_with("vapid ")) return bad("Authorization is not vapid");
    std::string t, k;
    // For "t=A, k=B" the first pass takes "t=A" and leaves " k=B", whose space the next pass
    // strips. Either order works, and a missing part stays empty.
    for (std::string_view rest = auth.substr(6); !rest.empty();) {
      std::size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      if (part.starts_with("t=")) t = part.substr(2);
      if (part.starts_with("k=")) k = part.substr(2);
      // npos + 1 wraps to 0, so without this test the last part would be read again forever.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    rec["k"] = k;
    std::string claims = fakepush::verifyJwt(t, k);
    // A leading '!' marks a failure, with the reason after it.
    if (claims.starts_with('!')) return bad("jwt: " + claims.substr(1));
    // With exceptions off, bad JSON gives a discarded value, which the object test below catches.
    json c = json::parse(claims, nullptr, false);
    if (!c.is_object()) return bad("jwt claims are not an object");
    rec["claims"] = c;
    const int64_t now = std::time(nullptr);
    if (c.value("aud", "") != origin()) return bad("jwt aud is not " + origin());
    // With now at 1000, exp passes from 1001 to 87400. The type is tested before get() reads the
    // number.
    if (!c.contains("exp") || !c["exp"].is_number_integer() || c["exp"].get<int64_t>() <= now ||
        c["exp"].get<int64_t>() > now + 24 * 3600)
      return bad("jwt exp is not within 24 hours");
    const std::string subj = c.value("sub", "");
    if (!subj.starts_with("mailto:") && !subj.starts_with("https://")) return bad("jwt sub is not mailto: or https:");
    // Without a subscription there are no keys to decrypt with; push() answers 404.
    if (!sub) return rec;
    std::string body;
    // A failed read leaves body empty, and decrypt() is given that.
    if (auto b = req.readBody(1 << 20)) body = *b;
    std::string plain = fakepush::decrypt(body, sub->keys);
    if (plain.starts_with('!')) return bad("decrypt: " + plain.substr(1));
    rec["payload"] = plain;
    return rec;
  }

  void push(Request& req, Response& res) {
    // Held through check(), so sub stays valid and records keep the order in which pushes were
    // handled.
    std::lock_guard lock(mu);
    std::string path(req.path());
    std::string id = path.starts_with("/push/") ? path.substr(6) : std::string();
    auto it = subs.find(id);
    const Sub* sub = it == subs.end() ? nullptr : &it->second;
    json rec = check(req, sub);
    rec["id"] = id;
    // An unknown id wins over a failed check, and a failed check over the answer the test set.
    int status = !sub ? 404 : rec.contains("error") ? 400 : sub->answer;
    rec["status"] = status;
    // Stored before the reply is written, so a sender that has its answer finds the push in
    // /received.
    got.push_back(rec);
    res.setStatus(status);
    res.write(status >= 300 ? rec.value("error", "no") : "");
  }

  void control(Request& req, Response& res) {
    std::lock_guard lock(mu);
    std::string path(req.path());
    const bool post = req.method() == "POST";
    res.headers().set("Content-Type", "application/json");
    if (path == "/subscribe" && post) {
      std::string id = std::to_string(++next);
      Sub& s = subs[id];
      s.keys = fakepush::newUaKeys();
      res.write(json{{"id", id},
                     {"endpoint", origin() + "/push/" + id},
                     {"keys", {{"p256dh", base64Encode(s.keys.pub, Base64::rawURL)},
                               {"auth", base64Encode(s.keys.auth, Base64::rawURL)}}}}
                    .dump());
    } else if (path == "/answer" && post) {
      auto it = subs.find(req.queryValue("id"));
      if (it == subs.end()) {
        res.setStatus(404);
        res.write("{}");
        return;
      }
      it->second.answer = std::atoi(req.queryValue("status").c_str());
      res.write("{}");
    } else if (path == "/received" && !post) {
      // Reading does not empty the list.
      res.write(json(got).dump());
    } else {
      res.setStatus(404);
      res.write("{}");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string caFile;
  int httpsPort = 0, controlPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Steps i past the value it returns; a flag at the very end has none and ends in usage().
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "-ca") caFile = value();
    else if (a == "-https") httpsPort = std::atoi(value().c_str());
    else if (a == "-control") controlPort = std::atoi(value().c_str());
    else usage();
  }
  if (caFile.empty()) usage();

  const sigset_t stopSignals = takeStopSignals();

  // The detached thread's handler keeps using this pointer, so nothing deletes it.
  auto* svc = new Service;  // lives until the process ends
  // Kept-alive connections, as push services keep them.
  TlsServer https([svc](Request& req, Response& res) { svc->push(req, res); }, {}, true);
  if (auto st = https.start(httpsPort); !st) die(st.error().message());
  // The requested port may be 0, so the bound one is read back, before serve() starts below.
  svc->httpsPort = https.port();
  // The certificate is the test's authority: written before the ports line, so it is there when read.
  {
    // Leaving this block closes the stream and so flushes the file.
    std::ofstream out(caFile, std::ios::trunc);
    out << https.certPEM();
    if (!out) die("cannot write " + caFile);
  }
  HttpLimits limits;
  limits.connections = 64;
  limits.handlers = 4;
  limits.longLived = 2;
  HttpServer control(fmt::format("127.0.0.1:{}", controlPort),
                     [svc](Request& req, Response& res) { svc->control(req, res); }, limits);
  if (auto st = control.start(); !st) die(st.error().message());

  // The thread borrows a local of main, which must outlive its use.
  std::thread([&https] { https.serve(); }).detach();
  serveInBackground(control);
  announceAndWait(fmt::format(R"({{"pid":{},"https":{},"control":{}}})", ::getpid(), https.port(), control.port()),
                  stopSignals);
}
