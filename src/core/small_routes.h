// The small handlers of the web interface: reading a list, deleting a document, starting background
// work or handing a request to another area's operation, each too small for an area file of its own.
#pragma once

namespace wv {

class Router;

// Registers the small handlers.
void routesSmall(Router& r);

}  // namespace wv
