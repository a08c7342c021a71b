// The smart-home and voice side of the browser application: the player that lets every open page say
// what a rule speaks on "the apps", and the rule editor's pieces for it: the triggers "seen", "ha",
// "mqtt" and "sound", the "dark" condition, the steps "say", "ai_say", "ai_talk", "ha_entity" and
// "collection", and four ready examples. Loaded with the application for the player; the Rules page
// shows the pieces in its editor and hands them its shared controls as `kit`.
import { html, useState, useEffect } from '/vendor/preact-htm.js';
import { store } from '../store.js';
import { getWho, getSmarthome, getVoice, testVoice, listCollections } from '../api/rules.js';
import { onLive } from '../messages.js';
import { toast } from '../dialogs.js';
import { Field, Chips, Segmented } from '../controls.js';
import { Icon } from '../icons.js';

// ---------------------------------------------------------------------------
// The player: an "automation" message with a spoken clip plays here; when the browser blocks sound
// without a tap, the words are shown instead.

let lastClip = '';

export function playSpoken(data, makeAudio = (url) => new Audio(url)) {
  const say = data && data.say;
  if (!say || typeof say.url !== 'string' || !say.url || say.url === lastClip) return false;
  lastClip = say.url;
  const words = typeof say.text === 'string' ? say.text : '';
  let audio;
  try {
    audio = makeAudio(say.url);
  } catch {
    if (words) toast(words, 'info');
    return true;
  }
  Promise.resolve(audio.play()).catch((e) => {
    if (!words) return;
    toast(e && e.name === 'NotAllowedError' ? '🔊 ' + words : words, 'info');
  });
  return true;
}

if (typeof window !== 'undefined') onLive((type, data) => { if (type === 'automation') playSpoken(data); });

// ---------------------------------------------------------------------------
// Shared loading: kept for reuse and asked again when older than 20 seconds. Administrators only.

const KEEP_MS = 20000;
const kept = new Map();

// call: a call of the API without parameters, which is also the key its answer is kept under.
export function loadKept(call) {
  const k = kept.get(call);
  if (k && Date.now() - k.at < KEEP_MS) return k.promise;
  const promise = call();
  kept.set(call, { at: Date.now(), promise });
  promise.catch(() => { if (kept.get(call) && kept.get(call).promise === promise) kept.delete(call); });
  return promise;
}

const isAdmin = () => !!store.user && store.user.role === 'admin';

// { data, error } of a kept answer; nothing is asked for someone who is not an administrator.
function useKept(call) {
  const [st, setSt] = useState(() => ({ data: undefined, error: null }));
  useEffect(() => {
    if (!isAdmin()) return undefined;
    let live = true;
    loadKept(call).then((data) => live && setSt({ data, error: null }), (error) => live && setSt({ data: undefined, error }));
    return () => { live = false; };
  }, [call]);
  return st;
}

// What the examples need ahead: the named people and the Home Assistant entities.
export function preloadExamples() {
  if (!isAdmin()) return;
  loadKept(getWho).catch(() => {});
  loadKept(getSmarthome).catch(() => {});
}

// The first named person, and the porch light: the first Home Assistant light whose name mentions
// porch, front or outside, else the first light. Either may be missing.
export function pickFacts(who, smarthome) {
  const people = (who && Array.isArray(who.who) ? who.who : []).filter((p) => p && p.kind === 'person' && p.name);
  const lights = (smarthome && Array.isArray(smarthome.entities) ? smarthome.entities : []).filter((e) => e && e.domain === 'light');
  const porch = lights.find((e) => /porch|front|outside/i.test(String(e.name || '') + ' ' + String(e.id || '')));
  return { person: people[0] ? people[0].id : 0, light: (porch || lights[0] || {}).id || '' };
}

export async function exampleFacts() {
  if (!isAdmin()) return { person: 0, light: '' };
  const [who, sh] = await Promise.all([loadKept(getWho).catch(() => null), loadKept(getSmarthome).catch(() => null)]);
  return pickFacts(who, sh);
}

// ---------------------------------------------------------------------------
// The four examples of this side.

