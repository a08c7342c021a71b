// Time in the place's zone: the zone and clock come from the server's state (its "timezone" and
// "clock"), else the device's own zone. Days, wall-clock fields and the formats of times and days.
import { store } from './store.js';

const MIN = 60000;
const HOUR = 3600000;
const CACHE_FROM = 978307200000; // 2001-01-01: no transition since falls off a whole minute
const CACHE_MAX = 4000;

const zoneKnownCache = new Map();
function zoneKnown(zone) {
  let ok = zoneKnownCache.get(zone);
  if (ok === undefined) {
    try { new Intl.DateTimeFormat('en-US', { timeZone: zone }); ok = true; } catch { ok = false; }
    zoneKnownCache.set(zone, ok);
  }
  return ok;
}

let deviceZone = null;
export function placeZone() {
  const z = store.state && store.state.timezone;
  if (z && zoneKnown(z)) return z;
  if (!deviceZone) deviceZone = new Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  return deviceZone;
}

export function uses24h() {
  return !!store.state && store.state.clock === '24';
}

const partFmts = new Map();
function partFmt(zone) {
  let f = partFmts.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone, hourCycle: 'h23', era: 'short',
      year: 'numeric', month: 'numeric', day: 'numeric',
      hour: 'numeric', minute: 'numeric', second: 'numeric',
    });
    partFmts.set(zone, f);
  }
  return f;
}

function utc(y, mo, d, h = 0, mi = 0, s = 0) {
  // setUTCFullYear keeps years 0-99 literal, unlike Date.UTC.
  const t = new Date(0);
  t.setUTCFullYear(y, mo - 1, d);
  t.setUTCHours(h, mi, s, 0);
  return t.getTime();
}

function computeOffset(ms, zone) {
  const p = {};
  for (const { type, value } of partFmt(zone).formatToParts(ms)) p[type] = value;
  let y = +p.year;
  if (p.era && p.era.startsWith('B')) y = 1 - y;
  return utc(y, +p.month, +p.day, +p.hour, +p.minute, +p.second) - Math.floor(ms / 1000) * 1000;
}

const offsetTables = new Map();

// Offset of the zone from UTC at an instant, in ms; NaN for a non-time.
export function tzOffset(ms, zone = placeZone()) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || Math.abs(ms) > 8.64e15) return NaN;
  if (ms < CACHE_FROM) return computeOffset(ms, zone);
  const minute = Math.floor(ms / MIN);
  let table = offsetTables.get(zone);
  if (!table) offsetTables.set(zone, (table = new Map()));
  let off = table.get(minute);
  if (off === undefined) {
    if (table.size > CACHE_MAX) table.clear();
    off = computeOffset(minute * MIN, zone);
    table.set(minute, off);
  }
  return off;
}

// The wall-clock fields of an instant in the zone; null for a non-time.
export function zonedTime(ms, zone = placeZone()) {
  const off = tzOffset(ms, zone);
  if (Number.isNaN(off)) return null;
  const t = new Date(ms + off);
  return {
    y: t.getUTCFullYear(), m: t.getUTCMonth() + 1, d: t.getUTCDate(),
    h: t.getUTCHours(), mi: t.getUTCMinutes(), s: t.getUTCSeconds(), wd: t.getUTCDay(),
  };
}

// The instant of a wall-clock time in the zone. A time that occurs twice gives
// the earlier instant; one that does not occur moves forward by the jump.
export function fromZoned(y, mo, d, h = 0, mi = 0, s = 0, zone = placeZone()) {
  const wall = utc(y, mo, d, h, mi, s);
  if (!Number.isFinite(wall)) return NaN;
  const before = tzOffset(wall - 16 * HOUR, zone);
  const after = tzOffset(wall + 16 * HOUR, zone);
  if (Number.isNaN(before) || Number.isNaN(after)) return NaN;
  if (before === after) return wall - before;
  const a = wall - before;
  const b = wall - after;
  const aFits = tzOffset(a, zone) === before;
  const bFits = tzOffset(b, zone) === after;
  if (aFits && bFits) return Math.min(a, b);
  if (aFits) return a;
  if (bFits) return b;
  return a; // in the gap: the old offset lands past the jump by its size
}

