// Settings › Import: cameras, zones, masks and retention from a Frigate configuration, first as a
// preview, then stored. Everything in the answer came from that configuration and is shown as text.
import { html, useState } from '/vendor/preact-htm.js';
import { loadState } from '../api/session.js';
import { importFrigate } from '../api/system.js';
import { toast } from '../dialogs.js';
import { Field } from '../controls.js';

const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);
const days = (n) => (n > 0 ? String(n) : '—');

export function ImportSettings() {
  const [url, setUrl] = useState(() => 'http://' + location.hostname + ':5000');
  const [config, setConfig] = useState('');
  const [busy, setBusy] = useState('');
  const [result, setResult] = useState(null);

  const send = async (apply) => {
    setBusy(apply ? 'Importing…' : 'Reading…');
    try {
      const reply = await importFrigate({ url: config.trim() ? '' : url, config, apply });
      setResult(reply);
      if (apply) {
        toast('Imported ' + plural((reply.cameras || []).length, 'camera', 'cameras'), 'ok');
        await loadState().catch(() => {});
      }
    } catch (e) {
      toast((e && e.message) || String(e), 'error');
    } finally {
      setBusy('');
    }
  };

  const cams = (result && result.cameras) || [];
  const applied = !!(result && result.applied);
  return html`<div class="imp-page">
    <section class="card">
      <${Field} label="Frigate address">${(id) => html`<input id=${id} value=${url} spellcheck=${false}
        autocomplete="off" inputmode="url" onInput=${(e) => setUrl(e.currentTarget.value)} />`}<//>
      <${Field} label="…or paste the config.yml">${(id) => html`<textarea id=${id} rows="8" spellcheck=${false}
        value=${config} onInput=${(e) => setConfig(e.currentTarget.value)}></textarea>`}<//>
      <button type="button" class="btn" disabled=${!!busy} onClick=${() => send(false)}>
        ${busy === 'Reading…' ? busy : 'Preview'}</button>
    </section>
    ${result && html`<section class="card imp-result" aria-live="polite">
      <h3>${applied ? 'Imported' : 'Found'} ${plural(cams.length, 'camera', 'cameras')}</h3>
      ${cams.length > 0 && html`<div class="store-table-wrap"><table class="store-table">
        <thead><tr><th>Camera</th><th>Brand</th><th>Address</th><th>Zones</th><th>Days 24/7</th><th>Days events</th></tr></thead>
        <tbody>${cams.map((c, i) => html`<tr key=${i}>
          <td>${c.name}</td><td>${c.brand}</td><td>${c.host}</td><td>${c.zones}</td>
          <td>${days(c.continuousDays)}</td><td>${days(c.eventDays)}</td>
        </tr>`)}</tbody>
      </table></div>`}
      ${result.mqtt && html`<p>MQTT broker settings ${applied ? 'imported' : 'found'}.</p>`}
      ${(result.notes || []).length > 0 && html`<ul class="imp-notes">${result.notes.map((n, i) => html`<li key=${i}>${n}</li>`)}</ul>`}
      ${applied
        ? html`<p><a href="#/settings/cameras">See them on the Cameras page</a></p>`
        : cams.length > 0 && html`<button type="button" class="btn primary" disabled=${!!busy} onClick=${() => send(true)}>
          ${busy === 'Importing…' ? busy : 'Import ' + plural(cams.length, 'camera', 'cameras')}</button>`}
    </section>`}
  </div>`;
}
