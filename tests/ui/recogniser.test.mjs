import { test } from 'node:test';
import assert from 'node:assert/strict';

const { recogniserStatus } = await import('../../ui/js/pages/recogniser-card.js');

test('the status line says what the recogniser is doing', () => {
  const cases = [
    { st: null, want: [] },
    { st: { ready: true, url: 'http://r:8621', auto: true, stats: { calls: 0 } }, want: ['Using the recogniser at http://r:8621 (found by itself).'] },
    { st: { ready: true, url: 'http://r:8621', auto: false, stats: { calls: 1, avgMs: 12.6 } },
      want: ['Using the recogniser at http://r:8621.', '1 look, 13 ms on average.'] },
    { st: { ready: false, off: true, url: 'http://r:8621', stats: { calls: 3, avgMs: 9 } }, want: ['Switched off.', '3 looks, 9 ms on average.'] },
    { st: { ready: false, off: false, error: 'connection refused' },
      want: ["Not answering: connection refused. Events use the camera's own detection meanwhile."] },
    { st: { ready: false, off: false, error: '' }, want: ["Not answering. Events use the camera's own detection meanwhile."] },
  ];
  for (const c of cases) assert.deepEqual(recogniserStatus(c.st), c.want, JSON.stringify(c.st));
});
