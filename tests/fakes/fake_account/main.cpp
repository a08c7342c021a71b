// fake-account: a stand-in for the maker's account service, for tests. It answers the two link calls
// and the check-in on 127.0.0.1 as its control port tells it, and records every call. See README.md.
//
//   fake-account [-port <n>] [-control <n>]
//
// Once both ports listen it prints {"port":<n>,"control":<n>} and a line end on standard output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "../fake_main.h"
#include "net/http.h"
#include "net/url.h"

using namespace wv;
using namespace wv::fake;
using nlohmann::ordered_json;

namespace {

// One sign-in the service handed out: what a poll of its secret answers.
struct Link {
  std::string code, secret;
  // What polls get until /finish replaces it. Links are built from code and secret alone, so each
  // one starts out waiting.
  ordered_json answer = {{"status", "waiting"}};
};

// One mutex covers both ports: serveControl changes the state that serveAPI answers from, and each
// handler holds the lock for its whole run, so a call sees a control order entirely or not at all.
class Service {
 public:
  void serveAPI(Request& req, Response& res) {
    std::lock_guard lock(mu_);
    auto body = req.readBody(1 << 20);
    // With exceptions off, a body that can't be read or parsed gives a discarded value, which is
    // recorded as raw text and then answered with 400.
    ordered_json in = ordered_json::parse(body ? *body : std::string(), nullptr, false);
    ordered_json rec = {{"method", req.method()},
                        {"path", std::string(req.path())},
                        {"userAgent", std::string(req.header("User-Agent"))},
                        {"contentType", std::string(req.header("Content-Type"))},
                        {"body", in.is_discarded() ? ordered_json(body ? *body : "") : in}};
    // Recorded before any check, so refused calls show up in /requests too. Indent -1 keeps each
    // record on one line, as the reader splits on line ends, and the replace handler keeps invalid
    // UTF-8 from throwing.
    requests_.push_back(rec.dump(-1, ' ', false, ordered_json::error_handler_t::replace));

    if (req.method() != "POST" || in.is_discarded() || !in.is_object()) return answer(res, 400, {{"error", "bad request"}});
    if (req.path() == "/v1/link/start") {
      // With secret=0 and status 200 this is a successful answer that lacks the code and secret. A
      // refused start leaves n_ alone, so the next link's code doesn't skip a number.
      if (startStatus_ != 200 || !giveSecret_) return answer(res, startStatus_, startError_.empty() ? ordered_json::object() : ordered_json{{"error", startError_}});
      ++n_;
      // Codes run C1, C2 and so on, so a test can name one in advance.
      Link l{fmt::format("C{}", n_), fmt::format("secret-{}-{:08x}", n_, static_cast<unsigned>(std::rand()))};
      links_.push_back(l);
      // The match is the counter's last two digits: link 1 gives "01", link 100 gives "00".
      return answer(res, 200, {{"code", l.code},
                               {"secret", l.secret},
                               {"url", "https://account.invalid/link?code=" + l.code},
                               {"match", fmt::format("{:02}", n_ % 100)}});
    }
    if (req.path() == "/v1/link/poll") {
      std::string secret = in.value("secret", "");
      // Polling doesn't use the answer up: the same secret gets it again each time. pollStatus_
      // applies only to a known secret; others get 200 and "expired".
      for (const Link& l : links_)
        if (!secret.empty() && l.secret == secret) return answer(res, pollStatus_, l.answer);
      return answer(res, 200, {{"status", "expired"}});
    }
    if (req.path() == "/v1/ping") {
      res.setStatus(pingStatus_);
      res.headers().set("Content-Type", "application/json");
      // Written as given rather than through answer(), so a test can send a body that isn't JSON.
      res.write(pingBody_);
      return;
    }
    answer(res, 404, {{"error", "not found"}});
  }

