import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  camAspect, screenAspect, overlaps, fits, readingOrder, apportion, fillGaps, growBox, freeRect, firstFree,
  designerWant, rescale, emptyShare, matchShape, newLayout, newCell, smartFit, smartChoice, QUICK, quickLayout,
  shapeOfSize,
} from '../../ui/js/layout.js';

const W16 = 16 / 9;
const box = (x, y, w, h, camera = 'c') => ({ camera, x, y, w, h });
const grid = (cols, rows, cells = []) => ({ cols, rows, cells });
const rects = (layout) => layout.cells.map(({ x, y, w, h }) => [x, y, w, h]);
const noOverlaps = (layout) => layout.cells.every((a, i) => layout.cells.every((b, j) => i === j || !overlaps(a, b)));

test('picture and screen shapes', () => {
  for (const [features, want] of [
    [{ width: 1280, height: 960 }, 4 / 3],
    [{ width: 0, height: 960, subWidth: 640, subHeight: 640 }, 1],
    [{ subWidth: 640 }, W16],
    [undefined, W16],
  ]) assert.equal(camAspect({ features }), want, JSON.stringify(features));
  assert.equal(camAspect(null), W16);

  for (const [text, want] of [
    ['16/9', W16], ['4:3', 4 / 3], ['9/16', 9 / 16], [1.5, 1.5], ['2', 2],
    ['0/9', W16], ['16/0', W16], ['a/b', W16], ['', W16], [undefined, W16], [-1, W16], ['1/2/3', W16],
  ]) assert.equal(screenAspect(text), want, String(text));
});

test('overlap and fit', () => {
  const lay = grid(4, 4, [box(0, 0, 2, 2), box(2, 2, 2, 2)]);
  for (const [b, skip, want, why] of [
    [box(2, 0, 2, 2), -1, true, 'beside the first, touching edges'],
    [box(1, 1, 2, 2), -1, false, 'over both'],
    [box(1, 1, 2, 2), 0, false, 'still over the second when the first moves'],
    [box(1, 0, 2, 2), 0, true, 'the box being moved is left out'],
    [box(3, 0, 2, 1), -1, false, 'past the right edge'],
    [box(0, 3, 1, 2), -1, false, 'past the bottom edge'],
    [box(-1, 2, 1, 1), -1, false, 'left of the grid'],
    [box(0, 2, 0, 1), -1, false, 'no width'],
    [box(0, 2, 2, 2), -1, true, 'the free corner'],
  ]) assert.equal(fits(lay, b, skip), want, why);
  assert.equal(overlaps(box(0, 0, 1, 1), box(1, 0, 1, 1)), false);
  assert.equal(overlaps(box(0, 0, 2, 1), box(1, 0, 1, 3)), true);
});

test('reading order is by row, then by column', () => {
  const cells = [box(5, 2, 1, 1, 'a'), box(0, 3, 1, 1, 'b'), box(2, 0, 1, 1, 'c'), box(0, 2, 1, 1, 'd')];
  assert.deepEqual(readingOrder(cells).map((i) => cells[i].camera), ['c', 'd', 'a', 'b']);
});

test('apportion', () => {
  for (const [units, weights, want, why] of [
    [24, [1, 1, 1], [8, 8, 8], 'equal weights'],
    [24, [1, 1000], [1, 23], 'at least 1 for the smallest'],
    [10, [1, 1, 1], [4, 3, 3], 'ties of remainders by position'],
    [7, [1, 2, 4], [1, 2, 4], 'exact shares'],
    [2, [1, 1, 1, 1], [1, 1, 1, 1], 'more parts than units: 1 each, nothing to take back'],
    [5, [1, 1, 100], [1, 1, 3], 'the minimum of 1 is taken back from the big part'],
    [12, [0, 0], [6, 6], 'no weight at all counts as equal'],
    [3, [], [], 'nothing to share'],
  ]) assert.deepEqual(apportion(units, weights), want, why);
  for (const w of [[1.3, 2.9, 0.4, 7], [16 / 9, 4 / 3, 9 / 16]]) {
    assert.equal(apportion(24, w).reduce((s, x) => s + x, 0), 24, 'all units handed out');
  }
});

