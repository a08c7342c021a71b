// The wall-screen pages' own decisions: the list's summary and picture size, the designer's start,
// resize handles and AI answers, and screen mode's pop-ups, fitted grid and clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { summaryLine, pictureSize } from '../../ui/js/pages/screens.js';
import { startingLayout, resized, takeAICells, overLayout } from '../../ui/js/pages/screen-designer.js';
import { popupFor, shownGrid, clockDelay } from '../../ui/js/pages/screen-mode.js';

const cell = (camera, x, y, w, h, more = {}) => ({ camera, x, y, w, h, ...more });

test('the summary line under a screen card', () => {
  for (const [layout, want] of [
    [{ cells: [] }, 'No cameras yet'],
    [{ cells: [cell('a', 0, 0, 1, 1)], autoFit: true }, '1 camera · Fits any screen'],
    [{ cells: [cell('a', 0, 0, 1, 1), cell('a', 1, 0, 1, 1, { audio: true }), cell('b', 0, 1, 1, 1, { audio: true })],
      aspect: '3/4', popupOnEvent: true }, '2 cameras · iPad portrait · Sound on 2 · Pop-ups on'],
    [{ cells: [cell('a', 0, 0, 1, 1)], aspect: '32/9' }, '1 camera · 32:9'],
    [{ cells: [cell('a', 0, 0, 1, 1)], aspect: '21/9' }, '1 camera · Ultrawide'],
  ]) assert.equal(summaryLine(layout), want);
});

test('a card picture keeps its shape inside the 16:9 stage', () => {
  assert.deepEqual(pictureSize('16/9'), { width: 94, height: 94 });
  assert.deepEqual(pictureSize('32/9'), { width: 94, height: 47 });
  assert.deepEqual(pictureSize('8/9'), { width: 47, height: 94 });
});

test('the designer starts from a copy, coarse grids rescaled to 12 units', () => {
  const stored = { id: 'a', cols: 2, rows: 2, cells: [cell('a', 0, 0, 1, 1), cell('b', 1, 1, 1, 1)] };
  const start = startingLayout(stored);
  assert.deepEqual([start.cols, start.rows], [12, 12]);
  assert.deepEqual(start.cells.map(({ x, y, w, h }) => [x, y, w, h]), [[0, 0, 6, 6], [6, 6, 6, 6]]);
  assert.equal(stored.cols, 2, 'the stored layout is untouched');
  assert.equal(start.aspect, '16/9', 'no stored shape: 16/9');
  const fine = startingLayout({ cols: 24, rows: 24, cells: null });
  assert.deepEqual([fine.cols, fine.cells, fine.popupLabels], [24, [], []]);
});

test('resize handles', () => {
  const b = cell('a', 2, 2, 3, 3);
  for (const [dir, dx, dy, want] of [
    ['e', 2, 0, [2, 2, 5, 3]],
    ['s', 0, -5, [2, 2, 3, 1]],
    ['w', -1, 0, [1, 2, 4, 3]],
    ['w', 9, 0, [4, 2, 1, 3]],
    ['n', 0, 1, [2, 3, 3, 2]],
    ['se', 1, 1, [2, 2, 4, 4]],
    ['nw', -2, -2, [0, 0, 5, 5]],
    ['ne', 1, 2, [2, 4, 4, 1]],
  ]) {
    const r = resized(b, dir, dx, dy);
    assert.deepEqual([r.x, r.y, r.w, r.h], want, `${dir} ${dx},${dy}`);
  }
});

test('an AI answer: known cameras that fit, in order, then the gaps filled', () => {
  const base = { cols: 12, rows: 12, cells: [cell('old', 0, 0, 12, 12)], aspect: '16/9' };
  const answer = { cells: [
    { camera: 'door', x: 0, y: 0, w: 8, h: 12, quality: 'main', fit: 'contain' },
    { camera: 'ghost', x: 8, y: 0, w: 4, h: 6 },            // no such camera
    { camera: 'yard', x: 6, y: 0, w: 6, h: 6 },             // overlaps the door
    { camera: 'yard', x: 8, y: 0, w: 4, h: 5, audio: true, quality: 'best' },
    { camera: 'gate', x: 8, y: 6, w: 4, h: 6.5 },           // not whole squares
    { camera: 'gate', x: 8, y: 13, w: 4, h: 1 },            // outside
  ] };
  const out = takeAICells(base, answer, ['door', 'yard', 'gate']);
  assert.deepEqual(out.cells, [
    { camera: 'door', x: 0, y: 0, w: 8, h: 12, quality: 'main', audio: false, fit: 'contain', label: true },
    { camera: 'yard', x: 8, y: 0, w: 4, h: 12, quality: 'auto', audio: true, fit: 'cover', label: true },
  ]);
  assert.deepEqual(takeAICells(base, { cells: 'no' }, ['door']).cells, []);
});

