// Speech program downloads against a loopback mirror: archives packed at test time (with the Piper
// stand-in inside) and served with their real digests, the checks that keep an unchecked or hostile file
// out, the unpacking rules, and one download per name at a time.
#include "smarthome/voicedl.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/hash.h"
#include "fakes/threaded_server.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChecksumText = "the download didn’t match its checksum, so it wasn’t used";

// Serves the files put on it; a held path answers only once released. Counts every request.
class Mirror {
 public:
  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(bytes);
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string url(const std::string& path) const { return server_.url() + path; }

 private:
  void serve(Request& req, Response& res) {
    std::string body;
    bool found = false;
    {
      std::unique_lock lock(mu_);
      ++requests_;
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_; });
      auto it = files_.find(std::string(req.path()));
      if ((found = it != files_.end())) body = it->second;
    }
    if (!found) {
      res.setStatus(404);
      res.write("no such file");
      return;
    }
    res.headers().set("Content-Length", std::to_string(body.size()));
    res.write(body);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  bool held_ = false;
  int requests_ = 0;
  ThreadedServer server_{[this](Request& req, Response& res) { serve(req, res); }, 1 << 10, 8};
};

// One archive entry: a file ('f'), a folder ('d') or a symbolic link ('l', data is its text).
struct Entry {
  std::string name;
  char kind = 'f';
  std::string data;
  int mode = 0755;
};

// The entries packed as a ZIP or gzip-compressed tar archive.
std::string pack(const std::vector<Entry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::vector<char> buf(16 << 20);
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
    if (e.kind == 'd') {
      archive_entry_set_filetype(ae, AE_IFDIR);
    } else if (e.kind == 'l') {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_symlink(ae, e.data.c_str());
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    }
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == 'f') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class VoiceDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    dir_ = makeTempDir("wv-voicedl");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    ::unsetenv("WV_VOICE_TABLE");
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }

  // Serves bytes at path; gives its digest.
  std::string serve(const std::string& path, std::string bytes) {
    std::string sum = sha256Hex(bytes);
    mirror_.put(path, std::move(bytes));
    return sum;
  }

  // Installs the archive at path into dir_/piper; the status, and the state it left.
  Status install(const std::string& path, const std::string& digest, int64_t size) {
    return installArchive(dl_, Ctx(), "piper", dir_ + "/piper", mirror_.url(path), digest, size);
  }

  Mirror mirror_;
  voiceDownloads dl_;
  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(VoiceDownloadTest, StatesAsTheBrowserReadsThem) {
  EXPECT_EQ(dlStateJSON(dl_.get("never")), R"({"state":"missing"})");
  dl_.set("piper", "downloading", 40, "");
  EXPECT_EQ(dlStateJSON(dl_.get("piper")), R"({"state":"downloading","progress":40})");
  dl_.set("piper", "error", 0, "disk full");
  EXPECT_EQ(dlStateJSON(dl_.get("piper")), R"({"state":"error","error":"disk full"})");
  EXPECT_EQ(dlStateJSON(dl_.get("whisper")), R"({"state":"missing"})");
}