test('fill gaps grows every box into the empty squares', () => {
  const filled = fillGaps(grid(4, 4, [box(0, 0, 1, 1, 'a'), box(3, 3, 1, 1, 'b')]));
  assert.deepEqual(rects(filled), [[0, 0, 4, 2], [0, 2, 4, 2]]);
  assert.ok(noOverlaps(filled));
  assert.equal(emptyShare(filled), 0);
  // One box alone grows as far as it can on its own; the others stay.
  const lay = grid(6, 6, [box(2, 2, 1, 1, 'a'), box(0, 0, 1, 1, 'b')]);
  assert.deepEqual(rects(growBox(lay, 0)), [[0, 1, 6, 5], [0, 0, 1, 1]]);
  assert.deepEqual(rects(fillGaps(grid(3, 3))), [], 'no boxes, nothing to grow');
});

test('free rectangles', () => {
  const lay = grid(6, 6, [box(2, 0, 2, 2), box(0, 4, 6, 2)]);
  for (const [x, y, want, expect, why] of [
    [0, 0, 4, [0, 0, 2, 4], 'left of the top box, down to the bottom band'],
    [2, 0, 4, null, 'taken'],
    [6, 0, 4, null, 'outside'],
    [4, 0, 4, [4, 0, 2, 4], 'right of the top box'],
    [3, 3, 4, [2, 2, 4, 2], 'grows right, then left and up around the start'],
    [3, 3, 1, [3, 3, 1, 1], 'never past the wanted size'],
  ]) {
    const r = freeRect(lay, x, y, want);
    assert.deepEqual(r && [r.x, r.y, r.w, r.h], expect, why);
  }
  assert.deepEqual(firstFree(lay, 2), { x: 0, y: 0, w: 2, h: 2 }, 'the first found scanning rows');
  assert.equal(firstFree(grid(2, 2, [box(0, 0, 2, 2)])), null, 'no room left');
  assert.equal(designerWant(grid(12, 12)), 4);
  assert.equal(designerWant(grid(6, 6)), 2);
  assert.equal(designerWant(grid(24, 24)), 8);
});

test('rescale rounds every edge half up', () => {
  const two = grid(2, 2, [box(0, 0, 1, 1), box(1, 0, 1, 1), box(0, 1, 1, 1), box(1, 1, 1, 1)]);
  const twelve = rescale(two, 12);
  assert.deepEqual([twelve.cols, twelve.rows], [12, 12]);
  assert.deepEqual(rects(twelve), [[0, 0, 6, 6], [6, 0, 6, 6], [0, 6, 6, 6], [6, 6, 6, 6]]);
  // 12 to 6 units: 1.5 rounds to 2, 4.5 to 5; a box never shrinks below one square.
  assert.deepEqual(rects(rescale(grid(12, 12, [box(3, 3, 6, 6), box(11, 11, 1, 1), box(1, 0, 1, 1)]), 6)),
    [[2, 2, 3, 3], [6, 6, 1, 1], [1, 0, 1, 1]]);
  // Coarse to fine keeps the rest of each box.
  const kept = rescale({ ...grid(3, 3, [{ ...box(1, 1, 1, 1, 'x'), audio: true }]), name: 'n' }, 24);
  assert.equal(kept.name, 'n');
  assert.deepEqual(kept.cells[0], { camera: 'x', x: 8, y: 8, w: 8, h: 8, audio: true });
});

test('empty share and matching a camera shape', () => {
  assert.equal(emptyShare(grid(4, 4, [box(0, 0, 2, 2)])), 0.75);
  assert.equal(emptyShare(grid(4, 4, [box(0, 0, 2, 2), box(1, 1, 2, 2)])), 1 - 7 / 16, 'overlaps count once');
  assert.equal(emptyShare(grid(4, 4)), 1);
  // A 6-wide box on a 16:9 screen of 12 by 12 squares: a 16:9 camera wants 6 rows, a 4:3 one 8.
  const lay = grid(12, 12, [box(0, 0, 6, 2), box(6, 0, 6, 12)]);
  assert.equal(matchShape(lay, 0, W16, W16).h, 6);
  assert.equal(matchShape(lay, 0, 4 / 3, W16).h, 8);
  assert.equal(matchShape(grid(12, 12, [box(0, 0, 6, 2), box(0, 4, 6, 1)]), 0, W16, W16), null, 'no room');
  assert.equal(matchShape(grid(12, 12, [box(0, 0, 1, 3)]), 0, 9, 1).h, 1, 'at least one square');
});

