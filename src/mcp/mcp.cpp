#include "mcp/mcp.h"

#include "core/http.h"

namespace wv {

void mcpServe(App& app, Response& res, Request& req, const User& user, bool write, const std::vector<McpTool>& tools) {
  (void)app, (void)req, (void)user, (void)write, (void)tools;
  notAvailableYet(res, "the assistant connection is not available yet");
}

}  // namespace wv
