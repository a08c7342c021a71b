// The example learner: the picture descriptor and its area, similarity, the stored examples and their
// cache, Guess and Predict on example sets from a fixed-seed generator, the owner's answers, and the
// learned motion mask. Pictures are drawn and encoded as JPEGs at test time.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "base/json.h"
#include "core/camera.h"
#include "core/settings.h"
#include "events/events.h"
#include "media/picturekit.h"
#include "motion/junkspots.h"
#include "motion/learn.h"
#include "motion/trainlog.h"
#include "store/db.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

// A W × H RGB picture, each pixel coloured by fn(x, y).
template <class Fn>
decodedJPEG drawn(int W, int H, Fn fn) {
  decodedJPEG p;
  p.width = W, p.height = H, p.layout = pixelLayout::rgb;
  p.pix.resize(static_cast<size_t>(W) * H * 3);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      std::array<uint8_t, 3> c = fn(x, y);
      std::copy(c.begin(), c.end(), &p.pix[(static_cast<size_t>(y) * W + x) * 3]);
    }
  }
  return p;
}

std::string jpegOf(const decodedJPEG& p) {
  auto j = encodeJPEG(p.pix.data(), p.width, p.height, p.width * 3, pixelLayout::rgb, 95);
  EXPECT_TRUE(j);
  return j ? *j : std::string();
}

// A textured scene from a seed: blocks of random colours with a gradient, so that descriptors differ.
decodedJPEG scene(uint32_t seed, int W = 160, int H = 90) {
  std::mt19937 rng(seed);
  std::array<std::array<uint8_t, 3>, 24> blocks;
  for (auto& b : blocks) b = {uint8_t(rng() % 256), uint8_t(rng() % 256), uint8_t(rng() % 256)};
  return drawn(W, H, [&](int x, int y) {
    auto b = blocks[(y * 4 / H) * 6 + x * 6 / W];
    return std::array<uint8_t, 3>{uint8_t((b[0] + x) % 256), b[1], uint8_t((b[2] + y) % 256)};
  });
}

const std::array<uint8_t, 3> kBlack{0, 0, 0}, kWhite{255, 255, 255}, kGrey{128, 128, 128};

std::vector<float> part(const std::vector<float>& d, int from, int n) { return {d.begin() + from, d.begin() + from + n}; }

// ---- Descriptors ----------------------------------------------------------------------------------------

TEST(LearnDescriptor, AreaFollowsTheBoxRules) {
  struct Case {
    std::optional<normBox> box;
    pixelRect want;
  } cases[] = {
      {std::nullopt, {0, 0, 200, 100}},
      {normBox{0.5, 0.5, 0.02, 0.5}, {0, 0, 200, 100}},   // too narrow: the whole picture
      {normBox{0.5, 0.5, 0.5, 0.02}, {0, 0, 200, 100}},   // too low
      {normBox{0.5, 0.5, -0.3, 0.2}, {0, 0, 200, 100}},
      {normBox{0.5, 0.5, 0.2, 0.2}, {90, 45, 150, 75}},   // widened by 0.05 a side
      {normBox{0.9, 0.9, 0.5, 0.5}, {170, 85, 200, 100}},  // clipped to the picture
      {normBox{0.01, 0.02, 0.03, 0.03}, {0, 0, 18, 10}},
      {normBox{1.5, 0, 0.2, 0.2}, {200, 0, 200, 25}},     // wholly outside: empty
  };
  for (const auto& c : cases) EXPECT_EQ(featureArea(200, 100, c.box), c.want) << (c.box ? c.box->X : -1);
}

TEST(LearnDescriptor, AFlatGreyPictureHasOnlyItsHistogramBin) {
  auto check = [](const std::vector<float>& d) {
    ASSERT_EQ(d.size(), 504u);
    for (float v : part(d, 0, 432)) ASSERT_EQ(v, 0.0f);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(d[432 + i], i == 2 * 16 + 2 * 4 + 2 ? 2.0f : 0.0f) << i;
    for (float v : part(d, 496, 8)) EXPECT_EQ(v, 0.0f);
  };
  check(featuresImg(drawn(64, 48, [](int, int) { return kGrey; }), std::nullopt));
  auto viaJPEG = features(jpegOf(drawn(1280, 720, [](int, int) { return kGrey; })), normBox{0.2, 0.2, 0.3, 0.3});
  ASSERT_TRUE(viaJPEG) << viaJPEG.error().message();
  check(*viaJPEG);
}

