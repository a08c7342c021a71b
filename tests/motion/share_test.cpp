// The learning exchange and detector trust: the one-word answers, the signature and model checks, the
// weight of the starter model and its effect on the junk score, the checked examples of recogniser
// finds and the trust in them; and, through a real App against the loopback fake hub, the upload
// batches and positions, a failed upload sent again, the daily counts, the daily task under each
// setting, and forgetting.
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "base/base64.h"
#include "base/clock.h"
#include "core/camera.h"
#include "core/settings.h"
#include "events/events.h"
#include "fakes/fake_hub/hub.h"
#include "json_value.h"
#include "loopback.h"
#include "motion/detsamples.h"
#include "motion/features.h"
#include "motion/share.h"
#include "settings_edit.h"
#include "store/db.h"

namespace wv {
namespace {

// ---- Plain functions ----

TEST(ShareLabel, OneWordAnswers) {
  // A junk word outside the known ones becomes "junk:other", so "moth" does not go out as typed.
  // Matching is exact: "Person" with a capital falls to the bare "real", as do "cat" and the empty
  // label.
  const std::pair<const char*, const char*> cases[] = {
      {"junk:web", "junk:web"},         {"junk:headlights", "junk:headlights"}, {"junk:moth", "junk:other"},
      {"junk:", "junk:other"},          {"false alarm", "junk:other"},          {"person", "real:person"},
      {"vehicle", "real:vehicle"},      {"animal", "real:animal"},              {"package", "real:package"},
      {"cat", "real"},                  {"Person", "real"},                     {"", "real"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shareLabel(in), want) << in;
}

TEST(VerifyStarter, KeysAndSignatures) {
  HubKey a, b, c;
  const std::string body = R"({"version":3,"samples":0})";
  // Signed with the third key, so the first check succeeds only if the search goes on past two
  // keys that do not match.
  const std::string sig = base64Encode(c.sign(body));
  // verifyStarter takes keys as raw bytes, while the fake hub's key gives its public half as
  // base64.
  auto raw = [](const HubKey& k) { return *base64Decode(k.publicB64()); };
  const std::vector<std::string> keys{raw(a), raw(b), raw(c)};

  EXPECT_TRUE(verifyStarter(body, sig, keys));  // the third key of the list
  const std::vector<std::string> none;
  // An empty key list has a message of its own, so an install that knows no key is not told that
  // the signature is wrong.
  EXPECT_EQ(verifyStarter(body, sig, none).error().message(),
            "this install doesn’t know the hub’s signing key yet (it comes with the next update)");
  const std::string notSigned = "the starter model isn’t signed";
  EXPECT_EQ(verifyStarter(body, "", keys).error().message(), notSigned);
  EXPECT_EQ(verifyStarter(body, "%%%not base64", keys).error().message(), notSigned);
  // These 63 bytes are proper base64 but one byte short. A signature of the wrong length counts as
  // no signature, with the same message as empty or undecodable text.
  EXPECT_EQ(verifyStarter(body, base64Encode(c.sign(body).substr(0, 63)), keys).error().message(), notSigned);
  const std::string mismatch = "the starter model’s signature doesn’t match — not using it";
  EXPECT_EQ(verifyStarter(body + " ", sig, keys).error().message(), mismatch);  // not the exact bytes
  const std::vector<std::string> others{raw(a), raw(b)};
  // The body and signature belong together here, but the signing key is not in the list, which
  // gives the same error as a changed body.
  EXPECT_EQ(verifyStarter(body, sig, others).error().message(), mismatch);
}

TEST(SharedModel, JunkProbAndDetTrust) {
  sharedModel m;
  m.Samples = 49;
  // With eleven zero weights the vector does not matter: the probability is the logistic function
  // of the bias 1, about 0.73. That leaves the sample count as the one thing that changes between
  // 49 and 50.
  m.Logistic = sharedModel::logistic{std::vector<double>(11, 0.0), 1.0};
  const std::vector<float> v(11, 0.5f);
  EXPECT_FALSE(m.junkProb(v));  // too few samples
  m.Samples = 50;
  ASSERT_TRUE(m.junkProb(v));
  EXPECT_NEAR(*m.junkProb(v), 1 / (1 + std::exp(-1.0)), 1e-9);
  // Ten numbers against eleven weights give no probability rather than one from a partial sum.
  EXPECT_FALSE(m.junkProb(std::vector<float>(10, 0.5f)));  // a vector of another length

  // detsByModel for the camera's model first, then the class-wide entry, then nothing.
  const std::vector<float> f(10, 1.0f);
  m.Dets["person"] = detTrustModel{.W = std::vector<double>(10, 0.0), .B = 2};
  m.Dets["animal"] = detTrustModel{.W = std::vector<double>(9, 0.0), .B = 2};  // wrong length
  // With ten features of 1.0 the sum is 10 * 0.1 - 1 = 0, so the trust is exactly 0.5. The
  // class-wide entries above have a bias of 2 and zero weights, about 0.88, so the two sources
  // cannot be confused.
  m.DetsByModel["RLC-811A"]["vehicle"] = detTrustModel{.W = std::vector<double>(10, 0.1), .B = -1};
  EXPECT_NEAR(*m.detTrust("RLC-811A", "vehicle", f), 0.5, 1e-9);
  EXPECT_NEAR(*m.detTrust("RLC-811A", "person", f), 1 / (1 + std::exp(-2.0)), 1e-9);  // model lacks the label
  // This camera model has no table and the class-wide one has no "vehicle", so the entry made for
  // another model is not borrowed.
  EXPECT_FALSE(m.detTrust("other", "vehicle", f));
  // The "animal" entry is found, but its nine weights do not fit the ten features, so it counts as
  // no entry.
  EXPECT_FALSE(m.detTrust("RLC-811A", "animal", f));
  EXPECT_FALSE(m.detTrust("RLC-811A", "car", f));
}

TEST(DetSamples, ClassesAndFeatures) {
  // Case and surrounding blanks are ignored here, unlike in shareLabel. A word that belongs to no
  // class gives the empty string, as "package" does.
  const std::pair<const char*, const char*> classes[] = {
      {"person", "person"}, {" Visitor ", "person"}, {"kid", "person"},     {"ute", "vehicle"},
      {"Motorcycle", "vehicle"}, {"kangaroo", "animal"}, {"possum", "animal"}, {"package", ""}, {"", ""}};
  for (const auto& [label, want] : classes) EXPECT_EQ(detClass(label), want) << label;

  struct Case {
    const char* name;
    detFind f;
    bool night;
    // In order: score, width, height, shape, centre x, centre y, night, moving, frames and
    // distance moved. Their positions matter because the trust weights are applied by index.
    std::array<float, 10> want;
  };
  // In the first case the list is x, y, width, height: the shape is 0.2 / 0.4 / 4 = 0.125 and the
  // centre is 0.1 + 0.2 / 2 = 0.2 and 0.2 + 0.4 / 2 = 0.4. One frame of five gives 0.2, and 0.01 /
  // 3 rounds to 0.003. In the last case three numbers make no box, so its five values stay zero.
  const Case cases[] = {
      {"a stored box list, seen in one frame: moving whatever it moved",
       {.Score = 0.91234, .List = {0.1, 0.2, 0.2, 0.4}, .Frames = 1, .Moved = 0.01},
       false,
       {0.912f, 0.2f, 0.4f, 0.125f, 0.2f, 0.4f, 0, 1, 0.2f, 0.003f}},
      {"the normalised box wins over the list; still across frames at night",
       {.Score = 0.5, .List = {0.9, 0.9, 0.1, 0.1}, .Box = {0.0, 0.5, 0.5, 0.5}, .Frames = 7, .Moved = 0.1},
       true,
       {0.5f, 0.5f, 0.5f, 0.25f, 0.25f, 0.75f, 1, 0, 1, 0.033f}},
      {"no box: all zero, and values clamped",
       {.Score = 1.7, .List = {0.1, 0.2, 0.3}, .Frames = 2, .Moved = 9},
       false,
       {1, 0, 0, 0, 0, 0, 0, 1, 0.4f, 1}},
  };
  for (const auto& c : cases) {
    const auto got = detFeatures(c.f, c.night);
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << c.name << " number " << i + 1;
  }
}

Event eventWith(std::string label, std::map<std::string, std::string> data) {
  // The data values are raw JSON text, so a string needs its own quotes: R"("real")" and not
  // "real".
  Event ev;
  ev.Label = std::move(label);
  for (auto& [k, v] : data) ev.Data[k] = json::Raw{v};
  return ev;
}

// Builds the stored record of a recogniser run. The finds differ in label and score alone, so a
// test that expects an order or a selection depends on just those two.
std::string seenOfFinds(std::vector<std::pair<std::string, double>> finds) {
  std::string out = R"({"by":"local","frames":3,"ms":40,"objects":[)";
  for (std::size_t i = 0; i < finds.size(); ++i) {
    if (i) out += ",";
    out += fmt::format(R"({{"label":"{}","score":{},"box":[0.1,0.2,0.2,0.4],"frames":3,"moved":0.5}})",
                       finds[i].first, finds[i].second);
  }
  return out + "]}";
}

TEST(DetSamples, TruthAndCheckedExamples) {
  struct Case {
    const char* name;
    Event ev;
    std::vector<std::string> want;  // the labels of the examples, in order
  };
  // A confidence of 0.4 is too low for the AI to settle the truth by itself. In the first case the
  // owner settles it, and the AI's label still says which class was real.
  const char* aiDog = R"({"real":true,"label":"dog","confidence":0.4})";
  // A find's label must itself be a class word, so "car" gives no example, while the event's own
  // label "car" is mapped to "vehicle". When the truth is "real", finds of other classes are left
  // out rather than made a no: the person beside the dog gives nothing. Without an owner's answer
  // the AI's is taken at 0.8 but not at 0.7.
  const Case cases[] = {
      {"owner real, AI label dog: only the animal is a yes",
       eventWith("person", {{"owner", R"("real")"}, {"ai", aiDog},
                            {"seen", seenOfFinds({{"person", 0.9}, {"animal", 0.6}})}}),
       {"yes:animal"}},
      {"owner false: every class word is a no, a car is not taken",
       eventWith("motion", {{"owner", R"("false")"}, {"seen", seenOfFinds({{"person", 0.9}, {"car", 0.8}, {"person", 0.7}})}}),
       {"no:person", "no:person"}},
      {"five people on a false alarm: the three highest",
       eventWith("motion", {{"owner", R"("false")"},
                            {"seen", seenOfFinds({{"person", 0.2}, {"person", 0.9}, {"person", 0.5}, {"person", 0.7},
                                                  {"person", 0.1}})}}),
       {"no:person", "no:person", "no:person"}},
      {"owner real without an AI label: the event's own label gives the class",
       eventWith("car", {{"owner", R"("real")"}, {"seen", seenOfFinds({{"person", 0.9}, {"vehicle", 0.6}})}}),
       {"yes:vehicle"}},
      {"no owner, AI sure enough",
       eventWith("motion", {{"ai", R"({"real":false,"label":"none","confidence":0.8})"},
                            {"seen", seenOfFinds({{"animal", 0.6}})}}),
       {"no:animal"}},
      {"no owner, AI at 0.7: unknown", eventWith("motion", {{"ai", R"({"real":true,"label":"person","confidence":0.7})"},
                                                            {"seen", seenOfFinds({{"person", 0.9}})}}),
       {}},
      {"an owner's answer of another word is no answer",
       eventWith("person", {{"owner", R"("maybe")"}, {"seen", seenOfFinds({{"person", 0.9}})}}), {}},
      {"no finds", eventWith("person", {{"owner", R"("real")"}}), {}},
  };
  for (const auto& c : cases) {
    auto got = detSamples(c.ev, "RLC-811A");
    std::vector<std::string> labels;
    for (const auto& d : got) {
      labels.push_back(d.Label);
      EXPECT_EQ(d.Model, "RLC-811A");
      EXPECT_EQ(d.F.size(), 10u);
    }
    EXPECT_EQ(labels, c.want) << c.name;
  }
  // Highest score first.
  auto five = detSamples(cases[2].ev, "");
  ASSERT_EQ(five.size(), 3u);
  // The first feature is the score, so these three show both the order and that 0.2 and 0.1 were
  // the ones dropped.
  EXPECT_FLOAT_EQ(five[0].F[0], 0.9f);
  EXPECT_FLOAT_EQ(five[1].F[0], 0.7f);
  EXPECT_FLOAT_EQ(five[2].F[0], 0.5f);
}

// A stored motion feature record whose fixed-rule junk score is known.
const char* kShareHeadlights =  // firm: 0.97
    R"({"area":0.2,"edge":0.3,"bright":0.1,"blown":0.1,"travel":0.1,"straight":0.5,"active":0.1,"flicker":0,"flash":0.6,"dark":0.5,"night":false,"frames":10})";
const char* kStill =  // nothing active: 0.5
    R"({"area":0.2,"edge":0.3,"bright":0,"blown":0,"travel":0.1,"straight":0.5,"active":0,"flicker":0,"flash":0,"dark":0.5,"night":false,"frames":10})";
const char* kShareGlare =  // the formula: 0.99
    R"({"area":0.01,"edge":0.05,"bright":0.1,"blown":0.5,"travel":0.01,"straight":0.2,"active":0.5,"flicker":0,"flash":0,"dark":0.3,"night":false,"frames":10})";
const char* kShareCrossing =  // the formula: 0.0
    R"({"area":0.3,"edge":0.3,"bright":0,"blown":0,"travel":0.3,"straight":0.9,"active":0.8,"flicker":0,"flash":0,"dark":0.3,"night":false,"frames":10})";

TEST(ShareStats, CountsAtEachLevel) {
  auto data = [](const char* owner, const char* mfeat) {
    return fmt::format(R"({{"owner":"{}","mfeat":{}}})", owner, mfeat);
  };
  // Four of these eight texts count. The others lack features, lack an answer, have an answer that
  // is neither word, or do not parse, and they are passed over without spoiling the count.
  const std::vector<std::string> texts{
      data("false", kShareHeadlights),                 // 0.97
      data("false", kStill),                      // 0.5
      data("real", kShareGlare),                       // 0.99
      data("real", kShareCrossing),                    // 0.0
      R"({"owner":"real"})",                      // no features: not counted
      fmt::format(R"({{"mfeat":{}}})", kShareGlare),   // no answer: not counted
      fmt::format(R"({{"owner":"maybe","mfeat":{}}})", kShareGlare),
      "not json",
  };
  const ShareStats st = shareStatsOf(texts);
  EXPECT_EQ(st.Junk, 2);
  EXPECT_EQ(st.Real, 2);
  ASSERT_EQ(st.Bars.size(), 4u);
  const std::array<double, 4> levels{0.5, 0.6, 0.75, 0.9};
  // A score equal to the bar counts: the false alarm at 0.5 is caught at the first level and not
  // at 0.6, which leaves the one at 0.97. The real event at 0.99 is lost at each level, the one at
  // 0.0 at none.
  const std::array<int64_t, 4> caught{2, 1, 1, 1}, lost{1, 1, 1, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(st.Bars[i].Bar, levels[i]);
    EXPECT_EQ(st.Bars[i].JunkCaught, caught[i]) << levels[i];
    EXPECT_EQ(st.Bars[i].RealLost, lost[i]) << levels[i];
  }
}

TEST(JunkScore, TheStarterModelsOpinionIsMixedIn) {
  // motionFeatOf reads the "mfeat" key of the event's data, so the label can stay empty.
  auto feat = motionFeatOf(eventWith("", {{"mfeat", kShareCrossing}}));
  ASSERT_TRUE(feat);
  sharedModel m;
  m.Samples = 100;
  // A bias of 10 gives a junk probability of about 0.99995. The scores below are compared exactly,
  // so they rely on the result being rounded: 0.5 * 0.99995 comes out as 0.5.
  m.Logistic = sharedModel::logistic{std::vector<double>(11, 0.0), 10.0};  // junk, surely
  // Without a model the record's own score stands, here 0.0. What the later lines add therefore
  // comes from the model alone.
  EXPECT_EQ(junkScore(feat, nullptr, 0).score, 0.0);
  m.weight = 0.5;
  EXPECT_EQ(junkScore(feat, &m, 0).score, 0.5);
  m.weight = 0;  // no weight of its own: 0.4
  EXPECT_EQ(junkScore(feat, &m, 0).score, 0.4);
  m.Samples = 10;  // too few samples: ignored
  EXPECT_EQ(junkScore(feat, &m, 0).score, 0.0);
}

// ---- Through a real App and the fake hub ----

class Share : public AppFixture {
 protected:
  // Clears the hub's two environment variables, since a value left in the shell that runs the
  // tests would supply an address or key where a test expects none. Then stores two cameras: one
  // with blanks around its model, and one without a model but with a brand of 45 letters.
  void SetUp() override {
    AppFixture::SetUp();
    ::unsetenv("WV_HUB_URL");
    ::unsetenv("WV_HUB_KEY");
    Camera c;
    c.ID = "porch";
    c.Name = "Porch";
    c.Model = "  RLC-811A ";
    c.MainURL = "rtsp://127.0.0.1:8554/porch";
    ASSERT_TRUE(app->SaveCamera(c));
    c.ID = "yard";
    c.Name = "Yard";
    c.Model = "";
    c.Brand = std::string(45, 'b');
    ASSERT_TRUE(app->SaveCamera(c));
  }

  // Sharing on or off, the starter model on or off, against the fake hub with its key.
  void configure(bool on, bool starter) {
    // The address is written with a blank before it and a slash and blank after it, so each test
    // that calls this also relies on shareHub trimming them. The setting is a negative,
    // "noStarter", hence the inverted argument.
    ASSERT_TRUE(editSettings(*app, fmt::format(R"({{"ai":{{"share":{{"on":{},"hub":" {}/ ","hubKey":"{}","noStarter":{}}}}}}})",
                                               on, hub.url(), hub.key(), !starter)));
  }

  // n samples rows made by a fixed-seed generator; every seventh has no motion vector.
  void addSamples(int n, const std::string& camera = "porch") {
    // The fixed seed makes the vectors the same in each run; the labels and sources come from the
    // row number and not from the generator.
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(0, 1);
    const char* labels[] = {"person", "junk:web", "false alarm", "cat", "junk:moth", "vehicle"};
    ASSERT_TRUE(app->db().tx([&](Tx& t) -> Status {
      for (int i = 0; i < n; ++i) {
        std::string motion;
        // Leaves the motion text empty for rows 7, 14, 21 and so on of a call. That is where the
        // tests' totals come from: 14 rows give 12 vectors, 35 give 30, 1400 give 1200 and 2916
        // give 2500.
        if (i % 7 != 6) {
          motion = "[";
          for (int k = 0; k < 11; ++k) motion += fmt::format("{}{}", k ? "," : "", u(rng));
          motion += "]";
        }
        // Labels repeat after six rows and sources after three, so the first row is "ai" and the
        // next two are "deep".
        if (auto st = t.exec("INSERT INTO samples(camera, event_id, label, features, source, created, motion) "
                             "VALUES(?,?,?,?,?,?,?)",
                             camera, i + 1, labels[i % 6], "[]", i % 3 == 0 ? "ai" : "deep", nowMs(), motion);
            !st)
          return st;
      }
      return {};
    }));
  }
  // The first star takes the query's result, the second the row. COUNT yields a row even for an
  // empty table, so the second is filled whenever the query succeeds.
  int64_t motionRows() { return **app->db().queryOne<int64_t>("SELECT COUNT(*) FROM samples WHERE motion != ''"); }

  int64_t addEvent(const std::string& camera, int64_t start, const std::string& verdict, const std::string& data) {
    auto r = app->db().execResult(
        "INSERT INTO events(camera, kind, label, start, end, data, verdict) VALUES(?,?,?,?,?,?,?)", camera, "motion",
        "motion", start, start + 10'000, data, verdict);
    // A function that returns a value cannot use ASSERT, so a failed insert is recorded as a
    // failure and the caller gets id 0.
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }

  shareState state() {
    shareState s;
    // This checks only that the read worked. Whether the document exists is the value inside the
    // result, which other tests look at with a star.
    EXPECT_TRUE(app->db().GetDoc("share", "state", s));
    return s;
  }

  // Filters by path because the fake hub also records model downloads and forget requests. Refused
  // uploads are recorded as well, so a count here is of attempts, not of accepted batches.
  std::vector<Json> uploads() {
    std::vector<Json> out;
    for (const auto& r : hub.received())
      if (r.path == "/v1/learn/samples") out.push_back(Json::parse(r.body));
    return out;
  }

  // Fits the checks of a download: eleven numbers, and 120 samples against the 50 that junkProb
  // needs. An "expires" of 0 sets no end date, or this model would be refused as out of date.
  const std::string modelBody = R"({"version":7,"expires":0,"dims":11,"samples":120,"installs":4,)"
                                R"("labels":{"real":{"n":60,"centroid":[0.1]}},"logistic":{"w":[0,0,0,0,0,0,0,0,0,0,0],"b":2},)"
                                R"("suggestedBar":0.7,"dets":{"person":{"n":5,"installs":3,"w":[0,0,0,0,0,0,0,0,0,0],"b":-1}}})";
  FakeHub hub;
  Ctx ctx;
};

TEST_F(Share, AddressesAndKeys) {
  EXPECT_EQ(shareHub(motionServices(*app)), "");
  configure(false, true);
  // The address is known although sharing is off: shareHub only resolves it, and the callers check
  // whether they may use it.
  EXPECT_EQ(shareHub(motionServices(*app)), hub.url());
  // The edit is merged into the stored settings, so the rest of the share block stays as configure
  // left it.
  ASSERT_TRUE(editSettings(*app, R"({"ai":{"share":{"hub":"ftp://example.org"}}})"));
  EXPECT_EQ(shareHub(motionServices(*app)), "");  // not http(s): the known address, and there is none
  ::setenv("WV_HUB_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(shareHub(motionServices(*app)), "http://127.0.0.1:9");
  ::unsetenv("WV_HUB_URL");

  HubKey other;
  ASSERT_TRUE(editSettings(*app, R"({"ai":{"share":{"hubKey":"c2hvcnQ="}}})"));  // 5 bytes: skipped
  ::setenv("WV_HUB_KEY", (" " + other.publicB64() + "\n").c_str(), 1);
  // The key from the settings has the wrong length and is dropped without an error. The one from
  // the environment is trimmed of its blank and newline, so a single key is left.
  auto keys = starterKeys(motionServices(*app));
  ::unsetenv("WV_HUB_KEY");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(base64Encode(keys[0]), other.publicB64());

  EXPECT_EQ(cameraModelText(motionServices(*app), "porch"), "RLC-811A");
  // The camera has no model, so its brand is used, cut from 45 letters to 40 with an ellipsis
  // added.
  EXPECT_EQ(cameraModelText(motionServices(*app), "yard"), std::string(40, 'b') + "…");
  EXPECT_EQ(cameraModelText(motionServices(*app), "nope"), "");
}

TEST_F(Share, PendingExamplesAsSent) {
  addSamples(14);
  // The arguments are the position to start after and the number of rows to examine. Rows 1 to 6
  // and 8 have vectors, which makes seven and puts the position at 8.
  auto [got, last] = sharePending(motionServices(*app), 0, 7);
  EXPECT_EQ(last, 8);  // the seventh row has no motion vector: not one of the seven examined
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0].Label, "real:person");
  EXPECT_EQ(got[0].Src, "ai");
  EXPECT_EQ(got[0].Model, "RLC-811A");
  EXPECT_EQ(got[0].M.size(), 11u);
  EXPECT_EQ(got[1].Label, "junk:web");
  EXPECT_EQ(got[1].Src, "owner");  // "deep" goes out as the owner's
  EXPECT_EQ(got[2].Label, "junk:other");
  EXPECT_EQ(got[3].Label, "real");
  EXPECT_EQ(got[4].Label, "junk:other");
  EXPECT_EQ(got[5].Label, "real:vehicle");
  // A motion text that is not 11 numbers is skipped, but the position passes it.
  ASSERT_TRUE(app->db().exec("UPDATE samples SET motion='[1,2]' WHERE id=9"));
  ASSERT_TRUE(app->db().exec("UPDATE samples SET motion='[1,2,3,4,5,6,7,8,9,10,null]' WHERE id=10"));
  // Rows 9 and 10 are examined and both are unusable. If the position stayed at 8, the same two
  // rows would fill this batch again on each later run and nothing after them would be sent.
  auto [more, pos] = sharePending(motionServices(*app), 8, 2);
  EXPECT_EQ(pos, 10);
  EXPECT_TRUE(more.empty());
}

TEST_F(Share, BatchesPositionsAndDailyCounts) {
  // With the starter model off no download mixes in, so the requests the hub received can be
  // indexed as uploads.
  configure(true, false);
  addSamples(1400);  // 1200 with motion
  ASSERT_EQ(motionRows(), 1200);
  // Two answered events for the daily counts, one old one left out.
  addEvent("porch", nowMs() - 3'600'000, "false", fmt::format(R"({{"owner":"false","mfeat":{}}})", kShareHeadlights));
  addEvent("porch", nowMs() - 7'200'000, "real", fmt::format(R"({{"owner":"real","mfeat":{}}})", kShareCrossing));
  // If this event of 91 days ago were counted, "real" would be 2 below and not 1.
  addEvent("porch", nowMs() - 91 * 86'400'000LL, "real", fmt::format(R"({{"owner":"real","mfeat":{}}})", kShareCrossing));

  ASSERT_TRUE(ShareNow(motionServices(*app), ctx));
  auto up = uploads();
  ASSERT_EQ(up.size(), 3u);
  // A batch holds at most 500 examples: 1200 = 500 + 500 + 200.
  EXPECT_EQ(up[0]["samples"].size(), 500u);
  EXPECT_EQ(up[1]["samples"].size(), 500u);
  EXPECT_EQ(up[2]["samples"].size(), 200u);
  const shareState s = state();
  EXPECT_EQ(up[0]["install"], s.ID);
  EXPECT_EQ(up[0]["version"], WV_VERSION);
  EXPECT_EQ(up[0]["dets"], Json::array());
  // The counts go with the first upload of the day only.
  EXPECT_EQ(up[0]["stats"]["junk"], 1);
  EXPECT_EQ(up[0]["stats"]["real"], 1);
  // At the 0.9 level the false alarm scored 0.97 is caught, and the real event scored 0.0 is not
  // lost.
  EXPECT_EQ(up[0]["stats"]["bars"][3], Json::parse(R"({"bar":0.9,"junkCaught":1,"realLost":0})"));
  EXPECT_FALSE(up[1].contains("stats"));
  EXPECT_EQ(s.Sent, 1200);
  // The position is the last row with a vector, not the last row. Row 1400 was made with i = 1399,
  // and 1399 % 7 is 6, so it has none and the position ends at 1399.
  EXPECT_EQ(s.Last, **app->db().queryOne<int64_t>("SELECT MAX(id) FROM samples WHERE motion != ''"));
  EXPECT_FALSE(s.StatsDay.empty());
  EXPECT_GT(s.LastAt, 0);
  EXPECT_EQ(s.LastErr, "");
  // The model download followed; it is switched off here.
  for (const auto& r : hub.received()) {
    EXPECT_EQ(r.header("User-Agent"), "Wardvale/" WV_VERSION);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // A download that is switched off is not noted as a failed one.
  EXPECT_EQ(s.ModelErr, "");

  // The upload log keeps the last five, newest first, with the bodies exactly as sent.
  std::vector<shareSent> log;
  ASSERT_TRUE(app->db().GetDoc("share", "sent", log));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Samples, 200);
  // The log runs newest first and the hub's list oldest first, so entry 0 is matched with the
  // third request.
  EXPECT_EQ(log[0].Body.text, hub.received()[2].body);

  // Nothing new and the counts sent today: nothing is sent.
  hub.clear();
  ASSERT_TRUE(ShareNow(motionServices(*app), ctx));
  EXPECT_TRUE(hub.received().empty());

  // 2500 new examples take two runs: four batches, then one.
  addSamples(2916);  // 2500 with motion
  ASSERT_TRUE(ShareNow(motionServices(*app), ctx));
  // One run sends at most four batches, 4 * 500 = 2000, which takes the total from 1200 to 3200.
  // The remaining 500 wait for the next run and bring it to 3700.
  EXPECT_EQ(uploads().size(), 4u);
  EXPECT_EQ(state().Sent, 3200);
  ASSERT_TRUE(ShareNow(motionServices(*app), ctx));
  auto all = uploads();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4]["samples"].size(), 500u);
  EXPECT_EQ(state().Sent, 3700);
  ASSERT_TRUE(app->db().GetDoc("share", "sent", log));
  // Eight uploads were accepted in this test, 3 + 4 + 1, and the log still holds five.
  EXPECT_EQ(log.size(), 5u);
}

TEST_F(Share, AFailedUploadIsSentAgain) {
  configure(true, false);
  addSamples(20);
  hub.postStatus(503);
  auto st = ShareNow(motionServices(*app), ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the hub said 503");
  shareState s = state();
  // The positions and the day of the counts move only once the hub has accepted the upload. Moving
  // them earlier would lose this batch and the day's counts.
  EXPECT_EQ(s.Last, 0);
  EXPECT_EQ(s.Sent, 0);
  EXPECT_EQ(s.StatsDay, "");
  EXPECT_EQ(s.LastErr, "the hub said 503");
  std::vector<shareSent> log;
  EXPECT_FALSE(*app->db().GetDoc("share", "sent", log));  // nothing accepted, nothing logged
  const std::string first = hub.received()[0].body;

  hub.postStatus(200);
  ASSERT_TRUE(ShareNow(motionServices(*app), ctx));
  ASSERT_EQ(hub.received().size(), 2u);
  // Equal bodies also mean an equal "install" number, so the share number made for the failed
  // attempt was kept for the second.
  EXPECT_EQ(hub.received()[1].body, first);  // the same batch, the same counts
  s = state();
  EXPECT_EQ(s.Last, 20);
  EXPECT_EQ(s.LastErr, "");

  // A hub that cannot be reached: the transport error, positions unchanged.
  addSamples(3);
  ASSERT_TRUE(editSettings(*app, R"({"ai":{"share":{"hub":"http://127.0.0.1:1"}}})"));
  ASSERT_FALSE(ShareNow(motionServices(*app), ctx));
  // The three new rows are still waiting: the position stays at 20 so that a later run finds them.
  EXPECT_EQ(state().Last, 20);
  EXPECT_NE(state().LastErr, "");
}

// A run in the exchange's turn that waits on a hub holds up another caller only as long as that
// caller's own context.
TEST_F(Share, AWaitForTheExchangesTurnEndsWithTheCallersContext) {
  // Takes the connection but does not answer, so the upload stays open for as long as its context
  // lives.
  SilentPeer silent;
  ASSERT_GT(silent.port(), 0);
  configure(true, true);
  ASSERT_TRUE(editSettings(*app, fmt::format(R"({{"ai":{{"share":{{"hub":"http://127.0.0.1:{}"}}}}}})", silent.port())));
  Ctx hung = withCancel(Ctx());
  // The thread uses hung by reference and joins when it goes out of scope. It is declared after
  // hung so that it ends first, and the cancel at the end lets that join return.
  std::jthread run([&] { (void)ShareNow(motionServices(*app), hung); });
  // Without this wait the fetch below could get the turn first and would then be timing its own
  // request, not the wait for the turn.
  ASSERT_TRUE(eventually([&] { return silent.taken() == 1; }));  // the upload is under way
  auto st = FetchStarter(motionServices(*app), withTimeout(Ctx(), std::chrono::milliseconds(100)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  hung.cancel();
}

TEST_F(Share, SharingOffOrNoHubSendsNothing) {
  // With examples waiting, an empty list of requests at the end means that sending was refused,
  // not that there was nothing to send.
  addSamples(5);
  configure(false, false);
  // The hub's address is known at this point, so the three errors come from the switches. Below,
  // the switches are on and the address is empty, which gives the other message.
  EXPECT_EQ(ShareNow(motionServices(*app), ctx).error().message(), "sharing is off");
  EXPECT_EQ(FetchStarter(motionServices(*app), ctx).error().message(), "the starter model is switched off");
  EXPECT_EQ(ForgetShared(motionServices(*app), ctx).error().message(), "sharing is off");
  ASSERT_TRUE(editSettings(*app, R"({"ai":{"share":{"on":true,"hub":"","noStarter":false}}})"));
  EXPECT_EQ(ShareNow(motionServices(*app), ctx).error().message(), "no Wardvale hub yet");
  EXPECT_EQ(FetchStarter(motionServices(*app), ctx).error().message(), "no Wardvale hub yet");
  EXPECT_EQ(ForgetShared(motionServices(*app), ctx).error().message(), "no Wardvale hub yet");
  EXPECT_TRUE(hub.received().empty());
}

TEST_F(Share, StarterModelChecks) {
  // Sharing stays off for the whole test: downloading the starter model does not depend on it.
  configure(false, true);
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: accepted
  };
  const int64_t past = nowMs() - 1000, future = nowMs() + 86'400'000;
  // A "*" stands for any error text, used where the message comes from parsing. The number of
  // dimensions matters once a model has samples: 12 with 120 samples is refused, while 0 with 0
  // samples is accepted for its detector trust. The order counts too, since a later step reuses
  // entry 5.
  const Case cases[] = {
      {"twelve numbers for 120 samples", R"({"version":1,"dims":12,"samples":120,"installs":3})",
       "the hub's model does not fit this version"},
      {"expired", fmt::format(R"({{"version":1,"dims":11,"samples":120,"expires":{}}})", past),
       "the hub's model is out of date"},
      {"not an object", "[1,2,3]", "the hub's model is not a JSON object"},
      {"a wrong type", R"({"version":"seven","dims":11,"samples":120})", "*"},
      {"not JSON", "{version", "*"},
      {"only detector trust", R"({"version":2,"dims":0,"samples":0,"dets":{"person":{"w":[0,0,0,0,0,0,0,0,0,0],"b":1}}})", ""},
      {"a full model", fmt::format(R"({{"version":3,"dims":11,"samples":120,"expires":{}}})", future), ""},
  };
  for (const auto& c : cases) {
    // A refused download keeps the previous model, so without this delete the check that nothing
    // was stored would find the one from an earlier case.
    ASSERT_TRUE(app->db().DelDoc("share", "model"));
    hub.model(c.body);
    Status st = FetchStarter(motionServices(*app), ctx);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(state().ModelErr, "") << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      if (c.error != "*") {
        EXPECT_EQ(st.error().message(), c.error) << c.name;
      }
      // The stored error is the same text the caller gets, so the two cannot tell different
      // stories.
      EXPECT_EQ(state().ModelErr, st.error().message()) << c.name;
      sharedModel m;
      EXPECT_FALSE(*app->db().GetDoc("share", "model", m)) << c.name << ": a refused model is never stored";
    }
  }
  // The last one is kept exactly as sent and used; a model only for detector trust is used as well,
  // but gives no junk probability.
  json::Raw raw;
  ASSERT_TRUE(*app->db().GetDoc("share", "model", raw));
  EXPECT_EQ(state().ModelVer, 3);
  ASSERT_TRUE(sharedModelNow(motionServices(*app)));

  hub.model(cases[5].body);
  // Replaces version 3 with version 2: a lower number is no reason to refuse a model. The failed
  // downloads below must then leave version 2 in place.
  ASSERT_TRUE(FetchStarter(motionServices(*app), ctx));
  auto m = sharedModelNow(motionServices(*app));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->junkProb(std::vector<float>(11, 0.5f)));
  EXPECT_TRUE(m->detTrust("", "person", std::vector<float>(10, 0.5f)));

  // Failed downloads keep the previous model: a wrong signature, a bad status.
  hub.model(modelBody);
  // Signed over the right bytes, but with a fresh key that is not in the settings.
  hub.modelSignature(base64Encode(HubKey().sign(modelBody)));
  EXPECT_EQ(FetchStarter(motionServices(*app), ctx).error().message(), "the starter model’s signature doesn’t match — not using it");
  hub.model(modelBody, 500);
  EXPECT_EQ(FetchStarter(motionServices(*app), ctx).error().message(), "the hub said 500");
  EXPECT_EQ(sharedModelNow(motionServices(*app))->Version, 2);
  // A model body over 1 MiB is cut and so fails its signature.
  hub.model(R"({"version":9,"dims":11,"samples":60,"pad":")" + std::string(1 << 20, 'x') + "\"}");
  EXPECT_EQ(FetchStarter(motionServices(*app), ctx).error().message(), "the starter model’s signature doesn’t match — not using it");
  // Switched off: the stored model is not used.
  configure(false, false);
  // The document is still stored. The switch is checked when the model is used and not only when
  // it is fetched.
  EXPECT_FALSE(sharedModelNow(motionServices(*app)));
  // With sharing off, nothing but model downloads may have reached the hub in this test.
  for (const auto& r : hub.received()) EXPECT_EQ(r.method + " " + r.path, "GET /v1/learn/model");
}

TEST_F(Share, WeightPerCamera) {
  configure(false, true);
  hub.model(modelBody);
  EXPECT_FALSE(sharedModelFor(motionServices(*app), "porch"));  // no model yet
  ASSERT_TRUE(FetchStarter(motionServices(*app), ctx));
  // A camera without examples of its own gives the starter model its full half of the score. The
  // weight falls as the camera's own examples grow, to 0.2 at 30.
  EXPECT_EQ(sharedModelFor(motionServices(*app), "porch")->weight, 0.5);  // no examples
  addSamples(35);                                          // 30 with motion
  EXPECT_EQ(sharedModelFor(motionServices(*app), "porch")->weight, 0.5);   // the count is cached
  ASSERT_TRUE(FetchStarter(motionServices(*app), ctx));                    // a new model counts again
  EXPECT_DOUBLE_EQ(sharedModelFor(motionServices(*app), "porch")->weight, 0.2);
  // The count is kept for each camera: the 30 examples belong to the porch, so the yard still has
  // the weight for none.
  EXPECT_EQ(sharedModelFor(motionServices(*app), "yard")->weight, 0.5);
  // Expired models are not used.
  ASSERT_TRUE(app->db().PutDoc("share", "model", json::Raw{R"({"version":1,"dims":11,"samples":60,"expires":5})"}));
  // This document was written past FetchStarter, so the expiry is checked on use as well as on
  // download, and a stored model stops counting when its time comes.
  EXPECT_FALSE(sharedModelFor(motionServices(*app), "porch"));
}

TEST_F(Share, PendingFindsAndDoubtfulFinds) {
  const int64_t old = nowMs() - 3'600'000;
  const std::string seen = seenOfFinds({{"person", 0.9}, {"person", 0.8}});
  const int64_t a = addEvent("porch", old, "", fmt::format(R"({{"owner":"false","seen":{}}})", seen));
  addEvent("porch", old, "", R"({"owner":"false"})");                               // no finds
  // Neither the owner nor the AI has answered, so this event gives no examples, yet the position
  // passes it.
  const int64_t c = addEvent("yard", old, "", fmt::format(R"({{"seen":{}}})", seen));  // truth unknown
  addEvent("porch", nowMs() - 60'000, "", fmt::format(R"({{"owner":"false","seen":{}}})", seen));  // too new
  auto [dets, last] = detPending(motionServices(*app), 0, 300);
  // The position stops before the event of a minute ago. Passing it would skip that event for
  // good, before an answer could reach it.
  EXPECT_EQ(last, c);
  ASSERT_EQ(dets.size(), 2u);
  EXPECT_EQ(dets[0].Label, "no:person");
  EXPECT_EQ(dets[0].Model, "RLC-811A");
  // The limit counts events, not finds: one event is examined and both of its people come back.
  auto [one, pos] = detPending(motionServices(*app), 0, 1);
  EXPECT_EQ(pos, a);
  EXPECT_EQ(one.size(), 2u);

  // Doubtful below a trust of 0.3: a bias alone sets the probability.
  Camera cam;
  cam.Model = "RLC-811A";
  const detFind find{.Label = "person", .Score = 0.9};
  EXPECT_FALSE(detDoubtful(motionServices(*app), &cam, find));  // no model
  auto trust = [&](double p) {
    // The inverse of the logistic function. With zero weights the trust comes out as p for any
    // find: 0.29 gives a bias of about -0.90 and a trust of 0.29 again.
    const double b = std::log(p / (1 - p));
    ASSERT_TRUE(app->db().PutDoc("share", "model",
                                 json::Raw{fmt::format(R"({{"version":1,"samples":0,"dims":0,"dets":{{"person":{{"w":[0,0,0,0,0,0,0,0,0,0],"b":{}}}}}}})", b)}));
  };
  trust(0.29);
  EXPECT_TRUE(detDoubtful(motionServices(*app), &cam, find));
  // The class-wide entry would call this find doubtful, but without a camera no judgement is made.
  // Doubt needs a trust below 0.3, so having no trust at all leaves the find alone.
  EXPECT_FALSE(detDoubtful(motionServices(*app), nullptr, find));
  EXPECT_FALSE(detDoubtful(motionServices(*app), &cam, detFind{.Label = "car"}));  // no trust model for it
  trust(0.31);
  EXPECT_FALSE(detDoubtful(motionServices(*app), &cam, find));
}

TEST_F(Share, UploadsCarryFindsAndMovePastThem) {
  configure(true, false);
  const int64_t old = nowMs() - 3'600'000;
  addEvent("porch", old, "", fmt::format(R"({{"owner":"false","seen":{}}})", seenOfFinds({{"person", 0.9}})));
  ASSERT_TRUE(ShareNow(motionServices(*app), ctx));
  auto up = uploads();
  ASSERT_EQ(up.size(), 1u);
  // There are no motion examples here: finds alone are reason enough for an upload, and the empty
  // list is still sent as a list.
  EXPECT_EQ(up[0]["samples"], Json::array());
  EXPECT_EQ(up[0]["dets"][0]["label"], "no:person");
  EXPECT_EQ(up[0]["dets"][0]["f"].size(), 10u);
  EXPECT_EQ(state().SentDets, 1);
  // The position is the id of the only event, while SentDets counts examples; both are 1 because
  // that event has one find.
  EXPECT_EQ(state().LastDet, 1);
}

TEST_F(Share, ForgettingMakesANewShareNumber) {
  configure(true, false);
  addSamples(8);
  ASSERT_TRUE(ShareNow(motionServices(*app), ctx));
  const shareState before = state();
  // Seven of the eight rows have a vector.
  ASSERT_EQ(before.Sent, 7);

  hub.postStatus(500);
  EXPECT_EQ(ForgetShared(motionServices(*app), ctx).error().message(), "the hub said 500");
  // The old number must survive a refusal: it is what names the data at the hub, and a later
  // attempt has to send it again.
  EXPECT_EQ(state().ID, before.ID);  // nothing changes here

  hub.postStatus(200);
  ASSERT_TRUE(ForgetShared(motionServices(*app), ctx));
  auto got = hub.received();
  EXPECT_EQ(got.back().path, "/v1/learn/forget");
  EXPECT_EQ(Json::parse(got.back().body), Json::object({{"install", before.ID}}));
  const shareState after = state();
  EXPECT_EQ(after.ID.size(), 32u);
  EXPECT_NE(after.ID, before.ID);
  EXPECT_EQ(after.Sent, 0);
  EXPECT_EQ(after.Last, before.Last);  // examples sent before are not sent again
  // Starts with one entry so that the empty result below must come from the stored document and
  // not from an untouched vector.
  std::vector<shareSent> log{shareSent{}};
  ASSERT_TRUE(*app->db().GetDoc("share", "sent", log));
  EXPECT_TRUE(log.empty());

  // A new share number or new positions the database cannot keep make an error, not a success.
  for (const char* when : {"INSERT", "UPDATE"})
    ASSERT_TRUE(app->db().exec(fmt::format(
        "CREATE TRIGGER no_{0} BEFORE {0} ON docs BEGIN SELECT RAISE(ABORT, 'disk full'); END", when)));
  // The hub still answers 200, so the error can only come from storing the result. The triggers
  // cover both inserting and updating a document, whichever way it is written.
  auto forgot = ForgetShared(motionServices(*app), ctx);
  ASSERT_FALSE(forgot);
  EXPECT_NE(forgot.error().message().find("disk full"), std::string::npos) << forgot.error().message();
  // Gives the next run something to upload, so that it has new positions to store.
  addSamples(3);
  auto shared = ShareNow(motionServices(*app), ctx);
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().message().find("disk full"), std::string::npos) << shared.error().message();
}

TEST_F(Share, TheDailyTaskUnderEachSetting) {
  addSamples(3);
  hub.model(modelBody);
  struct Case {
    const char* name;
    bool on, starter, hubKnown;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sharing on", true, true, true, {"POST /v1/learn/samples", "GET /v1/learn/model"}},
      {"only the starter model", false, true, true, {"GET /v1/learn/model"}},
      {"both off", false, false, true, {}},
      {"no hub", true, true, false, {}},
  };
  for (const auto& c : cases) {
    configure(c.on, c.starter);
    if (!c.hubKnown) {
      ASSERT_TRUE(editSettings(*app, R"({"ai":{"share":{"hub":""}}})"));
    }
    // Resets the positions, or the three examples sent in the first case would leave later cases
    // with nothing to send, whatever their settings.
    ASSERT_TRUE(app->db().DelDoc("share", "state"));
    hub.clear();
    // Two turns of the loop: the first wait of 30 minutes, one day, then the end.
    std::vector<Duration> waits;
    Ctx loop = withCancel(ctx);
    // The wait is passed in, so no real time goes by. It returns false once the context is
    // cancelled on the second wait, which ends the loop after one round of work between the two
    // waits.
    shareLoop(motionServices(*app), loop, [&](const Ctx& cx, Duration d) {
      waits.push_back(d);
      if (waits.size() == 2) loop.cancel();
      return !cx.done();
    });
    ASSERT_EQ(waits.size(), 2u) << c.name;
    EXPECT_EQ(waits[0], std::chrono::minutes(30));
    EXPECT_EQ(waits[1], std::chrono::hours(24));
    // The order is checked too: the upload comes before the download. In the first case the model
    // is fetched once, not once for sharing and again for the starter model.
    EXPECT_EQ(hub.calls(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace wv