export function voiceExamples({ door = '', person = 0, light = '' }) {
  const base = (name, cooldown, triggers, conditions, actions) => ({ name, enabled: true, cooldown, triggers, conditions, actions });
  const onDoor = door ? { cameras: [door] } : {};
  const bell = { type: 'event', ...onDoor, kinds: ['doorbell'], labels: ['doorbell'] };
  return [
    { title: 'Say HELLO {name} when a person arrives at the front door', icon: 'volume',
      rule: base('Say hello at the front door', 0,
        [{ type: 'seen', ...(person ? { people: [person] } : {}), ...onDoor, once: 'day' }], [],
        [{ type: 'say', message: 'HELLO {name}' }]) },
    { title: 'AI greets visitors at the doorbell', icon: 'sparkles',
      rule: base('AI greets visitors at the doorbell', 30, [bell], [], [{ ...STEP_DEFAULTS.ai_say, type: 'ai_say' }]) },
    { title: 'AI answers the door and takes a message', icon: 'message',
      rule: base('AI answers the door and takes a message', 60, [bell], [],
        [{ ...STEP_DEFAULTS.ai_talk, type: 'ai_talk', ...(door ? { camera: door } : {}) }]) },
    { title: 'Turn on the porch light when a person is seen after dark', icon: 'bulb',
      rule: base('Porch light when a person is seen after dark', 120, [{ type: 'event', kinds: ['object'], labels: ['person'] }],
        [{ type: 'dark', state: 'dark' }], [{ type: 'ha_entity', ...(light ? { entity: light } : {}), command: 'on' }]) },
  ];
}

// ---------------------------------------------------------------------------
// Summaries and small pieces

const STEP_DEFAULTS = {
  say: { message: 'Hello {name}' },
  ai_say: { prompt: 'Greet them warmly and mention the time of day.', message: '{greeting} {name}, welcome.', words: 25 },
  ai_talk: { prompt: '', message: '{greeting}, how can I help you?', seconds: 12, turns: 3 },
  ha_entity: { command: 'on' },
};

const PLACEHOLDERS = ['{name}', '{greeting}', '{camera}', '{time}', '{day}', '{weather}'];
const KINDS = [['person', 'Person'], ['vehicle', 'Vehicle'], ['animal', 'Animal']];
export const SAMPLE_NAME = 'Sam';

const quote = (s) => '“' + s + '”';
const short = (s, n = 40) => (s.length > n ? s.slice(0, n - 1) + '…' : s);

// A text box for words to say, with buttons that put a placeholder at the cursor.
function SpokenText({ label, value, onChange, placeholder, hint }) {
  const [id] = useState(() => 'sv' + Math.random().toString(36).slice(2, 9));
  const insert = (p) => {
    const el = document.getElementById(id);
    const v = value || '';
    const at = el && typeof el.selectionStart === 'number' ? el.selectionStart : v.length;
    const end = el && typeof el.selectionEnd === 'number' ? el.selectionEnd : at;
    onChange(v.slice(0, at) + p + v.slice(end));
    if (el) requestAnimationFrame(() => { el.focus(); el.setSelectionRange(at + p.length, at + p.length); });
  };
  return html`<div class="field">
    <label class="field-label" for=${id}>${label}</label>
    <textarea id=${id} rows="2" value=${value || ''} placeholder=${placeholder} onInput=${(e) => onChange(e.currentTarget.value)} />
    <div class="rule-fills" role="group" aria-label=${'Insert into ' + label}>
      ${PLACEHOLDERS.map((p) => html`<button type="button" key=${p} class="chip" onClick=${() => insert(p)}>${p}</button>`)}
    </div>
    ${hint && html`<div class="field-hint">${hint}</div>`}
  </div>`;
}

// The usable speakers of the voice status, and any already chosen.
function SpeakerChips({ value, onChange, label = 'Speakers', hint, exclude }) {
  const voice = useKept(getVoice);
  const list = ((voice.data && voice.data.status && voice.data.status.speakers) || []).filter((s) => s && s.ok && !(exclude && exclude(s.id)));
  const opts = list.map((s) => [s.id, s.name || s.id]);
  for (const id of value || []) if (!opts.some(([v]) => v === id)) opts.push([id, id]);
  return html`<${Field} label=${label} hint=${hint || 'None picked: the camera’s own speaker, else the apps'}>
    ${opts.length ? html`<${Chips} value=${value || []} options=${opts} onChange=${onChange} />`
      : html`<p class="rule-note">${voice.error ? 'Speakers can’t be listed yet.' : 'No speakers to pick.'}</p>`}
  <//>`;
}

// Home Assistant entities to pick from (all of them, or those a test says fit); the current one is kept.
function EntityPicker({ value, onChange, label, anyText, fits }) {
  const sh = useKept(getSmarthome);
  const list = ((sh.data && sh.data.entities) || []).filter((e) => e && (!fits || fits(e)));
  const opts = [['', anyText], ...list.map((e) => [e.id, (e.name || e.id) + ' (' + e.id + ')'])];
  if (value && !opts.some(([v]) => v === value)) opts.push([value, value]);
  const hint = sh.error ? 'Home Assistant entities can’t be listed yet.' : sh.data && !list.length ? 'Home Assistant lists no entities.' : '';
  return html`<${Field} label=${label} hint=${hint}>${(id) => html`<select id=${id} value=${value || ''}
    onChange=${(e) => onChange(e.currentTarget.value)}>${opts.map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}</select>`}<//>`;
}