TEST(LearnDescriptor, PartsOfAPictureHalfBlackHalfWhite) {
  // Black on the left, white on the right: layout −0.5 and +0.5 around the mean, two histogram bins,
  // and every edge pointing the same way.
  auto d = featuresImg(drawn(48, 48, [](int x, int) { return x < 24 ? kBlack : kWhite; }), std::nullopt);
  ASSERT_EQ(d.size(), 504u);
  EXPECT_FLOAT_EQ(d[0], -0.5f);             // cell (0, 0), red
  EXPECT_FLOAT_EQ(d[5 * 3 + 2], -0.5f);     // cell (0, 5), blue
  EXPECT_FLOAT_EQ(d[6 * 3], 0.5f);          // cell (0, 6)
  EXPECT_FLOAT_EQ(d[143 * 3 + 1], 0.5f);    // the last cell, green
  EXPECT_FLOAT_EQ(d[432 + 0], 1.0f);
  EXPECT_FLOAT_EQ(d[432 + 63], 1.0f);
  EXPECT_EQ(d[432 + 62], 0.0f);
  EXPECT_EQ(part(d, 496, 8), (std::vector<float>{0, 0, 0, 0, 1, 0, 0, 0}));  // rightwards: bin 4

  // Top dark, bottom bright: downwards gradients, bin 6.
  auto v = featuresImg(drawn(48, 48, [](int, int y) { return y < 24 ? kBlack : kWhite; }), std::nullopt);
  EXPECT_EQ(part(v, 496, 8), (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 0}));

  // A box on the black half sees only black.
  auto b = featuresImg(drawn(200, 100, [](int x, int) { return x < 80 ? kBlack : kWhite; }), normBox{0.1, 0.1, 0.2, 0.8});
  EXPECT_FLOAT_EQ(b[432], 2.0f);
  EXPECT_EQ(b[432 + 63], 0.0f);
}

TEST(LearnDescriptor, AScaledDecodeDescribesThePictureAlike) {
  // The decoder may drop 7/8 of each side; the descriptor stays nearly that of the full picture.
  const decodedJPEG pic = scene(3, 1280, 720);
  const std::string jpeg = jpegOf(pic);
  auto full = decodeJPEG(jpeg);
  ASSERT_TRUE(full);
  for (std::optional<normBox> box : {std::optional<normBox>(), std::optional<normBox>(normBox{0.3, 0.2, 0.3, 0.5})}) {
    auto small = features(jpeg, box);
    ASSERT_TRUE(small);
    EXPECT_GT(similarity(*small, {}, featuresImg(*full, box), {}), 0.98);
  }
  auto bad = features("not a picture", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("jpeg: ")) << bad.error().message();
}

TEST(LearnSimilarity, PicturesAloneOrBlendedWithMotion) {
  const std::vector<float> a{1, 2, 3, 4}, b{1, 2, 3, 4}, c{-1, -2, -3, -4}, zero{0, 0, 0, 0};
  const std::vector<float> m0(11, 0.0f), m25(11, 0.25f), m10(10, 0.25f);
  EXPECT_DOUBLE_EQ(similarity(a, m0, b, m0), 1);
  EXPECT_DOUBLE_EQ(similarity(a, m0, b, m25), 0.55 + 0.45 * 0.5);  // vectors 0.25 apart on average: closeness 0.5
  EXPECT_DOUBLE_EQ(similarity(a, m0, c, {}), -1);                  // one without motion: pictures alone
  EXPECT_DOUBLE_EQ(similarity(a, m10, b, m25), 1);                 // 10 numbers are no motion vector
  EXPECT_DOUBLE_EQ(similarity(a, m0, zero, m0), 0.45);             // a zero descriptor: picture part 0
  EXPECT_DOUBLE_EQ(similarity(a, m0, a, std::vector<float>(11, 1.0f)), 0.55);  // motion part never below 0
  EXPECT_DOUBLE_EQ(similarity(std::vector<float>{1, 0}, {}, std::vector<float>{1, 0, 5}, {}), 1);  // common length
  auto d = featuresImg(scene(1), std::nullopt);
  EXPECT_DOUBLE_EQ(similarity(d, m25, d, m25), 1);
}

