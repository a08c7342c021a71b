// ZIP archives written while they are made: every download that packs files (people, visits,
// collections) goes through this one writer, so an HTTP reply takes the bytes as they come and memory
// holds one entry at a time.
//
// Format: entries compressed with deflate; each entry's sizes and CRC follow its data in a data
// descriptor, so nothing is written twice or sought back to. The ZIP64 extensions are used only where
// the plain fields cannot hold a value: more than 65,535 entries, an entry or an offset past 4 GiB.
// Names are marked as UTF-8.
//
// The sink receives every byte in order. When it fails (a client that went away, a short write), the
// writer stops: that error is given by the call that met it and by every later call, and the sink is
// never called again. An archive abandoned before finish() is left without its central directory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace wv {

// Takes the next bytes of the archive; an error ends the archive.
using ZipSink = std::function<Status(std::string_view bytes)>;

class ZipStream {
 public:
  explicit ZipStream(ZipSink sink);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Adds one file entry named name ("folder/file.jpg") holding bytes, with the modification time
  // mtime (Unix seconds; 0 for now).
  Status add(std::string_view name, std::string_view bytes, int64_t mtime = 0);

  // An entry written in pieces, for files too large to hold: begin with its exact size, write the pieces,
  // end. Writing more or fewer bytes than announced is an error.
  Status begin(std::string_view name, int64_t size, int64_t mtime = 0);
  Status write(std::string_view piece);
  Status end();

  // Writes the central directory; nothing may be added afterwards.
  Status finish();

  // How many bytes the sink has taken.
  int64_t written() const;

  struct State;  // opaque: named here only for the output callback

 private:
  std::unique_ptr<State> s_;
};

}  // namespace wv
