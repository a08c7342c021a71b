// Digital zoom of a picture box (wheel, pinch, pan, double tap) and full screen.
//
// The view is the picture's scale s and the offset (x, y) of its top-left corner inside its frame of
// w × h pixels; the picture fills the frame at 1×. The functions below are pure so they can be tested
// on their own; attachZoom wires them to the pointer, touch and wheel events of one box.
import { useState, useEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import { enterFullscreen } from './device.js';
import { layerOpen } from './dialogs.js';

export const ZOOM_MAX = 8;
export const ZOOM_TAP = 2.5;

const SNAP_BELOW = 1.03;   // letting go below this goes back to 1×
const TAP_MS = 300;        // a tap is a press shorter than this
const TAP_MOVE = 10;       // that moved no further than this
const DOUBLE_MS = 320;     // a second tap this soon after the first
const DOUBLE_PX = 40;      // and this close is a double tap
const SINGLE_DELAY = 260;  // a single tap acts once no second tap can come
const LINE_PX = 33;
const PAGE_PX = 400;

// Buttons, links, inputs, the move pad, the full-screen bar, playback controls and a motion canvas
// being painted keep their own pointer meaning.
const KEEP = 'button, a, input, select, textarea, label, [role="slider"], .ptz-pad, .imm-bar, .pb-controls, canvas.painting, .no-zoom';

export const ONE = Object.freeze({ s: 1, x: 0, y: 0 });

// The scale factor of one wheel event: e^(-0.002 · scroll), e^(-0.01 · scroll) with Ctrl (a pinch on a
// touchpad arrives as a wheel with Ctrl); lines count as 33 pixels and pages as 400.
export function wheelFactor({ deltaY = 0, deltaMode = 0, ctrlKey = false }) {
  const px = deltaY * (deltaMode === 1 ? LINE_PX : deltaMode === 2 ? PAGE_PX : 1);
  return Math.exp(-(ctrlKey ? 0.01 : 0.002) * px);
}

export const clampScale = (s) => (Number.isFinite(s) ? Math.min(ZOOM_MAX, Math.max(1, s)) : 1);

// The view with its scale within 1× to 8× and the picture covering its whole frame.
export function clampView(v, w, h) {
  const s = clampScale(v.s);
  return {
    s,
    x: Math.min(0, Math.max(w - w * s, v.x || 0)),
    y: Math.min(0, Math.max(h - h * s, v.y || 0)),
  };
}

// Scale s with the frame point (px, py) kept over the same spot of the picture.
export function zoomAt(v, s, px, py, w, h) {
  const ns = clampScale(s);
  const k = ns / v.s;
  return clampView({ s: ns, x: px - (px - v.x) * k, y: py - (py - v.y) * k }, w, h);
}

export const snapView = (v) => (v.s < SNAP_BELOW ? ONE : v);

// After the frame changed from w0 × h0 to w × h, the spot that was in the middle stays there.
export function resizeView(v, w0, h0, w, h) {
  if (v.s === 1) return ONE;
  if (!(w0 > 0 && h0 > 0)) return clampView(v, w, h);
  const fx = (w0 / 2 - v.x) / (w0 * v.s);
  const fy = (h0 / 2 - v.y) / (h0 * v.s);
  return clampView({ s: v.s, x: w / 2 - fx * w * v.s, y: h / 2 - fy * h * v.s }, w, h);
}

// The view a wheel event gives, or null when the event should scroll the page instead (a downward
// wheel at 1×).
export function wheelView(v, e, px, py, w, h) {
  const f = wheelFactor(e);
  if (v.s <= 1 && f <= 1) return null;
  const next = zoomAt(v, v.s * f, px, py, w, h);
  return f < 1 ? snapView(next) : next;
}

// Full screen: inside the companion app only its own call; in a browser the page's full screen,
// asked for or left, a refusal ignored. Call it within the tap that asks for it.
export function goFull(on = true, el) {
  return enterFullscreen(on, el);
}

// Zoom on the picture box `box`, moving `opts.layer` (default: the box's first child). opts.onTap(e)
// runs for a single tap, opts.onChange(view) after every change. Gives { view, reset, detach }.
export function attachZoom(box, opts = {}) {
  const layer = opts.layer || box.firstElementChild;
  const win = box.ownerDocument.defaultView;
  const hasTouch = 'ontouchstart' in win;
  let view = ONE;
  let w = box.clientWidth;
  let h = box.clientHeight;
  const pts = new Map();   // fingers or pointers down: id → {x, y} in frame coordinates
  let pan = null;          // one finger: where it started and the view then
  let pinch = null;        // two fingers: their middle and distance at the start, and the view then
  let press = null;        // the press that may become a tap
  let lastTap = null;
  let tapTimer = 0;

  if (layer) layer.style.transformOrigin = '0 0';

  const apply = (next) => {
    view = next;
    if (layer) layer.style.transform = view.s === 1 ? '' : `translate(${view.x}px, ${view.y}px) scale(${view.s})`;
    box.classList.toggle('zoomed', view.s > 1);
    box.dataset.zoom = String(Math.round(view.s * 1000) / 1000);
    if (opts.onChange) opts.onChange(view);
  };
  apply(ONE);

  const local = (cx, cy) => {
    const r = box.getBoundingClientRect();
    return { x: cx - r.left, y: cy - r.top };
  };
  const kept = (target) => {
    const k = target && target.closest && target.closest(KEEP);
    return !!k && box.contains(k);
  };

  const down = (id, p, target) => {
    pts.set(id, p);
    if (pts.size === 1) {
      press = { x: p.x, y: p.y, t: Date.now(), ok: !(target && target.closest && target.closest('video[controls]')) };
      pan = { x: p.x, y: p.y, v: view };
    } else {
      press = null;
      if (pts.size === 2) {
        const [a, b] = [...pts.values()];
        pinch = { mx: (a.x + b.x) / 2, my: (a.y + b.y) / 2, d: Math.hypot(a.x - b.x, a.y - b.y) || 1, v: view };
        pan = null;
      }
    }
  };

  // Gives whether the move was ours (so the page must not scroll).
  const move = (id, p) => {
    if (!pts.has(id)) return false;
    pts.set(id, p);
    if (press && Math.hypot(p.x - press.x, p.y - press.y) > TAP_MOVE) press.ok = false;
    if (pinch && pts.size >= 2) {
      const [a, b] = [...pts.values()];
      const mx = (a.x + b.x) / 2;
      const my = (a.y + b.y) / 2;
      const s = clampScale(pinch.v.s * (Math.hypot(a.x - b.x, a.y - b.y) / pinch.d));
      // The picture spot that was under the fingers' middle stays under it.
      const sx = (pinch.mx - pinch.v.x) / pinch.v.s;
      const sy = (pinch.my - pinch.v.y) / pinch.v.s;
      apply(clampView({ s, x: mx - sx * s, y: my - sy * s }, w, h));
      return true;
    }
    if (pan && view.s > 1) {
      apply(clampView({ s: view.s, x: pan.v.x + p.x - pan.x, y: pan.v.y + p.y - pan.y }, w, h));
      return true;
    }
    return false;
  };

  const tap = (p, e) => {
    const t = Date.now();
    if (lastTap && t - lastTap.t < DOUBLE_MS && Math.hypot(p.x - lastTap.x, p.y - lastTap.y) <= DOUBLE_PX) {
      clearTimeout(tapTimer);
      lastTap = null;
      apply(view.s > 1 ? ONE : zoomAt(view, ZOOM_TAP, p.x, p.y, w, h));
      return;
    }
    lastTap = { x: p.x, y: p.y, t };
    clearTimeout(tapTimer);
    tapTimer = setTimeout(() => {
      lastTap = null;
      if (opts.onTap) opts.onTap(e);
    }, SINGLE_DELAY);
  };

  const up = (id, p, e) => {
    if (!pts.has(id)) return;
    pts.delete(id);
    if (pts.size === 1) {
      // From a pinch back to one finger: that finger pans from here.
      const [rest] = [...pts.values()];
      pinch = null;
      pan = { x: rest.x, y: rest.y, v: view };
      return;
    }
    if (pts.size > 0) return;
    const pr = press;
    press = null;
    pan = null;
    pinch = null;
    const snapped = snapView(view);
    if (snapped !== view) apply(snapped);
    if (pr && pr.ok && Date.now() - pr.t < TAP_MS) tap(p || pr, e);
  };

  const cancel = (id) => {
    pts.delete(id);
    if (pts.size === 0) {
      press = null;
      pan = null;
      pinch = null;
      const snapped = snapView(view);
      if (snapped !== view) apply(snapped);
    }
  };

  // Touch: followed as touch events where the device has them, so that a pinch or a pan of a zoomed
  // picture never scrolls the page (a one-finger swipe at 1× still does).
  const onTouchStart = (e) => {
    for (const t of e.changedTouches) {
      if (pts.size === 0 && kept(e.target)) return;
      down(t.identifier, local(t.clientX, t.clientY), e.target);
    }
    if (pts.size >= 2 && e.cancelable) e.preventDefault();
  };
  const onTouchMove = (e) => {
    let ours = false;
    for (const t of e.changedTouches) ours = move(t.identifier, local(t.clientX, t.clientY)) || ours;
    if (ours && e.cancelable) e.preventDefault();
  };
  const onTouchEnd = (e) => {
    for (const t of e.changedTouches) {
      if (e.type === 'touchcancel') cancel(t.identifier);
      else up(t.identifier, local(t.clientX, t.clientY), e);
    }
  };

  const pointerOurs = (e) => !(hasTouch && e.pointerType === 'touch');
  const onPointerDown = (e) => {
    if (!pointerOurs(e) || (e.pointerType === 'mouse' && e.button !== 0)) return;
    if (pts.size === 0 && kept(e.target)) return;
    down(e.pointerId, local(e.clientX, e.clientY), e.target);
    if (view.s > 1) {
      try { box.setPointerCapture(e.pointerId); } catch { /* the pointer is already gone */ }
      e.preventDefault();
    }
  };
  const onPointerMove = (e) => {
    if (pointerOurs(e) && move(e.pointerId, local(e.clientX, e.clientY))) e.preventDefault();
  };
  const onPointerUp = (e) => {
    if (pointerOurs(e)) up(e.pointerId, local(e.clientX, e.clientY), e);
  };
  const onPointerCancel = (e) => {
    if (pointerOurs(e)) cancel(e.pointerId);
  };

  const onWheel = (e) => {
    if (kept(e.target)) return;
    const p = local(e.clientX, e.clientY);
    const next = wheelView(view, e, p.x, p.y, w, h);
    if (!next) return;  // the page scrolls
    e.preventDefault();
    apply(next);
  };

  const ro = new win.ResizeObserver(() => {
    const nw = box.clientWidth;
    const nh = box.clientHeight;
    if (nw === w && nh === h) return;
    const next = resizeView(view, w, h, nw, nh);
    w = nw;
    h = nh;
    apply(next);
  });
  ro.observe(box);

  const on = [
    ['pointerdown', onPointerDown], ['pointermove', onPointerMove], ['pointerup', onPointerUp],
    ['pointercancel', onPointerCancel], ['wheel', onWheel, { passive: false }],
  ];
  if (hasTouch) {
    on.push(['touchstart', onTouchStart, { passive: false }], ['touchmove', onTouchMove, { passive: false }],
      ['touchend', onTouchEnd], ['touchcancel', onTouchEnd]);
  }
  for (const [type, fn, o] of on) box.addEventListener(type, fn, o);

  return {
    get view() { return view; },
    reset() { apply(ONE); },
    detach() {
      clearTimeout(tapTimer);
      ro.disconnect();
      for (const [type, fn, o] of on) box.removeEventListener(type, fn, o);
      if (layer) layer.style.transform = '';
    },
  };
}

// Full screen as a layer over the whole window. Entering it pushes one history step marked wvImm, so
// a phone's Back leaves full screen and not the page.
export function useImmersive() {
  const [on, setOn] = useState(false);
  const mark = useRef('');
  const leave = useCallback((fromHistory) => {
    const m = mark.current;
    if (!m) return;
    mark.current = '';
    setOn(false);
    goFull(false);
    if (!fromHistory && history.state && history.state.wvImm === m) history.back();
  }, []);
  const enter = useCallback(() => {
    goFull(true);
    if (mark.current) return;
    const m = Math.random().toString(36).slice(2, 10);
    mark.current = m;
    history.pushState({ ...(history.state || {}), wvImm: m }, '');
    setOn(true);
  }, []);
  useEffect(() => {
    const pop = () => {
      if (mark.current && !(history.state && history.state.wvImm === mark.current)) leave(true);
    };
    const fsEnd = () => {
      if (mark.current && !(document.fullscreenElement || document.webkitFullscreenElement)) leave(false);
    };
    const app = () => leave(false);
    const key = (e) => { if (e.key === 'Escape' && mark.current && !layerOpen()) leave(false); };
    window.addEventListener('popstate', pop);
    document.addEventListener('fullscreenchange', fsEnd);
    document.addEventListener('webkitfullscreenchange', fsEnd);
    window.addEventListener('wv-native-fullscreen', app);
    document.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('popstate', pop);
      document.removeEventListener('fullscreenchange', fsEnd);
      document.removeEventListener('webkitfullscreenchange', fsEnd);
      window.removeEventListener('wv-native-fullscreen', app);
      document.removeEventListener('keydown', key);
      if (mark.current) {
        mark.current = '';
        goFull(false);
      }
    };
  }, []);
  useEffect(() => {
    document.documentElement.classList.toggle('wv-immersive', on);
    return () => document.documentElement.classList.remove('wv-immersive');
  }, [on]);
  return { on, enter, leave: () => leave(false) };
}
