/*
 * Runs the server binary as a child process and talks to it over plain loopback sockets. Requests
 * are built as text, go out through httpRaw and come back through parseAnswer as status, headers
 * and body. A Server ties its runs to one pair of folders: start() launches the child and a thread
 * that waits for its end, and port() reads the listening port out of the captured error lines. The
 * thread and the line callback write exit_ and lines_ under mu_, which the test's own calls take
 * too. A test must wait for a port above 0 before its first request. openDataFolder and ownerToken
 * work on the same data folder from inside the test process instead.
 */
#include "e2e/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "app/app.h"
#include "core/camera.h"
#include "core/config.h"
#include "core/sessions.h"
#include "core/users.h"
#include "json_value.h"
#include "loopback.h"
#include "settings_edit.h"
#include "testkit.h"

namespace wv::e2e {

TempDir::TempDir() : path_(makeTempDir("wv-e2e")) {}

// The error_code form of remove_all reports a failure through ec, which is ignored here; the
// throwing form could end the test program from inside a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> httpRaw(int port, std::string_view requestText) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // As long as the server's own limit on the slowest answer (an event video rendered on request): on a
  // loaded two-core machine a render can take minutes, and the server, not the client, decides when it
  // has taken too long.
  timeval limit{.tv_sec = 180, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // A server that refuses the request early may close before everything is sent: read its answer anyway.
    std::string_view rest = requestText;
    while (!rest.empty()) {
      // send may take just part of the text, so the loop drops what went out and sends the rest.
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would kill the test program.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    // A connection that closes without sending a byte counts as no answer, the same as a refused
    // one.
    if (!got.empty()) out = std::move(got);
  }
  ::close(fd);
  return out;
}

namespace {

// signIn is a run of whole header lines, each with its own line end, put straight after the fixed
// headers. nullopt covers both no answer and one that parseAnswer refuses.
std::optional<HttpAnswer> signedCall(int port, const std::string& signIn, const std::string& method,
                                     const std::string& path, const std::string& body) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + signIn;
  // A GET gets no Content-Length, so its body should be left empty. Other methods send the length
  // even for an empty body, as "Content-Length: 0".
  if (method != "GET") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  auto raw = httpRaw(port, req);
  return raw ? parseAnswer(*raw) : std::nullopt;
}

}  // namespace

std::optional<HttpAnswer> tokenCall(int port, const std::string& token, const std::string& method,
                                    const std::string& path, const std::string& body) {
  return signedCall(port, "Authorization: Bearer " + token + "\r\n", method, path, body);
}

std::optional<HttpAnswer> cookieCall(int port, const std::string& cookie, const std::string& method,
                                     const std::string& path, const std::string& body) {
  return signedCall(port, "X-WV: 1\r\nCookie: " + cookie + "\r\n", method, path, body);
}

std::optional<std::string> httpGet(int port, const std::string& path) {
  return httpRaw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

namespace {

// Compares without regard to letter case, byte by byte. The casts matter: tolower is undefined for
// a negative char, which a byte above 127 can be.
bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The result points into the caller's text, so it must not outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A chunked body decoded; nothing when it is cut short or malformed.
std::optional<std::string> unchunk(std::string_view in) {
  std::string out;
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    // The size ends at the line end or at a ';' that starts a chunk extension, whichever comes
    // first: "4;x=1" gives "4". A ';' further on, inside the data, loses to eol.
    std::string size(in.substr(0, std::min(eol, in.find(';'))));
    char* end = nullptr;
    unsigned long n = std::strtoul(size.c_str(), &end, 16);
    // An empty size must be refused by itself, because strtoul leaves end on the closing zero for
    // it, just as for a good number.
    if (size.empty() || *end != '\0') return std::nullopt;
    in.remove_prefix(eol + 2);
    if (n == 0) return out;  // trailers, if any, are not looked at
    // The chunk's data must be there in full and be followed by its own line end.
    // "4\r\nWiki\r\n0\r\n" decodes to "Wiki"; without the final "0" line the next pass finds no
    // line end and gives nothing.
    if (in.size() < n + 2 || in.substr(n, 2) != "\r\n") return std::nullopt;
    out.append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
}

}  // namespace

std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameFold(k, name)) return v;
  return {};
}

// Tells a header sent with an empty value from one that is absent; header() gives an empty string
// for both.
bool HttpAnswer::has(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameFold(k, name)) return true;
  return false;
}

