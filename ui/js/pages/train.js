// Motion training: the pieces other pages place to show what the motion detector sees and to teach a
// camera. The camera page gets the overlay over its picture, the bar with the paint tools under it and
// the learning panel beside it; the settings' Detection page gets one learning panel per camera with
// its settings. Both open the teach queue. Everything polls the camera routes; no hub message is read.
import { html, render, useState, useEffect, useLayoutEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { withToken } from '../api/client.js';
import { eventFilePath, teachEvent } from '../api/events.js';
import {
  saveMotionIgnore, getTrainQueue, getLearning, saveLearning, resetLearned,
  getCoach, askCoach, applyCoach, skipCoach, undoCoach,
} from '../api/cameras.js';
import { fmtDateTime } from '../time.js';
import { labelName } from '../format.js';
import { toast, confirm, Dialog } from '../dialogs.js';
import { Switch, Segmented, Field, Spinner } from '../controls.js';
import { Icon } from '../icons.js';
import { camAspect } from '../layout.js';
import { ReasonChips, KindChips, useReasons, reasonTitle } from '../reasons.js';
import { guessText, answerText } from '../guess.js';
import {
  GRID_W, GRID_H, CELLS, unpackCells, packCells, cellLevels, sorted, joinFeed, useMotionFeed, motionStatus,
  VIEW_ONLY, SAVED_IGNORE,
} from './train-data.js';

// The page's own sheet, fetched once when the module is first used.
if (typeof document !== 'undefined' && !document.querySelector('link[data-sheet="train"]')) {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = '/css/train.css';
  link.dataset.sheet = 'train';
  document.head.appendChild(link);
}

// ---------------------------------------------------------------------------
// Painting ignore areas

// The painting state shared by the overlay and the bar of one camera page.
function usePainting(camera, feed) {
  const [paint, setPaint] = useState(null);  // { brush, ignore: Set, unlearn: Set, busy }
  const ref = useRef(null);
  ref.current = paint;
  const learnedNow = () => unpackCells(feed && feed.data && feed.data.learned);
  useEffect(() => () => setPaint(null), [camera]);  // another camera: its own saved sets

  const start = () => setPaint({
    brush: 'paint',
    ignore: unpackCells(feed && feed.data && feed.data.ignore),
    unlearn: new Set(),
    busy: false,
  });
  const cancel = () => setPaint(null);
  const brush = (b) => setPaint((p) => p && { ...p, brush: b });
  // One touched cell: painted into the ignore set, or erased from it (a learned cell erased is marked
  // to be unlearned as well).
  const touch = (cell) => {
    const p = ref.current;
    if (!p || p.busy) return;
    if (p.brush === 'paint') {
      if (p.ignore.has(cell)) return;
      const ignore = new Set(p.ignore).add(cell);
      setPaint({ ...p, ignore });
      ref.current = { ...p, ignore };
      return;
    }
    const learned = learnedNow().has(cell);
    if (!p.ignore.has(cell) && (!learned || p.unlearn.has(cell))) return;
    const ignore = new Set(p.ignore);
    ignore.delete(cell);
    const unlearn = learned ? new Set(p.unlearn).add(cell) : p.unlearn;
    ref.current = { ...p, ignore, unlearn };
    setPaint(ref.current);
  };
  const clearAll = () => setPaint((p) => p && { ...p, ignore: new Set(), unlearn: new Set([...p.unlearn, ...learnedNow()]) });
  const done = async () => {
    const p = ref.current;
    if (!p || p.busy) return;
    setPaint({ ...p, busy: true });
    try {
      const ans = await saveMotionIgnore(camera,
        { ignore: sorted(p.ignore), unlearn: sorted(p.unlearn) });
      const ignore = Array.isArray(ans && ans.ignore) ? ans.ignore : sorted(p.ignore);
      const learned = Array.isArray(ans && ans.learned) ? ans.learned : [...learnedNow()].filter((c) => !p.unlearn.has(c));
      if (feed) feed.setCells({ ignore, learned });
      toast(ignore.length ? SAVED_IGNORE : 'Saved', 'ok');
      setPaint(null);
    } catch (e) {
      toast((e && e.message) || String(e), 'error');
      setPaint((q) => q && { ...q, busy: false });
    }
  };
  return { paint, start, cancel, brush, touch, clearAll, done };
}

// ---------------------------------------------------------------------------
// The overlay: a canvas over the live picture that zooms with it

const COLORS = {
  off: 'rgba(0, 0, 0, 0.5)',
  ignore: 'rgba(59, 130, 246, 0.32)',
  ignoreLine: 'rgba(147, 197, 253, 0.75)',
  learned: 'rgba(139, 92, 246, 0.32)',
  learnedLine: 'rgba(196, 181, 253, 0.75)',
  junk: 'rgba(244, 114, 182, 0.95)',
  moving: [249, 115, 22],
  faint: [226, 232, 240],
  bright: 'rgba(254, 240, 138, 0.95)',
  hit: 'rgba(239, 68, 68, 0.95)',
  near: 'rgba(251, 191, 36, 0.95)',
  grid: 'rgba(255, 255, 255, 0.35)',
};

// The picture's rectangle inside a w × h box for a picture of shape `aspect`, fitted whole.
export function fitRect(w, h, aspect) {
  const a = aspect > 0 ? aspect : 16 / 9;
  if (!(w > 0 && h > 0)) return { x: 0, y: 0, w: 0, h: 0 };
  if (w / h > a) {
    const pw = h * a;
    return { x: (w - pw) / 2, y: 0, w: pw, h };
  }
  const ph = w / a;
  return { x: 0, y: (h - ph) / 2, w, h: ph };
}

function pictureAspect(box, cam) {
  const v = box && box.querySelector('video');
  if (v && v.videoWidth > 0 && v.videoHeight > 0) return v.videoWidth / v.videoHeight;
  return camAspect(cam);
}

function hatch(ctx, x, y, w, h, color) {
  ctx.save();
  ctx.beginPath();
  ctx.rect(x, y, w, h);
  ctx.clip();
  ctx.strokeStyle = color;
  ctx.lineWidth = 1;
  ctx.beginPath();
  const step = 6;
  for (let o = -h; o < w; o += step) {
    ctx.moveTo(x + o, y + h);
    ctx.lineTo(x + o + h, y);
  }
  ctx.stroke();
  ctx.restore();
}

// Draws one frame of the overlay into ctx (CSS pixels) over the picture rectangle r.
function drawOverlay(ctx, r, data, paint, learnedShown) {
  const cw = r.w / GRID_W;
  const ch = r.h / GRID_H;
  const levels = cellLevels(data && data.cells);
  const ignore = paint ? paint.ignore : unpackCells(data && data.ignore);
  const off = unpackCells(data && data.off);
  const junk = unpackCells(data && data.junk);
  for (let c = 0; c < CELLS; c++) {
    const x = r.x + (c % GRID_W) * cw;
    const y = r.y + Math.floor(c / GRID_W) * ch;
    const ig = ignore.has(c);
    const le = !ig && learnedShown.has(c);
    if (off.has(c)) {
      ctx.fillStyle = COLORS.off;
      ctx.fillRect(x, y, cw, ch);
    }
    if (ig) {
      ctx.fillStyle = COLORS.ignore;
      ctx.fillRect(x, y, cw, ch);
      hatch(ctx, x, y, cw, ch, COLORS.ignoreLine);
    } else if (le) {
      ctx.fillStyle = COLORS.learned;
      ctx.fillRect(x, y, cw, ch);
      hatch(ctx, x, y, cw, ch, COLORS.learnedLine);
    }
    if (junk.has(c) && !ig) {
      ctx.save();
      ctx.setLineDash([2, 3]);
      ctx.strokeStyle = COLORS.junk;
      ctx.lineWidth = 1.5;
      ctx.strokeRect(x + 1.5, y + 1.5, cw - 3, ch - 3);
      ctx.restore();
    }
    const lv = levels[c];
    if (lv > 0) {
      const quiet = ig || le || off.has(c);
      const [R, G, B] = quiet ? COLORS.faint : COLORS.moving;
      ctx.fillStyle = `rgba(${R}, ${G}, ${B}, ${(quiet ? 0.12 : 0.18) + (lv / 15) * (quiet ? 0.25 : 0.5)})`;
      ctx.fillRect(x, y, cw, ch);
      if (!quiet && lv >= 10) {
        ctx.strokeStyle = COLORS.bright;
        ctx.lineWidth = 2;
        ctx.strokeRect(x + 1, y + 1, cw - 2, ch - 2);
      }
    }
  }
  const box = data && Array.isArray(data.box) && data.box.length === 4 ? data.box.map(Number) : null;
  if (box && box.every(Number.isFinite)) {
    ctx.save();
    ctx.lineWidth = 2;
    ctx.strokeStyle = data.hit ? COLORS.hit : COLORS.near;
    if (!data.hit) ctx.setLineDash([6, 4]);
    ctx.strokeRect(r.x + box[0] * r.w, r.y + box[1] * r.h, box[2] * r.w, box[3] * r.h);
    ctx.restore();
  }
  if (paint) {
    ctx.strokeStyle = COLORS.grid;
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let i = 0; i <= GRID_W; i++) { ctx.moveTo(r.x + i * cw, r.y); ctx.lineTo(r.x + i * cw, r.y + r.h); }
    for (let j = 0; j <= GRID_H; j++) { ctx.moveTo(r.x, r.y + j * ch); ctx.lineTo(r.x + r.w, r.y + j * ch); }
    ctx.stroke();
  }
}

