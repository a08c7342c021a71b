// Training the people database with an AI, for administrators: the button and its dialog (account,
// model, steps, the estimate in words and the agreement to send photos), the panel of the current run
// with its commands, the log of what the AI did with its undo, and the two settings cards (learning
// from the owner's answers; training and the automatic AI check).
// The People page and the settings tab borrow these parts by name and may mount several at once: they
// share one copy of the training information, fetched once for all of them.
import { html, useState, useEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import {
  getTrainInfo, planTraining, startTraining, trainAction, getTrainLog, undoDecision,
  getLearning, setLearning, rematchPeople, getPeopleSettings, putPeopleSettings,
} from '../api/peopletrain.js';
import { listAIModels } from '../api/system.js';
import { personPhotoPath, sightingPicturePath } from '../api/people.js';
import { withToken } from '../api/client.js';
import { onLive } from '../messages.js';
import { Dialog, toast, confirm } from '../dialogs.js';
import { Field, Select, Chips, Switch, Segmented, Placeholder, useLoad } from '../controls.js';
import { Icon } from '../icons.js';
import { fmtAge } from '../format.js';
import { usePoll } from './settings.js';

const messageOf = (e) => (e && e.message) || String(e);

const POLL_MS = 4000;
// While nothing runs the information is reloaded only by live messages and the page's own actions.
const IDLE_MS = 2 ** 31 - 1;
const PLAN_WAIT_MS = 150;
const SHOW_FINISHED_MS = 3 * 24 * 3600 * 1000;
const LOG_LIMIT = 300;
const CONSENT_LINE = 'Only cut-out photos: no video, names or places.';
const NO_ACCOUNT_TIP = 'Connect ChatGPT or Claude to train recognising people, cars and animals';

const STATUS_WORDS = {
  running: 'Training', paused: 'Paused', waiting: 'Waiting for tomorrow',
  stopped: 'Stopped', done: 'Finished', error: 'Stopped by a problem',
};
const going = (status) => status === 'running' || status === 'waiting';

// ---------------------------------------------------------------------------
// Words

// A cost in US dollars, in words.
export function costWords(dollars) {
  const d = Number(dollars) || 0;
  if (d < 0.01) return 'under 1 cent';
  if (d < 1) return 'about ' + Math.max(1, Math.round(d * 100)) + ' cents';
  return 'about $' + d.toFixed(2);
}

// The price of one question.
export function priceWords(dollars) {
  const d = Number(dollars) || 0;
  if (d <= 0) return 'free';
  if (d < 0.01) return String(Math.round(d * 100 * 100) / 100) + ' cents each';
  return '$' + d.toFixed(3) + ' each';
}

const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);

// What a run did so far, leaving out what it did not do.
export function doneWords(st) {
  const n = (k) => Number(st && st[k]) || 0;
  return [
    n('merged') && n('merged') + ' merged',
    n('suggested') && plural(n('suggested'), 'question', 'questions') + ' for you',
    n('junk') && plural(n('junk'), 'junk photo', 'junk photos') + ' taken out',
    n('described') && n('described') + ' described',
    n('flagged') && plural(n('flagged'), 'collection picture', 'collection pictures') + ' taken out',
    n('different') && n('different') + ' told apart',
  ].filter(Boolean).join(' · ');
}

// ---------------------------------------------------------------------------
// The training information, shared by every part on the page

const shared = { pending: null, refreshers: new Set(), unlisten: null };

// Parts asking at once share one request; a live message or a command's answer starts a new one.
function loadInfo() {
  if (!shared.pending) {
    const p = getTrainInfo();
    shared.pending = p;
    const clear = () => { if (shared.pending === p) shared.pending = null; };
    p.then(clear, clear);
  }
  return shared.pending;
}

// Reloads the training information of every part shown.
export function refreshTraining() {
  shared.pending = null;
  for (const r of [...shared.refreshers]) r();
}

