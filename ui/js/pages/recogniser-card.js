// Settings › Detection: the card of the object recogniser on this server. A switch (the inverse of
// local.off) and the address (local.url; empty lets the server find the recogniser) edit the settings
// document, saved through the area's bar; Test posts the field's address to the test route; the status
// line comes from GET /api/detector/local.
import { html, useState } from '/vendor/preact-htm.js';
import { getLocalDetector, testLocalDetector } from '../api/system.js';
import { Field, Switch } from '../controls.js';
import { usePoll } from './settings.js';

const FALLBACK_DEFAULT = 'http://172.17.0.1:8621';
const messageOf = (e) => (e && e.message) || String(e);

// The status line's sentences for a status record.
export function recogniserStatus(st) {
  if (!st) return [];
  const lines = [];
  if (st.ready) lines.push(`Using the recogniser at ${st.url}${st.auto ? ' (found by itself)' : ''}.`);
  else if (st.off) lines.push('Switched off.');
  else lines.push(`Not answering${st.error ? ': ' + st.error : ''}. Events use the camera's own detection meanwhile.`);
  const calls = st.stats && Number(st.stats.calls);
  if (calls > 0) {
    lines.push(`${calls} ${calls === 1 ? 'look' : 'looks'}, ${Math.round(Number(st.stats.avgMs) || 0)} ms on average.`);
  }
  return lines;
}

export function RecogniserCard({ settings }) {
  const status = usePoll(() => getLocalDetector(), 15000);
  const [test, setTest] = useState(null);  // { busy } or the test's answer
  const st = status.data;
  const fallback = (st && st.default) || FALLBACK_DEFAULT;
  const url = settings.get('local.url') || '';
  const off = settings.get('local.off') === true;

  const runTest = async () => {
    setTest({ busy: true });
    try {
      setTest(await testLocalDetector({ url }));
    } catch (e) {
      setTest({ ok: false, error: messageOf(e) });
    }
    status.refresh();
  };

  let result = null;
  if (test && !test.busy) {
    result = test.ok
      ? html`<p class="ok recogniser-result" role="status">The recogniser answers at ${test.url} (${test.ms} ms).</p>`
      : html`<p class="form-error" role="alert">${test.error}</p>`;
  }

  return html`<section class="card settings-card recogniser-card">
    <h2>Object recogniser on this server</h2>
    <${Field} hint="Finds people, vehicles and animals in event pictures without sending them anywhere.">
      <${Switch} label="Use the object recogniser" checked=${!off} onChange=${(v) => settings.set('local.off', !v)} />
    <//>
    <${Field} label="Address" hint=${`Leave empty to let the server find the recogniser by itself (it tries ${fallback} first).`}>
      ${(id) => html`<div class="input-action"><input id=${id} type="url" inputmode="url" autocapitalize="none" spellcheck=${false}
        placeholder=${fallback} value=${url} onInput=${(e) => settings.set('local.url', e.currentTarget.value.trim())} />
        <button type="button" class="btn" disabled=${!!(test && test.busy)} onClick=${runTest}>
          ${test && test.busy ? 'Testing…' : 'Test'}</button></div>`}
    <//>
    ${result}
    <p class="muted recogniser-status" aria-live="polite">${st ? recogniserStatus(st).join(' ')
      : status.error ? messageOf(status.error) : 'Checking…'}</p>
  </section>`;
}