// Two callers of one name run one download; the second gets the first's outcome, success or its error text.
TEST_F(VoiceDownloadTest, TwoCallersShareOneDownloadAndItsOutcome) {
  const std::string body(300'000, 'm');
  const std::string sum = serve("/ggml-tiny.en.bin", body);
  for (bool good : {true, false}) {
    SCOPED_TRACE(good ? "ready" : "checksum");
    const int before = mirror_.requests();
    const std::string dest = dir_ + "/models/ggml-tiny.en.bin";
    auto job = [&] {
      auto st = fetchTo(dl_, Ctx(), "whisper", dest, mirror_.url("/ggml-tiny.en.bin"),
                        good ? sum : sha256Hex("other"), static_cast<int64_t>(body.size()));
      if (st) dl_.set("whisper", "ready", 100, "");
      return st;
    };
    mirror_.hold(true);
    Status first, second;
    std::jthread a([&] { first = dl_.once(Ctx(), "whisper", job); });
    ASSERT_TRUE(eventually([&] { return mirror_.requests() == before + 1; }));
    bool secondRan = false;
    std::jthread b([&] { second = dl_.once(Ctx(), "whisper", [&] { secondRan = true; return Status(); }); });
    ASSERT_TRUE(eventually([&] { return dl_.waiting("whisper") == 1; }));

    // A caller whose context has ended gives up at once; the download goes on for the others.
    Ctx gone = withCancel(Ctx());
    gone.cancel();
    auto third = dl_.once(gone, "whisper", [] { return Status(); });
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), "context canceled");

    mirror_.hold(false);
    a.join();
    b.join();
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(mirror_.requests(), before + 1);
    if (good) {
      EXPECT_TRUE(first) << first.error().message();
      EXPECT_TRUE(second) << second.error().message();
      EXPECT_EQ(readFile(dest), body);
    } else {
      ASSERT_FALSE(first);
      ASSERT_FALSE(second);
      EXPECT_EQ(first.error().message(), kChecksumText);
      EXPECT_EQ(second.error().message(), kChecksumText);
    }
    EXPECT_EQ(dl_.waiting("whisper"), 0);
  }

  // Waiters get the job's own outcome, whatever the name's state says when they wake: a job may fail
  // without setting it, and the next job may have set it again by then.
  struct Case {
    std::string name, leaves;  // the state the job leaves behind
    Status result;
    std::string want;  // the waiter's error; empty: success
  } cases[] = {
      {"failed, state left ready", "ready", fail("no program for this computer"), "no program for this computer"},
      {"failed without saying why", "error", fail(""), "download failed"},
      {"succeeded, a new job already downloading", "downloading", Status(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> started{false}, go{false};
    Status waiter;
    std::jthread a([&] {
      (void)dl_.once(Ctx(), "piper", [&] {
        started = true;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        dl_.set("piper", c.leaves, 0, "");
        return c.result;
      });
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_TRUE(dl_.running("piper"));
    std::jthread b([&] { waiter = dl_.once(Ctx(), "piper", [] { return Status(); }); });
    ASSERT_TRUE(eventually([&] { return dl_.waiting("piper") == 1; }));
    go = true;
    a.join();
    b.join();
    EXPECT_FALSE(dl_.running("piper"));
    if (c.want.empty()) {
      EXPECT_TRUE(waiter) << waiter.error().message();
    } else {
      ASSERT_FALSE(waiter);
      EXPECT_EQ(waiter.error().message(), c.want);
    }
  }
}

// A download that fails in any way leaves the destination as it was and no .part file; the state says why.
TEST_F(VoiceDownloadTest, AFailedFetchLeavesTheDestinationAlone) {
  const std::string body(200'000, 'v');
  const std::string sum = serve("/en_GB-alba-medium.onnx", body);
  const std::string dest = dir_ + "/voices/en_GB-alba-medium.onnx";
  fs::create_directories(dir_ + "/voices");
  struct Case {
    std::string name, path, digest;
    int64_t size;
    std::string err;
  } cases[] = {
      {"wrong digest", "/en_GB-alba-medium.onnx", sha256Hex("other"), 200'000, std::string(kChecksumText)},
      {"body larger than its entry", "/en_GB-alba-medium.onnx", sum, 100'000,
       "the download was larger than expected, so it wasn’t used"},
      {"missing", "/nothing.onnx", sum, 200'000, "download failed (404 Not Found)"},
      {"no digest", "/en_GB-alba-medium.onnx", "", 200'000,
       "no checksum is known for this download, so it wasn’t fetched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dest) << "the voice before";
    const int before = mirror_.requests();
    auto st = fetchTo(dl_, Ctx(), "piper", dest, mirror_.url(c.path), c.digest, c.size);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(readFile(dest), "the voice before");
    EXPECT_FALSE(fs::exists(dest + ".part"));
    dlState s = dl_.get("piper");
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.error, c.err);
    if (c.digest.empty()) {
      EXPECT_EQ(mirror_.requests(), before);  // refused before anything was asked of the mirror
    }
  }

  // The checked file replaces the old one; the state stays downloading until the job says ready.
  ASSERT_TRUE(fetchTo(dl_, Ctx(), "piper", dest, mirror_.url("/en_GB-alba-medium.onnx"), sum, 200'000));
  EXPECT_EQ(readFile(dest), body);
  EXPECT_FALSE(fs::exists(dest + ".part"));
  EXPECT_EQ(dlStateJSON(dl_.get("piper")), R"({"state":"downloading","progress":100})");
}

// The Piper stand-in installed from a ZIP and a tar.gz: the url's suffix picks the format, the program is
// found and runs, and the downloaded archive is gone.
TEST_F(VoiceDownloadTest, InstallsAProgramArchiveByItsSuffix) {
  const std::string program = readFile(WV_FAKE_PIPER);
  ASSERT_FALSE(program.empty());
  const std::vector<Entry> entries = {{"piper", 'd', "", 0755},
                                      {"piper/piper", 'f', program, 0755},
                                      {"piper/espeak-ng-data/voices", 'f', "data", 0444}};
  const std::string zip = pack(entries, true), tgz = pack(entries, false);
  struct Case {
    std::string name, path, bytes;
    bool ok;
    mode_t dataMode;
  } cases[] = {
      {"zip", "/piper_windows_amd64.zip", zip, true, 0755},
      {"tar.gz", "/piper_linux_x86_64.tar.gz", tgz, true, 0644},
      {"tar.gz named .zip", "/piper_tgz.zip", tgz, false, 0},
      {"zip named .tar.gz", "/piper_zip.tar.gz", zip, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_ + "/piper/old");  // an older install goes
    const std::string sum = serve(c.path, c.bytes);
    auto st = install(c.path, sum, static_cast<int64_t>(c.bytes.size()));
    EXPECT_FALSE(fs::exists(dir_ + "/piper.download"));
    if (!c.ok) {
      ASSERT_FALSE(st);
      EXPECT_EQ(dl_.get("piper").state, "error");
      EXPECT_EQ(dl_.get("piper").error, "unpacking: " + st.error().message());
      EXPECT_FALSE(fs::exists(dir_ + "/piper"));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(fs::exists(dir_ + "/piper/old"));
    const std::string exe = findExeUnder(dir_ + "/piper", "piper");
    ASSERT_EQ(exe, dir_ + "/piper/piper/piper");
    EXPECT_EQ(modeOf(exe), 0755u);
    EXPECT_EQ(modeOf(dir_ + "/piper/piper/espeak-ng-data/voices"), c.dataMode);
    std::ofstream(dir_ + "/model.onnx") << "model";
    const std::string wav = dir_ + "/out.wav";
    const std::string cmd = "echo hello | '" + exe + "' --model '" + dir_ + "/model.onnx' --output_file '" + wav + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(readFile(wav).substr(0, 4), "RIFF");
  }
}

// What an archive may put where: nothing outside the folder, no link out of it, nothing written through a
// link, and the modes of each format.
TEST_F(VoiceDownloadTest, UnpacksOnlyIntoTheProgramFolder) {
  const std::string root = dir_ + "/whisper";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    bool zip;
    std::string err;  // empty: unpacks
  } cases[] = {
      {"climbing out", {{"bin/ok", 'f', "x", 0755}, {"../evil", 'f', "evil", 0755}}, false,
       R"(archive entry "../evil" points outside)"},
      {"climbing out inside a path", {{"a/../../evil", 'f', "evil", 0755}}, true,
       R"(archive entry "a/../../evil" points outside)"},
      {"a file through a link", {{"real", 'd', "", 0755}, {"lib", 'l', "real"}, {"lib/x", 'f', "x", 0644}}, false,
       "mkdir " + root + "/lib: not a directory"},
      {"links", {{"lib/libwhisper.so.1", 'f', "so", 0755}, {"lib/libwhisper.so", 'l', "libwhisper.so.1"},
                 {"bin/up", 'l', "../../bin/sh"}, {"bin/abs", 'l', "/bin/sh"},
                 {"keep", 'f', "kept", 0644}, {"swap", 'l', "keep"}, {"swap", 'f', "new", 0644},
                 {"ro", 'f', "r", 0444}, {"x/y/deep", 'f', "d", 0700}},
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    const std::string bytes = pack(c.entries, c.zip);
    const std::string path = std::string("/whisper-") + (c.zip ? "bin-x64.zip" : "bin-ubuntu-x64.tar.gz");
    const std::string sum = serve(path, bytes);
    auto st = installArchive(dl_, Ctx(), "whisper", root, mirror_.url(path), sum, static_cast<int64_t>(bytes.size()));
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_EQ(dl_.get("whisper").error, "unpacking: " + c.err);
      EXPECT_FALSE(fs::exists(root));
      EXPECT_FALSE(fs::exists(dir_ + "/evil"));
      EXPECT_FALSE(fs::exists(dir_ + "/whisper.download"));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(fs::read_symlink(root + "/lib/libwhisper.so"), "libwhisper.so.1");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/bin/up")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/bin/abs")));
    EXPECT_FALSE(fs::is_symlink(root + "/swap"));
    EXPECT_EQ(readFile(root + "/swap"), "new");
    EXPECT_EQ(readFile(root + "/keep"), "kept");  // the link was replaced, not written through
    EXPECT_EQ(modeOf(root + "/ro"), 0644u);
    EXPECT_EQ(modeOf(root + "/x/y/deep"), 0700u);
  }

  // ZIP entries are programs whatever they say.
  fs::remove_all(root);
  const std::string zip = dir_ + "/a.zip";
  std::ofstream(zip) << pack({{"bin/ro", 'f', "r", 0444}, {"bin/dir", 'd', "", 0700}}, true);
  ASSERT_TRUE(extractArchive(zip, root, true));
  EXPECT_EQ(modeOf(root + "/bin/ro"), 0755u);
  EXPECT_TRUE(fs::is_directory(root + "/bin/dir"));
  // Not an archive at all.
  std::ofstream(zip) << "not an archive";
  EXPECT_FALSE(extractArchive(zip, root, true));
}

// Only an entry with a pinned digest is offered; the built-in tables pin none, so nothing is offered.
TEST_F(VoiceDownloadTest, OffersOnlyEntriesWithAPinnedDigest) {
  ASSERT_EQ(std::string(std::getenv("WV_OUTBOUND") ? std::getenv("WV_OUTBOUND") : ""), "loopback")
      << "run under WV_OUTBOUND=loopback";
  EXPECT_TRUE(platformKey().starts_with("linux/"));
  for (std::string_view p : {"linux/amd64", "linux/arm64", "windows/amd64"}) {
    EXPECT_FALSE(piperProgram(p));
    EXPECT_FALSE(whisperProgram(p));
  }
  for (std::string_view m : {"tiny.en", "base.en", "small.en"}) EXPECT_FALSE(whisperModel(m));
  EXPECT_FALSE(piperVoiceFile("en_GB-alba-medium.onnx"));
  EXPECT_FALSE(piperVoiceFile("en_GB-alba-medium.onnx.json"));

  const std::string sum = sha256Hex("program");
  const std::string table = dir_ + "/table.json";
  std::ofstream(table) << R"({"piper": {"linux/amd64": {"url": "http://127.0.0.1:1/p.tar.gz", "sum": ")" << sum
                       << R"(", "size": 7}, "linux/arm64": {"url": "http://127.0.0.1:1/q.tar.gz", "sum": "", "size": 7},
      "windows/amd64": {"url": "http://127.0.0.1:1/w.zip", "sum": "abc", "size": 7}},
      "models": {"tiny.en": {"url": "http://127.0.0.1:1/m.bin", "sum": ")"
                       << sum << R"(", "size": 0}},
      "voices": {"en_GB-alba-medium.onnx": {"url": "http://127.0.0.1:1/v.onnx", "sum": ")"
                       << sum << R"(", "size": 9}}})";
  ::setenv("WV_VOICE_TABLE", table.c_str(), 1);
  auto p = piperProgram("linux/amd64");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->URL, "http://127.0.0.1:1/p.tar.gz");
  EXPECT_EQ(p->Sum, sum);
  EXPECT_EQ(p->Size, 7);
  EXPECT_FALSE(piperProgram("linux/arm64"));    // no digest
  EXPECT_FALSE(piperProgram("windows/amd64"));  // not a digest
  EXPECT_FALSE(whisperModel("tiny.en"));        // no size to hold it to
  EXPECT_FALSE(whisperProgram("linux/amd64"));  // the test table replaces the built-in ones whole
  EXPECT_TRUE(piperVoiceFile("en_GB-alba-medium.onnx"));

  std::ofstream(table) << "{not json";
  EXPECT_FALSE(piperProgram("linux/amd64"));
}

TEST(FindExeUnder, WalksInLexicalOrderWithoutFollowingLinks) {
  const std::string root = makeTempDir("wv-findexe");
  for (std::string d : {"a/piper", "a/x", "b"}) fs::create_directories(root + "/" + d);
  for (std::string f : {"a/piper/readme", "a/x/piper", "b/piper", "piper.txt"}) std::ofstream(root + "/" + f) << "x";
  fs::create_symlink("b", root + "/0link");  // sorts first; a link to a folder is not walked into
  EXPECT_EQ(findExeUnder(root, "piper"), root + "/a/x/piper");
  fs::remove_all(root + "/a/x");
  EXPECT_EQ(findExeUnder(root, "piper"), root + "/b/piper");
  EXPECT_EQ(findExeUnder(root, "whisper-cli"), "");
  EXPECT_EQ(findExeUnder(root + "/none", "piper"), "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace wv
