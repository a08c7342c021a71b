// The voice and speakers card of Settings › Smart home.
import { html } from '/vendor/preact-htm.js';

export function VoiceCard() {
  return html`<section class="card voice-card"><h2>Voice and speakers</h2></section>`;
}