// The camera's quarter turns as the live player applies them: 0, 90, 180 or 270.
function rotationOf(cam) {
  const r = (((Number(cam && cam.rotate) || 0) % 360) + 360) % 360;
  return r === 90 || r === 180 || r === 270 ? r : 0;
}

// The learned cells as shown: the feed's, less those marked to be unlearned while painting.
function learnedShown(feed, paint) {
  const learned = unpackCells(feed && feed.data && feed.data.learned);
  if (paint) for (const c of paint.unlearn) learned.delete(c);
  return learned;
}

// The canvas over the picture. `box`: the picture box (its first child is the layer the zoom moves,
// whose transform the canvas copies); painting: the state from usePainting.
export function MotionOverlay({ cam, box, painting }) {
  const feed = useMotionFeed(cam.id, { current: box });
  const canvas = useRef(null);
  const frame = useRef(0);
  const paint = painting.paint;
  const state = useRef(null);
  state.current = { feed, paint };

  const draw = useCallback(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const el = canvas.current;
      if (!el || !box) return;
      // The canvas's own size: the picture box's, or turned on its side with a rotated camera.
      const w = el.clientWidth;
      const h = el.clientHeight;
      const dpr = Math.min(window.devicePixelRatio || 1, 2);
      const pw = Math.round(w * dpr);
      const ph = Math.round(h * dpr);
      if (el.width !== pw) el.width = pw;
      if (el.height !== ph) el.height = ph;
      const ctx = el.getContext('2d');
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, w, h);
      const { feed: f, paint: p } = state.current;
      if (!f || (!f.data && !p)) return;
      drawOverlay(ctx, fitRect(w, h, pictureAspect(box, cam)), f.data, p, learnedShown(f, p));
    });
  }, [box, cam]);

  useEffect(draw);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // Follows the picture's size and its zoom: the host takes the zoomed layer's transform.
  useEffect(() => {
    const host = canvas.current && canvas.current.parentElement;
    if (!box || !host) return undefined;
    const ro = new ResizeObserver(draw);
    ro.observe(box);
    const layer = box.firstElementChild;
    const follow = () => { host.style.transform = layer ? layer.style.transform : ''; };
    const mo = new MutationObserver(follow);
    if (layer && layer !== host) mo.observe(layer, { attributes: true, attributeFilter: ['style'] });
    follow();
    return () => {
      ro.disconnect();
      mo.disconnect();
    };
  }, [box, draw]);

  // The cell under a pointer, or -1 outside the picture: the pointer is taken back through the
  // zoom and the camera's rotation into the canvas's own pixels.
  const cellAt = (e) => {
    const el = canvas.current;
    const rect = el.getBoundingClientRect();
    const w = el.clientWidth;
    const h = el.clientHeight;
    if (!(rect.width > 0 && rect.height > 0 && w > 0 && h > 0)) return -1;
    const turn = rotationOf(cam);
    const side = turn === 90 || turn === 270;
    const k = rect.width / (side ? h : w);
    const vx = (e.clientX - (rect.left + rect.width / 2)) / k;
    const vy = (e.clientY - (rect.top + rect.height / 2)) / k;
    const a = (turn * Math.PI) / 180;
    const x = w / 2 + vx * Math.cos(a) + vy * Math.sin(a);
    const y = h / 2 - vx * Math.sin(a) + vy * Math.cos(a);
    const r = fitRect(w, h, pictureAspect(box, cam));
    const col = Math.floor(((x - r.x) / r.w) * GRID_W);
    const row = Math.floor(((y - r.y) / r.h) * GRID_H);
    if (col < 0 || col >= GRID_W || row < 0 || row >= GRID_H) return -1;
    return row * GRID_W + col;
  };
  const down = useRef(false);
  const press = (e) => {
    if (!paint || (e.pointerType === 'mouse' && e.button !== 0)) return;
    e.preventDefault();
    down.current = true;
    try { e.currentTarget.setPointerCapture(e.pointerId); } catch { /* gone already */ }
    const c = cellAt(e);
    if (c >= 0) painting.touch(c);
  };
  const move = (e) => {
    if (!down.current || !paint) return;
    const c = cellAt(e);
    if (c >= 0) painting.touch(c);
  };
  const lift = () => { down.current = false; };

  // The sets drawn, on the element too (as cell sets), for whoever inspects the page.
  const shownIgnore = paint ? paint.ignore : unpackCells(feed && feed.data && feed.data.ignore);
  return html`<canvas ref=${canvas} class=${'motion-overlay' + (paint ? ' painting' : '')}
    aria-hidden="true" data-camera=${cam.id} data-ignore=${packCells(shownIgnore)}
    data-learned=${packCells(learnedShown(feed, paint))}
    onPointerDown=${press} onPointerMove=${move} onPointerUp=${lift} onPointerCancel=${lift}
    onLostPointerCapture=${lift} onContextMenu=${(e) => paint && e.preventDefault()}></canvas>`;
}

