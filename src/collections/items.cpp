#include "collections/items.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/root.h"
#include "base/text.h"
#include "base/utf8.h"
#include "collections/collections.h"
#include "collections/collector.h"
#include "store/db.h"
#include "streams/segment.h"

WV_JSON_CODEC(wv::CollectionItem);
WV_JSON_CODEC(wv::CollectionStat);

namespace wv {

namespace {

constexpr int kDefaultLimit = 60;
constexpr int kMaxLimit = 5000;
constexpr std::size_t kMaxTagBytes = 40;
constexpr std::size_t kMaxTags = 20;
constexpr mode_t kFolderMode = 0755;
// Below a collection's folder there are day folders and their files; anything deeper than this is not
// ours and is left alone.
constexpr int kMaxTreeDepth = 8;

// The parts of a stored path when it lies below the folder of the collection itself
// (collections/<collection>/.../<file>, every part a plain name); nothing otherwise.
std::optional<std::vector<std::string_view>> ownParts(std::string_view collection, std::string_view rel) {
  if (!collectionIDOK(collection) || rel.empty()) return std::nullopt;
  auto parts = pathParts(rel, rel);
  if (!parts || parts->size() < 3 || (*parts)[0] != "collections" || (*parts)[1] != collection) return std::nullopt;
  return std::move(*parts);
}

std::string joinParts(std::span<const std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out.append(p);
  }
  return out;
}

std::string below(const Root& media, std::string_view rel) { return media.dir() + "/" + std::string(rel); }

// media/collections/<id> for an id collectionIDOK accepted.
std::string collectionDir(const Root& media, std::string_view id) {
  return media.path({"collections", *PathPart::of(id)});
}

// Removes a file of the collection's (a missing one is no failure); false for a path outside the
// collection's own folder, which is refused, never resolved.
bool removeOwnFile(const Root& media, std::string_view collection, std::string_view rel) {
  if (!ownParts(collection, rel)) return false;
  const std::vector<std::string> roots{collectionDir(media, collection)};
  if (auto r = removeWithin(roots, below(media, rel)); !r) logf("collections: {}", r.error());
  return true;
}

// Removes the folder of `parts` (a folder below media/collections) and each parent that is left empty,
// up to and not including media/collections itself.
void removeEmptyUp(const Root& media, std::vector<std::string_view> folder) {
  const std::vector<std::string> roots{media.path({"collections"})};
  while (folder.size() >= 2) {
    auto r = removeWithin(roots, below(media, joinParts(folder)), true);
    if (!r || *r != Removed::removed) return;
    folder.pop_back();
  }
}

// Opens (making what is missing) the folders of `parts` below the media folder, never through a link.
Result<Fd> makeFolders(const Root& media, std::span<const std::string_view> parts) {
  auto fd = media.makeDirs({}, kFolderMode);
  if (!fd) return fail(std::move(fd.error()));
  for (std::string_view p : parts) {
    const std::string name(p);
    if (::mkdirat(fd->get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST)
      return fail(pathError("mkdir", below(media, joinParts(parts)), errno));
    Fd sub(::openat(fd->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    if (!sub || ::fstat(sub.get(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("mkdir {}: {} is not a folder", below(media, joinParts(parts)), name);
    *fd = std::move(sub);
  }
  return fd;
}

// Moves the file `from` to `to` (both the parts of a path below the media folder, files last), making
// the folders of `to`. A missing file is not an error.
Status moveFile(const Root& media, std::span<const std::string_view> from, std::span<const std::string_view> to) {
  auto src = media.openDir(joinParts(from.first(from.size() - 1)));
  if (!src) return src.error().is(Errc::notFound) ? Status{} : fail(std::move(src.error()));
  const std::string name(from.back()), newName(to.back());
  struct stat st{};
  if (::fstatat(src->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(pathError("move", below(media, joinParts(from)), errno));
  }
  auto dst = makeFolders(media, to.first(to.size() - 1));
  if (!dst) return fail(std::move(dst.error()));
  if (::renameat(src->get(), name.c_str(), dst->get(), newName.c_str()) != 0 && errno != ENOENT)
    return fail(pathError("move", below(media, joinParts(from)), errno));
  return {};
}

// Removes everything below the folder `rel` of the media folder through removeWithin with `roots`,
// deepest first. Links are removed themselves, never followed.
void removeTree(const Root& media, const std::vector<std::string>& roots, const std::string& rel, int depth) {
  auto dir = media.openDir(rel);
  if (!dir) {
    if (!dir.error().is(Errc::notFound)) logf("collections: {}", dir.error());
    return;
  }
  auto entries = listDir(dir->get(), below(media, rel));
  dir->reset();
  if (!entries) {
    logf("collections: {}", entries.error());
    return;
  }
  for (const DirEntry& e : *entries) {
    const std::string child = rel + "/" + e.name;
    if (e.dir) {
      if (depth >= kMaxTreeDepth) continue;
      removeTree(media, roots, child, depth + 1);
    }
    if (auto r = removeWithin(roots, below(media, child), e.dir); !r) logf("collections: {}", r.error());
  }
}

Result<std::vector<CollectionItem>> readItems(Result<Rows> rs) {
  if (!rs) return fail(std::move(rs.error()));
  std::vector<CollectionItem> out;
  while (rs->next()) {
    if (auto it = scanItem(*rs)) out.push_back(std::move(*it));
  }
  if (rs->err()) return fail(*rs->err());
  return out;
}

std::string itemSelect() { return fmt::format("SELECT {} FROM collection_items WHERE ", kItemColumns); }

// " AND camera IN (?,...)" with the cameras added to args.
void camerasIn(std::string& sql, SqlArgs& args, const std::vector<std::string>& cameras) {
  sql += " AND camera IN (" + placeholders(static_cast<int>(cameras.size())) + ")";
  for (const auto& c : cameras) args.add(c);
}

// Removes the item's row; whether a row went.
bool deleteItemRow(DB& db, const CollectionItem& item) {
  auto r = db.execResult("DELETE FROM collection_items WHERE id=?", item.ID);
  if (!r) {
    logf("collections: can't delete picture {}: {}", item.ID, r.error());
    return false;
  }
  return r->rowsAffected > 0;
}

}  // namespace

bool collectionIDOK(std::string_view id) {
  if (id == "visits") return true;
  if (id.size() != 11 || id[0] != 'c') return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return isDigitASCII(c) || (c >= 'a' && c <= 'f'); });
}

Result<CollectionItem> scanItem(const Rows& rows) {
  // Integer columns that hold anything else make the row unreadable rather than a picture of zeros.
  static constexpr int kIntColumns[] = {0, 2, 6, 9, 10, 11, 14, 16, 18};
  const Row row = rows.row();
  for (int i : kIntColumns) {
    if (!row.isInteger(i)) return fail("collection item: column {} is not a number", i);
  }
  CollectionItem it;
  std::string tags;
  int64_t starred = 0, manual = 0;
  if (auto st = rows.scan(it.ID, it.Collection, it.EventID, it.Camera, it.Label, it.SubLabel, it.Ts, it.Path,
                          it.FullPath, it.W, it.H, it.Size, it.Note, tags, starred, it.State, manual, it.Source,
                          it.Created);
      !st)
    return fail(std::move(st.error()));
  it.Tags = splitTags(tags);
  it.Starred = starred == 1;
  it.Manual = manual == 1;
  it.HasFull = !it.FullPath.empty();
  return it;
}

std::vector<std::string> splitTags(std::string_view stored) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= stored.size();) {
    std::size_t comma = stored.find(',', at);
    if (comma == std::string_view::npos) comma = stored.size();
    std::string_view tag = trimUnicodeSpace(stored.substr(at, comma - at));
    if (!tag.empty()) out.emplace_back(tag);
    at = comma + 1;
  }
  return out;
}

std::vector<std::string> cleanTags(const std::vector<std::string>& given) {
  std::vector<std::string> kept;
  for (const std::string& g : given) {
    if (kept.size() >= kMaxTags) break;
    std::string t = g;
    std::replace(t.begin(), t.end(), ',', ' ');
    std::string_view tag = cutUTF8(trimUnicodeSpace(t), kMaxTagBytes);
    if (tag.empty()) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return equalFoldASCII(k, tag); }))
      continue;
    kept.emplace_back(tag);
  }
  return kept;
}

