// Why an event was not useful: the reasons offered to the owner, their titles and the chips that send
// one. Shared by the event viewer and the motion training pieces.
import { html, useState, useEffect } from '/vendor/preact-htm.js';
import { learnReasons } from './api/events.js';
import { Icon } from './icons.js';

// Offered in this order: nine of the server's ten keys ("parked" is not offered), the shadow's title
// shorter than the server's.
export const REASONS = Object.freeze([
  { key: 'web', title: 'Spider web', icon: 'web' },
  { key: 'insect', title: 'Insect or moth', icon: 'bug' },
  { key: 'rain', title: 'Rain or snow', icon: 'rain' },
  { key: 'shadow', title: 'Shadow or light', icon: 'sun' },
  { key: 'plants', title: 'Tree or plants', icon: 'leaf' },
  { key: 'headlights', title: 'Headlights', icon: 'headlights' },
  { key: 'pet', title: 'Our own pet', icon: 'paw' },
  { key: 'road', title: 'Car on the road', icon: 'road' },
  { key: 'other', title: 'Something else', icon: 'help' },
]);

// The server's list ({key, name}), asked once per page load; null until it answered. A failed ask is
// asked again by the next piece that wants it.
let serverList = null;
let asking = null;

export function loadReasons() {
  if (serverList) return Promise.resolve(serverList);
  if (!asking) {
    asking = learnReasons().then((list) => {
      serverList = Array.isArray(list) ? list.filter((r) => r && typeof r.key === 'string') : [];
      return serverList;
    }, (e) => {
      asking = null;
      throw e;
    });
  }
  return asking;
}

// The title of a reason key: ours, else the server's name, else the key itself.
export function reasonTitle(key, list = serverList) {
  if (!key) return '';
  const mine = REASONS.find((r) => r.key === key);
  if (mine) return mine.title;
  const theirs = (list || []).find((r) => r.key === key);
  return (theirs && typeof theirs.name === 'string' && theirs.name) || String(key);
}

// The server's reasons once loaded (for titles of keys we do not offer); [] until then or without them.
export function useReasons() {
  const [list, setList] = useState(serverList || []);
  useEffect(() => {
    let live = true;
    loadReasons().then((l) => live && setList(l), () => {});
    return () => { live = false; };
  }, []);
  return list;
}

// One chip per offered reason; onPick(key) sends it. `chosen` marks the reason already given.
export function ReasonChips({ chosen, onPick, disabled, label = 'Why was it not useful?' }) {
  return html`<div class="reason-chips" role="group" aria-label=${label}>
    ${REASONS.map((r) => html`<button type="button" key=${r.key} class=${'chip reason-chip' + (chosen === r.key ? ' on' : '')}
      aria-pressed=${chosen === r.key} disabled=${disabled} onClick=${() => onPick && onPick(r.key)}>
      <${Icon} name=${r.icon} size=${16} /><span>${r.title}</span></button>`)}
  </div>`;
}

// What a real answer can say was seen; the empty key is "something else" (a real answer without a kind).
export const KINDS = Object.freeze([
  { key: 'person', title: 'Person', icon: 'person' },
  { key: 'animal', title: 'Animal', icon: 'paw' },
  { key: 'vehicle', title: 'Vehicle', icon: 'car' },
  { key: '', title: 'Something else', icon: 'help' },
]);

// One chip per kind; onPick(key) sends a real answer with that kind.
export function KindChips({ chosen, onPick, disabled, label = 'Real: it’s a…' }) {
  return html`<div class="reason-chips kind-chips" role="group" aria-label=${label}>
    ${KINDS.map((k) => html`<button type="button" key=${k.key || 'else'} class=${'chip reason-chip' + (chosen === k.key ? ' on' : '')}
      aria-pressed=${chosen === k.key} disabled=${disabled} onClick=${() => onPick && onPick(k.key)}>
      <${Icon} name=${k.icon} size=${16} /><span>${k.title}</span></button>`)}
  </div>`;
}
