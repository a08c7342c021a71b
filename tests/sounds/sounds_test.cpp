// Sounds without a capture: the settings and alert rule, the loudness arithmetic and gate, the mapping
// of model scores, the counting of hits on an injected clock, and sound events with their clip, with
// the stand-in recogniser answering the sound models in-process.
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/camera.h"
#include "core/timeloc.h"
#include "events/event.h"
#include "recognition/recogniser_rig.h"
#include "sounds/sounds.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

Camera camera(std::string id, std::string name, bool doorbell = false, std::vector<std::string> modes = {}) {
  Camera c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Enabled = true;
  c.Features.Doorbell = doorbell;
  c.Notify.Modes = std::move(modes);
  return c;
}

TEST(SoundSettings, ListeningAndQuietLevel) {
  SoundCfg cfg;
  EXPECT_TRUE(cfg.listening(camera("cam1", "Front door")));
  EXPECT_TRUE(cfg.listening(camera("frontdoor", "Porch")));
  EXPECT_TRUE(cfg.listening(camera("cam2", "Garden", true)));
  EXPECT_FALSE(cfg.listening(camera("cam3", "Garden")));
  EXPECT_FALSE(cfg.listening(camera("cam4", "Indoor hall")));  // "door" only inside "indoor"
  cfg.Listen = {{"cam1", false}, {"cam3", true}};
  EXPECT_FALSE(cfg.listening(camera("cam1", "Front door")));
  EXPECT_TRUE(cfg.listening(camera("cam3", "Garden")));

  const std::pair<double, double> levels[] = {{0, -50}, {-95, -50}, {-5, -50}, {-90, -90}, {-10, -10}, {-42, -42}};
  for (auto [stored, want] : levels) {
    cfg.QuietDb = stored;
    EXPECT_EQ(cfg.quietLevel(), want) << stored;
  }
}