function useTrainInfo() {
  const [active, setActive] = useState(false);
  const info = usePoll(loadInfo, active ? POLL_MS : IDLE_MS);
  const status = info.data && info.data.state ? info.data.state.status : '';
  useEffect(() => setActive(going(status)), [status]);
  useEffect(() => {
    shared.refreshers.add(info.refresh);
    if (!shared.unlisten) shared.unlisten = onLive((type) => { if (type === 'peopletrain') refreshTraining(); });
    return () => {
      shared.refreshers.delete(info.refresh);
      if (!shared.refreshers.size && shared.unlisten) { shared.unlisten(); shared.unlisten = null; }
    };
  }, [info.refresh]);
  return info;
}

// ---------------------------------------------------------------------------
// Train button and dialog

export function TrainButton({ class: cls = '' }) {
  const info = useTrainInfo();
  const [open, setOpen] = useState(false);
  const d = info.data;
  if (!d) return null;
  if (!d.provider) {
    return html`<a class=${'btn pt-train-btn ' + cls} href="#/settings/ai" title=${NO_ACCOUNT_TIP}>
      <${Icon} name="sparkles" />Train with AI</a>`;
  }
  const busy = going(d.state && d.state.status);
  return html`<button type="button" class=${'btn pt-train-btn ' + cls} disabled=${busy} onClick=${() => setOpen(true)}>
      <${Icon} name="sparkles" />${busy ? 'Training…' : 'Train with ' + d.provider.label}</button>
    ${open && html`<${TrainDialog} info=${d} onClose=${() => setOpen(false)} />`}`;
}

// The account's models, from the AI service, with the account's own first and marked.
function useModels(acct) {
  const [list, setList] = useState([]);
  const id = acct ? acct.id : '';
  const kind = acct ? acct.kind : '';
  useEffect(() => {
    setList([]);
    if (!acct || acct.both) return undefined;
    let live = true;
    listAIModels({ id, kind }).then(
      (r) => { if (live) setList(Array.isArray(r && r.models) ? r.models.filter((m) => typeof m === 'string') : []); },
      () => {},
    );
    return () => { live = false; };
  }, [id, kind]);
  const own = acct && acct.model ? acct.model : '';
  const names = own ? [own, ...list.filter((m) => m !== own)] : list;
  return names.map((m) => [m, m === own ? m + ' (this account’s)' : m]);
}

