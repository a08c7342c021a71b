// Settings › Detection: the trained recogniser's card. Whether the judge asks the examples learned per
// camera before alerting, from how many examples on, and what each camera has learned so far, with a
// way to forget it. The switch and the number edit the "ai" group of the settings document (saved
// through the area's bar); the counts come from GET /api/learned, and Forget calls
// DELETE /api/learned/{camera} after asking.
import { html, useState } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { getLearned, forgetLearned } from '../api/system.js';
import { labelName } from '../format.js';
import { toast, confirm } from '../dialogs.js';
import { Field, Switch, NumberInput, Placeholder } from '../controls.js';
import { usePoll } from './settings.js';
import { RecogniserCard } from './recogniser-card.js';
import { ObjectDetectorCard, PlatesCard } from './detector-cards.js';

// ---------------------------------------------------------------------------
// Pure helpers

// A stored label as the owner reads it: "false alarm", "junk:rain" (a false alarm with its reason),
// or the thing seen.
export function learnedLabel(label) {
  if (label === 'false alarm') return 'False alarm';
  if (String(label).startsWith('junk:')) return 'False alarm (' + String(label).slice(5) + ')';
  return labelName(label);
}

// One row per camera with examples, by name: its id, name, total and the counts by label, most first.
export function learnedRows(stats, cameras = []) {
  const names = new Map((cameras || []).map((c) => [c.id, c.name || c.id]));
  return Object.entries(stats || {})
    .map(([id, labels]) => {
      const counts = Object.entries(labels || {})
        .map(([label, n]) => ({ label, n: Number(n) || 0, text: learnedLabel(label) }))
        .filter((c) => c.n > 0)
        .sort((a, b) => b.n - a.n || a.text.localeCompare(b.text));
      return { id, name: names.get(id) || id, total: counts.reduce((s, c) => s + c.n, 0), counts };
    })
    .filter((r) => r.total > 0)
    .sort((a, b) => a.name.localeCompare(b.name));
}

export const examplesText = (n) => `${n} ${n === 1 ? 'example' : 'examples'}`;

// ---------------------------------------------------------------------------

const messageOf = (e) => (e && e.message) || String(e);

export function LearnerCard({ settings }) {
  useStore();
  const learned = usePoll(() => getLearned(), 30000);
  const [busy, setBusy] = useState('');
  const use = settings.get('ai.useLearned');
  const min = settings.get('ai.learnedMin');

  const forget = async (row) => {
    const yes = await confirm({
      title: 'Forget examples', text: `Forget everything learned for ${row.name}?`, yes: 'Forget', danger: true,
    });
    if (!yes) return;
    setBusy(row.id);
    try {
      await forgetLearned(row.id);
      toast(`${row.name}: examples forgotten`, 'ok');
    } catch (e) {
      toast(messageOf(e), 'error');
    } finally {
      setBusy('');
      learned.refresh();
    }
  };

  let list;
  if (learned.data === undefined && learned.error) {
    list = html`<p class="form-error" role="alert">${messageOf(learned.error)}</p>`;
  } else if (learned.data === undefined) {
    list = html`<${Placeholder} lines=${2} height="2.6em" />`;
  } else {
    const rows = learnedRows(learned.data, store.state && store.state.cameras);
    list = rows.length === 0
      ? html`<p class="muted learned-none">Nothing learned yet. Each answer on an event teaches its camera.</p>`
      : html`<ul class="settings-rows learned-list" aria-label="Learned examples">
        ${rows.map((r) => html`<li key=${r.id} data-camera=${r.id}>
          <div class="row-main">
            <span class="row-name">${r.name} <span class="muted small">${examplesText(r.total)}</span></span>
            <span class="row-detail">${r.counts.map((c) => `${c.text} ${c.n}`).join(' · ')}</span>
          </div>
          <div class="row-actions">
            <button type="button" class="btn" disabled=${busy === r.id} onClick=${() => forget(r)}>Forget</button>
          </div>
        </li>`)}
      </ul>`;
  }

  return html`<section class="card settings-card learner-card">
    <h2>Trained recogniser (no AI needed)</h2>
    <${Field} hint="Each camera learns from the events you answer; once it has enough examples it can tell a false alarm before anyone is alerted.">
      <${Switch} label="Use the trained recogniser before alerting" checked=${use !== false}
        onChange=${(v) => settings.set('ai.useLearned', v)} />
    <//>
    <${Field} label="Start using it after" hint="Examples per camera, 3 to 200."
        error=${typeof min === 'number' && (min < 3 || min > 200) ? 'Choose 3 to 200 examples.' : undefined}>${(id) => html`<div class="input-unit">
      <${NumberInput} id=${id} value=${min ?? 8} min=${3} max=${200} step=${1}
        onChange=${(v) => settings.set('ai.learnedMin', Math.round(v))} /><span class="muted">examples</span></div>`}<//>
    <p class="field-label">Learned so far</p>
    ${list}
  </section>`;
}

// The Detection page: its cards in order (other cards join as they are built).
export function DetectionSettings({ settings }) {
  return html`<div class="settings-cards detection-page">
    <${RecogniserCard} settings=${settings} />
    <${ObjectDetectorCard} settings=${settings} />
    <${PlatesCard} settings=${settings} />
    <${LearnerCard} settings=${settings} />
  </div>`;
}
