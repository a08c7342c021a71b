// The small handlers of the web interface: reading a list, deleting a document, starting background
// work or handing a request to another area's operation, each too small for an area file of its own.
#pragma once

#include <string_view>

namespace wv {

class App;
class Router;

// Whether a name from a path may name a file of the exports or downloads folder: not empty, "." or
// "..", and without a slash, backslash, double quote or control character (so it stays one name, and
// one a header can carry in quotes).
bool plainFileName(std::string_view name);

// Registers the small handlers.
void routesSmall(Router& r, App& app);

}  // namespace wv
