// scripts/check-layers: the checkout keeps its layers, and in a scratch tree each kind of include
// against them fails the check and is named, while what the layers allow passes.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

// Runs the script that lies under root and hands it root as its argument, so one call serves both
// the checkout and a scratch tree, and the tests judge the exit code and captured output. If bash
// cannot be run, the EXPECT has already failed the test and the empty ChildExit only lets the
// caller go on.
ChildExit checkLayers(const std::string& root) {
  ChildSpec spec;
  spec.program = "bash";
  spec.args = {root + "/scripts/check-layers", root};
  spec.captureOutput = true;
  auto r = runChild(Ctx(), spec);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ChildExit{};
}

TEST(LayerCheck, TheCheckoutKeepsItsLayers) {
  ChildExit e = checkLayers(WV_SOURCE_DIR);
  EXPECT_EQ(e.code, 0) << e.out << e.errTail;
}

void write(const std::string& path, const std::string& text) {
  // An ofstream creates no folders, so the parent comes first; one that exists already is no
  // error. The temporary stream closes at the end of its statement, so the text is written out
  // before the script reads it.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(LayerCheck, EachIncludeAgainstTheLayersFailsAndIsNamed) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    const char* known;  // scripts/layers.known
    bool passes;
  };
  // An entry in known must match an include that is there: "src/core/a.cpp: streams/recorder.h"
  // passes while a.cpp has that include and fails once a.cpp only includes core/b.h.
  const Case cases[] = {
      {"core includes a subsystem", "src/core/a.cpp", "#include \"streams/recorder.h\"\n", "", false},
      {"base includes core", "src/base/a.h", "#include \"core/db.h\"\n", "", false},
      {"the store includes the HTTP layer beside it", "src/store/a.cpp", "  #  include \"net/http.h\"\n", "",
       false},
      {"a subsystem includes another's implementation", "src/streams/a.cpp", "#include \"events/events.h\"\n", "",
       false},
      {"a subsystem includes the composition root", "src/events/a.cpp", "#include \"app/app.h\"\n", "", false},
      {"a folder without a layer", "src/extra/a.cpp", "#include \"base/a.h\"\n", "", false},
      {"a listed exception that is gone", "src/core/a.cpp", "#include \"core/b.h\"\n",
       "src/core/a.cpp: streams/recorder.h\n", false},
      {"a subsystem includes another's interface", "src/streams/a.cpp", "#include \"events/publisher.h\"\n", "", true},
      {"lower layers, its own folder, a header beside it and libraries", "src/core/a.cpp",
       "#include \"base/a.h\"\n#include \"store/db.h\"\n#include \"net/http.h\"\n#include \"core/b.h\"\n"
       "#include \"b.h\"\n#include \"fmt/format.h\"\n#include <vector>\n",
       "", true},
      {"the composition root includes everything", "src/main.cpp", "#include \"streams/recorder.h\"\n", "", true},
      {"a listed exception", "src/core/a.cpp", "#include \"streams/recorder.h\"\n",
       "# to remove\nsrc/core/a.cpp: streams/recorder.h\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = makeTempDir("wv-layers");
    fs::create_directories(root + "/scripts");
    fs::copy_file(WV_SOURCE_DIR "/scripts/check-layers", root + "/scripts/check-layers");
    fs::copy_file(WV_SOURCE_DIR "/scripts/layers.conf", root + "/scripts/layers.conf");
    // Opened for appending, since a plain ofstream would empty the copied rules. The added line
    // makes events/publisher.h an interface, which the passing case in src/streams relies on.
    std::ofstream(root + "/scripts/layers.conf", std::ios::app) << "interface events/publisher.h\n";
    write(root + "/scripts/layers.known", c.known);
    write(root + "/" + c.file, c.text);
    ChildExit e = checkLayers(root);
    if (c.passes) {
      EXPECT_EQ(e.code, 0) << e.out << e.errTail;
    } else {
      // Exactly 1, so a run that breaks in another way, such as bash giving 127 for a script it
      // cannot find, is not taken for a broken layer.
      EXPECT_EQ(e.code, 1) << e.out << e.errTail;
      EXPECT_NE(e.out.find(c.file), std::string::npos) << e.out;
    }
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace wv
