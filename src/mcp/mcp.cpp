#include "mcp/mcp.h"

#include "core/sessions.h"
#include "net/api.h"
#include "net/http.h"
#include "core/router.h"

namespace wv {

void hMCP(const McpServices& s, Route& r) {
  const std::string& method = r.req.method();
  if (method == "DELETE") return;
  if (method != "POST") return r.res.setStatus(405);

  // A bearer header wins over the key in the path.
  std::string key(r.param("key"));
  if (std::string_view auth = r.req.header("Authorization"); auth.starts_with("Bearer ")) key = auth.substr(7);

  if (auto tools = s.planTools(key)) {
    User planUser{.ID = "ai-plan", .Username = "AI training", .Role = "admin"};
    return mcpServe(r.res, r.req, planUser, true, *tools);
  }
  if (auto a = s.session(key); a && (a->session.kind == "mcp" || a->session.kind == "device")) {
    bool write = !(a->session.kind == "mcp" && a->session.perm == "read");
    return mcpServe(r.res, r.req, a->user, write, mcpTrainTools());
  }
  r.res.headers().set("WWW-Authenticate", "Bearer realm=\"Wardvale\"");
  writeErr(r.res, 401, "add an AI assistant key from Settings › AI assistants");
}

void mcpServe(Response& res, Request& req, const User& user, bool write, const std::vector<McpTool>& tools) {
  (void)req, (void)user, (void)write, (void)tools;
  notAvailableYet(res, "the assistant connection is not available yet");
}

}  // namespace wv