TEST(LearnEventBox, BoxElseMotionBox) {
  auto box = [](std::map<std::string, std::string> data) {
    Event ev;
    for (auto& [k, v] : data) ev.Data[k] = json::Raw{v};
    return eventBox(ev);
  };
  EXPECT_EQ(box({{"box", "[0.1,0.2,0.3,0.4]"}, {"mbox", "[0,0,1,1]"}}), (normBox{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(box({{"box", "[0.1,0.2,0.3]"}, {"mbox", "[0,0,1,1]"}}), (normBox{0, 0, 1, 1}));
  EXPECT_EQ(box({{"box", "[0.1,\"x\",null,0.4]"}}), (normBox{0.1, 0, 0, 0.4}));
  EXPECT_EQ(box({{"box", "{}"}}), std::nullopt);
  EXPECT_EQ(box({}), std::nullopt);
}

TEST(LearnMask, CellsUnderABox) {
  struct Case {
    normBox box;
    std::vector<int> want;
  } cases[] = {
      {{0.5, 0.9, 0.5, 0.1}, {136, 137, 138, 139, 140, 141, 142, 143}},
      {{0.05, 0.05, 0.1, 0.2}, {0, 1, 16, 17}},
      {{-0.2, -0.3, 0.3, 0.35}, {}},  // nothing left of or above the grid
      {{0.9, 0.9, 0.5, 0.5}, {142, 143}},
      {{0.5, 0.5, 0.01, 0.01}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(maskCells(c.box), c.want) << c.box.X << "," << c.box.Y;
  EXPECT_EQ(maskCells({0, 0, 1, 1}).size(), 144u);
}

// ---- The learner on a real App ----------------------------------------------------------------------------

class Learning : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    Camera c;
    c.ID = "porch";
    c.Name = "Porch";
    c.MainURL = "rtsp://127.0.0.1:8554/porch";
    c.Detect.Server.Ignore = {3};
    ASSERT_TRUE(app->SaveCamera(c));
    learn = app->learn.get();
  }

  // An event of the porch with its picture written below the media folder.
  Event eventWith(int64_t id, const decodedJPEG& pic, std::string source = "server") {
    Event ev;
    ev.ID = id;
    ev.Camera = "porch";
    ev.Kind = "motion";
    ev.Label = "motion";
    ev.Source = std::move(source);
    ev.Snapshot = "events/porch/" + std::to_string(id) + ".jpg";
    fs::create_directories(app->mediaPath() + "/events/porch");
    std::ofstream(app->mediaPath() + "/" + ev.Snapshot, std::ios::binary) << jpegOf(pic);
    return ev;
  }
  struct row {
    int64_t event;
    std::string label, source, motion;
  };
  std::vector<row> rows() {
    auto r = app->db().query<int64_t, std::string, std::string, std::string>(
        "SELECT event_id, label, source, motion FROM samples ORDER BY id");
    EXPECT_TRUE(r);
    std::vector<row> out;
    for (auto& [e, l, s, m] : *r) out.push_back({e, l, s, m});
    return out;
  }
  std::vector<std::string> labels(int64_t event) {
    std::vector<std::string> out;
    for (const auto& r : rows())
      if (r.event == event) out.push_back(r.label);
    std::sort(out.begin(), out.end());
    return out;
  }
  void insert(const std::string& camera, const std::string& label, const std::vector<float>& f,
              const std::vector<float>& m = {}) {
    ASSERT_TRUE(app->db().exec("INSERT INTO samples(camera,event_id,label,features,source,created,motion) VALUES(?,0,?,?,'ai',1,?)",
                               camera, label, json::encode(f), m.empty() ? std::string() : json::encode(m)));
    learn->invalidate(camera);
  }
  maskScores scores() {
    maskScores s;
    EXPECT_TRUE(app->db().GetDoc("maskscore", "porch", s));
    return s;
  }
  std::vector<int> learned() { return app->Camera("porch")->Detect.Server.Learned; }
  // Whether the training log holds the line, as the learner writes it.
  bool logged(const std::string& msg) {
    for (const auto& e : TrainLog(motionServices(*app), "", "", "motion", 0, 100))
      if (e.Msg == msg) return e.Source == "local" && e.Kind == "change" && e.Camera == "porch";
    return false;
  }

  Learner* learn = nullptr;
};

TEST_F(Learning, AddSampleStoresOneRowPerEventAndLabel) {
  const decodedJPEG pic = scene(5);
  Event ev = eventWith(7, pic);
  ev.Data["box"] = json::Raw{"[0.2,0.2,0.4,0.5]"};
  ASSERT_TRUE(learn->AddSample(ev, "  Person ", "ai"));
  ASSERT_TRUE(learn->AddSample(ev, "person", "owner"));  // replaces the row of that label
  ASSERT_TRUE(learn->AddSample(ev, "car", "deep"));
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].label, "person");
  EXPECT_EQ(r[0].source, "owner");
  EXPECT_EQ(r[0].motion, "");  // no motion features, no animation
  EXPECT_EQ(r[1].label, "car");

  // The stored numbers read back as the very descriptor, each written in its shortest form.
  auto want = features(jpegOf(pic), normBox{0.2, 0.2, 0.4, 0.5});
  ASSERT_TRUE(want);
  auto list = learn->load("porch");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].f, *want);
  auto text = app->db().queryOne<std::string>("SELECT features FROM samples LIMIT 1");
  ASSERT_TRUE(text && *text);
  std::string_view list504(**text);
  ASSERT_TRUE(list504.starts_with('[') && list504.ends_with(']'));
  list504 = list504.substr(1, list504.size() - 2);
  for (std::size_t i = 0; i < want->size(); ++i) {
    const std::string_view token = list504.substr(0, list504.find(','));
    list504.remove_prefix(std::min(list504.size(), token.size() + 1));
    float back = -1;
    std::from_chars(token.data(), token.data() + token.size(), back);
    EXPECT_EQ(back, (*want)[i]) << i;
    char shortest[32];
    auto end = std::to_chars(shortest, shortest + sizeof shortest, (*want)[i], std::chars_format::fixed).ptr;
    if (std::abs((*want)[i]) >= 1e-6f) {
      EXPECT_EQ(token, std::string_view(shortest, end - shortest)) << i;
    }
  }
  EXPECT_TRUE(list504.empty());
}

