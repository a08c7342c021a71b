import { test } from 'node:test';
import assert from 'node:assert/strict';

const { timesText, durationText, usualText, coverageText, rangeBounds, forgetDays } =
  await import('../../ui/js/pages/people.js');
const { startOfDay, addDays, parseDayKey } = await import('../../ui/js/time.js');

test('counts and lengths in words', () => {
  assert.deepEqual([0, 1, 2, 3, 12].map(timesText), ['0 times', 'once', 'twice', '3 times', '12 times']);
  const min = 60000;
  const cases = [[0, 'under a minute'], [59999, 'under a minute'], [min, '1 min'], [59 * min, '59 min'],
    [60 * min, '1 h'], [125 * min, '2 h 5 min'], [-5, 'under a minute']];
  for (const [ms, want] of cases) assert.equal(durationText(ms), want, String(ms));
});

test('a card\'s usual text needs 3 sightings and is left out when it starts with "Seen"', () => {
  assert.equal(usualText({ sightings: 2, usual: 'Usually walks past in the morning' }), '');
  assert.equal(usualText({ sightings: 3, usual: 'Usually walks past in the morning' }), 'usually walks past in the morning');
  assert.equal(usualText({ sightings: 9, usual: 'Seen at all hours' }), '');
  assert.equal(usualText({ sightings: 9, usual: 'Weekdays at 8 am' }), 'Weekdays at 8 am');
  assert.equal(usualText({ sightings: 9 }), '');
});

test('the coverage line, hidden when there is nothing to say', () => {
  assert.equal(coverageText({}), '');
  assert.equal(coverageText({ person: { seen: 0, named: 0, alarms: 0, waiting: 0 } }), '');
  assert.equal(coverageText({ person: { seen: 3, named: 1 }, vehicle: { seen: 1, named: 0 } }),
    'Last 24 h: 3 people seen, 1 named · 1 vehicle seen, 0 named');
  assert.equal(coverageText({ person: { alarms: 1 }, animal: { waiting: 2 } }),
    'Last 24 h: nobody seen yet · 1 camera alert with nobody in the full picture · 2 still being checked');
  assert.equal(coverageText({ person: { seen: 1, named: 1, alarms: 2 } }),
    'Last 24 h: 1 person seen, 1 named · 2 camera alerts with nobody in the full picture');
});

test('the time ranges in ms', () => {
  const now = Date.now();
  const today = startOfDay(now);
  assert.deepEqual(rangeBounds('all', {}, now), {});
  assert.deepEqual(rangeBounds('today', {}, now), { from: today });
  assert.deepEqual(rangeBounds('7', {}, now), { from: addDays(today, -6) });
  assert.deepEqual(rangeBounds('30', {}, now), { from: addDays(today, -29) });
  assert.deepEqual(rangeBounds('custom', { from: '2026-03-01', to: '2026-03-02' }, now),
    { from: parseDayKey('2026-03-01'), to: parseDayKey('2026-03-03') });
  assert.deepEqual(rangeBounds('custom', { from: '', to: '2026-03-02' }, now), { from: undefined, to: parseDayKey('2026-03-03') });
  assert.deepEqual(rangeBounds('custom', { from: 'junk', to: '' }, now), { from: undefined, to: undefined });
});

test('the forget days are held between 1 and 3650; empty, junk and 0 give 30', () => {
  const cases = [['45', 45], ['1', 1], ['3650', 3650], ['5000', 3650], ['-3', 1], ['0', 30], ['', 30], ['  ', 30], ['abc', 30], ['7.4', 7]];
  for (const [typed, want] of cases) assert.equal(forgetDays(typed), want, JSON.stringify(typed));
});
