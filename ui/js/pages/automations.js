// The Rules page: the rules as cards (switch, "Run now", plain-words summary), the AI rule writer, ready
// examples, and the editor that builds a rule block by block: "When" (any trigger starts it), "Only if"
// (every condition must hold) and "Then" (steps, top to bottom). The page only edits the rule JSON; the
// server matches and runs the rules. The blocks of the smart-home and voice side (people seen, sounds,
// Home Assistant, MQTT, the dark condition, speaking, collections) come from smarthome-voice.js.
import { html, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { listRules, saveRule, addRule, removeRule, teachRule, runRule } from '../api/rules.js';
import { withChanges } from '../edits.js';
import { fmtAge } from '../format.js';
import { modeName, modeOptions } from '../mode.js';
import { toast, confirm, Dialog } from '../dialogs.js';
import { Field, Switch, Chips, Segmented, NumberInput, Placeholder, EmptyState } from '../controls.js';
import { Icon } from '../icons.js';
import { EXTRA, voiceExamples, exampleFacts, preloadExamples } from './smarthome-voice.js';
import { More, HookLink, useGuardedClose } from './devices.js';

// ---------------------------------------------------------------------------
// Pure helpers (tests/ui/automations.test.mjs)

export const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
export const isEmpty = (v) => v === undefined || v === null || v === '' || v === 0 || (Array.isArray(v) && !v.length);

export const DAY_CHOICES = [[1, 'Mon'], [2, 'Tue'], [3, 'Wed'], [4, 'Thu'], [5, 'Fri'], [6, 'Sat'], [0, 'Sun']];
const WHAT = [['person', 'Person'], ['vehicle', 'Vehicle'], ['animal', 'Animal'], ['package', 'Package'], ['face', 'Face'],
  ['doorbell', 'Doorbell']];
const EVENT_KINDS = [['object', 'Object'], ['motion', 'Motion'], ['doorbell', 'Doorbell'], ['device', 'Device']];
const DEVICE_STATES = ['on', 'off', 'open', 'closed', 'locked', 'unlocked', 'detected', 'clear', 'pressed', 'home', 'away'];
const COMMANDS = ['on', 'off', 'toggle', 'lock', 'unlock', 'open', 'close'];
const MEDIA = [['gif', 'GIF'], ['snapshot', 'Snapshot'], ['none', 'Nothing']];

// Choices plus any value a rule holds that they lack (written by the AI or an assistant), so it shows.
const withHeld = (options, values) => [...options, ...(values || []).filter((v) => !options.some(([o]) => o === v)).map((v) => [v, v])];

const modeText = (m) => modeName(m) || m;
const dayText = (d) => (DAY_CHOICES.find(([v]) => v === d) || [d, String(d)])[1];

// "a", "a or b", "a, b or c".
export function joinOr(items, word = 'or') {
  const xs = items.filter(Boolean);
  if (xs.length < 2) return xs[0] || '';
  return xs.slice(0, -1).join(', ') + ' ' + word + ' ' + xs[xs.length - 1];
}

// What the summaries call cameras, devices and the rest: names from the shared store.
export function namesOf(state) {
  const st = state || {};
  const cams = st.cameras || [];
  const devs = st.devices || [];
  return {
    cameras: cams,
    devices: devs,
    layouts: st.layouts || [],
    channels: st.channels || [],
    camName: (id) => { const c = cams.find((x) => x.id === id); return (c && c.name) || id; },
    devName: (id) => { const d = devs.find((x) => x.id === id); return (d && d.name) || id; },
    // The ordinary zones of every camera, by name, once each.
    zones: [...new Set(cams.flatMap((c) => (c.zones || []).filter((z) => z && z.kind !== 'mask' && z.kind !== 'privacy')
      .map((z) => z.name).filter(Boolean)))],
  };
}

const camsText = (ids, n, none = 'any camera') => (ids && ids.length ? joinOr(ids.map(n.camName)) : none);

function eventText(t, n) {
  const labels = t.labels || [];
  const kinds = t.kinds || [];
  let what = labels.length ? joinOr(labels.map((l) => l.toLowerCase())) : kinds.length ? joinOr(kinds) + ' event' : 'any motion';
  if (t.match) what += ` recognised as “${t.match}”`;
  let s = what + ' on ' + camsText(t.cameras, n);
  if (t.zones && t.zones.length) s += ' in ' + joinOr(t.zones);
  return t.state === 'end' ? s + ', once it has finished' : s;
}

// The block types the page knows, per list: the name in the pickers, the picker group, the icon, the
// fields of a fresh block, the fields kept when the type changes, the editor and the summary.
export const TRIGGERS = {
  event: { name: 'A camera sees something', group: 'Cameras', icon: 'camera', defaults: { kinds: ['object'], labels: ['person'] },
    keeps: ['cameras'], summary: eventText },
  plate: { name: 'A number plate is read', group: 'Cameras', icon: 'car', keeps: ['cameras'],
    summary: (t, n) => ((t.plates || []).length ? 'plate ' + joinOr(t.plates) : 'any number plate') + ' is read on ' + camsText(t.cameras, n) },
  camera_offline: { name: 'A camera goes offline', group: 'Cameras', icon: 'alert', keeps: ['cameras'],
    summary: (t, n) => camsText(t.cameras, n) + ' goes offline' },
  device: { name: 'A device changes', group: 'Home', icon: 'plug', keeps: ['device'],
    summary: (t, n) => (t.device ? n.devName(t.device) : 'any device') + (t.state ? ' becomes ' + t.state : ' changes') },
  mode: { name: 'The mode changes', group: 'Home', icon: 'shield', defaults: { mode: 'away' },
    summary: (t) => (t.mode ? 'the mode becomes ' + modeText(t.mode) : 'the mode changes') },
  schedule: { name: 'At a time of day', group: 'Time and links', icon: 'clock', defaults: { at: '08:00' },
    summary: (t) => 'it is ' + (t.at || '08:00') + ((t.days || []).length ? ' on ' + joinOr(t.days.map(dayText)) : ' every day') },
  webhook: { name: 'A web link is called', group: 'Time and links', icon: 'link', summary: () => 'its web link is called' },
};

export const CONDITIONS = {
  time: { name: 'Time of day', group: 'Time', defaults: { from: '22:00', to: '06:00' },
    summary: (c) => 'between ' + (c.from || '22:00') + ' and ' + (c.to || '06:00') },
  days: { name: 'Days of the week', group: 'Time', summary: (c) => 'on ' + ((c.days || []).length ? joinOr(c.days.map(dayText)) : 'any day') },
  mode: { name: 'The mode is', group: 'Home', summary: (c) => 'the mode is ' + ((c.modes || []).length ? joinOr(c.modes.map(modeText)) : 'any') },
  device: { name: 'A device is', group: 'Home', keeps: ['device'],
    summary: (c, n) => (c.device ? n.devName(c.device) : 'a device') + ' is ' + (c.state || 'anything') },
};

const secs = (a, d) => (a.seconds || d) + ' s';
export const STEPS = {
  notify: { name: 'Send an alert', group: 'Tell people', defaults: { media: 'gif' }, keeps: ['camera'],
    summary: (a) => (a.priority === 'high' ? 'Urgent alert' : 'Alert') },
  screen: { name: 'Show on screens', group: 'Tell people', defaults: { seconds: 30 }, keeps: ['cameras'],
    summary: (a) => 'Screens ' + secs(a, 30) },
  record: { name: 'Record', group: 'Cameras', defaults: { seconds: 60 }, keeps: ['cameras'], summary: (a) => 'Record ' + secs(a, 60) },
  siren: { name: 'Sound the siren', group: 'Cameras', defaults: { seconds: 10 }, keeps: ['camera'], summary: (a) => 'Siren ' + secs(a, 10) },
  spotlight: { name: 'Turn on the spotlight', group: 'Cameras', defaults: { seconds: 10 }, keeps: ['camera'],
    summary: (a) => 'Spotlight ' + secs(a, 10) },
  ptz: { name: 'Move a camera', group: 'Cameras', keeps: ['camera'], summary: (a) => 'Move to ' + (a.preset || 'a position') },
  ai_check: { name: 'Ask the AI (yes or no)', group: 'Cameras', keeps: ['camera'], summary: () => 'AI check' },
  device: { name: 'Switch a device', group: 'Home', defaults: { command: 'on' }, keeps: ['device'],
    summary: (a, n) => (a.device ? n.devName(a.device) : 'Device') + ' ' + (a.command || 'on') },
  mode: { name: 'Change the mode', group: 'Home', defaults: { mode: 'away' }, summary: (a) => 'Mode ' + modeText(a.mode || 'away') },
  homeassistant: { name: 'Call a Home Assistant service', group: 'Home', summary: (a) => a.service || 'Home Assistant' },
  mqtt: { name: 'Send an MQTT message', group: 'Home', summary: (a) => 'MQTT ' + (a.topic || '') },
  webhook: { name: 'Call a web address', group: 'Home', defaults: { method: 'POST' }, summary: () => 'Web request' },
  delay: { name: 'Wait', group: 'Other', defaults: { seconds: 5 }, summary: (a) => 'Wait ' + secs(a, 5) },
};

// Every type of each list, the extra ones of the smart-home and voice side included, and the order of
// the picker groups.
export const TYPES = {
  triggers: { ...TRIGGERS, ...EXTRA.triggers },
  conditions: { ...CONDITIONS, ...EXTRA.conditions },
  actions: { ...STEPS, ...EXTRA.actions },
};
const GROUPS = {
  triggers: ['Cameras', 'Home', 'Time and links'],
  conditions: ['Time', 'Home'],
  actions: ['Tell people', 'Cameras', 'Speak', 'Home', 'Other'],
};

export const typeDef = (list, type) => (Object.hasOwn(TYPES[list], type) ? TYPES[list][type] : null);

// The types of a list as picker groups: [[group, [[type, name], ...]], ...].
export function pickerGroups(list) {
  const defs = Object.entries(TYPES[list]);
  const order = [...GROUPS[list], ...new Set(defs.map(([, d]) => d.group).filter((g) => !GROUPS[list].includes(g)))];
  return order.map((g) => [g, defs.filter(([, d]) => d.group === g).map(([t, d]) => [t, d.name])]).filter(([, ts]) => ts.length);
}

// A fresh block of a type, with that type's defaults.
export function freshBlock(list, type) {
  const def = typeDef(list, type);
  return { type, ...clone((def && def.defaults) || {}) };
}

// A block changed to another type starts afresh, keeping only the cameras or device already picked
// where the new type uses them too, and always a webhook token (so a link handed out stays valid).
export function changeType(list, old, type) {
  const next = freshBlock(list, type);
  const def = typeDef(list, type);
  for (const k of (def && def.keeps) || []) if (!isEmpty(old[k])) next[k] = clone(old[k]);
  if (list === 'triggers' && old.token) next.token = old.token;
  return next;
}

// A new rule: on, a minute between runs, a person on any camera starts it, and it sends a GIF alert.
export function newRule() {
  return {
    name: '', enabled: true, cooldown: 60,
    triggers: [freshBlock('triggers', 'event')], conditions: [], actions: [freshBlock('actions', 'notify')],
  };
}

// A block with every empty field given its default (kept fields untouched).
function withDefaults(list, b) {
  const def = typeDef(list, b.type);
  const out = { ...b };
  for (const [k, v] of Object.entries((def && def.defaults) || {})) if (isEmpty(out[k])) out[k] = clone(v);
  return out;
}

// What is sent on save: the name trimmed, a schedule without a time at 08:00, empty fields of conditions
// and steps with their defaults, a device condition's state trimmed, JSON typed into a Home Assistant
// step parsed (throws "Not valid JSON"), and nothing the page kept for itself.
export function tidyRule(rule) {
  const r = clone(rule);
  delete r.learn;
  r.name = String(r.name || '').trim();
  const cd = Math.floor(Number(r.cooldown));
  r.cooldown = Number.isFinite(cd) && cd > 0 ? cd : 0;
  const own = (list, b) => { const def = typeDef(list, b.type); return def && def.tidy ? def.tidy(b) : b; };
  r.triggers = (r.triggers || []).map((t) => own('triggers', t.type === 'schedule' && !t.at ? { ...t, at: '08:00' } : t));
  r.conditions = (r.conditions || []).map((c) => {
    const out = withDefaults('conditions', c);
    if (out.type === 'device' && typeof out.state === 'string') out.state = out.state.trim();
    return own('conditions', out);
  });
  r.actions = (r.actions || []).map((a) => {
    const out = withDefaults('actions', a);
    if ('dataText' in out) {
      const text = String(out.dataText).trim();
      delete out.dataText;
      if (text) {
        let data;
        try { data = JSON.parse(text); } catch { data = undefined; }
        if (!data || typeof data !== 'object' || Array.isArray(data)) throw new Error('Not valid JSON');
        out.data = data;
      } else delete out.data;
    }
    return own('actions', out);
  });
  return r;
}

// Whether "Run now" should ask first: steps that sound, switch or talk to someone for real.
const RISKY = new Set(['siren', 'mode', 'device', 'ha_entity', 'ai_talk']);
export const riskyRule = (rule) => (rule.actions || []).some((a) => a && RISKY.has(a.type));

// The footer: "Ran 3 times · last 5m ago", "Last ran 5m ago", "Not run yet".
export function runText(rule, now = Date.now()) {
  const runs = rule.runs || 0;
  const last = rule.lastRun || 0;
  if (runs > 0) return 'Ran ' + runs + (runs === 1 ? ' time' : ' times') + (last ? ' · last ' + fmtAge(last, now) : '');
  if (last) return 'Last ran ' + fmtAge(last, now);
  return 'Not run yet';
}

// The plain-words summary of a rule: [when, onlyIf, then-pills].
export function summaryOf(rule, n) {
  const text = (list, b) => {
    const def = b && typeDef(list, b.type);
    return def && def.summary ? def.summary(b, n) : `“${b && b.type}”`;
  };
  return {
    when: joinOr((rule.triggers || []).map((t) => text('triggers', t))),
    onlyIf: (rule.conditions || []).map((c) => text('conditions', c)).join(', and '),
    then: (rule.actions || []).map((a) => text('actions', a)),
  };
}

// The door camera of the examples: the first whose name or id holds "door", else the first camera.
export function doorCamera(cameras) {
  const cams = cameras || [];
  const door = cams.find((c) => (String(c.name || '') + ' ' + String(c.id || '')).toLowerCase().includes('door'));
  return (door || cams[0] || {}).id || '';
}

// The examples of this page, after the four of the smart-home and voice side.
export function coreExamples({ door, devices }) {
  const rule = (name, cooldown, triggers, conditions, actions) => ({ ...newRule(), name, cooldown, triggers, conditions, actions });
  const onDoor = door ? { cameras: [door] } : {};
  const contact = (devices || []).find((d) => ['contact', 'door', 'gate', 'garage'].includes(String(d.kind || '').toLowerCase()));
  const person = { type: 'event', kinds: ['object'], labels: ['person'] };
  const bell = { type: 'event', ...onDoor, kinds: ['doorbell'], labels: ['doorbell'] };
  return [
    { title: 'Gate or door opens at night', icon: 'door',
      rule: rule('Gate or door opens at night', 60, [{ type: 'device', ...(contact ? { device: contact.id } : {}), state: 'open' }],
        [{ type: 'time', from: '20:00', to: '06:00' }],
        [{ type: 'screen', seconds: 45 }, { type: 'spotlight', seconds: 120 }, { type: 'notify', media: 'gif', priority: 'high' }]) },
    { title: 'Person while you are away', icon: 'person',
      rule: rule('Person while you are away', 120, [person], [{ type: 'mode', modes: ['away'] }],
        [{ type: 'notify', media: 'gif', priority: 'high' }, { type: 'siren', seconds: 10 }]) },
    { title: 'A certain car arrives', icon: 'car',
      rule: rule('A certain car arrives', 600, [{ type: 'plate' }], [], [{ type: 'notify', media: 'snapshot' }]) },
    { title: 'Doorbell on every screen', icon: 'doorbell',
      rule: rule('Doorbell on every screen', 10, [bell], [], [{ type: 'screen', seconds: 60, command: 'audio' }]) },
    { title: 'A camera goes offline', icon: 'alert',
      rule: rule('A camera goes offline', 1800, [{ type: 'camera_offline' }], [], [{ type: 'notify', media: 'none', priority: 'high' }]) },
    { title: 'Away on workday mornings', icon: 'clock',
      rule: rule('Away on workday mornings', 60, [{ type: 'schedule', at: '08:30', days: [1, 2, 3, 4, 5] }], [],
        [{ type: 'mode', mode: 'away' }]) },
  ];
}

// The names an AI-written rule asks to be taught: strings, or objects with a label or name.
export function learnNames(learn) {
  if (!Array.isArray(learn)) return [];
  return learn.map((x) => (typeof x === 'string' ? x : x && (x.label || x.name || x.what)) || '').filter(Boolean);
}

// A rule without what only matters in the browser, for telling whether the editor changed it.
// The rule as the server holds it now; none when it is gone.
async function latestRule(id) {
  const list = await listRules();
  return (Array.isArray(list) && list.find((r) => r && r.id === id)) || null;
}

function comparable(rule) {
  const drop = (b) => Object.fromEntries(Object.entries(b || {}).filter(([, v]) => !isEmpty(v) && v !== false));
  return JSON.stringify({
    name: rule.name || '', enabled: !!rule.enabled, cooldown: Number(rule.cooldown) || 0,
    triggers: (rule.triggers || []).map(drop), conditions: (rule.conditions || []).map(drop), actions: (rule.actions || []).map(drop),
  });
}

// ---------------------------------------------------------------------------
// Controls shared by the blocks (also handed to the smart-home and voice side's editors)

// Cameras to pick; none picked means the rule's own camera or any camera (the hint says which).
function CameraChips({ value, onChange, cameras, label = 'Cameras', hint = 'None picked: any camera' }) {
  const opts = cameras.map((c) => [c.id, c.name || c.id]);
  for (const id of value || []) if (!cameras.some((c) => c.id === id)) opts.push([id, id]);
  return html`<${Field} label=${label} hint=${hint}>
    ${opts.length ? html`<${Chips} value=${value || []} options=${opts} onChange=${onChange} />` : html`<p class="muted">No cameras yet.</p>`}
  <//>`;
}

// One camera, or the camera of whatever started the rule.
function CameraSelect({ value, onChange, cameras, label = 'Camera', none = 'The camera of the event', only, unfit = 'can’t do this' }) {
  const list = only ? cameras.filter(only) : cameras;
  const opts = [['', none], ...list.map((c) => [c.id, c.name || c.id])];
  if (value && !opts.some(([v]) => v === value)) {
    const cam = cameras.find((c) => c.id === value);
    opts.push([value, cam ? (cam.name || cam.id) + (only ? ' (' + unfit + ')' : '') : value]);
  }
  return html`<${Field} label=${label}>${(id) => html`<${Picker} id=${id} value=${value || ''} options=${opts} onChange=${onChange} />`}<//>`;
}

function ZoneChips({ value, onChange, zones }) {
  const opts = [...new Set([...zones, ...(value || [])])].map((z) => [z, z]);
  if (!opts.length) return null;
  return html`<${Field} label="Zones" hint="None picked: anywhere in the picture">
    <${Chips} value=${value || []} options=${opts} onChange=${onChange} />
  <//>`;
}

// A select that keeps a value it has no option for (a rule written elsewhere).
function Picker({ value, options, onChange, id, label }) {
  const opts = options.some(([v]) => v === value) ? options : [...options, [value, value]];
  return html`<select id=${id} aria-label=${label} value=${value} onChange=${(e) => onChange(e.currentTarget.value)}>
    ${opts.map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}
  </select>`;
}

// A list typed with commas; the text stays as typed while the list follows it.
function ListInput({ value, onChange, label, placeholder, hint }) {
  const [text, setText] = useState((value || []).join(', '));
  const mine = useRef(value);
  useEffect(() => {
    if (value !== mine.current) { setText((value || []).join(', ')); mine.current = value; }
  }, [value]);
  const input = (t) => {
    setText(t);
    const list = t.split(',').map((s) => s.trim()).filter(Boolean);
    mine.current = list;
    onChange(list);
  };
  return html`<${Field} label=${label} hint=${hint}>${(id) => html`<input id=${id} value=${text} placeholder=${placeholder}
    onInput=${(e) => input(e.currentTarget.value)} />`}<//>`;
}

function TextInput({ value, onChange, label, placeholder, hint, area }) {
  return html`<${Field} label=${label} hint=${hint}>${(id) => (area
    ? html`<textarea id=${id} rows="3" value=${value || ''} placeholder=${placeholder} onInput=${(e) => onChange(e.currentTarget.value)} />`
    : html`<input id=${id} value=${value || ''} placeholder=${placeholder} onInput=${(e) => onChange(e.currentTarget.value)} />`)}<//>`;
}

function Seconds({ value, onChange, label = 'Seconds', min = 1, max, hint }) {
  return html`<${Field} label=${label} hint=${hint}>${(id) => html`<${NumberInput} id=${id} value=${value || ''} min=${min} max=${max}
    step="1" onChange=${onChange} />`}<//>`;
}

export const kit = { CameraChips, CameraSelect, ZoneChips, Picker, ListInput, TextInput, Seconds, More };

// ---------------------------------------------------------------------------
// The editors of the page's own blocks: ({ block, set, n }) where set(patch) changes the block.

const stateChoices = (anyText) => [['', anyText], ...DEVICE_STATES.map((s) => [s, s.charAt(0).toUpperCase() + s.slice(1)])];
const deviceChoices = (n, anyText) => [['', anyText], ...n.devices.map((d) => [d.id, d.name || d.id])];

function EventTrigger({ block: t, set, n }) {
  const labels = t.labels || [];
  const what = labels.length ? labels : ['*'];
  // Any motion: every kind of event; a doorbell only comes from doorbell events, so a limit on kinds
  // takes it in.
  const pick = (vals) => {
    const added = vals.filter((v) => !what.includes(v));
    if (added.includes('*') || !vals.length) return set({ labels: undefined, kinds: undefined });
    const next = vals.filter((v) => v !== '*');
    const kinds = t.kinds || [];
    set({ labels: next, ...(next.includes('doorbell') && kinds.length && !kinds.includes('doorbell') ? { kinds: [...kinds, 'doorbell'] } : {}) });
  };
  return html`
    <${CameraChips} value=${t.cameras} cameras=${n.cameras} onChange=${(v) => set({ cameras: v })} />
    <${Field} label="What it sees"><${Chips} value=${what} options=${[...withHeld(WHAT, labels), ['*', 'Any motion']]} onChange=${pick} /><//>
    <${More}>
      <${Field} label="Kinds of event" hint="None picked: every kind">
        <${Chips} value=${t.kinds || []} options=${withHeld(EVENT_KINDS, t.kinds)} onChange=${(v) => set({ kinds: v })} /><//>
      <${ZoneChips} value=${t.zones} zones=${n.zones} onChange=${(v) => set({ zones: v })} />
      <${TextInput} label="Only if it is recognised as" value=${t.match} placeholder="a word, like postman"
        onChange=${(v) => set({ match: v })} />
      <${Field} label="Run when"><${Segmented} label="Run when" value=${t.state === 'end' ? 'end' : 'start'}
        options=${[['start', 'It starts'], ['end', 'It has finished']]} onChange=${(v) => set({ state: v === 'end' ? 'end' : undefined })} /><//>
    <//>`;
}

function PlateTrigger({ block: t, set, n }) {
  return html`
    <${CameraChips} value=${t.cameras} cameras=${n.cameras} onChange=${(v) => set({ cameras: v })} />
    <${ListInput} label="Plates" value=${t.plates} placeholder="AB123C, XY99ZZ" onChange=${(v) => set({ plates: v })}
      hint="Separate them with commas; one misread letter still matches. None: any plate." />`;
}

function DeviceTrigger({ block: t, set, n }) {
  return html`
    <${Field} label="Device">${(id) => html`<${Picker} id=${id} value=${t.device || ''} options=${deviceChoices(n, 'Any device')}
      onChange=${(v) => set({ device: v })} />`}<//>
    <${Field} label="Becomes">${(id) => html`<${Picker} id=${id} value=${t.state || ''} options=${stateChoices('Anything')}
      onChange=${(v) => set({ state: v })} />`}<//>`;
}

function ModeTrigger({ block: t, set }) {
  return html`<${Field} label="Mode">${(id) => html`<${Picker} id=${id} value=${t.mode || ''}
    options=${[['', 'Any mode'], ...modeOptions()]} onChange=${(v) => set({ mode: v })} />`}<//>`;
}

function ScheduleTrigger({ block: t, set }) {
  return html`
    <${Field} label="Time">${(id) => html`<input id=${id} type="time" value=${t.at || ''} onInput=${(e) => set({ at: e.currentTarget.value })} />`}<//>
    <${Field} label="Days" hint="None picked: every day"><${Chips} value=${t.days || []} options=${DAY_CHOICES}
      onChange=${(v) => set({ days: v })} /><//>`;
}

function OfflineTrigger({ block: t, set, n }) {
  return html`<${CameraChips} value=${t.cameras} cameras=${n.cameras} onChange=${(v) => set({ cameras: v })} />`;
}

function HookTrigger({ block: t, saved }) {
  return html`<${HookLink} token=${saved ? t.token : ''} label="Call this link (GET or POST) to run the rule"
    note="Save first: the link appears once the rule is saved." />`;
}

function TimeCondition({ block: c, set }) {
  return html`<div class="rule-row">
    <${Field} label="From">${(id) => html`<input id=${id} type="time" value=${c.from || ''} onInput=${(e) => set({ from: e.currentTarget.value })} />`}<//>
    <${Field} label="Until">${(id) => html`<input id=${id} type="time" value=${c.to || ''} onInput=${(e) => set({ to: e.currentTarget.value })} />`}<//>
  </div><p class="field-hint">Past midnight is fine: 22:00 until 06:00 is the night.</p>`;
}

function ModeCondition({ block: c, set }) {
  return html`<${Field} label="Modes" hint="None picked: any mode"><${Chips} value=${c.modes || []} options=${modeOptions()}
    onChange=${(v) => set({ modes: v })} /><//>`;
}

function DaysCondition({ block: c, set }) {
  return html`<${Field} label="Days"><${Chips} value=${c.days || []} options=${DAY_CHOICES} onChange=${(v) => set({ days: v })} /><//>`;
}

function DeviceCondition({ block: c, set, n }) {
  return html`<div class="rule-row">
    <${Field} label="Device">${(id) => html`<${Picker} id=${id} value=${c.device || ''} options=${deviceChoices(n, 'Pick a device')}
      onChange=${(v) => set({ device: v })} />`}<//>
    <${TextInput} label="Is" value=${c.state} placeholder="on" onChange=${(v) => set({ state: v })} />
  </div>`;
}

const FILL_HINT = 'You can use {camera} {label} {zone} {plate} {device} {state} {time}';

function NotifyStep({ block: a, set, n }) {
  return html`
    <${Field} label="Attach"><${Segmented} label="Attach" value=${a.media || 'gif'} options=${MEDIA} onChange=${(v) => set({ media: v })} /><//>
    <${Field} label="Importance"><${Segmented} label="Importance" value=${a.priority === 'high' ? 'high' : 'normal'}
      options=${[['normal', 'Normal'], ['high', 'Urgent']]} onChange=${(v) => set({ priority: v === 'high' ? 'high' : undefined })} /><//>
    ${n.channels.length > 0 && html`<${Field} label="Channels" hint="None picked: every channel that is on">
      <${Chips} value=${a.channels || []} options=${n.channels.map((c) => [c.id, c.name || c.kind])} onChange=${(v) => set({ channels: v })} /><//>`}
    <${More}>
      <${TextInput} label="Title" value=${a.title} placeholder="The rule's name" onChange=${(v) => set({ title: v })} />
      <${TextInput} label="Message" value=${a.message} area placeholder="What the camera saw" hint=${FILL_HINT}
        onChange=${(v) => set({ message: v })} />
      <${CameraSelect} label="Take the picture from" value=${a.camera} cameras=${n.cameras} onChange=${(v) => set({ camera: v })} />
    <//>`;
}

function ScreenStep({ block: a, set, n }) {
  const layouts = [['', 'Every screen'], ...n.layouts.map((l) => [l.id, l.name || l.id])];
  return html`
    <${CameraChips} value=${a.cameras} cameras=${n.cameras} hint="None picked: the camera of the event" onChange=${(v) => set({ cameras: v })} />
    <div class="rule-row">
      <${Field} label="Which screen">${(id) => html`<${Picker} id=${id} value=${a.layout || ''} options=${layouts}
        onChange=${(v) => set({ layout: v })} />`}<//>
      <${Seconds} value=${a.seconds} min=${5} onChange=${(v) => set({ seconds: v })} />
    </div>
    <${Switch} checked=${a.command === 'audio'} label="With sound" onChange=${(on) => set({ command: on ? 'audio' : undefined })} />`;
}

function RecordStep({ block: a, set, n }) {
  return html`
    <${CameraChips} value=${a.cameras} cameras=${n.cameras} hint="None picked: the camera of the event" onChange=${(v) => set({ cameras: v })} />
    <${Seconds} value=${a.seconds} min=${5} onChange=${(v) => set({ seconds: v })} />`;
}

function FeatureStep({ block: a, set, n }) {
  return html`<div class="rule-row">
    <${CameraSelect} value=${a.camera} cameras=${n.cameras} onChange=${(v) => set({ camera: v })} />
    <${Seconds} value=${a.seconds} min=${1} onChange=${(v) => set({ seconds: v })} />
  </div>`;
}

function PTZStep({ block: a, set, n }) {
  return html`<div class="rule-row">
    <${CameraSelect} value=${a.camera} cameras=${n.cameras} onChange=${(v) => set({ camera: v })} />
    <${TextInput} label="Position" value=${a.preset} placeholder="1" onChange=${(v) => set({ preset: v })} />
  </div>`;
}

function DeviceStep({ block: a, set, n }) {
  return html`<div class="rule-row">
    <${Field} label="Device">${(id) => html`<${Picker} id=${id} value=${a.device || ''} options=${deviceChoices(n, 'Pick a device')}
      onChange=${(v) => set({ device: v })} />`}<//>
    <${Field} label="Command">${(id) => html`<${Picker} id=${id} value=${a.command || 'on'}
      options=${COMMANDS.map((c) => [c, c.charAt(0).toUpperCase() + c.slice(1)])} onChange=${(v) => set({ command: v })} />`}<//>
  </div>`;
}

function ModeStep({ block: a, set }) {
  return html`<${Field} label="Mode">${(id) => html`<${Picker} id=${id} value=${a.mode || 'away'} options=${modeOptions()}
    onChange=${(v) => set({ mode: v })} />`}<//>`;
}

function DelayStep({ block: a, set }) {
  return html`<${Seconds} value=${a.seconds} min=${1} onChange=${(v) => set({ seconds: v })} />`;
}

function AICheckStep({ block: a, set, n }) {
  return html`
    <${CameraSelect} value=${a.camera} cameras=${n.cameras} onChange=${(v) => set({ camera: v })} />
    <${TextInput} label="Yes-or-no question" value=${a.prompt} placeholder="Is the garage door open?" onChange=${(v) => set({ prompt: v })}
      hint="A no stops the steps below." />`;
}

function WebhookStep({ block: a, set }) {
  return html`<div class="rule-row rule-row-wide">
    <${TextInput} label="Link" value=${a.url} placeholder="https://example.com/hook" onChange=${(v) => set({ url: v })} />
    <${Field} label="Method">${(id) => html`<${Picker} id=${id} value=${a.method || 'POST'} options=${[['POST', 'POST'], ['GET', 'GET'], ['PUT', 'PUT']]}
      onChange=${(v) => set({ method: v })} />`}<//>
  </div>`;
}

function MQTTStep({ block: a, set }) {
  return html`
    <${TextInput} label="Topic" value=${a.topic} placeholder="home/porch/light" onChange=${(v) => set({ topic: v })} />
    <${TextInput} label="Message" value=${a.payload} placeholder="ON" hint=${FILL_HINT} onChange=${(v) => set({ payload: v })} />`;
}

function HAServiceStep({ block: a, set }) {
  const text = 'dataText' in a ? a.dataText : a.data && Object.keys(a.data).length ? JSON.stringify(a.data, null, 1) : '';
  let bad = false;
  if (String(text).trim()) {
    try { const d = JSON.parse(text); bad = !d || typeof d !== 'object' || Array.isArray(d); } catch { bad = true; }
  }
  return html`
    <${TextInput} label="Service" value=${a.service} placeholder="light.turn_on" onChange=${(v) => set({ service: v })} />
    <${Field} label="Data (JSON)" error=${bad && 'Not valid JSON'}>${(id) => html`<textarea id=${id} rows="3" class="mono" value=${text}
      placeholder='{"entity_id": "light.porch"}' onInput=${(e) => set({ dataText: e.currentTarget.value })} />`}<//>`;
}

const EDITORS = {
  triggers: { event: EventTrigger, plate: PlateTrigger, device: DeviceTrigger, mode: ModeTrigger, schedule: ScheduleTrigger,
    camera_offline: OfflineTrigger, webhook: HookTrigger },
  conditions: { time: TimeCondition, mode: ModeCondition, days: DaysCondition, device: DeviceCondition },
  actions: { notify: NotifyStep, screen: ScreenStep, record: RecordStep, siren: FeatureStep, spotlight: FeatureStep, ptz: PTZStep,
    device: DeviceStep, mode: ModeStep, delay: DelayStep, ai_check: AICheckStep, webhook: WebhookStep, mqtt: MQTTStep,
    homeassistant: HAServiceStep },
};

function editorOf(list, type) {
  if (Object.hasOwn(EDITORS[list], type)) return EDITORS[list][type];
  const def = typeDef(list, type);
  return (def && def.Editor) || null;
}

// ---------------------------------------------------------------------------
// The editor

const LISTS = {
  triggers: { title: 'When', about: 'Any one of these starts the rule.', one: 'Trigger', typeLabel: 'Trigger type',
    add: (n) => (n ? 'Add another trigger' : 'Add a trigger'), what: 'trigger' },
  conditions: { title: 'Only if', about: 'Every one of these must hold. None: always.', one: 'Condition', typeLabel: 'Condition type',
    add: () => 'Add a condition', what: 'condition' },
  actions: { title: 'Then', about: 'These steps run from top to bottom.', one: 'Step', typeLabel: 'Step type',
    add: () => 'Add a step', what: 'step' },
};

function TypeOptions({ list, current }) {
  const groups = pickerGroups(list);
  const known = current === '' || !!typeDef(list, current);
  return html`${!known && html`<option value=${current}>Unknown: ${current} (kept as it is)</option>`}
    ${groups.map(([g, ts]) => html`<optgroup key=${g} label=${g}>${ts.map(([t, name]) => html`<option key=${t} value=${t}>${name}</option>`)}</optgroup>`)}`;
}

function Block({ list, block, index, count, set, replace, remove, move, n, saved }) {
  const L = LISTS[list];
  const Ed = editorOf(list, block.type);
  const def = typeDef(list, block.type);
  return html`<section class="rule-block" aria-label=${L.one + ' ' + (index + 1)}>
    <div class="rule-block-head">
      ${def && def.icon && html`<${Icon} name=${def.icon} size=${18} />`}
      <select class="rule-type" aria-label=${L.typeLabel} value=${block.type}
        onChange=${(e) => replace(changeType(list, block, e.currentTarget.value))}>
        <${TypeOptions} list=${list} current=${block.type} />
      </select>
      ${list === 'actions' && html`
        <button type="button" class="icon-btn" aria-label="Move up" disabled=${index === 0} onClick=${() => move(-1)}><${Icon} name="back" class="turn-up" size=${18} /></button>
        <button type="button" class="icon-btn" aria-label="Move down" disabled=${index === count - 1} onClick=${() => move(1)}><${Icon} name="back" class="turn-down" size=${18} /></button>`}
      <button type="button" class="icon-btn" aria-label=${'Remove ' + L.what} onClick=${remove}><${Icon} name="x" size=${18} /></button>
    </div>
    <div class="rule-block-body">
      ${Ed ? html`<${Ed} block=${block} set=${set} n=${n} saved=${saved} kit=${kit} />`
        : html`<p class="rule-note">This page doesn’t know this kind of ${L.what}; it is kept as it is.</p>`}
    </div>
  </section>`;
}

function BlockList({ list, items, onChange, n, saved }) {
  const L = LISTS[list];
  // Keys that follow the blocks through adds, removals and moves, so each editor keeps its own state.
  const keys = useRef(null);
  const seq = useRef(0);
  if (!keys.current || keys.current.length !== items.length) keys.current = items.map(() => ++seq.current);
  const change = (next, nextKeys) => { keys.current = nextKeys; onChange(next); };
  const at = (i) => ({
    set: (patch) => {
      const b = { ...items[i], ...patch };
      for (const k of Object.keys(patch)) if (patch[k] === undefined) delete b[k];
      change(items.map((x, j) => (j === i ? b : x)), keys.current);
    },
    replace: (b) => change(items.map((x, j) => (j === i ? b : x)), keys.current),
    remove: () => change(items.filter((_, j) => j !== i), keys.current.filter((_, j) => j !== i)),
    move: (d) => {
      const j = i + d;
      if (j < 0 || j >= items.length) return;
      const next = [...items];
      const ks = [...keys.current];
      [next[i], next[j]] = [next[j], next[i]];
      [ks[i], ks[j]] = [ks[j], ks[i]];
      change(next, ks);
    },
  });
  const add = (type) => { if (type) change([...items, freshBlock(list, type)], [...keys.current, ++seq.current]); };
  return html`<fieldset class="rule-list">
    <legend><span class="rule-list-title">${L.title}</span> <span class="muted">${L.about}</span></legend>
    ${items.map((b, i) => html`<${Block} key=${keys.current[i]} list=${list} block=${b} index=${i} count=${items.length}
      n=${n} saved=${saved} ...${at(i)} />`)}
    <select class="rule-add" aria-label=${L.add(items.length)} value="" onChange=${(e) => { const t = e.currentTarget.value; e.currentTarget.value = ''; add(t); }}>
      <option value="">${L.add(items.length)}…</option>
      <${TypeOptions} list=${list} current="" />
    </select>
  </fieldset>`;
}

function RuleEditor({ start, onClose, onSaved, n }) {
  const [draft, setDraft] = useState(() => clone(start));
  const initial = useRef(comparable(start));
  const [nameError, setNameError] = useState('');
  const [busy, setBusy] = useState(false);
  const saved = !!start.id;
  const learn = learnNames(draft.learn);
  const patch = (p) => setDraft((d) => ({ ...d, ...p }));
  const close = useGuardedClose({
    changed: () => comparable(draft) !== initial.current || (!saved && start.createdBy === 'ai'),
    busy,
    onClose,
  });
  const save = async () => {
    let rule;
    try {
      rule = tidyRule(draft);
    } catch (e) {
      toast(e.message, 'error');
      return;
    }
    if (!rule.name) { setNameError('Give the rule a name'); return; }
    setBusy(true);
    try {
      let out;
      if (saved) {
        // Only this editor's changes go onto the rule as it is now, so an edit or a switch made
        // elsewhere since the editor opened stays.
        const latest = await latestRule(start.id);
        let from = start;
        try { from = tidyRule(start); } catch { /* sent as it was: its edits are compared as they are */ }
        out = await saveRule(start.id, latest ? withChanges(latest, from, rule) : rule);
      } else {
        out = await addRule(rule);
      }
      toast(saved ? 'Rule saved' : 'Rule added', 'ok');
      onSaved(out);
    } catch (e) {
      toast(e.message, 'error');
      setBusy(false);
    }
  };
  const remove = async () => {
    if (!(await confirm({ title: 'Delete this rule?', text: draft.name || undefined, yes: 'Delete', danger: true }))) return;
    setBusy(true);
    try {
      await removeRule(start.id);
      toast('Rule deleted', 'ok');
      onSaved(null);
    } catch (e) {
      toast(e.message, 'error');
      setBusy(false);
    }
  };

  return html`<${Dialog} title=${saved ? 'Edit rule' : 'New rule'} wide class="rule-editor" onClose=${close} initialFocus="input">
    ${draft.description && html`<p class="rule-about">${draft.description}</p>`}
    ${learn.length > 0 && html`<p class="rule-notice" role="note"><${Icon} name="sparkles" size=${16} />
      <span>This rule looks for ${joinOr(learn, 'and')}. Teach Wardvale what ${learn.length === 1 ? 'it looks' : 'they look'} like first:
      mark a few events with ${learn.length === 1 ? 'it' : 'them'} on the <a href="#/events">Events</a> page.</span></p>`}
    <div class="rule-row rule-row-name">
      <${Field} label="Name" needed error=${nameError}>${(id) => html`<input id=${id} value=${draft.name || ''}
        placeholder="Porch light after dark" onInput=${(e) => { patch({ name: e.currentTarget.value }); setNameError(''); }} />`}<//>
      <${Field} label="Wait before it can run again" hint="Seconds; 0 lets it run every time.">${(id) => html`<${NumberInput}
        id=${id} value=${draft.cooldown ?? 0} min="0" step="1" onChange=${(v) => patch({ cooldown: v })} />`}<//>
    </div>
    ${['triggers', 'conditions', 'actions'].map((list) => html`<${BlockList} key=${list} list=${list} items=${draft[list] || []}
      n=${n} saved=${saved} onChange=${(items) => patch({ [list]: items })} />`)}
    <div class="dialog-actions rule-editor-actions">
      ${saved && html`<button type="button" class="btn danger rule-delete" disabled=${busy} onClick=${remove}>Delete</button>`}
      <button type="button" class="btn" disabled=${busy} onClick=${close}>Cancel</button>
      <button type="button" class="btn primary" disabled=${busy} onClick=${save}>${busy ? 'Saving…' : 'Save'}</button>
    </div>
  <//>`;
}

// ---------------------------------------------------------------------------
// The list

function RuleCard({ rule, admin, n, onToggle, onRun, onEdit }) {
  const first = (rule.triggers || [])[0];
  const def = first && typeDef('triggers', first.type);
  const byAI = rule.createdBy === 'ai' || rule.createdBy === 'assistant';
  const s = summaryOf(rule, n);
  const name = rule.name || 'Rule with no name';
  return html`<article class=${'card rule-card' + (rule.enabled ? '' : ' is-off')} aria-label=${name}>
    <div class="rule-top">
      <span class="rule-icon" aria-hidden="true"><${Icon} name=${(def && def.icon) || 'zap'} size=${20} /></span>
      <h3 class="rule-name">${name}</h3>
      ${admin && html`<${Switch} checked=${!!rule.enabled} onChange=${onToggle}
        label=${html`<span class="visually-hidden">${name} is on</span>`} />`}
    </div>
    ${(!rule.enabled || byAI) && html`<div class="rule-tags">
      ${!rule.enabled && html`<span class="rule-tag">Off</span>`}
      ${byAI && html`<span class="rule-tag rule-tag-ai"><${Icon} name="sparkles" size=${12} />Written by AI</span>`}
    </div>`}
    <dl class="rule-summary">
      <dt>When</dt><dd>${s.when || '—'}</dd>
      ${s.onlyIf && html`<dt>Only if</dt><dd>${s.onlyIf}</dd>`}
      <dt>Then</dt><dd class="rule-steps">${s.then.map((t, i) => html`<span key=${i} class="rule-step">${t}</span>`)}</dd>
    </dl>
    <footer class="rule-foot">
      <span class="rule-runs">${runText(rule)}</span>
      ${admin && html`<span class="rule-actions">
        <button type="button" class="btn" onClick=${onRun}><${Icon} name="play" size=${16} />Run now</button>
        <button type="button" class="btn" onClick=${onEdit}><${Icon} name="edit" size=${16} />Edit</button>
      </span>`}
    </footer>
  </article>`;
}

// The AI's draft as the editor opens it: switched on, marked as the AI's, and a list for each of
// triggers, conditions and actions, empty where the AI gave none (the owner adds them).
export function aiDraft(rule) {
  const list = (v) => (Array.isArray(v) ? v : []);
  return { name: '', cooldown: 60, ...rule, id: undefined, enabled: true, createdBy: 'ai',
    triggers: list(rule.triggers), conditions: list(rule.conditions), actions: list(rule.actions) };
}

function AICard({ aiReady, onDraft }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const write = async (e) => {
    e.preventDefault();
    if (!text.trim() || busy) return;
    setBusy(true);
    setError('');
    try {
      const rule = await teachRule({ instruction: text.trim() });
      if (!rule || typeof rule !== 'object' || Array.isArray(rule)) throw new Error('The AI did not write a rule. Try other words.');
      onDraft(aiDraft(rule));
    } catch (err) {
      setError(err.message || String(err));
    } finally {
      setBusy(false);
    }
  };
  return html`<section class="card rules-ai" aria-labelledby="rules-ai-title">
    <h2 id="rules-ai-title"><${Icon} name="sparkles" size=${20} />Say what you want</h2>
    ${aiReady ? html`<form class="rules-ai-form" onSubmit=${write}>
        <textarea rows="2" aria-label="What should happen" value=${text} disabled=${busy}
          placeholder="When someone rings the doorbell at night, turn on the porch light and show the door on every screen"
          onInput=${(e) => setText(e.currentTarget.value)} />
        <button type="submit" class="btn primary" disabled=${busy || !text.trim()}>${busy ? 'Writing…' : 'Write the rule'}</button>
      </form>
      ${error && html`<p class="form-error" role="alert">${error}</p>`}`
      : html`<p class="muted">With an AI connected, you can write a rule in your own words.${' '}
        <a href="#/settings/ai">Connect one in Settings › AI</a>.</p>`}
  </section>`;
}

function Examples({ n, onPick }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const toggle = () => {
    if (!open) preloadExamples();
    setOpen(!open);
  };
  const list = () => {
    const door = doorCamera(n.cameras);
    return [...voiceExamples({ door }), ...coreExamples({ door, devices: n.devices })];
  };
  const pick = async (i) => {
    setBusy(true);
    try {
      const facts = await exampleFacts();
      const door = doorCamera(n.cameras);
      const all = [...voiceExamples({ door, ...facts }), ...coreExamples({ door, devices: n.devices })];
      setOpen(false);
      onPick(clone(all[i].rule));
    } finally {
      setBusy(false);
    }
  };
  return html`<section class="rules-examples">
    <button type="button" class="btn" aria-expanded=${open} onClick=${toggle}>
      <${Icon} name="layers" size=${16} />Start from an example</button>
    ${open && html`<ul class="rules-example-list">
      ${list().map((ex, i) => html`<li key=${i}><button type="button" class="rules-example" disabled=${busy} onClick=${() => pick(i)}>
        <${Icon} name=${ex.icon || 'zap'} size=${18} /><span>${ex.title}</span></button></li>`)}
    </ul>`}
  </section>`;
}

export function AutomationsPage() {
  useStore();
  const admin = !!store.user && store.user.role === 'admin';
  const st = store.state || {};
  const n = namesOf(st);
  const [rules, setRules] = useState(undefined);
  const [error, setError] = useState(null);
  const [editing, setEditing] = useState(null);
  const seq = useRef(0);

  const load = async () => {
    const my = ++seq.current;
    setError(null);
    try {
      const list = await listRules();
      if (my === seq.current) setRules(Array.isArray(list) ? list : []);
    } catch (e) {
      if (my === seq.current) setError(e);
    }
  };
  useEffect(() => { load(); return () => { seq.current++; }; }, []);

  // The card changes at once; only a failed save brings the server's list back. The switch is laid over
  // the rule as it is now, not over the copy this list holds.
  const toggle = async (rule, on) => {
    setRules((rs) => rs.map((r) => (r.id === rule.id ? { ...r, enabled: on } : r)));
    try {
      const latest = (await latestRule(rule.id)) || rule;
      await saveRule(rule.id, { ...latest, enabled: on });
    } catch (e) {
      toast(e.message, 'error');
      load();
    }
  };
  const run = async (rule) => {
    if (riskyRule(rule) && !(await confirm({ title: 'Run for real?',
      text: 'This rule switches, sounds or speaks for real: “' + (rule.name || 'Rule with no name') + '”.', yes: 'Run it', danger: true }))) return;
    try {
      await runRule(rule.id, {});
      toast('Running “' + (rule.name || 'Rule with no name') + '”', 'ok');
    } catch (e) {
      toast(e.message, 'error');
    }
  };
  const saved = () => { setEditing(null); load(); };

  const on = (rules || []).filter((r) => r.enabled).length;
  let body;
  if (rules === undefined && error) {
    body = html`<div class="state-error" role="alert"><p>Your rules did not load</p>
      <p class="muted">${error.message}</p><button type="button" class="btn" onClick=${load}>Try again</button></div>`;
  } else if (rules === undefined) {
    body = html`<${Placeholder} lines=${4} height="7rem" />`;
  } else if (!rules.length) {
    body = html`<${EmptyState} icon="zap" title="No rules yet">
      <p>${admin ? 'Start from an example, or make a new rule block by block.' : 'An administrator can add rules here.'}</p><//>`;
  } else {
    body = html`<div class="rules-grid">${rules.map((r) => html`<${RuleCard} key=${r.id} rule=${r} admin=${admin} n=${n}
      onToggle=${(v) => toggle(r, v)} onRun=${() => run(r)} onEdit=${() => setEditing(clone(r))} />`)}</div>`;
  }

  return html`<div class="page dr-page rules-page">
    <div class="dr-head">
      <h1 class="page-title">Rules</h1>
      ${rules && rules.length > 0 && html`<span class="rules-pill">${on} of ${rules.length} on</span>`}
      ${admin && html`<button type="button" class="btn primary rules-new" onClick=${() => setEditing(newRule())}>
        <${Icon} name="plus" size=${18} />New rule</button>`}
    </div>
    ${admin && html`<div class="rules-start">
      <${AICard} aiReady=${!!st.aiReady} onDraft=${setEditing} />
      <${Examples} n=${n} onPick=${setEditing} />
    </div>`}
    ${body}
    ${editing && html`<${RuleEditor} start=${editing} n=${n} onClose=${() => setEditing(null)} onSaved=${saved} />`}
  </div>`;
}