TEST_F(Learning, AddSampleFailures) {
  Event ev;
  ev.ID = 1;
  ev.Camera = "porch";
  EXPECT_EQ(learn->AddSample(ev, "person", "ai").error().message(), "event has no picture");
  // Why the picture can't be read names a server path: the log keeps it, the answer is a sentence.
  ev.Snapshot = "events/porch/missing.jpg";
  LogCapture log;
  auto st = learn->AddSample(ev, "person", "ai");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the event's picture couldn't be read");
  EXPECT_TRUE(log.has("event 1: open " + app->mediaPath() + "/events/porch: no such file or directory"));
  fs::create_directories(app->mediaPath() + "/events/porch");
  std::ofstream(app->mediaPath() + "/events/porch/bad.jpg") << "not a jpeg";
  ev.Snapshot = "events/porch/bad.jpg";
  st = learn->AddSample(ev, "person", "ai");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("jpeg: ")) << st.error().message();
  ev.Snapshot = "../outside.jpg";
  EXPECT_FALSE(learn->AddSample(ev, "person", "ai"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(Learning, MotionVectorFromTheEventOrItsAnimation) {
  // Stored features, on a grey picture: the night flag is set.
  Event ev = eventWith(8, drawn(64, 48, [](int x, int) { return x < 32 ? kGrey : kWhite; }));
  MotionFeat f;
  f.Area = 0.25, f.Travel = 0.1, f.Frames = 6;
  ev.Data["mfeat"] = json::Raw{json::encode(f)};
  ASSERT_TRUE(learn->AddSample(ev, "real", "owner"));
  auto list = learn->load("porch");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].m, (std::vector<float>{0.5f, 0, 0, 0, 0.4f, 0, 0, 0, 0, 0, 1}));

  // No features but an animation: they are computed from it and stored on the event.
  auto made = app->db().execResult("INSERT INTO events(camera,kind,label,start,end,data) VALUES('porch','motion','motion',1,2,'{}')");
  ASSERT_TRUE(made);
  Event moving = eventWith(made->lastInsertId, scene(9));
  std::vector<testpics::gifImage> frames;
  for (int k = 0; k < 6; ++k) {
    auto im = testpics::solid(0, 0, 160, 90, 0);
    for (int y = 30; y < 60; ++y)
      for (int x = 10 + 20 * k; x < 30 + 20 * k; ++x) im.index[y * 160 + x] = 1;
    frames.push_back(im);
  }
  const std::string gif = testpics::makeGif(160, 90, {{20, 20, 20}, {230, 230, 230}}, frames);
  ASSERT_FALSE(gif.empty());
  moving.Gif = "events/porch/" + std::to_string(moving.ID) + ".gif";
  std::ofstream(app->mediaPath() + "/" + moving.Gif, std::ios::binary) << gif;
  ASSERT_TRUE(learn->AddSample(moving, "person", "ai"));
  auto stored = GetEvent(eventServices(*app), moving.ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Data.contains("mfeat"));
  EXPECT_EQ(rows().back().motion.front(), '[');
  EXPECT_EQ(learn->load("porch")->back().m.size(), 11u);
}

