// The events page's data: its vocabulary and pure decisions (the list's address for a filter and a
// jump, the list after a live message, an event's picture and video addresses), and the choices kept
// on this device.
import { store } from '../store.js';
import { withToken } from '../api/client.js';
import { eventsPath, eventFilePath } from '../api/events.js';
import { parseDayKey, fromZoned, addDays } from '../time.js';

// ---------------------------------------------------------------------------
// Vocabulary and the pure decisions (exported for the tests)

export const PAGE = 60;
// An ended event's video may still be in the making this long; meanwhile a failed video is tried again.
export const FINISH_MS = 150000;
export const RETRY_MS = 5000;
export const WEEK_MS = 7 * 86400000;

export const TYPES = [
  ['person', 'People'], ['vehicle', 'Vehicles'], ['animal', 'Animals'], ['doorbell', 'Doorbell'],
  ['package', 'Packages'], ['motion', 'Motion'], ['manual', 'Manual'],
];

const SOURCES = {
  camera: 'Camera’s own detection', server: 'Motion detection', device: 'Sensor', automation: 'Rule',
  user: 'Manual', detector: 'Object detector', alpr: 'Plate reader',
};
export const spottedBy = (source) => SOURCES[source] || String(source || '');

export const QUALITIES = [['fast', 'Fast'], ['hd', 'HD'], ['original', 'Original']];
export const QUALITY_HINT = {
  fast: 'Starts quickest.',
  hd: 'Sharper picture, takes a little longer to start.',
  original: 'Exactly as the camera recorded it.',
};

export const HIDDEN_TIP = 'Hidden by motion training: it was sure this was nothing';
export const TEXT_FIELD = 'input, textarea, select, [contenteditable="true"], [contenteditable=""]';

// "12 new", "999+ new".
export const pillText = (n) => (n > 999 ? '999+' : String(n)) + ' new';

export const emptyFilter = () => ({
  cameras: [], labels: [], unseen: false, starred: false, hidden: false, q: '', day: '', time: '',
});

// The end of the jump: the end of its minute, or of its day without a time; 0 without a jump.
export function jumpBefore(day, time, zone) {
  const start = parseDayKey(day, zone);
  if (!Number.isFinite(start)) return 0;
  const m = /^(\d{2}):(\d{2})$/.exec(time || '');
  if (m && +m[1] < 24 && +m[2] < 60) {
    const [y, mo, d] = day.split('-').map(Number);
    const at = fromZoned(y, mo, d, +m[1], +m[2], 0, zone);
    return Number.isFinite(at) ? at + 60000 : 0;
  }
  const end = addDays(start, 1, zone);
  return Number.isFinite(end) ? end : 0;
}

// A jump to a day after today is a jump to today.
export const clampDay = (day, today) => (day && day > today ? today : day);

// The list's address for the page after the events held (none: the first page). A later page goes on
// from the last event held, newest first: before just after its start, skipping those of that start
// already held. So it costs the server what the first page does, however far back it lies, and events
// that came in or went meanwhile do not shift it.
export function listPath(f, held, zone) {
  let before = f.day ? jumpBefore(f.day, f.time, zone) : 0;
  let offset = 0;
  const last = held && held.length ? held[held.length - 1] : null;
  if (last && Number.isFinite(last.start)) {
    if (!(before > 0) || last.start + 1 < before) before = last.start + 1;
    offset = held.filter((e) => e && e.start === last.start).length;
  }
  const p = new URLSearchParams({ limit: String(PAGE), offset: String(offset) });
  if (f.cameras.length) p.set('cameras', f.cameras.join(','));
  if (f.labels.length) p.set('labels', f.labels.join(','));
  if (f.unseen) p.set('unseen', '1');
  if (f.starred) p.set('starred', '1');
  if (f.hidden) p.set('hidden', '1');
  if (f.q.trim()) p.set('q', f.q.trim());
  if (before > 0) p.set('before', String(before));
  return eventsPath(p);
}

export const filtered = (f) => f.cameras.length > 0 || f.labels.length > 0 || f.unseen || f.starred || f.hidden || !!f.q.trim();

// The list after a live "event" message.
export function applyEvent(events, phase, ev, f) {
  const i = events.findIndex((e) => e.id === ev.id);
  if (phase === 'start') {
    if (i >= 0 || f.day || f.unseen || f.starred || f.q.trim()) return events;
    if (f.cameras.length && !f.cameras.includes(ev.camera)) return events;
    if (f.labels.length && !f.labels.includes(ev.label)) return events;
    return [ev, ...events];
  }
  if (i < 0) return events;
  if (ev.verdict === 'auto-false' && !f.hidden) return events.filter((e) => e.id !== ev.id);
  const next = events.slice();
  const { end, label, subLabel, zones, data, verdict } = ev;
  next[i] = { ...events[i], end, label, subLabel, zones, data, verdict };
  return next;
}

// The list after a live "event_media" message: the held event's picture or animation.
export function applyMedia(events, m) {
  const i = events.findIndex((e) => e.id === m.id);
  if (i < 0 || (typeof m.snapshot !== 'string' && typeof m.gif !== 'string')) return events;
  const next = events.slice();
  next[i] = { ...events[i] };
  if (typeof m.snapshot === 'string') next[i].snapshot = m.snapshot;
  if (typeof m.gif === 'string') next[i].gif = m.gif;
  return next;
}

export const mediaURL = (id, file, query) => withToken(eventFilePath(id, file, query));
export const pictureURL = (ev) => mediaURL(ev.id, 'snapshot.jpg', ev.snapshot ? undefined : { make: 1 });

// The video addresses tried in order until one plays.
export function videoSources(id, quality) {
  const clip = mediaURL(id, 'clip.mp4');
  const compat = mediaURL(id, 'clip.mp4', { compat: 1 });
  if (quality === 'original') return [clip, mediaURL(id, 'view.mp4', { q: 'fast' }), compat];
  return [mediaURL(id, 'view.mp4', { q: quality === 'hd' ? 'hd' : 'fast' }), clip, compat];
}

export const positiveId = (id) => (/^[1-9]\d{0,15}$/.test(String(id ?? '')) ? Number(id) : 0);
export const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
export const dataOf = (ev) => (isObject(ev && ev.data) ? ev.data : {});

export function camName(id) {
  const cam = ((store.state && store.state.cameras) || []).find((c) => c && c.id === id);
  return (cam && cam.name) || id;
}

// What the card and the viewer call the event: the visit's title for visits, else the sub-label.
export function detailOf(ev) {
  const d = dataOf(ev);
  if (ev.kind === 'visit' && typeof d.title === 'string' && d.title) return d.title;
  return ev.subLabel || '';
}

export const aiOf = (ev) => (isObject(dataOf(ev).ai) ? dataOf(ev).ai : null);

export function readChoice(key, allowed, fallback) {
  try {
    const v = localStorage.getItem(key);
    return allowed.includes(v) ? v : fallback;
  } catch {
    return fallback;
  }
}

export function saveChoice(key, value) {
  try { localStorage.setItem(key, value); } catch { /* private mode: the choice lasts this visit */ }
}

export const hoverable = () => typeof window !== 'undefined' && window.matchMedia && window.matchMedia('(hover: hover)').matches;
