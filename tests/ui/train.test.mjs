import { test } from 'node:test';
import assert from 'node:assert/strict';
import { packCells, unpackCells, cellLevels, motionStatus, percent } from '../../ui/js/pages/train-data.js';
import { agoText, droppedText, fitRect, learnFacts, reviewCount } from '../../ui/js/pages/train.js';
import { answerText } from '../../ui/js/guess.js';

test('cell sets: 36 hex digits, cell 4d+b as bit b of digit d, cells outside the grid left out', () => {
  assert.equal(packCells([]), '0'.repeat(36));
  assert.equal(packCells([0]), '1' + '0'.repeat(35));
  assert.equal(packCells([3, 2, 1, 0, 143, -1, 144, 2.5]), 'f' + '0'.repeat(34) + '8');
  for (const cells of [[], [0, 5, 17, 20, 21, 99, 143], Array.from({ length: 144 }, (_, i) => i)]) {
    assert.deepEqual([...unpackCells(packCells(cells))].sort((a, b) => a - b), cells);
  }
  assert.deepEqual([...unpackCells('zz1')], [8]);  // a digit that is not hex counts as empty
  assert.deepEqual([...unpackCells(null)], []);
  const lv = cellLevels('0f3' + '0'.repeat(141));
  assert.deepEqual([lv[0], lv[1], lv[2], lv.length], [0, 15, 3, 144]);
});

test('the bar status: first match wins', () => {
  const run = { on: true, status: 'running', age: 100, level: 3.25, min: 0.6, hit: false };
  const cases = [
    [run, new Error('x'), 'Motion view not answering'],
    [null, null, 'Starting motion view…'],
    [{ ...run, status: 'starting' }, null, 'Starting motion view…'],
    [{ ...run, age: -1 }, null, 'Starting motion view…'],
    [{ ...run, age: -1, status: 'retrying in 5s' }, null, 'Can’t read the camera’s light stream, trying again'],
    [{ ...run, on: false, status: 'off', age: -1 }, null, 'Motion detection is off for this camera'],
    [{ ...run, status: 'off' }, null, 'Motion detection is off for this camera'],
    [run, null, 'Moving 3.3% · counts from 0.6%'],
    [{ ...run, hit: true, level: 12.6 }, null, 'Motion 13% · counts from 0.6%'],
  ];
  for (const [data, error, want] of cases) assert.equal(motionStatus(data, error), want, JSON.stringify(data));
  assert.deepEqual([percent(9.96), percent(10), percent(0)], ['10.0', '10', '0.0']);
});

test('the picture fitted whole into its box', () => {
  assert.deepEqual(fitRect(200, 100, 1), { x: 50, y: 0, w: 100, h: 100 });
  assert.deepEqual(fitRect(160, 180, 16 / 9), { x: 0, y: 45, w: 160, h: 90 });
  assert.deepEqual(fitRect(160, 90, 0), { x: 0, y: 0, w: 160, h: 90 });
});

test('the learning facts', () => {
  const base = { examples: 7, real: 3, notReal: 4, need: 20, hide: '', hideOn: false, answered: 4, agreed: 3 };
  const texts = (s) => learnFacts(s).map((f) => f.text);
  assert.deepEqual(texts(base), ['7 examples: 3 real, 4 not real', 'Starts hiding after a few taught events: 7 of 20']);
  assert.deepEqual(texts({ ...base, hide: 'off' })[1], 'Hiding is off: every event alerts');
  const full = texts({
    ...base, hideOn: true, hiddenToday: 2, answered: 8, agreed: 6, hiddenWrong: 1, aiOn: true, aiToday: 3,
    aiBudget: 0, aiChecked: 9, aiAnswered: 4, aiAgreed: 3, reasons: { web: 1, rain: 3, parked: 0 }, junkSpots: 1,
  });
  assert.deepEqual(full.slice(1), [
    'Hidden today: 2',
    'Agrees with you 75% of the time (8 answers)',
    '1 hidden event was real, by your answers',
    'AI checks today: 3 of 200 · 9 in two weeks · AI agrees with you 75%',
    'Reasons given: Rain or snow 3 · Spider web 1',
    '1 web or insect spot remembered',
  ]);
  assert.deepEqual([reviewCount(99), reviewCount(100)], ['99', '99+']);
  assert.equal(answerText(true, 'person'), 'You said: real, person');
  assert.equal(answerText(false, 'shadow'), 'You said: not real (shadow or light)');
  assert.equal(answerText(false), 'You said: not real');
});

test('the coach: how long ago, rounded in the largest unit under the next, and the hint on left-out ideas', () => {
  const now = 1_000_000_000_000;
  const cases = [[0, '0s ago'], [59_400, '59s ago'], [60_000, '1m ago'], [89_000, '1m ago'], [90_000, '2m ago'],
    [3_599_000, '60m ago'], [3_600_000, '1h ago'], [86_399_000, '24h ago'], [86_400_000, '1d ago'], [9 * 86_400_000, '9d ago']];
  for (const [ago, want] of cases) assert.equal(agoText(now - ago, now), want, String(ago));
  assert.equal(agoText(now + 5000, now), '0s ago');  // a clock ahead of the server's
  assert.equal(droppedText(1), '1 other idea was left out (already set, or not allowed because it could make you miss real alerts).');
  assert.equal(droppedText(3), '3 other ideas were left out (already set, or not allowed because they could make you miss real alerts).');
});
