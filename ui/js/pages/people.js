// People, Cars & Animals (#/people, #/people/<id>): everyone and everything the cameras saw, grouped and
// named — today at a glance, the last day's coverage, the open "Is this …?" questions and a grid per kind
// — and one identity's view with its routine and sightings; the who-chips of the events page; and the
// settings tab of the same name. The AI-training parts come from their own file.
import { html, useState, useEffect, useRef, useMemo, useCallback } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { withToken } from '../api/client.js';
import { loadState } from '../api/session.js';
import {
  personPhotoPath, sightingPicturePath, sightingPlatePath, getPeople, getPerson, getSightings,
  personExportPath, peopleExportPath, patchPerson, mergePerson, deletePerson, splitSighting, deleteSighting,
  answerSuggestion, undoDecision, getLearning, getPeopleSettings, savePeopleSettings, deleteAllPeople,
} from '../api/people.js';
import { onLive } from '../messages.js';
import { navigate } from '../routing.js';
import { fmtDateTime, startOfDay, addDays, dayKey, parseDayKey } from '../time.js';
import { fmtAge } from '../format.js';
import { toast, confirm, prompt, attempt, Dialog } from '../dialogs.js';
import { Field, Switch, Segmented, EmptyState, Spinner, Placeholder, Borrowed } from '../controls.js';
import { Icon } from '../icons.js';

// ---------------------------------------------------------------------------
// Words

export const KINDS = {
  person: { label: 'People', one: 'person', icon: 'person' },
  vehicle: { label: 'Cars', one: 'vehicle', icon: 'car' },
  animal: { label: 'Animals', one: 'animal', icon: 'paw' },
};
const KIND_ORDER = ['person', 'vehicle', 'animal'];
const kindOf = (k) => KINDS[k] || KINDS.person;

const RANGES = [['all', 'Any time'], ['today', 'Today'], ['7', 'Last 7 days'], ['30', 'Last 30 days'], ['custom', 'Pick dates']];
const SORTS = [['last', 'Last seen'], ['most', 'Most seen'], ['first', 'Newest first seen'], ['name', 'Name']];
const WHO = [['', 'Everyone'], ['new', 'New this week'], ['regulars', 'Regulars'], ['family', 'Me & family']];
const WHAT = {
  person: [['', 'Anything'], ['walked', 'Walked past']],
  vehicle: [['', 'Anything'], ['drove', 'Drove past'], ['parked', 'Parked']],
};
const WHAT_WORDS = {
  'walked past': 'Walked past', 'at the door': 'At the front door', 'drove past': 'Drove past', parked: 'Parked',
  'got out': 'Got out of a car', 'got in': 'Got into a car', 'near the car': 'Near a parked car', seen: 'Seen',
};
const SEARCH_HINT = {
  vehicle: 'Name, colour or plate ABC123',
  person: 'Name, or clothes: red shirt, backpack',
  animal: 'Name or description',
};
const NONE_YET = {
  person: 'Someone gets a name of their own here once a camera sees them.',
  vehicle: 'Cars get a name of their own here once a camera sees them drive past or park.',
  animal: 'Pets and other animals get a name of their own here once a camera sees them.',
};

// "once", "twice", else "N times".
export function timesText(n) {
  const c = Number(n) || 0;
  return c === 1 ? 'once' : c === 2 ? 'twice' : c + ' times';
}

// A length of time worded by minutes: "under a minute", "12 min", "2 h", "2 h 5 min".
export function durationText(ms) {
  const mins = Math.floor(Math.max(0, Number(ms) || 0) / 60000);
  if (mins < 1) return 'under a minute';
  if (mins < 60) return mins + ' min';
  const h = Math.floor(mins / 60);
  const m = mins % 60;
  return h + ' h' + (m ? ' ' + m + ' min' : '');
}

// The card's usual text: left out below 3 sightings and when it starts with "Seen".
export function usualText(identity) {
  const u = typeof identity.usual === 'string' ? identity.usual : '';
  if ((identity.sightings || 0) < 3 || !u || u.startsWith('Seen')) return '';
  return u.startsWith('Usually ') ? 'usually ' + u.slice('Usually '.length) : u;
}

const countWord = (kind, n) => (n === 1 ? kindOf(kind).one : kindOf(kind).label.toLowerCase());

// The coverage line, or '' when nothing was seen, nothing alarmed and nothing waits.
export function coverageText(coverage) {
  const c = coverage && typeof coverage === 'object' ? coverage : {};
  const parts = [];
  let alarms = 0;
  let waiting = 0;
  for (const k of KIND_ORDER) {
    const x = c[k] || {};
    alarms += x.alarms || 0;
    waiting += x.waiting || 0;
    if (x.seen > 0) parts.push(x.seen + ' ' + countWord(k, x.seen) + ' seen, ' + (x.named || 0) + ' named');
  }
  if (!parts.length && !alarms && !waiting) return '';
  let text = 'Last 24 h: ' + (parts.length ? parts.join(' · ') : 'nobody seen yet');
  if (alarms) text += ' · ' + alarms + ' camera ' + (alarms === 1 ? 'alert' : 'alerts') + ' with nobody in the full picture';
  if (waiting) text += ' · ' + waiting + ' still being checked';
  return text;
}

// The from and to of a range, in ms (either may be undefined).
export function rangeBounds(range, custom, now = Date.now()) {
  const today = startOfDay(now);
  switch (range) {
    case 'today': return { from: today };
    case '7': return { from: addDays(today, -6) };
    case '30': return { from: addDays(today, -29) };
    case 'custom': {
      const from = parseDayKey(custom.from);
      const to = parseDayKey(custom.to);
      return { from: Number.isFinite(from) ? from : undefined, to: Number.isFinite(to) ? addDays(to, 1) : undefined };
    }
    default: return {};
  }
}

const camName = (id) => {
  const cam = ((store.state && store.state.cameras) || []).find((c) => c && c.id === id);
  return (cam && cam.name) || id;
};
const messageOf = (e) => (e && e.message) || String(e);
const isAdmin = () => !!store.user && store.user.role === 'admin';
const photoURL = (id, query) => withToken(personPhotoPath(id, query));
const pictureURL = (sid, query) => withToken(sightingPicturePath(sid, query));

