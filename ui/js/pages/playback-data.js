// The playback page's data: its constants and pure decisions (what to send, which pieces of the
// timeline to ask for, where a step or a typed time lands), the quality and span kept on this device,
// and the timeline's footage and events, fetched in 6-hour pieces and cached per camera.
import { getTimeline } from '../api/recordings.js';
import { fmtTime, fmtDay, dayKey, zonedTime, fromZoned } from '../time.js';

// ---------------------------------------------------------------------------
// Constants and the pure decisions (exported for the tests)

export const SEC = 1000;
export const MIN = 60 * SEC;
export const HOUR = 60 * MIN;
export const DAY = 24 * HOUR;

export const SHORTEST_SPAN = 5 * MIN;
export const LONGEST_SPAN = 3 * DAY;
export const PRESETS = [[DAY, 'Day'], [6 * HOUR, '6 hours'], [HOUR, '1 hour'], [15 * MIN, '15 min']];
export const DEFAULT_SPAN = 6 * HOUR;
export const EVENT_LEAD = SEC;
export const COPY_WAIT = 2 * SEC;
export const SPEEDS = [0.5, 1, 2, 4, 8, 16];
export const QUALITIES = [['auto', 'Auto'], ['fast', 'Fast'], ['hd', 'HD'], ['original', 'Original']];
export const LIVE_GAP = 10 * SEC;
export const EDGE = 0.04;
export const PIECE = 6 * HOUR;
export const RUN = 4;
export const STALE = 60 * SEC;
export const LABEL_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 720, 1440].map((m) => m * MIN);
export const KEY_STEPS = [1, 5, 10, 30, 60, 300, 600, 1800, 3600].map((s) => s * SEC);
export const STEP_BUTTONS = [[HOUR, '1h'], [10 * MIN, '10m'], [MIN, '1m'], [10 * SEC, '10s']];
export const LABEL_GAP_PX = 78;
export const DAY_EVENTS = 60;
export const NEAR_LIVE = 3 * MIN;        // nothing after a moment this close to the present: live instead
export const LATE_START = 2 * SEC;       // a recording starting this much after the asked moment is toasted
export const END_MARGIN = 300;           // a seek this close to a loaded recording's end loads the next instead
const NEXT_AFTER = 2 * SEC;       // continuous play: a recording starting this soon after the end follows
const JOIN_GAP = 5 * SEC;         // blocks of one stream closer than this are drawn as one
const MARK_MIN = 5 * SEC;         // an event mark is at least this long (an open event counts this)
export const TIMELAPSE_SPEED = 120;

export const TEXT = {
  noCameras: 'No cameras yet',
  noCamerasHint: 'Recordings show up here once a camera is added.',
  converting: 'Converting this recording so your browser can play it',
  unplayable: 'this recording could not be played',
  unplayableToast: 'This recording could not be played',
  loading: 'Loading…',
  nothing: 'Nothing recorded in this stretch of time',
  failed: 'The timeline did not load.',
  noEarlier: 'No earlier recording found nearby. Zoom out or pick a day.',
  noLaterEvents: 'No later events',
  noEarlierEvents: 'No earlier events found nearby. Zoom out or pick a day.',
  time12: 'Type a time like 6.30, then pick am or pm.',
  time24: 'Type a time like 18.30.',
  future: 'That time has not happened yet.',
  needClip: 'Set a start and an end first',
  moreEvents: 'Showing the latest 60. The coloured marks on the timeline show them all.',
};

// The quality kept on this device. A "fast" stored before Auto existed becomes "auto" once; after that
// a chosen Fast sticks. Anything unknown reads as "auto".
export function storedQuality(storage = globalThis.localStorage) {
  try {
    let q = storage.getItem('wvPbQuality');
    if (storage.getItem('wvPbQualityAuto') !== '1') {
      if (q === 'fast') {
        q = 'auto';
        storage.setItem('wvPbQuality', q);
      }
      storage.setItem('wvPbQualityAuto', '1');
    }
    return QUALITIES.some(([v]) => v === q) ? q : 'auto';
  } catch {
    return 'auto';
  }
}

export function keepQuality(q, storage = globalThis.localStorage) {
  try {
    storage.setItem('wvPbQuality', q);
    storage.setItem('wvPbQualityAuto', '1');
  } catch { /* storage refused: the choice lasts this visit */ }
}

export function storedSpan(storage = globalThis.localStorage) {
  try {
    const v = Number(storage.getItem('wvPbSpan'));
    return v >= SHORTEST_SPAN && v <= LONGEST_SPAN ? v : DEFAULT_SPAN;
  } catch {
    return DEFAULT_SPAN;
  }
}

