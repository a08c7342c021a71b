// The live player's base element: plays one stream of the stream engine over its WebSocket API
// (opened at `wsURL`), by the first transport of `modes` that this browser supports and that works,
// moving on to the next one when a transport is refused or fails.
//
// The engine's messages are JSON texts {type, value}; binary messages carry media:
//   mse     → {type:"mse", value:<codecs we can play>}; answered with {type:"mse", value:<content type>}
//             and then fragmented MP4 for a SourceBuffer;
//   hls     → {type:"hls", value:<codecs>}; answered with a playlist whose addresses are relative to the
//             API root, played by the browser itself;
//   mjpeg   → {type:"mjpeg"}; answered with one JPEG picture per binary message;
//   webrtc  → {type:"webrtc/offer", value:<sdp>}; answered with "webrtc/answer", candidates both ways
//             as "webrtc/candidate" (an empty value ends them);
//   any request may be answered {type:"error", value:<text>}.
// Every text message goes to every handler of the `onmessage` table, so a subclass can add its own
// (it must not use the transports' names); binary messages go to `ondata` of the transport in use.
//
// Importing this under node (no DOM) defines the class on a plain base, so the pure pieces can be
// tested there.

const Base = typeof HTMLElement === 'undefined' ? class {} : HTMLElement;

// What the engine may send, best first: H.264 High 4.1/4.2/5.1, H.265 Main 5.1, AAC LC and HE, FLAC,
// Opus. Each connection offers those the browser says it plays.
export const CODECS = [
  'avc1.640029', 'avc1.64002A', 'avc1.640033', 'hvc1.1.6.L153.B0', 'mp4a.40.2', 'mp4a.40.5', 'flac', 'opus',
];

export const TRANSPORTS = ['mse', 'hls', 'mjpeg', 'webrtc'];

// The MSE buffer keeps this many seconds behind its newest data.
export const KEEP_SECONDS = 5;
// A jump lands this far behind the newest data.
export const JUMP_BEHIND = 0.6;
// The receive buffer's first size.
export const RECV_START = 8 << 20;

// Catch-up after an append: gap is the buffered end minus the playing time. Gives whether to jump to
// JUMP_BEHIND before the end, and the playing speed. With sound the speed never changes (some phones
// restart the audio on every change of speed); only a large gap is jumped.
export function catchUp(gap, sound) {
  if (sound) return { jump: gap > 3, rate: 1 };
  if (gap > 4) return { jump: true, rate: 1 }; // lands JUMP_BEHIND from the end: speed 1
  return { jump: false, rate: gap > 1.5 ? 1.06 : gap > 1.0 ? 1.02 : gap < 0.25 ? 0.97 : 1 };
}

// Media that arrive while the SourceBuffer is busy. Starts at `size` (allocated on first use) and,
// instead of overflowing, grows to twice its size or to what is needed when that is more.
export class RecvBuffer {
  constructor(size = RECV_START) {
    this.capacity = size;
    this.buf = null;
    this.length = 0;
  }

  push(bytes) {
    const need = this.length + bytes.length;
    if (need > this.capacity) this.capacity = Math.max(this.capacity * 2, need);
    if (!this.buf || this.buf.length < this.capacity) {
      const next = new Uint8Array(this.capacity);
      if (this.buf) next.set(this.buf.subarray(0, this.length));
      this.buf = next;
    }
    this.buf.set(bytes, this.length);
    this.length = need;
  }

  // Everything held, emptied. The view stays valid until the next push (appendBuffer copies it).
  take() {
    const out = this.buf ? this.buf.subarray(0, this.length) : new Uint8Array(0);
    this.length = 0;
    return out;
  }
}

// The transports of a list ("mse,hls,mjpeg") to try, in order: known, supported, each once.
export function pickModes(list, supported) {
  const out = [];
  for (const m of String(list || '').split(',').map((s) => s.trim())) {
    if (TRANSPORTS.includes(m) && !out.includes(m) && supported(m)) out.push(m);
  }
  return out;
}

