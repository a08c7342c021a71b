// Black-box helpers: run the real wardvale binary (built by CMake, never by the tests) with a private
// data and media folder, WV_OUTBOUND=loopback and a free port on 127.0.0.1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"

namespace wv {
class App;
struct Camera;
}  // namespace wv

namespace wv::e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole raw answer to "GET path" on 127.0.0.1:port (the connection closed after it), or nothing
// when nobody answers.
std::optional<std::string> httpGet(int port, const std::string& path);

// Sends requestText to 127.0.0.1:port byte for byte and reads until the server closes the connection
// (so the request should ask for "Connection: close"). Nothing when nobody answers; a read that stalls
// for 30 seconds ends the wait with what came so far.
std::optional<std::string> httpRaw(int port, std::string_view requestText);

// One answer taken apart. The body is every byte after the head (a chunked body decoded), so an answer
// to HEAD that carries a body shows it.
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The first value of the header (the name without regard to letter case); empty when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// Nothing when raw is not a whole HTTP/1.x answer.
std::optional<HttpAnswer> parseAnswer(std::string_view raw);

// One request, a JSON body with any method but GET, signed in by a bearer token or by a session cookie
// (with the header the server asks of cookie-signed changes); its answer, or nothing when nobody answers.
std::optional<HttpAnswer> tokenCall(int port, const std::string& token, const std::string& method,
                                    const std::string& path, const std::string& body = "");
std::optional<HttpAnswer> cookieCall(int port, const std::string& cookie, const std::string& method,
                                     const std::string& path, const std::string& body = "");

// Makes the first user ("owner") through POST /api/setup and gives its session cookie ("name=value");
// on a refusal, the answer's status and body instead, with `ok` false.
struct OwnerSession {
  bool ok = false;
  std::string cookie;  // or what went wrong
};
OwnerSession setupOwner(int port);

// wv::eventually with the longer time a whole server process may need by default.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = std::chrono::seconds(20));

// The processes below root (its children, theirs, ...), each after its parent.
std::vector<pid_t> descendants(pid_t root);

// The environment every run of the binary gets: only PATH, HOME, TZ and LANG of ours, then `extra`.
Env baseEnv(const Env& extra);

// Runs the binary to its end (for the one-shot commands).
ChildExit runWardvale(const std::vector<std::string>& args, const Env& env = {},
                      std::optional<std::string> input = std::string());

// A server process on its own folders and port. The destructor stops it if a test did not.
class Server {
 public:
  explicit Server(Env extra = {});
  ~Server();

  // Starts the binary (again, once an earlier run has ended); fails only when it could not be started.
  Status start();
  // Runs the binary through these program words (e.g. a namespace wrapper) on later starts.
  void wrapWith(std::vector<std::string> prefix) { wrap_ = std::move(prefix); }
  // Runs this program (a copy of the binary) with these arguments on later starts.
  void runAs(std::string program, std::vector<std::string> args) {
    program_ = std::move(program);
    args_ = std::move(args);
  }
  // The running process's id, 0 when none runs.
  pid_t pid() const;
  // Sends sig to the server and waits for it to end. A server that has not ended within kStopLimit is
  // a failure of the test: it and its children are killed, and its last lines shown.
  ChildExit stop(int sig = SIGTERM);
  static constexpr std::chrono::seconds kStopLimit{120};
  // The same, and with SIGKILL its children (the engine, the recorders) die with it, as in a power cut.
  ChildExit kill(int sig);
  // Waits for the server to end by itself.
  ChildExit wait();
  void signal(int sig);

  std::string dataDir() const { return dir_ / "data"; }
  std::string mediaDir() const { return dir_ / "media"; }
  // The port the server listens on (it binds port 0 and logs the one it got), or 0 before it does.
  int port() const;
  // Every standard error line so far.
  std::vector<std::string> log() const;
  bool logHas(const std::string& text) const;

 private:
  TempDir dir_;
  Env env_;
  std::vector<std::string> wrap_;
  std::string program_ = WV_BINARY;
  std::vector<std::string> args_;
  std::optional<Child> child_;
  std::jthread waiter_;
  std::optional<ChildExit> exit_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;

  bool endsWithin(std::chrono::seconds limit);
};

// The environment of a server that runs the stand-in engine (free loopback ports for its API, RTSP and
// WebRTC) and Debian's ffmpeg.
Env engineEnv();

// The server's data folder opened in this process before the server starts, with the settings these
// tests share: segments of segmentSec seconds, no hardware encoder, Debian's ffmpeg. Null (and a test
// failure) when it cannot be opened.
std::unique_ptr<App> openDataFolder(const Server& server, int segmentSec);

// Stores the administrator "owner" in the opened data folder and gives a session key of theirs for
// "Authorization: Bearer"; empty when either could not be stored.
std::string ownerToken(App& app);

// An enabled camera recorded continuously, named after its id.
Camera continuousCamera(const std::string& id, const std::string& mainURL, const std::string& subURL = {});

}  // namespace wv::e2e
