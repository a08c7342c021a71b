// The one picture an event leaves in its collections: the moment the subject is best seen and the box
// around it, cut from the full-quality recording (privacy areas painted black first), or taken from the
// event's own snapshot or animation when no recording covers the moment. The people and visits code
// reuse the box and the cut for their close-ups.
//
// The cut runs ffmpeg in one of the shared encoder slots and writes into two files of random names in
// collections/.tmp under the media folder ("<12 hex>-cut.jpg", "<12 hex>-full.jpg"), read back and
// removed before it returns, whichever way it ends; so cuts for several callers may run side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/process.h"
#include "base/root.h"
#include "base/sync.h"
#include "events/event.h"
#include "media/boxes.h"

namespace wv {

class DB;
struct Camera;
struct Settings;
struct Zone;

// A picture made for a collection.
struct keptPicture {
  std::string cut;     // JPEG of the subject's box
  std::string full;    // JPEG of the whole frame, only when asked for and available
  int w = 0;           // the cut's size in pixels (0 when its header cannot be read)
  int h = 0;
  std::string source;  // "recording", "snapshot" or "preview"
};

// The recording of the moment is not indexed yet: the collector tries again later. Never shown.
inline Error errNoFootage() { return Error("footage for that moment isn't saved yet", Errc::noFootage); }

// What the picture code uses of its neighbours.
struct PictureServices {
  DB* db = nullptr;  // the recordings table
  TimeSource* time = nullptr;
  std::function<Root()> media;                                       // the media folder
  std::function<std::shared_ptr<const Settings>()> settings;         // performance.gifSeconds
  std::function<std::shared_ptr<const Camera>(const std::string& id)> camera;  // nullptr when gone
  std::function<Result<Semaphore::Permit>(const Ctx&)> slot;         // one of the shared encoder slots
  std::function<ChildSpec(std::vector<std::string>)> ffmpeg;        // a short ffmpeg job, not started
  // The JPEG of an animation's frame at a position 0..1 of its length (gifStillJPEG).
  std::function<Result<std::string>(std::string_view gif, double position)> gifStill;
};

// When and where the subject of an event is best seen.
struct pictureChoice {
  bool found = false;  // from the event's data; else the plain moment and the whole picture
  bool crop = false;   // the box is the animation's crop, to be used without widening
  int64_t at = 0;      // Unix ms
  normBox box = kWholePicture;
};

// The moment and box from the event's data, in this order: the subject's box at its still moment
// ("sbox" with "stillAt", else with the still position "still"), the animation's crop at the still
// position, the triggering box ("box"), the motion box ("mbox"), each of the last two a second into
// the event (the middle of an event shorter than that); otherwise the whole picture at that moment.
// The still position maps onto the animation's own span ("gifAt", "gifLen") when both are known, else
// onto gifSeconds from the event's start plus half a second.
pictureChoice pictureMoment(const Event& ev, int gifSeconds);

// The event's picture for a collection: cut from the recording that covers its best moment (the main
// stream's before the sub stream's, the latest starting one), else its snapshot or animation.
// errNoFootage while that recording may still be on its way: an enabled, recording camera, a moment
// under four minutes old and not the last try. The context's error when it ends during the cut; "no
// footage or picture for this event" when nothing is left to take a picture from.
Result<keptPicture> bestPicture(const PictureServices& s, const Ctx& ctx, const Event& ev, bool full, bool lastTry);

// Cuts the box out of the frame at offset seconds into the recording file, at least 400 pixels high
// where the frame allows, with the camera's privacy areas painted black (cam may be nullptr: none);
// also the whole frame when full is asked for. Runs in one encoder slot, at most 90 seconds. Fails with
// the context's error while waiting for the slot, ffmpeg's failure and the last two lines it wrote, or
// "no picture came out".
Result<keptPicture> pictureFromRecording(const PictureServices& s, const Ctx& ctx, const Camera* cam,
                                         const std::string& path, bool full, double offset, normBox box);

// The ffmpeg filter graph of a cut: each privacy area blacked out as its bounding rectangle, split into
// [full] and [src] when the whole frame is wanted, and [src] cropped into [cut]: the box's size in
// pixels, but at least minHeight high with the box's proportions, within the frame and even, centred on
// the box and moved inside the frame.
std::string pictureFilter(const std::vector<const Zone*>& privacy, int minHeight, bool full, normBox box);

// The picture from the event's own files: its snapshot cut to the box (JPEG quality 92; the whole
// snapshot when the box covers no pixel of it), else its animation's still frame ("still", the middle
// when there is none). "no footage or picture for this event" when neither gives one.
Result<keptPicture> pictureFromEvent(const PictureServices& s, const Event& ev, bool full, normBox box);

}  // namespace wv
