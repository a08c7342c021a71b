import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lib } from './lib_load.mjs';

const { fromZoned, zonedTime, tzOffset, startOfDay, addDays, dayKey, parseDayKey } = lib;
const iso = (ms) => new Date(ms).toISOString();
const H = 3600000;

test('node has full time-zone data', () => {
  assert.equal(new Intl.DateTimeFormat('en-US', { timeZone: 'Pacific/Apia' }).resolvedOptions().timeZone, 'Pacific/Apia');
});

test('wall-clock times become instants through clock changes', () => {
  const cases = [
    // zone, wall time, instant
    ['UTC', [2026, 6, 1, 12, 0], '2026-06-01T12:00:00.000Z'],
    ['Asia/Kolkata', [2026, 1, 1, 0, 0], '2025-12-31T18:30:00.000Z'],
    // Spring forward (02:00 -> 03:00): 02:30 does not occur and becomes 03:30.
    ['America/New_York', [2026, 3, 8, 2, 30], '2026-03-08T07:30:00.000Z'],
    ['Europe/Berlin', [2026, 3, 29, 2, 30], '2026-03-29T01:30:00.000Z'],
    ['America/New_York', [2026, 3, 8, 1, 59], '2026-03-08T06:59:00.000Z'],
    ['America/New_York', [2026, 3, 8, 3, 0], '2026-03-08T07:00:00.000Z'],
    // Fall back: 01:30 occurs twice, the earlier one wins.
    ['America/New_York', [2026, 11, 1, 1, 30], '2026-11-01T05:30:00.000Z'],
    ['Europe/Berlin', [2026, 10, 25, 2, 30], '2026-10-25T00:30:00.000Z'],
    // Half-hour change, southern hemisphere.
    ['Australia/Lord_Howe', [2026, 10, 4, 2, 15], '2026-10-03T15:45:00.000Z'],
    // Before the offset table's range.
    ['America/New_York', [1990, 7, 4, 12, 0], '1990-07-04T16:00:00.000Z'],
  ];
  for (const [zone, [y, mo, d, h, mi], want] of cases) {
    assert.equal(iso(fromZoned(y, mo, d, h, mi, 0, zone)), want, `${zone} ${y}-${mo}-${d} ${h}:${mi}`);
  }
});

test('every instant across a change reads back to itself, but the repeated hour to its first time', () => {
  for (const [zone, from, repeatStart] of [
    ['America/New_York', Date.UTC(2026, 2, 7, 12), null],
    ['America/New_York', Date.UTC(2026, 9, 31, 12), Date.UTC(2026, 10, 1, 6)],
    ['Europe/Berlin', Date.UTC(2026, 9, 24, 12), Date.UTC(2026, 9, 25, 1)],
  ]) {
    for (let ms = from; ms < from + 36 * H; ms += 15 * 60000) {
      const z = zonedTime(ms, zone);
      const back = fromZoned(z.y, z.m, z.d, z.h, z.mi, z.s, zone);
      const repeated = repeatStart !== null && ms >= repeatStart && ms < repeatStart + H;
      assert.equal(back, repeated ? ms - H : ms, `${zone} ${iso(ms)}`);
    }
  }
});

test('offsets: real zones, and not-a-number for what is not a time', () => {
  const cases = [
    [Date.UTC(2026, 0, 15), 'America/New_York', -5 * H],
    [Date.UTC(2026, 6, 15), 'America/New_York', -4 * H],
    [Date.UTC(2026, 6, 15), 'Asia/Kathmandu', 5.75 * H],
    [Date.UTC(1975, 0, 1), 'Europe/London', 0],
    [NaN, 'UTC', NaN],
    [Infinity, 'UTC', NaN],
    [9e15, 'UTC', NaN],
    ['12', 'UTC', NaN],
  ];
  for (const [ms, zone, want] of cases) assert.equal(tzOffset(ms, zone), want, `${zone} ${ms}`);
  // Past the table's size limit the answers stay right.
  const zone = 'Europe/Paris';
  for (let i = 0; i < 4100; i++) tzOffset(Date.UTC(2026, 0, 1) + i * 60000, zone);
  assert.equal(tzOffset(Date.UTC(2026, 6, 1), zone), 2 * H);
  assert.equal(tzOffset(Date.UTC(2026, 0, 2), zone), H);
});

