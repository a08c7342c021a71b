#include "e2e/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace wv::e2e {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wv-e2e-XXXXXX").string();
  path_ = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
      if (!got.empty()) out = std::move(got);
    }
  }
  ::close(fd);
  return out;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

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
  if (!r) return ChildExit{.code = -1, .errTail = r.error().message()};
  return *r;
}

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
  ChildSpec spec;
  spec.program = WV_BINARY;
  spec.cleanEnv = true;
  spec.env = env_;
  spec.errLimit = 1 << 16;
  spec.onErrLine = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  };
  auto child = Child::start(spec);
  if (!child) return fail(child.error());
  child_.emplace(std::move(*child));
  waiter_ = std::jthread([this] {
    ChildExit e = child_->wait(Ctx());
    std::lock_guard lock(mu_);
    exit_ = std::move(e);
  });
  return {};
}

void Server::signal(int sig) {
  std::lock_guard lock(mu_);
  if (child_ && !exit_) ::kill(child_->pid(), sig);
}

ChildExit Server::wait() {
  if (waiter_.joinable()) waiter_.join();
  std::lock_guard lock(mu_);
  return exit_.value_or(ChildExit{});
}

ChildExit Server::stop(int sig) {
  signal(sig);
  return wait();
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

}  // namespace wv::e2e