function TrainDialog({ info, onClose }) {
  const choices = Array.isArray(info.providers) ? info.providers : [];
  const steps = Array.isArray(info.steps) ? info.steps : [];
  const names = info.stepNames || {};
  const start = info.provider && choices.some((p) => p.id === info.provider.id)
    ? info.provider.id : (choices[0] ? choices[0].id : '');
  const [provider, setProvider] = useState(start);
  const acct = choices.find((p) => p.id === provider) || info.provider;
  const [model, setModel] = useState(acct && acct.model ? acct.model : '');
  const [chosen, setChosen] = useState(steps);
  const [plan, setPlan] = useState({ data: null, error: '', busy: true });
  const [ticked, setTicked] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState('');
  const models = useModels(acct);
  const inOrder = steps.filter((s) => chosen.includes(s));
  const request = { steps: inOrder, provider, model };
  const key = JSON.stringify(request);

  useEffect(() => {
    setPlan((p) => ({ ...p, busy: true }));
    let live = true;
    const t = setTimeout(() => {
      planTraining(request).then(
        (data) => { if (live) setPlan({ data, error: '', busy: false }); },
        (e) => { if (live) setPlan((p) => ({ data: p.data, error: messageOf(e), busy: false })); },
      );
    }, PLAN_WAIT_MS);
    return () => { live = false; clearTimeout(t); };
  }, [key]);

  const pickAccount = (id) => {
    setProvider(id);
    const next = choices.find((p) => p.id === id);
    setModel(next && next.model ? next.model : '');
    setTicked(false);
  };

  const est = plan.data && plan.data.estimate;
  const calls = est ? Number(est.calls) || 0 : 0;
  const needsConsent = !!plan.data && plan.data.consent === false;
  const canStart = !plan.busy && !!est && calls > 0 && !sending && (!needsConsent || ticked);

  const submit = async (e) => {
    e.preventDefault();
    if (!canStart) return;
    setSending(true);
    setError('');
    try {
      await startTraining({ ...request, consent: needsConsent && ticked });
      toast('Training started', 'ok');
      refreshTraining();
      onClose();
    } catch (err) {
      setSending(false);
      setError(messageOf(err));
      if (err && err.data && err.data.needConsent) {
        setPlan((p) => ({ ...p, data: { ...(p.data || {}), consent: false, notice: err.data.notice || (p.data && p.data.notice) } }));
      }
    }
  };

  const label = (acct && acct.label) || (info.provider && info.provider.label) || 'AI';
  const isPlan = !!(acct && acct.plan);
  return html`<${Dialog} title=${'Train with ' + label} onClose=${onClose} class="pt-dialog">
    <form onSubmit=${submit}>
      ${choices.length > 1 && html`<${Field} label="AI account">${(id) => html`<${Select} id=${id} value=${provider}
        options=${choices.map((p) => [p.id, p.name])} onChange=${pickAccount} />`}<//>`}
      ${acct && !acct.both && html`<${Field} label="Model" hint=${isPlan
        ? 'Recognition stays on this server: the AI only checks its work and teaches it.'
        : 'Use a model that can look at pictures; smarter models cost more.'}>${(id) => html`<${Select} id=${id}
          value=${model} options=${models.length ? models : [['', 'The account’s own model']]} onChange=${setModel} />`}<//>`}
      <div class="field">
        <span class="field-label">Steps</span>
        <${Chips} value=${chosen} options=${steps.map((s) => [s, names[s] || s])} onChange=${setChosen} />
      </div>
      <${Estimate} plan=${plan} est=${est} calls=${calls} names=${names} order=${steps} />
      ${needsConsent && html`<label class="pt-consent">
        <input type="checkbox" checked=${ticked} onChange=${(ev) => setTicked(ev.currentTarget.checked)} />
        <span><strong>${plan.data.notice || ''}</strong> ${CONSENT_LINE} You are asked once.</span>
      </label>`}
      ${error && html`<p class="form-error" role="alert">${error}</p>`}
      <div class="dialog-actions">
        <button type="button" class="btn" onClick=${onClose}>Cancel</button>
        <button type="submit" class="btn primary" disabled=${!canStart}>
          ${sending ? 'Starting…' : est && calls === 0 ? 'Nothing to do' : 'Start training'}</button>
      </div>
    </form>
  <//>`;
}

function Estimate({ plan, est, calls, names, order }) {
  if (!est) {
    return html`<div class="pt-estimate" aria-live="polite">
      ${plan.error ? html`<p class="form-error" role="alert">${plan.error}</p>` : html`<p class="muted">Working out the cost…</p>`}
    </div>`;
  }
  const price = est.plan ? 'nothing charged per use: it counts towards your plan’s limits'
    : est.free ? 'free (runs on your own computer)'
      : costWords(est.cost) + (est.model ? ' with ' + est.model : '') + ' (' + priceWords(est.perCall) + ')';
  const counts = est.steps || {};
  const units = [...order.filter((s) => s in counts), ...Object.keys(counts).filter((s) => !order.includes(s))]
    .map((s) => [s, counts[s]]);
  const limit = Number(est.dailyLimit) || 0;
  return html`<div class=${'pt-estimate' + (plan.busy ? ' busy' : '')} aria-live="polite">
    <p class="pt-calls"><strong>${calls > 0 ? 'About ' + calls + ' questions' : 'Nothing to ask right now'}</strong></p>
    <p class="pt-price">${price}</p>
    ${units.length > 0 && html`<ul class="pt-units">${units.map(([s, n]) => html`<li key=${s}>
      <span>${names[s] || s}</span><span>${n}</span></li>`)}</ul>`}
    ${limit > 0 && calls > 0 && html`<p class="pt-days small muted">
      ${'Your AI limit is ' + limit + ' questions a day (' + Math.max(0, Number(est.leftToday) || 0) + ' left today)'
        + (est.days > 1 ? ', so this takes about ' + est.days + ' days' : '') + '. '}
      <a href="#/settings/ai">Settings › AI</a></p>`}
    ${plan.error && html`<p class="form-error" role="alert">${plan.error}</p>`}
  </div>`;
}

