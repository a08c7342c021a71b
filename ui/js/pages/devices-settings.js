// Settings › Apps & alerts: what this device and every other signed-in app or browser is sent. This
// device first (inside the companion app it gets a device key of its own; a browser that already has a
// push subscription registers it), then its alert choices and, for the phone app, how the phone shows
// alerts, with a drawing of the phone. Administrators also see every other device, each with the same
// editors and a way to sign it out.
import { html, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { get } from '../api/client.js';
import { deviceToken, pushSubscribe } from '../api/session.js';
import {
  thisDevice, alertDevices, setDeviceAlerts, resetDeviceAlerts, setDevicePhone, resetDevicePhone, testDevice,
  removeDevice,
} from '../api/events.js';
import { native, deviceName, enablePush } from '../device.js';
import { fmtAge } from '../format.js';
import { toast, ConfirmButton } from '../dialogs.js';
import { useLoad, Field, Switch, Segmented, Chips, Select, Placeholder, ErrorState } from '../controls.js';
import { Icon } from '../icons.js';

// ---------------------------------------------------------------------------
// Pure helpers

export const CATEGORIES = [
  ['person', 'People'], ['vehicle', 'Vehicles'], ['animal', 'Animals'], ['package', 'Packages'],
  ['doorbell', 'Doorbell'], ['motion', 'Motion'], ['visit', 'Visits'], ['sound', 'Sounds'], ['other', 'Anything else'],
];
export const PICTURES = [['animated', 'Animated preview'], ['still', 'Still picture'], ['text', 'Text only']];
export const ASK = [['', 'Standard'], ['on', 'On'], ['people', 'Only people'], ['off', 'Off']];
// "Only when the mode is Away or Night" keeps alerts for every mode the house is left in.
export const AWAY_MODES = ['away', 'night', 'vacation'];
export const NO_CAMERA = 'Pick at least one camera, or choose All cameras.';

export const PHONE_DEFAULTS = {
  layout: 'each', keep: 10, animate: 3, popup: 'all', popupSecs: 8, popupAt: 'top', popupSize: 'large', popupSound: false,
};
export const LAYOUTS = [['each', 'Each alert, grouped by camera'], ['summary', 'One summary per camera'], ['single', 'Every alert on its own']];
export const KEEPS = [[5, '5'], [10, '10'], [25, '25'], [0, 'All']];
export const ANIMATES = [[1, 'Newest'], [2, '2 newest'], [3, '3 newest']];
export const POPUPS = [['off', 'Off'], ['important', 'Important alerts only'], ['all', 'Every alert']];
export const POPUP_SECS = [[3, '3 s'], [5, '5 s'], [8, '8 s'], [15, '15 s']];

// Whether two phone settings show alerts alike (the save time aside).
export function samePhone(a, b) {
  return Object.keys(PHONE_DEFAULTS).every((k) => (a || {})[k] === (b || {})[k]);
}

// Phone settings are for the phone app: an app device that is not the Windows app, while its alerts are on.
export function phoneShown(dev) {
  return !!dev && dev.kind === 'app' && !/windows/i.test(dev.name || '') && !!(dev.alerts && dev.alerts.enabled);
}

// The pill of a device's row: [class, text].
export function pillOf(dev) {
  if (!dev.alerts || !dev.alerts.enabled) return ['off', 'Alerts off'];
  return dev.custom ? ['own', 'Own choices'] : ['std', 'Standard'];
}

// The status line of a device: connected now or when it was last seen, and whether alerts reach it
// while it is closed.
export function statusOf(dev, now = Date.now()) {
  const parts = [dev.online ? 'connected now' : 'last seen ' + fmtAge(dev.lastSeen, now)];
  if (dev.push) parts.push('alerts while closed');
  return parts.join(' · ');
}

// What is sent for the choices: the cameras only when cameras are picked.
export function choicesBody(c, pickCameras) {
  return { ...c, cameras: c.rules === 'custom' && pickCameras ? c.cameras || [] : [] };
}

// The page's own refusal of choices before they are sent, or ''.
export function choicesProblem(c, pickCameras) {
  if (c.enabled && c.rules === 'custom' && pickCameras && !(c.cameras || []).length) return NO_CAMERA;
  return '';
}

const messageOf = (e) => (e && e.message) || String(e);
const deviceKey = (dev, own) => (own ? 'this' : dev.id);

// The push subscription this browser already has, or null.
async function currentSubscription() {
  if (typeof navigator === 'undefined' || !('serviceWorker' in navigator)) return null;
  const reg = await navigator.serviceWorker.getRegistration();
  return reg && reg.pushManager ? reg.pushManager.getSubscription() : null;
}

// ---------------------------------------------------------------------------

export function DevicesSettings() {
  useStore();
  const admin = !!store.user && store.user.role === 'admin';
  return html`<div class="settings-cards devices-settings">
    <${ThisDevice} />
    ${admin && html`<${OtherDevices} />`}
  </div>`;
}

function ThisDevice() {
  const [st, setSt] = useState({ dev: undefined, error: null });
  const load = async () => {
    try {
      setSt({ dev: await thisDevice(), error: null });
    } catch (e) {
      setSt({ dev: null, error: e });
    }
  };
  useEffect(() => { load(); }, []);

  // Once: inside the companion app a device key of its own, in a browser the push subscription it has.
  const tried = useRef(false);
  useEffect(() => {
    const dev = st.dev;
    if (!dev || tried.current) return;
    tried.current = true;
    (async () => {
      if (native.present) {
        if (dev.kind === 'app') return;
        const id = String(store.user.id);
        if (localStorage.getItem('wvNativeToken') !== id) {
          const answer = await deviceToken({ name: (native.platform || 'App') + ' app' });
          await native.call('setToken', location.origin, answer.token);
          localStorage.setItem('wvNativeToken', id);
        }
        await load();
      } else if (!dev.push) {
        const sub = await currentSubscription();
        if (!sub) return;
        await pushSubscribe({ subscription: sub.toJSON(), name: deviceName() });
        await load();
      }
    })().catch((e) => console.warn('this device', e));
  }, [st.dev]);

  const turnOn = async () => {
    try {
      await enablePush();
      toast('Alerts are on in this browser', 'ok');
      await load();
    } catch (e) {
      toast(messageOf(e), 'error');
    }
  };

  let body;
  if (st.dev === undefined) body = html`<${Placeholder} lines=${4} />`;
  else if (st.error && st.error.status === 404) body = html`<p class="muted">${st.error.message}</p>`;
  else if (st.error) body = html`<${ErrorState} error=${st.error} onRetry=${load} />`;
  else {
    const dev = st.dev;
    body = html`
      <div class="device-head">
        <${Icon} name=${dev.kind === 'app' ? 'phone' : 'monitor'} />
        <div class="device-title">
          <strong>${dev.name}</strong>
          <span class="muted device-status">${dev.kind === 'app' ? 'App' : 'Browser'} · ${statusOf(dev)}</span>
        </div>
      </div>
      ${!native.present && dev.kind === 'browser' && !dev.push && html`<div class="device-push">
        <p class="muted device-status">Turn on alerts here to get them while this page is closed.</p>
        <button type="button" class="btn" onClick=${turnOn}><${Icon} name="bell" />Turn on alerts in this browser</button>
      </div>`}
      <${DeviceEditors} dev=${dev} own=${true} reload=${load} />`;
  }
  return html`<section class="card settings-card device-this">
    <h2>This device</h2>
    ${body}
  </section>`;
}

function DeviceEditors({ dev, own, reload }) {
  return html`<div class="device-editors">
    <${ChoicesEditor} dev=${dev} own=${own} reload=${reload} />
    ${phoneShown(dev) && html`<${PhoneEditor} dev=${dev} own=${own} reload=${reload} />`}
    ${/* The question sheet of alerts with questions renders here once it exists. */ null}
  </div>`;
}

// Whether a request of the editor is under way, and the runner that marks it and shows its error.
function useBusy() {
  const [busy, setBusy] = useState(false);
  const run = async (job) => {
    setBusy(true);
    try {
      await job();
    } catch (e) {
      toast(messageOf(e), 'error');
    } finally {
      setBusy(false);
    }
  };
  return [busy, run];
}

// ---------------------------------------------------------------------------
// The choices

function ChoicesEditor({ dev, own, reload }) {
  const [work, setWork] = useState(null);  // null: nothing is being edited
  const [pick, setPick] = useState(null);  // null: as the stored cameras say
  const [busy, run] = useBusy();
  const c = work || dev.alerts;
  const pickCameras = pick === null ? (c.cameras || []).length > 0 : pick;
  const dirty = work !== null || (pick !== null && pick !== (dev.alerts.cameras || []).length > 0);
  const edit = (patch) => setWork({ ...c, ...patch });
  const cams = (store.state && store.state.cameras) || [];
  const custom = c.rules === 'custom';
  const people = !!store.user && !!store.user.people && (!custom || (c.what || []).includes('person'));
  const key = deviceKey(dev, own);

  const save = () => {
    const problem = choicesProblem(c, pickCameras);
    if (problem) return toast(problem, 'error');
    return run(async () => {
      await setDeviceAlerts(key, choicesBody(c, pickCameras));
      setWork(null);
      setPick(null);
      toast('Alert choices saved', 'ok');
      await reload();
    });
  };
  const discard = () => { setWork(null); setPick(null); };
  const standard = () => run(async () => {
    await resetDeviceAlerts(key);
    toast('Back to the standard alerts', 'ok');
    await reload();
  });
  const test = () => run(async () => {
    await testDevice(key);
    toast('Test alert sent', 'ok');
  });

  return html`<div class="device-section device-choices">
    <h3>Alerts</h3>
    <div class="device-row"><${Switch} label=${own ? 'Alerts on this device' : 'Alerts on'} checked=${c.enabled}
      onChange=${(v) => edit({ enabled: v })} /></div>
    ${c.enabled && html`
      <${Field} label="Which alerts"><${Segmented} label="Which alerts" value=${c.rules || 'camera'}
        options=${[['camera', 'Same as the cameras'], ['custom', 'Choose for this device']]}
        onChange=${(v) => edit({ rules: v })} /><//>
      ${custom && html`
        <${Field} label="Cameras"><${Segmented} label="Cameras" value=${pickCameras ? 'pick' : 'all'}
          options=${[['all', 'All cameras'], ['pick', 'Pick cameras']]}
          onChange=${(v) => { setPick(v === 'pick'); if (v === 'all') edit({ cameras: [] }); }} /><//>
        ${pickCameras && html`<div class="device-cams"><${Chips} value=${c.cameras || []}
          options=${cams.map((cam) => [cam.id, cam.name || cam.id])} onChange=${(v) => edit({ cameras: v })} /></div>`}
        <${Field} label="Alert me about"><${Chips} value=${c.what || []} options=${CATEGORIES}
          onChange=${(v) => edit({ what: CATEGORIES.map(([k]) => k).filter((k) => v.includes(k)) })} /><//>
        <div class="device-row"><${Switch} label="Only when the mode is Away or Night"
          checked=${(c.modes || []).length > 0} onChange=${(v) => edit({ modes: v ? AWAY_MODES : [] })} /></div>`}
      ${people && html`<div class="device-row"><${Switch} label="New people only" checked=${!!c.newPeople}
        onChange=${(v) => edit({ newPeople: v })} /></div>`}
      <${Field} label="Picture"><${Segmented} label="Picture" value=${c.picture} options=${PICTURES}
        onChange=${(v) => edit({ picture: v })} /><//>
      <${Field} label="Ask me about alerts"><${Segmented} label="Ask me about alerts" value=${c.ask || ''}
        options=${ASK} onChange=${(v) => edit({ ask: v })} /><//>
      <div class="device-quiet">
        <${Switch} label="Quiet hours" checked=${c.quietOn} onChange=${(v) => edit({ quietOn: v })} />
        <div class="device-times">
          <${Field} label="From">${(id) => html`<input id=${id} type="time" value=${c.quietFrom || '22:00'}
            disabled=${!c.quietOn} onInput=${(e) => edit({ quietFrom: e.currentTarget.value })} />`}<//>
          <${Field} label="To">${(id) => html`<input id=${id} type="time" value=${c.quietTo || '07:00'}
            disabled=${!c.quietOn} onInput=${(e) => edit({ quietTo: e.currentTarget.value })} />`}<//>
        </div>
      </div>`}
    <div class="settings-actions">
      <button type="button" class="btn primary" disabled=${busy || !dirty} onClick=${save}>Save</button>
      ${dirty && html`<button type="button" class="btn" disabled=${busy} onClick=${discard}>Discard</button>`}
      ${dev.custom && !dirty && html`<button type="button" class="btn" disabled=${busy} onClick=${standard}>Back to standard</button>`}
      <button type="button" class="btn ghost" disabled=${busy} onClick=${test}><${Icon} name="send" />Send a test alert</button>
    </div>
  </div>`;
}

// ---------------------------------------------------------------------------
// Phone alerts

function PhoneEditor({ dev, own, reload }) {
  const [work, setWork] = useState(null);
  const [busy, run] = useBusy();
  const p = work || dev.phone || PHONE_DEFAULTS;
  const dirty = work !== null && !samePhone(work, dev.phone);
  const edit = (patch) => setWork({ ...p, ...patch });
  const key = deviceKey(dev, own);

  // Inside the phone app the settings take effect there at once.
  const handOver = (settings) => { if (own) native.call('setPhoneAlerts', settings); };
  const save = () => run(async () => {
    const saved = await setDevicePhone(key, p);
    handOver(saved);
    setWork(null);
    toast('Phone alerts saved', 'ok');
    await reload();
  });
  const standard = () => run(async () => {
    const saved = await resetDevicePhone(key);
    handOver(saved);
    setWork(null);
    await reload();
  });
  const test = () => run(async () => {
    await testDevice(key, {}, { query: { delay: 5 } });
    toast('A test alert comes in 5 seconds', 'ok');
  });

  return html`<div class="device-section device-phone">
    <h3>Phone alerts</h3>
    <div class="phone-edit">
      <div class="phone-fields">
        <${Field} label="How alerts show">${(id) => html`<${Select} id=${id} value=${p.layout} options=${LAYOUTS}
          onChange=${(v) => edit({ layout: v })} />`}<//>
        ${p.layout !== 'summary' && html`<${Field} label="Keep per camera"><${Segmented} label="Keep per camera"
          value=${p.keep} options=${KEEPS} onChange=${(v) => edit({ keep: v })} /><//>`}
        <${Field} label="Moving previews"><${Segmented} label="Moving previews" value=${p.animate} options=${ANIMATES}
          onChange=${(v) => edit({ animate: v })} /><//>
        <${Field} label="Pop-up over other apps">${(id) => html`<${Select} id=${id} value=${p.popup} options=${POPUPS}
          onChange=${(v) => edit({ popup: v })} />`}<//>
        ${p.popup !== 'off' && html`
          <${Field} label="Pop-up stays"><${Segmented} label="Pop-up stays" value=${p.popupSecs} options=${POPUP_SECS}
            onChange=${(v) => edit({ popupSecs: v })} /><//>
          <${Field} label="Where"><${Segmented} label="Where" value=${p.popupAt}
            options=${[['top', 'Top'], ['bottom', 'Bottom']]} onChange=${(v) => edit({ popupAt: v })} /><//>
          <${Field} label="Size"><${Segmented} label="Size" value=${p.popupSize}
            options=${[['small', 'Small'], ['large', 'Large']]} onChange=${(v) => edit({ popupSize: v })} /><//>
          <div class="device-row"><${Switch} label="Pop-up plays the alert's sound" checked=${p.popupSound}
            onChange=${(v) => edit({ popupSound: v })} /></div>`}
      </div>
      <${PhonePreview} p=${p} />
    </div>
    <div class="settings-actions">
      <button type="button" class="btn primary" disabled=${busy || !dirty} onClick=${save}>Save</button>
      ${dirty && html`<button type="button" class="btn" disabled=${busy} onClick=${() => setWork(null)}>Discard</button>`}
      ${!dirty && !samePhone(dev.phone, PHONE_DEFAULTS) && html`<button type="button" class="btn" disabled=${busy}
        onClick=${standard}>Back to standard</button>`}
      <button type="button" class="btn ghost" disabled=${busy || dirty} onClick=${test}
        title=${dirty ? 'Save your changes first' : undefined}><${Icon} name="clock" />Send a test alert in 5 s</button>
    </div>
  </div>`;
}

const SAMPLE = [
  { cam: 'Front door', text: 'Person at Front door', age: 'now' },
  { cam: 'Front door', text: 'Package at Front door', age: '2m' },
  { cam: 'Driveway', text: 'Car on Driveway', age: '5m' },
  { cam: 'Front door', text: 'Person at Front door', age: '9m' },
];

// The drawing of the phone: the notification shade in the chosen layout, the newest alerts moving, and
// the pop-up where and how big it shows.
export function PhonePreview({ p }) {
  const limit = p.keep > 0 ? p.keep : SAMPLE.length;
  let n = 0;
  const row = (a, key) => {
    const moving = n++ < p.animate;
    return html`<div class="phone-alert" key=${key}>
      <span class=${'phone-thumb' + (moving ? ' moving' : '')}></span>
      <span class="phone-text"><b>${a.text}</b><small>${a.age}</small></span>
    </div>`;
  };
  let shade;
  if (p.layout === 'summary') {
    const byCam = new Map();
    for (const a of SAMPLE) byCam.set(a.cam, (byCam.get(a.cam) || 0) + 1);
    shade = [...byCam].map(([cam, count]) => html`<div class="phone-group" key=${cam}>
      <div class="phone-alert"><span class=${'phone-thumb' + (n++ < p.animate ? ' moving' : '')}></span>
        <span class="phone-text"><b>${cam}</b><small>${count === 1 ? '1 new alert' : count + ' new alerts'}</small></span></div>
    </div>`);
  } else if (p.layout === 'single') {
    shade = SAMPLE.slice(0, limit).map((a, i) => row(a, i));
  } else {
    const groups = new Map();
    for (const a of SAMPLE) {
      const g = groups.get(a.cam) || [];
      if (g.length < limit) g.push(a);
      groups.set(a.cam, g);
    }
    shade = [...groups].map(([cam, list]) => html`<div class="phone-group" key=${cam}>
      <div class="phone-group-name">${cam}</div>
      ${list.map((a, i) => row(a, i))}
    </div>`);
  }
  const popup = p.popup !== 'off' && html`<div class=${'phone-popup ' + p.popupAt + ' size-' + p.popupSize}>
    <span class="phone-thumb moving"></span>
    <span class="phone-text"><b>Person at Front door</b>
      <small>${p.popup === 'important' ? 'Important alerts only' : 'Every alert'} · ${p.popupSecs} s</small></span>
    ${p.popupSound && html`<${Icon} name="volume" size=${14} />`}
  </div>`;
  return html`<figure class="phone-preview" aria-label="Preview of the phone">
    <div class="phone-frame"><div class="phone-screen">
      <div class="phone-status"><span>9:41</span><span>● ● ●</span></div>
      <div class="phone-shade">${shade}</div>
      ${popup}
    </div></div>
  </figure>`;
}

// ---------------------------------------------------------------------------
// Other devices (administrators)

function OtherDevices() {
  const { data, error, reload } = useLoad(() => alertDevices());
  const [open, setOpen] = useState('');
  const list = (data || []).filter((d) => !d.this);
  const signOut = async (dev) => {
    try {
      await removeDevice(dev.id);
      toast(dev.name + ' is signed out', 'ok');
      setOpen('');
      reload();
    } catch (e) {
      toast(messageOf(e), 'error');
    }
  };
  let body;
  if (error && !data) body = html`<${ErrorState} error=${error} onRetry=${reload} />`;
  else if (!data) body = html`<${Placeholder} lines=${3} />`;
  else if (!list.length) body = html`<p class="muted">No other apps or browsers are signed in.</p>`;
  else {
    body = html`<ul class="device-list">
      ${list.map((dev) => {
        const [pill, pillText] = pillOf(dev);
        const isOpen = open === dev.id;
        return html`<li key=${dev.id} class=${'device-item' + (isOpen ? ' open' : '')}>
          <button type="button" class="device-line" aria-expanded=${isOpen} onClick=${() => setOpen(isOpen ? '' : dev.id)}>
            <${Icon} name=${dev.kind === 'app' ? 'phone' : 'monitor'} />
            <span class="device-title">
              <strong>${dev.name}</strong>
              <span class="muted device-status">${dev.user || 'Removed user'} · ${statusOf(dev)}</span>
            </span>
            <span class=${'device-pill ' + pill}>${pillText}</span>
            <${Icon} name="next" class="device-chevron" />
          </button>
          ${isOpen && html`<div class="device-open">
            <${DeviceEditors} dev=${dev} own=${false} reload=${reload} />
            <div class="settings-actions device-signout">
              <${ConfirmButton} class="danger" onConfirm=${() => signOut(dev)}>Sign out this device<//>
            </div>
          </div>`}
        </li>`;
      })}
    </ul>`;
  }
  return html`<section class="card settings-card device-others">
    <h2>Other devices</h2>
    ${body}
  </section>`;
}
