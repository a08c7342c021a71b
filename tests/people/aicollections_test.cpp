// The collection step: unchecked collection pictures shown to a loopback stand-in AI service as one
// numbered grid through the real AI gateway, the pictures it is sure don't fit taken out under the
// collections' own guard, logged, and given back by the undo.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "base/root.h"
#include "collections/collections.h"
#include "collections/items.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/fake_ai/fake_ai.h"
#include "media/picture.h"
#include "media/picturekit.h"
#include "people/people.h"
#include "store/db.h"
#include "testkit.h"

namespace wv::aicollectionstest {

constexpr int64_t kNow = 1'780'000'000'000;
using rgb = std::array<uint8_t, 3>;
constexpr rgb kBackground{48, 48, 48};
const std::string kCol = "c0123456789";

struct Asked {
  std::string prompt;
  std::vector<std::string> pictures;
};

struct ItemState {
  std::string state;
  int64_t removed = 0;
  int checked = 0;
  friend bool operator==(const ItemState&, const ItemState&) = default;
};
void PrintTo(const ItemState& s, std::ostream* os) {
  *os << "{state '" << s.state << "', removed " << s.removed << ", checked " << s.checked << "}";
}

class CollectionStep : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("wv-aicol-");
    std::filesystem::create_directories(dir_ + "/media/collections");
    auto opened = OpenDB(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);

    settings_ = std::make_shared<Settings>(defaultSettings());
    account_.ID = "claude";
    account_.Kind = "anthropic";
    account_.Name = "Anthropic key";
    account_.Enabled = true;
    account_.APIKey = "sk-ant-test";
    account_.BaseURL = service_.url();
    settings_->AI.Providers = {account_};
    AIServices svc;
    svc.settings = [this] { return std::shared_ptr<const Settings>(settings_); };
    svc.db = db_.get();
    svc.time = &time_;
    ai_ = std::make_unique<AIManager>(std::move(svc));

    PeopleServices ps;
    ps.db = db_.get();
    ps.time = &time_;
    ps.media = [this] { return Root(dir_ + "/media"); };
    ps.askModel = [this](const Ctx& ctx, std::string_view account, std::string_view model, std::string_view system,
                         std::string_view prompt, const std::vector<std::string>& pictures) {
      EXPECT_EQ(system, kSortingInstruction);
      {
        std::lock_guard l(mu_);
        asked_.push_back({std::string(prompt), pictures});
      }
      if (whileAsking) whileAsking();
      return ai_->AskModel(ctx, account, model, system, prompt, pictures);
    };
    ps.publish = [this](std::string_view type, std::string_view data) {
      std::lock_guard l(mu_);
      published_.push_back(std::string(type) + " " + std::string(data));
    };
    ps.restoreAIItem = [this](int64_t item) { return restoreAIItem(*db_, item); };
    ps.getCollection = [this](std::string_view id) { return getCollection(*db_, id); };
    ps.collectionItem = [this](int64_t item) -> std::optional<collectionPic> {
      auto it = getCollectionItem(*db_, item);
      if (!it) return std::nullopt;
      return collectionPic{.ID = it->ID, .Collection = it->Collection, .State = it->State, .Starred = it->Starred,
                           .Manual = it->Manual, .Path = it->Path, .Thumb = thumbRel(it->Path)};
    };
    ps.markChecked = [this](const std::vector<int64_t>& items) { markAIChecked(*db_, items); };
    ps.aiRemoveItem = [this](int64_t item, int64_t now) { return aiRemoveItem(*db_, item, now); };
    people_ = std::make_unique<People>(std::move(ps));

