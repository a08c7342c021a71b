// The people gate, the operations every people route shares, and the people list with today's comings
// and goings, the open "Is this …?" questions and the zone names.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "core/users.h"
#include "net/api.h"
#include "people/people.h"
#include "people/web.h"
#include "store/db.h"

namespace wv {

namespace {

struct offReply {
  std::string Error;
  bool Off = true;
  static constexpr auto jsonFields() {
    return json::fields(json::field("error", &offReply::Error), json::field("off", &offReply::Off));
  }
};

}  // namespace

std::optional<peopleGate> peopleUser(const PeopleWeb& w, Route& r) {
  if (!w.people || !w.people->Cfg().On) {
    writeJSON(r.res, 404,
              offReply{.Error = "People, Cars & Animals is turned off (Settings › People, Cars & Animals)."});
    return std::nullopt;
  }
  const User* u = userOf(r);
  const bool admin = u && u->Role == "admin";
  if (!u || !(u->People ? *u->People : admin)) {
    writeErr(r.res, 403, "Your account can't see People, Cars & Animals. Ask an admin to allow it.");
    return std::nullopt;
  }
  peopleGate g{.user = u};
  if (admin || u->Cameras.empty()) return g;
  // The user's list names cameras as typed when it was saved; from here on every comparison is exact,
  // in memory and in the database alike, so the list is put in the registry's spelling once.
  std::vector<std::string> ids;
  const std::optional<CameraList> reg = w.cameras ? std::optional(w.cameras()) : std::nullopt;
  for (const std::string& want : u->Cameras) {
    std::string id = want;
    if (reg) {
      auto it = std::find_if(reg->begin(), reg->end(), [&](const Camera& c) { return equalFoldASCII(c.ID, want); });
      if (it != reg->end()) id = it->ID;
    }
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  g.cams = std::move(ids);
  return g;
}

int64_t pathID(const Route& r, std::string_view name) {
  const std::string_view v = r.param(name);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  if (ec != std::errc{} || end != v.data() + v.size() || v.empty()) return 0;
  return out;
}

void peopleDone(Route& r, const Status& err, std::optional<json::Raw> value) {
  if (!err) {
    if (err.error().message() == "not found") {
      writeErr(r.res, 404, "not found");
    } else {
      writeErr(r.res, 400, err.error());
    }
    return;
  }
  if (value) {
    writeJSONText(r.res, 200, value->text);
  } else {
    writeOK(r.res);
  }
}

std::string camWhere(const camList& cams, SqlArgs& args, std::string_view col) {
  if (!cams) return "1=1";
  if (cams->empty()) return "1=0";
  std::string out(col);
  out += " IN (";
  for (std::size_t i = 0; i < cams->size(); ++i) {
    out += i ? ",?" : "?";
    args.add((*cams)[i]);
  }
  out += ")";
  return out;
}

std::vector<std::string> splitSet(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trimSpaceASCII(text.substr(0, comma));
    if (!piece.empty() &&
        std::none_of(out.begin(), out.end(), [&](const std::string& k) { return equalFoldASCII(k, piece); })) {
      out.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool identityVisible(const PeopleWeb& w, int64_t id, const camList& cams) {
  if (!cams) return true;
  if (!w.db) return false;
  SqlArgs args;
  args.add(id);
  const std::string where = camWhere(cams, args);
  auto rows = w.db->rows("SELECT 1 FROM sightings WHERE identity=? AND " + where + " LIMIT 1", args);
  return rows && rows->next();
}

std::string cameraLabel(const PeopleWeb& w, const std::string& id) {
  if (!w.cameras) return id;
  const CameraList reg = w.cameras();
  for (const Camera& c : reg) {
    if (c.ID == id) return c.Name.empty() ? id : c.Name;
  }
  return id;
}

void hPeopleList(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  writeErr(r.res, 501, "not built");
}

}  // namespace wv