std::string placeholders(int n) {
  std::string out = "?";
  for (int i = 1; i < n; ++i) out += ",?";
  return out;
}

std::string thumbRel(std::string_view path) {
  if (path.ends_with(".jpg")) path.remove_suffix(4);
  return std::string(path) + "-thumb.jpg";
}

Result<CollectionItem> getCollectionItem(DB& db, int64_t id) {
  auto items = readItems(db.rows(itemSelect() + "id=?", id));
  if (!items) return fail(std::move(items.error()));
  if (items->empty()) return fail(Error("picture not found", Errc::notFound));
  return std::move(items->front());
}

bool hasCollectionItem(DB& db, std::string_view collection, int64_t eventID) {
  auto found = db.queryOne<int64_t>("SELECT 1 FROM collection_items WHERE collection=? AND event_id=? LIMIT 1",
                                    collection, eventID);
  return found && *found;
}

Result<std::vector<CollectionItem>> ListCollectionItems(DB& db, const itemQuery& q) {
  if (q.cameras && q.cameras->empty()) return std::vector<CollectionItem>{};
  std::string sql = itemSelect() + "collection=? AND state=''";
  SqlArgs args;
  args.add(q.collection);
  if (q.cameras) camerasIn(sql, args, *q.cameras);
  if (!q.camera.empty()) {
    sql += " AND camera=?";
    args.add(q.camera);
  }
  if (q.before > 0) {
    if (q.beforeID >= 1) {
      // Written so that the ts bound alone can narrow the index range.
      sql += " AND ts<=? AND (ts<? OR id<?)";
      args.add(q.before).add(q.before).add(q.beforeID);
    } else {
      sql += " AND ts<?";
      args.add(q.before);
    }
  }
  if (q.since > 0) {
    sql += " AND ts>=?";
    args.add(q.since);
  }
  if (q.starred) sql += " AND starred=1";
  if (std::string_view text = trimUnicodeSpace(q.text); !text.empty()) {
    // LIKE as the search box has always worked: ASCII letters in any case, and % and _ as wildcards.
    const std::string pattern = "%" + std::string(text) + "%";
    sql += " AND (note LIKE ? OR tags LIKE ? OR label LIKE ? OR sublabel LIKE ?)";
    for (int i = 0; i < 4; ++i) args.add(pattern);
  }
  if (!q.ids.empty()) {
    // One parameter however many ids: a long list must not run into SQLite's limit on parameters.
    sql += " AND id IN (SELECT value FROM json_each(?))";
    args.add(fmt::format("[{}]", fmt::join(q.ids, ",")));
  }
  sql += " ORDER BY ts DESC, id DESC LIMIT ?";
  args.add(q.limit >= 1 && q.limit <= kMaxLimit ? q.limit : kDefaultLimit);
  return readItems(db.rows(sql, args));
}