// "Test it now": the line is said at once, as if the sample person was seen.
function TestLine({ step }) {
  const [busy, setBusy] = useState(false);
  const [out, setOut] = useState(null);
  const test = async () => {
    setBusy(true);
    setOut(null);
    const ai = step.type === 'ai_say';
    const text = ai ? (String(step.prompt || '').trim() || 'Greet them warmly.') : (step.message || STEP_DEFAULTS.say.message);
    const speakers = (step.speakers || []).length ? step.speakers : step.camera ? ['camera:' + step.camera] : ['app'];
    try {
      const r = await testVoice({ text, ai, speakers, volume: step.volume || 0, name: SAMPLE_NAME, camera: step.camera || '' });
      setOut({ r });
    } catch (e) {
      setOut({ error: e.message || String(e) });
    } finally {
      setBusy(false);
    }
  };
  const r = out && out.r;
  return html`<div class="rule-test">
    <button type="button" class="btn" disabled=${busy} onClick=${test}><${Icon} name="volume" size=${16} />${busy ? 'Trying…' : 'Test it now'}</button>
    ${out && out.error && html`<p class="form-error" role="alert">${out.error}</p>`}
    ${r && html`<div class="rule-test-out" role="status">
      <p>Said ${quote(r.said || '')}${r.how === 'fallback' ? ' (the safe line: the AI didn’t answer in time)' : ''}</p>
      ${(r.results || []).filter((x) => x && !x.ok).map((x, i) => html`<p key=${i} class="form-error">${x.speaker}: ${x.error || 'failed'}</p>`)}
    </div>`}
  </div>`;
}

// ---------------------------------------------------------------------------
// The editors: ({ block, set, n, kit }), as the Rules page calls them.

function SeenTrigger({ block: t, set, n, kit }) {
  const who = useKept(getWho);
  const people = ((who.data && who.data.who) || []).filter(Boolean);
  const chosen = [...(t.people || []).map(String), ...(t.unknown ? ['new'] : [])];
  const opts = [...people.map((p) => [String(p.id), p.name + (p.kind && p.kind !== 'person' ? ' (' + (p.sub || p.kind) + ')' : '')])];
  for (const id of t.people || []) if (!opts.some(([v]) => v === String(id))) opts.push([String(id), '#' + id]);
  opts.push(['new', 'Anyone not named yet']);
  const pick = (vals) => set({
    people: vals.filter((v) => v !== 'new').map(Number).filter((x) => Number.isInteger(x) && x > 0),
    unknown: vals.includes('new') || undefined,
  });
  const daily = t.once === 'day';
  return html`
    ${who.data && who.data.on === false && html`<p class="rule-notice" role="note">People recognition is off, so no one is recognised until it is on.</p>`}
    <${Field} label="Who" hint=${who.error ? 'Named people can’t be listed yet. None picked: anyone.' : 'None picked: anyone'}>
      <${Chips} value=${chosen} options=${opts} onChange=${pick} /><//>
    <${kit.CameraChips} value=${t.cameras} cameras=${n.cameras} onChange=${(v) => set({ cameras: v })} />
    <${Field} label="How often"><${Segmented} label="How often" value=${daily ? 'day' : 'every'}
      options=${[['day', 'First time each day'], ['every', 'Every time']]}
      onChange=${(v) => set(v === 'day' ? { once: 'day', every: undefined } : { once: undefined })} /><//>
    ${!daily && html`<${kit.Seconds} label="Wait before the same one starts it again (seconds)" min=${10} value=${t.every}
      hint="Empty: 10 minutes" onChange=${(v) => set({ every: v > 0 ? v : undefined })} />`}
    <${kit.More}>
      <${Field} label="Kinds" hint="None picked: people, vehicles and animals">
        <${Chips} value=${t.labels || []} options=${KINDS} onChange=${(v) => set({ labels: v })} /><//>
      <${kit.ZoneChips} value=${t.zones} zones=${n.zones} onChange=${(v) => set({ zones: v })} />
    <//>`;
}

