// The Devices page: every smart device by room with its state, the switches and the editor for
// administrators, and the small pieces it lends to the rule builder and the voice card (the webhook
// link box, the "More options" fold and the guard against closing a form with unsaved changes).
// The page keeps no data of its own: the devices and cameras come from the state snapshot, which the
// live "device" messages and the 30-second reload keep current.
import { html, useState, useEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { loadState } from '../api/session.js';
import { hookPath } from '../api/rules.js';
import { commandDevice, addDevice, saveDevice, deleteDevice, listHAEntities } from '../api/devices.js';
import { fmtAge } from '../format.js';
import { toast, confirm, Dialog } from '../dialogs.js';
import { Field, Switch, Chips, EmptyState } from '../controls.js';
import { Icon } from '../icons.js';

// ---------------------------------------------------------------------------
// Pure helpers (tests/ui/devices.test.mjs)

// The server's on words (a state that counts as on, open or alarming) and the words that read as off.
export const ON_WORDS = ['1', 'on', 'wet', 'home', 'open', 'true', 'smoke', 'active', 'pressed', 'detected', 'unlocked', 'triggered'];
export const OFF_WORDS = ['off', 'closed', 'false', '0', 'clear', 'locked', 'idle', 'dry', 'away', 'inactive'];

export const isOnState = (state) => ON_WORDS.includes(String(state ?? '').toLowerCase());

// The kinds the editor offers: label, icon, and for those with words the word shown when on and off
// and the tone a card takes when on.
export const KINDS = {
  contact: { label: 'Door, gate or window sensor', icon: 'door', on: 'Open', off: 'Closed', tone: 'active' },
  motion: { label: 'Motion sensor', icon: 'motion', on: 'Motion', off: 'Clear', tone: 'active' },
  doorbell: { label: 'Doorbell or button', icon: 'doorbell', on: 'Pressed', off: 'Ready', tone: 'active' },
  button: { label: 'Button or remote', icon: 'toggle', on: 'Pressed', off: 'Ready', tone: 'active' },
  lock: { label: 'Lock', icon: 'lock', on: 'Unlocked', off: 'Locked', tone: 'active' },
  siren: { label: 'Siren', icon: 'siren', on: 'Sounding', off: 'Off', tone: 'alarm' },
  light: { label: 'Light', icon: 'bulb', on: 'On', off: 'Off', tone: 'on' },
  switch: { label: 'Switch, plug or relay', icon: 'plug', on: 'On', off: 'Off', tone: 'on' },
  garage: { label: 'Garage door', icon: 'car', on: 'Open', off: 'Closed', tone: 'active' },
  smoke: { label: 'Smoke or CO alarm', icon: 'flame', on: 'Smoke detected', off: 'Clear', tone: 'alarm' },
  leak: { label: 'Water leak sensor', icon: 'droplet', on: 'Leak detected', off: 'Dry', tone: 'alarm' },
  glass: { label: 'Glass break sensor', icon: 'alert', on: 'Glass break', off: 'Clear', tone: 'alarm' },
  other: { label: 'Something else', icon: 'dot' },
};

export const SOURCES = [
  ['mqtt', 'MQTT (Zigbee2MQTT, Tasmota, Shelly, ESPHome)'],
  ['homeassistant', 'Home Assistant'],
  ['webhook', 'Webhook (anything that can open a link)'],
  ['shelly', 'Shelly relay (direct)'],
  ['camera', 'A camera’s siren, light or doorbell'],
  ['http', 'Web links (one for on, one for off)'],
];

export const GENERATIONS = [[1, 'Gen 1'], [2, 'Plus, Pro or Gen 2 and newer']];
export const FEATURES = [['siren', 'Siren'], ['spotlight', 'Spotlight'], ['doorbell', 'Doorbell button']];

const kindOf = (kind) => (Object.hasOwn(KINDS, kind) ? KINDS[kind] : null);
const capital = (s) => s.charAt(0).toUpperCase() + s.slice(1);

// What a card shows: the word, whether the state reads as on (true), off (false) or neither (null),
// the tone ("on", "active", "alarm" or "") and the icon.
export function deviceView(dev) {
  const d = dev || {};
  const raw = String(d.state ?? '');
  const s = raw.toLowerCase();
  const k = kindOf(d.kind);
  const on = ON_WORDS.includes(s) ? true : OFF_WORDS.includes(s) ? false : null;
  let word;
  if (!s || s === 'unknown') word = 'No reading yet';
  else if (k && k.on && on !== null) word = on ? k.on : k.off;
  else word = capital(raw);
  let tone = '';
  if (on === true) tone = (k && k.tone) || 'on';
  const icon = d.kind === 'lock' && on === true ? 'unlock' : (k && k.icon) || 'dot';
  return { word, on, tone, icon };
}

// A battery at or below a fifth (and above nothing, which some devices send for "no battery").
export function lowBattery(dev) {
  const attrs = dev && dev.attributes;
  if (!attrs || typeof attrs !== 'object') return false;
  const b = Number(attrs.battery);
  return Number.isFinite(b) && b > 0 && b <= 20;
}

// How many devices alarm and how many are open or active.
export function countTones(devices) {
  let alarms = 0;
  let active = 0;
  for (const d of devices || []) {
    const { tone } = deviceView(d);
    if (tone === 'alarm') alarms++;
    else if (tone === 'active') active++;
  }
  return { alarms, active };
}

// The devices by room: named rooms in the order of their first device, then the devices without a
// room under "No room". A heading shows for a named room, or for "No room" beside other rooms.
export function roomGroups(devices) {
  const groups = [];
  const byRoom = new Map();
  const loose = [];
  for (const d of devices || []) {
    if (!d) continue;
    const room = String(d.room || '').trim();
    if (!room) { loose.push(d); continue; }
    let g = byRoom.get(room);
    if (!g) { g = { room, devices: [] }; byRoom.set(room, g); groups.push(g); }
    g.devices.push(d);
  }
  if (loose.length) groups.push({ room: '', devices: loose });
  const many = groups.length > 1;
  return groups.map((g) => ({ ...g, name: g.room || 'No room', heading: !!g.room || many }));
}

// The room names already used, once each, for the editor's suggestions.
export const roomNames = (devices) => [...new Set((devices || []).map((d) => String((d && d.room) || '').trim()).filter(Boolean))];

// The switches of a kind: "onoff" (On and Off), "lock" (Lock, and Unlock on a second tap), "garage"
// (Open / Close on a second tap), or none.
export function switchesOf(kind) {
  if (kind === 'light' || kind === 'switch' || kind === 'siren') return 'onoff';
  if (kind === 'lock') return 'lock';
  if (kind === 'garage') return 'garage';
  return '';
}

// A new device in the editor.
export const newDevice = () => ({ name: '', kind: 'contact', source: 'mqtt', mqtt: {}, cameras: [] });

// What the editor shows for a Shelly generation and a camera feature: an absent generation as the newer
// interface, an absent feature as the siren.
export const shownGen = (shelly) => (shelly && typeof shelly.gen === 'number' ? (shelly.gen >= 2 ? 2 : 1) : 2);
export const shownFeature = (camera) => (camera && camera.feature ? camera.feature : 'siren');

// A saved device as the editor starts from it: a Shelly record without a generation and a camera record
// without a feature are filled in with what the server switches them by (the first generation, the
// spotlight), so that the editor shows them and a save, even a rename, keeps them. The choices above
// stay for records the device gets in the editor.
export function asStored(dev) {
  const d = JSON.parse(JSON.stringify(dev || {}));
  if (!d.id) return d;
  if (d.source === 'shelly' || (d.shelly && typeof d.shelly === 'object')) {
    const s = d.shelly && typeof d.shelly === 'object' ? d.shelly : {};
    d.shelly = { ...s, gen: typeof s.gen === 'number' ? s.gen : 1 };
  }
  if (d.source === 'camera' || (d.camera && typeof d.camera === 'object')) {
    const c = d.camera && typeof d.camera === 'object' ? d.camera : {};
    d.camera = { ...c, feature: c.feature || 'spotlight' };
  }
  return d;
}

// The device as it is sent: the name trimmed; the record of its source present; for a Shelly relay the
// generation and for a camera the feature as the editor shows them (the server would read an absent
// generation as the first and an absent feature as the spotlight); a webhook record (empty the first
// time, so that the server makes the token).
export function deviceToSave(draft) {
  const d = JSON.parse(JSON.stringify(draft || {}));
  d.name = String(d.name || '').trim();
  d.room = String(d.room || '').trim();
  if (!d.room) delete d.room;
  if (!d.invert) delete d.invert;
  if (!Array.isArray(d.cameras)) d.cameras = [];
  switch (d.source) {
    case 'mqtt': d.mqtt = { stateTopic: '', ...(d.mqtt || {}) }; break;
    case 'homeassistant': d.ha = { entityId: '', ...(d.ha || {}) }; break;
    case 'webhook': d.webhook = { ...(d.webhook || {}) }; break;
    case 'shelly': {
      const s = d.shelly || {};
      const ch = Math.floor(Number(s.channel));
      d.shelly = { ...s, host: String(s.host || '').trim(), channel: Number.isFinite(ch) && ch > 0 ? ch : 0, gen: shownGen(s) };
      break;
    }
    case 'camera': d.camera = { camera: '', ...(d.camera || {}), feature: shownFeature(d.camera) }; break;
    case 'http': d.http = { onUrl: '', offUrl: '', method: '', ...(d.http || {}) }; break;
    default: break;
  }
  return d;
}

// The Home Assistant entities as choices: sorted by entity id, "Name (id)" or the id alone.
export function entityChoices(rows) {
  return (Array.isArray(rows) ? rows : [])
    .filter((r) => r && typeof r.entityId === 'string' && r.entityId)
    .sort((a, b) => (a.entityId < b.entityId ? -1 : a.entityId > b.entityId ? 1 : 0))
    .map((r) => [r.entityId, r.name && r.name !== r.entityId ? `${r.name} (${r.entityId})` : r.entityId]);
}

// Whether any of the MQTT fields under "More options" is set (the fold then starts open).
export const mqttExtrasSet = (m) => !!m && ['valuePath', 'onValue', 'offValue', 'onCommand', 'offCommand'].some((k) => m[k]);

// A device as the editor compares it, for the question on closing.
export const comparableDevice = (d) => JSON.stringify(deviceToSave(d));

// The full address of a webhook link on the address the page was loaded from.
export const hookURL = (token, origin = typeof location !== 'undefined' ? location.origin : '') => origin + hookPath(token);

// ---------------------------------------------------------------------------
// Pieces lent to the rule builder and the voice card

// Extra choices folded away under one line.
export function More({ children, label = 'More choices', open }) {
  return html`<details class="rule-more" open=${open}><summary>${label}</summary><div class="rule-more-body">${children}</div></details>`;
}

// Copies a text: the clipboard, else the selected text of the field and the browser's copy command.
async function copyText(text, input) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch { /* refused: the older way below */ }
  try {
    if (!input) return false;
    input.focus();
    input.select();
    return !!document.execCommand('copy');
  } catch {
    return false;
  }
}

