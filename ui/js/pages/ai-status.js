// The AI status for administrators: which AIs the system can use and what they are doing, as a panel and
// as a light in the top bar. Both read one shared copy: one GET /api/ai/status when the first of them
// is shown, then every "aistatus" live message replaces it (the server sends one only on a change).
import { html, useState, useEffect } from '/vendor/preact-htm.js';
import { getAIStatus } from '../api/system.js';
import { onLive } from '../messages.js';
import { fmtAge } from '../format.js';
import { Icon } from '../icons.js';
import { Placeholder } from '../controls.js';

// The page's own sheet, fetched once when the module is first used.
if (typeof document !== 'undefined' && !document.querySelector('link[data-sheet="aistatus"]')) {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = '/css/aistatus.css';
  link.dataset.sheet = 'aistatus';
  document.head.appendChild(link);
}

// Where the panel is shown; the light leads there.
export const PANEL_HREF = '#/settings/ai';
const SETTINGS_HREF = '#/settings/ai';
const TICK_MS = 30000;

export const GROUPS = [
  { group: 'plan', title: 'Your plans', icon: 'sparkles' },
  { group: 'api', title: 'API accounts', icon: 'key' },
  { group: 'local', title: 'On this server', icon: 'cpu' },
  { group: 'mcp', title: 'Your assistants (MCP)', icon: 'link' },
];
export const STATE_WORDS = {
  live: 'Working', idle: 'Ready', error: 'Problem', limit: 'Limit reached', off: 'Not connected',
};
// The recogniser's models in plain words; others as they come.
export const MODEL_WORDS = {
  yolox: 'Objects (people, cars, animals)',
  'face-detection-retail-0005': 'Faces',
  'face-reidentification-retail-0095': 'Face matching',
  'person-reidentification-retail-0288': 'Person matching',
  'vehicle-attributes-recognition-barrier-0042': 'Car colour and type',
  'landmarks-regression-retail-0009': 'Face alignment',
};
export const modelWord = (m) => MODEL_WORDS[m] || m;

const count = (n) => Math.max(0, Number(n) || 0);
const lookText = (n) => (n === 1 ? 'needs a look' : 'need a look');

// The light's tone, label and number.
export function lightView(st) {
  const problems = count(st && st.problems);
  const live = count(st && st.live);
  if (problems > 0) return { tone: 'warn', label: `${problems} AI ${lookText(problems)}`, number: problems };
  if (live > 0) return { tone: 'live', label: (st.doing || '') || `${live} AI working`, number: 0 };
  return { tone: 'quiet', label: 'AI ready', number: 0 };
}

// The items by group, in the groups' order, leaving out empty groups.
export function grouped(st) {
  const items = Array.isArray(st && st.items) ? st.items : [];
  return GROUPS.map((g) => ({ ...g, items: items.filter((it) => it && it.group === g.group) }))
    .filter((g) => g.items.length > 0);
}

// An item's lines: state word and tone, models text, and whether it links to the AI settings.
export function itemView(it) {
  const state = STATE_WORDS[it.state] ? it.state : 'off';
  const models = Array.isArray(it.models) && it.models.length
    ? (it.group === 'local' ? 'Models loaded: ' + it.models.map(modelWord).join(', ') : 'Model: ' + it.models.join(', '))
    : '';
  return {
    state,
    word: STATE_WORDS[state],
    warn: state === 'error' || state === 'limit',
    models,
    settings: (it.group === 'plan' && state === 'off') || state === 'limit',
  };
}

// ---------------------------------------------------------------------------
// The shared copy

let current = null;
let failed = '';
let asking = null;
let listening = false;
const watchers = new Set();

function publish() {
  for (const fn of [...watchers]) fn({ status: current, error: failed });
}

function listen() {
  if (listening) return;
  listening = true;
  onLive((type, data) => {
    if (type !== 'aistatus' || !data || typeof data !== 'object') return;
    current = data;
    failed = '';
    publish();
  });
}

