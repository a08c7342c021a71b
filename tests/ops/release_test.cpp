// The release list and the update checks, against a stand-in release host on 127.0.0.1 that serves
// lists signed at test time: version order, addresses, the signature and expiry checks, the moved list,
// the companion apps' files, installing a new server program beside a stand-in "running" one, and the
// routes.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/wire_rest.h"
#include "app_fixture.h"
#include "base/hash.h"
#include "base/text.h"
#include "core/settings.h"
#include "json_value.h"
#include "ops/update.h"
#include "release_host.h"
#include "settings_edit.h"
#include "testkit.h"

namespace wv {
namespace {

// Turns each pair of hex digits into one byte; an odd last digit is dropped, and std::stoi throws
// on a pair that does not start with a hex digit. Meant for the fixed vectors below, not for
// outside input.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(ReleaseVersions, Order) {
  struct verCase {
    std::string a, b;
    bool less;
  };
  const std::vector<verCase> cases = {
      {"1.9.99", "1.10.16", true},  {"1.9.12", "1.10.0", true},   {"1.10.0", "1.9.12", false},
      {"v1.10.0", "1.10.0", false}, {"1.10.0", "v1.10.0", false}, {"1.2.3-beta", "1.2.3", false},
      {"1.2.3", "1.2.4", true},     {" 2.0 ", "2.0.1", true},     {"1.2.3.4", "1.2.1", true},
      {"", "0.0.1", true},          {"x.y.z", "0.0.0", false},    {"1.10.16", "1.10.16", false},
  };
  for (const auto& c : cases) EXPECT_EQ(semverLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  EXPECT_EQ(splitVer("v2.0"), std::make_tuple(2, 0, 0));
  EXPECT_EQ(splitVer("1.2.3.4"), std::make_tuple(1, 2, 0));  // the third part keeps its further dots
  // Letters around the digits of a part are dropped, while a dot within the third part, as in the
  // line above, makes that part 0.
  EXPECT_EQ(splitVer("r1.2b.x3y"), std::make_tuple(1, 2, 3));
}

// A relative address is taken from the folder of the list, with a leading "./" removed, and a full
// address is kept as it is. A list address without a folder leaves just the file name.
TEST(ReleaseAddresses, Resolve) {
  const std::string list = "https://example.org/wv-downloads/latest.json";
  EXPECT_EQ(resolveURL(list, "./app.apk"), "https://example.org/wv-downloads/app.apk");
  EXPECT_EQ(resolveURL(list, "app.apk"), "https://example.org/wv-downloads/app.apk");
  EXPECT_EQ(resolveURL(list, "sub/app.apk"), "https://example.org/wv-downloads/sub/app.apk");
  EXPECT_EQ(resolveURL(list, "http://other.example/x"), "http://other.example/x");
  EXPECT_EQ(resolveURL("latest.json", "./app.apk"), "app.apk");
}

// The three short vectors of RFC 8032, section 7.1, and what any change to them does.
TEST(ReleaseSignatures, Ed25519Vectors) {
  // All three fields are hex text; the first message is empty, which is valid input for a
  // signature.
  struct vector {
    const char *pub, *msg, *sig;
  };
  const vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  // Each vector must pass as given and fail after one change: a longer message, a single flipped
  // bit in the signature, a key or signature one byte short, or no key at all. Wrong lengths have
  // to come back as false, not as an error of another kind.
  for (const auto& v : vectors) {
    const std::string pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    EXPECT_TRUE(verifyEd25519(pub, sig, msg)) << v.pub;
    EXPECT_FALSE(verifyEd25519(pub, sig, msg + "x"));
    std::string bent = sig;
    bent[10] ^= 1;
    EXPECT_FALSE(verifyEd25519(pub, bent, msg));
    EXPECT_FALSE(verifyEd25519(pub.substr(1), sig, msg));
    EXPECT_FALSE(verifyEd25519(pub, sig.substr(1), msg));
    EXPECT_FALSE(verifyEd25519("", sig, msg));
  }
}

// A release list as the maker writes it.
std::string listText(const std::string& version, const std::string& extra = "") {
  // The extra text goes in just before the closing brace, so it has to bring its own leading
  // comma. It may repeat a key such as "files" that is already in the list, and the later one then
  // counts.
  return R"({"version":")" + version + R"(","date":"2026-12-01","notes":"Faster","files":{}, "hub":"https://hub.example")" +
         extra + "}";
}

class ReleaseChecks : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Starts from the App's own services, so settings are read and stored for real; the lines
    // after it replace only what a test has to control.
    svc = updateServices(*app);
    svc.state = &state;
    svc.releaseKey = signer.publicKey();
    svc.version = "1.10.16";
    // Looks up the path at call time, so it does not matter that it is filled in two lines further
    // down.
    svc.executable = [this] { return running; };
    // Only notes the path. A real restart would replace the test process.
    svc.restart = [this](std::string path) { restarted.push_back(std::move(path)); };
    running = dir + "/bin/wardvale";
    std::filesystem::create_directories(dir + "/bin");
    std::ofstream(running) << "the running program";
    setFeed(host.url("/wv/latest.json"));
  }