// A webhook link with its Copy button; before there is a token, the note saying it comes after saving.
export function HookLink({ token, label = 'Link to call', note = 'Save first. The link to call then shows here.', hint }) {
  const input = useRef(null);
  if (!token) return html`<p class="rule-note">${note}</p>`;
  const link = hookURL(token);
  const copy = async () => {
    if (await copyText(link, input.current)) toast('Link copied', 'ok');
    else {
      if (input.current) input.current.select();
      toast('Select the link and copy it', 'error');
    }
  };
  return html`<${Field} label=${label} hint=${hint}>
    <div class="rule-link"><input readonly value=${link} aria-label="Web link" ref=${input} onFocus=${(e) => e.currentTarget.select()} />
      <button type="button" class="btn" onClick=${copy}><${Icon} name="copy" size=${16} />Copy</button></div>
  <//>`;
}

// The close of a form that asks "Discard your changes?" when it has any: `changed` says whether it
// has (a value, or a function asked at the moment of closing), `busy` ignores closing while it
// saves. The close keeps one identity and reads the latest values, so a dialog that keeps the handler
// of its first drawing (Escape) still sees the edits; a second close while the question is open is
// ignored.
export function useGuardedClose({ changed, busy, onClose }) {
  const latest = useRef(null);
  latest.current = { changed, busy, onClose };
  const asking = useRef(false);
  return useCallback(async () => {
    const now = latest.current;
    if (now.busy || asking.current) return;
    const dirty = typeof now.changed === 'function' ? now.changed() : now.changed;
    if (dirty) {
      asking.current = true;
      let sure;
      try {
        sure = await confirm({ title: 'Discard your changes?', yes: 'Discard', no: 'Keep editing', danger: true });
      } finally {
        asking.current = false;
      }
      if (!sure) return;
    }
    latest.current.onClose();
  }, []);
}

