// Paths below the folders the server owns: built from checked parts, opened and made by a walk that
// never follows a link, and joinPath, which refuses ".." rather than resolve it. The fixture plants
// links inside the root that lead outside it.
#include "base/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testkit.h"

namespace fs = std::filesystem;

namespace wv {
namespace {

TEST(JoinPath, CleansButNeverClimbs) {
  struct Case {
    // The member only views its array of parts. Because cases is aggregate-initialized in place,
    // each backing array lives as long as cases does; a Case built another way could be left
    // pointing at a dead array.
    std::initializer_list<std::string_view> parts;
    std::string want;  // empty with bad set: refused
    bool bad = false;
  } cases[] = {
      {{"/media", "recordings"}, "/media/recordings"},
      {{"/media/", "/recordings/"}, "/media/recordings"},
      {{"/media", "", "a"}, "/media/a"},
      {{"/media", "a/./b//c"}, "/media/a/b/c"},
      {{"/media", "..."}, "/media/..."},
      {{"/media", "..x", "x.."}, "/media/..x/x.."},
      {{"rel", "x"}, "rel/x"},
      {{"./rel"}, "rel"},
      {{"", ""}, ""},
      {{"/"}, "/"},
      {{"/media", "a/../b"}, "", true},
      {{"/media", "../etc"}, "", true},
      {{"/media", ".."}, "", true},
      {{"/media/..", "x"}, "", true},
      {{"/media", "a/.."}, "", true},
      {{"/media", std::string_view("a\0b", 3)}, "", true},
  };
  // The rows separate dots as a path step from dots in a name: "." and empty steps drop out, "..."
  // and "..x" stay as names, and any ".." step is refused even where the result would stay inside,
  // as in "a/../b".
  for (const auto& c : cases) {
    auto got = joinPath(c.parts);
    if (c.bad) {
      // The streamed text is evaluated only when the check fails, that is, when got does hold a
      // path, so reading *got here is sound.
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The message shows the parts joined as they were given, with the ".." still in place, so a log
  // tells what was asked for.
  EXPECT_EQ(joinPath({"/media", "../etc"}).error().message(), "path /media/../etc: \"..\" may not be part of it");
}

TEST(PathPart, OnlyOnePlainName) {
  struct Case {
    // A string_view carries its own length, which lets the last row keep the NUL in the middle of
    // its three characters; a plain literal would end at "a".
    std::string_view text;
    std::string err;  // empty: a part
  } cases[] = {
      {"front", ""},
      {"main-20250101-000000.mp4", ""},
      {"...", ""},
      {"..x", ""},
      {".hidden", ""},
      {"a b", ""},
      {"", "a file name can't be empty"},
      {".", "\".\" can't be a file name"},
      {"..", "\"..\" can't be a file name"},
      {"a/b", "\"a/b\" is more than one file name"},
      {"/", "\"/\" is more than one file name"},
      {"../etc", "\"../etc\" is more than one file name"},
      {std::string_view("a\0b", 3), "a file name can't hold a NUL character"},
  };
  for (const auto& c : cases) {
    auto p = PathPart::of(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(p->view(), c.text);
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().message(), c.err);
    }
  }
}

TEST(Root, PathsAndWhatLiesBelow) {
  EXPECT_EQ(Root("/m//media/./").dir(), "/m/media");
  // A root of "/" already ends in the separator, so joining must not add another and give "//a/b".
  EXPECT_EQ(Root("/").path({"a", "b"}), "/a/b");
  EXPECT_EQ(Root("media/").path({"a"}), "media/a");
  const Root r("/m/rec");
  EXPECT_EQ(r.path(), "/m/rec");
  EXPECT_EQ(r.path({"cam", "_live"}), "/m/rec/cam/_live");
  struct Case {
    std::string_view path;
    // A pointer rather than a string, so that "not below" can't be confused with an empty
    // remainder.
    const char* below;  // nullptr: not below
  } cases[] = {
      {"/m/rec/a", "a"},       {"/m/rec/a/b.mp4", "a/b.mp4"}, {"/m/rec", nullptr},
      {"/m/rec/", nullptr},    {"/m/rec2/a", nullptr},        {"/m/re", nullptr},
      {"/m/recx", nullptr},    {"m/rec/a", nullptr},          {"/other/m/rec/a", nullptr},
  };
  // Sharing leading text is not enough: "/m/rec2/a" starts with "/m/rec" but lies in another
  // folder. The root itself, with or without its trailing slash, is not below itself either.
  for (const auto& c : cases) {
    auto got = r.below(c.path);
    if (!c.below) {
      EXPECT_FALSE(got) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, c.below);
    }
  }
}

// Each test gets a fresh tree: media serves as the root, and outside sits next to it. Links lead
// out from the root's top level, to a folder and to a file, and from one folder deeper, so the
// walk is tried at its first step and at a later one.
class RootWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("wv-root");
    // With an empty dir the paths below would become /media and /outside at the top of the file
    // system, so SetUp ends here; a fatal failure in it also keeps the test body from running.
    ASSERT_FALSE(dir.empty());
    media = dir + "/media";
    fs::create_directories(media + "/inside");
    fs::create_directories(dir + "/outside");
    std::ofstream(media + "/inside/f") << "in";
    std::ofstream(dir + "/outside/secret") << "secret";
    fs::create_symlink(dir + "/outside", media + "/linkdir");
    fs::create_symlink(dir + "/outside/secret", media + "/linkfile");
    fs::create_symlink(dir + "/outside", media + "/inside/deeplink");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string dir, media;
};

// Every operation walks from the root: a link anywhere below it is refused, nothing outside is read,
// made or changed.
TEST_F(RootWalk, LinksBelowTheRootAreNeverFollowed) {
  const Root root(media);
  struct Case {
    std::string name;
    std::function<Status()> op;
    std::string err;  // empty: succeeds
  };
  // The operations return different result types; this keeps only success or the error, so that
  // one table can hold them all.
  auto status = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return {};
  };
  // Rows run in this order on one shared tree, and "make folders" leaves the rec folder that the
  // listing at the end expects. A link met where a folder is needed is named in the error, whereas
  // a link as the final file gives "it is a link".
  const std::vector<Case> cases = {
      {"open a file", [&] { return status(root.open({"inside", "f"}, O_RDONLY)); }, ""},
      {"open through a folder link", [&] { return status(root.open({"linkdir", "secret"}, O_RDONLY)); },
       "open " + media + "/linkdir/secret: linkdir is a link, not a folder"},
      {"open a link", [&] { return status(root.open({"linkfile"}, O_RDONLY)); },
       "open " + media + "/linkfile: it is a link"},
      {"create through a deeper link", [&] { return status(root.open({"inside", "deeplink", "new"}, O_WRONLY | O_CREAT, 0600)); },
       "open " + media + "/inside/deeplink/new: deeplink is a link, not a folder"},
      {"make folders", [&] { return status(root.makeDirs({"rec", "cam", "_live"}, 0755)); }, ""},
      {"make folders through a link", [&] { return status(root.makeDirs({"linkdir", "made"}, 0755)); },
       "mkdir " + media + "/linkdir/made: linkdir is a link, not a folder"},
      {"make a folder over a file", [&] { return status(root.makeDirs({"inside", "f"}, 0755)); },
       "mkdir " + media + "/inside/f: not a directory"},
      {"list a link", [&] { return status(root.list({"linkdir"})); },
       "open " + media + "/linkdir: linkdir is a link, not a folder"},
      {"open a folder by text", [&] { return status(root.openDir(std::string_view("inside"))); }, ""},
      {"climb by text", [&] { return status(root.openDir(std::string_view("inside/../.."))); },
       "open " + media + "/inside/../..: \"..\" can't be a file name"},
      {"empty part by text", [&] { return status(root.openDir(std::string_view("inside//x"))); },
       "open " + media + "/inside//x: a file name can't be empty"},
      {"a link by text", [&] { return status(root.openDir(std::string_view("inside/deeplink"))); },
       "open " + media + "/inside/deeplink: deeplink is a link, not a folder"},
      {"write through a link", [&] { return root.writeFile({"linkdir", "w"}, "x"); },
       "open " + media + "/linkdir/w: linkdir is a link, not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.op();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  // An error alone would not prove that nothing happened, so the disk is checked too: made, new
  // and w are the names the refused rows would have left outside.
  EXPECT_TRUE(fs::is_directory(media + "/rec/cam/_live"));
  EXPECT_FALSE(fs::exists(dir + "/outside/made"));
  EXPECT_FALSE(fs::exists(dir + "/outside/new"));
  EXPECT_FALSE(fs::exists(dir + "/outside/w"));

  // Writing over a link replaces the link with the file; what it pointed to stays as it was.
  ASSERT_TRUE(root.writeFile({"linkfile"}, "mine"));
  // Reading linkfile would give "mine" even if the write had gone through the link, so the link's
  // absence and the untouched secret are what prove the replacement.
  EXPECT_FALSE(fs::is_symlink(media + "/linkfile"));
  EXPECT_EQ(readFile(media + "/linkfile"), "mine");
  EXPECT_EQ(readFile(dir + "/outside/secret"), "secret");
  // writeFile was given no mode, and the new file must be readable and writable by its owner
  // alone, exactly 0600.
  EXPECT_EQ(fs::status(media + "/linkfile").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A listing tells folders and files apart and counts a link as neither.
  auto listed = root.list();
  ASSERT_TRUE(listed);
  std::vector<std::string> kinds;
  for (const DirEntry& e : *listed) kinds.push_back(e.name + (e.dir ? "/" : e.file ? "" : "@"));
  // The comparison also fixes the order, by name, and that only the root's own level is listed.
  // linkfile counts as a file by now because the write above replaced the link.
  EXPECT_EQ(kinds, (std::vector<std::string>{"inside/", "linkdir@", "linkfile", "rec/"}));
}

// What is missing is told apart from what is refused; a root that does not exist yet is made with the
// folders below it.
TEST_F(RootWalk, MissingIsNotFoundAndMissingRootsAreMade) {
  const Root root(media);
  auto gone = root.openDir({"nocam", "x"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(Errc::notFound));
  // A refused link must not look like a missing folder, or a caller that handles notFound by
  // carrying on would hide the refusal.
  EXPECT_FALSE(root.openDir({"linkdir"}).error().is(Errc::notFound));
  EXPECT_TRUE(root.open({"inside", "none"}, O_RDONLY).error().is(Errc::notFound));

  // Neither new nor media exists yet: a Root can be built on a missing path, and makeDirs then has
  // four levels to create.
  const Root fresh(dir + "/new/media");
  ASSERT_TRUE(fresh.makeDirs({"recordings", "cam"}, 0755));
  EXPECT_TRUE(fs::is_directory(dir + "/new/media/recordings/cam"));
}

}  // namespace
}  // namespace wv
