/*
 * Finds where something moves in a run of grey frames and gives its place as boxes in fractions of
 * the picture. findSubject takes the median of the frames as background, marks the changed cells
 * of a coarse grid in each frame, groups them into blobs, links the blobs into tracks over time,
 * scores the tracks and joins those near the best one. The flicker counts need the masks of the
 * whole run, so blobs are built only after the last mask is done. motionBox is the simpler way: it
 * counts per cell how often it changed and boxes the strongest cluster, without tracks. Both work
 * on local data alone and give nothing when the box found covers more than 70% of the picture.
 */
#include "media/subject.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace wv {

// Frames must come in ascending order, at most one blob per frame: path grows by the distance from
// the blob added last, and the running totals would count a second blob of the same frame on top
// of the first. followBlobs keeps to both.
void track::add(int i, const trackBlob& b) {
  if (blobs.empty()) {
    first = i;
    gx0 = b.x0, gy0 = b.y0, gx1 = b.x1, gy1 = b.y1;
  } else {
    const trackBlob& l = blobs.at(last);
    path += std::hypot(b.cx - l.cx, b.cy - l.cy);
    gx0 = std::min(gx0, b.x0), gy0 = std::min(gy0, b.y0);
    gx1 = std::max(gx1, b.x1), gy1 = std::max(gy1, b.y1);
  }
  blobs[i] = b;
  last = i;
  cells += b.cells, changed += b.changed, blown += b.blown;
}

// The straight line from first to last centre, in cells, whatever the way between. A blob that
// goes 5 cells out and 5 back has path 10 and travel 0, which is how findSubject tells swaying
// from passing.
double track::travel() const {
  if (blobs.empty()) return 0;
  const trackBlob& a = blobs.at(first);
  const trackBlob& b = blobs.at(last);
  return std::hypot(b.cx - a.cx, b.cy - a.cy);
}

namespace {

// Batcher's odd-even merge sort as a network of compare-exchange steps over m elements (any m); calls
// cmpx(a, b) for each step, after which element a must hold the smaller value.
template <class Fn>
void sortingNetwork(size_t m, Fn cmpx) {
  // p is the length of the runs already sorted, k the distance compared while merging them. For m
  // = 3 the steps are (0,1), (0,2), (1,2).
  for (size_t p = 1; p < m; p *= 2) {
    for (size_t k = p; k >= 1; k /= 2) {
      for (size_t j = k % p; j + k < m; j += 2 * k) {
        for (size_t i = 0; i < std::min(k, m - j - k); ++i) {
          // Only pairs within the same block of 2p elements are compared; a pair across two blocks
          // belongs to a later, larger p.
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) cmpx(i + j, i + j + k);
        }
      }
    }
  }
}

// One step of the network over a slice of pixels: x keeps the smaller values, y the larger. A fixed
// length and unaliased rows are what let -O2 vectorise it.
constexpr size_t kSlice = 2048;
void minMaxSlice(uint8_t* __restrict x, uint8_t* __restrict y) {
  for (size_t p = 0; p < kSlice; ++p) {
    uint8_t lo = x[p] < y[p] ? x[p] : y[p], hi = x[p] < y[p] ? y[p] : x[p];
    x[p] = lo, y[p] = hi;
  }
}

}  // namespace

// The median per pixel; of an even number of frames it is the upper middle one, so 10, 20, 30, 40
// gives 30. No frames give an all-zero picture.
greyFrame medianFrame(std::span<const greyFrame> frames, size_t n) {
  greyFrame out(n, 0);
  const size_t m = frames.size();
  if (m == 0) return out;
  if (std::all_of(frames.begin(), frames.end(), [&](const greyFrame& f) { return f.size() >= n; })) {
    // Every pixel position sorted at once: a sorting network whose steps are min and max over whole
    // rows, which the compiler turns into vector instructions. Done in slices that stay in cache.
    std::vector<uint8_t> rows(m * kSlice, 0);
    for (size_t p0 = 0; p0 < n; p0 += kSlice) {
      const size_t len = std::min(kSlice, n - p0);
      // In the last, shorter slice the bytes past len are left over from the slice before. They
      // get sorted too, but are not copied out.
      for (size_t f = 0; f < m; ++f) std::memcpy(&rows[f * kSlice], frames[f].data() + p0, len);
      sortingNetwork(m, [&](size_t a, size_t b) { minMaxSlice(&rows[a * kSlice], &rows[b * kSlice]); });
      std::memcpy(out.data() + p0, &rows[(m / 2) * kSlice], len);
    }
    return out;
  }
  // With frames of unequal length a pixel's median is taken among the frames that reach it; a
  // pixel none reaches stays 0.
  std::vector<uint8_t> vals;
  vals.reserve(m);
  for (size_t p = 0; p < n; ++p) {
    vals.clear();
    for (const auto& f : frames) {
      if (p < f.size()) vals.push_back(f[p]);
    }
    if (vals.empty()) continue;
    auto mid = vals.begin() + static_cast<std::ptrdiff_t>(vals.size() / 2);
    std::nth_element(vals.begin(), mid, vals.end());
    out[p] = *mid;
  }
  return out;
}

