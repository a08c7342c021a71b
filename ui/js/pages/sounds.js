// Sounds: Settings › Sounds (which cameras listen, what they notice and alert on, what "Not useful"
// taught them, the quiet level), the sound box of a sound event's page, and the card of extra
// recognisers that the people settings show.
import { html, useState, useEffect } from '/vendor/preact-htm.js';
import { withToken } from '../api/client.js';
import {
  getSounds, saveSoundSettings, resetSoundLearning, soundNotUseful, soundClipPath, getRecognisers, saveRecognisers,
} from '../api/sounds.js';
import { fmtAge } from '../format.js';
import { toast } from '../dialogs.js';
import { useLoad, Switch, Placeholder, Field, Spinner } from '../controls.js';
import { usePoll } from './settings.js';

const messageOf = (e) => (e && e.message) || String(e);
const REFRESH_MS = 5000;

export const QUIET_MIN = -90;
export const QUIET_MAX = -10;
export const QUIET_DEFAULT = -50;

const MODELS = { yamnet: 'YAMNet (521 sounds)', aclnet: 'AclNet (53 sounds)' };
const MODEL_SHORT = { yamnet: 'YAMNet', aclnet: 'AclNet' };

// The sound model as the page names it.
export const modelName = (model) => MODELS[model] || model || '';

// What the quiet level field keeps: a whole number from −90 to −10; an empty, zero or invalid entry
// is the default −50.
export function clampQuiet(value) {
  const n = typeof value === 'number' ? value : String(value ?? '').trim() === '' ? NaN : Number(value);
  if (!Number.isFinite(n) || n === 0) return QUIET_DEFAULT;
  return Math.min(QUIET_MAX, Math.max(QUIET_MIN, Math.round(n)));
}

// The settings of the last reply with a change merged in: the maps ("listen", "kinds", "alerts") take
// the changed entries beside the others, anything else is replaced.
export function mergeSettings(settings, change) {
  const out = { ...(settings || {}) };
  for (const [k, v] of Object.entries(change || {})) {
    const isMap = v && typeof v === 'object' && !Array.isArray(v);
    out[k] = isMap ? { ...(out[k] && typeof out[k] === 'object' ? out[k] : {}), ...v } : v;
  }
  return out;
}

// The page as it will be once a save in flight is stored: its change drawn at once over the last reply,
// so a switch or box stays where it was put while the server answers.
export function showing(data, change) {
  if (!data || !change) return data;
  const pick = (map, id, was) => (map && Object.prototype.hasOwnProperty.call(map, id) ? !!map[id] : was);
  return {
    ...data,
    settings: mergeSettings(data.settings, change),
    cameras: (data.cameras || []).map((c) => (change.listen && Object.prototype.hasOwnProperty.call(change.listen, c.id)
      ? { ...c, listening: !!change.listen[c.id], default: false } : c)),
    kinds: (data.kinds || []).map((k) => ({ ...k, on: pick(change.kinds, k.id, k.on), alert: pick(change.alerts, k.id, k.alert) })),
  };
}

const times = (n) => (n === 1 ? 'once' : n === 2 ? 'twice' : n + ' times');

// The line under a camera's listen switch.
export function listenHint(cam, status, kinds = [], now = Date.now()) {
  let text;
  const st = status && status.cameras ? status.cameras[cam.id] : null;
  if (!cam.listening) {
    text = cam.default ? 'Off. Only doorbells and door cameras listen unless you choose them' : 'Off';
  } else if (!status || !status.model) {
    text = 'Waiting for the sound model';
  } else if (st && st.error) {
    text = 'No sound: ' + st.error;
  } else if (st && st.hearing) {
    text = 'Listening · ' + Math.round(Number(st.level) || 0) + ' dB now';
    const last = st.lastHeard;
    if (last && last.kind) {
      const kind = kinds.find((k) => k.id === last.kind);
      text += ' · last heard ' + ((kind && kind.name) || last.kind).toLowerCase() + ' ' + fmtAge(last.at, now);
    }
  } else {
    text = 'Starting…';
  }
  const speech = Number(cam.speechToday) || 0;
  if (speech > 0) text += ' · speech heard ' + times(speech) + ' today';
  return text;
}