TEST_F(Learning, LoadCachesUntilAWriteAndKeepsWhatRowsRead) {
  insert("porch", "person", {1, 2, 3});
  auto list = learn->load("porch");
  ASSERT_EQ(list->size(), 1u);
  ASSERT_TRUE(app->db().exec("INSERT INTO samples(camera,label,features,created,motion) VALUES('porch','car','[0.5, 2e-3, x]',1,'oops')"));
  EXPECT_EQ(learn->load("porch"), list);  // a row written elsewhere waits for the next write here
  learn->invalidate("porch");
  list = learn->load("porch");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].f, (std::vector<float>{0.5f, 0.002f}));
  EXPECT_TRUE((*list)[1].m.empty());
  EXPECT_EQ(learn->load("porch"), list);  // shared until the next write
  learn->Reset("porch", "car");
  EXPECT_EQ(learn->load("porch")->size(), 1u);
  EXPECT_TRUE(learn->load("garden")->empty());
}

TEST_F(Learning, StatsAndReset) {
  insert("porch", "person", {1});
  insert("porch", "person", {1});
  insert("porch", "false alarm", {1});
  insert("garden", "car", {1});
  using M = std::map<std::string, std::map<std::string, int>>;
  EXPECT_EQ(learn->Stats(), (M{{"garden", {{"car", 1}}}, {"porch", {{"false alarm", 1}, {"person", 2}}}}));
  learn->Reset("porch", "person");
  EXPECT_EQ(learn->Stats(), (M{{"garden", {{"car", 1}}}, {"porch", {{"false alarm", 1}}}}));
  learn->Reset("porch", "");
  EXPECT_EQ(learn->Stats(), (M{{"garden", {{"car", 1}}}}));
}

