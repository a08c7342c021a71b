// The both-plans choice as the application offers it, from the plans its plan manager finds connected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ai/ai.h"
#include "ai/aiplan.h"
#include "app/wire_rest.h"
#include "app_fixture.h"

namespace wv::twoaiwiring {

// Sets a variable of this process for one test, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class BothPlansOption : public AppFixture {};

TEST_F(BothPlansOption, OfferedOnlyWhileBothPlansAreConnected) {
  // Both agents "installed": any executable file serves, nothing is run here.
  ScopedEnv claude("WV_CLAUDE", WV_FAKE_AGENT);
  ScopedEnv codex("WV_CODEX", WV_FAKE_AGENT);
  ASSERT_TRUE(app->plans);
  EXPECT_FALSE(bothPlansOption(*app));

  ASSERT_TRUE(app->plans->SaveClaudeToken("sk-ant-oat01-AbCdEfGhIjKlMnOpQrStUvWxYz_0123456789-xyz"));
  EXPECT_FALSE(bothPlansOption(*app));  // one plan is not two

  ASSERT_TRUE(app->plans->SaveCodexAuth(R"({"tokens":{"access_token":"x"}})"));
  auto choice = bothPlansOption(*app);
  ASSERT_TRUE(choice);
  EXPECT_EQ(*choice, *bothPlansChoice(2));
  EXPECT_EQ(choice->ID, "plan-both");

  // Without a plan manager there is nothing to offer.
  app->plans.reset();
  EXPECT_FALSE(bothPlansOption(*app));
}

}  // namespace wv::twoaiwiring