    Collection c{.ID = kCol, .Name = "Cars", .Picture = "best", .Created = 1};
    c.Rules.Labels = {"car", "truck"};
    c.Rules.Zones = {"Street"};
    ASSERT_TRUE(db_->PutDoc("collection", kCol, c));
  }
  void TearDown() override {
    people_.reset();
    ai_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  static std::string jpeg(rgb c) { return *encodeJPEG(testpics::filled(64, 64, c), 95); }
  void write(const std::string& rel, const std::string& bytes) {
    const std::string path = dir_ + "/media/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // An item of the collection whose picture has one colour and whose thumbnail another (none when
  // thumb is empty); picture bytes replace the picture when given.
  int64_t item(rgb picture, std::optional<rgb> thumb, std::string state = "", int starred = 0, int manual = 0,
               std::optional<std::string> bytes = std::nullopt) {
    const int n = ++items_;
    const std::string path = "collections/" + kCol + "/2026-05-28/" + std::to_string(n) + "-car.jpg";
    write(path, bytes.value_or(jpeg(picture)));
    if (thumb) write(thumbRel(path), jpeg(*thumb));
    auto r = db_->execResult(
        "INSERT INTO collection_items(collection,event_id,camera,label,sublabel,ts,path,full_path,w,h,size,note,"
        "tags,starred,state,removed,manual,source,created) VALUES(?,?,'front','car','',?,?,'',640,480,10,'','',?,?,0,?,"
        "'recording',5)",
        kCol, n, 1000 + n, path, starred, state, manual);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }
  ItemState state(int64_t id) {
    auto r = db_->queryOne<std::string, int64_t, int64_t>(
        "SELECT state,removed,ai_checked FROM collection_items WHERE id=?", id);
    EXPECT_TRUE(r && *r);
    if (!r || !*r) return {};
    return {std::get<0>(**r), std::get<1>(**r), static_cast<int>(std::get<2>(**r))};
  }
  unitResult run(const std::vector<int64_t>& ids, std::string col = kCol) {
    return people_->collectionUnit(Ctx(), account_, "", "run7", trainUnit{.IDs = ids, .Col = std::move(col)});
  }
  std::vector<Asked> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }
  std::vector<std::string> published() {
    std::lock_guard l(mu_);
    return published_;
  }
  std::vector<int64_t> flaggedDecisions() {
    auto ids = db_->query<int64_t>("SELECT id FROM ai_decisions WHERE step='collections' AND action='flagged' ORDER BY id");
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<int64_t>{};
  }
  static std::string says(const std::string& photos) { return R"({"photos": [)" + photos + "]}"; }

  std::string dir_;
  FakeAIService service_;
  FakeTime time_{kNow};
  std::unique_ptr<DB> db_;
  std::shared_ptr<Settings> settings_;
  std::unique_ptr<AIManager> ai_;
  std::unique_ptr<People> people_;
  AIProvider account_;
  std::function<void()> whileAsking;  // runs while the AI is being asked, no lock held
  int items_ = 0;
  std::mutex mu_;
  std::vector<Asked> asked_;
  std::vector<std::string> published_;
};

bool near(std::array<uint8_t, 3> got, rgb want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(got[i]) - int(want[i])) > 30) return false;
  return true;
}

