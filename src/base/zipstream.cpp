#include "base/zipstream.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace wv {

struct ZipStream::State {
  ZipSink sink;
  struct archive* a = nullptr;
  std::optional<Error> err;  // the first failure; sticky
  bool inEntry = false;
  bool finished = false;
  int64_t want = 0;  // the open entry's announced size
  int64_t got = 0;   // and what it has been given
  int64_t written = 0;

  Status failed() const { return fail(*err); }

  // Records a failure of libarchive (unless the sink's own came first) and gives it.
  Status archiveError(std::string_view what) {
    if (!err) {
      const char* text = archive_error_string(a);
      err = errorf("zip: {}: {}", what, text ? text : "failed");
    }
    return failed();
  }
};

namespace {

// libarchive's output callback: hands the bytes to the sink, and refuses once anything failed, so the
// sink sees nothing after an error.
la_ssize_t zipWrite(struct archive* a, void* data, const void* buf, size_t n) {
  auto* s = static_cast<ZipStream::State*>(data);
  if (!s->err) {
    if (Status st = s->sink(std::string_view(static_cast<const char*>(buf), n)); st) {
      s->written += static_cast<int64_t>(n);
      return static_cast<la_ssize_t>(n);
    } else {
      s->err = std::move(st.error());
    }
  }
  archive_set_error(a, EIO, "%s", s->err->message().c_str());
  return -1;
}

}  // namespace

ZipStream::ZipStream(ZipSink sink) : s_(std::make_unique<State>()) {
  s_->sink = std::move(sink);
  s_->a = archive_write_new();
  if (!s_->a) {
    s_->err = Error("zip: out of memory");
    return;
  }
  // No blocking: each piece libarchive has ready goes to the sink at once, and nothing pads the end.
  if (archive_write_set_format_zip(s_->a) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(s_->a) != ARCHIVE_OK ||
      archive_write_set_option(s_->a, "zip", "hdrcharset", "UTF-8") < ARCHIVE_WARN ||
      archive_write_set_bytes_per_block(s_->a, 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(s_->a, 1) != ARCHIVE_OK ||
      archive_write_open2(s_->a, s_.get(), nullptr, zipWrite, nullptr, nullptr) != ARCHIVE_OK) {
    (void)s_->archiveError("open");
  }
}

ZipStream::~ZipStream() {
  if (!s_->a) return;
  // Freeing closes the archive, which would write the central directory of an archive left unfinished:
  // the sink takes nothing more once the writer goes.
  if (!s_->err) s_->err = Error("zip: the archive was abandoned");
  archive_write_free(s_->a);
}

Status ZipStream::add(std::string_view name, std::string_view bytes, int64_t mtime) {
  if (Status st = begin(name, static_cast<int64_t>(bytes.size()), mtime); !st) return st;
  if (Status st = write(bytes); !st) return st;
  return end();
}

Status ZipStream::begin(std::string_view name, int64_t size, int64_t mtime) {
  if (s_->err) return s_->failed();
  if (s_->finished || s_->inEntry) return fail("zip: an entry was begun out of turn");
  if (name.empty() || name.find('\0') != std::string_view::npos || size < 0)
    return fail("zip: entry name or size not valid");
  struct archive_entry* e = archive_entry_new();
  if (!e) return fail("zip: out of memory");
  const std::string path(name);
  archive_entry_set_pathname_utf8(e, path.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, size);
  archive_entry_set_mtime(e, mtime > 0 ? static_cast<time_t>(mtime) : std::time(nullptr), 0);
  const int r = archive_write_header(s_->a, e);
  archive_entry_free(e);
  if (r < ARCHIVE_WARN) return s_->archiveError(path);
  s_->inEntry = true;
  s_->want = size;
  s_->got = 0;
  return {};
}

Status ZipStream::write(std::string_view piece) {
  if (s_->err) return s_->failed();
  if (!s_->inEntry) return fail("zip: no entry is open");
  if (static_cast<int64_t>(piece.size()) > s_->want - s_->got) {
    s_->err = Error("zip: an entry is longer than announced");
    return s_->failed();
  }
  while (!piece.empty()) {
    const la_ssize_t n = archive_write_data(s_->a, piece.data(), piece.size());
    if (n <= 0) return s_->archiveError("write");
    piece.remove_prefix(static_cast<std::size_t>(n));
    s_->got += n;
  }
  return {};
}

Status ZipStream::end() {
  if (s_->err) return s_->failed();
  if (!s_->inEntry) return fail("zip: no entry is open");
  if (s_->got != s_->want) {
    s_->err = Error("zip: an entry is shorter than announced");
    return s_->failed();
  }
  s_->inEntry = false;
  if (archive_write_finish_entry(s_->a) < ARCHIVE_WARN) return s_->archiveError("entry");
  return {};
}

Status ZipStream::finish() {
  if (s_->err) return s_->failed();
  if (s_->finished) return {};
  if (s_->inEntry) return fail("zip: an entry is still open");
  if (archive_write_close(s_->a) < ARCHIVE_WARN) return s_->archiveError("close");
  s_->finished = true;
  return {};
}

int64_t ZipStream::written() const { return s_->written; }

}  // namespace wv
