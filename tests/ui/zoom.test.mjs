import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ZOOM_MAX, ZOOM_TAP, ONE, wheelFactor, clampView, zoomAt, snapView, resizeView, wheelView,
} from '../../ui/js/zoom.js';

const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} != ${b}`);

test('the wheel factor: 0.002 per pixel, 0.01 with Ctrl, lines of 33 and pages of 400 pixels', () => {
  const cases = [
    [{ deltaY: 100 }, Math.exp(-0.2)],
    [{ deltaY: -100 }, Math.exp(0.2)],
    [{ deltaY: 100, ctrlKey: true }, Math.exp(-1)],
    [{ deltaY: 3, deltaMode: 1 }, Math.exp(-0.002 * 99)],
    [{ deltaY: 1, deltaMode: 2 }, Math.exp(-0.8)],
    [{ deltaY: -2, deltaMode: 1, ctrlKey: true }, Math.exp(0.66)],
    [{ deltaY: 0 }, 1],
  ];
  for (const [e, want] of cases) near(wheelFactor(e), want, JSON.stringify(e));
  assert.equal(ZOOM_MAX, 8);
  assert.equal(ZOOM_TAP, 2.5);
});

test('zoom stays between 1x and 8x and the picture never leaves its frame', () => {
  const [w, h] = [800, 450];
  let v = ONE;
  for (let i = 0; i < 30; i++) v = wheelView(v, { deltaY: -300 }, 700, 400, w, h) || v;
  assert.equal(v.s, ZOOM_MAX, 'stops at 8x');
  for (let i = 0; i < 30; i++) v = wheelView(v, { deltaY: 300 }, 10, 10, w, h) || v;
  assert.deepEqual(v, ONE, 'and at 1x');
  assert.equal(wheelView(ONE, { deltaY: 50 }, 10, 10, w, h), null, 'a downward wheel at 1x scrolls the page');
  for (const raw of [{ s: 3, x: 100, y: 50 }, { s: 3, x: -5000, y: -5000 }, { s: 0.5, x: -10, y: 7 }, { s: 20, x: 0, y: 0 }, { s: NaN, x: 0, y: 0 }]) {
    const c = clampView(raw, w, h);
    assert.ok(c.s >= 1 && c.s <= ZOOM_MAX, `scale of ${JSON.stringify(raw)}`);
    assert.ok(c.x <= 0 && c.x + w * c.s >= w, `x of ${JSON.stringify(raw)}`);
    assert.ok(c.y <= 0 && c.y + h * c.s >= h, `y of ${JSON.stringify(raw)}`);
  }
});

test('zooming keeps the spot under the pointer; a double tap goes to 2.5x there', () => {
  const [w, h] = [800, 450];
  const v = zoomAt(ONE, ZOOM_TAP, 400, 225, w, h);
  near(v.s, 2.5, 'scale');
  near((400 - v.x) / v.s, 400, 'spot x');
  near((225 - v.y) / v.s, 225, 'spot y');
  const z = zoomAt(v, 4, 300, 100, w, h);
  near((300 - z.x) / z.s, (300 - v.x) / v.s, 'spot x at 4x');
  near((100 - z.y) / z.s, (100 - v.y) / v.s, 'spot y at 4x');
  // At the corner the picture cannot follow the spot past its edge.
  const corner = zoomAt(ONE, 2, 0, 0, w, h);
  assert.deepEqual(corner, { s: 2, x: 0, y: 0 });
});

test('letting go below 1.03x snaps back to 1x; a size change keeps the middle', () => {
  assert.deepEqual(snapView({ s: 1.02, x: -3, y: -1 }), ONE);
  const kept = { s: 1.03, x: -3, y: -1 };
  assert.equal(snapView(kept), kept);
  // Zooming out by wheel snaps too; zooming in by a small step does not.
  assert.deepEqual(wheelView({ s: 1.05, x: -10, y: -5 }, { deltaY: 20 }, 50, 50, 800, 450), ONE);
  assert.ok(wheelView(ONE, { deltaY: -5 }, 50, 50, 800, 450).s > 1);

  const v = zoomAt(ONE, 4, 200, 100, 800, 450);
  const mid = [(400 - v.x) / 4 / 800, (225 - v.y) / 4 / 450];
  const r = resizeView(v, 800, 450, 1600, 900);
  near((800 - r.x) / 4 / 1600, mid[0], 'middle x');
  near((450 - r.y) / 4 / 900, mid[1], 'middle y');
  assert.deepEqual(resizeView(ONE, 800, 450, 400, 300), ONE);
});
