// Layers over the page: dialogs, menus and sheets (only the top-most reacts to Escape), the page's
// scroll lock, and toasts.
import { html, render, useState, useEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import { Icon } from './icons.js';

const hasDOM = typeof document !== 'undefined';

const layers = [];
let escInstalled = false;

function pushLayer(close) {
  const layer = { close };
  layers.push(layer);
  if (hasDOM && !escInstalled) {
    escInstalled = true;
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape' || !layers.length) return;
      e.preventDefault();
      e.stopPropagation();
      const top = layers[layers.length - 1];
      if (top.close) top.close();
    }, true);
  }
  return () => {
    const i = layers.indexOf(layer);
    if (i >= 0) layers.splice(i, 1);
  };
}

// Whether any dialog, menu or sheet is open (pages leave Escape alone then).
export const layerOpen = () => layers.length > 0;

let scrollLocks = 0;
let savedOverflow = '';

// Nested page scroll lock; returns the unlock.
export function lockScroll() {
  if (hasDOM && scrollLocks++ === 0) {
    savedOverflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
  }
  let done = false;
  return () => {
    if (done || !hasDOM) return;
    done = true;
    if (--scrollLocks === 0) document.body.style.overflow = savedOverflow;
  };
}

const FOCUSABLE = 'a[href],button:not([disabled]),input:not([disabled]),select:not([disabled]),textarea:not([disabled]),[tabindex]:not([tabindex="-1"])';

function focusables(root) {
  return root ? [...root.querySelectorAll(FOCUSABLE)].filter((el) => !el.hidden) : [];
}

// Takes the focus on open (initialFocus: a selector inside), keeps Tab inside,
// gives the focus back on close, closes on Escape or a click outside.
export function Dialog({ title, onClose, children, wide, initialFocus, class: cls = '' }) {
  const box = useRef(null);
  useEffect(() => {
    const back = document.activeElement;
    const pop = pushLayer(() => onClose && onClose());
    const unlock = lockScroll();
    const first = (initialFocus && box.current.querySelector(initialFocus)) || focusables(box.current)[0] || box.current;
    first.focus({ preventScroll: true });
    return () => {
      pop();
      unlock();
      if (back && back.focus && document.contains(back)) back.focus({ preventScroll: true });
    };
  }, []);
  const onKey = (e) => {
    if (e.key !== 'Tab') return;
    const list = focusables(box.current);
    if (!list.length) { e.preventDefault(); return; }
    const i = list.indexOf(document.activeElement);
    if (e.shiftKey && (i <= 0)) { e.preventDefault(); list[list.length - 1].focus(); }
    else if (!e.shiftKey && i === list.length - 1) { e.preventDefault(); list[0].focus(); }
  };
  const outside = (e) => { if (e.target === e.currentTarget && onClose) onClose(); };
  return html`<div class="backdrop" onMouseDown=${outside}>
    <div class=${'dialog ' + (wide ? 'wide ' : '') + cls} role="dialog" aria-modal="true"
      aria-label=${title || undefined} tabindex="-1" ref=${box} onKeyDown=${onKey}>
      ${title && html`<h2 class="dialog-title">${title}</h2>`}
      ${children}
    </div>
  </div>`;
}

// Yes/no; a dangerous one puts the focus on Cancel.
export function ConfirmDialog({ title, text, yes = 'OK', no = 'Cancel', danger, onAnswer }) {
  return html`<${Dialog} title=${title} onClose=${() => onAnswer(false)}
      initialFocus=${danger ? '.dialog-no' : '.dialog-yes'}>
    ${text && html`<p class="dialog-text">${text}</p>`}
    <div class="dialog-actions">
      <button type="button" class="btn dialog-no" onClick=${() => onAnswer(false)}>${no}</button>
      <button type="button" class=${'btn dialog-yes ' + (danger ? 'danger' : 'primary')}
        onClick=${() => onAnswer(true)}>${yes}</button>
    </div>
  <//>`;
}