test('days are 23, 24 or 25 hours and a skipped calendar day is stepped over', () => {
  const cases = [
    // zone, day key, days to add, key reached, hours between the two starts
    ['America/New_York', '2026-03-08', 1, '2026-03-09', 23],
    ['America/New_York', '2026-11-01', 1, '2026-11-02', 25],
    ['America/New_York', '2026-06-01', 1, '2026-06-02', 24],
    ['America/New_York', '2026-03-09', -1, '2026-03-08', -23],
    ['America/New_York', '2026-02-27', 30, '2026-03-29', 30 * 24 - 1],
    // Samoa went from 29 to 31 December 2011.
    ['Pacific/Apia', '2011-12-29', 1, '2011-12-31', 24],
    ['Pacific/Apia', '2011-12-31', -1, '2011-12-29', -24],
    ['Pacific/Apia', '2011-12-28', 2, '2011-12-31', 48],
    // Chile moves its clocks at midnight: the day starts at 01:00.
    ['America/Santiago', '2026-09-05', 1, '2026-09-06', 24],
    ['America/Santiago', '2026-09-06', 1, '2026-09-07', 23],
  ];
  for (const [zone, key, n, want, hours] of cases) {
    const start = parseDayKey(key, zone);
    const next = addDays(start, n, zone);
    assert.equal(dayKey(next, zone), want, `${zone} ${key} ${n}`);
    assert.equal((next - start) / H, hours, `${zone} ${key} ${n}`);
    assert.equal(startOfDay(next + 5 * H, zone), next, `${zone} ${want}`);
  }
  assert.equal(zonedTime(parseDayKey('2026-09-06', 'America/Santiago'), 'America/Santiago').h, 1);
});

test('day keys are read back only for real days in the zone', () => {
  const cases = [
    ['2026-02-28', 'UTC', '2026-02-28T00:00:00.000Z'],
    ['2024-02-29', 'UTC', '2024-02-29T00:00:00.000Z'],
    ['2026-12-15', 'Asia/Tokyo', '2026-12-14T15:00:00.000Z'],
    ['2026-02-30', 'UTC', null],
    ['2025-02-29', 'UTC', null],
    ['2026-13-01', 'UTC', null],
    ['2026-00-10', 'UTC', null],
    ['2026-04-31', 'UTC', null],
    ['2026-01-00', 'UTC', null],
    ['2026-1-01', 'UTC', null],
    ['2026-01-01T00', 'UTC', null],
    ['', 'UTC', null],
    [null, 'UTC', null],
    ['2011-12-30', 'Pacific/Apia', null],
    ['2011-12-30', 'UTC', '2011-12-30T00:00:00.000Z'],
  ];
  for (const [key, zone, want] of cases) {
    const ms = parseDayKey(key, zone);
    if (want === null) assert.ok(Number.isNaN(ms), `${key} ${zone}`);
    else {
      assert.equal(iso(ms), want, `${key} ${zone}`);
      assert.equal(dayKey(ms, zone), key);
    }
  }
  // Late evening in New York is already the next day in UTC.
  assert.equal(dayKey(Date.UTC(2026, 11, 16, 2), 'America/New_York'), '2026-12-15');
  assert.equal(dayKey(NaN, 'UTC'), '');
});

