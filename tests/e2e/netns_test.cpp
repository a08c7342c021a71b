// `make test` runs the tests inside a private network namespace with only loopback (scripts/in-netns).
// A developer who is not root must get one too, and must be told plainly when the kernel gives none.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.h"

namespace wv {
namespace {

TEST(NetNamespace, ANonRootUserGetsLoopbackOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user for the check";
  // The nobody user, through setpriv, runs the script as `make test` does and lists the interfaces it sees.
  ChildSpec spec;
  spec.program = "setpriv";
  spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
               "id -u && exec \"$0\" sh -c \"ip -o link show | cut -d: -f2 | tr -d ' '\"",
               WV_SOURCE_DIR "/scripts/in-netns"};
  spec.captureOutput = true;
  auto r = runChild(Ctx(), spec);
  ASSERT_TRUE(r) << r.error().message();
  if (r->errTail.find("setresuid failed") != std::string::npos)
    GTEST_SKIP() << "cannot switch to another user here (the tests already run in a user namespace)";
  if (r->errTail.find("cannot make a private network namespace") != std::string::npos)
    GTEST_SKIP() << "the kernel allows no user namespace here: " << r->errTail;
  ASSERT_EQ(r->code, 0) << r->errTail;
  EXPECT_EQ(r->out, "65534\nlo\n");
}

}  // namespace
}  // namespace wv
