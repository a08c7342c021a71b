// Settings › Alerts: what alerts look like (picture or animation, quiet hours) and where they go (the
// channels, each with its fields, an on/off switch and a test). Edits the settings document's
// "notifications" group; the area's save bar saves it whole.
import { html, useState } from '/vendor/preact-htm.js';
import { post } from '../api/client.js';
import { testNotify } from '../api/system.js';
import { toast } from '../dialogs.js';
import { Field, Switch, Select, Password } from '../controls.js';
import { Icon } from '../icons.js';

// ---------------------------------------------------------------------------
// Pure helpers (tests/ui/alerts.test.mjs)

export const MEDIA = [
  ['gif', 'Animated GIF of the motion (≈4 s later)'],
  ['snapshot', 'A picture (instant)'],
  ['both', 'Picture now, GIF in the app'],
];

export const QUIET_DEFAULTS = { from: '23:00', to: '06:30' };

// Each kind's name, a line on what it is, and its fields: [key, label, placeholder, secret, type].
export const KINDS = {
  app: { name: 'Wardvale apps & browsers', about: 'Phones, tablets and computers signed in here', fields: [] },
  ntfy: {
    name: 'ntfy', about: 'Push to the ntfy app, public or your own server',
    fields: [['server', 'Server', 'https://ntfy.sh'], ['topic', 'Topic', 'my-cameras-3f9c'],
      ['token', 'Access token (optional)', '', true]],
  },
  telegram: {
    name: 'Telegram', about: 'A message from your own bot',
    fields: [['token', 'Bot token', '123456:ABC…', true], ['chatId', 'Chat ID', '-1001234567890']],
  },
  pushover: {
    name: 'Pushover', about: 'Push to the Pushover app',
    fields: [['token', 'App token', '', true], ['user', 'User key', '', true]],
  },
  discord: {
    name: 'Discord', about: 'A post in a Discord channel',
    fields: [['webhook', 'Webhook link', 'https://discord.com/api/webhooks/…', true]],
  },
  email: {
    name: 'E-mail', about: 'A mail with the picture attached',
    fields: [['host', 'Mail server', 'smtp.example.com'], ['port', 'Port', '587', false, 'number'],
      ['username', 'User name'], ['password', 'Password', '', true], ['from', 'From', 'cameras@example.com'],
      ['to', 'To (comma separated)', 'me@example.com, you@example.com']],
  },
  gotify: {
    name: 'Gotify', about: 'Push through your Gotify server',
    fields: [['server', 'Server', 'https://gotify.example.com'], ['token', 'App token', '', true]],
  },
  homeassistant: {
    name: 'Home Assistant', about: 'A notify service of your Home Assistant',
    fields: [['service', 'Notify service', 'mobile_app_my_phone']],
  },
  webhook: {
    name: 'Webhook', about: 'A JSON POST to any address',
    fields: [['url', 'Address', 'https://example.com/hook'], ['authHeader', 'Authorization header (optional)', 'Bearer …', true]],
  },
};

// The kinds that can be added, in the order offered.
export const ADDABLE = ['ntfy', 'telegram', 'pushover', 'discord', 'email', 'gotify', 'homeassistant', 'webhook'];

// A new channel of a kind: its name, on, no settings yet (the server gives it an id when saved).
export function newChannel(kind) {
  return { id: '', kind, name: (KINDS[kind] && KINDS[kind].name) || kind, enabled: true, config: {} };
}

// The name a channel is shown with: the app channel's own, else its name, else its kind's.
export function channelName(ch) {
  if (ch.kind === 'app') return KINDS.app.name;
  return ch.name || (KINDS[ch.kind] && KINDS[ch.kind].name) || ch.kind;
}

// The path under which the server says a channel's secret is stored.
export const secretPath = (ch, key) => `notifications.channels.${ch.id}.config.${key}`;

// ---------------------------------------------------------------------------

const messageOf = (e) => (e && e.message) || String(e);

export function AlertsSettings({ settings }) {
  return html`<div class="alerts-settings">
    <${Looks} settings=${settings} />
    <${Channels} settings=${settings} />
  </div>`;
}

