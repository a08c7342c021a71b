// Settings › Cameras: the camera list, the three steps of adding a camera, and the editor of one
// camera with its six sections and the drawing of zones, ignore areas and privacy areas.
//
// Names and hardware texts that come from the network, the cameras or the server are only ever put
// into the page as text (htm escapes them); nothing here builds markup from a string.
import { html, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { useStore } from '../store.js';
import { withToken } from '../api/client.js';
import { loadState } from '../api/session.js';
import {
  listBrands, cameraSnapshotPath, orderCameras, saveCamera, removeCamera, getMotion, resetLearned,
  discoverCameras, testCamera, addCamera,
} from '../api/cameras.js';
import { withChanges } from '../edits.js';
import { navigate } from '../routing.js';
import { fmtAge } from '../format.js';
import { modeOptions } from '../mode.js';
import { toast, confirm } from '../dialogs.js';
import {
  useLoad, Field, Switch, Select, NumberInput, Password, Chips, Segmented, EmptyState, Spinner,
} from '../controls.js';
import { Icon } from '../icons.js';

// ---------------------------------------------------------------------------
// Pure helpers (tests/ui/cameras.test.mjs)

// The form a new camera starts from.
export function newCamera() {
  return {
    name: '', brand: 'reolink', host: '', username: 'admin', password: '',
    channel: 0, httpPort: 0, rtspPort: 0, mainUrl: '', subUrl: '', group: '', enabled: true,
    live: { quality: 'auto', mode: 'auto', audio: true, transcode: '' },
    record: {
      mode: 'events', stream: 'main', eventStream: 'main', audio: 'copy', preSec: 5, postSec: 10,
      continuousDays: 0, eventDays: 0, maxGB: 0,
      transcode: { enabled: false, codec: 'h264', height: 720, bitrateK: 1500, fps: 0 },
    },
    detect: {
      source: '', objects: [], minScore: 0.6, cameraPollMs: 1000, detector: 'none', aiVerify: false,
      alpr: false, maxEventSec: 300,
      server: { mode: 'keyframes', fps: 2, width: 160, sensitivity: 60, minArea: 0.6, gapSec: 10 },
    },
    zones: [],
    notify: {
      enabled: true, kinds: ['object', 'doorbell'], objects: ['person', 'vehicle'], zones: [], modes: [],
      cooldown: 30, channels: [],
    },
    ptz: false, twoWayAudio: false, features: {},
  };
}

export function getPath(obj, path) {
  let v = obj;
  for (const k of path.split('.')) {
    if (v == null || typeof v !== 'object') return undefined;
    v = v[k];
  }
  return v;
}

// A copy of obj with the value at the dotted path replaced; objects along the path are copied (and
// made when missing), everything else is shared.
export function setPath(obj, path, value) {
  const [k, ...rest] = path.split('.');
  const base = obj && typeof obj === 'object' ? obj : {};
  const copy = Array.isArray(base) ? [...base] : { ...base };
  copy[k] = rest.length ? setPath(base[k], rest.join('.'), value) : value;
  return copy;
}

// The three kinds of area drawn on a camera's picture.
export const AREA_KINDS = {
  zone: { label: 'Zone', add: 'Zone', color: '#22d3ee', opacity: 0.25, meaning: 'names an area for alerts and rules' },
  mask: { label: 'Ignore', add: 'Ignore area', color: '#f59e0b', opacity: 0.25, meaning: 'stops motion there' },
  privacy: { label: 'Privacy', add: 'Privacy area', color: '#111', opacity: 0.85, meaning: 'blacks the area out in pictures and animations' },
};

export function newAreaName(kind, areas) {
  if (kind === 'mask') return 'Ignore area';
  if (kind === 'privacy') return 'Privacy';
  return 'Zone ' + (areas.length + 1);
}

export const round4 = (v) => Math.round(v * 10000) / 10000;

// The point a click at (clientX, clientY) names on a picture whose box is rect, in fractions of the
// picture from its top-left corner.
export function pointAt(clientX, clientY, rect) {
  return [round4((clientX - rect.left) / rect.width), round4((clientY - rect.top) / rect.height)];
}

// The ids in their order after moving the one at index by delta (-1 up, +1 down); null when that
// would leave the list.
export function moved(ids, index, delta) {
  const j = index + delta;
  if (index < 0 || index >= ids.length || j < 0 || j >= ids.length) return null;
  const out = [...ids];
  [out[index], out[j]] = [out[j], out[index]];
  return out;
}

const RECORD_TEXT = { continuous: 'Records 24/7', events: 'Records events', off: 'Not recording' };
const DETECT_TEXT = { camera: 'camera detection', server: 'server motion', both: 'camera + server', off: 'no detection' };

// The camera list's line under a camera's name. brandName: the brand's name from the brand list.
export function cameraLine(cam, brandName) {
  const f = cam.full || {};
  const brand = f.brand || cam.brand || '';
  // The brand list's names explain the choice ("Any ONVIF camera (auto)"); the line wants the make.
  const shown = brand === 'generic' ? '' : (brandName || brand).replace(/\s*\(.*\)$/, '');
  const make = [shown, f.model || ''].filter(Boolean).join(' ');
  const rec = (f.record && f.record.mode) || (cam.record && cam.record.mode);
  const det = f.detect && f.detect.source;
  return [make, f.host, RECORD_TEXT[rec], DETECT_TEXT[det]].filter(Boolean).join(' · ');
}

// A camera sends no video the server keeps: a recorder keeps failing, or has written nothing for
// longer than a segment (the engine may still list a live source that sends nothing).
export function sendsNothing(health) {
  const h = health || {};
  return h.online !== true && (h.recording || []).some((r) => r && (r.status === 'retrying' || r.silent));
}

export function cameraState(cam, health, now = Date.now()) {
  const h = health || {};
  const text = !cam.enabled ? 'Switched off' : h.online ? 'Online' : sendsNothing(h) ? 'Offline' : 'Connecting';
  return h.lastFootage > 0 ? text + ' · footage ' + fmtAge(h.lastFootage, now) : text;
}

// What a failed test means for the owner, from the kind of failure the server found: a heading, what
// to do, and whether a camera that is only down for now may be added anyway.
export function testFailure(reply) {
  const r = reply || {};
  switch (r.reason) {
    case 'engine':
      return {
        title: /not answering/.test(r.error || '') ? 'The stream engine isn’t answering' : 'The stream engine is missing',
        hint: (r.fix ? r.fix + ' ' : '') + 'You can add the camera now: it connects once the engine runs.',
        addAnyway: true,
      };
    case 'unreachable':
      return {
        title: 'The camera didn’t answer',
        hint: 'Check the address, and that the camera is on and on this network. If it is only off for now, add it anyway: it shows as offline until it answers.',
        addAnyway: true,
      };
    case 'notStream':
      return {
        title: 'That isn’t a video stream address',
        hint: 'Check the brand, or the stream link: it should be the camera’s video link (often rtsp://…), not its web page.',
        addAnyway: false,
      };
    case 'login':
      return {
        title: 'Wrong user name or password',
        hint: 'Use the camera’s own login. Some brands need a separate camera account for video.',
        addAnyway: false,
      };
    default:
      return { title: 'The test failed', hint: '', addAnyway: false };
  }
}

// The test request: the server builds the links from the brand's templates unless the brand needs a
// link or the owner opened the advanced fields, so links typed there before are not sent.
export function testBody(form, brand, advanced) {
  if ((brand && brand.needsUrl) || advanced) return form;
  return { ...form, mainUrl: '', subUrl: '' };
}

// The form after a successful test: the links, model, features and PTZ the server found.
export function afterTest(form, reply) {
  const c = (reply && reply.camera) || {};
  const out = { ...form, mainUrl: c.mainUrl || '', subUrl: c.subUrl || '', model: c.model || '', features: c.features || {} };
  if (c.ptz) out.ptz = true;
  if (!out.name && out.model) out.name = out.model;
  return out;
}

// Pre-roll and post-roll within what the editor offers: a stored 0 reads back as the default (5 and
// 10 seconds), so the smallest offered is 1.
export function withRollBounds(cam) {
  const r = cam.record || {};
  const clamp = (v, hi) => Math.min(hi, Math.max(1, Math.round(Number(v) || 0)));
  return { ...cam, record: { ...r, preSec: clamp(r.preSec, 60), postSec: clamp(r.postSec, 300) } };
}

// Brands whose cameras report what they see.
export const DETECTING_BRANDS = ['reolink', 'reolink-h265', 'hikvision', 'dahua', 'amcrest', 'uniview', 'axis', 'tapo', 'foscam', 'onvif'];

export function motionText(reading, minArea) {
  return 'Motion now: ' + Number(reading.level || 0).toFixed(2) + '% (alerts above ' + minArea + '%)';
}

const streamText = (codec, w, h) => (codec ? codec.toUpperCase() + (w && h ? ' ' + w + '×' + h : '') : '');

// ---------------------------------------------------------------------------
// Shared bits

const messageOf = (e) => (e && e.message) || String(e);
const showError = (e) => toast(messageOf(e), 'error');

function useBrands() {
  const { data } = useLoad(() => listBrands(), []);
  return Array.isArray(data) ? data : [];
}

// A field bound to a dotted path of a document held by the caller.
function bound(doc, change) {
  return (path) => ({ value: getPath(doc, path), onChange: (v) => change(path, v) });
}

function TextInput({ id, value, onChange, placeholder, type = 'text', autocomplete = 'off' }) {
  return html`<input id=${id} type=${type} value=${value ?? ''} placeholder=${placeholder}
    autocomplete=${autocomplete} spellcheck=${false} onInput=${(e) => onChange(e.currentTarget.value)} />`;
}

// ---------------------------------------------------------------------------
// The page

export function CamerasSettings({ sub }) {
  if (sub === 'new') return html`<${AddCamera} />`;
  if (sub) return html`<${CameraEditor} id=${sub} key=${sub} />`;
  return html`<${CameraList} />`;
}

// ---------------------------------------------------------------------------
// The list

function useMinute() {
  const [minute, setMinute] = useState(() => Math.floor(Date.now() / 60000));
  useEffect(() => {
    const t = setInterval(() => setMinute(Math.floor(Date.now() / 60000)), 60000);
    return () => clearInterval(t);
  }, []);
  return minute;
}

function Thumb({ id, minute }) {
  const [failed, setFailed] = useState(false);
  const src = withToken(cameraSnapshotPath(id, { w: 320, v: minute }));
  useEffect(() => setFailed(false), [src]);
  return html`<div class="cam-thumb">
    ${failed ? html`<${Icon} name="camera-off" size=${24} />`
      : html`<img src=${src} alt="" loading="lazy" onError=${() => setFailed(true)} />`}
  </div>`;
}

function CameraList() {
  const st = useStore();
  const minute = useMinute();
  const brands = useBrands();
  const [busy, setBusy] = useState(false);
  const cams = (st.state && st.state.cameras) || [];
  const health = (st.state && st.state.health) || {};
  const brandName = (id) => (brands.find((b) => b.id === id) || {}).name;

  const move = async (i, delta) => {
    const ids = moved(cams.map((c) => c.id), i, delta);
    if (!ids) return;
    setBusy(true);
    try {
      await orderCameras(ids);
      await loadState();
    } catch (e) {
      showError(e);
    } finally {
      setBusy(false);
    }
  };

  return html`<div class="cam-page">
    <div class="cam-actions">
      <a class="btn primary" href="#/settings/cameras/new"><${Icon} name="plus" />Add camera</a>
      <a class="btn" href="#/settings/import"><${Icon} name="download" />Import from Frigate</a>
    </div>
    ${cams.length === 0
      ? html`<${EmptyState} icon="camera" title="No cameras yet"><p class="muted">Most cameras connect in under a minute.</p><//>`
      : html`<ul class="cam-list">
        ${cams.map((c, i) => html`<li class="cam-row" key=${c.id}>
          <a class="cam-open" href=${'#/settings/cameras/' + encodeURIComponent(c.id)}>
            <${Thumb} id=${c.id} minute=${minute} />
            <div class="cam-text">
              <div class="cam-name">${c.name}${!c.enabled && html` <span class="badge off">Off</span>`}</div>
              <div class="cam-line muted">${cameraLine(c, brandName(c.full ? c.full.brand : c.brand))}</div>
              <div class=${'cam-state' + (c.enabled && health[c.id] && health[c.id].online ? ' online'
                : c.enabled && sendsNothing(health[c.id]) ? ' offline' : '')}>
                ${cameraState(c, health[c.id])}</div>
            </div>
          </a>
          <div class="cam-move">
            ${i > 0 && html`<button type="button" class="icon-btn" aria-label=${'Move ' + c.name + ' up'}
              disabled=${busy} onClick=${() => move(i, -1)}><${Icon} name="chevron-up" /></button>`}
            ${i < cams.length - 1 && html`<button type="button" class="icon-btn" aria-label=${'Move ' + c.name + ' down'}
              disabled=${busy} onClick=${() => move(i, 1)}><${Icon} name="chevron-down" /></button>`}
          </div>
        </li>`)}
      </ul>`}
  </div>`;
}

// ---------------------------------------------------------------------------
// Adding a camera

function Step({ n, title, done, children }) {
  return html`<section class=${'card cam-step' + (done ? ' done' : '')}>
    <h3 class="cam-step-title">
      <span class="cam-step-n" aria-hidden="true">${done ? html`<${Icon} name="check" size=${16} />` : n}</span>
      ${title}${done && html`<span class="visually-hidden"> (done)</span>`}
    </h3>
    ${children}
  </section>`;
}

function Finds({ finds, onPick }) {
  if (!finds.length) return html`<p class="muted">Nothing answered. Enter the address in step 2.</p>`;
  return html`<ul class="cam-finds">
    ${finds.map((d, i) => html`<li key=${d.host + ':' + i}>
      <button type="button" class="cam-find" onClick=${() => onPick(d)}>
        <strong>${d.host}</strong>
        <span>${[d.name || d.hardware, d.brand].filter(Boolean).join(' · ')}${d.known ? ' · already added' : ''}</span>
      </button>
    </li>`)}
  </ul>`;
}

function TestResult({ result }) {
  if (!result) return null;
  if (!result.ok) {
    const why = testFailure(result);
    return html`<div class="cam-failed" role="alert">
      <p class="cam-failed-title"><${Icon} name="alert" />${why.title}</p>
      ${why.hint && html`<p>${why.hint}</p>`}
      ${result.error && html`<p class="muted small">${result.error}</p>`}
    </div>`;
  }
  const c = result.camera || {};
  const f = c.features || {};
  return html`<div class="cam-tested" role="status">
    ${result.snapshot && html`<img class="cam-test-picture" src=${result.snapshot} alt="The camera's picture" />`}
    <p class="cam-ok"><${Icon} name="check" /> Connected${c.model ? ' to ' + c.model : ''}</p>
    <p class="muted">High stream: ${streamText(f.codec, f.width, f.height) || 'unknown'} ·
      Low stream: ${streamText(f.subCodec, f.subWidth, f.subHeight) || 'none'}</p>
    ${result.hevcNote && html`<p class="muted">${result.hevcNote}</p>`}
    ${result.apiError && html`<p class="muted">The camera’s control interface didn’t answer (${result.apiError}); video still works.</p>`}
  </div>`;
}

function AddCamera() {
  const brands = useBrands();
  const [form, setForm] = useState(newCamera);
  const [advanced, setAdvanced] = useState(false);
  const [finds, setFinds] = useState(null);
  const [searching, setSearching] = useState(false);
  const [testing, setTesting] = useState(false);
  const [adding, setAdding] = useState(false);
  const [result, setResult] = useState(null);
  const brand = brands.find((b) => b.id === form.brand);
  const needsUrl = !!(brand && brand.needsUrl);

  const change = (path, v) => { setForm((f) => setPath(f, path, v)); setResult(null); };
  const field = bound(form, change);

  const search = async () => {
    setSearching(true);
    try {
      const got = await discoverCameras();
      setFinds(Array.isArray(got) ? got : []);
    } catch (e) {
      showError(e);
    } finally {
      setSearching(false);
    }
  };
  const pick = (d) => {
    setForm((f) => {
      let out = { ...f, host: d.host, httpPort: d.port === 80 ? 0 : d.port || 0 };
      if (d.brand) out.brand = d.brand;
      if (!out.name && d.name) out.name = d.name;
      return out;
    });
    setResult(null);
  };
  const test = async () => {
    setTesting(true);
    setResult(null);
    try {
      const reply = await testCamera(testBody(form, brand, advanced));
      if (reply && reply.ok) setForm((f) => afterTest(f, reply));
      setResult(reply || { ok: false });
    } catch (e) {
      setResult({ ok: false, error: messageOf(e) });
    } finally {
      setTesting(false);
    }
  };
  // A camera that failed its test because it (or the engine) is down for now is added as typed: the
  // server makes its links from the brand, and it shows as offline until it answers.
  const add = async (anyway) => {
    if (!form.name.trim()) { toast('Give the camera a name', 'error'); return; }
    setAdding(true);
    try {
      const saved = await addCamera(anyway ? testBody(form, brand, advanced) : form);
      toast(form.name + (anyway ? ' added. It shows as offline until it answers.' : ' added'), 'ok');
      await loadState().catch(() => {});
      navigate('/settings/cameras/' + encodeURIComponent(saved.id));
    } catch (e) {
      showError(e);
      setAdding(false);
    }
  };

  const tested = !!(result && result.ok);
  const anyway = !!(result && !result.ok && testFailure(result).addAnyway);
  const found = !!(form.host || form.mainUrl);
  const showLinks = needsUrl || advanced;
  return html`<div class="cam-page cam-add">
    <a class="back-link" href="#/settings/cameras"><${Icon} name="chevron-left" />Cameras</a>
    <h2>Add a camera</h2>
    <${Step} n="1" title="Find it" done=${found}>
      <button type="button" class="btn" disabled=${searching} onClick=${search}>
        <${Icon} name="search" />${searching ? 'Searching your network…' : 'Search my network'}</button>
      ${searching && html`<${Spinner} label="Searching your network…" />`}
      ${finds && !searching && html`<${Finds} finds=${finds} onPick=${pick} />`}
    <//>
    <${Step} n="2" title="Details" done=${!!form.name.trim() && found}>
      <${Field} label="Brand" hint=${brand && brand.note}>${(id) => html`<${Select} id=${id} ...${field('brand')}
        options=${brands.map((b) => [b.id, b.name])} />`}<//>
      <${Field} label="Name">${(id) => html`<${TextInput} id=${id} ...${field('name')} placeholder="Front door" />`}<//>
      ${!needsUrl && html`
        <${Field} label="Camera address (IP)">${(id) => html`<${TextInput} id=${id} ...${field('host')} placeholder="192.168.1.20" />`}<//>
        <div class="cam-pair">
          <${Field} label="Username">${(id) => html`<${TextInput} id=${id} ...${field('username')} />`}<//>
          <${Field} label="Password">${(id) => html`<${Password} id=${id} value=${form.password}
            autocomplete="new-password" onInput=${(v) => change('password', v)} />`}<//>
        </div>
        <${Field} label="Channel" hint="Only for recorders with several channels.">${(id) => html`<${NumberInput}
          id=${id} min="0" value=${form.channel || ''} onChange=${(v) => change('channel', v)} />`}<//>`}
      ${!needsUrl && html`<button type="button" class="link-btn" aria-expanded=${advanced}
        onClick=${() => setAdvanced(!advanced)}>${advanced ? 'Hide' : 'Show'} advanced (custom links / ports)</button>`}
      ${showLinks && html`
        <${Field} label="Main stream link">${(id) => html`<${TextInput} id=${id} ...${field('mainUrl')} placeholder="rtsp://…" />`}<//>
        <${Field} label="Sub stream link">${(id) => html`<${TextInput} id=${id} ...${field('subUrl')} placeholder="rtsp://…" />`}<//>`}
      ${advanced && !needsUrl && html`<div class="cam-pair">
        <${Field} label="Web port">${(id) => html`<${NumberInput} id=${id} min="0" max="65535" value=${form.httpPort || ''} onChange=${(v) => change('httpPort', v)} />`}<//>
        <${Field} label="RTSP port">${(id) => html`<${NumberInput} id=${id} min="0" max="65535" value=${form.rtspPort || ''} onChange=${(v) => change('rtspPort', v)} />`}<//>
      </div>`}
    <//>
    <${Step} n="3" title="Test and add" done=${tested}>
      <div class="cam-actions">
        <button type="button" class="btn" disabled=${testing} onClick=${test}>${testing ? 'Testing…' : 'Test connection'}</button>
        <button type="button" class="btn primary" disabled=${!tested || adding} onClick=${() => add(false)}>
          ${adding && !anyway ? 'Adding…' : 'Add camera'}</button>
        ${anyway && html`<button type="button" class="btn" disabled=${adding} onClick=${() => add(true)}>
          ${adding ? 'Adding…' : 'Add anyway'}</button>`}
      </div>
      ${testing && html`<${Spinner} label="Testing the camera" />`}
      <${TestResult} result=${result} />
    <//>
  </div>`;
}

// ---------------------------------------------------------------------------
// The editor

const SECTIONS = [
  ['connection', 'Connection'], ['live', 'Live view'], ['recording', 'Recording'],
  ['detection', 'Detection'], ['zones', 'Zones & masks'], ['alerts', 'Alerts'],
];

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function CameraEditor({ id }) {
  const st = useStore();
  const cams = (st.state && st.state.cameras) || [];
  const cam = cams.find((c) => c.id === id);
  const [base, setBase] = useState(null);
  const [draft, setDraft] = useState(null);
  const [section, setSection] = useState('connection');
  const [saving, setSaving] = useState(false);
  const brands = useBrands();

  // The copy starts from the snapshot's document once it is there, and follows newer ones (another
  // tab's save, what the server learned) while nothing is being edited.
  const full = cam && cam.full;
  useEffect(() => {
    if (!full || (base && (!same(draft, base) || same(base, full)))) return;
    setBase(full);
    setDraft(full);
  }, [full]);

  if (!st.state) return html`<div class="cam-page"><${Spinner} /></div>`;
  if (!cam) {
    return html`<div class="cam-page">
      <a class="back-link" href="#/settings/cameras"><${Icon} name="chevron-left" />Cameras</a>
      <${EmptyState} icon="camera-off" title="That camera doesn't exist" />
    </div>`;
  }
  if (!draft) return html`<div class="cam-page"><${Spinner} /></div>`;

  const change = (path, v) => setDraft((d) => setPath(d, path, v));
  const changed = !same(draft, base);
  const save = async () => {
    setSaving(true);
    try {
      // Only this page's edits go onto the newest copy: a save from a tab opened long ago must not put
      // back a rename made elsewhere, or what the server learned about the camera meanwhile.
      await loadState();
      const now = ((st.state && st.state.cameras) || []).find((c) => c.id === id);  // st is the store itself
      const body = withChanges((now && now.full) || base, base, draft);
      const saved = await saveCamera(id, withRollBounds(body));
      toast('Camera saved', 'ok');
      setBase(saved);
      setDraft(saved);
      await loadState().catch(() => {});
    } catch (e) {
      showError(e);
    } finally {
      setSaving(false);
    }
  };
  const remove = async () => {
    const yes = await confirm({ title: 'Remove ' + base.name + '?', text: 'Its recordings stay until they expire.', yes: 'Remove', danger: true });
    if (!yes) return;
    try {
      await removeCamera(id);
      await loadState().catch(() => {});
      navigate('/settings/cameras');
    } catch (e) {
      showError(e);
    }
  };
  const brand = brands.find((b) => b.id === draft.brand);
  const props = { draft, change, field: bound(draft, change), id, brand, setBase, setDraft };

  return html`<div class="cam-page cam-editor">
    <a class="back-link" href="#/settings/cameras"><${Icon} name="chevron-left" />Cameras</a>
    <div class="cam-head">
      <h2>${base.name}</h2>
      <a class="btn" href=${'#/camera/' + encodeURIComponent(id)}><${Icon} name="video" />View live</a>
      <button type="button" class="btn danger" onClick=${remove}><${Icon} name="trash" />Remove</button>
    </div>
    <div class="cam-sections"><${Segmented} label="Section" value=${section} options=${SECTIONS} onChange=${setSection} /></div>
    <div class="cam-sections-narrow"><${Select} value=${section} options=${SECTIONS} onChange=${setSection} /></div>
    <div class="card cam-section">
      ${section === 'connection' && html`<${Connection} ...${props} />`}
      ${section === 'live' && html`<${LiveView} ...${props} />`}
      ${section === 'recording' && html`<${Recording} ...${props} />`}
      ${section === 'detection' && html`<${Detection} ...${props} />`}
      ${section === 'zones' && html`<${Zones} ...${props} />`}
      ${section === 'alerts' && html`<${Alerts} ...${props} />`}
    </div>
    ${changed && html`<div class="unsaved-bar" role="region" aria-label="Unsaved changes">
      <span>Unsaved changes</span>
      <button type="button" class="btn" disabled=${saving} onClick=${() => setDraft(base)}>Undo</button>
      <button type="button" class="btn primary" disabled=${saving} onClick=${save}>${saving ? 'Saving…' : 'Save'}</button>
    </div>`}
  </div>`;
}

function Connection({ draft, change, field }) {
  return html`
    <${Field} label="Name">${(id) => html`<${TextInput} id=${id} ...${field('name')} />`}<//>
    <${Field} label="Group" hint="A filter on the Live page.">${(id) => html`<${TextInput} id=${id} ...${field('group')} />`}<//>
    <${Field} label="Camera address (IP)">${(id) => html`<${TextInput} id=${id} ...${field('host')} />`}<//>
    <div class="cam-pair">
      <${Field} label="Username">${(id) => html`<${TextInput} id=${id} ...${field('username')} />`}<//>
      <${Field} label="Password">${(id) => html`<${Password} id=${id} value=${draft.password || ''}
        autocomplete="new-password" placeholder="Left empty, it stays as it is" onInput=${(v) => change('password', v)} />`}<//>
    </div>
    <${Field} label="Rotate">${(id) => html`<${Select} id=${id} value=${String(draft.rotate || 0)}
      options=${[['0', 'No'], ['90', '90°'], ['180', '180° (upside-down mount)'], ['270', '270°']]}
      onChange=${(v) => change('rotate', Number(v))} />`}<//>
    <${Field} label="Main stream link">${(id) => html`<${TextInput} id=${id} ...${field('mainUrl')} />`}<//>
    <${Field} label="Sub stream link">${(id) => html`<${TextInput} id=${id} ...${field('subUrl')} />`}<//>
    <${Field} hint="Off stops viewing, recording and detection.">
      <${Switch} label="Camera on" checked=${draft.enabled} onChange=${(v) => change('enabled', v)} /><//>`;
}