// ---------------------------------------------------------------------------
// The motion bar: status, legend and paint tools

const BRUSHES = [['paint', 'Paint ignore'], ['erase', 'Erase']];

export function MotionBar({ cam, painting, admin }) {
  const feed = useMotionFeed(cam.id);
  const data = feed && feed.data;
  const error = feed && feed.error;
  const paint = painting.paint;
  const status = motionStatus(data, error);
  const junk = unpackCells(data && data.junk).size > 0;
  const live = data && data.on && !error && !String(data.status || '').startsWith('retrying') && Number(data.age) >= 0;
  return html`<div class="motion-bar" data-camera=${cam.id}>
    <div class="motion-status" role="status">
      <span class=${'motion-dot' + (live ? (data.hit ? ' hit' : ' on') : '')} aria-hidden="true"></span>
      <span class="motion-text">${status}</span>
    </div>
    ${data && data.viewOnly && html`<p class="motion-note muted small">${VIEW_ONLY}</p>`}
    <ul class="motion-legend" aria-label="Legend">
      <li><span class="sw sw-moving"></span>Moving</li>
      <li><span class="sw sw-ignore"></span>Painted: ignored</li>
      <li><span class="sw sw-learned"></span>Learned</li>
      ${junk && html`<li><span class="sw sw-junk"></span>Web or insect spots</li>`}
    </ul>
    ${admin && !paint && html`<div class="motion-tools">
      <button type="button" class="btn" onClick=${painting.start}><${Icon} name="edit" />Paint ignore areas</button>
    </div>`}
    ${admin && paint && html`<div class="motion-tools painting">
      <${Segmented} label="Brush" value=${paint.brush} options=${BRUSHES} onChange=${painting.brush} />
      <button type="button" class="btn" disabled=${paint.busy} onClick=${painting.clearAll}>Clear all</button>
      <span class="motion-tools-end">
        <button type="button" class="btn" disabled=${paint.busy} onClick=${painting.cancel}>Cancel</button>
        <button type="button" class="btn primary" disabled=${paint.busy} onClick=${painting.done}>
          ${paint.busy ? 'Saving…' : 'Done'}</button>
      </span>
      <p class="field-hint motion-hint">Paint over the picture with a finger or the mouse. Movement in blue cells is ignored.</p>
    </div>`}
  </div>`;
}

