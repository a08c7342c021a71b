// Settings › Smart home: MQTT and Home Assistant with their connection badges and the Home Assistant
// test, the voice and speakers card, the smart devices Home Assistant offers, and sharing the camera
// streams over RTSP. Edits the area's working copy of the settings; its save bar stores them.
import { html, useState, useEffect } from '/vendor/preact-htm.js';
import { getSystem } from '../api/system.js';
import { testHA } from '../api/rules.js';
import { Field, Switch, Password } from '../controls.js';
import { VoiceCard } from './voice-card.js';
import { SmartDevicesCard } from './smart-devices-card.js';

// ---------------------------------------------------------------------------
// Pure helpers (tests/ui/smarthome.test.mjs)

// The RTSP port when the system report names none.
export const DEFAULT_RTSP_PORT = 8654;

// The badge of a connection ({connected, error}): its text and tone, and whether the error is shown
// under the card's heading. None while the state is not known yet.
export function linkBadge(link) {
  if (!link || typeof link !== 'object') return null;
  if (link.connected) return { text: 'Connected', tone: 'ok', error: '' };
  const error = typeof link.error === 'string' ? link.error.trim() : '';
  if (error) return { text: 'Not working', tone: 'bad', error };
  return { text: 'Not connected', tone: '', error: '' };
}

const count = (n, one, many) => n + ' ' + (n === 1 ? one : many);

// What a working test found: Home Assistant's version and place, and what it offers.
export function haTestLine(r) {
  const g = (r && r.groups) || {};
  const n = (k) => (Number.isFinite(g[k]) ? g[k] : 0);
  let head = 'Home Assistant' + (r && r.version ? ' ' + r.version : '');
  if (r && r.name) head += ' · ' + r.name;
  const parts = [
    count(n('speaker'), 'speaker', 'speakers'),
    count(n('sensor'), 'sensor', 'sensors'),
    count(n('light') + n('switch'), 'light or switch', 'lights and switches'),
  ];
  if (n('lock') > 0) parts.push(count(n('lock'), 'lock', 'locks'));
  return head + ': ' + parts.join(', ') + '. Save to use it.';
}

// The RTSP port of the system report, else the default.
export function rtspPort(sys) {
  const p = sys && sys.ports && Number(sys.ports.rtsp);
  return Number.isInteger(p) && p > 0 ? p : DEFAULT_RTSP_PORT;
}

// ---------------------------------------------------------------------------

const messageOf = (e) => (e && e.message) || String(e);

// A card with the state of its connection beside the heading, and the error under it.
function LinkCard({ title, link, children }) {
  const b = linkBadge(link);
  return html`<section class="card settings-card sh-link" aria-label=${title}>
    <div class="card-head"><h2>${title}</h2>
      ${b && html`<span class=${'pill sh-badge ' + b.tone}>${b.text}</span>`}</div>
    ${b && b.error && html`<p class="sh-error">${b.error}</p>`}
    ${children}
  </section>`;
}

function Text({ settings, path, label, hint, placeholder, type = 'text', inputmode, trim }) {
  return html`<${Field} label=${label} hint=${hint}>${(id) => html`<input id=${id} type=${type} inputmode=${inputmode}
    autocapitalize="none" spellcheck=${false} placeholder=${placeholder} value=${settings.get(path) ?? ''}
    onInput=${(e) => settings.set(path, trim ? e.currentTarget.value.trim() : e.currentTarget.value)} />`}<//>`;
}

// A stored secret arrives empty; the empty field then says one is saved, and left empty keeps it.
function Secret({ settings, path, label, hint }) {
  return html`<${Field} label=${label} hint=${hint}>${(id) => html`<${Password} id=${id} value=${settings.get(path) || ''}
    autocomplete="new-password" placeholder=${settings.secretSet(path) ? 'Saved — type to replace' : undefined}
    onInput=${(v) => settings.set(path, v)} />`}<//>`;
}

function Toggle({ settings, path, label, hint }) {
  return html`<div class="field">
    <${Switch} label=${label} checked=${!!settings.get(path)} onChange=${(v) => settings.set(path, v)} />
    ${hint && html`<div class="field-hint">${hint}</div>`}
  </div>`;
}

function PortField({ settings }) {
  const port = settings.get('mqtt.port');
  return html`<${Field} label="Port">${(id) => html`<input id=${id} type="number" inputmode="numeric" min="1" max="65535"
    placeholder="1883" value=${port || ''} onInput=${(e) => {
      const v = Math.round(Number(e.currentTarget.value));
      if (e.currentTarget.value !== '' && Number.isFinite(v) && v >= 1 && v <= 65535) settings.set('mqtt.port', v);
    }} />`}<//>`;
}

