// Signing in through the account service: the person finishes on the service's page, in a tab this
// widget opens (or, inside the companion apps, through the link it shows), while the widget polls.
import { html, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { store } from './store.js';
import { NETWORK_ERROR } from './api/client.js';
import { native } from './device.js';

const POLL_MS = 2000;
const FAILED = 'Something went wrong. Try again.';

function failure(e) {
  if (e && e.network) return NETWORK_ERROR;
  return (e && e.data && typeof e.data.error === 'string' && e.data.error) || FAILED;
}

// flow: the calls that start and poll it ({ start, poll }); extra: fields sent with every poll;
// onDone(answer) once the poll says "done".
export function AccountSignIn({ flow, label, extra, primary, onDone }) {
  const [wait, setWait] = useState(null); // the start's answer while polling
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = useRef(0); // bumped on cancel and unmount: an older loop stops at its next step
  const extraRef = useRef(extra);
  extraRef.current = extra;
  useEffect(() => () => { run.current++; }, []);

  // Signed out, a 401 is the answer to this call only, not the end of a session.
  const send = (call, body) => call(body, { keepUser: !store.user });

  const stop = (msg) => { run.current++; setWait(null); setBusy(false); setError(msg || ''); };

  const pollLoop = (n, id) => setTimeout(async () => {
    if (n !== run.current) return;
    let r;
    try {
      r = await send(flow.poll, { ...(extraRef.current || {}), id });
    } catch (e) {
      if (n === run.current) stop(failure(e));
      return;
    }
    if (n !== run.current) return;
    if (r && r.status === 'done') {
      stop('');
      if (onDone) onDone(r);
      return;
    }
    pollLoop(n, id);
  }, POLL_MS);

  const begin = async () => {
    setError('');
    setBusy(true);
    const n = ++run.current;
    // Opened before the request, while the click still counts, so pop-up blockers let it through.
    const tab = native.present ? null : window.open('', '_blank');
    let s;
    try {
      s = await send(flow.start, {});
    } catch (e) {
      if (tab) tab.close();
      if (n === run.current) stop(failure(e));
      return;
    }
    if (tab) {
      try { tab.opener = null; tab.location.href = s.url; } catch (e) { console.warn('sign-in tab', e); }
    }
    if (n !== run.current) return;
    setBusy(false);
    setWait(s);
    pollLoop(n, s.id);
  };

  if (wait) {
    const inApp = native.present;
    return html`<div class="account-wait" role="status">
      <h3>Waiting for you</h3>
      <p class="muted">Finish signing in on the Wardvale page</p>
      ${wait.match && html`<p class="account-match"><span class="muted">The page should show the code</span>
        <strong class="match-code">${wait.match}</strong></p>`}
      <div class="account-actions">
        <a class=${inApp ? 'btn primary wide' : 'account-open'} href=${wait.url} target="_blank"
          rel="noopener noreferrer">Open the sign-in page</a>
        <button type="button" class="btn ghost" onClick=${() => stop('')}>Cancel</button>
      </div>
    </div>`;
  }
  return html`<div class="account-signin">
    <button type="button" class=${'btn wide' + (primary ? ' primary' : '')} disabled=${busy}
      onClick=${begin}>${label || 'Continue with Google, Apple or email'}</button>
    ${error && html`<p class="form-error" role="alert">${error}</p>`}
  </div>`;
}
