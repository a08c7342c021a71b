// The handler of a route whose area is not built yet. Its route is registered with its real pattern,
// role and options, so the table is whole and the guard answers as it will; after the guard the
// handler answers 501 {"error": message}.
#pragma once

#include <functional>
#include <string>

namespace wv {

struct Route;

std::function<void(Route&)> notBuilt(std::string message);

}  // namespace wv
