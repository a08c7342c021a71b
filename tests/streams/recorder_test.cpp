// The recorder manager against a shell script standing in for ffmpeg: it records its arguments and
// environment, writes files into the working folder, prints segment-list lines, fails with ffmpeg's
// texts, ignores the interrupt or hangs. Waits between runs, the clock and the indexing are seams, so
// nothing here waits real minutes.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "core/camera.h"
#include "fake_time.h"
#include "settings_edit.h"
#include "streams/recorder.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

bool exists(const std::string& path) { return std::filesystem::exists(path); }

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

Camera recCamera(std::string id, std::string sub = {}) {
  Camera c;
  c.ID = std::move(id);
  c.Enabled = true;
  c.MainURL = "rtsp://10.0.0.2/main";
  c.SubURL = std::move(sub);
  applyCameraDefaults(c);
  return c;
}

class Recorders : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    cfg.FFmpeg = dir + "/ffmpeg";
    open();
    mgr = std::make_unique<RecorderManager>(*app);
    mgr->time = &clock;
    mgr->sleep = [this](const Ctx& ctx, Duration d) {
      std::size_t n;
      {
        std::lock_guard lock(mu);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        n = waits.size();
      }
      if (n >= blockFrom) ctx.wait();
      return !ctx.done();
    };
    // Indexing moves the file away; here it is only noted and removed.
    mgr->index = [this](std::string_view, std::string_view stream, const std::string& path, double dur) {
      {
        std::lock_guard lock(mu);
        indexed.push_back(fmt::format("{} {} {}", stream, std::filesystem::path(path).filename().string(), dur));
      }
      std::filesystem::remove(path);
      return true;
    };
    mgr->note = [this](std::string_view cam, std::string_view kind, std::string_view detail) {
      std::lock_guard lock(mu);
      notes.push_back(fmt::format("{} {} {}", cam, kind, detail));
    };
  }
  void TearDown() override {
    mgr.reset();
    AppFixture::TearDown();
  }

  // The stand-in ffmpeg. Before `body` runs, $d is the test folder, $live the working folder, $k the
  // camera and stream ("front.main"), $s the stream and $n the run of that recorder (1, 2, ...); the
  // arguments and $TZ are kept per run ("args.front.main.1").
  void writeFFmpeg(const std::string& body) {
    std::string path = cfg.FFmpeg;
    {
      std::ofstream f(path + ".tmp");
      f << "#!/bin/sh\nd='" << dir << "'\n"
        << R"sh(for a; do last=$a; done
live=$(dirname "$last"); s=$(basename "$last"); s=${s%%-*}; k=$(basename "$(dirname "$live")").$s
n=$(cat "$d/runs.$k" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$d/runs.$k"
printf '%s\n' "$@" > "$d/args.$k.$n"; echo "$TZ" > "$d/tz.$k.$n"
)sh" << body;
    }
    ::chmod((path + ".tmp").c_str(), 0755);
    std::filesystem::rename(path + ".tmp", path);
  }
  std::string file(const std::string& name) const { return dir + "/" + name; }
  int runs(const std::string& key) const {
    std::string t = readFile(file("runs." + key));
    return t.empty() ? 0 : std::stoi(t);
  }
  std::string live(const std::string& cam) const { return app->mediaPath({"recordings"}) + "/" + cam + "/_live"; }

  Camera saved(Camera c) {
    EXPECT_TRUE(app->SaveCamera(c));
    return *app->Camera(c.ID);
  }
  std::size_t waitCount() {
    std::lock_guard lock(mu);
    return waits.size();
  }
  recorder status(const std::string& key) {
    auto all = mgr->Status();
    return all.count(key) ? all.at(key) : recorder{};
  }
  std::vector<std::string> indexedNow() {
    std::lock_guard lock(mu);
    return indexed;
  }

  std::unique_ptr<RecorderManager> mgr;
  FakeTime clock{1'700'000'000'000};
  std::mutex mu;
  std::vector<int64_t> waits;  // seconds
  std::size_t blockFrom = 1;   // the wait from which the recorder waits for its cancellation
  std::vector<std::string> indexed;
  std::vector<std::string> notes;
};

// ---- Plan and command line ------------------------------------------------------------------------

