// The settings area: the grouped list of pages with its search, the working copy of the settings
// document with its save bar, and the General, People and System pages. Other pages come from their
// own files, loaded on first use.
import { html, useState, useEffect, useRef, useCallback, useMemo } from '/vendor/preact-htm.js';
import { store, set, useStore } from '../store.js';
import { get } from '../api/client.js';
import { loadState } from '../api/session.js';
import { camerasClock, setCamerasClock } from '../api/cameras.js';
import {
  getSettings, saveSettings, listUsers, saveUser, addUser, listSessions, removeUser, endSession, getSystem,
  getActivity,
} from '../api/system.js';
import { changesOf, withChanges } from '../edits.js';
import { fmtTime, fmtDay, zonedTime } from '../time.js';
import { fmtAge } from '../format.js';
import { toast, confirm, Dialog } from '../dialogs.js';
import { useLoad, Field, Switch, Segmented, Password, Chips, Placeholder } from '../controls.js';
import { Icon } from '../icons.js';
import { AccountCard } from './account-card.js';
import { UpdatesCard } from './updates-card.js';

// ---------------------------------------------------------------------------
// The pages

const lazy = (load, name) => () => load().then((m) => m[name]);

// Pages in their groups and order. `edits`: the page edits the settings document, so the area fetches
// it first. `load`: gives the page's component; pages without one are not built yet and open empty.
export const PAGES = [
  { group: 'This place', id: 'general', label: 'General', icon: 'home', edits: true,
    desc: 'Name, address and camera clocks',
    words: 'site public url link stay signed in session days time zone daylight' },
  { group: 'This place', id: 'users', label: 'People', icon: 'users',
    desc: 'Accounts and signed-in devices',
    words: 'user password viewer admin family sign out session google apple email' },
  { group: 'This place', id: 'peoplecars', label: 'People, Cars & Animals', icon: 'person',
    desc: 'Recognise and name regulars, privacy',
    words: 'face recognise passers-by names cars animals pets routine forget delete privacy',
    load: lazy(() => import('./people.js'), 'PeopleCarsSettings') },
  { group: 'This place', id: 'remote', label: 'Remote access', icon: 'globe', edits: true,
    desc: 'Reach it when you are away',
    words: 'tailscale vpn public cloudflare tunnel https qr phone outside internet',
    load: lazy(() => import('./remote.js'), 'RemoteSettings') },
  { group: 'This place', id: 'apps', label: 'Apps & alerts', icon: 'phone',
    desc: 'Get the app, alerts on this device',
    words: 'android windows iphone ipad mac linux download push notification install apk phone alerts pop-up popup overlay grouped layout shade animated',
    load: lazy(() => import('./devices-settings.js'), 'DevicesSettings') },
  { group: 'Cameras', id: 'cameras', label: 'Cameras', icon: 'camera',
    desc: 'Add, set up and reorder cameras',
    words: 'add new zone mask privacy ptz stream rtsp talk order brand onvif',
    load: lazy(() => import('./cameras.js'), 'CamerasSettings') },
  { group: 'Cameras', id: 'storage', label: 'Recording & storage', icon: 'database', edits: true,
    desc: 'How long footage is kept, backups',
    words: 'retention keep days disk space gb backup nas s3 cloud bucket clean-up folder',
    load: lazy(() => import('./storage.js'), 'StorageSettings') },
  { group: 'Cameras', id: 'detection', label: 'Detection', icon: 'eye', edits: true,
    desc: 'Train motion, object detector, number plates',
    words: 'codeproject deepstack alpr plate recogniser learned false alarm confidence motion train teach hide hidden filter ignore sensitivity',
    load: () => Promise.all([import('./learner-card.js'), import('./train.js')]).then(([l, t]) => t.withTrainCard(l.DetectionSettings)) },
  { group: 'Cameras', id: 'sounds', label: 'Sounds', icon: 'volume',
    desc: 'Listen for glass breaking, alarms, barking',
    words: 'audio sound listen microphone glass smoke alarm co dog bark baby crying shouting scream knock horn gunshot fireworks speech',
    load: lazy(() => import('./sounds.js'), 'SoundsSettings') },
  { group: 'Cameras', id: 'performance', label: 'Performance', icon: 'gauge', edits: true,
    desc: 'Picture quality and server load',
    words: 'cpu memory gif hd quality hardware acceleration gpu ultra-light balanced live',
    load: lazy(() => import('./performance.js'), 'PerformanceSettings') },
  { group: 'Alerts & connections', id: 'alerts', label: 'Alerts', icon: 'bell', edits: true,
    desc: 'Where alerts go, quiet hours',
    words: 'notification telegram ntfy pushover discord email gotify webhook gif picture test',
    load: lazy(() => import('./alerts.js'), 'AlertsSettings') },
  { group: 'Alerts & connections', id: 'smarthome', label: 'Smart home', icon: 'plug', edits: true,
    desc: 'Home Assistant, MQTT, voice and speakers',
    words: 'zigbee z-wave broker rtsp restream token tasmota shelly esphome speaker voice talk say piper whisper google nest alexa sonos lock light',
    load: lazy(() => import('./smarthome.js'), 'SmartHomeSettings') },
  { group: 'Alerts & connections', id: 'ai', label: 'AI', icon: 'sparkles', edits: true,
    desc: 'Your AI accounts and assistants',
    words: 'claude chatgpt gemini grok ollama openai anthropic api key model mcp assistant',
    load: lazy(() => import('./graduation-card.js'), 'AISettings') },
  { group: 'Alerts & connections', id: 'import', label: 'Import', icon: 'download',
    desc: 'Bring cameras over from Frigate',
    words: 'frigate config yml migrate move',
    load: lazy(() => import('./import.js'), 'ImportSettings') },
  { group: 'Server', id: 'switch', label: 'Ready check', icon: 'check',
    desc: 'Checklist and storage forecast',
    words: 'ready switch frigate forecast space retire',
    load: lazy(() => import('./ready.js'), 'ReadySettings') },
  { group: 'Server', id: 'health', label: 'Health', icon: 'activity', edits: true,
    desc: 'Problems and self-repair',
    words: 'problem repair freeze doctor diagnose fix',
    load: lazy(() => import('./health.js'), 'HealthSettings') },
  { group: 'Server', id: 'system', label: 'System', icon: 'server',
    desc: 'Version, updates, account, activity',
    words: 'update version uptime cpu memory log port account usage' },
];

