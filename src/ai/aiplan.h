// The AI subscription plans ("claude" and "chatgpt"): sign-in, install and the question brokers the
// AI gateway finds by plan name.
//
// Until it is built, this is its seam: no plan broker exists, so plan questions fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.h"
#include "net/notbuilt.h"

namespace wv {

struct AIProvider;  // core/settings.h

// The plan manager; building it also installs the process-wide broker lookup.
// Not available yet: holds no brokers and installs no lookup.
class PlanManager {
 public:
  PlanManager() = default;
  virtual ~PlanManager() = default;

  // The tools of the plan broker whose short-lived key this is; none for any other key.
  // Not available yet: no key belongs to a broker.
  virtual std::optional<std::vector<McpTool>> keyFor(std::string_view key) {
    (void)key;
    return std::nullopt;
  }

  // The accounts of the connected plans, Claude's before ChatGPT's. Not available yet: none (ai.cpp).
  virtual std::vector<AIProvider> Providers();
};

// Registers the plan routes. Until the area is built they answer 501.
template <class Route>
void routesPlans(Route&& route) {
  const std::string na = "AI plans are not available yet";
  route("GET /api/ai/plans", "admin", notBuilt(na));
  route("POST /api/ai/plans/{plan}/{action}", "admin", notBuilt(na));
}

}  // namespace wv
