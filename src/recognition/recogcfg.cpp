#include "recognition/recogcfg.h"

#include "store/db.h"

namespace wv {

RecogCfg readRecogCfg(DB& db) {
  RecogCfg cfg;
  auto got = db.GetDoc(kRecogCfgKind, kRecogCfgID, cfg);
  if (!got) return RecogCfg{};  // unreadable: a half-decoded record must not switch anything off
  return cfg;
}

}  // namespace wv
