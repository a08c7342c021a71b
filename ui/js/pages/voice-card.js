// The "Voice and speakers" card of Settings › Smart home: how the server speaks (the voice on this
// server, speech servers, Home Assistant's voice), conversations at the door, speaker details, whether
// rules may lock and unlock, and a quick try. It edits the voice settings document, which has its own
// route: the card saves and undoes on its own, apart from the page's bar for the settings document.
// The status is asked again every 4 seconds while the page is visible; edits not saved yet stay on top.
import { html, useState, useRef } from '/vendor/preact-htm.js';
import { getVoice, saveVoice, downloadVoice, testVoice } from '../api/rules.js';
import { getSettings } from '../api/system.js';
import { Field, Switch, Select, NumberInput, Chips, Placeholder, ErrorState, useLoad } from '../controls.js';
import { confirm } from '../dialogs.js';
import { Icon } from '../icons.js';
import { useStore } from '../store.js';
import { More } from './devices.js';
import { usePoll } from './settings.js';

const POLL_MS = 4000;
const messageOf = (e) => (e && e.message) || String(e);
const sameJSON = (a, b) => a === b || JSON.stringify(a) === JSON.stringify(b);

export const TRY_WORDS = 'Hello, this is Wardvale.';

const ENGINE_NAMES = { piper: 'Piper', wyoming: 'your Piper speech server', homeassistant: 'Home Assistant’s voice' };

// The engines the server would try, in their order, as one phrase.
export function engineText(engines) {
  return (engines || []).map((e) => ENGINE_NAMES[e] || e).join(', then ');
}

// A download state of the status ({state, progress, error}) as what the card shows: "ready", "downloading"
// with its words, or "missing" with the error of a failed try, if any.
export function downloadShown(st) {
  const state = st && st.state;
  if (state === 'ready') return { kind: 'ready', text: 'Ready' };
  if (state === 'downloading') {
    const pct = Math.max(0, Math.min(100, Math.round(Number(st.progress) || 0)));
    return { kind: 'downloading', text: `Downloading ${pct} %`, pct };
  }
  return { kind: 'missing', error: state === 'error' ? st.error || 'The download failed.' : '' };
}

// The settings as shown: the server's copy with the owner's unsaved edits on top.
export function withEdits(settings, edits) {
  return { ...(settings || {}), ...(edits || {}) };
}

// Whether any edit differs from the server's copy.
export function hasEdits(settings, edits) {
  const s = settings || {};
  return Object.keys(edits || {}).some((k) => !sameJSON(edits[k], s[k]));
}

export const CODECS = [
  ['pcma', 'Standard (G.711 A-law)'],
  ['pcmu', 'G.711 µ-law'],
  ['opus', 'Opus'],
  ['aac', 'AAC'],
  ['pcm', 'Plain PCM'],
];

// A camera speaker's sound format: stored values are compared without regard to case; anything else
// is the standard one.
export function codecOf(codecs, camera) {
  const v = String((codecs && codecs[camera]) || '').toLowerCase();
  return CODECS.some(([c]) => c === v) ? v : 'pcma';
}

// The AI accounts greetings and conversations may use: the default, then each account that is on.
export function aiChoices(ai, current) {
  const out = [['', 'Your default AI']];
  for (const p of (ai && ai.providers) || []) {
    if (p && p.enabled && p.id) out.push([p.id, p.name || p.kind || p.id]);
  }
  if (current && !out.some(([v]) => v === current)) out.push([current, current + ' (not on)']);
  return out;
}

// The speakers that can talk now, as [id, name] choices.
export function usableSpeakers(status) {
  return ((status && status.speakers) || []).filter((s) => s && s.ok && s.id).map((s) => [s.id, s.name || s.id]);
}

const MODELS = [['tiny.en', 'Quick (75 MB)'], ['base.en', 'Good (150 MB)'], ['small.en', 'Best (490 MB, slow)']];
const ENGINES = [
  ['auto', 'The first one that works'],
  ['piper', 'Piper on this server'],
  ['wyoming', 'Piper speech server'],
  ['homeassistant', 'Home Assistant’s voice'],
];