export function startOfDay(ms, zone = placeZone()) {
  const z = zonedTime(ms, zone);
  return z ? fromZoned(z.y, z.m, z.d, 0, 0, 0, zone) : NaN;
}

function keyOf(y, m, d) {
  const yy = y < 0 ? '-' + String(-y).padStart(4, '0') : String(y).padStart(4, '0');
  return yy + '-' + String(m).padStart(2, '0') + '-' + String(d).padStart(2, '0');
}

// Midnight of the day n calendar days after the day of ms. Days are 23, 24 or
// 25 hours long; a day the zone skipped is stepped over.
export function addDays(ms, n, zone = placeZone()) {
  const z = zonedTime(ms, zone);
  if (!z) return NaN;
  const step = n < 0 ? -1 : 1;
  for (let k = n, tries = 0; tries < 4; k += step, tries++) {
    const t = new Date(utc(z.y, z.m, z.d + k));
    const key = keyOf(t.getUTCFullYear(), t.getUTCMonth() + 1, t.getUTCDate());
    const start = fromZoned(t.getUTCFullYear(), t.getUTCMonth() + 1, t.getUTCDate(), 0, 0, 0, zone);
    if (dayKey(start, zone) === key) return start;
  }
  return NaN;
}

// "YYYY-MM-DD" of the instant in the zone; "" for a non-time.
export function dayKey(ms, zone = placeZone()) {
  const z = zonedTime(ms, zone);
  return z ? keyOf(z.y, z.m, z.d) : '';
}

// The start of the day a key names, or NaN when that is not a real day in the
// zone (a 30th of February, month 13, a day the zone skipped).
export function parseDayKey(key, zone = placeZone()) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof key === 'string' ? key : '');
  if (!m) return NaN;
  const [y, mo, d] = [+m[1], +m[2], +m[3]];
  if (mo < 1 || mo > 12 || d < 1) return NaN;
  const t = new Date(utc(y, mo, d));
  if (t.getUTCMonth() + 1 !== mo) return NaN;
  const start = fromZoned(y, mo, d, 0, 0, 0, zone);
  return dayKey(start, zone) === key ? start : NaN;
}

// Formats. Options: zone and h24 (default: the place's zone and clock).

const INVALID = 'Invalid Date';
const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const pad2 = (n) => String(n).padStart(2, '0');

function timeOpts(o) {
  return { zone: (o && o.zone) || placeZone(), h24: o && o.h24 !== undefined ? o.h24 : uses24h() };
}

function clock(z, h24, seconds, tick) {
  const sec = seconds ? ':' + pad2(z.s) : '';
  if (h24) return pad2(z.h) + ':' + pad2(z.mi) + sec;
  const h = z.h % 12 || 12;
  const mins = tick && z.mi === 0 && !seconds ? '' : ':' + pad2(z.mi);
  return h + mins + sec + (z.h < 12 ? ' am' : ' pm');
}

// "6:27 pm", "6:27:46 pm", "18:27", "18:27:46".
export function fmtTime(ms, o = {}) {
  const { zone, h24 } = timeOpts(o);
  const z = zonedTime(ms, zone);
  return z ? clock(z, h24, !!o.seconds, false) : INVALID;
}

// Timeline ticks: "6 pm", "6:30 pm", "18:00", "18:30".
export function fmtTick(ms, o = {}) {
  const { zone, h24 } = timeOpts(o);
  const z = zonedTime(ms, zone);
  return z ? clock(z, h24, false, true) : INVALID;
}

// "Today", "Yesterday", else "Mon 14 Dec".
export function fmtDay(ms, o = {}) {
  const { zone } = timeOpts(o);
  const z = zonedTime(ms, zone);
  if (!z) return INVALID;
  const now = o.now !== undefined ? o.now : Date.now();
  const key = keyOf(z.y, z.m, z.d);
  const today = startOfDay(now, zone);
  if (key === dayKey(today, zone)) return 'Today';
  if (key === dayKey(addDays(today, -1, zone), zone)) return 'Yesterday';
  return WEEKDAYS[z.wd] + ' ' + z.d + ' ' + MONTHS[z.m - 1];
}

export function fmtDateTime(ms, o = {}) {
  const day = fmtDay(ms, o);
  return day === INVALID ? INVALID : day + ' ' + fmtTime(ms, o);
}
