// The application object's shared operations: encoder slots, the media path, the codec-learning
// schedule, JPEG headers, free space and random ids.
#include <turbojpeg.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/files.h"
#include "base/random.h"
#include "app_fixture.h"
#include "core/util.h"
#include "json_value.h"
#include "settings_edit.h"
#include "streams/streams.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// Tests single operations of a real App, and a few helper functions that need none. Tests that
// depend on stored settings write them, close the App and open a new one on the same
// configuration. The codec-learning test swaps in a counting stream manager and a fake wait, so
// its schedule runs without real delays.
class AppTest : public AppFixture {
 protected:
  std::unique_ptr<App> reopen() {
    // The old App is closed before a new one opens on the same configuration. The fixture's app is
    // null from here on, so tests use the returned one.
    app.reset();
    auto made = App::New(cfg);
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : nullptr;
  }
  // A fresh App whose stored settings have this many encoder slots.
  std::unique_ptr<App> withSlots(int n) {
    {
      // The inner block destroys this App before the second reopen, which can only close the
      // fixture's own.
      auto first = reopen();
      EXPECT_TRUE(editSettings(*first, Json::object({{"performance", Json::object({{"maxFFmpeg", n}})}}).dump()));
    }
    return reopen();
  }
};

// Takes permits until a wait of 1 ms runs out. Holding them keeps a slot from being counted twice;
// they are all given back on return.
int freeSlots(App& app) {
  std::vector<Semaphore::Permit> held;
  while (auto p = app.slot(withTimeout(Ctx(), 1ms))) held.push_back(std::move(*p));
  return static_cast<int>(held.size());
}

TEST_F(AppTest, EncoderSlots) {
  // Zero and negative settings both fall back to two slots.
  EXPECT_EQ(freeSlots(*withSlots(0)), 2);
  EXPECT_EQ(freeSlots(*withSlots(-4)), 2);

  auto app = withSlots(3);
  std::vector<Semaphore::Permit> running;
  for (int i = 0; i < 3; ++i) running.push_back(std::move(*app->slot(Ctx())));

  // A fourth job waits until one of the three is done.
  std::atomic<bool> started{false};
  std::jthread fourth([&] {
    auto p = app->slot(Ctx());
    started = p.has_value();
  });
  // A job whose context ends while it waits gets the context's error.
  Ctx gone = withCancel(Ctx());
  std::jthread cancelled([&] {
    auto p = app->slot(gone);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "context canceled");
  });
  // The cancelled job must return while all three permits are still held, so its wait was ended by
  // the context and not by a free slot. Dropping one permit afterwards lets the fourth job in.
  gone.cancel();
  cancelled.join();
  EXPECT_FALSE(started);
  running.pop_back();
  fourth.join();
  EXPECT_TRUE(started);
}

TEST_F(AppTest, MediaPathFollowsTheSettings) {
  EXPECT_EQ(app->mediaPath(), cfg.MediaDir);
  EXPECT_EQ(app->mediaPath({"recordings", "front", "2026-12-14"}), cfg.MediaDir + "/recordings/front/2026-12-14");
  // The trailing slash must not be doubled in the joined path, and the change applies without a
  // restart.
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"path":"/mnt/footage/"}})"));
  EXPECT_EQ(app->mediaPath({"events"}), "/mnt/footage/events");
}

// Waits grow by 30 seconds up to 600: the 19th is 19 × 30 = 570, the 20th 600, and later ones stay
// there. One pass follows each wait and none comes before the first, so 22 waits give 22 passes.
TEST_F(AppTest, CodecLearningSchedule) {
  struct CountingStreams : StreamManager {
    std::map<std::string, StreamStat> StreamStats() override {
      ++passes;
      return {};
    }
    int passes = 0;
  };
  auto* streams = new CountingStreams;
  app->streams.reset(streams);

  Ctx ctx = withCancel(Ctx());
  std::vector<int> waits;
  app->codecLearning(ctx, [&](const Ctx&, Duration d) {
    waits.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    if (waits.size() == 22) ctx.cancel();  // the wait is cut short: one last pass follows
    return waits.size() < 22;
  });
  ASSERT_EQ(waits.size(), 22u);
  EXPECT_EQ(waits[0], 30);
  EXPECT_EQ(waits[1], 60);
  EXPECT_EQ(waits[18], 570);
  EXPECT_EQ(waits[19], 600);
  EXPECT_EQ(waits[21], 600);
  EXPECT_EQ(streams->passes, 22);
}

TEST(Util, JpegConfig) {
  struct Case {
    int width, height, format, subsamp;
    // 17 by 9 is no multiple of JPEG's 8-pixel blocks, so a size rounded up to whole blocks would
    // be noticed.
    ColorModel model;
  } cases[] = {{64, 48, TJPF_RGB, TJSAMP_420, ColorModel::yCbCr}, {17, 9, TJPF_GRAY, TJSAMP_GRAY, ColorModel::gray}};
  for (const auto& c : cases) {
    std::vector<unsigned char> pixels(static_cast<size_t>(c.width * c.height * tjPixelSize[c.format]), 128);
    tjhandle tj = tjInitCompress();
    // A null buffer makes TurboJPEG allocate one, which tjFree must release, after jpegConfig has
    // read it.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, pixels.data(), c.width, 0, c.height, c.format, &jpeg, &size, c.subsamp, 80, 0), 0);
    auto got = jpegConfig(std::string_view(reinterpret_cast<char*>(jpeg), size));
    tjFree(jpeg);
    tjDestroy(tj);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    EXPECT_EQ(got->model, c.model);
  }
  EXPECT_EQ(jpegConfig("GIF89a....").error().message(), "not a jpeg picture");
  EXPECT_FALSE(jpegConfig(""));
}

TEST(Util, DiskFreeAndRandomIDs) {
  DiskSpace root = diskFree("/");
  EXPECT_GT(root.total, 0u);
  EXPECT_LE(root.free, root.total);
  // A path that doesn't exist gives zeros, not an error.
  DiskSpace missing = diskFree("/no/such/folder");
  EXPECT_EQ(missing.free, 0u);
  EXPECT_EQ(missing.total, 0u);

  // The argument counts bytes, each written as two lowercase hex digits: 4 gives 8 characters.
  EXPECT_EQ(randID(4).size(), 8u);
  EXPECT_EQ(randID(24).size(), 48u);
  EXPECT_EQ(randID(16).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(randID(16), randID(16));
}

}  // namespace
}  // namespace wv