  void serveControl(Request& req, Response& res) {
    std::lock_guard lock(mu_);
    auto q = parseQuery(req.query());
    auto get = [&](std::string_view k) {
      // A missing parameter and an empty one look the same to the branches below.
      const std::string* v = queryFirst(q, k);
      return v ? *v : std::string();
    };
    std::string_view path = req.path();
    res.headers().set("Content-Type", "text/plain");
    if (path == "/requests") {
      for (const auto& r : requests_) res.write(r + "\n");
    } else if (path == "/links") {
      for (const Link& l : links_)
        res.write(ordered_json{{"code", l.code}, {"secret", l.secret}, {"answer", l.answer}}.dump() + "\n");
    } else if (path == "/clear") {
      // Links and the counter stay, so codes go on from where they were.
      requests_.clear();
    } else if (path == "/start") {
      // A bare /start restores all three defaults: status 200, no error, secret given.
      startStatus_ = get("status").empty() ? 200 : std::atoi(get("status").c_str());
      startError_ = get("error");
      giveSecret_ = get("secret") != "0";
    } else if (path == "/ping") {
      pingStatus_ = get("status").empty() ? 200 : std::atoi(get("status").c_str());
      pingBody_ = get("body").empty() ? std::string("{}") : get("body");
    } else if (path == "/poll-status") {
      pollStatus_ = get("status").empty() ? 200 : std::atoi(get("status").c_str());
    } else if (path == "/finish") {
      if (links_.empty()) return bad(res, "no link started");
      std::string code = get("code");
      // Without a code the newest link is meant.
      Link* l = &links_.back();
      if (!code.empty()) {
        l = nullptr;
        for (Link& x : links_)
          if (x.code == code) l = &x;
        if (!l) return bad(res, "no link " + code);
      }
      // Built afresh, not merged: a second /finish drops whatever members it doesn't repeat, the
      // status included.
      ordered_json a = ordered_json::object();
      for (const auto& [k, v] : q)
        if (k != "code") a[k] = v;
      l->answer = std::move(a);
    } else {
      res.setStatus(404);
    }
  }

 private:
  static void answer(Response& res, int status, const ordered_json& body) {
    res.setStatus(status);
    res.headers().set("Content-Type", "application/json");
    res.write(body.dump());
  }
  static void bad(Response& res, const std::string& why) {
    res.setStatus(400);
    res.write(why + "\n");
  }

  std::mutex mu_;
  std::vector<std::string> requests_;  // one JSON object each
  std::vector<Link> links_;
  int n_ = 0;
  int startStatus_ = 200;
  std::string startError_;
  bool giveSecret_ = true;
  int pollStatus_ = 200;
  int pingStatus_ = 200;
  std::string pingBody_ = "{}";
};

}  // namespace

int main(int argc, char** argv) {
  // Port 0 lets the system pick a free one.
  int port = 0, controlPort = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "-port") port = std::atoi(argv[i + 1]);
    else if (a == "-control") controlPort = std::atoi(argv[i + 1]);
    else die(fmt::format("unknown argument {}", a));
  }

  // Done before the serving threads start, since a new thread inherits its creator's signal mask.
  const sigset_t stopSignals = takeStopSignals();
  std::srand(static_cast<unsigned>(::getpid()));

  // Declared before the servers because their handlers hold a reference to it, so it outlives
  // them.
  Service svc;
  HttpServer api(fmt::format("127.0.0.1:{}", port), [&](Request& q, Response& r) { svc.serveAPI(q, r); });
  if (auto st = api.start(); !st) die(st.error().message());
  HttpServer control(fmt::format("127.0.0.1:{}", controlPort),
                     [&](Request& q, Response& r) { svc.serveControl(q, r); });
  if (auto st = control.start(); !st) die(st.error().message());

  serveInBackground(api);
  serveInBackground(control);
  // Reports the ports actually bound, and only after both servers have started, so whoever reads
  // the line can connect at once.
  announceAndWait(fmt::format(R"({{"port":{},"control":{}}})", api.port(), control.port()), stopSignals);
}
