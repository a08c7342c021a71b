// Settings › Remote access: how the companion apps and this browser reach the server from home and
// from away, a reachability test of the away address, and codes to scan on a phone.
import { html, useState, useMemo } from '/vendor/preact-htm.js';
import qrcode from '/vendor/qrcode.js';
import { store, useStore } from '../store.js';
import { healthPath } from '../api/session.js';
import { Field } from '../controls.js';

const TEST_MS = 6000;

const CHOICES = [
  { mode: 'home', label: 'Home network only', what: 'The apps work on your home Wi-Fi only.' },
  { mode: 'tailscale', label: 'Tailscale (private)', what: 'A private network between your devices. Nothing is open to the internet.', best: true },
  { mode: 'public', label: 'Public address', what: 'Your own web address, through a tunnel or an HTTPS proxy.' },
];

const noSlash = (u) => String(u || '').replace(/\/+$/, '');

// The port the server listens on at home: what follows the home address's last ":", else 8600.
export function homePort(home) {
  const text = noSlash(home);
  const i = text.lastIndexOf(':');
  const port = i < 0 ? '' : text.slice(i + 1);
  return /^\d{1,5}$/.test(port) ? port : '8600';
}

// The settings document after saving the three fields: `publicUrl` follows the away address of an
// away choice, is emptied for "home", and stays as it was for an away choice without an address.
export function remoteDocument(view, fields) {
  const doc = JSON.parse(JSON.stringify(view || {}));
  doc.access = { ...(doc.access || {}), mode: fields.mode, homeUrl: fields.homeUrl, awayUrl: fields.awayUrl };
  if (fields.mode === 'home') doc.publicUrl = '';
  else if (fields.awayUrl) doc.publicUrl = fields.awayUrl;
  return doc;
}