Result<std::vector<CollectionItem>> allItems(DB& db, std::string_view condition, const SqlArgs& args) {
  return readItems(db.rows(fmt::format("{}{} LIMIT {}", itemSelect(), condition, kAllItemsLimit), args));
}

std::map<std::string, CollectionStat> CollectionStats(DB& db,
                                                      const std::optional<std::vector<std::string>>& cameras) {
  std::map<std::string, CollectionStat> out;
  if (cameras && cameras->empty()) return out;
  std::string where = "state=''";
  SqlArgs args;
  if (cameras) camerasIn(where, args, *cameras);
  auto rs = db.rows("SELECT collection,COUNT(*),COALESCE(SUM(size),0),MAX(ts),COALESCE(SUM(starred),0) "
                    "FROM collection_items WHERE " +
                        where + " GROUP BY collection",
                    args);
  if (!rs) return out;
  while (rs->next()) {
    std::string id;
    CollectionStat s;
    if (!rs->scan(id, s.Count, s.Bytes, s.Last, s.Starred)) continue;
    out.emplace(std::move(id), s);
  }
  if (rs->err()) return {};
  const std::string coverSQL =
      "SELECT id FROM collection_items WHERE collection=? AND " + where + " ORDER BY ts DESC, id DESC LIMIT 1";
  for (auto& [id, s] : out) {
    SqlArgs a;
    a.add(id);
    if (cameras)
      for (const auto& c : *cameras) a.add(c);
    auto cover = db.rows(coverSQL, a);
    if (!cover) return {};
    if (cover->next()) (void)cover->scan(s.Cover);
    if (cover->err()) return {};
  }
  return out;
}

CollectionsUsage collectionsUsage(DB& db) {
  CollectionsUsage u;
  auto rows = db.queryOne<int64_t, int64_t, int64_t>(
      "SELECT COUNT(*),COALESCE(SUM(size),0),COALESCE(SUM(starred),0) FROM collection_items");
  if (rows && *rows) std::tie(u.Items, u.Bytes, u.Starred) = **rows;
  auto docs = db.queryOne<int64_t>("SELECT COUNT(*) FROM docs WHERE kind='collection'");
  if (docs && *docs) u.Collections = **docs;
  return u;
}

