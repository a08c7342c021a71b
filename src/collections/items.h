// The kept pictures of the collections: one row of collection_items per picture, and up to three files
// below the media folder:
//
//   collections/<collection id>/<day>/<event id>-<label slug>.jpg        the picture (the cut)
//   collections/<collection id>/<day>/<event id>-<label slug>-thumb.jpg  its thumbnail
//   collections/<collection id>/<day>/<event id>-<label slug>-full.jpg   the full frame, when kept
//
// The row holds the paths relative to the media folder. Files are only ever removed or moved when the
// stored path lies below the folder of the item's own collection and that collection's id has the form
// the server gives ("c" and 10 lower-case hexadecimal digits, or "visits"): a row that says otherwise
// (damaged, imported, hand-edited) cannot lead a deletion anywhere else in the media folder.
//
// There is no lock of this area's own: every operation runs in its caller's task, and the unique index
// on (collection, event_id) keeps one item per collection and event when writers race.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wv {

class Collector;
class DB;
class Root;
class Rows;
class SqlArgs;

// One kept picture as the routes show it. The paths are never sent: pictures are served by id.
struct CollectionItem {
  int64_t ID = 0;
  std::string Collection;
  int64_t EventID = 0;  // the row stays when the event is deleted
  std::string Camera;
  std::string Label;     // the word it was kept under
  std::string SubLabel;  // the event's sub-label when it was kept
  int64_t Ts = 0;        // the event's start, Unix ms
  bool HasFull = false;  // a full frame is kept beside the picture
  int W = 0, H = 0;      // the picture's size in pixels
  int64_t Size = 0;      // bytes of the picture, its thumbnail and its full frame together
  std::string Note;
  std::vector<std::string> Tags;  // never null in JSON
  bool Starred = false;
  std::string State;    // "": visible; "removed": hidden after a false verdict; "ai": taken out by training
  bool Manual = false;  // added on request: never hidden by a verdict
  std::string Source;   // "recording", "snapshot" or "preview"
  int64_t Created = 0;  // Unix ms

  std::string Path;      // relative to the media folder
  std::string FullPath;  // likewise; empty without a full frame

  static constexpr auto jsonFields() {
    using R = CollectionItem;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("id", &R::ID), json::field("collection", &R::Collection),
                        json::field("eventId", &R::EventID), json::field("camera", &R::Camera),
                        json::field("label", &R::Label), json::field("subLabel", &R::SubLabel),
                        json::field("ts", &R::Ts), json::field("hasFull", &R::HasFull), json::field("w", &R::W),
                        json::field("h", &R::H), json::field("size", &R::Size), json::field("note", &R::Note),
                        json::field("tags", &R::Tags), json::field("starred", &R::Starred),
                        json::field("state", &R::State, o), json::field("manual", &R::Manual, o),
                        json::field("source", &R::Source), json::field("created", &R::Created));
  }
};

// The filter of ListCollectionItems.
struct itemQuery {
  std::string collection;                           // required
  std::optional<std::vector<std::string>> cameras;  // absent: any camera; present and empty: none
  std::string camera;                               // when set, this camera only
  int64_t before = 0;        // when above 0, only items older than this (Unix ms) ...
  int64_t beforeID = 0;      // ... or, when at least 1, as old with a lower id: the last item shown
  int64_t since = 0;         // when above 0, only items at or after this (Unix ms)
  std::string text;          // when not empty after trimming, in note, tags, label or sub-label
  bool starred = false;      // only starred items
  std::vector<int64_t> ids;  // when not empty, only these items
  int limit = 0;             // 1 to 5000; anything else means 60
};

// What a collection holds that a user may see.
struct CollectionStat {
  int64_t Count = 0;    // visible items
  int64_t Bytes = 0;    // their total size
  int64_t Last = 0;     // the newest ts, Unix ms; 0 when none
  int64_t Cover = 0;    // id of the newest visible item; 0 when none
  int64_t Starred = 0;  // how many are starred