// ---------------------------------------------------------------------------
// The cards

// The two-tap buttons hold their first tap here: one armed button on the page at a time, which a
// tap anywhere else lets go of.
function useArmed() {
  const [armed, setArmed] = useState('');
  useEffect(() => {
    if (!armed) return undefined;
    const away = (e) => {
      const btn = e.target && e.target.closest && e.target.closest('[data-arm]');
      if (!btn || btn.dataset.arm !== armed) setArmed('');
    };
    document.addEventListener('pointerdown', away, true);
    return () => document.removeEventListener('pointerdown', away, true);
  }, [armed]);
  return [armed, setArmed];
}

function DeviceSwitches({ dev, view, armed, setArmed }) {
  const [busy, setBusy] = useState(false);
  const mode = switchesOf(dev.kind);
  if (!mode) return null;
  const name = dev.name || dev.id;
  const send = async (command, label) => {
    setArmed('');
    setBusy(true);
    try {
      await commandDevice(dev.id, { command });
      toast(`Sent “${label}” to ${name}`, 'ok');
    } catch (e) {
      toast(e.message, 'error');
    } finally {
      setBusy(false);
    }
  };
  // A button that asks first: its first tap arms it (and shows the question), the second sends.
  const twoTap = (command, label, question, cls = '') => {
    const key = dev.id + ':' + command;
    const on = armed === key;
    return html`<button type="button" class=${'btn device-btn ' + cls + (on ? ' armed' : '')} data-arm=${key} disabled=${busy}
      aria-label=${on ? question : label}
      onClick=${() => (on ? send(command, label) : setArmed(key))}>${on ? question : label}</button>`;
  };
  let buttons;
  if (mode === 'onoff') {
    buttons = [['on', 'On', view.on === true], ['off', 'Off', view.on === false]].map(([cmd, label, pressed]) => html`
      <button type="button" key=${cmd} class=${'btn device-btn' + (pressed ? ' pressed' : '')} aria-pressed=${pressed} disabled=${busy}
        onClick=${() => send(cmd, label)}>${label}</button>`);
  } else if (mode === 'lock') {
    buttons = html`<button type="button" class="btn device-btn" disabled=${busy} onClick=${() => send('lock', 'Lock')}>Lock</button>
      ${twoTap('unlock', 'Unlock', 'Unlock?')}`;
  } else {
    buttons = twoTap('toggle', 'Open / Close', 'Tap again to confirm', 'device-btn-wide');
  }
  return html`<div class=${'device-switches device-switches-' + mode} role="group" aria-label=${'Switch ' + name}>${buttons}</div>`;
}

