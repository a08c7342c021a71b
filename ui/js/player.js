// The live player element <wv-player>: one camera, played over the live proxy's WebSocket by the base
// element of vendor/video-rtc.js. Adds the choice of stream and transport, the status layer, the
// freeze watchdog with its reports, sound, the still grab and reload.
//
// Attributes: camera, quality ("auto" | "sub" | "main"; absent: the camera's own choice), audio
// (present: sound on), fit ("contain" | "cover" | "fill"; styled by the shell's sheet), mic (present:
// talk), single (present: shown on its own). camera, quality and mic reconnect; audio only mutes or
// unmutes; fit only restyles.
//
// The decisions are plain functions exported for the tests; importing this under node defines no
// element.
import { VideoRTC, TRANSPORTS } from '/vendor/video-rtc.js';
import { store } from './store.js';
import { withToken } from './api/client.js';
import { liveSocketPath } from './api/cameras.js';
import { reportPath } from './api/system.js';

export const TEXT = {
  connecting: 'Connecting…',
  format: "This browser can't play this camera's video format",
  unreachable: 'Camera not reachable — retrying',
};

// Seconds between two looks of the watchdog; a picture still this long counts as a freeze.
export const WATCH_STEP = 2;
export const FREEZE_AFTER = 6;

let hevc;
// Whether this browser's media source plays HEVC (asked once).
export function hevcOK() {
  if (hevc === undefined) {
    const MS = globalThis.ManagedMediaSource || globalThis.MediaSource;
    try {
      hevc = !!MS && MS.isTypeSupported('video/mp4; codecs="hvc1.1.6.L153.B0"');
    } catch {
      hevc = false;
    }
  }
  return hevc;
}

export function isHEVC(cam) {
  const codec = String((cam && cam.features && cam.features.codec) || '').toUpperCase();
  return codec.includes('265') || codec.includes('HEVC');
}

// The engine stream a player asks for, and the quality it stands for ("main" or "sub"; "" for a
// camera the state does not know, whose attribute names the stream as it is).
// opts: quality (the attribute), single, degraded (by freezes), liveDefault (the site's), hevc (the
// browser plays HEVC). The element's size never matters, so a layout change never reconnects.
export function chooseStream(id, cam, { quality, single = false, degraded = false, liveDefault, hevc = false } = {}) {
  if (!cam) return { name: id, quality: '' };
  let q = quality || (cam.live && cam.live.quality) || liveDefault || 'auto';
  if (q !== 'sub' && q !== 'main') q = single ? 'main' : 'sub';
  if (degraded) q = 'sub';
  if (q === 'sub' && !cam.hasSub) q = 'main';
  if (q === 'sub') return { name: id + '_sub', quality: q };
  return { name: isHEVC(cam) && !hevc ? id + '_h264' : id, quality: q };
}

// The transports to try, in order. Talking needs WebRTC alone; a camera's own mode comes first
// (WebRTC backed by MSE, any other by MJPEG); else the fallback freezes chose, else MSE over the
// socket with no WebRTC racing it.
export function chooseModes(cam, { mic = false, fallback = '' } = {}) {
  if (mic) return 'webrtc';
  const m = cam && cam.live && cam.live.mode;
  if (m && m !== 'auto' && TRANSPORTS.includes(m)) {
    if (m === 'webrtc') return 'webrtc,mse';
    return m === 'mjpeg' ? 'mjpeg' : m + ',mjpeg';
  }
  return fallback || 'mse,hls,mjpeg';
}

// The freeze watchdog, one look every WATCH_STEP seconds. Input of a look: open (the WebSocket or
// WebRTC is open), mode, time (the video's current time), paused, hasData, quality (of the stream
// asked for) and fixed (the quality attribute pins it). Gives { play, freeze }: play asks to play a
// paused video that has data; freeze, when the picture stood still FREEZE_AFTER seconds, holds the
// report's detail, whether to degrade to the sub stream and the fallback transports ('' for none):
// the player then reloads.
export class Watchdog {
  constructor() {
    this.still = 0;
    this.freezes = 0;
    this.last = NaN;
  }

  tick({ open, mode, time, paused, hasData, quality, fixed }) {
    const out = { play: false, freeze: null };
    if (!open) {
      this.still = 0;
      this.last = NaN;
      return out;
    }
    if (paused && hasData) out.play = true;
    // These pictures have no clock to look at.
    if (mode === 'mjpeg' || mode === 'mp4') return out;
    this.still = time === this.last ? this.still + WATCH_STEP : 0;
    this.last = time;
    if (this.still < FREEZE_AFTER) return out;
    this.still = 0;
    this.freezes++;
    out.freeze = {
      detail: `mode=${mode} q=${quality} n=${this.freezes}`,
      degrade: this.freezes >= 2 && quality === 'main' && !fixed,
      fallback: this.freezes >= 5 && mode === 'mse' ? 'hls,mjpeg' : '',
    };
    return out;
  }

