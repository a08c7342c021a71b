// Settings › Ready check: whether this server can take over from the recorder it replaces (the
// checklist with its one-click helps) and whether the disk holds every keep-time (the forecast).
import { html, useState } from '/vendor/preact-htm.js';
import { store } from '../store.js';
import { loadState } from '../api/session.js';
import { saveCamera } from '../api/cameras.js';
import { getReadiness, getSettings, saveSettings } from '../api/system.js';
import { changesOf } from '../edits.js';
import { fmtSize } from '../format.js';
import { toast, confirm } from '../dialogs.js';
import { useLoad, Spinner } from '../controls.js';
import { Icon } from '../icons.js';
import { QRCode } from './remote.js';

const messageOf = (e) => (e && e.message) || String(e);

// The heading over the checklist.
export function readyHeading(r) {
  if (r.total > 0 && r.done >= r.total) return 'Everything is ready';
  return r.frigate ? 'Getting ready to switch from Frigate' : 'Almost there';
}

// The cameras the low-quality plan changes: those with a sub stream that record at all.
export function lowPlanCameras(cameras) {
  return (cameras || []).filter((c) => c && c.full && c.full.subUrl && ((c.full.record || {}).mode || '') !== 'off');
}

// A camera with the plan applied: 24/7 from the sub stream, events from the main one.
export function withLowPlan(cam) {
  return { ...cam, record: { ...(cam.record || {}), mode: 'continuous', stream: 'sub', eventStream: 'main' } };
}

// The forecast's totals: the need now, and the need with every camera that can on the low plan.
export function forecastTotals(cameras) {
  let now = 0;
  let plan = 0;
  for (const c of cameras || []) {
    now += c.needBytes || 0;
    plan += c.hasSub ? c.lowPlanBytes || 0 : c.needBytes || 0;
  }
  return { now, plan };
}

// A camera's keep days for the forecast table, noting the stream it records 24/7 from when it does.
function keepText(c) {
  const days = c.keepDays + (c.keepDays === 1 ? ' day' : ' days');
  if (c.mode !== 'continuous') return days;
  const low = c.stream === 'sub' && c.hasSub;
  return html`${days}<span class="muted small-line">24/7 from the ${low ? 'low' : 'full'} stream</span>`;
}

// The address a phone opens to reach the Apps page: the server's own address on the home network
// when the state knows it (this page may be open through a tunnel or on localhost), else this page's.
export function appsAddress(state, loc) {
  const home = state && state.addresses && state.addresses.home;
  const base = home ? home.replace(/\/+$/, '') + '/' : loc.origin + loc.pathname;
  return base + '#/settings/apps';
}

const MARKS = {
  ok: { icon: 'check', label: 'Done' },
  warn: { icon: 'alert', label: 'Needs attention' },
  todo: { icon: 'clock', label: 'To do' },
};

async function useLowPlan(reload) {
  const yes = await confirm({
    title: 'Use low quality for 24/7 recording?',
    text: 'Every camera records 24/7 in low quality and keeps full quality around every event.',
    yes: 'Use this plan',
  });
  if (!yes) return;
  try {
    await loadState();
    // One camera after the other: each save restarts that camera's recorder.
    for (const c of lowPlanCameras(store.state && store.state.cameras)) await saveCamera(c.id, withLowPlan(c.full));
    toast('Done: 24/7 in low quality, events in full quality', 'ok');
  } catch (e) {
    toast(messageOf(e), 'error');
  }
  loadState().catch((e) => console.warn('state reload', e));
  reload();
}

async function removeLimit(reload) {
  try {
    const view = await getSettings();
    const next = JSON.parse(JSON.stringify(view));
    next.storage = { ...(next.storage || {}), maxGB: 0 };
    await saveSettings(changesOf(view, next));
    toast('Space limit removed. The disk-free guard still protects the array', 'ok');
  } catch (e) {
    toast(messageOf(e), 'error');
  }
  reload();
}

function FixHelp({ item, reload }) {
  const [busy, setBusy] = useState(false);
  const run = (fn) => async () => {
    setBusy(true);
    try { await fn(reload); } finally { setBusy(false); }
  };
  switch (item.fix) {
    case 'lowplan':
      return html`<button type="button" class="btn" disabled=${busy} onClick=${run(useLowPlan)}>Use low 24/7 + full-quality events</button>`;
    case 'uncap':
      return html`<button type="button" class="btn" disabled=${busy} onClick=${run(removeLimit)}>Remove the space limit</button>`;
    case 'alerts': {
      if (item.ok) return null;
      const here = appsAddress(store.state, location);
      return html`<div class="ready-qr">
        <${QRCode} text=${here} />
        <p class="muted">Scan this with your phone, sign in and turn alerts on (on an iPhone, add the page to
          the home screen first). Or install the Android app from the <a href="#/settings/apps">Apps page</a>.</p>
      </div>`;
    }
    case 'health':
      return item.ok ? null : html`<a class="btn" href="#/settings/health">Open Health</a>`;
    case 'screens':
      return item.ok ? null : html`<a class="btn" href="#/screens">Design a screen</a>`;
    default:
      return null;
  }
}

