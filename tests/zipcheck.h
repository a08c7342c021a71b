// A ZIP archive as Python's zipfile reads it (tests/zipcheck.py): the check that an archive opens in
// another implementation than the one that wrote it.
#pragma once

#include <cstdio>
#include <string>

#include "json_value.h"

namespace wv {

// What zipcheck.py says of the archive: {"count", "bad", "zip64", "entries": [{"name", "size", "crc",
// "descriptor", "deflated"}], "text", "hex"} or {"error"}; null when python3 could not be run.
inline Json zipCheck(const std::string& archive, const std::string& textEntry = "", bool brief = false) {
  std::string cmd = "/usr/bin/python3 " WV_SOURCE_DIR "/tests/zipcheck.py '" + archive + "'";
  if (!textEntry.empty()) cmd += " --text '" + textEntry + "'";
  if (brief) cmd += " --brief";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return Json();
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) return Json();
  return Json::parse(out);
}

}  // namespace wv