// Descriptors at a chosen cosine to a query: cos · q̂ + sin · u, u a unit vector at right angles to q
// drawn from a fixed-seed generator.
class ExampleSet {
 public:
  explicit ExampleSet(std::vector<float> q) : q_(std::move(q)) {
    double n = 0;
    for (float v : q_) n += double(v) * v;
    for (float& v : q_) v = static_cast<float>(v / std::sqrt(n));
  }
  std::vector<float> at(double cosine) {
    std::normal_distribution<double> g;
    std::vector<double> u(q_.size());
    for (double& v : u) v = g(rng_);
    double along = 0;
    for (std::size_t i = 0; i < u.size(); ++i) along += u[i] * q_[i];
    double n = 0;
    for (std::size_t i = 0; i < u.size(); ++i) u[i] -= along * q_[i], n += u[i] * u[i];
    const double s = std::sqrt(std::max(0.0, 1 - cosine * cosine));
    std::vector<float> out(q_.size());
    for (std::size_t i = 0; i < u.size(); ++i) out[i] = static_cast<float>(cosine * q_[i] + s * u[i] / std::sqrt(n));
    return out;
  }

 private:
  std::vector<float> q_;
  std::mt19937 rng_{20261215};
};

TEST_F(Learning, GuessNeedsBothKindsAndAPicture) {
  const decodedJPEG pic = scene(11);
  ExampleSet set(featuresImg(pic, std::nullopt));
  for (int i = 0; i < 3; ++i) insert("porch", "false alarm", set.at(0.9));
  MotionGuess g = learn->Guess("porch", &pic, std::nullopt, {});
  EXPECT_EQ(g.Examples, 3);
  EXPECT_EQ(g.NFalse, 3);
  EXPECT_EQ(g.NReal, 0);
  EXPECT_EQ(g.Real, 0);
  EXPECT_EQ(g.NotReal, 0);
  EXPECT_EQ(g.Label, "");

  insert("porch", "person", set.at(0.9));
  g = learn->Guess("porch", nullptr, std::nullopt, {});
  EXPECT_EQ(g.NReal, 1);
  EXPECT_EQ(g.Real + g.NotReal, 0);
  EXPECT_EQ(learn->Guess("garden", &pic, std::nullopt, {}).Examples, 0);
}

TEST_F(Learning, GuessBalancesTheClassesAndDamps) {
  const decodedJPEG pic = scene(12);
  ExampleSet set(featuresImg(pic, std::nullopt));
  // 10 real and 2 not real; one of each is near (0.9), the rest at right angles count nothing.
  insert("porch", "person", set.at(0.9));
  for (int i = 0; i < 9; ++i) insert("porch", i % 2 ? "car" : "real", set.at(0));
  insert("porch", "junk:rain", set.at(0.9));
  insert("porch", "false alarm", set.at(0));
  MotionGuess g = learn->Guess("porch", &pic, std::nullopt, {});
  EXPECT_EQ(g.Examples, 12);
  EXPECT_EQ(g.NReal, 10);
  EXPECT_EQ(g.NFalse, 2);
  EXPECT_NEAR(g.NotReal, 5.0 / 6, 1e-5);  // the not-real neighbour weighs five times as much
  EXPECT_NEAR(g.Real, 1.0 / 6, 1e-5);
  EXPECT_EQ(g.Label, "junk:rain");

  // When the nearest scores 0.3, both weights are halved.
  learn->Reset("porch", "");
  const std::vector<float> far = set.at(0.3);
  insert("porch", "person", far);
  insert("porch", "false alarm", far);
  g = learn->Guess("porch", &pic, std::nullopt, {});
  EXPECT_NEAR(g.Real, 0.25, 1e-5);
  EXPECT_NEAR(g.NotReal, 0.25, 1e-5);
  EXPECT_EQ(g.Label, "false alarm");  // a tie goes to the not-real side
}

