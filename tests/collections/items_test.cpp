// The collection item store on a real database and media folder: the JSON form of an item, listings
// and their pages, counts, tags, moving and deleting items and whole collections, rows that name files
// outside their own collection, and who may see which collection and picture.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/root.h"
#include "collections/access.h"
#include "collections/collections.h"
#include "collections/items.h"
#include "core/router.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

// The three ids share one shape, a "c" and ten more characters, and kC ends in letters so ids
// aren't taken for plain numbers. SetUp stores a collection document for each.
const std::string kA = "c0000000001", kB = "c0000000002", kC = "c00000000ab";
// The day folder in the paths that add builds. It isn't derived from ts, so an item with ts 1000
// still lies under 2026-03-07.
const std::string kDay = "2026-03-07";

// One row of collection_items as a test writes it.
struct ItemRow {
  std::string collection = kA;
  int64_t event = 0;  // 0: the next free one
  std::string camera = "front";
  int64_t ts = 1000;
  std::string label = "person";
  std::string sublabel;
  std::string note;
  std::string tags;
  std::string state;
  int starred = 0;
  int manual = 0;
  int64_t size = 10;
  bool files = false;               // write the picture, thumbnail and full frame below the media folder
  // Optional rather than empty by default, because an empty path is a case of its own: a row that
  // has no picture.
  std::optional<std::string> path;  // else the usual one of the collection, day and event
  std::string full;                 // with files and no path: the usual full frame
};

// Gives each test its own temporary folder with a database under data and a media folder beside
// it, plus helpers that write rows and files directly, so a test can create states the store's own
// functions might refuse.
class ItemStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("wv-citems");
    ASSERT_FALSE(dir.empty());
    fs::create_directories(dir + "/data");
    // The collections folder exists from the start, so a later check that it is still there tells
    // whether a delete went one level too far.
    fs::create_directories(dir + "/media/collections");
    auto opened = OpenDB(dir + "/data");
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    media = Root(dir + "/media");
    for (const auto& id : {kA, kB, kC}) putCollection(id);
  }
  // The database object goes before its folder does, so its files aren't removed while it still
  // uses them.
  void TearDown() override {
    db.reset();
    fs::remove_all(dir);
  }

  // Storing an id a second time replaces its document, which is how a test gives a collection
  // camera rules after SetUp. The ASSERT here leaves just this helper, not the calling test.
  void putCollection(const std::string& id, std::vector<std::string> cameras = {}) {
    Collection c{.ID = id, .Name = "Album " + id, .Picture = "best", .Created = 1};
    c.Rules.Cameras = std::move(cameras);
    ASSERT_TRUE(db->PutDoc("collection", id, c));
  }

  std::string mediaFile(const std::string& rel) const { return dir + "/media/" + rel; }
  // Asks about the entry itself without following links, so a dangling symlink still counts as
  // present.
  bool has(const std::string& rel) const { return fs::exists(fs::symlink_status(mediaFile(rel))); }
  // Takes a full path, unlike has, which takes one relative to the media folder; wrap relative
  // paths in mediaFile first. Missing parent folders are created, and an existing file is
  // overwritten.
  void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "jpeg";
  }

  // Inserts one row, bypassing the store, and returns its id, or 0 with a recorded failure. The
  // row is taken by value because the missing fields are filled in here. A first default row gets
  // event 101 and the path collections/c0000000001/2026-03-07/101-person.jpg.
  int64_t add(ItemRow r) {
    if (r.event == 0) r.event = ++lastEvent;
    std::string path = r.path.value_or("collections/" + r.collection + "/" + kDay + "/" + std::to_string(r.event) +
                                       "-" + r.label + ".jpg");
    // Cutting four characters removes ".jpg", so 101-person.jpg gives 101-person-full.jpg. The
    // path built above always has that ending; a path given by the test might not, so such rows
    // get a full frame only when they name one.
    if (r.files && !r.path && r.full.empty()) r.full = path.substr(0, path.size() - 4) + "-full.jpg";
    if (r.files) {
      touch(mediaFile(path));
      touch(mediaFile(thumbRel(path)));
      if (!r.full.empty()) touch(mediaFile(r.full));
    }
    // Width, height, removed, source and created are literals between the question marks, so the
    // arguments below must follow the order of the marks, not a count of the columns.
    auto res = db->execResult(
        "INSERT INTO collection_items(collection,event_id,camera,label,sublabel,ts,path,full_path,w,h,size,note,"
        "tags,starred,state,removed,manual,source,created) VALUES(?,?,?,?,?,?,?,?,640,480,?,?,?,?,?,0,?,"
        "'recording',5)",
        r.collection, r.event, r.camera, r.label, r.sublabel, r.ts, path, r.full, r.size, r.note, r.tags, r.starred,
        r.state, r.manual);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->lastInsertId : 0;
  }

  // On a failed read the test gets an empty item and a recorded failure, and can run on without
  // dereferencing an error.
  CollectionItem item(int64_t id) {
    auto it = getCollectionItem(*db, id);
    EXPECT_TRUE(it) << id;
    return it ? *it : CollectionItem{};
  }

  // Keeps the order of the listing, so comparing the result with a vector checks the sorting as
  // well as the selection.
  std::vector<int64_t> ids(const itemQuery& q) {
    auto got = ListCollectionItems(*db, q);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<int64_t> out;
    if (got)
      for (const auto& it : *got) out.push_back(it.ID);
    return out;
  }

  // Counts rows in every state, hidden ones too. The condition is pasted into the SQL as it
  // stands, so pass only text built in the test.
  int64_t rowCount(const std::string& where = "1") {
    return db->queryOne<int64_t>("SELECT COUNT(*) FROM collection_items WHERE " + where)->value_or(-1);
  }

  std::string dir;
  std::unique_ptr<DB> db;
  Root media;
  // Incremented before use, so automatic events start at 101, clear of the small ones that tests
  // set by hand, such as 7 or 42. An event set by hand doesn't advance it.
  int64_t lastEvent = 100;
};