const byId = new Map(PAGES.map((p) => [p.id, p]));

// The pages that match a search text: every word of it occurs in the label, description or search
// words.
export function findPages(text, pages = PAGES) {
  const words = String(text || '').toLowerCase().split(/\s+/).filter(Boolean);
  return pages.filter((p) => {
    const hay = [p.label, p.desc, p.words].join(' ').toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

// ---------------------------------------------------------------------------
// The working copy

const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

export function getPath(obj, path) {
  let v = obj;
  for (const k of String(path).split('.')) {
    if (v === null || typeof v !== 'object') return undefined;
    v = v[k];
  }
  return v;
}

// Sets a value by dotted path, making the objects on the way.
export function setPath(obj, path, value) {
  const keys = String(path).split('.');
  let o = obj;
  for (const k of keys.slice(0, -1)) {
    if (o[k] === null || typeof o[k] !== 'object') o[k] = {};
    o = o[k];
  }
  o[keys[keys.length - 1]] = value;
}

// What is sent: the working copy without the map of set secrets (the server's view of them).
function documentOf(doc) {
  const { secrets, ...rest } = doc || {};
  return rest;
}

// The area's copy of the settings view. Lives as long as the area does.
function useSettingsCopy(wanted) {
  const [st, setSt] = useState({ view: null, work: null, error: null, loading: false });
  const [, redraw] = useState(0);
  const handler = useRef(null);
  const viewText = useRef('');
  const fetching = useRef(false);

  const fetched = useRef(null);
  const accept = (view) => {
    fetched.current = view;
    viewText.current = JSON.stringify(view);
    setSt({ view, work: copy(view), error: null, loading: false });
  };
  const load = useCallback(async () => {
    if (fetching.current) return;
    fetching.current = true;
    setSt((s) => ({ ...s, loading: true, error: null }));
    try {
      accept(await getSettings());
    } catch (e) {
      setSt((s) => ({ ...s, loading: false, error: e }));
    } finally {
      fetching.current = false;
    }
  }, []);
  useEffect(() => { if (wanted && !st.view && !st.loading && !st.error) load(); }, [wanted]);

  // Saves what doc changed from the fetched view: the server lays it over the settings as they are now,
  // so a save from a page opened long ago never puts back what was changed elsewhere since. On success
  // the view becomes the reply.
  const saveDoc = async (doc, message = 'Saved') => {
    try {
      const view = await saveSettings(changesOf(documentOf(fetched.current), documentOf(doc)));
      accept(view);
      toast(message, 'ok');
      loadState().catch((e) => console.warn('state reload', e));
      return true;
    } catch (e) {
      toast(e.message || String(e), 'error');
      return false;
    }
  };

  const { view, work } = st;
  const latestWork = useRef(work);
  latestWork.current = work;
  const settings = {
    view,
    work,
    loading: st.loading,
    error: st.error,
    reload: load,
    get: (path) => getPath(work, path),
    set: (path, value) => {
      if (!work) return;
      setPath(work, path, value);
      redraw((n) => n + 1);
    },
    changed: !!work && JSON.stringify(work) !== viewText.current,
    save: (message) => saveDoc(latestWork.current, message),
    saveDoc,
    undo: () => { if (view) setSt((s) => ({ ...s, work: copy(s.view) })); },
    secretSet: (path) => !!(view && view.secrets && view.secrets[path]),
    // A page with a save of its own: while it is mounted the bar's Save calls fn; `changed` (optional)
    // shows the bar for changes the working copy does not hold.
    useSaveHandler(fn, changed = false) {
      const latest = useRef(fn);
      latest.current = fn;
      useEffect(() => {
        const h = { run: (...a) => latest.current(...a), changed };
        handler.current = h;
        redraw((n) => n + 1);
        return () => { if (handler.current === h) { handler.current = null; redraw((n) => n + 1); } };
      }, []);
      useEffect(() => {
        if (handler.current && handler.current.changed !== changed) {
          handler.current.changed = changed;
          redraw((n) => n + 1);
        }
      }, [changed]);
    },
  };
  settings.handler = handler.current;
  return settings;
}

// ---------------------------------------------------------------------------
// Shared pieces for every page

// One GET at once, then one every ms while the page is visible. A failed refresh keeps the last good
// answer and remembers the error; `put` takes an answer got elsewhere.
export function usePoll(load, ms) {
  const [st, setSt] = useState({ data: undefined, error: null, loading: true });
  const latest = useRef(load);
  latest.current = load;
  const seq = useRef(0);
  const refresh = useCallback(() => {
    const n = ++seq.current;
    setSt((s) => ({ ...s, loading: true }));
    return Promise.resolve().then(() => latest.current()).then(
      (data) => { if (n === seq.current) setSt({ data, error: null, loading: false }); },
      (error) => { if (n === seq.current) setSt((s) => ({ data: s.data, error, loading: false })); },
    );
  }, []);
  useEffect(() => {
    let timer = null;
    let stopped = false;
    const tick = async () => {
      if (document.visibilityState === 'visible') await refresh();
      if (!stopped) timer = setTimeout(tick, ms);
    };
    refresh().then(() => { if (!stopped) timer = setTimeout(tick, ms); });
    return () => { stopped = true; clearTimeout(timer); seq.current++; };
  }, [ms]);
  // An answer got elsewhere (a save's reply) taken as the data; a refresh already on its way is dropped.
  const put = useCallback((data) => { seq.current++; setSt({ data, error: null, loading: false }); }, []);
  return { ...st, refresh, put };
}

// A secret of the settings document: it arrives empty; while one is stored the empty field says so,
// and left empty it keeps the stored one.
export function SecretField({ settings, path, label }) {
  const value = settings.get(path);
  return html`<${Field} label=${label}>${(id) => html`<${Password} id=${id} value=${value || ''}
    autocomplete="new-password" placeholder=${settings.secretSet(path) ? 'Saved — type to replace' : undefined}
    onInput=${(v) => settings.set(path, v)} />`}<//>`;
}

// A list that did not load: its own heading, the error and a retry.
function LoadError({ title, error, onRetry }) {
  return html`<div class="card settings-error" role="alert">
    <h3>${title}</h3>
    <p class="muted">${(error && error.message) || String(error || '')}</p>
    <button type="button" class="btn" onClick=${onRetry}>Try again</button>
  </div>`;
}

const messageOf = (e) => (e && e.message) || String(e);

// ---------------------------------------------------------------------------
// The shell

const NARROW = '(max-width: 899.98px)';

let narrowQuery = null;

function useNarrow() {
  if (!narrowQuery && typeof window !== 'undefined' && window.matchMedia) narrowQuery = window.matchMedia(NARROW);
  const query = narrowQuery;
  const [narrow, setNarrow] = useState(query ? query.matches : false);
  useEffect(() => {
    if (!query) return undefined;
    const change = () => setNarrow(query.matches);
    query.addEventListener('change', change);
    change();
    return () => query.removeEventListener('change', change);
  }, []);
  return narrow;
}

function PageList({ current, pages }) {
  const [text, setText] = useState('');
  const found = findPages(text, pages);
  const groups = [...new Set(pages.map((p) => p.group))];
  const key = (e) => {
    if (e.key === 'Enter' && found.length) {
      e.preventDefault();
      setText('');
      location.hash = '#/settings/' + found[0].id;
    } else if (e.key === 'Escape' && text) {
      e.preventDefault();
      setText('');
    }
  };
  return html`<nav class="settings-nav" aria-label="Settings pages">
    <div class="settings-search">
      <${Icon} name="search" />
      <input type="search" value=${text} placeholder="Find a setting" aria-label="Find a setting"
        onInput=${(e) => setText(e.currentTarget.value)} onKeyDown=${key} />
    </div>
    ${found.length === 0 && html`<p class="settings-nomatch muted">Nothing matches “${text}”.</p>`}
    ${groups.map((g) => {
      const inGroup = found.filter((p) => p.group === g);
      if (!inGroup.length) return null;
      return html`<section class="settings-group" key=${g}>
        <h2 class="settings-group-title">${g}</h2>
        <ul>
          ${inGroup.map((p) => html`<li key=${p.id}><a class=${'settings-link' + (p.id === current ? ' here' : '')}
              href=${'#/settings/' + p.id} aria-current=${p.id === current ? 'page' : undefined}
              onClick=${() => setText('')}>
            <${Icon} name=${p.icon} size=${20} />
            <span class="settings-link-text"><span class="settings-link-label">${p.label}</span>
              <span class="settings-link-desc">${p.desc}</span></span>
            <${Icon} name="next" class="settings-link-go" />
          </a></li>`)}
        </ul>
      </section>`;
    })}
  </nav>`;
}

function UnknownPage() {
  return html`<div class="settings-unknown">
    <h1 class="page-title">That settings page doesn't exist</h1>
    <p class="muted">The link may be old or mistyped.</p>
    <a class="btn primary" href="#/settings/general">Go to General</a>
  </div>`;
}

// Components of pages from other files, once loaded; false when the file or export is missing.
const loaded = new Map();

function useLoaded(page) {
  const [, redraw] = useState(0);
  const want = page && page.load && !loaded.has(page.id);
  useEffect(() => {
    if (!want) return;
    let live = true;
    page.load().then(
      (comp) => { loaded.set(page.id, typeof comp === 'function' ? comp : false); },
      (e) => { console.warn('settings page', page.id, e); loaded.set(page.id, false); },
    ).then(() => live && redraw((n) => n + 1));
    return () => { live = false; };
  }, [page && page.id]);
  if (!page) return null;
  if (page.own) return page.own;
  if (!page.load) return false;
  return loaded.has(page.id) ? loaded.get(page.id) : undefined;
}

function SaveBar({ settings }) {
  const [busy, setBusy] = useState(false);
  const h = settings.handler;
  if (!settings.changed && !(h && h.changed) && !busy) return null;
  const save = async () => {
    setBusy(true);
    try {
      await (h ? h.run() : settings.save());
    } finally {
      setBusy(false);
    }
  };
  return html`<div class="unsaved-bar settings-savebar" role="region" aria-label="Unsaved changes">
    <span>Unsaved changes</span>
    <button type="button" class="btn" disabled=${busy} onClick=${() => settings.undo()}>Undo</button>
    <button type="button" class="btn primary" disabled=${busy} onClick=${save}>${busy ? 'Saving…' : 'Save'}</button>
  </div>`;
}

function OpenPage({ page, sub, settings }) {
  const Comp = useLoaded(page);
  // A page may put a short count beside its title (setBadge with a text, or null).
  const [badge, setBadge] = useState(null);
  const needsDoc = page.edits;
  let body;
  if (needsDoc && settings.error && !settings.view) {
    body = html`<${LoadError} title="Settings did not load" error=${settings.error} onRetry=${settings.reload} />`;
  } else if ((needsDoc && !settings.view) || Comp === undefined) {
    body = html`<${Placeholder} lines=${6} height="2.6em" />`;
  } else if (Comp) {
    body = html`<${Comp} sub=${sub} settings=${settings} setBadge=${setBadge} />`;
  }
  return html`<div class="settings-page" aria-busy=${body && body.type === Placeholder ? 'true' : undefined}>
    <h1 class="page-title">${page.label}${badge ? html` <span class="pill title-pill">${badge}</span>` : null}</h1>
    ${body}
    ${needsDoc && settings.view && html`<${SaveBar} settings=${settings} />`}
  </div>`;
}

export function SettingsPage({ tab, sub }) {
  useStore();
  const narrow = useNarrow();
  const admin = !!store.user && store.user.role === 'admin';
  const pages = admin ? PAGES : PAGES.filter((p) => p.id === 'apps');
  const id = admin ? tab : 'apps';
  const page = id ? byId.get(id) : null;
  const settings = useSettingsCopy(!!(admin && page && page.edits));
  const own = ownPages();
  const shown = page && own[page.id] ? { ...page, own: own[page.id] } : page;

  // #/settings opens General at once on a wide screen, without a history entry.
  useEffect(() => {
    if (!id && !narrow) {
      history.replaceState(history.state, '', '#/settings/general');
      set({ route: '/settings/general' });  // replaceState fires no hashchange
    }
  }, [id, narrow]);
  useEffect(() => { window.scrollTo(0, 0); }, [id, sub]);

  // One tree for both widths, so that crossing the break keeps the open page and what it holds.
  const list = admin && (!narrow || !id);
  const back = narrow && admin && id ? (sub ? '#/settings/' + id : '#/settings') : '';
  return html`<div class=${'page settings-area ' + (!admin ? 'single' : narrow ? 'narrow' : 'wide')}>
    ${narrow && !id ? html`<h1 class="page-title">Settings</h1>` : null}
    ${list ? html`<aside class="settings-side"><${PageList} current=${id || ''} pages=${pages} /></aside>` : null}
    <div class="settings-main">
      ${back ? html`<a class="settings-back" href=${back}><${Icon} name="back" />${sub && page ? page.label : 'Settings'}</a>` : null}
      ${!id ? null : page ? html`<${OpenPage} page=${shown} sub=${sub} settings=${settings} key=${page.id} />`
        : html`<${UnknownPage} />`}
    </div>
  </div>`;
}

// ---------------------------------------------------------------------------
// General

const FALLBACK_ZONES = [
  'Pacific/Honolulu', 'America/Anchorage', 'America/Los_Angeles', 'America/Denver', 'America/Chicago',
  'America/New_York', 'America/Sao_Paulo', 'Atlantic/Reykjavik', 'Europe/London', 'Europe/Paris',
  'Europe/Berlin', 'Europe/Athens', 'Africa/Cairo', 'Africa/Johannesburg', 'Europe/Moscow', 'Asia/Dubai',
  'Asia/Karachi', 'Asia/Kolkata', 'Asia/Dhaka', 'Asia/Bangkok', 'Asia/Singapore', 'Asia/Shanghai',
  'Asia/Tokyo', 'Australia/Perth', 'Australia/Darwin', 'Australia/Adelaide', 'Australia/Brisbane',
  'Australia/Sydney', 'Australia/Melbourne', 'Australia/Hobart', 'Pacific/Auckland',
];

// Every zone the browser knows, else the short list; UTC first when missing.
export function allZones(intl = Intl) {
  let list = [];
  try { list = intl.supportedValuesOf ? intl.supportedValuesOf('timeZone') : []; } catch { list = []; }
  if (!list.length) list = FALLBACK_ZONES;
  return list.includes('UTC') ? [...list] : ['UTC', ...list];
}

const zoneText = (z) => z.replace(/_/g, ' ');
const squash = (s) => String(s).toLowerCase().replace(/[_/\s]+/g, ' ').trim();

// The zones a typed place leaves in the list.
export function matchZones(text, zones) {
  const t = squash(text);
  if (!t) return zones;
  return zones.filter((z) => squash(z).includes(t));
}

// "1.5 h" from 3600 seconds on, else whole seconds.
export function offsetText(seconds) {
  const s = Math.abs(Number(seconds) || 0);
  return s >= 3600 ? (s / 3600).toFixed(1) + ' h' : Math.round(s) + ' s';
}

// What one camera's last clock check says.
export function clockLine(r) {
  if (r.error && !r.synced) return 'Needs a one-time setting on the camera. ' + String(r.error).slice(0, 400);
  if (Math.abs(Number(r.offBy) || 0) > 2) return 'Corrected (was ' + offsetText(r.offBy) + ' off)';
  return 'Exact';
}

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function zoneKnown(z) {
  try { new Intl.DateTimeFormat('en-US', { timeZone: z }); return true; } catch { return false; }
}

function useNow(ms) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => { const t = setInterval(() => setNow(Date.now()), ms); return () => clearInterval(t); }, [ms]);
  return now;
}

function TimeCard({ settings }) {
  const zones = useMemo(() => allZones(), []);
  const [text, setText] = useState('');
  const now = useNow(15000);
  const choice = settings.get('timezone') || '';
  const h24 = settings.get('clock') === '24';
  const storedEmpty = !(settings.view && settings.view.timezone);
  const serverZone = storedEmpty && store.state ? store.state.timezone || '' : '';
  const device = new Intl.DateTimeFormat().resolvedOptions().timeZone || '';

  const matches = matchZones(text, zones);
  const search = (value) => {
    setText(value);
    const found = matchZones(value, zones);
    if (squash(value) && found.length === 1 && found[0] !== choice) settings.set('timezone', found[0]);
  };
  let note = '';
  if (squash(text)) {
    if (matches.length === 0) note = 'No place matches "' + text + '". Try the nearest big city.';
    else if (matches.length > 1) note = matches.length + ' places match. Pick one from the list.';
  }
  const listed = choice && !matches.includes(choice) ? [choice, ...matches] : matches;
  const zone = choice || serverZone;
  let there;
  if (!zone) there = 'No time zone is set yet, so alerts and rules may use the wrong time. Pick your place above.';
  else if (zoneKnown(zone)) {
    const z = zonedTime(now, zone);
    there = 'Time there now: ' + WEEKDAYS[z.wd] + ' ' + z.d + ' ' + MONTHS[z.m - 1] + ', ' + fmtTime(now, { zone, h24 });
  } else there = 'Uses the server\'s own time zone.';

  return html`<section class="card settings-card">
    <h2>Time</h2>
    <${Field} label="Find your place" hint=${note || undefined}>${(id) => html`<input id=${id} type="search"
      value=${text} placeholder="Type a city, like Adelaide" onInput=${(e) => search(e.currentTarget.value)} />`}<//>
    <${Field} label="Time zone">${(id) => html`<select id=${id} value=${choice}
        onChange=${(e) => settings.set('timezone', e.currentTarget.value)}>
      <option value="">Same as the server${serverZone && choice === '' ? ' (' + serverZone + ')' : ''}</option>
      ${listed.map((z) => html`<option value=${z} key=${z}>${zoneText(z)}</option>`)}
    </select>`}<//>
    ${device && device !== choice && html`<button type="button" class=${'btn' + (choice ? '' : ' primary')}
      onClick=${() => settings.set('timezone', device)}>Use this device's zone (${device})</button>`}
    <p class="settings-there">${there}</p>
    <${Field} label="Clock"><${Segmented} label="Clock" value=${h24 ? '24' : '12'}
      options=${[['12', '12-hour'], ['24', '24-hour']]} onChange=${(v) => settings.set('clock', v)} /><//>
  </section>`;
}

function ClocksCard({ settings }) {
  const [list, setList] = useState([]);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    camerasClock().then((l) => { if (live && Array.isArray(l)) setList(l); },
      (e) => console.warn('camera clocks', e));
    return () => { live = false; };
  }, []);
  const run = async () => {
    setBusy(true);
    try {
      const l = await setCamerasClock({});
      setList(Array.isArray(l) ? l : []);
    } catch (e) {
      toast(messageOf(e), 'error');
    } finally {
      setBusy(false);
    }
  };
  const sorted = [...list].sort((a, b) => String(a.name || a.camera).localeCompare(String(b.name || b.camera)));
  return html`<section class="card settings-card">
    <h2>Camera clocks</h2>
    <p class="muted">Cameras print their own clock on every picture. Wardvale checks them once a day.</p>
    <${Switch} label="Keep every camera's clock exact" checked=${!settings.get('noClockSync')}
      onChange=${(on) => settings.set('noClockSync', !on)} />
    ${sorted.length > 0 && html`<ul class="settings-rows clock-list">
      ${sorted.map((r) => html`<li key=${r.camera}><span class="row-name">${r.name || r.camera}</span>
        <span class=${'row-detail' + (r.error && !r.synced ? ' warn' : '')}>${clockLine(r)}</span></li>`)}
    </ul>`}
    <div class="settings-actions">
      <button type="button" class="btn" disabled=${busy} onClick=${run}>${busy ? 'Setting clocks…' : 'Set camera clocks now'}</button>
    </div>
  </section>`;
}

function GeneralPage({ settings }) {
  const days = settings.get('sessionDays');
  return html`<div class="settings-cards">
    <section class="card settings-card">
      <h2>This place</h2>
      <${Field} label="Name of this place">${(id) => html`<input id=${id} value=${settings.get('siteName') || ''}
        onInput=${(e) => settings.set('siteName', e.currentTarget.value)} />`}<//>
      <${Field} label="Public address (optional)"
        hint="The address from outside that alert links and pictures use, like https://cams.example.com">${(id) => html`<input
        id=${id} type="url" inputmode="url" autocapitalize="none" spellcheck=${false}
        value=${settings.get('publicUrl') || ''} onInput=${(e) => settings.set('publicUrl', e.currentTarget.value.trim())} />`}<//>
      <${Field} label="Stay signed in for" hint="1 to 3650 days">${(id) => html`<div class="input-unit"><input id=${id}
        type="number" inputmode="numeric" min="1" max="3650" value=${days ?? ''}
        onInput=${(e) => {
          const v = Math.round(Number(e.currentTarget.value));
          if (e.currentTarget.value !== '' && Number.isFinite(v)) settings.set('sessionDays', Math.min(3650, Math.max(1, v)));
        }} /><span>days</span></div>`}<//>
    </section>
    <${TimeCard} settings=${settings} />
    <${ClocksCard} settings=${settings} />
  </div>`;
}

// ---------------------------------------------------------------------------
// People

const KINDS = { web: 'Browser', device: 'App', kiosk: 'Wall screen', mcp: 'AI assistant' };

const seesPeople = (u) => (u.people === undefined || u.people === null ? u.role === 'admin' : !!u.people);

export function accountLine(u) {
  const parts = [u.role === 'admin' ? 'Admin (full control)' : 'Viewer'];
  const n = (u.cameras || []).length;
  parts.push(u.role === 'admin' || n === 0 ? 'All cameras' : n + (n === 1 ? ' camera' : ' cameras'));
  return parts.join(' · ') + (seesPeople(u) ? ' · People, Cars & Animals' : '');
}

// The dialog's fields for an account (none: a new one), and what of them a save sends.
const personFields = (person) => ({
  username: person ? person.username : '',
  password: '',
  signOutOthers: false,
  accountEmail: person ? person.accountEmail || '' : '',
  role: person ? (person.role === 'admin' ? 'admin' : 'viewer') : 'viewer',
  people: person ? person.people : undefined,
  cameras: person ? [...(person.cameras || [])] : [],
});
const personBody = (f) => ({
  username: f.username.trim(),
  accountEmail: f.accountEmail.trim(),
  role: f.role,
  people: f.people,
  cameras: f.role === 'admin' ? [] : f.cameras,
});

function PersonDialog({ person, onClose, onSaved }) {
  const editing = !!person;
  const cameras = (store.state && store.state.cameras) || [];
  const [f, setF] = useState(() => personFields(person));
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const change = (patch) => setF((o) => ({ ...o, ...patch }));
  const accountOnly = store.accountsRequired && !(person && person.hasPassword);
  const submit = async (e) => {
    e.preventDefault();
    setError('');
    setBusy(true);
    let body = personBody(f);
    try {
      if (editing) {
        // Only what this dialog changed goes onto the account as it is now: the list it was opened
        // from may be older than a change made elsewhere.
        const list = await listUsers();
        const now = Array.isArray(list) && list.find((u) => u && u.id === person.id);
        if (now) body = withChanges(personBody(personFields(now)), personBody(personFields(person)), body);
      }
      if (!accountOnly) {
        body.password = f.password;
        if (editing && f.password) body.signOutOthers = f.signOutOthers;
      }
      if (editing) await saveUser(person.id, body);
      else await addUser(body);
    } catch (err) {
      setError(messageOf(err));
      setBusy(false);
      return;
    }
    toast(editing ? 'Saved' : 'Added ' + (body.username || body.accountEmail), 'ok');
    onSaved();
  };
  return html`<${Dialog} title=${editing ? 'Edit ' + person.username : 'Add a person'} onClose=${onClose}
      class="person-dialog">
    <form onSubmit=${submit} novalidate>
      <${Field} label="Name">${(id) => html`<input id=${id} name="username" autocapitalize="none"
        spellcheck=${false} value=${f.username} onInput=${(e) => change({ username: e.currentTarget.value })} />`}<//>
      ${accountOnly ? html`
        <${Field} label="Their email"
          hint="They sign in with their Google, Apple or email account, so they need no password here.">${(id) => html`<input
          id=${id} type="email" autocapitalize="none" spellcheck=${false} value=${f.accountEmail}
          onInput=${(e) => change({ accountEmail: e.currentTarget.value })} />`}<//>`
      : html`
        <${Field} label=${editing ? 'New password (leave empty to keep)' : 'Password'}>${(id) => html`<${Password}
          id=${id} value=${f.password} autocomplete="new-password" onInput=${(v) => change({ password: v })} />`}<//>
        ${editing && f.password && html`<div class="field"><${Switch} label="Sign out their other devices"
          checked=${f.signOutOthers} onChange=${(v) => change({ signOutOthers: v })} /></div>`}
        <${Field} label="Google, Apple or email account (optional)">${(id) => html`<input id=${id} type="email"
          autocapitalize="none" spellcheck=${false} value=${f.accountEmail}
          onInput=${(e) => change({ accountEmail: e.currentTarget.value })} />`}<//>`}
      <fieldset class="role-choice">
        <legend class="field-label">What they can do</legend>
        ${[['viewer', 'Viewer', 'Watch cameras, get alerts, arm/disarm'], ['admin', 'Admin', 'Everything, including settings']]
          .map(([v, name, what]) => html`<label class=${'choice' + (f.role === v ? ' on' : '')} key=${v}>
            <input type="radio" name="role" value=${v} checked=${f.role === v} onChange=${() => change({ role: v })} />
            <span><strong>${name}</strong><span class="muted">${what}</span></span>
          </label>`)}
      </fieldset>
      <div class="field"><${Switch} label="Can see People, Cars & Animals"
        checked=${f.people === undefined || f.people === null ? f.role === 'admin' : f.people}
        onChange=${(v) => change({ people: v })} /></div>
      ${f.role !== 'admin' && cameras.length > 0 && html`<${Field} label="Cameras they can see"
          hint="None chosen means all cameras.">
        <${Chips} value=${f.cameras} options=${cameras.map((c) => [c.id, c.name || c.id])}
          onChange=${(v) => change({ cameras: v })} /><//>`}
      ${error && html`<p class="form-error" role="alert">${error}</p>`}
      <div class="dialog-actions">
        <button type="button" class="btn" onClick=${onClose}>Cancel</button>
        <button type="submit" class="btn primary" disabled=${busy}>${busy ? 'Saving…' : 'Save'}</button>
      </div>
    </form>
  <//>`;
}

function PeoplePage() {
  const users = useLoad(() => listUsers(), []);
  const sessions = useLoad(() => listSessions(), []);
  const [editing, setEditing] = useState(null);  // null, 'new' or a user
  const me = store.user && store.user.id;

  const remove = async (u) => {
    const yes = await confirm({
      title: 'Remove ' + u.username + '?', text: 'They will no longer be able to sign in.', yes: 'Remove', danger: true,
    });
    if (!yes) return;
    try {
      await removeUser(u.id);
      toast('Removed ' + u.username, 'ok');
    } catch (e) {
      toast(messageOf(e), 'error');
    }
    users.reload();
    sessions.reload();
  };
  const signOut = async (s) => {
    try {
      await endSession(s.id);
      toast('Signed out ' + (s.name || KINDS[s.kind] || s.kind), 'ok');
    } catch (e) {
      toast(messageOf(e), 'error');
    }
    sessions.reload();
  };

  let accounts;
  if (users.error && users.data === undefined) {
    accounts = html`<${LoadError} title="Accounts did not load" error=${users.error} onRetry=${users.reload} />`;
  } else if (users.data === undefined) {
    accounts = html`<${Placeholder} lines=${3} height="2.6em" />`;
  } else {
    accounts = html`<ul class="settings-rows account-list">
      ${users.data.map((u) => html`<li key=${u.id}>
        <div class="row-main">
          <span class="row-name">${u.username}${u.id === me ? ' (you)' : ''}</span>
          <span class="row-detail">${accountLine(u)}</span>
          ${u.accountEmail && html`<span class="row-detail">${u.hasPassword ? '' : 'Signs in with Google, Apple or email: '}${u.accountEmail}</span>`}
        </div>
        <div class="row-actions">
          <button type="button" class="btn" onClick=${() => setEditing(u)}>Edit</button>
          ${u.id !== me && html`<button type="button" class="btn" onClick=${() => remove(u)}>Remove</button>`}
        </div>
      </li>`)}
    </ul>`;
  }

  let devices;
  if (sessions.error && sessions.data === undefined) {
    devices = html`<${LoadError} title="Devices did not load" error=${sessions.error} onRetry=${sessions.reload} />`;
  } else if (sessions.data === undefined) {
    devices = html`<${Placeholder} lines=${3} height="2.6em" />`;
  } else if (!sessions.data.length) {
    devices = html`<p class="muted">Nobody is signed in.</p>`;
  } else {
    const list = [...sessions.data].sort((a, b) => (b.lastUsed || 0) - (a.lastUsed || 0));
    const whose = new Map((users.data || []).map((u) => [u.id, u.username]));
    devices = html`<ul class="settings-rows device-list">
      ${list.map((s) => html`<li key=${s.id}>
        <div class="row-main">
          <span class="row-name">${s.name || KINDS[s.kind] || s.kind}</span>
          <span class="row-detail">${[KINDS[s.kind] || s.kind, whose.get(s.userId), 'used ' + fmtAge(s.lastUsed)]
            .filter(Boolean).join(' · ')}</span>
        </div>
        <div class="row-actions"><button type="button" class="btn" onClick=${() => signOut(s)}>Sign out</button></div>
      </li>`)}
    </ul>`;
  }

  return html`<div class="settings-cards">
    <section class="card settings-card">
      <div class="card-head"><h2>Accounts</h2>
        <button type="button" class="btn primary" onClick=${() => setEditing('new')}><${Icon} name="user-plus" />Add a person</button>
      </div>
      ${accounts}
    </section>
    <section class="card settings-card">
      <h2>Signed-in devices</h2>
      ${devices}
    </section>
    ${editing && html`<${PersonDialog} person=${editing === 'new' ? null : editing} onClose=${() => setEditing(null)}
      onSaved=${() => { setEditing(null); users.reload(); sessions.reload(); }} />`}
  </div>`;
}

// ---------------------------------------------------------------------------
// System

// "3d 4h", "2h 5m", "45s".
export function runningFor(seconds) {
  const t = Math.max(0, Math.floor(Number(seconds) || 0));
  if (t >= 86400) return Math.floor(t / 86400) + 'd ' + Math.floor((t % 86400) / 3600) + 'h';
  if (t >= 3600) return Math.floor(t / 3600) + 'h ' + Math.floor((t % 3600) / 60) + 'm';
  if (t >= 60) return Math.floor(t / 60) + 'm ' + (t % 60) + 's';
  return t + 's';
}

const YEAR_ONE = -62135596800000;

function recordingLines(h) {
  return (h.recording || []).map((r) => {
    const which = r.stream === 'sub' ? 'Low' : 'High';
    return which + ': ' + (r.status || 'unknown') + (r.error ? ' — ' + r.error : '');
  });
}

function CamerasTable({ health }) {
  const cams = (store.state && store.state.cameras) || [];
  const names = new Map(cams.map((c) => [c.id, c.name || c.id]));
  const ids = Object.keys(health || {}).sort((a, b) => String(names.get(a) || a).localeCompare(String(names.get(b) || b)));
  if (!ids.length) return html`<p class="muted">No cameras yet.</p>`;
  return html`<div class="table-wrap"><table class="settings-table">
    <thead><tr><th>Camera</th><th>Live</th><th>Recording</th><th>Detection</th><th>Last footage</th></tr></thead>
    <tbody>${ids.map((id) => {
      const h = health[id] || {};
      const lines = recordingLines(h);
      const detection = h.detection && h.detection.status ? h.detection.status
        : h.motion ? 'server motion: ' + h.motion.status : '—';
      return html`<tr key=${id}>
        <th scope="row">${names.get(id) || id}</th>
        <td data-label="Live"><span class=${h.online ? 'ok' : 'warn'}>${h.online ? 'Online' : 'Not connected'}</span>
          ${h.viewers > 0 && html`<span class="muted"> · ${h.viewers} watching</span>`}</td>
        <td data-label="Recording">${lines.length ? lines.map((l) => html`<div key=${l}>${l}</div>`) : '—'}</td>
        <td data-label="Detection">${detection}</td>
        <td data-label="Last footage">${h.lastFootage > 0 && h.lastFootage !== YEAR_ONE ? fmtAge(h.lastFootage) : 'None'}</td>
      </tr>`;
    })}</tbody>
  </table></div>`;
}

function Figure({ label, children }) {
  return html`<div class="figure"><span class="figure-label">${label}</span><span class="figure-value">${children}</span></div>`;
}

function SystemPage() {
  const sys = usePoll(() => getSystem(), 10000);
  const activity = useLoad(() => getActivity(), []);
  const s = sys.data;
  // The updates and account cards load by themselves: they show whether or not the figures did.
  let top;
  let rest = null;
  if (!s && sys.error) top = html`<${LoadError} title="System details did not load" error=${sys.error} onRetry=${sys.refresh} />`;
  else if (!s) top = html`<${Placeholder} lines=${4} height="2.6em" />`;
  else {
    const p = s.processes || {};
    const cpu = typeof p.totalCpu === 'number' ? p.totalCpu.toFixed(1) + '%' : '—';
    const mem = typeof p.totalMemMB === 'number' ? p.totalMemMB : p.heapMB;
    const ports = s.ports || {};
    top = html`
      <section class="card settings-card">
        <div class="figures">
          <${Figure} label="Version">${s.version}<//>
          <${Figure} label="Running for">${runningFor(s.uptime)}<//>
          <${Figure} label="Stream engine"><span class=${s.go2rtc ? 'ok' : 'warn'}>${s.go2rtc ? 'OK' : 'Down'}</span><//>
          <${Figure} label="CPU now">${cpu}<//>
          <${Figure} label="Memory">${typeof mem === 'number' ? Math.round(mem) + ' MB' : '—'}<//>
          <${Figure} label="Hardware video">${s.hwaccel || '—'}<//>
        </div>
        ${typeof p.totalCpu !== 'number' && html`<p class="muted small">Detailed process figures are shown on Linux/Unraid.</p>`}
        ${!s.go2rtc && s.go2rtcError && html`<div class="alert-box" role="alert">${s.go2rtcError}</div>`}
        ${sys.error && html`<p class="form-error">${messageOf(sys.error)}</p>`}
      </section>`;
    rest = html`
      <section class="card settings-card">
        <h2>Details</h2>
        <dl class="details">
          <dt>Data folder</dt><dd>${s.dataDir}</dd>
          <dt>Ports</dt><dd>web ${ports.web} · RTSP ${ports.rtsp} · WebRTC ${ports.webrtc}</dd>
          <dt>Runs</dt><dd>${s.docker ? 'Docker' : 'Directly on the server'}</dd>
          <dt>AI checks today</dt><dd>${s.aiUsageToday || 0}</dd>
          <dt>ffmpeg</dt><dd>${s.ffmpeg || 'not found'}</dd>
        </dl>
      </section>
      <section class="card settings-card">
        <h2>Cameras</h2>
        <${CamerasTable} health=${s.health} />
      </section>`;
  }
  let log;
  if (activity.error && activity.data === undefined) {
    log = html`<${LoadError} title="Activity did not load" error=${activity.error} onRetry=${activity.reload} />`;
  } else if (activity.data === undefined) log = html`<${Placeholder} lines=${5} />`;
  else if (!activity.data.length) log = html`<p class="muted">Nothing logged yet.</p>`;
  else {
    log = html`<ul class="activity-list">${activity.data.map((a, i) => html`<li key=${i} class=${'level-' + a.level}>
      <time>${fmtDay(a.ts)} ${fmtTime(a.ts, { seconds: true })}</time><span>${a.msg}</span></li>`)}</ul>`;
  }
  return html`<div class="settings-cards">
    ${top}
    <${UpdatesCard} />
    <${AccountCard} />
    ${rest}
    <section class="card settings-card"><h2>Activity</h2>${log}</section>
  </div>`;
}

// Pages of this file.
function ownPages() {
  return { general: GeneralPage, users: PeoplePage, system: SystemPage };
}