export const clampSpan = (s) => Math.min(LONGEST_SPAN, Math.max(SHORTEST_SPAN, s));

// The "at" of the address, or 0 when it is missing or out of range.
export function queryAt(v) {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 && n < 4e12 ? Math.floor(n) : 0;
}

// A recording's shape from its camera's features: codec (capitals), width and height.
export function shapeOf(cam, stream) {
  const f = (cam && cam.features) || {};
  const sub = stream === 'sub';
  return {
    codec: String((sub ? f.subCodec : f.codec) || '').toUpperCase(),
    width: Number(sub ? f.subWidth : f.width) || 0,
    height: Number(sub ? f.subHeight : f.height) || 0,
  };
}

export const isH265 = (codec) => /265|HEVC/i.test(codec || '');
export const isBig = (shape) => isH265(shape.codec) || shape.width > 3840;

// The ways a recording is sent, best first: "file" (the recorded file), "view" (its playback copy)
// and "compat" (the compatible stream). canPlay: this browser plays the recorded file.
export function sendModes({ quality, big, canPlay, hasView }) {
  const file = canPlay ? 'file' : 'compat';
  let modes;
  if (quality === 'original') modes = [file, 'compat'];
  else if (quality === 'auto' && !big && canPlay) modes = ['file', 'view', 'compat'];
  else modes = ['view', file, 'compat'];
  return [...new Set(modes.filter((m) => m !== 'view' || hasView))];
}

// The piece numbers (6-hour pieces since the epoch) that overlap [from, to).
export function piecesOver(from, to) {
  const out = [];
  for (let p = Math.floor(from / PIECE); p * PIECE < to; p++) out.push(p);
  return out;
}

// The pieces the timeline wants: the view and half a view each side, and the day in the date box,
// never beyond the present.
export function wantedPieces(viewStart, span, dayStart, dayEnd, now) {
  const set = new Set([
    ...piecesOver(viewStart - span / 2, viewStart + span * 1.5),
    ...(Number.isFinite(dayStart) && Number.isFinite(dayEnd) ? piecesOver(dayStart, dayEnd) : []),
  ]);
  return [...set].filter((p) => p * PIECE <= now).sort((a, b) => a - b);
}

// Consecutive pieces grouped into runs of at most RUN.
export function runsOf(pieces) {
  const runs = [];
  for (const p of [...pieces].sort((a, b) => a - b)) {
    const last = runs[runs.length - 1];
    if (last && p === last[last.length - 1] + 1 && last.length < RUN) last.push(p);
    else runs.push([p]);
  }
  return runs;
}

// The first label step that leaves at least 78 pixels between labels.
export function labelStep(span, width) {
  for (const s of LABEL_STEPS) if ((s / span) * width >= LABEL_GAP_PX) return s;
  return LABEL_STEPS[LABEL_STEPS.length - 1];
}

// One arrow-key press: the first step of at least 1/150 of the span.
export function keyStep(span) {
  for (const s of KEY_STEPS) if (s >= span / 150) return s;
  return KEY_STEPS[KEY_STEPS.length - 1];
}

// Blocks to draw: adjacent segments of one stream less than 5 seconds apart joined; [{stream, start, end}].
export function blocksOf(segments) {
  const byStream = new Map();
  for (const s of [...segments].sort((a, b) => a.start - b.start)) {
    const list = byStream.get(s.stream) || [];
    const last = list[list.length - 1];
    if (last && s.start - last.end < JOIN_GAP) last.end = Math.max(last.end, s.end);
    else list.push({ stream: s.stream, start: s.start, end: s.end });
    byStream.set(s.stream, list);
  }
  return [...byStream.values()].flat();
}

// The span an event mark covers on the timeline.
export const markEnd = (e) => Math.max(e.start + MARK_MIN, e.end > 0 ? e.end : 0);

// The main-stream recording that covers the moment: the earliest one that ends after it and starts no
// later than it.
export function coveringRecording(segments, at) {
  let best = null;
  for (const s of segments) {
    if (s.stream !== 'main' || s.end <= at || s.start > at) continue;
    if (!best || s.start < best.start) best = s;
  }
  return best;
}

// Whether a recording of any stream covers the moment.
export function recordedAt(segments, at) {
  return segments.some((s) => s.start <= at && s.end > at);
}

