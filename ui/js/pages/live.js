// The live wall (#/) and the camera page (#/camera/<id>).
import { html, useState, useEffect, useLayoutEffect, useRef, useMemo, useCallback } from '/vendor/preact-htm.js';
import { store, set, useStore } from '../store.js';
import { withToken } from '../api/client.js';
import { getEvents, eventFilePath } from '../api/events.js';
import { movePTZ, getPresets, cameraSnapshotPath, triggerRecording, cameraFeature } from '../api/cameras.js';
import { getReadiness } from '../api/system.js';
import { onLive } from '../messages.js';
import { currentRoute } from '../routing.js';
import { native } from '../device.js';
import { fmtDateTime, zonedTime } from '../time.js';
import { labelName, labelIcon } from '../format.js';
import { modeChoices, chooseMode } from '../mode.js';
import { toast, attempt, confirm, Menu } from '../dialogs.js';
import { Segmented, EmptyState, Spinner, Borrowed } from '../controls.js';
import { Icon } from '../icons.js';
import { camAspect } from '../layout.js';
import { attachZoom, goFull, useImmersive } from '../zoom.js';
import '../player.js';

// ---------------------------------------------------------------------------
// Wall layout arithmetic (pure)

export const WALL_MIN_W = 160;
export const WALL_MIN_H = 140;
export const ROW_MIN = 140;
export const NARROW = 600;
const SHRINK = 0.97;
const GROW = 1.5;
const HALVINGS = 14;

// The shape a tile shows: the camera's picture, turned on its side when the camera is rotated a
// quarter turn.
export function tileAspect(cam) {
  const a = camAspect(cam);
  const r = (((Number(cam && cam.rotate) || 0) % 360) + 360) % 360;
  return r === 90 || r === 270 ? 1 / a : a;
}

// The tiles (indexes) of each row, filled greedily at row height h; every row holds at least one.
export function fillRows(aspects, W, h, gap) {
  const rows = [];
  let row = [];
  let width = 0;
  aspects.forEach((a, i) => {
    const tw = a * h;
    if (row.length && width + gap + tw > W) {
      rows.push(row);
      row = [];
      width = 0;
    }
    width += (row.length ? gap : 0) + tw;
    row.push(i);
  });
  if (row.length) rows.push(row);
  return rows;
}

// The height at which a row's tiles fill the width exactly.
function fullHeight(row, aspects, W, gap) {
  let sum = 0;
  for (const i of row) sum += aspects[i];
  return (W - gap * (row.length - 1)) / sum;
}

// The wall's height with rows at h, no row taller than its full-width height.
function wallHeight(aspects, W, h, gap) {
  const rows = fillRows(aspects, W, h, gap);
  let total = gap * (rows.length - 1);
  for (const row of rows) total += Math.min(h, fullHeight(row, aspects, W, gap));
  return total;
}

// Justified rows for tiles of the given shapes in a wall of W × H pixels. Gives { rows, height }, each
// row { height, left, tiles: [{ index, width }] } in whole pixels.
export function justify(aspects, W, H, gap = 0) {
  W = Math.max(WALL_MIN_W, W);
  H = Math.max(WALL_MIN_H, H);
  if (!aspects.length) return { rows: [], height: 0 };
  const fits = (h) => wallHeight(aspects, W, h, gap) <= H;
  // Shrink until everything fits, never below the smallest row.
  let h = H;
  while (h > ROW_MIN && !fits(h)) h = Math.max(ROW_MIN, h * SHRINK);
  // Then let the rows grow into what is left.
  if (fits(h)) {
    let lo = h;
    let hi = h * GROW;
    for (let i = 0; i < HALVINGS; i++) {
      const mid = (lo + hi) / 2;
      if (fits(mid)) lo = mid;
      else hi = mid;
    }
    h = lo;
  }
  const rows = fillRows(aspects, W, h, gap).map((idx) => {
    const full = fullHeight(idx, aspects, W, gap);
    // In whole pixels a row at its full-width height fills the width, whatever fraction h fell short.
    const fills = Math.floor(h) >= Math.floor(full);
    const height = Math.floor(Math.min(h, full));
    const widths = idx.map((i) => Math.max(1, Math.floor(aspects[i] * height)));
    const used = widths.reduce((a, b) => a + b, 0) + gap * (idx.length - 1);
    let left = 0;
    if (fills) {
      // A full-width row: the pixels that rounding left over go one by one to its tiles.
      for (let spare = W - used, k = 0; spare > 0; spare--, k = (k + 1) % widths.length) widths[k]++;
    } else {
      left = Math.floor((W - used) / 2);
    }
    return { height, left, tiles: idx.map((index, k) => ({ index, width: widths[k] })) };
  });
  const height = rows.reduce((s, r) => s + r.height, 0) + gap * (rows.length - 1);
  return { rows, height };
}

