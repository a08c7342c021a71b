// The updates card of Settings › System: the running and the newest version, a check or an install
// on demand (after which the page reloads itself once the server answers with the new version), and
// the two switches of the `updates` settings group.
import { html, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { getUpdate, runUpdate, getSettings, saveSettings } from '../api/system.js';
import { getHealth } from '../api/session.js';
import { changesOf } from '../edits.js';
import { fmtAge } from '../format.js';
import { fmtDay, fmtTime } from '../time.js';
import { toast } from '../dialogs.js';
import { Field, Switch } from '../controls.js';
import { usePoll } from './settings.js';

const messageOf = (e) => (e && e.message) || String(e);

export const STATUS_MS = 5000;
export const HEALTH_MS = 3000;
export const HEALTH_TRIES = 120;
const AFTER_POST_MS = 1500;

// The pill of the card's head, or '' for none.
export function updatePill(u) {
  if (u.available) return 'Update ready';
  if (u.lastCheck > 0 && !u.error) return 'Up to date';
  return '';
}

// Asks the server's health every few seconds, at most `tries` times, and calls gone() as soon as it
// names a version other than `running`. Gives the stop function.
export function awaitNewVersion(running, gone, { every = HEALTH_MS, tries = HEALTH_TRIES, ask = getHealth } = {}) {
  let left = tries;
  let timer = null;
  let stopped = false;
  const tick = async () => {
    timer = null;
    if (stopped) return;
    left--;
    let version = '';
    try {
      const h = await ask();
      version = (h && h.version) || '';
    } catch {
      version = '';  // down while it restarts
    }
    if (stopped) return;
    if (version && version !== running) {
      stopped = true;
      gone();
      return;
    }
    if (left > 0) timer = setTimeout(tick, every);
  };
  timer = setTimeout(tick, every);
  return () => { stopped = true; clearTimeout(timer); };
}

// The one watch for the new version after an install. It belongs to the page load, not to the card,
// so leaving the System tab (or the card going away while the install is posted) still reloads.
let stopWatch = null;

// Starts watching for a version other than `running`, replacing any earlier watch; `opts` as for
// awaitNewVersion, plus `reload` (the page's reload by default).
export function watchForNewVersion(running, { reload = () => location.reload(), ...opts } = {}) {
  if (stopWatch) stopWatch();
  stopWatch = awaitNewVersion(running, () => { stopWatch = null; reload(); }, opts);
}

// Reads the settings, lays patch over the `updates` group and saves what changed.
async function saveUpdates(patch) {
  const view = await getSettings();
  const next = JSON.parse(JSON.stringify(view));
  next.updates = { ...(next.updates || {}), ...patch };
  await saveSettings(changesOf(view, next));
}

export function UpdatesCard() {
  const status = usePoll(() => getUpdate(), STATUS_MS);
  const [posting, setPosting] = useState(false);
  const mounted = useRef(true);
  const later = useRef(null);
  useEffect(() => () => {
    mounted.current = false;
    clearTimeout(later.current);
  }, []);

  const u = status.data;
  if (!u) return null;
  const busy = !!u.busy || posting;

  const post = async (install) => {
    setPosting(true);
    try {
      await runUpdate({ install });
      if (install) {
        toast('Installing the update. This page reloads by itself when the server is back.', 'info');
        watchForNewVersion(u.current);
      } else {
        toast('Checking…', 'info');
      }
    } catch (e) {
      toast(messageOf(e), 'error');
    }
    // Gone while the post ran: nothing of the card's own to update or to schedule.
    if (!mounted.current) return;
    setPosting(false);
    clearTimeout(later.current);
    later.current = setTimeout(() => status.refresh(), AFTER_POST_MS);
  };
  const flip = async (patch) => {
    try {
      await saveUpdates(patch);
      toast('Saved', 'ok');
    } catch (e) {
      toast(messageOf(e), 'error');
    }
    status.refresh();
  };

  const pill = updatePill(u);
  const latest = u.latest || null;
  return html`<section class="card settings-card updates-card" aria-label="Updates">
    <div class="card-head">
      <h2>Updates</h2>
      ${pill && html`<span class=${'pill' + (u.available ? ' accent' : ' ok')}>${pill}</span>`}
    </div>
    <dl class="details">
      <dt>Running</dt><dd>${u.current}</dd>
      <dt>Newest</dt><dd>${(latest && latest.version) || '—'}</dd>
      <dt>Last checked</dt><dd>${u.lastCheck > 0 ? `${fmtAge(u.lastCheck)} · ${fmtDay(u.lastCheck)} ${fmtTime(u.lastCheck)}` : 'not yet'}</dd>
    </dl>
    ${u.busy && html`<p class="updates-busy" role="status">${u.busy}…</p>`}
    ${u.error && html`<p class="form-error" role="alert">${u.error}</p>`}
    ${u.available && latest && html`<div class="updates-new">
      <p><strong>Version ${latest.version} is available.</strong></p>
      ${latest.notes && html`<p class="updates-notes">${latest.notes}</p>`}
      <button type="button" class="btn primary" disabled=${busy} onClick=${() => post(true)}>${busy ? 'Working…' : 'Install now'}</button>
    </div>`}
    <div class="settings-actions">
      <button type="button" class="btn" disabled=${busy} onClick=${() => post(false)}>Check now</button>
    </div>
    <${Field} hint="Updates are checked every 6 hours. Each one is signed by the maker and verified before it is installed. Recording pauses for a few seconds while the server restarts.">
      <${Switch} label="Install updates automatically" checked=${!!u.auto && !u.off}
        onChange=${(on) => flip({ noAuto: !on, off: false })} />
    <//>
    <${Field} hint="Once a day: a random id for this server, its version and system, how many cameras it has and their brands, and the linked account if there is one. No video, pictures, names, addresses or passwords are sent.">
      <${Switch} label="Share anonymous usage counts" checked=${!!u.stats} onChange=${(on) => flip({ noStats: !on })} />
    <//>
    <p class="muted small">Phones and Windows computers with the app update themselves from this server.${u.feed
      ? html` Release list: <span class="updates-feed">${u.feed}</span>` : null}</p>
  </section>`;
}