// Takes its own copy because nth_element reorders it. Gives the upper middle value of an even
// count, and 0 for an empty list.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

namespace {

constexpr int kChangeLevel = 22;   // grey levels a pixel must move by to count as changed
constexpr int kBrightLevel = 230;  // nearly white

double meanOf(const uint8_t* p, size_t n) {
  int64_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return double(s) / double(std::max<size_t>(n, 1));
}

// A cell grid over a picture: g × g pixel cells, partial on the right and bottom borders.
struct cellGrid {
  int g = 1, gw = 0, gh = 0;
  std::vector<int> colOf, rowOf;  // pixel column / row -> cell column / row
  std::vector<int> pixels;        // pixels per cell

  // The counts round up so that the borders are covered: 100 pixels in cells of 3 make 34 columns,
  // the last only 1 pixel wide. pixels holds these true sizes, so that thresholds stay a share of
  // what a cell really has. The cell size must be at least 1.
  cellGrid(int width, int height, int cell) : g(cell) {
    gw = (width + g - 1) / g;
    gh = (height + g - 1) / g;
    colOf.resize(width);
    rowOf.resize(height);
    for (int x = 0; x < width; ++x) colOf[x] = x / g;
    for (int y = 0; y < height; ++y) rowOf[y] = y / g;
    pixels.assign(static_cast<size_t>(gw) * gh, 0);
    for (int r = 0; r < gh; ++r) {
      for (int c = 0; c < gw; ++c) {
        pixels[r * gw + c] = (std::min((c + 1) * g, width) - c * g) * (std::min((r + 1) * g, height) - r * g);
      }
    }
  }
  int cells() const { return gw * gh; }
};

// One analysed frame of findSubject: its mask of active cells and per-cell counts, when it has one.
struct frameCells {
  // Whether the active mask is usable. The mask is filled in either way, but the flicker count and
  // the blobs skip the frame when this is false.
  bool masked = false;
  std::vector<uint8_t> active;
  std::vector<int> changed, bright;
};

// Groups the cells for which `in` holds into clusters, seeds in cell-index order, each grown depth-first
// to the cells within `reach` columns and rows; calls `cluster` with each cluster's cells.
template <class In, class Fn>
void clusters(const cellGrid& grid, int reach, In in, Fn cluster) {
  // A cell is marked when it is pushed, not when it is popped, so it enters the stack once. The
  // members list is reused for the next cluster; a callback that wants to keep it must copy it.
  std::vector<uint8_t> seen(grid.cells(), 0);
  std::vector<int> stack, members;
  for (int seed = 0; seed < grid.cells(); ++seed) {
    if (seen[seed] || !in(seed)) continue;
    seen[seed] = 1;
    stack.assign(1, seed);
    members.clear();
    while (!stack.empty()) {
      int c = stack.back();
      stack.pop_back();
      members.push_back(c);
      int col = c % grid.gw, row = c / grid.gw;
      for (int dr = reach; dr >= -reach; --dr) {
        for (int dc = reach; dc >= -reach; --dc) {
          int rr = row + dr, cc = col + dc;
          if (rr < 0 || rr >= grid.gh || cc < 0 || cc >= grid.gw) continue;
          int n = rr * grid.gw + cc;
          if (!seen[n] && in(n)) {
            seen[n] = 1;
            stack.push_back(n);
          }
        }
      }
    }
    cluster(members);
  }
}

// The cell bounds are inclusive, hence the + 1; the min cuts partial border cells to the picture.
// With width 100 and g 3, columns 32 to 33 start at 0.96 and are 0.04 wide, not 0.06.
normBox cellBox(int x0, int y0, int x1, int y1, int g, int width, int height) {
  double w = width, h = height;
  return {x0 * g / w, y0 * g / h, (std::min((x1 + 1) * g, width) - x0 * g) / w,
          (std::min((y1 + 1) * g, height) - y0 * g) / h};
}

}  // namespace