function DeviceCard({ dev, admin, now, armed, setArmed, onEdit }) {
  const view = deviceView(dev);
  const name = dev.name || dev.id;
  const battery = lowBattery(dev);
  return html`<article class=${'device-card' + (view.tone ? ' tone-' + view.tone : '')} aria-label=${name} data-tone=${view.tone || 'none'}>
    <div class="device-card-top">
      <span class="device-icon" aria-hidden="true"><${Icon} name=${view.icon} size=${22} /></span>
      <div class="device-text">
        <h3 class="device-name">${name}</h3>
        <p class="device-state">${view.word}</p>
        <p class="device-meta">
          ${dev.lastChange > 0 && html`<span class="device-age">${fmtAge(dev.lastChange, now)}</span>`}
          ${battery && html`<span class="device-battery"><${Icon} name="battery" size=${14} />Battery ${Math.round(Number(dev.attributes.battery))}%</span>`}
        </p>
      </div>
      ${admin && html`<button type="button" class="icon-btn device-edit" aria-label=${'Edit ' + name} onClick=${onEdit}>
        <${Icon} name="edit" size=${18} /></button>`}
    </div>
    ${admin && html`<${DeviceSwitches} dev=${dev} view=${view} armed=${armed} setArmed=${setArmed} />`}
  </article>`;
}

