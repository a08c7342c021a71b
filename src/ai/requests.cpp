/*
 * Puts a question with its system text and JPEG pictures to an AI account and gives back the plain
 * text of the answer. askProvider is the entry: it joins the system texts, picks the asker by the
 * account's kind and masks the account's key in the errors of the HTTP askers. Those take the
 * address from accountBase, build their JSON body, post it through one shared client and decode
 * just the members they need. Plan accounts go to a broker instead, found through a lookup shared
 * under a mutex, so installPlanBrokers has to run before such an account can be asked.
 */
#include "ai/requests.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <regex>

#include "ai/ai.h"
#include "base/base64.h"
#include "base/httpclient.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/settings.h"

namespace wv {
namespace {

constexpr std::string_view kSystemJoin = "\n\n---\nFor this request: ";
constexpr std::string_view kMask = "••••••";
constexpr std::size_t kErrorBodyMax = 300;

// Guards the lookup that brokerLookup() refers to; take it before reading or replacing that
// lookup.
std::mutex brokerMu;
PlanBrokerLookup& brokerLookup() {
  static PlanBrokerLookup lookup;
  return lookup;
}

// The process-wide client of the AI requests: no time limit of its own (the caller's context bounds
// each question) and answers read up to kAIAnswerMax, the rest left unread.
const HttpClient& aiClient() {
  static const HttpClient client = [] {
    HttpClient c;
    c.timeout = std::chrono::milliseconds(0);
    c.maxBody = kAIAnswerMax;
    c.truncateBody = true;
    return c;
  }();
  return client;
}


// "429 Too Many Requests: <body>", the body cut to its first 300 bytes and "…".
Error httpFailure(const HttpResponse& res) {
  std::string line = std::to_string(res.status);
  std::string_view reason = res.reason.empty() ? statusReason(res.status) : std::string_view(res.reason);
  if (!reason.empty()) line += " " + std::string(reason);
  std::string body = res.body.size() > kErrorBodyMax ? res.body.substr(0, kErrorBodyMax) + "…" : res.body;
  return Error(line + ": " + body);
}


// An estimate for reserve() only, so a wrong guess costs a reallocation and nothing else. Base64
// writes 4 characters for every 3 bytes begun: 100 bytes give 102 / 3 = 34 groups, 136 characters,
// and 96 more leave room for the JSON around the picture.
std::size_t picturesSize(const std::vector<std::string>& pictures) {
  std::size_t n = 0;
  for (const auto& p : pictures) n += (p.size() + 2) / 3 * 4 + 96;
  return n;
}

// The HTTP status isn't judged here: the askers turn 300 and above into httpFailure themselves.
Result<HttpResponse> postJSON(const Ctx& ctx, std::string url, HttpHeaders headers, std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  return aiClient().Do(ctx, req);
}

// ---- Answers ----

struct chatMessage {
  std::string Content;
  static constexpr auto jsonFields() { return json::fields(json::field("content", &chatMessage::Content)); }
};
struct chatChoice {
  chatMessage Message;
  static constexpr auto jsonFields() { return json::fields(json::field("message", &chatChoice::Message)); }
};
// The path read is choices[0].message.content; further choices are ignored.
struct chatAnswer {
  std::vector<chatChoice> Choices;
  static constexpr auto jsonFields() { return json::fields(json::field("choices", &chatAnswer::Choices)); }
};

struct geminiPart {
  std::string Text;
  static constexpr auto jsonFields() { return json::fields(json::field("text", &geminiPart::Text)); }
};
struct geminiContent {
  std::vector<geminiPart> Parts;
  static constexpr auto jsonFields() { return json::fields(json::field("parts", &geminiContent::Parts)); }
};
struct geminiCandidate {
  geminiContent Content;
  static constexpr auto jsonFields() { return json::fields(json::field("content", &geminiCandidate::Content)); }
};
// The text lies at candidates[].content.parts[].text, and askGemini joins what it finds along that
// path.
struct geminiAnswer {
  std::vector<geminiCandidate> Candidates;
  static constexpr auto jsonFields() { return json::fields(json::field("candidates", &geminiAnswer::Candidates)); }
};

struct anthropicBlock {
  std::string Type;
  std::string Text;
  static constexpr auto jsonFields() {
    return json::fields(json::field("type", &anthropicBlock::Type), json::field("text", &anthropicBlock::Text));
  }
};
// The content is a list of typed blocks, of which askAnthropic keeps those of type "text". The
// stop reason tells a refusal from a normal end.
struct anthropicAnswer {
  std::vector<anthropicBlock> Content;
  std::string StopReason;
  static constexpr auto jsonFields() {
    return json::fields(json::field("content", &anthropicAnswer::Content),
                        json::field("stop_reason", &anthropicAnswer::StopReason));
  }
};

}  // namespace

namespace {

// Anything but "chatgpt" is shown as Claude. planOfText reads these names back out of error
// messages, so the two must change together.
std::string_view planDisplayName(std::string_view plan) { return plan == "chatgpt" ? "ChatGPT" : "Claude"; }

// Whole seconds are enough for "HH:MM", so the milliseconds are divided away. localtime_r fills
// the caller's own tm, which keeps this usable from several threads at once.
std::string localClock(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

// The lookup is copied under the lock and called after it is released, so the mutex isn't held
// while the broker is being found. Null means that no lookup is installed or that it knows no such
// broker.
std::shared_ptr<planBroker> lookupBroker(std::string_view plan) {
  PlanBrokerLookup lookup;
  {
    std::lock_guard lock(brokerMu);
    lookup = brokerLookup();
  }
  return lookup ? lookup(plan) : nullptr;
}

// The plan a limit or sign-in error's text names.
std::string planOfText(const std::string& text) {
  return text.find("ChatGPT") != std::string::npos ? "chatgpt" : "claude";
}

}  // namespace

// The plan's display name in this text is more than wording: planLimitOf finds the plan by
// searching the message for "ChatGPT".
Error planLimitError::error() const {
  return Error("your " + std::string(planDisplayName(plan)) + " plan's limit is reached for now; it tries again after " +
                   localClock(until),
               Errc::planLimit);
}

// As with the limit error, the name in the text is what planAuthOf goes by.
Error planAuthError::error() const {
  const std::string name(planDisplayName(plan));
  return Error(name + " isn't signed in any more: press “Sign in with " + name + "” in Settings › AI", Errc::planAuth);
}

// Rebuilds the record from a plain Error, which holds the plan only as a name in its text and the
// end of the limit only as a clock time. The exact end is therefore read from the broker's present
// status; without a broker, until keeps its default.
std::optional<planLimitError> planLimitOf(const Error& e) {
  if (!isPlanLimitError(e)) return std::nullopt;
  planLimitError out{.plan = planOfText(e.message())};
  if (auto b = lookupBroker(out.plan)) out.until = b->status().limitUntil;
  return out;
}

std::optional<planAuthError> planAuthOf(const Error& e) {
  if (!isPlanAuthError(e)) return std::nullopt;
  return planAuthError{.plan = planOfText(e.message())};
}

std::string redactPlanSecrets(std::string_view text) {
  // Plan session keys, the vendors' key and token forms (Claude's setup token and API keys, OpenAI's
  // keys), JSON web tokens as codex's sign-in holds them, and any "Bearer" value.
  static const std::regex secrets(
      R"(wvp_[0-9a-fA-F]{16,}|\bsk-[A-Za-z0-9_-]{12,}|\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_.-]*)");
  // The recognisable key forms go first, wherever they stand. The empty key then makes
  // maskAISecrets look for "Bearer" values alone; one already masked doesn't match again, as the
  // mask's characters are outside that pattern.
  std::string out = std::regex_replace(std::string(text), secrets, std::string(kMask));
  return maskAISecrets(out, {});
}

// Replaces the lookup installed before. Installing an empty one makes askProvider answer "plans
// aren't ready" again.
void installPlanBrokers(PlanBrokerLookup lookup) {
  std::lock_guard lock(brokerMu);
  brokerLookup() = std::move(lookup);
}

// The account's own text comes first, then the request's: "Be brief" and "Count cars" become "Be
// brief", a "---" line and "For this request: Count cars". An own text of white space alone counts
// as none. When both are empty the result is empty, and the body builders then leave the system
// member out.
std::string joinSystem(std::string_view own, std::string_view request) {
  own = trimUnicodeSpace(own);
  if (own.empty()) return std::string(request);
  if (request.empty()) return std::string(own);
  std::string out;
  out.reserve(own.size() + kSystemJoin.size() + request.size());
  out.append(own).append(kSystemJoin).append(request);
  return out;
}

std::string maskAISecrets(std::string_view text, std::string_view key) {
  std::string out(text);
  // Blanks around the key would keep it from matching the text, and would count towards the length
  // tested below.
  key = trimSpaceASCII(key);
  // A key of a character or three is no secret, and masking it would garble the text.
  if (key.size() >= 4) replaceAll(out, key, kMask);
  static const std::regex bearer(R"(\bBearer\s+[A-Za-z0-9._~+/-]+=*)", std::regex::icase);
  // A cheap search that spares most texts the regex: "earer" finds both "Bearer" and "bearer",
  // "EARER" the upper-case form.
  if (out.find("earer") == std::string::npos && out.find("EARER") == std::string::npos) return out;
  return std::regex_replace(out, bearer, "Bearer " + std::string(kMask));
}

// The account's own address wins over the kind's default; another kind without an address gives an
// empty string. Slashes at the end are dropped because the askers append paths that begin with
// one: "host/v1//" becomes "host/v1".
std::string accountBase(const AIProvider& account) {
  std::string_view base = account.BaseURL;
  if (base.empty()) {
    if (account.Kind == "anthropic") base = kAnthropicBaseURL;
    else if (account.Kind == "gemini") base = kGeminiBaseURL;
    else if (account.Kind == "openai") base = kOpenAIBaseURL;
    else if (account.Kind == "xai") base = kXAIBaseURL;
    else if (account.Kind == "openrouter") base = kOpenRouterBaseURL;
    else if (account.Kind == "ollama") base = kOllamaBaseURL;
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// A kind that is neither Gemini, Anthropic nor a plan is asked in the OpenAI-compatible form,
// which is how OpenAI, xAI, OpenRouter and Ollama accounts get there.
Result<std::string> askProvider(const Ctx& ctx, const AIProvider& account, std::string_view system,
                                std::string_view prompt, const std::vector<std::string>& pictures) {
  const std::string sys = joinSystem(account.System, system);
  Result<std::string> answer;
  if (account.Kind == "gemini") {
    answer = askGemini(ctx, account, sys, prompt, pictures);
  } else if (account.Kind == "anthropic") {
    answer = askAnthropic(ctx, account, sys, prompt, pictures);
  } else if (isPlanKind(account.Kind)) {
    // The lock covers finding the broker, not the question, so a slow answer doesn't hold up other
    // plan requests; the shared_ptr keeps the broker alive meanwhile. The lookup runs with the
    // mutex held here, so it must not call installPlanBrokers, which would wait for the same
    // mutex.
    std::shared_ptr<planBroker> broker;
    {
      std::lock_guard lock(brokerMu);
      if (!brokerLookup()) return fail("plans aren't ready");
      broker = brokerLookup()(planOfKind(account.Kind));
    }
    if (!broker) return fail("plans aren't ready");
    return broker->ask(ctx, account.Model, sys, prompt, pictures);
  } else {
    answer = askOpenAICompat(ctx, account, sys, prompt, pictures);
  }
  if (!answer) {
    // A server may repeat the key in its error body, which httpFailure copies into the message.
    // The error code is carried over so that callers can still tell failures apart.
    const Error& e = answer.error();
    return fail(Error(maskAISecrets(e.message(), account.APIKey), e.code()));
  }
  return answer;
}

// The body is written straight into one string, so large pictures are encoded in place. The
// pictures come before the prompt, each ending in a comma, which is valid because the text block
// always follows. Model, prompt and system text go through json::encode, since quotes or line
// breaks in them would break the JSON.
std::string anthropicBody(std::string_view model, std::string_view system, std::string_view prompt,
                          const std::vector<std::string>& pictures) {
  std::string b;
  b.reserve(picturesSize(pictures) + prompt.size() + system.size() + 256);
  b += R"({"model":)";
  b += json::encode(model);
  b += R"(,"max_tokens":4000,"messages":[{"role":"user","content":[)";
  for (const auto& p : pictures) {
    b += R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":")";
    base64Append(b, p);  // base64 needs no JSON escaping
    b += R"("}},)";
  }
  b += R"({"type":"text","text":)";
  b += json::encode(prompt);
  b += R"(}]}],"output_config":{"effort":"low"})";
  if (!system.empty()) {
    b += R"(,"system":[{"type":"text","text":)";
    b += json::encode(system);
    b += "}]";
  }
  b += '}';
  return b;
}

