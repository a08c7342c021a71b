#include "ops/problems.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/hub.h"
#include "core/links.h"
#include "net/api.h"
#include "net/http.h"
#include "core/router.h"
#include "store/db.h"

namespace wv {

namespace {

// The detail as stored: passwords in links masked, and at most kProblemDetailMax bytes followed by "…",
// cut before a character rather than through one.
std::string storedDetail(std::string_view detail) {
  std::string s = redactLine(detail);
  if (s.size() <= kProblemDetailMax) return s;
  s.resize(cutUTF8(s, kProblemDetailMax).size());
  s += "…";
  return s;
}

// Open ones first, then by their latest report, newest first.
void sortProblems(std::vector<Problem>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Problem& a, const Problem& b) {
    bool ao = a.Status == "open", bo = b.Status == "open";
    if (ao != bo) return ao;
    return a.Last > b.Last;
  });
}

}  // namespace

std::vector<Problem> Problems(DB& db) {
  auto list = db.ListDocs<Problem>("problem");
  if (list.err) logf("problems: {}", *list.err);
  sortProblems(list.docs);
  return std::move(list.docs);
}

// A failed listing is an error, not an empty list: the health page would tell the owner all is well.
void hProblems(DB& db, Request&, Response& res) {
  auto list = db.ListDocs<Problem>("problem");
  if (list.err) return writeErr(res, 500, *list.err);
  sortProblems(list.docs);
  writeJSON(res, 200, list.docs);
}

std::string fixerName(std::string_view by) {
  if (by == "auto") return "Self-repair";
  if (by == "ai") return "AI repair";
  if (by == "owner") return "You";
  return {};
}

void addFix(const ProblemServices& s, std::string_view key, std::string_view by, std::string_view action,
            std::string_view result) {
  const auto lock = s.db.lockDocs("problem");
  Problem p;
  auto found = s.db.GetDoc("problem", key, p);
  if (!found || !*found) return;  // gone meanwhile (or unreadable): the repair is not recorded
  p.Fixes.push_back(FixRecord{.At = s.time->wallMs(), .By = std::string(by), .Action = std::string(action),
                              .Result = std::string(result)});
  if (p.Fixes.size() > kProblemRecent) p.Fixes.erase(p.Fixes.begin(), p.Fixes.end() - kProblemRecent);
  if (auto st = s.db.PutDoc("problem", key, p); !st) {
    logf("problem {}: {}", key, st.error());
    return;
  }
  s.db.Activity("info", "repair", fmt::format("{} fixed {}: {}", fixerName(by), p.Title, action));
}

void problem(const ProblemServices& s, std::string_view area, std::string_view camera, std::string_view kind,
             std::string_view title, std::string_view detail) {
  std::string key = std::string(area) + "|" + std::string(camera) + "|" + std::string(kind);
  // Every read-modify-write of a problem document holds the problems' write lock, so two reports of
  // one fault never lose a count.
  const auto lock = s.db.lockDocs("problem");
  const int64_t now = s.time->wallMs();

  Problem p;
  auto found = s.db.GetDoc("problem", key, p);
  if (!found) {
    // Starting afresh here would wipe the stored status and repairs; the next report tries again.
    logf("problem {}: {}", key, found.error());
    return;
  }
  const bool isNew = !*found;
  if (isNew) {
    p.Key = key;
    p.Area = std::string(area);
    p.Camera = std::string(camera);
    p.First = now;
  }

  if (p.Status == "ignored") {
    p.Count++;
    p.Last = now;
    (void)s.db.PutDoc("problem", key, p);
    return;
  }

  const bool wasFixed = p.Status == "fixed";
  p.Title = std::string(title);
  p.Detail = storedDetail(detail);
  p.Count++;
  p.Last = now;
  p.Status = "open";
  p.Recent.push_back(now);
  if (p.Recent.size() > kProblemRecent) p.Recent.erase(p.Recent.begin(), p.Recent.end() - kProblemRecent);
  (void)s.db.PutDoc("problem", key, p);  // a failed write is tried again by the next report

  if (isNew || wasFixed) {
    s.db.Activity("warn", p.Area, p.Title + ": " + p.Detail);
    // A camera's problem names the camera and tells of its links: only users who may see that camera
    // hear of it. Sent under the problem lock, so pages get one problem's changes in the order they
    // were stored.
    if (Hub* hub = s.hub ? s.hub() : nullptr) hub->send("problem", json::Raw{json::encode(p)}, p.Camera);
  }
}

void problemEnded(const ProblemServices& s, std::string_view area, std::string_view camera, std::string_view kind,
                  std::string_view action) {
  std::string key = std::string(area) + "|" + std::string(camera) + "|" + std::string(kind);
  const auto lock = s.db.lockDocs("problem");
  Problem p;
  auto found = s.db.GetDoc("problem", key, p);
  if (!found) {
    logf("problem {}: {}", key, found.error());
    return;
  }
  if (!*found || p.Status != "open") return;
  p.Status = "fixed";
  p.Fixes.push_back(FixRecord{.At = s.time->wallMs(), .By = "auto", .Action = std::string(action)});
  if (p.Fixes.size() > kProblemRecent) p.Fixes.erase(p.Fixes.begin(), p.Fixes.end() - kProblemRecent);
  if (auto st = s.db.PutDoc("problem", key, p); !st) {
    logf("problem {}: {}", key, st.error());
    return;
  }
  s.db.Activity("info", p.Area, p.Title + ": " + std::string(action));
  if (Hub* hub = s.hub ? s.hub() : nullptr) hub->send("problem", json::Raw{json::encode(p)}, p.Camera);
}

WV_JSON_CODEC(FixRecord);
WV_JSON_CODEC(Problem);

}  // namespace wv
