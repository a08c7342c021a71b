// A real App on a temporary data folder for the operations tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/app.h"

namespace wv {

class OpsApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wv-ops-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    cfg.DataDir = dir + "/data";
    cfg.MediaDir = dir + "/media";
    open();
  }
  void TearDown() override {
    app.reset();
    std::filesystem::remove_all(dir);
  }
  void open() {
    app.reset();
    auto made = App::New(cfg);
    ASSERT_TRUE(made) << made.error().message();
    app = std::move(*made);
  }

  std::string dir;
  Config cfg;
  std::unique_ptr<App> app;
};

}  // namespace wv
