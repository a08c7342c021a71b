// The wall-screen designer (#/screens/{id}/edit, "new" for a new screen), administrators only: boxes
// on a grid of squares, added from the camera list by tap or drag, moved, swapped, resized by eight
// handles and drawn on empty space; keys with undo; the layout tools; box and screen options; save.
import { html, useState, useEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { loadState } from '../api/session.js';
import { cameraSnapshotPath } from '../api/cameras.js';
import { layoutByAI, addLayout, saveLayout } from '../api/rules.js';
import { withChanges } from '../edits.js';
import { toast, confirm, layerOpen, Dialog, Menu } from '../dialogs.js';
import { Field, Switch, Select, NumberInput, Chips, Segmented, EmptyState } from '../controls.js';
import { Icon } from '../icons.js';
import {
  camAspect, screenAspect, fits, readingOrder, fillGaps, growBox, freeRect, firstFree, designerWant, rescale,
  emptyShare, matchShape, newLayout, newCell, smartFit, QUICK, quickLayout, SHAPES, shapeOfSize,
} from '../layout.js';

export const UNDO_MAX = 41;
const NO_ROOM = 'No room left. Shrink or remove a box first.';
const OVERLAP = 'That overlaps another camera';

const QUALITY = [['auto', 'Auto (by box size)'], ['main', 'HD'], ['sub', 'Low (lightest)']];
const FIT = [['cover', 'Fill the box (trims edges)'], ['contain', 'Whole picture'], ['fill', 'Stretch']];
const SNAP = [[6, 'Coarse'], [12, 'Normal'], [24, 'Fine']];
const POPUP_LABELS = [['person', 'People'], ['vehicle', 'Vehicles'], ['animal', 'Animals'], ['doorbell', 'Doorbell'],
  ['device', 'Sensors'], ['motion', 'Any motion']];
const HANDLES = ['n', 's', 'e', 'w', 'ne', 'nw', 'se', 'sw'];

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const whole = (v, lo, hi) => clamp(Math.round(Number(v) || 0), lo, hi);

// The layout as the designer starts from it: a copy, coarse grids rescaled to 12 units.
export function startingLayout(stored) {
  const copy = JSON.parse(JSON.stringify(stored));
  copy.cells = Array.isArray(copy.cells) ? copy.cells : [];
  copy.popupCameras = Array.isArray(copy.popupCameras) ? copy.popupCameras : [];
  copy.popupLabels = Array.isArray(copy.popupLabels) ? copy.popupLabels : [];
  if (!copy.aspect) copy.aspect = '16/9';  // a stored layout without a shape is shown as 16/9
  if (!(copy.cols >= 6)) return rescale({ ...copy, cols: copy.cols > 0 ? copy.cols : 2, rows: copy.rows > 0 ? copy.rows : 2 }, 12);
  return copy;
}

// The box a resize handle gives when the pointer moved dx, dy squares from where it started.
export function resized(orig, dir, dx, dy) {
  let { x, y, w, h } = orig;
  if (dir.includes('e')) w = Math.max(1, orig.w + dx);
  if (dir.includes('s')) h = Math.max(1, orig.h + dy);
  if (dir.includes('w')) { x = Math.min(orig.x + orig.w - 1, orig.x + dx); w = orig.x + orig.w - x; }
  if (dir.includes('n')) { y = Math.min(orig.y + orig.h - 1, orig.y + dy); h = orig.y + orig.h - y; }
  return { ...orig, x, y, w, h };
}

// The index of the box that covers square (x, y), or -1.
const boxAt = (layout, x, y) => layout.cells.findIndex((c) => x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h);

const SWAPPED = ['camera', 'quality', 'audio', 'fit', 'label'];

function swap(layout, i, j) {
  const cells = layout.cells.slice();
  const a = { ...cells[i] };
  const b = { ...cells[j] };
  for (const k of SWAPPED) [a[k], b[k]] = [b[k], a[k]];
  cells[i] = a;
  cells[j] = b;
  return { ...layout, cells };
}

const withCell = (layout, i, cell) => ({ ...layout, cells: layout.cells.map((c, k) => (k === i ? cell : c)) });

// The cells of an AI's answer that name a camera and fit beside the ones taken before them, with the
// new-box defaults under their own values; then the gaps filled.
export function takeAICells(layout, answer, cameraIds) {
  const known = new Set(cameraIds);
  const int = (v) => (Number.isInteger(v) ? v : NaN);
  let out = { ...layout, cells: [] };
  for (const c of (answer && Array.isArray(answer.cells) ? answer.cells : [])) {
    if (!c || typeof c !== 'object' || !known.has(c.camera)) continue;
    const box = { x: int(c.x), y: int(c.y), w: int(c.w), h: int(c.h) };
    if (!fits(out, box)) continue;
    const over = {};
    if (['auto', 'main', 'sub'].includes(c.quality)) over.quality = c.quality;
    if (typeof c.audio === 'boolean') over.audio = c.audio;
    if (['cover', 'contain', 'fill'].includes(c.fit)) over.fit = c.fit;
    out = { ...out, cells: [...out.cells, newCell(c.camera, box, over)] };
  }
  return fillGaps(out);
}

// ---------------------------------------------------------------------------

function useHistory() {
  const [draft, setDraftState] = useState(null);
  const past = useRef([]);
  const future = useRef([]);
  const cur = useRef(null);
  const setDraft = useCallback((d) => { cur.current = d; setDraftState(d); }, []);
  const change = useCallback((next) => {
    if (!next || next === cur.current) return;
    past.current.push(cur.current);
    if (past.current.length > UNDO_MAX) past.current.shift();
    future.current = [];
    setDraft(next);
  }, []);
  const undo = useCallback(() => {
    if (!past.current.length) return;
    future.current.push(cur.current);
    setDraft(past.current.pop());
  }, []);
  const redo = useCallback(() => {
    if (!future.current.length) return;
    past.current.push(cur.current);
    setDraft(future.current.pop());
  }, []);
  const reset = useCallback((d) => { past.current = []; future.current = []; setDraft(d); }, []);
  return { draft, cur, setDraft, change, undo, redo, reset, past, future };
}

function CameraList({ cameras, onTap }) {
  return html`<div class="designer-cameras" role="list" aria-label="Cameras">
    ${cameras.map((c) => html`<div role="listitem" key=${c.id}><button type="button" class="designer-camera" draggable="true"
      data-camera=${c.id} title="Tap to add, or drag onto the screen"
      onDragStart=${(e) => { e.dataTransfer.setData('text/plain', 'wv-camera:' + c.id); e.dataTransfer.effectAllowed = 'copy'; }}
      onClick=${() => onTap(c.id)}>
      <img src=${cameraSnapshotPath(c.id, { w: 480 })} alt="" loading="lazy" draggable="false"
        onError=${(e) => { e.currentTarget.style.visibility = 'hidden'; }} />
      <span>${c.name || c.id}</span>
    </button></div>`)}
    ${!cameras.length && html`<p class="muted">No cameras yet.</p>`}
  </div>`;
}

function Canvas({ draft, names, sel, setSel, change, onDropCamera, cameraForNew }) {
  const ref = useRef(null);
  const op = useRef(null);
  const [preview, setPreview] = useState(null);
  const shape = screenAspect(draft.aspect);
  const { cols, rows } = draft;

  const square = (e, clamped = true) => {
    const r = ref.current.getBoundingClientRect();
    const x = Math.floor(((e.clientX - r.left) / r.width) * cols);
    const y = Math.floor(((e.clientY - r.top) / r.height) * rows);
    return clamped ? { x: clamp(x, 0, cols - 1), y: clamp(y, 0, rows - 1) } : { x, y };
  };

  const down = (e) => {
    if (e.button !== 0) return;
    const handle = e.target.closest('[data-handle]');
    const boxEl = e.target.closest('[data-index]');
    const at = square(e);
    e.preventDefault();
    ref.current.setPointerCapture(e.pointerId);
    if (handle && sel >= 0) {
      op.current = { kind: 'resize', i: sel, dir: handle.dataset.handle, start: square(e, false), orig: draft.cells[sel], last: draft.cells[sel] };
    } else if (boxEl) {
      const i = Number(boxEl.dataset.index);
      setSel(i);
      op.current = { kind: 'move', i, start: square(e, false), orig: draft.cells[i], at };
    } else {
      op.current = { kind: 'draw', start: at, at };
      setPreview({ kind: 'draw', box: { x: at.x, y: at.y, w: 1, h: 1 }, ok: true });
    }
  };

  const move = (e) => {
    const o = op.current;
    if (!o) return;
    const raw = square(e, false);
    const at = square(e);
    const dx = raw.x - o.start.x;
    const dy = raw.y - o.start.y;
    if (o.kind === 'move') {
      const box = { ...o.orig, x: o.orig.x + dx, y: o.orig.y + dy };
      const over = boxAt(draft, at.x, at.y);
      o.box = box;
      o.ok = fits(draft, box, o.i);
      o.swap = !o.ok && over >= 0 && over !== o.i ? over : -1;
      o.moved = o.moved || dx !== 0 || dy !== 0;
      if (o.moved) setPreview({ kind: 'move', i: o.i, box, ok: o.ok, swap: o.swap });
    } else if (o.kind === 'resize') {
      const box = resized(o.orig, o.dir, dx, dy);
      if (fits(draft, box, o.i)) o.last = box;
      setPreview({ kind: 'resize', i: o.i, box: o.last, ok: true });
    } else {
      o.at = at;
      const box = { x: Math.min(o.start.x, at.x), y: Math.min(o.start.y, at.y), w: Math.abs(at.x - o.start.x) + 1, h: Math.abs(at.y - o.start.y) + 1 };
      setPreview({ kind: 'draw', box, ok: fits(draft, box) });
    }
  };

  const up = () => {
    const o = op.current;
    op.current = null;
    setPreview(null);
    if (!o) return;
    if (o.kind === 'move') {
      if (!o.moved) return;
      if (o.ok) change(withCell(draft, o.i, o.box));
      else if (o.swap >= 0) change(swap(draft, o.i, o.swap));
    } else if (o.kind === 'resize') {
      if (o.last !== o.orig) change(withCell(draft, o.i, o.last));
    } else {
      const a = o.start;
      const b = o.at;
      let box = { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(b.x - a.x) + 1, h: Math.abs(b.y - a.y) + 1 };
      if (box.w === 1 && box.h === 1) box = freeRect(draft, box.x, box.y, designerWant(draft)) || box;
      if (!fits(draft, box)) {
        toast(OVERLAP, 'error');
        return;
      }
      change({ ...draft, cells: [...draft.cells, newCell(cameraForNew(), box)] });
      setSel(draft.cells.length);
    }
  };

  const drop = (e) => {
    const data = e.dataTransfer.getData('text/plain') || '';
    if (!data.startsWith('wv-camera:')) return;
    e.preventDefault();
    onDropCamera(data.slice('wv-camera:'.length), square(e));
  };

  const place = (c) => ({
    left: (c.x / cols) * 100 + '%', top: (c.y / rows) * 100 + '%', width: (c.w / cols) * 100 + '%', height: (c.h / rows) * 100 + '%',
  });
  return html`<div class="designer-canvas" ref=${ref} role="application" aria-label="Screen"
      style=${{ aspectRatio: String(shape), width: `min(100%, ${(62 * shape).toFixed(2)}vh)`,
        backgroundSize: `${100 / cols}% ${100 / rows}%` }}
      onPointerDown=${down} onPointerMove=${move} onPointerUp=${up} onPointerCancel=${up}
      onDragOver=${(e) => e.preventDefault()} onDrop=${drop}>
    ${draft.cells.map((c, i) => {
      const moving = preview && preview.i === i && preview.kind !== 'draw';
      const shown = moving && preview.ok ? preview.box : c;
      const cls = 'designer-box' + (i === sel ? ' selected' : '') + (preview && preview.swap === i ? ' swap-target' : '')
        + (moving && !preview.ok ? ' held' : '');
      return html`<div class=${cls} key=${i} data-index=${i} data-camera=${c.camera} style=${place(shown)}>
        <span class="designer-box-name">${names[c.camera] || c.camera || 'No camera'}</span>
        ${c.audio && html`<${Icon} name="volume" size=${14} />`}
        ${i === sel && HANDLES.map((d) => html`<span class=${'handle handle-' + d} key=${d} data-handle=${d} aria-hidden="true"></span>`)}
      </div>`;
    })}
    ${preview && (preview.kind === 'draw' || (preview.kind === 'move' && !preview.ok && preview.swap < 0)) && html`<div
      class=${'designer-ghost' + (preview.ok ? '' : ' bad')} style=${place(preview.box)}></div>`}
  </div>`;
}

function BoxOptions({ draft, sel, cameras, names, change, setSel }) {
  const c = draft.cells[sel];
  const set = (patch) => change(withCell(draft, sel, { ...c, ...patch }));
  const cam = cameras.find((x) => x.id === c.camera);
  const options = cameras.map((x) => [x.id, x.name || x.id]);
  if (!cam) options.unshift([c.camera, c.camera ? names[c.camera] || c.camera : 'No camera']);
  const grow = () => {
    const next = growBox(draft, sel);
    if (next.cells[sel].w === c.w && next.cells[sel].h === c.h) toast('There is no space around this box', 'info');
    else change(next);
  };
  const match = () => {
    const box = matchShape(draft, sel, camAspect(cam), screenAspect(draft.aspect));
    if (!box) toast('No room to match its shape here', 'error');
    else if (box.h !== c.h) change(withCell(draft, sel, box));
  };
  const remove = () => { change({ ...draft, cells: draft.cells.filter((_, k) => k !== sel) }); setSel(-1); };
  return html`<section class="card designer-panel box-options" aria-label="Selected box">
    <h2>Selected box</h2>
    <${Field} label="Camera">${(id) => html`<${Select} id=${id} value=${c.camera} options=${options} onChange=${(v) => set({ camera: v })} />`}<//>
    <${Field} label="Video quality">${(id) => html`<${Select} id=${id} value=${c.quality || 'auto'} options=${QUALITY} onChange=${(v) => set({ quality: v })} />`}<//>
    <${Field} label="Fit">${(id) => html`<${Select} id=${id} value=${c.fit || 'cover'} options=${FIT} onChange=${(v) => set({ fit: v })} />`}<//>
    <div class="designer-switches">
      <${Switch} label="Sound" checked=${c.audio} onChange=${(v) => set({ audio: v })} />
      <${Switch} label="Show name" checked=${c.label} onChange=${(v) => set({ label: v })} />
    </div>
    <div class="designer-buttons">
      <button type="button" class="btn" onClick=${grow}><${Icon} name="maximize" />Grow into space</button>
      <button type="button" class="btn" onClick=${match}><${Icon} name="camera" />Match camera shape</button>
      <button type="button" class="btn" onClick=${remove}><${Icon} name="trash" />Remove</button>
    </div>
  </section>`;
}

function ScreenOptions({ draft, cameras, change }) {
  const set = (patch) => change({ ...draft, ...patch });
  return html`<section class="card designer-panel screen-options" aria-label="Screen options">
    <h2>Screen options</h2>
    <div class="designer-switches column">
      <${Switch} label="Fit any device automatically" checked=${draft.autoFit} onChange=${(v) => set({ autoFit: v })} />
      <${Switch} label="Keep the display on" checked=${draft.keepAwake} onChange=${(v) => set({ keepAwake: v })} />
      <${Switch} label="Camera names" checked=${draft.showNames} onChange=${(v) => set({ showNames: v })} />
      <${Switch} label="Clock" checked=${draft.showClock} onChange=${(v) => set({ showClock: v })} />
      <${Switch} label="Mode and alerts bar" checked=${draft.showStatus} onChange=${(v) => set({ showStatus: v })} />
      <${Switch} label="Pop up cameras when something happens" checked=${draft.popupOnEvent} onChange=${(v) => set({ popupOnEvent: v })} />
    </div>
    ${draft.popupOnEvent && html`<div class="popup-options">
      <${Field} label="Pop up for"><${Chips} value=${draft.popupLabels || []} options=${POPUP_LABELS} onChange=${(v) => set({ popupLabels: v })} /><//>
      <${Field} label="From cameras" hint="None chosen: every camera.">
        <${Chips} value=${draft.popupCameras || []} options=${cameras.map((c) => [c.id, c.name || c.id])} onChange=${(v) => set({ popupCameras: v })} /><//>
      <${Field} label="Pop-up seconds" hint="5 to 600.">${(id) => html`<${NumberInput} id=${id} min=${5} max=${600} value=${draft.popupSeconds}
        onChange=${(v) => set({ popupSeconds: v })} />`}<//>
      <${Switch} label="Sound during pop-ups" checked=${draft.popupAudio} onChange=${(v) => set({ popupAudio: v })} />
    </div>`}
    <div class="designer-numbers">
      <${Field} label="Gap (pixels)" hint="0 to 20.">${(id) => html`<${NumberInput} id=${id} min=${0} max=${20} value=${draft.gap}
        onChange=${(v) => set({ gap: v })} />`}<//>
      <${Field} label="Refresh every (hours)" hint="0 never; up to 168.">${(id) => html`<${NumberInput} id=${id} min=${0} max=${168}
        value=${draft.reloadHours || 0} onChange=${(v) => set({ reloadHours: v })} />`}<//>
    </div>
  </section>`;
}

function AIDialog({ draft, onDone, onClose }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async (e) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      const answer = await layoutByAI({ instruction: text, aspect: draft.aspect || '16/9', units: draft.cols });
      onDone(answer);
    } catch (err) {
      setError((err && err.message) || String(err));
      setBusy(false);
    }
  };
  return html`<${Dialog} title="AI design" onClose=${onClose} initialFocus="textarea">
    <form onSubmit=${submit}>
      <${Field} label="What should this screen show?" hint="For example: the front door big, the garden cameras beside it.">
        ${(id) => html`<textarea id=${id} rows="3" value=${text} onInput=${(e) => setText(e.currentTarget.value)}></textarea>`}<//>
      ${error && html`<p class="form-error" role="alert">${error}</p>`}
      <div class="dialog-actions">
        <button type="button" class="btn" onClick=${onClose}>Cancel</button>
        <button type="submit" class="btn primary" disabled=${busy}>${busy ? 'Designing…' : 'Design it'}</button>
      </div>
    </form>
  <//>`;
}

