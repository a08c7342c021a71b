// scripts/setup's stream engine step, on a copy of the script in a scratch checkout with the release
// served from 127.0.0.1: go2rtc goes into bin/ only when its SHA-256 matches the pinned one; a download
// that does not match is deleted and refused, and where the release cannot be had the one-line manual
// step is printed. Set-up carries on in every case.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../fakes/threaded_server.h"
#include "base/hash.h"
#include "base/process.h"
#include "loopback.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

const std::string kRelease = std::string("\x7f" "ELF a stand-in for the engine's release\n") + std::string(4096, 'x');

class SetupEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDir("wv-setup");
    fs::create_directories(root_ + "/scripts");
    fs::copy_file(WV_SOURCE_DIR "/scripts/setup", root_ + "/scripts/setup");
  }
  void TearDown() override { fs::remove_all(root_); }

  // scripts/setup --engine with the release's address and, when given, the digest to expect.
  ChildExit run(const std::string& url, const std::string& digest) {
    ChildSpec spec;
    spec.program = "bash";
    spec.args = {root_ + "/scripts/setup", "--engine"};
    spec.cleanEnv = true;
    spec.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", root_}, {"WV_GO2RTC_URL", url}};
    if (!digest.empty()) spec.env.emplace_back("WV_GO2RTC_SHA256", digest);
    spec.captureOutput = true;
    auto r = runChild(Ctx(), spec);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ChildExit{};
  }

  // What bin/ holds, temporary files included.
  std::vector<std::string> binFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ + "/bin", ec)) out.push_back(e.path().filename().string());
    return out;
  }

  std::string root_;
};

// A wrong digest: the download is deleted and refused, with the manual step; the right one installs it
// executable, and a later run leaves what is in place alone.
TEST_F(SetupEngine, InstallsTheReleaseOnlyWhenItsDigestMatches) {
  ThreadedServer release([](Request& req, Response& res) {
    if (req.path() != "/go2rtc_linux_amd64") {
      res.setStatus(404);
      return;
    }
    res.headers().set("Content-Type", "application/octet-stream");
    res.write(kRelease);
  }, 1024, 4);
  ASSERT_NE(release.port(), 0);
  const std::string url = release.url() + "/go2rtc_linux_amd64";
  const std::string dest = root_ + "/bin/go2rtc";

  ChildExit wrong = run(url, sha256Hex("another build"));
  EXPECT_EQ(wrong.code, 0) << wrong.errTail;
  EXPECT_NE(wrong.errTail.find("scripts/setup: refused the go2rtc download from " + url + ": its SHA-256 is " +
                               sha256Hex(kRelease) + ", not the pinned " + sha256Hex("another build")),
            std::string::npos)
      << wrong.errTail;
  EXPECT_NE(wrong.errTail.find("save it as " + dest + " and make it executable"), std::string::npos) << wrong.errTail;
  EXPECT_EQ(binFiles(), std::vector<std::string>{}) << "nothing installed, no download left behind";

  ChildExit right = run(url, sha256Hex(kRelease));
  EXPECT_EQ(right.code, 0) << right.errTail;
  EXPECT_EQ(right.out, "scripts/setup: installed go2rtc 1.9.14 as " + dest + "\n");
  EXPECT_EQ(readFile(dest), kRelease);
  struct stat st{};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(binFiles(), std::vector<std::string>{"go2rtc"});

  ChildExit again = run(url, sha256Hex("another build"));
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out + again.errTail, "") << "a program in place is left alone";
  EXPECT_EQ(readFile(dest), kRelease);
}

// The release cannot be had (nothing answers, or no digest is pinned for this machine): one line with
// the manual step, nothing installed, and set-up goes on.
TEST_F(SetupEngine, WithoutTheReleaseItPrintsTheManualStepAndCarriesOn) {
  const std::string url = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/go2rtc_linux_amd64";
  for (const std::string& digest : {sha256Hex(kRelease), std::string()}) {
    SCOPED_TRACE(digest.empty() ? "the pinned digest" : "a digest given");
    ChildExit r = run(url, digest);
    EXPECT_EQ(r.code, 0) << r.errTail;
    EXPECT_EQ(r.out, "");
    const std::string line = r.errTail.substr(0, r.errTail.find('\n'));
    EXPECT_EQ(line.size() + 1, r.errTail.size()) << "one line: " << r.errTail;
    EXPECT_TRUE(line.starts_with("scripts/setup: go2rtc 1.9.14 is not installed: ")) << line;
    EXPECT_TRUE(line.ends_with("; to install it by hand, download " + url + ", check its SHA-256, save it as " + root_ +
                               "/bin/go2rtc and make it executable (chmod +x); without it there is no live view and "
                               "no recording."))
        << line;
    EXPECT_FALSE(fs::exists(root_ + "/bin/go2rtc"));
  }
}

}  // namespace
}  // namespace wv