OwnerSession setupOwner(int port) {
  const std::string owner = R"({"username":"owner","password":"secret1"})";
  // No answer becomes an empty text, which parseAnswer refuses, so a silent server and a garbled
  // answer both end as "no answer".
  auto setup = parseAnswer(httpRaw(port, "POST /api/setup HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                         "Content-Length: " + std::to_string(owner.size()) + "\r\n\r\n" + owner)
                               .value_or(""));
  if (!setup) return {false, "no answer"};
  if (setup->status != 200) return {false, std::to_string(setup->status) + " " + setup->body};
  std::string cookie = setup->header("Set-Cookie");
  // Keeps the pair before the first attribute: "sid=abc; Path=/" gives "sid=abc", ready to send
  // back in a Cookie header.
  return {true, cookie.substr(0, cookie.find(';'))};
}

std::optional<HttpAnswer> parseAnswer(std::string_view raw) {
  auto headEnd = raw.find("\r\n\r\n");
  // The version takes 8 characters, then a space and a three-digit status, so "HTTP/1.1 200" at 12
  // characters is the shortest start accepted. The size test stands before raw[8] to keep that
  // index in range.
  if (headEnd == std::string_view::npos || !raw.starts_with("HTTP/1.") || raw.size() < 12 || raw[8] != ' ')
    return std::nullopt;
  HttpAnswer a;
  a.status = std::atoi(std::string(raw.substr(9, 3)).c_str());
  std::string_view head = raw.substr(0, headEnd);
  // Skips the status line but leaves the line end after it, which the loop expects at the front.
  // With no header fields find gives npos, and min then empties head so the loop does not run.
  head.remove_prefix(std::min(head.size(), head.find("\r\n")));
  while (!head.empty()) {
    head.remove_prefix(2);  // the line end before each field
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The last field has no line end after it, as headEnd cut that off; head is then emptied,
    // which ends the loop.
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
  }
  std::string_view body = raw.substr(headEnd + 4);
  // The body is decoded after the headers are read because its form depends on them. A broken
  // chunked body makes the whole answer count as none.
  if (sameFold(a.header("Transfer-Encoding"), "chunked")) {
    auto decoded = unchunk(body);
    if (!decoded) return std::nullopt;
    a.body = std::move(*decoded);
  } else {
    a.body = std::string(body);
  }
  return a;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  // The conditions here ask a running server or its database: look every 20 ms, not every 2. The
  // lengths are those of a quiet machine; a loaded two-core one (a build beside the tests) runs a
  // server and its ffmpeg children several times slower, so each wait gets three times its length (a
  // condition met ends it at once).
  return wv::eventually(cond, within * 3, std::chrono::milliseconds(20));
}

// Builds a parent-to-children map from one pass over /proc, then walks it down from root. It is a
// snapshot: processes started during or after the pass may be missed.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> kids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    // Entries that are not processes, such as "meminfo", turn into 0 here and are skipped.
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string stat = readFile(e.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or ')', so the fields are
    // read after the last one: "42 (a) b) S 7 ..." gives state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) kids[ppid].push_back(pid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t k : kids[p]) {
      out.push_back(k);
      todo.push_back(k);
    }
  }
  return out;
}

// Variables unset in the test's own environment are left out rather than passed empty. Nothing is
// merged: a name repeated in extra stays in the list as a second entry.
Env baseEnv(const Env& extra) {
  Env env;
  for (const char* name : {"PATH", "HOME", "TZ", "LANG"})
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  env.emplace_back("WV_OUTBOUND", "loopback");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ChildExit runWardvale(const std::vector<std::string>& args, const Env& env, std::optional<std::string> input) {
  ChildSpec spec;
  spec.program = WV_BINARY;
  spec.args = args;
  spec.cleanEnv = true;
  spec.env = baseEnv(env);
  spec.input = std::move(input);
  spec.captureOutput = true;
  spec.errLimit = 1 << 20;
  auto r = runChild(Ctx(), spec);
  // A run that could not be carried out comes back as code -1 with the reason in errTail, so
  // callers have one result type to check.
  if (!r) return ChildExit{.code = -1, .errTail = r.error().message()};
  return *r;
}

// Prepares the environment but starts nothing. dir_ is declared before env_, so the folder names
// are ready here. Port 0 lets the system choose a free port, which port() later finds in the log.
Server::Server(Env extra) {
  env_ = baseEnv({{"WV_DATA", dataDir()},
                  {"WV_MEDIA", mediaDir()},
                  {"WV_BIND", "127.0.0.1"},
                  {"WV_PORT", "0"}});
  env_.insert(env_.end(), extra.begin(), extra.end());
}

Server::~Server() {
  if (child_ && !exit_) stop(SIGKILL);
}

Status Server::start() {
  // The earlier run's thread must be finished first, or its late write to exit_ could make the new
  // run look ended. This blocks until that run is over, and mu_ must not be held, since the thread
  // needs it to finish.
  if (waiter_.joinable()) waiter_.join();
  {
    std::lock_guard lock(mu_);
    exit_.reset();
    // Lines of the earlier run would otherwise make port() return its old port.
    lines_.clear();
  }
  ChildSpec spec;
  spec.program = program_;
  // With wrap_ {"unshare", "-n"} the program becomes "unshare" and its arguments "-n", the binary,
  // then args_.
  if (!wrap_.empty()) {
    spec.program = wrap_.front();
    spec.args.assign(wrap_.begin() + 1, wrap_.end());
    spec.args.push_back(program_);
  }
  spec.args.insert(spec.args.end(), args_.begin(), args_.end());
  spec.cleanEnv = true;
  spec.env = env_;
  spec.errLimit = 1 << 16;
  spec.onErrLine = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  };
  auto child = Child::start(spec);
  if (!child) return fail(child.error());
  {
    std::lock_guard lock(mu_);
    child_.emplace(std::move(*child));
  }
  waiter_ = std::jthread([this] {
    // Waits without holding mu_, so log(), port() and signal() keep working while the server runs.
    // The lock is taken only to store the result.
    ChildExit e = child_->wait(Ctx());
    std::lock_guard lock(mu_);
    exit_ = std::move(e);
  });
  return {};
}

