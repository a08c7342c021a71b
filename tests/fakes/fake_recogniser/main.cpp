// fake-recogniser: the stand-in recogniser service as a program (recogniser.h), for tests of the real
// binary. It serves the recogniser's API on one port and takes fault settings on a control port; both
// bind 127.0.0.1 only. See README.md.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "../fake_main.h"
#include "fakes/fake_recogniser/recogniser.h"

using namespace wv;
using namespace wv::fake;

namespace {

[[noreturn]] void usage() { die("usage: fake-recogniser [-port PORT] [-control PORT]"); }

void answer(Response& res, int status, std::string_view body) {
  res.setStatus(status);
  res.headers().set("Content-Type", "text/plain");
  res.write(body);
}

// Answers the control port: GET /requests lists the recorded requests, POST /reset restores the
// defaults and empties that list, and POST /faults changes settings from the query. Anything else
// is a 404, a GET of /reset included.
void control(Recogniser& r, Request& req, Response& res) {
  const std::string path(req.path());
  if (path == "/requests" && req.method() == "GET") {
    std::string all;
    for (const std::string& line : r.requests()) all += line + "\n";
    return answer(res, 200, all);
  }
  if (req.method() != "POST") return answer(res, 404, "not found");
  if (path == "/reset") {
    r.set({});
    r.clearRequests();
    return answer(res, 200, "ok");
  }
  if (path != "/faults") return answer(res, 404, "not found");
  // Works on a copy of the current settings, so a request changes only what it names and earlier
  // faults stay until /reset.
  RecogniserFaults f = r.faults();
  // A key with an empty value counts as not given, so "plate=" does not clear the plate text;
  // /reset does.
  auto has = [&](const char* key) { return !req.queryValue(key).empty(); };
  // Text that is not a number reads as 0, so a switch needs a number: "short=1" turns it on, while
  // "short=0" and "short=yes" turn it off.
  auto num = [&](const char* key) { return std::atoi(req.queryValue(key).c_str()); };
  if (has("refuse")) f.refuseBinary = num("refuse");
  if (has("status")) f.status = num("status");
  if (has("header")) f.headerLength = req.queryValue("header");
  if (has("cut")) f.cutBinary = num("cut");
  if (has("notWhole")) f.notWhole = num("notWhole") != 0;
  if (has("short")) f.shortRows = num("short") != 0;
  if (has("delay")) f.delayMs = num("delay");
  if (has("shape")) f.inputShape = req.queryValue("shape");
  if (has("decoded")) f.markers.decoded = num("decoded") != 0;
  if (has("logits")) f.markers.logits = num("logits") != 0;
  if (has("score")) f.markers.score = std::strtof(req.queryValue("score").c_str(), nullptr);
  // Adds one name to those already there, as does "sound" below; several names take several
  // requests.
  if (has("missing")) f.missing.insert(req.queryValue("missing"));
  if (has("wear")) {
    const std::string form = req.queryValue("wear");
    // Sets both flags anew: "interleaved,named" turns both on, and any other text containing
    // neither word turns both off.
    f.wear = {.interleaved = form.find("interleaved") != std::string::npos, .named = form.find("named") != std::string::npos};
  }
  if (has("plate")) f.plate.text = req.queryValue("plate");
  if (has("plateConf")) f.plate.conf = std::strtof(req.queryValue("plateConf").c_str(), nullptr);
  if (has("plateInput")) f.plateInterleaved = req.queryValue("plateInput") == "interleaved";
  if (has("shapeOf")) {  // model/d1,d2,...
    const std::string a = req.queryValue("shapeOf");
    const std::size_t slash = a.find('/');
    // Returning here leaves the recogniser as it was, even if earlier keys were valid, because the
    // copy is stored only at the end.
    if (slash == std::string::npos) return answer(res, 400, "shapeOf=model/d1,d2,...");
    std::vector<int64_t> dims;
    // For "m/1,3,48" at starts at 2 and the loop gives 1, 3 and 48; the last item ends at the
    // string's end, which puts at past it and stops the loop. An empty item reads as 0, and
    // nothing after the slash gives an empty shape.
    for (std::size_t at = slash + 1; at < a.size();) {
      std::size_t end = a.find(',', at);
      if (end == std::string::npos) end = a.size();
      dims.push_back(std::strtoll(a.substr(at, end - at).c_str(), nullptr, 10));
      at = end + 1;
    }
    f.shapes[a.substr(0, slash)] = std::move(dims);
  }
  if (has("sound")) f.sounds.insert(req.queryValue("sound"));
  if (has("soundScore")) {  // model/class/score
    const std::string a = req.queryValue("soundScore");
    // Without a first slash the second search starts at the end and finds nothing, instead of
    // wrapping round from npos + 1 to 0.
    const std::size_t s1 = a.find('/'), s2 = a.find('/', s1 == std::string::npos ? a.size() : s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos) return answer(res, 400, "soundScore=model/class/score");
    // "m/12/0.5" sets class 12 of model m to 0.5; scores set earlier for other classes remain.
    f.soundScores[a.substr(0, s1)][std::atoi(a.substr(s1 + 1, s2 - s1 - 1).c_str())] =
        std::strtof(a.substr(s2 + 1).c_str(), nullptr);
  }
  if (has("answer")) {  // model/output/v1,v2,...
    const std::string a = req.queryValue("answer");
    const std::size_t s1 = a.find('/'), s2 = a.find('/', s1 == std::string::npos ? a.size() : s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos) return answer(res, 400, "answer=model/output/values");
    std::vector<float> values;
    for (std::size_t at = s2 + 1; at < a.size();) {
      std::size_t end = a.find(',', at);
      if (end == std::string::npos) end = a.size();
      values.push_back(std::strtof(a.substr(at, end - at).c_str(), nullptr));
      at = end + 1;
    }
    // Replaces the whole list of values for this output, and leaves the model's other outputs as
    // they were.
    f.answers[a.substr(0, s1)][a.substr(s1 + 1, s2 - s1 - 1)] = std::move(values);
  }
  // The one place where the changes take effect, all together.
  r.set(f);
  answer(res, 200, "ok");
}

}  // namespace

