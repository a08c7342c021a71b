// Questions to AI services: one question (a system text, a prompt and JPEG pictures) turned into the
// wire request of the account's kind, sent, and its answer's text given back.
//
// Three wire formats: Anthropic's Messages API, the OpenAI-compatible chat completions request (OpenAI,
// xAI, OpenRouter, Ollama and any other compatible server) and Gemini's generateContent. Questions for
// the subscription plans go to the plan broker of their plan, found through a lookup the plan manager
// installs at start-up. Every request goes through the shared HTTP client and its outbound policy; the
// caller's context bounds it. Error texts never carry the account's key or an "Authorization" value: a
// misbehaving server may echo request headers back in its error body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace wv {

struct AIProvider;  // core/settings.h

// The vendors' public endpoints, the base addresses of accounts that give none.
inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kGeminiBaseURL = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kXAIBaseURL = "https://api.x.ai/v1";
inline constexpr std::string_view kOpenRouterBaseURL = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kOllamaBaseURL = "http://localhost:11434/v1";

// Models asked when the account names none (the chat completions request sends the account's as it is).
inline constexpr std::string_view kAnthropicDefaultModel = "claude-haiku-5-5";
inline constexpr std::string_view kGeminiDefaultModel = "gemini-2.5-flash";

// The Messages API version this client speaks.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The most of an answer's body that is read.
inline constexpr std::size_t kAIAnswerMax = 4u << 20;

// The record of one agent session of a plan.
struct planUsage {
  std::string Model;  // the model the session ran with
  int Questions = 0;  // questions handed to it
  int64_t Started = 0;   // Unix ms
  int64_t Finished = 0;  // Unix ms
  std::string Error;     // what the session ended with

  static constexpr auto jsonFields() {
    using R = planUsage;
    return json::fields(json::field("model", &R::Model, json::omitEmpty), json::field("questions", &R::Questions),
                        json::field("started", &R::Started, json::omitEmpty),
                        json::field("finished", &R::Finished, json::omitEmpty),
                        json::field("error", &R::Error, json::omitEmpty));
  }
};

// What a plan's broker is doing.
struct planBrokerStatus {
  std::string busy;        // empty while no session runs
  int64_t limitUntil = 0;  // Unix ms while the plan's limit holds, else 0
  std::optional<planUsage> last;  // the last finished session
};

// The question broker of one subscription plan: it hands the question to the plan's agent and gives
// back its answer or its error (a limit, a lost sign-in or a plain one), which reaches callers as it is.
class planBroker {
 public:
  virtual ~planBroker() = default;
  virtual Result<std::string> ask(const Ctx& ctx, std::string_view model, std::string_view system,
                                  std::string_view prompt, const std::vector<std::string>& pictures) = 0;
  // Ends the running session and fails every waiting question with e.
  virtual void stopAll(const Error& e) { (void)e; }
  virtual planBrokerStatus status() { return {}; }
};

// A plan's usage limit is reached: its questions are refused until `until` (Unix ms). Callers tell it
// apart by its code, Errc::planLimit; a waiting caller reads the time with planLimitOf.
struct planLimitError {
  std::string plan;   // "claude" or "chatgpt"
  int64_t until = 0;  // Unix ms
  // "your Claude plan's limit is reached for now; it tries again after 14:05" (local time).
  Error error() const;
};
// A plan's sign-in is lost. Callers tell it apart by its code, Errc::planAuth.
struct planAuthError {
  std::string plan;
  Error error() const;
};
inline bool isPlanLimitError(const Error& e) { return e.is(Errc::planLimit); }
inline bool isPlanAuthError(const Error& e) { return e.is(Errc::planAuth); }
// The plan and end of a limit error: the plan from its text, the end from that plan's broker (0 when
// none is installed or its limit has passed). None for any other error.
std::optional<planLimitError> planLimitOf(const Error& e);
// The plan of a lost sign-in error; none for any other error.
std::optional<planAuthError> planAuthOf(const Error& e);

// Gives the broker of a plan name ("claude" or "chatgpt"), or null.
using PlanBrokerLookup = std::function<std::shared_ptr<planBroker>(std::string_view plan)>;
// Installs the process-wide lookup (an empty one removes it). Until one is installed, plan questions
// fail with "plans aren't ready".
void installPlanBrokers(PlanBrokerLookup lookup);

// The account's own instructions (surrounding white space removed) and the request's system text, as
// one system text: either alone when the other is empty, else the account's, a separator, the request's.
std::string joinSystem(std::string_view own, std::string_view request);

// Sends the question in the account's format and gives the answer's text. Not counted against the
// daily limit: AIManager::AskModel is the counted way in.
Result<std::string> askProvider(const Ctx& ctx, const AIProvider& account, std::string_view system,
                                std::string_view prompt, const std::vector<std::string>& pictures);

// The address questions to the account go to, and its model list is asked of: the account's own, else
// its kind's public endpoint (empty for a kind without one), without a trailing "/".
std::string accountBase(const AIProvider& account);

// The three formats, with the system text already joined.
Result<std::string> askAnthropic(const Ctx& ctx, const AIProvider& account, std::string_view system,
                                 std::string_view prompt, const std::vector<std::string>& pictures);
Result<std::string> askOpenAICompat(const Ctx& ctx, const AIProvider& account, std::string_view system,
                                    std::string_view prompt, const std::vector<std::string>& pictures);
Result<std::string> askGemini(const Ctx& ctx, const AIProvider& account, std::string_view system,
                              std::string_view prompt, const std::vector<std::string>& pictures);

// The request bodies of the three formats, as they are sent.
std::string anthropicBody(std::string_view model, std::string_view system, std::string_view prompt,
                          const std::vector<std::string>& pictures);
std::string chatBody(std::string_view model, std::string_view system, std::string_view prompt,
                     const std::vector<std::string>& pictures);
std::string geminiBody(std::string_view system, std::string_view prompt, const std::vector<std::string>& pictures);

// The text with the key and every "Bearer <token>" replaced by a mask.
std::string maskAISecrets(std::string_view text, std::string_view key);

// The text with every secret an agent's output may echo masked: plan session keys ("wvp_" and hex),
// the vendors' key and token forms, JSON web tokens and "Bearer" values.
std::string redactPlanSecrets(std::string_view text);

// The one JSON object of an AI's answer: from its first "{" to its last "}", after a surrounding code
// fence is dropped; else "the AI didn't return the expected format".
Result<std::string_view> answerObject(std::string_view answer);

// Cuts the one JSON object out of an AI's answer and decodes it into target (keys matched without
// regard to case, unknown keys ignored, a value of the wrong type an error).
template <class T>
Status extractJSON(std::string_view answer, T& target) {
  auto object = answerObject(answer);
  if (!object) return fail(std::move(object.error()));
  return json::decode(*object, target);
}

}  // namespace wv