test('new screens and boxes start with their defaults', () => {
  const a = newLayout();
  a.cells.push(1);
  a.popupLabels.push('motion');
  const b = newLayout();
  assert.deepEqual(b, {
    name: 'Kitchen tablet', cols: 12, rows: 12, gap: 2, cells: [], showNames: true, showClock: true, showStatus: true,
    keepAwake: true, popupOnEvent: true, popupSeconds: 20, popupCameras: [], popupAudio: false,
    popupLabels: ['person', 'vehicle', 'doorbell'], reloadHours: 12, aspect: '16/9', autoFit: true,
  }, 'a fresh copy each time');
  assert.deepEqual(newCell('door', box(1, 2, 3, 4)),
    { camera: 'door', x: 1, y: 2, w: 3, h: 4, quality: 'auto', audio: false, fit: 'cover', label: true });
});

const cams = (...aspects) => aspects.map((aspect, i) => ({ camera: 'c' + i, aspect }));

test('Smart fit', () => {
  assert.deepEqual(smartFit([], W16), { cols: 24, rows: 24, cells: [] }, 'no cameras: an empty grid');
  assert.deepEqual(smartFit([], W16, 12), { cols: 12, rows: 12, cells: [] });

  const one = smartFit(cams(W16), W16);
  assert.deepEqual(one.cells, [{ camera: 'c0', quality: 'auto', audio: false, fit: 'contain', label: true, x: 0, y: 0, w: 24, h: 24 }]);

  // Two wide cameras on a wide screen: side by side; two tall ones on a wide screen likewise; two wide
  // ones on a portrait screen one above the other.
  assert.deepEqual(rects(smartFit(cams(W16, W16), W16)), [[0, 0, 12, 24], [12, 0, 12, 24]]);
  assert.deepEqual(rects(smartFit(cams(W16, W16), 9 / 16)), [[0, 0, 24, 12], [0, 12, 24, 12]]);
  // Four wide cameras on a wide screen: two by two, as two columns (at the same fill the score's box
  // area favours columns), the cameras in order down each column.
  const four = smartFit(cams(W16, W16, W16, W16), W16);
  assert.deepEqual(rects(four), [[0, 0, 12, 12], [0, 12, 12, 12], [12, 0, 12, 12], [12, 12, 12, 12]]);

  // Eleven cameras: a plain grid of 4 columns of 6 and 3 rows of 8, in reading order.
  const eleven = smartFit(cams(...Array(11).fill(W16)), W16);
  assert.deepEqual(rects(eleven), Array.from({ length: 11 }, (_, i) => [(i % 4) * 6, Math.floor(i / 4) * 8, 6, 8]));
  assert.deepEqual(eleven.cells.map((c) => c.camera), Array.from({ length: 11 }, (_, i) => 'c' + i));

  // Ties: two square cameras on a square screen score the same stacked as rows or side by side as
  // columns (with the same cut); the first tried, rows, stays.
  const tie = smartChoice([1, 1], 1);
  assert.deepEqual([tie.rows, tie.mask], [true, 1]);
  assert.deepEqual(rects(smartFit(cams(1, 1), 1)), [[0, 0, 24, 12], [0, 12, 24, 12]]);
  // One wide camera: one band either way, and columns (the larger box area) win; one square camera
  // scores the same both ways and stays a row.
  assert.equal(smartChoice([W16], W16).rows, false);
  assert.equal(smartChoice([1], 1).rows, true);

  // Every arrangement covers the whole grid without overlaps, whatever the shapes.
  for (const aspects of [[W16, 4 / 3, 9 / 16], [21 / 9, 1, 1, W16, 4 / 3, 9 / 16, W16], Array(10).fill(4 / 3)]) {
    for (const screen of [W16, 3 / 4, 21 / 9]) {
      const lay = smartFit(cams(...aspects), screen);
      assert.equal(lay.cells.length, aspects.length);
      assert.ok(noOverlaps(lay) && lay.cells.every((c) => fits({ ...lay, cells: [] }, c)), 'inside, no overlaps');
      assert.equal(emptyShare(lay), 0, `full grid for ${aspects.length} cameras on ${screen}`);
    }
  }

  // Ten very narrow cameras on a narrow screen score best as a band of 8; a grid of 6 units could not
  // hold that band, so the best cut that fits wins and every box stays inside.
  const narrow = cams(...Array(10).fill(0.2));
  assert.ok(Math.max(...smartChoice(narrow.map((c) => c.aspect), 0.288).bands.map((b) => b.length)) > 6);
  const coarse = smartFit(narrow, 0.288, 6);
  assert.ok(coarse.cells.every((c) => fits({ ...coarse, cells: [] }, c)) && noOverlaps(coarse), 'inside a coarse grid');
  assert.equal(emptyShare(coarse), 0);
  // Ten wide cameras on a tall screen score best as ten rows, more than 6 units can hold.
  const wide = cams(...Array(10).fill(5));
  assert.equal(smartChoice(wide.map((c) => c.aspect), 0.5).bands.length, 10);
  const stacked = smartFit(wide, 0.5, 6);
  assert.ok(stacked.cells.every((c) => fits({ ...stacked, cells: [] }, c)) && noOverlaps(stacked), 'inside, fewer bands');

  // A box's own settings override the defaults; the shape is not copied into the box.
  const own = smartFit([{ camera: 'x', aspect: 1, quality: 'main', audio: true, fit: 'fill', label: false }], 1, 12);
  assert.deepEqual(own.cells[0], { camera: 'x', quality: 'main', audio: true, fit: 'fill', label: false, x: 0, y: 0, w: 12, h: 12 });
});