  // The video started playing.
  playing() {
    if (this.freezes > 0) this.freezes--;
  }
}

// At most one report per stream and kind per window.
export class ReportLimit {
  constructor(windowMs = 60000) {
    this.windowMs = windowMs;
    this.last = new Map();
  }

  allow(stream, kind, now) {
    const key = stream + '\n' + kind;
    const at = this.last.get(key);
    if (at !== undefined && now - at < this.windowMs) return false;
    this.last.set(key, now);
    return true;
  }
}

const reports = new ReportLimit();

// Sends a report so that it survives the page closing: a keep-alive request (a beacon cannot carry
// the header the server asks of a signed-in change, nor the token).
export function sendReport(body) {
  const headers = { 'Content-Type': 'application/json', 'X-WV': '1' };
  if (store.token) headers.Authorization = 'Bearer ' + store.token;
  return fetch(reportPath(), {
    method: 'POST', headers, body: JSON.stringify(body), credentials: 'same-origin', keepalive: true,
  }).catch(() => {});
}

// The engine's error text as the status layer says it, and the report's kind.
export function errorKind(text) {
  return /codecs/i.test(text) ? { kind: 'codec', status: TEXT.format } : { kind: 'error', status: TEXT.unreachable };
}

export class WVPlayer extends VideoRTC {
  static get observedAttributes() {
    return ['camera', 'quality', 'audio', 'mic'];
  }

  constructor() {
    super();
    this.DISCONNECT_TIMEOUT = 4000;
    this.RECONNECT_TIMEOUT = 2000;
    this.visibilityThreshold = 0.05;
    this.modes = 'mse,hls,mjpeg';
    // The transport the engine named ("mse", "hls", "mp4", "mjpeg", "webrtc"; "" before).
    this.mode = '';
    // "live" while the status layer is clear, else "connecting" or "error".
    this.state = 'connecting';
    // What the current connection asked for.
    this.stream = '';
    this.quality = '';
    this.degraded = false;
    this.fallback = '';
    this.watchdog = new Watchdog();
    this.watchTID = 0;
    this.status = null;
    // Sound was refused for want of a gesture: the next press or key tries again.
    this.soundBlocked = false;
    this.retrySound = () => {
      this.waitGesture(false);
      this.applySound();
    };
    this.onmessage.wv = (msg) => this.onengine(msg);
  }

  connectedCallback() {
    super.connectedCallback();
    if (!this.watchTID) this.watchTID = setInterval(() => this.watch(), WATCH_STEP * 1000);
  }

  disconnectedCallback() {
    super.disconnectedCallback();
    clearInterval(this.watchTID);
    this.watchTID = 0;
    this.waitGesture(false);
  }

  oninit() {
    super.oninit();
    this.video.muted = !this.hasAttribute('audio');
    this.video.addEventListener('playing', () => this.onplaying());
    const s = document.createElement('div');
    s.className = 'wv-status';
    s.setAttribute('role', 'status');
    this.status = s;
    this.appendChild(s);
    this.setStatus(TEXT.connecting, 'connecting');
  }

  attributeChangedCallback(name, old, value) {
    if (old === value || !this.video) return; // before the set-up the first connection reads them
    if (name === 'audio') return this.applySound();
    if (name === 'camera') {
      this.degraded = false;
      this.fallback = '';
      this.watchdog = new Watchdog();
      this.setStatus(TEXT.connecting, 'connecting');
    } else if (name === 'quality') {
      this.degraded = false;
    }
    this.reload();
  }

  onconnect() {
    if (!this.isConnected || this.ws || this.pc) return false;
    const id = this.getAttribute('camera') || '';
    if (!id) return false;
    const st = store.state || {};
    const cam = (st.cameras || []).find((c) => c && c.id === id);
    const mic = this.hasAttribute('mic');
    const pick = chooseStream(id, cam, {
      quality: this.getAttribute('quality'), single: this.hasAttribute('single'), degraded: this.degraded,
      liveDefault: st.liveDefault, hevc: hevcOK(),
    });
    this.stream = pick.name;
    this.quality = pick.quality;
    this.modes = chooseModes(cam, { mic, fallback: this.fallback });
    this.media = mic ? 'video,audio,microphone' : 'video,audio';
    const ws = location.protocol === 'https:' ? 'wss://' : 'ws://';
    this.wsURL = ws + location.host + withToken(liveSocketPath('src=' + encodeURIComponent(pick.name)));
    this.mode = '';
    if (this.state !== 'error') this.setStatus(TEXT.connecting, 'connecting');
    return super.onconnect();
  }

