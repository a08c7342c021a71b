// The smart devices card of Settings › Smart home: what Home Assistant offers, in folding groups, with
// a search for long lists and buttons that switch an entity at once (asking first for locks, doors and
// alarms). Kept current every 5 seconds while the page is visible.
import { html, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { store } from '../store.js';
import { getSmarthome, controlEntity } from '../api/rules.js';
import { confirm, toast } from '../dialogs.js';
import { Placeholder } from '../controls.js';
import { Icon } from '../icons.js';
import { loadKept } from './smarthome-voice.js';
import { usePoll } from './settings.js';

// ---------------------------------------------------------------------------
// Pure helpers (tests/ui/smarthome.test.mjs)

// The groups shown, in their order; entities of any other group are not listed here.
export const GROUPS = [
  ['speaker', 'Speakers'],
  ['sensor', 'Sensors'],
  ['light', 'Lights'],
  ['switch', 'Switches'],
  ['siren', 'Sirens'],
  ['lock', 'Locks and alarms'],
  ['cover', 'Doors, gates and blinds'],
  ['climate', 'Heating and cooling'],
  ['weather', 'Weather'],
];

// Past this many entities the card offers a search box.
export const SEARCH_FROM = 9;
// Rows shown per group at most.
export const MAX_ROWS = 200;
// A group (other than the sensors) folds when it has more entities than this.
const OPEN_UP_TO = 6;

const wordsOf = (text) => String(text || '').toLowerCase().split(/\s+/).filter(Boolean);

// Whether every typed word occurs in the entity's name or identifier, without regard to case.
export function matches(e, text) {
  const hay = (String((e && e.name) || '') + ' ' + String((e && e.id) || '')).toLowerCase();
  return wordsOf(text).every((w) => hay.includes(w));
}

// Whether a group starts open: always while searching; otherwise when it is not the sensors and is short.
export function startsOpen(group, count, searching) {
  return !!searching || (group !== 'sensor' && count <= OPEN_UP_TO);
}

// The groups to show for the entity list and the search text: each with its id, label, the rows shown
// (at most MAX_ROWS), how many matched in all and whether it starts open. Empty groups are left out.
export function groupsOf(entities, text = '') {
  const searching = wordsOf(text).length > 0;
  const list = (Array.isArray(entities) ? entities : []).filter((e) => e && typeof e === 'object' && (!searching || matches(e, text)));
  return GROUPS.map(([id, label]) => {
    const all = list.filter((e) => e.group === id);
    return { id, label, rows: all.slice(0, MAX_ROWS), total: all.length, open: startsOpen(id, all.length, searching) };
  }).filter((g) => g.total > 0);
}

// The buttons of an entity as [command, label] pairs; none for what can't be switched and for speakers.
export function controlsOf(e) {
  if (!e || !e.control || e.group === 'speaker') return [];
  switch (e.domain) {
    case 'lock': return [['lock', 'Lock'], ['unlock', 'Unlock']];
    case 'cover': return [['open', 'Open'], ['close', 'Close']];
    case 'button': case 'scene': case 'script': return [['on', 'Run']];
    default: return [['on', 'On'], ['off', 'Off']];
  }
}

// ---------------------------------------------------------------------------

const messageOf = (e) => (e && e.message) || String(e);
const isAdmin = () => !!store.user && store.user.role === 'admin';

// The kept answer first (another piece may have just loaded it), then a fresh one on every refresh.
function useSmartHome() {
  const first = useRef(true);
  return usePoll(() => {
    if (!isAdmin()) return Promise.resolve(null);
    if (first.current) {
      first.current = false;
      return loadKept(getSmarthome);
    }
    return getSmarthome();
  }, 5000);
}

function LinkPill({ name, link }) {
  const on = !!(link && link.connected);
  return html`<span class=${'pill' + (on ? ' ok' : '')}>${name}: ${on ? 'connected' : 'not connected'}</span>`;
}

function EntityRow({ e, busy, onControl }) {
  const buttons = controlsOf(e);
  return html`<li class="sh-row">
    <div class="row-main">
      <span class="row-name">${e.name || e.id}</span>
      <span class="row-detail sh-id">${e.id}</span>
    </div>
    <div class="sh-side">
      <span class="sh-state">${e.readable || e.state || ''}</span>
      ${buttons.length > 0 && html`<div class="row-actions" role="group" aria-label=${'Switch ' + (e.name || e.id)}>
        ${buttons.map(([cmd, label]) => html`<button type="button" key=${cmd} class="btn"
          disabled=${busy} onClick=${() => onControl(e, cmd, label)}>${label}</button>`)}
      </div>`}
    </div>
  </li>`;
}

// onStatus (optional) hears the link states of every answer.
export function SmartDevicesCard({ onStatus }) {
  const sh = useSmartHome();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');
  const data = sh.data;

  useEffect(() => { if (data && data.status && onStatus) onStatus(data.status); }, [data]);

  const control = async (e, command, label) => {
    const name = e.name || e.id;
    if (e.risky) {
      const yes = await confirm({
        title: label + ' ' + name + '?', text: 'This happens at once, on the device itself.', yes: label, danger: true,
      });
      if (!yes) return;
    }
    setBusy(e.id);
    setError('');
    try {
      await controlEntity({ entity: e.id, command });
      toast(label + ': ' + name, 'ok');
      sh.refresh();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy('');
    }
  };

  let body;
  if (data === undefined && sh.error) {
    body = html`<div class="alert-box" role="alert">${messageOf(sh.error)}
      <button type="button" class="btn sh-retry" onClick=${sh.refresh}>Try again</button></div>`;
  } else if (data === undefined) {
    body = html`<${Placeholder} lines=${3} height="2.2em" />`;
  } else if (data) {
    const status = data.status || {};
    const ha = status.homeAssistant || {};
    const entities = Array.isArray(data.entities) ? data.entities : [];
    const groups = groupsOf(entities, text);
    const searching = wordsOf(text).length > 0;
    let note = null;
    if (!ha.connected && ha.error) note = html`<p class="sh-error">${ha.error}</p>`;
    else if (!ha.connected) note = html`<p class="muted">Turn on Home Assistant above, with its address and token, and save to see its devices here.</p>`;
    else if (!entities.length) note = html`<p class="muted">Home Assistant lists no devices yet.</p>`;
    body = html`
      <div class="sh-links">
        <${LinkPill} name="Home Assistant" link=${ha} />
        <${LinkPill} name="MQTT" link=${status.mqtt} />
      </div>
      ${note}
      ${error && html`<div class="alert-box" role="alert">${error}</div>`}
      ${entities.length >= SEARCH_FROM && html`<div class="settings-search sh-search">
        <${Icon} name="search" />
        <input type="search" value=${text} placeholder="Find a device" aria-label="Find a device"
          onInput=${(ev) => setText(ev.currentTarget.value)} />
      </div>`}
      ${searching && !groups.length && html`<p class="muted">Nothing matches “${text.trim()}”.</p>`}
      ${groups.map((g) => html`<details class="sh-group" key=${g.id + (searching ? '-s' : '')} open=${g.open}>
        <summary><span>${g.label}</span><span class="badge">${g.total}</span></summary>
        <ul class="settings-rows sh-rows">
          ${g.rows.map((e) => html`<${EntityRow} key=${e.id} e=${e} busy=${busy === e.id} onControl=${control} />`)}
        </ul>
        ${g.total > g.rows.length && html`<p class="muted small">${g.total - g.rows.length} more not shown: search to find them.</p>`}
      </details>`)}`;
  }
  return html`<section class="card settings-card sh-devices" aria-labelledby="sh-devices-title">
    <h2 id="sh-devices-title">Smart devices</h2>
    ${body}
  </section>`;
}