// Blobs choose in the order given, each taking the nearest free track, so the order within a frame
// decides who wins a contested one. A blob with no track in range starts its own. Finished tracks
// stay in the result.
std::vector<track> followBlobs(const std::vector<std::vector<trackBlob>>& blobsPerFrame) {
  std::vector<track> tracks;
  std::vector<int> served;  // per track: the frame it last took a blob in
  for (int i = 0; i < static_cast<int>(blobsPerFrame.size()); ++i) {
    for (const trackBlob& b : blobsPerFrame[i]) {
      int best = -1;
      double bestDist = 0;
      for (size_t t = 0; t < tracks.size(); ++t) {
        // A track survives one frame without a blob.
        if (served[t] == i || tracks[t].last < i - 2) continue;
        const trackBlob& l = tracks[t].blobs.at(tracks[t].last);
        double dist = std::hypot(b.cx - l.cx, b.cy - l.cy);
        int size = std::max({l.x1 - l.x0, l.y1 - l.y0, b.x1 - b.x0, b.y1 - b.y0});
        // The allowed step grows with the larger of the two blobs, in cells: single cells may be 2
        // apart, a blob 4 cells wide (size 3) may move 3.5.
        if (dist > (size + 1) * 0.5 + 1.5) continue;
        if (best < 0 || dist < bestDist) best = static_cast<int>(t), bestDist = dist;
      }
      if (best < 0) {
        tracks.emplace_back();
        served.push_back(-1);
        best = static_cast<int>(tracks.size()) - 1;
      }
      tracks[best].add(i, b);
      served[best] = i;
    }
  }
  return tracks;
}

