// Small file-system helpers with Go-style error texts ("mkdir /x: permission denied").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace wv {

// The operating system's text for errnum, lower-case as the rest of our messages ("permission denied").
std::string sysErrorText(int errnum);

// "<op> <path>: <reason>" for errnum.
Error pathError(std::string_view op, std::string_view path, int errnum);

// Creates path and every missing parent with mode (before the umask). Folders that exist are left as
// they are; a path that exists but is not a folder is an error.
Status mkdirAll(const std::string& path, mode_t mode);

}  // namespace wv