// ---------------------------------------------------------------------------
// Remembered choices

const SAVED_PREFIX = 'wv.people.';

function readSaved(name, fallback) {
  try {
    const raw = localStorage.getItem(SAVED_PREFIX + name);
    if (raw === null) return fallback;
    const v = JSON.parse(raw);
    return typeof v === typeof fallback ? v : fallback;
  } catch {
    return fallback;
  }
}

// One choice of the lists view, kept per browser under "wv.people." + name.
export function useSaved(name, fallback) {
  const [value, setValue] = useState(() => readSaved(name, fallback));
  const change = useCallback((v) => {
    setValue(v);
    try { localStorage.setItem(SAVED_PREFIX + name, JSON.stringify(v)); } catch { /* storage refused: kept for this visit */ }
  }, [name]);
  return [value, change];
}

// Calls fn once `ms` after the last of a burst of live messages of the given types.
function useLiveWait(types, ms, fn) {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    let timer = null;
    const off = onLive((type) => {
      if (!types.includes(type)) return;
      clearTimeout(timer);
      timer = setTimeout(() => latest.current(), ms);
    });
    return () => { off(); clearTimeout(timer); };
  }, []);
}

// ---------------------------------------------------------------------------
// The page

export function PeoplePage({ id }) {
  useStore();
  const user = store.user || {};
  if (!user.people) return html`<${NotAvailable} admin=${user.role === 'admin'} />`;
  const n = Number(id);
  if (Number.isInteger(n) && n > 0) return html`<${IdentityView} key=${n} id=${n} />`;
  return html`<${PeopleHome} />`;
}

function NotAvailable({ admin }) {
  return html`<div class="page pc-page">
    <${EmptyState} icon="users" title="People, Cars & Animals is not available">
      ${admin
        ? html`<p>It is turned off, or your account is not allowed to see it.</p>
          <a class="btn primary" href="#/settings/peoplecars">Open its settings</a>`
        : html`<p>Ask an admin to allow your account to see it.</p>`}
    <//>
  </div>`;
}

// ---------------------------------------------------------------------------
// The lists view

function PeopleHome() {
  const admin = isAdmin();
  const [kind, setKind] = useSaved('kind', 'person');
  const [cam, setCam] = useSaved('cam', '');
  const [zone, setZone] = useSaved('zone', '');
  const [what, setWhat] = useSaved('what', '');
  const [range, setRange] = useSaved('range', 'all');
  const [show, setShow] = useSaved('show', '');
  const [sort, setSort] = useSaved('sort', 'last');
  const [search, setSearch] = useState('');
  const [custom, setCustom] = useState(() => {
    const now = Date.now();
    return { from: dayKey(addDays(startOfDay(now), -6)), to: dayKey(now) };
  });
  const [st, setSt] = useState({ data: null, error: null, loading: true });
  const seq = useRef(0);

  const k = KINDS[kind] ? kind : 'person';
  const { from, to } = rangeBounds(range, custom);
  const query = {
    kind: k, q: search.trim() || undefined, camera: cam || undefined, zone: zone || undefined,
    what: (k !== 'animal' && what) || undefined, filter: show || undefined, sort, from, to,
  };
  const queryKey = JSON.stringify(query);
  const queryRef = useRef(query);
  queryRef.current = query;

  const load = useCallback(() => {
    const n = ++seq.current;
    setSt((s) => ({ ...s, loading: true }));
    getPeople(queryRef.current).then(
      (data) => { if (n === seq.current) setSt({ data, error: null, loading: false }); },
      (error) => { if (n === seq.current) setSt((s) => ({ data: s.data, error, loading: false })); },
    );
  }, []);

  // At once while the search box is empty, else after a pause in typing.
  useEffect(() => {
    if (!search) { load(); return undefined; }
    const t = setTimeout(load, 250);
    return () => clearTimeout(t);
  }, [queryKey]);
  useLiveWait(['event', 'visit'], 4000, load);
  useLiveWait(['peopletrain'], 1500, load);

  const filtered = !!(search.trim() || cam || zone || (k !== 'animal' && what) || range !== 'all' || show);
  const clear = () => {
    setSearch(''); setCam(''); setZone(''); setWhat(''); setRange('all'); setShow('');
  };
  const changeKind = (v) => { setKind(v); setWhat(''); };

  const d = st.data;
  if (!d && st.error) {
    const off = /turned off/i.test(messageOf(st.error));
    return html`<div class="page pc-page">
      ${off
        ? html`<${EmptyState} icon="users" title="People, Cars & Animals is off">
            <p>${messageOf(st.error)}</p>
            ${admin && html`<a class="btn primary" href="#/settings/peoplecars">Turn it on</a>`}<//>`
        : html`<${EmptyState} icon="alert" title="This did not load">
            <p>${messageOf(st.error)}</p>
            <button type="button" class="btn" onClick=${load}>Try again</button><//>`}
    </div>`;
  }
  const info = kindOf(k);
  return html`<div class="page pc-page">
    <div class="pc-head">
      <h1 class="page-title">People, Cars & Animals</h1>
      <div class="pc-head-actions">
        ${admin && html`<${Borrowed} file="./pages/peopletrain.js" name="TrainButton" />`}
        <a class="btn" href=${withToken(peopleExportPath({ kind: k }))} download
          title=${'Every ' + info.one + '\'s photos and a list of sightings'}>
          <${Icon} name="download" />Download ${info.label.toLowerCase()}</a>
        ${admin && html`<a class="btn ghost" href="#/settings/peoplecars" aria-label="Settings" title="Settings">
          <${Icon} name="settings" /></a>`}
      </div>
    </div>
    ${!d ? html`<${Placeholder} lines=${4} height="4rem" />` : html`
      <${Today} today=${d.today} now=${d.now} />
      <${Coverage} coverage=${d.coverage} />
      ${admin && html`<${Borrowed} file="./pages/peopletrain.js" name="TrainPanel" />`}
      ${admin && html`<${LearnedLine} />`}
      ${admin && html`<${Suggestions} items=${d.suggestions} onDone=${load} />`}
      <div class="pc-kinds">
        <${Segmented} label="Kind" value=${k} onChange=${changeKind}
          options=${KIND_ORDER.map((x) => [x, KINDS[x].label])} />
      </div>
      <${Tools} kind=${k} zones=${d.zones || []} search=${search} setSearch=${setSearch}
        cam=${cam} setCam=${setCam} zone=${zone} setZone=${setZone} what=${what} setWhat=${setWhat}
        range=${range} setRange=${setRange} custom=${custom} setCustom=${setCustom}
        show=${show} setShow=${setShow} sort=${sort} setSort=${setSort} filtered=${filtered} clear=${clear} />
      <${Grid} data=${d} kind=${k} filtered=${filtered} clear=${clear} busy=${st.loading} />`}
  </div>`;
}

function Tools(p) {
  const cams = ((store.state && store.state.cameras) || []).filter(Boolean);
  const select = (label, value, set, options, cls = '') => html`<select class=${'pc-choice ' + cls} aria-label=${label}
      value=${value} onChange=${(e) => set(e.currentTarget.value)}>
    ${options.map(([v, t]) => html`<option value=${v} key=${v}>${t}</option>`)}
  </select>`;
  return html`<div class="pc-tools">
    <label class="pc-search"><${Icon} name="search" size=${16} />
      <input type="search" aria-label="Search" placeholder=${SEARCH_HINT[p.kind]} value=${p.search}
        onInput=${(e) => p.setSearch(e.currentTarget.value)} /></label>
    ${cams.length > 1 && select('Camera', p.cam, p.setCam, [['', 'All cameras'], ...cams.map((c) => [c.id, c.name || c.id])])}
    ${p.zones.length > 0 && select('Place', p.zone, p.setZone, [['', 'All places'], ...p.zones.map((z) => [z, z])])}
    ${WHAT[p.kind] && select('What', p.what, p.setWhat, WHAT[p.kind])}
    ${select('When', p.range, p.setRange, RANGES)}
    ${p.range === 'custom' && html`<span class="pc-dates">
      <input type="date" aria-label="From" value=${p.custom.from}
        onChange=${(e) => p.setCustom({ ...p.custom, from: e.currentTarget.value })} />
      <input type="date" aria-label="To" value=${p.custom.to}
        onChange=${(e) => p.setCustom({ ...p.custom, to: e.currentTarget.value })} />
    </span>`}
    ${select('Who', p.show, p.setShow, WHO)}
    ${select('Sort', p.sort, p.setSort, SORTS.map(([v, t]) => [v, 'Sort: ' + t]))}
    ${p.filtered && html`<button type="button" class="btn ghost pc-clear" onClick=${p.clear}>Clear</button>`}
  </div>`;
}

function Grid({ data, kind, filtered, clear, busy }) {
  const list = Array.isArray(data.identities) ? data.identities : [];
  const info = kindOf(kind);
  if (!list.length) {
    if (filtered) {
      return html`<${EmptyState} icon="filter" title="Nothing matches">
        <p>Try fewer filters.</p>
        <button type="button" class="btn" onClick=${clear}>Clear filters</button><//>`;
    }
    return html`<${EmptyState} icon=${info.icon} title=${'No ' + info.label.toLowerCase() + ' yet'}>
      <p>${NONE_YET[kind]}</p><//>`;
  }
  const total = data.total || list.length;
  return html`<div class="pc-results" aria-busy=${busy ? 'true' : undefined}>
    <p class="pc-count muted">${total + ' ' + countWord(kind, total)}${list.length < total ? ' (showing ' + list.length + ')' : ''}</p>
    <div class="pc-grid">${list.map((c) => html`<${Card} key=${c.id} card=${c} now=${data.now} />`)}</div>
  </div>`;
}