// Where each tile of a layout goes, by tile index: { x, y, width, height } in the wall.
export function placeTiles(layout, gap = 0) {
  const out = [];
  let y = 0;
  for (const row of layout.rows) {
    let x = row.left;
    for (const t of row.tiles) {
      out[t.index] = { x, y, width: t.width, height: row.height };
      x += t.width + gap;
    }
    y += row.height + gap;
  }
  return out;
}

// Tiles stacked one a row across the whole width (narrow screens).
export function stack(aspects, W, gap = 0) {
  W = Math.max(WALL_MIN_W, W);
  const rows = aspects.map((a, index) => ({ height: Math.round(W / a), left: 0, tiles: [{ index, width: W }] }));
  const height = rows.reduce((s, r) => s + r.height, 0) + gap * Math.max(0, rows.length - 1);
  return { rows, height };
}

// Whether a size change of the wall or its header is followed. Window resizes always are; other
// changes only while fewer than six of them came less than 300 ms after the one before, so that a
// layout that changes its own size can never loop.
export function resizeGuard(limit = 6, quickMs = 300) {
  let last = -Infinity;
  let quick = 0;
  return (now, windowResize) => {
    if (windowResize) {
      quick = 0;
      last = -Infinity;
      return true;
    }
    quick = now - last < quickMs ? quick + 1 : 0;
    last = now;
    return quick < limit;
  };
}

// Of the state: the cameras shown on the wall (enabled ones of the chosen group), the groups, and
// the group in use (a stored group that no longer exists means all).
export function wallCameras(cameras, group) {
  const all = cameras || [];
  const groups = [];
  for (const c of all) if (c.group && !groups.includes(c.group)) groups.push(c.group);
  const g = groups.includes(group) ? group : '';
  const shown = all.filter((c) => c.enabled && (!g || c.group === g));
  return { groups, group: g, shown };
}

export const countText = (n) => (n > 999 ? '999+' : String(n));

// ---------------------------------------------------------------------------
// Small helpers

// Local storage, values as JSON.
function stored(key, fallback) {
  try {
    const v = localStorage.getItem(key);
    return v === null ? fallback : JSON.parse(v);
  } catch {
    return fallback;
  }
}

function keep(key, value) {
  try {
    if (value === undefined) localStorage.removeItem(key);
    else localStorage.setItem(key, JSON.stringify(value));
  } catch (e) {
    console.warn('storage', key, e);
  }
}

const health = (st, id) => (st.health && st.health[id]) || {};
const recording = (h) => (h.recording || []).some((r) => r && r.status === 'recording');
// No video the server keeps: a recorder keeps failing or has written nothing for longer than a segment.
const offline = (h) => h.online !== true && (h.recording || []).some((r) => r && (r.status === 'retrying' || r.silent));
const isAdmin = () => !!store.user && store.user.role === 'admin';

// The player element with its attributes set before it joins the page, so its first connection
// already asks for the right camera and stream.
export function Player({ camera, quality, audio, fit, mic, single, rotate, playerRef }) {
  const box = useRef(null);
  const el = useRef(null);
  const attrs = { camera, quality, fit, audio: audio ? '' : null, mic: mic ? '' : null, single: single ? '' : null };
  useLayoutEffect(() => {
    let p = el.current;
    const fresh = !p;
    if (fresh) p = el.current = document.createElement('wv-player');
    for (const [k, v] of Object.entries(attrs)) {
      if (v === null || v === undefined) {
        if (p.hasAttribute(k)) p.removeAttribute(k);
      } else if (p.getAttribute(k) !== String(v)) {
        p.setAttribute(k, v);
      }
    }
    if (fresh) {
      box.current.appendChild(p);
      if (playerRef) playerRef.current = p;
    }
  });
  useLayoutEffect(() => () => {
    if (el.current) el.current.remove();
    if (playerRef) playerRef.current = null;
  }, []);
  const r = (((Number(rotate) || 0) % 360) + 360) % 360;
  return html`<div class=${'player-box' + (r ? ' rot-' + r : '')} ref=${box}></div>`;
}

