// fake-agent: a stand-in for the vendors' command-line agents (`codex`, `claude`) that the server runs
// as children. It acts as the agent its own name says and does what the file beside it (`<name>.mode`)
// says, so a test chooses the behaviour without touching the environment the server gives its children.
// See README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

enum class Agent { codex, claude };

// One run: who it is, how it was called and what its mode file says.
struct Run {
  Agent agent = Agent::codex;
  std::string self;  // argv[0] as given: the mode and pid files lie beside it under this name
  std::vector<std::string> args;
  std::string mode = "signin";
  std::map<std::string, std::string> options;

  int option(const std::string& key, int fallback) const {
    auto it = options.find(key);
    return it == options.end() ? fallback : std::atoi(it->second.c_str());
  }
};

// A usage fault: something the stand-in does not know. Exit status 2, as a real program's usage error.
int unknown(const std::string& what) {
  std::fprintf(stderr, "fake-agent: %s\n", what.c_str());
  return 2;
}

void sleepMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Straight to the descriptor, one write per call: the server's reader has to put together output that
// arrives in pieces, as a real terminal program's does.
void out(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The file written under a temporary name and renamed in, so a test or the server polling for it never
// reads half of it.
bool writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

// Reads `<self>.mode`: the mode word on the first line, then key=value options. No file: the defaults.
void readMode(Run& run) {
  std::ifstream in(run.self + ".mode");
  std::string line;
  auto trim = [](std::string s) {
    const char* space = " \t\r\n";
    s.erase(s.find_last_not_of(space) + 1);
    s.erase(0, s.find_first_not_of(space));
    return s;
  };
  if (!std::getline(in, line)) return;
  run.mode = trim(line);
  while (std::getline(in, line)) {
    line = trim(line);
    if (auto eq = line.find('='); eq != std::string::npos) run.options[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

// ---- What every agent does.

int version(const Run& run) {
  out(run.agent == Agent::codex ? "codex-cli 0.0.0-fake\n" : "0.0.0-fake (Claude Code)\n");
  return 0;
}

// The environment the child was given, in its own order: what tests check the server's cleaning with.
int printEnv(const Run&) {
  for (char** e = environ; *e; ++e) {
    out(*e);
    out("\n");
  }
  return 0;
}

// ---- codex login --device-auth

constexpr int kPieceGapMs = 50;

// The device-code prompt as the real program colours it, in several writes with the link and the code
// each cut across two of them.
void printDeviceCode() {
  const char* pieces[] = {
      "\x1b[1mWelcome to Codex\x1b[0m\n",
      "1. Open this link in your browser and sign in\n   \x1b[94mhttps://auth.openai",
      ".com/codex/device\x1b[0m\n\n",
      "2. Enter this one-time code \x1b[94mABCD",
      "-12345\x1b[0m\n",
  };
  bool first = true;
  for (const char* p : pieces) {
    if (!first) sleepMs(kPieceGapMs);
    first = false;
    out(p);
  }
}

int codexSignIn(const Run& run) {
  // The only variable it reads: where the server keeps this agent's sign-in.
  const char* home = std::getenv("CODEX_HOME");
  if (!home || !*home) return unknown("CODEX_HOME is not set");
  printDeviceCode();
  sleepMs(run.option("delay_ms", 1500));
  const std::string auth =
      R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"fake-id","access_token":"fake-access",)"
      R"("refresh_token":"fake-refresh","account_id":"fake-account"},"last_refresh":"2026-01-01T00:00:00Z"})";
  if (!writeFile(std::string(home) + "/auth.json", auth, 0600)) {
    std::fprintf(stderr, "fake-agent: cannot write %s/auth.json: %s\n", home, std::strerror(errno));
    return 1;
  }
  out("Successfully logged in\n");
  return 0;
}

// Shows the code and then never finishes, so tests can cancel a sign-in; the pid file tells them the
// prompt is out and which process to look for.
int codexHang(const Run& run) {
  printDeviceCode();
  if (!writeFile(run.self + ".pid", std::to_string(::getpid()) + "\n", 0644))
    return unknown("cannot write the pid file");
  for (;;) ::pause();
}

int codexFail(const Run&) {
  out("\x1b[31mError logging in: device code expired\x1b[0m\n");
  return 1;
}

int codexSilent(const Run&) { return 0; }

int codexLogin(const Run& run) {
  using Mode = int (*)(const Run&);
  static const std::map<std::string, Mode> kModes = {
      {"signin", codexSignIn}, {"hang", codexHang}, {"fail", codexFail}, {"silent", codexSilent}};
  auto it = kModes.find(run.mode);
  return it == kModes.end() ? unknown("codex login: unknown mode \"" + run.mode + "\"") : it->second(run);
}

// ---- Agent sessions: questions fetched and answered over the server's MCP endpoint

struct Endpoint {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path;
  std::string key;
};

// "http://127.0.0.1:8600/mcp" split into its parts; only plain HTTP to loopback is spoken.
bool parseURL(const std::string& url, Endpoint& ep) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return false;
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  ep.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  ep.host = hostPort.substr(0, colon);
  ep.port = std::atoi(hostPort.substr(colon + 1).c_str());
  return ep.host == "127.0.0.1" && ep.port > 0;
}

// One POST with a JSON body; the answer's body, or none when the exchange failed.
std::optional<std::string> post(const Endpoint& ep, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ep.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = "POST " + ep.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ep.port) +
                    "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                    "Authorization: Bearer " + ep.key + "\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::string_view left = req; !left.empty();) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string resp;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = resp.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::string head = resp.substr(0, end);
  std::string payload = resp.substr(end + 4);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    for (std::size_t at = 0;;) {
      auto eol = payload.find("\r\n", at);
      if (eol == std::string::npos) break;
      std::size_t size = std::strtoul(payload.substr(at, eol - at).c_str(), nullptr, 16);
      if (size == 0) break;
      joined += payload.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    payload = joined;
  }
  return payload;
}