// The entries of what "Not useful" taught that still change anything: a muted kind, or one that must
// score higher. Keys are the camera id, a bar and the kind id (kind ids hold no bar).
export function learnedRows(learned, kinds = [], cameras = []) {
  const rows = [];
  for (const [key, v] of Object.entries(learned || {})) {
    const extra = Number(v && v.extra) || 0;
    const muted = !!(v && v.muted);
    if (!muted && !(extra > 0)) continue;
    const bar = key.lastIndexOf('|');
    if (bar < 0) continue;
    const camera = key.slice(0, bar);
    const kind = key.slice(bar + 1);
    const k = kinds.find((x) => x.id === kind);
    const c = cameras.find((x) => x.id === camera);
    if (!c) continue;  // a removed camera's entry: nothing can reset it, and it ages out with its verdicts
    rows.push({
      key, camera, kind,
      kindName: (k && k.name) || kind,
      cameraName: c.name || camera,
      text: muted ? 'no longer noticed' : 'must be ' + Math.round(extra * 100) + '% surer',
    });
  }
  return rows.sort((a, b) => a.cameraName.localeCompare(b.cameraName) || a.kindName.localeCompare(b.kindName));
}

function ModelCard({ data }) {
  const status = data.status || {};
  if (!status.model) {
    return html`<section class="card settings-card sounds-model-missing" aria-label="Sound model">
      <h2>The sound model is being set up</h2>
      ${status.modelNote && html`<p>${status.modelNote}.</p>`}
      <p class="muted">The model comes with the recogniser's install script; cameras start listening once it is there.</p>
    </section>`;
  }
  const today = Number(data.eventsToday) || 0;
  const count = today === 1 ? '1 sound event today' : today + ' sound events today';
  return html`<p class="sounds-model" role="status">${'Using ' + modelName(status.model) + ' · ' + count}</p>`;
}

function ListenCard({ data, save, busy }) {
  const cams = data.cameras || [];
  return html`<section class="card settings-card" aria-label="Listen on">
    <h2>Listen on</h2>
    ${cams.length === 0 ? html`<p class="muted">No cameras yet.</p>`
      : html`<ul class="settings-rows sounds-cams">${cams.map((c) => html`<li key=${c.id}>
          <div class="row-main">
            <${Switch} label=${c.name || c.id} checked=${c.listening} disabled=${busy}
              onChange=${(on) => save({ listen: { [c.id]: on } }, on ? 'Listening on ' + (c.name || c.id) : 'Not listening on ' + (c.name || c.id))} />
            <span class="row-detail sounds-hint">${listenHint(c, data.status, data.kinds)}</span>
          </div>
        </li>`)}</ul>`}
  </section>`;
}

function KindsCard({ data, save, busy }) {
  const kinds = data.kinds || [];
  const model = (data.status && data.status.model) || '';
  return html`<section class="card settings-card" aria-label="What to notice">
    <h2>What to notice</h2>
    <div class="table-wrap"><table class="sounds-kinds">
      <thead><tr><th>Sound</th><th class="sounds-check">Notice</th><th class="sounds-check">Alert</th></tr></thead>
      <tbody>${kinds.map((k) => html`<tr key=${k.id}>
        <td><span class="sounds-kind">${k.name}</span>
          ${k.needs && k.needs !== model && html`<span class="row-detail sounds-needs">Needs the ${MODEL_SHORT[k.needs] || k.needs} model</span>`}</td>
        <td class="sounds-check"><input type="checkbox" checked=${!!k.on} disabled=${busy} aria-label=${'Notice ' + k.name}
          onChange=${(e) => save({ kinds: { [k.id]: e.currentTarget.checked } })} /></td>
        <td class="sounds-check">${k.count ? html`<span class="muted small">counted only</span>`
          : html`<input type="checkbox" checked=${!!k.alert} disabled=${busy || !k.on} aria-label=${'Alert for ' + k.name}
              onChange=${(e) => save({ alerts: { [k.id]: e.currentTarget.checked } })} />`}</td>
      </tr>`)}</tbody>
    </table></div>
    <p class="field-hint sounds-note">Alerts follow each camera's alert settings (modes and quiet hours); a smoke alarm
      alerts in every mode. Phones with their own alert choices pick the sounds category there.</p>
  </section>`;
}

