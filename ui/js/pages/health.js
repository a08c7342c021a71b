// Settings › Health: the problem log with the repairs tried and the AI doctor's diagnoses, the buttons
// that act on one problem, and the self-repair switches.
import { html, useState, useEffect } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { getSystem, listProblems, problemAction } from '../api/system.js';
import { onLive } from '../messages.js';
import { fmtAge } from '../format.js';
import { toast } from '../dialogs.js';
import { useLoad, Switch, Placeholder, Field } from '../controls.js';
import { usePoll } from './settings.js';

const messageOf = (e) => (e && e.message) || String(e);
const REFRESH_MS = 20000;
const SOLVED_SHOWN = 30;
const FIXES_SHOWN = 4;

const STATUS = { open: 'Open', fixed: 'Fixed', ignored: 'Ignored' };
const WHO = { auto: 'Self-repair', ai: 'AI' };
const BUSY = { reconnect: 'Reconnecting…', 'ask-ai': 'Asking…', 'apply-ai': 'Applying…' };

// The AI doctor as the figure names it.
export function doctorText(repair) {
  const r = repair || {};
  if (!r.ai) return 'Off';
  return r.aiApply ? 'Fixes itself' : 'Suggests';
}

// The product's own share of the server's CPU: "under 0.1" below 0.1 per cent, else one decimal.
export function shareText(share) {
  if (typeof share !== 'number' || !Number.isFinite(share)) return '';
  return share < 0.1 ? 'under 0.1' : share.toFixed(1);
}

// The newest repairs first, at most four.
export const newestFixes = (fixes) => [...(fixes || [])].reverse().slice(0, FIXES_SHOWN);

// Open problems and the others, each newest first as the server lists them; at most 30 of the others.
export function splitProblems(list) {
  const all = Array.isArray(list) ? list : [];
  const open = all.filter((p) => p.status === 'open');
  const solved = all.filter((p) => p.status !== 'open');
  return { open, solved, solvedShown: solved.slice(0, SOLVED_SHOWN) };
}

// One proposed action in words.
export function actionText(a, nameOf) {
  const json = (v) => JSON.stringify(v === undefined ? null : v);
  if (a.type === 'camera') return nameOf(a.camera) + ': ' + json(a.changes || {});
  if (a.type === 'restart_stream') return 'Reconnect ' + nameOf(a.camera);
  if (a.type === 'setting') return a.path + ' → ' + json(a.value);
  return a.type || '';
}

function Figure({ label, children, note }) {
  return html`<div class="figure"><span class="figure-label">${label}</span><span class="figure-value">${children}</span>
    ${note && html`<span class="figure-note muted">${note}</span>`}</div>`;
}

function Figures({ open, repair, system }) {
  const s = system || {};
  const p = s.processes || {};
  const cpu = typeof p.serverCpu === 'number' ? Math.round(p.serverCpu) + '%' : '—';
  const share = shareText(typeof p.wvServerShare === 'number' ? p.wvServerShare : s.wvServerShare);
  return html`<section class="card settings-card" aria-label="Health figures">
    <div class="figures">
      <${Figure} label="Open problems">${open}<//>
      <${Figure} label="Self-repair">${repair.off ? 'Off' : 'On'}<//>
      <${Figure} label="AI doctor">${doctorText(repair)}<//>
      <${Figure} label="Graphics hardware">${s.gpu || '—'}<//>
      <${Figure} label="Server CPU" note=${share && typeof p.serverCpu === 'number' ? 'Wardvale itself: ' + share + '%' : ''}>${cpu}<//>
    </div>
  </section>`;
}

function Diagnosis({ p, busy, act, nameOf }) {
  const d = p.ai;
  const actions = d.actions || [];
  return html`<div class="health-ai">
    <span class="health-ai-title">AI diagnosis</span>
    <p>${d.summary}</p>
    ${actions.length > 0 && html`<ul class="health-ai-actions">${actions.map((a, i) => html`<li key=${i}>
      <span class="health-ai-action">${actionText(a, nameOf)}</span>
      ${a.why && html`<span class="muted"> — ${a.why}</span>`}</li>`)}</ul>`}
    ${d.applied ? html`<span class="pill ok">Applied</span>`
      : actions.length > 0 && html`<button type="button" class="btn" disabled=${!!busy} onClick=${() => act(p, 'apply-ai')}>
          ${busy && busy.key === p.key && busy.action === 'apply-ai' ? BUSY['apply-ai'] : 'Apply these fixes'}</button>`}
  </div>`;
}

function ProblemRow({ p, busy, act, aiReady, nameOf }) {
  const label = (action, text) => (busy && busy.key === p.key && busy.action === action ? BUSY[action] || text : text);
  const button = (action, text) => html`<button type="button" class="btn" disabled=${!!busy}
    onClick=${() => act(p, action)}>${label(action, text)}</button>`;
  const title = p.title + (p.camera ? ' · ' + nameOf(p.camera) : '');
  return html`<li class="health-row" aria-label=${title}>
    <div class="health-row-head">
      <span class="row-name">${title}</span>
      <span class=${'pill status-' + p.status}>${STATUS[p.status] || p.status}</span>
    </div>
    ${p.detail && html`<span class="row-detail health-detail">${p.detail}</span>`}
    <span class="row-detail">${p.count}× · last ${fmtAge(p.last)} · first ${fmtAge(p.first)}</span>
    ${(p.fixes || []).length > 0 && html`<ul class="health-fixes" aria-label="Repairs">
      ${newestFixes(p.fixes).map((f, i) => html`<li key=${i}><strong>${WHO[f.by] || 'You'}</strong> ${f.action}${f.result ? ' → ' + f.result : ''}
        <span class="muted"> · ${fmtAge(f.at)}</span></li>`)}
    </ul>`}
    ${p.ai && html`<${Diagnosis} p=${p} busy=${busy} act=${act} nameOf=${nameOf} />`}
    <div class="row-actions health-actions">
      ${p.camera && button('reconnect', 'Reconnect camera')}
      ${aiReady && button('ask-ai', 'Ask AI to diagnose')}
      ${p.status === 'open' ? html`${button('fixed', 'Mark fixed')}${button('ignored', 'Ignore')}` : button('delete', 'Remove')}
    </div>
  </li>`;
}