// ---------------------------------------------------------------------------
// The live wall

const GAP = 6;

// The wall's width and the height left for it on screen; measured again while `on` (the wall is on
// the page) whenever the window, the wall or its header change size, at most once a frame.
function useWallSize(wall, head, on) {
  const [size, setSize] = useState(null);
  useLayoutEffect(() => {
    if (!on) return undefined;
    let frame = 0;
    const guard = resizeGuard();
    const measure = () => {
      frame = 0;
      const w = wall.current;
      if (!w) return;
      const top = w.getBoundingClientRect().top + window.scrollY;
      const tabbar = document.querySelector('.tabbar');
      const below = (tabbar && tabbar.offsetHeight) || 0;
      const pad = parseFloat(getComputedStyle(w.parentElement).paddingBottom) || 0;
      const next = {
        W: Math.max(WALL_MIN_W, w.clientWidth),
        H: Math.max(WALL_MIN_H, Math.floor(window.innerHeight - top - below - pad)),
        narrow: window.innerWidth < NARROW,
      };
      setSize((s) => (s && s.W === next.W && s.H === next.H && s.narrow === next.narrow ? s : next));
    };
    const later = () => { if (!frame) frame = requestAnimationFrame(measure); };
    const onWindow = () => { guard(performance.now(), true); later(); };
    const ro = new ResizeObserver(() => { if (guard(performance.now(), false)) later(); });
    if (wall.current) ro.observe(wall.current);
    if (head.current) ro.observe(head.current);
    window.addEventListener('resize', onWindow);
    measure();
    return () => {
      ro.disconnect();
      window.removeEventListener('resize', onWindow);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [on]);
  return size;
}

function Tile({ cam, st, style, cls = '' }) {
  const h = health(st, cam.id);
  const ev = (st.active || []).find((e) => e && e.camera === cam.id);
  const off = offline(h);
  return html`<a class=${'tile ' + cls + (ev ? ' alerting' : '')} href=${'#/camera/' + encodeURIComponent(cam.id) + '?full=1'}
      style=${style} onClick=${() => goFull(true)} aria-label=${cam.name}>
    <${Player} camera=${cam.id} fit="contain" rotate=${cam.rotate} />
    <span class="tile-name">${recording(h) && html`<span class="rec-dot" title="Recording"></span>`}${cam.name}</span>
    ${ev && html`<span class="chip-live tile-event"><${Icon} name=${labelIcon(ev.label)} size=${14} />${labelName(ev.label)}</span>`}
    ${off && html`<span class="chip-dark tile-offline">Offline</span>`}
  </a>`;
}

function Readiness() {
  const [ready, setReady] = useState(null);
  const [hidden, setHidden] = useState(() => String(stored('wv.readyHide', '')) === '1');
  useEffect(() => {
    if (hidden) return undefined;
    let live = true;
    getReadiness().then((r) => live && setReady(r), () => {});  // not there: no banner
    return () => { live = false; };
  }, [hidden]);
  if (hidden || !ready || typeof ready !== 'object' || !(ready.total > 0) || ready.done >= ready.total) return null;
  const open = (ready.checks || []).filter((c) => c && !c.ok).map((c) => c.title).filter(Boolean);
  const hide = () => { keep('wv.readyHide', '1'); setHidden(true); };
  return html`<section class="ready-banner" aria-label="Setting up">
    <div class="ready-text">
      <strong>${ready.frigate ? 'Switching from Frigate' : 'Finish setting up'}</strong>
      <span class="muted"> · ${ready.done} of ${ready.total} ready</span>
      ${open.length > 0 && html`<div class="ready-open muted">${open.join(' · ')}</div>`}
    </div>
    <a class="btn" href="#/settings/switch">Open ready check</a>
    <button type="button" class="icon-btn" aria-label="Hide for good" title="Hide for good" onClick=${hide}>
      <${Icon} name="x" /></button>
  </section>`;
}

// Without the stream engine nothing is shown or recorded: the page says what is missing, and tells an
// administrator how to put it in place.
export function EngineMissing({ engine, admin }) {
  if (!engine || !engine.missing) return null;
  return html`<section class="engine-banner" role="alert">
    <${Icon} name="alert" size=${22} />
    <div class="engine-text">
      <strong>The stream engine (go2rtc) is missing</strong>
      <p>Without it there is no live view and no recording.${admin ? '' : ' An administrator needs to install it.'}</p>
      ${admin && engine.fix && html`<p class="engine-fix">${engine.fix}</p>`}
    </div>
  </section>`;
}

function Happening({ st }) {
  const names = Object.fromEntries((st.cameras || []).map((c) => [c.id, c.name]));
  const active = (st.active || []).filter(Boolean);
  if (!active.length) return html`<span class="quiet muted"><${Icon} name="shield-check" size=${16} />All quiet</span>`;
  const more = active.length - 3;
  return html`<span class="happening-list">
    ${active.slice(0, 3).map((e) => {
      const text = labelName(e.label) + (names[e.camera] ? ' · ' + names[e.camera] : '');
      return html`<a class="chip-live" key=${e.id} href=${'#/events/' + e.id} title=${text}>
        <${Icon} name=${labelIcon(e.label)} size=${14} /><span class="chip-text">${text}</span></a>`;
    })}
    ${more > 0 && html`<a class="more-link" href="#/events">+${more} more</a>`}
  </span>`;
}

const COLS = [[0, 'Auto'], [1, '1 per row'], [2, '2 per row'], [3, '3 per row'], [4, '4 per row']];

export function LivePage() {
  useStore();
  const st = store.state || {};
  const admin = isAdmin();
  const [cols, setCols] = useState(() => {
    const c = Number(stored('wv.cols', 0));
    return c >= 1 && c <= 4 ? Math.floor(c) : 0;
  });
  const [group, setGroup] = useState(() => String(stored('wv.group', '') || ''));
  const wall = useRef(null);
  const head = useRef(null);
  const { groups, group: g, shown } = wallCameras(st.cameras, group);
  const size = useWallSize(wall, head, (st.cameras || []).length > 0);
  const aspects = shown.map(tileAspect);
  const layout = useMemo(() => {
    if (!size || cols) return null;
    return size.narrow ? stack(aspects, size.W, GAP) : justify(aspects, size.W, size.H, GAP);
  }, [size, cols, aspects.join(',')]);

  const pickGroup = (v) => { keep('wv.group', v); setGroup(v); };
  const pickCols = (v) => { keep('wv.cols', v); setCols(v); };
  const cameras = st.cameras || [];

  if (!cameras.length) {
    return html`<div class="page live-page">
      <${EngineMissing} engine=${st.engine} admin=${admin} />
      ${admin && html`<${Readiness} />`}
      <${EmptyState} icon="camera" title="No cameras yet">
        ${admin
          ? html`<p>Add your first camera, or bring your cameras over from Frigate.</p>
            <div class="empty-actions">
              <a class="btn primary" href="#/settings/cameras/new"><${Icon} name="plus" />Add a camera</a>
              <a class="btn" href="#/settings/import"><${Icon} name="download" />Import from Frigate</a>
            </div>`
          : html`<p>An administrator has not added any camera you can see.</p>`}
      <//>
    </div>`;
  }

  // The tiles are always the wall's own children, keyed by camera, so a new layout (a resize, a turned
  // phone, another tiles-per-row choice) moves the players and never starts them again.
  let body;
  let wallStyle;
  if (!shown.length) {
    body = html`<${EmptyState} icon="camera-off" title=${g ? 'Nothing in ' + g + ' is turned on' : 'No camera is turned on'}>
      <p>${g ? 'Every camera in this group is switched off.' : 'Every camera is switched off.'}</p>
      ${admin && html`<a class="btn" href="#/settings/cameras">Cameras</a>`}
    <//>`;
  } else if (cols || layout) {
    const places = cols ? null : placeTiles(layout, GAP);
    if (places) wallStyle = { height: layout.height + 'px' };
    body = shown.map((c, i) => html`<${Tile} key=${c.id} cam=${c} st=${st} style=${places
      ? { left: places[i].x + 'px', top: places[i].y + 'px', width: places[i].width + 'px', height: places[i].height + 'px' }
      : { aspectRatio: String(tileAspect(c)) }} />`);
  }

  const unseen = st.unseen || 0;
  return html`<div class="page live-page">
    <${EngineMissing} engine=${st.engine} admin=${admin} />
    ${admin && html`<${Readiness} />`}
    <div class="live-head" ref=${head}>
      ${groups.length > 0 && html`<${Segmented} label="Camera group" value=${g}
        options=${[['', 'All'], ...groups.map((x) => [x, x])]} onChange=${pickGroup} />`}
      <${Segmented} label="Security mode" value=${st.mode}
        options=${modeChoices(st).map((m) => ({ value: m.id, label: html`<${Icon} name=${m.icon} size=${16} /><span class="mode-label">${m.name}</span>` }))}
        onChange=${chooseMode} />
      <${Happening} st=${st} />
      <span class="live-tools">
        ${unseen > 0 && html`<a class="unseen-link" href="#/events"><span class="badge live">${countText(unseen)}</span> unseen</a>`}
        <${Menu} class="cols-menu" label="Tiles per row" button=${html`<${Icon} name="grid" size=${20} />`}
          items=${COLS.map(([v, t]) => ({ label: t, checked: v === cols, onSelect: () => pickCols(v) }))} />
        <a class="icon-btn" href="#/screens" title="Screen mode" aria-label="Screen mode"><${Icon} name="monitor" size=${20} /></a>
        ${admin && html`<a class="icon-btn" href="#/settings/cameras/new" title="Add camera" aria-label="Add camera">
          <${Icon} name="plus" size=${20} /></a>`}
      </span>
    </div>
    <div class=${'wall' + (cols ? ' wall-grid cols-' + cols : ' justified')} ref=${wall} style=${wallStyle}>${body}</div>
  </div>`;
}

// ---------------------------------------------------------------------------
// The camera page

const BAR_MS = 3000;
const MOUSE_EVERY = 250;

// The picture box: the live player (marked single), digital zoom and, in full screen, the layer with
// its control bar.
export function CamStage({ cam, quality, sound, mic, immersive, onLeave, onSound, onSnapshot, playerRef }) {
  const box = useRef(null);
  const [bar, setBar] = useState(true);
  const timer = useRef(0);
  const lastMove = useRef(0);
  const poke = useCallback(() => {
    setBar(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setBar(false), BAR_MS);
  }, []);
  const tapRef = useRef(null);
  tapRef.current = () => { if (immersive) poke(); };
  useEffect(() => {
    const z = attachZoom(box.current, { onTap: () => tapRef.current() });
    return () => z.detach();
  }, []);
  useEffect(() => {
    if (!immersive) {
      clearTimeout(timer.current);
      setBar(true);
      return undefined;
    }
    poke();
    const key = () => poke();
    // Browsers also send a mouse move when the page under a resting pointer changes (as when the
    // bar hides); only a pointer that really moved counts.
    let at = '';
    const mouse = (e) => {
      const pos = e.screenX + ',' + e.screenY;
      if (pos === at) return;
      at = pos;
      const now = Date.now();
      if (now - lastMove.current < MOUSE_EVERY) return;
      lastMove.current = now;
      poke();
    };
    document.addEventListener('keydown', key);
    document.addEventListener('mousemove', mouse);
    return () => {
      clearTimeout(timer.current);
      document.removeEventListener('keydown', key);
      document.removeEventListener('mousemove', mouse);
    };
  }, [immersive]);
  const aspect = tileAspect(cam);
  return html`<div class=${'cam-stage' + (immersive ? ' immersive' + (bar ? '' : ' bar-hidden') : '')}
      style=${immersive ? undefined : { '--aspect': String(aspect) }}>
    <div class="zoom-box" ref=${box}>
      <${Player} camera=${cam.id} quality=${quality} audio=${sound} mic=${mic} single fit="contain"
        rotate=${cam.rotate} playerRef=${playerRef} />
      ${immersive && html`<div class="imm-bar" hidden=${!bar}>
        <span class="imm-name">${cam.name}</span>
        <button type="button" class="icon-btn" aria-label=${sound ? 'Sound off' : 'Sound on'} onClick=${onSound}>
          <${Icon} name=${sound ? 'volume' : 'volume-off'} size=${22} /></button>
        <button type="button" class="icon-btn" aria-label="Snapshot" onClick=${onSnapshot}>
          <${Icon} name="camera" size=${22} /></button>
        <button type="button" class="icon-btn" aria-label="Leave full screen" onClick=${onLeave}>
          <${Icon} name="minimize" size=${22} /></button>
      </div>`}
    </div>
  </div>`;
}

// Moves while a button is held: one move on press, exactly one stop however it is let go, sent only
// after the move's own request is done so it cannot overtake it.
function useMover(id) {
  const moving = useRef(null);
  const stop = useCallback(() => {
    const pending = moving.current;
    if (!pending) return;
    moving.current = null;
    pending.then(() => movePTZ(id, { dir: 'stop', speed: 0.5 }))
      .catch((e) => toast(e.message, 'error'));
  }, [id]);
  const start = useCallback((dir) => {
    if (moving.current) return;
    moving.current = movePTZ(id, { dir, speed: 0.5 })
      .catch((e) => toast(e.message, 'error'));
  }, [id]);
  useEffect(() => stop, [stop]);
  return { start, stop };
}

const isPress = (e) => e.key === 'Enter' || e.key === ' ';

function MoveButton({ dir, icon, label, mover }) {
  const down = (e) => {
    if (e.button !== 0) return;
    try { e.currentTarget.setPointerCapture(e.pointerId); } catch { /* gone already */ }
    mover.start(dir);
  };
  return html`<button type="button" class=${'move move-' + dir} aria-label=${label} title=${label}
      onPointerDown=${down} onPointerUp=${mover.stop} onPointerCancel=${mover.stop}
      onLostPointerCapture=${mover.stop} onBlur=${mover.stop} onContextMenu=${(e) => e.preventDefault()}
      onKeyDown=${(e) => { if (isPress(e)) { e.preventDefault(); if (!e.repeat) mover.start(dir); } }}
      onKeyUp=${(e) => { if (isPress(e)) { e.preventDefault(); mover.stop(); } }}>
    <${Icon} name=${icon} size=${22} />
  </button>`;
}

function MovePad({ cam }) {
  const mover = useMover(cam.id);
  return html`<div class="ptz-pad" role="group" aria-label="Camera moves">
    <span></span><${MoveButton} dir="up" icon="chevron-up" label="Up" mover=${mover} /><span></span>
    <${MoveButton} dir="left" icon="back" label="Left" mover=${mover} />
    <span class="ptz-mid"><${Icon} name="dot" /></span>
    <${MoveButton} dir="right" icon="next" label="Right" mover=${mover} />
    <${MoveButton} dir="zoomout" icon="zoom-out" label="Zoom out" mover=${mover} />
    <${MoveButton} dir="down" icon="chevron-down" label="Down" mover=${mover} />
    <${MoveButton} dir="zoomin" icon="zoom-in" label="Zoom in" mover=${mover} />
  </div>`;
}

function Presets({ cam }) {
  const [list, setList] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    getPresets(cam.id).then(
      (l) => live && setList(Array.isArray(l) ? l : []),
      (e) => live && setError(e.message),
    );
    return () => { live = false; };
  }, [cam.id]);
  const go = (p) => attempt(() => movePTZ(cam.id, { preset: String(p.id) })).catch(() => {});
  if (error) return html`<p class="muted small">Saved positions: ${error}</p>`;
  if (!list || !list.length) return null;
  return html`<div class="presets">
    <h3 class="side-title">Saved positions</h3>
    <div class="chips">${list.map((p) => html`<button type="button" class="chip" key=${p.id} onClick=${() => go(p)}>
      ${p.name || 'Position ' + p.id}</button>`)}</div>
  </div>`;
}