// Where a step back to `target` plays: the moment itself when a recording covers it or no recording
// is known, else 10 s before the end of the last recording before it (the main stream's first); null
// when the known recordings all come after it.
export function stepBackTo(segments, target) {
  if (!segments.length || recordedAt(segments, target)) return target;
  let last = null;
  let lastMain = null;
  for (const s of segments) {
    if (s.end > target) continue;
    if (!last || s.end > last.end) last = s;
    if (s.stream === 'main' && (!lastMain || s.end > lastMain.end)) lastMain = s;
  }
  const pick = lastMain || last;
  return pick ? pick.end - 10 * SEC : null;
}

// The recording that follows one ending at `end`: a main-stream one starting within 2 seconds after.
export function followingRecording(segments, rec) {
  let best = null;
  for (const s of segments) {
    if (s.stream !== 'main' || s.id === rec.id || s.start < rec.end - END_MARGIN || s.start > rec.end + NEXT_AFTER) continue;
    if (!best || s.start < best.start) best = s;
  }
  return best;
}

const byStart = (a, b) => a.start - b.start || a.id - b.id;

// The next event after the moment (starting more than 1.5 seconds after it), or after the event just
// jumped to; null when none is known.
export function nextEvent(events, at, from) {
  const list = [...events].sort(byStart);
  if (from) {
    const i = list.findIndex((e) => e.id === from.id);
    if (i >= 0) return list[i + 1] || null;
  }
  return list.find((e) => e.start > at + 1500) || null;
}

// The previous event: the last one starting at least 1 second before the moment, or the one before the
// event just jumped to.
export function prevEvent(events, at, from) {
  const list = [...events].sort(byStart);
  if (from) {
    const i = list.findIndex((e) => e.id === from.id);
    if (i >= 0) return list[i - 1] || null;
  }
  let found = null;
  for (const e of list) if (e.start <= at - 1000) found = e;
  return found;
}

// "Go to time": the typed text as a wall-clock time. opts: h24 (the clock style), half ("am", "pm" or
// "" when never chosen: the switch of the 12-hour clock), now (ms) and dayStart (the day in the date
// box), zone. Gives { at } or { error }.
export function parseGoTime(text, { h24, half = '', now = Date.now(), dayStart, zone } = {}) {
  const bad = { error: h24 ? TEXT.time24 : TEXT.time12 };
  let t = String(text || '').trim().toLowerCase().replace(/\s+/g, ' ');
  let h, mi = 0, s = 0, suffix = '';
  if (t === 'noon' || t === 'midday') {
    h = 12;
    suffix = 'fixed';
  } else if (t === 'midnight') {
    h = 0;
    suffix = 'fixed';
  } else {
    const m = /^(\d{1,2}(?:[:.]\d{2}){0,2}|\d{3,6})\s*(a|am|a\.m\.|p|pm|p\.m\.)?$/.exec(t);
    if (!m) return bad;
    const digits = m[1];
    suffix = m[2] ? m[2][0] : '';
    if (/[:.]/.test(digits)) {
      const parts = digits.split(/[:.]/).map(Number);
      [h, mi = 0, s = 0] = parts;
    } else if (digits.length <= 2) {
      h = Number(digits);
    } else {
      const d = digits.length % 2 ? '0' + digits : digits;
      h = Number(d.slice(0, 2));
      mi = Number(d.slice(2, 4));
      s = d.length > 4 ? Number(d.slice(4, 6)) : 0;
    }
  }
  if (!(h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59)) return bad;
  if (suffix === 'a' || suffix === 'p') {
    if (h < 1 || h > 12) return bad;
    h = (h % 12) + (suffix === 'p' ? 12 : 0);
  }
  const z = zonedTime(Number.isFinite(dayStart) ? dayStart : now, zone);
  if (!z) return bad;
  const at = (hh) => fromZoned(z.y, z.m, z.d, hh, mi, s, zone);
  let when = at(h);
  if (!h24 && !suffix && h >= 1 && h <= 12) {
    const morning = at(h % 12);
    const afternoon = at((h % 12) + 12);
    if (half === 'am') when = morning;
    else if (half === 'pm') when = afternoon;
    else when = afternoon > now ? morning : afternoon;
  }
  if (!Number.isFinite(when)) return bad;
  if (when > now) return { error: TEXT.future };
  return { at: when };
}

// The way a moment is named in the toast of a jump into a gap: the time, with its day when another.
export function playingFrom(asked, start) {
  const day = dayKey(asked) === dayKey(start) ? '' : fmtDay(start) + ' ';
  return `Nothing was recorded at ${fmtTime(asked)}. Playing from ${day}${fmtTime(start)}.`;
}

