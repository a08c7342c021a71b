// The playback page (#/playback?camera=<id>&at=<ms>) and the same player under the picture of a camera's
// own page: one camera, one continuous timeline whose right end is the present, recorded footage
// played through the recorded file, its playback copy or the compatible stream, whichever this
// browser can play.
import { html, useState, useEffect, useLayoutEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { get, withToken } from '../api/client.js';
import { eventFilePath } from '../api/events.js';
import { recordingPath, recordingAt, recordingViewPath, getTimeline, exportClip } from '../api/recordings.js';
import { onLive } from '../messages.js';
import { fmtTime, fmtTick, fmtDay, dayKey, parseDayKey, addDays, zonedTime, fromZoned, uses24h } from '../time.js';
import { labelName, fmtDuration } from '../format.js';
import { toast, layerOpen } from '../dialogs.js';
import { EmptyState, Segmented } from '../controls.js';
import { Icon } from '../icons.js';
import { attachZoom, goFull, useImmersive } from '../zoom.js';
import { camAspect } from '../layout.js';
import '../player.js';

// ---------------------------------------------------------------------------
// Constants and the pure decisions (exported for the tests)

const SEC = 1000;
const MIN = 60 * SEC;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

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
const NEAR_LIVE = 3 * MIN;        // nothing after a moment this close to the present: live instead
const LATE_START = 2 * SEC;       // a recording starting this much after the asked moment is toasted
const END_MARGIN = 300;           // a seek this close to a loaded recording's end loads the next instead
const NEXT_AFTER = 2 * SEC;       // continuous play: a recording starting this soon after the end follows
const JOIN_GAP = 5 * SEC;         // blocks of one stream closer than this are drawn as one
const MARK_MIN = 5 * SEC;         // an event mark is at least this long (an open event counts this)
const TIMELAPSE_SPEED = 120;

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

const log = (...args) => {
  if (typeof window !== 'undefined' && typeof window.wvPbLog === 'function') {
    try { window.wvPbLog(...args); } catch { /* a log hook never stops playback */ }
  }
};

// ---------------------------------------------------------------------------
// What this browser plays

const H265_TYPES = ['video/mp4; codecs="hvc1.1.6.L153.B0"', 'video/mp4; codecs="hev1.1.6.L153.B0"'];
let h265Support;

export function browserPlaysH265() {
  if (h265Support === undefined) {
    h265Support = false;
    try {
      const v = document.createElement('video');
      const MS = globalThis.ManagedMediaSource || globalThis.MediaSource;
      h265Support = H265_TYPES.some((t) => v.canPlayType(t) !== '' || (!!MS && MS.isTypeSupported(t)));
    } catch {
      h265Support = false;
    }
  }
  return h265Support;
}

// Decoding answers per codec and size; a size not yet answered counts as playable.
const sizeAnswers = new Map();

function sizePlayable(shape) {
  if (!shape.width || !shape.height) return true;
  const key = `${shape.codec}/${shape.width}x${shape.height}`;
  if (sizeAnswers.has(key)) return sizeAnswers.get(key);
  const mc = typeof navigator !== 'undefined' && navigator.mediaCapabilities;
  if (!mc || typeof mc.decodingInfo !== 'function') return true;
  sizeAnswers.set(key, true);
  const contentType = isH265(shape.codec) ? H265_TYPES[0] : 'video/mp4; codecs="avc1.640033"';
  mc.decodingInfo({
    type: 'file',
    video: { contentType, width: shape.width, height: shape.height, bitrate: 10e6, framerate: 20 },
  }).then((r) => sizeAnswers.set(key, !!(r && r.supported)), () => {});
  return true;
}

// Whether this browser plays the recorded file of this shape.
export function canPlayFile(shape) {
  if (isH265(shape.codec) && !browserPlaysH265()) return false;
  return sizePlayable(shape);
}

// ---------------------------------------------------------------------------
// The player of recordings: two video elements, the one on screen and the next recording loading
// behind it. Each slot knows its recording, how it is sent, its offset (the compatible stream starts
// at a whole second: its time 0 is that second) and whether it shows a picture.
//
// opts: camera (id), cam() (the camera's record), quality, rate, muted, onLive(live), onChange(),
// lookup(at) (the covering recording from the timeline cache), following(rec) (the recording after it
// from the cache).
export class Engine {
  constructor(host, opts) {
    this.host = host;
    this.o = opts;
    this.quality = opts.quality || 'auto';
    this.rate = opts.rate || 1;
    this.muted = opts.muted !== false;
    this.live = true;
    this.error = '';
    this.seq = 0;          // the newest jump; an older one still waiting gives way
    this.front = 0;
    this.pending = -1;     // the slot to show once it has a picture
    this.nextFor = 0;      // the recording whose follower is being prepared
    this.waiting = false;  // a jump is asking the server
    this.gone = false;
    this.slots = [this.slot(), this.slot()];
  }

  slot() {
    const el = document.createElement('video');
    el.className = 'pb-video';
    el.playsInline = true;
    el.setAttribute('playsinline', '');
    el.preload = 'auto';
    el.muted = this.muted;
    el.hidden = true;
    this.host.appendChild(el);
    const s = { el, rec: null, modes: [], mode: '', tried: new Set(), offset: 0, ready: false, at: 0, gen: 0, seekTo: 0, t0: 0, timer: 0 };
    const mine = (fn) => (e) => { if (!this.gone) fn(s, e); };
    el.addEventListener('loadedmetadata', mine((x) => this.onMeta(x)));
    el.addEventListener('loadeddata', mine((x) => this.onData(x)));
    el.addEventListener('seeked', mine((x) => this.onData(x)));
    el.addEventListener('canplay', mine((x) => this.onData(x)));
    el.addEventListener('error', mine((x) => this.onError(x)));
    el.addEventListener('timeupdate', mine((x) => this.onTime(x)));
    el.addEventListener('ended', mine((x) => this.onEnded(x)));
    el.addEventListener('play', mine(() => this.changed()));
    el.addEventListener('pause', mine(() => this.changed()));
    return s;
  }

  changed() {
    if (!this.gone && this.o.onChange) this.o.onChange();
  }

  get shown() {
    return this.live ? null : this.slots[this.front];
  }

  get paused() {
    const s = this.shown;
    return !s || s.el.paused;
  }

  // The moment on screen: the present when live, the moment being loaded while a jump waits.
  position() {
    if (this.live) return Date.now();
    const p = this.pending >= 0 ? this.slots[this.pending] : this.slots[this.front];
    if (!p.rec) return p.at || Date.now();
    if (!p.ready) return p.at;
    return p.rec.start + (p.offset + p.el.currentTime) * SEC;
  }

  modesFor(rec) {
    const shape = shapeOf(this.o.cam(), rec.stream);
    return sendModes({ quality: this.quality, big: isBig(shape), canPlay: canPlayFile(shape), hasView: !!rec.view });
  }

  load(i, rec, at) {
    const s = this.slots[i];
    clearTimeout(s.timer);
    s.rec = rec;
    s.at = Math.max(rec.start, at);
    s.modes = this.modesFor(rec);
    s.tried = new Set();
    this.tryMode(s, s.modes[0]);
  }

  tryMode(s, mode) {
    clearTimeout(s.timer);
    const rec = s.rec;
    s.mode = mode;
    s.tried.add(mode);
    s.ready = false;
    s.gen++;
    s.t0 = performance.now();
    const into = Math.max(0, (s.at - rec.start) / SEC);
    let url;
    if (mode === 'compat') {
      const ss = Math.floor(into);
      s.offset = ss;
      s.seekTo = 0;
      url = recordingPath(rec.id, { compat: 1, ss });
    } else {
      s.offset = 0;
      s.seekTo = into;
      url = mode === 'view'
        ? rec.view + (rec.view.includes('?') ? '&' : '?') + 'q=' + (this.quality === 'hd' ? 'hd' : 'fast')
        : recordingPath(rec.id);
    }
    s.el.playbackRate = this.rate;
    s.el.src = withToken(url);
    s.el.load();
    if (mode === 'view' && this.quality === 'auto' && !rec.viewReady) {
      log('view-wait', rec.id);
      const gen = s.gen;
      // A copy still in the making gives way to the recorded file; the server goes on making it.
      s.timer = setTimeout(() => {
        if (this.gone || s.gen !== gen || s.ready || s.el.readyState >= 2) return;
        if (canPlayFile(shapeOf(this.o.cam(), rec.stream))) this.tryMode(s, 'file');
      }, COPY_WAIT);
    }
  }

  onMeta(s) {
    if (s.seekTo > 0.05 && Number.isFinite(s.el.duration)) {
      s.el.currentTime = Math.min(s.seekTo, Math.max(0, s.el.duration - 0.1));
    }
  }

  onData(s) {
    if (s.ready || !s.rec || s.el.readyState < 2 || s.el.seeking) return;
    s.ready = true;
    clearTimeout(s.timer);
    log('first-frame', s.rec.id, s.mode, Math.round(performance.now() - s.t0));
    const i = this.slots.indexOf(s);
    if (this.pending === i) this.show(i);
    this.changed();
  }

  onError(s) {
    if (!s.rec || !s.el.error) return;
    const next = s.modes.find((m) => !s.tried.has(m));
    const i = this.slots.indexOf(s);
    const visible = i === this.pending || (i === this.front && !this.live);
    if (next) {
      if (next === 'compat' && visible) toast(TEXT.converting);
      this.tryMode(s, next);
      return;
    }
    clearTimeout(s.timer);
    s.rec = null;
    s.el.removeAttribute('src');
    if (!visible) return;   // a follower that cannot play: the end of the one on screen decides
    if (this.pending === i) this.pending = -1;
    this.error = TEXT.unplayable;
    toast(TEXT.unplayableToast, 'error');
    this.changed();
  }

  // Puts slot i on screen and plays it; the other one pauses and stays loaded.
  show(i) {
    const s = this.slots[i];
    const o = this.slots[1 - i];
    this.front = i;
    this.pending = -1;
    this.error = '';
    s.el.hidden = false;
    o.el.hidden = true;
    o.el.pause();
    if (this.live) {
      this.live = false;
      this.o.onLive(false);
    }
    s.el.playbackRate = this.rate;
    s.el.muted = this.muted;
    this.play(s);
    this.changed();
  }

  play(s) {
    s.el.play().catch((e) => {
      // Sound refused without a gesture: the picture plays on without it.
      if (e && e.name === 'NotAllowedError' && !s.el.muted) {
        s.el.muted = true;
        s.el.play().catch(() => {});
      }
    });
  }

  onTime(s) {
    const i = this.slots.indexOf(s);
    // A jump still loading behind the picture decides what comes next.
    if (this.live || i !== this.front || !s.rec || !s.ready || this.pending >= 0) return;
    const pos = this.position();
    if (Date.now() - pos < LIVE_GAP) {
      this.goLive();
      return;
    }
    if (s.el.currentTime + s.offset - (s.at - s.rec.start) / SEC >= 1 && this.nextFor !== s.rec.id) {
      this.prepareNext(s.rec);
    }
  }

  // Loads the recording after rec behind the picture.
  async prepareNext(rec) {
    this.nextFor = rec.id;
    const seq = this.seq;
    let next = this.o.following(rec);
    if (!next) {
      try {
        next = await this.ask(rec.end + 50);
      } catch {
        next = null;
      }
    }
    const f = this.slots[this.front];
    if (this.gone || seq !== this.seq || !next || next.id === rec.id || f.rec !== rec || this.pending >= 0) return;
    const b = 1 - this.front;
    if (this.slots[b].rec && this.slots[b].rec.id === next.id) return;
    this.load(b, next, next.start);
  }

  onEnded(s) {
    const i = this.slots.indexOf(s);
    if (this.live || i !== this.front || !s.rec || this.pending >= 0) return;
    const rec = s.rec;
    const b = this.slots[1 - i];
    if (b.rec && b.rec.start >= rec.end - END_MARGIN && this.nextFor === rec.id) {
      if (Date.now() - b.rec.start < LIVE_GAP) return this.goLive();
      this.seq++;
      if (b.ready) {
        b.el.currentTime = 0;
        this.show(1 - i);
      } else {
        this.pending = 1 - i;
      }
      return;
    }
    if (Date.now() - rec.end < NEAR_LIVE) this.goLive();
    else this.jump(rec.end + 50, { auto: true });
  }

  // The recording at or after the moment from the server (main stream preferred); null when none.
  async ask(at) {
    try {
      return await recordingAt({ camera: this.o.camera, at: Math.floor(at), stream: 'main' });
    } catch (e) {
      if (e && e.status === 404) return null;
      throw e;
    }
  }

  // Plays from the moment. opts: quiet or auto (no toast for a jump into a gap).
  async jump(at, opts = {}) {
    const seq = ++this.seq;
    const now = Date.now();
    this.error = '';
    this.waiting = false;  // an earlier jump still asking the server is over
    if (now - at < LIVE_GAP) return this.goLive();
    for (let i = 0; i < 2; i++) {
      const s = this.slots[i];
      if (!s.rec || s.mode === 'compat' || s.el.readyState < 1) continue;
      if (at < s.rec.start || at > s.rec.end - END_MARGIN) continue;
      s.el.currentTime = Math.max(0, (at - s.rec.start) / SEC - s.offset);
      s.at = at;
      if (i === this.front && !this.live) {
        this.pending = -1;
        this.play(s);
      } else if (s.ready) {
        this.show(i);
      } else {
        this.pending = i;
      }
      this.changed();
      return;
    }
    let rec = this.o.lookup(at);
    if (rec) rec = { view: recordingViewPath(rec.id), ...rec };
    if (!rec) {
      this.waiting = true;
      this.changed();
      try {
        rec = await this.ask(at);
      } catch (e) {
        if (seq !== this.seq || this.gone) return;
        this.waiting = false;
        this.error = e.message;
        this.changed();
        return;
      }
      if (seq !== this.seq || this.gone) return;
      this.waiting = false;
    }
    if (!rec) {
      if (now - at < NEAR_LIVE) return this.goLive();
      this.error = 'no footage after that time';
      this.changed();
      return;
    }
    if (!opts.quiet && !opts.auto && rec.start > at + LATE_START) toast(playingFrom(at, rec.start));
    const b = this.live ? this.front : 1 - this.front;
    this.pending = b;
    this.nextFor = 0;
    this.load(b, rec, at);
    this.changed();
  }

  // The same moment again in another quality, swapped in when it shows a picture.
  setQuality(q) {
    this.quality = q;
    if (this.live) return;
    const s = this.slots[this.front];
    if (!s.rec) return;
    const at = this.position();
    this.seq++;
    const b = 1 - this.front;
    this.pending = b;
    this.nextFor = 0;
    this.load(b, s.rec, at);
  }

  setRate(r) {
    this.rate = r;
    for (const s of this.slots) s.el.playbackRate = r;
  }

  setMuted(m) {
    this.muted = m;
    for (const s of this.slots) s.el.muted = m;
    const s = this.shown;
    if (s && !m && !s.el.paused) this.play(s);
  }

  togglePlay() {
    const s = this.shown;
    if (!s) return;
    if (s.el.paused) this.play(s);
    else s.el.pause();
  }

  goLive() {
    this.seq++;
    this.pending = -1;
    this.nextFor = 0;
    this.error = '';
    this.waiting = false;
    for (const s of this.slots) {
      clearTimeout(s.timer);
      s.el.pause();
      s.el.hidden = true;
      s.rec = null;
      s.ready = false;
      s.el.removeAttribute('src');
      s.el.load();
    }
    if (!this.live) {
      this.live = true;
      this.o.onLive(true);
    }
    this.changed();
  }

  destroy() {
    this.gone = true;
    for (const s of this.slots) {
      clearTimeout(s.timer);
      s.el.pause();
      s.el.removeAttribute('src');
      s.el.load();
      s.el.remove();
    }
  }
}

// ---------------------------------------------------------------------------
// Timeline data: fetched in 6-hour pieces and cached per camera. A piece holds the segments that
// overlap it and the events that start in it.

export class TimelineCache {
  constructor(camera, onChange) {
    this.camera = camera;
    this.onChange = onChange;
    this.pieces = new Map();   // piece → { at, segments, events }
    this.busy = new Set();     // pieces being fetched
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

  async fetchRun(run) {
    for (const p of run) this.busy.add(p);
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

// ---------------------------------------------------------------------------
// The timeline strip

const COLORS = {
  main: '#2dd4bf', sub: '#3b82f6',
  person: '#f59e0b', vehicle: '#a78bfa', doorbell: '#f472b6', motion: '#94a3b8', other: '#ef4444',
};
export const LEGEND = [['main', 'Recorded'], ['person', 'Person'], ['vehicle', 'Vehicle'], ['doorbell', 'Doorbell'], ['motion', 'Motion'], ['other', 'Other']];
const markColor = (e) => COLORS[e.label === 'face' ? 'person' : e.label] || (e.kind === 'doorbell' ? COLORS.doorbell : COLORS.other);

const STRIP_H = 64;
const LABEL_Y = 14;
const BLOCK_Y = 22;
const BLOCK_H = 20;
const SUB_H = 5;
const MARK_Y = 48;
const MARK_H = 12;
const FLICK_DECAY = 0.94;
const FLICK_FRAME = 16;
const TAP_PX = 6;
const WHEEL_STEP = 240;
const WHEEL_RATE = 0.0018;
const WHEEL_ARMED = 1500;
const WHEEL_AFTER_ZOOM = 4000;

// The wall-clock times of a step within [from, to): round times of the day in the place's zone.
export function tickTimes(from, to, step) {
  const out = [];
  const stepMin = step / MIN;
  let t = from;
  for (let guard = 0; t < to && guard < 2000; guard++) {
    const z = zonedTime(t);
    if (!z) break;
    const minutes = z.h * 60 + z.mi + (z.s > 0 || t % MIN ? 1 : 0);
    const m = Math.ceil(minutes / stepMin) * stepMin;
    let tick = m >= 1440 ? addDays(t, 1) : fromZoned(z.y, z.m, z.d, Math.floor(m / 60), m % 60, 0);
    if (!Number.isFinite(tick)) break;
    if (tick < t) tick = t;
    if (tick >= to) break;
    if (!out.length || tick > out[out.length - 1]) out.push(tick);
    t = tick + MIN;
  }
  return out;
}

function drawStrip(canvas, { from, span, width, segments, events, now, small }) {
  const dpr = Math.min(2, globalThis.devicePixelRatio || 1);
  const W = width * 3;
  if (canvas.width !== Math.round(W * dpr) || canvas.height !== Math.round(STRIP_H * dpr)) {
    canvas.width = Math.round(W * dpr);
    canvas.height = Math.round(STRIP_H * dpr);
  }
  canvas.style.width = W + 'px';
  canvas.style.height = STRIP_H + 'px';
  const g = canvas.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, W, STRIP_H);
  const to = from + span * 3;
  const x = (ms) => ((ms - from) / span) * width;
  const css = getComputedStyle(canvas);
  const line = css.getPropertyValue('--line').trim() || '#243244';
  const muted = css.getPropertyValue('--muted').trim() || '#93a3b5';
  // The future is shaded.
  if (now < to) {
    g.fillStyle = css.getPropertyValue('--raised').trim() || '#1a2533';
    g.fillRect(Math.max(0, x(now)), 0, W, STRIP_H);
  }
  g.fillStyle = line;
  g.fillRect(0, BLOCK_Y, W, BLOCK_H);
  for (const b of blocksOf(segments)) {
    const x0 = Math.max(0, x(b.start));
    const x1 = Math.min(W, x(b.end));
    if (x1 <= x0) continue;
    g.fillStyle = COLORS[b.stream] || COLORS.main;
    if (b.stream === 'sub') g.fillRect(x0, BLOCK_Y + BLOCK_H - SUB_H, Math.max(1, x1 - x0), SUB_H);
    else g.fillRect(x0, BLOCK_Y, Math.max(1, x1 - x0), BLOCK_H - SUB_H);
  }
  for (const e of events) {
    const x0 = x(e.start);
    const x1 = x(markEnd(e));
    if (x1 < 0 || x0 > W) continue;
    g.fillStyle = markColor(e);
    g.fillRect(x0, MARK_Y, Math.max(3, x1 - x0), MARK_H);
  }
  // Labels on round wall-clock times, day lines at midnights.
  const step = labelStep(span, width);
  g.font = '12px ' + (css.getPropertyValue('--font').trim() || 'sans-serif');
  g.textBaseline = 'alphabetic';
  for (const t of tickTimes(from, to, step)) {
    const px = Math.round(x(t)) + 0.5;
    const z = zonedTime(t);
    const midnight = z && z.h === 0 && z.mi === 0;
    g.fillStyle = midnight ? muted : line;
    g.fillRect(px - 0.5, midnight ? 0 : LABEL_Y + 2, 1, midnight ? STRIP_H : BLOCK_Y - LABEL_Y - 2);
    if (small && !midnight && Math.round(t / step) % 2) continue;
    g.fillStyle = muted;
    g.fillText(midnight ? fmtDay(t) : fmtTick(t), px + 3, LABEL_Y - 2);
  }
}

// props: cache, version, view {start, span, follow}, now, pos, marker, clip {start, end}, onView(next),
// onJump(at), onEvent(ev), onLive(), onMarker(at|null), picture(ev) (the event's picture address)
function Timeline(props) {
  const { cache, version, view, now, pos, marker, clip } = props;
  const wrap = useRef(null);
  const canvas = useRef(null);
  const [width, setWidth] = useState(0);
  const drawn = useRef(null);
  const [hover, setHover] = useState(null);
  const p = useRef(props);
  p.current = props;
  const gesture = useRef({ armed: 0, zoomed: 0, pts: new Map(), drag: null, pinch: null, flick: 0 });

  useLayoutEffect(() => {
    const el = wrap.current;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    setWidth(el.clientWidth);
    return () => ro.disconnect();
  }, []);

  // Redraws only when the view slid beyond the drawn strip, the span or the data changed.
  const d = drawn.current;
  const slid = d ? view.start - d.from - view.span : 0;
  const stale = !d || d.span !== view.span || d.width !== width || d.version !== version
    || Math.abs(slid) > view.span * 0.9 || (d.now < d.from + 3 * view.span && now - d.now > 5000);
  useLayoutEffect(() => {
    if (!width || !canvas.current) return;
    if (stale) {
      const from = view.start - view.span;
      const to = from + 3 * view.span;
      drawStrip(canvas.current, {
        from, span: view.span, width, now, small: width < 600,
        segments: cache.segments(from, to), events: cache.events(from, to),
      });
      drawn.current = { from, span: view.span, width, version, now };
    }
    const dd = drawn.current;
    canvas.current.style.transform = `translateX(${-((view.start - dd.from) / view.span) * width}px)`;
  });

  const xOf = (ms) => ((ms - view.start) / view.span) * width;
  // From the latest view: the wheel and touch listeners are added once.
  const timeAt = (clientX) => {
    const r = wrap.current.getBoundingClientRect();
    const v = p.current.view;
    return v.start + ((clientX - r.left) / r.width) * v.span;
  };
  const eventAt = (clientX, touch) => {
    const r = wrap.current.getBoundingClientRect();
    const px = clientX - r.left;
    const reach = touch ? 14 : 8;
    let best = null;
    let bestD = Infinity;
    for (const e of cache.events(view.start - view.span, view.start + 2 * view.span)) {
      const x0 = xOf(e.start);
      const x1 = Math.max(x0 + 3, xOf(markEnd(e)));
      const dist = px < x0 ? x0 - px : px > x1 ? px - x1 : 0;
      if (dist <= reach && dist < bestD) { best = e; bestD = dist; }
    }
    return best;
  };

  const slide = (dms) => {
    const v = p.current.view;
    const start = Math.min(v.start + dms, Date.now() - v.span * (1 - EDGE));
    p.current.onView({ ...v, start, follow: false });
  };
  const zoomAround = (factor, ms) => {
    const v = p.current.view;
    const span = clampSpan(v.span * factor);
    if (span === v.span) return;
    gesture.current.zoomed = Date.now();
    if (v.follow) {
      p.current.onView({ span, start: Date.now() - span * (1 - EDGE), follow: true });
      return;
    }
    const f = (ms - v.start) / v.span;
    const start = Math.min(ms - f * span, Date.now() - span * (1 - EDGE));
    p.current.onView({ span, start, follow: false });
  };

  const stopFlick = () => { cancelAnimationFrame(gesture.current.flick); gesture.current.flick = 0; };

  const onPointerDown = (e) => {
    if (e.button !== 0 && e.pointerType === 'mouse') return;
    const gs = gesture.current;
    stopFlick();
    gs.armed = Date.now();
    wrap.current.setPointerCapture(e.pointerId);
    gs.pts.set(e.pointerId, { x: e.clientX });
    if (gs.pts.size === 2) {
      const [a, b] = [...gs.pts.values()];
      gs.pinch = { d: Math.abs(a.x - b.x) || 1, span: p.current.view.span, mid: timeAt((a.x + b.x) / 2) };
      gs.drag = null;
      return;
    }
    const onHead = Math.abs(e.clientX - wrap.current.getBoundingClientRect().left - xOf(p.current.pos)) <= (e.pointerType === 'touch' ? 16 : 8);
    gs.drag = { x0: e.clientX, x: e.clientX, start: p.current.view.start, moved: false, scrub: onHead && !p.current.live, touch: e.pointerType === 'touch', trail: [[performance.now(), e.clientX]] };
  };
  const onPointerMove = (e) => {
    const gs = gesture.current;
    if (e.pointerType === 'mouse' && !gs.pts.size) {
      gs.armed = Date.now();
      const ev = eventAt(e.clientX, false);
      const r = wrap.current.getBoundingClientRect();
      setHover(ev ? { ev, x: Math.min(Math.max(e.clientX - r.left, 70), r.width - 70) } : null);
    }
    if (!gs.pts.has(e.pointerId)) return;
    gs.pts.set(e.pointerId, { x: e.clientX });
    if (gs.pinch && gs.pts.size >= 2) {
      const [a, b] = [...gs.pts.values()];
      const dist = Math.abs(a.x - b.x) || 1;
      zoomAround((gs.pinch.span * (gs.pinch.d / dist)) / p.current.view.span, gs.pinch.mid);
      return;
    }
    const dr = gs.drag;
    if (!dr) return;
    dr.x = e.clientX;
    if (Math.abs(dr.x - dr.x0) > TAP_PX) dr.moved = true;
    if (!dr.moved) return;
    const w = wrap.current.getBoundingClientRect().width;
    if (dr.scrub) {
      p.current.onMarker(Math.min(Date.now(), timeAt(e.clientX)));
      return;
    }
    dr.trail.push([performance.now(), e.clientX]);
    if (dr.trail.length > 6) dr.trail.shift();
    const v = p.current.view;
    const start = Math.min(dr.start - ((dr.x - dr.x0) / w) * v.span, Date.now() - v.span * (1 - EDGE));
    p.current.onView({ ...v, start, follow: false });
  };
  const onPointerUp = (e) => {
    const gs = gesture.current;
    if (!gs.pts.has(e.pointerId)) return;
    gs.pts.delete(e.pointerId);
    if (gs.pinch) {
      if (gs.pts.size < 2) gs.pinch = null;
      gs.drag = null;
      return;
    }
    const dr = gs.drag;
    gs.drag = null;
    if (!dr || e.type === 'pointercancel') return;
    if (dr.scrub && dr.moved) {
      p.current.onMarker(null);
      p.current.onJump(Math.min(Date.now(), timeAt(e.clientX)));
      return;
    }
    if (!dr.moved) {
      const ev = eventAt(e.clientX, dr.touch);
      if (ev) p.current.onEvent(ev);
      else p.current.onJump(Math.min(Date.now(), timeAt(e.clientX)));
      return;
    }
    // A quick flick keeps sliding, slowing down, for at most about half a screen more.
    const [t0, x0] = dr.trail[0];
    const [t1, x1] = dr.trail[dr.trail.length - 1];
    const age = performance.now() - t1;
    let velocity = t1 > t0 && age < 80 ? (x1 - x0) / (t1 - t0) : 0; // px per ms
    if (Math.abs(velocity) < 0.3) return;
    const w = wrap.current.getBoundingClientRect().width;
    let left = w / 2;
    const tick = () => {
      const step = velocity * FLICK_FRAME;
      left -= Math.abs(step);
      velocity *= FLICK_DECAY;
      if (left <= 0 || Math.abs(velocity) < 0.02) { gs.flick = 0; return; }
      slide(-(step / w) * p.current.view.span);
      gs.flick = requestAnimationFrame(tick);
    };
    gs.flick = requestAnimationFrame(tick);
  };

  // The wheel zooms only when the timeline was just used, a zoom just happened or Ctrl is held; else
  // the page scrolls on.
  useEffect(() => {
    const el = wrap.current;
    const wheel = (e) => {
      const gs = gesture.current;
      const t = Date.now();
      const unit = e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? 400 : 1;
      const dx = e.deltaX * unit;
      const dy = e.deltaY * unit;
      if (Math.abs(dx) > Math.abs(dy) || (e.shiftKey && dy)) {
        e.preventDefault();
        gs.armed = t;
        const w = el.getBoundingClientRect().width;
        slide(((Math.abs(dx) > Math.abs(dy) ? dx : dy) / w) * p.current.view.span);
        return;
      }
      if (!(e.ctrlKey || t - gs.armed < WHEEL_ARMED || t - gs.zoomed < WHEEL_AFTER_ZOOM)) return;
      e.preventDefault();
      const step = Math.max(-WHEEL_STEP, Math.min(WHEEL_STEP, dy));
      zoomAround(Math.exp(WHEEL_RATE * step), timeAt(e.clientX));
    };
    el.addEventListener('wheel', wheel, { passive: false });
    return () => { el.removeEventListener('wheel', wheel); stopFlick(); };
  }, []);

  // Keys: arrows move a marker (jump on release), + and - zoom, End goes live.
  const onKeyDown = (e) => {
    const v = p.current.view;
    const step = keyStep(v.span);
    const base = p.current.marker ?? p.current.pos;
    let to = null;
    if (e.key === 'ArrowLeft') to = base - step;
    else if (e.key === 'ArrowRight') to = base + step;
    else if (e.key === 'PageUp') to = base - 6 * step;
    else if (e.key === 'PageDown') to = base + 6 * step;
    else if (e.key === 'Home') to = v.start;
    else if (e.key === '+' || e.key === '=') { e.preventDefault(); zoomAround(0.5, v.follow ? Date.now() : p.current.pos); return; }
    else if (e.key === '-') { e.preventDefault(); zoomAround(2, v.follow ? Date.now() : p.current.pos); return; }
    else if (e.key === 'End') { e.preventDefault(); e.stopPropagation(); p.current.onLive(); return; }
    if (to === null) return;
    e.preventDefault();
    to = Math.min(Date.now(), to);
    p.current.onMarker(to);
    if (to < v.start || to > v.start + v.span) p.current.onView({ ...v, start: to - v.span / 2, follow: false });
  };
  const onKeyUp = (e) => {
    if (!['ArrowLeft', 'ArrowRight', 'PageUp', 'PageDown', 'Home'].includes(e.key)) return;
    const m = p.current.marker;
    if (m === null || m === undefined) return;
    p.current.onMarker(null);
    p.current.onJump(m);
  };

  const headX = xOf(marker ?? pos);
  const clipA = clip.start && xOf(clip.start);
  const clipB = clip.end && xOf(clip.end);
  return html`<div class="pb-strip-wrap">
    <div class="pb-strip" ref=${wrap} tabindex="0" role="slider" aria-label="Timeline"
        aria-valuemin=${Math.round(view.start)} aria-valuemax=${Math.round(view.start + view.span)}
        aria-valuenow=${Math.round(marker ?? pos)} aria-valuetext=${fmtDay(marker ?? pos) + ' ' + fmtTime(marker ?? pos, { seconds: true })}
        onPointerDown=${onPointerDown} onPointerMove=${onPointerMove} onPointerUp=${onPointerUp}
        onPointerCancel=${onPointerUp} onPointerLeave=${() => setHover(null)} onKeyDown=${onKeyDown} onKeyUp=${onKeyUp}>
      <div class="pb-canvas-clip"><canvas class="pb-canvas" ref=${canvas}></canvas></div>
      ${clip.start > 0 && html`<div class="pb-clip" style=${{
        left: Math.max(-2, clipA) + 'px',
        width: Math.max(2, (clip.end > clip.start ? clipB : clipA + 2) - Math.max(-2, clipA)) + 'px' }}>
        ${clip.end > clip.start && html`<span class="pb-clip-len">${fmtDuration(clip.end - clip.start)}</span>`}
      </div>`}
      <div class=${'pb-head' + (marker != null ? ' marker' : '')} style=${{ left: headX + 'px' }}
        hidden=${headX < -2 || headX > width + 2}></div>
      ${hover && html`<div class="pb-hover" style=${{ left: hover.x + 'px' }}>
        <${EventPicture} ev=${hover.ev} picture=${props.picture} />
        <span>${labelName(hover.ev.label)} · ${fmtTime(hover.ev.start)}</span>
      </div>`}
    </div>
  </div>`;
}

// An event's picture, asked for once per address; a failure leaves an empty box.
const brokenPictures = new Set();

function EventPicture({ ev, picture }) {
  const src = picture(ev);
  const [broken, setBroken] = useState(() => brokenPictures.has(src));
  useEffect(() => setBroken(brokenPictures.has(src)), [src]);
  if (broken) return html`<span class="pb-pic blank" aria-hidden="true"></span>`;
  return html`<img class="pb-pic" alt="" loading="lazy" src=${src}
    onError=${() => { brokenPictures.add(src); setBroken(true); }} />`;
}

const TYPING = 'input, textarea, select, [contenteditable="true"], [contenteditable=""]';
const BAR_MS = 3000;
const STEP_GATHER = 450;    // quick presses of the step buttons add up
const AFTER_EVENT = 3000;   // previous and next step from the event just jumped to within this
const camPath = (id) => encodeURIComponent(id);

function download(url, name) {
  const a = document.createElement('a');
  a.href = withToken(url);
  a.download = name || '';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// The live picture and the recordings' video elements in one picture box (the playback page's own).
function Stage({ cam, sound, boxRef, playerRef, imm, onTap, zoomRef, onZoom, children }) {
  const stage = useRef(null);
  const zoomBox = useRef(null);
  useLayoutEffect(() => {
    const box = boxRef.current;
    const p = document.createElement('wv-player');
    p.setAttribute('camera', cam.id);
    p.setAttribute('single', '');
    p.setAttribute('fit', 'contain');
    box.appendChild(p);
    playerRef.current = p;
    return () => { p.remove(); playerRef.current = null; };
  }, []);
  useLayoutEffect(() => {
    const p = playerRef.current;
    if (p && p.getAttribute('camera') !== cam.id) p.setAttribute('camera', cam.id);
  }, [cam.id]);
  useLayoutEffect(() => {
    const p = playerRef.current;
    if (!p) return;
    if (sound) p.setAttribute('audio', '');
    else p.removeAttribute('audio');
  }, [sound]);
  const tap = useRef(onTap);
  tap.current = onTap;
  useEffect(() => {
    const z = attachZoom(zoomBox.current, { onTap: () => tap.current && tap.current(), onChange: (v) => onZoom(v.s > 1) });
    zoomRef.current = z;
    return () => { z.detach(); zoomRef.current = null; };
  }, []);
  const r = (((Number(cam.rotate) || 0) % 360) + 360) % 360;
  const aspect = camAspect(cam);
  return html`<div class=${'pb-stage' + (imm ? ' immersive' : '')} ref=${stage} style=${imm ? undefined : { '--aspect': String(aspect) }}>
    <div class="zoom-box" ref=${zoomBox}>
      <div class=${'player-box' + (r ? ' rot-' + r : '')} ref=${boxRef}></div>
    </div>
    ${children}
  </div>`;
}

// The player with its timeline and controls. embedded: under the camera page's picture (no header, no
// clip buttons, no event list), with that page's player (getPlayer) and picture box (getBox).
function Playback({ cam, embedded, at: startAt, getPlayer, getBox, sound, handle, imm, zoomRef, tapRef, children }) {
  const camera = cam.id;
  const [, redraw] = useState(0);
  const bump = useCallback(() => redraw((n) => n + 1), []);
  const [version, setVersion] = useState(0);
  const [view, setViewState] = useState(() => {
    const span = storedSpan();
    return startAt ? { span, start: startAt - span / 2, follow: false } : { span, start: Date.now() - span * (1 - EDGE), follow: true };
  });
  const [now, setNow] = useState(Date.now());
  const [marker, setMarker] = useState(null);
  const [quality, setQuality] = useState(storedQuality);
  const [rate, setRate] = useState(1);
  const [clip, setClip] = useState({ start: 0, end: 0 });
  const [goText, setGoText] = useState('');
  const [half, setHalf] = useState('');
  const [goError, setGoError] = useState('');
  const [saving, setSaving] = useState('');
  const engine = useRef(null);
  const cache = useRef(null);
  const lastEvent = useRef(null);
  const steps = useRef({ base: 0, total: 0, timer: 0 });
  const touched = useRef(0);    // the last time the user moved the view
  const viewRef = useRef(view);
  viewRef.current = view;

  const setView = useCallback((v) => {
    touched.current = Date.now();
    const span = clampSpan(v.span);
    if (span !== viewRef.current.span) {
      try { localStorage.setItem('wvPbSpan', String(span)); } catch { /* kept for this visit */ }
    }
    setViewState({ ...v, span });
  }, []);

  if (!cache.current || cache.current.camera !== camera) {
    if (cache.current) cache.current.gone = true;
    cache.current = new TimelineCache(camera, () => setVersion((n) => n + 1));
  }
  const tl = cache.current;

  // The engine lives as long as the camera; its videos sit in the picture box over the live picture.
  useLayoutEffect(() => {
    const box = getBox();
    const host = document.createElement('div');
    host.className = 'pb-videos';
    box.appendChild(host);
    const e = new Engine(host, {
      camera,
      cam: () => ((store.state && store.state.cameras) || []).find((c) => c.id === camera) || cam,
      quality: storedQuality(),
      muted: !sound,
      onChange: bump,
      onLive: (live) => {
        const p = getPlayer();
        if (p) p.hidden = !live;
        if (live) {
          if (zoomRef && zoomRef.current) zoomRef.current.reset();
          const v = viewRef.current;
          setViewState({ span: v.span, start: Date.now() - v.span * (1 - EDGE), follow: true });
        }
      },
      lookup: (ms) => coveringRecording(cache.current.all(), ms),
      following: (rec) => followingRecording(cache.current.all(), rec),
    });
    engine.current = e;
    if (handle) handle.current = { goLive: () => e.goLive(), get live() { return e.live; } };
    if (startAt) e.jump(startAt);
    return () => {
      e.destroy();
      host.remove();
      const p = getPlayer();
      if (p) p.hidden = false;
      if (handle) handle.current = null;
    };
  }, [camera]);

  useEffect(() => { if (engine.current) engine.current.setMuted(!sound); }, [sound]);

  const eng = engine.current;
  const live = !eng || eng.live;
  const pos = eng ? eng.position() : now;
  const playing = eng && !eng.paused;

  // Once a second: the present moves, a followed view with it; the playhead is kept in view.
  useEffect(() => {
    const t = setInterval(() => {
      const n = Date.now();
      setNow(n);
      const v = viewRef.current;
      const e = engine.current;
      if (v.follow) {
        setViewState({ ...v, start: n - v.span * (1 - EDGE) });
      } else if (e && !e.live && !e.paused && n - touched.current > BAR_MS) {
        const p = e.position();
        if (p > v.start + v.span || p < v.start) setViewState({ ...v, start: p - v.span * 0.1 });
      }
    }, 1000);
    return () => clearInterval(t);
  }, []);

  // The date box's day: the day in the middle of the view (today while following the present).
  const centre = view.follow ? now : view.start + view.span / 2;
  const day = dayKey(Math.min(centre, now));
  const dayStart = parseDayKey(day);
  const dayEnd = addDays(dayStart, 1);

  useEffect(() => {
    tl.want(wantedPieces(view.start, view.span, dayStart, dayEnd, now), now);
  }, [tl, view.start, view.span, day, Math.floor(now / STALE)]);

  // Live messages: a picture that became ready, and new or changed events of this camera.
  useEffect(() => {
    const timers = new Set();
    const off = onLive((type, data) => {
      if (!data) return;
      if (type === 'event_media' && data.snapshot) {
        tl.setSnapshot(data.id, data.snapshot);
        setVersion((n) => n + 1);
      } else if (type === 'event' && data.event && data.event.camera === camera) {
        const start = data.event.start;
        const t = setTimeout(() => { timers.delete(t); tl.refresh(start); }, 1500);
        timers.add(t);
      }
    });
    return () => { off(); for (const t of timers) clearTimeout(t); };
  }, [tl]);

  // ---- Moving through time ----

  const show = (at) => {
    const v = viewRef.current;
    if (at < v.start || at > v.start + v.span) setView({ ...v, start: at - v.span / 2, follow: false });
    else if (v.follow) setView({ ...v, follow: false });
  };
  const jump = (at, opts) => {
    if (!eng) return;
    lastEvent.current = opts && opts.event ? { ev: opts.event, at } : null;
    if (Date.now() - at >= LIVE_GAP) show(at);
    eng.jump(at, opts);
  };
  const goLive = () => {
    lastEvent.current = null;
    if (eng) eng.goLive();
  };
  const playEvent = (ev) => jump(ev.start - EVENT_LEAD, { event: ev });

  const stepTo = (target, back) => {
    const segs = tl.all();
    const covered = segs.some((s) => s.start <= target && s.end > target);
    if (back && !covered && segs.some((s) => s.start > target)) {
      const before = segs.filter((s) => s.end <= target);
      const main = before.filter((s) => s.stream === 'main');
      const pool = main.length ? main : before;
      const last = pool.reduce((a, s) => (!a || s.end > a.end ? s : a), null);
      if (!last) {
        toast(TEXT.noEarlier);
        return;
      }
      jump(last.end - 10 * SEC);
      return;
    }
    jump(Math.min(target, Date.now()));
  };
  const step = (delta) => {
    const st = steps.current;
    if (!st.timer) {
      st.base = live ? Date.now() : pos;
      st.total = 0;
    }
    st.total += delta;
    clearTimeout(st.timer);
    setMarker(Math.min(Date.now(), st.base + st.total));
    st.timer = setTimeout(() => {
      st.timer = 0;
      setMarker(null);
      stepTo(st.base + st.total, st.total < 0);
    }, STEP_GATHER);
  };

  const fromEvent = () => {
    const l = lastEvent.current;
    return l && Math.abs(pos - l.at) <= AFTER_EVENT ? l.ev : null;
  };
  const nextEv = () => {
    const ev = nextEvent(tl.allEvents(), pos, fromEvent());
    if (ev && ev.start <= Date.now()) playEvent(ev);
    else toast(TEXT.noLaterEvents);
  };
  const prevEv = () => {
    const ev = prevEvent(tl.allEvents(), pos, fromEvent());
    if (ev) playEvent(ev);
    else toast(TEXT.noEarlierEvents);
  };

  const toDay = (start) => {
    if (!Number.isFinite(start)) return;
    const z = zonedTime(centre);
    const d = zonedTime(start);
    if (!z || !d) return;
    const target = fromZoned(d.y, d.m, d.d, z.h, z.mi, z.s);
    const v = viewRef.current;
    if (target >= Date.now()) setView({ ...v, start: Date.now() - v.span * (1 - EDGE), follow: true });
    else setView({ ...v, start: target - v.span / 2, follow: false });
  };

  const goTime = (e) => {
    e.preventDefault();
    const r = parseGoTime(goText, { h24: uses24h(), half, dayStart });
    if (r.error) {
      setGoError(r.error);
      return;
    }
    setGoError('');
    const v = viewRef.current;
    const span = v.span >= DAY ? HOUR : v.span;
    setView({ span, start: r.at - span / 2, follow: false });
    lastEvent.current = null;
    if (eng) eng.jump(r.at);
  };

  const pickQuality = (q) => {
    setQuality(q);
    keepQuality(q);
    if (eng) eng.setQuality(q);
  };
  const pickRate = (r) => {
    setRate(r);
    if (eng) eng.setRate(r);
  };

  // ---- Saving ----

  const save = async (body, what) => {
    setSaving(what);
    try {
      const r = await exportClip({ camera, stream: 'main', ...body });
      download(r.url, r.name);
      toast('Saved ' + r.name, 'ok');
    } catch (err) {
      toast((err && err.message) || String(err), 'error');
    } finally {
      setSaving('');
    }
  };
  const saveClip = () => {
    if (!(clip.start > 0 && clip.end > clip.start)) {
      toast(TEXT.needClip, 'error');
      return;
    }
    save({ start: Math.round(clip.start), end: Math.round(clip.end), timelapse: 0 }, 'clip');
  };
  const saveTimelapse = () => save({ start: dayStart, end: Math.min(dayEnd, Date.now()), timelapse: TIMELAPSE_SPEED }, 'timelapse');

  // ---- Keys anywhere on the page: End goes live, Space or k plays and pauses ----

  const keys = useRef(null);
  keys.current = (e) => {
    if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || layerOpen()) return;
    const t = e.target;
    if (t && t.closest && (t.closest(TYPING) || t.closest('button, a, [role="slider"]'))) return;
    if (e.key === 'End') {
      e.preventDefault();
      goLive();
    } else if (e.key === ' ' || e.key === 'k') {
      e.preventDefault();
      if (eng) eng.togglePlay();
    }
  };
  useEffect(() => {
    const k = (e) => keys.current(e);
    document.addEventListener('keydown', k);
    return () => document.removeEventListener('keydown', k);
  }, []);

  const picture = (ev) => withToken(eventFilePath(ev.id, 'snapshot.jpg', ev.snapshot ? undefined : { make: 1 }));

  // ---- Drawing ----

  const viewTo = view.start + view.span;
  let message = null;
  if (tl.failed) {
    message = html`<p class="pb-msg" role="alert">${TEXT.failed}
      <button type="button" class="link-btn" onClick=${() => tl.retry()}>Try again</button></p>`;
  } else if (!tl.has(view.start, Math.min(viewTo, now))) {
    message = html`<p class="pb-msg muted">${TEXT.loading}</p>`;
  } else if (!tl.segments(view.start, viewTo).length) {
    message = html`<p class="pb-msg muted">${TEXT.nothing}</p>`;
  }

  const timeline = html`<${Timeline} cache=${tl} version=${version} view=${view} now=${now} pos=${pos}
    marker=${marker} clip=${clip} live=${live} onView=${setView} onJump=${(t) => jump(t)} onEvent=${playEvent}
    onLive=${goLive} onMarker=${setMarker} picture=${picture} />`;

  const readout = live
    ? html`<span class="pb-live-chip"><span class="live-dot"></span>Live</span>`
    : html`<span class="pb-time"><span class="pb-day">${fmtDay(pos)}</span> ${fmtTime(pos, { seconds: true })}</span>`;

  const transport = html`<div class="pb-transport">
    <button type="button" class="icon-btn" aria-label=${playing ? 'Pause' : 'Play'} disabled=${live}
      onClick=${() => eng && eng.togglePlay()}><${Icon} name=${playing ? 'pause' : 'play'} size=${22} /></button>
    ${readout}
    ${eng && eng.error && html`<span class="pb-error" role="alert">${eng.error}</span>`}
    <button type="button" class=${'btn pb-go-live' + (live ? ' on' : '')} aria-pressed=${live} onClick=${goLive}>Live</button>
  </div>`;

  const stepRow = html`<div class="pb-steps" role="group" aria-label="Steps">
    <button type="button" class="btn pb-ev-btn" onClick=${prevEv} aria-label="Previous event" title="Previous event">
      <${Icon} name="skip-back" size=${18} /></button>
    ${STEP_BUTTONS.map(([ms, t]) => html`<button type="button" class="btn pb-step" key=${'b' + t}
      aria-label=${'Back ' + t} onClick=${() => step(-ms)}>−${t}</button>`)}
    ${[...STEP_BUTTONS].reverse().map(([ms, t]) => html`<button type="button" class="btn pb-step" key=${'f' + t}
      aria-label=${'Forward ' + t} onClick=${() => step(ms)}>+${t}</button>`)}
    <button type="button" class="btn pb-ev-btn" onClick=${nextEv} aria-label="Next event" title="Next event">
      <${Icon} name="skip-forward" size=${18} /></button>
  </div>`;

  const today = dayKey(now);
  const dayRow = html`<div class="pb-when">
    <div class="pb-day-box" role="group" aria-label="Day">
      <button type="button" class="icon-btn" aria-label="Previous day" onClick=${() => toDay(addDays(dayStart, -1))}>
        <${Icon} name="chevron-left" size=${20} /></button>
      <input type="date" class="pb-date" aria-label="Day" value=${day} max=${today}
        onChange=${(e) => toDay(parseDayKey(e.currentTarget.value > today ? today : e.currentTarget.value))} />
      <button type="button" class="icon-btn" aria-label="Next day" disabled=${day >= today}
        onClick=${() => toDay(addDays(dayStart, 1))}><${Icon} name="next" size=${20} /></button>
    </div>
    <form class="pb-goto" onSubmit=${goTime}>
      <input class="pb-goto-text" aria-label="Go to time" placeholder=${uses24h() ? '18:30' : '6:30'} value=${goText}
        onInput=${(e) => { setGoText(e.currentTarget.value); setGoError(''); }} />
      ${!uses24h() && html`<${Segmented} label="Morning or afternoon" value=${half}
        options=${[['am', 'am'], ['pm', 'pm']]} onChange=${setHalf} />`}
      <button type="submit" class="btn">Go to time</button>
      ${goError && html`<span class="pb-goto-error" role="alert">${goError}</span>`}
    </form>
  </div>`;

  const zoomRow = html`<div class="pb-span">
    <span class="pb-span-label muted">Timeline shows</span>
    <div class="segmented" role="group" aria-label="Timeline shows">
      ${PRESETS.map(([ms, t]) => html`<button type="button" key=${t} class=${'segment' + (view.span === ms ? ' on' : '')}
        aria-pressed=${view.span === ms} onClick=${() => setView(view.follow
          ? { span: ms, start: Date.now() - ms * (1 - EDGE), follow: true }
          : { span: ms, start: view.start + view.span / 2 - ms / 2, follow: false })}>${t}</button>`)}
    </div>
  </div>`;

  const settingsRow = html`<div class="pb-settings">
    <div class="segmented pb-speeds" role="group" aria-label="Speed">
      ${SPEEDS.map((s) => html`<button type="button" key=${s} class=${'segment' + (rate === s ? ' on' : '')}
        aria-pressed=${rate === s} onClick=${() => pickRate(s)}>${s}×</button>`)}
    </div>
    <${Segmented} label="Quality" value=${quality} options=${QUALITIES} onChange=${pickQuality} />
  </div>`;

  const legend = html`<ul class="pb-legend" aria-label="Legend">
    ${LEGEND.map(([k, t]) => html`<li key=${k}><span class="pb-swatch" style=${{ background: COLORS[k] }}></span>${t}</li>`)}
  </ul>`;

  const clipRow = !embedded && html`<div class="pb-clips" role="group" aria-label="Clips">
    <button type="button" class="btn" onClick=${() => setClip((c) => ({ ...c, start: pos }))}>Clip start</button>
    <button type="button" class="btn" onClick=${() => setClip((c) => ({ ...c, end: pos }))}>Clip end</button>
    <button type="button" class="btn primary" disabled=${!!saving} onClick=${saveClip}>
      <${Icon} name="download" />${saving === 'clip' ? 'Saving…' : 'Save clip'}</button>
    <button type="button" class="btn" disabled=${!!saving} onClick=${saveTimelapse}>
      <${Icon} name="film" />${saving === 'timelapse' ? 'Saving…' : 'Day timelapse'}</button>
    ${clip.start > 0 && html`<span class="pb-clip-text muted">${fmtTime(clip.start, { seconds: true })}
      ${clip.end > 0 ? ' – ' + fmtTime(clip.end, { seconds: true }) : ''}
      ${clip.end > clip.start ? ' · ' + fmtDuration(clip.end - clip.start) : ''}</span>`}
  </div>`;

  const dayEvents = !embedded && (() => {
    const list = tl.events(dayStart, dayEnd).filter((e) => e.start >= dayStart).reverse();
    const shown = list.slice(0, DAY_EVENTS);
    return html`<section class="pb-events" aria-label="Events of the day">
      <h2 class="side-title">Events · ${fmtDay(dayStart)}</h2>
      ${!shown.length && html`<p class="muted small">${tl.has(dayStart, Math.min(dayEnd, now)) ? 'No events this day.' : TEXT.loading}</p>`}
      <ul class="pb-event-list">${shown.map((ev) => html`<li key=${ev.id}>
        <button type="button" class="pb-event" onClick=${() => playEvent(ev)}>
          <${EventPicture} ev=${ev} picture=${picture} />
          <span class="pb-event-label">${labelName(ev.label)}</span>
          <span class="pb-event-time muted">${fmtTime(ev.start)}</span>
        </button></li>`)}</ul>
      ${list.length > DAY_EVENTS && html`<p class="muted small">${TEXT.moreEvents}</p>`}
    </section>`;
  })();

  if (tapRef) tapRef.current = { imm };
  const controls = html`<div class="pb-controls">
    ${transport}
    ${timeline}
    ${message}
    ${legend}
    <div class="pb-row">${stepRow}${zoomRow}</div>
    <div class="pb-row">${dayRow}${settingsRow}</div>
    ${clipRow}
    ${embedded && html`<a class="btn pb-full-link" href=${'#/playback?camera=' + camPath(camera) + (live ? '' : '&at=' + Math.round(pos))}>
      <${Icon} name="film" />Clips and full playback</a>`}
  </div>`;
  return children({ controls, timeline, transport, dayEvents, live, waiting: !!(eng && (eng.waiting || eng.pending >= 0)) });
}

// ---------------------------------------------------------------------------
// The pages

// Under the picture of a camera's own page: that page's live player element (its parent is the picture
// box) and sound switch; handle (optional) receives { goLive, live }.
export function PlaybackView({ cam, player, sound, handle }) {
  return html`<div class="pb-view">
    <${Playback} key=${cam.id} cam=${cam} embedded sound=${sound} handle=${handle}
      getPlayer=${() => player.current} getBox=${() => player.current && player.current.parentElement}>
      ${(parts) => parts.controls}
    <//>
  </div>`;
}

function cameraChoice(cams, wanted) {
  return cams.find((c) => c.id === wanted) || cams.find((c) => c.enabled !== false) || cams[0];
}

export function PlaybackPage({ query = {} }) {
  useStore();
  const st = store.state || {};
  const cams = st.cameras || [];
  const [picked, setPicked] = useState(query.camera || '');
  useEffect(() => { if (query.camera) setPicked(query.camera); }, [query.camera]);
  const [sound, setSound] = useState(false);
  const imm = useImmersive();
  const boxRef = useRef(null);
  const playerRef = useRef(null);
  const zoomRef = useRef(null);
  const [zoomed, setZoomed] = useState(false);
  const [bar, setBar] = useState(true);
  const barTimer = useRef(0);
  const onBar = useRef(false);

  const poke = useCallback(() => {
    setBar(true);
    clearTimeout(barTimer.current);
    barTimer.current = setTimeout(() => {
      const a = document.activeElement;
      if (onBar.current || (a && a.closest && a.closest('.pb-imm-bar') && a.closest(TYPING))) poke();
      else setBar(false);
    }, BAR_MS);
  }, []);
  useEffect(() => {
    if (!imm.on) {
      clearTimeout(barTimer.current);
      setBar(true);
      return undefined;
    }
    poke();
    let at = '';
    const move = (e) => {
      const p = e.screenX + ',' + e.screenY;
      if (p === at) return;
      at = p;
      poke();
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('keydown', poke);
    return () => {
      clearTimeout(barTimer.current);
      document.removeEventListener('mousemove', move);
      document.removeEventListener('keydown', poke);
    };
  }, [imm.on]);

  if (!cams.length) {
    return html`<div class="page pb-page">
      <${EmptyState} icon="film" title=${TEXT.noCameras}>
        <p>${TEXT.noCamerasHint}</p>
        ${store.user && store.user.role === 'admin' && html`<a class="btn primary" href="#/settings/cameras/new">
          <${Icon} name="plus" />Add a camera</a>`}
      <//>
    </div>`;
  }
  const cam = cameraChoice(cams, picked);
  const at = queryAt(query.at);
  const pick = (id) => {
    setPicked(id);
    history.replaceState(history.state, '', '#/playback?camera=' + camPath(id));
  };
  const tap = () => {
    if (!imm.on) return;
    if (bar) { clearTimeout(barTimer.current); setBar(false); } else poke();
  };

  return html`<div class=${'page pb-page' + (imm.on ? ' pb-imm' : '')}>
    <header class="pb-page-head">
      <h1 class="page-title">Playback</h1>
      ${cams.length > 1 && html`<select class="pb-camera" aria-label="Camera" value=${cam.id}
        onChange=${(e) => pick(e.currentTarget.value)}>
        ${cams.map((c) => html`<option key=${c.id} value=${c.id}>${c.name || c.id}</option>`)}
      </select>`}
      ${cams.length === 1 && html`<span class="pb-camera-name muted">${cam.name || cam.id}</span>`}
    </header>
    <${Playback} key=${cam.id + '@' + at} cam=${cam} at=${at} sound=${sound} imm=${imm.on} zoomRef=${zoomRef}
      getPlayer=${() => playerRef.current} getBox=${() => boxRef.current}>
      ${(parts) => html`<div class="pb-layout">
        <div class="pb-main">
          <${Stage} cam=${cam} sound=${sound} boxRef=${boxRef} playerRef=${playerRef} imm=${imm.on}
              onTap=${tap} zoomRef=${zoomRef} onZoom=${setZoomed}>
            ${parts.waiting && html`<div class="pb-stage-status" role="status">${TEXT.loading}</div>`}
            ${zoomed && html`<button type="button" class="btn pb-zoom-reset" onClick=${() => zoomRef.current && zoomRef.current.reset()}>1×</button>`}
            <div class="pb-stage-tools">
              <button type="button" class="icon-btn" aria-label=${sound ? 'Sound off' : 'Sound on'} aria-pressed=${sound}
                onClick=${() => setSound(!sound)}><${Icon} name=${sound ? 'volume' : 'volume-off'} size=${20} /></button>
              ${!imm.on && html`<button type="button" class="icon-btn" aria-label="Full screen" onClick=${imm.enter}>
                <${Icon} name="maximize" size=${20} /></button>`}
            </div>
            ${imm.on && html`<div class="pb-imm-bar" hidden=${!bar}
                onPointerEnter=${() => { onBar.current = true; }} onPointerLeave=${() => { onBar.current = false; }}>
              <div class="pb-imm-top">
                <span class="pb-imm-name">${cam.name}</span>
                ${parts.transport}
                <button type="button" class="icon-btn" aria-label="Leave full screen" onClick=${imm.leave}>
                  <${Icon} name="minimize" size=${22} /></button>
              </div>
              ${parts.timeline}
            </div>`}
          <//>
          ${!imm.on && parts.controls}
        </div>
        ${!imm.on && html`<aside class="pb-side">${parts.dayEvents}</aside>`}
      </div>`}
    <//>
  </div>`;
}