  static constexpr auto jsonFields() {
    using R = CollectionStat;
    return json::fields(json::field("count", &R::Count), json::field("bytes", &R::Bytes),
                        json::field("last", &R::Last), json::field("cover", &R::Cover),
                        json::field("starred", &R::Starred));
  }
};

WV_JSON_EXTERN(CollectionItem);
WV_JSON_EXTERN(CollectionStat);

// The columns scanItem reads, in its order, for "SELECT <kItemColumns> FROM collection_items ...".
inline constexpr std::string_view kItemColumns =
    "id,collection,event_id,camera,label,sublabel,ts,path,full_path,w,h,size,note,tags,starred,state,manual,"
    "source,created";

// Whether a collection's folder may be touched or written: only ids of the form the server gives them
// ("c" and 10 lower-case hexadecimal digits, or the visits' own "visits"). Anything else ("..", "",
// ".tmp", a name with a slash) could name a folder that is not a collection's, which clean-up and
// deletion would never reach.
bool collectionIDOK(std::string_view id);

// The current row of a query over kItemColumns, or why it cannot be read.
Result<CollectionItem> scanItem(const Rows& rows);

// Stored tags: split at commas, each trimmed, empty ones dropped.
std::vector<std::string> splitTags(std::string_view stored);
// Tags as the owner gave them, made fit to store joined by commas: commas become spaces, each is
// trimmed and cut to 40 bytes (at a character boundary), empty ones and repeats (without regard to
// case) are dropped, and at most 20 are kept, the first ones.
std::vector<std::string> cleanTags(const std::vector<std::string>& given);

// n question marks joined by commas, at least one: the list of an SQL "IN (...)".
std::string placeholders(int n);

// The thumbnail's path of a picture path: without a final ".jpg", then "-thumb.jpg".
std::string thumbRel(std::string_view path);

// The item with this id, whatever its state; an error when there is none (Errc::notFound) or the
// database fails.
Result<CollectionItem> getCollectionItem(DB& db, int64_t id);

// Whether the collection holds the event, in any state. A failed query answers false.
bool hasCollectionItem(DB& db, std::string_view collection, int64_t eventID);

// The visible items that match, newest first (ts, then id, highest first). Pages follow each other by
// passing the last shown item's ts and id as before and beforeID. Unreadable rows are skipped.
Result<std::vector<CollectionItem>> ListCollectionItems(DB& db, const itemQuery& q);

// The most items one allItems call gives.
inline constexpr int kAllItemsLimit = 2000;

// At most 2000 items matching a fixed SQL condition chosen by the caller (it may end in an ORDER BY),
// with its values passed as arguments; in the table's order unless the condition orders them.
Result<std::vector<CollectionItem>> allItems(DB& db, std::string_view condition, const SqlArgs& args);

// Per collection with visible items, what they hold; with cameras, counted over those cameras only.
// A failed query gives an empty map.
std::map<std::string, CollectionStat> CollectionStats(DB& db,
                                                      const std::optional<std::vector<std::string>>& cameras);

// Removes the item's picture, full frame and thumbnail below the media folder (a missing file is no
// failure, other failures are logged), then its folder and the empty ones above it up to, not
// including, media/collections.
void removeItemFiles(const Root& media, const CollectionItem& item);

// Removes the item's files, then its row. Failures are logged, not reported.
void DeleteCollectionItem(DB& db, const Root& media, const CollectionItem& item);

// Moves the item, with its files, into the collection `target`, keeping its label, day folder and file
// names. Errors: "that collection doesn't exist", "that collection already has this picture", or the
// file system's or database's error (nothing is changed then).
Status MoveCollectionItem(DB& db, const Root& media, const CollectionItem& item, std::string_view target);

// Deletes every item of the collection whatever its state (their files first), its folder and its
// document. Rows that cannot be deleted are given up on with a log line after a pass that deletes
// none. The events are not touched. The error is the document's.
// With the collector, the collection's backfill is cancelled first.
Status DeleteCollection(DB& db, const Root& media, std::string_view id, Collector* coll = nullptr);

}  // namespace wv