function LiveView({ draft, change, field }) {
  return html`
    <${Field} label="Quality">${(id) => html`<${Select} id=${id} ...${field('live.quality')} options=${[
      ['auto', 'Auto (low stream in grids, high in full screen)'], ['sub', 'Always the low stream'], ['main', 'Always the high stream']]} />`}<//>
    <${Field} label="Connection">${(id) => html`<${Select} id=${id} ...${field('live.mode')} options=${[
      ['auto', 'Auto'], ['webrtc', 'WebRTC'], ['mse', 'MSE'], ['hls', 'HLS'], ['mjpeg', 'MJPEG']]} />`}<//>
    <${Switch} label="Sound" checked=${draft.live && draft.live.audio} onChange=${(v) => change('live.audio', v)} />
    <${Switch} label="Make live view compatible with every browser" checked=${!!(draft.live && draft.live.transcode === 'h264')}
      onChange=${(v) => change('live.transcode', v ? 'h264' : '')} />
    <${Switch} label="Two-way audio" checked=${draft.twoWayAudio} onChange=${(v) => change('twoWayAudio', v)} />
    <${Switch} label="Pan, tilt and zoom" checked=${draft.ptz} onChange=${(v) => change('ptz', v)} />`;
}

function Recording({ draft, change, field }) {
  const r = draft.record || {};
  const t = r.transcode || {};
  return html`
    <${Field} label="Record">${() => html`<${Segmented} label="Record" ...${field('record.mode')} options=${[
      ['continuous', '24/7'], ['events', 'Events only'], ['off', 'Off']]} />`}<//>
    ${r.mode !== 'off' && html`
      ${r.mode === 'continuous' && html`<${Field} label="24/7 stream">${(id) => html`<${Select} id=${id}
        ...${field('record.stream')} options=${[['main', 'High (main)'], ['sub', 'Low (sub)']]} />`}<//>`}
      <${Field} label="Event stream">${(id) => html`<${Select} id=${id} ...${field('record.eventStream')}
        options=${[['main', 'High (main)'], ['sub', 'Low (sub)']]} />`}<//>
      <${Field} label="Sound">${(id) => html`<${Select} id=${id} ...${field('record.audio')}
        options=${[['copy', 'As the camera sends it'], ['aac', 'Convert to AAC'], ['off', 'No sound']]} />`}<//>
      <div class="cam-pair">
        <${Field} label="Before an event (seconds)" hint="1 to 60">${(id) => html`<${NumberInput} id=${id} min="1" max="60" ...${field('record.preSec')} />`}<//>
        <${Field} label="After an event (seconds)" hint="1 to 300">${(id) => html`<${NumberInput} id=${id} min="1" max="300" ...${field('record.postSec')} />`}<//>
      </div>
      <div class="cam-pair">
        <${Field} label="Keep 24/7 footage (days)" hint="Empty or 0: the main setting.">${(id) => html`<${NumberInput}
          id=${id} min="0" max="3650" value=${r.continuousDays || ''} onChange=${(v) => change('record.continuousDays', v)} />`}<//>
        <${Field} label="Keep event footage (days)" hint="Empty or 0: the main setting.">${(id) => html`<${NumberInput}
          id=${id} min="0" max="3650" value=${r.eventDays || ''} onChange=${(v) => change('record.eventDays', v)} />`}<//>
      </div>
      <${Field} label="Size limit (GB)" hint="0: none.">${(id) => html`<${NumberInput} id=${id} min="0" step="10" ...${field('record.maxGB')} />`}<//>
      <${Switch} label="Re-encode recordings" checked=${t.enabled} onChange=${(v) => change('record.transcode.enabled', v)} />
      ${t.enabled && html`<div class="cam-grid">
        <${Field} label="Codec">${(id) => html`<${Select} id=${id} ...${field('record.transcode.codec')} options=${[['h264', 'H.264'], ['h265', 'H.265']]} />`}<//>
        <${Field} label="Height">${(id) => html`<${Select} id=${id} value=${String(t.height)}
          options=${[480, 720, 1080, 1440].map((h) => [String(h), h + 'p'])} onChange=${(v) => change('record.transcode.height', Number(v))} />`}<//>
        <${Field} label="Bit rate (kbit/s)">${(id) => html`<${NumberInput} id=${id} min="200" step="100" ...${field('record.transcode.bitrateK')} />`}<//>
        <${Field} label="Frames a second" hint="0: same as the camera.">${(id) => html`<${NumberInput} id=${id} min="0" max="30" ...${field('record.transcode.fps')} />`}<//>
      </div>`}`}`;
}

