// What the event video and event picture tests share: an application whose ffmpeg is Debian's behind
// a wrapper that records each run's arguments, a camera "yard", recorded segments made at test time
// (one solid colour each, so a frame tells which segment it came from) and listed in the recordings
// table, and ffprobe's view of a result.
#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/clock.h"
#include "base/process.h"
#include "core/camera.h"
#include "events/events.h"
#include "ffprobe.h"
#include "media/eventmedia.h"
#include "store/db.h"
#include "testkit.h"

namespace wv::footage {

using Args = std::vector<std::string>;

// A solid-colour H.264 MP4 of secs seconds (10 frames a second, a key frame each second).
inline void makeSegment(const std::string& path, const std::string& color, int secs, const std::string& size = "320x180") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ChildSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
               "color=c=" + color + ":s=" + size + ":r=10:d=" + std::to_string(secs), "-c:v", "libx264", "-preset",
               "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-y", path};
  auto r = runChild(Ctx(), spec);
  ASSERT_TRUE(r && r->ok()) << path << ": " << (r ? r->errTail : r.error().message());
}

// The colour of the middle of the frame at t seconds, as RGB.
inline std::array<int, 3> colorAt(const std::string& path, double t) {
  ChildSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", std::to_string(t), "-i", path, "-frames:v",
               "1", "-vf", "scale=3:3", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"};
  spec.captureOutput = true;
  auto r = runChild(Ctx(), spec);
  if (!r || r->out.size() < 27) return {-1, -1, -1};
  const auto* p = reinterpret_cast<const unsigned char*>(r->out.data()) + 12;  // the middle pixel
  return {p[0], p[1], p[2]};
}

// "red", "green", "blue", "white" or "?" for a colour read back from a video.
inline std::string nameOf(std::array<int, 3> c) {
  auto hi = [](int v) { return v > 170; };
  auto lo = [](int v) { return v < 90; };
  if (hi(c[0]) && lo(c[1]) && lo(c[2])) return "red";
  if (lo(c[0]) && c[1] > 90 && lo(c[2])) return "green";
  if (lo(c[0]) && lo(c[1]) && hi(c[2])) return "blue";
  if (hi(c[0]) && hi(c[1]) && hi(c[2])) return "white";
  return "?";
}

inline double probeSeconds(const std::string& path) {
  std::string s = probeVideo(path, "format=duration");
  return s.empty() ? -1 : std::stod(s);
}

// Runs of the wrapper: each run's arguments, a run per block ended by "--".
const char* const kWrapper = R"(cat "$0.args" >> "$0.log"; echo -- >> "$0.log"
[ -f "$0.slow" ] && sleep 30
while [ -f "$0.hold" ]; do sleep 0.05; done
[ -f "$0.fail" ] && { echo "first" >&2; echo "Invalid data found when processing input" >&2; exit 1; }
exec ffmpeg "$@"
)";

class FootageApp : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ffmpeg = dir + "/ffmpeg";
    writeArgsScript(ffmpeg, kWrapper);
    cfg.FFmpeg = ffmpeg;
    open();
    Camera cam;
    cam.ID = "yard";
    cam.Name = "Yard";
    cam.MainURL = "rtsp://127.0.0.1:1/main";
    cam.Record.PreSec = 5;
    cam.Record.PostSec = 10;
    cam.Detect.Source = "off";
    ASSERT_TRUE(app->SaveCamera(cam));
    segs = dir + "/segs";
  }

  // The wrapper's runs so far, which are then forgotten.
  std::vector<Args> runs() {
    std::vector<Args> all(1);
    std::istringstream in(readFile(ffmpeg + ".log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--")
        all.emplace_back();
      else
        all.back().push_back(line);
    }
    all.pop_back();
    std::filesystem::remove(ffmpeg + ".log");
    return all;
  }
  void failFFmpeg(bool on) {
    if (on)
      writeText(ffmpeg + ".fail", "1");
    else
      std::filesystem::remove(ffmpeg + ".fail");
  }
  void slowFFmpeg(bool on) {
    if (on)
      writeText(ffmpeg + ".slow", "1");
    else
      std::filesystem::remove(ffmpeg + ".slow");
  }
  static void writeText(const std::string& path, const std::string& s) {
    std::ofstream f(path);
    f << s;
  }

  // A recorded segment of the stream from startMs, secs long, in one colour; gives its path.
  std::string addSegment(const std::string& stream, int64_t startMs, int secs, const std::string& color) {
    const std::string path = segs + "/" + stream + "-" + std::to_string(startMs) + ".mp4";
    makeSegment(path, color, secs);
    EXPECT_TRUE(app->db().exec(
        "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES('yard',?,?,?,?,1,0)", stream,
        startMs, startMs + int64_t{secs} * 1000, path));
    return path;
  }
  // A listed segment whose file holds nothing usable.
  void addRow(const std::string& stream, int64_t startMs, int64_t endMs, const std::string& path) {
    EXPECT_TRUE(app->db().exec(
        "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES('yard',?,?,?,?,1,0)", stream,
        startMs, endMs, path));
  }

  Event addEvent(int64_t start, int64_t end) {
    Event ev;
    ev.Camera = "yard";
    ev.Kind = "motion";
    ev.Label = "motion";
    ev.Start = start;
    ev.End = end;
    auto id = app->events->insert(ev);
    EXPECT_TRUE(id);
    ev.ID = id.value_or(0);
    if (end > 0) {
      EXPECT_TRUE(app->db().exec("UPDATE events SET end=? WHERE id=?", end, ev.ID));
    }
    return ev;
  }

  std::string ffmpeg, segs;
};

}  // namespace wv::footage
