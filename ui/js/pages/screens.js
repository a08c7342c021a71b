// The wall-screens list (#/screens): one card a layout with a small picture of its grid and a summary,
// and for administrators new, edit, delete and the wall-screen link (text, QR code and copy).
import { html, useState, useRef } from '/vendor/preact-htm.js';
import qrcode from '/vendor/qrcode.js';
import { store, useStore } from '../store.js';
import { loadState } from '../api/session.js';
import { screenLink, removeLayout } from '../api/rules.js';
import { attempt, toast, confirm, Dialog } from '../dialogs.js';
import { EmptyState } from '../controls.js';
import { Icon } from '../icons.js';
import { screenAspect, SHAPES } from '../layout.js';

const STAGE = 16 / 9;

const isAdmin = () => !!store.user && store.user.role === 'admin';

export function cameraNames(st) {
  const names = {};
  for (const c of (st && st.cameras) || []) if (c && c.id) names[c.id] = c.name || c.id;
  return names;
}

// The line under a card's name.
export function summaryLine(layout) {
  const cells = layout.cells || [];
  if (!cells.length) return 'No cameras yet';
  const n = new Set(cells.map((c) => c.camera)).size;
  const parts = [n + (n === 1 ? ' camera' : ' cameras')];
  if (layout.autoFit) parts.push('Fits any screen');
  else {
    const known = SHAPES.find((s) => s.aspect === layout.aspect);
    parts.push(known ? known.name : String(layout.aspect || '16/9').replace('/', ':'));
  }
  const sound = cells.filter((c) => c.audio).length;
  if (sound) parts.push('Sound on ' + sound);
  if (layout.popupOnEvent) parts.push('Pop-ups on');
  return parts.join(' · ');
}

// The grid's picture inside the fixed 16:9 stage, so that cards of every shape are equally high.
export function pictureSize(aspect) {
  const r = screenAspect(aspect) / STAGE;
  return r >= 1 ? { width: 94, height: 94 / r } : { width: 94 * r, height: 94 };
}

const pct = (v) => v + '%';

export function LayoutPicture({ layout, names }) {
  const size = pictureSize(layout.aspect);
  const cols = layout.cols > 0 ? layout.cols : 1;
  const rows = layout.rows > 0 ? layout.rows : 1;
  const cells = layout.cells || [];
  return html`<div class="screen-stage" aria-hidden="true">
    <div class="screen-picture" style=${{ width: pct(size.width), height: pct(size.height) }}>
      ${!cells.length && html`<span class="screen-empty">Empty</span>`}
      ${cells.map((c, i) => html`<div class="screen-box" key=${i} style=${{
        left: pct((c.x / cols) * 100), top: pct((c.y / rows) * 100),
        width: pct((c.w / cols) * 100), height: pct((c.h / rows) * 100) }}>
        <span class="screen-box-name">${names[c.camera] || c.camera}</span>
        ${c.audio && html`<${Icon} name="volume" size=${12} />`}
      </div>`)}
    </div>
  </div>`;
}

// ---------------------------------------------------------------------------
// The wall-screen link

// Copies text: the clipboard interface, else the older copy command (plain-HTTP pages have no
// clipboard interface). Gives whether it worked.
export async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch { /* try the older way */ }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.cssText = 'position:fixed;top:0;left:0;opacity:0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch { ok = false; }
  area.remove();
  return ok;
}

function qrURL(text) {
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  return qr.createDataURL(4, 2);
}

