// Settings › AI: the learning exchange's card. Its switches and the advanced hub fields are values of the
// settings document ("ai.share"), saved with the page's bar; what it shows comes from GET /api/ai/share,
// asked again once a saved value changes. "Share now" (or "Update the starter model now"), the list of
// recent uploads and deleting what was shared call their own routes.
import { html, useState } from '/vendor/preact-htm.js';
import { getShareSent, getShare, sendShareNow, forgetShared } from '../api/system.js';
import { fmtDateTime } from '../time.js';
import { fmtAge } from '../format.js';
import { confirm, toast } from '../dialogs.js';
import { useLoad, Switch, Field, Placeholder } from '../controls.js';

// The card's few looks of its own, kept here rather than in a style sheet.
const PRE = { whiteSpace: 'pre-wrap', wordBreak: 'break-word', fontSize: '.78rem', background: 'var(--hover)',
  padding: '.6rem .7rem', borderRadius: '8px', maxHeight: '16rem', overflow: 'auto', margin: '.3rem 0 .7rem' };
const FOLD = { marginTop: '.9rem' };
const SUMMARY = { cursor: 'pointer', fontWeight: 600 };
const SWITCHES = { display: 'flex', flexDirection: 'column', alignItems: 'flex-start', gap: '.7rem' };

const plural = (n, one, many) => `${n.toLocaleString()} ${n === 1 ? one : many}`;
// JSON laid out for reading, with lists of numbers kept on one line.
const pretty = (v) => JSON.stringify(v, null, 2)
  .replace(/\[\s*(-?[\d.e+-]+(?:,\s*-?[\d.e+-]+)*)\s*\]/g, (_, nums) => `[${nums.split(/,\s*/).join(', ')}]`);

// The status line: what was shared and when, the starter model in use, and the last errors.
function statusLine(s) {
  const parts = [];
  if (s.on) {
    if (s.lastAt > 0) {
      parts.push(`Shared ${plural(s.sent, 'example', 'examples')}${s.sentDets > 0 ? ` and ${plural(s.sentDets, 'checked find', 'checked finds')}` : ''}, last ${fmtAge(s.lastAt)}.`);
    } else {
      parts.push('Nothing shared yet.');
    }
  }
  if (s.starterOn) {
    parts.push(s.modelAt > 0 && s.modelSamples > 0
      ? `Starter model learned from ${plural(s.modelSamples, 'example', 'examples')} in ${plural(s.modelInstalls, 'home', 'homes')}, fetched ${fmtAge(s.modelAt)}.`
      : s.modelAt > 0 ? `Starter model fetched ${fmtAge(s.modelAt)}.` : 'No starter model yet.');
  }
  return parts.join(' ');
}

function Uploads() {
  const { data, error } = useLoad(() => getShareSent(), []);
  const list = (data && Array.isArray(data.uploads)) ? data.uploads : [];
  let body;
  if (error && !data) body = html`<p class="row-detail warn" role="alert">Couldn’t load the uploads: ${error.message}</p>`;
  else if (!data) body = html`<${Placeholder} lines=${2} height="1.4em" />`;
  else if (list.length === 0) body = html`<p class="muted small share-empty">Nothing has been shared from here yet.</p>`;
  else {
    body = html`<ul class="share-uploads" style=${{ listStyle: 'none', padding: 0, margin: '.4rem 0 0', display: 'grid', gap: '.4rem' }}>${list.map((u, i) => html`<li key=${i}>
      <details>
        <summary style=${{ cursor: 'pointer' }}>${fmtDateTime(u.at)} · ${plural(u.samples, 'example', 'examples')}, ${plural(u.dets, 'find', 'finds')}</summary>
        <pre class="share-json" style=${PRE}>${pretty(u.body)}</pre>
      </details>
    </li>`)}</ul>`;
  }
  return html`<div class="share-uploads-box" style=${{ marginTop: '.9rem' }}>
    <strong>Recent uploads</strong>
    ${body}
  </div>`;
}