test('quick layouts', () => {
  const want = {
    '1 camera': [[0, 0, 12, 12]],
    '2×1': [[0, 0, 6, 12], [6, 0, 6, 12]],
    '2×2': [[0, 0, 6, 6], [6, 0, 6, 6], [0, 6, 6, 6], [6, 6, 6, 6]],
    '3×3': Array.from({ length: 9 }, (_, i) => [(i % 3) * 4, Math.floor(i / 3) * 4, 4, 4]),
    '4×4': Array.from({ length: 16 }, (_, i) => [(i % 4) * 3, Math.floor(i / 4) * 3, 3, 3]),
    '1 big + 5': [[0, 0, 8, 8], [8, 0, 4, 4], [8, 4, 4, 4], [0, 8, 4, 4], [4, 8, 4, 4], [8, 8, 4, 4]],
    '1 big + 7': [[0, 0, 9, 9], [9, 0, 3, 3], [9, 3, 3, 3], [9, 6, 3, 3], [0, 9, 3, 3], [3, 9, 3, 3], [6, 9, 3, 3], [9, 9, 3, 3]],
    '2 big + 4': [[0, 0, 6, 8], [6, 0, 6, 8], [0, 8, 3, 4], [3, 8, 3, 4], [6, 8, 3, 4], [9, 8, 3, 4]],
    'Doorbell side': [[0, 0, 8, 12], [8, 0, 4, 6], [8, 6, 4, 6]],
  };
  assert.deepEqual(QUICK.map((q) => q.name), Object.keys(want));
  for (const q of QUICK) {
    const lay = quickLayout(q, ['a', 'b', 'c'], 12);
    assert.deepEqual([lay.cols, lay.rows], [12, 12]);
    assert.deepEqual(rects(lay), want[q.name], q.name);
    assert.deepEqual(lay.cells.map((c) => c.camera), q.boxes.map((_, i) => 'abc'[i % 3]), q.name + ': cameras round again');
    assert.deepEqual(lay.cells.map((c) => c.quality), q.boxes.map(([, , w, h]) => (w > 1 || h > 1 ? 'main' : 'auto')));
    assert.ok(lay.cells.every((c) => c.fit === 'cover' && c.audio === false && c.label === true));
  }
  assert.deepEqual(quickLayout(QUICK[2], [], 6).cells.map((c) => c.camera), ['', '', '', ''], 'no cameras');
  assert.deepEqual(rects(quickLayout(QUICK[8], ['a'], 24)), [[0, 0, 16, 24], [16, 0, 8, 12], [16, 12, 8, 12]]);
});

test('a device screen as a shape', () => {
  assert.equal(shapeOfSize(1280, 800), '8/5');
  assert.equal(shapeOfSize(1920, 1080), '16/9');
  assert.equal(shapeOfSize(390, 844), '195/422');
  assert.equal(shapeOfSize(0, 800), '16/9');
});