// The camera's newest events, loaded again whenever its number of open events changes; a picture that
// becomes ready arrives live.
function RecentEvents({ cam, openCount }) {
  const [list, setList] = useState(null);
  const [failed, setFailed] = useState(false);
  const [broken, setBroken] = useState(() => new Set());
  const seq = useRef(0);
  const load = useCallback(() => {
    const n = ++seq.current;
    setFailed(false);
    getEvents({ cameras: cam.id, limit: 12 }).then(
      (l) => { if (n === seq.current) setList(Array.isArray(l) ? l : []); },
      () => { if (n === seq.current) setFailed(true); },
    );
  }, [cam.id]);
  useEffect(load, [load, openCount]);
  useEffect(() => onLive((type, data) => {
    if (type !== 'event_media' || !data || !data.snapshot) return;
    setList((l) => (l && l.some((e) => e.id === data.id)
      ? l.map((e) => (e.id === data.id ? { ...e, snapshot: data.snapshot } : e)) : l));
    setBroken((b) => {
      if (!b.has(data.id)) return b;
      const n = new Set(b);
      n.delete(data.id);
      return n;
    });
  }), []);
  const fail = (id) => setBroken((b) => new Set(b).add(id));
  let body;
  if (failed && !list) {
    body = html`<div class="events-error" role="alert"><span>Events did not load.</span>
      <button type="button" class="btn" onClick=${load}>Try again</button></div>`;
  } else if (!list) {
    body = html`<${Spinner} label="Loading events" />`;
  } else if (!list.length) {
    body = html`<p class="muted">No events yet.</p>`;
  } else {
    body = html`<ul class="event-strip">${list.map((e) => html`<li key=${e.id}>
      <a href=${'#/events/' + e.id} class="event-item">
        ${broken.has(e.id)
          ? html`<span class="event-pic blank" aria-hidden="true"><${Icon} name=${labelIcon(e.label)} size=${20} /></span>`
          : html`<img class="event-pic" alt="" loading="lazy" onError=${() => fail(e.id)}
              src=${withToken(eventFilePath(e.id, 'snapshot.jpg', e.snapshot ? undefined : { make: 1 }))} />`}
        <span class="event-label">${labelName(e.label)}${!e.end && html` <span class="live-dot" title="Happening now"></span>`}</span>
        <span class="event-time muted">${fmtDateTime(e.start)}</span>
      </a></li>`)}</ul>`;
  }
  return html`<section class="recent-events" aria-label="Recent events">
    <h3 class="side-title">Recent events</h3>
    ${failed && list && html`<div class="events-error" role="alert"><span>Events did not load.</span>
      <button type="button" class="btn" onClick=${load}>Try again</button></div>`}
    ${body}
  </section>`;
}