TEST_F(Learning, GuessNamesTheSideWithTheLargestVoteAndUsesMotion) {
  const decodedJPEG pic = scene(13);
  ExampleSet set(featuresImg(pic, std::nullopt));
  insert("porch", "person", set.at(0.95));
  insert("porch", "car", set.at(0.8));
  insert("porch", "car", set.at(0.8));
  insert("porch", "junk:plants", set.at(0.1));
  MotionGuess g = learn->Guess("porch", &pic, std::nullopt, {});
  EXPECT_GT(g.Real, g.NotReal);
  EXPECT_EQ(g.Label, "car");  // two near cars outvote the nearest person

  // The same pictures told apart by their motion: the query moves like the not-real example.
  learn->Reset("porch", "");
  const std::vector<float> still(11, 0.0f), moving(11, 0.5f);
  const std::vector<float> same = set.at(0.99);
  insert("porch", "person", same, moving);
  insert("porch", "false alarm", same, still);
  g = learn->Guess("porch", &pic, std::nullopt, still);
  EXPECT_GT(g.NotReal, 0.6);
  EXPECT_EQ(g.Label, "false alarm");
  g = learn->Guess("porch", &pic, std::nullopt, {});  // no motion vector: pictures alone, a tie
  EXPECT_NEAR(g.NotReal, 0.5, 1e-6);
}

TEST_F(Learning, PredictNeedsItsMinimumAndDamps) {
  const decodedJPEG pic = scene(14);
  const std::string jpeg = jpegOf(pic);
  auto q = features(jpeg, std::nullopt);
  ASSERT_TRUE(q);
  ExampleSet set(*q);
  for (int i = 0; i < 7; ++i) insert("porch", "car", set.at(0));
  Settings s = *app->Settings();
  s.AI.LearnedMin = 0;  // below 1: the default of 8
  ASSERT_TRUE(app->SaveSettings(s));
  auto p = learn->Predict("porch", jpeg, std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "needs 8 examples (has 7)");

  insert("porch", "person", set.at(0.3));  // the nearest, and the only one that counts
  p = learn->Predict("porch", jpeg, std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Label, "person");
  EXPECT_NEAR(p->Confidence, 0.5, 1e-5);
  EXPECT_EQ(p->Samples, 8);

  insert("porch", "car", set.at(0.8));
  insert("porch", "car", set.at(0.8));
  p = learn->Predict("porch", jpeg, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Label, "car");
  EXPECT_NEAR(p->Confidence, 1.6 / 1.9, 1e-5);
  EXPECT_FALSE(learn->Predict("porch", "not a picture", std::nullopt));
}

TEST_F(Learning, TeachingChoosesLabelsAndReplacesRows) {
  const decodedJPEG pic = scene(15);
  Event ev = eventWith(21, pic);
  ASSERT_TRUE(learn->AddSample(ev, "false alarm", "ai"));
  ASSERT_TRUE(learn->AddSample(ev, "junk:rain", "ai"));
  ASSERT_TRUE(learn->AddSample(ev, "car", "ai"));
  ASSERT_TRUE(learn->TeachVerdict(ev, true, " Rain "));  // a junk reason is no label for a real event
  EXPECT_EQ(labels(21), (std::vector<std::string>{"car", "real"}));
  ASSERT_TRUE(learn->TeachVerdict(ev, true, "Person"));
  EXPECT_EQ(labels(21), (std::vector<std::string>{"car", "person", "real"}));

  Event named = eventWith(22, pic);
  named.Label = "Vehicle";
  ASSERT_TRUE(learn->TeachVerdict(named, true, ""));  // no text: the event's own label
  EXPECT_EQ(labels(22), (std::vector<std::string>{"vehicle"}));

  ASSERT_TRUE(learn->TeachVerdict(ev, false, ""));
  EXPECT_EQ(labels(21), (std::vector<std::string>{"false alarm"}));
  ASSERT_TRUE(learn->TeachVerdict(ev, false, "Spider web"));
  EXPECT_EQ(labels(21), (std::vector<std::string>{"junk:web"}));
  EXPECT_EQ(rows().back().source, "owner");
  EXPECT_EQ(labels(22), (std::vector<std::string>{"vehicle"}));  // other events keep theirs

  Event none;
  none.ID = 23;
  none.Camera = "porch";
  EXPECT_EQ(learn->TeachVerdict(none, true, "person").error().message(), "event has no picture");
}