// The address the video plays for an "hls" answer: the playlist's first address, resolved against
// the API root the WebSocket was opened under ("…/api/live/ws" → "…/api/live/"). A token the socket
// carried ("t") goes along, for screens signed in by link. Empty when the playlist names none.
export function playlistURL(text, wsURL) {
  const line = String(text || '').split(/\r?\n/).map((l) => l.trim()).find((l) => l && !l.startsWith('#'));
  if (!line) return '';
  const ws = new URL(wsURL);
  ws.protocol = ws.protocol === 'wss:' ? 'https:' : 'http:';
  const url = new URL(line, ws);
  const t = ws.searchParams.get('t');
  if (t && !url.searchParams.has('t')) url.searchParams.set('t', t);
  return url.href;
}

export class VideoRTC extends Base {
  constructor() {
    super();
    // Disconnect this long after leaving the page or the screen.
    this.DISCONNECT_TIMEOUT = 5000;
    // A dropped connection is retried no sooner than this after the last attempt began.
    this.RECONNECT_TIMEOUT = 15000;
    this.CODECS = CODECS;
    // Transports to try, in order.
    this.modes = 'mse,hls,mjpeg';
    // Media asked for: video, audio, microphone (WebRTC only).
    this.media = 'video,audio';
    // Share of the element that must be on screen for it to play (0: any part).
    this.visibilityThreshold = 0;
    // WebRTC settings: no outside STUN server; the engine gives its own candidates.
    this.pcConfig = { bundlePolicy: 'max-bundle' };

    this.wsURL = '';
    this.ws = null;
    this.pc = null;
    this.video = null;
    this.canvas = null;
    // The transport being asked for or playing, and those left to try in this attempt.
    this.transport = '';
    this.queue = [];
    // Text message handlers, by name; the transport's binary handler.
    this.onmessage = {};
    this.ondata = null;
    this.connectTS = 0;
    this.inView = typeof IntersectionObserver === 'undefined';
    this.io = null;
    this.disconnectTID = 0;
    this.reconnectTID = 0;
    this.ms = null;
    this.sb = null;
    this.mic = null;
    this.onPageVisibility = () => this.visibilityChanged();
  }

  // ---- On and off the page ----

  connectedCallback() {
    if (!this.video) this.oninit();
    this.watchVisibility(true);
    this.visibilityChanged();
  }

  disconnectedCallback() {
    this.watchVisibility(false);
    this.scheduleDisconnect();
  }

  // First set-up: the video element (muted, so it may start by itself) and the picture layer of
  // the MJPEG transport.
  oninit() {
    const v = document.createElement('video');
    v.muted = true;
    v.playsInline = true;
    v.setAttribute('playsinline', '');
    v.controls = false;
    v.addEventListener('error', () => {
      if (this.transport === 'mse' || this.transport === 'hls') {
        this.transportFailed('video: ' + ((v.error && (v.error.message || v.error.code)) || 'error'));
      }
    });
    this.video = v;
    this.appendChild(v);
    const c = document.createElement('canvas');
    c.hidden = true;
    this.canvas = c;
    this.appendChild(c);
  }

  watchVisibility(on) {
    if (on) {
      if (!this.io && typeof IntersectionObserver !== 'undefined') {
        const t = this.visibilityThreshold;
        this.io = new IntersectionObserver((entries) => {
          for (const e of entries) this.inView = e.isIntersecting && e.intersectionRatio >= t * 0.99;
          this.visibilityChanged();
        }, { threshold: t });
        this.io.observe(this);
      }
      document.addEventListener('visibilitychange', this.onPageVisibility);
    } else {
      if (this.io) this.io.disconnect();
      this.io = null;
      this.inView = typeof IntersectionObserver === 'undefined';
      document.removeEventListener('visibilitychange', this.onPageVisibility);
    }
  }

  // On the page, on screen enough, and the page shown.
  shown() {
    return this.isConnected && this.inView && document.visibilityState !== 'hidden';
  }