function PlaceholderCards() {
  return html`<div class="device-grid" aria-hidden="true">
    ${Array.from({ length: 6 }, (_, i) => html`<div key=${i} class="device-card device-card-placeholder">
      <div class="placeholder-block"></div><div class="placeholder-block short"></div></div>`)}
  </div>`;
}

// ---------------------------------------------------------------------------
// The editor

function Text({ label, value, onInput, placeholder, hint, inputRef, list, needed, error, type = 'text' }) {
  return html`<${Field} label=${label} hint=${hint} needed=${needed} error=${error}>${(id) => html`<input id=${id} type=${type}
    value=${value ?? ''} placeholder=${placeholder} ref=${inputRef} list=${list} onInput=${(e) => onInput(e.currentTarget.value)} />`}<//>`;
}

function Choice({ label, value, options, onChange, hint }) {
  const opts = options.some(([v]) => String(v) === String(value)) ? options : [...options, [value, String(value)]];
  return html`<${Field} label=${label} hint=${hint}>${(id) => html`<select id=${id} value=${String(value)}
    onChange=${(e) => onChange(e.currentTarget.value)}>
    ${opts.map(([v, t]) => html`<option key=${v} value=${String(v)}>${t}</option>`)}
  </select>`}<//>`;
}

function MQTTFields({ rec, set }) {
  const m = rec || {};
  // Open at first when any of its fields is set; afterwards as the user leaves it.
  const [open] = useState(() => mqttExtrasSet(m));
  return html`
    <div class="dev-fields">
      <${Text} label="State topic" value=${m.stateTopic} placeholder="zigbee2mqtt/front_door" onInput=${(v) => set({ stateTopic: v })} />
      <${Text} label="Command topic" value=${m.commandTopic} placeholder="zigbee2mqtt/porch_light/set" onInput=${(v) => set({ commandTopic: v })} />
    </div>
    <${More} label="More options" open=${open}>
      <${Text} label="Value inside the message" value=${m.valuePath} placeholder="contact"
        hint="Empty: the usual keys (state, contact, occupancy, …) are found by themselves." onInput=${(v) => set({ valuePath: v })} />
      <div class="dev-fields">
        <${Text} label="Value that means on or open" value=${m.onValue} placeholder="ON" onInput=${(v) => set({ onValue: v })} />
        <${Text} label="Value that means off or closed" value=${m.offValue} placeholder="OFF" onInput=${(v) => set({ offValue: v })} />
      </div>
      <div class="dev-fields">
        <${Text} label="Message that turns it on" value=${m.onCommand} placeholder="ON" onInput=${(v) => set({ onCommand: v })} />
        <${Text} label="Message that turns it off" value=${m.offCommand} placeholder="OFF" onInput=${(v) => set({ offCommand: v })} />
      </div>
    <//>`;
}