TEST_F(ItemStore, ReadsARowAsTheRoutesShowIt) {
  // The tags column has stray spaces and empty parts on purpose: " dog , ,Garden," must come out
  // as two trimmed tags with their case kept. The JSON tells that a full frame exists but doesn't
  // give its path.
  const int64_t id = add({.event = 17, .sublabel = "Rex", .note = "hi", .tags = " dog , ,Garden,", .starred = 1,
                          .full = "collections/c0000000001/2026-03-07/17-person-full.jpg"});
  EXPECT_EQ(json::encode(item(id)),
            R"({"id":1,"collection":"c0000000001","eventId":17,"camera":"front","label":"person","subLabel":"Rex",)"
            R"("ts":1000,"hasFull":true,"w":640,"h":480,"size":10,"note":"hi","tags":["dog","Garden"],)"
            R"("starred":true,"source":"recording","created":5})");

  // The state and manual keys appear here but not in the first item: they are written only when
  // set. An empty sub-label, note or tag list is still written.
  const int64_t hidden = add({.state = "ai", .manual = 1});
  EXPECT_EQ(json::encode(item(hidden)),
            R"({"id":2,"collection":"c0000000001","eventId":101,"camera":"front","label":"person","subLabel":"",)"
            R"("ts":1000,"hasFull":false,"w":640,"h":480,"size":10,"note":"","tags":[],"starred":false,)"
            R"("state":"ai","manual":true,"source":"recording","created":5})");

  auto missing = getCollectionItem(*db, 99);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::notFound));

  // A row whose ts is not a number cannot be read: listings leave it out instead of showing time 0.
  const int64_t bad = add({.ts = 2000});
  // SQLite can keep text in a number column when it doesn't convert, which is how such a row can
  // exist at all.
  ASSERT_TRUE(db->exec("UPDATE collection_items SET ts='soon' WHERE id=?", bad));
  EXPECT_EQ(ids({.collection = kA}), (std::vector<int64_t>{1}));
  SqlArgs none;
  // The condition carries its own ORDER BY. Of the rows 3, 2 and 1, the unreadable 3 drops out,
  // leaving the hidden item first.
  auto all = allItems(*db, "1 ORDER BY id DESC", none);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, hidden) << "allItems sees every state and keeps the caller's order";
}

