#include "ai/aistatus.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include "ai/ai.h"
#include "ai/aiplan.h"
#include "base/clock.h"
#include "base/httpclient.h"
#include "core/router.h"
#include "core/settings.h"
#include "core/timeloc.h"
#include "net/api.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr int64_t kLiveAfterSuccessMs = 60'000;
constexpr int64_t kLimitShownMs = 3'600'000;
constexpr int64_t kErrorShownMs = 21'600'000;
constexpr int64_t kLocalLiveMs = 15'000;
constexpr int64_t kAssistantLiveMs = 120'000;
constexpr int64_t kModelRefreshMs = 60'000;
constexpr std::size_t kErrTextMax = 200;
constexpr std::size_t kConfigMax = 256u << 10;
constexpr auto kConfigLimit = std::chrono::seconds(3);
constexpr auto kLoopEvery = std::chrono::seconds(3);
constexpr int kMaxAssistants = 20;

const TimeSource& clockOf(const AIStatusServices& s) { return s.time ? *s.time : systemTime(); }
localModelCache& cacheOf(const AIStatusServices& s) { return s.models ? *s.models : processModelCache(); }

// The first max bytes of text and "…" when it is longer, never cutting a character in two.
std::string cutText(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n) + "…";
}

struct versionStatus {
  std::string state;
  static constexpr auto jsonFields() { return json::fields(json::field("state", &versionStatus::state)); }
};
struct modelConfig {
  std::vector<versionStatus> versions;
  static constexpr auto jsonFields() {
    return json::fields(json::field("model_version_status", &modelConfig::versions));
  }
};

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// The models a /v1/config answer declares available.
std::vector<std::string> availableModels(const AIStatusServices& s, const Ctx& ctx) {
  const std::string addr = s.localAddress ? s.localAddress() : std::string();
  if (addr.empty()) return {};
  HttpClient client;
  client.timeout = kConfigLimit;
  client.maxBody = kConfigMax;
  auto res = client.Get(withTimeout(ctx, kConfigLimit), addr + "/v1/config");
  if (!res || res->status != 200) return {};
  std::map<std::string, modelConfig> cfg;
  if (!json::decode(res->body, cfg)) return {};
  std::vector<std::string> out;
  for (const auto& [name, m] : cfg)
    if (std::any_of(m.versions.begin(), m.versions.end(),
                    [](const versionStatus& v) { return equalsNoCase(v.state, "AVAILABLE"); }))
      out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

void addPlans(const AIStatusServices& s, const Settings& set, int64_t now, std::vector<AIStatusItem>& items) {
  if (!s.planConnected) return;
  for (std::string_view plan : {kClaudePlan, kChatGPTPlan}) {
    AIStatusItem it{.ID = "plan-" + std::string(plan),
                    .Group = "plan",
                    .Name = isChatGPTPlan(plan) ? "Your ChatGPT plan" : "Your Claude plan",
                    .State = "off",
                    .Detail = "Not signed in"};
    if (s.planConnected(plan)) {
      const aiUse u = s.useOf ? s.useOf(it.ID) : aiUseOf(it.ID);
      aiState st = aiStateOf(u, now);
      it.State = std::move(st.state);
      it.Detail = std::move(st.detail);
      it.Last = std::max(u.last, u.errAt);
      if (std::optional<planBrokerStatus> b = s.planStatus ? s.planStatus(plan) : std::nullopt) {
        if (b->last) {
          const planUsage& p = *b->last;
          it.Last = std::max({it.Last, p.Finished, p.Started});
          if (!p.Error.empty() && p.Finished >= u.last && now - p.Finished < kErrorShownMs && it.State == "idle") {
            it.State = "error";
            it.Detail = cutText(p.Error, kErrTextMax);
          }
        }
        if (!b->busy.empty()) {
          it.State = "live";
          it.Doing = b->busy;
        } else if (b->limitUntil > 0) {
          it.State = "limit";
          it.Detail = "Its limit was reached. It carries on after " + clockShort(set, b->limitUntil);
        }
      }
      if (std::string model = s.planModel ? s.planModel(plan) : std::string(); !model.empty())
        it.Models = {std::move(model)};
    }
    items.push_back(std::move(it));
  }
}

void addAccounts(const AIStatusServices& s, const Settings& set, int64_t now, std::vector<AIStatusItem>& items) {
  const int left = s.leftToday ? s.leftToday() : -1;
  for (const AIProvider& a : set.AI.Providers) {
    if (a.ID.empty() || isPlanKind(a.Kind)) continue;
    AIStatusItem it{.ID = "api-" + a.ID, .Group = "api", .State = "off", .Detail = "Switched off"};
    if (a.Kind == "ollama")
      it.Name = (a.Name.empty() ? std::string("Local AI") : a.Name) + " (on your network)";
    else
      it.Name = (a.Name.empty() ? aiShortName(&a) : a.Name) + " (API key)";
    if (!a.Model.empty()) it.Models = {a.Model};
    if (a.Enabled) {
      const aiUse u = s.useOf ? s.useOf(a.ID) : aiUseOf(a.ID);
      aiState st = aiStateOf(u, now);
      it.State = std::move(st.state);
      it.Detail = std::move(st.detail);
      it.Last = std::max(u.last, u.errAt);
      if (left == 0 && it.State == "idle") {
        it.State = "limit";
        it.Detail = "Today\u2019s AI limit is used up (Settings \u203a AI)";
      }
    }
    items.push_back(std::move(it));
  }
}

void addRecogniser(const AIStatusServices& s, int64_t now, std::vector<AIStatusItem>& items) {
  if (!s.local) return;
  const localView v = s.local();
  AIStatusItem it{.ID = "local", .Group = "local", .Name = "Recogniser on this server"};
  it.Last = std::max(v.lastAt, v.extraLastAt);
  if (v.off) {
    it.State = "off";
    it.Detail = "Switched off in Settings \u203a Detection";
  } else if (v.ready) {
    if (it.Last < 1 || now - it.Last >= kLocalLiveMs) {
      it.State = "idle";
    } else {
      it.State = "live";
      it.Doing = "Recognising what the cameras see";
    }
  } else {
    it.State = "error";
    it.Detail =
        "Not answering. Check that the recogniser container is running (Settings \u203a Detection \u203a Test).";
  }
  if (v.avgMs > 0 && it.State != "error") it.Detail = fmt::format("About {:.0f} ms a look", v.avgMs);
  localModelCache& c = cacheOf(s);
  {
    std::lock_guard lock(c.mu);
    it.Models = c.models;
  }
  items.push_back(std::move(it));
}

void addAssistants(const AIStatusServices& s, int64_t now, std::vector<AIStatusItem>& items) {
  if (!s.mcpKeys) return;
  auto keys = s.mcpKeys(now);
  if (!keys) return;
  int n = 0;
  for (const mcpKeyRow& k : *keys) {
    if (++n > kMaxAssistants) break;
    AIStatusItem it{.Group = "mcp", .State = "idle"};
    it.ID = "mcp-" + k.tokenHash.substr(0, 8) + (k.tokenHash.size() > 8 ? "…" : "");
    it.Name = k.name.empty() ? "AI assistant" : k.name;
    it.Last = k.lastUsed;
    it.Detail = k.perm == "read" ? "Can look" : "Can look and change things";
    if (k.lastUsed > 0 && now - k.lastUsed < kAssistantLiveMs) {
      it.State = "live";
      it.Doing = "Using Wardvale for you";
    }
    items.push_back(std::move(it));
  }
}

std::string trainingNow(const AIStatusServices& s) {
  if (std::optional<trainView> r = s.rounds ? s.rounds() : std::nullopt; r && r->status == "running")
    return "Training with " + r->name + (r->now.empty() ? "" : ": " + r->now);
  if (std::optional<trainView> t = s.trainer ? s.trainer() : std::nullopt;
      t && (t->status == "running" || t->status == "waiting"))
    return "Training People, Cars & Animals with " + t->name;
  return {};
}

}  // namespace

