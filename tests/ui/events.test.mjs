import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  applyEvent, applyMedia, videoSources, jumpBefore, clampDay, pillText, listPath, emptyFilter, spottedBy,
} from '../../ui/js/pages/events-data.js';
import { guessText } from '../../ui/js/guess.js';
import { reasonTitle } from '../../ui/js/reasons.js';

const ev = (id, more = {}) => ({ id, camera: 'porch', label: 'motion', start: id * 1000, end: 0, verdict: '', ...more });
const filter = (more = {}) => ({ ...emptyFilter(), ...more });

test('live event messages: starts only into an unfiltered list, updates, and hidden events leave', () => {
  const held = [ev(2), ev(1)];
  const start = ev(3, { label: 'person' });
  const cases = [
    { name: 'start on top', f: filter(), ids: [3, 2, 1] },
    { name: 'start passing camera and type', f: filter({ cameras: ['porch'], labels: ['person'] }), ids: [3, 2, 1] },
    { name: 'start of another camera', f: filter({ cameras: ['yard'] }), ids: [2, 1] },
    { name: 'start of another type', f: filter({ labels: ['vehicle'] }), ids: [2, 1] },
    { name: 'start with New on', f: filter({ unseen: true }), ids: [2, 1] },
    { name: 'start with Kept on', f: filter({ starred: true }), ids: [2, 1] },
    { name: 'start with a search', f: filter({ q: 'cat' }), ids: [2, 1] },
    { name: 'start with a jump', f: filter({ day: '2026-01-01' }), ids: [2, 1] },
  ];
  for (const c of cases) assert.deepEqual(applyEvent(held, 'start', start, c.f).map((e) => e.id), c.ids, c.name);
  assert.equal(applyEvent(held, 'start', ev(2), filter()), held, 'a start already held changes nothing');

  const upd = applyEvent(held, 'update', ev(2, { end: 9000, label: 'person', subLabel: 'anna', zones: ['gate'], data: { a: 1 }, verdict: 'real', starred: true }), filter());
  assert.deepEqual(upd[0], { ...held[0], end: 9000, label: 'person', subLabel: 'anna', zones: ['gate'], data: { a: 1 }, verdict: 'real' });
  assert.equal(upd[1], held[1]);
  assert.equal(applyEvent(held, 'end', ev(7), filter()), held, 'an event not held is not added');

  const hidden = ev(2, { verdict: 'auto-false', end: 5 });
  assert.deepEqual(applyEvent(held, 'processed', hidden, filter()).map((e) => e.id), [1]);
  assert.equal(applyEvent(held, 'processed', hidden, filter({ hidden: true }))[0].verdict, 'auto-false');
});

test('live media messages set the held picture or animation', () => {
  const held = [ev(1), ev(2)];
  assert.equal(applyMedia(held, { id: 1, snapshot: 'events/porch/d/1.jpg' })[0].snapshot, 'events/porch/d/1.jpg');
  assert.equal(applyMedia(held, { id: 2, gif: 'events/porch/d/2.gif' })[1].gif, 'events/porch/d/2.gif');
  assert.equal(applyMedia(held, { id: 2, video: 'x' }), held);
  assert.equal(applyMedia(held, { id: 9, gif: 'x' }), held);
});

test('video sources in order per quality', () => {
  const b = '/api/events/5/';
  assert.deepEqual(videoSources(5, 'fast'), [b + 'view.mp4?q=fast', b + 'clip.mp4', b + 'clip.mp4?compat=1']);
  assert.deepEqual(videoSources(5, 'hd'), [b + 'view.mp4?q=hd', b + 'clip.mp4', b + 'clip.mp4?compat=1']);
  assert.deepEqual(videoSources(5, 'original'), [b + 'clip.mp4', b + 'view.mp4?q=fast', b + 'clip.mp4?compat=1']);
});

test('the jump ends at the end of its minute or day; a future day becomes today', () => {
  const zone = 'Europe/London';
  assert.equal(jumpBefore('2026-07-01', '', zone), Date.UTC(2026, 6, 1, 23, 0));
  assert.equal(jumpBefore('2026-07-01', '09:30', zone), Date.UTC(2026, 6, 1, 8, 31));
  assert.equal(jumpBefore('2026-02-30', '', zone), 0);
  assert.equal(clampDay('2027-01-05', '2026-12-15'), '2026-12-15');
  assert.equal(clampDay('2026-12-01', '2026-12-15'), '2026-12-01');
  const f = filter({ cameras: ['a', 'b'], labels: ['person'], unseen: true, starred: true, hidden: true, q: ' cat ', day: '2026-07-01' });
  const end = Date.UTC(2026, 6, 1, 23, 0);
  assert.equal(listPath(f, [], zone), '/api/events?limit=60&offset=0&cameras=a%2Cb&labels=person&unseen=1&starred=1&hidden=1&q=cat&before=' + end);
  // A later page goes on from the last event held: before just after its start, past those of that
  // start already held; a live event put on top changes nothing.
  const held = [{ id: 9, start: end - 10 }, { id: 5, start: end - 500 }, { id: 4, start: end - 700 }, { id: 3, start: end - 700 }];
  assert.equal(listPath(f, held, zone), '/api/events?limit=60&offset=2&cameras=a%2Cb&labels=person&unseen=1&starred=1&hidden=1&q=cat&before=' + (end - 699));
  assert.equal(listPath(emptyFilter(), [{ id: 2, start: 1000 }], zone), '/api/events?limit=60&offset=1&before=1001');
});

test('texts: the pill, the sources, the judge in words', () => {
  assert.deepEqual([pillText(5), pillText(999), pillText(1000)], ['5 new', '999 new', '999+ new']);
  assert.deepEqual([spottedBy('camera'), spottedBy('alpr'), spottedBy('visits')], ['Camera’s own detection', 'Plate reader', 'visits']);
  const cases = [
    [{ guess: 'not real', by: 'local', reason: 'web', sure: 0.93, hidden: true }, 'It thought: not useful: looks like spider web (93% sure), so it was hidden and did not alert'],
    [{ guess: 'not real', by: 'rules', reason: 'parked', sure: 0.8 }, 'Its junk check thought: not useful: looks like parked car (80% sure)'],
    [{ guess: 'real', by: 'ai', what: 'cat', sure: 0 }, 'AI thought: something real, cat'],
    [{ guess: 'real', by: 'local', what: 'real', sure: 0.5 }, 'It thought: something real (50% sure)'],
    [{ guess: '', by: 'local' }, ''],
  ];
  const titles = (k) => reasonTitle(k, [{ key: 'parked', name: 'Parked car' }]);
  for (const [j, want] of cases) assert.equal(guessText(j, { titleOf: titles }), want);
  assert.equal(guessText({ guess: 'not real', by: 'local' }, { hidden: true }), 'It thought: not useful, so it was hidden and did not alert');
});