  visibilityChanged() {
    if (this.shown()) {
      clearTimeout(this.disconnectTID);
      this.disconnectTID = 0;
      if (!this.ws && !this.pc && !this.reconnectTID) this.onconnect();
    } else if (this.ws || this.pc || this.reconnectTID) {
      this.scheduleDisconnect();
    }
  }

  scheduleDisconnect() {
    if (this.disconnectTID) return;
    this.disconnectTID = setTimeout(() => {
      this.disconnectTID = 0;
      this.ondisconnect();
    }, this.DISCONNECT_TIMEOUT);
  }

  // ---- The connection ----

  // Opens the WebSocket and starts the first transport; false when there is nothing to do.
  onconnect() {
    if (!this.isConnected || !this.wsURL || this.ws || this.pc) return false;
    clearTimeout(this.reconnectTID);
    this.reconnectTID = 0;
    this.connectTS = Date.now();
    this.queue = pickModes(this.modes, (m) => this.supports(m));
    this.openSocket();
    return true;
  }

  // Closes everything; nothing is retried.
  ondisconnect() {
    clearTimeout(this.reconnectTID);
    this.reconnectTID = 0;
    this.closeSocket();
    this.stopTransport();
    this.queue = [];
  }

  openSocket() {
    const ws = new WebSocket(this.wsURL);
    ws.binaryType = 'arraybuffer';
    ws.addEventListener('open', () => { if (ws === this.ws) this.onopen(); });
    ws.addEventListener('close', () => { if (ws === this.ws) this.onclose(); });
    ws.addEventListener('message', (ev) => { if (ws === this.ws) this.receive(ev.data); });
    this.ws = ws;
  }

  closeSocket() {
    const ws = this.ws;
    this.ws = null;
    if (ws) ws.close();
  }

  onopen() {
    this.nextTransport();
  }

  // The socket dropped: retried, but no sooner than RECONNECT_TIMEOUT after the last attempt began.
  onclose() {
    this.ws = null;
    this.stopTransport();
    this.scheduleReconnect();
  }

  scheduleReconnect() {
    if (this.reconnectTID || !this.shown()) return;
    const wait = Math.max(0, this.connectTS + this.RECONNECT_TIMEOUT - Date.now());
    this.reconnectTID = setTimeout(() => {
      this.reconnectTID = 0;
      if (this.shown()) this.onconnect();
    }, wait);
  }

  receive(data) {
    if (typeof data === 'string') {
      let msg = null;
      try { msg = JSON.parse(data); } catch { return; }
      if (!msg || typeof msg !== 'object') return;
      for (const fn of Object.values(this.onmessage)) fn.call(this, msg);
    } else if (this.ondata) {
      this.ondata(data);
    }
  }