int main(int argc, char** argv) {
  // A port not given stays 0, the usual way to ask the system for a free one; the announcement
  // therefore reports the servers' own port().
  int port = 0, controlPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Every option takes a value, so an option in last place ends here, before argv[++i] could
    // step past the arguments.
    if (i + 1 >= argc) usage();
    if (a == "-port") port = std::atoi(argv[++i]);
    else if (a == "-control") controlPort = std::atoi(argv[++i]);
    else usage();
  }
  const sigset_t stopSignals = takeStopSignals();

  // Both servers' handlers hold a reference to r, so it is declared before them and destroyed
  // after them.
  Recogniser r;
  HttpLimits limits;
  limits.connections = 64;
  limits.handlers = 8;
  limits.longLived = 4;
  // Raises the body limit to 64 × 2^20 = 67,108,864 bytes for tensors. Only the API server is
  // given it; the control server takes its settings from the query.
  auto admitLarge = [](Request&, Response&) { return Admission{.bodyLimit = 64u << 20}; };
  HttpServer api(fmt::format("127.0.0.1:{}", port), [&r](Request& q, Response& s) { r.handle(q, s); }, limits,
                 admitLarge);
  if (auto st = api.start(); !st) die(st.error().message());
  HttpServer ctl(fmt::format("127.0.0.1:{}", controlPort), [&r](Request& q, Response& s) { control(r, q, s); },
                 limits);
  // Both servers have started before either serves, so a control port that cannot be opened ends
  // the program before anything is announced.
  if (auto st = ctl.start(); !st) die(st.error().message());
  serveInBackground(api);
  serveInBackground(ctl);
  // Doubled braces are literal ones in fmt, so this gives a JSON object such as
  // {"pid":7,"port":4001,"control":4002}, from which a test can learn the ports.
  announceAndWait(fmt::format(R"({{"pid":{},"port":{},"control":{}}})", ::getpid(), api.port(), ctl.port()),
                  stopSignals);
}
