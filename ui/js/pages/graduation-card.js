// Settings › AI: the card on cameras learning to need less AI. Its switch is the settings document's
// "ai.noGraduate" turned round, saved with the page's bar; below it, one line per camera from
// GET /api/ai/graduation, ticked once the camera only asks the AI for spot checks.
import { html } from '/vendor/preact-htm.js';
import { getGraduation } from '../api/system.js';
import { useLoad, Switch, Placeholder } from '../controls.js';
import { Icon } from '../icons.js';
import { ShareCard } from './share-card.js';
import { AIAccounts } from './ai-accounts.js';

const HINT = 'A camera stops asking the AI about every event once it agrees with the AI 95% of the time over 200 '
  + 'checks. After that it still asks about one event in ten, and about every event it is unsure of; if it starts '
  + 'getting them wrong, it goes back to asking every time. Your Real / Not useful answers count too.';

export function GraduationCard({ settings }) {
  // Asked again once a saved switch changes what the lines say.
  const saved = !!(settings.view && settings.view.ai && settings.view.ai.noGraduate);
  const { data, error } = useLoad(() => getGraduation(), [saved]);
  const cameras = (data && Array.isArray(data.cameras)) ? data.cameras : [];
  let lines;
  if (error && !data) {
    lines = html`<p class="row-detail warn" role="alert" style=${{ marginTop: '.6rem' }}>Couldn’t load how the cameras are doing.</p>`;
  } else if (!data) {
    lines = html`<${Placeholder} lines=${2} height="1.4em" />`;
  } else if (cameras.length > 0) {
    // Every line keeps the tick's room, so the texts stay in one column.
    const mark = { flex: 'none', display: 'inline-flex', width: '18px' };
    lines = html`<ul class="settings-rows graduation-list" style=${{ marginTop: '.6rem' }}>
      ${cameras.map((c) => html`<li key=${c.camera} class=${c.graduated ? 'graduated' : ''}>
        ${c.graduated
          ? html`<span class="ok" style=${mark} role="img" aria-label="Graduated"><${Icon} name="check" size=${18} /></span>`
          : html`<span style=${mark} aria-hidden="true"></span>`}
        <span class="row-detail" style=${{ flex: '1', minWidth: 0 }}>${c.line}</span>
      </li>`)}
    </ul>`;
  }
  return html`<section class="card settings-card graduation-card">
    <h2>Cameras learning to need less AI</h2>
    <${Switch} label="Let cameras stop asking the AI once they're good enough"
      checked=${!settings.get('ai.noGraduate')}
      onChange=${(on) => settings.set('ai.noGraduate', !on)} />
    <p class="muted small">${HINT}</p>
    ${lines}
  </section>`;
}

// The AI page: the accounts and what they may do, then the cards on learning and sharing.
export function AISettings({ settings }) {
  return html`<div class="settings-cards"><${AIAccounts} settings=${settings} />
    <${GraduationCard} settings=${settings} /><${ShareCard} settings=${settings} /></div>`;
}
