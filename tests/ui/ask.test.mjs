import { test } from 'node:test';
import assert from 'node:assert/strict';
import { set } from '../../ui/js/store.js';
import {
  isPeopleAsk, matchPeople, sheetPictures, waitingLine, waitingThumb, mergeWaiting, CHIPS_MAX,
} from '../../ui/js/pages/ask.js';

const ask = (kind, extra = {}) => ({ kind, event: 9, question: 'q', quick: [], ...extra });

test('a people question needs its kind and the right to answer it', () => {
  const cases = [
    [{ ask: ask('confirm'), canPeople: true }, true],
    [{ ask: ask('who'), canPeople: true }, true],
    [{ ask: ask('useful'), canPeople: true }, false],
    [{ ask: ask('who'), canPeople: false }, false],
    [{ ask: ask('confirm') }, false],
    [{ canPeople: true }, false],
    [null, false],
  ];
  for (const [sheet, want] of cases) assert.equal(isPeopleAsk(sheet), want, JSON.stringify(sheet));
});

test('the picker\'s chips: names holding the typed text in any case, in order, at most 24', () => {
  const people = [{ id: 1, name: 'Ann' }, { id: 2, name: 'Joanna' }, { id: 3, name: 'Bob' }, { id: 0, name: 'Nobody' },
    { id: 4, name: '' }, null, { id: 5, name: 'ANNE' }];
  assert.deepEqual(matchPeople(people, '').map((p) => p.id), [1, 2, 3, 5]);
  assert.deepEqual(matchPeople(people, ' aNn ').map((p) => p.id), [1, 2, 5]);
  assert.deepEqual(matchPeople(people, 'zed'), []);
  assert.deepEqual(matchPeople(undefined, 'a'), []);
  const many = Array.from({ length: 30 }, (_, i) => ({ id: i + 1, name: 'Person ' + i }));
  assert.equal(matchPeople(many, 'person').length, CHIPS_MAX);
});

test('the sheet\'s pictures: the sighting else the snapshot, the person\'s photo for confirm, with the token', () => {
  set({ token: '' });
  const names = (list) => list.map((p) => [p.caption, p.src]);
  assert.deepEqual(names(sheetPictures({ ask: ask('confirm', { identity: 4, sighting: 7, name: 'Ann' }), canPeople: true, snapshot: true }, 9)), [
    ['This alert', '/api/people-sightings/7/picture.jpg'], ['Ann', '/api/people/4/photo.jpg']]);
  assert.deepEqual(names(sheetPictures({ ask: ask('who', { identity: 4, sighting: 7 }), canPeople: true }, 9)), [
    ['This alert', '/api/people-sightings/7/picture.jpg']]);
  assert.deepEqual(names(sheetPictures({ ask: ask('useful'), snapshot: true }, 9)), [['This alert', '/api/events/9/snapshot.jpg']]);
  assert.deepEqual(sheetPictures({ ask: ask('useful'), snapshot: false }, 9), []);
  // A non-administrator's sheet names no person.
  assert.deepEqual(names(sheetPictures({ ask: ask('confirm', { identity: 4, name: 'Ann' }), canPeople: false, snapshot: true }, 9)), [
    ['This alert', '/api/events/9/snapshot.jpg']]);
  set({ token: 'abc' });
  assert.equal(sheetPictures({ ask: ask('useful'), snapshot: true }, 9)[0].src, '/api/events/9/snapshot.jpg?t=abc');
  assert.equal(waitingThumb({ event: 3, snapshot: true, ask: ask('useful') }), '/api/events/3/snapshot.jpg?t=abc');
  set({ token: '' });
  assert.equal(waitingThumb({ event: 3, snapshot: true, ask: ask('who', { sighting: 8 }) }), '/api/people-sightings/8/picture.jpg');
  assert.equal(waitingThumb({ event: 3, snapshot: false, ask: ask('useful') }), '');
});

test('the waiting card\'s line counts the people questions', () => {
  const q = (kind) => ({ event: 1, ask: ask(kind) });
  assert.equal(waitingLine([q('useful')]), 'Alerts to mark Legit or Not useful. Every answer teaches it.');
  assert.equal(waitingLine([q('who'), q('useful')]),
    '1 about a person first, then alerts to mark Legit or Not useful. Every answer teaches it.');
  assert.equal(waitingLine([q('who'), q('confirm'), q('useful')]),
    '2 about people first, then alerts to mark Legit or Not useful. Every answer teaches it.');
});

test('a reload keeps a leaving row in its place until it goes', () => {
  const row = (event) => ({ event, ask: ask('useful') });
  const shown = [row(1), row(2), row(3)];
  const ids = (l) => l.map((q) => q.event);
  assert.deepEqual(ids(mergeWaiting([row(1), row(3)], shown, new Map([[2, 0]]))), [1, 2, 3]);
  assert.deepEqual(ids(mergeWaiting([row(1), row(3)], shown, new Map())), [1, 3]);
  assert.deepEqual(ids(mergeWaiting([row(4)], shown, new Map([[3, 0]]))), [4, 3]);
  assert.deepEqual(ids(mergeWaiting([row(2), { event: 0 }, null], shown, new Map([[2, 0]]))), [2]);
});