TEST_F(Learning, FalseAlarmsBuildTheLearnedMaskAndARealAnswerUndoesIt) {
  Event ev = eventWith(31, scene(16));
  ev.Data["box"] = json::Raw{"[0.5,0.9,0.5,0.1]"};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(learn->TeachVerdict(ev, false, "rain"));
  EXPECT_EQ(scores().at("136"), 4);
  EXPECT_TRUE(learned().empty());
  ASSERT_TRUE(learn->TeachVerdict(ev, false, "rain"));
  const std::vector<int> bottomRight{136, 137, 138, 139, 140, 141, 142, 143};
  EXPECT_EQ(scores().size(), 8u);
  EXPECT_EQ(learned(), bottomRight);
  EXPECT_EQ(app->Camera("porch")->Detect.Server.Ignore, std::vector<int>{3});  // the rest of the camera stays
  EXPECT_TRUE(logged("Porch: now ignores movement in 8 small spots that kept causing false alarms"));
  auto activity = app->db().query<std::string, std::string, std::string>("SELECT level, area, msg FROM activity");
  ASSERT_TRUE(activity);
  EXPECT_NE(std::find(activity->begin(), activity->end(),
                      std::tuple<std::string, std::string, std::string>{
                          "info", "learning", "Porch: ignoring 8 spots that kept causing false alarms"}),
            activity->end());

  ASSERT_TRUE(learn->TeachVerdict(ev, true, ""));
  EXPECT_EQ(scores().at("143"), 2);
  EXPECT_TRUE(learned().empty());
}

TEST_F(Learning, WebsAndInsectsWeighDoubleAndMarkJunkSpots) {
  Event ev = eventWith(32, scene(17));
  ev.Data["box"] = json::Raw{"[0.0625,0.1112,0.0625,0.1111]"};  // cell 17 for the mask
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(learn->TeachVerdict(ev, false, "moth"));
  EXPECT_EQ(scores(), (maskScores{{"17", 6}}));
  EXPECT_EQ(learned(), std::vector<int>{17});
  EXPECT_FALSE(junkSpots(motionServices(*app), "porch").empty());  // 3 × 1.5 under the box
  EXPECT_TRUE(logged("Porch: now ignores movement in 1 small spot that kept causing false alarms"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(learn->TeachVerdict(ev, true, "person"));
  EXPECT_TRUE(junkSpots(motionServices(*app), "porch").empty());  // real answers lower the spots by 2 each
}

TEST_F(Learning, OnlyServerMotionOnAKnownCameraTeachesTheMask) {
  Event camera = eventWith(33, scene(18), "camera");
  camera.Data["box"] = json::Raw{"[0.5,0.5,0.2,0.2]"};
  ASSERT_TRUE(learn->TeachVerdict(camera, false, ""));
  Event unboxed = eventWith(34, scene(18));
  ASSERT_TRUE(learn->TeachVerdict(unboxed, false, ""));
  maskScores s;
  EXPECT_EQ(app->db().GetDoc("maskscore", "porch", s).value_or(true), false);

  learn->learnMask(Event{.Camera = "gone", .Source = "server", .Data = {{"box", json::Raw{"[0,0,1,1]"}}}}, -1);
  EXPECT_EQ(app->db().GetDoc("maskscore", "gone", s).value_or(true), false);
}

TEST_F(Learning, AtMost48LearnedCellsTheLowestFirst) {
  maskScores many;
  for (int c = 143; c > 83; --c) many[std::to_string(c)] = 5;  // 60 cells
  many["x"] = 9;                                               // not a cell
  EXPECT_EQ(learnedCells(many).size(), 48u);
  EXPECT_EQ(learnedCells(many).front(), 84);
  EXPECT_EQ(learnedCells(many).back(), 131);

  ASSERT_TRUE(app->db().PutDoc("maskscore", "porch", many));
  Event ev = eventWith(35, scene(19));
  ev.Data["box"] = json::Raw{"[0,0,0.0625,0.1111]"};  // cell 0, far from the others
  ASSERT_TRUE(learn->TeachVerdict(ev, false, ""));
  auto want = learnedCells(many);
  EXPECT_EQ(learned(), want);
}

}  // namespace
}  // namespace wv