  ondisconnect() {
    super.ondisconnect();
    this.mode = '';
  }

  transportFailed(why) {
    this.mode = '';
    super.transportFailed(why);
  }

  // Reconnects now, choosing stream and transport afresh.
  reload() {
    this.ondisconnect();
    if (this.shown()) this.onconnect();
  }

  onengine(msg) {
    if (msg.type === 'error') {
      const text = String(msg.value ?? '');
      const { kind, status } = errorKind(text);
      this.setStatus(status, 'error');
      this.report(kind, text.slice(0, 200));
    } else if (msg.type === 'mp4' || TRANSPORTS.includes(msg.type)) {
      this.mode = msg.type;
    }
  }

  onstarted(transport) {
    if (transport === 'webrtc') this.mode = 'webrtc';
    // A picture without a video clock: the first one clears the status layer.
    if (transport === 'mjpeg') this.setStatus('', '');
  }

  onplaying() {
    this.watchdog.playing();
    this.setStatus('', '');
    if (this.hasAttribute('audio') && this.video.muted && !this.soundBlocked) this.applySound();
  }

  setStatus(text, kind) {
    this.state = text ? kind : 'live';
    if (!this.status) return;
    this.status.textContent = text;
    this.status.hidden = !text;
    this.status.dataset.kind = kind;
  }

  // ---- Sound ----

  play() {
    if (this.hasAttribute('audio')) return this.applySound();
    this.video.muted = true;
    this.video.play().catch(() => {});
  }

  // Sound as the audio attribute says. A browser that refuses sound without a gesture keeps the
  // picture playing muted, and the next press or key anywhere tries again; a play that fails for any
  // other reason (a reconnect interrupting it) changes nothing.
  applySound() {
    const v = this.video;
    if (!v) return;
    if (!this.hasAttribute('audio')) {
      v.muted = true;
      this.waitGesture(false);
      return;
    }
    v.muted = false;
    if (!v.srcObject && !v.hasAttribute('src')) return; // nothing to play yet (or MJPEG pictures)
    v.play().catch((e) => {
      if (!e || e.name !== 'NotAllowedError' || !this.hasAttribute('audio')) return;
      v.muted = true;
      v.play().catch(() => {});
      this.waitGesture(true);
    });
  }

  waitGesture(on) {
    this.soundBlocked = on;
    for (const type of ['pointerdown', 'keydown']) {
      if (on) document.addEventListener(type, this.retrySound, { capture: true });
      else document.removeEventListener(type, this.retrySound, { capture: true });
    }
  }

  // ---- Watchdog and reports ----

  watch() {
    const v = this.video;
    if (!v || document.visibilityState === 'hidden') return;
    const open = (!!this.ws && this.ws.readyState === WebSocket.OPEN) || (!!this.pc && this.pc.connectionState === 'connected');
    const q = this.getAttribute('quality');
    // Until the engine names the transport, the one asked for stands for it.
    const r = this.watchdog.tick({
      open, mode: this.mode || this.transport, time: v.currentTime, paused: v.paused, hasData: v.readyState >= 2,
      quality: this.quality, fixed: q === 'sub' || q === 'main',
    });
    if (r.play) v.play().catch(() => {});
    if (!r.freeze) return;
    this.report('freeze', r.freeze.detail);
    if (r.freeze.degrade) this.degraded = true;
    if (r.freeze.fallback) this.fallback = r.freeze.fallback;
    this.reload();
  }

  report(kind, detail) {
    const camera = this.getAttribute('camera');
    if (!camera || !reports.allow(this.stream, kind, Date.now())) return;
    const ua = typeof navigator !== 'undefined' ? String(navigator.userAgent || '').slice(0, 120) : '';
    sendReport({ camera, stream: this.stream, kind, detail, ua });
  }

  // ---- Still ----

  // A JPEG (quality 0.9) of the picture shown; null while there is none.
  grab() {
    let src = null;
    let w = 0;
    let h = 0;
    if (this.transport === 'mjpeg' && this.canvas && this.canvas.width) {
      [src, w, h] = [this.canvas, this.canvas.width, this.canvas.height];
    } else if (this.video && this.video.readyState >= 2 && this.video.videoWidth) {
      [src, w, h] = [this.video, this.video.videoWidth, this.video.videoHeight];
    }
    if (!src) return Promise.resolve(null);
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    c.getContext('2d').drawImage(src, 0, 0, w, h);
    return new Promise((resolve) => c.toBlob((b) => resolve(b), 'image/jpeg', 0.9));
  }
}

if (typeof customElements !== 'undefined' && !customElements.get('wv-player')) {
  customElements.define('wv-player', WVPlayer);
}