function HATrigger({ block: t, set }) {
  return html`
    <${EntityPicker} label="Home Assistant entity" anyText="Any entity" value=${t.entity} onChange=${(v) => set({ entity: v })} />
    <${Field} label="Becomes"><${Segmented} label="Becomes" value=${t.state === 'on' || t.state === 'off' ? t.state : ''}
      options=${[['on', 'On'], ['off', 'Off'], ['', 'Any change']]} onChange=${(v) => set({ state: v || undefined })} /><//>`;
}

function MQTTTrigger({ block: t, set, kit }) {
  return html`
    <${kit.TextInput} label="Topic" value=${t.topic} placeholder="home/+/motion" onChange=${(v) => set({ topic: v })}
      hint="+ stands for one level, # for all the rest." />
    <${kit.TextInput} label="Only if the message contains (optional)" value=${t.match} placeholder="ON" onChange=${(v) => set({ match: v })} />`;
}

function SoundTrigger({ block: t, set, n, kit }) {
  return html`
    <${kit.CameraChips} value=${t.cameras} cameras=${n.cameras} onChange=${(v) => set({ cameras: v })} />
    <${kit.ListInput} label="Sounds" value=${t.labels} placeholder="glass, smoke alarm, barking" onChange=${(v) => set({ labels: v })}
      hint="Separate them with commas. None: any sound." />`;
}

function DarkCondition({ block: c, set }) {
  return html`<${Field} label="When" hint="Home Assistant’s sun when it is connected, else 7 pm to 6 am.">
    <${Segmented} label="When" value=${c.state === 'light' ? 'light' : 'dark'} options=${[['dark', 'It is dark'], ['light', 'It is daytime']]}
      onChange=${(v) => set({ state: v })} /><//>`;
}

function SayStep({ block: a, set }) {
  return html`
    <${SpokenText} label="Words to say" value=${a.message} placeholder="Hello {name}" onChange=${(v) => set({ message: v })} />
    <${SpeakerChips} value=${a.speakers} onChange=${(v) => set({ speakers: v })} />
    <${Field} label=${'Smart-speaker volume: ' + (a.volume ? a.volume + ' %' : 'as it is')}>${(id) => html`<input id=${id} type="range"
      min="0" max="100" step="5" value=${a.volume || 0} onInput=${(e) => set({ volume: Number(e.currentTarget.value) || undefined })} />`}<//>
    <${TestLine} step=${a} />`;
}

function AISayStep({ block: a, set, kit }) {
  return html`
    <${kit.TextInput} label="What the AI should say" area value=${a.prompt} placeholder="Greet them warmly."
      onChange=${(v) => set({ prompt: v })} />
    <${SpokenText} label="Safe line when the AI doesn’t answer" value=${a.message} placeholder="{greeting} {name}, welcome."
      onChange=${(v) => set({ message: v })} />
    <${kit.Seconds} label="At most this many words" min=${5} max=${60} value=${a.words} onChange=${(v) => set({ words: v })} />
    <${SpeakerChips} value=${a.speakers} onChange=${(v) => set({ speakers: v })} />
    <${TestLine} step=${a} />`;
}

function AITalkStep({ block: a, set, n, kit }) {
  return html`
    <${kit.CameraSelect} label="Talk through" value=${a.camera} cameras=${n.cameras} only=${(c) => c.twoWayAudio} unfit="no two-way audio"
      none="The camera of the event (needs two-way audio)" onChange=${(v) => set({ camera: v })} />
    <${SpokenText} label="First line" value=${a.message} placeholder="{greeting}, how can I help you?" onChange=${(v) => set({ message: v })} />
    <div class="rule-row">
      <${kit.Seconds} label="Listen for (seconds)" min=${3} max=${30} value=${a.seconds} onChange=${(v) => set({ seconds: v })} />
      <${kit.Seconds} label="Replies" min=${1} max=${6} value=${a.turns} onChange=${(v) => set({ turns: v })} />
    </div>
    <${kit.More}>
      <${kit.TextInput} label="Have the AI write the first line (optional)" value=${a.prompt} placeholder="Greet them and ask what they need."
        onChange=${(v) => set({ prompt: v })} />
      <${kit.TextInput} label="Own instructions (optional)" area value=${a.system} placeholder="The standard instructions of Settings › Smart home"
        onChange=${(v) => set({ system: v })} />
      <${SpeakerChips} label="Also speak on" hint="The camera speaks anyway." value=${a.speakers}
        exclude=${(id) => String(id).startsWith('camera:')} onChange=${(v) => set({ speakers: v })} />
    <//>
    <p class="field-hint">It never opens, unlocks or disarms anything, and never says who is home.</p>`;
}