Result<std::string> askAnthropic(const Ctx& ctx, const AIProvider& account, std::string_view system,
                                 std::string_view prompt, const std::vector<std::string>& pictures) {
  const std::string base = accountBase(account);
  const std::string_view model = account.Model.empty() ? kAnthropicDefaultModel : std::string_view(account.Model);
  HttpHeaders headers{{"Content-Type", "application/json"},
                      {"x-api-key", account.APIKey},
                      {"anthropic-version", std::string(kAnthropicVersion)}};
  auto res = postJSON(ctx, base + "/v1/messages", std::move(headers), anthropicBody(model, system, prompt, pictures));
  if (!res) return fail(std::move(res.error()));
  if (res->status >= 300) return fail(httpFailure(*res));
  anthropicAnswer a;
  if (auto st = json::decode(res->body, a); !st) return fail(wrap(st.error(), "reading Claude's answer"));
  // Tested before the text is gathered, so that words sent along with a refusal aren't taken for
  // an answer.
  if (a.StopReason == "refusal") return fail("Claude declined this request");
  // An answer may come in several text blocks, which are joined without a separator. With no text
  // block the result is an empty string, not an error.
  std::string text;
  for (const auto& block : a.Content)
    if (block.Type == "text") text += block.Text;
  return text;
}