function ask() {
  if (current || asking) return;
  asking = getAIStatus()
    .then((st) => { if (!current) current = st; failed = ''; })
    .catch((e) => { failed = (e && e.message) || String(e); })
    .finally(() => { asking = null; publish(); });
}

export function useAIStatus() {
  const [view, setView] = useState(() => ({ status: current, error: failed }));
  useEffect(() => {
    watchers.add(setView);
    listen();
    if (current) setView({ status: current, error: '' });
    else ask();
    return () => { watchers.delete(setView); };
  }, []);
  return view;
}

function useTick(ms) {
  const [, setNow] = useState(0);
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
}

// ---------------------------------------------------------------------------
// The light

export function AIStatusLight() {
  const { status } = useAIStatus();
  if (!status) return null;
  const v = lightView(status);
  return html`<a class=${'ai-light ' + v.tone} href=${PANEL_HREF} aria-label=${v.label} title=${v.label}>
    <${Icon} name="sparkles" size=${20} />
    ${v.number > 0 && html`<span class="ai-light-count" aria-hidden="true">${v.number > 99 ? '99+' : v.number}</span>`}
  </a>`;
}

// ---------------------------------------------------------------------------
// The panel

function Item({ it }) {
  const v = itemView(it);
  const wide = it.group === 'local' && Array.isArray(it.models) && it.models.length > 2;
  return html`<li class=${'ai-item ' + v.state + (wide ? ' local-models' : '')} data-id=${it.id}>
    <div class="ai-item-head">
      <span class="ai-item-name">${it.name}</span>
      <span class=${'ai-state ' + v.state}>${v.state === 'live' && html`<span class="ai-dot" aria-hidden="true"></span>`}${v.word}</span>
    </div>
    ${it.doing && html`<p class="ai-item-doing">${it.doing}</p>`}
    ${it.detail && html`<p class=${'ai-item-detail' + (v.warn ? ' warn' : '')}>${it.detail}</p>`}
    ${v.models && (it.group === 'local'
      ? html`<p class="ai-item-models"><span>Models loaded: </span>${it.models.map((m, i) => html`<span class="ai-model" key=${i}>${modelWord(m)}</span>${i < it.models.length - 1 && html`<span class="ai-model-sep">, </span>`}`)}</p>`
      : html`<p class="ai-item-models">${v.models}</p>`)}
    ${(it.last > 0 || v.settings) && html`<p class="ai-item-foot">
      ${it.last > 0 && html`<span class="ai-item-last">Last active ${fmtAge(it.last)}</span>`}
      ${v.settings && html`<a class="ai-item-settings" href=${SETTINGS_HREF}>Settings › AI</a>`}
    </p>`}
  </li>`;
}

export function AIStatusPanel() {
  const { status, error } = useAIStatus();
  useTick(TICK_MS);
  const live = count(status && status.live);
  const problems = count(status && status.problems);
  return html`<section class="card settings-card ai-status" aria-labelledby="ai-status-title">
    <div class="ai-status-head">
      <h2 id="ai-status-title">AI status</h2>
      ${live > 0 && html`<span class="ai-pill live"><span class="ai-dot" aria-hidden="true"></span>${live} working</span>`}
      ${problems > 0 && html`<span class="ai-pill warn">${problems} ${lookText(problems)}</span>`}
    </div>
    ${!status && !error && html`<${Placeholder} lines=${3} />`}
    ${!status && error && html`<p class="warn" role="alert">The AI status can’t be read: ${error}</p>`}
    ${status && html`<p class="ai-status-now">${status.doing ? 'Now: ' + status.doing : 'Nothing is running right now.'}</p>`}
    ${status && grouped(status).map((g) => html`<div class="ai-group" key=${g.group} data-group=${g.group}>
      <h3><${Icon} name=${g.icon} size=${18} />${g.title}</h3>
      <ul class="ai-items">${g.items.map((it) => html`<${Item} key=${it.id} it=${it} />`)}</ul>
    </div>`)}
  </section>`;
}