const SWITCHABLE = new Set(['light', 'switch', 'siren', 'lock', 'cover', 'fan', 'input_boolean', 'valve', 'alarm_control_panel']);

function HAEntityStep({ block: a, set }) {
  return html`<div class="rule-row">
    <${EntityPicker} label="Home Assistant entity" anyText="Pick an entity" value=${a.entity}
      fits=${(e) => e.control || SWITCHABLE.has(e.domain)} onChange=${(v) => set({ entity: v })} />
    <${Field} label="Command"><${Segmented} label="Command" value=${a.command || 'on'}
      options=${[['on', 'On'], ['off', 'Off'], ['toggle', 'Toggle']]} onChange=${(v) => set({ command: v })} /><//>
  </div>
  <p class="field-hint">Locks, doors and alarms only when you allowed it in Settings › Smart home.</p>`;
}

function CollectionStep({ block: a, set }) {
  const cols = useKept(listCollections);
  const list = Array.isArray(cols.data) ? cols.data : [];
  const opts = [['', 'Pick a collection'], ...list.map((c) => [c.id, c.name || c.id])];
  if (a.collection && !opts.some(([v]) => v === a.collection)) opts.push([a.collection, a.collection]);
  const hint = cols.error ? 'Collections can’t be listed yet.' : cols.data && !list.length ? 'Make a collection first on the Collections page.' : '';
  return html`<${Field} label="Collection" hint=${hint}>${(id) => html`<select id=${id} value=${a.collection || ''}
    onChange=${(e) => set({ collection: e.currentTarget.value })}>${opts.map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}</select>`}<//>`;
}

// ---------------------------------------------------------------------------
// The types this side adds to the rule editor, as the Rules page reads them.

const camsOf = (ids, n) => (ids && ids.length ? ids.map(n.camName).join(' or ') : 'any camera');

export const EXTRA = {
  triggers: {
    seen: { name: 'Someone is recognised', group: 'Cameras', icon: 'face', defaults: { once: 'day' }, keeps: ['cameras'], Editor: SeenTrigger,
      // A wait shorter than 10 seconds would greet the same visitor over and over.
      tidy: (t) => (t.every > 0 && t.every < 10 ? { ...t, every: 10 } : t),
      summary: (t, n) => ((t.people || []).length || t.unknown ? 'someone picked' : 'anyone') + ' is recognised on ' + camsOf(t.cameras, n)
        + (t.once === 'day' ? ', the first time each day' : '') },
    sound: { name: 'A camera hears a sound', group: 'Cameras', icon: 'volume', keeps: ['cameras'], Editor: SoundTrigger,
      summary: (t, n) => ((t.labels || []).length ? t.labels.join(' or ') : 'a sound') + ' is heard on ' + camsOf(t.cameras, n) },
    ha: { name: 'Home Assistant changes', group: 'Home', icon: 'home', defaults: { state: 'on' }, Editor: HATrigger,
      summary: (t) => (t.entity || 'any Home Assistant entity') + (t.state ? ' becomes ' + t.state : ' changes') },
    mqtt: { name: 'An MQTT message arrives', group: 'Home', icon: 'radio', Editor: MQTTTrigger,
      summary: (t) => 'a message arrives on ' + (t.topic || 'a topic') + (t.match ? ' containing ' + quote(t.match) : '') },
  },
  conditions: {
    dark: { name: 'Dark or daytime', group: 'Time', defaults: { state: 'dark' }, Editor: DarkCondition,
      summary: (c) => (c.state === 'light' ? 'it is daytime' : 'it is dark') },
  },
  actions: {
    say: { name: 'Say something', group: 'Speak', defaults: STEP_DEFAULTS.say, keeps: ['speakers'], Editor: SayStep,
      summary: (a) => 'Say ' + quote(short(a.message || STEP_DEFAULTS.say.message)) },
    ai_say: { name: 'AI greeting', group: 'Speak', defaults: STEP_DEFAULTS.ai_say, keeps: ['speakers'], Editor: AISayStep,
      summary: () => 'AI greeting' },
    ai_talk: { name: 'AI conversation', group: 'Speak', defaults: STEP_DEFAULTS.ai_talk, keeps: ['camera'], Editor: AITalkStep,
      summary: () => 'AI conversation' },
    ha_entity: { name: 'Switch a Home Assistant entity', group: 'Home', defaults: STEP_DEFAULTS.ha_entity, Editor: HAEntityStep,
      summary: (a) => (a.entity || 'Home Assistant') + ' ' + (a.command || 'on') },
    collection: { name: 'Keep in a collection', group: 'Other', Editor: CollectionStep, summary: () => 'Keep the picture' },
  },
};
