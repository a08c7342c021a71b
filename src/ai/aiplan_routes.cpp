// GET /api/ai/plans and POST /api/ai/plans/{plan}/{action}.
#include <chrono>
#include <string>

#include "ai/aiplan.h"
#include "core/router.h"
#include "net/api.h"

namespace wv {
namespace {

struct planActionBody {
  std::string Code, Token, Auth;
  static constexpr auto jsonFields() {
    using R = planActionBody;
    return json::fields(json::field("code", &R::Code), json::field("token", &R::Token), json::field("auth", &R::Auth));
  }
};

struct plansReply {
  PlanStatus Claude, ChatGPT;
  static constexpr auto jsonFields() {
    return json::fields(json::field("claude", &plansReply::Claude), json::field("chatgpt", &plansReply::ChatGPT));
  }
};

// A connection test waits for the agent: at most this long.
constexpr auto kTestLimit = std::chrono::seconds(300);
// auth.json holds a few tokens; a generous bound all the same.
constexpr std::size_t kPlanBody = 256 << 10;

void hPlanAction(PlanManager& pm, Route& r) {
  const std::string plan(r.param("plan"));
  if (plan != kClaudePlan && plan != kChatGPTPlan) return writeErr(r.res, 404, "not found");
  const std::string_view action = r.param("action");
  planActionBody body;
  if (!readJSON(r.req, body)) body = {};  // a missing or unreadable body reads as empty
  Status st;
  if (action == "signin") {
    pm.StartSignIn(plan);
  } else if (action == "cancel") {
    pm.CancelSignIn(plan);
  } else if (action == "code") {
    st = plan == kChatGPTPlan ? fail("only Claude asks for a code") : pm.FinishClaude(body.Code);
  } else if (action == "token") {
    st = pm.SaveClaudeToken(body.Token);
  } else if (action == "auth") {
    st = pm.SaveCodexAuth(body.Auth);
  } else if (action == "install") {
    pm.Install(plan);
  } else if (action == "disconnect") {
    pm.Disconnect(plan);
  } else if (action == "test") {
    if (!pm.Connected(plan)) {
      st = fail("sign in first");
    } else if (planTest t = pm.Test(withTimeout(r.req.ctx(), kTestLimit), plan); !t.OK) {
      st = fail(t.Error);
    }
  } else if (action == "stop") {
    if (auto b = pm.broker(plan)) b->stopAll(Error("stopped by you"));
  } else {
    return writeErr(r.res, 404, "not found");
  }
  if (!st) return writeErr(r.res, 400, st.error());
  writeJSON(r.res, 200, pm.Status(plan));
}

}  // namespace

void routesPlans(Router& r, PlanManager& pm) {
  r.route("GET /api/ai/plans", "admin",
          [&pm](Route& rt) { writeJSON(rt.res, 200, plansReply{pm.Status(kClaudePlan), pm.Status(kChatGPTPlan)}); },
          {.bodyLimit = kSmallBody});
  // A test waits for the agent's answer and a code for Claude's: neither holds a handler slot.
  r.route("POST /api/ai/plans/{plan}/{action}", "admin", [&pm](Route& rt) { hPlanAction(pm, rt); },
          {.bodyLimit = kPlanBody, .longLived = true});
}

}  // namespace wv