// ---------------------------------------------------------------------------
// Progress panel and the log of what the AI did

function useNow(ms) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => { const t = setInterval(() => setNow(Date.now()), ms); return () => clearInterval(t); }, [ms]);
  return now;
}

// The panel of the current (or last) run: shown while it matters, with its commands and "What it did".
// `plain` leaves out the panel's own card, for a card that holds it.
export function TrainPanel({ plain = false }) {
  const info = useTrainInfo();
  const [log, setLog] = useState(false);
  const d = info.data;
  const st = d && d.state;
  if (!st || !st.status) return null;
  if ((st.status === 'done' || st.status === 'stopped') && st.finished && Date.now() - st.finished > SHOW_FINISHED_MS) return null;
  const names = d.stepNames || {};
  return html`<section class=${'pt-panel' + (plain ? '' : ' card')} aria-label="AI training">
    <${Progress} st=${st} names=${names} onLog=${() => setLog(true)} />
    ${log && html`<${DecisionLog} run=${st.run} onClose=${() => setLog(false)} />`}
  </section>`;
}

function Progress({ st, names, onLog }) {
  const [busy, setBusy] = useState('');
  const s = st.status;
  const act = async (action) => {
    setBusy(action);
    try {
      await trainAction(action);
      refreshTraining();
    } catch (e) {
      toast(messageOf(e), 'error');
    } finally {
      setBusy('');
    }
  };
  const steps = Array.isArray(st.steps) ? st.steps : [];
  const calls = Number(st.calls) || 0;
  const total = Math.max(Number(st.estimate && st.estimate.calls) || 0, calls);
  const moving = s === 'running' || s === 'waiting' || s === 'paused';
  const phase = Number(st.phase) || 0;
  const where = phase < steps.length
    ? 'Step ' + (phase + 1) + ' of ' + steps.length + ': ' + (names[steps[phase]] || steps[phase]) : 'Finishing';
  const done = doneWords(st);
  const btn = (action, text, cls = '') => html`<button type="button" class=${'btn ' + cls} disabled=${!!busy}
    onClick=${() => act(action)}>${busy === action ? text + '…' : text}</button>`;
  return html`<div class=${'pt-progress pt-is-' + s}>
    <div class="pt-head">
      <h3><span class="pt-status">${STATUS_WORDS[s] || s}</span>${st.name ? ' with ' + st.name : ''}${st.model ? ' (' + st.model + ')' : ''}</h3>
      <div class="pt-actions">
        ${s === 'running' && btn('pause', 'Pause')}
        ${(s === 'paused' || s === 'error' || s === 'waiting') && btn('resume', s === 'waiting' ? 'Try now' : 'Resume', 'primary')}
        ${(s === 'running' || s === 'waiting' || s === 'paused' || s === 'error') && btn('stop', 'Stop')}
        <button type="button" class="btn" onClick=${onLog}>What it did</button>
      </div>
    </div>
    ${moving ? html`
      <progress class="pt-bar" max=${total || 1} value=${calls} aria-label="Questions asked"></progress>
      <p class="pt-where"><span>${where}</span><span class="muted">${calls} of about ${total} questions</span></p>
      ${st.note && html`<p class="pt-note muted">${st.note}</p>`}` : html`
      <p class="pt-where"><span>${plural(calls, 'question', 'questions')}</span></p>
      ${st.note && html`<p class="pt-note muted">${st.note}</p>`}
      ${s === 'error' && st.lastError && html`<p class="pt-error" role="alert">${st.lastError}</p>`}`}
    ${done && html`<p class="pt-done">${done}</p>`}
  </div>`;
}

