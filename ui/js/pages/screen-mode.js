// Screen mode (#/kiosk/{id}): one wall-screen layout full screen, all day. Tap to start (keep-awake, full
// screen, sound), the grid (fitted to the window when the layout says so), alert frames, the bottom bar
// with mode, running events and clock, pop-ups from rules and events, double tap to enlarge, and a
// two-tap leave. Built to stay cheap on old tablets: nothing moves, nothing glows, layers are solid.
import { html, useState, useEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { onLive } from '../messages.js';
import { navigate } from '../routing.js';
import { native, keepAwake, enterFullscreen } from '../device.js';
import { fmtTime, fmtDay } from '../time.js';
import { labelName } from '../format.js';
import { modeName, modeIcon } from '../mode.js';
import { Icon } from '../icons.js';
import { camAspect, readingOrder, smartFit } from '../layout.js';
import { Player } from './live.js';

const DOUBLE_TAP_MS = 350;
const BACK_IGNORE_MS = 400;
const LEAVE_TAPS_MS = 450;
const IDLE_MS = 3000;
const BAR_REM = 2.25;
const DEFAULT_LABELS = ['person', 'vehicle', 'doorbell'];

// The delay until the clock next changes its minute (a little after, so it never draws the old one).
export const clockDelay = (now) => 60050 - (now % 60000);

// The pop-up a live message asks of this layout, or null: {cameras, seconds, title, audio}.
export function popupFor(layout, type, data, names = {}) {
  if (!layout || !data || typeof data !== 'object') return null;
  if (type === 'screen') {
    if (data.layout && data.layout !== layout.id) return null;
    const cameras = (Array.isArray(data.cameras) ? data.cameras : []).filter((c) => typeof c === 'string' && c);
    if (!cameras.length) return null;
    const seconds = data.seconds > 0 ? data.seconds : 30;
    return { cameras, seconds, title: typeof data.title === 'string' ? data.title : '', audio: !!data.audio };
  }
  if (type !== 'event' || data.phase !== 'start' || !layout.popupOnEvent) return null;
  const ev = data.event;
  if (!ev || typeof ev !== 'object' || !ev.camera) return null;
  const cams = layout.popupCameras || [];
  if (cams.length && !cams.includes(ev.camera)) return null;
  const labels = layout.popupLabels && layout.popupLabels.length ? layout.popupLabels : DEFAULT_LABELS;
  if (!labels.includes('motion') && !labels.includes(ev.label) && !labels.includes(ev.kind)) return null;
  return {
    cameras: [ev.camera],
    seconds: layout.popupSeconds > 0 ? layout.popupSeconds : 20,
    title: labelName(ev.label) + ' · ' + (names[ev.camera] || ev.camera),
    audio: !!layout.popupAudio,
  };
}

// The grid screen mode shows: the stored one, or with autoFit (and boxes) Smart fit of the boxes'
// cameras in reading order over 24 units for the given screen shape, each keeping its camera's
// quality, sound and label, its fit "contain" unless it was "fill".
export function shownGrid(layout, cameras, shape) {
  const cells = Array.isArray(layout.cells) ? layout.cells : [];
  const grid = { cols: layout.cols > 0 ? layout.cols : 1, rows: layout.rows > 0 ? layout.rows : 1, cells };
  if (!layout.autoFit || !cells.length) return grid;
  const byId = {};
  for (const c of cameras || []) if (c && c.id) byId[c.id] = c;
  const items = readingOrder(cells).map((i) => {
    const c = cells[i];
    return {
      camera: c.camera, aspect: camAspect(byId[c.camera]), quality: c.quality || 'auto', audio: !!c.audio,
      label: c.label !== false, fit: c.fit === 'fill' ? 'fill' : 'contain',
    };
  });
  return smartFit(items, shape, 24);
}

function useWindowSize() {
  const [size, setSize] = useState(() => ({ w: window.innerWidth, h: window.innerHeight }));
  useEffect(() => {
    let frame = 0;
    const on = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => { frame = 0; setSize({ w: window.innerWidth, h: window.innerHeight }); });
    };
    window.addEventListener('resize', on);
    return () => { window.removeEventListener('resize', on); cancelAnimationFrame(frame); };
  }, []);
  return size;
}

// Short time over the date, drawn again only when the minute changes.
function Clock() {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setTimeout(() => setNow(Date.now()), clockDelay(now));
    return () => clearTimeout(t);
  }, [now]);
  return html`<div class="kiosk-clock"><span class="kiosk-time">${fmtTime(now)}</span><span class="kiosk-date">${fmtDay(now)}</span></div>`;
}