// The entity list is asked for once, when the source first becomes Home Assistant; while it loads, and
// when it is empty or fails, the entity id is typed instead.
function HAFields({ rec, set, entities }) {
  const value = (rec && rec.entityId) || '';
  const choices = entityChoices(entities);
  if (!choices.length) {
    return html`<${Text} label="Home Assistant entity" value=${value} placeholder="binary_sensor.front_door"
      hint=${html`${entities === undefined ? 'Loading the entities… ' : ''}Type the entity id, or connect Home Assistant in
        <a href="#/settings/smarthome">Settings › Smart home</a> first to pick it from a list.`}
      onInput=${(v) => set({ entityId: v.trim() })} />`;
  }
  return html`<${Choice} label="Home Assistant entity" value=${value} options=${[['', 'Choose…'], ...choices]}
    onChange=${(v) => set({ entityId: v })} />`;
}

function WebhookFields({ rec, saved }) {
  const token = saved && rec && rec.token;
  return html`<${HookLink} token=${token} label="Link to call"
    hint=${html`It may carry <code>?state=open</code>, or a JSON body <code>{"state":"open"}</code>; without a state it counts as triggered.`} />`;
}

function ShellyFields({ rec, set }) {
  const s = rec || {};
  return html`<div class="dev-fields dev-fields-3">
    <${Text} label="Shelly address" value=${s.host} placeholder="192.168.1.50" onInput=${(v) => set({ host: v })} />
    <${Field} label="Channel">${(id) => html`<input id=${id} type="number" min="0" step="1" inputmode="numeric"
      value=${s.channel ?? 0} onInput=${(e) => { const n = Math.floor(Number(e.currentTarget.value)); set({ channel: Number.isFinite(n) && n > 0 ? n : 0 }); }} />`}<//>
    <${Choice} label="Generation" value=${shownGen(s)} options=${GENERATIONS} onChange=${(v) => set({ gen: Number(v) })} />
  </div>`;
}

function CameraFields({ rec, set, cameras }) {
  const c = rec || {};
  const opts = cameras.map((x) => [x.id, x.name || x.id]);
  return html`<div class="dev-fields">
    <${Choice} label="Camera" value=${c.camera || ''} options=${[...(c.camera ? [] : [['', 'Choose a camera']]), ...opts]}
      onChange=${(v) => set({ camera: v })} />
    <${Choice} label="Which part" value=${shownFeature(c)} options=${FEATURES} onChange=${(v) => set({ feature: v })} />
  </div>`;
}

function HTTPFields({ rec, set }) {
  const h = rec || {};
  return html`
    <${Text} label="Link that turns it on" value=${h.onUrl} placeholder="http://192.168.1.60/on" onInput=${(v) => set({ onUrl: v })} />
    <${Text} label="Link that turns it off" value=${h.offUrl} placeholder="http://192.168.1.60/off" onInput=${(v) => set({ offUrl: v })} />
    <div class="dev-fields">
      <${Choice} label="Method" value=${h.method || 'GET'} options=${[['GET', 'GET'], ['POST', 'POST'], ['PUT', 'PUT']]}
        onChange=${(v) => set({ method: v })} />
    </div>`;
}

const RECORD = { mqtt: 'mqtt', homeassistant: 'ha', webhook: 'webhook', shelly: 'shelly', camera: 'camera', http: 'http' };