TEST_F(Recorders, PlanPicksTheStreams) {
  struct Case {
    const char* name;
    std::function<void(Camera&)> set;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"continuous main, events on sub without a sub link: one main recorder",
       [](Camera& c) { c.Record.EventStream = "sub"; }, {"c/main"}},
      {"continuous main, events on sub with a sub link", [](Camera& c) {
         c.SubURL = "rtsp://10.0.0.2/sub";
         c.Record.EventStream = "sub";
       }, {"c/main", "c/sub"}},
      {"events on sub with a sub link: only the sub recorder", [](Camera& c) {
         c.SubURL = "rtsp://10.0.0.2/sub";
         c.Record.Mode = "events";
         c.Record.EventStream = "sub";
       }, {"c/sub"}},
      {"a stream name that is neither is the main stream", [](Camera& c) { c.Record.Stream = "../x"; }, {"c/main"}},
      {"recording off", [](Camera& c) { c.Record.Mode = "off"; }, {}},
      {"an unknown mode", [](Camera& c) { c.Record.Mode = "sometimes"; }, {}},
      {"disabled", [](Camera& c) { c.Enabled = false; }, {}},
      {"no main link", [](Camera& c) { c.MainURL.clear(); }, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Camera c = recCamera("c");
    tc.set(c);
    std::vector<std::string> keys;
    for (const auto& [key, p] : mgr->plan({c})) {
      keys.push_back(key);
      EXPECT_EQ(key, p.cam.ID + "/" + p.stream);
    }
    EXPECT_EQ(keys, tc.keys);
  }

  // Anything the command line is made from changes the signature; other fields do not.
  Camera base = recCamera("c");
  auto sigOf = [&](const Camera& c) { return mgr->plan({c}).at("c/main").sig; };
  const std::string sig = sigOf(base);
  Camera renamed = base;
  renamed.Name = "Front door";
  EXPECT_EQ(sigOf(renamed), sig);
  for (auto change : std::vector<std::function<void(Camera&)>>{
           [](Camera& c) { c.Record.Audio = "off"; }, [](Camera& c) { c.Record.Transcode.Height = 480; },
           [](Camera& c) { c.MainURL += "2"; }, [](Camera& c) { c.SubURL = "rtsp://10.0.0.2/sub"; }}) {
    Camera c = base;
    change(c);
    EXPECT_NE(sigOf(c), sig);
  }
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"segmentSec":30}})"));
  EXPECT_NE(sigOf(base), sig);
}

TEST_F(Recorders, CommandLine) {
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"segmentSec":0},"performance":{"hwaccel":"none"}})"));

  Camera c = recCamera("front", "rtsp://10.0.0.2/sub");
  c.Record.Stream = "sub";
  c.Record.Transcode.Enabled = true;
  c.Record.Transcode.Codec = "h265";
  recorder r;
  r.stream = "sub";
  const std::vector<std::string> want = {
      "-hide_banner", "-loglevel", "error", "-nostdin", "-avoid_negative_ts", "make_zero", "-fflags",
      "+genpts+discardcorrupt", "-rtsp_transport", "tcp", "-timeout", "10000000", "-use_wallclock_as_timestamps",
      "1", "-i", "rtsp://127.0.0.1:8654/front_sub?video&audio", "-map", "0:v:0", "-map", "0:a:0?", "-vf",
      "scale=-2:720", "-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "1500k",
      "-maxrate", "2250k", "-bufsize", "3000k", "-g", "50", "-c:a", "copy", "-f", "segment", "-segment_time", "60",
      "-segment_atclocktime", "1", "-reset_timestamps", "1", "-strftime", "1", "-segment_format", "mp4",
      "-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof", "-segment_list",
      "pipe:1", "-segment_list_type", "csv", "-segment_list_flags", "live",
      cfg.MediaDir + "/recordings/front/_live/sub-%Y%m%d-%H%M%S.mp4"};
  EXPECT_EQ(mgr->args(c, r, "pipe:1"), want);
  // A segment length of 0 records minutes, and a recorder that gets no segment is restarted after
  // three of them and half a minute.
  EXPECT_EQ(mgr->stallAfter(0), 210s);
  EXPECT_EQ(mgr->stallAfter(10), 60s);

  auto audioArgs = [&](const std::string& audio, bool useAAC) {
    Camera a = recCamera("front");
    a.Record.Audio = audio;
    recorder ra;
    ra.stream = "main";
    ra.useAAC = useAAC;
    return joined(mgr->args(a, ra, "pipe:1"));
  };
  std::string off = audioArgs("off", false);
  EXPECT_NE(off.find("\n-i\nrtsp://127.0.0.1:8654/front?video\n-map\n0:v:0\n-c:v\ncopy\n-f\nsegment\n"),
            std::string::npos)
      << off;
  EXPECT_EQ(off.find("0:a:0?"), std::string::npos);
  EXPECT_EQ(off.find("-c:a"), std::string::npos);
  const std::string aac = "\n-map\n0:a:0?\n-c:v\ncopy\n-c:a\naac\n-b:a\n64k\n-f\n";
  EXPECT_NE(audioArgs("aac", false).find(aac), std::string::npos);
  EXPECT_NE(audioArgs("copy", true).find(aac), std::string::npos);
  EXPECT_NE(audioArgs("copy", false).find("\n-c:a\ncopy\n-f\n"), std::string::npos);
}