TEST_F(ItemStore, PagesAcrossEqualTimesWithoutLossOrRepeats) {
  // Three items share ts 5000 and two share 3000; a hidden one and another collection's sit between.
  std::vector<int64_t> want;
  for (int64_t ts : {3000, 5000, 5000, 1000, 3000, 5000}) want.push_back(add({.ts = ts}));
  add({.ts = 5000, .state = "removed"});
  add({.collection = kB, .ts = 5000});
  // Newest first, and the higher id first among equal times. The rows get ids 1 to 6 in insertion
  // order, so the wanted order is 6, 3, 2 (ts 5000), 5, 1 (ts 3000), 4 (ts 1000).
  std::sort(want.begin(), want.end(), [&](int64_t a, int64_t b) {
    const int64_t ta = item(a).Ts, tb = item(b).Ts;
    return ta != tb ? ta > tb : a > b;
  });
  // Each limit puts a page break inside a group of equal times: with 2 the pages are 6,3 then 2,5
  // then 1,4, and with 4 the break falls between 5 and 1.
  for (int limit : {1, 2, 4}) {
    std::vector<int64_t> seen;
    itemQuery q{.collection = kA, .limit = limit};
    // Limit 1 needs seven reads, six items and the empty page that ends the loop. The bound of ten
    // stops a cursor that doesn't advance from looping for ever.
    for (int page = 0; page < 10; ++page) {
      auto got = ListCollectionItems(*db, q);
      ASSERT_TRUE(got);
      if (got->empty()) break;
      EXPECT_LE(got->size(), static_cast<std::size_t>(limit));
      for (const auto& it : *got) seen.push_back(it.ID);
      // The cursor is the time and id of the last item shown. With the time alone, the rest of a
      // group of equal times would be skipped at a page break.
      q.before = got->back().Ts;
      q.beforeID = got->back().ID;
    }
    EXPECT_EQ(seen, want) << "limit " << limit;
  }
  // Without a before id, before means strictly older.
  EXPECT_EQ(ids({.collection = kA, .before = 5000}).size(), 3u);
}

// The accepted range is 1 to 5000. A value outside it isn't moved to the nearest bound: 6000 gives
// 60, not 5000. Seventy rows are enough to tell the default from no limit.
TEST_F(ItemStore, LimitOutsideItsRangeMeansSixty) {
  for (int i = 0; i < 70; ++i) add({.ts = 1000 + i});
  const std::pair<int, std::size_t> cases[] = {{0, 60}, {-1, 60}, {6000, 60}, {1, 1}, {61, 61}, {5000, 70}};
  for (const auto& [limit, want] : cases) EXPECT_EQ(ids({.collection = kA, .limit = limit}).size(), want) << limit;
}