const who = (id, name) => name || (id ? '#' + id : 'someone');
const personLink = (id, name) => (id
  ? html`<a href=${'#/people/' + id}>${who(id, name)}</a>` : html`<span>${who(id, name)}</span>`);

// One decision as a sentence; names are text, never markup.
function sentence(x) {
  const a = personLink(x.a, x.aName);
  const b = personLink(x.b, x.bName);
  switch (x.action) {
    case 'merged': return html`Merged <span>${who(x.a, x.aName)}</span> into ${b}`;
    case 'suggested': return html`Asks you: is ${a} ${b}?`;
    case 'different': return html`${a} and ${b} are different`;
    case 'none': return html`Not sure about ${x.a ? a : 'this one'}${x.b ? html` and ${b}` : ''}`;
    case 'removed': return html`Took out a photo of ${a}`;
    case 'described': return html`Described ${a}`;
    case 'flagged': return html`Took a picture out of ${x.collection
      ? html`<a href=${'#/collections/' + encodeURIComponent(x.collection)}>a collection</a>` : 'a collection'}`;
    default: return html`${x.action}`;
  }
}

function pictureOf(x) {
  if (x.action === 'removed' && x.sid) return withToken(sightingPicturePath(x.sid));
  const id = x.action === 'merged' ? x.b : x.a;
  return id ? withToken(personPhotoPath(id)) : '';
}

// A picture that is gone (a deleted identity, a purged photo) shows as an empty frame.
function Pic({ src }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  if (!src || failed) return html`<span class="pt-pic pt-nopic"><${Icon} name="image" /></span>`;
  return html`<img class="pt-pic" src=${src} alt="" loading="lazy" onError=${() => setFailed(true)} />`;
}

// "What the AI did": the run given, or every run.
export function DecisionLog({ run = '', onClose }) {
  const [scope, setScope] = useState(run ? 'run' : 'all');
  const [undoing, setUndoing] = useState(0);
  const q = scope === 'run' && run ? { limit: LOG_LIMIT, run } : { limit: LOG_LIMIT };
  const log = useLoad(() => getTrainLog(q), [scope, run]);
  const reload = useRef(log.reload);
  reload.current = log.reload;
  useEffect(() => onLive((type) => { if (type === 'peopletrain') reload.current(); }), []);
  const now = useNow(30000);
  const list = ((log.data && log.data.decisions) || []).filter((x) => x.action !== 'kept');
  const undo = async (x) => {
    setUndoing(x.id);
    try {
      await undoDecision(x.id);
      toast('Undone', 'ok');
      log.reload();
      refreshTraining();
    } catch (e) {
      toast(messageOf(e), 'error');
    } finally {
      setUndoing(0);
    }
  };
  let body;
  if (log.error && !log.data) body = html`<p class="form-error" role="alert">${messageOf(log.error)}</p>`;
  else if (!log.data) body = html`<${Placeholder} lines=${3} height="3rem" />`;
  else if (!list.length) body = html`<p class="muted">Nothing yet.</p>`;
  else {
    body = html`<ul class="pt-log">${list.map((x) => {
      const pic = pictureOf(x);
      return html`<li key=${x.id} class=${x.undone ? 'undone' : ''}>
        <${Pic} src=${pic} />
        <div class="pt-line">
          <p class="pt-what">${sentence(x)}${x.undone && html` <span class="badge pt-undone">undone</span>`}</p>
          ${x.reason && html`<p class="pt-reason">${x.reason}</p>`}
          <p class="pt-meta muted small-line">${Math.round((Number(x.confidence) || 0) * 100)}% sure · ${fmtAge(x.ts, now)}</p>
        </div>
        ${x.canUndo && html`<button type="button" class="btn pt-undo" disabled=${undoing === x.id}
          onClick=${() => undo(x)}><${Icon} name="undo" />Undo</button>`}
      </li>`;
    })}</ul>`;
  }
  return html`<${Dialog} title="What the AI did" onClose=${onClose} wide class="pt-log-dialog">
    ${run && html`<${Segmented} label="Which runs" value=${scope} options=${[['run', 'This run'], ['all', 'Every run']]}
      onChange=${setScope} />`}
    ${body}
    ${log.error && log.data && html`<p class="form-error" role="alert">${messageOf(log.error)}</p>`}
    <div class="dialog-actions"><button type="button" class="btn" onClick=${onClose}>Close</button></div>
  <//>`;
}

