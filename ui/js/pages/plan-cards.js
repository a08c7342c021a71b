// Settings › AI: the cards of the Claude and ChatGPT plans the owner already pays for. The server runs
// the vendor's own command-line agent (Claude Code, Codex) with the plan; a card signs it in (a link and
// a code, a setup token or a copied auth.json), picks its model, tests it and signs it out. The status
// is asked for when the page opens, again on each "aiplan" live message, and every 1.5 s while a
// sign-in or an install runs: the agent's steps don't all send a message.
import { html, useState, useEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import { getAIPlans, planAction } from '../api/system.js';
import { onLive } from '../messages.js';
import { confirm } from '../dialogs.js';
import { fmtTime, fmtDateTime, dayKey } from '../time.js';
import { Field, Password, Spinner, Placeholder } from '../controls.js';
import { Icon } from '../icons.js';

export const PLAN_KEYS = ['claude', 'chatgpt'];
const INFO = {
  claude: { name: 'Claude', tool: 'Claude Code', tiers: 'Pro or Max', model: 'ai.claudePlan.model' },
  chatgpt: { name: 'ChatGPT', tool: 'Codex', tiers: 'Plus or Pro', model: 'ai.chatgptPlan.model' },
};
const ENDED = ['done', 'error', 'installed'];
// The actions sent from a form of their own, which shows their refusal.
const FORM_ACTIONS = ['code', 'token', 'auth'];
const POLL_MS = 1500;
// Fired by an API-key account's card: the plan's card comes into view and starts a sign-in.
export const SIGNIN_EVENT = 'wv-plan-signin';

const messageOf = (e) => (e && e.message) || String(e);
// The server's reasons are sentences that start in lower case (they are also joined into longer ones).
const sentence = (text) => text.charAt(0).toUpperCase() + text.slice(1);

export const isWorking = (job) => !!job && !!job.step && !ENDED.includes(job.step);
export const anyWorking = (status) => !!status && PLAN_KEYS.some((k) => status[k] && isWorking(status[k].job));

// What a plan's card shows: the agent's step while it works ('link' when the owner has to sign in on
// the vendor's page, else 'progress'), else 'connected' or 'signin'.
export function planView(st) {
  if (st && isWorking(st.job)) return st.job.step === 'link' ? 'link' : 'progress';
  return st && st.connected ? 'connected' : 'signin';
}

// A sign-in asked for from elsewhere starts only when nothing else is going on.
export const maySignIn = (st, pending) => !!st && !st.connected && !isWorking(st.job) && !pending && !!st.canSignIn;

// Claude's models as choices, the first recommended; a chosen model no longer listed stays choosable.
export function modelOptions(models, chosen) {
  const names = chosen && !models.includes(chosen) ? [...models, chosen] : models;
  return names.map((m, i) => [m, i === 0 && models.length ? m + ' (recommended)' : m]);
}

// A download's progress in whole percent, whatever the server sends.
export const percentOf = (p) => Math.max(0, Math.min(100, Math.round(Number(p) || 0)));

// When the plan is tried again: the time today, with the day otherwise.
function whenText(ms) {
  return dayKey(ms) === dayKey(Date.now()) ? fmtTime(ms) : fmtDateTime(ms);
}

function useVisible() {
  const [visible, setVisible] = useState(() => typeof document === 'undefined' || document.visibilityState === 'visible');
  useEffect(() => {
    const change = () => setVisible(document.visibilityState === 'visible');
    document.addEventListener('visibilitychange', change);
    return () => document.removeEventListener('visibilitychange', change);
  }, []);
  return visible;
}

// The plans' status, shared by the plan cards and the account cards' choices. `put(key, st)` takes a
// plan's status from an action's answer; an older GET still on its way no longer overwrites it.
export function usePlans() {
  const [st, setSt] = useState({ status: null, error: null });
  const seq = useRef(0);
  const refresh = useCallback(() => {
    const n = ++seq.current;
    return getAIPlans().then(
      (status) => { if (n === seq.current) setSt({ status, error: null }); },
      (error) => { if (n === seq.current) setSt((s) => ({ ...s, error })); },
    );
  }, []);
  const put = useCallback((key, plan) => {
    seq.current++;
    setSt((s) => ({ status: { ...(s.status || {}), [key]: plan }, error: null }));
  }, []);
  useEffect(() => {
    refresh();
    const off = onLive((type) => { if (type === 'aiplan') refresh(); });
    return () => { off(); seq.current++; };
  }, []);
  const visible = useVisible();
  const working = anyWorking(st.status);
  useEffect(() => {
    if (!working || !visible) return undefined;
    const timer = setInterval(refresh, POLL_MS);
    return () => clearInterval(timer);
  }, [working, visible]);
  return { ...st, refresh, put };
}

// Shows the plan's card and asks it to sign in (an API-key account's offer of the plan instead).
export function askPlanSignIn(key) {
  const card = document.getElementById('ai-plan-' + key);
  if (card) card.scrollIntoView({ behavior: 'smooth', block: 'start' });
  window.dispatchEvent(new CustomEvent(SIGNIN_EVENT, { detail: key }));
}

export function PlanCards({ settings, plans }) {
  const { status, error, refresh, put } = plans;
  if (!status && error) {
    return html`<section class="card settings-card" role="alert">
      <h2>Claude and ChatGPT plans</h2>
      <p class="row-detail warn">Couldn’t load the plans: ${messageOf(error)}</p>
      <button type="button" class="btn" onClick=${refresh}>Try again</button>
    </section>`;
  }
  if (!status) return html`<div class="plan-cards">${PLAN_KEYS.map((k) => html`<section key=${k} class="card"><${Placeholder} /></section>`)}</div>`;
  return html`<div class="plan-cards">
    ${PLAN_KEYS.filter((k) => status[k]).map((k) => html`<${PlanCard} key=${k} plan=${k} st=${status[k]}
      settings=${settings} onStatus=${(next) => put(k, next)} refresh=${refresh} />`)}
  </div>`;
}

function PlanCard({ plan, st, settings, onStatus, refresh }) {
  const info = { ...INFO[plan], name: st.name || INFO[plan].name, tool: st.tool || INFO[plan].tool };
  const [pending, setPending] = useState('');
  // The last refused action and why: shown by the button or form it came from.
  const [failed, setFailed] = useState({ action: '', text: '' });
  const mounted = useRef(true);
  useEffect(() => () => { mounted.current = false; }, []);
  const act = async (action, body) => {
    setPending(action);
    setFailed({ action: '', text: '' });
    try {
      const next = await planAction(plan, action, body);
      if (mounted.current && next) onStatus(next);
    } catch (e) {
      if (!mounted.current) return;
      setFailed({ action, text: sentence(messageOf(e)) });
      // A refused action may still have changed the plan (a failed test is kept with it).
      refresh();
    } finally {
      if (mounted.current) setPending('');
    }
  };

  // Another card's offer of this plan: a sign-in when one can start, else the other ways are opened.
  const other = useRef(null);
  const latest = useRef(null);
  latest.current = { st, pending, act };
  useEffect(() => {
    const ask = (e) => {
      if (e.detail !== plan) return;
      const { st: now, pending: busy, act: run } = latest.current;
      if (maySignIn(now, busy)) run('signin');
      else if (!now.connected && !isWorking(now.job) && other.current) other.current.open = true;
    };
    window.addEventListener(SIGNIN_EVENT, ask);
    return () => window.removeEventListener(SIGNIN_EVENT, ask);
  }, [plan]);

  const view = planView(st);
  // A failed test's reason shows once, in the test's result.
  const shownByTest = view === 'connected' && st.test && !st.test.ok && sentence(st.test.error || '') === failed.text;
  const errorOf = (action) => (failed.action === action ? failed.text : '');
  const buttonsError = FORM_ACTIONS.includes(failed.action) || shownByTest ? '' : failed.text;
  const job = st.job || {};
  const titleID = 'ai-plan-' + plan + '-title';
  return html`<section class="card settings-card plan-card" id=${'ai-plan-' + plan} aria-labelledby=${titleID}>
    <div class="plan-head">
      <h2 id=${titleID}>${info.name} plan</h2>
      ${st.connected && html`<span class="plan-on"><${Icon} name="check" size=${16} />Connected</span>`}
    </div>
    <p class="muted small plan-sub">${info.name} ${info.tiers}, used through ${info.tool}.</p>
    ${view === 'progress' && html`<${Working} job=${job} />`}
    ${view === 'link' && html`<${LinkStep} plan=${plan} info=${info} job=${job} pending=${pending} act=${act}
      error=${errorOf('code')} />`}
    ${view === 'connected' && html`<${Connected} plan=${plan} info=${info} st=${st} settings=${settings} pending=${pending} act=${act} />`}
    ${view !== 'connected' && !isWorking(st.job) && st.note && html`<p class="plan-note">${st.note}</p>`}
    ${job.step === 'error' && html`<p class="plan-error" role="alert">${sentence(job.error || job.text || 'it didn’t work.')}</p>`}
    <div class="plan-actions">
      ${view === 'signin' && st.canSignIn && html`<button type="button" class="btn primary" disabled=${!!pending}
        onClick=${() => act('signin')}>${pending === 'signin' ? 'Starting…' : 'Sign in with ' + info.name}</button>`}
      ${view === 'signin' && !st.installed && st.canInstall && html`<button type="button" class="btn" disabled=${!!pending}
        onClick=${() => act('install')}>Install ${info.tool}</button>`}
      ${(view === 'link' || view === 'progress') && html`<button type="button" class="btn" disabled=${!!pending}
        onClick=${() => act('cancel')}>Cancel</button>`}
      ${view === 'connected' && html`<button type="button" class="btn" disabled=${!!pending}
        onClick=${() => act('test')}>${pending === 'test' ? 'Testing…' : 'Test'}</button>
        <button type="button" class="btn" disabled=${!!pending} onClick=${async () => {
          if (await confirm({ title: `Disconnect your ${info.name} plan?`, yes: 'Disconnect', danger: true,
            text: `Wardvale signs ${info.tool} out on this server and stops using the plan until you sign in again.` })) act('disconnect');
        }}>Disconnect</button>`}
      <${Refused} text=${buttonsError} />
    </div>
    ${st.usage && html`<p class="muted small plan-usage">${st.usage}</p>`}
    <details class="plan-other" ref=${other} open=${!st.connected && !st.canSignIn}>
      <summary>Other ways to connect</summary>
      ${plan === 'claude'
        ? html`<${TokenForm} pending=${pending} act=${act} explained=${view !== 'connected' && !!st.note}
          error=${errorOf('token')} />`
        : html`<${AuthFile} pending=${pending} act=${act} error=${errorOf('auth')} />`}
      ${st.version && html`<p class="muted small">${info.tool} ${st.version} is installed on this server.</p>`}
    </details>
  </section>`;
}

// Why the server refused an action, by the button that asked.
function Refused({ text }) {
  return text ? html`<p class="plan-error" role="alert">${text}</p>` : null;
}

function Working({ job }) {
  const pct = job.progress > 0 ? percentOf(job.progress) : 0;
  return html`<div class="plan-working">
    <div class="plan-busy"><${Spinner} label=${job.text || 'Working'} /><span>${job.text || 'Working…'}</span></div>
    ${pct > 0 && html`<progress class="plan-progress" max="100" value=${pct} aria-label=${job.text || 'Progress'}>${pct} %</progress>`}
  </div>`;
}

// The owner signs in on the vendor's page: Claude shows a code to paste back here, ChatGPT asks for the
// code shown here and tells the agent by itself.
function LinkStep({ plan, info, job, pending, act, error }) {
  const [code, setCode] = useState('');
  const open = html`<a class="btn primary" href=${job.url} target="_blank" rel="noopener noreferrer">
    <${Icon} name="external" size=${18} />Open the ${info.name} sign-in page</a>`;
  if (plan === 'claude') {
    const send = (e) => { e.preventDefault(); if (code.trim()) act('code', { code: code.trim() }); };
    return html`<ol class="plan-steps">
      <li>${open}</li>
      <li>Sign in, press <strong>Authorize</strong> and copy the code it shows.</li>
      <li><form class="plan-row" onSubmit=${send}>
        <${Field} label="Code from the Claude page">${(id) => html`<input id=${id} value=${code} spellcheck=${false}
          autocomplete="off" onInput=${(e) => setCode(e.currentTarget.value)} />`}<//>
        <button type="submit" class="btn primary" disabled=${!!pending || !code.trim()}>${pending === 'code' ? 'Sending…' : 'Send code'}</button>
        <${Refused} text=${error} />
      </form></li>
    </ol>`;
  }
  return html`<ol class="plan-steps">
    <li>${open}</li>
    <li>Sign in there and type this code:
      <strong class="plan-code">${job.code}</strong></li>
    <li>That’s all: this page carries on by itself once you’re signed in.</li>
  </ol>`;
}

function Connected({ plan, info, st, settings, pending, act }) {
  const models = Array.isArray(st.models) ? st.models : [];
  const edited = settings.get(info.model);
  const chosen = edited !== undefined && edited !== null ? edited : (st.model || '');
  const setModel = (v) => settings.set(info.model, v);
  const listID = 'ai-plan-' + plan + '-models';
  const field = plan === 'claude' && models.length
    ? html`<${Field} label="Model">${(id) => html`<select id=${id} value=${chosen || models[0]}
        onChange=${(e) => setModel(e.currentTarget.value)}>
        ${modelOptions(models, chosen).map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}</select>`}<//>`
    : html`<${Field} label="Model" hint=${`Leave empty to let ${info.tool} choose.`}>${(id) => html`<input id=${id}
        value=${chosen} list=${listID} placeholder=${`${info.tool}’s own choice`} spellcheck=${false} autocomplete="off"
        onInput=${(e) => setModel(e.currentTarget.value)} />
        <datalist id=${listID}>${models.map((m) => html`<option key=${m} value=${m} />`)}</datalist>`}<//>`;
  const test = st.test;
  return html`<div class="plan-connected">
    ${field}
    ${st.busy && html`<div class="plan-busy"><${Spinner} label=${st.busy} /><span>${st.busy}</span>
      <button type="button" class="btn" disabled=${!!pending} onClick=${() => act('stop')}>Stop</button></div>`}
    ${st.limitUntil > 0 && html`<p class="plan-limit warn"><${Icon} name="clock" size=${16} />Your ${info.name} plan’s
      limit was reached. Wardvale tries again at ${whenText(st.limitUntil)}.</p>`}
    ${test && (test.ok
      ? html`<div class="ai-test-result" role="status"><strong>${info.name} answered</strong><p>${test.answer}</p></div>`
      : html`<div class="ai-test-result warn" role="status"><strong>The test didn’t work</strong><p>${sentence(test.error || '')}</p></div>`)}
  </div>`;
}

// `explained`: the card's note above already says how to make the token.
function TokenForm({ pending, act, explained, error }) {
  const [token, setToken] = useState('');
  const send = (e) => { e.preventDefault(); if (token.trim()) act('token', { token: token.trim() }); };
  return html`<form class="plan-other-way" onSubmit=${send}>
    ${!explained && html`<p>On a computer with Claude Code, run <code class="command">claude setup-token</code> and paste
      the token it prints.</p>`}
    <div class="plan-row">
      <${Field} label="Setup token">${(id) => html`<${Password} id=${id} value=${token} autocomplete="off"
        onInput=${setToken} />`}<//>
      <button type="submit" class="btn" disabled=${!!pending || !token.trim()}>${pending === 'token' ? 'Connecting…' : 'Connect with the token'}</button>
      <${Refused} text=${error} />
    </div>
  </form>`;
}

function AuthFile({ pending, act, error }) {
  const choose = async (e) => {
    const input = e.currentTarget;
    const file = input.files && input.files[0];
    if (!file) return;
    const text = await file.text();
    input.value = '';
    act('auth', { auth: text });
  };
  return html`<div class="plan-other-way">
    <p>On a computer already signed in to Codex, find <code>auth.json</code> in the <code>.codex</code> folder of your
      home folder and choose it here.</p>
    <label class=${'btn plan-file' + (pending ? ' disabled' : '')}><${Icon} name="upload" size=${18} />${pending === 'auth'
      ? 'Connecting…' : 'Choose auth.json'}<input type="file" class="visually-hidden" accept=".json,application/json"
      disabled=${!!pending} onChange=${choose} /></label>
    <${Refused} text=${error} />
  </div>`;
}