// ---------------------------------------------------------------------------
// The teach queue

const SWIPE = 80;
const STAMP = 40;
const QUEUE_LIMIT = 60;

// Keys act unless the owner is typing or holds a modifier.
function typing(e) {
  const t = e.target;
  return !!t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName || ''));
}

const eventURL = (id, file) => withToken(eventFilePath(id, file));

function dataOf(ev) {
  const d = ev && ev.data;
  if (d && typeof d === 'object') return d;
  if (typeof d === 'string' && d) {
    try { const v = JSON.parse(d); return v && typeof v === 'object' ? v : {}; } catch { return {}; }
  }
  return {};
}

// The event's picture: its animation, or its snapshot when it has none or the animation fails.
function QueuePicture({ ev, stamp, onPointer }) {
  const [pic, setPic] = useState(ev.gif ? 'gif' : 'still');  // then 'none' when the snapshot fails too
  useEffect(() => setPic(ev.gif ? 'gif' : 'still'), [ev.id]);
  const src = eventURL(ev.id, pic === 'gif' ? 'preview.gif' : 'snapshot.jpg');
  return html`<div class="tq-picture" ...${onPointer}>
    ${pic === 'none'
      ? html`<span class="tq-blank"><${Icon} name="image" size=${40} /></span>`
      : html`<img key=${ev.id + pic} src=${src} alt=${labelName(ev.label)} draggable="false"
        class=${pic === 'gif' ? 'tq-anim' : 'tq-still'} onError=${() => setPic(pic === 'gif' ? 'still' : 'none')} />`}
    ${stamp && html`<span class=${'tq-stamp ' + (stamp === 'Real' ? 'real' : 'not')}>${stamp}</span>`}
  </div>`;
}