TEST(SoundSettings, AlertWanted) {
  auto ev = [](std::string label) {
    Event e;
    e.Kind = "sound";
    e.Label = std::move(label);
    return e;
  };
  SoundCfg none;
  const Camera anyMode = camera("c", "Yard"), awayOnly = camera("c", "Yard", false, {"Away"});
  struct alertCase {
    std::string label;
    const Camera* cam;
    std::string mode;
    bool want;
  };
  const std::vector<alertCase> cases = {
      {"glass breaking", &anyMode, "home", true},   {"glass breaking", &anyMode, "away", true},
      {"glass breaking", &anyMode, "disarmed", false}, {"smoke alarm", &awayOnly, "home", true},
      {"smoke alarm", &anyMode, "disarmed", true},  {"glass breaking", &awayOnly, "home", false},
      {"glass breaking", &awayOnly, "AWAY", true},  {"shouting", &anyMode, "home", true},
      {"gunshot", &anyMode, "home", true},          {"baby crying", &anyMode, "home", true},
      {"dog barking", &anyMode, "home", false},     {"knock", &anyMode, "home", false},
      {"car horn", &anyMode, "home", false},        {"speech", &anyMode, "home", false},
      {"thunder", &anyMode, "home", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(soundAlertWanted(none, *c.cam, ev(c.label), c.mode), c.want) << c.label << " " << c.mode;
  SoundCfg chosen;
  chosen.Alerts = {{"dog barking", true}, {"glass breaking", false}};
  EXPECT_TRUE(soundAlertWanted(chosen, anyMode, ev("dog barking"), "home"));
  EXPECT_FALSE(soundAlertWanted(chosen, anyMode, ev("glass breaking"), "home"));
}

TEST(SoundAudio, LoudnessAndWav) {
  EXPECT_EQ(rmsDB({}), -120);
  EXPECT_EQ(rmsDB(std::vector<int16_t>(16000, 0)), -120);
  EXPECT_NEAR(rmsDB(std::vector<int16_t>(16000, 32767)), -0.000265, 1e-5);
  EXPECT_NEAR(rmsDB(std::vector<int16_t>(16000, 1)), -90.309, 1e-3);

  std::vector<int16_t> samples(80000, 0);
  samples[0] = -2;
  samples.back() = 0x1234;
  const std::string wav = wavBytes(samples, 16000);
  ASSERT_EQ(wav.size(), 44u + 160000u);
  const std::string head(
      "RIFF\x24\x71\x02\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
      "data\x00\x71\x02\x00",
      44);
  EXPECT_EQ(wav.substr(0, 44), head);
  EXPECT_EQ(wav.substr(44, 2), std::string("\xfe\xff", 2));
  EXPECT_EQ(wav.substr(wav.size() - 2), std::string("\x34\x12", 2));
}

TEST(SoundGate, Levels) {
  soundGate g;
  EXPECT_FALSE(g.step(-20, -50));  // the first second sets the background, however loud
  EXPECT_EQ(g.Floor, -20);
  soundGate steady{.Floor = -60, .init = true};
  EXPECT_TRUE(soundGate(steady).step(-50, -50));     // +10 at the quiet level
  EXPECT_FALSE(soundGate(steady).step(-50.1, -50));  // +9.9
  EXPECT_FALSE(soundGate(steady).step(-45, -40));    // +15 but under the quiet level
  // A steady noise becomes the background: within seconds when it falls, slowly when it rises.
  soundGate falling{.Floor = -30, .init = true};
  for (int i = 0; i < 20; ++i) falling.step(-60, -50);
  EXPECT_NEAR(falling.Floor, -60, 0.1);
  soundGate rising{.Floor = -60, .init = true};
  int loud = 0;
  for (int i = 0; i < 20; ++i) loud += rising.step(-40, -50);
  EXPECT_EQ(loud, 20);  // still 10 dB over a background that rises by 1 % of the gap each time
  EXPECT_NEAR(rising.Floor, -60 + 20 * (1 - std::pow(0.99, 20)), 1e-9);
}

TEST(SoundMapping, Scores) {
  std::vector<float> frames(3 * 521, 0.0f);
  frames[435] = 0.2f;
  frames[521 + 435] = 0.7f;
  frames[2 * 521 + 435] = 0.4f;
  std::vector<float> one = yamnetClassMaxima(frames);
  ASSERT_EQ(one.size(), 521u);
  EXPECT_FLOAT_EQ(one[435], 0.7f);
  EXPECT_EQ(yamnetClassMaxima(std::vector<float>(521, 0.1f)).size(), 521u);
  EXPECT_EQ(yamnetClassMaxima(std::vector<float>(1000, 0.1f)).size(), 1000u);

  auto hits = [](std::vector<float> s, std::map<std::string, double> extra = {}) {
    std::string out;
    for (const soundHit& h : mapSound(yamnetRules(), s, extra))
      out += h.Kind + ":" + std::to_string(h.Class) + ":" + std::to_string(static_cast<int>(std::lround(h.Score * 1000))) +
             " ";
    return out;
  };
  std::vector<float> s(521, 0.0f);
  s[69] = 0.5f;     // dog barking, 0.4
  s[70] = 0.61f;    // dog barking, 0.35: the better of the two
  s[435] = 0.61f;   // glass breaking: equal score, earlier id
  s[11] = 0.29f;    // shouting under its 0.3
  s[20] = NAN;      // not a number: never a hit
  EXPECT_EQ(hits(s), "dog barking:70:610 glass breaking:435:610 ");
  EXPECT_EQ(hits(std::vector<float>(s.begin(), s.begin() + 100)), "dog barking:70:610 ");  // 435 is past the end
  EXPECT_EQ(hits(s, {{"dog barking", 0.3}}), "glass breaking:435:610 ");  // 0.35 + 0.3 > 0.61, 0.4 + 0.3 > 0.5
  std::vector<float> acl(53, 0.0f);
  acl[52] = 0.6f;
  acl[39] = 0.49f;
  ASSERT_EQ(mapSound(aclnetRules(), acl, {}).size(), 1u);
  EXPECT_EQ(mapSound(aclnetRules(), acl, {})[0].Kind, "speech");

  std::vector<int16_t> second(16000);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int16_t>(i % 2 ? 16384 : -16384);
  auto y = soundInput("yamnet", second, 15600);
  ASSERT_EQ(y.size(), 15600u);
  EXPECT_FLOAT_EQ(y[0], -0.5f);  // the last 15,600 samples: from sample 400, a negative one
  EXPECT_FLOAT_EQ(y[1], 0.5f);
  auto a = soundInput("aclnet", second, 0);
  ASSERT_EQ(a.size(), 16000u);
  EXPECT_NEAR(a[0], -1.0f, 1e-6);
  EXPECT_NEAR(a[1], 1.0f, 1e-6);
}

// A listener on a data folder with one listening camera ("door"), the stand-in recogniser offering
// YAMNet, and recorders for what it hands the event store; nothing is captured.
class Listener : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    rig.rec.set({.sounds = {"yamnet"}});
    ASSERT_TRUE(rig.det.Refresh(Ctx()));
    s.db = &app->db();
    s.time = &clock;
    s.cameras = [this] { return CameraList(std::make_shared<const std::vector<Camera>>(cams)); };
    s.camera = [this](const std::string& id) -> std::shared_ptr<const Camera> {
      for (const Camera& c : cams)
        if (c.ID == id) return std::make_shared<const Camera>(c);
      return nullptr;
    };
    s.restream = [](const Camera& c) { return "rtsp://127.0.0.1:1/" + c.ID; };
    s.local = &rig.det;
    s.insertEvent = [this](const Event& ev) -> Result<int64_t> {
      std::lock_guard lock(mu);
      inserted.push_back(ev);
      return static_cast<int64_t>(inserted.size());
    };
    s.saveMedia = [this](const Event& ev) {
      std::lock_guard lock(mu);
      saved.push_back(ev);
    };
    s.raiseEnd = [this](int64_t id, int64_t end) {
      std::lock_guard lock(mu);
      raised.emplace_back(id, end);
    };
    s.publish = [this](std::string_view phase, const Event& ev) {
      std::lock_guard lock(mu);
      published.push_back(std::string(phase) + ":" + std::to_string(ev.ID));
    };
    s.media = [this] { return Root(dir + "/media"); };
    s.spawn = [this](std::function<void(const Ctx&)> fn) {
      std::lock_guard lock(mu);
      spawned.push_back(std::move(fn));
      return true;
    };
    s.clipCheck = std::chrono::milliseconds(1);
    cams = {camera("door", "Front door")};
    listener = std::make_unique<SoundListener>(s);
    listener->sync(Ctx());
    ASSERT_TRUE(listener->cam("door"));
    spawned.clear();  // the capture's loop, not run here
  }
  void TearDown() override {
    listener.reset();
    AppFixture::TearDown();
  }

  soundJob job(int64_t atSec, int64_t total = 128000) {
    return soundJob{.cam = "door", .samples = std::vector<int16_t>(16000), .total = total,
                    .at = clock.wallMs() + atSec * 1000};
  }
  // Runs what the listener handed to tasks (the events it began).
  void runSpawned() {
    std::vector<std::function<void(const Ctx&)>> fns;
    {
      std::lock_guard lock(mu);
      fns.swap(spawned);
    }
    for (auto& fn : fns) fn(Ctx());
  }
  int64_t speechCount(int64_t atSec) {
    std::map<std::string, int64_t> counts;
    const std::string day = localTime(nullptr, clock.wallMs() + atSec * 1000).date();
    (void)app->db().GetDoc("sounds", "speech-" + day, counts);
    return counts["door"];
  }

  RecogniserRig rig;
  FakeTime clock;
  SoundServices s;
  std::vector<Camera> cams;
  std::unique_ptr<SoundListener> listener;
  std::mutex mu;
  std::vector<Event> inserted, saved;
  std::vector<std::pair<int64_t, int64_t>> raised;
  std::vector<std::string> published;
  std::vector<std::function<void(const Ctx&)>> spawned;
};