export function PromptDialog({ title, label, value = '', placeholder, ok = 'OK', no = 'Cancel', onAnswer }) {
  const [text, setText] = useState(value);
  const submit = (e) => { e.preventDefault(); onAnswer(text); };
  return html`<${Dialog} title=${title} onClose=${() => onAnswer(null)} initialFocus="input">
    <form onSubmit=${submit}>
      <label class="field"><span class="field-label">${label}</span>
        <input value=${text} placeholder=${placeholder} onInput=${(e) => setText(e.currentTarget.value)} />
      </label>
      <div class="dialog-actions">
        <button type="button" class="btn" onClick=${() => onAnswer(null)}>${no}</button>
        <button type="submit" class="btn primary">${ok}</button>
      </div>
    </form>
  <//>`;
}

// Renders a dialog into its own host until it answers. The host sits outside every page, so a change
// of route (Back, a link, a page that moves on by itself) answers it with `dismissed`: a dialog left
// over the next page would take every click meant for that page.
function awaitDialog(Comp, props, dismissed) {
  return new Promise((resolve) => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    let open = true;
    const onAnswer = (v) => {
      if (!open) return;
      open = false;
      window.removeEventListener('hashchange', onRoute);
      render(null, host);
      host.remove();
      resolve(v);
    };
    const onRoute = () => onAnswer(dismissed);
    window.addEventListener('hashchange', onRoute);
    render(html`<${Comp} ...${props} onAnswer=${onAnswer} />`, host);
  });
}

// Awaitable forms: true/false, and the text or null.
export const confirm = (opts) => awaitDialog(ConfirmDialog, opts, false);
export const prompt = (opts) => awaitDialog(PromptDialog, opts, null);

// Runs onConfirm on the second tap within a few seconds.
export function ConfirmButton({ onConfirm, children, class: cls = '', disabled, armedText = 'Tap again to confirm' }) {
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (!armed) return undefined;
    const t = setTimeout(() => setArmed(false), 3000);
    return () => clearTimeout(t);
  }, [armed]);
  const click = () => {
    if (armed) { setArmed(false); onConfirm && onConfirm(); } else setArmed(true);
  };
  return html`<button type="button" class=${'btn ' + cls + (armed ? ' armed' : '')} disabled=${disabled}
    onClick=${click}>${armed ? armedText : children}</button>`;
}

const phoneWidth = () => hasDOM && window.matchMedia && window.matchMedia('(max-width: 599px)').matches;

