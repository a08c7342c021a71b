// Alert questions in the browser: the answer sheet of one event (the page #/ask/<event> that a phone
// alert's "More…" and a web-push tap open), its compact people-only form (`AskBlock`, in the event
// viewer and on the alert cards), and the "Questions waiting" card of the training page. Every answer
// goes to POST /api/ask/<event>/answer and teaches at once.
import { html, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { withToken } from '../api/client.js';
import { getAsk, answerAsk, askWaiting, skipWaiting } from '../api/ask.js';
import { eventFilePath } from '../api/events.js';
import { personPhotoPath, sightingPicturePath } from '../api/people.js';
import { onLive } from '../messages.js';
import { fmtAge } from '../format.js';
import { toast } from '../dialogs.js';
import { useLoad, Placeholder } from '../controls.js';
import { Icon } from '../icons.js';

export const NAME_MAX = 40;
export const NOTE_MAX = 200;
export const CHIPS_MAX = 24;
export const LEAVE_AFTER_MS = 900;  // an answered waiting row stays this long, showing its answer

const HINT = 'Your answer teaches it to recognise them. It asks about each person at most once an hour, '
  + 'and stops once it gets them right.';
const FEWER = 'Got it. Fewer alerts like this.';

// ---------------------------------------------------------------------------
// Pure helpers

const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const positive = (v) => (typeof v === 'number' && v > 0 ? v : 0);

// Whether the sheet asks about a person: a "confirm" or "who" question shown to someone who may answer it.
export function isPeopleAsk(sheet) {
  const ask = isObject(sheet) && isObject(sheet.ask) ? sheet.ask : null;
  return !!ask && (ask.kind === 'confirm' || ask.kind === 'who') && sheet.canPeople === true;
}

// The known people whose names hold the typed text (any case), at most 24, in the list's order.
export function matchPeople(people, text) {
  const want = String(text || '').trim().toLowerCase();
  const out = [];
  for (const p of Array.isArray(people) ? people : []) {
    if (!isObject(p) || !positive(p.id) || typeof p.name !== 'string' || !p.name) continue;
    if (want && !p.name.toLowerCase().includes(want)) continue;
    out.push(p);
    if (out.length === CHIPS_MAX) break;
  }
  return out;
}

// The pictures of the full sheet: "This alert" (the sighting's picture, else the event's snapshot) and,
// for a "confirm" question, the person's photo captioned with the name. Links carry the page's token.
export function sheetPictures(sheet, eventId) {
  const ask = (isObject(sheet) && isObject(sheet.ask)) ? sheet.ask : {};
  const out = [];
  if (positive(ask.sighting)) out.push({ key: 'alert', caption: 'This alert', src: withToken(sightingPicturePath(ask.sighting)) });
  else if (sheet && sheet.snapshot === true) out.push({ key: 'alert', caption: 'This alert', src: withToken(eventFilePath(eventId, 'snapshot.jpg')) });
  if (isPeopleAsk(sheet) && ask.kind === 'confirm' && positive(ask.identity)) {
    out.push({ key: 'person', caption: ask.name || 'Them', src: withToken(personPhotoPath(ask.identity)) });
  }
  return out;
}

// The waiting card's line under its heading.
export function waitingLine(questions) {
  const list = Array.isArray(questions) ? questions : [];
  const people = list.filter((q) => isObject(q) && isObject(q.ask) && (q.ask.kind === 'confirm' || q.ask.kind === 'who')).length;
  const first = people === 0
    ? 'Alerts to mark Legit or Not useful.'
    : people + (people === 1 ? ' about a person' : ' about people') + ' first, then alerts to mark Legit or Not useful.';
  return first + ' Every answer teaches it.';
}

// The thumbnail of a waiting row: the sighting's picture, else the event's snapshot, else none (a bell).
export function waitingThumb(q) {
  const ask = isObject(q) && isObject(q.ask) ? q.ask : {};
  if (positive(ask.sighting)) return withToken(sightingPicturePath(ask.sighting));
  if (q && q.snapshot === true && positive(q.event)) return withToken(eventFilePath(q.event, 'snapshot.jpg'));
  return '';
}

// A reload of the waiting list merged with the rows still leaving: each keeps its place until it goes.
export function mergeWaiting(fresh, shown, leaving) {
  const out = (Array.isArray(fresh) ? fresh : []).filter((q) => isObject(q) && positive(q.event));
  shown.forEach((q, i) => {
    if (leaving.has(q.event) && !out.some((f) => f.event === q.event)) out.splice(Math.min(i, out.length), 0, q);
  });
  return out;
}

let fieldSeq = 0;
const useFieldId = (what) => { const r = useRef(''); if (!r.current) r.current = 'ask-' + what + '-' + ++fieldSeq; return r.current; };

export function cameraName(id) {
  const cam = ((store.state && store.state.cameras) || []).find((c) => c && c.id === id);
  return (cam && cam.name) || id || '';
}

const messageOf = (e) => (e && e.message) || String(e);

// ---------------------------------------------------------------------------
// The sheet

// GET /api/ask/<id>: { data, error, loading, reload }. The data is only ever this event's: moving to
// another event shows nothing of the last one while the new one loads.
export function useAsk(id, enabled = true) {
  const st = useLoad(() => (enabled && positive(Number(id)) ? getAsk(id).then((sheet) => ({ id, sheet })) : null), [id, enabled]);
  const data = isObject(st.data) && st.data.id === id ? st.data.sheet : undefined;
  return { data, error: st.loading ? null : st.error, loading: st.loading, reload: st.reload };
}

// The picker of a person: a typed name with Save, and chips of the known people that match it.
function Picker({ label, people, busy, onPick, onName, children }) {
  const [text, setText] = useState('');
  const fid = useFieldId('name');
  const shown = matchPeople(people, text);
  const save = (e) => {
    e.preventDefault();
    const name = text.trim();
    if (name) onName(name);
  };
  return html`<div class="ask-picker" role="group" aria-label=${label}>
    <form class="ask-name" onSubmit=${save}>
      <label class="field-label" for=${fid}>${label}</label>
      <div class="ask-name-row">
        <input id=${fid} type="text" placeholder="Type a name" maxlength=${NAME_MAX} autocomplete="off"
          value=${text} onInput=${(e) => setText(e.currentTarget.value)} />
        <button type="submit" class="btn primary" disabled=${busy || !text.trim()}>Save</button>
      </div>
    </form>
    ${shown.length > 0 && html`<div class="chips ask-people" role="group" aria-label="Known people">
      ${shown.map((p) => html`<button type="button" class="chip" key=${p.id} disabled=${busy}
        onClick=${() => onPick(p)}>${p.name}</button>`)}
    </div>`}
    ${children}
  </div>`;
}

function PeoplePart({ sheet, busy, send }) {
  const ask = sheet.ask;
  const [picking, setPicking] = useState(false);
  const sid = positive(ask.sighting);
  const other = (p) => send('other', { sighting: sid, identity: p.id });
  let body;
  if (ask.kind === 'confirm' && !picking) {
    body = html`<div class="ask-buttons">
      <button type="button" class="btn primary" disabled=${busy} onClick=${() => send('yes', { sighting: sid })}>
        <${Icon} name="check" />Yes, it’s ${ask.name}</button>
      <button type="button" class="btn" disabled=${busy} onClick=${() => setPicking(true)}>Someone else</button>
      <button type="button" class="btn" disabled=${busy} onClick=${() => send('notperson', { sighting: sid })}>Not a person</button>
    </div>`;
  } else if (ask.kind === 'confirm') {
    body = html`<${Picker} label="Who was it really?" people=${sheet.people} busy=${busy} onPick=${other}
      onName=${(name) => send('other', { sighting: sid, name })}>
      <div class="ask-buttons"><button type="button" class="btn ghost" onClick=${() => setPicking(false)}>
        <${Icon} name="back" />Back</button></div>
    <//>`;
  } else {
    body = html`<${Picker} label="Their name" people=${sheet.people} busy=${busy} onPick=${other}
      onName=${(name) => send('name', { sighting: sid, name })}>
      <div class="ask-buttons">
        <button type="button" class="btn" disabled=${busy} onClick=${() => send('passerby', { sighting: sid })}>Don’t know – just a passer-by</button>
        <button type="button" class="btn" disabled=${busy} onClick=${() => send('notperson', { sighting: sid })}>Not a person</button>
      </div>
    <//>`;
  }
  return html`<section class="ask-part ask-people-part" aria-label="About the person">
    <h3>${ask.question}</h3>
    ${body}
    <p class="field-hint">${HINT}</p>
  </section>`;
}

function UsefulPart({ sheet, verdict, why, setWhy, busy, send, underPeople }) {
  const [note, setNote] = useState('');
  const fid = useFieldId('note');
  const reasons = (Array.isArray(sheet.reasons) ? sheet.reasons : []).filter((r) => isObject(r) && typeof r.key === 'string');
  const said = verdict === 'real' ? 'Legit' : verdict === 'false' ? 'Not useful' : '';
  const chosenReason = isObject(sheet) && typeof sheet.reason === 'string' ? sheet.reason : '';
  const sendNote = (e) => {
    e.preventDefault();
    send('notuseful', { reason: 'other', note: note.trim() }).then((ok) => ok && setWhy(''));
  };
  return html`<section class="ask-part ask-useful-part" aria-label="The alert itself">
    <h3>${underPeople ? 'And the alert itself?' : 'Was this alert useful?'}</h3>
    ${said && html`<p class="ask-said">You said <strong>${said}</strong>. You can change it:</p>`}
    <div class="ask-buttons">
      <button type="button" class=${'btn' + (verdict === 'real' ? ' primary' : '')} aria-pressed=${verdict === 'real'}
        disabled=${busy} onClick=${() => send('legit')}><${Icon} name="check" />Legit</button>
      <button type="button" class=${'btn' + (verdict === 'false' ? ' primary' : '')} aria-pressed=${verdict === 'false'}
        disabled=${busy} onClick=${() => send('notuseful').then((ok) => ok && setWhy('reasons'))}><${Icon} name="x" />Not useful</button>
    </div>
    ${why === 'reasons' && html`<div class="ask-why">
      <p class="field-label">Why not? (optional)</p>
      <div class="chips" role="group" aria-label="Why not?">
        ${reasons.map((r) => html`<button type="button" key=${r.key} class=${'chip' + (chosenReason === r.key ? ' on' : '')}
          disabled=${busy} onClick=${() => (r.key === 'other' ? setWhy('note')
            : send('notuseful', { reason: r.key }).then((ok) => ok && setWhy('')))}>${r.name || r.key}</button>`)}
      </div>
      <button type="button" class="link-btn ask-skip" onClick=${() => setWhy('', FEWER)}>Skip the reason</button>
    </div>`}
    ${why === 'note' && html`<form class="ask-why ask-note" onSubmit=${sendNote}>
      <label class="field-label" for=${fid}>What was it? (a few words)</label>
      <div class="ask-name-row">
        <input id=${fid} type="text" maxlength=${NOTE_MAX} autocomplete="off" value=${note}
          onInput=${(e) => setNote(e.currentTarget.value)} />
        <button type="submit" class="btn primary" disabled=${busy}>Send</button>
      </div>
      <button type="button" class="link-btn ask-skip" onClick=${() => setWhy('', FEWER)}>Skip the reason</button>
    </form>`}
  </section>`;
}

// The sheet over a loaded answer: the pictures and the people part and the useful part, or in its
// compact form the people part alone. onAnswered(word, message) follows every answer that worked;
// onSettled(word) follows once the sheet asks nothing more about it (after Not useful: once the reason
// was given or skipped).
export function AskSheet({ id, sheet, compact = false, onAnswered, onSettled }) {
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(null);  // { word, message } of the last answer
  const [verdict, setVerdict] = useState(sheet.verdict || '');
  const [why, setWhyState] = useState('');
  const [peopleDone, setPeopleDone] = useState(false);
  useEffect(() => { setVerdict(sheet.verdict || ''); }, [sheet.verdict]);
  const people = isPeopleAsk(sheet);
  const setWhy = (v, message) => {
    setWhyState(v);
    if (message) setDone((d) => ({ word: (d && d.word) || 'notuseful', message }));
    if (v === '' && onSettled) onSettled('notuseful');
  };

  // Gives whether the answer was taken; a failure is the usual notice and leaves the sheet as it was.
  const send = async (word, extra = {}) => {
    setBusy(true);
    let reply;
    try {
      reply = await answerAsk(id, { answer: word, ...extra });
    } catch (e) {
      toast(messageOf(e), 'error');
      return false;
    } finally {
      setBusy(false);
    }
    const message = (isObject(reply) && typeof reply.message === 'string' && reply.message) || 'Thanks';
    setDone({ word, message });
    if (word === 'legit') setVerdict('real');
    else if (word === 'notuseful') setVerdict('false');
    else setPeopleDone(true);
    if (onAnswered) onAnswered(word, message);
    if (word !== 'notuseful' && onSettled) onSettled(word);
    return true;
  };

  if (compact && !people) return null;
  const pictures = compact ? [] : sheetPictures(sheet, id);
  return html`<div class=${'ask-sheet' + (compact ? ' compact' : '')} data-kind=${sheet.ask && sheet.ask.kind}>
    ${pictures.length > 0 && html`<div class="ask-pictures">
      ${pictures.map((p) => html`<figure class="ask-picture" key=${p.key}>
        <a href=${p.src}><img src=${p.src} alt=${p.caption} loading="lazy"
          onError=${(e) => e.currentTarget.classList.add('broken')} /></a>
        <figcaption>${p.caption}</figcaption>
      </figure>`)}
    </div>`}
    ${done && html`<p class="ask-done" role="status" data-word=${done.word}><${Icon} name="check" size=${18} />${done.message}</p>`}
    ${people && !peopleDone && html`<${PeoplePart} sheet=${sheet} busy=${busy} send=${send} />`}
    ${!compact && html`<${UsefulPart} sheet=${sheet} verdict=${verdict} why=${why} setWhy=${setWhy} busy=${busy}
      send=${send} underPeople=${people} />`}
  </div>`;
}

function LoadFailed({ error, onRetry }) {
  return html`<div class="state-error ask-failed" role="alert">
    <p><strong>This question didn’t load</strong></p>
    <p class="muted">${messageOf(error)}</p>
    <button type="button" class="btn" onClick=${onRetry}>Try again</button>
  </div>`;
}

// The compact, people-only sheet for administrators: nothing while it loads, when it fails, or when the
// event's question is not about a person. `event` is the event (or alert card) with its id.
export function AskBlock({ event, onAnswered }) {
  useStore();
  const id = event && positive(event.id);
  const admin = !!store.user && store.user.role === 'admin';
  const { data } = useAsk(id, admin);
  if (!admin || !isObject(data) || !isPeopleAsk(data)) return null;
  return html`<div class="ask-block"><${AskSheet} key=${id} id=${id} sheet=${data} compact onAnswered=${onAnswered} /></div>`;
}

// The full sheet of one event with its loading and failure states; `children` follow the loaded sheet.
function FullSheet({ id, onAnswered, onSettled, children }) {
  const { data, error, reload } = useAsk(id);
  if (error && !isObject(data)) return html`<${LoadFailed} error=${error} onRetry=${reload} />`;
  if (!isObject(data)) return html`<${Placeholder} lines=${4} />`;
  return html`<${AskSheet} key=${id} id=${id} sheet=${data} onAnswered=${onAnswered} onSettled=${onSettled} />${children}`;
}

// ---------------------------------------------------------------------------
// The page #/ask/<event>

export function AskPage({ id }) {
  useStore();
  const eventId = Number(id);
  const { data, error, reload } = useAsk(eventId);
  const admin = !!store.user && store.user.role === 'admin';
  const sheet = isObject(data) ? data : null;
  const sub = sheet ? [cameraName(sheet.camera), sheet.start > 0 ? fmtAge(sheet.start) : ''].filter(Boolean).join(' · ') : '';
  let body;
  if (error && !sheet) body = html`<${LoadFailed} error=${error} onRetry=${reload} />`;
  else if (!sheet) body = html`<${Placeholder} lines=${5} />`;
  else body = html`<${AskSheet} key=${eventId} id=${eventId} sheet=${sheet} />`;
  return html`<div class="page ask-page">
    <header class="ask-head">
      <h1 class="page-title">${(sheet && sheet.title) || 'Alert'}</h1>
      ${sub && html`<p class="muted">${sub}</p>`}
    </header>
    <div class="card ask-card">${body}</div>
    <nav class="ask-links" aria-label="More">
      <a class="btn" href=${'#/events/' + encodeURIComponent(String(id))}><${Icon} name="external" />Open the event</a>
      ${admin && html`<a class="btn" href="#/training"><${Icon} name="list" />Questions waiting</a>`}
    </nav>
  </div>`;
}

// ---------------------------------------------------------------------------
// The "Questions waiting" card (administrators)

function WaitingRow({ q, open, answered, onToggle, onAnswered, onSettled, onNotNow }) {
  const thumb = waitingThumb(q);
  const ask = isObject(q.ask) ? q.ask : {};
  const title = q.title || cameraName(q.camera);
  return html`<li class=${'ask-row' + (open ? ' open' : '') + (answered ? ' answered' : '')} data-event=${q.event}>
    <button type="button" class="ask-row-head" aria-expanded=${open} onClick=${onToggle}>
      <span class="ask-thumb">${thumb
        ? html`<img src=${thumb} alt="" loading="lazy" onError=${(e) => e.currentTarget.classList.add('broken')} />`
        : html`<${Icon} name="bell" size=${22} />`}</span>
      <span class="ask-row-text">
        <span class="ask-row-question">${ask.question || 'Was this alert useful?'}</span>
        <span class="ask-row-title muted">${title}${q.start > 0 ? ' · ' + fmtAge(q.start) : ''}</span>
      </span>
      ${answered ? html`<${Icon} name="check" class="ask-row-done" />` : html`<${Icon} name="next" class="ask-chevron" />`}
    </button>
    ${open && html`<div class="ask-row-sheet">
      <${FullSheet} id=${q.event} onAnswered=${onAnswered} onSettled=${onSettled}>
        <div class="ask-buttons ask-row-actions">
          <a class="btn" href=${'#/events/' + encodeURIComponent(String(q.event))}><${Icon} name="external" />Open the event</a>
          <button type="button" class="btn" disabled=${answered} onClick=${onNotNow}>Not now</button>
        </div>
      <//>
    </div>`}
  </li>`;
}

export function QuestionsWaiting() {
  const [list, setList] = useState({ rows: [], loaded: false, error: null });
  const [open, setOpen] = useState(0);
  // Answered rows, kept through reloads: event id -> the timer that drops it, or null while the sheet
  // still asks for the reason of a Not useful.
  const leaving = useRef(new Map());
  const rowsRef = useRef([]);
  rowsRef.current = list.rows;
  const seq = useRef(0);

  const reload = () => {
    const n = ++seq.current;
    askWaiting().then((answer) => {
      if (n !== seq.current) return;
      const fresh = isObject(answer) && Array.isArray(answer.questions) ? answer.questions : [];
      setList({ rows: mergeWaiting(fresh, rowsRef.current, leaving.current), loaded: true, error: null });
    }, (error) => {
      if (n !== seq.current) return;
      // A failed reload keeps the rows shown; only a first load shows the failure.
      console.warn('questions waiting', error);
      setList((l) => (l.loaded && !l.error ? l : { rows: [], loaded: true, error }));
    });
  };
  useEffect(() => {
    reload();
    const off = onLive((type) => { if (type === 'ask') reload(); });
    return () => {
      off();
      seq.current++;
      for (const t of leaving.current.values()) if (t) clearTimeout(t);
      leaving.current.clear();
    };
  }, []);

  const drop = (event) => {
    if (leaving.current.get(event)) clearTimeout(leaving.current.get(event));
    leaving.current.delete(event);
    setList((l) => ({ ...l, rows: l.rows.filter((q) => q.event !== event) }));
    setOpen((o) => (o === event ? 0 : o));
  };
  const hold = (event, timer = null) => {
    if (leaving.current.get(event)) clearTimeout(leaving.current.get(event));
    leaving.current.set(event, timer);
    setList((l) => ({ ...l }));
  };
  const answered = (event) => { if (!leaving.current.has(event)) hold(event); };
  const settled = (event) => hold(event, setTimeout(() => drop(event), LEAVE_AFTER_MS));
  const skip = async (body, after) => {
    try {
      await skipWaiting(body);
    } catch (e) {
      toast(messageOf(e), 'error');
      return;
    }
    after();
    reload();
  };

  const rows = list.rows;
  const waiting = rows.filter((q) => !leaving.current.has(q.event));
  let body;
  if (!list.loaded) body = html`<${Placeholder} lines=${3} />`;
  else if (list.error && !rows.length) {
    body = html`<div class="state-error" role="alert"><p>${messageOf(list.error)}</p>
      <button type="button" class="btn" onClick=${reload}>Try again</button></div>`;
  } else if (!rows.length) {
    body = html`<p class="muted ask-empty">Nothing waiting. Questions from alerts you didn’t answer show up here.</p>`;
  } else {
    body = html`<p class="muted ask-line">${waitingLine(waiting)}</p>
      <ul class="ask-rows">
        ${rows.map((q) => html`<${WaitingRow} key=${q.event} q=${q} open=${open === q.event}
          answered=${leaving.current.has(q.event)}
          onToggle=${() => setOpen((o) => (o === q.event ? 0 : q.event))}
          onAnswered=${() => answered(q.event)}
          onSettled=${() => settled(q.event)}
          onNotNow=${() => skip({ events: [q.event] }, () => drop(q.event))} />`)}
      </ul>`;
  }
  return html`<section class="card ask-waiting" aria-labelledby="ask-waiting-title">
    <div class="ask-waiting-head">
      <h2 id="ask-waiting-title">Questions waiting${list.loaded && html` <span class="badge ask-count">${waiting.length}</span>`}</h2>
      ${waiting.length > 1 && html`<button type="button" class="btn" onClick=${() => skip({ all: true }, () => setOpen(0))}>
        Skip all</button>`}
    </div>
    ${body}
  </section>`;
}
