// The playback page's timeline strip: the recorded blocks and the event marks of the view drawn on a
// canvas, dragged, flicked, zoomed and tapped, with the labels of round times and the event pictures.
import { html, useState, useEffect, useLayoutEffect, useRef } from '/vendor/preact-htm.js';
import { fmtTime, fmtTick, fmtDay, addDays, zonedTime, fromZoned } from '../time.js';
import { labelName, fmtDuration } from '../format.js';
import { MIN, EDGE, clampSpan, labelStep, keyStep, blocksOf, markEnd } from './playback-data.js';

// ---------------------------------------------------------------------------
// The timeline strip

export const COLORS = {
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
export function Timeline(props) {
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

export function EventPicture({ ev, picture }) {
  const src = picture(ev);
  const [broken, setBroken] = useState(() => brokenPictures.has(src));
  useEffect(() => setBroken(brokenPictures.has(src)), [src]);
  if (broken) return html`<span class="pb-pic blank" aria-hidden="true"></span>`;
  return html`<img class="pb-pic" alt="" loading="lazy" src=${src}
    onError=${() => { brokenPictures.add(src); setBroken(true); }} />`;
}