function DeviceEditor({ start, devices, cameras, onClose }) {
  const saved = !!start.id;
  const [draft, setDraft] = useState(() => asStored(start));
  const initial = useRef(comparableDevice(asStored(start)));
  const [nameError, setNameError] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [entities, setEntities] = useState(undefined);
  const asked = useRef(false);
  const nameInput = useRef(null);
  const patch = (p) => setDraft((d) => ({ ...d, ...p }));
  const setRecord = (key) => (p) => setDraft((d) => ({ ...d, [key]: { ...(d[key] || {}), ...p } }));

  useEffect(() => {
    if (draft.source !== 'homeassistant' || asked.current) return;
    asked.current = true;
    listHAEntities().then((rows) => setEntities(Array.isArray(rows) ? rows : []), () => setEntities(null));
  }, [draft.source]);

  const close = useGuardedClose({ changed: () => comparableDevice(draft) !== initial.current, busy, onClose });

  const save = async () => {
    const body = deviceToSave(draft);
    if (!body.name) {
      setNameError('Give it a name');
      if (nameInput.current) nameInput.current.focus();
      return;
    }
    setBusy(true);
    setError('');
    try {
      if (saved) await saveDevice(start.id, body);
      else await addDevice(body);
      toast('Device saved', 'ok');
      await loadState().catch(() => {});
      onClose();
    } catch (e) {
      setError(e.message);
      setBusy(false);
    }
  };
  const remove = async () => {
    const name = (start.name || '').trim() || 'this device';
    if (!(await confirm({ title: `Remove ${name}?`, yes: 'Remove', danger: true,
      text: 'Rules that use it stop working until another device is picked in them.' }))) return;
    setBusy(true);
    setError('');
    try {
      await deleteDevice(start.id);
      toast('Device removed', 'ok');
      await loadState().catch(() => {});
      onClose();
    } catch (e) {
      setError(e.message);
      setBusy(false);
    }
  };

  const rooms = roomNames(devices);
  const kindOpts = Object.entries(KINDS).map(([k, d]) => [k, d.label]);
  const rec = RECORD[draft.source];
  const set = rec ? setRecord(rec) : () => {};
  let fields = null;
  switch (draft.source) {
    case 'mqtt': fields = html`<${MQTTFields} rec=${draft.mqtt} set=${set} />`; break;
    case 'homeassistant': fields = html`<${HAFields} rec=${draft.ha} set=${set} entities=${entities} />`; break;
    case 'webhook': fields = html`<${WebhookFields} rec=${draft.webhook} saved=${saved} />`; break;
    case 'shelly': fields = html`<${ShellyFields} rec=${draft.shelly} set=${set} />`; break;
    case 'camera': fields = html`<${CameraFields} rec=${draft.camera} set=${set} cameras=${cameras} />`; break;
    case 'http': fields = html`<${HTTPFields} rec=${draft.http} set=${set} />`; break;
    default: fields = html`<p class="rule-note">This page doesn’t know this way of connecting; it is kept as it is.</p>`;
  }
  const camOpts = cameras.map((c) => [c.id, c.name || c.id]);
  for (const id of draft.cameras || []) if (!cameras.some((c) => c.id === id)) camOpts.push([id, id]);
  const title = saved ? 'Edit ' + (start.name || start.id) : 'Add a device';

  return html`<${Dialog} title=${title} wide class="device-editor" onClose=${close} initialFocus="input">
    <button type="button" class="icon-btn device-editor-close" aria-label="Close" disabled=${busy} onClick=${close}>
      <${Icon} name="x" size=${20} /></button>
    <div class="dev-fields">
      <${Text} label="Name" needed value=${draft.name} placeholder="Front door" inputRef=${nameInput} error=${nameError}
        onInput=${(v) => { patch({ name: v }); setNameError(''); }} />
      <${Choice} label="What it is" value=${draft.kind || 'other'} options=${kindOpts} onChange=${(v) => patch({ kind: v })} />
    </div>
    <div class="dev-fields">
      <${Text} label="Room or area" value=${draft.room} placeholder="Hallway" list="device-rooms" onInput=${(v) => patch({ room: v })} />
      <${Choice} label="Connects through" value=${draft.source || 'mqtt'} options=${SOURCES} onChange=${(v) => patch({ source: v })} />
    </div>
    <datalist id="device-rooms">${rooms.map((r) => html`<option key=${r} value=${r} />`)}</datalist>
    <section class="device-source" aria-label="Connection">${fields}</section>
    <${Field} label="Linked cameras" hint="When the sensor trips, linked cameras save the footage as an event with a snapshot and an animation.">
      ${camOpts.length ? html`<${Chips} value=${draft.cameras || []} options=${camOpts} onChange=${(v) => patch({ cameras: v })} />`
        : html`<p class="muted device-none">No cameras yet</p>`}
    <//>
    <div class="field">
      <${Switch} checked=${!!draft.invert} label="Reverse the reading" onChange=${(on) => patch({ invert: on })} />
      <div class="field-hint">For sensors that report open when they are closed.</div>
    </div>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    <div class="dialog-actions device-editor-actions">
      ${saved && html`<button type="button" class="btn danger device-remove" disabled=${busy} onClick=${remove}>Remove</button>`}
      <button type="button" class="btn" disabled=${busy} onClick=${close}>Cancel</button>
      <button type="button" class="btn primary" disabled=${busy} onClick=${save}>${busy ? 'Saving…' : 'Save'}</button>
    </div>
  <//>`;
}

