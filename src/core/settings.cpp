/*
 * Builds the default settings record, generates web-push keys, and reads or changes single values
 * of a record for units that include only the small values header. The readers work on a record
 * the caller already has. The savers all go through one helper, which takes the registry's write
 * lock, copies the current record, changes the copy and hands the whole of it back to be stored.
 */
#include "core/settings.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "core/registry.h"
#include "core/settings_values.h"

namespace wv {

Settings defaultSettings() {
  Settings s;
  // Channels is an optional that starts as nullopt, which stands for a stored null, so the
  // template has to set the list itself.
  s.Notifications.Channels = std::vector<Channel>{
      Channel{.ID = "app", .Kind = "app", .Name = "Phones, tablets and computers", .Enabled = true}};
  return s;
}

Result<VAPIDKeys> makeVAPIDKeys() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return fail("generate the web-push key pair: P-256 key generation failed");

  // The uncompressed point: 0x04, then X and Y of 32 bytes each.
  unsigned char pub[65];
  size_t pubLen = 0;
  // Asks for the uncompressed form, since a compressed point would be 33 bytes and fail the length
  // check below.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1 ||
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pubLen) != 1 ||
      pubLen != sizeof pub || pub[0] != 0x04) {
    return fail("generate the web-push key pair: cannot read the public key");
  }

  BIGNUM* scalar = nullptr;
  // With scalar null on entry, OpenSSL allocates the number and this function must free it.
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1 || !scalar) {
    return fail("generate the web-push key pair: cannot read the private key");
  }
  unsigned char priv[32];
  int n = BN_bn2binpad(scalar, priv, sizeof priv);  // left-padded with zeros to 32 bytes
  // Wiped and freed before the length is checked, so the failure path below has only priv left to
  // clear.
  BN_clear_free(scalar);
  if (n != static_cast<int>(sizeof priv)) {
    OPENSSL_cleanse(priv, sizeof priv);
    return fail("generate the web-push key pair: cannot read the private key");
  }

  VAPIDKeys keys;
  // Without padding, the 65 public bytes become 87 characters and the 32 private bytes 43.
  keys.Public = base64Encode(std::string_view(reinterpret_cast<const char*>(pub), sizeof pub), Base64::rawURL);
  keys.Private = base64Encode(std::string_view(reinterpret_cast<const char*>(priv), sizeof priv), Base64::rawURL);
  OPENSSL_cleanse(priv, sizeof priv);
  return keys;
}

// The same twelve types as the WV_JSON_EXTERN list in the header; keep the two lists in step.
WV_JSON_CODEC(Settings);
WV_JSON_CODEC(PerformanceCfg);
WV_JSON_CODEC(StorageCfg);
WV_JSON_CODEC(NotificationsCfg);
WV_JSON_CODEC(MQTTCfg);
WV_JSON_CODEC(HACfg);
WV_JSON_CODEC(DetectorCfg);
WV_JSON_CODEC(LocalDetCfg);
WV_JSON_CODEC(AICfg);
WV_JSON_CODEC(AutoTrainCfg);
WV_JSON_CODEC(RepairCfg);
WV_JSON_CODEC(UpdateCfg);

// The readers return what is stored and do not resolve special values: gifPreSec gives 0 rather
// than the built-in 3, and maxFFmpeg can give 0 although that counts as 2.
std::string siteName(const Settings& s) { return s.SiteName; }
std::string zoneSetting(const Settings& s) { return s.Timezone; }
std::string clockSetting(const Settings& s) { return s.Clock; }
int sessionDays(const Settings& s) { return s.SessionDays; }
std::string homeURL(const Settings& s) { return s.Access.HomeURL; }
std::string awayURL(const Settings& s) { return s.Access.AwayURL; }
std::string publicURL(const Settings& s) { return s.PublicURL; }
std::string modeSetting(const Settings& s) { return s.Mode; }
std::string storagePath(const Settings& s) { return s.Storage.Path; }
int continuousDays(const Settings& s) { return s.Storage.ContinuousDays; }
int eventDays(const Settings& s) { return s.Storage.EventDays; }
int segmentSec(const Settings& s) { return s.Storage.SegmentSec; }
int viewDays(const Settings& s) { return s.Storage.ViewDays; }
double maxGB(const Settings& s) { return s.Storage.MaxGB; }
double minFreePercent(const Settings& s) { return s.Storage.MinFreePercent; }
std::string hwAccel(const Settings& s) { return s.Performance.HWAccel; }
int maxFFmpeg(const Settings& s) { return s.Performance.MaxFFmpeg; }
int gifPreSec(const Settings& s) { return s.Performance.GifPreSec; }
int snapWidth(const Settings& s) { return s.Performance.SnapWidth; }
bool noKeepWarm(const Settings& s) { return s.Performance.NoKeepWarm; }
bool exposeRTSP(const Settings& s) { return s.Restream.ExposeRTSP; }
std::string mqttTopicPrefix(const Settings& s) { return s.MQTT.TopicPrefix; }

namespace {

// Applies one change to the current record and saves it, holding the write lock from the read to the
// store so that a concurrent edit is never lost.
template <class Change>
Status saveChanged(Registry& reg, Change change) {
  const Registry::SettingsWrite held = reg.writeSettings();
  // A copy, so the registry's own record stays as it was until SaveSettings replaces it.
  Settings s = *reg.Settings();
  change(s);
  return reg.SaveSettings(held, std::move(s));
}

}  // namespace

Status saveSiteName(Registry& reg, std::string name) {
  // Capturing by reference is sound because saveChanged runs the change once, before it returns.
  return saveChanged(reg, [&](Settings& s) { s.SiteName = std::move(name); });
}

Status saveMode(Registry& reg, std::string mode) {
  return saveChanged(reg, [&](Settings& s) { s.Mode = std::move(mode); });
}

Status saveFootagePlan(Registry& reg, int continuousDays, int viewDays) {
  return saveChanged(reg, [&](Settings& s) {
    s.Storage.ContinuousDays = continuousDays;
    // Clears a limit set earlier, so 500 becomes 0 and footage is bounded by days, not size;
    // EventDays and MinFreePercent keep their values.
    s.Storage.MaxGB = 0;
    s.Storage.ViewDays = viewDays;
  });
}

}  // namespace wv