function MQTTCard({ settings, link }) {
  return html`<${LinkCard} title="MQTT" link=${link}>
    <p class="muted sh-about">Connect to your MQTT broker to use Zigbee2MQTT, Tasmota, Shelly or ESPHome devices, and to share
      events and the security mode with the rest of your smart home.</p>
    <${Toggle} settings=${settings} path="mqtt.enabled" label="Use MQTT" />
    <${Toggle} settings=${settings} path="mqtt.haDiscovery" label="Show cameras and the security mode in Home Assistant"
      hint="MQTT discovery" />
    <div class="sh-pair">
      <${Text} settings=${settings} path="mqtt.host" label="Broker address" placeholder="192.168.1.10" inputmode="url" trim />
      <${PortField} settings=${settings} />
    </div>
    <div class="sh-pair">
      <${Text} settings=${settings} path="mqtt.username" label="Username" />
      <${Secret} settings=${settings} path="mqtt.password" label="Password" />
    </div>
    <${Text} settings=${settings} path="mqtt.topicPrefix" label="Topic prefix" placeholder="wardvale" />
  <//>`;
}

// The test of the Home Assistant address and token as typed; an empty token tests the saved one.
function HATest({ settings }) {
  const [busy, setBusy] = useState(false);
  const [out, setOut] = useState(null);
  const run = async () => {
    setBusy(true);
    setOut(null);
    try {
      const r = await testHA({ url: settings.get('homeAssistant.url') || '', token: settings.get('homeAssistant.token') || '' });
      setOut({ r });
    } catch (e) {
      setOut({ error: messageOf(e) });
    } finally {
      setBusy(false);
    }
  };
  return html`<div class="sh-test">
    <button type="button" class="btn" disabled=${busy} onClick=${run}>${busy ? 'Testing…' : 'Test'}</button>
    ${out && out.r && html`<p class="sh-test-ok" role="status"><span class="pill ok">Works</span>
      <span>${haTestLine(out.r)}</span></p>`}
    ${out && out.error && html`<div class="alert-box" role="alert">${out.error}</div>`}
  </div>`;
}

function HACard({ settings, link }) {
  return html`<${LinkCard} title="Home Assistant" link=${link}>
    <p class="muted sh-about">Use any Home Assistant sensor, lock or light as a device, and call its services from rules.</p>
    <${Toggle} settings=${settings} path="homeAssistant.enabled" label="Use Home Assistant" />
    <${Text} settings=${settings} path="homeAssistant.url" label="Address" type="url" inputmode="url"
      placeholder="http://192.168.1.10:8123" />
    <${Secret} settings=${settings} path="homeAssistant.token" label="Long-lived access token"
      hint="Home Assistant › your profile › Security › Long-lived access tokens" />
    <${HATest} settings=${settings} />
  <//>`;
}

function ShareCard({ settings, port }) {
  const host = (typeof location !== 'undefined' && location.hostname) || 'this-server';
  return html`<section class="card settings-card">
    <h2>Share camera streams</h2>
    <${Toggle} settings=${settings} path="restream.exposeRtsp" label="Let other programs on your network play the cameras"
      hint=${html`Each camera is then at <code class="sh-rtsp">rtsp://${host}:${port}/<i>camera id</i></code>`} />
  </section>`;
}

export function SmartHomeSettings({ settings }) {
  // The connection states: the system report's at first, then those of every refresh of the device list,
  // so that a save that connects shows here without leaving the page.
  const [links, setLinks] = useState(null);
  const [port, setPort] = useState(DEFAULT_RTSP_PORT);
  useEffect(() => {
    let live = true;
    getSystem().then((sys) => {
      if (!live) return;
      setPort(rtspPort(sys));
      if (sys && sys.integrations) setLinks((l) => l || sys.integrations);
    }, (e) => console.warn('system report', e));
    return () => { live = false; };
  }, []);
  const l = links || {};
  return html`<div class="settings-cards smarthome-settings">
    <${MQTTCard} settings=${settings} link=${l.mqtt} />
    <${HACard} settings=${settings} link=${l.homeAssistant} />
    <${VoiceCard} settings=${settings} />
    <${SmartDevicesCard} onStatus=${setLinks} />
    <${ShareCard} settings=${settings} port=${port} />
  </div>`;
}