// Whether the away address answers from this device. The answer itself cannot be read (another
// origin): a request that arrives is enough.
async function reachable(away) {
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), TEST_MS);
  try {
    await fetch(noSlash(away) + healthPath(), { mode: 'no-cors', cache: 'no-store', signal: stop.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// A QR code drawn as one path: level M, 3-pixel cells, a margin of 2 cells.
export function QRCode({ text }) {
  const path = useMemo(() => {
    const qr = qrcode(0, 'M');
    qr.addData(text, 'Byte');
    qr.make();
    const n = qr.getModuleCount();
    let d = '';
    for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${c + 2} ${r + 2}h1v1h-1z`;
    return { d, size: n + 4 };
  }, [text]);
  const px = path.size * 3;
  return html`<svg class="qr" width=${px} height=${px} viewBox=${'0 0 ' + path.size + ' ' + path.size}
      role="img" aria-label=${'QR code of ' + text} shape-rendering="crispEdges">
    <rect width=${path.size} height=${path.size} fill="#ffffff" /><path d=${path.d} fill="#000000" />
  </svg>`;
}

function Steps({ mode, port }) {
  if (mode === 'tailscale') {
    return html`<ol class="steps">
      <li>Install Tailscale on this server and on every phone or computer that should reach it, signed in to the same account.</li>
      <li>On the server, run:<code class="command">tailscale serve --bg --https=8601 http://127.0.0.1:${port}</code></li>
      <li>Put the address Tailscale shows (like https://server.tail1234.ts.net:8601) below as the away address.</li>
    </ol>`;
  }
  if (mode === 'public') {
    return html`<ol class="steps">
      <li>Give the server an HTTPS address from outside: a tunnel (such as Cloudflare Tunnel) or an HTTPS reverse proxy to port ${port} of this server.</li>
      <li>Allow WebSockets through it: live video uses them.</li>
      <li>Put that address below as the away address.</li>
      <li>Anyone who finds the address can try to sign in: give the family viewer accounts, not admin ones.</li>
    </ol>`;
  }
  return null;
}

export function RemoteSettings({ settings }) {
  useStore();
  const view = settings.view || {};
  const stored = view.access || {};
  const defaults = () => ({
    mode: stored.mode || 'home',
    homeUrl: stored.homeUrl || (store.state && store.state.addresses && store.state.addresses.home) || '',
    awayUrl: stored.awayUrl || '',
  });
  const [base, setBase] = useState(defaults);
  const [f, setF] = useState(base);
  const [busy, setBusy] = useState(false);
  const [test, setTest] = useState(null);  // null, 'testing' or the result's text
  const change = (patch) => setF((o) => ({ ...o, ...patch }));
  const editing = f.mode !== base.mode || f.homeUrl !== base.homeUrl || f.awayUrl !== base.awayUrl;
  const away = f.mode !== 'home';

  const save = async (fields) => {
    setBusy(true);
    try {
      if (await settings.saveDoc(remoteDocument(settings.view, fields), 'Remote access saved')) {
        setBase(fields);
        setF(fields);
      }
    } finally {
      setBusy(false);
    }
  };
  const runTest = async () => {
    setTest('testing');
    const ok = await reachable(f.awayUrl);
    setTest(ok ? 'This device can reach it.'
      : 'This device can\'t reach it' + (f.mode === 'tailscale' ? '. Is Tailscale connected on this device?' : '.'));
  };

  // The alert links' address lags behind a stored away address.
  const storedAway = stored.mode && stored.mode !== 'home' && stored.awayUrl;
  const lag = !editing && storedAway && noSlash(view.publicUrl) !== noSlash(stored.awayUrl);

  const codes = [
    f.homeUrl && { label: 'At home', url: f.homeUrl },
    away && f.awayUrl && { label: 'Away', url: f.awayUrl },
  ].filter(Boolean);

  return html`<div class="settings-cards remote">
    <section class="card settings-card">
      <h2>How do you reach it when you are away?</h2>
      <div class="choices" role="radiogroup" aria-label="Remote access">
        ${CHOICES.map((c) => html`<label class=${'choice' + (f.mode === c.mode ? ' on' : '')} key=${c.mode}>
          <input type="radio" name="access-mode" value=${c.mode} checked=${f.mode === c.mode}
            onChange=${() => { change({ mode: c.mode }); setTest(null); }} />
          <span><strong>${c.label}</strong>${c.best && html` <span class="tag">Recommended</span>`}
            <span class="muted">${c.what}</span></span>
        </label>`)}
      </div>
      <${Steps} mode=${f.mode} port=${homePort(f.homeUrl)} />
      <${Field} label="Home address" hint="The address on your home network, like http://192.168.1.20:8600">${(id) => html`<input
        id=${id} type="url" inputmode="url" autocapitalize="none" spellcheck=${false} value=${f.homeUrl}
        onInput=${(e) => change({ homeUrl: e.currentTarget.value.trim() })} />`}<//>
      ${away && html`<${Field} label="Away address">${(id) => html`<div class="input-action"><input id=${id} type="url"
          inputmode="url" autocapitalize="none" spellcheck=${false} value=${f.awayUrl}
          placeholder=${f.mode === 'tailscale' ? 'https://server.tail1234.ts.net:8601' : 'https://cams.example.com'}
          onInput=${(e) => { change({ awayUrl: e.currentTarget.value.trim() }); setTest(null); }} />
        <button type="button" class="btn" disabled=${!f.awayUrl || test === 'testing'} onClick=${runTest}>
          ${test === 'testing' ? 'Testing…' : 'Test'}</button></div>`}<//>
        ${test && test !== 'testing' && html`<p class=${'test-result ' + (test.startsWith('This device can reach') ? 'ok' : 'warn')}
          role="status">${test}</p>`}`}
      ${lag && html`<div class="notice">
        <p>${view.publicUrl ? 'Alert links and pictures still use ' + view.publicUrl + '.'
          : 'Alert links and pictures have no outside address yet.'}</p>
        <button type="button" class="btn" disabled=${busy} onClick=${() => save(base)}>Use this address for alerts</button>
      </div>`}
    </section>
    <section class="card settings-card">
      <h2>Open on your phone</h2>
      ${codes.length ? html`<div class="qr-codes">${codes.map((c) => html`<figure class="qr-code" key=${c.label}>
          <${QRCode} text=${c.url} /><figcaption><span class="muted">${c.label}</span><span class="qr-url">${c.url}</span></figcaption>
        </figure>`)}</div>`
        : html`<p class="muted">Enter an address to get a code to scan.</p>`}
    </section>
    ${editing && html`<div class="unsaved-bar settings-savebar" role="region" aria-label="Unsaved remote access">
      <span>Unsaved changes</span>
      <button type="button" class="btn" disabled=${busy} onClick=${() => setF(base)}>Undo</button>
      <button type="button" class="btn primary" disabled=${busy} onClick=${() => save(f)}>${busy ? 'Saving…' : 'Save'}</button>
    </div>`}
  </div>`;
}