// A JSON-RPC call; the "result" member, or null when the call failed.
nlohmann::json rpc(const Endpoint& ep, int id, const std::string& method, const nlohmann::json& params) {
  nlohmann::json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  auto body = post(ep, msg.dump());
  if (!body) return nullptr;
  auto answer = nlohmann::json::parse(*body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("result")) return nullptr;
  return answer["result"];
}

void line(const nlohmann::json& j) { out(j.dump() + "\n"); }

// What the agent's session prints at its end, by mode.
int sessionEnd(const Run& run, bool codex) {
  if (run.mode == "limit") {
    if (codex) line({{"type", "turn.failed"}, {"error", {{"message", "You've hit your usage limit. Try again later."}}}});
    else line({{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", "You've hit your limit · resets 5pm"}});
    return 1;
  }
  if (run.mode == "signedout") {
    if (codex) {
      line({{"type", "error"}, {"message", "unexpected status 401 Unauthorized: token expired"}});
      line({{"type", "turn.completed"}});
      return 0;
    }
    line({{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", "Invalid API key · Please run /login"}});
    return 1;
  }
  if (codex) line({{"type", "turn.completed"}});
  else line({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "DONE"}});
  return 0;
}

// One line appended to `<self>.sessions` in a single write, so sessions running side by side never mix.
void noteSession(const Run& run, const std::string& text) {
  int fd = ::open((run.self + ".sessions").c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Waits for the file the option `hold` names before an answer goes out (a minute at most), so a test
// can act while the agent holds its question.
void holdAnswer(const Run& run) {
  auto it = run.options.find("hold");
  if (it == run.options.end()) return;
  struct stat st {};
  for (int i = 0; i < 3000 && ::stat(it->second.c_str(), &st) != 0; ++i) sleepMs(20);
}

// An agent session: modes "normal" (answers every question with the option `answer`, by default a
// greeting), "limit" and "signedout" (print the vendor's failure instead of asking), "crash" (an error
// on standard error, exit 101), "silent" (nothing, exit 0).
int session(const Run& given, bool codex) {
  Run run = given;
  if (run.mode == "signin") run.mode = "normal";  // no mode file: a session answers
  noteSession(run, "start");
  std::string input;
  char buf[4096];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;) input.append(buf, static_cast<std::size_t>(n));
  if (run.mode == "silent") return 0;
  if (run.mode == "crash") {
    std::fprintf(stderr, "thread 'main' panicked: fake crash\n");
    return 101;
  }
  Endpoint ep;
  std::string model;
  if (codex) {
    const std::string urlOpt = "mcp_servers.wv.url=";
    for (std::size_t i = 0; i + 1 < run.args.size(); ++i) {
      const std::string& a = run.args[i + 1];
      if (run.args[i] == "-c" && a.rfind(urlOpt, 0) == 0 && a.size() > urlOpt.size() + 1)
        parseURL(a.substr(urlOpt.size() + 1, a.size() - urlOpt.size() - 2), ep);
      if (run.args[i] == "-m") model = a;
    }
    if (const char* k = std::getenv("WV_TRAIN_KEY")) ep.key = k;
    line({{"type", "thread.started"}, {"thread_id", "fake-thread"}});
  } else {
    for (std::size_t i = 0; i + 1 < run.args.size(); ++i) {
      if (run.args[i] == "--model") model = run.args[i + 1];
      if (run.args[i] != "--mcp-config") continue;
      std::ifstream in(run.args[i + 1]);
      auto cfg = nlohmann::json::parse(in, nullptr, false);
      if (cfg.is_discarded()) return unknown("claude: unreadable --mcp-config");
      auto wv = cfg["mcpServers"]["wv"];
      parseURL(wv.value("url", ""), ep);
      std::string auth = wv["headers"].value("Authorization", "");
      if (auth.rfind("Bearer ", 0) == 0) ep.key = auth.substr(7);
    }
    line({{"type", "system"}, {"subtype", "init"}, {"model", model.empty() ? "claude-fake" : model}});
  }
  if (ep.port == 0 || ep.key.empty()) return unknown("no MCP server or key given");
  if (run.mode != "normal") return sessionEnd(run, codex);

  int id = 1;
  if (rpc(ep, id++, "initialize", {{"protocolVersion", "2025-06-18"}}).is_null()) {
    std::fprintf(stderr, "fake-agent: the MCP server didn't answer\n");
    return 1;
  }
  post(ep, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  const std::string answer = run.options.count("answer") ? run.options.at("answer")
                                                          : R"({"ok":true,"hello":"Hello from the stand-in"})";
  nlohmann::json result = rpc(ep, id++, "tools/call", {{"name", "next_question"}, {"arguments", nlohmann::json::object()}});
  int answered = 0, refused = 0;
  for (int turn = 0; turn < 46 && result.is_object(); ++turn) {
    const auto& content = result["content"];
    if (!content.is_array() || content.empty()) break;
    std::string text = content.back().value("text", "");
    if (text.rfind("No more questions", 0) == 0) break;
    const std::string marker = "answer_question with id \"";
    auto at = text.find(marker);
    if (at == std::string::npos) break;
    std::string qid = text.substr(at + marker.size(), text.find('"', at + marker.size()) - at - marker.size());
    holdAnswer(run);
    result = rpc(ep, id++, "tools/call", {{"name", "answer_question"}, {"arguments", {{"id", qid}, {"answer", answer}}}});
    ++(result.is_object() && result.value("isError", false) ? refused : answered);
  }
  noteSession(run, "answered " + std::to_string(answered) + " refused " + std::to_string(refused));
  return sessionEnd(run, codex);
}

int codex(const Run& run) {
  if (run.args == std::vector<std::string>{"login", "--device-auth"}) return codexLogin(run);
  if (!run.args.empty() && run.args[0] == "exec") return session(run, true);
  return unknown("codex: unknown arguments");
}

int claude(const Run& run) {
  if (!run.args.empty() && run.args[0] == "-p") return session(run, false);
  return unknown("claude: unknown arguments");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1 || !argv[0]) return unknown("no program name");
  Run run;
  run.self = argv[0];
  const std::string name = run.self.substr(run.self.rfind('/') + 1);
  if (name == "codex") {
    run.agent = Agent::codex;
  } else if (name == "claude") {
    run.agent = Agent::claude;
  } else {
    return unknown("run it as codex or claude, not \"" + name + "\"");
  }
  run.args.assign(argv + 1, argv + argc);
  readMode(run);

  // The version answers in every mode: the server asks it to see whether the agent is installed.
  if (run.args == std::vector<std::string>{"--version"}) return version(run);
  if (run.mode == "env") return printEnv(run);
  return run.agent == Agent::codex ? codex(run) : claude(run);
}
