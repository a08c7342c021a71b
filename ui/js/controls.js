// Form controls and the states of a page's data (empty, failed, offline, loading), the loading hooks,
// and pieces borrowed from other pages.
import { html, useState, useEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import { Icon } from './icons.js';
import { NETWORK_ERROR } from './api/client.js';

let fieldSeq = 0;
const useId = () => { const r = useRef(null); if (!r.current) r.current = 'f' + ++fieldSeq; return r.current; };

// A labelled field; children is the control, or a function of the control's id.
export function Field({ label, hint, needed, error, children, class: cls = '' }) {
  const id = useId();
  return html`<div class=${'field ' + cls + (error ? ' has-error' : '')}>
    ${label && html`<label class="field-label" for=${id}>${label}${needed && html` <span class="needed">(needed)</span>`}</label>`}
    ${typeof children === 'function' ? children(id) : children}
    ${hint && html`<div class="field-hint">${hint}</div>`}
    ${error && html`<div class="field-error" role="alert">${error}</div>`}
  </div>`;
}

export function Switch({ checked, onChange, label, disabled, id }) {
  return html`<label class="switch">
    <input type="checkbox" role="switch" id=${id} checked=${!!checked} disabled=${disabled}
      onChange=${(e) => onChange && onChange(e.currentTarget.checked)} />
    <span class="switch-track" aria-hidden="true"></span>
    ${label && html`<span class="switch-label">${label}</span>`}
  </label>`;
}

// options: [value, text] pairs or {value, label}.
export function Select({ value, options, onChange, id, disabled }) {
  return html`<select id=${id} value=${value} disabled=${disabled}
      onChange=${(e) => onChange && onChange(e.currentTarget.value)}>
    ${options.map((o) => {
      const [v, t] = Array.isArray(o) ? o : [o.value, o.label];
      return html`<option value=${v} key=${v}>${t}</option>`;
    })}
  </select>`;
}

// An empty box counts as 0.
export function NumberInput({ value, onChange, min, max, step, id, disabled }) {
  return html`<input type="number" inputmode="decimal" id=${id} value=${value} min=${min} max=${max}
    step=${step} disabled=${disabled}
    onInput=${(e) => { const v = e.currentTarget.value; onChange && onChange(v === '' ? 0 : Number(v)); }} />`;
}

export function Password({ value, onInput, id, autocomplete = 'current-password', placeholder }) {
  const [shown, setShown] = useState(false);
  return html`<div class="password">
    <input id=${id} type=${shown ? 'text' : 'password'} value=${value} autocomplete=${autocomplete}
      placeholder=${placeholder} onInput=${(e) => onInput && onInput(e.currentTarget.value)} />
    <button type="button" class="password-toggle" aria-pressed=${shown} onClick=${() => setShown(!shown)}>
      ${shown ? 'Hide' : 'Show'}</button>
  </div>`;
}

// Multiple choice; value is the list of chosen values.
export function Chips({ value = [], options, onChange }) {
  const toggle = (v) => onChange && onChange(value.includes(v) ? value.filter((x) => x !== v) : [...value, v]);
  return html`<div class="chips" role="group">
    ${options.map((o) => {
      const [v, t] = Array.isArray(o) ? o : [o.value, o.label];
      return html`<button type="button" key=${v} class=${'chip' + (value.includes(v) ? ' on' : '')}
        aria-pressed=${value.includes(v)} onClick=${() => toggle(v)}>${t}</button>`;
    })}
  </div>`;
}

// Single choice.
export function Segmented({ value, options, onChange, label }) {
  return html`<div class="segmented" role="radiogroup" aria-label=${label}>
    ${options.map((o) => {
      const [v, t] = Array.isArray(o) ? o : [o.value, o.label];
      return html`<button type="button" role="radio" key=${v} aria-checked=${v === value}
        class=${'segment' + (v === value ? ' on' : '')} onClick=${() => onChange && onChange(v)}>${t}</button>`;
    })}
  </div>`;
}

export function UnsavedBar({ onSave, onDiscard, busy, text = 'Unsaved changes' }) {
  return html`<div class="unsaved-bar" role="region" aria-label="Unsaved changes">
    <span>${text}</span>
    <button type="button" class="btn" disabled=${busy} onClick=${onDiscard}>Discard</button>
    <button type="button" class="btn primary" disabled=${busy} onClick=${onSave}>${busy ? 'Saving…' : 'Save'}</button>
  </div>`;
}

export function EmptyState({ icon, title, children }) {
  return html`<div class="state-empty">
    ${icon && html`<${Icon} name=${icon} size=${32} />`}
    ${title && html`<h3>${title}</h3>`}
    ${children}
  </div>`;
}

export function ErrorState({ error, onRetry }) {
  return html`<div class="state-error" role="alert">
    <p>${(error && error.message) || error || 'Something went wrong.'}</p>
    ${onRetry && html`<button type="button" class="btn" onClick=${onRetry}>Try again</button>`}
  </div>`;
}

export function OfflineState({ onRetry }) {
  return html`<div class="state-offline" role="alert">
    <p>${NETWORK_ERROR}</p>
    ${onRetry && html`<button type="button" class="btn" onClick=${onRetry}>Try again</button>`}
  </div>`;
}

// Stops turning after about 12 seconds: nothing spins forever.
export function Spinner({ label = 'Loading' }) {
  const [stopped, setStopped] = useState(false);
  useEffect(() => { const t = setTimeout(() => setStopped(true), 12000); return () => clearTimeout(t); }, []);
  return html`<span class=${'spinner' + (stopped ? ' stopped' : '')} role="status" aria-label=${label}></span>`;
}

// Grey placeholder blocks while data loads.
export function Placeholder({ lines = 3, height }) {
  return html`<div class="placeholder" aria-hidden="true">
    ${Array.from({ length: lines }, (_, i) => html`<div class="placeholder-block" key=${i}
      style=${height ? { height } : undefined}></div>`)}
  </div>`;
}

// Asynchronous data: { data, error, loading, reload }.
export function useLoad(load, deps = []) {
  const [st, setSt] = useState({ data: undefined, error: null, loading: true });
  const seq = useRef(0);
  const reload = useCallback(() => {
    const n = ++seq.current;
    setSt((s) => ({ ...s, loading: true }));
    Promise.resolve().then(load).then(
      (data) => { if (n === seq.current) setSt({ data, error: null, loading: false }); },
      (error) => { if (n === seq.current) setSt((s) => ({ data: s.data, error, loading: false })); },
    );
  }, deps);
  useEffect(() => { reload(); return () => { seq.current++; }; }, [reload]);
  return { ...st, reload };
}

// Draws children(data, reload) once loaded; placeholder first, error with retry.
export function Loader({ load, deps, children, placeholder }) {
  const { data, error, loading, reload } = useLoad(load, deps);
  if (error && data === undefined) return html`<${ErrorState} error=${error} onRetry=${reload} />`;
  if (loading && data === undefined) return placeholder || html`<${Placeholder} />`;
  return children(data, reload);
}

// ---------------------------------------------------------------------------
// Pieces of other pages, used once their module is there: until then nothing is drawn. Files are named
// from this folder ("./pages/people.js"), so a page pulls another page's code only when it shows it.

const borrowedCache = new Map();

export function useBorrowed(file, name) {
  const key = file + '#' + name;
  const known = borrowedCache.get(key);
  const [comp, setComp] = useState(() => (known ? known.comp : null));
  useEffect(() => {
    let entry = borrowedCache.get(key);
    if (!entry) {
      entry = { comp: null };
      entry.ready = import(file).then(
        (mod) => { entry.comp = typeof mod[name] === 'function' ? mod[name] : null; return entry.comp; },
        () => null,
      );
      borrowedCache.set(key, entry);
    }
    let live = true;
    entry.ready.then((c) => { if (live && c) setComp(() => c); });
    return () => { live = false; };
  }, [key]);
  return comp;
}

export function Borrowed({ file, name, ...props }) {
  const Comp = useBorrowed(file, name);
  return Comp ? html`<${Comp} ...${props} />` : null;
}