// ---------------------------------------------------------------------------
// Today and the coverage line

function Today({ today, now }) {
  const t = today || {};
  const parked = Array.isArray(t.parked) ? t.parked : [];
  const tile = (n, one, many, cls) => html`<div class=${'pc-tile ' + cls}>
    <span class="pc-tile-n">${n || 0}</span><span class="pc-tile-label">${n === 1 ? one : many}</span></div>`;
  return html`<section class="pc-today" aria-label="Today">
    <div class="pc-tiles">
      ${tile(t.walked, 'person walked past', 'people walked past', 'walked')}
      ${tile(t.drove, 'car drove past', 'cars drove past', 'drove')}
      ${tile(parked.length, 'parked now', 'parked now', 'parked')}
      ${tile(t.newPeople, 'new person', 'new people', 'new')}
      ${tile(t.animals, 'animal', 'animals', 'animals')}
    </div>
    ${parked.length > 0 && html`<div class="pc-parked">
      ${parked.map((p) => html`<a class="chip pc-parked-chip" key=${p.visit}
          href=${p.identity > 0 ? '#/people/' + p.identity : '#/visits/' + p.visit}>
        <${Icon} name="car" size=${14} />${p.name + ' parked for ' + durationText((now || Date.now()) - p.since) + ' · ' + camName(p.camera)}</a>`)}
    </div>`}
  </section>`;
}

function Coverage({ coverage }) {
  const text = coverageText(coverage);
  return text ? html`<p class="pc-coverage muted">${text}</p>` : null;
}

// The learning sentence, once the owner has taught matching.
function LearnedLine() {
  const [info, setInfo] = useState(null);
  const load = useCallback(() => { getLearning().then(setInfo, () => setInfo(null)); }, []);
  useEffect(load, []);
  useLiveWait(['peopletrain'], 1500, load);
  if (!info || !(info.owner > 0) || !info.text) return null;
  return html`<p class="pc-learned muted"><${Icon} name="sparkles" size=${14} />${info.text}
    ${' '}<a href="#/settings/peoplecars">How it matches</a></p>`;
}

// ---------------------------------------------------------------------------
// The "Is this …?" questions

function Suggestions({ items, onDone }) {
  const list = Array.isArray(items) ? items : [];
  if (!list.length) return null;
  return html`<section class="pc-questions" aria-label="Questions">
    <h2 class="pc-h2">Is this the same one? <span class="pill">${list.length}</span></h2>
    <div class="pc-qgrid">${list.map((s) => html`<${SuggCard} key=${s.id} s=${s} onDone=${onDone} />`)}</div>
  </section>`;
}

