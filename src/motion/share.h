// The learning exchange: sharing what the cameras learned, or fetching the starter model.
//
// Until it is built, this is its seam.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "core/notbuilt.h"

namespace wv {

class App;

// The starter model of the learning exchange: what the junk score uses of it so far. Until the
// exchange is built nothing makes one, so the junk score is never blended.
struct sharedModel {
  struct logistic {
    std::vector<double> W;  // one weight per motion number
    double B = 0;
  };
  int64_t Samples = 0;  // examples it was learned from
  std::optional<logistic> Logistic;
  double weight = 0;  // in memory only: the weight of its junk probability for one camera

  // The probability that a motion vector is junk: usable only with a logistic part as long as the
  // vector and at least 50 examples behind it.
  std::optional<double> junkProb(std::span<const float> v) const {
    if (!Logistic || Logistic->W.size() != v.size() || Samples < 50) return std::nullopt;
    double z = Logistic->B;
    for (size_t i = 0; i < v.size(); ++i) z += double(v[i]) * Logistic->W[i];
    return 1 / (1 + std::exp(-z));
  }
};

// The daily sharing task. Not available yet: waits for the context to end.
inline void shareLoop(App& app, const Ctx& ctx) {
  (void)app;
  ctx.wait();
}

// Registers the routes of the learning exchange. Until the area is built they answer 501.
template <class Route>
void routesShare(App& app, Route&& route) {
  (void)app;
  const std::string na = "the learning exchange is not available yet";
  route("GET /api/ai/share/sent", "admin", notBuilt(na));
  route("POST /api/ai/share/forget", "admin", notBuilt(na));
  route("GET /api/ai/share", "admin", notBuilt(na));
  route("POST /api/ai/share/now", "admin", notBuilt(na));
}

}  // namespace wv