  void setFeed(const std::string& feed) {
    // Goes through the App's settings, as an owner's change would, so feed() later shows what was
    // really stored.
    ASSERT_TRUE(editSettings(*app, R"({"updates":{"feed":)" + json::encode(feed) + "}}"));
  }
  std::string feed() { return app->Settings()->Updates.Feed; }
  std::string downloads() { return app->cfg().DataDir + "/downloads"; }
  // Without an argument it only checks; installing has to be asked for.
  Status check(bool install = false) { return CheckForUpdate(Ctx(), svc, install); }

  ReleaseSigner signer;
  ReleaseHost host;
  UpdateState state;
  UpdateServices svc;
  std::string running;
  std::vector<std::string> restarted;
};

TEST_F(ReleaseChecks, RefusedListsLeaveTheLatestAlone) {
  // A good list is taken first, so that each refusal below has a latest release and a stored file
  // it must leave alone. The stored copy is the list byte for byte, as the signature covers the
  // exact text.
  const std::string good = listText("1.10.16");
  host.putList("/wv/latest.json", good, signer);
  ASSERT_TRUE(check());
  ASSERT_TRUE(state.latest());
  EXPECT_EQ(state.latest()->Notes, "Faster");
  EXPECT_EQ(readFile(downloads() + "/latest.json"), good);

  ReleaseSigner stranger;
  struct refusal {
    // An empty sig means that the list is signed properly, so that such a row fails for its own
    // reason and not for its signature. An empty want accepts any error text.
    const char* name;
    std::string list, sig;
    int sigStatus = 200;
    std::string want;
  };
  const std::string newer = listText("1.11.0");
  // Differs from the signed text by a single space. Both say the same as JSON, so a check made on
  // a parsed and rewritten list would wrongly pass.
  const std::string reformatted = listText("1.11.0", ", \"x\": 1");
  const std::vector<refusal> cases = {
      {"signed before re-formatting", reformatted, signer.sign(listText("1.11.0", ",\"x\":1")), 200,
       "release list signature doesn't match — not installing"},
      {"another key", newer, stranger.sign(newer), 200, "release list signature doesn't match — not installing"},
      {"signature not base64", newer, "%%%not base64%%%", 200, "bad signature file"},
      {"no signature file", newer, "", 404, host.url("/wv/latest.json.sig") + " answered 404 Not Found"},
      {"expired", listText("1.11.0", R"(,"expires":"2020-01-01T00:00:00Z")"), "", 200,
       "the release list has expired — not installing"},
      {"expiry a word", listText("1.11.0", R"(,"expires":"soon")"), "", 200,
       "the release list has expired — not installing"},
      {"not JSON", "{\"version\": ", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.put("/wv/latest.json", {.body = c.list});
    host.put("/wv/latest.json.sig", {.status = c.sigStatus, .body = c.sig.empty() ? signer.sign(c.list) : c.sig});
    auto st = check();
    ASSERT_FALSE(st);
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message(), c.want);
    }
    // A refused check still records its time and its error and gives up the busy mark. The release
    // known before stays in memory and on disk.
    const UpdateView v = state.view();
    EXPECT_EQ(v.error, st.error().message());
    EXPECT_EQ(v.latest->Version, "1.10.16");
    EXPECT_GT(v.lastCheck, 0);
    EXPECT_EQ(v.busy, "");
    EXPECT_EQ(readFile(downloads() + "/latest.json"), good);
  }
  // A list that expires later is taken, and clears the error.
  host.putList("/wv/latest.json", listText("1.11.0", R"(,"expires":"2999-01-01T10:00:00.5+02:00")"), signer);
  ASSERT_TRUE(check());
  EXPECT_EQ(state.view().error, "");
  EXPECT_EQ(state.latest()->Version, "1.11.0");
}