function CheckRow({ item, reload }) {
  const mark = item.ok ? MARKS.ok : item.warn ? MARKS.warn : MARKS.todo;
  const kind = item.ok ? 'done' : item.warn ? 'attention' : 'todo';
  return html`<li class=${'ready-item ready-' + kind} aria-label=${item.title}>
    <span class="ready-mark" role="img" aria-label=${mark.label} title=${mark.label}><${Icon} name=${mark.icon} size=${20} /></span>
    <div class="ready-text">
      <span class="row-name">${item.title}</span>
      <span class="row-detail">${item.detail}</span>
      <div class="ready-fix"><${FixHelp} item=${item} reload=${reload} /></div>
    </div>
  </li>`;
}

function Ring({ done, total }) {
  const pct = total > 0 ? Math.round((done / total) * 100) : 0;
  const r = 26;
  const len = 2 * Math.PI * r;
  return html`<div class="ready-ring" role="img" aria-label=${`${done} of ${total} done`}>
    <svg viewBox="0 0 64 64" width="72" height="72" aria-hidden="true">
      <circle cx="32" cy="32" r=${r} class="ready-ring-track" />
      <circle cx="32" cy="32" r=${r} class="ready-ring-fill" stroke-dasharray=${`${(len * pct) / 100} ${len}`}
        transform="rotate(-90 32 32)" />
    </svg>
    <span class="ready-ring-pct">${pct}%</span>
  </div>`;
}

function Forecast({ r }) {
  const cams = r.cameras || [];
  const over = r.needBytes > r.limitBytes;
  const fill = r.limitBytes > 0 ? Math.min(100, (r.needBytes / r.limitBytes) * 100) : r.needBytes > 0 ? 100 : 0;
  const totals = forecastTotals(cams);
  const dash = '—';
  return html`<section class="card settings-card" aria-label="Storage forecast">
    <h2>Storage forecast</h2>
    <p class="muted">Measured from the cameras themselves. “Full” is a camera's main stream, “Low” its second
      stream. Events are taken to cover about 2 hours a day.</p>
    <div class=${'ready-bar' + (over ? ' over' : '')} role="img"
        aria-label=${over ? 'Needs more than the room there is' : 'Fits in the room there is'}>
      <div style=${{ width: fill + '%' }}></div>
    </div>
    <p class="ready-need"><strong>${fmtSize(r.needBytes)}</strong> needed of <strong>${fmtSize(r.limitBytes)}</strong>
      ${r.capped ? ' (space limit set)' : ''}${over ? html` · <span class="warn">over</span>` : ''}</p>
    <p class="muted">What each camera records and for how long is set in <a href="#/settings/cameras">Cameras</a> › Recording.</p>
    ${cams.length > 0 && html`<div class="table-wrap"><table class="settings-table ready-table">
      <thead><tr><th>Camera</th><th>Keeps</th><th>Full per day</th><th>Low per day</th><th>Needs now</th>
        <th>With low 24/7</th></tr></thead>
      <tbody>
        ${cams.map((c) => html`<tr key=${c.id}>
          <th scope="row">${c.name || c.id}</th>
          <td data-label="Keeps">${keepText(c)}</td>
          <td data-label="Full per day">${fmtSize(c.highPerDay)}</td>
          <td data-label="Low per day">${c.hasSub ? fmtSize(c.lowPerDay) : dash}</td>
          <td data-label="Needs now">${fmtSize(c.needBytes)}</td>
          <td data-label="With low 24/7">${c.hasSub ? fmtSize(c.lowPlanBytes) : dash}</td>
        </tr>`)}
        <tr class="ready-total">
          <th scope="row">Total</th><td data-label="Keeps"></td><td data-label="Full per day"></td>
          <td data-label="Low per day"></td>
          <td data-label="Needs now">${fmtSize(totals.now)}</td>
          <td data-label="With low 24/7">${fmtSize(totals.plan)}</td>
        </tr>
      </tbody>
    </table></div>`}
  </section>`;
}

export function ReadySettings() {
  // The check measures the streams it has no figures for, so it is run on opening and on demand only.
  const [round, setRound] = useState(0);
  const ready = useLoad(() => getReadiness(), [round]);
  const again = () => setRound((n) => n + 1);
  const r = ready.loading ? undefined : ready.data;

  let body;
  if (ready.loading) {
    body = html`<section class="card settings-card ready-wait" role="status">
      <${Spinner} label="Checking" />
      <p>Measuring each camera's stream size. This takes about 15 seconds.</p>
    </section>`;
  } else if (ready.error || !r) {
    body = html`<div class="card settings-error" role="alert">
      <h3>The ready check did not finish</h3>
      <p class="muted">${messageOf(ready.error)}</p>
      <button type="button" class="btn" onClick=${again}>Try again</button>
    </div>`;
  } else {
    body = html`
      <section class="card settings-card" aria-label="Checklist">
        <div class="ready-summary">
          <${Ring} done=${r.done} total=${r.total} />
          <div>
            <h2>${readyHeading(r)}</h2>
            <p class="muted">${r.frigate
              ? 'Wardvale records alongside Frigate for now. Tick these off, then stop Frigate.'
              : 'Things worth checking so nothing is missed.'}</p>
          </div>
        </div>
        <ul class="ready-list">${(r.checks || []).map((c) => html`<${CheckRow} key=${c.id} item=${c} reload=${again} />`)}</ul>
      </section>
      <${Forecast} r=${r} />`;
  }
  return html`<div class="settings-cards ready-page">
    <div class="ready-head">
      <button type="button" class="btn" disabled=${ready.loading} onClick=${again}><${Icon} name="refresh" />Check again</button>
    </div>
    ${body}
  </div>`;
}