localModelCache& processModelCache() {
  static localModelCache cache;
  return cache;
}

aiState aiStateOf(const aiUse& u, int64_t now) {
  if (u.busy > 0) return {"live", ""};
  if (u.limitAt > 0 && u.limitAt >= u.last && now - u.limitAt < kLimitShownMs)
    return {"limit", isCreditText(u.lastErr) ? "The account has no credit left" : "Its limit was reached"};
  if (u.errAt > 0 && u.errAt >= u.last && now - u.errAt < kErrorShownMs) return {"error", u.lastErr};
  if (u.last <= 0 || now - u.last >= kLiveAfterSuccessMs) return {"idle", ""};
  return {"live", ""};
}

std::string clockShort(const Settings& s, int64_t ms) {
  return clockText(s, std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)), false);
}

Result<std::vector<mcpKeyRow>> mcpKeysOf(DB& db, int64_t now) {
  auto rows = db.query<std::string, std::string, int64_t, std::string>(
      "SELECT token, name, last_used, perm FROM sessions WHERE kind = 'mcp' AND expires > ? "
      "ORDER BY last_used DESC LIMIT 20",
      now);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<mcpKeyRow> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    mcpKeyRow k;
    std::tie(k.tokenHash, k.name, k.lastUsed, k.perm) = std::move(r);
    out.push_back(std::move(k));
  }
  return out;
}

