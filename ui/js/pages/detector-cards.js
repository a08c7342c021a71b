// Settings › Detection: the cards of the outside services that look at event pictures. "Object
// detector (optional)" edits the "detector" group (a CodeProject.AI Server or DeepStack on the local
// network), "Number plates" the "alpr" group (CodeProject.AI's plate reader or the Plate Recognizer
// cloud). Both are saved through the area's bar; each camera turns them on in its own editor.
//
// The plate reader's token never comes to the browser: the field stays empty and says when one is
// saved. The server keeps a saved token only while the reader's kind and address stay as they were, so
// after either changes the field asks for the token again.
import { html } from '/vendor/preact-htm.js';
import { Field, Select, NumberInput, Password } from '../controls.js';
import { getPath } from './settings.js';

export const DETECTOR_KINDS = [['none', 'None'], ['codeproject', 'CodeProject.AI'], ['deepstack', 'DeepStack']];
export const PLATE_KINDS = [
  ['none', 'None'], ['codeproject', 'CodeProject.AI (local, free)'], ['platerecognizer', 'Plate Recognizer (cloud)'],
];

// Whether a minimum confidence can be saved: 0.1 to 0.99.
export const minScoreOK = (v) => typeof v === 'number' && v >= 0.1 && v <= 0.99;

// The token field's placeholder: whether the saved token still goes with the reader being edited.
export function tokenPlaceholder(view, work) {
  const saved = !!(view && view.secrets && view.secrets['alpr.token']);
  if (!saved) return '';
  const same = getPath(view, 'alpr.kind') === getPath(work, 'alpr.kind') && getPath(view, 'alpr.url') === getPath(work, 'alpr.url');
  return same ? 'A token is saved' : 'Type the token again';
}

export function ObjectDetectorCard({ settings }) {
  const kind = settings.get('detector.kind') || 'none';
  const min = settings.get('detector.minScore');
  return html`<section class="card settings-card detector-card">
    <h2>Object detector (optional)</h2>
    <p class="field-hint">Works with CodeProject.AI Server or DeepStack running anywhere on your local network.</p>
    <${Field} label="Detector">${(id) => html`<${Select} id=${id} value=${kind} options=${DETECTOR_KINDS}
      onChange=${(v) => settings.set('detector.kind', v)} />`}<//>
    <${Field} label="Address">${(id) => html`<input id=${id} type="url" inputmode="url" autocapitalize="none"
      spellcheck=${false} placeholder="http://192.168.1.20:32168" value=${settings.get('detector.url') || ''}
      onInput=${(e) => settings.set('detector.url', e.currentTarget.value.trim())} />`}<//>
    <${Field} label="Minimum confidence" hint="0.1 to 0.99. Lower finds more, with more mistakes."
        error=${min !== undefined && !minScoreOK(min) ? 'Choose 0.1 to 0.99.' : undefined}>${(id) => html`<${NumberInput}
      id=${id} value=${min ?? 0.6} min=${0.1} max=${0.99} step=${0.05}
      onChange=${(v) => settings.set('detector.minScore', v)} />`}<//>
    <p class="muted small">Turn it on per camera: Cameras › the camera › Detection › Check the event picture with.</p>
  </section>`;
}

export function PlatesCard({ settings }) {
  const kind = settings.get('alpr.kind') || 'none';
  const placeholder = tokenPlaceholder(settings.view, settings.work);
  return html`<section class="card settings-card plates-card">
    <h2>Number plates</h2>
    <${Field} label="Plate reader">${(id) => html`<${Select} id=${id} value=${kind} options=${PLATE_KINDS}
      onChange=${(v) => settings.set('alpr.kind', v)} />`}<//>
    <${Field} label="Address" hint="For CodeProject.AI. Leave empty for the Plate Recognizer cloud.">${(id) => html`<input
      id=${id} type="url" inputmode="url" autocapitalize="none" spellcheck=${false} placeholder="http://192.168.1.20:32168"
      value=${settings.get('alpr.url') || ''} onInput=${(e) => settings.set('alpr.url', e.currentTarget.value.trim())} />`}<//>
    <${Field} label="API token" hint="For Plate Recognizer">${(id) => html`<${Password} id=${id}
      value=${settings.get('alpr.token') || ''} autocomplete="new-password" placeholder=${placeholder || undefined}
      onInput=${(v) => settings.set('alpr.token', v)} />`}<//>
    <${Field} label="Region (optional)">${(id) => html`<input id=${id} type="text" autocapitalize="none"
      spellcheck=${false} placeholder="au" value=${settings.get('alpr.region') || ''}
      onInput=${(e) => settings.set('alpr.region', e.currentTarget.value.trim())} />`}<//>
    <p class="muted small">Turn plates on per camera (Read number plates). A connected AI account's check also reads plates.</p>
  </section>`;
}