TEST_F(ReleaseChecks, NoKeyAcceptsNothing) {
  host.putList("/wv/latest.json", listText("1.10.16"), signer);
  // The list is signed correctly and only the key to check it with is gone. An empty key must
  // refuse the list and not skip the check.
  svc.releaseKey.clear();
  auto st = check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "release list signature doesn't match — not installing");
  EXPECT_FALSE(state.latest());
}

TEST_F(ReleaseChecks, MovedList) {
  const std::string used = host.url("/wv/latest.json");
  struct moveCase {
    const char* name;
    std::string stored, listFeed, want;
  };
  const std::vector<moveCase> cases = {
      {"http is not followed", used, "http://elsewhere.example/latest.json", used},
      {"https moves the address in use", used, "https://elsewhere.example/latest.json",
       "https://elsewhere.example/latest.json"},
      {"the same address", used, used, used},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, because a row that moves the address leaves another one stored.
    setFeed(c.stored);
    host.putList("/wv/latest.json", listText("1.10.16", R"(,"feed":")" + c.listFeed + "\""), signer);
    ASSERT_TRUE(check());
    EXPECT_EQ(feed(), c.want);
  }
  // Moved from the built-in address (no feed stored) too; an owner's own address is never replaced.
  svc.builtinFeed = used;
  setFeed("");
  ASSERT_TRUE(check());  // the list still says http: nothing moves
  EXPECT_EQ(feed(), "");
  host.putList("/wv/latest.json", listText("1.10.16", R"(,"feed":"https://moved.example/l.json")"), signer);
  ASSERT_TRUE(check());
  EXPECT_EQ(feed(), "https://moved.example/l.json");
  // The owner's address differs from the one a check is using: left alone.
  svc.moveFeed(used, "https://again.example/l.json");
  EXPECT_EQ(feed(), "https://moved.example/l.json");
}

TEST_F(ReleaseChecks, AppFiles) {
  const std::string apk = "the phone app, version 7";
  const std::string exe = std::string(3000, 'w');
  host.put("/wv/app.apk", {.body = apk});
  host.put("/wv/win.exe", {.body = exe});
  // The phone entry has a relative address and no size, the Windows entry a full address, a size
  // and a digest in capitals. Both must be fetched, so the size is optional and the case of the
  // digest does not matter. The size is a parameter so that a wrong one can be listed.
  auto listWith = [&](const std::string& apkDigest, int64_t exeSize) {
    return listText("1.10.16", R"(,"files":{"android":{"url":"./app.apk","sha256":")" + apkDigest +
                                   R"(","version":"7","versionCode":70},"windows-app":{"url":")" +
                                   host.url("/wv/win.exe") + R"(","sha256":")" + upperASCII(sha256Hex(exe)) +
                                   R"(","size":)" + std::to_string(exeSize) + "}}");
  };
  // The later "files" key stands: it is the one the list gives.
  host.putList("/wv/latest.json", listWith(sha256Hex(apk), static_cast<int64_t>(exe.size())), signer);
  ASSERT_TRUE(check());
  EXPECT_EQ(readFile(downloads() + "/Wardvale.apk"), apk);
  EXPECT_EQ(readFile(downloads() + "/Wardvale.exe"), exe);
  struct stat sb {};
  ASSERT_EQ(::stat((downloads() + "/latest.json.sig").c_str(), &sb), 0);
  // The mask keeps the permission bits only: the owner may write, everybody may read.
  EXPECT_EQ(sb.st_mode & 0777, 0644);

  // Unchanged digests: nothing fetched again.
  ASSERT_TRUE(check());
  // Still one fetch after two checks, as the files already there match the listed digests.
  EXPECT_EQ(host.hits("/wv/app.apk"), 1);
  EXPECT_EQ(host.hits("/wv/win.exe"), 1);

  // A newer phone app whose download breaks off: the earlier file stays and no ".part" is left; a
  // Windows file of another size is refused the same way. The check itself goes on.
  const std::string apk2 = "the phone app, version 8, a little longer";
  // The listed digest belongs to the whole new file, so it is the broken transfer that makes the
  // download fail. The Windows entry below names 10 bytes for a file of 3000.
  host.put("/wv/app.apk", {.body = apk2, .cut = true});
  host.putList("/wv/latest.json", listWith(sha256Hex(apk2), 10), signer);
  // Succeeds although both app files fail: a companion app's download does not decide the result
  // of the check.
  ASSERT_TRUE(check());
  EXPECT_EQ(readFile(downloads() + "/Wardvale.apk"), apk);
  EXPECT_EQ(readFile(downloads() + "/Wardvale.exe"), exe);
  for (const auto& e : std::filesystem::directory_iterator(downloads()))
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();

  // A file longer than its listed size is cut off as soon as it is: not read to its end.
  host.put("/wv/app.apk", {.body = std::string(8 << 20, 'a')});
  ReleaseFile entry{.URL = host.url("/wv/app.apk"), .SHA256 = sha256Hex("x"), .Size = 1000};
  auto d = download(Ctx(), entry.URL, dir + "/big.apk", entry);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "downloaded file doesn't match the release (size/checksum)");
  EXPECT_FALSE(std::filesystem::exists(dir + "/big.apk.part"));
  // An entry without a digest never succeeds.
  host.put("/wv/app.apk", {.body = apk});
  // The file is served in full and without errors, so only the missing digest can be the reason
  // for refusing it.
  EXPECT_FALSE(download(Ctx(), entry.URL, dir + "/nodigest.apk", ReleaseFile{.URL = entry.URL}));
  EXPECT_FALSE(std::filesystem::exists(dir + "/nodigest.apk"));
}

