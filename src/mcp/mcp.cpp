#include "mcp/mcp.h"

#include "core/http.h"

namespace wv {

void mcpServe(App& app, Response& res, Request& req, const User& user, bool write, const std::vector<McpTool>& tools) {
  (void)app, (void)req, (void)user, (void)write, (void)tools;
  res.headers().set("Content-Type", "application/json");
  res.headers().set("Cache-Control", "no-store");
  res.setStatus(501);
  res.write(R"({"error":"the assistant connection is not available yet"})");
  res.write("\n");
}

}  // namespace wv
