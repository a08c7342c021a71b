// Compatible streams on the real binary: it records an H.265 camera from the stand-in engine, and
// GET /api/recordings/{id}?compat=1 re-encodes a segment to H.264 fragmented MP4 as the client reads it.
// The server's ffmpeg is the stand-in for a machine with a graphics chip (tests/fakes/fake_hwenc), whose
// "chip" fails before writing anything; what it runs is a wrapper around Debian's ffmpeg that paces
// compatible-stream encodes to real time, and on the test's word reads the segment over and over, so a
// stream is still being made while its first fragments play however busy the machine is.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "ffprobe.h"
#include "mp4_fragment.h"
#include "settings_edit.h"
#include "sse_client.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace wv::e2e {
namespace {

// Reads the input of compatible-stream encodes at its own frame rate; everything else runs as it is.
// While MODE (a file) says "loop", the input is read again and again, so such an encode never ends by
// itself: what ends it is the server.
std::string pacer(const std::string& modeFile) {
  return R"SH(#!/bin/sh
case " $* " in *" frag_keyframe+empty_moov+default_base_moof "*) ;; *) exec /usr/bin/ffmpeg "$@";; esac
loop=
[ "$(cat ')SH" + modeFile + R"SH(' 2>/dev/null)" = loop ] && loop="-stream_loop -1"
n=$#
for a; do
  [ "$a" = -i ] && set -- "$@" -re $loop
  set -- "$@" "$a"
done
shift $n
exec /usr/bin/ffmpeg "$@"
)SH";
}

class Compat : public ::testing::Test {
 protected:
  Compat() : server_(env()) {}
  ~Compat() override {
    if (server_.pid() != 0) server_.stop();
  }

  Env env() {
    Env e = engineEnv();
    const std::string script = dir_ / "pacer";
    std::ofstream(script) << pacer(dir_ / "pacer.mode");
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    std::ofstream(dir_ / "hwenc.mode") << "fail\n";
    for (auto& [k, v] : e)
      if (k == "WV_FFMPEG") v = WV_SOURCE_DIR "/tests/fakes/fake_hwenc/ffmpeg";
    e.emplace_back("WV_FAKE_HWENC_FFMPEG", script);
    e.emplace_back("WV_FAKE_HWENC_MODE", dir_ / "hwenc.mode");
    e.emplace_back("WV_FAKE_HWENC_LOG", dir_ / "hwenc.log");
    return e;
  }

  // Records the camera until a whole segment of at least 4 s is listed (one after the first, which ends
  // early at a whole multiple of the segment time; on a busy machine the stand-in's stream may run
  // slower than real time, and a segment holds less); notes its id and length in seconds.
  void recordOneSegment(const std::string& settings) {
    {
      auto app = openDataFolder(server_, 8);
      ASSERT_TRUE(app);
      ASSERT_TRUE(editSettings(*app, settings));
      Camera c = continuousCamera("hevc", "rtsp://fake.invalid/hevc?size=640x360&fps=25&gop=25&codec=h265&audio=aac");
      c.Detect.Source = "off";
      ASSERT_TRUE(app->SaveCamera(c));
      token_ = ownerToken(*app);
      ASSERT_FALSE(token_.empty());
    }
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";
    auto db = OpenDB(server_.dataDir());
    ASSERT_TRUE(db) << db.error().message();
    std::optional<std::tuple<int64_t, int64_t, int64_t>> row;
    ASSERT_TRUE(eventually(
        [&] {
          auto r = (*db)->query<int64_t, int64_t, int64_t>(
              "SELECT id,start,end FROM recordings WHERE camera='hevc' ORDER BY start LIMIT -1 OFFSET 1");
          if (r)
            for (const auto& seg : *r)
              if (std::get<2>(seg) - std::get<1>(seg) >= 4000) row = seg;
          return row.has_value();
        },
        180s))
        << "no whole segment of 4 s was recorded";
    segID_ = std::get<0>(*row);
    segSec_ = static_cast<double>(std::get<2>(*row) - std::get<1>(*row)) / 1000;
  }

  std::string compatTarget(const std::string& extra = "") const {
    return "/api/recordings/" + std::to_string(segID_) + "?compat=1" + extra;
  }

  // The server's compatible-stream encoders still running: Debian's ffmpeg itself (not the scripts in
  // front of it) writing fragmented MP4 to its standard output (not a recorder).
  std::set<pid_t> encoders() const {
    std::set<pid_t> out;
    for (pid_t p : descendants(server_.pid())) {
      const std::string cmd = readFile("/proc/" + std::to_string(p) + "/cmdline");
      if (cmd.starts_with("/usr/bin/ffmpeg\0"s) && cmd.ends_with("frag_keyframe+empty_moov+default_base_moof\0-f\0mp4\0pipe:1\0"s))
        out.insert(p);
    }
    return out;
  }