  send(msg) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(msg));
  }

  supports(mode) {
    switch (mode) {
      case 'mse': return 'MediaSource' in self || 'ManagedMediaSource' in self;
      case 'hls': return !!this.video && this.video.canPlayType('application/vnd.apple.mpegurl') !== '';
      case 'mjpeg': return typeof createImageBitmap === 'function';
      case 'webrtc': return 'RTCPeerConnection' in self;
      default: return false;
    }
  }

  // The codecs of CODECS that ok accepts, as the engine wants them.
  codecs(ok) {
    return this.CODECS.filter((c) => { try { return ok(c); } catch { return false; } }).join(',');
  }

  nextTransport() {
    const t = this.queue.shift();
    if (!t) {
      // Nothing left to try: the socket closes and the whole list is tried again later.
      this.closeSocket();
      this.scheduleReconnect();
      return;
    }
    this.transport = t;
    if (t === 'mse') this.onmse();
    else if (t === 'hls') this.onhls();
    else if (t === 'mjpeg') this.onmjpeg();
    else this.onwebrtc();
  }

  // The transport in use cannot play: the next one, on a fresh socket so nothing of the old one's
  // media can reach it.
  transportFailed(why) {
    if (!this.transport) return;
    console.debug('player:', this.transport, 'failed:', why);
    const rest = this.queue;
    this.closeSocket();
    this.stopTransport();
    if (rest.length) {
      this.queue = rest;
      this.openSocket();
    } else {
      this.scheduleReconnect();
    }
  }

  stopTransport() {
    for (const t of TRANSPORTS) delete this.onmessage[t];
    this.ondata = null;
    this.transport = '';
    this.ms = null;
    this.sb = null;
    if (this.pc) {
      this.pc.close();
      this.pc = null;
    }
    if (this.mic) {
      for (const track of this.mic.getTracks()) track.stop();
      this.mic = null;
    }
    const v = this.video;
    if (v) {
      v.playbackRate = 1;
      if (v.srcObject) v.srcObject = null;
      if (v.hasAttribute('src')) {
        v.removeAttribute('src');
        v.load();
      }
    }
    if (this.canvas) {
      this.canvas.hidden = true;
      this.canvas.width = 0;
    }
  }

  play() {
    const v = this.video;
    v.play().catch(() => {
      if (!v.muted) {
        v.muted = true;
        v.play().catch(() => {});
      }
    });
  }

  // Called when a transport has its picture source: for mse once the engine named the content,
  // hls once the playlist is set, mjpeg at the first picture, webrtc once connected.
  onstarted() {}

  // ---- MSE ----

  onmse() {
    const MS = self.ManagedMediaSource || self.MediaSource;
    const ms = new MS();
    this.ms = ms;
    ms.addEventListener('sourceopen', () => {
      if (this.ms !== ms) return;
      if (this.video.src.startsWith('blob:')) URL.revokeObjectURL(this.video.src);
      this.send({ type: 'mse', value: this.codecs((c) => MS.isTypeSupported(`video/mp4; codecs="${c}"`)) });
    }, { once: true });
    this.onmessage.mse = (msg) => {
      if (msg.type === 'error') return this.transportFailed(msg.value);
      if (msg.type !== 'mse' || this.ms !== ms || this.sb) return;
      let sb;
      try {
        sb = ms.addSourceBuffer(msg.value);
        sb.mode = 'segments';
      } catch (e) {
        return this.transportFailed(e.message);
      }
      this.sb = sb;
      const recv = new RecvBuffer();
      sb.addEventListener('updateend', () => { if (this.sb === sb) this.appended(sb, recv); });
      sb.addEventListener('error', () => { if (this.sb === sb) this.transportFailed('source buffer error'); });
      this.ondata = (data) => {
        if (sb.updating || recv.length) {
          recv.push(new Uint8Array(data));
          return;
        }
        try { sb.appendBuffer(data); } catch (e) { this.transportFailed(e.message); }
      };
      this.onstarted('mse');
    };
    if (MS === self.ManagedMediaSource && MS !== self.MediaSource) {
      this.video.disableRemotePlayback = true;
      this.video.srcObject = ms;
    } else {
      this.video.src = URL.createObjectURL(ms);
    }
    this.play();
  }

  // After every append or removal: append what arrived meanwhile, else catch up with the newest data
  // and keep only the last KEEP_SECONDS in the buffer.
  appended(sb, recv) {
    // Data that came between the end of an append and this event may already be appending.
    if (sb.updating) return;
    if (recv.length) {
      try { sb.appendBuffer(recv.take()); } catch (e) { this.transportFailed(e.message); }
      return;
    }
    const b = sb.buffered;
    if (!b.length) return;
    const v = this.video;
    const end = b.end(b.length - 1);
    const start = b.start(b.length - 1);
    const { jump, rate } = catchUp(end - v.currentTime, !v.muted);
    // Before the newest range (the first data, or past a hole) there is nothing to play: go there.
    if (jump || v.currentTime < start) v.currentTime = Math.max(start, end - JUMP_BEHIND);
    if (v.playbackRate !== rate) v.playbackRate = rate;
    if (b.start(0) < end - KEEP_SECONDS - 1) {
      try { sb.remove(b.start(0), end - KEEP_SECONDS); } catch { /* removed at the next append */ }
    }
  }

  // ---- HLS ----

  onhls() {
    this.onmessage.hls = (msg) => {
      if (msg.type === 'error') return this.transportFailed(msg.value);
      if (msg.type !== 'hls') return;
      const url = playlistURL(msg.value, this.wsURL);
      if (!url) return this.transportFailed('no playlist');
      this.video.src = url;
      this.play();
      this.onstarted('hls');
    };
    this.send({ type: 'hls', value: this.codecs((c) => this.video.canPlayType(`video/mp4; codecs="${c}"`) !== '') });
  }

  // ---- MJPEG ----

  onmjpeg() {
    let latest = null;
    let drawing = false;
    let first = true;
    const draw = () => {
      const data = latest;
      latest = null;
      drawing = true;
      createImageBitmap(new Blob([data], { type: 'image/jpeg' })).then((bmp) => {
        if (this.transport === 'mjpeg') {
          const c = this.canvas;
          if (c.width !== bmp.width || c.height !== bmp.height) {
            c.width = bmp.width;
            c.height = bmp.height;
          }
          c.getContext('2d').drawImage(bmp, 0, 0);
          c.hidden = false;
          if (first) {
            first = false;
            this.onstarted('mjpeg');
          }
        }
        bmp.close();
      }, () => { /* a broken picture: the next one replaces it */ }).finally(() => {
        drawing = false;
        if (latest && this.transport === 'mjpeg') draw();
      });
    };
    this.onmessage.mjpeg = (msg) => {
      if (msg.type === 'error') this.transportFailed(msg.value);
    };
    // Only the newest picture is drawn: one that arrives while another is decoded replaces the waiting one.
    this.ondata = (data) => {
      latest = data;
      if (!drawing) draw();
    };
    this.send({ type: 'mjpeg' });
  }

  // ---- WebRTC ----

  async onwebrtc() {
    const pc = new RTCPeerConnection(this.pcConfig);
    this.pc = pc;
    const stream = new MediaStream();
    pc.addEventListener('track', (ev) => stream.addTrack(ev.track));
    pc.addEventListener('icecandidate', (ev) => {
      if (pc === this.pc) this.send({ type: 'webrtc/candidate', value: ev.candidate ? ev.candidate.candidate : '' });
    });
    pc.addEventListener('connectionstatechange', () => {
      if (pc !== this.pc) return;
      if (pc.connectionState === 'connected') {
        this.video.srcObject = stream;
        this.play();
        this.onstarted('webrtc');
      } else if (pc.connectionState === 'failed') {
        this.transportFailed('connection failed');
      }
    });
    this.onmessage.webrtc = (msg) => {
      if (pc !== this.pc) return;
      if (msg.type === 'webrtc/answer') {
        pc.setRemoteDescription({ type: 'answer', sdp: msg.value }).catch((e) => this.transportFailed(e.message));
      } else if (msg.type === 'webrtc/candidate' && msg.value) {
        pc.addIceCandidate({ candidate: msg.value, sdpMid: '0' }).catch(() => {});
      } else if (msg.type === 'error') {
        this.transportFailed(msg.value);
      }
    };

    const media = this.media.split(',').map((s) => s.trim());
    if (media.includes('video')) pc.addTransceiver('video', { direction: 'recvonly' });
    let sending = false;
    if (media.includes('microphone') && navigator.mediaDevices) {
      try {
        const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
        if (pc !== this.pc) {
          for (const track of mic.getTracks()) track.stop();
          return;
        }
        this.mic = mic;
        for (const track of mic.getAudioTracks()) pc.addTransceiver(track, { direction: 'sendrecv' });
        sending = true;
      } catch (e) {
        // No microphone, or not allowed: the picture and the sound still play.
        console.warn('player: microphone', e);
      }
    }
    if (!sending && media.includes('audio')) pc.addTransceiver('audio', { direction: 'recvonly' });
    try {
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
    } catch (e) {
      if (pc === this.pc) this.transportFailed(e.message);
      return;
    }
    if (pc === this.pc) this.send({ type: 'webrtc/offer', value: pc.localDescription.sdp });
  }
}
