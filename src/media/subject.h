// Finding the subject of an event clip in small grey frames (five a second, sized by analysisSize).
//
// findSubject follows moving blobs from frame to frame against a median background, keeps the tracks
// that travel far and straight enough, and gives the subject's box over the clip, its box in every
// frame and its typical size. It ignores even brightening or darkening of the whole picture, cells that
// switch on and off repeatedly, tall bright areas at the left and right sides, and anything covering
// most of the picture. motionBox is the simpler finder: the box of the strongest cluster of repeatedly
// changing cells. Both are pure functions of their frames.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "media/boxes.h"
#include "media/picture.h"

namespace wv {

// One connected blob of active cells in one frame (cell units).
struct trackBlob {
  int x0 = 0, y0 = 0;  // first column and row of its bounding box
  int x1 = 0, y1 = 0;  // last column and row (inclusive)
  double cx = 0, cy = 0;  // centre, weighted by changed pixels
  int cells = 0;
  int64_t changed = 0;  // changed pixels over its cells
  int64_t blown = 0;    // bright changed pixels over its cells
};

// One moving thing followed across frames.
struct track {
  std::map<int, trackBlob> blobs;  // frame index -> its blob there; at most one per frame
  int first = 0, last = 0;         // frame index of its first and latest blob
  double path = 0;                 // distance along successive blob centres, in cells
  int64_t cells = 0, changed = 0, blown = 0;
  int gx0 = 0, gy0 = 0, gx1 = 0, gy1 = 0;  // bounding cell box of all its blobs (inclusive)

  // Appends the blob of frame i.
  void add(int i, const trackBlob& b);
  // Straight distance between the centres of its first and its last blob, in cells.
  double travel() const;
};

// What findSubject found.
struct subjectFinding {
  normBox box;                  // the subject over the whole clip
  double typicalW = 0;          // median width of its per-frame boxes
  double typicalH = 0;          // median height
  std::vector<normBox> frames;  // one per analysed frame; a zero box where the subject was not seen
};

// The subject of the clip, or none. Frames shorter than width × height are dropped, longer ones cut.
std::optional<subjectFinding> findSubject(std::span<const greyFrame> frames, int width, int height);

// The box of the strongest cluster of repeatedly changing cells, or none.
std::optional<normBox> motionBox(std::span<const greyFrame> frames, int width, int height);

// Follows the blobs of each frame (in the order given: largest first) into tracks, in creation order:
// each blob goes to the nearest track close enough that has not taken a blob in this frame and was
// seen in one of the two frames before; else it starts a new track. The tracking step of findSubject.
std::vector<track> followBlobs(const std::vector<std::vector<trackBlob>>& blobsPerFrame);

// Per pixel, the median over the frames (the upper middle value for an even count); n bytes. A frame
// shorter than n gives no value where it ends.
greyFrame medianFrame(std::span<const greyFrame> frames, size_t n);

// The element at count div 2 of a sorted copy; 0 for an empty list.
double median(std::vector<double> v);

}  // namespace wv
