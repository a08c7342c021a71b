// The Devices page, and the small pieces it lends to the rule builder and the voice card.
import { html } from '/vendor/preact-htm.js';

// Extra choices folded away under one line.
export function More({ children, label = 'More choices', open }) {
  return html`<details class="rule-more" open=${open}><summary>${label}</summary><div class="rule-more-body">${children}</div></details>`;
}

export function DevicesPage() {
  return html`<div class="page"><h1 class="page-title">Devices</h1></div>`;
}
