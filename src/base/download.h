// Checked downloads: a file fetched over HTTP(S) that is used only when its SHA-256 is the one expected
// (an installer's programs, speech models).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wv {

class Ctx;

// Downloads url to the file dest and checks it against digest, the SHA-256 as 64 hexadecimal digits in
// either letter case. The body is streamed to the file and the digest in pieces, never held whole;
// the transfer has no time limit but ctx's, though a peer that sends less than a byte a second for two
// minutes ends it. Redirects (301, 302, 303, 307, 308) are followed, at most 10, each hop to an http or
// https link that passes the outbound policy like any request, carrying nothing of the hop before. dest
// is created afresh with mode 0600 and gets mode 0755 only once the digest matched: a file that was not
// checked is never executable. On every failure
// (a status other than 200, a read or write error, ctx ending, another digest) dest is removed, so
// nothing unchecked is left behind either. Callers download to a temporary name and move the file into
// place themselves.
//
// size is the expected length in bytes. Above 0, it bounds the body: the transfer stops and fails as soon
// as more bytes arrive than that, so a wrong or hostile server cannot fill the disk before the digest
// could tell. Below 1, the reply's Content-Length stands for it, for progress only. When a size is known
// and progress is given, progress is called with the whole percent received each time that changes (at
// the first piece, and at 100 at the end of a body of that length); without a size it is never called.
//
// Errors: "download failed (404 Not Found)" for another status (the standard phrase where the reply has
// none), "download failed (too many redirects)", "the download didn’t match its checksum, so it wasn’t
// used", "the download was larger than expected, so it wasn’t used", or the
// failure of the transfer or the file as it stands.
Status downloadChecked(const Ctx& ctx, std::string_view url, const std::string& dest, std::string_view digest,
                       int64_t size, const std::function<void(int percent)>& progress);

}  // namespace wv