function LearnedCard({ data, reset, busy }) {
  const rows = learnedRows(data.status && data.status.learned, data.kinds, data.cameras);
  return html`<section class="card settings-card" aria-label="Learned from “Not useful”">
    <h2>Learned from “Not useful”</h2>
    ${rows.length === 0
      ? html`<p class="muted">Nothing yet. When you tap “Not useful” on a sound event, that camera asks more of that
          sound before it counts; after three with none marked real, it stops noticing it.</p>`
      : html`<ul class="settings-rows sounds-learned">${rows.map((r) => html`<li key=${r.key} aria-label=${r.kindName + ' on ' + r.cameraName}>
          <div class="row-main">
            <span class="row-name">${r.kindName} on ${r.cameraName}</span>
            <span class="row-detail">${r.text}</span>
          </div>
          <button type="button" class="btn" disabled=${busy} onClick=${() => reset(r)}>Listen again</button>
        </li>`)}</ul>`}
  </section>`;
}

function QuietCard({ data, save, busy }) {
  const stored = clampQuiet(data.settings && data.settings.quietDb);
  const [draft, setDraft] = useState(null);
  const commit = (e) => {
    const v = clampQuiet(e.currentTarget.value);
    e.currentTarget.value = String(v);
    setDraft(null);
    if (v !== Number(data.settings && data.settings.quietDb)) save({ quietDb: v });
  };
  return html`<section class="card settings-card" aria-label="Quiet level">
    <h2>Quiet level</h2>
    <${Field} label="Ignore seconds quieter than" hint="From −90 dB (hear almost everything) to −10 dB (only very loud sounds). −50 dB suits most homes.">
      ${(id) => html`<div class="input-unit"><input type="number" id=${id} min=${QUIET_MIN} max=${QUIET_MAX} step="1"
        inputmode="numeric" disabled=${busy} value=${draft !== null ? draft : String(stored)}
        onInput=${(e) => setDraft(e.currentTarget.value)} onChange=${commit} /><span>dB</span></div>`}
    <//>
  </section>`;
}

