// Event pictures and animations cropped to their subject.
//
// Until they are built, this is their seam.
#pragma once

namespace wv {

class App;
class Request;
class Response;

// GET /api/events/{id}/snapshot-crop.jpg: the event's cropped picture.
// Not available yet: answers 501 with "cropped pictures are not available yet".
void hEventSnapshotCrop(App& app, Request& req, Response& res);

}  // namespace wv
