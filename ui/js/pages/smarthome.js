// Settings › Smart home: MQTT, Home Assistant, sharing camera streams, voice and speakers, and the
// smart devices Home Assistant offers.
import { html } from '/vendor/preact-htm.js';
import { VoiceCard } from './voice-card.js';

export function SmartHomeSettings() {
  return html`<div class="settings-cards smarthome-settings">
    <${VoiceCard} />
  </div>`;
}