std::optional<subjectFinding> findSubject(std::span<const greyFrame> input, int width, int height) {
  if (width < 8 || height < 8) return std::nullopt;
  const size_t n = static_cast<size_t>(width) * height;
  // Frames are read through their first n bytes; only when some are too short is a list of the
  // others made.
  std::vector<greyFrame> kept;
  // This may come to view kept, which therefore has to live as long as frames does. Frame numbers
  // from here on count the frames in this view.
  std::span<const greyFrame> frames = input;
  if (std::any_of(input.begin(), input.end(), [&](const greyFrame& f) { return f.size() < n; })) {
    for (const auto& f : input) {
      if (f.size() >= n) kept.push_back(f);
    }
    frames = kept;
  }
  if (frames.size() < 3) return std::nullopt;
  const int nf = static_cast<int>(frames.size());
  // About 64 columns: a width of 320 gives cells of 5 pixels. The floor of 3 keeps cells of small
  // pictures from hanging on single pixels.
  const cellGrid grid(width, height, std::max(width / 64, 3));
  const int cells = grid.cells();

  // Changed pixels against the background and the previous frame, global brightness cancelled.
  const greyFrame bg = medianFrame(frames, n);
  const double meanBg = meanOf(bg.data(), n);
  double meanPrev = meanOf(frames[0].data(), n);
  std::vector<frameCells> fc(nf);
  for (int k = 0; k < nf; ++k) {
    const uint8_t* cur = frames[k].data();
    const uint8_t* prev = k > 0 ? frames[k - 1].data() : nullptr;
    double meanK = meanOf(cur, n);
    // The shift in mean brightness is taken off before comparing. If the frame's mean is 10 above
    // the background's, a pixel going from 50 to 60 counts as still, while one going from 50 to 90
    // differs by 30 and is changed.
    int offBg = static_cast<int>(std::round(meanK - meanBg));
    int offPrev = static_cast<int>(std::round(meanK - meanPrev));
    meanPrev = meanK;
    frameCells& f = fc[k];
    f.changed.assign(cells, 0);
    f.bright.assign(cells, 0);
    for (int y = 0; y < height; ++y) {
      const int rowBase = grid.rowOf[y] * grid.gw;
      const size_t p0 = static_cast<size_t>(y) * width;
      for (int x = 0; x < width; ++x) {
        size_t p = p0 + x;
        int v = cur[p];
        bool changed = std::abs(v - bg[p] - offBg) > kChangeLevel ||
                       (prev && std::abs(v - prev[p] - offPrev) > kChangeLevel);
        if (!changed) continue;
        int c = rowBase + grid.colOf[x];
        ++f.changed[c];
        if (v >= kBrightLevel || bg[p] >= kBrightLevel) ++f.bright[c];
      }
    }
    f.active.assign(cells, 0);
    int nActive = 0;
    for (int c = 0; c < cells; ++c) {
      // A quarter of the cell's own pixels must change: 7 of 25, and proportionally fewer in a
      // partial border cell.
      if (f.changed[c] >= 0.25 * grid.pixels[c]) f.active[c] = 1, ++nActive;
    }
    // Change over more than 45% of the cells says nothing about one moving thing, so such a frame
    // is left out of flicker and blobs.
    f.masked = nActive <= 0.45 * cells;
  }

  // Flicker: onsets per cell, a frame without a mask keeping the previous state.
  std::vector<int> onsets(cells, 0);
  {
    std::vector<uint8_t> state(cells, 0);
    for (const auto& f : fc) {
      if (!f.masked) continue;
      for (int c = 0; c < cells; ++c) {
        // Counts the switches from off to on: active, active, off, active makes 2 onsets.
        // Something passing once gives a cell about one.
        if (f.active[c] && !state[c]) ++onsets[c];
        state[c] = f.active[c];
      }
    }
  }

  // Blobs per frame, largest first (equal sizes in seed order), then followed into tracks.
  std::vector<std::vector<trackBlob>> blobs(nf);
  for (int i = 0; i < nf; ++i) {
    const frameCells& f = fc[i];
    if (!f.masked) continue;
    clusters(
        grid, 1, [&](int c) { return f.active[c] && onsets[c] < 3; },
        [&](const std::vector<int>& members) {
          // The bounds start inside out so that the first cell sets all four.
          trackBlob b{grid.gw, grid.gh, -1, -1, 0, 0, static_cast<int>(members.size()), 0, 0};
          double sx = 0, sy = 0;
          for (int c : members) {
            int col = c % grid.gw, row = c / grid.gw;
            b.x0 = std::min(b.x0, col), b.y0 = std::min(b.y0, row);
            b.x1 = std::max(b.x1, col), b.y1 = std::max(b.y1, row);
            b.changed += f.changed[c];
            b.blown += f.bright[c];
            // The centre is weighted by changed pixels, which lets it move by less than a cell: 6
            // pixels in column 4 and 2 in column 5 give 4.75.
            sx += f.changed[c] * (col + 0.5);
            sy += f.changed[c] * (row + 0.5);
          }
          double div = double(std::max<int64_t>(b.changed, 1));
          b.cx = sx / div, b.cy = sy / div;
          blobs[i].push_back(b);
        });
    // followBlobs serves blobs in this order, so the largest picks its track first. The stable
    // sort keeps equal sizes in a fixed order and the result repeatable.
    std::stable_sort(blobs[i].begin(), blobs[i].end(),
                     [](const trackBlob& a, const trackBlob& b) { return a.cells > b.cells; });
  }
  const std::vector<track> tracks = followBlobs(blobs);

  // Scores.
  std::vector<double> score(tracks.size(), 0);
  int best = -1;
  for (size_t t = 0; t < tracks.size(); ++t) {
    const track& tr = tracks[t];
    // Here n is the number of frames in which the track has a blob; it hides the pixel count of
    // the same name outside the loop.
    double n = double(tr.blobs.size()), travel = tr.travel();
    if (n < 3 || travel < 1.5) continue;
    // 1 is a straight line. A travel of 6 along a path of 10 gives 0.6, which passes here but
    // lowers the score by its square.
    double straight = travel / std::max(tr.path, 1e-6);
    if (straight < 0.5) continue;
    int sumOn = 0, cellsOn = 0, cellCount = 0;
    // Onsets are summed over the track's whole box and one cell around it, cut to the grid, not
    // just over cells the track touched.
    for (int r = std::max(tr.gy0 - 1, 0); r <= std::min(tr.gy1 + 1, grid.gh - 1); ++r) {
      for (int c = std::max(tr.gx0 - 1, 0); c <= std::min(tr.gx1 + 1, grid.gw - 1); ++c) {
        int o = onsets[r * grid.gw + c];
        sumOn += o;
        cellsOn += o > 0;
        ++cellCount;
      }
    }
    // A single pass turns a cell on about once; more means flicker in place. With 20 cells of
    // which 15 came on, the limits are 23 and 18, so a sum of 19 drops the track.
    if (sumOn > 1.15 * cellCount || sumOn > 1.2 * std::max(cellsOn, 1)) continue;
    // Favours straight, long-lasting tracks. Travel beyond 12 cells adds nothing, and the mean
    // blob size counts only by its logarithm, so size cannot outweigh movement. A straight track
    // of 10 cells over 8 frames with one-cell blobs scores 80.
    double s = straight * straight * std::min(travel, 12.0) * n * (std::log(double(tr.cells) / n) + 1);
    // When most of the changed pixels are near white, the score falls to a tenth, or to 0 if the
    // track also touches the left or right border and spans over half the height.
    if (tr.changed > 0 && tr.blown > 0.5 * double(tr.changed)) {
      bool side = tr.gx0 == 0 || tr.gx1 == grid.gw - 1;
      s = side && (tr.gy1 - tr.gy0 + 1) > 0.5 * grid.gh ? 0 : s * 0.1;
    }
    score[t] = s;
    if (s > 0 && (best < 0 || s > score[best])) best = static_cast<int>(t);
  }
  if (best < 0) return std::nullopt;

  // Joining the tracks near the best one.
  const track& bt = tracks[best];
  int X0 = bt.gx0, Y0 = bt.gy0, X1 = bt.gx1, Y1 = bt.gy1;
  // Above 0, since the best score is, so the tracks rejected above with score 0 cannot join.
  const double threshold = 0.3 * score[best];
  std::vector<const track*> subject{&bt};
  for (size_t t = 0; t < tracks.size(); ++t) {
    if (static_cast<int>(t) == best || score[t] < threshold) continue;
    const track& tr = tracks[t];
    // The margin is half the box as grown so far, at least 2 cells: columns 10 to 15 reach out to
    // 18. Tracks are tried once in order, so an earlier join can bring a later track within reach,
    // but not the other way round.
    int mx = std::max((X1 - X0 + 1) / 2, 2), my = std::max((Y1 - Y0 + 1) / 2, 2);
    if (tr.gx0 > X1 + mx || tr.gx1 < X0 - mx || tr.gy0 > Y1 + my || tr.gy1 < Y0 - my) continue;
    X0 = std::min(X0, tr.gx0), Y0 = std::min(Y0, tr.gy0);
    X1 = std::max(X1, tr.gx1), Y1 = std::max(Y1, tr.gy1);
    subject.push_back(&tr);
  }

  subjectFinding out;
  out.box = cellBox(X0, Y0, X1, Y1, grid.g, width, height);
  out.frames.resize(nf);
  std::vector<double> ws, hs;
  // Per frame, the union of the joined tracks' blobs. A frame where none has one keeps its default
  // box and stays out of the typical size.
  for (int m = 0; m < nf; ++m) {
    bool any = false;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (const track* tr : subject) {
      auto it = tr->blobs.find(m);
      if (it == tr->blobs.end()) continue;
      const trackBlob& b = it->second;
      if (!any) {
        x0 = b.x0, y0 = b.y0, x1 = b.x1, y1 = b.y1, any = true;
      } else {
        x0 = std::min(x0, b.x0), y0 = std::min(y0, b.y0), x1 = std::max(x1, b.x1), y1 = std::max(y1, b.y1);
      }
    }
    if (!any) continue;
    out.frames[m] = cellBox(x0, y0, x1, y1, grid.g, width, height);
    if (out.frames[m].usable()) ws.push_back(out.frames[m].W), hs.push_back(out.frames[m].H);
  }
  out.typicalW = median(std::move(ws));
  out.typicalH = median(std::move(hs));
  if (out.box.W * out.box.H > 0.7) return std::nullopt;
  return out;
}