function Bar({ layout, st, names }) {
  const mode = st.mode || '';
  const active = (st.active || []).filter(Boolean);
  return html`<footer class="kiosk-bar">
    ${layout.showStatus && html`<span class=${'kiosk-mode' + (mode && mode !== 'disarmed' ? ' armed' : '')}>
      <${Icon} name=${modeIcon(mode)} size=${16} />${modeName(mode)}</span>
      <span class="kiosk-events">${active.map((e) => labelName(e.label) + ' · ' + (names[e.camera] || e.camera)).join(', ')}</span>`}
    ${layout.showClock && html`<${Clock} />`}
  </footer>`;
}

function Centered({ children }) {
  return html`<main class="kiosk kiosk-message">${children}</main>`;
}

export function KioskPage({ id }) {
  useStore();
  const st = store.state;
  const layout = st && (st.layouts || []).find((l) => l && l.id === id);
  const linked = !!store.token;
  const size = useWindowSize();
  const [started, setStarted] = useState(false);
  const [popup, setPopup] = useState(null);
  const [big, setBig] = useState(null);
  const [awake, setAwake] = useState(true);
  const [leaveHint, setLeaveHint] = useState(false);
  const lastTap = useRef({ camera: null, t: 0 });
  const lastX = useRef(0);
  const layoutRef = useRef(layout);
  layoutRef.current = layout;

  // The companion app knows a wall screen is open.
  useEffect(() => {
    native.call('setKiosk', true);
    return () => {
      native.call('setKiosk', false);
      keepAwake(false);
    };
  }, []);

  // Keep-awake as soon as the layout is known.
  const wantsAwake = !!layout && layout.keepAwake !== false;
  useEffect(() => { if (wantsAwake) keepAwake(true); }, [wantsAwake]);

  // The page reloads itself after reloadHours.
  const hours = (layout && layout.reloadHours) || 0;
  useEffect(() => {
    if (!(hours > 0)) return undefined;
    const t = setTimeout(() => location.reload(), hours * 3600000);
    return () => clearTimeout(t);
  }, [hours]);

  // Pop-ups from rules and events; a newer one replaces the current one.
  useEffect(() => onLive((type, data) => {
    const names = {};
    for (const c of (store.state && store.state.cameras) || []) names[c.id] = c.name || c.id;
    const p = popupFor(layoutRef.current, type, data, names);
    if (p) setPopup({ ...p, key: Date.now() + Math.random() });
  }), []);
  useEffect(() => {
    if (!popup) return undefined;
    const t = setTimeout(() => setPopup(null), popup.seconds * 1000);
    return () => clearTimeout(t);
  }, [popup]);

  // Buttons and pointer show while someone touches or moves; they hide after 3 seconds. Mouse
  // movement counts at most every 250 ms.
  const [pokes, setPokes] = useState(0);
  const lastPoke = useRef(0);
  const poke = () => {
    const now = Date.now();
    if (now - lastPoke.current < 250) return;
    lastPoke.current = now;
    setPokes((n) => n + 1);
  };
  useEffect(() => {
    setAwake(true);
    const t = setTimeout(() => setAwake(false), IDLE_MS);
    return () => clearTimeout(t);
  }, [pokes]);

  const leave = useCallback(() => {
    keepAwake(false);
    enterFullscreen(false);
    setStarted(false);
    if (!store.token) navigate('/screens');
  }, []);
  useEffect(() => {
    const key = (e) => { if (e.key === 'Escape') leave(); };
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, []);
  useEffect(() => {
    if (!leaveHint) return undefined;
    const t = setTimeout(() => setLeaveHint(false), 2000);
    return () => clearTimeout(t);
  }, [leaveHint]);

  if (!st) return html`<${Centered}><p class="kiosk-loading">Loading…</p><//>`;
  if (!layout) {
    return html`<${Centered}><h1>This screen was removed</h1><p>Ask an admin for a new wall-screen link.</p><//>`;
  }

  const cameras = st.cameras || [];
  const names = {};
  for (const c of cameras) if (c && c.id) names[c.id] = c.name || c.id;
  const bar = layout.showClock || layout.showStatus;
  const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  const gridH = Math.max(1, size.h - (bar ? BAR_REM * rem : 0));
  const grid = shownGrid(layout, cameras, size.w / gridH);
  const sound = grid.cells.some((c) => c.audio) || !!layout.popupAudio;
  const activeCams = new Set((st.active || []).filter(Boolean).map((e) => e.camera));
  const covered = !!popup || !!big;
  const admin = !!store.user && store.user.role === 'admin' && !linked;

  const start = () => {
    if (layout.keepAwake !== false) keepAwake(true);
    enterFullscreen(true);
    setStarted(true);
  };
  const released = (camera) => {
    const now = Date.now();
    const last = lastTap.current;
    if (last.camera === camera && now - last.t < DOUBLE_TAP_MS) {
      lastTap.current = { camera: null, t: 0 };
      setBig((b) => (b ? null : { camera, t: now }));
    } else lastTap.current = { camera, t: now };
  };
  const back = () => { if (big && Date.now() - big.t >= BACK_IGNORE_MS) setBig(null); };
  const tapX = () => {
    const now = Date.now();
    if (now - lastX.current < LEAVE_TAPS_MS) { lastX.current = 0; setLeaveHint(false); leave(); return; }
    lastX.current = now;
    setLeaveHint(true);
  };

  const style = {
    gridTemplateColumns: `repeat(${grid.cols}, minmax(0, 1fr))`,
    gridTemplateRows: `repeat(${grid.rows}, minmax(0, 1fr))`,
    gap: (layout.gap > 0 ? layout.gap : 0) + 'px',
  };
  const rootStyle = layout.background ? { background: layout.background } : undefined;
  return html`<main class=${'kiosk' + (awake ? '' : ' idle') + (bar ? ' with-bar' : '')} style=${rootStyle}
      onPointerDown=${() => { lastPoke.current = 0; poke(); }} onPointerMove=${poke}>
    <div class="kiosk-grid" style=${style}>
      ${grid.cells.map((c, i) => html`<div key=${i + ':' + c.camera}
          class=${'kiosk-box' + (activeCams.has(c.camera) ? ' alerting' : '')} data-camera=${c.camera}
          style=${{ gridColumn: `${c.x + 1} / span ${c.w}`, gridRow: `${c.y + 1} / span ${c.h}` }}
          onPointerUp=${() => released(c.camera)}>
        <${Player} camera=${c.camera} quality=${c.quality || 'auto'} fit=${c.fit || 'contain'}
          audio=${started && !covered && !!c.audio} />
        ${layout.showNames && c.label !== false && html`<span class="kiosk-name">${names[c.camera] || c.camera}</span>`}
      </div>`)}
    </div>
    ${bar && html`<${Bar} layout=${layout} st=${st} names=${names} />`}
    ${big && html`<div class="kiosk-layer kiosk-big" data-camera=${big.camera} onPointerUp=${() => released(big.camera)}>
      <${Player} camera=${big.camera} fit="contain" single audio=${started && !popup} />
      <span class="kiosk-name">${names[big.camera] || big.camera}</span>
      <button type="button" class="kiosk-btn kiosk-back" onClick=${back}><${Icon} name="back" size=${18} />Double-tap to go back</button>
    </div>`}
    ${popup && html`<div class=${'kiosk-layer kiosk-popup' + (popup.cameras.length > 1 ? ' two' : '')} key=${popup.key}
        role="alert" onClick=${() => setPopup(null)}>
      ${popup.title && html`<div class="kiosk-popup-title">${popup.title}</div>`}
      <div class="kiosk-popup-grid">
        ${popup.cameras.map((cam) => html`<div class="kiosk-popup-box" key=${cam} data-camera=${cam}>
          <${Player} camera=${cam} fit="contain" single=${popup.cameras.length === 1} audio=${started && popup.audio} />
          <span class="kiosk-name">${names[cam] || cam}</span>
        </div>`)}
      </div>
    </div>`}
    <div class="kiosk-buttons">
      ${admin && html`<a class="kiosk-btn" href=${'#/screens/' + encodeURIComponent(layout.id) + '/edit'} aria-label="Edit screen">
        <${Icon} name="edit" size=${20} /></a>`}
      <button type="button" class="kiosk-btn" aria-label="Leave screen mode" onClick=${tapX}><${Icon} name="x" size=${22} /></button>
    </div>
    ${leaveHint && html`<div class="kiosk-hint" role="status">Tap twice quickly to leave</div>`}
    ${!started && html`<button type="button" class="kiosk-start" onClick=${start}>
      <span class="kiosk-start-title"><${Icon} name="play" size=${28} />Tap to start</span>
      <span class="kiosk-start-sub">${sound ? 'Full screen, with sound' : 'Full screen'}</span>
    </button>`}
  </main>`;
}