export function ShareCard({ settings }) {
  const saved = (settings.view && settings.view.ai && settings.view.ai.share) || {};
  const { data, error, reload } = useLoad(() => getShare(),
    [!!saved.on, !!saved.noStarter, saved.hub || '', saved.hubKey || '']);
  const [busy, setBusy] = useState('');
  const [showSent, setShowSent] = useState(false);
  const [sentKey, setSentKey] = useState(0);
  const hub = settings.get('ai.share.hub') || '';

  const run = async (what, work, done) => {
    setBusy(what);
    try {
      await work();
      toast(done, 'ok');
    } catch (e) {
      toast(e.message, 'error');
    } finally {
      setBusy('');
      reload();
      setSentKey((k) => k + 1);
    }
  };
  const shareNow = () => run('now', () => sendShareNow(),
    data && data.on ? 'Shared. Thank you!' : 'Starter model updated.');
  const forget = async () => {
    const yes = await confirm({
      title: 'Delete what was shared?',
      text: 'The hub is asked to delete everything this server shared. Sharing then goes on under a new random number, from now on only.',
      yes: 'Delete', danger: true,
    });
    if (yes) run('forget', () => forgetShared(), 'The hub deleted what was shared.');
  };

  let status = null;
  let preview = null;
  if (error && !data) {
    status = html`<p class="row-detail warn" role="alert">Couldn’t load the sharing status: ${error.message}</p>`;
  } else if (!data) {
    status = html`<${Placeholder} lines=${2} height="1.2em" />`;
  } else {
    const errors = [];
    if (data.on && data.lastError) errors.push(`Last upload failed: ${data.lastError}`);
    if (data.starterOn && data.modelError) errors.push(`Starter model: ${data.modelError}`);
    status = html`
      <p class="row-detail share-status" style=${{ marginTop: '.7rem' }}>${statusLine(data)}</p>
      ${errors.map((e) => html`<p class="row-detail warn share-error" role="alert">${e}</p>`)}
      ${data.suggestedBar > 0 && html`<p class="muted small share-hint">${
        `Homes like yours do best with a junk level of ${Math.round(data.suggestedBar * 100)}%.`}</p>`}`;
    preview = html`<details class="share-fold" style=${FOLD}>
      <summary style=${SUMMARY}>What is shared, and what never is</summary>
      <p class="small share-what">${data.what}</p>
      <p class="small share-never">${data.never}</p>
      <p class="small"><strong>An example as it would be sent</strong></p>
      ${data.preview && data.preview.length > 0
        ? html`<pre class="share-json" style=${PRE}>${pretty(data.preview[0])}</pre>`
        : html`<p class="muted small">No examples yet: they come from your Real / Not useful answers.</p>`}
      ${data.previewDets && data.previewDets.length > 0 && html`
        <p class="small"><strong>A checked find as it would be sent</strong></p>
        <pre class="share-json" style=${PRE}>${pretty(data.previewDets[0])}</pre>`}
      <p class="small"><strong>Today’s counts</strong></p>
      <pre class="share-json" style=${PRE}>${pretty(data.stats)}</pre>
    </details>`;
  }

  const available = !!(data && data.available);
  return html`<section class="card settings-card share-card">
    <h2>Help improve Wardvale for everyone${data && !available && html` <span class="badge share-soon">Coming soon</span>`}</h2>
    <div style=${SWITCHES}>
      <${Switch} label="Share anonymous learning" disabled=${!available}
        checked=${!!settings.get('ai.share.on')} onChange=${(on) => settings.set('ai.share.on', on)} />
      <${Switch} label="Use the shared starter model"
        checked=${!settings.get('ai.share.noStarter')} onChange=${(on) => settings.set('ai.share.noStarter', !on)} />
    </div>
    <p class="muted small">Once a day this server can share what it learned from your answers, as plain numbers
      under a random share number, and fetch a starter model that homes who share have taught.</p>
    ${status}
    ${preview}
    <div class="settings-actions share-actions">
      <button type="button" class="btn primary" disabled=${!available || !!busy} onClick=${shareNow}>
        ${busy === 'now' ? 'Working…' : data && data.on ? 'Share now' : 'Update the starter model now'}</button>
      <button type="button" class="btn" onClick=${() => setShowSent(!showSent)}>
        ${showSent ? 'Hide recent uploads' : 'Recent uploads'}</button>
      <button type="button" class="btn danger" disabled=${!available || !(data && data.on) || !!busy} onClick=${forget}>
        ${busy === 'forget' ? 'Deleting…' : 'Delete what was shared'}</button>
    </div>
    ${showSent && html`<${Uploads} key=${sentKey} />`}
    <details class="share-fold" style=${FOLD}>
      <summary style=${SUMMARY}>Advanced</summary>
      <${Field} label="Hub address" hint="Only to try your own hub; leave empty for the official one.">${(id) => html`<input
        id=${id} type="url" placeholder="https://hub.example.org" value=${hub}
        onInput=${(e) => settings.set('ai.share.hub', e.currentTarget.value)} />`}<//>
      ${hub.trim() !== '' && html`<${Field} label="Hub signing key"
          hint="The key your hub shows at /v1/learn/key. Without it the starter model is never used.">${(id) => html`<input
        id=${id} type="text" spellcheck="false" autocomplete="off" value=${settings.get('ai.share.hubKey') || ''}
        onInput=${(e) => settings.set('ai.share.hubKey', e.currentTarget.value.trim())} />`}<//>`}
    </details>
  </section>`;
}
