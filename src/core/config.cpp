/*
 * Builds the start configuration from a ConfigSource, so the same rules run on the live process or
 * on values a caller supplies. LoadConfig settles the container question first, picks the data and
 * media folders from it, and only then lets variables override them. Outside programs come last,
 * each from its variable or else from a search near the executable.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/random.h"

namespace wv {

namespace fs = std::filesystem;

namespace {

// An integer variable counts only when it is set and wholly a decimal integer ("+5" and "-5" included).
int envInt(const ConfigSource& src, const char* name, int def) {
  std::string v = src.env(name);
  std::string_view digits = v;
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  // from_chars reads a minus but no plus, so the plus is stripped above; this test then refuses
  // "+-5", which would otherwise pass as -5.
  if (digits.empty() || (plus && digits.front() == '-')) return def;
  int out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Text left over ("80a") and a number too large for int both give the default.
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  return out;
}

// A variable set to empty text counts as unset.
std::string envText(const ConfigSource& src, const char* name, std::string def) {
  std::string v = src.env(name);
  return v.empty() ? def : v;
}

std::string join(const fs::path& a, const fs::path& b) { return (a / b).lexically_normal().string(); }

}  // namespace

// Tries a real create, so the answer covers whatever would stop one, such as a read-only mount.
// O_EXCL never opens an existing file, so the unlink removes only what was made here.
bool isAdminWritable(const std::string& dir) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    unsigned long long n = 0;
    randomBytes(&n, sizeof n);
    std::string path = join(dir, ".wvwrite" + std::to_string(n % 10000000000ULL));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return true;
    }
    // Only a name already in use is worth another random draw; other errors are final.
    if (errno != EEXIST) return false;
  }
  return false;
}

ConfigSource processConfigSource() {
  ConfigSource src;
  src.env = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  src.exists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  src.writable = isAdminWritable;
  if (const char* h = std::getenv("HOME")) src.home = h;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // On failure the path stays empty and findBinary returns the bare name.
  if (!ec) src.executable = exe.string();
  return src;
}

std::string findBinary(const ConfigSource& src, const std::string& name) {
  if (src.executable.empty()) return name;
  fs::path dir = fs::path(src.executable).parent_path();
  // For /opt/wv/server and "ffmpeg" this tries /opt/wv/ffmpeg, then /opt/wv/bin/ffmpeg.
  for (const fs::path& candidate : {dir / name, dir / "bin" / name}) {
    if (src.exists(candidate.string())) return candidate.string();
  }
  return name;
}

std::string findBinary(const std::string& name) { return findBinary(processConfigSource(), name); }

Config LoadConfig(const ConfigSource& src) {
  Config c;
  // The field's initial value from the struct is passed as the default.
  c.Port = envInt(src, "WV_PORT", c.Port);
  c.Bind = envText(src, "WV_BIND", c.Bind);
  c.Go2RTCAPI = envText(src, "WV_GO2RTC_API", c.Go2RTCAPI);
  c.RTSPPort = envInt(src, "WV_RTSP_PORT", c.RTSPPort);
  c.WebRTCPort = envInt(src, "WV_WEBRTC_PORT", c.WebRTCPort);
  c.PublicHost = src.env("WV_PUBLIC_HOST");
  c.DevWebDir = src.env("WV_WEB_DIR");
  c.InDocker = src.exists("/.dockerenv") || src.env("WV_DOCKER") == "1";

  if (c.InDocker) {
    c.DataDir = "/config";
    c.MediaDir = "/media";
  } else {
    c.DataDir = src.writable("/var/lib") ? "/var/lib/wardvale"
                                         : join(src.home, fs::path(".local") / "share" / "wardvale");
    // Derived before WV_DATA is read: with only WV_DATA=/srv/wv set, media can stay in
    // /var/lib/wardvale/media.
    c.MediaDir = join(c.DataDir, "media");
  }
  // Each folder moves on its own: a moved data folder leaves the media where it was.
  c.DataDir = envText(src, "WV_DATA", c.DataDir);
  c.MediaDir = envText(src, "WV_MEDIA", c.MediaDir);

  // The search runs even when the variable is set; the variable's text then wins without an
  // existence check.
  c.FFmpeg = envText(src, "WV_FFMPEG", findBinary(src, "ffmpeg"));
  c.Go2RTC = envText(src, "WV_GO2RTC", findBinary(src, "go2rtc"));
  return c;
}

Config LoadConfig() { return LoadConfig(processConfigSource()); }

}  // namespace wv