// A drop-down on wide screens and a bottom sheet on phones. items: {label,
// icon, onSelect, href, danger, checked} or null for a separator.
export function Menu({ button, label, items, align = 'end', class: cls = '' }) {
  const [open, setOpen] = useState(false);
  const root = useRef(null);
  const list = useRef(null);
  const close = useCallback(() => setOpen(false), []);
  useEffect(() => {
    if (!open) return undefined;
    const pop = pushLayer(close);
    const sheet = phoneWidth();
    const unlock = sheet ? lockScroll() : () => {};
    const away = (e) => { if (root.current && !root.current.contains(e.target)) close(); };
    document.addEventListener('mousedown', away, true);
    // Menus in the bars outlive the page: a change of route closes them.
    window.addEventListener('hashchange', close);
    const first = focusables(list.current)[0];
    if (first) first.focus({ preventScroll: true });
    return () => {
      pop();
      unlock();
      document.removeEventListener('mousedown', away, true);
      window.removeEventListener('hashchange', close);
      const at = document.activeElement;
      if (!at || at === document.body || (list.current && list.current.contains(at))) {
        const btn = root.current && root.current.querySelector('.menu-button');
        if (btn) btn.focus({ preventScroll: true });
      }
    };
  }, [open]);
  const onKey = (e) => {
    const all = focusables(list.current);
    if (!all.length) return;
    const i = all.indexOf(document.activeElement);
    let next = -1;
    if (e.key === 'ArrowDown') next = (i + 1) % all.length;
    else if (e.key === 'ArrowUp') next = (i - 1 + all.length) % all.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = all.length - 1;
    else if (e.key === 'Tab') { close(); return; }
    if (next >= 0) { e.preventDefault(); all[next].focus(); }
  };
  const choose = (it) => { close(); if (it.onSelect) it.onSelect(); };
  const sheet = open && phoneWidth();
  return html`<div class=${'menu-wrap ' + cls} ref=${root}>
    <button type="button" class="menu-button" aria-haspopup="menu" aria-expanded=${open}
      aria-label=${label} onClick=${() => setOpen(!open)}>${button}</button>
    ${open && html`${sheet && html`<div class="sheet-backdrop" onClick=${close}></div>`}
      <div class=${sheet ? 'sheet' : 'menu menu-' + align} role="menu" ref=${list} onKeyDown=${onKey}>
        ${items.filter((it) => it !== false && it !== undefined).map((it, i) => it === null
          ? html`<div class="menu-sep" role="separator" key=${'s' + i}></div>`
          : it.href
            ? html`<a role="menuitem" class=${'menu-item' + (it.danger ? ' danger' : '')} href=${it.href}
                key=${i} onClick=${close}>${it.icon && html`<${Icon} name=${it.icon} />`}<span>${it.label}</span></a>`
            : html`<button type="button" role=${it.checked !== undefined ? 'menuitemradio' : 'menuitem'}
                aria-checked=${it.checked} key=${i} class=${'menu-item' + (it.danger ? ' danger' : '')}
                onClick=${() => choose(it)}>${it.icon && html`<${Icon} name=${it.icon} />`}<span>${it.label}</span></button>`)}
      </div>`}
  </div>`;
}

// ---------------------------------------------------------------------------
// Toasts: info, ok, error, alert. Only the newest three are kept; they fade
// after 4 seconds (errors after 6) and can be dismissed.

export const toasts = [];
let toastSeq = 0;
let toastHost = null;
let redrawToasts = null;

export function toast(text, kind = 'info', { href } = {}) {
  toasts.push({ id: ++toastSeq, text, kind, href });
  if (toasts.length > 3) toasts.splice(0, toasts.length - 3);
  if (!hasDOM) return;
  if (!toastHost) {
    toastHost = document.createElement('div');
    document.body.appendChild(toastHost);
    render(html`<${Toasts} />`, toastHost);
  }
  if (redrawToasts) redrawToasts();
}

export function dismissToast(id) {
  const i = toasts.findIndex((t) => t.id === id);
  if (i >= 0) toasts.splice(i, 1);
  if (redrawToasts) redrawToasts();
}

function ToastItem({ t }) {
  useEffect(() => {
    const timer = setTimeout(() => dismissToast(t.id), t.kind === 'error' ? 6000 : 4000);
    return () => clearTimeout(timer);
  }, [t.id]);
  const body = t.href ? html`<a href=${t.href} onClick=${() => dismissToast(t.id)}>${t.text}</a>` : t.text;
  return html`<div class=${'toast toast-' + t.kind} role=${t.kind === 'error' ? 'alert' : 'status'}>
    <span class="toast-text">${body}</span>
    <button type="button" class="toast-close" aria-label="Dismiss" onClick=${() => dismissToast(t.id)}>×</button>
  </div>`;
}

function Toasts() {
  const [, redraw] = useState(0);
  redrawToasts = () => redraw((n) => n + 1);
  return html`<div class="toasts">${toasts.slice(-3).map((t) => html`<${ToastItem} t=${t} key=${t.id} />`)}</div>`;
}

// Runs work (a function or a promise); a failure shows as an error toast and
// is passed on.
export async function attempt(work) {
  try {
    return await (typeof work === 'function' ? work() : work);
  } catch (e) {
    toast((e && e.message) || String(e), 'error');
    throw e;
  }
}