TEST_F(ItemStore, Filters) {
  const int64_t a1 = add({.camera = "front", .ts = 1000, .note = "Red car at the gate"});
  const int64_t a2 = add({.camera = "back", .ts = 2000, .tags = "garden,fox", .starred = 1});
  const int64_t a3 = add({.camera = "side", .ts = 3000, .label = "cat", .sublabel = "Tom"});
  const int64_t a4 = add({.camera = "front", .ts = 4000, .note = "100% sure_ok"});
  using V = std::vector<int64_t>;
  const std::vector<std::string> frontBack{"front", "back"}, noCameras{};
  struct Case {
    const char* name;
    itemQuery q;
    V want;
  };
  // The expected lists are newest first, whatever order the ids were asked in; the unknown 999 is
  // ignored. Leaving cameras unset means no restriction, while an empty list matches nothing, so a
  // user who may see no camera gets no items. The since bound is inclusive: 2000 keeps the item at
  // 2000. Search text is trimmed and used as a LIKE pattern, so "d_c" finds "Red car" through the
  // space.
  const Case cases[] = {
      {"everything", {.collection = kA}, {a4, a3, a2, a1}},
      {"other collection", {.collection = kB}, {}},
      {"allowed cameras", {.collection = kA, .cameras = frontBack}, {a4, a2, a1}},
      {"an empty camera list", {.collection = kA, .cameras = noCameras}, {}},
      {"one camera", {.collection = kA, .cameras = frontBack, .camera = "front"}, {a4, a1}},
      {"since", {.collection = kA, .since = 2000}, {a4, a3, a2}},
      {"starred", {.collection = kA, .starred = true}, {a2}},
      {"note, any case", {.collection = kA, .text = "  RED CAR "}, {a1}},
      {"tags", {.collection = kA, .text = "fox"}, {a2}},
      {"label", {.collection = kA, .text = "cat"}, {a3}},
      {"sub-label", {.collection = kA, .text = "tom"}, {a3}},
      {"blank text", {.collection = kA, .text = "   "}, {a4, a3, a2, a1}},
      {"a percent sign", {.collection = kA, .text = "%"}, {a4, a3, a2, a1}},
      {"an underscore is any character", {.collection = kA, .text = "d_c"}, {a1}},
      {"ids", {.collection = kA, .ids = {a1, a3, 999}}, {a3, a1}},
      {"ids of another collection", {.collection = kB, .ids = {a1}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.q), c.want) << c.name;
}

TEST_F(ItemStore, HiddenItemsCountInTheUsageOnly) {
  add({.ts = 1000, .starred = 1, .size = 100});
  const int64_t newest = add({.ts = 2000, .size = 20});
  add({.ts = 3000, .state = "removed", .starred = 1, .size = 1000});
  add({.ts = 4000, .state = "ai", .size = 3000});
  // Collection B has nothing but a removed item, so it must be absent from the statistics and yet
  // add to the usage below.
  add({.collection = kB, .ts = 500, .state = "removed", .size = 7});

  EXPECT_EQ(ids({.collection = kA}).size(), 2u);
  auto stats = CollectionStats(*db, std::nullopt);
  ASSERT_EQ(stats.size(), 1u) << "a collection without visible items is not counted";
  // Only the two visible items count: 100 + 20 bytes, and the last time is 2000 although hidden
  // rows are newer.
  EXPECT_EQ(json::encode(stats[kA]),
            json::encode(CollectionStat{.Count = 2, .Bytes = 120, .Last = 2000, .Cover = newest, .Starred = 1}));

  // Usage covers what the store holds, hidden or not: 100 + 20 + 1000 + 3000 + 7 = 4127 bytes. The
  // three collections include kC, which has no items.
  const CollectionsUsage u = collectionsUsage(*db);
  EXPECT_EQ(json::encode(u), R"({"items":5,"bytes":4127,"starred":2,"collections":3})");
}

TEST_F(ItemStore, StatsAndCoversOverTheAllowedCameras) {
  const int64_t older = add({.camera = "front", .ts = 1000, .size = 1});
  add({.camera = "back", .ts = 2000, .size = 2});
  const int64_t tieHigh = add({.camera = "back", .ts = 2000, .starred = 1, .size = 4});
  const int64_t bFront = add({.collection = kB, .camera = "front", .ts = 9000, .size = 8});
  add({.collection = kB, .camera = "back", .ts = 9500, .size = 16});
  add({.collection = kC, .camera = "back", .ts = 100});

  auto all = CollectionStats(*db, std::nullopt);
  // The size is asserted before any lookup, because indexing a map with a missing key adds an
  // empty entry.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[kA].Cover, tieHigh) << "equal times: the higher id is the newer";
  EXPECT_EQ(all[kA].Count, 3);
  EXPECT_EQ(all[kB].Bytes, 24);

  // Count, bytes, last time and cover are all worked out again over the allowed cameras.
  // Collection A's cover becomes the older front picture, so a user isn't handed a cover from a
  // camera they may not see.
  auto front = CollectionStats(*db, std::vector<std::string>{"front"});
  ASSERT_EQ(front.size(), 2u) << "collection C has nothing on camera front";
  EXPECT_EQ(json::encode(front[kA]),
            json::encode(CollectionStat{.Count = 1, .Bytes = 1, .Last = 1000, .Cover = older}));
  EXPECT_EQ(json::encode(front[kB]),
            json::encode(CollectionStat{.Count = 1, .Bytes = 8, .Last = 9000, .Cover = bFront}));
  // An empty list allows no camera, unlike nullopt above, which lifts the restriction.
  EXPECT_TRUE(CollectionStats(*db, std::vector<std::string>{}).empty());
}

TEST(CollectionTags, CleanedAsStored) {
  std::vector<std::string> given{"Dog", "dog", " ", std::string(50, 'x'), "a,b"};
  for (int i = 0; i < 25; ++i) given.push_back("t" + std::to_string(i));
  // "dog" repeats "Dog" in another case, so the first spelling stays; the blank is dropped; 50
  // characters are cut to 40; and the comma, which separates stored tags, becomes a space. That
  // leaves three tags, and t0 to t16 fill the list up to its limit of 20. The limit of 40 is in
  // bytes: 39 letters and a two-byte "é" make 41, so the whole "é" goes.
  std::vector<std::string> want{"Dog", std::string(40, 'x'), "a b"};
  for (int i = 0; i < 17; ++i) want.push_back("t" + std::to_string(i));
  EXPECT_EQ(cleanTags(given), want);
  // A long tag is cut before a character, never inside one.
  EXPECT_EQ(cleanTags({std::string(39, 'e') + "é"}), std::vector<std::string>{std::string(39, 'e')});

  EXPECT_EQ(splitTags(""), std::vector<std::string>{});
  EXPECT_EQ(splitTags(" a ,, b,"), (std::vector<std::string>{"a", "b"}));

  // Zero still gives one mark, so the number of marks equals the number of values only from one
  // upwards.
  EXPECT_EQ(placeholders(0), "?");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
  EXPECT_EQ(thumbRel("collections/c/d/1-person.jpg"), "collections/c/d/1-person-thumb.jpg");
  // Only a .jpg ending is replaced; any other stays in the name in front of the thumbnail's
  // suffix.
  EXPECT_EQ(thumbRel("collections/c/d/1-person.png"), "collections/c/d/1-person.png-thumb.jpg");
}

TEST_F(ItemStore, DeletingAnItemTidiesItsFoldersUpToTheCollections) {
  const int64_t only = add({.files = true});
  const CollectionItem it = item(only);
  ASSERT_TRUE(has(it.Path) && has(thumbRel(it.Path)) && has(it.FullPath));
  // A second day in collection B, so that deleting this item empties one day folder but not the
  // collection's.
  const int64_t otherDay = add({.collection = kB, .files = true, .path = "collections/" + kB + "/2026-03-08/9.jpg"});
  add({.collection = kB, .files = true});

  DeleteCollectionItem(*db, media, it);
  EXPECT_FALSE(has("collections/" + kA)) << "the day folder and then the emptied collection folder go";
  EXPECT_TRUE(has("collections")) << "never the collections folder itself";
  EXPECT_EQ(rowCount("id=" + std::to_string(only)), 0);

  DeleteCollectionItem(*db, media, item(otherDay));
  EXPECT_FALSE(has("collections/" + kB + "/2026-03-08"));
  EXPECT_TRUE(has("collections/" + kB + "/" + kDay)) << "the collection still holds another day";

  // An item without a picture path removes no file but its row.
  const int64_t bare = add({.path = ""});
  DeleteCollectionItem(*db, media, item(bare));
  EXPECT_EQ(rowCount("id=" + std::to_string(bare)), 0);
}

TEST_F(ItemStore, MovingKeepsNamesAndDayAndEmptiesTheOldFolder) {
  const int64_t id = add({.event = 42, .files = true});
  // Collection B already holds event 7, so the picture of the same event in collection A, added
  // next, can't move there. Its label differs, which doesn't matter: the event decides.
  add({.collection = kB, .event = 7});
  add({.collection = kA, .event = 7, .ts = 1, .files = true, .path = "collections/" + kA + "/2026-01-01/7-dog.jpg"});
  const CollectionItem before = item(id);

  EXPECT_TRUE(MoveCollectionItem(*db, media, before, kA)) << "its own collection: nothing to do";
  EXPECT_EQ(item(id).Path, before.Path);

  auto nowhere = MoveCollectionItem(*db, media, before, "c00000000ff");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "that collection doesn't exist");

  // The item with event 7 in collection A was the third row added, hence id + 2. The refused move
  // must leave its file in place.
  auto same = MoveCollectionItem(*db, media, item(id + 2), kB);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "that collection already has this picture");
  EXPECT_TRUE(has("collections/" + kA + "/2026-01-01/7-dog.jpg"));

  ASSERT_TRUE(MoveCollectionItem(*db, media, before, kB));
  const CollectionItem after = item(id);
  // A move swaps only the collection id in the path; the day folder and the file names carry over,
  // also for the thumbnail and the full frame.
  const std::string base = "collections/" + kB + "/" + kDay + "/42-person";
  EXPECT_EQ(after.Collection, kB);
  EXPECT_EQ(after.Path, base + ".jpg");
  EXPECT_EQ(after.FullPath, base + "-full.jpg");
  EXPECT_TRUE(has(base + ".jpg") && has(base + "-thumb.jpg") && has(base + "-full.jpg"));
  // Only the day folder goes, since the picture of 2026-01-01 still keeps collection A's folder in
  // use.
  EXPECT_FALSE(has("collections/" + kA + "/" + kDay)) << "the emptied old day folder goes";
  EXPECT_TRUE(has("collections/" + kA + "/2026-01-01/7-dog.jpg"));

  // A full frame whose file is gone is no failure: the row follows the move anyway.
  const int64_t gone = add({.event = 43, .files = true});
  fs::remove(mediaFile(item(gone).FullPath));
  ASSERT_TRUE(MoveCollectionItem(*db, media, item(gone), kC));
  EXPECT_EQ(item(gone).FullPath, "collections/" + kC + "/" + kDay + "/43-person-full.jpg");
}