// ---------------------------------------------------------------------------
// Settings cards

const fmtLevel = (v) => (typeof v === 'number' ? v.toFixed(2) : '—');
const moved = (l) => l && (l.sure !== l.defSure || l.maybe !== l.defMaybe);

// Learning from the owner's merges and answers, with what it moved.
export function LearningCard() {
  const learn = useLoad(() => getLearning(), []);
  const [over, setOver] = useState(null);
  const [busy, setBusy] = useState('');
  const d = over || learn.data;
  const run = async (what, work, said) => {
    setBusy(what);
    try {
      const r = await work();
      toast(said(r), 'ok');
    } catch (e) {
      toast(messageOf(e), 'error');
    } finally {
      setBusy('');
    }
  };
  const rematch = () => run('rematch', () => rematchPeople(), (r) => {
    const n = Number(r && r.asked) || 0;
    return n > 0 ? n + ' new “Is this …?” questions' : 'No new duplicates found';
  });
  const turn = (on) => run('turn', async () => { const r = await setLearning({ on }); setOver(r); return r; },
    () => (on ? 'Learning from your merges again' : 'Back to standard matching'));
  let body;
  if (!d && learn.error) body = html`<p class="form-error" role="alert">${messageOf(learn.error)}</p>`;
  else if (!d) body = html`<${Placeholder} lines=${2} />`;
  else {
    const levels = (Array.isArray(d.levels) ? d.levels : []).filter(moved);
    body = html`
      <p class="pt-learn-text">${d.text}</p>
      ${levels.length > 0 && html`<div class="pt-table-wrap"><table class="pt-levels">
        <thead><tr><th scope="col"></th><th scope="col">Asks you from</th><th scope="col">Joins from</th></tr></thead>
        <tbody>${levels.map((l) => html`<tr key=${l.signal}>
          <th scope="row">${l.label}</th>
          <td>${fmtLevel(l.maybe)} <span class="muted pt-was">(was ${fmtLevel(l.defMaybe)})</span></td>
          <td>${fmtLevel(l.sure)} <span class="muted pt-was">(was ${fmtLevel(l.defSure)})</span></td>
        </tr>`)}</tbody>
      </table></div>`}
      <div class="pt-buttons">
        <button type="button" class="btn" disabled=${!!busy} onClick=${rematch}>
          <${Icon} name="search" />${busy === 'rematch' ? 'Looking…' : 'Look for duplicates again'}</button>
        ${d.on && (d.changed || d.owner > 0) && html`<button type="button" class="btn" disabled=${!!busy}
          onClick=${() => turn(false)}>Reset to standard matching</button>`}
        ${!d.on && html`<button type="button" class="btn" disabled=${!!busy}
          onClick=${() => turn(true)}>Learn from my merges again</button>`}
      </div>`;
  }
  return html`<section class="card settings-card pt-learn-card">
    <h2>How it matches</h2>
    ${body}
  </section>`;
}

const PER_DAY_DEFAULT = 20;

