import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  justify, stack, fillRows, placeTiles, resizeGuard, tileAspect, wallCameras, countText, ROW_MIN,
} from '../../ui/js/pages/live.js';
import { camAspect } from '../../ui/js/layout.js';

const W16 = 16 / 9;
const used = (row, gap) => row.tiles.reduce((s, t) => s + t.width, 0) + gap * (row.tiles.length - 1);

// Every layout stays inside the width, keeps tile shapes to the pixel and lists every tile once.
function checkLayout(lay, aspects, W, gap) {
  const seen = lay.rows.flatMap((r) => r.tiles.map((t) => t.index));
  assert.deepEqual(seen, aspects.map((_, i) => i), 'every tile once, in order');
  for (const row of lay.rows) {
    assert.ok(row.left >= 0 && row.left + used(row, gap) <= W, `row inside the width: ${JSON.stringify(row)}`);
    for (const t of row.tiles) assert.ok(Math.abs(t.width - aspects[t.index] * row.height) <= row.tiles.length, 'shape kept');
  }
  const height = lay.rows.reduce((s, r) => s + r.height, 0) + gap * Math.max(0, lay.rows.length - 1);
  assert.equal(lay.height, height);
}

test('justified rows: shrink to fit, grow into what is left, never wider than full width', () => {
  const cases = [
    // One wide camera: as high as the wall allows, centred.
    { name: 'one camera', aspects: [W16], W: 1280, H: 700, gap: 6, rows: [{ height: 700, left: 18, widths: [1244] }] },
    // A row never gets taller than the height at which it fills the width.
    { name: 'capped at full width', aspects: [W16], W: 800, H: 2000, gap: 0, rows: [{ height: 450, left: 0, widths: [800] }] },
    // Shrinking by 3 % stops at 496 px; growing finds the 500 px that still fit (whole pixels: 499).
    { name: 'grows after shrinking', aspects: [W16, W16], W: 1000, H: 1000, gap: 0,
      rows: [{ height: 499, left: 56, widths: [887] }, { height: 499, left: 56, widths: [887] }] },
    // A full-width row hands the pixels rounding left over to its tiles one by one.
    { name: 'spare pixels', aspects: [1.5, 1.5, 1.5], W: 1000, H: 300, gap: 10, rows: [{ height: 217, left: 0, widths: [327, 327, 326] }] },
  ];
  for (const c of cases) {
    const lay = justify(c.aspects, c.W, c.H, c.gap);
    checkLayout(lay, c.aspects, c.W, c.gap);
    assert.deepEqual(lay.rows.map((r) => ({ height: r.height, left: r.left, widths: r.tiles.map((t) => t.width) })), c.rows, c.name);
  }
});

test('justified rows of many cameras fit the screen, or stop shrinking at 140 pixels', () => {
  const mixed = [W16, 4 / 3, W16, 1, 9 / 16, W16, 21 / 9, W16, 4 / 3];
  for (const [W, H] of [[1280, 700], [1900, 950], [700, 500], [1000, 300]]) {
    const lay = justify(mixed, W, H, 6);
    checkLayout(lay, mixed, W, 6);
    if (lay.height > H) assert.ok(lay.rows.every((r) => r.height >= ROW_MIN - 1 || used(r, 6) >= W - 1), `${W}x${H}: shrunk to the floor`);
    else assert.ok(lay.rows.length > 0);
  }
  const many = Array(40).fill(W16);
  const lay = justify(many, 1280, 300, 6);
  checkLayout(lay, many, 1280, 6);
  assert.ok(lay.height > 300, 'too many to fit: the wall scrolls');
  assert.ok(lay.rows.every((r) => r.height >= ROW_MIN), 'no row below 140 px');
  // Tiny walls count as 160 × 140.
  const tiny = justify([W16], 20, 10, 0);
  assert.equal(tiny.rows[0].tiles[0].width, 160);
  assert.deepEqual(justify([], 1280, 700, 6), { rows: [], height: 0 });
});