pid_t Server::pid() const {
  std::lock_guard lock(mu_);
  return child_ && !exit_ ? child_->pid() : 0;
}

void Server::signal(int sig) {
  std::lock_guard lock(mu_);
  if (child_ && !exit_) ::kill(child_->pid(), sig);
}

// Joins before locking, because the waiting thread takes mu_ to store the exit. Calling it again
// gives the stored exit, and a server that was not started gives an empty ChildExit.
ChildExit Server::wait() {
  if (waiter_.joinable()) waiter_.join();
  std::lock_guard lock(mu_);
  return exit_.value_or(ChildExit{});
}

ChildExit Server::stop(int sig) {
  signal(sig);
  if (sig != SIGKILL && !endsWithin(kStopLimit)) {
    // The server bounds every part of its stop; one that outlasts this is a hang, shown here rather
    // than as a test killed without a word.
    std::vector<std::string> lines = log();
    // Keeps the newest 20 lines: of 50, the first 30 are dropped.
    if (lines.size() > 20) lines.erase(lines.begin(), lines.end() - 20);
    std::string tail;
    for (const std::string& l : lines) tail += "  " + l + "\n";
    ADD_FAILURE() << "the server did not end within " << kStopLimit.count() << " s of signal " << sig
                  << "; its last lines:\n" << tail;
    for (pid_t k : descendants(pid())) ::kill(k, SIGKILL);
    signal(SIGKILL);
  }
  return wait();
}

// Also true at once when there is no child.
bool Server::endsWithin(std::chrono::seconds limit) {
  return eventually([&] {
    std::lock_guard lock(mu_);
    return !child_ || exit_.has_value();
  }, limit);
}

ChildExit Server::kill(int sig) {
  // The children are listed before the signal because they get another parent once the server is
  // dead and can no longer be found below it.
  std::vector<pid_t> kids = sig == SIGKILL ? descendants(pid()) : std::vector<pid_t>{};
  ChildExit e = stop(sig);
  for (pid_t k : kids) ::kill(k, SIGKILL);
  return e;
}

// Picks new ports on each call, so a test that needs to know them should keep the returned list.
Env engineEnv() {
  return {{"WV_GO2RTC", WV_FAKE_GO2RTC},
          {"WV_GO2RTC_API", "127.0.0.1:" + std::to_string(freeLoopbackPort())},
          {"WV_RTSP_PORT", std::to_string(freeLoopbackPort())},
          {"WV_WEBRTC_PORT", std::to_string(freeLoopbackPort())},
          {"WV_FFMPEG", "/usr/bin/ffmpeg"}};
}

std::vector<std::string> Server::log() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int Server::port() const {
  static const std::string kMark = "web UI on http://127.0.0.1:";
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (auto at = l.find(kMark); at != std::string::npos) return std::atoi(l.c_str() + at + kMark.size());
  return 0;
}

bool Server::logHas(const std::string& text) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::unique_ptr<App> openDataFolder(const Server& server, int segmentSec) {
  Config cfg;
  cfg.DataDir = server.dataDir();
  cfg.MediaDir = server.mediaDir();
  cfg.FFmpeg = "/usr/bin/ffmpeg";
  auto app = App::New(cfg);
  if (!app) {
    ADD_FAILURE() << app.error().message();
    return nullptr;
  }
  // The settings go through editSettings as JSON text; a segmentSec of 4 sets storage.segmentSec
  // to 4 and performance.hwaccel to "none".
  const Json patch = Json::object({{"storage", Json::object({{"segmentSec", segmentSec}})},
                                   {"performance", Json::object({{"hwaccel", "none"}})}});
  if (auto st = editSettings(**app, patch.dump()); !st) {
    ADD_FAILURE() << st.error().message();
    return nullptr;
  }
  return std::move(*app);
}

// The user is saved before the session is made for the same User object; a failure of either step
// gives an empty key, which a test should check for.
std::string ownerToken(App& app) {
  User admin{.Username = "owner", .Role = "admin"};
  if (!SaveUser(app.host(), admin, "long-enough-password")) return {};
  return NewSessionPerm(app.host(), admin, "web", "e2e", 0, "").value_or("");
}

// Builds the record in memory and stores nothing. Without a subURL the camera's SubURL stays
// empty.
Camera continuousCamera(const std::string& id, const std::string& mainURL, const std::string& subURL) {
  Camera c;
  c.ID = c.Name = id;
  c.Enabled = true;
  c.MainURL = mainURL;
  c.SubURL = subURL;
  c.Record.Mode = "continuous";
  return c;
}

}  // namespace wv::e2e
