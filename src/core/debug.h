// The administrator's profiling routes under /api/debug/pprof/: an index, a CPU profile of the running
// server and the list of its threads. They answer only a browser signed in as an admin (the cookie),
// never a bearer or query token.
#pragma once

namespace wv {

class Router;

void routesDebug(Router& r);

}  // namespace wv