test('greedy rows and stacked tiles on narrow screens; where each tile goes', () => {
  assert.deepEqual(fillRows([1, 1, 1, 2], 300, 100, 10), [[0, 1], [2], [3]]);
  assert.deepEqual(fillRows([5], 300, 100, 10), [[0]], 'a tile wider than the wall still gets a row');
  const s = stack([W16, 1], 390, 6);
  assert.deepEqual(s.rows.map((r) => [r.height, r.tiles[0].width]), [[219, 390], [390, 390]]);
  assert.equal(s.height, 219 + 390 + 6);
  const lay = { rows: [{ height: 100, left: 5, tiles: [{ index: 0, width: 150 }, { index: 1, width: 100 }] },
    { height: 80, left: 0, tiles: [{ index: 2, width: 300 }] }] };
  assert.deepEqual(placeTiles(lay, 6), [
    { x: 5, y: 0, width: 150, height: 100 }, { x: 161, y: 0, width: 100, height: 100 }, { x: 0, y: 106, width: 300, height: 80 }]);
});

test('the resize guard follows window resizes always and other changes until they loop', () => {
  const allow = resizeGuard();
  const quick = [0, 100, 200, 300, 400, 500, 600, 700].map((t) => allow(t, false));
  assert.deepEqual(quick, [true, true, true, true, true, true, false, false], 'six quick changes, then no more');
  assert.equal(allow(800, true), true, 'a window resize always');
  assert.equal(allow(850, false), true, 'and starts the count again');
  const calm = resizeGuard();
  assert.ok([0, 300, 600, 900, 1200, 1500, 1800, 2100].every((t) => calm(t, false)), 'changes 300 ms apart are followed');
});

test('picture shape of a camera, and of its tile when turned', () => {
  const cases = [
    [{ features: { width: 1920, height: 1080, subWidth: 640, subHeight: 480 } }, 1920 / 1080],
    [{ features: { width: 0, height: 1080, subWidth: 640, subHeight: 480 } }, 640 / 480],
    [{ features: { subWidth: 640, subHeight: 0 } }, W16],
    [{ features: {} }, W16],
    [{}, W16],
    [null, W16],
  ];
  for (const [cam, want] of cases) assert.equal(camAspect(cam), want, JSON.stringify(cam));
  const cam = { features: { width: 1600, height: 1200 } };
  assert.equal(tileAspect({ ...cam, rotate: 90 }), 0.75);
  assert.equal(tileAspect({ ...cam, rotate: -90 }), 0.75);
  assert.equal(tileAspect({ ...cam, rotate: 180 }), 4 / 3);
});

test('the wall shows the enabled cameras of the chosen group; a group that is gone means all', () => {
  const cams = [
    { id: 'a', enabled: true, group: 'Front' },
    { id: 'b', enabled: true, group: '' },
    { id: 'c', enabled: false, group: 'Garage' },
    { id: 'd', enabled: true, group: 'Front' },
  ];
  const ids = (r) => r.shown.map((c) => c.id);
  assert.deepEqual(wallCameras(cams, '').groups, ['Front', 'Garage']);
  assert.deepEqual(ids(wallCameras(cams, '')), ['a', 'b', 'd']);
  assert.deepEqual(ids(wallCameras(cams, 'Front')), ['a', 'd']);
  assert.deepEqual(ids(wallCameras(cams, 'Garage')), [], 'a group whose cameras are all off');
  const gone = wallCameras(cams, 'Shed');
  assert.equal(gone.group, '');
  assert.deepEqual(ids(gone), ['a', 'b', 'd']);
  assert.deepEqual(wallCameras(undefined, 'x'), { groups: [], group: '', shown: [] });
  assert.deepEqual([0, 999, 1000, 12345].map(countText), ['0', '999', '999+', '999+']);
});