  // The video encoders the compatible streams asked for, in order.
  std::vector<std::string> encoderLog() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(dir_ / "hwenc.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.find("\tfrag_keyframe") == std::string::npos) continue;
      auto at = line.find("\t-c:v\t");
      if (at != std::string::npos) out.push_back(line.substr(at + 6, line.find('\t', at + 6) - at - 6));
    }
    return out;
  }

  TempDir dir_;
  Server server_;
  std::string token_;
  int64_t segID_ = 0;
  double segSec_ = 0;
};

TEST_F(Compat, TheStreamIsReadAsItArrivesAndPlaysFromItsFirstFragments) {
  ASSERT_NO_FATAL_FAILURE(recordOneSegment(R"({"performance":{"gifPreSec":-1,"hwaccel":"nvidia"}})"));
  // An encode that never ends by itself: its first fragment comes while it is still at work.
  std::ofstream(dir_ / "pacer.mode") << "loop\n";
  {
    StreamClient c(server_.port(), compatTarget(), token_);
    ASSERT_TRUE(c.bodyUntil([](const std::string& b) { return firstFragment(b) > 0; }, 120s)) << c.head();
    EXPECT_EQ(c.status(), 200) << c.head();
    const std::string head = lowerASCII(c.head());
    for (const char* field : {"content-type: video/mp4\r\n", "cache-control: no-store\r\n",
                              "transfer-encoding: chunked\r\n"})
      EXPECT_NE(head.find(field), std::string::npos) << field << " in " << c.head();
    EXPECT_EQ(encoders().size(), 1u);
    const std::string first = dir_ / "first.mp4";
    std::ofstream(first, std::ios::binary) << c.body().substr(0, firstFragment(c.body()));
    const std::string frames = ffprobe(
        first, {"-count_frames", "-select_streams", "v", "-show_entries", "stream=codec_name,width,nb_read_frames"});
    int decoded = 0;
    ASSERT_EQ(std::sscanf(frames.c_str(), "h264,640,%d", &decoded), 1) << frames;
    // A fragment of up to 40 frames, ended at a key frame (sooner where the looped segment starts again).
    EXPECT_GT(decoded, 0);
    EXPECT_LE(decoded, 40);
    // The hardware encoder failed before writing; software made the stream.
    EXPECT_EQ(encoderLog(), (std::vector<std::string>{"h264_nvenc", "libx264"}));
  }

  // Read once, the segment makes a whole stream of its length...
  std::ofstream(dir_ / "pacer.mode") << "once\n";
  StreamClient c(server_.port(), compatTarget(), token_);
  ASSERT_TRUE(c.ends(120s) && c.finished()) << c.body().size();
  const std::string whole = dir_ / "whole.mp4";
  std::ofstream(whole, std::ios::binary) << c.body();
  EXPECT_EQ(ffprobe(whole, {"-show_entries", "stream=codec_name"}), "h264\naac\n");
  EXPECT_NEAR(std::atof(ffprobe(whole, {"-show_entries", "format=duration"}).c_str()), segSec_, 1.5);

  // ...and from a seek offset that much shorter.
  StreamClient later(server_.port(), compatTarget("&ss=3"), token_);
  ASSERT_TRUE(later.ends(120s) && later.finished());
  const std::string tail = dir_ / "tail.mp4";
  std::ofstream(tail, std::ios::binary) << later.body();
  EXPECT_NEAR(std::atof(ffprobe(tail, {"-show_entries", "format=duration"}).c_str()), segSec_ - 3, 1.5);
}

TEST_F(Compat, AClientThatGoesAwayFreesItsSlotForTheNextJob) {
  ASSERT_NO_FATAL_FAILURE(recordOneSegment(R"({"performance":{"gifPreSec":-1,"maxFFmpeg":1}})"));
  // Encodes that never end by themselves: only their clients' going can.
  std::ofstream(dir_ / "pacer.mode") << "loop\n";
  StreamClient a(server_.port(), compatTarget(), token_);
  ASSERT_TRUE(a.bodyUntil([](const std::string& b) { return firstFragment(b) > 0; }, 120s)) << a.head();
  const std::set<pid_t> first = encoders();
  ASSERT_EQ(first.size(), 1u);
  // The next stream waits for the one slot...
  StreamClient b(server_.port(), compatTarget(), token_);
  EXPECT_FALSE(b.bodyUntil([](const std::string&) { return true; }, 500ms));
  // ...which the first gives up when its client leaves: its encoder is stopped, and the next one starts.
  a.close();
  EXPECT_TRUE(eventually([&] { return !encoders().contains(*first.begin()); }, 60s))
      << "the first encoder is still running";
  ASSERT_TRUE(b.bodyUntil([](const std::string& body) { return firstFragment(body) > 0; }, 120s)) << b.head();
  EXPECT_EQ(b.status(), 200);
  b.close();
  EXPECT_TRUE(eventually([&] { return encoders().empty(); }, 60s)) << "an encoder outlived its client";
}

}  // namespace
}  // namespace wv::e2e
