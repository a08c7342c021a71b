// Downloads of the speech programs and their data: the fixed tables of what may be fetched, the checked
// download of one file into place, the unpacking of a program archive, the finding of a program in the
// unpacked tree, and a per-name state that shows progress and lets one download of each kind run at a
// time.
//
// What is fetched here is run or loaded by the server, so nothing is fetched unless its table entry
// carries the SHA-256 of exactly the published file, pinned in the build; a file is used only after its
// size and digest matched, and a program runs only from a folder unpacked from such a checked archive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wv {

class Ctx;

// One downloadable file: its address, the SHA-256 of the published file as 64 hexadecimal digits, and its
// size in bytes (the download is cut off past it, and progress is measured against it).
struct voiceFile {
  std::string URL;
  std::string Sum;
  int64_t Size = 0;
};

// The state of one download name: "missing" (nothing recorded), "downloading", "error" or "ready";
// progress in whole percent.
struct dlState {
  std::string state = "missing";
  int progress = 0;
  std::string error;
};

// {"state":...,"progress":...,"error":...}; progress left out when 0, error when empty.
std::string dlStateJSON(const dlState&);

// The server's operating system and processor joined by a slash: "linux/amd64", "linux/arm64",
// "windows/amd64", ...
std::string platformKey();

// The tables. Each gives an entry only when its digest is pinned: an entry without one reads as no entry,
// so that program or file is unavailable rather than fetched unchecked.
//
// Under WV_OUTBOUND=loopback (tests and development machines), WV_VOICE_TABLE may name a JSON file that
// replaces all four tables:
//   {"piper": {"linux/amd64": {"url": ..., "sum": ..., "size": ...}}, "whisper": {...},
//    "models": {"tiny.en": {...}}, "voices": {"en_GB-alba-medium.onnx": {...}}}
// A file that cannot be read gives no entries at all.
std::optional<voiceFile> piperProgram(std::string_view platform);    // the Piper program archive
std::optional<voiceFile> whisperProgram(std::string_view platform);  // the whisper.cpp program archive
std::optional<voiceFile> whisperModel(std::string_view model);       // "tiny.en", "base.en", "small.en"
std::optional<voiceFile> piperVoiceFile(std::string_view fileName);  // "en_GB-alba-medium.onnx", ".onnx.json"

// The download states by name ("piper", "whisper"), and the jobs running under them. Its lock guards only
// the two maps and is never held while a job runs.
class voiceDownloads {
 public:
  voiceDownloads() = default;
  voiceDownloads(const voiceDownloads&) = delete;
  voiceDownloads& operator=(const voiceDownloads&) = delete;

  // The name's state; "missing" with no progress and no error for a name never set.
  dlState get(std::string_view name);
  // Replaces the name's state.
  void set(std::string_view name, std::string state, int progress, std::string error);

  // Runs job on the caller's own thread unless a job of that name is running already; then waits for that
  // one (or until ctx ends, giving ctx's error) and gives that job's own result: success, or its error's
  // text ("download failed" when it has none). The name's state is not consulted: a job may fail without
  // setting it, and a later job may have set it again before the waiter looks.
  Status once(const Ctx& ctx, const std::string& name, const std::function<Status()>& job);
  // How many callers wait for the job running under name.
  int waiting(std::string_view name);
  // Whether a job runs under name now.
  bool running(std::string_view name);

 private:
  struct Running {
    bool done = false;
    int waiters = 0;
    std::optional<std::string> error;  // the job's failure once done; nothing: it succeeded
  };

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, dlState, std::less<>> states_;
  std::map<std::string, std::shared_ptr<Running>, std::less<>> running_;
};

// Checked download of url into dest: written to dest + ".part" with the digest and size checked, then renamed
// over dest, so a failed download never touches dest and leaves no .part behind. Sets name's state to
// "downloading" with the progress as it comes, or "error" with the failure's text; the caller's job sets
// "ready" once all its files are in place. dest's folder is made (0755) when missing. A digest that is not
// 64 hexadecimal digits is refused before anything is fetched.
Status fetchTo(voiceDownloads& dl, const Ctx& ctx, const std::string& name, const std::string& dest,
               const std::string& url, std::string_view digest, int64_t size);

// Downloads a program archive to folder + ".download" (fetchTo under the same name), removes folder with
// everything in it, and unpacks the archive there (ZIP when url ends in ".zip", else gzip-compressed tar).
// The archive is removed on every way out; a failed unpacking removes folder again and sets the state to
// "error" with "unpacking: " and the cause, and gives the cause.
Status installArchive(voiceDownloads& dl, const Ctx& ctx, const std::string& name, const std::string& folder,
                      const std::string& url, std::string_view digest, int64_t size);

// Unpacks archive into folder (made when missing). Every entry must land in folder or below it, else the
// whole unpacking fails with "archive entry \"<name>\" points outside". ZIP: folders made, every other
// entry written as a file with mode 0755. tar.gz: files keep their permission bits plus owner read and
// write, folders are made, a symbolic link whose text holds ".." or begins with "/" is skipped (other
// links are made, or the file they name copied when the system cannot make links), anything else is
// ignored. At most 2 GiB of an entry is written. Nothing is written through a link: a later entry of a
// link's name replaces the link, and an entry whose path runs through a link fails the unpacking.
Status extractArchive(const std::string& archive, const std::string& folder, bool zip);

// The first entry under root, walking in lexical order without following links into folders, that is not
// a folder and is named exactly name; empty when there is none or root does not exist.
std::string findExeUnder(const std::string& root, std::string_view name);

}  // namespace wv