// The server motion detector's reading every 1.5 seconds while the page is visible; the state changes
// only when what is shown changes.
function useMotion(id, on) {
  const [reading, setReading] = useState(null);
  useEffect(() => {
    if (!on) { setReading(null); return undefined; }
    let live = true;
    let busy = false;
    const ask = async () => {
      if (busy || document.visibilityState !== 'visible') return;
      busy = true;
      try {
        const m = await getMotion(id);
        if (!live || !m) return;
        setReading((old) => (old && old.active === m.active && old.level === m.level && old.status === m.status ? old : m));
      } catch { /* the next reading tries again */ } finally { busy = false; }
    };
    ask();
    const t = setInterval(ask, 1500);
    return () => { live = false; clearInterval(t); };
  }, [id, on]);
  return reading;
}

const OBJECTS = [['person', 'Person'], ['vehicle', 'Vehicle'], ['animal', 'Animal'], ['package', 'Package'], ['face', 'Face']];

function Detection({ draft, change, field, id, setBase, setDraft }) {
  const d = draft.detect || {};
  const s = d.server || {};
  const own = DETECTING_BRANDS.includes(draft.brand);
  const camera = d.source === 'camera' || d.source === 'both';
  const server = d.source === 'server' || d.source === 'both';
  const reading = useMotion(id, server);
  const learned = (s.learned || []).length;
  const minArea = s.minArea || 0;
  const resetLearning = async () => {
    try {
      await resetLearned(id);
      // Only the learned spots changed on the server: the rest of the copy stays as edited.
      setBase((b) => setPath(b, 'detect.server.learned', []));
      setDraft((x) => setPath(x, 'detect.server.learned', []));
      await loadState().catch(() => {});
      toast('Learning reset', 'ok');
    } catch (e) {
      showError(e);
    }
  };
  const sourceOptions = [
    ['camera', own ? 'The camera (recommended)' : 'The camera'], ['server', 'Server motion'],
    ['both', 'Camera + server'], ['off', 'Off'],
  ];
  return html`
    <${Field} label="Who detects" hint=${own ? 'This camera can detect people and cars by itself.' : 'The server watches the low stream for motion.'}>
      ${(fid) => html`<${Select} id=${fid} ...${field('detect.source')} options=${sourceOptions} />`}<//>
    <${Field} label="Objects" hint="None chosen: all."><${Chips} value=${d.objects || []} options=${OBJECTS.slice(0, 4)}
      onChange=${(v) => change('detect.objects', v)} /><//>
    ${camera && html`<${Field} label="Ask the camera every">${(fid) => html`<${Select} id=${fid} value=${String(d.cameraPollMs)}
      options=${[['500', '0.5 seconds'], ['1000', '1 second'], ['2000', '2 seconds']]} onChange=${(v) => change('detect.cameraPollMs', Number(v))} />`}<//>`}
    ${server && html`<div class="cam-motion">
      <div class="cam-grid">
        <${Field} label="Pictures looked at">${(fid) => html`<${Select} id=${fid}
          value=${s.mode === 'fps' ? 'fps' + s.fps : 'keyframes'}
          options=${[['keyframes', 'Key frames only'], ['fps1', '1 a second'], ['fps2', '2 a second'], ['fps5', '5 a second']]}
          onChange=${(v) => setDraft((x) => (v === 'keyframes' ? setPath(x, 'detect.server.mode', 'keyframes')
            : setPath(setPath(x, 'detect.server.mode', 'fps'), 'detect.server.fps', Number(v.slice(3)))))} />`}<//>
        <${Field} label="Picture width">${(fid) => html`<${Select} id=${fid} value=${String(s.width)}
          options=${[120, 160, 240, 320].map((w) => [String(w), w + ' pixels'])} onChange=${(v) => change('detect.server.width', Number(v))} />`}<//>
        <${Field} label="Sensitivity" hint="1 to 100">${(fid) => html`<${NumberInput} id=${fid} min="1" max="100" ...${field('detect.server.sensitivity')} />`}<//>
        <${Field} label="Smallest motion (%)" hint="Of the picture, 0.05 to 50.">${(fid) => html`<${NumberInput} id=${fid} min="0.05" max="50" step="0.1" ...${field('detect.server.minArea')} />`}<//>
        <${Field} label="Quiet seconds" hint="That end an event, 2 to 120.">${(fid) => html`<${NumberInput} id=${fid} min="2" max="120" ...${field('detect.server.gapSec')} />`}<//>
      </div>
      ${reading && reading.active && html`<div class="cam-meter-box" role="status">
        <p>${motionText(reading, minArea)}</p>
        <div class="cam-meter"><div class="cam-meter-fill" style=${{ width: Math.min(100, (reading.level || 0) * 10) + '%' }}></div>
          <div class="cam-meter-mark" style=${{ left: Math.min(100, minArea * 10) + '%' }}></div></div>
        ${reading.status && html`<p class="muted">${reading.status}</p>`}
      </div>`}
      ${learned > 0 && html`<p class="cam-learned">${learned} learned ${learned === 1 ? 'spot is' : 'spots are'} ignored.
        <button type="button" class="link-btn" onClick=${resetLearning}>Reset learning</button></p>`}
    </div>`}
    <${Field} label="Check the event picture with">${(fid) => html`<${Select} id=${fid} ...${field('detect.detector')} options=${[
      ['none', 'Object recogniser on this server (automatic)'], ['http', 'Object detector (CodeProject.AI / DeepStack)'],
      ['learned', 'My trained recogniser'], ['off', 'Nothing extra']]} />`}<//>
    <${Field} hint="Needs a plate reader (Settings › Detection) or an AI account">
      <${Switch} label="Read number plates" checked=${d.alpr} onChange=${(v) => change('detect.alpr', v)} /><//>
    <${Switch} label="Check events with AI" checked=${d.aiVerify} onChange=${(v) => change('detect.aiVerify', v)} />
    <${Field} label="Longest event (seconds)" hint="10 to 3600">${(fid) => html`<${NumberInput} id=${fid} min="10" max="3600" ...${field('detect.maxEventSec')} />`}<//>`;
}

