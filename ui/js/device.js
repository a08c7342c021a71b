// This device: the companion-app bridge (window.WardvaleApp when present; nothing in a browser),
// keeping the screen on, full screen, and web push.
import { pushKey, pushSubscribe } from './api/session.js';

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
  const { key } = await pushKey();
  const reg = await navigator.serviceWorker.ready;
  const sub = await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: keyBytes(key || '') });
  await pushSubscribe({ subscription: sub.toJSON(), name: deviceName() });
  return sub;
}
