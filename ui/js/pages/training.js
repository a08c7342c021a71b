// The training page (#/training, administrators): what the system is learning and what it asks. For
// now it holds the questions from alerts that nobody answered yet.
import { html } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { EmptyState } from '../controls.js';
import { QuestionsWaiting } from './ask.js';

export function TrainingPage() {
  useStore();
  const admin = !!store.user && store.user.role === 'admin';
  return html`<div class="page training-page">
    <h1 class="page-title">Training</h1>
    ${admin
      ? html`<div class="training-cards"><${QuestionsWaiting} /></div>`
      : html`<${EmptyState} icon="lock" title="Only an administrator can see training" />`}
  </div>`;
}