TEST_F(ReleaseChecks, Busy) {
  std::string busy;
  // Takes the busy mark just as a running check does. Until end() gives it back, another check is
  // turned away and does not even change the time of the last check.
  ASSERT_TRUE(state.begin(busy));
  auto st = check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "already checking");
  EXPECT_EQ(state.view().lastCheck, 0);
  state.setBusy("installing 2.0.0");
  // The refusal is "already " followed by the current busy text, which is "checking" until
  // something else is set.
  EXPECT_EQ(check().error().message(), "already installing 2.0.0");
  state.end();
}

// ---- Installing ----

// A list offering a stand-in server program (a script) that prints `prints` for "-version".
std::string serverList(ReleaseHost& host, const std::string& version, const std::string& prints,
                       const std::string& extraScript = "") {
  // The extra lines come before the version test, so they can end or hang the script before it
  // prints anything.
  const std::string script = "#!/bin/sh\n" + extraScript + "[ \"$1\" = -version ] && printf '%s\\n' '" + prints + "'\n";
  host.put("/wv/server", {.body = script});
  // The digest is taken from this very script, so the download passes and the outcome depends on
  // the trial run. The address is relative to the list.
  return listText(version, R"(,"files":{")" + serverBuildKey() + R"(":{"url":"server","sha256":")" +
                               sha256Hex(script) + "\"}}");
}