// Clamps what the number fields let through before it is stored.
function forSaving(d) {
  return {
    ...d,
    name: (d.name || '').trim(),
    gap: whole(d.gap, 0, 20),
    popupSeconds: whole(d.popupSeconds, 5, 600),
    reloadHours: whole(d.reloadHours, 0, 168),
  };
}

// What the designer changed, laid over the layout as the server holds it now, so a save does not put
// back what another tab changed since. The grid (its size and its cells) goes as one: cells only make
// sense in the grid they were placed in.
export function overLayout(latest, from, edited) {
  const out = withChanges(latest, from, edited);
  if (GRID.some((k) => JSON.stringify(from[k]) !== JSON.stringify(edited[k]))) for (const k of GRID) out[k] = edited[k];
  return out;
}
const GRID = ['cells', 'cols', 'rows'];

async function overLatest(id, from, edited) {
  await loadState();
  const latest = ((store.state && store.state.layouts) || []).find((l) => l && l.id === id);
  return latest ? overLayout(latest, from, edited) : edited;
}

export function ScreenEditor({ id }) {
  useStore();
  const st = store.state || {};
  const admin = !!store.user && store.user.role === 'admin';
  const isNew = id === 'new';
  const stored = isNew ? null : (st.layouts || []).find((l) => l && l.id === id);
  const h = useHistory();
  const { draft, change, undo, redo } = h;
  const [sel, setSel] = useState(-1);
  const selRef = useRef(-1);
  selRef.current = sel;
  const [name, setName] = useState('');
  const [startName, setStartName] = useState('');
  const [busy, setBusy] = useState(false);
  const [ai, setAI] = useState(false);
  const [shaped, setShaped] = useState('');
  const leaving = useRef(false);
  const saving = useRef(false);

  const cameras = (st.cameras || []).filter((c) => c && c.id);
  const names = {};
  for (const c of cameras) names[c.id] = c.name || c.id;

  const opened = useRef(null);  // the layout as the designer opened it
  useEffect(() => {
    if (draft || !store.state) return;
    const start = isNew ? newLayout() : stored && startingLayout(stored);
    if (!start) return;
    opened.current = start;
    h.reset(start);
    setName(start.name || '');
    setStartName(start.name || '');
  }, [store.state, id]);

  const dirty = !!draft && (h.past.current.length > 0 || name !== startName);
  const dirtyRef = useRef(false);
  dirtyRef.current = dirty;

  // Leaving with unsaved changes asks first: links within the application, the browser's Back, and
  // closing or reloading. For Back, the first change adds a history step of this same address, so Back
  // lands here again and can ask; leaving by a link or a save replaces that step instead of adding one.
  // guarded: the address of the step added, while it is there.
  const guarded = useRef('');
  const guard = () => {
    history.pushState({ ...(history.state || {}), wvLeaveGuard: 1 }, '');
    guarded.current = location.hash;
  };
  useEffect(() => { if (dirty && !guarded.current && !leaving.current) guard(); }, [dirty]);
  const leaveTo = (hash) => {
    leaving.current = true;
    const replace = !!guarded.current;
    guarded.current = '';
    if (replace) location.replace(hash);
    else location.hash = hash;
  };
  useEffect(() => {
    const ask = () => confirm({ title: 'Leave without saving?', yes: 'Leave', danger: true });
    const click = async (e) => {
      if (!dirtyRef.current || leaving.current || e.defaultPrevented || e.button !== 0) return;
      const a = e.target.closest && e.target.closest('a[href^="#"]');
      if (!a || a.getAttribute('href') === location.hash) return;
      e.preventDefault();
      e.stopPropagation();
      if (await ask()) leaveTo(a.getAttribute('href'));
    };
    // Every change of address fires this; only a step back onto this same address is the browser's Back.
    const back = async () => {
      if (!guarded.current || (history.state && history.state.wvLeaveGuard)) return;
      const here = location.hash === guarded.current;
      guarded.current = '';
      if (!here) return;
      if (!dirtyRef.current || leaving.current || await ask()) {
        leaving.current = true;
        history.back();
      } else {
        guard();
      }
    };
    const unload = (e) => {
      if (!dirtyRef.current || leaving.current) return;
      e.preventDefault();
      e.returnValue = '';
    };
    document.addEventListener('click', click, true);
    window.addEventListener('popstate', back);
    window.addEventListener('beforeunload', unload);
    return () => {
      document.removeEventListener('click', click, true);
      window.removeEventListener('popstate', back);
      window.removeEventListener('beforeunload', unload);
    };
  }, []);

  // Keys, while no field, menu or dialog has them.
  useEffect(() => {
    const key = (e) => {
      const d = h.cur.current;
      if (!d || layerOpen()) return;
      const t = e.target;
      if (t && t.closest && t.closest('input, select, textarea, [contenteditable="true"], [role="menu"]')) return;
      if ((e.ctrlKey || e.metaKey) && (e.key === 'z' || e.key === 'Z')) {
        e.preventDefault();
        if (e.shiftKey) redo(); else undo();
        if (selRef.current >= h.cur.current.cells.length) setSel(-1);
        return;
      }
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      const s = selRef.current;
      if (s < 0 || s >= d.cells.length) return;
      const c = d.cells[s];
      if (e.key === 'Delete' || e.key === 'Backspace') {
        e.preventDefault();
        change({ ...d, cells: d.cells.filter((_, k) => k !== s) });
        setSel(-1);
        return;
      }
      const dir = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[e.key];
      if (!dir) return;
      e.preventDefault();
      const next = e.shiftKey ? { ...c, w: c.w + dir[0], h: c.h + dir[1] } : { ...c, x: c.x + dir[0], y: c.y + dir[1] };
      if (fits(d, next, s)) change(withCell(d, s, next));
    };
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, []);

  if (!admin) {
    return html`<div class="page"><${EmptyState} icon="lock" title="Only an admin can edit screens">
      <a class="btn" href="#/screens">Screens</a><//></div>`;
  }
  if (!store.state || (!draft && stored)) return html`<div class="page"><p class="muted">Loading…</p></div>`;
  if (!draft) {
    return html`<div class="page"><${EmptyState} icon="monitor" title="This screen was removed">
      <a class="btn" href="#/screens">Screens</a><//></div>`;
  }

  const units = draft.cols;
  const shape = screenAspect(draft.aspect);
  const enabled = cameras.filter((c) => c.enabled !== false);
  const want = designerWant(draft);
  const cameraForNew = () => {
    const on = new Set(draft.cells.map((c) => c.camera));
    const free = enabled.find((c) => !on.has(c.id)) || enabled[0] || cameras[0];
    return free ? free.id : '';
  };
  const add = (camera, box) => {
    change({ ...draft, cells: [...draft.cells, newCell(camera, box)] });
    setSel(draft.cells.length);
  };
  const tapCamera = (camera) => {
    const box = firstFree(draft, want);
    if (!box) toast(NO_ROOM, 'error');
    else add(camera, box);
  };
  const dropCamera = (camera, at) => {
    const j = draft.cells.findIndex((c) => at.x >= c.x && at.x < c.x + c.w && at.y >= c.y && at.y < c.y + c.h);
    if (j >= 0) {
      change(withCell(draft, j, { ...draft.cells[j], camera }));
      setSel(j);
      return;
    }
    const box = freeRect(draft, at.x, at.y, want);
    if (!box) toast(NO_ROOM, 'error');
    else add(camera, box);
  };
  // Smart fit of the given cameras keeping each one's quality, sound and label from its box.
  const fitted = (ids) => {
    const own = {};
    for (const c of draft.cells) if (!own[c.camera]) own[c.camera] = { quality: c.quality, audio: c.audio, label: c.label };
    const items = ids.map((camera) => {
      const cam = cameras.find((c) => c.id === camera);
      return { camera, aspect: camAspect(cam), ...(own[camera] || {}) };
    });
    const out = smartFit(items, shape, units);
    change({ ...draft, cells: out.cells, cols: out.cols, rows: out.rows });
    setSel(-1);
  };
  const smart = () => {
    const order = readingOrder(draft.cells).map((i) => draft.cells[i].camera);
    fitted(order.length ? order : enabled.map((c) => c.id));
  };
  const quick = (q) => {
    const out = quickLayout(q, enabled.map((c) => c.id), units);
    change({ ...draft, cells: out.cells, cols: out.cols, rows: out.rows });
    setSel(-1);
  };
  const snap = (n) => { if (n !== draft.cols || n !== draft.rows) change(rescale(draft, n)); };
  const useThisShape = () => {
    const w = window.screen.width;
    const hgt = window.screen.height;
    change({ ...draft, aspect: shapeOfSize(w, hgt) });
    setShaped('Shaped for this screen (' + w + '×' + hgt + ')');
  };
  const clear = () => { change({ ...draft, cells: [] }); setSel(-1); };
  const aiDone = (answer) => {
    const base = { ...draft, cols: units, rows: units };
    change(takeAICells(base, answer, cameras.map((c) => c.id)));
    setAI(false);
    setSel(-1);
    toast('Layout ready. Drag anything to fine-tune it.', 'ok');
  };

  const save = async (open) => {
    if (saving.current) return;
    saving.current = true;
    setBusy(true);
    const body = forSaving({ ...draft, name });
    try {
      let saved;
      if (isNew) saved = await addLayout(body);
      else saved = await saveLayout(id, await overLatest(id, forSaving(opened.current), body));
      leaving.current = true;
      await loadState().catch((e) => console.warn('state reload', e));
      toast('Screen saved', 'ok');
      leaveTo(open ? '#/kiosk/' + encodeURIComponent(saved.id) : '#/screens');
    } catch (e) {
      toast((e && e.message) || String(e), 'error');
      setBusy(false);
    } finally {
      saving.current = false;
    }
  };

  const shapeOptions = SHAPES.map((s) => [s.aspect, s.label]);
  if (!SHAPES.some((s) => s.aspect === draft.aspect)) shapeOptions.push([draft.aspect, 'This device (' + draft.aspect + ')']);
  const empty = emptyShare(draft);
  const emptyPct = Math.max(1, Math.round(empty * 100));

  return html`<div class="page designer-page">
    <div class="designer-head">
      <a class="icon-btn" href="#/screens" aria-label="Back to screens"><${Icon} name="back" size=${20} /></a>
      <input class="designer-name" aria-label="Screen name" value=${name} placeholder="Screen name"
        onInput=${(e) => setName(e.currentTarget.value)} />
      <div class="designer-save">
        <button type="button" class="btn" disabled=${busy} onClick=${() => save(true)}>Save and open</button>
        <button type="button" class="btn primary" disabled=${busy} onClick=${() => save(false)}>${busy ? 'Saving…' : 'Save'}</button>
      </div>
    </div>
    <div class="designer-tools" role="toolbar" aria-label="Layout tools">
      <button type="button" class="btn" onClick=${smart}><${Icon} name="sparkles" />Smart fit</button>
      <button type="button" class="btn" onClick=${() => fitted(enabled.map((c) => c.id))}>All cameras, fitted</button>
      <button type="button" class="btn" onClick=${() => change(fillGaps(draft))}>Fill empty space</button>
      <${Menu} class="quick-menu" label="Quick layouts" align="start"
        button=${html`<${Icon} name="grid" /><span>Quick layouts</span>`}
        items=${QUICK.map((q) => ({ label: q.name, onSelect: () => quick(q) }))} />
      ${st.aiReady && html`<button type="button" class="btn" onClick=${() => setAI(true)}><${Icon} name="bot" />AI design</button>`}
      <button type="button" class="btn ghost" onClick=${clear}><${Icon} name="trash" />Clear</button>
      <span class="designer-undo">
        <button type="button" class="icon-btn" aria-label="Undo" disabled=${!h.past.current.length} onClick=${undo}><${Icon} name="undo" size=${20} /></button>
        <button type="button" class="icon-btn" aria-label="Redo" disabled=${!h.future.current.length} onClick=${redo}><${Icon} name="redo" size=${20} /></button>
      </span>
    </div>
    <div class="designer-shape">
      <${Field} label="Shape">${(fid) => html`<${Select} id=${fid} value=${draft.aspect} options=${shapeOptions}
        onChange=${(v) => { change({ ...draft, aspect: v }); setShaped(''); }} />`}<//>
      <button type="button" class="btn ghost" onClick=${useThisShape}><${Icon} name="monitor" />Use this screen's shape</button>
      <div class="designer-snap"><span class="field-label">Snap</span>
        <${Segmented} label="Snap" value=${draft.cols === draft.rows ? draft.cols : 0} options=${SNAP} onChange=${snap} /></div>
      ${shaped && html`<span class="muted designer-shaped">${shaped}</span>`}
    </div>
    <div class="designer-body">
      <div class="designer-main">
        <${Canvas} draft=${draft} names=${names} sel=${sel} setSel=${setSel} change=${change}
          onDropCamera=${dropCamera} cameraForNew=${cameraForNew} />
        <p class="designer-foot muted">
          ${empty > 0
            ? html`<span>${emptyPct}% of the screen is empty</span>
              <button type="button" class="link-btn" onClick=${() => change(fillGaps(draft))}>Fill empty space</button>`
            : 'The whole screen is used'}
        </p>
        <p class="designer-tip muted">Tap a camera to add it, or drag it onto the screen. Drag across empty space to draw a box.</p>
      </div>
      <aside class="designer-side">
        <section class="card designer-panel" aria-label="Cameras"><h2>Cameras</h2>
          <${CameraList} cameras=${cameras} onTap=${tapCamera} /></section>
        ${sel >= 0 && sel < draft.cells.length && html`<${BoxOptions} draft=${draft} sel=${sel} cameras=${cameras}
          names=${names} change=${change} setSel=${setSel} />`}
        <${ScreenOptions} draft=${draft} cameras=${cameras} change=${change} />
      </aside>
    </div>
    ${ai && html`<${AIDialog} draft=${draft} onDone=${aiDone} onClose=${() => setAI(false)} />`}
  </div>`;
}
