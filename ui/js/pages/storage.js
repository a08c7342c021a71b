// Settings › Recording & storage: how long footage is kept and by which cameras (the footage plan),
// the estimate of the space that needs, the storage options of the settings document, the space used,
// clean-up and backup targets. One save bar saves both the plan and the settings.
import { html, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { useStore } from '../store.js';
import { loadState } from '../api/session.js';
import { getStoragePlan, getSystem, saveStoragePlan, getSettings, cleanUpStorage, testBackup } from '../api/system.js';
import { fmtDateTime } from '../time.js';
import { fmtSize } from '../format.js';
import { toast } from '../dialogs.js';
import {
  useLoad, Field, Switch, Select, NumberInput, Password, Chips, Segmented, ErrorState, Placeholder,
} from '../controls.js';
import { Icon } from '../icons.js';

const GB = 1e9;
const MAX_DAYS = 3650;
const QUICK_DAYS = [7, 14, 30, 60, 90];
const FOOTAGE_KEYS = ['continuousDays', 'eventDays', 'maxGB', 'viewDays'];

// ---------------------------------------------------------------------------
// Pure helpers (tests/ui/storage.test.mjs)

export const wholeIn = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;

// The part of a fetched plan the page edits.
export function planDraft(plan) {
  return {
    days: plan.days,
    viewDays: plan.viewDays ?? 30,
    cameras: (plan.cameras || []).map((c) => ({ id: c.id, mode: c.mode || 'continuous', ownDays: c.ownDays > 0 ? c.ownDays : 0 })),
  };
}

// The body of the plan's save.
export function planBody(draft) {
  return {
    days: draft.days,
    viewDays: draft.viewDays,
    cameras: draft.cameras.map((c) => ({ id: c.id, mode: c.mode, ownDays: c.ownDays > 0 ? c.ownDays : 0 })),
  };
}

// What the draft needs on disk, in GB: for each camera that records, its daily size times its days
// (all of it 24/7, a twentieth for event clips only), plus for 24/7 cameras their playback copies for
// the copy days (at most its own days). kept: what those cameras hold now; short: whether some camera
// has no estimate yet; over: whether the need passes the free space plus what is kept.
export function estimate(plan, draft) {
  const info = new Map((plan.cameras || []).map((c) => [c.id, c]));
  let need = 0;
  let copies = 0;
  let kept = 0;
  let any247 = false;
  let short = false;
  for (const c of draft.cameras) {
    if (c.mode === 'off') continue;
    const p = info.get(c.id) || {};
    const days = c.ownDays > 0 ? c.ownDays : draft.days;
    const perDay = p.gbPerDay || 0;
    if (!(perDay > 0)) short = true;
    if (c.mode === 'continuous') {
      any247 = true;
      need += perDay * days;
      copies += (p.viewGBPerDay || 0) * Math.min(draft.viewDays || 0, days);
    } else {
      need += perDay * days * 0.05;
    }
    kept += p.storedGB || 0;
  }
  const freeGB = ((plan.disk && plan.disk.free) || 0) / GB;
  const total = need + copies;
  return { need: total, copies, kept, any247, short, over: total > freeGB + kept };
}

export const sizeOfGB = (gb) => fmtSize(gb * GB);

// ---------------------------------------------------------------------------

const messageOf = (e) => (e && e.message) || String(e);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export function StorageSettings({ settings }) {
  const plan = useLoad(() => getStoragePlan(), []);
  const sys = useLoad(() => getSystem(), []);
  const [draft, setDraft] = useState(null);
  const loaded = useRef(null);

  // A fresh plan from the server replaces the draft.
  useEffect(() => {
    if (plan.data && plan.data !== loaded.current) {
      loaded.current = plan.data;
      setDraft(planDraft(plan.data));
    }
  }, [plan.data]);

  const planChanged = !!(draft && plan.data && !same(draft, planDraft(plan.data)));

  // The working copy is replaced by the bar's Undo and by every save or reload of the settings: the
  // plan goes back to what the server holds with it.
  const work = settings && settings.work;
  const firstWork = useRef(true);
  useEffect(() => {
    if (firstWork.current) { firstWork.current = false; return; }
    if (plan.data) setDraft(planDraft(plan.data));
  }, [work]);

  const saveAll = async () => {
    const dirtyPlan = planChanged;
    const dirtySettings = !!(settings && settings.changed);
    if (dirtyPlan) {
      if (!wholeIn(draft.days, 1, MAX_DAYS)) { toast('Pick a number of days from 1 to 3650.', 'error'); return false; }
      if (!wholeIn(draft.viewDays, 0, MAX_DAYS)) { toast('Keep playback copies for 0 to 3650 days.', 'error'); return false; }
      try {
        await saveStoragePlan(planBody(draft));
      } catch (e) {
        toast(messageOf(e), 'error');
        return false;
      }
      plan.reload();
      sys.reload();
      loadState().catch(() => {});
      // The plan save changed the settings document's footage days on the server.
      if (!dirtySettings && settings && typeof settings.reload === 'function') await settings.reload();
    }
    if (dirtySettings) {
      let fresh;
      try {
        fresh = await getSettings();
      } catch (e) {
        toast(messageOf(e), 'error');
        return false;
      }
      // Those belong to the footage plan: the server's values, never this page's older copy.
      const work = settings.work;
      work.storage = work.storage || {};
      for (const k of FOOTAGE_KEYS) if (fresh && fresh.storage && k in fresh.storage) work.storage[k] = fresh.storage[k];
      return await settings.save('Saved');
    }
    toast('Saved', 'ok');
    return true;
  };
  // The area's bar saves both parts, and shows for a changed plan too.
  if (settings && typeof settings.useSaveHandler === 'function') settings.useSaveHandler(saveAll, planChanged);

  if (plan.error && !plan.data) {
    return html`<div class="store-page"><${ErrorState} error="Couldn't load the footage settings" onRetry=${plan.reload} /></div>`;
  }
  if (!draft || !plan.data) return html`<div class="store-page"><${Placeholder} lines=${4} height="3rem" /></div>`;

  return html`<div class="store-page">
    <${KeepFootage} plan=${plan.data} draft=${draft} setDraft=${setDraft} />
    ${settings && settings.view && html`<${MoreOptions} settings=${settings} storage=${sys.data && sys.data.storage} />`}
    ${sys.data && sys.data.storage && html`<${SpaceUsed} storage=${sys.data.storage} plan=${plan.data} />`}
    ${settings && settings.view && html`<${Backups} settings=${settings} />`}
  </div>`;
}

function KeepFootage({ plan, draft, setDraft }) {
  const [own, setOwn] = useState(() => new Set(draft.cameras.filter((c) => c.ownDays > 0).map((c) => c.id)));
  const valid = wholeIn(draft.days, 1, MAX_DAYS);
  const info = new Map((plan.cameras || []).map((c) => [c.id, c]));
  const setCam = (id, patch) => setDraft((d) => ({ ...d, cameras: d.cameras.map((c) => (c.id === id ? { ...c, ...patch } : c)) }));
  const est = valid ? estimate(plan, draft) : null;
  const free = plan.disk ? plan.disk.free : 0;
  return html`<section class="card store-card">
    <h3>Keep footage</h3>
    <div class="store-days">
      <${Field} label="Days" error=${!valid && 'Pick a number of days from 1 to 3650.'}
        hint=${valid && 'After that the oldest footage is deleted to make room. No size limit.'}>${(id) => html`<input
        id=${id} type="number" inputmode="numeric" min="1" max="3650" step="1" value=${draft.days}
        onInput=${(e) => { const v = e.currentTarget.value; setDraft((d) => ({ ...d, days: v === '' ? NaN : Number(v) })); }} />`}<//>
      <div class="chips store-quick" role="group" aria-label="Quick picks">
        ${QUICK_DAYS.map((n) => html`<button type="button" key=${n} class=${'chip' + (draft.days === n ? ' on' : '')}
          aria-pressed=${draft.days === n} onClick=${() => setDraft((d) => ({ ...d, days: n }))}>${n} days</button>`)}
      </div>
    </div>
    <ul class="store-cams">
      ${draft.cameras.map((c) => {
        const p = info.get(c.id) || {};
        const open = own.has(c.id) || c.ownDays > 0;
        return html`<li class="store-cam" key=${c.id}>
          <div class="store-cam-name"><strong>${p.name || c.id}</strong>
            <span class="muted">${p.gbPerDay > 0 ? 'about ' + sizeOfGB(p.gbPerDay) + ' a day' : 'no estimate yet'}${p.storedGB > 0 ? ' · ' + sizeOfGB(p.storedGB) + ' kept now' : ''}</span></div>
          <div class="store-cam-mode">
            <label class="store-check"><input type="checkbox" checked=${c.mode === 'continuous'}
              onChange=${(e) => setCam(c.id, { mode: e.currentTarget.checked ? 'continuous' : 'events' })} /> Record 24/7</label>
            ${c.mode !== 'continuous' && html`<${Segmented} label=${'Without 24/7: ' + (p.name || c.id)} value=${c.mode}
              options=${[['events', 'Event clips only'], ['off', 'Nothing']]} onChange=${(v) => setCam(c.id, { mode: v })} />`}
            ${open
              ? html`<span class="store-own"><label>Own number of days <input type="number" min="1" max="3650" step="1"
                  value=${c.ownDays || ''} aria-label=${'Own number of days for ' + (p.name || c.id)}
                  onInput=${(e) => setCam(c.id, { ownDays: Number(e.currentTarget.value) || 0 })} /></label>
                <button type="button" class="link-btn" onClick=${() => { setCam(c.id, { ownDays: 0 }); setOwn((s) => { const n = new Set(s); n.delete(c.id); return n; }); }}>
                  Use the main number</button></span>`
              : html`<button type="button" class="link-btn" onClick=${() => setOwn((s) => new Set(s).add(c.id))}>Own number of days</button>`}
          </div>
        </li>`;
      })}
    </ul>
    ${draft.cameras.length > 0 && html`<p class="muted">Unticking a camera deletes nothing already recorded.</p>`}
    ${plan.viewHW && html`<${Field} label="Keep smooth playback copies (days)" hint="0: make them only when watched.">${(id) => html`<${NumberInput}
      id=${id} min="0" max="3650" value=${draft.viewDays} onChange=${(v) => setDraft((d) => ({ ...d, viewDays: v }))} />`}<//>`}
    ${est && html`<div class=${'store-estimate' + (est.over ? ' over' : '')} role="status">
      <p>${est.any247
        ? html`Needs about <strong>${sizeOfGB(est.need)}</strong> for ${draft.days} days${est.copies > 0 ? ' (' + sizeOfGB(est.copies) + ' of it playback copies)' : ''} · ${fmtSize(free)} free`
        : html`Nothing records 24/7 · ${fmtSize(free)} free`}</p>
      ${est.short && html`<p class="muted">Some cameras have no estimate yet: they haven’t recorded long enough.</p>`}
      ${est.over && html`<p class="store-warn"><${Icon} name="alert" /> That is more than the disk can hold: the oldest footage will be deleted early to make room.</p>`}
    </div>`}
  </section>`;
}

function MoreOptions({ settings, storage }) {
  const s = (settings.work && settings.work.storage) || {};
  return html`<section class="card store-card">
    <h3>More storage options</h3>
    <div class="store-grid">
      <${Field} label="Always leave free (% of the disk)" hint="0 to 50">${(id) => html`<${NumberInput} id=${id} min="0" max="50"
        value=${s.minFreePercent ?? 0} onChange=${(v) => settings.set('storage.minFreePercent', v)} />`}<//>
      <${Field} label="Recording file length">${(id) => html`<${Select} id=${id} value=${String(s.segmentSec || 60)}
        options=${[['30', '30 seconds'], ['60', '1 minute'], ['120', '2 minutes'], ['300', '5 minutes']]}
        onChange=${(v) => settings.set('storage.segmentSec', Number(v))} />`}<//>
    </div>
    <${Field} label="Recordings folder" hint="Empty: the default.">${(id) => html`<input id=${id} value=${s.path || ''}
      placeholder=${(storage && storage.path) || ''} spellcheck=${false} autocomplete="off"
      onInput=${(e) => settings.set('storage.path', e.currentTarget.value)} />`}<//>
  </section>`;
}

function SpaceUsed({ storage, plan }) {
  const st = useStore();
  const names = new Map([...((st.state && st.state.cameras) || []), ...(plan.cameras || [])].map((c) => [c.id, c.name]));
  const used = storage.total > 0 ? (storage.total - storage.free) / storage.total : 0;
  const rows = [];
  for (const [cam, streams] of Object.entries(storage.cameras || {})) {
    for (const [stream, g] of Object.entries(streams || {})) rows.push({ cam, stream, g });
  }
  const coll = storage.collections || {};
  const cleanUp = async () => {
    try {
      await cleanUpStorage();
      toast('Clean-up started', 'ok');
    } catch (e) {
      toast(messageOf(e), 'error');
    }
  };
  return html`<section class="card store-card">
    <h3>Space used</h3>
    <div class="store-meter" role="meter" aria-label="Disk used" aria-valuemin="0" aria-valuemax="100"
      aria-valuenow=${Math.round(used * 100)}><div style=${{ width: (used * 100).toFixed(1) + '%' }}></div></div>
    <p class="muted">Recordings ${fmtSize(storage.used)} · ${fmtSize(storage.free)} free of ${fmtSize(storage.total)}</p>
    ${coll.collections > 0 && html`<p class="muted">Collections: ${coll.items} ${coll.items === 1 ? 'picture' : 'pictures'} · ${fmtSize(coll.bytes)}</p>`}
    ${rows.length > 0 && html`<div class="store-table-wrap"><table class="store-table">
      <thead><tr><th>Camera</th><th>Stream</th><th>Size</th><th>Per day</th><th>Oldest</th><th>Room for</th></tr></thead>
      <tbody>${rows.map(({ cam, stream, g }) => html`<tr key=${cam + '/' + stream}>
        <td>${names.get(cam) || cam}</td><td>${stream === 'main' ? 'High' : stream === 'sub' ? 'Low' : stream}</td>
        <td>${fmtSize(g.bytes)}</td><td>${g.bytesPerDay > 0 ? fmtSize(g.bytesPerDay) : '—'}</td>
        <td>${g.oldest > 0 ? fmtDateTime(g.oldest) : '—'}</td>
        <td>${g.bytesPerDay > 0 ? Math.floor(storage.free / g.bytesPerDay) + ' more days' : '—'}</td>
      </tr>`)}</tbody>
    </table></div>`}
    <button type="button" class="btn" onClick=${cleanUp}><${Icon} name="refresh" />Run clean-up now</button>
  </section>`;
}

function newTarget(kind) {
  const folder = kind === 'folder';
  return {
    id: '', name: folder ? 'Second disk / NAS' : 'Cloud bucket', enabled: true, kind, what: 'events',
    retentionDays: 90, path: '', prefix: 'wardvale', cameras: [],
  };
}

// A secret of one backup target: empty when stored, shown as the saved placeholder.
function SecretKey({ settings, target, onChange }) {
  const saved = !!target.id && settings.secretSet && settings.secretSet('storage.backups.' + target.id + '.secretKey');
  return html`<${Field} label="Secret key">${(id) => html`<${Password} id=${id} value=${target.secretKey || ''}
    autocomplete="new-password" placeholder=${saved ? 'Saved — type to replace' : ''} onInput=${onChange} />`}<//>`;
}

function Backups({ settings }) {
  const st = useStore();
  const cams = (st.state && st.state.cameras) || [];
  const list = (settings.work && settings.work.storage && settings.work.storage.backups) || [];
  const setList = (next) => settings.set('storage.backups', next);
  const setAt = (i, patch) => setList(list.map((t, j) => (j === i ? { ...t, ...patch } : t)));
  const test = async (t) => {
    try {
      await testBackup(t);
      toast('It works: the server can write there', 'ok');
    } catch (e) {
      toast(messageOf(e), 'error');
    }
  };
  const text = (i, t, key, label, placeholder) => html`<${Field} label=${label}>${(id) => html`<input id=${id}
    value=${t[key] || ''} placeholder=${placeholder} spellcheck=${false} autocomplete="off"
    onInput=${(e) => setAt(i, { [key]: e.currentTarget.value })} />`}<//>`;
  return html`<section class="card store-card">
    <h3>Backup copies</h3>
    ${list.length === 0 && html`<p class="muted">Copies of the footage on a second disk, a NAS or a cloud bucket.</p>`}
    ${list.map((t, i) => html`<div class="store-target" key=${t.id || 'new' + i}>
      <div class="store-target-head">
        <strong class="store-target-kind">${t.kind === 's3' ? 'Cloud bucket (S3)' : 'Disk or NAS folder'}</strong>
        <${Switch} label="On" checked=${t.enabled} onChange=${(v) => setAt(i, { enabled: v })} />
        <button type="button" class="icon-btn" aria-label=${'Remove ' + t.name} onClick=${() => setList(list.filter((_, j) => j !== i))}>
          <${Icon} name="trash" /></button>
      </div>
      ${text(i, t, 'name', 'Name')}
      <${Field} label="What to copy">${(id) => html`<${Select} id=${id} value=${t.what || 'events'}
        options=${[['events', 'Event clips'], ['all', 'All footage']]} onChange=${(v) => setAt(i, { what: v })} />`}<//>
      ${t.kind === 's3' ? html`
        ${text(i, t, 'endpoint', 'Endpoint', 'https://s3.example.com')}
        <div class="store-grid">${text(i, t, 'region', 'Region')}${text(i, t, 'bucket', 'Bucket')}</div>
        ${text(i, t, 'prefix', 'Folder in bucket')}
        <div class="store-grid">${text(i, t, 'accessKey', 'Access key')}
          <${SecretKey} settings=${settings} target=${t} onChange=${(v) => setAt(i, { secretKey: v })} /></div>`
      : html`
        ${text(i, t, 'path', 'Folder', '/mnt/nas/wardvale')}
        <${Field} label="Keep copies (days)" hint="0: forever.">${(id) => html`<${NumberInput} id=${id} min="0"
          value=${t.retentionDays ?? 0} onChange=${(v) => setAt(i, { retentionDays: v })} />`}<//>`}
      ${cams.length > 0 && html`<${Field} label="Cameras" hint="None chosen: all."><${Chips} value=${t.cameras || []}
        options=${cams.map((c) => [c.id, c.name])} onChange=${(v) => setAt(i, { cameras: v })} /><//>`}
      <div class="store-target-foot">
        <button type="button" class="btn" onClick=${() => test(t)}>Test</button>
        <span class="muted">${t.lastRun > 0 ? 'Last run ' + fmtDateTime(t.lastRun) + (t.copiedBytes > 0 ? ' · ' + fmtSize(t.copiedBytes) + ' copied' : '') : 'Not run yet'}</span>
      </div>
      ${t.lastError && html`<p class="form-error">${t.lastError}</p>`}
    </div>`)}
    <div class="cam-actions">
      <button type="button" class="btn" onClick=${() => setList([...list, newTarget('folder')])}><${Icon} name="plus" />Disk or NAS folder</button>
      <button type="button" class="btn" onClick=${() => setList([...list, newTarget('s3')])}><${Icon} name="plus" />Cloud bucket (S3)</button>
    </div>
  </section>`;
}