TEST_F(ReleaseChecks, InstallsANewerServerAndKeepsOnePrevious) {
  host.putList("/wv/latest.json", serverList(host, "1.11.0", "1.11.0"), signer);
  // An .old file from an earlier update is already there and must be replaced, so that one
  // previous program is kept and not a series.
  std::ofstream(running + ".old") << "an older program";
  ASSERT_TRUE(check(true));
  EXPECT_NE(readFile(running).find("-version"), std::string::npos);
  EXPECT_EQ(readFile(running + ".old"), "the running program");
  EXPECT_FALSE(std::filesystem::exists(running + ".new"));
  EXPECT_EQ(restarted, std::vector<std::string>{running});
  EXPECT_EQ(state.view().busy, "");

  // Without install, or with a list no newer than the running version, nothing is installed.
  svc.version = "1.11.0";
  // First the listed version equals the running one, then it is newer but installing was not asked
  // for. The single restart from above must stay the only one.
  ASSERT_TRUE(check(true));
  svc.version = "1.10.0";
  ASSERT_TRUE(check(false));
  EXPECT_EQ(restarted.size(), 1u);
}

TEST_F(ReleaseChecks, RefusedPrograms) {
  // Shortens the trial run, so that the hanging program is given up after 300 ms.
  svc.testLimit = std::chrono::milliseconds(300);
  struct programCase {
    const char* name;
    std::string prints, extra, want;
  };
  // The list offers 1.11.0 in each row, and the trial run must report exactly that. The hanging
  // script starts sleep as a child process, so ending the shell alone would leave a process behind
  // that still holds its output; the check must return all the same.
  const std::vector<programCase> cases = {
      {"another version", "1.11.1", "", "the downloaded version didn't start (it reported version \"1.11.1\")"},
      {"fails to start", "1.11.0", "exit 3\n", "the downloaded version didn't start (exit status 3)"},
      {"hangs", "1.11.0", "sleep 60 & wait\n", "the downloaded version didn't start (signal: killed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.putList("/wv/latest.json", serverList(host, "1.11.0", c.prints, c.extra), signer);
    auto st = check(true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // The trial run comes before the swap. A refusal leaves the running program as it was, with no
    // .new or .old file beside it and no restart.
    EXPECT_EQ(readFile(running), "the running program");
    EXPECT_FALSE(std::filesystem::exists(running + ".new"));
    EXPECT_FALSE(std::filesystem::exists(running + ".old"));
    EXPECT_TRUE(restarted.empty());
    EXPECT_EQ(state.view().busy, "");
  }
  // A build for another system only.
  host.putList("/wv/latest.json", listText("1.11.0", R"(,"files":{"server-plan9-mips":{"url":"x","sha256":"00"}})"),
               signer);
  EXPECT_EQ(check(true).error().message(), "no server build for " + serverBuildKey() + " in this release");
  // A download of the wrong program is the check's last error.
  host.putList("/wv/latest.json", serverList(host, "1.11.0", "1.11.0"), signer);
  // Replaces the program after the list was signed, so the list itself is accepted and only the
  // digest of the download fails.
  host.put("/wv/server", {.body = "tampered"});
  EXPECT_EQ(check(true).error().message(), "downloaded file doesn't match the release (size/checksum)");
  EXPECT_EQ(state.view().error, "downloaded file doesn't match the release (size/checksum)");
}

TEST_F(ReleaseChecks, AMissingRunningFileLeavesNoOld) {
  // With no program at the path there is nothing to keep as .old, and that must not stop the
  // install.
  std::filesystem::remove(running);
  host.putList("/wv/latest.json", serverList(host, "1.11.0", "1.11.0"), signer);
  ASSERT_TRUE(check(true));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_FALSE(std::filesystem::exists(running + ".old"));
}

TEST_F(ReleaseChecks, Target) {
  EXPECT_EQ(updateTarget(svc), running);
  svc.executable = [] { return std::string("./wardvale"); };
  // A relative path is made absolute from the current folder, and its "./" is dropped.
  EXPECT_EQ(updateTarget(svc), (std::filesystem::current_path() / "wardvale").string());
  svc.executable = [] { return std::string(); };
  // An unknown program path stays empty and is not joined to the current folder.
  EXPECT_EQ(updateTarget(svc), "");
  // A container has its program in the data folder, whatever the executable says; here that is
  // still empty.
  svc.container = true;
  EXPECT_EQ(updateTarget(svc), app->cfg().DataDir + "/bin/wardvale");
}

// ---- Routes ----

Json callRoute(void (*h)(const UpdateServices&, Request&, Response&), const UpdateServices& s, std::string target,
               int& status, std::string body = "") {
  // A body makes the request a POST. The handler is called directly, so neither routing nor login
  // is part of these tests.
  Request req(body.empty() ? "GET" : "POST", std::move(target), {}, std::move(body));
  Response res;
  h(s, req, res);
  status = res.status();
  return Json::parse(res.body());
}

TEST_F(ReleaseChecks, StatusRoute) {
  int status = 0;
  Json v = callRoute(hUpdateStatus, svc, "/api/update", status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(v["current"], "1.10.16");
  EXPECT_TRUE(v["latest"].isNull());
  EXPECT_EQ(v["available"], false);
  EXPECT_EQ(v["lastCheck"], 0);
  EXPECT_EQ(v["auto"], true);
  EXPECT_EQ(v["off"], false);
  EXPECT_EQ(v["stats"], true);
  EXPECT_EQ(v["feed"], host.url("/wv/latest.json"));
  EXPECT_EQ(v["docker"], false);
  host.putList("/wv/latest.json", listText("1.10.16"), signer);
  ASSERT_TRUE(check());
  v = callRoute(hUpdateStatus, svc, "/api/update", status);
  EXPECT_EQ(v["available"], false);  // the same version
  EXPECT_EQ(v["latest"]["notes"], "Faster");
  host.putList("/wv/latest.json", listText("1.10.17"), signer);
  ASSERT_TRUE(check());
  EXPECT_EQ(callRoute(hUpdateStatus, svc, "/api/update", status)["available"], true);
}

TEST_F(ReleaseChecks, AppRoute) {
  // Empty until the first check has made the folder, which the first android request below relies
  // on.
  svc.downloadsDir = [this] { return std::filesystem::exists(downloads()) ? downloads() : std::string(); };
  auto ask = [&](const std::string& platform, int wantStatus) {
    int status = 0;
    Json v = callRoute(hAppLatest, svc, "/api/app/latest?platform=" + platform, status);
    EXPECT_EQ(status, wantStatus) << platform;
    return v;
  };
  EXPECT_EQ(ask("ios", 400)["error"], "unknown platform");
  EXPECT_EQ(ask("android", 404)["error"], "no release information");

  host.put("/wv/app.apk", {.body = "apk"});
  host.putList("/wv/latest.json",
               listText("1.10.16", R"(,"files":{"android":{"url":"app.apk","sha256":")" + sha256Hex("apk") +
                                       R"(","size":3,"version":"7.1","versionCode":71},"windows-app":{"url":"w.exe","sha256":"00"}})"),
               signer);
  // The Windows file is not on the host, yet the check succeeds and the phone app is stored.
  ASSERT_TRUE(check());
  Json a = ask("android", 200);
  EXPECT_EQ(a["version"], "7.1");
  EXPECT_EQ(a["versionCode"], 71);
  // The address is that of the copy on this server, not the one in the list.
  EXPECT_EQ(a["url"], "/downloads/Wardvale.apk");
  EXPECT_EQ(a["sha256"], sha256Hex("apk"));
  EXPECT_EQ(a["size"], 3);
  EXPECT_EQ(a["notes"], "Faster");
  EXPECT_EQ(ask("windows", 404)["error"], "no build for this platform");  // listed, but never downloaded

  // A list changed in the folder after it was checked is not believed.
  std::string raw = readFile(downloads() + "/latest.json");
  // The digest in the stored list changes while the signature file beside it stays the same, so
  // the two no longer fit. The route therefore has to verify the list when it reads it; the answer
  // is the same as with no list at all.
  replaceAll(raw, sha256Hex("apk"), sha256Hex("evil"));
  std::ofstream(downloads() + "/latest.json") << raw;
  EXPECT_EQ(ask("android", 404)["error"], "no release information");
}