void refreshLocalModels(const AIStatusServices& s, const Ctx& ctx) {
  localModelCache& c = cacheOf(s);
  const TimeSource& clock = clockOf(s);
  {
    std::lock_guard lock(c.mu);
    if (c.refreshed && clock.steadyMs() - c.at < kModelRefreshMs) return;
  }
  if (!s.local) return;
  // Two callers that find the list stale together may both ask; the later answer wins.
  std::vector<std::string> models = availableModels(s, ctx);
  std::lock_guard lock(c.mu);
  c.models = std::move(models);
  c.at = clock.steadyMs();
  c.refreshed = true;
}

AIStatus AIStatusNow(const AIStatusServices& s) {
  const int64_t now = clockOf(s).wallMs();
  std::shared_ptr<const Settings> set = s.settings ? s.settings() : nullptr;
  if (!set) set = std::make_shared<const Settings>();
  AIStatus st;
  addPlans(s, *set, now, st.Items);
  addAccounts(s, *set, now, st.Items);
  addRecogniser(s, now, st.Items);
  addAssistants(s, now, st.Items);
  st.Doing = trainingNow(s);
  for (const AIStatusItem& it : st.Items) {
    if (it.State == "live") {
      ++st.Live;
      if (st.Doing.empty() && !it.Doing.empty()) st.Doing = it.Name + ": " + it.Doing;
    }
    if ((it.State == "error" || it.State == "limit") && it.Group != "mcp") ++st.Problems;
  }
  return st;
}

bool aiStatusPass(const AIStatusServices& s, const Ctx& ctx, std::string& lastSent) {
  if (!s.browsers || s.browsers() <= 0) return false;
  refreshLocalModels(s, ctx);
  AIStatus st = AIStatusNow(s);
  // Live items are compared without their last time: an AI that keeps working is not news every pass.
  AIStatus cmp = st;
  for (AIStatusItem& it : cmp.Items)
    if (it.State == "live") it.Last = 0;
  std::string enc = json::encode(cmp);
  if (enc == lastSent) return false;
  if (s.send) s.send(json::encode(st));
  lastSent = std::move(enc);
  return true;
}

void aiStatusLoop(const AIStatusServices& s, const Ctx& ctx) {
  std::string lastSent;
  while (!ctx.err()) {
    aiStatusPass(s, ctx, lastSent);
    if (!(s.sleep ? s.sleep(ctx, kLoopEvery) : sleepCtx(ctx, kLoopEvery))) return;
  }
}

void hAIStatus(const AIStatusServices& s, Route& r) {
  refreshLocalModels(s, r.req.ctx());
  writeJSON(r.res, 200, AIStatusNow(s));
}

}  // namespace wv