// Here the prompt comes first and each picture brings its own leading comma, the reverse of the
// other two builders, so the list is valid with no pictures too.
std::string chatBody(std::string_view model, std::string_view system, std::string_view prompt,
                     const std::vector<std::string>& pictures) {
  std::string b;
  b.reserve(picturesSize(pictures) + prompt.size() + system.size() + 256);
  b += R"({"model":)";
  b += json::encode(model);
  b += R"(,"messages":[)";
  if (!system.empty()) {
    b += R"({"role":"system","content":)";
    b += json::encode(system);
    b += "},";
  }
  b += R"({"role":"user","content":[{"type":"text","text":)";
  b += json::encode(prompt);
  b += '}';
  for (const auto& p : pictures) {
    b += R"(,{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,)";
    base64Append(b, p);  // base64 needs no JSON escaping
    b += R"("}})";
  }
  b += "]}]}";
  return b;
}

// The model is sent as the account names it; unlike the other two askers, this one has no default
// to fall back on.
Result<std::string> askOpenAICompat(const Ctx& ctx, const AIProvider& account, std::string_view system,
                                    std::string_view prompt, const std::vector<std::string>& pictures) {
  std::string url = accountBase(account);
  // Owners type an Ollama server's address with or without its "/v1".
  if (account.Kind == "ollama" && !url.ends_with("/v1")) url += "/v1";
  HttpHeaders headers{{"Content-Type", "application/json"}};
  // An account without a key, such as a local Ollama server, sends no Authorization header at all.
  if (!account.APIKey.empty()) headers.emplace_back("Authorization", "Bearer " + account.APIKey);
  auto res = postJSON(ctx, url + "/chat/completions", std::move(headers), chatBody(account.Model, system, prompt, pictures));
  if (!res) return fail(std::move(res.error()));
  if (res->status >= 300) return fail(httpFailure(*res));
  chatAnswer a;
  // An unreadable body is treated like one without choices, so both end in "empty answer" and
  // front() below is never reached on an empty list.
  if (auto st = json::decode(res->body, a); !st) a.Choices.clear();
  if (a.Choices.empty()) return fail("empty answer");
  return std::move(a.Choices.front().Message.Content);
}

