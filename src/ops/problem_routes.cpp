// The problem routes: a live player's report, the owner's list and the owner's actions.
#include <fmt/format.h>

#include "core/camera.h"
#include "core/registry.h"
#include "core/router.h"
#include "core/signin.h"
#include "core/users.h"
#include "net/api.h"
#include "net/http.h"
#include "ops/repair.h"
#include "store/db.h"

namespace wv {

namespace {

struct problemReport {
  std::string Camera, Stream, Kind, Detail, UA;
  static constexpr auto jsonFields() {
    using R = problemReport;
    return json::fields(json::field("camera", &R::Camera), json::field("stream", &R::Stream),
                        json::field("kind", &R::Kind), json::field("detail", &R::Detail), json::field("ua", &R::UA));
  }
};

struct problemActionBody {
  std::string Action;
  static constexpr auto jsonFields() { return json::fields(json::field("action", &problemActionBody::Action)); }
};

// The title of a live player's report kind; empty for a kind that is not one.
std::string_view reportTitle(std::string_view kind) {
  if (kind == "freeze") return "Live view froze";
  if (kind == "error") return "Live view couldn't connect";
  if (kind == "codec") return "Browser can't play this camera's video";
  return {};
}

// Reads the problem again under the problem lock, changes it and stores it; false when it is gone.
template <class Change>
bool changeProblem(const ProblemServices& ps, const std::string& key, Change change) {
  const auto lock = ps.db.lockDocs("problem");
  Problem p;
  auto found = ps.db.GetDoc("problem", key, p);
  if (!found || !*found) return false;
  change(p);
  if (auto st = ps.db.PutDoc("problem", key, p); !st) logf("problem {}: {}", key, st.error());
  return true;
}

// The problem of this key as stored now, or 404 "not found".
void answerProblem(const ProblemServices& ps, const std::string& key, Response& res) {
  Problem p;
  auto found = ps.db.GetDoc("problem", key, p);
  if (!found) return writeErr(res, 500, found.error());
  if (!*found) return writeErr(res, 404, "not found");
  writeJSON(res, 200, p);
}

}  // namespace

void hProblemReport(const RepairServices& s, Route& r) {
  problemReport b;
  if (auto st = readJSON(r.req, b); !st) return writeErr(r.res, 400, st.error());
  // A camera the caller may not see is answered like one that does not exist: a report reconnects
  // cameras, and tells nothing of those hidden from the caller.
  const auto cam = s.reg->Camera(b.Camera);
  if (!cam || !userCanSee(userOf(r), cam->ID)) return writeErr(r.res, 400, "unknown camera");
  const std::string_view title = reportTitle(b.Kind);
  if (title.empty()) return r.res.setStatus(200);
  problem(s.problems, "live", cam->ID, b.Kind, title,
          fmt::format("{} on {} ({})", b.Stream, userAgentName(b.UA), b.Detail));
  writeOK(r.res);
}

void hProblemAction(const RepairServices& s, Route& r) {
  const ProblemServices& ps = s.problems;
  const std::string key(r.param("key"));
  problemActionBody b;
  if (auto st = readJSON(r.req, b); !st) return writeErr(r.res, 400, st.error());
  Problem p;
  auto found = ps.db.GetDoc("problem", key, p);
  if (!found) return writeErr(r.res, 500, found.error());
  if (!*found) return writeErr(r.res, 404, "not found");

  const std::string& action = b.Action;
  if (action == "open" || action == "fixed" || action == "ignored") {
    changeProblem(ps, key, [&](Problem& q) { q.Status = action; });
  } else if (action == "delete") {
    {
      const auto lock = ps.db.lockDocs("problem");
      if (auto st = ps.db.DelDoc("problem", key); !st) return writeErr(r.res, 500, st.error());
    }
    return writeOK(r.res);
  } else if (action == "ask-ai") {
    // Asked without the problem lock: reports that arrive while the AI thinks are kept.
    auto d = askDoctor(s, r.req.ctx(), {p});
    if (!d) return writeErr(r.res, 400, d.error());
    const json::Raw stored{json::encode(*d)};
    const int64_t now = ps.time->wallMs();
    changeProblem(ps, key, [&](Problem& q) {
      q.AI = stored;
      q.AIAt = now;
    });
  } else if (action == "apply-ai") {
    AIDiagnose d;
    if (p.AI.text.empty() || p.AI.text == "null" || !json::decode(p.AI.text, d))
      return writeErr(r.res, 400, "ask the AI first");
    const std::string result = applyAIActions(s, d.Actions);
    changeProblem(ps, key, [&](Problem& q) {
      // A diagnosis stored since (a doctor run, another ask) was not the one applied: it stays unapplied.
      if (q.AIAt != p.AIAt || q.AI.text != p.AI.text) return;
      d.Applied = true;
      q.AI = json::Raw{json::encode(d)};
    });
    addFix(ps, key, "ai", d.Summary, result);
  } else if (action == "reconnect") {
    if (!p.Camera.empty() && restartCameraStreams(s, p.Camera)) addFix(ps, key, "owner", "reconnected the camera", "");
  }
  answerProblem(ps, key, r.res);
}

void routesProblems(Router& r, const RepairServices& s) {
  r.route("GET /api/problems", "admin", [&db = s.problems.db](Route& rt) { hProblems(db, rt.req, rt.res); });
  r.route("POST /api/problems/report", "user", [s](Route& rt) { hProblemReport(s, rt); }, {.bodyLimit = kSmallBody});
  // "ask-ai" waits for the AI account's answer (up to its own time limit) and "reconnect" for the
  // engine: off the ordinary handler slots, so other requests never queue behind them.
  r.route("POST /api/problems/{key}", "admin", [s](Route& rt) { hProblemAction(s, rt); },
          {.bodyLimit = kSmallBody, .longLived = true});
}

}  // namespace wv