TEST_F(ItemStore, AMoveTheRowRefusesPutsTheFilesBack) {
  const int64_t id = add({.files = true});
  const CollectionItem it = item(id);
  // The trigger makes each update of the table fail, so the move breaks down at the row. The
  // picture, thumbnail and full frame must then be at their old paths, matching the unchanged row,
  // and the trigger's message reaches the caller.
  ASSERT_TRUE(db->exec(
      "CREATE TRIGGER keep_rows BEFORE UPDATE ON collection_items BEGIN SELECT RAISE(ABORT, 'rows are kept'); END"));
  auto st = MoveCollectionItem(*db, media, it, kB);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rows are kept");
  EXPECT_TRUE(has(it.Path) && has(thumbRel(it.Path)) && has(it.FullPath));
  // Collection B had no folder before, so a failed move must not leave an empty one behind.
  EXPECT_FALSE(has("collections/" + kB));
}

TEST_F(ItemStore, DeletingACollectionTakesHiddenItemsAndItsFolder) {
  for (const char* state : {"", "removed", "ai"}) add({.state = state, .files = true});
  // A file that no row names: it goes with the collection's folder, not through the deletion of an
  // item.
  touch(mediaFile("collections/" + kA + "/stray/left.jpg"));
  const int64_t kept = add({.collection = kB, .files = true});
  add({.collection = kC});

  ASSERT_TRUE(DeleteCollection(*db, media, kA));
  EXPECT_EQ(rowCount("collection='" + kA + "'"), 0);
  EXPECT_FALSE(has("collections/" + kA));
  EXPECT_FALSE(getCollection(*db, kA));
  EXPECT_TRUE(getCollection(*db, kB));
  EXPECT_TRUE(has(item(kept).Path));
  // What remains is the kept row of collection B and the row of collection C, which has no files.
  EXPECT_EQ(rowCount(), 2);
}