TEST_F(Listener, HitsConfirmCountAndExtend) {
  const soundHit glass{"glass breaking", 0.8, 435}, dog{"dog barking", 0.5, 70}, speech{"speech", 0.9, 0};
  listener->heard(glass, job(0));
  EXPECT_EQ(spawned.size(), 1u);  // confirmed at once

  // A bark needs a second within 4 seconds.
  listener->heard(dog, job(0));
  listener->heard(dog, job(5));
  EXPECT_EQ(spawned.size(), 1u);
  listener->heard(dog, job(8));  // 3 s after the last: confirmed
  EXPECT_EQ(spawned.size(), 2u);
  runSpawned();
  ASSERT_EQ(inserted.size(), 2u);
  const Event& bark = inserted[1];
  EXPECT_EQ(bark.Label, "dog barking");
  EXPECT_EQ(bark.Start, clock.wallMs() + 8000 - 3000);
  EXPECT_EQ(bark.End, clock.wallMs() + 8000 + 2000);
  // Confirmed again within a minute: the same event's end moves; after a full minute without one, a
  // new event.
  listener->heard(dog, job(56));
  listener->heard(dog, job(58));
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], std::make_pair(int64_t{2}, clock.wallMs() + 60000));  // the bark, the second event
  listener->heard(dog, job(120));
  listener->heard(dog, job(123));  // 65 s after the last confirmation
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_EQ(raised.size(), 1u);

  // Speech is counted, at most once in 10 seconds.
  for (int64_t t : {200, 201, 208, 209, 212, 213}) listener->heard(speech, job(t));
  EXPECT_EQ(speechCount(200), 2);
  EXPECT_EQ(inserted.size(), 2u);

  auto c = listener->cam("door");
  std::lock_guard lock(c->mu);
  ASSERT_TRUE(c->lastHit);
  EXPECT_EQ(c->lastHit->Kind, "speech");
}

