// Layout arithmetic shared by the pages that arrange cameras on a screen: the live wall's tile shapes,
// and the wall-screen designer and screen mode.
//
// A wall-screen layout is a grid of `cols` by `rows` squares stretched over the whole screen (a square
// is as wide as the screen divided by cols and as high as the screen divided by rows), with boxes
// ({camera, x, y, w, h, quality, audio, fit, label}) in whole squares counted from the top left.
// Every function here is pure: it gives new layouts and boxes and never changes what it was given.

const WIDE = 16 / 9;

// The picture shape (width / height) of a camera: its main stream's size when known, else its sub
// stream's, else 16/9.
export function camAspect(cam) {
  const f = (cam && cam.features) || {};
  if (f.width > 0 && f.height > 0) return f.width / f.height;
  if (f.subWidth > 0 && f.subHeight > 0) return f.subWidth / f.subHeight;
  return WIDE;
}

// The shape a screen's text stands for: "16/9" or "16:9" is 16 divided by 9; a number is taken as it
// is; anything else is 16/9.
export function screenAspect(text) {
  if (typeof text === 'number') return Number.isFinite(text) && text > 0 ? text : WIDE;
  const parts = String(text ?? '').split(/[/:]/);
  const nums = parts.map((p) => (p.trim() === '' ? NaN : Number(p)));
  if (nums.length === 2 && nums[0] > 0 && nums[1] > 0) return nums[0] / nums[1];
  if (nums.length === 1 && nums[0] > 0 && Number.isFinite(nums[0])) return nums[0];
  return WIDE;
}

// Half-up rounding that a scaled value just below .5 by floating-point noise does not fool.
export const roundHalfUp = (v) => Math.floor(v + 0.5 + 1e-9);

// ---------------------------------------------------------------------------
// Boxes on the grid