function KeepingCard({ settings, aiReady }) {
  const repair = settings.get('repair') || {};
  const flip = (path, value) => {
    settings.set(path, value);
    settings.save('Saved');
  };
  return html`<section class="card settings-card" aria-label="Keeping itself healthy">
    <div class="card-head health-head"><h2>Keeping itself healthy</h2><span class="card-note">Saves straight away</span></div>
    <p class="muted">Streams that fail, recordings that stop, a disk that fills up and alerts that don't arrive are
      logged here. Self-repair checks every minute: it restarts the stream engine, frees space when the disk is
      nearly full and reconnects cameras whose recording fails or whose picture keeps freezing. Phones and wall
      screens restart a frozen picture themselves within 6 seconds and report it.</p>
    <div class="field"><${Switch} label="Self-repair" checked=${!repair.off} onChange=${(on) => flip('repair.off', !on)} /></div>
    <${Field} hint=${aiReady
      ? 'Every half hour, open problems (without passwords or camera links) are sent to your AI account for a diagnosis.'
      : html`Connect an AI account first in <a href="#/settings/ai">Settings › AI</a>.`}>
      <${Switch} label="Let AI diagnose problems it can't fix itself" checked=${!!repair.ai}
        onChange=${(on) => flip('repair.ai', on)} />
    <//>
    ${repair.ai && html`<${Field} hint="It may change only a few safe settings: live view quality, mode and transcode, the default live quality, recording audio and streams, the detection source, hardware video, the number of ffmpeg jobs, the switch between the two Reolink link styles, and reconnecting a camera. Everything it does is logged.">
      <${Switch} label="Apply the AI's fixes automatically" checked=${!!repair.aiApply}
        onChange=${(on) => flip('repair.aiApply', on)} />
    <//>`}
  </section>`;
}

export function HealthSettings({ settings, setBadge }) {
  useStore();
  const problems = usePoll(() => listProblems(), REFRESH_MS);
  const system = useLoad(() => getSystem(), []);
  const [busy, setBusy] = useState(null);

  // A new or re-opened problem comes live: the list is asked again at once.
  useEffect(() => onLive((type) => { if (type === 'problem') problems.refresh(); }), []);

  const list = problems.data;
  const { open, solved, solvedShown } = splitProblems(list);
  useEffect(() => {
    if (setBadge) setBadge(list === undefined ? null : open.length + ' open');
    return () => setBadge && setBadge(null);
  }, [list === undefined, open.length]);

  const names = new Map(((store.state && store.state.cameras) || []).map((c) => [c.id, c.name || c.id]));
  const nameOf = (id) => names.get(id) || id || '';
  const aiReady = !!(store.state && store.state.aiReady);

  const act = async (p, action) => {
    if (busy) return;
    setBusy({ key: p.key, action });
    try {
      await problemAction(p.key, { action });
    } catch (e) {
      toast(messageOf(e), 'error');
    }
    setBusy(null);
    problems.refresh();
  };
  const rows = (ps) => html`<ul class="health-list">${ps.map((p) => html`<${ProblemRow} key=${p.key} p=${p} busy=${busy}
    act=${act} aiReady=${aiReady} nameOf=${nameOf} />`)}</ul>`;

  let log;
  if (list === undefined && problems.error) {
    log = html`<div class="card settings-error" role="alert">
      <h3>The problem log did not load</h3>
      <p class="muted">${messageOf(problems.error)}</p>
      <button type="button" class="btn" onClick=${problems.refresh}>Try again</button>
    </div>`;
  } else if (list === undefined) {
    log = html`<section class="card settings-card"><${Placeholder} lines=${3} height="3.2em" /></section>`;
  } else {
    log = html`
      ${problems.error && html`<p class="notice health-stale" role="status">Can't refresh the list right now. Showing what was loaded last.</p>`}
      <section class="card settings-card" aria-label="Open problems">
        ${open.length > 0 ? html`<h2>Open <span class="badge">${open.length}</span></h2>${rows(open)}`
          : html`<div class="health-calm" role="status">
              <h2>${list.length ? 'Nothing needs your attention' : 'No problems logged'}</h2>
              <p class="muted">New problems show up here as soon as they happen.</p>
            </div>`}
      </section>`;
  }

  return html`<div class="settings-cards health-page">
    <${Figures} open=${list === undefined ? '—' : open.length} repair=${settings.get('repair') || {}} system=${system.data} />
    ${log}
    <${KeepingCard} settings=${settings} aiReady=${aiReady} />
    ${solved.length > 0 && html`<section class="card settings-card" aria-label="Solved and ignored">
      <h2>Solved and ignored <span class="badge">${solved.length}</span></h2>
      ${rows(solvedShown)}
    </section>`}
  </div>`;
}
