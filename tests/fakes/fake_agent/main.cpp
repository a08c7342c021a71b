// fake-agent: a stand-in for the vendors' command-line agents (`codex`, `claude`) that the server runs
// as children. It acts as the agent its own name says and does what the file beside it (`<name>.mode`)
// says, so a test chooses the behaviour without touching the environment the server gives its children.
// See README.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

int codex(const Run& run) {
  if (run.args == std::vector<std::string>{"login", "--device-auth"}) return codexLogin(run);
  return unknown("codex: unknown arguments");
}

int claude(const Run&) { return unknown("claude: unknown arguments"); }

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
