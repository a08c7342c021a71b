// The library every page shares: requests, the client store, live messages,
// routes, the companion-app bridge, times in the place's zone, the shared
// vocabulary and controls, screen wake, full screen and web push.
import { html, render, useState, useEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import { Icon } from './icons.js';

export { html };

const hasDOM = typeof document !== 'undefined';

// ---------------------------------------------------------------------------
// Store

// user: undefined while unknown, null when signed out, else the state's user.
export const store = {
  user: undefined,
  state: null,
  token: '',
  route: '/',
  offline: false,
  needsSetup: false,
  accountSignIn: false,
  accountsRequired: false,
};

const listeners = new Set();

export function subscribe(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function set(patch) {
  Object.assign(store, patch);
  for (const fn of [...listeners]) {
    try { fn(store); } catch (e) { console.error('store listener', e); }
  }
}

// Subscribes during the first render, not in an effect, so a change made
// between the first render and its effects still redraws the component.
export function useStore() {
  const [, redraw] = useState(0);
  const off = useRef(null);
  if (!off.current) off.current = subscribe(() => redraw((n) => n + 1));
  useEffect(() => () => off.current(), []);
  return store;
}

// ---------------------------------------------------------------------------
// Requests

export const NETWORK_ERROR = 'Can’t reach the server. Check this device’s connection, then try again.';

// options: method, body, headers, signal, keepUser (a 401 leaves the store's
// user alone: the sign-in calls).
export async function api(path, options = {}) {
  const headers = { ...(options.headers || {}), 'X-WV': '1' };
  const init = { method: options.method || 'GET', headers, credentials: 'same-origin' };
  if (options.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }
  if (store.token) headers.Authorization = 'Bearer ' + store.token;
  if (options.signal) init.signal = options.signal;
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;
    const err = new Error(NETWORK_ERROR);
    err.network = true;
    err.cause = e;
    throw err;
  }
  const type = (res.headers && res.headers.get('content-type')) || '';
  let data = null;
  if (type.includes('json')) {
    try { data = await res.json(); } catch { data = null; }
  }
  if (res.status < 200 || res.status > 299) {
    if (res.status === 401 && !options.keepUser) set({ user: null });
    const msg = (data && typeof data.error === 'string' && data.error) || res.statusText || 'Request failed';
    const err = new Error(msg);
    err.status = res.status;
    err.data = data;
    throw err;
  }
  return data;
}

export const get = (path, options) => api(path, { ...options, method: 'GET' });
export const post = (path, body = {}, options) => api(path, { ...options, method: 'POST', body });
export const put = (path, body, options) => api(path, { ...options, method: 'PUT', body });
export const patch = (path, body, options) => api(path, { ...options, method: 'PATCH', body });
export const del = (path, options) => api(path, { ...options, method: 'DELETE' });

// For addresses the browser fetches by itself (event stream, pictures, video),
// which cannot carry a header.
export function withToken(url) {
  if (!store.token) return url;
  return url + (url.includes('?') ? '&' : '?') + 't=' + encodeURIComponent(store.token);
}

// Runs work (a function or a promise); a failure shows as an error toast and
// is passed on.
export async function attempt(work) {
  try {
    return await (typeof work === 'function' ? work() : work);
  } catch (e) {
    toast((e && e.message) || String(e), 'error');
    throw e;
  }
}

// ---------------------------------------------------------------------------
// Saving edits: a page sends what it changed, never its whole copy of a document as it was when the
// page loaded it, so a save cannot put back what another tab, another device or the server itself
// changed meanwhile. Objects are compared key by key; lists and plain values count as wholes.

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const sameJSON = (a, b) => a === b || JSON.stringify(a) === JSON.stringify(b);

// Only the values of `edited` that differ from `base`, nested as in the document: the body for a save
// that the server lays over its stored copy.
export function changesOf(base, edited) {
  const out = {};
  if (!isRecord(edited)) return out;
  const from = isRecord(base) ? base : {};
  for (const k of Object.keys(edited)) {
    if (sameJSON(from[k], edited[k])) continue;
    out[k] = isRecord(from[k]) && isRecord(edited[k]) ? changesOf(from[k], edited[k]) : edited[k];
  }
  return out;
}

// `latest` with the edits made from `base` to `edited`: every value that differs between the two is
// taken from edited (a key edited away is dropped), everything else stays as latest has it.
export function withChanges(latest, base, edited) {
  if (!isRecord(latest) || !isRecord(base) || !isRecord(edited)) return sameJSON(base, edited) ? latest : edited;
  const out = { ...latest };
  for (const k of new Set([...Object.keys(base), ...Object.keys(edited)])) {
    if (sameJSON(base[k], edited[k])) continue;
    if (!(k in edited)) delete out[k];
    else out[k] = withChanges(latest[k], base[k], edited[k]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// State snapshot

let lastStateText = null;
let lastState = null;

// Wall screens poll this every 30 seconds: an unchanged answer redraws nothing.
// Gives whether the store changed.
export async function loadState() {
  const st = await get('/api/state');
  const text = JSON.stringify(st);
  if (text === lastStateText && store.state === lastState && store.user) return false;
  lastStateText = text;
  lastState = st;
  set({ state: st, user: (st && st.user) || null });
  return true;
}

// ---------------------------------------------------------------------------
// Live messages

export const LIVE_TYPES = [
  'event', 'event_media', 'device', 'mode', 'notification', 'screen', 'camera', 'automation',
  'layout', 'problem', 'collection', 'visit', 'peopletrain', 'trainlog', 'training', 'aiplan',
  'ask', 'aistatus',
];

const liveFns = new Set();
let stream = null;

export function onLive(fn) {
  liveFns.add(fn);
  return () => liveFns.delete(fn);
}

// A broken stream is reopened by the browser itself.
export function connectLive() {
  if (stream) stream.close();
  const es = new EventSource(withToken('/api/stream'));
  stream = es;
  for (const type of LIVE_TYPES) {
    es.addEventListener(type, (m) => {
      let data = null;
      try { data = JSON.parse(m.data); } catch { data = null; }
      applyLive(type, data);
      for (const fn of [...liveFns]) {
        try { fn(type, data); } catch (e) { console.error('live listener', type, e); }
      }
    });
  }
  return es;
}

// The state is replaced, never changed in place, so loadState can tell that
// the store no longer holds the answer it last saw.
function applyLive(type, data) {
  const st = store.state;
  if (!st || !data || typeof data !== 'object') return;
  switch (type) {
    case 'mode':
      set({ state: { ...st, mode: data.mode } });
      break;
    case 'device':
      if (Array.isArray(st.devices)) {
        set({ state: { ...st, devices: st.devices.map((d) => (d && d.id === data.id ? data : d)) } });
      }
      break;
    case 'event': {
      const ev = data.event;
      if (!ev || typeof ev !== 'object') break;
      const active = (st.active || []).filter((a) => a && a.id !== ev.id);
      if (data.phase !== 'end' && data.phase !== 'processed' && ev.kind !== 'visit') active.unshift(ev);
      const unseen = (st.unseen || 0) + (data.phase === 'start' ? 1 : 0);
      set({ state: { ...st, active, unseen } });
      break;
    }
    case 'notification': {
      const body = typeof data.body === 'string' && data.body ? ' — ' + data.body.split('\n')[0] : '';
      toast((data.title || '') + body, 'alert', { href: data.url });
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Routes

export function parseRoute(route) {
  const r = route || '/';
  const q = r.indexOf('?');
  const path = q < 0 ? r : r.slice(0, q);
  const parts = path.split('/').filter(Boolean).map((p) => {
    try { return decodeURIComponent(p); } catch { return p; }
  });
  const query = {};
  if (q >= 0) for (const [k, v] of new URLSearchParams(r.slice(q + 1))) query[k] = v;
  return { parts, query };
}

export function currentRoute() {
  if (typeof location === 'undefined') return '/';
  return location.hash.replace(/^#/, '') || '/';
}

export function navigate(route) {
  const hash = route.startsWith('#') ? route : '#' + route;
  if (location.hash !== hash) location.hash = hash;
}

if (typeof window !== 'undefined' && window.addEventListener) {
  store.route = currentRoute();
  window.addEventListener('hashchange', () => set({ route: currentRoute() }));
}

// ---------------------------------------------------------------------------
// Companion-app bridge: window.WardvaleApp when present; nothing in a browser.

function bridge() {
  return (typeof window !== 'undefined' && window.WardvaleApp) || null;
}

export const native = {
  get present() { return !!bridge(); },
  get platform() {
    const b = bridge();
    if (!b) return '';
    try {
      const p = typeof b.platform === 'function' ? b.platform() : b.platform;
      return p == null ? '' : String(p);
    } catch (e) {
      console.warn('app bridge platform', e);
      return '';
    }
  },
  has(name) {
    const b = bridge();
    return !!b && typeof b[name] === 'function';
  },
  call(name, ...args) {
    const b = bridge();
    if (!b || typeof b[name] !== 'function') return undefined;
    try {
      const r = b[name](...args);
      if (r && typeof r.then === 'function') {
        return r.then(undefined, (e) => { console.warn('app bridge', name, e); return undefined; });
      }
      return r;
    } catch (e) {
      console.warn('app bridge', name, e);
      return undefined;
    }
  },
};

// ---------------------------------------------------------------------------
// Time in the place's zone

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

// ---------------------------------------------------------------------------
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

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// Steps of 1000, one decimal below 10 except for bytes: "999 B", "1.5 KB", "15 MB".
export function fmtSize(bytes) {
  let v = Number(bytes);
  if (!Number.isFinite(v)) return '';
  let u = 0;
  const neg = v < 0;
  v = Math.abs(v);
  while (u < SIZE_UNITS.length - 1 && v >= 1000) { v /= 1000; u++; }
  let text = u > 0 && v < 10 ? v.toFixed(1) : String(Math.round(v));
  if (text === '10.0') text = '10';
  if (text === '1000' && u < SIZE_UNITS.length - 1) { text = '1.0'; u++; }
  return (neg ? '-' : '') + text + ' ' + SIZE_UNITS[u];
}

// "12s ago", "5m ago", "3h ago", "2d ago".
export function fmtAge(ms, now = Date.now()) {
  const s = Math.max(0, (now - ms) / 1000);
  if (!Number.isFinite(s)) return '';
  if (s < 60) return Math.round(s) + 's ago';
  if (s < 3600) return Math.round(s / 60) + 'm ago';
  if (s < 86400) return Math.round(s / 3600) + 'h ago';
  return Math.round(s / 86400) + 'd ago';
}

// A length of time in ms: "45s", "3m 20s", "2h 5m".
export function fmtDuration(ms) {
  const t = Math.max(0, Math.round(Number(ms) / 1000));
  if (!Number.isFinite(t)) return '';
  if (t < 60) return t + 's';
  if (t < 3600) return Math.floor(t / 60) + 'm ' + (t % 60) + 's';
  return Math.floor(t / 3600) + 'h ' + Math.floor((t % 3600) / 60) + 'm';
}

// ---------------------------------------------------------------------------
// Vocabulary

export const LABELS = {
  person: { name: 'Person', icon: 'person' },
  vehicle: { name: 'Vehicle', icon: 'vehicle' },
  animal: { name: 'Animal', icon: 'animal' },
  motion: { name: 'Motion', icon: 'motion' },
  doorbell: { name: 'Doorbell', icon: 'bell' },
  package: { name: 'Package', icon: 'package' },
  face: { name: 'Face', icon: 'face' },
  manual: { name: 'Manual', icon: 'hand' },
};

const capital = (s) => s.charAt(0).toUpperCase() + s.slice(1);

export function labelName(label) {
  if (!label) return 'Event';
  return (LABELS[label] && LABELS[label].name) || capital(String(label));
}

export function labelIcon(label) {
  return (label && LABELS[label] && LABELS[label].icon) || 'motion';
}

// How each house mode is shown, as [name, icon]; any other mode shows by its name.
const MODE_LOOK = {
  home: ['Home', 'home'], away: ['Away', 'lock'], night: ['Night', 'moon'], vacation: ['Vacation', 'plane'],
  disarmed: ['Off', 'shield-off'],
};

export function modeName(mode) {
  const look = MODE_LOOK[mode];
  return look ? look[0] : mode ? capital(String(mode)) : '';
}

export function modeIcon(mode) {
  const look = MODE_LOOK[mode];
  return look ? look[1] : 'shield';
}

// The modes a user can choose: the server's own list (the state's "modes"), in its order.
export function modeChoices(state = store.state) {
  return ((state && state.modes) || []).map((id) => ({ id, name: modeName(id), icon: modeIcon(id) }));
}

// The same as [value, label] pairs, for pickers and chips.
export const modeOptions = (state) => modeChoices(state).map((m) => [m.id, m.name]);

// Switches the house mode, shows it at once and says so; a failure was already shown by `attempt`.
export async function chooseMode(mode) {
  try {
    await attempt(() => post('/api/mode', { mode }));
  } catch {
    return;
  }
  if (store.state) set({ state: { ...store.state, mode } });
  toast(mode === 'disarmed' ? 'Security is off' : modeName(mode) + ' mode is on', 'ok');
}

// ---------------------------------------------------------------------------
// Layers: dialogs, menus and sheets. Only the top-most reacts to Escape.

const layers = [];
let escInstalled = false;

function pushLayer(close) {
  const layer = { close };
  layers.push(layer);
  if (hasDOM && !escInstalled) {
    escInstalled = true;
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape' || !layers.length) return;
      e.preventDefault();
      e.stopPropagation();
      const top = layers[layers.length - 1];
      if (top.close) top.close();
    }, true);
  }
  return () => {
    const i = layers.indexOf(layer);
    if (i >= 0) layers.splice(i, 1);
  };
}

// Whether any dialog, menu or sheet is open (pages leave Escape alone then).
export const layerOpen = () => layers.length > 0;

let scrollLocks = 0;
let savedOverflow = '';

// Nested page scroll lock; returns the unlock.
export function lockScroll() {
  if (hasDOM && scrollLocks++ === 0) {
    savedOverflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
  }
  let done = false;
  return () => {
    if (done || !hasDOM) return;
    done = true;
    if (--scrollLocks === 0) document.body.style.overflow = savedOverflow;
  };
}

const FOCUSABLE = 'a[href],button:not([disabled]),input:not([disabled]),select:not([disabled]),textarea:not([disabled]),[tabindex]:not([tabindex="-1"])';

function focusables(root) {
  return root ? [...root.querySelectorAll(FOCUSABLE)].filter((el) => !el.hidden) : [];
}

// Takes the focus on open (initialFocus: a selector inside), keeps Tab inside,
// gives the focus back on close, closes on Escape or a click outside.
export function Dialog({ title, onClose, children, wide, initialFocus, class: cls = '' }) {
  const box = useRef(null);
  useEffect(() => {
    const back = document.activeElement;
    const pop = pushLayer(() => onClose && onClose());
    const unlock = lockScroll();
    const first = (initialFocus && box.current.querySelector(initialFocus)) || focusables(box.current)[0] || box.current;
    first.focus({ preventScroll: true });
    return () => {
      pop();
      unlock();
      if (back && back.focus && document.contains(back)) back.focus({ preventScroll: true });
    };
  }, []);
  const onKey = (e) => {
    if (e.key !== 'Tab') return;
    const list = focusables(box.current);
    if (!list.length) { e.preventDefault(); return; }
    const i = list.indexOf(document.activeElement);
    if (e.shiftKey && (i <= 0)) { e.preventDefault(); list[list.length - 1].focus(); }
    else if (!e.shiftKey && i === list.length - 1) { e.preventDefault(); list[0].focus(); }
  };
  const outside = (e) => { if (e.target === e.currentTarget && onClose) onClose(); };
  return html`<div class="backdrop" onMouseDown=${outside}>
    <div class=${'dialog ' + (wide ? 'wide ' : '') + cls} role="dialog" aria-modal="true"
      aria-label=${title || undefined} tabindex="-1" ref=${box} onKeyDown=${onKey}>
      ${title && html`<h2 class="dialog-title">${title}</h2>`}
      ${children}
    </div>
  </div>`;
}

// Yes/no; a dangerous one puts the focus on Cancel.
export function ConfirmDialog({ title, text, yes = 'OK', no = 'Cancel', danger, onAnswer }) {
  return html`<${Dialog} title=${title} onClose=${() => onAnswer(false)}
      initialFocus=${danger ? '.dialog-no' : '.dialog-yes'}>
    ${text && html`<p class="dialog-text">${text}</p>`}
    <div class="dialog-actions">
      <button type="button" class="btn dialog-no" onClick=${() => onAnswer(false)}>${no}</button>
      <button type="button" class=${'btn dialog-yes ' + (danger ? 'danger' : 'primary')}
        onClick=${() => onAnswer(true)}>${yes}</button>
    </div>
  <//>`;
}

export function PromptDialog({ title, label, value = '', placeholder, ok = 'OK', no = 'Cancel', onAnswer }) {
  const [text, setText] = useState(value);
  const submit = (e) => { e.preventDefault(); onAnswer(text); };
  return html`<${Dialog} title=${title} onClose=${() => onAnswer(null)} initialFocus="input">
    <form onSubmit=${submit}>
      <label class="field"><span class="field-label">${label}</span>
        <input value=${text} placeholder=${placeholder} onInput=${(e) => setText(e.currentTarget.value)} />
      </label>
      <div class="dialog-actions">
        <button type="button" class="btn" onClick=${() => onAnswer(null)}>${no}</button>
        <button type="submit" class="btn primary">${ok}</button>
      </div>
    </form>
  <//>`;
}

// Renders a dialog into its own host until it answers. The host sits outside every page, so a change
// of route (Back, a link, a page that moves on by itself) answers it with `dismissed`: a dialog left
// over the next page would take every click meant for that page.
function awaitDialog(Comp, props, dismissed) {
  return new Promise((resolve) => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    let open = true;
    const onAnswer = (v) => {
      if (!open) return;
      open = false;
      window.removeEventListener('hashchange', onRoute);
      render(null, host);
      host.remove();
      resolve(v);
    };
    const onRoute = () => onAnswer(dismissed);
    window.addEventListener('hashchange', onRoute);
    render(html`<${Comp} ...${props} onAnswer=${onAnswer} />`, host);
  });
}

// Awaitable forms: true/false, and the text or null.
export const confirm = (opts) => awaitDialog(ConfirmDialog, opts, false);
export const prompt = (opts) => awaitDialog(PromptDialog, opts, null);

// Runs onConfirm on the second tap within a few seconds.
export function ConfirmButton({ onConfirm, children, class: cls = '', disabled, armedText = 'Tap again to confirm' }) {
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (!armed) return undefined;
    const t = setTimeout(() => setArmed(false), 3000);
    return () => clearTimeout(t);
  }, [armed]);
  const click = () => {
    if (armed) { setArmed(false); onConfirm && onConfirm(); } else setArmed(true);
  };
  return html`<button type="button" class=${'btn ' + cls + (armed ? ' armed' : '')} disabled=${disabled}
    onClick=${click}>${armed ? armedText : children}</button>`;
}

const phoneWidth = () => hasDOM && window.matchMedia && window.matchMedia('(max-width: 599px)').matches;

// A drop-down on wide screens and a bottom sheet on phones. items: {label,
// icon, onSelect, href, danger, checked} or null for a separator.
export function Menu({ button, label, items, align = 'end', class: cls = '' }) {
  const [open, setOpen] = useState(false);
  const root = useRef(null);
  const list = useRef(null);
  const close = useCallback(() => setOpen(false), []);
  useEffect(() => {
    if (!open) return undefined;
    const pop = pushLayer(close);
    const sheet = phoneWidth();
    const unlock = sheet ? lockScroll() : () => {};
    const away = (e) => { if (root.current && !root.current.contains(e.target)) close(); };
    document.addEventListener('mousedown', away, true);
    // Menus in the bars outlive the page: a change of route closes them.
    window.addEventListener('hashchange', close);
    const first = focusables(list.current)[0];
    if (first) first.focus({ preventScroll: true });
    return () => {
      pop();
      unlock();
      document.removeEventListener('mousedown', away, true);
      window.removeEventListener('hashchange', close);
      const at = document.activeElement;
      if (!at || at === document.body || (list.current && list.current.contains(at))) {
        const btn = root.current && root.current.querySelector('.menu-button');
        if (btn) btn.focus({ preventScroll: true });
      }
    };
  }, [open]);
  const onKey = (e) => {
    const all = focusables(list.current);
    if (!all.length) return;
    const i = all.indexOf(document.activeElement);
    let next = -1;
    if (e.key === 'ArrowDown') next = (i + 1) % all.length;
    else if (e.key === 'ArrowUp') next = (i - 1 + all.length) % all.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = all.length - 1;
    else if (e.key === 'Tab') { close(); return; }
    if (next >= 0) { e.preventDefault(); all[next].focus(); }
  };
  const choose = (it) => { close(); if (it.onSelect) it.onSelect(); };
  const sheet = open && phoneWidth();
  return html`<div class=${'menu-wrap ' + cls} ref=${root}>
    <button type="button" class="menu-button" aria-haspopup="menu" aria-expanded=${open}
      aria-label=${label} onClick=${() => setOpen(!open)}>${button}</button>
    ${open && html`${sheet && html`<div class="sheet-backdrop" onClick=${close}></div>`}
      <div class=${sheet ? 'sheet' : 'menu menu-' + align} role="menu" ref=${list} onKeyDown=${onKey}>
        ${items.filter((it) => it !== false && it !== undefined).map((it, i) => it === null
          ? html`<div class="menu-sep" role="separator" key=${'s' + i}></div>`
          : it.href
            ? html`<a role="menuitem" class=${'menu-item' + (it.danger ? ' danger' : '')} href=${it.href}
                key=${i} onClick=${close}>${it.icon && html`<${Icon} name=${it.icon} />`}<span>${it.label}</span></a>`
            : html`<button type="button" role=${it.checked !== undefined ? 'menuitemradio' : 'menuitem'}
                aria-checked=${it.checked} key=${i} class=${'menu-item' + (it.danger ? ' danger' : '')}
                onClick=${() => choose(it)}>${it.icon && html`<${Icon} name=${it.icon} />`}<span>${it.label}</span></button>`)}
      </div>`}
  </div>`;
}

let fieldSeq = 0;
const useId = () => { const r = useRef(null); if (!r.current) r.current = 'f' + ++fieldSeq; return r.current; };

// A labelled field; children is the control, or a function of the control's id.
export function Field({ label, hint, needed, error, children, class: cls = '' }) {
  const id = useId();
  return html`<div class=${'field ' + cls + (error ? ' has-error' : '')}>
    ${label && html`<label class="field-label" for=${id}>${label}${needed && html` <span class="needed">(needed)</span>`}</label>`}
    ${typeof children === 'function' ? children(id) : children}
    ${hint && html`<div class="field-hint">${hint}</div>`}
    ${error && html`<div class="field-error" role="alert">${error}</div>`}
  </div>`;
}

export function Switch({ checked, onChange, label, disabled, id }) {
  return html`<label class="switch">
    <input type="checkbox" role="switch" id=${id} checked=${!!checked} disabled=${disabled}
      onChange=${(e) => onChange && onChange(e.currentTarget.checked)} />
    <span class="switch-track" aria-hidden="true"></span>
    ${label && html`<span class="switch-label">${label}</span>`}
  </label>`;
}

// options: [value, text] pairs or {value, label}.
export function Select({ value, options, onChange, id, disabled }) {
  return html`<select id=${id} value=${value} disabled=${disabled}
      onChange=${(e) => onChange && onChange(e.currentTarget.value)}>
    ${options.map((o) => {
      const [v, t] = Array.isArray(o) ? o : [o.value, o.label];
      return html`<option value=${v} key=${v}>${t}</option>`;
    })}
  </select>`;
}

// An empty box counts as 0.
export function NumberInput({ value, onChange, min, max, step, id, disabled }) {
  return html`<input type="number" inputmode="decimal" id=${id} value=${value} min=${min} max=${max}
    step=${step} disabled=${disabled}
    onInput=${(e) => { const v = e.currentTarget.value; onChange && onChange(v === '' ? 0 : Number(v)); }} />`;
}

export function Password({ value, onInput, id, autocomplete = 'current-password', placeholder }) {
  const [shown, setShown] = useState(false);
  return html`<div class="password">
    <input id=${id} type=${shown ? 'text' : 'password'} value=${value} autocomplete=${autocomplete}
      placeholder=${placeholder} onInput=${(e) => onInput && onInput(e.currentTarget.value)} />
    <button type="button" class="password-toggle" aria-pressed=${shown} onClick=${() => setShown(!shown)}>
      ${shown ? 'Hide' : 'Show'}</button>
  </div>`;
}

// Multiple choice; value is the list of chosen values.
export function Chips({ value = [], options, onChange }) {
  const toggle = (v) => onChange && onChange(value.includes(v) ? value.filter((x) => x !== v) : [...value, v]);
  return html`<div class="chips" role="group">
    ${options.map((o) => {
      const [v, t] = Array.isArray(o) ? o : [o.value, o.label];
      return html`<button type="button" key=${v} class=${'chip' + (value.includes(v) ? ' on' : '')}
        aria-pressed=${value.includes(v)} onClick=${() => toggle(v)}>${t}</button>`;
    })}
  </div>`;
}

// Single choice.
export function Segmented({ value, options, onChange, label }) {
  return html`<div class="segmented" role="radiogroup" aria-label=${label}>
    ${options.map((o) => {
      const [v, t] = Array.isArray(o) ? o : [o.value, o.label];
      return html`<button type="button" role="radio" key=${v} aria-checked=${v === value}
        class=${'segment' + (v === value ? ' on' : '')} onClick=${() => onChange && onChange(v)}>${t}</button>`;
    })}
  </div>`;
}

export function UnsavedBar({ onSave, onDiscard, busy, text = 'Unsaved changes' }) {
  return html`<div class="unsaved-bar" role="region" aria-label="Unsaved changes">
    <span>${text}</span>
    <button type="button" class="btn" disabled=${busy} onClick=${onDiscard}>Discard</button>
    <button type="button" class="btn primary" disabled=${busy} onClick=${onSave}>${busy ? 'Saving…' : 'Save'}</button>
  </div>`;
}

export function EmptyState({ icon, title, children }) {
  return html`<div class="state-empty">
    ${icon && html`<${Icon} name=${icon} size=${32} />`}
    ${title && html`<h3>${title}</h3>`}
    ${children}
  </div>`;
}

export function ErrorState({ error, onRetry }) {
  return html`<div class="state-error" role="alert">
    <p>${(error && error.message) || error || 'Something went wrong.'}</p>
    ${onRetry && html`<button type="button" class="btn" onClick=${onRetry}>Try again</button>`}
  </div>`;
}

export function OfflineState({ onRetry }) {
  return html`<div class="state-offline" role="alert">
    <p>${NETWORK_ERROR}</p>
    ${onRetry && html`<button type="button" class="btn" onClick=${onRetry}>Try again</button>`}
  </div>`;
}

// Stops turning after about 12 seconds: nothing spins forever.
export function Spinner({ label = 'Loading' }) {
  const [stopped, setStopped] = useState(false);
  useEffect(() => { const t = setTimeout(() => setStopped(true), 12000); return () => clearTimeout(t); }, []);
  return html`<span class=${'spinner' + (stopped ? ' stopped' : '')} role="status" aria-label=${label}></span>`;
}

// Grey placeholder blocks while data loads.
export function Placeholder({ lines = 3, height }) {
  return html`<div class="placeholder" aria-hidden="true">
    ${Array.from({ length: lines }, (_, i) => html`<div class="placeholder-block" key=${i}
      style=${height ? { height } : undefined}></div>`)}
  </div>`;
}

// Asynchronous data: { data, error, loading, reload }.
export function useLoad(load, deps = []) {
  const [st, setSt] = useState({ data: undefined, error: null, loading: true });
  const seq = useRef(0);
  const reload = useCallback(() => {
    const n = ++seq.current;
    setSt((s) => ({ ...s, loading: true }));
    Promise.resolve().then(load).then(
      (data) => { if (n === seq.current) setSt({ data, error: null, loading: false }); },
      (error) => { if (n === seq.current) setSt((s) => ({ data: s.data, error, loading: false })); },
    );
  }, deps);
  useEffect(() => { reload(); return () => { seq.current++; }; }, [reload]);
  return { ...st, reload };
}

// Draws children(data, reload) once loaded; placeholder first, error with retry.
export function Loader({ load, deps, children, placeholder }) {
  const { data, error, loading, reload } = useLoad(load, deps);
  if (error && data === undefined) return html`<${ErrorState} error=${error} onRetry=${reload} />`;
  if (loading && data === undefined) return placeholder || html`<${Placeholder} />`;
  return children(data, reload);
}

// ---------------------------------------------------------------------------
// Toasts: info, ok, error, alert. Only the newest three are kept; they fade
// after 4 seconds (errors after 6) and can be dismissed.

export const toasts = [];
let toastSeq = 0;
let toastHost = null;
let redrawToasts = null;

export function toast(text, kind = 'info', { href } = {}) {
  toasts.push({ id: ++toastSeq, text, kind, href });
  if (toasts.length > 3) toasts.splice(0, toasts.length - 3);
  if (!hasDOM) return;
  if (!toastHost) {
    toastHost = document.createElement('div');
    document.body.appendChild(toastHost);
    render(html`<${Toasts} />`, toastHost);
  }
  if (redrawToasts) redrawToasts();
}

export function dismissToast(id) {
  const i = toasts.findIndex((t) => t.id === id);
  if (i >= 0) toasts.splice(i, 1);
  if (redrawToasts) redrawToasts();
}

function ToastItem({ t }) {
  useEffect(() => {
    const timer = setTimeout(() => dismissToast(t.id), t.kind === 'error' ? 6000 : 4000);
    return () => clearTimeout(timer);
  }, [t.id]);
  const body = t.href ? html`<a href=${t.href} onClick=${() => dismissToast(t.id)}>${t.text}</a>` : t.text;
  return html`<div class=${'toast toast-' + t.kind} role=${t.kind === 'error' ? 'alert' : 'status'}>
    <span class="toast-text">${body}</span>
    <button type="button" class="toast-close" aria-label="Dismiss" onClick=${() => dismissToast(t.id)}>×</button>
  </div>`;
}

function Toasts() {
  const [, redraw] = useState(0);
  redrawToasts = () => redraw((n) => n + 1);
  return html`<div class="toasts">${toasts.slice(-3).map((t) => html`<${ToastItem} t=${t} key=${t.id} />`)}</div>`;
}

// ---------------------------------------------------------------------------
// Keeping the screen on: the app's bridge, else the wake lock (taken again
// when the page shows again), else a one-pixel video that keeps changing.

let wakeWanted = false;
let wakeLock = null;
let wakeVideo = null;
let wakeTimer = null;
let wakeVisInstalled = false;

async function takeWakeLock() {
  try {
    wakeLock = await navigator.wakeLock.request('screen');
    return true;
  } catch {
    return false;
  }
}

function startWakeVideo() {
  if (wakeVideo) return;
  const canvas = document.createElement('canvas');
  canvas.width = 2;
  canvas.height = 2;
  const g = canvas.getContext('2d');
  let flip = false;
  const paint = () => { flip = !flip; g.fillStyle = flip ? '#010101' : '#020202'; g.fillRect(0, 0, 2, 2); };
  paint();
  wakeTimer = setInterval(paint, 1000);
  const v = document.createElement('video');
  v.muted = true;
  v.playsInline = true;
  v.setAttribute('playsinline', '');
  v.setAttribute('aria-hidden', 'true');
  v.style.cssText = 'position:fixed;width:1px;height:1px;opacity:0;pointer-events:none;left:0;top:0';
  if (canvas.captureStream) v.srcObject = canvas.captureStream(1);
  document.body.appendChild(v);
  v.play().catch(() => {});
  wakeVideo = v;
}

function stopWakeVideo() {
  if (!wakeVideo) return;
  clearInterval(wakeTimer);
  const s = wakeVideo.srcObject;
  if (s && s.getTracks) s.getTracks().forEach((t) => t.stop());
  wakeVideo.remove();
  wakeVideo = null;
}

export async function keepAwake(on = true) {
  if (native.has('setKeepAwake')) { native.call('setKeepAwake', !!on); return; }
  wakeWanted = !!on;
  if (!on) {
    if (wakeLock) { const l = wakeLock; wakeLock = null; l.release().catch(() => {}); }
    stopWakeVideo();
    return;
  }
  if (typeof navigator !== 'undefined' && navigator.wakeLock) {
    if (!wakeVisInstalled) {
      wakeVisInstalled = true;
      document.addEventListener('visibilitychange', () => {
        if (wakeWanted && document.visibilityState === 'visible' && !wakeVideo) takeWakeLock();
      });
    }
    if (await takeWakeLock()) return;
  }
  startWakeVideo();
}

export async function enterFullscreen(on = true, el) {
  if (native.has('setFullscreen')) { native.call('setFullscreen', !!on); return; }
  try {
    if (on) {
      const t = el || document.documentElement;
      const req = t.requestFullscreen || t.webkitRequestFullscreen;
      if (req && !(document.fullscreenElement || document.webkitFullscreenElement)) await req.call(t);
    } else if (document.fullscreenElement || document.webkitFullscreenElement) {
      await (document.exitFullscreen || document.webkitExitFullscreen).call(document);
    }
  } catch (e) {
    console.warn('full screen', e);
  }
}

// ---------------------------------------------------------------------------
// Web push

export const PUSH_UNSUPPORTED = "This browser can't receive alerts. On iPhone/iPad, first add Wardvale to your Home Screen (Share › Add to Home Screen) and open it from there.";
export const PUSH_REFUSED = 'Alerts were not allowed. Turn them on in your browser settings.';

// The short name of this device, from its browser's user agent.
export function deviceName(ua = typeof navigator !== 'undefined' ? navigator.userAgent : '') {
  if (/iPhone|iPod/.test(ua)) return 'iPhone';
  if (/iPad/.test(ua) || (/Macintosh/.test(ua) && /Mobile/.test(ua))) return 'iPad';
  if (/Android/.test(ua)) return 'Android';
  if (/Windows/.test(ua)) return 'Windows';
  if (/Macintosh|Mac OS X/.test(ua)) return 'Mac';
  return 'Browser';
}

function keyBytes(b64url) {
  const b64 = b64url.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((b64url.length + 3) % 4);
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export async function enablePush() {
  if (typeof navigator === 'undefined' || !('serviceWorker' in navigator) || typeof window === 'undefined'
      || !('PushManager' in window) || typeof Notification === 'undefined') {
    throw new Error(PUSH_UNSUPPORTED);
  }
  const perm = await Notification.requestPermission();
  if (perm !== 'granted') throw new Error(PUSH_REFUSED);
  const { key } = await get('/api/push/key');
  const reg = await navigator.serviceWorker.ready;
  const sub = await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: keyBytes(key || '') });
  await post('/api/push/subscribe', { subscription: sub.toJSON(), name: deviceName() });
  return sub;
}

// ---------------------------------------------------------------------------
// Pieces of other pages, used once their module is there: until then nothing is drawn. Files are named
// from this folder ("./pages/people.js"), so a page pulls another page's code only when it shows it.

const borrowedCache = new Map();

export function useBorrowed(file, name) {
  const key = file + '#' + name;
  const known = borrowedCache.get(key);
  const [comp, setComp] = useState(() => (known ? known.comp : null));
  useEffect(() => {
    let entry = borrowedCache.get(key);
    if (!entry) {
      entry = { comp: null };
      entry.ready = import(file).then(
        (mod) => { entry.comp = typeof mod[name] === 'function' ? mod[name] : null; return entry.comp; },
        () => null,
      );
      borrowedCache.set(key, entry);
    }
    let live = true;
    entry.ready.then((c) => { if (live && c) setComp(() => c); });
    return () => { live = false; };
  }, [key]);
  return comp;
}

export function Borrowed({ file, name, ...props }) {
  const Comp = useBorrowed(file, name);
  return Comp ? html`<${Comp} ...${props} />` : null;
}