// Every identity's name, for the name fields (loaded once per page load).
let namesOnce = null;
function allNames() {
  if (!namesOnce) {
    // The list route answers at most 1000 cards, so that is what is asked for.
    namesOnce = getPeople({ sort: 'name', limit: 1000 }).then(
      (d) => [...new Set((d.identities || []).map((x) => x.name).filter(Boolean))],
      (e) => { namesOnce = null; throw e; },
    );
  }
  return namesOnce;
}

let listSeq = 0;

function SuggCard({ s, onDone }) {
  const a = s.new || {};
  const b = s.known || {};
  const [naming, setNaming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [newName, setNewName] = useState('');
  const [knownName, setKnownName] = useState('');
  const [names, setNames] = useState([]);
  const listId = useMemo(() => 'pc-names-' + ++listSeq, []);

  const send = async (body, done) => {
    setBusy(true);
    try {
      await attempt(() => answerSuggestion(s.id, body));
      toast(done, 'ok');
      onDone && onDone();
    } catch { /* shown */ }
    setBusy(false);
  };
  const openNames = () => {
    setNewName('');
    setKnownName(b.named ? b.name || '' : '');
    setNaming(true);
    allNames().then(setNames, () => setNames([]));
  };
  const saveNames = (e) => {
    e.preventDefault();
    const n1 = newName.trim();
    const n2 = knownName.trim();
    const same = n1 !== '' && n1.toLowerCase() === n2.toLowerCase();
    send({ answer: 'names', new: n1, known: n2 }, same ? 'Got it: both are ' + n1 : 'Got it: saved who each one is');
  };
  const face = (x, label) => html`<a class="pc-qface" href=${'#/people/' + x.id}>
    <${Photo} id=${x.id} kind=${x.kind} />
    <span class="pc-qname">${label}</span>
  </a>`;
  return html`<article class="card pc-qcard">
    <div class="pc-qpics">
      ${face(a, 'New: ' + (a.name || ''))}
      ${face(b, html`${b.name || ''}<span class="muted"> · seen ${timesText(b.sightings)}</span>`)}
    </div>
    <p class="pc-qtext"><strong>${'Is this ' + (b.name || '') + '?'}</strong>
      ${a.descriptor && html`<span class="muted"> ${a.descriptor}</span>`}</p>
    ${s.reason && html`<p class="pc-reason muted">${s.reason}</p>`}
    ${naming
      ? html`<form class="pc-names" onSubmit=${saveNames}>
          <datalist id=${listId}>${names.map((n) => html`<option value=${n} key=${n} />`)}</datalist>
          <div class="pc-names-row">
            <input aria-label="Name of the new one" maxlength="40" list=${listId} value=${newName}
              placeholder="New one" onInput=${(e) => setNewName(e.currentTarget.value)} />
            <input aria-label="Name of the known one" maxlength="40" list=${listId} value=${knownName}
              placeholder="Known one" onInput=${(e) => setKnownName(e.currentTarget.value)} />
          </div>
          <p class="field-hint">Type the same name twice if they're both the same person.</p>
          <div class="pc-qactions">
            <button type="submit" class="btn primary" disabled=${busy || (!newName.trim() && !knownName.trim())}>Save names</button>
            <button type="button" class="btn" onClick=${() => setNaming(false)}>Cancel</button>
          </div>
        </form>`
      : html`<div class="pc-qactions">
          <button type="button" class="btn primary" disabled=${busy}
            onClick=${() => send({ answer: 'yes' }, 'Got it: they are the same')}>Yes, same</button>
          <button type="button" class="btn" disabled=${busy}
            onClick=${() => send({ answer: 'no' }, 'Got it: they are different')}>No, different</button>
          <button type="button" class="btn ghost" disabled=${busy} onClick=${openNames}>Who's who?</button>
        </div>`}
  </article>`;
}

// ---------------------------------------------------------------------------
// Cards

// An identity's photo, or its kind's icon when there is none or it does not load.
function Photo({ id, kind, has = true, query }) {
  const [failed, setFailed] = useState(false);
  if (!has || failed) return html`<div class="pc-noface"><${Icon} name=${kindOf(kind).icon} size=${36} /></div>`;
  return html`<img src=${photoURL(id, query)} alt="" loading="lazy" decoding="async" onError=${() => setFailed(true)} />`;
}

function Badges({ c, parked }) {
  const out = [];
  if (c.family) out.push(html`<span class="badge pc-family" key="f">Me & family</span>`);
  if (c.newToday) out.push(html`<span class="badge pc-new" key="n">New today</span>`);
  else if (c.newWeek) out.push(html`<span class="badge pc-new" key="n">New this week</span>`);
  if (c.regular && !c.family) out.push(html`<span class="badge" key="r">Regular</span>`);
  if (parked) out.push(html`<span class="badge pc-parked-badge" key="p">Parked now</span>`);
  if (c.alert === 'always') out.push(html`<span class="badge pc-bell" key="a" title="Always alert"><${Icon} name="bell" size=${12} label="Always alert" /></span>`);
  else if (c.alert === 'never') out.push(html`<span class="badge pc-bell" key="a" title="Don't alert"><${Icon} name="bell-off" size=${12} label="Don't alert" /></span>`);
  if (c.unusual > 0) out.push(html`<span class="badge pc-odd" key="u" title="Seen at an unusual time">Out of routine</span>`);
  return out.length ? html`<div class="pc-badges">${out}</div>` : null;
}

function Card({ card: c, now }) {
  const usual = usualText(c);
  const zones = (c.zones || []).slice(0, 2);
  return html`<a class="pc-card" href=${'#/people/' + c.id}>
    <div class="pc-pic">
      <${Photo} id=${c.id} kind=${c.kind} has=${c.photo} />
      <${Badges} c=${c} parked=${c.parkedNow} />
    </div>
    <div class="pc-text">
      <div class="pc-name"><span class="pc-nm">${c.name}</span>${c.plate && html`<span class="pc-plate">${c.plate}</span>`}</div>
      ${c.descriptor && html`<div class="pc-desc muted">${c.descriptor}</div>`}
      <div class="pc-seen muted">${'Seen ' + timesText(c.sightings)}${usual ? ' · ' + usual : ''}</div>
      <div class="pc-last muted">${'Last seen ' + fmtAge(c.lastSeen, now || Date.now())}${zones.length ? ' · ' + zones.join(', ') : ''}</div>
    </div>
  </a>`;
}

// ---------------------------------------------------------------------------
// One identity

const PAGE = 60;
const WEEK_MS = 604800000;
const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const hourLabel = (h) => (h % 12 || 12) + (h < 12 ? ' am' : ' pm');

function IdentityView({ id }) {
  useStore();
  const admin = isAdmin();
  const [detail, setDetail] = useState({ data: null, error: null });
  const [rows, setRows] = useState({ list: [], more: false, loading: true });
  const [olderBusy, setOlderBusy] = useState(false);
  const [merging, setMerging] = useState(false);

  const load = useCallback(() => {
    getPerson(id).then((data) => setDetail({ data, error: null }), (error) => setDetail((d) => ({ ...d, error })));
    getSightings(id, { limit: PAGE }).then(
      (r) => setRows({ list: r.sightings || [], more: !!r.more, loading: false }),
      () => setRows((r) => ({ ...r, loading: false })),
    );
  }, [id]);
  useEffect(load, [id]);
  useLiveWait(['peopletrain'], 1500, load);

  const older = async () => {
    const last = rows.list[rows.list.length - 1];
    if (!last) return;
    setOlderBusy(true);
    try {
      const r = await attempt(() => getSightings(id, { before: last.ts, limit: PAGE }));
      setRows((x) => ({ ...x, list: [...x.list, ...(r.sightings || [])], more: !!r.more }));
    } catch { /* shown */ }
    setOlderBusy(false);
  };

  const d = detail.data;
  if (!d) {
    return html`<div class="page pc-page">
      <a class="pc-back" href="#/people"><${Icon} name="back" />People, Cars & Animals</a>
      ${detail.error
        ? html`<${EmptyState} icon="alert" title="This did not load"><p>${messageOf(detail.error)}</p>
            <button type="button" class="btn" onClick=${load}>Try again</button><//>`
        : html`<${Placeholder} lines=${5} height="3rem" />`}
    </div>`;
  }
  const p = d.identity || {};
  const info = kindOf(p.kind);
  const now = Date.now();
  const card = { ...p, regular: p.days > 2, newWeek: p.firstSeen >= now - WEEK_MS };
  const patch = async (body, what) => {
    try {
      const out = await attempt(() => patchPerson(p.id, body));
      toast(what + ': ' + ((out && out.name) || p.name), 'ok');
      if (out && out.id && out.id !== p.id) navigate('/people/' + out.id);
      else load();
    } catch { /* shown */ }
  };
  const rename = async () => {
    const text = await prompt({ title: 'Rename', label: 'Every past and future sighting follows the new name.', value: p.name, ok: 'Rename' });
    if (text === null) return;
    const name = text.trim();
    if (name === p.name) return;
    try {
      const out = await attempt(() => patchPerson(p.id, { name }));
      toast('Renamed', 'ok');
      if (out && out.id && out.id !== p.id) navigate('/people/' + out.id);
      else load();
    } catch { /* shown */ }
  };
  const remove = async () => {
    const yes = await confirm({
      title: 'Delete ' + p.name + '?',
      text: 'All its sightings and their photos are deleted. Events and recordings stay.',
      yes: 'Delete', danger: true,
    });
    if (!yes) return;
    try {
      await attempt(() => deletePerson(p.id));
      toast('Deleted', 'ok');
      navigate('/people');
    } catch { /* shown */ }
  };
  const familyLabel = p.kind === 'person' ? 'This is me / family' : p.kind === 'vehicle' ? 'This is our car' : 'This is our pet';
  const suggestions = Array.isArray(d.suggestions) ? d.suggestions : [];
  return html`<div class="page pc-page pc-identity">
    <a class="pc-back" href="#/people"><${Icon} name="back" />People, Cars & Animals</a>
    <div class="pc-idhead">
      <h1 class="page-title">${p.name}</h1>
      ${p.plate && html`<span class="pc-plate">${p.plate}</span>`}
      <${Badges} c=${card} parked=${d.parkedSince > 0} />
    </div>
    ${admin && suggestions.length > 0 && html`<div class="pc-qgrid">
      ${suggestions.map((s) => html`<${SuggCard} key=${s.id} s=${s} onDone=${load} />`)}</div>`}
    <div class="pc-hero">
      <a class="pc-hero-pic" href=${photoURL(p.id, { size: '8k' })} target="_blank" rel="noopener" aria-label="Full-quality photo">
        <${Photo} id=${p.id} kind=${p.kind} />
      </a>
      <div class="pc-hero-side">
        <${Facts} d=${d} p=${p} now=${now} admin=${admin} reload=${load} />
        <div class="pc-actions">
          <a class="btn" href=${withToken(personExportPath(p.id))} download><${Icon} name="download" />Download</a>
          ${admin && html`<button type="button" class="btn" onClick=${rename}><${Icon} name="edit" />Rename</button>
            <button type="button" class="btn" onClick=${() => setMerging(true)}><${Icon} name="layers" />Merge</button>
            <button type="button" class="btn pc-danger" onClick=${remove}><${Icon} name="trash" />Delete</button>`}
        </div>
        ${admin && html`<div class="pc-alerts">
          <${Segmented} label="Alerts" value=${p.alert || ''} onChange=${(v) => patch({ alert: v }, 'Saved')}
            options=${[['', 'Alerts as usual'], ['always', 'Always alert'], ['never', 'Don’t alert']]} />
          <${Field} hint="No alerts about them unless Always alert is chosen.">
            <${Switch} label=${familyLabel} checked=${p.family} onChange=${(v) => patch({ family: v }, 'Saved')} />
          <//>
        </div>`}
      </div>
    </div>
    ${(p.sightings || 0) >= 3 && d.routine && html`<${HeatMap} routine=${d.routine} kind=${p.kind} />`}
    <section class="pc-sightings" aria-label="Sightings">
      <h2 class="pc-h2">Sightings <span class="pill">${p.sightings || 0}</span></h2>
      ${rows.loading && !rows.list.length ? html`<${Spinner} />` : html`<div class="pc-timeline">
        ${rows.list.map((s) => html`<${SightingRow} key=${s.id} s=${s} admin=${admin}
          only=${(p.sightings || 0) <= 1 && rows.list.length <= 1} reload=${load} />`)}
      </div>`}
      ${rows.more && html`<div class="pc-more"><button type="button" class="btn" disabled=${olderBusy} onClick=${older}>
        ${olderBusy ? 'Loading…' : 'Show older'}</button></div>`}
    </section>
    ${merging && html`<${MergeDialog} p=${p} onClose=${() => setMerging(false)} />`}
  </div>`;
}

function Facts({ d, p, now, admin, reload }) {
  const ai = d.ai || {};
  const routine = d.routine || {};
  const merges = Array.isArray(ai.merges) ? ai.merges : [];
  const aiTitle = 'Described by AI' + ([ai.aiMake, ai.aiModel].filter(Boolean).length ? ': ' + [ai.aiMake, ai.aiModel].filter(Boolean).join(' ') : '');
  const undo = async (m) => {
    try {
      await attempt(() => undoDecision(m.id));
      toast('Undone', 'ok');
      reload();
    } catch { /* shown */ }
  };
  const counts = (list) => (list || []).map((x) => x.key + ' (' + x.n + ')').join(', ');
  const cams = (d.cameras || []).map((x) => ({ key: camName(x.key), n: x.n }));
  const descriptor = p.descriptor || ai.desc || '';
  const row = (label, value) => html`<dt>${label}</dt><dd>${value}</dd>`;
  return html`<div class="pc-facts">
    ${descriptor && html`<p class="pc-descriptor">${descriptor}
      ${ai.desc && html` <span class="badge pc-ai" title=${aiTitle}>AI</span>`}</p>`}
    ${merges.map((m) => html`<p class="pc-merge" key=${m.id}>
      ${'Merged by ' + (m.provider || 'AI') + ': ' + (m.aName || '') + ' joined ' + p.name + (m.reason ? ' (' + m.reason + ')' : '')}
      ${admin && m.canUndo && html` <button type="button" class="link-btn" onClick=${() => undo(m)}>Undo</button>`}
    </p>`)}
    ${routine.summary && html`<p class="pc-routine">${routine.summary}</p>`}
    ${(d.links || []).filter((l) => l.text).map((l) => html`<p class="pc-link" key=${l.id}><a href=${'#/people/' + l.id}>${l.text}</a></p>`)}
    ${d.parkedSince > 0 && html`<p class="pc-parked-now">${'Parked now, for ' + durationText(now - d.parkedSince)}</p>`}
    <dl class="pc-dl">
      ${p.firstSeen > 0 && row('First seen', fmtDateTime(p.firstSeen))}
      ${p.lastSeen > 0 && row('Last seen', fmtDateTime(p.lastSeen))}
      ${row('Seen', timesText(p.sightings) + (p.days > 1 ? ' on ' + p.days + ' days' : ''))}
      ${cams.length > 0 && row('Cameras', counts(cams))}
      ${(d.zones || []).length > 0 && row('Places', counts(d.zones))}
      ${routine.durMs > 0 && row('Usually stays', durationText(routine.durMs))}
      ${(d.visits || []).length > 0 && row('Visits', html`${d.visits.slice(0, 8).map((v, i) => html`${i ? ', ' : ''}<a href=${'#/visits/' + v} key=${v}>${'#' + v}</a>`)}`)}
    </dl>
  </div>`;
}

// The week by hour: Sunday first, 24 hours a row.
function HeatMap({ routine, kind }) {
  const hours = Array.isArray(routine.hours) ? routine.hours : [];
  let max = 0;
  for (const r of hours) for (const c of r || []) if (c > max) max = c;
  return html`<section class="pc-when" aria-label="Routine">
    <h2 class="pc-h2">${'When ' + (kind === 'person' ? 'they usually show up' : 'it usually shows up')}</h2>
    <div class="pc-heat" role="table">
      <div class="pc-heat-row pc-heat-hours" role="row">
        <span class="pc-heat-day" role="columnheader"></span>
        ${Array.from({ length: 24 }, (_, h) => html`<span class="pc-heat-hour" key=${h} role="columnheader">${h % 6 === 0 ? hourLabel(h) : ''}</span>`)}
      </div>
      ${DAYS.map((day, di) => html`<div class="pc-heat-row" role="row" key=${day}>
        <span class="pc-heat-day" role="rowheader">${day}</span>
        ${Array.from({ length: 24 }, (_, h) => {
          const c = (hours[di] && hours[di][h]) || 0;
          const s = c > 0 && max > 0 ? 0.25 + 0.75 * c / max : 0;
          return html`<span key=${h} role="cell" class=${'pc-cell' + (c > 0 ? ' on' : '')} data-s=${s || undefined}
            style=${c > 0 ? { '--s': String(s) } : undefined} title=${day + ' ' + hourLabel(h) + ': ' + c}></span>`;
        })}
      </div>`)}
    </div>
  </section>`;
}

function SightingRow({ s, admin, only, reload }) {
  const [plateGone, setPlateGone] = useState(false);
  const [picGone, setPicGone] = useState(false);
  const attrs = s.attrs && typeof s.attrs === 'object' ? s.attrs : {};
  const play = '#/playback?camera=' + encodeURIComponent(s.camera) + '&at=' + (s.ts - 3000);
  const whatWord = WHAT_WORDS[s.what] || s.what || 'Seen';
  const companions = (Array.isArray(attrs.with) ? attrs.with : []).map((w) => (w === 'bike' ? 'on a bike' : 'with a ' + w));
  const line = [whatWord, ...companions, camName(s.camera), ...(s.zones || [])].filter(Boolean).join(' · ');
  const plate = typeof attrs.plate === 'string' ? attrs.plate : '';
  const conf = Number(attrs.plateConf) || 0;
  const reads = Number(attrs.plateReads) || 0;
  const split = async () => {
    const yes = await confirm({ title: 'Not them?', text: 'This sighting gets a new name of its own and is taken out of this one.', yes: 'Take it out' });
    if (!yes) return;
    try {
      await attempt(() => splitSighting(s.id));
      toast('Taken out', 'ok');
      reload();
    } catch { /* shown */ }
  };
  const remove = async () => {
    const yes = await confirm({ title: 'Delete this sighting?', text: 'Its photos are deleted. The recording stays.', yes: 'Delete', danger: true });
    if (!yes) return;
    try {
      await attempt(() => deleteSighting(s.id));
      toast('Deleted', 'ok');
      reload();
    } catch { /* shown */ }
  };
  return html`<div class="pc-srow" data-sid=${s.id}>
    <a class="pc-spic" href=${play} aria-label=${'Play from ' + fmtDateTime(s.ts)}>
      ${s.picture && !picGone
        ? html`<img src=${pictureURL(s.id)} alt="" loading="lazy" decoding="async" onError=${() => setPicGone(true)} />`
        : html`<${Icon} name=${kindOf(s.kind).icon} size=${28} />`}
    </a>
    <div class="pc-sbody">
      <div class="pc-stime"><a href=${play}>${fmtDateTime(s.ts)}</a>
        ${s.unusual && html` <span class="badge pc-odd" title="Seen at an unusual time">Out of routine</span>`}</div>
      <div class="pc-swhat">${line}</div>
      ${attrs.clothes && html`<div class="pc-sclothes muted">${attrs.clothes}</div>`}
      ${plate && conf > 0 && html`<div class="pc-splate">
        ${!plateGone && html`<img src=${withToken(sightingPlatePath(s.id))} alt="" onError=${() => setPlateGone(true)} />`}
        <span class="pc-plate">${plate}</span>
        <span class="muted">${Math.round(conf * 100) + '% sure'}${reads > 1 ? ' · ' + reads + ' readings agree' : ''}</span>
      </div>`}
      ${plate && !(conf > 0) && html`<div class="pc-splate"><span class="pc-plate">${plate}</span></div>`}
      <div class="pc-slinks">
        <a href=${play}>Play</a>
        ${s.eventId > 0 && html`<a href=${'#/events/' + s.eventId}>Event</a>`}
        ${s.visitId > 0 && html`<a href=${'#/visits/' + s.visitId}>Visit</a>`}
        ${s.closeup && html`<a href=${pictureURL(s.id, { size: '8k' })} target="_blank" rel="noopener">Full quality</a>`}
        ${s.how === 'face' && html`<span class="muted">face match</span>`}
        ${s.how === 'ai' && html`<span class="muted">merged by AI</span>`}
        ${admin && !only && html`<button type="button" class="link-btn" onClick=${split}>Not them?</button>`}
        ${admin && html`<button type="button" class="link-btn pc-danger-link" onClick=${remove}>Delete</button>`}
      </div>
    </div>
  </div>`;
}

function MergeDialog({ p, onClose }) {
  const [list, setList] = useState(null);
  const [error, setError] = useState(null);
  const [text, setText] = useState('');
  useEffect(() => {
    getPeople({ kind: p.kind, sort: 'name', limit: 1000 }).then(
      (d) => setList((d.identities || []).filter((x) => x.id !== p.id)),
      setError,
    );
  }, []);
  const q = text.trim().toLowerCase();
  const shown = (list || []).filter((x) => !q || [x.name, x.descriptor, x.plate].some((v) => typeof v === 'string' && v.toLowerCase().includes(q))).slice(0, 60);
  const pick = async (y) => {
    const yes = await confirm({
      title: 'Merge ' + p.name + ' into ' + y.name + '?',
      text: 'All of ' + p.name + '\'s sightings become ' + y.name + '\'s.',
      yes: 'Merge',
    });
    if (!yes) return;
    try {
      await attempt(() => mergePerson(p.id, { into: y.id }));
      toast('Merged into ' + y.name, 'ok');
      onClose();
      navigate('/people/' + y.id);
    } catch { /* shown */ }
  };
  return html`<${Dialog} title=${'Merge ' + p.name + ' with…'} onClose=${onClose} wide class="pc-merge-dialog" initialFocus="input">
    <input type="search" aria-label="Find" placeholder="Name, description or plate" value=${text}
      onInput=${(e) => setText(e.currentTarget.value)} />
    ${error ? html`<p class="form-error" role="alert">${messageOf(error)}</p>`
      : !list ? html`<${Spinner} />`
      : !shown.length ? html`<p class="muted">Nothing matches.</p>`
      : html`<div class="pc-mgrid">${shown.map((x) => html`<button type="button" class="pc-mcard" key=${x.id} onClick=${() => pick(x)}>
          <div class="pc-pic"><${Photo} id=${x.id} kind=${x.kind} has=${x.photo} /></div>
          <span class="pc-name">${x.name}</span>
          ${x.descriptor && html`<span class="pc-desc muted">${x.descriptor}</span>`}
          <span class="muted">${'Seen ' + timesText(x.sightings)}</span>
        </button>`)}</div>`}
    <div class="dialog-actions"><button type="button" class="btn" onClick=${onClose}>Cancel</button></div>
  <//>`;
}

// ---------------------------------------------------------------------------
// The who-chips of an event

export function WhoChips({ event }) {
  useStore();
  const d = event && event.data && typeof event.data === 'object' ? event.data : {};
  const who = Array.isArray(d.who) ? d.who.filter((w) => w && w.id > 0) : [];
  if (!store.user || !store.user.people || !who.length) return null;
  return html`<div class="pc-who">
    ${who.map((w, i) => html`<a class="chip pc-who-chip" key=${w.id + '-' + i} href=${'#/people/' + w.id}
        onClick=${(e) => e.stopPropagation()}>
      <${Icon} name=${kindOf(w.kind).icon} size=${14} />${(w.new ? 'New: ' : '') + (w.name || '')}</a>`)}
  </div>`;
}

// ---------------------------------------------------------------------------
// The settings tab

// The day field's value: 1 to 3650; empty, not a number or 0 gives 30.
export function forgetDays(text) {
  const n = Math.round(Number(String(text).trim()));
  if (String(text).trim() === '' || !Number.isFinite(n) || n === 0) return 30;
  return Math.min(3650, Math.max(1, n));
}

export function PeopleCarsSettings() {
  const [reply, setReply] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [days, setDays] = useState('');
  // The day field follows each reply in the same redraw, so nothing typed meanwhile is overwritten later.
  const take = useCallback((r) => {
    setReply(r);
    setDays(String((r && r.settings && r.settings.forgetDays) || 30));
  }, []);
  const load = useCallback(() => getPeopleSettings().then((r) => { take(r); setError(null); }, setError), []);
  useEffect(() => { load(); }, []);

  const save = async (change) => {
    setBusy(true);
    try {
      const r = await attempt(() => savePeopleSettings({ ...reply.settings, ...change }));
      take(r);
      toast('Saved', 'ok');
      loadState().catch((e) => console.warn('state reload', e));
    } catch { /* shown */ }
    setBusy(false);
  };

  if (!reply && error) {
    return html`<div class="card settings-error" role="alert">
      <h3>People settings did not load</h3>
      <p class="muted">${messageOf(error)}</p>
      <button type="button" class="btn" onClick=${load}>Try again</button>
    </div>`;
  }
  if (!reply) return html`<${Placeholder} lines=${5} height="2.4em" />`;
  const s = reply.settings || {};
  const models = reply.models || {};
  const missing = Object.keys(models).filter((m) => !models[m]);
  const daysChanged = (e) => {
    const v = forgetDays(e.currentTarget.value);
    setDays(String(v));
    if (v !== s.forgetDays) save({ forgetDays: v });
  };
  return html`<div class="settings-cards pc-settings">
    <section class="card settings-card" aria-label="Recognise">
      <h2>People, Cars & Animals</h2>
      <${Field} hint=${(reply.notice || '') + ' Faces and looks are compared only on this server and are never shared.'}>
        <${Switch} label="Recognise and name people, cars and animals" checked=${s.on} disabled=${busy}
          onChange=${(on) => save({ on })} />
      <//>
      ${s.on && !reply.recogniser && html`<p class="pc-warn" role="status">Needs the object recogniser on this server (Settings › Detection).</p>`}
      ${s.on && reply.recogniser && missing.length > 0 && html`<p class="pc-warn" role="status">
        ${'The recogniser service is missing ' + missing.join(', ') + ': people are grouped by look only until it is added.'}</p>`}
      <p class="muted pc-kept">${reply.identities + (reply.identities === 1 ? ' name' : ' names') + ' and ' + reply.sightings
        + (reply.sightings === 1 ? ' sighting' : ' sightings') + ' kept · '}<a href="#/people">Open People, Cars & Animals</a></p>
    </section>
    <section class="card settings-card" aria-label="Forgetting and routine">
      <h2>Forgetting and routine</h2>
      <${Field} hint="Passers-by seen only once or twice are forgotten after the days below. Anyone seen more often, or named, stays.">
        <${Switch} label="Forget people, cars and animals seen only once or twice" checked=${s.forgetDays > 0} disabled=${busy}
          onChange=${(on) => save({ forgetDays: on ? 30 : 0 })} />
      <//>
      ${s.forgetDays > 0 && html`<${Field} label="Forget after (days)" class="pc-days">${(fid) => html`<input id=${fid}
        type="number" inputmode="numeric" min="1" max="3650" value=${days} disabled=${busy}
        onInput=${(e) => setDays(e.currentTarget.value)} onChange=${daysChanged} />`}<//>`}
      <${Field} hint="An alert when someone who comes often shows up at an hour or on a day they usually don't.">
        <${Switch} label="Alert me when a regular shows up out of routine" checked=${s.routineAlerts} disabled=${busy}
          onChange=${(routineAlerts) => save({ routineAlerts })} />
      <//>
    </section>
    ${s.on && html`<${Borrowed} file="./pages/sounds.js" name="RecognisersCard" />
      <${Borrowed} file="./pages/peopletrain.js" name="LearningCard" />
      <${Borrowed} file="./pages/peopletrain.js" name="TrainingCard" settings=${s} onSaved=${take} />`}
    <section class="card settings-card" aria-label="Who can see it">
      <h2>Who can see it</h2>
      <p class="muted">Admins can see People, Cars & Animals unless it is turned off for them. Other accounts see it only
        when you allow it (Settings › People), and then only what their own cameras saw.</p>
    </section>
    <${DeleteAll} onDone=${load} />
  </div>`;
}

function DeleteAll({ onDone }) {
  const [step, setStep] = useState(0);
  const [word, setWord] = useState('');
  const [busy, setBusy] = useState(false);
  const cancel = () => { setStep(0); setWord(''); };
  const send = async (e) => {
    e.preventDefault();
    if (word !== 'DELETE') return;
    setBusy(true);
    try {
      await attempt(() => deleteAllPeople({ confirm: word }));
      toast('Everything was deleted', 'ok');
      cancel();
      onDone && onDone();
    } catch { /* shown */ }
    setBusy(false);
  };
  return html`<section class="card settings-card pc-delete" aria-label="Delete everything">
    <h2>Delete everything</h2>
    <p class="muted">Every name, sighting and photo of people, cars and animals is deleted. Events and recordings stay.</p>
    ${step === 0 && html`<button type="button" class="btn pc-danger" onClick=${() => setStep(1)}>Delete everything</button>`}
    ${step === 1 && html`<div class="pc-qactions">
      <button type="button" class="btn danger" onClick=${() => setStep(2)}>Yes, continue…</button>
      <button type="button" class="btn" onClick=${cancel}>Cancel</button></div>`}
    ${step === 2 && html`<form class="pc-delete-form" onSubmit=${send}>
      <${Field} label="Type DELETE to confirm">${(fid) => html`<input id=${fid} autocomplete="off" autocapitalize="characters"
        spellcheck=${false} value=${word} onInput=${(e) => setWord(e.currentTarget.value)} />`}<//>
      <div class="pc-qactions">
        <button type="submit" class="btn danger" disabled=${busy || word !== 'DELETE'}>Delete everything</button>
        <button type="button" class="btn" onClick=${cancel}>Cancel</button>
      </div>
    </form>`}
  </section>`;
}