TEST(EncoderArgs, Table) {
  struct Case {
    std::string hw, codec;
    int height, bitrateK;
    double fps;
    std::vector<std::string> want;
  };
  const std::vector<std::string> rates = {"-b:v", "2000k", "-maxrate", "3000k", "-bufsize", "4000k"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {"-g", "50"}) {
    head.insert(head.end(), rates.begin(), rates.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"none", "h265", 0, 0, 0, {"-vf", "scale=-2:720", "-c:v", "libx265", "-preset", "ultrafast", "-tune",
                                 "zerolatency", "-b:v", "1500k", "-maxrate", "2250k", "-bufsize", "3000k", "-g", "50"}},
      {"none", "", 480, 2000, 12.5, with({"-vf", "scale=-2:480", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                          "zerolatency"}, {"-r", "12.5", "-g", "50"})},
      {"qsv", "h264", 480, 2000, 15, with({"-vf", "scale=-2:480", "-c:v", "h264_qsv", "-preset", "veryfast"},
                                          {"-r", "15", "-g", "50"})},
      {"qsv", "h265", 480, 2000, 0, with({"-vf", "scale=-2:480", "-c:v", "hevc_qsv", "-preset", "veryfast"})},
      {"vaapi", "h264", 480, 2000, 0, with({"-vaapi_device", "/dev/dri/renderD128", "-vf",
                                            "format=nv12,hwupload,scale_vaapi=w=-2:h=480", "-c:v", "h264_vaapi"})},
      {"vaapi", "h265", 480, 2000, 0, with({"-vaapi_device", "/dev/dri/renderD128", "-vf",
                                            "format=nv12,hwupload,scale_vaapi=w=-2:h=480", "-c:v", "hevc_vaapi"})},
      {"nvidia", "h264", 480, 2000, 0, with({"-vf", "scale=-2:480", "-c:v", "h264_nvenc", "-preset", "p2"})},
      {"nvidia", "h265", 480, 2000, 0, with({"-vf", "scale=-2:480", "-c:v", "hevc_nvenc", "-preset", "p2"})},
      {"videotoolbox", "h265", 480, 2000, 0, with({"-vf", "scale=-2:480", "-c:v", "hevc_videotoolbox"})},
      {"something", "h264", 480, 2000, 0, with({"-vf", "scale=-2:480", "-c:v", "libx264", "-preset", "ultrafast",
                                                "-tune", "zerolatency"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hw + " " + c.codec);
    EXPECT_EQ(encoderArgs(c.hw, c.codec, c.height, c.bitrateK, c.fps), c.want);
  }
  // "auto" is whatever this machine has.
  EXPECT_EQ(encoderArgs("auto", "h264", 480, 2000, 0), encoderArgs(detectHWAccel(), "h264", 480, 2000, 0));
}

TEST(LastLines, Table) {
  struct Case {
    std::string text;
    int n;
    std::string want;
  };
  const Case cases[] = {
      {"one\ntwo\nthree\nfour\nfive", 3, "three | four | five"},
      {"\n  one\ntwo\n\n", 3, "one | two"},  // blank space at both ends goes first
      {"one\n\ntwo", 3, "one |  | two"},
      {"only", 1, "only"},
      {"", 3, ""},
      {"a\nb", 0, ""},
      {"rtsp://admin:secret@10.0.0.2/x: Connection refused", 3, "rtsp://admin:xxxxx@10.0.0.2/x: Connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLines(c.text, c.n), c.want) << c.text;
}

TEST_F(Recorders, ParseListLine) {
  const std::string l = live("front") + "/";
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, double>> want;
  };
  const Case cases[] = {
      {"main-20250101-000000.mp4,0.000000,60.000000", {{l + "main-20250101-000000.mp4", 60}}},
      {"\"main-x.mp4\",1.5,4", {{l + "main-x.mp4", 2.5}}},
      {"/elsewhere/main-x.mp4,0,1", {{l + "main-x.mp4", 1}}},
      {"../../../etc/passwd,0,1", {{l + "passwd", 1}}},
      {"\"../../x.mp4\",0,1", {{l + "x.mp4", 1}}},
      {"main-x.mp4,abc,10", {{l + "main-x.mp4", 10}}},  // an unreadable number counts as 0
      {"main-x.mp4,2,zz", {{l + "main-x.mp4", -2}}},
      {"main-x.mp4,0,nan", {{l + "main-x.mp4", 0}}},
      {"main-x.mp4,0,60,extra", {{l + "main-x.mp4", 60}}},
      {"main-x.mp4,0", std::nullopt},
      {"", std::nullopt},
      {"..,0,1", std::nullopt},
      {"dir/,0,1", std::nullopt},
      {"\"\",0,1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = mgr->parseListLine("front", c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->first);
    EXPECT_EQ(got->durSec, c.want->second);
  }
}

// ---- Runs -----------------------------------------------------------------------------------------

TEST_F(Recorders, IndexesListedSegmentsAndWhatARunLeaves) {
  Camera c = saved(recCamera("front"));
  writeFFmpeg(R"sh(echo x > "$live/main-20250101-000000.mp4"; echo "main-20250101-000000.mp4,0.000000,60.000000"
echo '"/elsewhere/main-gone.mp4",60,120'
echo y > "$live/main-20250101-000100.mp4"
echo z > "$live/sub-20250101-000100.mp4"
echo "rtsp://127.0.0.1:8654/front: Connection refused" >&2
exit 1
)sh");
  mgr->Sync({c});
  ASSERT_TRUE(eventually([&] { return waitCount() == 1; }));

  // The listed file, then the one ffmpeg never listed; not the missing one, not another stream's.
  EXPECT_EQ(indexedNow(), (std::vector<std::string>{"main main-20250101-000000.mp4 60",
                                                    "main main-20250101-000100.mp4 0"}));
  EXPECT_TRUE(exists(live("front") + "/sub-20250101-000100.mp4"));
  EXPECT_EQ(readFile(file("tz.front.main.1")), "UTC0\n");
  recorder r = status("front/main");
  EXPECT_EQ(readFile(file("args.front.main.1")), joined(mgr->args(c, r, "pipe:1")));
  EXPECT_EQ(r.Status, "retrying");
  EXPECT_EQ(r.Error, "rtsp://127.0.0.1:8654/front: Connection refused");
  EXPECT_EQ(r.Restarts, 1);
  EXPECT_EQ(r.LastSegment, clock.wallMs());
  EXPECT_EQ(json::encode(r),
            fmt::format(R"({{"status":"retrying","error":"{}","started":{},"lastSegment":{},"restarts":1}})", r.Error,
                        clock.wallMs(), clock.wallMs()));
  std::lock_guard lock(mu);
  EXPECT_EQ(notes, (std::vector<std::string>{"front rec-fail rtsp://127.0.0.1:8654/front: Connection refused"}));
}

TEST_F(Recorders, MissingFFmpeg) {
  mgr->Sync({saved(recCamera("front"))});
  ASSERT_TRUE(eventually([&] { return waitCount() == 1; }));
  EXPECT_EQ(status("front/main").Error, "start " + cfg.FFmpeg + ": no such file or directory");
}

TEST_F(Recorders, SwitchesToAACWhenTheContainerRefusesTheAudio) {
  writeFFmpeg(R"sh(if [ $n = 1 ]; then
  echo "[mp4 @ 0x1] Could not find tag for codec pcm_alaw in stream #1, codec not currently supported in container" >&2
  exit 1
fi
exec sleep 600
)sh");
  mgr->Sync({saved(recCamera("front"))});
  ASSERT_TRUE(eventually([&] { return runs("front.main") == 2 && exists(file("tz.front.main.2")); }));
  std::string first = readFile(file("args.front.main.1")), second = readFile(file("args.front.main.2"));
  EXPECT_NE(first.find("\n-c:a\ncopy\n"), std::string::npos);
  EXPECT_NE(second.find("\n-c:a\naac\n-b:a\n64k\n"), std::string::npos);
  // At once, and not counted as a failure.
  EXPECT_EQ(waitCount(), 0u);
  recorder r = status("front/main");
  EXPECT_EQ(r.Restarts, 0);
  EXPECT_EQ(r.Status, "recording");
  EXPECT_EQ(r.Error, "");
}

TEST_F(Recorders, WaitsGrowAndStartOverAfterALongRun) {
  // Quick failures, except the eighth run, which lasts until the test lets it fail.
  writeFFmpeg(R"sh(echo "failure $n" >&2
if [ $n = 8 ]; then while [ ! -e "$d/go" ]; do sleep 0.01; done; fi
exit 1
)sh");
  blockFrom = 10;
  mgr->Sync({saved(recCamera("front"))});
  ASSERT_TRUE(eventually([&] { return runs("front.main") == 8; }));
  clock.advance(121'000);  // the eighth run lasts over two minutes
  std::ofstream(file("go")).close();
  ASSERT_TRUE(eventually([&] { return waitCount() == 10; }));

  std::lock_guard lock(mu);
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 16, 32, 64, 64, 2, 4, 8}));
  // A footage note at the first failure, then not again within the minute: the next is after the
  // long run.
  EXPECT_EQ(notes, (std::vector<std::string>{"front rec-fail failure 1", "front rec-fail failure 8"}));
  auto all = mgr->Status();
  EXPECT_EQ(all.at("front/main").Restarts, 10);
  EXPECT_EQ(all.at("front/main").Error, "failure 10");
}

TEST_F(Recorders, KillsAnFFmpegThatWritesNothing) {
  LogCapture logs;
  mgr->stallAfter = [](int) { return 200ms; };
  writeFFmpeg("exec sleep 600\n");
  mgr->Sync({saved(recCamera("front"))});
  ASSERT_TRUE(eventually([&] { return waitCount() == 1; }));
  EXPECT_TRUE(logs.has("recorder front/main: no new footage for 200ms, restarting"));
  recorder r = status("front/main");
  EXPECT_EQ(r.Error, "signal: killed");
  EXPECT_EQ(r.Restarts, 1);
}

TEST_F(Recorders, StopLetsFFmpegCloseItsSegment) {
  LogCapture logs;
  // Like ffmpeg, the script lists its last segment when interrupted.
  writeFFmpeg(R"sh(trap 'echo x > "$live/main-last.mp4"; echo "main-last.mp4,0,12.5"; exit 255' INT
echo up > "$d/up"
sleep 600 & wait
)sh");
  Camera c = saved(recCamera("front"));
  mgr->Sync({c});
  ASSERT_TRUE(eventually([&] { return exists(file("up")); }));
  mgr->stopAll(10s);
  EXPECT_EQ(indexedNow(), (std::vector<std::string>{"main main-last.mp4 12.5"}));
  EXPECT_TRUE(mgr->Status().empty());
  EXPECT_FALSE(logs.has("recorder front/main: did not stop, killing it"));
  EXPECT_EQ(waitCount(), 0u);
  // The server is going down: a late Sync starts nothing.
  mgr->Sync({c});
  EXPECT_TRUE(mgr->Status().empty());
}

TEST_F(Recorders, StopKillsAnFFmpegThatIgnoresTheInterrupt) {
  LogCapture logs;
  writeFFmpeg(R"sh(trap '' INT
echo $$ > "$d/pid.$n"
exec sleep 600
)sh");
  Camera c = saved(recCamera("front"));
  mgr->killAfter = 300ms;
  mgr->Sync({c});
  ASSERT_TRUE(eventually([&] { return !readFile(file("pid.1")).empty(); }));
  mgr->stopAll(5s);
  EXPECT_TRUE(logs.has("recorder front/main: did not stop, killing it"));
  EXPECT_FALSE(logs.has("recorders: some did not stop within 5s"));
  EXPECT_NE(::kill(std::stoi(readFile(file("pid.1"))), 0), 0);  // gone and reaped

  // A limit shorter than the kill: stopAll returns, the task ends by itself.
  mgr = std::make_unique<RecorderManager>(*app);
  mgr->killAfter = 1s;
  mgr->Sync({c});
  ASSERT_TRUE(eventually([&] { return !readFile(file("pid.2")).empty(); }));
  mgr->stopAll(50ms);
  EXPECT_TRUE(logs.has("recorders: some did not stop within 50ms"));
  mgr.reset();  // waits for it
  EXPECT_NE(::kill(std::stoi(readFile(file("pid.2"))), 0), 0);
}

TEST_F(Recorders, SyncRestartsOnlyWhatChanged) {
  writeFFmpeg("echo $$ > \"$d/pid.$k.$n\"; exec sleep 600\n");
  Camera a = saved(recCamera("a")), b = saved(recCamera("b"));
  mgr->Sync({a, b});
  ASSERT_TRUE(eventually([&] {
    return !readFile(file("pid.a.main.1")).empty() && !readFile(file("pid.b.main.1")).empty();
  }));
  EXPECT_EQ(status("a/main").Status, "recording");
  const int64_t started = status("a/main").Started;

  clock.advance(1000);
  a.Record.Audio = "off";
  a = saved(a);
  mgr->Sync({a, b});
  ASSERT_TRUE(eventually([&] { return !readFile(file("pid.a.main.2")).empty(); }));
  EXPECT_EQ(status("a/main").Started, started + 1000);
  EXPECT_NE(readFile(file("args.a.main.2")).find("\nrtsp://127.0.0.1:8654/a?video\n"), std::string::npos);
  EXPECT_EQ(::kill(std::stoi(readFile(file("pid.b.main.1"))), 0), 0);  // b runs on untouched
  EXPECT_FALSE(exists(file("pid.b.main.2")));

  mgr->Sync({a});
  EXPECT_EQ(mgr->Status().size(), 1u);
  pid_t bpid = std::stoi(readFile(file("pid.b.main.1")));
  EXPECT_TRUE(eventually([&] { return ::kill(bpid, 0) != 0; }));
}

TEST_F(Recorders, FilesHeldOpenAreLeftToTheirWriter) {
  // The sub recorder's ffmpeg holds a file of the main stream's name open (as the replacement of a
  // recorder would); the main recorder's sweep after its run leaves it.
  writeFFmpeg(R"sh(case $s in
sub) exec 3>"$live/main-held.mp4"; echo held > "$d/held"; exec sleep 600;;
main) while [ ! -e "$d/held" ]; do sleep 0.01; done; echo x > "$live/main-left.mp4"; exit 1;;
esac
)sh");
  Camera c = recCamera("front", "rtsp://10.0.0.2/sub");
  c.Record.EventStream = "sub";
  mgr->Sync({saved(c)});
  ASSERT_TRUE(eventually([&] { return waitCount() == 1; }));
  EXPECT_EQ(indexedNow(), (std::vector<std::string>{"main main-left.mp4 0"}));

  const std::string held = live("front") + "/main-held.mp4";
  EXPECT_TRUE(mgr->isOpen(held));
  EXPECT_TRUE(mgr->isOpen(live("front") + "/../_live/./main-held.mp4"));
  std::filesystem::create_symlink(held, file("link.mp4"));
  EXPECT_TRUE(mgr->isOpen(file("link.mp4")));
  std::ofstream(file("other.mp4")).close();
  EXPECT_FALSE(mgr->isOpen(file("other.mp4")));
  EXPECT_FALSE(mgr->isOpen(live("front") + "/main-none.mp4"));

  mgr->stopAll(5s);
  EXPECT_FALSE(mgr->isOpen(held));
}

TEST_F(Recorders, FilesHeldByAnyProcessAreOpen) {
  // A first file nobody holds: the answer comes from a scan of every process.
  const std::string idle = file("idle.mp4");
  std::ofstream(idle).close();
  EXPECT_FALSE(mgr->isOpen(idle));
  // A process that is no recorder of this run (a writer left by an earlier one) opens a new file
  // right after that scan: the scan is not trusted for it.
  const std::string held = file("held.mp4");
  ChildSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", "exec 3>\"$0\"; exec sleep 600", held};
  auto holder = Child::start(s);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(eventually([&] { return exists(held); }));
  EXPECT_TRUE(mgr->isOpen(held));
  EXPECT_FALSE(mgr->isOpen(idle));
}

}  // namespace
}  // namespace wv