TEST_F(ItemStore, DeletingACollectionWhoseRowsStayEnds) {
  // Two ways for a row to survive: ABORT makes the DELETE fail, while IGNORE skips the row and
  // lets the statement succeed. Code that repeats until no rows are left would spin on the second
  // if it looked at errors alone.
  for (const char* how : {"RAISE(ABORT, 'kept')", "RAISE(IGNORE)"}) {
    SCOPED_TRACE(how);
    add({.files = true});
    ASSERT_TRUE(db->exec(std::string("CREATE TRIGGER keep_rows BEFORE DELETE ON collection_items BEGIN SELECT ") +
                         how + "; END"));
    LogCapture log;
    // The call succeeds with a row left over: it logs once that it gives up, and the folder goes
    // regardless.
    ASSERT_TRUE(DeleteCollection(*db, media, kA));
    EXPECT_EQ(log.count("collections: giving up on 1 pictures of collection " + kA), 1u);
    EXPECT_EQ(rowCount(), 1);
    EXPECT_FALSE(has("collections/" + kA));
    // The trigger must go first or it would protect the leftover row from the cleanup too. The
    // document is stored again because the next round deletes the same collection.
    ASSERT_TRUE(db->exec("DROP TRIGGER keep_rows"));
    ASSERT_TRUE(db->exec("DELETE FROM collection_items"));
    putCollection(kA);
  }
}