std::optional<normBox> motionBox(std::span<const greyFrame> frames, int width, int height) {
  if (frames.size() < 2 || width < 8 || height < 8) return std::nullopt;
  const size_t n = static_cast<size_t>(width) * height;
  // The top 8% of the rows, rounded up, is ignored: 20 rows of 240.
  const int band = static_cast<int>(std::ceil(0.08 * height));
  const cellGrid grid(width, height, std::max(width / 40, 2));
  const int cells = grid.cells();
  // Pixels per cell below the band. Cells wholly inside it have 0 and cannot become active; a cell
  // the band cuts is judged by what is left. At 320 x 240 cells are 8 pixels, and the third row
  // keeps 4 of its 8 lines, so 8 changed pixels make it active.
  std::vector<int> valid(cells, 0);
  for (int y = band; y < height; ++y) {
    for (int x = 0; x < width; ++x) ++valid[grid.rowOf[y] * grid.gw + grid.colOf[x]];
  }
  const int nValid = static_cast<int>(std::count_if(valid.begin(), valid.end(), [](int v) { return v > 0; }));
  if (nValid == 0) return std::nullopt;

  std::vector<int> hits(cells, 0), changed(cells), bright(cells);
  std::vector<int64_t> changedTotal(cells, 0), brightTotal(cells, 0);
  const greyFrame& first = frames[0];
  for (size_t k = 1; k < frames.size(); ++k) {
    if (frames[k].size() < n || frames[k - 1].size() < n || first.size() < n) continue;
    const uint8_t *cur = frames[k].data(), *prev = frames[k - 1].data(), *ref = first.data();
    std::fill(changed.begin(), changed.end(), 0);
    std::fill(bright.begin(), bright.end(), 0);
    for (int y = band; y < height; ++y) {
      const int rowBase = grid.rowOf[y] * grid.gw;
      const size_t p0 = static_cast<size_t>(y) * width;
      for (int x = 0; x < width; ++x) {
        size_t p = p0 + x;
        int v = cur[p], pv = prev[p], fv = ref[p];
        // A pixel must differ from both the previous and the first frame. For the values 100, 150,
        // 100 the second frame counts but the third does not, as the pixel is back where it began;
        // so ground that is uncovered again adds nothing. Overall brightness is not evened out
        // here.
        if (std::abs(v - pv) <= kChangeLevel && std::abs(v - fv) <= kChangeLevel) continue;
        int c = rowBase + grid.colOf[x];
        ++changed[c];
        if (std::max({v, pv, fv}) >= kBrightLevel) ++bright[c];
      }
    }
    int nActive = 0;
    for (int c = 0; c < cells; ++c) nActive += valid[c] > 0 && changed[c] >= 0.25 * valid[c];
    // A frame with no active cell, or with change over more than 45% of the usable ones, adds no
    // hits.
    if (nActive == 0 || nActive > 0.45 * nValid) continue;
    for (int c = 0; c < cells; ++c) {
      if (valid[c] > 0 && changed[c] >= 0.25 * valid[c]) {
        ++hits[c];
        changedTotal[c] += changed[c];
        brightTotal[c] += bright[c];
      }
    }
  }

  double bestScore = 0;
  std::optional<normBox> best;
  clusters(
      grid, 2, [&](int c) { return hits[c] > 0; },
      [&](const std::vector<int>& members) {
        int64_t sum = 0, ch = 0, br = 0;
        int c0 = grid.gw, r0 = grid.gh, c1 = -1, r1 = -1;
        for (int c : members) {
          sum += hits[c], ch += changedTotal[c], br += brightTotal[c];
          int col = c % grid.gw, row = c / grid.gw;
          c0 = std::min(c0, col), r0 = std::min(r0, row), c1 = std::max(c1, col), r1 = std::max(r1, row);
        }
        // Hits are summed over cells and frames: one cell in three frames is enough, and so are
        // three cells in one.
        if (sum < 3) return;
        double s = double(sum);
        if (ch > 0 && br > 0.5 * double(ch)) {
          if ((c0 == 0 || c1 == grid.gw - 1) && (r1 - r0 + 1) > 0.5 * grid.gh) return;
          s *= 0.1;
        }
        // On equal scores the cluster found first stays.
        if (s > bestScore) bestScore = s, best = cellBox(c0, r0, c1, r1, grid.g, width, height);
      });
  // If the winner is too large there is no result; the next best cluster is not tried.
  if (!best || best->W * best->H > 0.7) return std::nullopt;
  return best;
}

}  // namespace wv