function LinkDialog({ layout, onClose }) {
  const [link, setLink] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [hint, setHint] = useState('');
  const inFlight = useRef(false);
  const make = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    setError('');
    try {
      const answer = await screenLink({ layout: layout.id, name: 'Screen: ' + (layout.name || '') });
      setLink(location.origin + location.pathname.replace(/\/$/, '') + answer.path);
    } catch (e) {
      setError((e && e.message) || String(e));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  };
  const copy = async () => {
    if (await copyText(link)) {
      setHint('');
      toast('Link copied', 'ok');
    } else setHint('Press and hold the link to copy it');
  };
  const hash = link.slice(link.indexOf('#'));
  return html`<${Dialog} title=${'Wall-screen link: ' + (layout.name || 'Screen')} onClose=${onClose} wide>
    <p class="muted">A link that opens this screen on a TV, tablet or monitor without signing in. It can only
      watch; anyone with the link can see these cameras. Sign it out under Settings › People, Signed-in devices.</p>
    ${!link && html`<button type="button" class="btn primary" disabled=${busy} onClick=${make}>
      <${Icon} name="link" />${busy ? 'Making the link…' : 'Make a wall-screen link'}</button>`}
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    ${link && html`<div class="screen-link">
      <img class="screen-qr" src=${qrURL(link)} alt="QR code of the wall-screen link" />
      <div class="screen-link-text">
        <code class="screen-link-url">${link}</code>
        <button type="button" class="btn" onClick=${copy}><${Icon} name="copy" />Copy link</button>
        ${hint && html`<p class="muted" role="status">${hint}</p>`}
      </div>
    </div>
    <ul class="screen-help">
      <li><${Icon} name="phone" /><span><b>Android app:</b> open the link on the tablet or scan the code; it opens
        in the Wardvale app as a wall screen.</span></li>
      <li><${Icon} name="monitor" /><span><b>Windows app:</b> start it with the command line${' '}
        <code>Wardvale.exe --kiosk "${hash}"</code></span></li>
      <li><${Icon} name="image" /><span><b>iPad:</b> open the link in Safari, choose Share › Add to Home Screen,
        open it from there and turn on Guided Access to keep it on this screen.</span></li>
    </ul>`}
    <div class="dialog-actions"><button type="button" class="btn" onClick=${onClose}>Close</button></div>
  <//>`;
}

// ---------------------------------------------------------------------------
// The list

async function remove(layout) {
  const name = layout.name || 'Screen';
  const yes = await confirm({
    title: 'Delete ' + name + '?', text: 'Wall screens that show it will stop working.', yes: 'Delete', danger: true,
  });
  if (!yes) return;
  try {
    await attempt(() => removeLayout(layout.id));
  } catch {
    return;
  }
  toast('Screen deleted', 'ok');
  loadState().catch((e) => console.warn('state reload', e));
}

function ScreenCard({ layout, names, admin, onLink }) {
  const id = encodeURIComponent(layout.id);
  return html`<article class="card screen-card" data-id=${layout.id}>
    <a class="screen-open" href=${'#/kiosk/' + id} aria-label=${'Open ' + (layout.name || 'Screen')}>
      <${LayoutPicture} layout=${layout} names=${names} />
    </a>
    <div class="screen-card-body">
      <h2 class="screen-name">${layout.name || 'Screen'}</h2>
      <p class="screen-summary muted">${summaryLine(layout)}</p>
    </div>
    <div class="screen-actions">
      <a class="btn" href=${'#/kiosk/' + id}><${Icon} name="play" />Open</a>
      ${admin && html`<a class="btn" href=${'#/screens/' + id + '/edit'}><${Icon} name="edit" />Edit</a>
        <button type="button" class="btn" aria-label="Wall-screen link" title="Wall-screen link"
          onClick=${() => onLink(layout)}><${Icon} name="link" />Link</button>
        <button type="button" class="icon-btn danger" aria-label=${'Delete ' + (layout.name || 'Screen')}
          onClick=${() => remove(layout)}><${Icon} name="trash" size=${20} /></button>`}
    </div>
  </article>`;
}

export function ScreensPage() {
  useStore();
  const st = store.state || {};
  const admin = isAdmin();
  const [linkFor, setLinkFor] = useState(null);
  const layouts = (st.layouts || []).filter((l) => l && l.id);
  const names = cameraNames(st);
  return html`<div class="page screens-page">
    <div class="screens-head">
      <h1 class="page-title">Screens</h1>
      ${admin && html`<a class="btn primary" href="#/screens/new/edit"><${Icon} name="plus" />New screen</a>`}
    </div>
    <p class="muted screens-intro">Wall screens show live cameras all day on a TV, tablet or monitor, with the clock,
      the house mode and pop-ups when something happens.</p>
    ${!layouts.length && html`<${EmptyState} icon="monitor" title="No screens yet">
      <p>${admin ? 'Make a screen, then open it on the device that hangs on the wall.' : 'An administrator has not made any screen yet.'}</p>
    <//>`}
    <div class="screen-cards">
      ${layouts.map((l) => html`<${ScreenCard} key=${l.id} layout=${l} names=${names} admin=${admin} onLink=${setLinkFor} />`)}
    </div>
    ${linkFor && html`<${LinkDialog} layout=${linkFor} onClose=${() => setLinkFor(null)} />`}
  </div>`;
}