// Rows whose collection id or stored path would lead outside their own collection's folder: deleting
// or moving them, or deleting their collection, leaves every file outside that folder where it was.
TEST_F(ItemStore, HostileIdsAndPathsTouchNothingOutsideTheirCollection) {
  const std::string outside = dir + "/outside.jpg";
  // Files that no case may remove, one for each way out: the media folder's top, another media
  // folder, another collection, folders under collections whose names aren't collection ids, and a
  // place outside the media folder.
  const std::vector<std::string> sentinels{mediaFile("top.jpg"),
                                           mediaFile("recordings/front/x.mp4"),
                                           mediaFile("collections/" + kB + "/" + kDay + "/1.jpg"),
                                           mediaFile("collections/.tmp/cut.jpg"),
                                           mediaFile("collections/C0000000001/keep.jpg"),
                                           outside};
  struct Case {
    std::string collection, path;
  };
  // The first group has a bad collection id, the second a proper id with a path that leaves its
  // folder, by "..", by an absolute path, or by naming another collection. One path is the
  // collection's folder itself rather than a file in it.
  const Case cases[] = {
      {"..", "../top.jpg"},
      {"..", "collections/../top.jpg"},
      {"", "collections//x.jpg"},
      {".tmp", "collections/.tmp/cut.jpg"},
      {"C0000000001", "collections/C0000000001/keep.jpg"},
      {"recordings", "recordings/front/x.mp4"},
      {kA, ".."},
      {kA, "../x"},
      {kA, "../top.jpg"},
      {kA, outside},
      {kA, "collections/" + kB + "/" + kDay + "/1.jpg"},
      {kA, "collections/" + kA + "/../" + kB + "/" + kDay + "/1.jpg"},
      {kA, "collections/" + kA},
      {kA, "recordings/front/x.mp4"},
  };
  LogCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection + " " + c.path);
    for (const auto& s : sentinels) touch(s);
    ItemRow row{.collection = c.collection, .path = c.path, .full = c.path};
    // Three equal rows, each with its own event: one is moved, one is deleted, and the third is
    // left for the deletion of its collection.
    const int64_t moved = add(row);
    const int64_t deleted = add(row);
    add(row);

    // The move succeeds for the row, but the file must stay. Collection C is deleted afterwards,
    // so a sentinel wrongly moved there would be lost and noticed below.
    EXPECT_TRUE(MoveCollectionItem(*db, media, item(moved), kC));
    DeleteCollectionItem(*db, media, item(deleted));
    (void)DeleteCollection(*db, media, c.collection);
    (void)DeleteCollection(*db, media, kC);
    for (const auto& s : sentinels) EXPECT_TRUE(fs::exists(s)) << s;
    EXPECT_TRUE(has("collections"));
    // All three rows are gone even where the collection has no document, as with "..", or with kA
    // after its first case: bad rows can be cleaned up without touching their files.
    EXPECT_EQ(rowCount(), 0);
    // Deleted in this round, but the next case needs it as the target of its move.
    putCollection(kC);
  }
}