// Whether two boxes share any square.
export function overlaps(a, b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Whether box lies inside the layout's grid and overlaps none of its boxes but the one at index skip
// (the box being moved or resized; -1 for none).
export function fits(layout, box, skip = -1) {
  if (!(box.x >= 0 && box.y >= 0 && box.w >= 1 && box.h >= 1)) return false;
  if (box.x + box.w > layout.cols || box.y + box.h > layout.rows) return false;
  return layout.cells.every((c, i) => i === skip || !overlaps(c, box));
}

// Reading order: by y, then by x. Gives the indexes of the boxes in that order.
export function readingOrder(cells) {
  return cells.map((_, i) => i).sort((a, b) => cells[a].y - cells[b].y || cells[a].x - cells[b].x);
}

// Hands `units` out among the weights: each part the floor of its share and at least 1; what is left
// one at a time to the largest fractional remainders (ties by position), round again if needed; what
// was handed out too many (the minimum of 1 can overshoot) taken back in one pass from the smallest
// remainder upward, only from parts above 1.
export function apportion(units, weights) {
  const n = weights.length;
  if (!n) return [];
  let w = weights.map((x) => (Number.isFinite(x) && x > 0 ? x : 0));
  let total = w.reduce((s, x) => s + x, 0);
  if (!(total > 0)) { w = w.map(() => 1); total = n; }
  const shares = w.map((x) => (units * x) / total);
  const parts = shares.map((s) => Math.max(1, Math.floor(s)));
  const rem = shares.map((s) => s - Math.floor(s));
  const order = parts.map((_, i) => i);
  let left = units - parts.reduce((s, x) => s + x, 0);
  if (left > 0) {
    const largest = [...order].sort((a, b) => rem[b] - rem[a] || a - b);
    for (let k = 0; left > 0; k = (k + 1) % n, left--) parts[largest[k]]++;
  } else if (left < 0) {
    const smallest = [...order].sort((a, b) => rem[a] - rem[b] || a - b);
    for (const i of smallest) {
      if (left === 0) break;
      if (parts[i] > 1) { parts[i]--; left++; }
    }
  }
  return parts;
}

const STEPS = [
  (b) => ({ ...b, w: b.w + 1 }),                // right
  (b) => ({ ...b, h: b.h + 1 }),                // down
  (b) => ({ ...b, x: b.x - 1, w: b.w + 1 }),    // left
  (b) => ({ ...b, y: b.y - 1, h: b.h + 1 }),    // up
];

// Grows the boxes at the given indexes into the empty squares beside them: in passes (at most cols +
// rows), each box in turn one square right, down, left and up, keeping each step that fits, until a
// pass changes nothing.
function grow(layout, which) {
  const cells = layout.cells.slice();
  const work = { ...layout, cells };
  for (let pass = 0; pass < layout.cols + layout.rows; pass++) {
    let changed = false;
    for (const i of which) {
      for (const step of STEPS) {
        const next = step(cells[i]);
        if (fits(work, next, i)) { cells[i] = next; changed = true; }
      }
    }
    if (!changed) break;
  }
  return work;
}

// Every box grows into the empty space around it.
export function fillGaps(layout) {
  return grow(layout, layout.cells.map((_, i) => i));
}

// One box grows into the space around it, as far as filling the gaps would take it alone.
export function growBox(layout, i) {
  return grow(layout, [i]);
}

// The free rectangle at square (x, y): null when that square is taken or outside the grid; else the
// box grown from that one square right, down, left and up in passes (at most cols + rows), keeping the
// steps that fit and never wider or higher than `want`.
export function freeRect(layout, x, y, want = 4) {
  let box = { x, y, w: 1, h: 1 };
  if (!fits(layout, box)) return null;
  for (let pass = 0; pass < layout.cols + layout.rows; pass++) {
    let changed = false;
    for (const step of STEPS) {
      const next = step(box);
      if (next.w <= want && next.h <= want && fits(layout, next)) { box = next; changed = true; }
    }
    if (!changed) break;
  }
  return box;
}

// The first free rectangle scanning rows top to bottom and squares left to right; null when the grid
// is full.
export function firstFree(layout, want = 4) {
  for (let y = 0; y < layout.rows; y++) {
    for (let x = 0; x < layout.cols; x++) {
      const r = freeRect(layout, x, y, want);
      if (r) return r;
    }
  }
  return null;
}

// The size of a free rectangle the designer asks for: a third of the columns, at least 2.
export const designerWant = (layout) => Math.max(2, roundHalfUp(layout.cols / 3));

// The layout on a grid of units by units: every edge scaled and rounded half up, every box at least one
// square.
export function rescale(layout, units) {
  const sx = units / layout.cols;
  const sy = units / layout.rows;
  const cells = layout.cells.map((c) => {
    const x = roundHalfUp(c.x * sx);
    const y = roundHalfUp(c.y * sy);
    return {
      ...c, x, y,
      w: Math.max(1, roundHalfUp((c.x + c.w) * sx) - x),
      h: Math.max(1, roundHalfUp((c.y + c.h) * sy) - y),
    };
  });
  return { ...layout, cols: units, rows: units, cells };
}

// The share of the grid that no box covers, 0 to 1.
export function emptyShare(layout) {
  const total = layout.cols * layout.rows;
  if (!(total > 0)) return 0;
  const taken = new Uint8Array(total);
  for (const c of layout.cells) {
    for (let y = Math.max(0, c.y); y < Math.min(layout.rows, c.y + c.h); y++) {
      for (let x = Math.max(0, c.x); x < Math.min(layout.cols, c.x + c.w); x++) taken[y * layout.cols + x] = 1;
    }
  }
  let used = 0;
  for (const t of taken) used += t;
  return 1 - used / total;
}

// The height that gives box i its camera's shape on this screen: the larger of 1 and
// round(w × screen shape × rows / cols / picture shape). Gives the resized box, or null when it does
// not fit there.
export function matchShape(layout, i, picture, screen) {
  const c = layout.cells[i];
  const h = Math.max(1, roundHalfUp((c.w * screen * layout.rows) / layout.cols / picture));
  const box = { ...c, h };
  return fits(layout, box, i) ? box : null;
}

// ---------------------------------------------------------------------------
// New screens and boxes

export const NEW_LAYOUT = Object.freeze({
  name: 'Kitchen tablet', cols: 12, rows: 12, gap: 2, cells: [],
  showNames: true, showClock: true, showStatus: true, keepAwake: true,
  popupOnEvent: true, popupSeconds: 20, popupCameras: [], popupAudio: false,
  popupLabels: ['person', 'vehicle', 'doorbell'], reloadHours: 12, aspect: '16/9', autoFit: true,
});

export function newLayout() {
  return { ...NEW_LAYOUT, cells: [], popupCameras: [], popupLabels: [...NEW_LAYOUT.popupLabels] };
}

// A box as the designer makes it.
export function newCell(camera, box, over = {}) {
  return { camera, x: box.x, y: box.y, w: box.w, h: box.h, quality: 'auto', audio: false, fit: 'cover', label: true, ...over };
}

// ---------------------------------------------------------------------------
// Smart fit

const SMART_MAX = 10;

// The cameras cut into consecutive bands: bit i of mask cuts after camera i.
function bandsOf(aspects, mask) {
  const bands = [[]];
  aspects.forEach((a, i) => {
    bands[bands.length - 1].push(i);
    if (i < aspects.length - 1 && mask & (1 << i)) bands.push([]);
  });
  return bands;
}

// The arrangement the score prefers, as { rows, bands, sizes, mask, score }: bands of camera indexes,
// each band a row across the whole width (rows) or a column down the whole height, and each band's
// relative size. Runs on every tool press and window resize, so the 2^(n-1) cuts are scored without
// making arrays. A cut with more bands, or more cameras in one band, than there are units is passed
// over: its boxes could not all be a square wide and would leave the grid (a coarse grid with many
// cameras); when no cut fits (fewer units than that), the best of all is taken.
export function smartChoice(aspects, screen, units = Infinity) {
  const n = aspects.length;
  const size = new Float64Array(n);
  const bandOf = new Int32Array(n);
  let best = null;
  for (let mask = 0; mask < 1 << (n - 1); mask++) {
    for (const rows of [true, false]) {
      // Each band's size: rows are 1 / (sum of shapes) high, columns 1 / (sum of 1 / shape) wide.
      let bands = 0;
      let sum = 0;
      let run = 0;
      let crowded = false;
      for (let i = 0; i < n; i++) {
        sum += rows ? aspects[i] : 1 / aspects[i];
        bandOf[i] = bands;
        if (++run > units) crowded = true;
        if (i === n - 1 || mask & (1 << i)) { size[bands++] = 1 / sum; sum = 0; run = 0; }
      }
      if (crowded || bands > units) continue;
      let total = 0;
      for (let k = 0; k < bands; k++) total += size[k];
      const shape = rows ? 1 / total : total;
      let least = Infinity;
      for (let i = 0; i < n; i++) {
        const z = size[bandOf[i]];
        least = Math.min(least, rows ? z * z * aspects[i] : (z * z) / aspects[i]);
      }
      const fill = Math.min(shape / screen, screen / shape);
      const score = fill * Math.pow(least * n * 4, 0.08);
      if (!best || score > best.score) best = { score, rows, mask };
    }
  }
  if (!best) return smartChoice(aspects, screen);
  const bands = bandsOf(aspects, best.mask);
  const sizes = bands.map((b) => 1 / b.reduce((s, i) => s + (best.rows ? aspects[i] : 1 / aspects[i]), 0));
  return { ...best, bands, sizes };
}

// Every camera of `items` ({camera, aspect} plus any box settings of its own, which override the
// defaults) in order, arranged to fill a screen of the given shape on a grid of units by units: the
// best cut into rows or columns for up to 10 cameras, a plain grid above that.
export function smartFit(items, screen, units = 24) {
  const n = items.length;
  const box = (it, x, y, w, h) => {
    const { aspect, ...own } = it;
    return { camera: '', quality: 'auto', audio: false, fit: 'contain', label: true, ...own, x, y, w, h };
  };
  const cells = [];
  if (n > SMART_MAX) {
    const cols = Math.ceil(Math.sqrt(n));
    const rowsN = Math.ceil(n / cols);
    const widths = apportion(units, Array(cols).fill(1));
    const heights = apportion(units, Array(rowsN).fill(1));
    items.forEach((it, i) => {
      const c = i % cols;
      const r = Math.floor(i / cols);
      const x = widths.slice(0, c).reduce((s, v) => s + v, 0);
      const y = heights.slice(0, r).reduce((s, v) => s + v, 0);
      cells.push(box(it, x, y, widths[c], heights[r]));
    });
  } else if (n > 0) {
    const aspects = items.map((it) => (it.aspect > 0 && Number.isFinite(it.aspect) ? it.aspect : WIDE));
    const best = smartChoice(aspects, screen > 0 ? screen : WIDE, units);
    const bandUnits = apportion(units, best.sizes);
    let at = 0;
    best.bands.forEach((band, k) => {
      const along = apportion(units, band.map((i) => (best.rows ? aspects[i] : 1 / aspects[i])));
      let pos = 0;
      band.forEach((i, j) => {
        cells.push(best.rows
          ? box(items[i], pos, at, along[j], bandUnits[k])
          : box(items[i], at, pos, bandUnits[k], along[j]));
        pos += along[j];
      });
      at += bandUnits[k];
    });
  }
  return { cols: units, rows: units, cells };
}

// ---------------------------------------------------------------------------
// Quick layouts: coarse grids, filled with the cameras in order and scaled to the layout's units.

const ones = (cols, rows) => Array.from({ length: cols * rows }, (_, i) => [i % cols, Math.floor(i / cols), 1, 1]);

export const QUICK = [
  { name: '1 camera', cols: 1, rows: 1, boxes: [[0, 0, 1, 1]] },
  { name: '2×1', cols: 2, rows: 1, boxes: [[0, 0, 1, 1], [1, 0, 1, 1]] },
  { name: '2×2', cols: 2, rows: 2, boxes: ones(2, 2) },
  { name: '3×3', cols: 3, rows: 3, boxes: ones(3, 3) },
  { name: '4×4', cols: 4, rows: 4, boxes: ones(4, 4) },
  { name: '1 big + 5', cols: 3, rows: 3, boxes: [[0, 0, 2, 2], [2, 0, 1, 1], [2, 1, 1, 1], [0, 2, 1, 1], [1, 2, 1, 1], [2, 2, 1, 1]] },
  { name: '1 big + 7', cols: 4, rows: 4, boxes: [[0, 0, 3, 3], [3, 0, 1, 1], [3, 1, 1, 1], [3, 2, 1, 1], [0, 3, 1, 1], [1, 3, 1, 1], [2, 3, 1, 1], [3, 3, 1, 1]] },
  { name: '2 big + 4', cols: 4, rows: 3, boxes: [[0, 0, 2, 2], [2, 0, 2, 2], [0, 2, 1, 1], [1, 2, 1, 1], [2, 2, 1, 1], [3, 2, 1, 1]] },
  { name: 'Doorbell side', cols: 3, rows: 2, boxes: [[0, 0, 2, 2], [2, 0, 1, 1], [2, 1, 1, 1]] },
];

// The quick layout q with the cameras (ids, in the camera list's order; round again when fewer than
// boxes, an empty camera when none), on a grid of units by units.
export function quickLayout(q, cameras, units) {
  const cells = q.boxes.map(([x, y, w, h], i) => newCell(cameras.length ? cameras[i % cameras.length] : '',
    { x, y, w, h }, { quality: w > 1 || h > 1 ? 'main' : 'auto' }));
  return rescale({ cols: q.cols, rows: q.rows, cells }, units);
}

// ---------------------------------------------------------------------------
// Screen shapes

export const SHAPES = [
  { aspect: '16/9', name: 'Widescreen', label: 'TV / monitor 16:9' },
  { aspect: '16/10', name: 'Tablet', label: 'Tablet landscape 16:10' },
  { aspect: '4/3', name: 'iPad', label: 'iPad landscape 4:3' },
  { aspect: '21/9', name: 'Ultrawide', label: 'Ultrawide 21:9' },
  { aspect: '9/16', name: 'Portrait', label: 'Phone / tablet portrait' },
  { aspect: '3/4', name: 'iPad portrait', label: 'iPad portrait' },
];

const gcd = (a, b) => (b ? gcd(b, a % b) : a);

// A device's screen in pixels as a stored shape: "1280/800" becomes "8/5".
export function shapeOfSize(width, height) {
  const w = Math.round(width);
  const h = Math.round(height);
  if (!(w > 0 && h > 0)) return '16/9';
  const g = gcd(w, h);
  return w / g + '/' + h / g;
}
