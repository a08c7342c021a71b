// Which AI account answers questions about people, and whether the owner agreed that photos of people
// and cars may be sent to that account's vendor.
//
// The consent document (kind "people", id "aiconsent") maps a vendor name, as the account's vendor gives
// it, onto the Unix ms at which the owner agreed; a missing document is an empty map. It is read and
// written whole, so two consents at the same moment keep the later write.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "core/settings.h"
#include "people/people.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr std::string_view kConsentKind = "people";
constexpr std::string_view kConsentID = "aiconsent";

using consentMap = std::map<std::string, int64_t>;

// The stored consents: empty when there are none; an error when they can't be read.
Result<consentMap> readConsents(DB* db) {
  consentMap m;
  if (!db) return m;
  auto found = db->GetDoc(kConsentKind, kConsentID, m);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return consentMap{};
  return m;
}

}  // namespace

Result<AIProvider> People::pickProvider(std::string_view accountID) {
  std::string id(accountID);
  if (id.empty() || id == "plan-both") id = a_.forJob ? a_.forJob("train") : "";
  if (!a_.provider) return fail("no AI account is connected (Settings › AI)");
  return a_.provider(id);
}

bool People::consented(const AIProvider& account) {
  const aiVendorName v = a_.vendor ? a_.vendor(account) : aiVendorName{};
  if (v.home) return true;
  const auto m = readConsents(a_.db);
  if (!m) return false;
  auto it = m->find(v.name);
  return it != m->end() && it->second > 0;
}

bool People::consentedAll(const AIProvider& account) {
  if (a_.secondOpinion) {
    if (auto other = a_.secondOpinion(account); other && !consented(*other)) return false;
  }
  return consented(account);
}

void People::giveConsent(const AIProvider& account) {
  if (a_.secondOpinion) {
    if (auto other = a_.secondOpinion(account)) giveConsent1(*other);
  }
  giveConsent1(account);
}

void People::giveConsent1(const AIProvider& account) {
  const std::string vendor = a_.vendor ? a_.vendor(account).name : std::string();
  if (!a_.db) return;
  // A consent that could not be stored is asked for again next time; the owner's word is logged anyway.
  // Consents that could not be read are not written over: the owner's earlier answers would be lost.
  if (auto m = readConsents(a_.db); m) {
    (*m)[vendor] = now();
    (void)a_.db->PutDoc(kConsentKind, kConsentID, *m);
  } else {
    logf("people: the AI consents could not be read: {}", m.error().message());
  }
  a_.db->Activity("info", "people",
                  "The owner agreed that photos of people and cars may be sent to " + vendor + " to compare them");
}

std::string People::privacyNotice(const AIProvider& account) {
  const aiVendorName v = a_.vendor ? a_.vendor(account) : aiVendorName{};
  if (a_.secondOpinion) {
    if (auto other = a_.secondOpinion(account)) {
      const aiVendorName w = a_.vendor ? a_.vendor(*other) : aiVendorName{};
      return "Photos of people and cars will be sent to " + v.name + " and " + w.name +
             " to compare them (both check each answer).";
    }
  }
  if (v.home) return "Photos of people and cars are sent to " + v.name + " on your own network to compare them.";
  return "Photos of people and cars will be sent to " + v.name + " to compare them.";
}

}  // namespace wv