// Who sees which collection and picture, through the path values as the routes give them.
TEST_F(ItemStore, CollectionsAndPicturesForAUserOfOneCamera) {
  putCollection(kA, {"front"});
  putCollection(kB, {"back"});  // kC names no cameras
  const int64_t aFront = add({.collection = kA, .camera = "front"});
  const int64_t aBack = add({.collection = kA, .camera = "back"});
  const int64_t cFront = add({.collection = kC, .camera = "front"});
  // Both the other letter case of the camera and the removed state are deliberate: the viewer of
  // "front" must still reach this picture by its id.
  const int64_t cHidden = add({.collection = kC, .camera = "FRONT", .state = "removed"});

  // The admin's camera list doesn't include "front", which shows that the role lifts the
  // restriction. A user with neither role nor cameras is unrestricted as well, whereas no user at
  // all sees nothing.
  User viewer{.Role = "viewer", .Cameras = {"front"}}, admin{.Role = "admin", .Cameras = {"back"}}, everyone{};
  struct Case {
    const User* user;
    std::string collection, item;  // item empty: the collection alone
    int status;
    std::string error;
  };
  const auto n = [](int64_t id) { return std::to_string(id); };
  // Something the user may not see gets the same 404 as something that doesn't exist, so the
  // answer doesn't reveal it. The collection is checked before the picture, so collection B with
  // A's picture reports the collection. A picture must belong to the collection in the path, and
  // its id must be plain digits: a leading "+" or trailing "x" is refused, not ignored.
  const Case cases[] = {
      {&viewer, kA, "", 200, ""},
      {&viewer, kC, "", 200, ""},
      {&viewer, kB, "", 404, "collection not found"},
      {&viewer, "c00000000ff", "", 404, "collection not found"},
      {nullptr, kC, "", 404, "collection not found"},
      {&admin, kB, "", 200, ""},
      {&everyone, kB, "", 200, ""},
      {&viewer, kA, n(aFront), 200, ""},
      {&viewer, kA, n(aBack), 404, "picture not found"},
      {&viewer, kC, n(aFront), 404, "picture not found"},
      {&viewer, kB, n(aFront), 404, "collection not found"},
      {&viewer, kC, n(cFront), 200, ""},
      {&viewer, kC, n(cHidden), 200, ""},
      {&viewer, kC, "999", 404, "picture not found"},
      {&viewer, kC, "+" + n(cFront), 404, "picture not found"},
      {&viewer, kC, n(cFront) + "x", 404, "picture not found"},
      {&viewer, kC, "0", 404, "picture not found"},
      {&admin, kA, n(aBack), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection + "/" + c.item + " as " + (c.user ? c.user->Role : "nobody"));
    Request req("GET", "/api/collections/" + c.collection);
    Response res;
    Route r{req, res};
    r.params.set("id", c.collection);
    r.user = c.user;
    bool found = false;
    // Both functions return the object, or write the error into the response themselves and return
    // nothing.
    if (c.item.empty()) {
      auto got = collectionForUser(*db, r);
      found = got.has_value();
      if (got) {
        EXPECT_EQ(got->ID, c.collection);
      }
    } else {
      r.params.set("item", c.item);
      auto got = itemForUser(*db, r);
      found = got.has_value();
      if (got) {
        EXPECT_EQ(n(got->ID), c.item);
      }
    }
    EXPECT_EQ(found, c.status == 200);
    if (c.status != 200) {
      EXPECT_EQ(res.status(), c.status);
      EXPECT_EQ(res.body(), R"({"error":")" + c.error + "\"}\n");
    } else {
      // On success the response is untouched, so the calling route can still write its own answer.
      EXPECT_TRUE(res.body().empty());
    }
  }
}

}  // namespace
}  // namespace wv