function Looks({ settings }) {
  const n = (settings.work && settings.work.notifications) || {};
  const media = n.media || 'gif';
  const quiet = !!n.quietOn;
  const setQuiet = (on) => {
    settings.set('notifications.quietOn', on);
    // The times shown while unset become the ones saved.
    if (on && !n.quietFrom) settings.set('notifications.quietFrom', QUIET_DEFAULTS.from);
    if (on && !n.quietTo) settings.set('notifications.quietTo', QUIET_DEFAULTS.to);
  };
  return html`<section class="card alerts-card">
    <h3>What alerts look like</h3>
    <fieldset class="alerts-media">
      <legend class="field-label">Alerts show</legend>
      <div class="choices">
        ${MEDIA.map(([v, text]) => html`<label key=${v} class=${'choice' + (media === v ? ' on' : '')}>
          <input type="radio" name="alerts-media" value=${v} checked=${media === v}
            onChange=${() => settings.set('notifications.media', v)} />
          <span>${text}</span>
        </label>`)}
      </div>
    </fieldset>
    <div class="alerts-quiet">
      <${Switch} label="Quiet hours" checked=${quiet} onChange=${setQuiet} />
      <p class="muted small">Only urgent alerts (doorbell, rules marked urgent) during these hours</p>
      <div class="alerts-times">
        <${Field} label="From">${(id) => html`<input id=${id} type="time" value=${n.quietFrom || QUIET_DEFAULTS.from}
          disabled=${!quiet} onInput=${(e) => settings.set('notifications.quietFrom', e.currentTarget.value)} />`}<//>
        <${Field} label="To">${(id) => html`<input id=${id} type="time" value=${n.quietTo || QUIET_DEFAULTS.to}
          disabled=${!quiet} onInput=${(e) => settings.set('notifications.quietTo', e.currentTarget.value)} />`}<//>
      </div>
    </div>
    <ul class="alerts-pointers">
      <li><a href="#/settings/cameras"><${Icon} name="camera" />Which events each camera alerts on</a></li>
      <li><a href="#/rules"><${Icon} name="sparkles" />Rules that send their own alerts</a></li>
      <li><a href="#/settings/apps"><${Icon} name="phone" />What each phone or browser gets</a></li>
    </ul>
  </section>`;
}

function Channels({ settings }) {
  const [kind, setKind] = useState('ntfy');
  const list = (settings.work && settings.work.notifications && settings.work.notifications.channels) || [];
  const setList = (next) => settings.set('notifications.channels', next);
  const setAt = (i, patch) => setList(list.map((c, j) => (j === i ? { ...c, ...patch } : c)));
  const setConf = (i, key, value) => setAt(i, { config: { ...(list[i].config || {}), [key]: value } });
  return html`<section class="card alerts-card">
    <h3>Where alerts go</h3>
    ${list.length === 0 && html`<p class="muted">No channels: alerts reach nobody.</p>`}
    <ul class="alerts-channels">
      ${list.map((ch, i) => html`<li key=${ch.id || 'new' + i}>
        <${Channel} settings=${settings} ch=${ch} onPatch=${(p) => setAt(i, p)} onConf=${(k, v) => setConf(i, k, v)}
          onRemove=${() => setList(list.filter((_, j) => j !== i))} /></li>`)}
    </ul>
    <div class="alerts-add">
      <${Field} label="Add a channel">${(id) => html`<${Select} id=${id} value=${kind}
        options=${ADDABLE.map((k) => [k, KINDS[k].name])} onChange=${setKind} />`}<//>
      <button type="button" class="btn" onClick=${() => setList([...list, newChannel(kind)])}>
        <${Icon} name="plus" />Add</button>
    </div>
  </section>`;
}

function Channel({ settings, ch, onPatch, onConf, onRemove }) {
  const [busy, setBusy] = useState(false);
  const kind = KINDS[ch.kind] || { name: ch.kind, about: '', fields: [] };
  const app = ch.kind === 'app';
  const test = async () => {
    setBusy(true);
    try {
      await testNotify(ch);
      toast('Test sent to ' + channelName(ch), 'ok');
    } catch (e) {
      toast(messageOf(e), 'error');
    } finally {
      setBusy(false);
    }
  };
  const conf = ch.config || {};
  return html`<div class=${'alerts-channel' + (ch.enabled ? '' : ' off')}>
    <div class="alerts-channel-head">
      <${Switch} checked=${ch.enabled} onChange=${(v) => onPatch({ enabled: v })}
        label=${html`<span class="visually-hidden">${channelName(ch)} on</span>`} />
      <div class="alerts-channel-title">
        ${app ? html`<strong>${channelName(ch)}</strong>`
          : html`<input class="alerts-channel-name" value=${ch.name} aria-label="Channel name" spellcheck=${false}
              onInput=${(e) => onPatch({ name: e.currentTarget.value })} />`}
        <span class="muted small">${app ? kind.about : kind.name + ' · ' + kind.about}</span>
      </div>
      <div class="alerts-channel-actions">
        <button type="button" class="btn" disabled=${busy} onClick=${test}>${busy ? 'Sending…' : 'Send a test'}</button>
        ${!app && html`<button type="button" class="icon-btn" aria-label=${'Remove ' + channelName(ch)} onClick=${onRemove}>
          <${Icon} name="trash" /></button>`}
      </div>
    </div>
    ${kind.fields.length > 0 && html`<div class="alerts-fields">
      ${kind.fields.map(([key, label, placeholder, secret, type]) => {
        const saved = !!ch.id && settings.secretSet && settings.secretSet(secretPath(ch, key));
        return html`<${Field} key=${key} label=${label}>${(id) => (secret
          ? html`<${Password} id=${id} value=${conf[key] || ''} autocomplete="new-password"
              placeholder=${saved ? 'Saved — type to replace' : placeholder} onInput=${(v) => onConf(key, v)} />`
          : html`<input id=${id} type=${type === 'number' ? 'number' : 'text'} value=${conf[key] || ''}
              placeholder=${placeholder} spellcheck=${false} autocomplete="off"
              onInput=${(e) => onConf(key, e.currentTarget.value)} />`)}<//>`;
      })}
    </div>`}
  </div>`;
}