void removeItemFiles(const Root& media, const CollectionItem& item) {
  if (item.Path.empty()) return;
  bool own = removeOwnFile(media, item.Collection, item.Path);
  if (!item.FullPath.empty()) own = removeOwnFile(media, item.Collection, item.FullPath) && own;
  own = removeOwnFile(media, item.Collection, thumbRel(item.Path)) && own;
  if (!own)
    logf("collections: picture {}: files outside the folder of collection {} are left alone", item.ID,
         item.Collection);
  if (auto parts = ownParts(item.Collection, item.Path)) {
    parts->pop_back();
    removeEmptyUp(media, std::move(*parts));
  }
}

void DeleteCollectionItem(DB& db, const Root& media, const CollectionItem& item) {
  removeItemFiles(media, item);
  (void)deleteItemRow(db, item);
}

Status MoveCollectionItem(DB& db, const Root& media, const CollectionItem& item, std::string_view target) {
  if (target == item.Collection) return {};
  // A collection whose id is not of the server's form has no folder the files could go to.
  if (!collectionIDOK(target) || !getCollection(db, target)) return fail("that collection doesn't exist");
  if (hasCollectionItem(db, target, item.EventID)) return fail("that collection already has this picture");

  // Each file goes to the same place below the target's folder. A path that is not below the item's
  // own collection folder stays as it is, and so does its file.
  struct Move {
    std::vector<std::string_view> from, to;
  };
  std::vector<Move> moved;
  auto plan = [&](std::string_view rel) -> std::optional<Move> {
    auto parts = ownParts(item.Collection, rel);
    if (!parts) return std::nullopt;
    Move m{*parts, *parts};
    m.to[1] = target;
    return m;
  };
  const std::string thumb = thumbRel(item.Path);
  std::string path = item.Path, fullPath = item.FullPath;

  const auto pic = plan(item.Path);
  if (pic) {
    if (auto st = moveFile(media, pic->from, pic->to); !st) return st;
    moved.push_back(*pic);
    path = joinParts(pic->to);
  }
  if (!item.FullPath.empty()) {
    if (auto full = plan(item.FullPath)) {
      if (moveFile(media, full->from, full->to)) {
        moved.push_back(*full);
        fullPath = joinParts(full->to);
      } else {
        fullPath.clear();
      }
    }
  }
  if (auto th = plan(thumb)) {
    if (moveFile(media, th->from, th->to)) moved.push_back(*th);
  }

  auto st = db.exec("UPDATE collection_items SET collection=?, path=?, full_path=? WHERE id=?", target, path,
                    fullPath, item.ID);
  if (!st) {
    // The row still names the old places: the files go back there.
    for (const Move& m : moved) {
      if (auto back = moveFile(media, m.to, m.from); !back) logf("collections: {}", back.error());
    }
    if (pic) {
      auto folder = pic->to;
      folder.pop_back();
      removeEmptyUp(media, std::move(folder));
    }
    return st;
  }
  if (pic) {
    auto folder = pic->from;
    folder.pop_back();
    removeEmptyUp(media, std::move(folder));
  }
  return {};
}

Status DeleteCollection(DB& db, const Root& media, std::string_view id, Collector* coll) {
  if (coll) coll->cancelBackfill(id);
  SqlArgs args;
  args.add(id);
  for (;;) {
    auto items = allItems(db, "collection=? ORDER BY id", args);
    if (!items) {
      logf("collections: can't list the pictures of collection {}: {}", id, items.error());
      break;
    }
    if (items->empty()) break;
    int deleted = 0;
    for (const CollectionItem& it : *items) {
      removeItemFiles(media, it);
      if (deleteItemRow(db, it)) ++deleted;
    }
    if (deleted == 0) {
      // Rows that cannot be deleted would come back in every listing.
      logf("collections: giving up on {} pictures of collection {} that can't be deleted", items->size(), id);
      break;
    }
  }
  if (collectionIDOK(id)) {
    const std::string own = collectionDir(media, id);
    removeTree(media, {own}, "collections/" + std::string(id), 1);
    if (auto r = removeWithin({media.path({"collections"})}, own, true); !r) logf("collections: {}", r.error());
  }
  return db.DelDoc("collection", id);
}

}  // namespace wv