function Zones({ draft, change, id }) {
  const zones = draft.zones || [];
  const [selected, setSelected] = useState(() => (zones.length ? 0 : -1));
  const [version, setVersion] = useState(() => Date.now());
  const [pictureFailed, setPictureFailed] = useState(false);
  const surface = useRef(null);
  const setZones = (list) => change('zones', list);
  const setZone = (i, z) => setZones(zones.map((x, j) => (j === i ? z : x)));
  const add = (kind) => {
    setZones([...zones, { id: '', name: newAreaName(kind, zones), kind, points: [] }]);
    setSelected(zones.length);
  };
  const click = (e) => {
    const z = zones[selected];
    if (!z || !surface.current) return;
    setZone(selected, { ...z, points: [...(z.points || []), pointAt(e.clientX, e.clientY, surface.current.getBoundingClientRect())] });
  };
  const remove = (i) => {
    setZones(zones.filter((_, j) => j !== i));
    setSelected(-1);
  };
  return html`
    <div class=${'cam-draw' + (pictureFailed ? ' no-picture' : '')}>
      ${pictureFailed
        ? html`<p class="cam-no-picture">No picture from the camera right now: the areas can still be drawn.</p>`
        : html`<img src=${withToken(cameraSnapshotPath(id, { w: 1280, v: version }))} alt="The camera's picture"
          onError=${() => setPictureFailed(true)} />`}
      <svg ref=${surface} class=${'cam-surface' + (zones[selected] ? ' drawing' : '')} viewBox="0 0 1 1"
        preserveAspectRatio="none" onClick=${click}>
        ${zones.map((z, i) => {
          const k = AREA_KINDS[z.kind] || AREA_KINDS.zone;
          return html`<polygon key=${'p' + i} points=${(z.points || []).map((p) => p[0] + ',' + p[1]).join(' ')}
            fill=${k.color} fill-opacity=${k.opacity} stroke=${i === selected ? '#fff' : 'none'} stroke-width="0.004" />`;
        })}
        ${zones[selected] && (zones[selected].points || []).map((p, j) => html`<circle key=${'c' + j}
          cx=${p[0]} cy=${p[1]} r="0.008" fill="#fff" />`)}
      </svg>
    </div>
    <div class="cam-actions">
      <button type="button" class="btn" onClick=${() => { setVersion(Date.now()); setPictureFailed(false); }}><${Icon} name="refresh" />New picture</button>
      ${Object.entries(AREA_KINDS).map(([kind, k]) => html`<button type="button" class="btn" key=${kind}
        onClick=${() => add(kind)}><${Icon} name="plus" />${k.add}</button>`)}
    </div>
    <p class="muted">${zones[selected] ? 'Click the picture to add points to the selected area.' : 'Add an area or pick one to draw on the picture.'}</p>
    <ul class="cam-areas">
      ${zones.map((z, i) => {
        const k = AREA_KINDS[z.kind] || AREA_KINDS.zone;
        const n = (z.points || []).length;
        return html`<li class=${'cam-area' + (i === selected ? ' selected' : '')} key=${i}>
          <button type="button" class="cam-swatch" style=${{ background: k.color }} aria-pressed=${i === selected}
            aria-label=${'Select ' + z.name} title=${k.meaning} onClick=${() => setSelected(i)}></button>
          <input class="cam-area-name" aria-label="Area name" value=${z.name} onInput=${(e) => setZone(i, { ...z, name: e.currentTarget.value })} />
          <span class="muted cam-area-kind">${k.label} · ${n} ${n === 1 ? 'point' : 'points'}${z.id ? ' · ' + z.id : ''}</span>
          <button type="button" class="btn" disabled=${n === 0}
            onClick=${() => setZone(i, { ...z, points: z.points.slice(0, -1) })}><${Icon} name="undo" />Undo last point</button>
          <button type="button" class="icon-btn" aria-label=${'Delete ' + z.name} onClick=${() => remove(i)}><${Icon} name="trash" /></button>
        </li>`;
      })}
    </ul>`;
}