TEST_F(ReleaseChecks, ActionRouteRunsTheCheckAsATask) {
  host.putList("/wv/latest.json", listText("1.10.16"), signer);
  std::vector<std::function<void(const Ctx&)>> tasks;
  // Keeps the task instead of running it, so the test decides when the check happens and can run
  // it twice.
  svc.spawn = [&](std::function<void(const Ctx&)> fn) {
    tasks.push_back(std::move(fn));
    return true;
  };
  int status = 0;
  // The body is not JSON, and the route still accepts the request and queues one task.
  EXPECT_EQ(callRoute(hUpdateAction, svc, "/api/update", status, "not json")["ok"], true);
  ASSERT_EQ(tasks.size(), 1u);
  // While a check runs, the route's task ends at once and changes nothing.
  std::string busy;
  ASSERT_TRUE(state.begin(busy));
  tasks[0](Ctx());
  EXPECT_FALSE(state.latest());
  EXPECT_EQ(state.view().lastCheck, 0);
  state.end();
  // The same task, run again once the busy mark is free, does the whole check.
  tasks[0](Ctx());
  EXPECT_TRUE(state.latest());
}

TEST_F(ReleaseChecks, LoopHonoursOffAndNoAuto) {
  host.putList("/wv/latest.json", serverList(host, "1.11.0", "1.11.0"), signer);
  // With both waits at zero the loop goes from turn to turn without a pause.
  svc.firstWait = Duration::zero();
  svc.period = Duration::zero();
  std::atomic<int> turns{0};
  // The original callback is kept, because svc.settings is replaced by a version that counts its
  // calls and then asks this one.
  auto settings = svc.settings;
  svc.settings = [&] {
    ++turns;
    return settings();
  };
  // Runs the loop until the settings have been read n times. The thread is joined when the lambda
  // ends, so the cancel must be reached first; that is why the wait uses EXPECT, which goes on
  // after a failure, and not ASSERT, which would leave early and hang in the join.
  auto runFor = [&](int n) {
    turns = 0;
    Ctx ctx = withCancel(Ctx());
    std::jthread loop([&] { updateLoop(ctx, svc); });
    EXPECT_TRUE(eventually([&] { return turns >= n; }));
    ctx.cancel();
  };
  ASSERT_TRUE(editSettings(*app, R"({"updates":{"off":true}})"));
  runFor(3);
  // The settings were read three times and the host was not asked once, so "off" is looked at
  // before any request goes out.
  EXPECT_EQ(host.hits("/wv/latest.json"), 0);
  ASSERT_TRUE(editSettings(*app, R"({"updates":{"off":false,"noAuto":true}})"));
  {
    Ctx ctx = withCancel(Ctx());
    std::jthread loop([&] { updateLoop(ctx, svc); });
    EXPECT_TRUE(eventually([&] { return host.hits("/wv/latest.json") >= 2; }));  // checks, turn after turn
    // Ends the loop before the block joins its thread, so the state below is read when no check is
    // running.
    ctx.cancel();
  }
  EXPECT_TRUE(state.latest());
  // The list offers 1.11.0 to a running 1.10.16, so only the noAuto setting keeps it from being
  // installed.
  EXPECT_TRUE(restarted.empty());  // fetched, never installed
}

}  // namespace
}  // namespace wv