// System text has a member of its own, "system_instruction", beside the contents. The picture
// parts rely on the text part after them for their trailing commas.
std::string geminiBody(std::string_view system, std::string_view prompt, const std::vector<std::string>& pictures) {
  std::string b;
  b.reserve(picturesSize(pictures) + prompt.size() + system.size() + 256);
  b += R"({"contents":[{"role":"user","parts":[)";
  for (const auto& p : pictures) {
    b += R"({"inline_data":{"mime_type":"image/jpeg","data":")";
    base64Append(b, p);  // base64 needs no JSON escaping
    b += R"("}},)";
  }
  b += R"({"text":)";
  b += json::encode(prompt);
  b += "}]}]";
  if (!system.empty()) {
    b += R"(,"system_instruction":{"parts":[{"text":)";
    b += json::encode(system);
    b += "}]}";
  }
  b += '}';
  return b;
}

// "/models/" is appended directly to the base, so an address set on the account has to include the
// API's version part, whereas askAnthropic adds "/v1" itself.
Result<std::string> askGemini(const Ctx& ctx, const AIProvider& account, std::string_view system,
                              std::string_view prompt, const std::vector<std::string>& pictures) {
  const std::string base = accountBase(account);
  const std::string_view model = account.Model.empty() ? kGeminiDefaultModel : std::string_view(account.Model);
  HttpHeaders headers{{"Content-Type", "application/json"}, {"x-goog-api-key", account.APIKey}};
  auto res = postJSON(ctx, base + "/models/" + std::string(model) + ":generateContent", std::move(headers),
                      geminiBody(system, prompt, pictures));
  if (!res) return fail(std::move(res.error()));
  if (res->status >= 300) return fail(httpFailure(*res));
  geminiAnswer a;
  // An unreadable answer gives an empty text rather than an error, the same result as an answer
  // without candidates.
  if (auto st = json::decode(res->body, a); !st) return std::string();
  std::string text;
  for (const auto& c : a.Candidates)
    for (const auto& p : c.Content.Parts) text += p.Text;
  return text;
}

// The result is a view into the answer passed in, so that text must outlive it. Everything from
// the first "{" to the last "}" is taken, which drops chatter and a closing fence around the
// object. Braces aren't paired and nothing is parsed: two objects in a row come out as one piece,
// and the caller's parser has to judge it.
Result<std::string_view> answerObject(std::string_view answer) {
  std::string_view s = trimUnicodeSpace(answer);
  if (s.starts_with("```json")) s.remove_prefix(7);
  if (s.starts_with("```")) s.remove_prefix(3);
  const auto open = s.find('{');
  const auto close = s.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close)
    return fail("the AI didn't return the expected format");
  // The 1 keeps the closing brace: in "a{1}" the braces stand at 1 and 3, so 3 characters are
  // taken.
  return s.substr(open, close - open + 1);
}

}  // namespace wv
