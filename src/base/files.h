// Small file-system helpers with Go-style error texts ("mkdir /x: permission denied").
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wv {

// The operating system's text for errnum, lower-case as the rest of our messages ("permission denied").
std::string sysErrorText(int errnum);

// "<op> <path>: <reason>" for errnum.
Error pathError(std::string_view op, std::string_view path, int errnum);

// The parts joined with "/" and cleaned lexically like Go's filepath.Join: empty parts are skipped,
// "." and ".." segments resolved, doubled and trailing slashes removed; "" when all parts are empty.
// It does not keep a path inside a root: callers that join outside input check containment.
std::string joinPath(std::initializer_list<std::string_view> parts);

// Creates path and every missing parent with mode (before the umask). Folders that exist are left as
// they are; a path that exists but is not a folder is an error.
Status mkdirAll(const std::string& path, mode_t mode);

// Replaces the file at path with bytes: written under a temporary name created 0600 in the same folder,
// then renamed over path, so a reader never sees half a file and nobody else can read it meanwhile.
// With sync the bytes reach the disk before the rename (a power cut then leaves the old file or the
// new one); without it only a crash of this process is covered.
Status writeFileAtomic(const std::string& path, std::string_view bytes, bool sync = true);

}  // namespace wv