export function TeachQueue({ cam, onClose }) {
  const reasons = useReasons();
  const [load, setLoad] = useState({ events: null, stats: null, error: null });
  const [at, setAt] = useState(0);
  const [answers, setAnswers] = useState(() => new Map());  // event id → { real, what }
  const [error, setError] = useState('');
  const [drag, setDrag] = useState(null);  // { x0, y0, dx, dy }
  const st = useRef({});

  const fetchQueue = useCallback(() => {
    setLoad({ events: null, stats: null, error: null });
    getTrainQueue(cam.id, { limit: QUEUE_LIMIT }).then(
      (d) => setLoad({ events: Array.isArray(d && d.events) ? d.events : [], stats: (d && d.stats) || {}, error: null }),
      (e) => setLoad({ events: null, stats: null, error: e }),
    );
  }, [cam.id]);
  useEffect(fetchQueue, [fetchQueue]);

  const events = load.events || [];
  const ev = events[at];
  const titleOf = (k) => reasonTitle(k, reasons);

  const answer = (real, what = '') => {
    if (!ev) return;
    const id = ev.id;
    const index = at;
    const before = answers.get(id);
    setError('');
    setAnswers((m) => new Map(m).set(id, { real, what }));
    setAt((i) => Math.min(i + 1, events.length));
    teachEvent(id, { real, what }).catch((e) => {
      setAnswers((m) => {
        const n = new Map(m);
        if (before) n.set(id, before); else n.delete(id);
        return n;
      });
      setAt(index);
      setError(`Not saved: ${(e && e.message) || String(e)}`);
    });
  };
  const skip = () => setAt((i) => Math.min(i + 1, events.length));
  const back = () => setAt((i) => Math.max(i - 1, 0));
  st.current = { answer, skip, back, ev };

  useEffect(() => {
    const key = (e) => {
      if (e.defaultPrevented || typing(e) || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
      const s = st.current;
      const k = e.key;
      if (k === 'ArrowLeft') { e.preventDefault(); s.back(); return; }
      if (!s.ev) return;
      if (k === 'r' || k === 'R') s.answer(true);
      else if (k === 'n' || k === 'N') s.answer(false);
      else if (k === 's' || k === 'S' || k === 'ArrowRight') s.skip();
      else return;
      e.preventDefault();
    };
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, []);

  // Swipes on the picture: right is real, left is not real.
  const pointer = {
    onPointerDown: (e) => {
      if (e.pointerType === 'mouse' && e.button !== 0) return;
      try { e.currentTarget.setPointerCapture(e.pointerId); } catch { /* gone already */ }
      setDrag({ x0: e.clientX, y0: e.clientY, dx: 0, dy: 0 });
    },
    onPointerMove: (e) => setDrag((d) => d && { ...d, dx: e.clientX - d.x0, dy: e.clientY - d.y0 }),
    onPointerUp: (e) => {
      const d = drag;
      setDrag(null);
      if (!d) return;
      const dx = e.clientX - d.x0;
      const dy = e.clientY - d.y0;
      if (Math.abs(dx) > SWIPE && Math.abs(dx) > Math.abs(dy)) answer(dx > 0);
    },
    onPointerCancel: () => setDrag(null),
  };
  const stamp = drag && Math.abs(drag.dx) > STAMP && Math.abs(drag.dx) > Math.abs(drag.dy)
    ? (drag.dx > 0 ? 'Real' : 'Not real') : '';

  const stats = load.stats || {};
  const taught = answers.size;
  const examples = (Number(stats.examples) || 0) + taught;
  const today = (Number(stats.taughtToday) || 0) + taught;
  const title = 'Teach ' + (cam.name || cam.id);

  let body;
  if (load.error) {
    body = html`<div class="state-error" role="alert"><p>${load.error.message || String(load.error)}</p>
      <button type="button" class="btn" onClick=${fetchQueue}>Try again</button></div>`;
  } else if (!load.events) {
    body = html`<div class="tq-loading"><${Spinner} label="Loading events" /></div>`;
  } else if (!ev) {
    const examplesLine = `${cam.name || cam.id} now knows ${examples} ${examples === 1 ? 'example' : 'examples'}.`;
    body = html`<div class="tq-end">
      <${Icon} name="check" size=${32} />
      <h3>${events.length ? 'All done for now' : 'Nothing to teach right now'}</h3>
      <p>You taught ${taught} ${taught === 1 ? 'event' : 'events'}. ${examplesLine}</p>
      ${events.length > 0 && html`<button type="button" class="btn" onClick=${back}><${Icon} name="back" />Back</button>`}
      <button type="button" class="btn primary" onClick=${onClose}>Close</button>
    </div>`;
  } else {
    const given = answers.get(ev.id);
    const d = dataOf(ev);
    const judge = d.judge && typeof d.judge === 'object' ? d.judge : null;
    const guess = guessText(judge, { hidden: ev.verdict === 'auto-false' || (judge && judge.hidden === true), titleOf });
    body = html`<div class="tq-body">
      <${QueuePicture} ev=${ev} stamp=${stamp} onPointer=${pointer} />
      <div class="tq-side">
        <p class="tq-count muted small">${at + 1} of ${events.length}</p>
        <h3 class="tq-label">${labelName(ev.label)}</h3>
        <p class="tq-time muted">${fmtDateTime(ev.start)}</p>
        ${given && html`<p class="tq-given">${answerText(given.real, given.what, titleOf)}</p>`}
        ${guess && html`<p class="tq-guess">${guess}</p>`}
        <div class="tq-answers">
          <button type="button" class="btn tq-real" onClick=${() => answer(true)}>
            <${Icon} name="check" />Real <kbd>R</kbd></button>
          <button type="button" class="btn tq-not" onClick=${() => answer(false)}>
            <${Icon} name="x" />Not real <kbd>N</kbd></button>
        </div>
        <p class="field-label">Not real: why?</p>
        <${ReasonChips} chosen=${given && !given.real ? given.what : undefined} onPick=${(k) => answer(false, k)} />
        <p class="field-label">Real: it’s a…</p>
        <${KindChips} chosen=${given && given.real ? given.what : undefined} onPick=${(k) => answer(true, k)} />
        <div class="tq-moves">
          <button type="button" class="btn ghost" disabled=${at === 0} onClick=${back}>
            <${Icon} name="chevron-left" />Back</button>
          <button type="button" class="btn ghost" onClick=${skip}>Skip <kbd>S</kbd><${Icon} name="next" /></button>
        </div>
      </div>
    </div>`;
  }
  return html`<${Dialog} title=${title} wide class="teach-queue" onClose=${() => onClose()}>
    <p class="tq-progress muted">${today} taught today · ${examples} ${examples === 1 ? 'example' : 'examples'}</p>
    ${error && html`<p class="form-error tq-error" role="alert">${error}</p>`}
    ${body}
    ${ev && html`<p class="field-hint tq-keys">Swipe right for real, left for not real. Keys: R, N, S, ← →.</p>`}
  <//>`;
}

// ---------------------------------------------------------------------------
// The learning panel

const ALERTS = [['fewer', 'Fewer alerts'], ['balanced', 'Balanced'], ['all', 'Everything']];
const SURES = [[0.92, '92%'], [0.85, '85% (recommended)'], [0.75, '75%']];

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const share = (part, whole) => Math.round((100 * part) / whole);
export const reviewCount = (n) => (n > 99 ? '99+' : String(n));

// The facts of a camera's learning figures, each one line.
export function learnFacts(s, titleOf = reasonTitle) {
  const out = [];
  const n = (v) => Number(v) || 0;
  out.push({ key: 'examples', text: `${plural(n(s.examples), 'example', 'examples')}: ${n(s.real)} real, ${n(s.notReal)} not real` });
  if (s.hideOn) out.push({ key: 'hidden', text: `Hidden today: ${n(s.hiddenToday)}` });
  else if (s.hide === 'off') out.push({ key: 'hidden', text: 'Hiding is off: every event alerts' });
  else out.push({ key: 'hidden', text: `Starts hiding after a few taught events: ${n(s.examples)} of ${n(s.need) || 20}` });
  if (n(s.answered) >= 5) out.push({ key: 'agree', text: `Agrees with you ${share(n(s.agreed), n(s.answered))}% of the time (${n(s.answered)} answers)` });
  if (n(s.hiddenWrong) > 0) {
    out.push({ key: 'wrong', warn: true, text: `${plural(n(s.hiddenWrong), 'hidden event was', 'hidden events were')} real, by your answers` });
  }
  if (s.aiOn || n(s.aiChecked) > 0) {
    let t = `AI checks today: ${n(s.aiToday)} of ${n(s.aiBudget) || 200} · ${n(s.aiChecked)} in two weeks`;
    if (n(s.aiAnswered) >= 3) t += ` · AI agrees with you ${share(n(s.aiAgreed), n(s.aiAnswered))}%`;
    out.push({ key: 'ai', text: t });
  }
  const reasons = Object.entries(s.reasons || {}).map(([k, v]) => [k, n(v)]).filter(([, v]) => v > 0)
    .sort((a, b) => b[1] - a[1] || String(a[0]).localeCompare(String(b[0])));
  if (reasons.length) out.push({ key: 'reasons', text: 'Reasons given: ' + reasons.map(([k, v]) => `${titleOf(k)} ${v}`).join(' · ') });
  if (n(s.junkSpots) > 0) out.push({ key: 'junk', text: `${plural(n(s.junkSpots), 'web or insect spot', 'web or insect spots')} remembered` });
  return out;
}

function sureOptions(sure) {
  const list = SURES.map(([v, t]) => [String(v), t]);
  const v = Number(sure);
  if (Number.isFinite(v) && v > 0 && !SURES.some(([x]) => x === v)) list.push([String(v), `${Math.round(v * 100)}%`]);
  return list;
}

// A camera's learning figures; with `settings` also its learning settings. `onTrain` replaces opening
// the teach queue.
export function LearnPanel({ cam, settings = false, onTrain, title }) {
  useStore();
  const admin = !!store.user && store.user.role === 'admin';
  const reasons = useReasons();
  const [stats, setStats] = useState(null);
  const [failed, setFailed] = useState(null);
  const [busy, setBusy] = useState('');
  const [queue, setQueue] = useState(false);
  const [sens, setSens] = useState(null);  // the slider while it is held

  const load = useCallback(() => {
    setFailed(null);
    getLearning(cam.id).then((s) => setStats(s || {}), (e) => setFailed(e));
  }, [cam.id]);
  useEffect(load, [load]);

  const change = async (what, body) => {
    setBusy(what);
    try {
      setStats(await saveLearning(cam.id, body));
    } catch (e) {
      toast((e && e.message) || String(e), 'error');
    } finally {
      setBusy('');
      setSens(null);
    }
  };
  const startOver = async () => {
    const yes = await confirm({
      title: 'Start over?',
      text: `${cam.name || cam.id} forgets every example and learned spot. Painted areas stay.`,
      yes: 'Start over', danger: true,
    });
    if (!yes) return;
    setBusy('reset');
    try {
      await resetLearned(cam.id, {});
      toast(`${cam.name || cam.id} starts over`, 'ok');
    } catch (e) {
      toast((e && e.message) || String(e), 'error');
    } finally {
      setBusy('');
      load();
    }
  };
  const train = () => (onTrain ? onTrain(cam) : setQueue(true));
  const closeQueue = () => { setQueue(false); load(); };

  const head = title !== undefined ? title : html`<h3 class="side-title">Motion training</h3>`;
  if (!stats) {
    return html`<section class="learn-panel" data-camera=${cam.id} aria-label=${'Motion training of ' + (cam.name || cam.id)}>
      ${head}
      ${failed ? html`<div class="state-error" role="alert"><p>${failed.message || String(failed)}</p>
        <button type="button" class="btn" onClick=${load}>Try again</button></div>`
        : html`<div class="placeholder" aria-hidden="true"><div class="placeholder-block"></div></div>`}
    </section>`;
  }
  const s = stats;
  const facts = learnFacts(s, (k) => reasonTitle(k, reasons));
  const todo = Number(s.toReview) || 0;
  const locked = !admin || !!busy;
  const alerts = s.alerts === 'fewer' || s.alerts === 'all' ? s.alerts : 'balanced';
  const hideBlocked = (Number(s.examples) || 0) < (Number(s.need) || 20) && s.hide !== 'on';
  const sensitivity = sens ?? (Number(s.sensitivity) || 0);
  return html`<section class="learn-panel" data-camera=${cam.id} aria-label=${'Motion training of ' + (cam.name || cam.id)}>
    ${head}
    <ul class="learn-facts">
      ${facts.map((f) => html`<li key=${f.key} class=${f.warn ? 'warn' : ''}>${f.text}</li>`)}
    </ul>
    ${admin && html`<p class="learn-links small">
      ${!s.aiReady && html`<a href="#/settings/ai">Add an AI account to let AI check motion</a>`}
      <a href="#/training">Training page</a></p>`}
    ${settings && html`<div class="learn-settings">
      <${Field} label="Alert sensitivity">
        <${Segmented} label="Alert sensitivity" value=${alerts} options=${ALERTS}
          onChange=${(v) => !locked && change('alerts', { alerts: v })} />
      <//>
      <${Field} hint=${hideBlocked ? `Needs ${Number(s.need) || 20} taught events first.` : undefined}>
        <${Switch} label="Hide motion it’s sure is not real" checked=${!!s.hideOn} disabled=${locked || hideBlocked}
          onChange=${(v) => change('hide', { hide: v ? 'on' : 'off' })} />
      <//>
      <${Field} label="How sure before hiding">
        <${Segmented} label="How sure before hiding" value=${String(s.sure)} options=${sureOptions(s.sure)}
          onChange=${(v) => !locked && change('sure', { sure: Number(v) })} />
      <//>
      <${Field} label="How much change counts as movement">${(id) => html`<div class="learn-range">
        <input type="range" id=${id} min="1" max="100" step="1" value=${sensitivity} disabled=${locked}
          onInput=${(e) => setSens(Number(e.currentTarget.value))}
          onChange=${(e) => change('sensitivity', { sensitivity: Number(e.currentTarget.value) })} />
        <output for=${id}>${sensitivity}</output></div>`}<//>
      <${Field} hint=${s.aiReady ? undefined : 'Needs an AI account.'}>
        <${Switch} label="Let AI check motion" checked=${!!s.aiOn} disabled=${locked || !s.aiReady}
          onChange=${(v) => change('aiCheck', { aiCheck: v })} />
      <//>
      ${admin && html`<${CoachPanel} camera=${cam.id} ready=${!!s.coachReady} weekly=${!!s.coachWeekly}
        onStats=${setStats} />`}
    </div>`}
    <div class="learn-actions">
      <button type="button" class="btn primary" onClick=${train}><${Icon} name="sparkles" />Train motion
        ${todo > 0 && html`<span class="badge learn-badge">${reviewCount(todo)}</span>`}</button>
      ${admin && ((Number(s.examples) || 0) > 0 || (Number(s.learned) || 0) > 0) && html`<button type="button" class="btn"
        disabled=${busy === 'reset'} onClick=${startOver}><${Icon} name="undo" />Start over</button>`}
    </div>
    ${queue && html`<${TeachQueue} cam=${cam} onClose=${closeQueue} />`}
  </section>`;
}

// ---------------------------------------------------------------------------
// The AI coach: suggestions for a camera's settings, applied, skipped and undone by the owner

// How long ago a moment (Unix ms) was: "12s ago", "5m ago", "3h ago", "2d ago".
export function agoText(at, now = Date.now()) {
  const s = Math.max(0, (now - Number(at || 0)) / 1000);
  if (s < 60) return `${Math.round(s)}s ago`;
  if (s < 3600) return `${Math.round(s / 60)}m ago`;
  if (s < 86400) return `${Math.round(s / 3600)}h ago`;
  return `${Math.round(s / 86400)}d ago`;
}

// The hint on proposals the coach's checks left out.
export function droppedText(n) {
  return `${n} other ${n === 1 ? 'idea was' : 'ideas were'} left out (already set, or not allowed because `
    + `${n === 1 ? 'it' : 'they'} could make you miss real alerts).`;
}

const EMPTY_COACH = { run: null, history: [], ready: undefined, weekly: undefined };

// The coach block of a camera's learning settings. `ready` and `weekly` come with the learning figures;
// `onStats` takes the figures the weekly switch's save answers with.
export function CoachPanel({ camera, ready, weekly, onStats }) {
  const [state, setState] = useState(null);  // null until the first opening has loaded
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');
  const loading = useRef(false);

  const load = () => {
    if (loading.current || state) return;
    loading.current = true;
    getCoach(camera).then((st) => setState(st || EMPTY_COACH), () => setState(EMPTY_COACH))
      .finally(() => { loading.current = false; });
  };
  const post = async (what, call, done) => {
    setBusy(what);
    setError('');
    try {
      setState(await call());
      if (done) toast(done, 'ok');
    } catch (e) {
      const text = (e && e.message) || String(e);
      if (what === 'ask') setError(text);
      else toast(text, 'error');
    } finally {
      setBusy('');
    }
  };
  const setWeekly = async (v) => {
    setBusy('weekly');
    try {
      const stats = await saveLearning(camera, { coachWeekly: v });
      if (stats && onStats) onStats(stats);
      setState((st) => (st ? { ...st, weekly: v } : st));
      toast(v ? 'The coach looks once a week' : 'Weekly coach off', 'ok');
    } catch (e) {
      toast((e && e.message) || String(e), 'error');
    } finally {
      setBusy('');
    }
  };

  const st = state || EMPTY_COACH;
  const hasAccount = st.ready ?? ready;
  const isWeekly = st.weekly ?? weekly;
  const run = st.run;
  const suggestions = (run && run.suggestions) || [];
  const fresh = suggestions.filter((x) => x.status === 'new').length;
  const history = (st.history || []).slice(0, 10);
  const dropped = Number(run && run.dropped) || 0;

  return html`<details class="coach-panel" onToggle=${(e) => e.currentTarget.open && load()}>
    <summary><${Icon} name="sparkles" /><span class="coach-title">AI coach</span><span class="muted"> · suggests better settings for this camera</span></summary>
    <div class="coach-body" aria-busy=${state ? 'false' : 'true'}>
      ${!state && html`<${Spinner} />`}
      ${state && !hasAccount && html`<p class="coach-need">Needs an AI account. <a href="#/settings/ai">Link one in Settings › AI</a>${' '}(Claude, ChatGPT, Gemini or a free local one).</p>`}
      ${state && hasAccount && html`
        <p class="field-hint">The coach looks at a week of this camera’s events, your answers and a few pictures it got wrong, and suggests changes. Nothing changes until you press Apply, and every change can be undone.</p>
        <div class="coach-ask">
          <button type="button" class="btn primary" disabled=${!!busy} onClick=${() => post('ask', () => askCoach(camera), 'The coach answered')}>
            ${busy === 'ask' ? 'Asking the coach…' : 'Ask AI to tune this camera'}</button>
        </div>
        ${error && html`<p class="state-error coach-error" role="alert">${error}</p>`}
        <${Field} hint="Suggestions wait here for you; nothing is applied by itself. Uses one AI check a week.">
          <${Switch} label="Ask the coach once a week" checked=${!!isWeekly} disabled=${!!busy} onChange=${setWeekly} />
        <//>`}
      ${state && run && html`<div class="coach-run">
        <p class="coach-said"><strong>${run.by === 'weekly' ? 'Weekly check' : 'Asked'} ${agoText(run.at)}:</strong> ${run.summary || 'No comment.'}</p>
        ${suggestions.length === 0 && html`<p class="muted">No changes suggested: the settings look fine.</p>`}
        ${suggestions.map((x) => html`<div key=${x.id} class=${'coach-row' + (x.status === 'skipped' ? ' dim' : '')} data-status=${x.status}>
          <div class="coach-text"><strong>${x.say}</strong>${x.why && html`<span class="muted">${x.why}</span>`}</div>
          <div class="coach-buttons">
            ${x.status === 'new' ? html`
              <button type="button" class="btn primary" disabled=${!!busy}
                onClick=${() => post('apply', () => applyCoach(camera, x.id), 'Applied')}>Apply</button>
              <button type="button" class="btn" disabled=${!!busy}
                onClick=${() => post('skip', () => skipCoach(camera, x.id))}>Skip</button>`
              : html`<span class="coach-pill">${x.status === 'applied' ? 'Applied' : 'Skipped'}</span>`}
          </div>
        </div>`)}
        ${dropped > 0 && html`<p class="field-hint coach-dropped">${droppedText(dropped)}</p>`}
        ${fresh > 1 && html`<p class="field-hint">Tip: apply one or two, then teach a few events, and ask again.</p>`}
      </div>`}
      ${state && history.length > 0 && html`<div class="coach-history">
        <h4>Changes made by the coach</h4>
        ${history.map((c) => html`<div key=${c.id} class=${'coach-row' + (c.undone ? ' dim' : '')}>
          <div class="coach-text"><span>${c.say}</span>
            <span class="muted small">Applied by AI coach ${agoText(c.at)}${c.undone ? ' · undone' : ''}</span></div>
          ${!c.undone && html`<div class="coach-buttons"><button type="button" class="btn" disabled=${!!busy}
            onClick=${() => post('undo', () => undoCoach(camera, c.id), 'Undone')}><${Icon} name="undo" />Undo</button></div>`}
        </div>`)}
      </div>`}
    </div>
  </details>`;
}

// ---------------------------------------------------------------------------
// The camera page's slot: overlay over the picture, bar under it, panel beside it

// A host element for pieces drawn away from the slot (over and under the picture): `placer(slot)`
// gives the function that puts the host in its place, or null when the page has no such place. The
// host lives as long as the slot.
function useHost(slot, placer, className) {
  const [host, setHost] = useState(null);
  useLayoutEffect(() => {
    const place = slot.current && placer(slot.current);
    if (!place) return undefined;
    const h = document.createElement('div');
    h.className = className;
    place(h);
    setHost(h);
    return () => {
      render(null, h);
      h.remove();
    };
  }, []);
  return host;
}

const stageOf = (slot) => {
  const layout = slot.closest('.cam-layout');
  return layout && layout.querySelector('.cam-stage');
};

export function MotionTraining({ cam }) {
  const slot = useRef(null);
  const overlayHost = useHost(slot, (s) => {
    const box = stageOf(s) && stageOf(s).querySelector('.zoom-box');
    return box && ((h) => box.appendChild(h));
  }, 'motion-overlay-host');
  const barHost = useHost(slot, (s) => {
    const stage = stageOf(s);
    return stage && ((h) => stage.after(h));
  }, 'motion-bar-host');
  // The paint tools read the saved sets from the camera's feed (the same one the overlay and bar use).
  const [feed, setFeed] = useState(null);
  useEffect(() => {
    const j = joinFeed(cam.id, () => {});
    setFeed(j.feed);
    return () => j.leave();
  }, [cam.id]);
  const painting = usePainting(cam.id, feed);
  useEffect(() => {
    if (overlayHost) overlayHost.className = 'motion-overlay-host' + (rotationOf(cam) ? ' rot-' + rotationOf(cam) : '');
    if (overlayHost) render(html`<${MotionOverlay} cam=${cam} box=${overlayHost.parentElement} painting=${painting} />`, overlayHost);
    if (barHost) render(html`<${MotionBar} cam=${cam} painting=${painting} admin=${true} />`, barHost);
  });
  return html`<div class="motion-training" ref=${slot}>
    <${LearnPanel} cam=${cam} />
  </div>`;
}

// ---------------------------------------------------------------------------
// Settings › Detection: the "Train motion" card, one panel per camera

export function TrainMotionCard() {
  useStore();
  const cams = (store.state && store.state.cameras) || [];
  return html`<section class="card settings-card train-card">
    <h2>Train motion</h2>
    <p class="field-hint">Each camera learns from your answers which movement matters. Answer a few events,
      then let it hide what it is sure is nothing.</p>
    ${cams.length === 0 && html`<p class="muted">No cameras yet.</p>`}
    <div class="train-panels">
      ${cams.map((c) => html`<div class="train-cam" key=${c.id}>
        <${LearnPanel} cam=${c} settings title=${html`<h3 class="train-cam-name">${c.name || c.id}</h3>`} />
      </div>`)}
    </div>
  </section>`;
}

// The Detection page with the card first: `Detection` is the page as its own module draws it.
export function withTrainCard(Detection) {
  return function DetectionWithTraining(props) {
    return html`<div class="detection-with-training">
      <${TrainMotionCard} />
      <${Detection} ...${props} />
    </div>`;
  };
}
