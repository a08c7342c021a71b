import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SWIPE, mergeCards, stillURL, swipeTarget } from '../../ui/js/pages/alertcards.js';

const card = (id, start, extra = {}) => ({ id, start, title: `t${id}`, ...extra });
const ids = (cards) => cards.map((c) => c.id);

test('a reload keeps place, seen marks and answers; newer cards go in front, older ones at the end', () => {
  const shown = [card(5, 500, { seen: true, mine: 'real' }), card(4, 400, { seen: false, mine: '' }), card(3, 300, { seen: true, mine: '' })];
  // 5 and 3 were marked seen, so the server no longer lists them; 4 comes back with its animation.
  const fresh = [card(7, 700), card(6, 600), card(4, 400, { gif: 'a.gif' }), card(2, 200), card(1, 100)];

  const past = mergeCards(shown, fresh, 1);
  assert.deepEqual(ids(past.cards), [7, 6, 5, 4, 3, 2, 1]);
  assert.equal(past.index, 3, 'the shown card stays in place');
  assert.equal(past.chip, 2);
  assert.deepEqual(past.cards[2], shown[0], 'seen mark and answer kept');
  assert.equal(past.cards[3].gif, 'a.gif', 'server fields refreshed');
  assert.equal(past.cards[3].seen, false);
  assert.deepEqual([past.cards[0].seen, past.cards[0].mine], [false, '']);

  // On the first card the new first card is shown; no chip.
  const first = mergeCards(shown, fresh, 0);
  assert.deepEqual([first.index, first.chip], [0, 0]);

  // A chip grows with later bursts while the owner stays past the first card; nothing new changes nothing.
  const again = mergeCards(past.cards, [card(8, 800), ...fresh], past.index, past.chip);
  assert.deepEqual([again.index, again.chip, again.cards[0].id], [4, 3, 8]);
  const same = mergeCards(again.cards, fresh, again.index, again.chip);
  assert.deepEqual([ids(same.cards), same.index, same.chip], [ids(again.cards), 4, 3]);

  // The first load: everything, newest first, on the first card.
  const load = mergeCards([], [card(2, 200), card(9, 900)], 0);
  assert.deepEqual([ids(load.cards), load.index, load.chip], [[9, 2], 0, 0]);
});

test('swipes just under and just over the thresholds', () => {
  const width = 390;  // 22 % is 85.8 pixels
  const at = { width, index: 2, last: 6 };
  const cases = [
    ['slow, under the share', -85, 1000, 2],
    ['slow, over the share', -86, 1000, 3],
    ['slow, over the share, newer', 86, 1000, 1],
    ['fast, not far enough', -30, 1, 2],
    ['fast, far enough', -31, 1, 3],
    ['just under the speed', -45, 100, 2],
    ['just over the speed', -46, 100, 3],
  ];
  for (const [name, dx, ms, want] of cases) assert.equal(swipeTarget({ ...at, dx, ms }), want, name);
  assert.equal(swipeTarget({ dx: 200, ms: 10, width, index: 0, last: 6 }), 0, 'nothing before the first card');
  assert.equal(swipeTarget({ dx: -200, ms: 10, width, index: 6, last: 6 }), 6, 'nothing after the closing card');
  assert.equal(SWIPE.rubber, 1 / 3);
});

test('the still picture: the crop, the snapshot, or one made on demand', () => {
  assert.equal(stillURL({ id: 7, snapshot: 'a.jpg', data: { crop: [0.1, 0.1, 0.5, 0.5] } }), '/api/events/7/snapshot-crop.jpg');
  assert.equal(stillURL({ id: 7, snapshot: 'a.jpg', data: { crop: [0.1] } }), '/api/events/7/snapshot.jpg');
  assert.equal(stillURL({ id: 7, snapshot: '', data: {} }), '/api/events/7/snapshot.jpg?make=1');
});