const layout = (more = {}) => ({ id: 'L1', popupOnEvent: true, popupSeconds: 0, popupCameras: [], popupLabels: [], popupAudio: true, ...more });
const start = (camera, label, kind = 'detection') => ({ phase: 'start', event: { id: 'e', camera, label, kind } });

test('pop-ups from screen and event messages', () => {
  const names = { door: 'Front door' };
  assert.deepEqual(popupFor(layout(), 'screen', { layout: '', cameras: ['door', 'yard'], title: 'Ring' }),
    { cameras: ['door', 'yard'], seconds: 30, title: 'Ring', audio: false }, 'no layout: every screen, 30 s');
  assert.deepEqual(popupFor(layout(), 'screen', { layout: 'L1', cameras: ['door'], seconds: 5, audio: true }),
    { cameras: ['door'], seconds: 5, title: '', audio: true });
  assert.equal(popupFor(layout(), 'screen', { layout: 'L2', cameras: ['door'] }), null, 'another layout');
  assert.equal(popupFor(layout(), 'screen', { cameras: [] }), null, 'no camera to show');

  assert.deepEqual(popupFor(layout(), 'event', start('door', 'person'), names),
    { cameras: ['door'], seconds: 20, title: 'Person · Front door', audio: true }, 'defaults: person, vehicle, doorbell; 20 s');
  for (const [l, msg, shown, why] of [
    [layout(), start('door', 'animal'), false, 'animal is not among the default labels'],
    [layout(), { ...start('door', 'person'), phase: 'end' }, false, 'only starts'],
    [layout({ popupOnEvent: false }), start('door', 'person'), false, 'pop-ups off'],
    [layout({ popupCameras: ['yard'] }), start('door', 'person'), false, 'camera outside the chosen ones'],
    [layout({ popupCameras: ['yard'], popupLabels: ['motion'] }), start('yard', 'animal'), true, 'motion lets every event through'],
    [layout({ popupCameras: ['yard'], popupLabels: ['motion'] }), start('door', 'animal'), false, 'but only from the chosen cameras'],
    [layout({ popupLabels: ['device'] }), start('door', 'open', 'device'), true, 'the kind counts too'],
    [layout({ popupLabels: ['animal'] }), start('door', 'animal'), true, 'a chosen label'],
  ]) assert.equal(!!popupFor(l, 'event', msg), shown, why);
  assert.equal(popupFor(layout({ popupSeconds: 45 }), 'event', start('door', 'person')).seconds, 45);
  assert.equal(popupFor(layout(), 'mode', { mode: 'away' }), null);
});

test('screen mode fits the boxes to the window when asked', () => {
  const cams = [{ id: 'a', features: { width: 1920, height: 1080 } }, { id: 'b', features: { width: 1920, height: 1080 } }];
  const stored = { cols: 12, rows: 12, autoFit: false, cells: [cell('b', 0, 6, 12, 6, { fit: 'cover' }), cell('a', 0, 0, 12, 6, { fit: 'fill', audio: true, label: false })] };
  assert.deepEqual(shownGrid(stored, cams, 16 / 9), { cols: 12, rows: 12, cells: stored.cells }, 'as stored without autoFit');
  const fitted = shownGrid({ ...stored, autoFit: true }, cams, 16 / 9);
  assert.deepEqual([fitted.cols, fitted.rows], [24, 24]);
  assert.deepEqual(fitted.cells.map((c) => [c.camera, c.x, c.y, c.w, c.h, c.fit, c.audio, c.label]),
    [['a', 0, 0, 12, 24, 'fill', true, false], ['b', 12, 0, 12, 24, 'contain', false, true]], 'reading order, fit contain unless fill');
  assert.deepEqual(shownGrid({ autoFit: true, cols: 0, rows: 0, cells: [] }, cams, 1), { cols: 1, rows: 1, cells: [] });
});

test('the clock waits for the next minute', () => {
  assert.equal(clockDelay(Date.UTC(2026, 0, 1, 10, 0, 0)), 60050);
  assert.equal(clockDelay(Date.UTC(2026, 0, 1, 10, 0, 59, 990)), 60);
});

test('a designer\'s save goes over the layout as it is now; its grid and cells go as one', () => {
  const opened = { id: 's', name: 'Hall', gap: 4, cols: 2, rows: 2, cells: [cell('a', 0, 0, 1, 1)] };
  // Elsewhere since: renamed, and the grid made finer with the cell scaled into it.
  const latest = { ...opened, name: 'Hallway', cols: 4, rows: 4, cells: [cell('a', 0, 0, 2, 2)] };
  assert.deepEqual(overLayout(latest, opened, { ...opened, gap: 8 }), { ...latest, gap: 8 }, 'a gap: the rest stays as it is now');
  const moved = { ...opened, cells: [cell('a', 1, 1, 1, 1)] };
  assert.deepEqual(overLayout(latest, opened, moved), { ...latest, cols: 2, rows: 2, cells: moved.cells },
    'a moved cell brings the grid it was placed in');
});