export function VoiceCard({ settings: page } = {}) {
  const voice = usePoll(getVoice, POLL_MS);  // kept unsaved edits lie on top of every answer
  const [edits, setEdits] = useState({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // A refused switch is drawn anew: the browser has ticked it already, and the settings did not change.
  const [lockDraw, setLockDraw] = useState(0);
  // The speech-server fold starts open when nothing can speak and this server can't hold the voice;
  // decided on the first answer only, so that a refresh after a save doesn't close it under the user.
  const speechFold = useRef(null);
  // The AI accounts come from the settings document: the page's copy when it hands one over.
  const pageAI = page && page.work ? page.work.ai || {} : null;
  const loaded = useLoad(() => (pageAI ? null : getSettings()), [!!pageAI]);
  const ai = pageAI || (loaded.data && loaded.data.ai) || {};

  const data = voice.data;
  if (data === undefined) {
    return html`<section class="card settings-card voice-card"><h2>Voice and speakers</h2>
      ${voice.error ? html`<${ErrorState} error=${voice.error} onRetry=${voice.refresh} />` : html`<${Placeholder} />`}</section>`;
  }
  const status = data.status || {};
  const saved = data.settings || {};
  const s = withEdits(saved, edits);
  const edited = hasEdits(saved, edits);
  const edit = (patch) => { setError(''); setEdits((e) => ({ ...e, ...patch })); };

  const save = async () => {
    setBusy(true);
    setError('');
    try {
      voice.put(await saveVoice(withEdits(saved, edits)));
      setEdits({});
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  const setLocks = async (on) => {
    if (on && !(await confirm({
      title: 'Let rules lock and unlock?',
      text: 'Rules that you write could then lock and unlock doors, open garage doors and gates, and disarm alarms through Home Assistant. Conversations never can.',
      yes: 'Allow',
    }))) { setLockDraw((n) => n + 1); return; }
    edit({ allowLocks: on });
  };

  const engines = engineText(status.engines);
  if (speechFold.current === null) speechFold.current = !status.canSpeak && !status.local;
  const speechOpen = speechFold.current;
  return html`<section class="card settings-card voice-card">
    <div class="card-head">
      <h2>Voice and speakers</h2>
      <span class=${'pill' + (status.canSpeak ? ' ok' : ' accent')}>${status.canSpeak ? 'Can speak' : 'Not set up'}</span>
    </div>
    <p class="muted voice-engines">${engines
      ? 'Wardvale speaks with ' + engines + '.'
      : 'Nothing can speak yet: download the voice to this server, or add a speech server below.'}</p>
    ${voice.error && html`<p class="row-detail warn" role="alert">Couldn’t refresh: ${messageOf(voice.error)}</p>`}

    ${status.local
      ? html`<${LocalVoice} status=${status} value=${s.voice} onChange=${(v) => edit({ voice: v })} onStarted=${voice.refresh} />`
      : html`<p class="row-detail voice-local-why">${status.localWhy}</p>`}

    <${More} label="Speech servers and Home Assistant’s voice" open=${speechOpen}>
      <${TextField} label="Piper speech server" value=${s.wyomingTts} placeholder="192.168.1.20:10200"
        hint="host:port. Piper speech servers usually listen on port 10200." onChange=${(v) => edit({ wyomingTts: v })} />
      <${TextField} label="Whisper speech server (listening)" value=${s.wyomingStt} placeholder="192.168.1.20:10300"
        hint="host:port, usually port 10300." onChange=${(v) => edit({ wyomingStt: v })} />
      <${TextField} label="Home Assistant’s voice" value=${s.haTts} placeholder=${status.haTts || 'tts.piper'}
        hint="A text-to-speech entity of Home Assistant. Empty: the first one it has." onChange=${(v) => edit({ haTts: v })} />
      <${Field} label="Which to use">${(id) => html`<${Select} id=${id} value=${s.engine || 'auto'} options=${ENGINES}
        onChange=${(v) => edit({ engine: v })} />`}<//>
    <//>

    <${More} label="Conversations (listening)">
      <${Conversations} status=${status} s=${s} ai=${ai} defaultSystem=${data.defaultSystem} edit=${edit} onStarted=${voice.refresh} />
    <//>

    <${More} label="Speaker details">
      <${SpeakerDetails} status=${status} s=${s} edit=${edit} />
    <//>

    <${Field} hint="Conversations never can, whatever this says.">
      <${Switch} key=${lockDraw} label="Let rules lock, unlock, open doors and disarm alarms" checked=${!!s.allowLocks} onChange=${setLocks} />
    <//>

    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    ${edited && html`<div class="settings-actions voice-save">
      <button type="button" class="btn primary" disabled=${busy} onClick=${save}>${busy ? 'Saving…' : 'Save voice settings'}</button>
      <button type="button" class="btn" disabled=${busy} onClick=${() => { setEdits({}); setError(''); }}>
        <${Icon} name="undo" size=${16} />Undo</button>
    </div>`}

    <${TryIt} status=${status} />
  </section>`;
}

// A text field whose value is trimmed as it is typed (addresses and names).
function TextField({ label, value, placeholder, hint, onChange }) {
  return html`<${Field} label=${label} hint=${hint}>${(id) => html`<input id=${id} type="text" autocapitalize="none"
    spellcheck=${false} value=${value || ''} placeholder=${placeholder} onInput=${(e) => onChange(e.currentTarget.value.trim())} />`}<//>`;
}

// A download's line: its state, or the button that starts it and the error of a failed try.
function Download({ state, what, button, onStarted }) {
  const [err, setErr] = useState('');
  const [asking, setAsking] = useState(false);
  const shown = downloadShown(state);
  const start = async () => {
    setErr('');
    setAsking(true);
    try {
      await downloadVoice({ what });
    } catch (e) {
      setErr(messageOf(e));
    } finally {
      setAsking(false);
    }
    onStarted && onStarted();
  };
  if (shown.kind === 'ready') return html`<span class="voice-dl ok"><${Icon} name="check" size=${16} /> Ready</span>`;
  if (shown.kind === 'downloading') {
    return html`<span class="voice-dl downloading" role="status">${shown.text}
      <progress max="100" value=${shown.pct} aria-label=${shown.text}></progress></span>`;
  }
  return html`<span class="voice-dl">
    <button type="button" class="btn" disabled=${asking} onClick=${start}><${Icon} name="download" size=${16} />${button}</button>
    ${(err || shown.error) && html`<span class="form-error" role="alert">${err || shown.error}</span>`}
  </span>`;
}

function LocalVoice({ status, value, onChange, onStarted }) {
  const voices = (status.voices || []).map((v) => [v.id, v.name + ' · ' + v.license]);
  const chosen = voices.some(([id]) => id === value) ? value : voices.length ? voices[0][0] : '';
  return html`<div class="voice-local">
    <div class="voice-line"><span class="voice-line-name">Voice on this server</span>
      <${Download} state=${status.piper} what="speak" button="Download the voice (about 90 MB)" onStarted=${onStarted} /></div>
    ${voices.length > 0 && html`<${Field} label="Voice">${(id) => html`<${Select} id=${id} value=${chosen} options=${voices}
      onChange=${onChange} />`}<//>`}
  </div>`;
}

function Conversations({ status, s, ai, defaultSystem, edit, onStarted }) {
  const listens = (status.listen || []).length > 0;
  return html`
    <div class="voice-privacy" role="note">
      <${Icon} name="mic" size=${18} />
      <p>A camera’s microphone is listened to only during a conversation that one of your rules starts, one answer at a
        time. The words are written down on this server and sent to the AI; the recording is deleted straight away.
        A conversation never unlocks, opens or disarms anything, and never says who is home.</p>
    </div>
    ${status.local && html`
      <div class="voice-line"><span class="voice-line-name">Listening on this server</span>
        <${Download} state=${status.whisper} what="listen" button="Download listening" onStarted=${onStarted} /></div>
      <${Field} label="Listening accuracy">${(id) => html`<${Select} id=${id} value=${s.whisperModel || 'base.en'} options=${MODELS}
        onChange=${(v) => edit({ whisperModel: v })} />`}<//>`}
    ${!listens && html`<p class="row-detail warn">Listening isn’t set up: ${status.local
      ? 'download listening above, or add a Whisper speech server.' : 'add a Whisper speech server.'}</p>`}
    <${Field} label="AI for greetings and conversations">${(id) => html`<${Select} id=${id} value=${s.aiWith || ''}
      options=${aiChoices(ai, s.aiWith)} onChange=${(v) => edit({ aiWith: v })} />`}<//>
    <${Field} label="Wait for the AI" hint="Seconds, 1 to 120. Then the safe line is said instead.">${(id) => html`<div class="input-unit">
      <${NumberInput} id=${id} min="1" max="120" step="1" value=${s.aiWait} onChange=${(v) => edit({ aiWait: Math.round(v) })} />
      <span class="muted">seconds</span></div>`}<//>
    <${Field} label="Standard instructions for conversations">${(id) => html`<textarea id=${id} rows="8" class="voice-system"
      value=${s.system || ''} onInput=${(e) => edit({ system: e.currentTarget.value })} />`}<//>
    ${defaultSystem && s.system !== defaultSystem && html`<button type="button" class="btn voice-default"
      onClick=${() => edit({ system: defaultSystem })}><${Icon} name="undo" size=${16} />Put back the standard instructions</button>`}`;
}

function SpeakerDetails({ status, s, edit }) {
  const st = useStore();
  const cams = ((st.state && st.state.cameras) || []).filter((c) => c && c.twoWayAudio);
  const codecs = s.codecs || {};
  return html`
    <${TextField} label="Address speakers fetch the sound from" value=${s.speakerUrl} placeholder=${status.lanBase}
      hint=${'Smart speakers fetch what they say from here. Empty: ' + (status.lanBase || 'found by itself') + '.'}
      onChange=${(v) => edit({ speakerUrl: v })} />
    ${cams.length === 0 && html`<p class="row-detail">No camera has two-way audio switched on.</p>`}
    ${cams.map((c) => html`<${Field} key=${c.id} label=${'Sound format of ' + (c.name || c.id)}>${(id) => html`<${Select} id=${id}
      value=${codecOf(codecs, c.id)} options=${CODECS} onChange=${(v) => edit({ codecs: { ...codecs, [c.id]: v } })} />`}<//>`)}`;
}

function TryIt({ status }) {
  const [words, setWords] = useState(TRY_WORDS);
  const [speakers, setSpeakers] = useState(['app']);
  const [busy, setBusy] = useState(false);
  const [out, setOut] = useState(null);
  const opts = usableSpeakers(status);
  for (const id of speakers) if (!opts.some(([v]) => v === id)) opts.push([id, id]);
  const nameOf = (id) => (opts.find(([v]) => v === id) || [id, id])[1];
  const say = async () => {
    setBusy(true);
    setOut(null);
    try {
      setOut({ r: await testVoice({ text: words, speakers }) });
    } catch (e) {
      setOut({ error: messageOf(e) });
    } finally {
      setBusy(false);
    }
  };
  const r = out && out.r;
  return html`<div class="voice-try">
    <h3>Try it</h3>
    <${Field} label="Words">${(id) => html`<input id=${id} type="text" value=${words} onInput=${(e) => setWords(e.currentTarget.value)} />`}<//>
    <${Field} label="Speakers"><${Chips} value=${speakers} options=${opts} onChange=${setSpeakers} /><//>
    <button type="button" class="btn primary" disabled=${busy || !words.trim() || speakers.length === 0} onClick=${say}>
      <${Icon} name="volume" size=${16} />${busy ? 'Saying…' : 'Say it now'}</button>
    ${out && out.error && html`<p class="form-error" role="alert">${out.error}</p>`}
    ${r && html`<ul class="voice-results" role="status">
      ${(r.results || []).map((x, i) => html`<li key=${i} class=${x.ok ? 'ok' : 'voice-failed'}>
        <span aria-hidden="true">${x.ok ? '✓' : '✗'}</span>
        <span>${nameOf(x.speaker)}${x.ok ? '' : ': ' + (x.error || 'didn’t play')}</span></li>`)}
    </ul>`}
  </div>`;
}