// Training with AI, what it did, and the automatic AI check of new uncertain matches. `settings` (the
// people settings) and `onSaved` (given the settings route's reply) let a page that holds the settings
// share them; without them the card reads and saves them itself.
export function TrainingCard({ settings, onSaved }) {
  const info = useTrainInfo();
  const own = useLoad(() => (settings ? Promise.resolve(null) : getPeopleSettings()), [!!settings]);
  const [saved, setSaved] = useState(null);
  const [log, setLog] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // A page that takes the saved reply holds the settings; its copy is the newest (another card of it may
  // have saved since), and the card's own copy only stands in for a page that doesn't.
  const cfg = (settings && onSaved ? settings : saved || settings) || (own.data && own.data.settings) || null;
  const [perDay, setPerDay] = useState('');
  useEffect(() => { if (cfg) setPerDay(String(cfg.aiCheckPerDay > 0 ? cfg.aiCheckPerDay : PER_DAY_DEFAULT)); },
    [cfg && cfg.aiCheckPerDay]);
  const d = info.data;
  const acct = d && d.provider;

  const save = async (patch) => {
    const reply = await putPeopleSettings({ ...cfg, ...patch });
    const next = (reply && reply.settings) || { ...cfg, ...patch };
    setSaved(next);
    if (onSaved) onSaved(reply);
  };

  const perDayValue = () => {
    const n = Number(perDay);
    return Number.isInteger(n) && n >= 1 && n <= 1000 ? n : null;
  };

  const toggle = async (on) => {
    setError('');
    const n = perDayValue();
    if (on && n === null) { setError('Let the AI check between 1 and 1000 a day'); return; }
    setBusy(true);
    try {
      // Waits for the training information (disabled until then), which says whether the owner agreed.
      if (on && acct && !d.consent) {
        const label = acct.label || 'the AI';
        const yes = await confirm({
          title: 'Let ' + label + ' check?', text: (d.notice ? d.notice + ' ' : '') + CONSENT_LINE, yes: 'Yes, send them',
        });
        if (!yes) return;
        await trainAction('consent', { provider: acct.id });
        refreshTraining();
      }
      await save(on ? { aiCheck: true, aiCheckPerDay: n } : { aiCheck: false });
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  const savePerDay = async () => {
    setError('');
    const n = perDayValue();
    if (n === null) { setError('Let the AI check between 1 and 1000 a day'); return; }
    if (!cfg || n === cfg.aiCheckPerDay) return;
    setBusy(true);
    try { await save({ aiCheckPerDay: n }); } catch (e) { setError(messageOf(e)); } finally { setBusy(false); }
  };

  return html`<section class="card settings-card pt-train-card">
    <h2>Train with AI</h2>
    ${!d && !info.error && html`<${Placeholder} lines=${2} />`}
    ${!d && info.error && html`<p class="form-error" role="alert">${messageOf(info.error)}</p>`}
    ${d && html`
      <p class="pt-account">${acct
        ? html`<strong>${acct.label}</strong>${acct.model ? html` <span class="muted">· ${acct.model}</span>` : ''}`
        : html`<span class="muted">No AI account is connected yet.</span>`}</p>
      <div class="pt-buttons">
        <${TrainButton} />
        <button type="button" class="btn" onClick=${() => setLog(true)}><${Icon} name="history" />What the AI did</button>
      </div>
      <${TrainPanel} plain=${true} />`}
    <div class="pt-check">
      <${Switch} label="Let AI check new uncertain matches" checked=${!!(cfg && cfg.aiCheck)}
        disabled=${!cfg || !d || busy} onChange=${toggle} />
      <${Field} label="At most per day" class="pt-perday">${(id) => html`<input id=${id} type="number" inputmode="numeric"
        min="1" max="1000" step="1" value=${perDay} disabled=${!cfg || busy}
        onInput=${(e) => setPerDay(e.currentTarget.value)} onChange=${savePerDay} />`}<//>
    </div>
    ${!cfg && own.error && html`<p class="form-error" role="alert">${messageOf(own.error)}</p>`}
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
    ${log && html`<${DecisionLog} onClose=${() => setLog(false)} />`}
  </section>`;
}
