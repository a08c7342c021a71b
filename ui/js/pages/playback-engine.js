// The playback page's player of recordings: what this browser plays, and the engine that loads a
// camera's recordings into two video elements and plays them as one continuous stream.
import { withToken } from '../api/client.js';
import { recordingPath, recordingAt, recordingViewPath } from '../api/recordings.js';
import { toast } from '../dialogs.js';
import {
  SEC, COPY_WAIT, LIVE_GAP, NEAR_LIVE, LATE_START, END_MARGIN, TEXT, shapeOf, isH265, isBig, sendModes,
  playingFrom, log,
} from './playback-data.js';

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