TEST_F(Listener, EventWithAndWithoutClip) {
  auto c = listener->cam("door");
  {
    std::lock_guard lock(c->mu);
    for (std::size_t i = 0; i < kRingSamples; ++i) c->ring[i] = static_cast<int16_t>(i % 1000);
    c->total = 200500;
  }
  listener->makeEvent(Ctx(), {"glass breaking", 0.8123, 435}, job(0, 168500));
  // A loud second in the first three seconds of listening: the clip never comes.
  listener->makeEvent(Ctx(), {"gunshot", 0.5, 421}, job(0, 30000));
  ASSERT_EQ(saved.size(), 2u);
  const Event& glass = saved[0];
  EXPECT_EQ(glass.Kind, "sound");
  EXPECT_EQ(glass.SubLabel, "Glass breaking");
  EXPECT_EQ(glass.Source, "sound");
  const std::string day = localTime(nullptr, glass.Start).date();
  const std::string clip = "sounds/door/" + day + "/1.wav";
  EXPECT_EQ(glass.Data.at("sound").text,
            R"({"kind":"glass breaking","name":"Glass breaking","score":0.812,"class":435,"model":"yamnet","clip":")" +
                clip + "\"}");
  const std::string wav = readFile(dir + "/media/" + clip);
  ASSERT_EQ(wav.size(), 44u + 160000u);
  // The samples from number 120,500 (168,500 - 48,000) on.
  EXPECT_EQ(static_cast<unsigned char>(wav[44]) | (static_cast<unsigned char>(wav[45]) << 8), 500);
  EXPECT_EQ(saved[1].Data.at("sound").text.find("clip"), std::string::npos);
  EXPECT_EQ(published, (std::vector<std::string>{"start:1", "end:1", "start:2", "end:2"}));
}

TEST_F(Listener, ClassifiesThroughTheRecogniser) {
  rig.rec.set({.sounds = {"yamnet"}, .soundScores = {{"yamnet", {{435, 0.9f}, {74, 0.45f}}}}});
  soundJob j = job(0);
  for (std::size_t i = 0; i < j.samples.size(); ++i) j.samples[i] = static_cast<int16_t>(i);
  listener->classify(Ctx(), j);
  ASSERT_EQ(spawned.size(), 1u);  // glass at once; a single bark waits for a second
  auto c = listener->cam("door");
  {
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->heard["dog barking"].size(), 1u);
    EXPECT_EQ(c->lastHit->Kind, "dog barking");  // the hits come best first
  }
  // A kind switched off leaves the camera's latest hit alone.
  ASSERT_TRUE(app->db().PutDoc("sounds", "settings", SoundCfg{.Kinds = {{"dog barking", false}}}));
  rig.rec.set({.sounds = {"yamnet"}, .soundScores = {{"yamnet", {{74, 0.45f}}}}});
  clock.advance(1000);
  listener->classify(Ctx(), job(0));
  {
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->lastHitT, clock.wallMs() - 1000);
  }
  // Without YAMNet the listener takes AclNet; without either, nobody listens. (The client keeps model
  // descriptions for 10 minutes, the listener its choice for one.)
  rig.rec.set({.sounds = {"aclnet"}});
  clock.advance(61'000);
  rig.time.advance(11 * 60'000);
  EXPECT_EQ(listener->soundModel(Ctx()), "aclnet");
  rig.rec.set({});
  clock.advance(61'000);
  rig.time.advance(11 * 60'000);
  EXPECT_EQ(listener->soundModel(Ctx()), "");
  EXPECT_EQ(listener->modelNote(), "No sound model on the recogniser service yet");
  EXPECT_TRUE(listener->wanted(Ctx()).empty());
}

TEST_F(Listener, GateQueuesLoudSecondsAtMostEvery450ms) {
  auto c = listener->cam("door");
  auto block = [](int16_t amplitude) { return std::vector<int16_t>(kBlockSamples, amplitude); };
  // Quiet for a second: the background.
  EXPECT_FALSE(listener->take(*c, "door", block(30), -50));
  EXPECT_FALSE(listener->take(*c, "door", block(30), -50));
  // Loud noise: a job each half second while it lasts; blocks closer than 450 ms make none.
  int jobs = 0;
  for (int i = 0; i < 6; ++i) {
    clock.advance(500);
    if (auto j = listener->take(*c, "door", block(8000), -50)) {
      ++jobs;
      EXPECT_EQ(j->samples.size(), kSecondSamples);
      EXPECT_TRUE(listener->offer(std::move(*j)) || jobs > 4);
    }
  }
  EXPECT_EQ(jobs, 6);
  EXPECT_EQ(listener->queued(), 4u);  // the fifth and sixth were dropped
  clock.advance(300);
  EXPECT_FALSE(listener->take(*c, "door", block(30000), -50));  // 300 ms after the last job
  std::lock_guard lock(c->mu);
  EXPECT_EQ(c->total, 9 * static_cast<int64_t>(kBlockSamples));
}

}  // namespace
}  // namespace wv