const KINDS = [['object', 'Objects'], ['doorbell', 'Doorbell'], ['motion', 'Motion'], ['device', 'Devices']];

function Alerts({ draft, change, field }) {
  const n = draft.notify || {};
  const zoneNames = [...new Set((draft.zones || []).filter((z) => z.kind === 'zone' && z.name).map((z) => z.name))];
  return html`
    <${Switch} label="Send alerts from this camera" checked=${n.enabled} onChange=${(v) => change('notify.enabled', v)} />
    ${n.enabled && html`
      <${Field} label="What alerts"><${Chips} value=${n.kinds || []} options=${KINDS} onChange=${(v) => change('notify.kinds', v)} /><//>
      <${Field} label="Which objects" hint="None chosen: any."><${Chips} value=${n.objects || []} options=${OBJECTS}
        onChange=${(v) => change('notify.objects', v)} /><//>
      ${zoneNames.length > 0 && html`<${Field} label="Only in these zones" hint="None chosen: anywhere.">
        <div class="cam-alert-zones"><${Chips} value=${n.zones || []} options=${zoneNames.map((z) => [z, z])}
          onChange=${(v) => change('notify.zones', v)} /></div><//>`}
      <${Field} label="In these modes" hint="None chosen: all but Off."><${Chips} value=${n.modes || []} options=${modeOptions()}
        onChange=${(v) => change('notify.modes', v)} /><//>
      <${Field} label="Quiet time between alerts (seconds)">${(id) => html`<${NumberInput} id=${id} min="0" ...${field('notify.cooldown')} />`}<//>`}`;
}