export function SoundsSettings() {
  const sounds = usePoll(getSounds, REFRESH_MS);  // `put` takes a save's reply
  const [busy, setBusy] = useState(false);
  const [pending, setPending] = useState(null);
  const data = showing(sounds.data, pending);

  const run = async (work, done) => {
    setBusy(true);
    try {
      sounds.put(await work());
      if (done) toast(done, 'ok');
    } catch (e) {
      toast(messageOf(e), 'error');
    }
    setPending(null);
    setBusy(false);
  };
  const save = (change, done = 'Saved') => {
    const whole = mergeSettings(sounds.data.settings, change);
    setPending(change);
    return run(() => saveSoundSettings(whole), done);
  };
  const reset = (r) => run(() => resetSoundLearning({ camera: r.camera, kind: r.kind }),
    r.kindName + ' is noticed again on ' + r.cameraName);

  if (data === undefined && sounds.error) {
    return html`<div class="card settings-error" role="alert">
      <h3>Sounds did not load</h3>
      <p class="muted">${messageOf(sounds.error)}</p>
      <button type="button" class="btn" onClick=${sounds.refresh}>Try again</button>
    </div>`;
  }
  if (data === undefined) {
    return html`<section class="card settings-card sounds-loading" aria-busy="true">
      <${Spinner} label="Loading sounds" /><${Placeholder} lines=${4} height="2.4em" />
    </section>`;
  }
  return html`<div class="settings-cards sounds-page">
    <p class="muted sounds-why">The cameras you choose listen for the sounds below and make an event with a five-second
      clip when they hear one. Speech is only counted, never recorded. Everything stays on this server.</p>
    ${sounds.error && html`<p class="notice" role="status">Can't refresh right now. Showing what was loaded last.</p>`}
    <${ModelCard} data=${data} />
    <${ListenCard} data=${data} save=${save} busy=${busy} />
    <${KindsCard} data=${data} save=${save} busy=${busy} />
    <${LearnedCard} data=${data} reset=${reset} busy=${busy} />
    <${QuietCard} data=${data} save=${save} busy=${busy} />
  </div>`;
}

// ---------------------------------------------------------------------------
// The sound box of a sound event

const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// What the box shows of an event: the kind's name, the score in per cent (null when unknown) and
// whether a clip was kept.
export function soundOf(ev) {
  const data = isObject(ev && ev.data) ? ev.data : {};
  const s = isObject(data.sound) ? data.sound : {};
  const name = [s.name, data.name, ev && ev.subLabel, ev && ev.label].find((v) => typeof v === 'string' && v) || 'Sound';
  const raw = typeof s.score === 'number' ? s.score : ev && typeof ev.score === 'number' ? ev.score : null;
  const score = raw === null || !Number.isFinite(raw) ? null : Math.round(raw * 100);
  return { name, score, clip: typeof s.clip === 'string' && s.clip !== '' };
}

// onAnswered: the event page reloads the event, whose verdict the answer changed.
export function SoundBox({ event, onAnswered }) {
  const ev = event || {};
  const { name, score, clip } = soundOf(ev);
  const [answer, setAnswer] = useState(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => { setAnswer(null); }, [ev.id]);

  const notUseful = async () => {
    setBusy(true);
    try {
      const r = await soundNotUseful(ev.id);
      setAnswer((r && r.message) || 'Got it');
      if (onAnswered) onAnswered();
    } catch (e) {
      toast(messageOf(e), 'error');
    }
    setBusy(false);
  };

  return html`<section class="ev-box sound-box" aria-label="Sound">
    <h3>${name}${score !== null && html` <span class="sound-score">${score}%</span>`}</h3>
    ${clip ? html`<audio class="sound-clip" controls preload="metadata" src=${withToken(soundClipPath(ev.id))}></audio>`
      : html`<p class="muted">No clip was kept.</p>`}
    ${answer ? html`<p class="sound-answer" role="status">${answer}</p>`
      : ev.verdict === 'false' ? html`<p class="field-hint">Marked not useful: this camera asks more of this sound now.</p>`
        : html`<button type="button" class="btn" disabled=${busy} onClick=${notUseful}>${busy ? 'Sending…' : 'Not useful'}</button>`}
  </section>`;
}

// ---------------------------------------------------------------------------
// The card of extra recognisers (people settings)

// The card's content from the recognisers reply: each switch with its state and hint, and the pets line.
export function recognisersView(r) {
  const reply = r || {};
  const s = reply.settings || {};
  const known = Number(reply.platesKnown) || 0;
  const platesHint = known === 1 ? '1 car sighting has a plate.' : known + ' car sightings have a plate.';
  return {
    plates: {
      on: !s.platesOff,
      ready: !!reply.plates,
      hint: reply.plates ? platesHint : 'Being set up: the plate models are not on the recogniser yet. ' + platesHint,
    },
    clothing: {
      on: !s.clothingOff,
      ready: !!reply.clothing,
      hint: reply.clothing ? 'Adds what people wear to their sightings.'
        : 'Being set up: the clothing model is not on the recogniser yet.',
    },
    pets: reply.pets ? 'Pets are told apart by their look.'
      : 'Pets are told apart by their colours until the look model is on the recogniser.',
  };
}

export function RecognisersCard() {
  const { data, error, reload } = useLoad(() => getRecognisers(), []);
  const [own, setOwn] = useState(null);
  const [busy, setBusy] = useState(false);
  const reply = own || data;

  const flip = async (key, on) => {
    setBusy(true);
    try {
      setOwn(await saveRecognisers({ ...(reply.settings || {}), [key]: !on }));
      toast('Saved', 'ok');
    } catch (e) {
      toast(messageOf(e), 'error');
    }
    setBusy(false);
  };

  let body;
  if (!reply && error) {
    body = html`<div role="alert"><p class="muted">${messageOf(error)}</p>
      <button type="button" class="btn" onClick=${reload}>Try again</button></div>`;
  } else if (!reply) {
    body = html`<${Placeholder} lines=${3} height="2.2em" />`;
  } else {
    const v = recognisersView(reply);
    const line = (key, label, item) => html`<${Field} hint=${item.hint}>
      <${Switch} label=${label} checked=${item.on} disabled=${busy} onChange=${(on) => flip(key, on)} />
      ${!item.ready && html` <span class="pill accent">Being set up</span>`}
    <//>`;
    body = html`
      ${line('platesOff', 'Read number plates', v.plates)}
      ${line('clothingOff', 'Describe clothes', v.clothing)}
      <p class="muted">${v.pets}</p>
      <p><a href="#/settings/sounds">Listening for sounds is set up in Settings › Sounds</a></p>`;
  }
  return html`<section class="card settings-card recognisers-card" aria-label="More to recognise">
    <h2>More to recognise</h2>
    ${body}
  </section>`;
}