test('time formats follow the place clock', () => {
  const t = Date.UTC(2026, 11, 15, 18, 27, 46);
  const cases = [
    [lib.fmtTime, t, { h24: false, seconds: true }, '6:27:46 pm'],
    [lib.fmtTime, t, { h24: false }, '6:27 pm'],
    [lib.fmtTime, t, { h24: true, seconds: true }, '18:27:46'],
    [lib.fmtTime, t, { h24: true }, '18:27'],
    [lib.fmtTime, Date.UTC(2026, 0, 1, 0, 5), { h24: false }, '12:05 am'],
    [lib.fmtTime, Date.UTC(2026, 0, 1, 12, 5), { h24: false }, '12:05 pm'],
    [lib.fmtTime, Date.UTC(2026, 0, 1, 0, 5), { h24: true }, '00:05'],
    [lib.fmtTime, t, { h24: false, zone: 'America/New_York' }, '1:27 pm'],
    [lib.fmtTime, NaN, {}, 'Invalid Date'],
    [lib.fmtTick, Date.UTC(2026, 0, 1, 18), { h24: false }, '6 pm'],
    [lib.fmtTick, Date.UTC(2026, 0, 1, 18, 30), { h24: false }, '6:30 pm'],
    [lib.fmtTick, Date.UTC(2026, 0, 1, 0), { h24: false }, '12 am'],
    [lib.fmtTick, Date.UTC(2026, 0, 1, 18), { h24: true }, '18:00'],
    [lib.fmtTick, Date.UTC(2026, 0, 1, 18, 30), { h24: true }, '18:30'],
  ];
  for (const [fn, ms, o, want] of cases) assert.equal(fn(ms, { zone: 'UTC', ...o }), want, `${fn.name} ${JSON.stringify(o)}`);
});

test('the place zone and clock come from the state', () => {
  const t = Date.UTC(2026, 11, 15, 18, 27);
  lib.set({ state: { timezone: 'Asia/Tokyo', clock: '24' } });
  assert.equal(lib.fmtTime(t), '03:27');
  lib.set({ state: { timezone: 'Asia/Tokyo', clock: '12' } });
  assert.equal(lib.fmtTime(t), '3:27 am');
  lib.set({ state: { timezone: 'Not/AZone', clock: '24' } });
  assert.equal(lib.placeZone(), new Intl.DateTimeFormat().resolvedOptions().timeZone);
  lib.set({ state: null });
});

test('day names: today, yesterday, else weekday, day and month', () => {
  const zone = 'America/New_York';
  // Noon on 9 March, the day after the 23-hour day.
  const now = Date.UTC(2026, 2, 9, 16);
  const cases = [
    [Date.UTC(2026, 2, 9, 4, 30), 'Today'],
    [Date.UTC(2026, 2, 9, 3, 30), 'Yesterday'],
    [Date.UTC(2026, 2, 8, 5), 'Yesterday'],
    [Date.UTC(2026, 2, 8, 4, 30), 'Sat 7 Mar'],
    [Date.UTC(2025, 11, 25, 15), 'Thu 25 Dec'],
    [NaN, 'Invalid Date'],
  ];
  for (const [ms, want] of cases) assert.equal(lib.fmtDay(ms, { zone, now }), want, iso(now));
});

test('sizes, ages and durations', () => {
  const sizes = [
    [0, '0 B'], [999, '999 B'], [1000, '1.0 KB'], [1500, '1.5 KB'], [9949, '9.9 KB'], [9999, '10 KB'],
    [15_000_000, '15 MB'], [999_999, '1.0 MB'], [2.5e9, '2.5 GB'], [1.2e13, '12 TB'], [3e15, '3000 TB'],
  ];
  for (const [n, want] of sizes) assert.equal(lib.fmtSize(n), want, String(n));

  const now = 1_800_000_000_000;
  const ages = [
    [0, '0s ago'], [59_000, '59s ago'], [60_000, '1m ago'], [29.5 * 60000, '30m ago'],
    [3_600_000, '1h ago'], [23 * H, '23h ago'], [24 * H, '1d ago'], [10 * 24 * H, '10d ago'], [-5000, '0s ago'],
  ];
  for (const [ago, want] of ages) assert.equal(lib.fmtAge(now - ago, now), want, String(ago));

  const durations = [
    [0, '0s'], [45_000, '45s'], [60_000, '1m 0s'], [200_000, '3m 20s'], [3_599_000, '59m 59s'],
    [3_600_000, '1h 0m'], [7_500_000, '2h 5m'],
  ];
  for (const [ms, want] of durations) assert.equal(lib.fmtDuration(ms), want, String(ms));
});
