// Settings › AI: the Claude and ChatGPT plans, which AI trains, the owner's AI accounts (API keys) with
// their model pickers and test button, which account checks events and coaches, and what AI may do. Everything here edits the one
// settings document and is saved with the page's bar; the model lists and the test ask the server.
import { html, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { getAIKinds, listAIModels, testAI } from '../api/system.js';
import { eventFilePath } from '../api/events.js';
import { Field, Switch, Select, Password, NumberInput, useLoad } from '../controls.js';
import { Icon } from '../icons.js';
import { PlanCards, usePlans, askPlanSignIn } from './plan-cards.js';
import { AIStatusPanel } from './ai-status.js';

const PLANS = [
  { plan: 'claude', id: 'plan-claude', name: 'My Claude plan' },
  { plan: 'chatgpt', id: 'plan-chatgpt', name: 'My ChatGPT plan' },
];
const JOBS = [['check', 'checkWith', 'Checking events'], ['coach', 'coachWith', 'Coach'], ['train', 'trainWith', 'Training']];
const HOME_EXAMPLE = 'http://192.168.1.10:11434';
const OTHER = '\u0000other';

const messageOf = (e) => (e && e.message) || String(e);

// The subscription plans that are signed in, Claude first; none while their status can't be read.
export function connectedPlans(status) {
  return PLANS.filter((p) => status && status[p.plan] && status[p.plan].connected);
}

export function accountName(p, kinds) {
  const kind = kinds.find((k) => k.kind === p.kind);
  return p.name || (kind && kind.name) || p.kind;
}

// The account that does a job no saved account is named for: the one that is on with the default id,
// else the first that is on.
export function defaultAccountID(ai) {
  const on = (ai.providers || []).filter((p) => p.enabled && p.id);
  const chosen = on.find((p) => p.id === ai.default) || on[0];
  return chosen ? chosen.id : '';
}

// Whether the account does the job: the job names it, or names no saved account that is on and this one
// is the default.
export function doesJob(ai, p, field) {
  if (!p.enabled || !p.id) return false;
  const named = ai[field] || '';
  if (named === p.id) return true;
  const namesOne = (ai.providers || []).some((q) => q.enabled && q.id && q.id === named);
  return !namesOne && defaultAccountID(ai) === p.id;
}

export function AIAccounts({ settings }) {
  const kindsLoad = useLoad(() => getAIKinds(), []);
  const planStatus = usePlans();
  const kinds = Array.isArray(kindsLoad.data) ? kindsLoad.data : [];
  const plans = connectedPlans(planStatus.status);
  const ai = (settings.work && settings.work.ai) || {};
  return html`
    <${PlanCards} settings=${settings} plans=${planStatus} />
    <${AIStatusPanel} />
    <${TrainCard} settings=${settings} ai=${ai} kinds=${kinds} plans=${plans} />
    <${AccountsCard} settings=${settings} ai=${ai} kinds=${kinds} plans=${plans}
      kindsError=${kindsLoad.error && !kindsLoad.data ? messageOf(kindsLoad.error) : ''} />
    <${WhatCard} settings=${settings} ai=${ai} />`;
}

// Saved accounts that are on, as choices of a job.
const accountChoices = (ai, kinds) => (ai.providers || []).filter((p) => p.enabled && p.id)
  .map((p) => [p.id, accountName(p, kinds)]);

// A job set to an account that is gone or off falls back to the default account: shown as such.
const chosen = (value, options) => (options.some(([v]) => v === value) ? value : '');

function TrainCard({ settings, ai, kinds, plans }) {
  const options = [['', plans.length ? plans[0].name + ' (recommended)' : 'The default account']];
  if (plans.length > 1) options.push(['plan-both', 'Claude and ChatGPT together (smartest)']);
  for (const p of plans.slice(1)) options.push([p.id, p.name]);
  options.push(...accountChoices(ai, kinds));
  return html`<section class="card settings-card ai-train-card">
    <h2>Which AI trains</h2>
    <${Field} label="Train with" hint=${plans.length
      ? 'Your plan is recommended: nothing is charged per use, it counts towards your plan’s limits.'
      : 'Sign in with Claude or ChatGPT above to train with your own plan.'}>${(id) => html`<${Select} id=${id}
        value=${chosen(ai.trainWith || '', options)} options=${options} onChange=${(v) => settings.set('ai.trainWith', v)} />`}<//>
    <a href="#/training">Open the Training page</a>
  </section>`;
}

function newAccount(kind) {
  return { id: '', kind: kind.kind, name: kind.name, model: kind.model || '', enabled: true };
}

function AccountsCard({ settings, ai, kinds, plans, kindsError }) {
  const list = ai.providers || [];
  const [adding, setAdding] = useState('');
  const setList = (next) => settings.set('ai.providers', next);
  const add = (kind) => setList([...list, newAccount(kind)]);
  const byKind = (k) => kinds.find((x) => x.kind === k);
  const addKind = byKind(adding) || kinds[0];
  const firstTimers = ['openai', 'anthropic'].map(byKind).filter(Boolean);
  return html`<section class="card settings-card ai-accounts-card">
    <h2>Your AI accounts (API keys)</h2>
    ${kindsError && html`<p class="row-detail warn" role="alert">Couldn’t load the kinds of AI account: ${kindsError}</p>`}
    ${list.length === 0 && html`<div class="ai-first">
      ${firstTimers.map((k) => html`<button key=${k.kind} type="button" class="btn" onClick=${() => add(k)}>
        <${Icon} name="plus" />Connect ${k.name}</button>`)}
    </div>`}
    <ul class="ai-accounts">
      ${list.map((p, i) => html`<li key=${p.id || 'new' + i}>
        <${Account} settings=${settings} ai=${ai} p=${p} first=${i === 0} kind=${byKind(p.kind)} plans=${plans}
          onPatch=${(patch) => setList(list.map((q, j) => (j === i ? { ...q, ...patch } : q)))}
          onRemove=${() => setList(list.filter((_, j) => j !== i))} /></li>`)}
    </ul>
    ${list.length > 0 && kinds.length > 0 && html`<div class="ai-add">
      <${Field} label="AI account to connect">${(id) => html`<${Select} id=${id} value=${addKind ? addKind.kind : ''}
        options=${kinds.map((k) => [k.kind, k.name])} onChange=${setAdding} />`}<//>
      <button type="button" class="btn" onClick=${() => addKind && add(addKind)}><${Icon} name="plus" />Connect</button>
    </div>`}
    ${list.some((p) => !p.id) && html`<p class="muted small">Save first, then the new account can be picked for a job.</p>`}
    ${(list.length > 0 || plans.length > 0) && html`<${JobChoices} settings=${settings} ai=${ai} kinds=${kinds} plans=${plans} />`}
  </section>`;
}

function JobChoices({ settings, ai, kinds, plans }) {
  const options = [['', 'The default account'], ...plans.map((p) => [p.id, p.name]), ...accountChoices(ai, kinds)];
  return html`<div class="ai-jobs">
    <${Field} label="Check events with" hint="Cheap and fast: it may look at many events a day.">${(id) => html`<${Select}
      id=${id} value=${chosen(ai.checkWith || '', options)} options=${options} onChange=${(v) => settings.set('ai.checkWith', v)} />`}<//>
    <${Field} label="Coach with" hint="Smarter: used a few times a week to suggest camera settings.">${(id) => html`<${Select}
      id=${id} value=${chosen(ai.coachWith || '', options)} options=${options} onChange=${(v) => settings.set('ai.coachWith', v)} />`}<//>
  </div>`;
}

function Account({ settings, ai, p, first, kind, plans, onPatch, onRemove }) {
  const k = kind || { kind: p.kind, name: p.kind, model: '', help: '' };
  const keyPath = 'ai.providers.' + p.id + '.apiKey';
  const keySaved = !!p.id && settings.secretSet(keyPath);
  const isDefault = !!p.id && (ai.default === p.id || (!ai.default && first));
  const title = accountName(p, kind ? [kind] : []);
  const plan = p.kind === 'anthropic' ? PLANS[0] : p.kind === 'openai' ? PLANS[1] : null;
  const planOn = plan && plans.some((x) => x.id === plan.id);
  const planName = plan && (plan.plan === 'claude' ? 'Claude' : 'ChatGPT');
  const jobs = JOBS.filter(([, field]) => doesJob(ai, p, field)).map(([, , label]) => label);
  const showURL = k.needUrl || !!p.baseUrl;
  return html`<div class=${'ai-account' + (p.enabled ? '' : ' off')} role="group" aria-label=${title}>
    <div class="ai-account-head">
      <h3>${k.name}</h3>
      <label class=${'ai-default' + (isDefault ? ' on' : '')}>
        <input type="radio" name="ai-default" checked=${isDefault} disabled=${!p.id}
          onChange=${() => settings.set('ai.default', p.id)} />Default</label>
      <${Switch} checked=${p.enabled} onChange=${(v) => onPatch({ enabled: v })}
        label=${html`<span class="visually-hidden">${title} on</span>`} />
      <button type="button" class="icon-btn" aria-label=${'Remove ' + title} onClick=${onRemove}><${Icon} name="trash" /></button>
    </div>
    ${k.note && html`<p class="muted small ai-note">${k.note}</p>`}
    ${plan && !planOn && html`<div class="ai-plan-offer">
      <button type="button" class="btn" onClick=${() => askPlanSignIn(plan.plan)}><${Icon} name="sparkles" size=${18} />${
        `Use my ${planName} plan`}</button>
    </div>`}
    <p class="ai-used-for"><span class="muted">Used for</span>
      ${jobs.length ? jobs.map((j) => html`<span key=${j} class="ai-job"><${Icon} name="check" size=${14} />${j}</span>`)
        : html`<span class="muted">nothing yet</span>`}</p>
    <div class="ai-fields">
      <${Field} label="Name">${(id) => html`<input id=${id} value=${p.name || ''} spellcheck=${false} autocomplete="off"
        onInput=${(e) => onPatch({ name: e.currentTarget.value })} />`}<//>
      ${!k.noKey && html`<${Field} label="API key" hint=${html`${k.help}${k.keyUrl && html` <a href=${k.keyUrl}
          target="_blank" rel="noopener noreferrer">Get a key</a>`}`}>${(id) => html`<${Password} id=${id}
        value=${p.apiKey || ''} autocomplete="new-password" placeholder=${keySaved ? 'Saved — type to replace' : undefined}
        onInput=${(v) => onPatch({ apiKey: v })} />`}<//>`}
      <${ModelPicker} p=${p} kind=${k} keySaved=${keySaved} onModel=${(m) => onPatch({ model: m })} />
      ${showURL && html`<${Field} label="Server address" hint=${k.noKey ? k.help : undefined}>${(id) => html`<input
        id=${id} value=${p.baseUrl || ''} placeholder=${HOME_EXAMPLE} spellcheck=${false} autocomplete="off" inputmode="url"
        onInput=${(e) => onPatch({ baseUrl: e.currentTarget.value })} />`}<//>`}
      <${Field} label="Custom instructions for this AI (optional)" hint=${p.kind === 'openai'
        ? 'Paste your custom GPT’s instructions here. They are sent as the system prompt with every question to this AI.'
        : 'Sent as the system prompt with every question to this AI, e.g. “The cameras watch a farm; cattle are normal.”'}>${(id) => html`<textarea
        id=${id} rows="2" value=${p.system || ''} onInput=${(e) => onPatch({ system: e.currentTarget.value })} />`}<//>
    </div>
    <${TestButton} p=${p} />
  </div>`;
}

// The account as the server gets it for a list or a test: as edited, the key only when typed.
const edited = (p) => ({ ...p, apiKey: p.apiKey || '' });

function ModelPicker({ p, kind, keySaved, onModel }) {
  const [st, setSt] = useState({ list: null, def: '', error: '', busy: false, free: false });
  const latest = useRef(p);
  latest.current = p;
  const ask = async () => {
    setSt((s) => ({ ...s, busy: true, error: '' }));
    try {
      const r = await listAIModels(edited(latest.current));
      const models = Array.isArray(r.models) ? r.models : [];
      setSt({ list: models.length ? models : null, def: r.default || '', error: '', busy: false, free: false });
      if (!latest.current.model && r.default) onModel(r.default);
    } catch (e) {
      setSt((s) => ({ ...s, busy: false, error: messageOf(e) }));
    }
  };
  // Asked at once where the server can answer without anything more from the owner. Other
  // OpenAI-compatible servers may take a key but don't need one.
  const keyed = !kind.noKey && p.kind !== 'custom';
  const auto = keyed ? !!p.id && keySaved : !!p.baseUrl;
  useEffect(() => { if (auto) ask(); }, [auto, p.id, p.kind]);

  const needsKey = keyed && !p.id && !p.apiKey;
  const coach = kind.coach ? ' For the coach, ' + kind.coach + ' is smarter.' : '';
  const listed = st.list && !st.free;
  const hint = (listed ? 'Models on your account that can look at pictures.' : 'Pick from the list or type any model name.')
    + coach + (st.error ? ' ' + st.error : '');
  const listID = 'ai-models-' + (p.id || kind.kind);
  let control;
  if (listed) {
    const names = [...new Set([p.model, ...st.list].filter(Boolean))];
    const options = [...names.map((n) => [n, n === st.def ? n + ' (recommended)' : n]), [OTHER, 'Type another model…']];
    control = (id) => html`<${Select} id=${id} value=${p.model || st.def} options=${options}
      onChange=${(v) => (v === OTHER ? setSt((s) => ({ ...s, free: true })) : onModel(v))} />`;
  } else {
    control = (id) => html`<div class="ai-model-row">
      <input id=${id} value=${p.model || ''} list=${listID} placeholder=${kind.model || ''} spellcheck=${false}
        autocomplete="off" onInput=${(e) => onModel(e.currentTarget.value)} />
      <datalist id=${listID}>${(kind.models || []).map((m) => html`<option key=${m} value=${m} />`)}</datalist>
      <button type="button" class="btn" disabled=${st.busy || needsKey} onClick=${ask}>${st.busy ? 'Asking…' : 'List models'}</button>
    </div>`;
  }
  return html`<${Field} label="Model" hint=${hint}>${control}<//>`;
}

function TestButton({ p }) {
  const [st, setSt] = useState({ busy: false, reply: null, error: '' });
  const run = async () => {
    setSt({ busy: true, reply: null, error: '' });
    try {
      setSt({ busy: false, reply: await testAI(edited(p)), error: '' });
    } catch (e) {
      setSt({ busy: false, reply: null, error: messageOf(e) });
    }
  };
  const r = st.reply;
  return html`<div class="ai-test">
    <button type="button" class="btn" disabled=${st.busy} onClick=${run}>${st.busy ? 'Testing…' : 'Test with a recent event'}</button>
    ${st.error && html`<div class="ai-test-result warn" role="alert"><strong>It didn’t work</strong><p>${st.error}</p></div>`}
    ${r && html`<div class="ai-test-result" role="status">
      <strong>${r.eventId ? 'The AI looked at a recent event and said' : 'The AI said'}</strong>
      ${r.eventId ? html`<img src=${eventFilePath(r.eventId, 'snapshot.jpg')} alt="The event’s picture" />` : null}
      <p>${r.answer}</p>
    </div>`}
  </div>`;
}

function WhatCard({ settings, ai }) {
  return html`<section class="card settings-card ai-what-card">
    <h2>What AI may do</h2>
    <${Switch} label="Review finished events" checked=${!!ai.verifyEvents}
      onChange=${(v) => settings.set('ai.verifyEvents', v)} />
    <p class="muted small">Adds a description, reads plates, marks false alarms and trains the local recogniser. One picture per event.</p>
    <${Switch} label="Ask AI only when the trained recogniser is unsure" checked=${!!ai.askWhenUnsure}
      onChange=${(v) => settings.set('ai.askWhenUnsure', v)} />
    <${Field} label="At most">${(id) => html`<div class="ai-limit"><${NumberInput} id=${id} min=${0} step=${1}
      value=${ai.dailyLimit ?? 200} onChange=${(v) => settings.set('ai.dailyLimit', Math.max(0, Math.round(v)))} />
      <span class="muted">AI checks per day (0 = no limit)</span></div>`}<//>
    <${Field} label="Extra instructions for the AI" hint="For example: “Deliveries come in white vans; the cat on the porch is ours.”">${(id) => html`<textarea
      id=${id} rows="2" value=${ai.extraPrompt || ''} onInput=${(e) => settings.set('ai.extraPrompt', e.currentTarget.value)} />`}<//>
    <p class="muted small">Each camera’s own AI settings are in <a href="#/settings/detection">Detection</a>.</p>
  </section>`;
}
