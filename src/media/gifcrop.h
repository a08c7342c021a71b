// Event animations cut to their subject, and what the cut learns about the event on the way.
//
// The clip is read once more as small grey frames (five a second, analysisSize) for the two finders
// (findSubject, motionBox) and the motion features. Where the recogniser is the camera's detector and
// answers, it looks at three frames of the clip (6 s at most); what it saw goes to the event, to zone
// tagging and to people recognition (6 s at most). Then the crop is chosen, the animation is cut to it
// by ffmpeg (under a temporary name, renamed on success) and the event's data gets the keys:
//   "mfeat", "mbox"   motion features, and the motion box when the event has no box of its own
//   "whoMs"           milliseconds people recognition took, when it named someone
//   "crop", "still"   the crop (4 decimals) and the still position (2 decimals, -1 for none)
//   "sbox", "stillAt" the subject at the still moment and that moment in Unix ms
//   "gifAt", "gifLen" the animation's first frame in Unix ms and its length in ms
// Nothing here takes an encoder slot: the callers (MakeLiveGIF, gifFromClip) hold one, so one animation
// never holds two. Failures other than the cut itself only leave keys out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/process.h"
#include "media/boxes.h"
#include "media/picture.h"

namespace wv {

struct MediaServices;  // media/services.h
struct EventServices;  // events/services.h
class CoreHost;        // core/host.h
class Request;
class Response;
struct Route;
struct Camera;
struct Settings;

// GET /api/events/{id}/snapshot-crop.jpg: the event's picture cut to its crop (the still frame of its
// cropped animation when there is one), for alert cards and channels. A valid signed link, or a
// sign-in that a user view route admits; 404 for a camera the caller may not see. The event comes from
// the event store of events, the sign-in from host.
void hEventSnapshotCrop(MediaServices& svc, const EventServices& events, CoreHost& host, Route& r);

// Whether animations are cut to their subject: on unless the performance setting "gifCrop" is "off"
// in any letter case.
bool gifCropOn(const Settings& s);
bool gifCropOn(MediaServices& svc);

// Short ffmpeg jobs: the configured ffmpeg with the arguments, run as "nice -n 10 ffmpeg ..." when a
// program "nice" is on the search path. Not started; run it with runChild and a context (which kills
// it when it ends).
ChildSpec niceFFmpeg(MediaServices& svc, std::vector<std::string> args);

// The clip (or stream) as grey frames of width × height, five a second, from seek seconds for
// duration seconds. A run that fails still gives the whole frames it made when there are at least
// two; otherwise "motion frames: <how it ended> <last error lines>".
Result<std::vector<greyFrame>> greyFrames(MediaServices& svc, const Ctx& ctx, const std::string& input, int width,
                                          int height, double seek, double duration);

// The ffmpeg filter graph of an animation cut to the crop: frame rate ("gifFps", at least 8), privacy
// areas blacked out, the crop (even sides), scaled to "gifWidth" (640..960) but never beyond three
// times the crop, a 128-colour palette.
std::string gifCropFilter(int width, int fps, const Camera& cam, normBox crop);
std::string gifCropFilter(MediaServices& svc, const Camera& cam, normBox crop);  // with the current settings

// The event animation cut to its subject from the live source (an RTSP link), secs long, written to
// out: the stream is first copied into "<out>.clip.mkv" (removed whatever happens). "no video
// captured" when the stream gave nothing. Runs in the caller's encoder slot.
Status makeLiveGIFCropped(MediaServices& svc, const Ctx& ctx, const Camera& cam, const std::string& source, int secs,
                          const std::string& out);

// The same from a stored clip: length seconds from seek seconds into it, the span starting at startMs
// (Unix ms, 0 when unknown). The event is the one named by out's file name (none: the animation is
// still made, and nothing is checked or recorded). Runs in the caller's encoder slot.
Status gifFromClipCropped(MediaServices& svc, const Ctx& ctx, const Camera& cam, const std::string& clip,
                          const std::string& out, int64_t startMs, double seek, double length);

// The event's own box (data "box"): from its open copy while it is open, else from its row. None for
// an id below 1, an unknown event or no usable box.
std::optional<normBox> eventBox(MediaServices& svc, int64_t id);

// Records the crop ("crop", 4 decimals) and the still position ("still", 2 decimals; -1 when none was
// found) in the event's open copy and its row. Nothing for an id below 1.
void setEventCrop(MediaServices& svc, int64_t id, bool stillFound, normBox crop, double position);

// Records when an event's animation starts (data "gifAt", Unix ms) and how long it runs ("gifLen", ms
// rounded to the nearest), in its row and its open copy. Nothing for an id or start of 0 or less.
void setGifTime(MediaServices& svc, int64_t id, int64_t startMs, double seconds);

}  // namespace wv
