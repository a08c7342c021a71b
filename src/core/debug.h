// The administrator's profiling routes under /api/debug/pprof/: an index, a CPU profile of the running
// server and the list of its threads. They answer only a browser signed in as an admin (the cookie),
// never a bearer or query token.
#pragma once

namespace wv {

class Root;
class Router;

// The profile is written into `data`, the data folder.
void routesDebug(Router& r, const Root& data);

}  // namespace wv