TEST_F(CollectionStep, FivePicturesInRowsOfThreeAllCheckedTheSureOneTakenOutAndGivenBack) {
  const std::vector<rgb> thumbs = {{220, 40, 40}, {40, 220, 40}, {40, 40, 220}, {220, 220, 40}, {40, 220, 220}};
  std::vector<int64_t> ids;
  for (std::size_t i = 0; i < thumbs.size(); ++i)
    ids.push_back(i == 2 ? item({40, 40, 220}, std::nullopt)  // no thumbnail: its picture is shown
                         : item({128, 128, 128}, thumbs[i]));
  service_.say(says(R"({"n": 2, "fits": false, "confidence": 0.9, "reason": "parked   car"},)"
                    R"({"n": 5, "fits": true, "confidence": 0.9, "reason": "car driving past"})"));

  auto [tally, st] = run(ids);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.calls, 1);
  EXPECT_EQ(tally.flagged, 1);

  const auto q = asked();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].prompt, collectionPrompt(*getCollection(*db_, kCol), 5));
  ASSERT_EQ(q[0].pictures.size(), 1u);
  auto grid = decodeJPEG(q[0].pictures[0]);
  ASSERT_TRUE(grid);
  const rgbaPicture g = toRGBA(*grid);
  ASSERT_EQ(g.width, 3 * 260 - 4);
  ASSERT_EQ(g.height, 2 * 256 + 4);
  auto colour = [&](int x, int y) {
    auto p = testpics::at(g, x, y);
    return std::array<uint8_t, 3>{p[0], p[1], p[2]};
  };
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const int x = (k % 3) * 260, y = (k / 3) * 260;
    if (k == 5) {
      EXPECT_TRUE(near(colour(x + 128, y + 128), kBackground));  // the second row holds two
      continue;
    }
    EXPECT_TRUE(near(colour(x + 128, y + 200), thumbs[k]));
    EXPECT_TRUE(near(colour(x + 4, y + 4), {0, 0, 0}));  // the number's box in the top-left corner
  }

  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(state(ids[i]), (i == 1 ? ItemState{"ai", kNow, 1} : ItemState{"", 0, 1}));
  }
  EXPECT_EQ(published(), std::vector<std::string>{"collection {\"collection\":\"" + kCol + "\"}"});

  auto row = db_->queryOne<std::string, int64_t, std::string, double, std::string, std::string, std::string>(
      "SELECT run,item,answer,confidence,reason,undo,provider FROM ai_decisions WHERE step='collections' AND item=?", ids[1]);
  ASSERT_TRUE(row && *row);
  const auto& [runID, itemID, answer, conf, reason, undo, provider] = **row;
  EXPECT_EQ(runID, "run7");
  EXPECT_EQ(itemID, ids[1]);
  EXPECT_EQ(answer, R"({"N":2,"Yes":false,"Confidence":0.9,"What":"parked car"})");
  EXPECT_DOUBLE_EQ(conf, 0.9);
  EXPECT_EQ(reason, "parked car");
  EXPECT_EQ(undo, "{\"collection\":\"" + kCol + "\",\"item\":" + std::to_string(ids[1]) + "}");  // a map: keys sorted
  EXPECT_EQ(provider, "Claude");

  const auto flagged = flaggedDecisions();
  ASSERT_EQ(flagged.size(), 1u);
  ASSERT_TRUE(people_->UndoDecision(flagged[0]));
  EXPECT_EQ(state(ids[1]), (ItemState{"", 0, 1}));
  auto again = people_->UndoDecision(flagged[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "that was already undone");
}

TEST_F(CollectionStep, OnlyASureNoTakesAPictureOut) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(item({200, 200, 200}, std::nullopt));
  service_.say(says(R"({"n": 1, "fits": false, "confidence": 0.8},)"
                    R"({"n": 2, "fits": false, "confidence": 0.79},)"
                    R"({"n": 3, "fits": true, "confidence": 0.99},)"
                    R"({"n": 4, "fits": "no", "confidence": "95%", "reason": "empty driveway"})"));
  auto [tally, st] = run(ids);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.flagged, 2);
  EXPECT_EQ(state(ids[0]).state, "ai");
  EXPECT_EQ(state(ids[1]).state, "");
  EXPECT_EQ(state(ids[2]).state, "");
  EXPECT_EQ(state(ids[3]).state, "ai");
  EXPECT_EQ(flaggedDecisions().size(), 2u);
}

TEST_F(CollectionStep, PicturesThatCantBeShownAreLeftOut) {
  const int64_t removed = item({200, 0, 0}, rgb{200, 0, 0}, "removed");  // its event was judged false meanwhile
  const int64_t unreadable = item({0, 0, 0}, std::nullopt, "", 0, 0, "not a picture");
  const int64_t kept = item({0, 200, 0}, rgb{0, 200, 0});
  service_.say(says(R"({"n": 1, "fits": false, "confidence": 0.95})"));

  auto [tally, st] = run({removed, 4242, unreadable, kept});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.calls, 1);
  EXPECT_EQ(tally.flagged, 1);
  const auto q = asked();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].prompt.find("The grid shows 1 pictures numbered 1 to 1"), std::string::npos) << q[0].prompt;
  auto grid = decodeJPEG(q[0].pictures.at(0));
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->width, 256);
  EXPECT_EQ(state(kept), (ItemState{"ai", kNow, 1}));
  EXPECT_EQ(state(removed), (ItemState{"removed", 0, 0}));  // neither shown nor checked
  EXPECT_EQ(state(unreadable), (ItemState{"", 0, 0}));

  // Nothing left to show, or no such collection: nothing is asked.
  for (auto [ids, col] : {std::pair<std::vector<int64_t>, std::string>{{removed, unreadable}, kCol},
                          std::pair<std::vector<int64_t>, std::string>{{kept}, "c9999999999"}}) {
    auto [t, s] = run(ids, col);
    EXPECT_TRUE(s);
    EXPECT_EQ(t.calls, 0);
  }
  EXPECT_EQ(asked().size(), 1u);
  EXPECT_EQ(service_.received().size(), 1u);
}

