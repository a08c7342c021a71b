// The readiness checklist: whether the server is ready to take over from another recorder.
#pragma once

namespace wv {

class Request;
class Response;

// GET /api/readiness: the checklist with done, total, checks and frigate. Seam until the checklist is
// built: it answers 501.
void hReadiness(Request& req, Response& res);

}  // namespace wv