export const log = (...args) => {
  if (typeof window !== 'undefined' && typeof window.wvPbLog === 'function') {
    try { window.wvPbLog(...args); } catch { /* a log hook never stops playback */ }
  }
};

// ---------------------------------------------------------------------------
// Timeline data: fetched in 6-hour pieces and cached per camera. A piece holds the segments that
// overlap it and the events that start in it.

export class TimelineCache {
  constructor(camera, onChange) {
    this.camera = camera;
    this.onChange = onChange;
    this.pieces = new Map();   // piece → { at, segments, events }
    this.busy = new Map();     // piece being fetched → its fetch
    this.failed = false;
    this.wanted = [];
    this.gone = false;
  }

  // Fetches what is missing or stale of the pieces; gives nothing.
  want(pieces, now = Date.now()) {
    this.wanted = pieces;
    const need = pieces.filter((p) => {
      if (this.busy.has(p)) return false;
      const got = this.pieces.get(p);
      if (!got) return true;
      // A piece that reached the present when fetched goes stale.
      return (p + 1) * PIECE > got.at && now - got.at > STALE;
    });
    for (const run of runsOf(need)) this.fetchRun(run);
  }

  // Fetches the pieces over [from, to) that are not here yet (the present's end aside) and settles
  // once every one of them is here or has failed.
  load(from, to) {
    const need = piecesOver(from, to).filter((p) => !this.pieces.has(p) && p * PIECE <= Date.now());
    for (const run of runsOf(need.filter((p) => !this.busy.has(p)))) this.fetchRun(run);
    return Promise.all(need.map((p) => this.busy.get(p)));
  }

  fetchRun(run) {
    const job = this.fetchPieces(run);
    for (const p of run) this.busy.set(p, job);
    return job;
  }

  async fetchPieces(run) {
    const from = run[0] * PIECE;
    const to = (run[run.length - 1] + 1) * PIECE;
    const at = Date.now();
    try {
      const r = await getTimeline({ camera: this.camera, from, to });
      if (this.gone) return;
      const segments = Array.isArray(r && r.segments) ? r.segments : [];
      const events = Array.isArray(r && r.events) ? r.events : [];
      for (const p of run) {
        const a = p * PIECE;
        const b = a + PIECE;
        this.pieces.set(p, {
          at,
          segments: segments.filter((s) => s.end > a && s.start < b),
          events: events.filter((e) => e.start >= a && e.start < b),
        });
      }
      this.failed = false;
    } catch (e) {
      if (this.gone) return;
      this.failed = true;
    } finally {
      for (const p of run) this.busy.delete(p);
    }
    this.onChange();
  }

  // Marks the piece of a moment old and fetches it again.
  refresh(ms) {
    const p = Math.floor(ms / PIECE);
    const got = this.pieces.get(p);
    if (got) got.at = 0;
    if (this.wanted.includes(p)) this.want(this.wanted);
  }

  retry() {
    this.failed = false;
    this.want(this.wanted);
    this.onChange();
  }

  // Whether every piece over [from, to) is here.
  has(from, to) {
    return piecesOver(from, to).every((p) => this.pieces.has(p) || p * PIECE > Date.now());
  }

  loading(from, to) {
    return piecesOver(from, to).some((p) => this.busy.has(p));
  }

  segments(from, to) {
    const seen = new Map();
    for (const p of piecesOver(from, to)) {
      const got = this.pieces.get(p);
      if (got) for (const s of got.segments) if (s.end > from && s.start < to) seen.set(s.id, s);
    }
    return [...seen.values()].sort(byStart);
  }

  events(from, to) {
    const out = [];
    for (const p of piecesOver(from, to)) {
      const got = this.pieces.get(p);
      if (got) for (const e of got.events) if (markEnd(e) > from && e.start < to) out.push(e);
    }
    return out.sort(byStart);
  }

  // A picture became ready.
  setSnapshot(id, snapshot) {
    for (const got of this.pieces.values()) {
      for (const e of got.events) if (e.id === id) e.snapshot = snapshot;
    }
  }

  all() {
    const seen = new Map();
    for (const got of this.pieces.values()) for (const s of got.segments) seen.set(s.id, s);
    return [...seen.values()];
  }

  allEvents() {
    const seen = new Map();
    for (const got of this.pieces.values()) for (const e of got.events) seen.set(e.id, e);
    return [...seen.values()];
  }
}