function fileStamp(ms) {
  const z = zonedTime(ms);
  if (!z) return '';
  const p = (n) => String(n).padStart(2, '0');
  return `${z.y}-${p(z.m)}-${p(z.d)} ${p(z.h)}.${p(z.mi)}.${p(z.s)}`;
}

// The picture on screen as a JPEG, or the server's still when the player has none yet, saved under
// the camera's name and the local date and time.
async function snapshot(cam, player) {
  let blob = null;
  try {
    blob = player && player.grab ? await player.grab() : null;
  } catch {
    blob = null;
  }
  if (!blob) {
    const headers = { 'X-WV': '1' };
    if (store.token) headers.Authorization = 'Bearer ' + store.token;
    const res = await fetch(cameraSnapshotPath(cam.id), { headers, credentials: 'same-origin' });
    if (!res.ok) {
      let msg = 'The camera gave no picture';
      try { msg = (await res.json()).error || msg; } catch { /* not JSON */ }
      throw new Error(msg);
    }
    blob = await res.blob();
  }
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = `${(cam.name || cam.id).replace(/[\\/:*?"<>|]+/g, '-')} ${fileStamp(Date.now())}.jpg`;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

const QUALITIES = [['auto', 'Auto'], ['sub', 'Low'], ['main', 'HD']];

export function CameraPage({ id, query = {} }) {
  useStore();
  const st = store.state || {};
  const cam = (st.cameras || []).find((c) => c.id === id);
  const admin = isAdmin();
  const imm = useImmersive();
  const player = useRef(null);
  const [sound, setSound] = useState(() => !!stored('wv.sound', native.present));
  const [mic, setMic] = useState(false);
  const [quality, setQuality] = useState(() => stored('wv.q.' + id, null));
  useEffect(() => setQuality(stored('wv.q.' + id, null)), [id]);

  // "?full=1" opens the page in full screen, then leaves the address.
  useEffect(() => {
    if (!cam || query.full !== '1') return;
    history.replaceState(history.state, '', '#/camera/' + encodeURIComponent(id));
    set({ route: currentRoute() });
    imm.enter();
  }, [id, !!cam]);

  if (!cam) {
    return html`<div class="page camera-page">
      <${EmptyState} icon="camera-off" title="Camera not found">
        <p>It may have been removed, or you may not have access to it.</p>
        <a class="btn" href="#/"><${Icon} name="back" />All cameras</a>
      <//>
    </div>`;
  }

  const h = health(st, cam.id);
  const codec = (h.codecs || [])[0];
  const features = cam.features || {};
  const openCount = (st.active || []).filter((e) => e && e.camera === cam.id).length;
  const fallbackQ = (cam.live && cam.live.quality) || st.liveDefault || 'auto';
  const shownQ = QUALITIES.some(([v]) => v === quality) ? quality : QUALITIES.some(([v]) => v === fallbackQ) ? fallbackQ : 'auto';

  const toggleSound = () => { const v = !sound; keep('wv.sound', v); setSound(v); };
  const pickQuality = (v) => { keep('wv.q.' + cam.id, v); setQuality(v); };
  const takeSnapshot = () => attempt(() => snapshot(cam, player.current)).catch(() => {});
  const recordNow = () => attempt(() => triggerRecording(cam.id)).then(() => toast('Recording for 30 seconds', 'ok'), () => {});
  const light = () => attempt(() => cameraFeature(cam.id, { feature: 'spotlight', on: true, seconds: 60 }))
    .then(() => toast('Light on for 1 minute', 'ok'), () => {});
  const siren = async () => {
    const yes = await confirm({ title: 'Sound the siren?', text: 'It is loud and runs for 10 seconds.', yes: 'Sound the siren', danger: true });
    if (!yes) return;
    attempt(() => cameraFeature(cam.id, { feature: 'siren', on: true, seconds: 10 }))
      .then(() => toast('Siren on for 10 seconds', 'ok'), () => {});
  };

  return html`<div class="page camera-page">
    <header class="cam-head">
      <a class="icon-btn" href="#/" aria-label="All cameras" title="All cameras"><${Icon} name="back" size=${22} /></a>
      <h1 class="page-title">${cam.name}</h1>
      <span class=${'cam-status' + (h.online ? ' on' : '')}>${h.online ? 'Live' : 'Connecting'}</span>
      ${codec && html`<span class="cam-codec muted">${String(codec).toUpperCase()}</span>`}
    </header>
    <div class="cam-layout">
      <div class="cam-main">
        <${CamStage} cam=${cam} quality=${quality || undefined} sound=${sound} mic=${mic} immersive=${imm.on}
          onLeave=${imm.leave} onSound=${toggleSound} onSnapshot=${takeSnapshot} playerRef=${player} />
        <div class="slot-playback" data-slot="playback"><${Borrowed} file="./pages/playback.js" name="PlaybackView" cam=${cam} player=${player} sound=${sound} /></div>
      </div>
      <aside class="cam-side">
        <div class="cam-actions">
          <button type="button" class="btn" aria-pressed=${sound} onClick=${toggleSound}>
            <${Icon} name=${sound ? 'volume' : 'volume-off'} />${sound ? 'Sound off' : 'Sound on'}</button>
          ${cam.twoWayAudio && html`<button type="button" class=${'btn' + (mic ? ' armed' : '')} aria-pressed=${mic}
            onClick=${() => setMic(!mic)}><${Icon} name=${mic ? 'mic-off' : 'mic'} />${mic ? 'Stop talking' : 'Talk'}</button>`}
          <button type="button" class="btn" onClick=${takeSnapshot}><${Icon} name="camera" />Snapshot</button>
          ${(!cam.record || cam.record.mode !== 'continuous') && html`<button type="button" class="btn" onClick=${recordNow}>
            <${Icon} name="record" />Record now</button>`}
          <button type="button" class="btn" onClick=${imm.enter}><${Icon} name="maximize" />Full screen</button>
          ${features.spotlight && html`<button type="button" class="btn" onClick=${light}><${Icon} name="bulb" />Light</button>`}
          ${features.siren && html`<button type="button" class="btn" onClick=${siren}><${Icon} name="siren" />Siren</button>`}
        </div>
        <div class="cam-quality">
          <h3 class="side-title">Quality</h3>
          <${Segmented} label="Quality" value=${shownQ} options=${QUALITIES} onChange=${pickQuality} />
        </div>
        ${cam.ptz && html`<div class="cam-ptz"><h3 class="side-title">Move</h3><${MovePad} cam=${cam} /><${Presets} cam=${cam} /></div>`}
        <${RecentEvents} cam=${cam} openCount=${openCount} />
        ${admin && html`<div class="slot-motion-training" data-slot="motion-training"><${Borrowed} file="./pages/train.js" name="MotionTraining" cam=${cam} /></div>`}
        <div class="slot-visits" data-slot="visits"></div>
      </aside>
    </div>
  </div>`;
}
