// The people settings: reading them with the database counts and the recogniser's models, changing them
// (switching the AI check on needs an AI account and the owner's consent to send it photos), and
// deleting everything. These routes work while the feature is off: they are how it is turned on.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "net/api.h"
#include "people/people.h"
#include "people/web.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr std::array<std::string_view, 4> kPeopleModels = {
    "face-detection-retail-0005", "face-reidentification-retail-0095", "person-reidentification-retail-0288",
    "vehicle-attributes-recognition-barrier-0042"};

constexpr std::string_view kPeopleNotice = "Recognising passers-by may be restricted by privacy laws where you live.";

struct peopleSettingsReply {
  PeopleCfg settings;
  int64_t identities = 0;
  int64_t sightings = 0;
  std::map<std::string, bool> models;
  bool recogniser = false;
  std::string notice;

  static constexpr auto jsonFields() {
    using R = peopleSettingsReply;
    return json::fields(json::field("settings", &R::settings), json::field("identities", &R::identities),
                        json::field("sightings", &R::sightings), json::field("models", &R::models),
                        json::field("recogniser", &R::recogniser), json::field("notice", &R::notice));
  }
};

struct needConsentReply {
  std::string error;
  bool needConsent = true;
  std::string notice;

  static constexpr auto jsonFields() {
    using R = needConsentReply;
    return json::fields(json::field("error", &R::error), json::field("needConsent", &R::needConsent),
                        json::field("notice", &R::notice));
  }
};

struct deleteAllBody {
  std::string confirm;
  static constexpr auto jsonFields() { return json::fields(json::field("confirm", &deleteAllBody::confirm)); }
};

// Rows of a whole table; 0 when it can't be counted.
int64_t settingsRowCount(DB* db, const char* sql) {
  if (!db) return 0;
  auto n = db->queryOne<int64_t>(sql);
  return n && *n ? **n : 0;
}

// Without a people store nothing can be read or changed; it answers like the gate does.
bool settingsStoreMissing(const PeopleWeb& w, Route& r) {
  if (w.people) return false;
  writePeopleOff(r);
  return true;
}

// The settings reply.
peopleSettingsReply peopleSettingsOut(const PeopleWeb& w) {
  peopleSettingsReply out;
  out.settings = w.people->Cfg();
  out.identities = settingsRowCount(w.db, "SELECT COUNT(*) FROM identities");
  out.sightings = settingsRowCount(w.db, "SELECT COUNT(*) FROM sightings");
  out.recogniser = w.recogniserAvailable && w.recogniserAvailable();
  const std::optional<Ctx> ctx = w.runCtx ? w.runCtx() : std::nullopt;
  if (ctx && out.recogniser && w.modelReady) {
    for (std::string_view model : kPeopleModels) {
      const std::string name(model);
      out.models[name] = w.modelReady(*ctx, name);
    }
  }
  out.notice = kPeopleNotice;
  return out;
}

}  // namespace

void hPeopleSettings(const PeopleWeb& w, Route& r) {
  if (settingsStoreMissing(w, r)) return;
  writeJSON(r.res, 200, peopleSettingsOut(w));
}

void hPeopleSettingsPut(const PeopleWeb& w, Route& r) {
  if (settingsStoreMissing(w, r)) return;
  const PeopleCfg stored = w.people->Cfg();
  // The body is laid over the stored settings, so a field it leaves out keeps its value.
  PeopleCfg in = stored;
  if (auto st = readJSON(r.req, in); !st) return writeErr(r.res, 400, st.error());
  if (in.AICheck && !stored.AICheck) {
    auto account = w.people->pickProvider("");
    if (!account) return writeErr(r.res, 400, "Connect an AI account first (Settings › AI)");
    if (!w.people->consented(*account)) {
      return writeJSON(r.res, 409,
                       needConsentReply{.error = "Confirm first that photos may be sent",
                                        .notice = w.people->privacyNotice(*account)});
    }
  }
  if (auto st = w.people->SaveCfg(in); !st) return writeErr(r.res, 400, st.error());
  if (w.publish) w.publish("state");
  writeJSON(r.res, 200, peopleSettingsOut(w));
}

void hPeopleDeleteAll(const PeopleWeb& w, Route& r) {
  if (settingsStoreMissing(w, r)) return;
  // Deleting everything changes identities: an admin whose people flag is off may not, even while the
  // feature is off.
  if (!peopleAllowed(userOf(r))) return writePeopleRefused(r);
  deleteAllBody body;
  if (auto st = readJSON(r.req, body); !st || body.confirm != "DELETE")
    return writeErr(r.res, 400, "type DELETE to confirm");
  w.people->DeleteAll();
  writeOK(r.res);
}

}  // namespace wv
