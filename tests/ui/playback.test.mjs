import { test } from 'node:test';
import assert from 'node:assert/strict';

const { TimelineCache, stepBackTo, PIECE, HOUR, SEC } = await import('../../ui/js/pages/playback-data.js');

test('a step back plays the moment, or the end of the recording before the gap it lands in', () => {
  const main = (start, end) => ({ id: `m${start}`, stream: 'main', start, end });
  const sub = (start, end) => ({ id: `s${start}`, stream: 'sub', start, end });
  const cases = [
    { name: 'nothing known', segs: [], target: 5000, want: 5000 },
    { name: 'covered', segs: [main(0, 10000)], target: 5000, want: 5000 },
    { name: 'covered by the sub stream only', segs: [sub(0, 10000)], target: 5000, want: 5000 },
    { name: 'in a gap', segs: [main(0, 60000), main(100000, 160000)], target: 80000, want: 50000 },
    { name: 'only earlier recordings', segs: [main(0, 60000), main(70000, 90000)], target: 200000, want: 80000 },
    { name: 'the main stream first', segs: [main(0, 60000), sub(0, 70000)], target: 80000, want: 50000 },
    { name: 'the sub stream when alone', segs: [sub(0, 70000), main(90000, 99000)], target: 80000, want: 60000 },
    { name: 'only later recordings', segs: [main(100000, 160000)], target: 80000, want: null },
  ];
  for (const c of cases) assert.equal(stepBackTo(c.segs, c.target), c.want, c.name);
});

test('loading a span fetches the missing pieces in one request and waits for pieces already on the way', async () => {
  const calls = [];
  const answers = [];
  globalThis.fetch = (url) => {
    calls.push(new URL(url, 'http://x'));
    return new Promise((resolve) => answers.push(resolve));
  };
  const reply = (i, body) => answers[i]({ status: 200, statusText: 'OK', headers: { get: () => 'application/json' }, json: async () => body });

  const day = Math.floor((Date.now() - 3 * 24 * HOUR) / PIECE);  // a piece three days back
  const cache = new TimelineCache('yard', () => {});
  cache.want([day + 3]);                       // the view's piece is on its way
  const loaded = cache.load(day * PIECE, (day + 4) * PIECE - 1);
  await new Promise((r) => setImmediate(r));
  assert.equal(calls.length, 2, 'the view piece, then one request for the three pieces before it');
  assert.equal(Number(calls[1].searchParams.get('from')), day * PIECE);
  assert.equal(Number(calls[1].searchParams.get('to')), (day + 3) * PIECE);

  let settled = false;
  loaded.then(() => { settled = true; });
  const rec = { id: 7, stream: 'main', start: day * PIECE + HOUR, end: day * PIECE + HOUR + 60 * SEC };
  reply(1, { segments: [rec], events: [] });
  await new Promise((r) => setImmediate(r));
  assert.equal(settled, false, 'still waiting for the view piece');
  reply(0, { segments: [], events: [] });
  await loaded;
  assert.deepEqual(cache.all().map((s) => s.id), [7]);
  assert.ok(cache.has(day * PIECE, (day + 4) * PIECE - 1));

  await cache.load(day * PIECE, (day + 4) * PIECE - 1);
  assert.equal(calls.length, 2, 'nothing fetched again');
});
