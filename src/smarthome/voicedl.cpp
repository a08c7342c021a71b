#include "smarthome/voicedl.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <vector>

#include "base/ctx.h"
#include "base/download.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/outbound.h"

namespace wv {

// ---- Tables --------------------------------------------------------------------------------------

namespace {

// The digests below are left empty on purpose: this build has not been given the SHA-256 of the published
// files, and an entry without one is unavailable (never fetched unchecked). To enable an entry, put the
// digest of exactly that published file in its Sum.
struct TableRow {
  std::string_view key, url;
  int64_t size;
  std::string_view sum;
};

constexpr std::string_view kPiperRelease = "https://github.com/rhasspy/piper/releases/download/2023.11.14-2/";
constexpr std::string_view kWhisperRelease = "https://github.com/ggml-org/whisper.cpp/releases/download/b5454/";
constexpr std::string_view kWhisperModels = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
constexpr std::string_view kPiperVoices = "https://huggingface.co/rhasspy/piper-voices/resolve/v1.0.0/en/en_GB/";

constexpr TableRow kPiperPrograms[] = {
    {"windows/amd64", "piper_windows_amd64.zip", 22'477'236, ""},
    {"linux/amd64", "piper_linux_x86_64.tar.gz", 26'460'462, ""},
    {"linux/arm64", "piper_linux_aarch64.tar.gz", 26'004'717, ""},
};
constexpr TableRow kWhisperPrograms[] = {
    {"windows/amd64", "whisper-bin-x64.zip", 8'928'640, ""},
    {"linux/amd64", "whisper-bin-ubuntu-x64.tar.gz", 10'364'195, ""},
    {"linux/arm64", "whisper-bin-ubuntu-arm64.tar.gz", 4'608'377, ""},
};
constexpr TableRow kWhisperModelFiles[] = {
    {"tiny.en", "ggml-tiny.en.bin", 77'704'715, ""},
    {"base.en", "ggml-base.en.bin", 147'964'211, ""},
    {"small.en", "ggml-small.en.bin", 487'614'201, ""},
};
// Keyed by file name; the url part is the path below kPiperVoices.
constexpr TableRow kPiperVoiceFiles[] = {
    {"en_GB-alba-medium.onnx", "alba/medium/en_GB-alba-medium.onnx", 63'201'294, ""},
    {"en_GB-alba-medium.onnx.json", "alba/medium/en_GB-alba-medium.onnx.json", 4'888, ""},
    {"en_GB-cori-medium.onnx", "cori/medium/en_GB-cori-medium.onnx", 63'531'379, ""},
    {"en_GB-cori-medium.onnx.json", "cori/medium/en_GB-cori-medium.onnx.json", 4'966, ""},
    {"en_GB-northern_english_male-medium.onnx",
     "northern_english_male/medium/en_GB-northern_english_male-medium.onnx", 63'201'294, ""},
    {"en_GB-northern_english_male-medium.onnx.json",
     "northern_english_male/medium/en_GB-northern_english_male-medium.onnx.json", 4'847, ""},
};

bool isDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// An entry counts only with a pinned digest and a size to hold the download to.
std::optional<voiceFile> usable(voiceFile f) {
  if (!isDigest(f.Sum) || f.Size <= 0 || f.URL.empty()) return std::nullopt;
  return f;
}

std::optional<voiceFile> builtIn(std::span<const TableRow> rows, std::string_view base, std::string_view key) {
  for (const TableRow& r : rows)
    if (r.key == key) return usable({std::string(base) + std::string(r.url), std::string(r.sum), r.size});
  return std::nullopt;
}

struct TableEntry {
  std::string url, sum;
  int64_t size = 0;
  static constexpr auto jsonFields() {
    using R = TableEntry;
    return json::fields(json::field("url", &R::url), json::field("sum", &R::sum), json::field("size", &R::size));
  }
};
using TableMap = std::map<std::string, TableEntry>;
struct TableFile {
  TableMap piper, whisper, models, voices;
  static constexpr auto jsonFields() {
    using R = TableFile;
    return json::fields(json::field("piper", &R::piper), json::field("whisper", &R::whisper),
                        json::field("models", &R::models), json::field("voices", &R::voices));
  }
};

// The test table, when one is named and the server may reach nothing beyond loopback. Read at each look-up,
// so a test can change it between cases. nullopt: no test table, the built-in tables stand.
std::optional<TableFile> testTable() {
  const char* path = std::getenv("WV_VOICE_TABLE");
  if (!path || !*path || outboundMode() != OutboundMode::loopback) return std::nullopt;
  TableFile t;
  std::string text;
  if (!readWholeFile(path, text, 1 << 20) || !json::decode(text, t)) return TableFile{};
  return t;
}

std::optional<voiceFile> lookUp(TableMap TableFile::*table, std::span<const TableRow> rows, std::string_view base,
                                std::string_view key) {
  if (auto t = testTable()) {
    auto it = ((*t).*table).find(std::string(key));
    if (it == ((*t).*table).end()) return std::nullopt;
    return usable({it->second.url, it->second.sum, it->second.size});
  }
  return builtIn(rows, base, key);
}

}  // namespace

std::optional<voiceFile> piperProgram(std::string_view platform) {
  return lookUp(&TableFile::piper, kPiperPrograms, kPiperRelease, platform);
}
std::optional<voiceFile> whisperProgram(std::string_view platform) {
  return lookUp(&TableFile::whisper, kWhisperPrograms, kWhisperRelease, platform);
}
std::optional<voiceFile> whisperModel(std::string_view model) {
  return lookUp(&TableFile::models, kWhisperModelFiles, kWhisperModels, model);
}
std::optional<voiceFile> piperVoiceFile(std::string_view fileName) {
  return lookUp(&TableFile::voices, kPiperVoiceFiles, kPiperVoices, fileName);
}

std::string platformKey() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#elif defined(__linux__)
  std::string os = "linux";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string_view arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  std::string_view arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  std::string_view arch = "386";
#elif defined(__arm__)
  std::string_view arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  std::string_view arch = "riscv64";
#else
  std::string_view arch = "unknown";
#endif
  return os + "/" + std::string(arch);
}

// ---- States and single runs ---------------------------------------------------------------------------

std::string dlStateJSON(const dlState& s) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("state");
  w.value(s.state);
  if (s.progress != 0) {
    w.key("progress");
    w.value(s.progress);
  }
  if (!s.error.empty()) {
    w.key("error");
    w.value(s.error);
  }
  w.endObject();
  return out;
}

dlState voiceDownloads::get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = states_.find(name);
  return it == states_.end() ? dlState{} : it->second;
}

void voiceDownloads::set(std::string_view name, std::string state, int progress, std::string error) {
  std::lock_guard lock(mu_);
  auto it = states_.find(name);
  if (it == states_.end()) it = states_.emplace(std::string(name), dlState{}).first;
  it->second = dlState{std::move(state), progress, std::move(error)};
}

Status voiceDownloads::once(const Ctx& ctx, const std::string& name, const std::function<Status()>& job) {
  std::shared_ptr<Running> mine;
  {
    std::unique_lock lock(mu_);
    if (auto it = running_.find(name); it != running_.end()) {
      std::shared_ptr<Running> theirs = it->second;
      ++theirs->waiters;
      const bool finished = ctx.waitUntil(cv_, lock, [&] { return theirs->done; });
      --theirs->waiters;
      if (!finished) return fail(*ctx.err());
      if (!theirs->error) return {};
      return fail(theirs->error->empty() ? std::string("download failed") : *theirs->error);
    }
    mine = std::make_shared<Running>();
    running_.emplace(name, mine);
  }
  // However the job ends, its outcome is kept for its waiters, they are woken, and the name is free for
  // the next job. A job that never handed back a result counts as failed.
  struct Land {
    voiceDownloads& dl;
    const std::string& name;
    Running& run;
    std::optional<std::string> error = std::string();  // until the job hands back its result
    ~Land() {
      {
        std::lock_guard lock(dl.mu_);
        dl.running_.erase(name);
        run.error = std::move(error);
        run.done = true;
      }
      dl.cv_.notify_all();
    }
  } land{*this, name, *mine};
  Status st = job();
  land.error = st ? std::nullopt : std::optional<std::string>(st.error().message());
  return st;
}

int voiceDownloads::waiting(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = running_.find(name);
  return it == running_.end() ? 0 : it->second->waiters;
}

bool voiceDownloads::running(std::string_view name) {
  std::lock_guard lock(mu_);
  return running_.find(name) != running_.end();
}

// ---- Fetching and installing ----------------------------------------------------------------------

Status fetchTo(voiceDownloads& dl, const Ctx& ctx, const std::string& name, const std::string& dest,
               const std::string& url, std::string_view digest, int64_t size) {
  auto failed = [&](Error e) -> Status {
    dl.set(name, "error", 0, e.message());
    return fail(std::move(e));
  };
  // Without a digest to hold it to, a download could only be trusted blindly: it is not even started.
  if (!isDigest(digest)) return failed(Error("no checksum is known for this download, so it wasn’t fetched"));
  const std::string folder = std::filesystem::path(dest).parent_path().string();
  if (!folder.empty())
    if (auto st = mkdirAll(folder, 0755); !st) return failed(st.error());
  dl.set(name, "downloading", 0, "");
  const std::string part = dest + ".part";
  auto st = downloadChecked(ctx, url, part, digest, size,
                            [&](int percent) { dl.set(name, "downloading", percent, ""); });
  if (!st) {
    ::unlink(part.c_str());
    return failed(st.error());
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    Error e = pathError("rename", part, errno);
    ::unlink(part.c_str());
    return failed(std::move(e));
  }
  return {};
}

Status installArchive(voiceDownloads& dl, const Ctx& ctx, const std::string& name, const std::string& folder,
                      const std::string& url, std::string_view digest, int64_t size) {
  const std::string archive = folder + ".download";
  if (auto st = fetchTo(dl, ctx, name, archive, url, digest, size); !st) return st;
  struct RemoveArchive {
    const std::string& path;
    ~RemoveArchive() { ::unlink(path.c_str()); }
  } removeArchive{archive};

  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::string_view path = url;
  path = path.substr(0, path.find_first_of("?#"));
  Status st = ec ? Status(fail(pathError("remove", folder, ec.value())))
                 : extractArchive(archive, folder, path.ends_with(".zip"));
  if (!st) {
    std::filesystem::remove_all(folder, ec);
    dl.set(name, "error", 0, "unpacking: " + st.error().message());
    return st;
  }
  logf("voice: installed {}", path.substr(path.rfind('/') + 1));
  return {};
}

// ---- Unpacking ------------------------------------------------------------------------------------------

namespace {

constexpr int64_t kMaxEntryBytes = int64_t{1} << 31;

// The entry's name as a quoted string: backslash escapes for quotes, backslashes and control bytes.
std::string quoteName(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The entry's path below the root as its elements, "." and ".." resolved against the root; nothing when it
// climbs above the root. An empty list is the root itself.
std::optional<std::vector<std::string>> entryElements(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view seg = name.substr(at, end - at);
    at = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(seg);
  }
  return parts;
}

std::string elementsPath(const std::string& root, const std::vector<std::string>& parts, std::size_t n) {
  std::string p = root;
  for (std::size_t i = 0; i < n; ++i) p += "/" + parts[i];
  return p;
}

// The folder of the first n elements below rootFd, each made (0755) when missing and opened without
// following a link: an entry whose path runs through a link fails rather than landing wherever the link
// points.
Result<Fd> openFolder(int rootFd, const std::string& root, const std::vector<std::string>& parts, std::size_t n) {
  Fd dir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(pathError("open", root, errno));
  for (std::size_t i = 0; i < n; ++i) {
    if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return fail(pathError("mkdir", elementsPath(root, parts, i + 1), errno));
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(pathError("mkdir", elementsPath(root, parts, i + 1), errno == ELOOP ? ENOTDIR : errno));
    dir = std::move(next);
  }
  return dir;
}

// Clears the way for a new entry named base in dir: whatever is there (a file, a link, a folder with all
// in it) goes, so the new one is made afresh rather than written through a link.
Status clearFor(int dirFd, const std::string& base, const std::string& path) {
  if (::unlinkat(dirFd, base.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR || errno == EPERM) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return {};
    return fail(pathError("remove", path, ec.value()));
  }
  return fail(pathError("remove", path, errno));
}

// Writes the entry's data (at most kMaxEntryBytes) to a new file base in dir with mode (before the umask).
Status writeEntry(archive* a, int dirFd, const std::string& base, const std::string& path, mode_t mode) {
  if (auto st = clearFor(dirFd, base, path); !st) return st;
  Fd fd(::openat(dirFd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(pathError("open", path, errno));
  int64_t left = kMaxEntryBytes;
  std::vector<char> buf(256 << 10);
  while (left > 0) {
    la_ssize_t n = archive_read_data(a, buf.data(), std::min<std::size_t>(buf.size(), static_cast<std::size_t>(left)));
    if (n < 0) return fail(Error(archive_error_string(a) ? archive_error_string(a) : "read error"));
    if (n == 0) break;
    if (int err = writeAll(fd.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))); err != 0)
      return fail(pathError("write", path, err));
    left -= n;
  }
  if (::close(fd.release()) != 0) return fail(pathError("close", path, errno));
  return {};
}

// A link that could not be made: the file it names, relative to the link's folder, copied in its place.
void copyLinked(int dirFd, const std::string& base, const std::string& linkText, const std::string& path) {
  Fd src(::openat(dirFd, linkText.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!clearFor(dirFd, base, path)) return;
  Fd dst(::openat(dirFd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!dst) return;
  std::vector<char> buf(256 << 10);
  for (;;) {
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (writeAll(dst.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))) != 0) break;
  }
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return Error(s && *s ? s : "the archive cannot be read");
}

}  // namespace

Status extractArchive(const std::string& archivePath, const std::string& folder, bool zip) {
  if (auto st = mkdirAll(folder, 0755); !st) return st;
  std::error_code ec;
  std::string root = std::filesystem::absolute(folder, ec).lexically_normal().string();
  if (ec) return fail(pathError("abs", folder, ec.value()));
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return fail(pathError("open", root, errno));

  ArchiveReader r;
  if (zip) {
    archive_read_support_format_zip(r.a);
  } else {
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
  }
  if (archive_read_open_filename(r.a, archivePath.c_str(), 64 << 10) != ARCHIVE_OK) return fail(archiveError(r.a));

  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return fail(archiveError(r.a));
    const char* rawName = archive_entry_pathname(e);
    if (!rawName) rawName = archive_entry_pathname_utf8(e);
    const std::string name = rawName ? rawName : "";
    auto parts = entryElements(name);
    if (!parts) return fail("archive entry {} points outside", quoteName(name));
    const std::string target = elementsPath(root, *parts, parts->size());
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      if (auto d = openFolder(rootFd.get(), root, *parts, parts->size()); !d) return fail(d.error());
      continue;
    }
    if (archive_entry_hardlink(e) || parts->empty()) continue;  // hard links are not among the kinds kept
    const std::string& base = parts->back();
    if (zip) {
      auto dir = openFolder(rootFd.get(), root, *parts, parts->size() - 1);
      if (!dir) return fail(dir.error());
      if (auto st = writeEntry(r.a, dir->get(), base, target, 0755); !st) return st;
      continue;
    }
    if (type == AE_IFREG) {
      auto dir = openFolder(rootFd.get(), root, *parts, parts->size() - 1);
      if (!dir) return fail(dir.error());
      const mode_t mode = (archive_entry_perm(e) & 0777) | 0600;
      if (auto st = writeEntry(r.a, dir->get(), base, target, mode); !st) return st;
    } else if (type == AE_IFLNK) {
      const char* rawLink = archive_entry_symlink(e);
      const std::string link = rawLink ? rawLink : "";
      // A link out of the tree (absolute, or climbing) would let the programs reach or replace files
      // elsewhere; the programs never need one.
      if (link.empty() || link.find("..") != std::string::npos || link.starts_with('/')) continue;
      auto dir = openFolder(rootFd.get(), root, *parts, parts->size() - 1);
      if (!dir) return fail(dir.error());
      if (auto st = clearFor(dir->get(), base, target); !st) return st;
      int made;
      do {
        made = ::symlinkat(link.c_str(), dir->get(), base.c_str());
      } while (made != 0 && errno == EINTR);
      if (made != 0) copyLinked(dir->get(), base, link, target);
    }
  }
}

// ---- Finding a program -------------------------------------------------------------------------------

namespace {

bool findIn(const std::string& dir, std::string_view name, std::string& found) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (findIn(path, name, found)) return true;
    } else if (n == name) {
      found = path;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string findExeUnder(const std::string& root, std::string_view name) {
  std::string found;
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return std::filesystem::path(root).filename() == name ? root : std::string();
  findIn(root, name, found);
  return found;
}

}  // namespace wv