TEST_F(CollectionStep, TheGuardKeepsWhatChangedWhileTheAIWasAnswering) {
  const int64_t starred = item({10, 10, 10}, std::nullopt);
  const int64_t manual = item({10, 10, 10}, std::nullopt);
  const int64_t judged = item({10, 10, 10}, std::nullopt);
  // Planned as kept and unstarred; the owner and the collections act before the answer comes.
  whileAsking = [&] {
    ASSERT_TRUE(db_->exec("UPDATE collection_items SET starred=1 WHERE id=?", starred));
    ASSERT_TRUE(db_->exec("UPDATE collection_items SET manual=1 WHERE id=?", manual));
    ASSERT_TRUE(db_->exec("UPDATE collection_items SET state='removed', removed=5 WHERE id=?", judged));
  };
  service_.say(says(R"({"n": 1, "fits": false, "confidence": 0.95},)"
                    R"({"n": 2, "fits": false, "confidence": 0.95},)"
                    R"({"n": 3, "fits": false, "confidence": 0.95})"));
  auto [tally, st] = run({starred, manual, judged});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.flagged, 3);
  EXPECT_EQ(state(starred), (ItemState{"", 0, 1}));
  EXPECT_EQ(state(manual), (ItemState{"", 0, 1}));
  EXPECT_EQ(state(judged), (ItemState{"removed", 5, 1}));
  EXPECT_EQ(flaggedDecisions().size(), 3u);  // logged all the same

  // Their undo changes nothing either.
  for (int64_t d : flaggedDecisions()) EXPECT_TRUE(people_->UndoDecision(d));
  EXPECT_EQ(state(judged), (ItemState{"removed", 5, 1}));
}

TEST_F(CollectionStep, AnAnswerThatCantBeReadLeavesThePicturesUnchecked) {
  const int64_t a = item({200, 200, 200}, std::nullopt);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    int calls;
  };
  const std::vector<Case> cases = {
      {"no photos", [&] { service_.say(R"({"fits": false})"); }, "the AI didn't answer per photo", 1},
      {"the service fails", [&] { service_.script({.status = 500, .body = "down"}); },
       "500 Internal Server Error: down", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto [tally, st] = run({a});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(tally.calls, c.calls);
    EXPECT_EQ(tally.flagged, 0);
    EXPECT_EQ(state(a), (ItemState{"", 0, 0}));
  }
  EXPECT_TRUE(flaggedDecisions().empty());
  EXPECT_TRUE(published().empty());
}

TEST(CollectionPrompt, NameLabelsAndZones) {
  struct Case {
    std::string name;
    std::vector<std::string> labels, zones;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"Cars", {"car", "truck"}, {"Street"},
       R"(The owner keeps a collection of camera pictures called "Cars". It should only hold pictures of: car, truck (in the Street area).)"},
      {"Anything", {}, {}, R"(The owner keeps a collection of camera pictures called "Anything". It should only hold pictures of: .)"},
      {"Front", {}, {"Drive", "Gate"},
       R"(The owner keeps a collection of camera pictures called "Front". It should only hold pictures of:  (in the Drive, Gate area).)"},
      {"My \"best\" \\ cats\n", {"cat"}, {},
       R"(The owner keeps a collection of camera pictures called "My \"best\" \\ cats\n". It should only hold pictures of: cat.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collection col{.ID = "c1", .Name = c.name};
    col.Rules.Labels = c.labels;
    col.Rules.Zones = c.zones;
    const std::string p = collectionPrompt(col, 6);
    EXPECT_EQ(p.substr(0, p.find('\n')), c.first);
  }
  const std::string p = collectionPrompt(Collection{.ID = "c1", .Name = "Cars"}, 6);
  const std::string rest = p.substr(p.find('\n'));
  EXPECT_EQ(rest,
            "\nThe grid shows 6 pictures numbered 1 to 6, the number in the top-left corner of each. For each, does it "
            "fit the collection (its name and what it should hold)? For example a parked car doesn't fit a collection "
            "of cars going past, and an empty driveway fits none.\nReply {\"photos\": [{\"n\": 1, \"fits\": true or "
            "false, \"confidence\": 0 to 1, \"reason\": \"a few words\"}]}");
}

}  // namespace wv::aicollectionstest