// ---------------------------------------------------------------------------
// The page

export function DevicesPage() {
  useStore();
  const admin = !!store.user && store.user.role === 'admin';
  const st = store.state;
  const [armed, setArmed] = useArmed();
  const [editing, setEditing] = useState(null);
  const loading = !st;
  const devices = (st && Array.isArray(st.devices) ? st.devices : []).filter(Boolean);
  const cameras = (st && Array.isArray(st.cameras) ? st.cameras : []).filter(Boolean);
  const { alarms, active } = countTones(devices);
  const now = Date.now();

  let body;
  if (loading) {
    body = html`<${PlaceholderCards} />`;
  } else if (!devices.length) {
    body = html`<${EmptyState} icon="plug" title="No devices yet">
      <p>Connect Zigbee or Z-Wave sensors through MQTT or Home Assistant, Shelly relays directly, or anything that can call a webhook.</p>
      ${admin && html`<button type="button" class="btn primary" onClick=${() => setEditing(newDevice())}>
        <${Icon} name="plus" size=${18} />Add a device</button>`}
    <//>`;
  } else {
    body = html`<div class="device-rooms">${roomGroups(devices).map((g) => html`
      <section key=${g.name} class="device-room" aria-label=${g.name}>
        ${g.heading && html`<h2 class="device-room-name">${g.name} <span class="device-room-count">${g.devices.length}</span></h2>`}
        <div class="device-grid">${g.devices.map((d) => html`<${DeviceCard} key=${d.id} dev=${d} admin=${admin} now=${now}
          armed=${armed} setArmed=${setArmed} onEdit=${() => setEditing(JSON.parse(JSON.stringify(d)))} />`)}</div>
      </section>`)}</div>`;
  }

  return html`<div class="page dr-page devices-page">
    <div class="dr-head">
      <h1 class="page-title">Devices</h1>
      ${alarms > 0 && html`<span class="device-count device-count-alarm">${alarms} ${alarms === 1 ? 'alarm' : 'alarms'}</span>`}
      ${active > 0 && html`<span class="device-count device-count-active">${active} open or active</span>`}
      ${admin && html`<button type="button" class="btn primary devices-add" onClick=${() => setEditing(newDevice())}>
        <${Icon} name="plus" size=${18} />Add device</button>`}
    </div>
    <p class="devices-about muted">Sensors linked to cameras keep the camera footage as an event when they trip, and every device
      can start or be switched by <a href="#/automations">rules</a>.</p>
    ${body}
    ${editing && html`<${DeviceEditor} start=${editing} devices=${devices} cameras=${cameras} onClose=${() => setEditing(null)} />`}
  </div>`;
}
