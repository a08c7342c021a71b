// The settings area in a real browser: the page list, its search and route rules per width and role,
// and the General, People, Remote access and System pages against the real server, with two stand-in
// ONVIF cameras for the camera clocks.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import {
  Server, editJSON, eventually, failOnScriptErrors, fakeOnvif, freePort, launchBrowser, newContext, ownerPassword, screenshotDir,
  screenshots, signIn, sizes, startFake,
} from './fixture.mjs';

let server, browser, owner, cameras = [];

before(async () => {
  cameras = [await startFake(fakeOnvif), await startFake(fakeOnvif)];
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup({ siteName: 'Hill House' });
  await server.addUser(owner, { username: 'ann', password: 'secret2', role: 'viewer' });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await Promise.all(cameras.map((c) => c.stop()));
});

const shots = screenshotDir(import.meta.url);

async function open(t, { user = 'owner', viewport, timezoneId, clock } = {}) {
  const context = await newContext(browser, server, { ...(viewport ? { viewport } : {}), ...(timezoneId ? { timezoneId } : {}) });
  t.after(() => context.close());
  await signIn(context, server, user, user === 'owner' ? ownerPassword : 'secret2');
  const page = await context.newPage();
  failOnScriptErrors(t, page);
  if (clock) await page.clock.install();
  return page;
}

async function settingsView() {
  return (await server.api('/api/settings', { cookie: owner })).json();
}

async function putSettings(patch) {
  const view = await settingsView();
  const res = await server.api('/api/settings', { method: 'PUT', cookie: owner, body: { ...view, ...patch } });
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}

// Screenshots at both sizes with a part of the page scrolled into view.
async function shotsOf(page, name, locator) {
  await mkdir(shots, { recursive: true });
  for (const size of sizes) {
    await page.setViewportSize(size);
    await locator.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, `${name}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(sizes[0]);
}

const links = (page) => page.locator('.settings-nav .settings-link-label').allTextContents();

test('the list, its search and the route rules on a wide screen', async (t) => {
  const page = await open(t);
  await page.goto('/#/events');
  await page.locator('.topbar').waitFor();
  const before = await page.evaluate(() => history.length);
  await page.evaluate(() => { location.hash = '#/settings'; });
  await page.waitForURL(/#\/settings\/general$/);
  await page.getByRole('heading', { name: 'General', level: 1 }).waitFor();
  assert.equal(await page.evaluate(() => history.length), before + 1, 'the address was replaced, not added to');
  assert.equal((await links(page)).length, 17);

  const search = page.getByLabel('Find a setting');
  await search.fill('time zone');
  assert.deepEqual(await links(page), ['General']);
  assert.deepEqual(await page.locator('.settings-group-title').allTextContents(), ['This place'], 'empty groups hide');
  await search.fill('frigate');
  assert.deepEqual(await links(page), ['Import', 'Ready check']);
  await search.fill('lighthouse keeper');
  await page.getByText('Nothing matches “lighthouse keeper”.').waitFor();
  await search.fill('tailscale');
  await search.press('Enter');
  await page.waitForURL(/#\/settings\/remote$/);
  assert.equal(await search.inputValue(), '', 'Enter opens the first match and clears the box');
  await search.fill('backup');
  await search.press('Escape');
  assert.equal(await search.inputValue(), '');
  assert.equal((await links(page)).length, 17);

  await page.goto('/#/settings/no-such-page');
  await page.getByText('That settings page doesn\'t exist').waitFor();
  await page.getByText('The link may be old or mistyped.').waitFor();
  await screenshots(page, shots, 'unknown');
  await page.getByRole('link', { name: 'Go to General' }).click();
  await page.waitForURL(/#\/settings\/general$/);

  // A page of a part not built yet opens empty, with its title.
  await page.goto('/#/settings/detection');
  await page.getByRole('heading', { name: 'Detection', level: 1 }).waitFor();
  await screenshots(page, shots, 'not-built');
});

test('a narrow screen shows the list, then the page under a back link', async (t) => {
  const page = await open(t, { viewport: sizes[1] });
  await page.goto('/#/settings');
  await page.locator('.settings-nav').waitFor();
  assert.match(page.url(), /#\/settings$/, 'stays on the list');
  // Only the narrow size: a wide window at #/settings opens General.
  await mkdir(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'list-390x844.png') });
  await page.locator('.settings-link', { hasText: 'Accounts and signed-in devices' }).click();
  await page.waitForURL(/#\/settings\/users$/);
  assert.equal(await page.locator('.settings-nav').count(), 0, 'the page alone');
  await page.locator('.settings-back', { hasText: 'Settings' }).click();
  await page.waitForURL(/#\/settings$/);
  await page.goto('/#/settings/cameras/front');
  await page.locator('.settings-back', { hasText: 'Cameras' }).click();
  await page.waitForURL(/#\/settings\/cameras$/);
});

test('a viewer gets Apps & alerts, whatever the route', async (t) => {
  const page = await open(t, { user: 'ann' });
  for (const route of ['/#/settings/general', '/#/settings']) {
    await page.goto(route);
    await page.getByRole('heading', { name: 'Apps & alerts', level: 1 }).waitFor();
    assert.equal(await page.locator('.settings-nav').count(), 0);
  }
  assert.equal(await page.getByText('Name of this place').count(), 0);
  await screenshots(page, shots, 'viewer-apps');
});

test('General: place, time zone search, the device zone, and a save that keeps a secret', async (t) => {
  await putSettings({ timezone: '', mqtt: { ...(await settingsView()).mqtt, password: 'broker-pass' } });
  assert.equal((await settingsView()).secrets['mqtt.password'], true);

  const page = await open(t, { timezoneId: 'Europe/Paris' });
  await page.goto('/#/settings/general');
  const zone = page.getByLabel('Time zone');
  await zone.waitFor();
  const state = await (await server.api('/api/state', { cookie: owner })).json();
  if (state.timezone) {
    assert.equal(await zone.locator('option').first().textContent(), `Same as the server (${state.timezone})`);
  }
  await page.getByRole('button', { name: 'Use this device\'s zone (Europe/Paris)' }).click();
  assert.equal(await zone.inputValue(), 'Europe/Paris');
  await page.getByText('Unsaved changes').waitFor();

  const find = page.getByLabel('Find your place');
  await find.fill('america');
  await page.getByText(/^\d+ places match\. Pick one from the list\.$/).waitFor();
  assert.equal(await zone.inputValue(), 'Europe/Paris', 'several matches choose nothing');
  await find.fill('atlantis');
  await page.getByText('No place matches "atlantis". Try the nearest big city.').waitFor();
  assert.ok(await zone.locator('option[value="Europe/Paris"]').count(), 'the current choice stays in the list');
  await find.fill('adelaide');
  await eventually(async () => (await zone.inputValue()) === 'Australia/Adelaide', 'the one match chosen at once');
  await page.getByText(/^Time there now: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) \d{1,2} [A-Z][a-z]{2}, \d{1,2}:\d\d [ap]m$/).waitFor();
  await page.getByRole('radio', { name: '24-hour' }).click();
  await page.getByText(/^Time there now: .*, \d\d:\d\d$/).waitFor();

  await page.getByLabel('Name of this place').fill('Hill Cottage');
  await screenshots(page, shots, 'general');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved', { exact: true }).waitFor();
  await eventually(async () => (await page.getByText('Unsaved changes').count()) === 0, 'the bar to go');
  const saved = await settingsView();
  assert.equal(saved.siteName, 'Hill Cottage');
  assert.equal(saved.timezone, 'Australia/Adelaide');
  assert.equal(saved.clock, '24');
  assert.equal(saved.secrets['mqtt.password'], true, 'the secret left empty survives the save');
  await eventually(async () => (await page.locator('.site-name').textContent()) === 'Hill Cottage', 'the state reloaded');

  // Undo goes back to the fetched copy; a refused save keeps the edit and shows the server's text.
  await page.getByLabel('Name of this place').fill('Elsewhere');
  await page.getByRole('button', { name: 'Undo' }).click();
  assert.equal(await page.getByLabel('Name of this place').inputValue(), 'Hill Cottage');
  await page.route('**/api/settings', (route) => (route.request().method() === 'PUT'
    ? route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"That time zone isn\'t known."}' })
    : route.continue()));
  await page.getByLabel('Name of this place').fill('Elsewhere');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('That time zone isn\'t known.').waitFor();
  assert.equal(await page.getByLabel('Name of this place').inputValue(), 'Elsewhere');
  await page.getByText('Unsaved changes').waitFor();
});

test('settings that did not load show the error and a retry', async (t) => {
  const page = await open(t);
  let failures = 1;
  await page.route('**/api/settings', (route) => (failures-- > 0
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"database is locked"}' })
    : route.continue()));
  await page.goto('/#/settings/general');
  await page.getByText('Settings did not load').waitFor();
  await page.getByText('database is locked').waitFor();
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.getByLabel('Name of this place').waitFor();
});

test('a page with a save of its own takes over the save bar', async (t) => {
  const page = await open(t);
  await page.goto('/#/settings/general');
  await page.getByLabel('Name of this place').waitFor();
  // A stand-in for the storage page: a plan held outside the working copy, saved by its own handler.
  await page.evaluate(async () => {
    const { html, useState } = await import('/vendor/preact-htm.js');
    const { PAGES } = await import('/js/pages/settings.js');
    window.saves = [];
    PAGES.find((p) => p.id === 'storage').load = async () => function Stub({ settings }) {
      const [plan, setPlan] = useState(false);
      settings.useSaveHandler(async () => {
        window.saves.push({ plan, changed: settings.changed });
        if (settings.changed) await settings.save('Storage saved');
        setPlan(false);
      }, plan);
      return html`<button onClick=${() => setPlan(true)}>Change plan</button>
        <button onClick=${() => settings.set('storage.continuousDays', 9)}>Change days</button>`;
    };
    location.hash = '#/settings/storage';
  });
  await page.getByRole('button', { name: 'Change plan' }).click();
  await page.getByText('Unsaved changes').waitFor();
  await page.getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await page.getByText('Unsaved changes').count()) === 0, 'the bar to go');
  await page.getByRole('button', { name: 'Change days' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Storage saved').waitFor();
  assert.deepEqual(await page.evaluate(() => window.saves), [{ plan: true, changed: false }, { plan: false, changed: true }]);
  assert.equal((await settingsView()).storage.continuousDays, 9);
});

test('a secret field says a secret is stored, and stays empty', async (t) => {
  const page = await open(t);
  await page.goto('/#/settings/general');
  await page.getByLabel('Name of this place').waitFor();
  const got = await page.evaluate(async () => {
    const { html, render } = await import('/vendor/preact-htm.js');
    const { SecretField } = await import('/js/pages/settings.js');
    const host = document.createElement('div');
    document.body.appendChild(host);
    const settings = (set) => ({ get: () => '', set() {}, secretSet: (p) => set && p === 'mqtt.password' });
    const field = (set) => {
      render(html`<${SecretField} settings=${settings(set)} path="mqtt.password" label="Password" />`, host);
      const input = host.querySelector('input');
      return { placeholder: input.placeholder, value: input.value };
    };
    const out = [field(true), field(false)];
    host.remove();
    return out;
  });
  assert.deepEqual(got, [{ placeholder: 'Saved — type to replace', value: '' }, { placeholder: '', value: '' }]);
});

test('General: the camera clocks card', async (t) => {
  const [far, near] = cameras;
  // Cameras are read in the site's zone: both sides in UTC here.
  await putSettings({ timezone: 'UTC' });
  await far.control('/clock?offset=5400&localOffset=0');
  await near.control('/clock?offset=0&localOffset=0');
  for (const [name, cam] of [['Porch', far], ['Garden', near]]) {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie: owner,
      body: { name, host: '127.0.0.1', httpPort: cam.port, mainUrl: 'rtsp://fake.invalid/cam?offline=1' },
    });
    assert.equal(res.status, 200, await res.text());
  }
  const page = await open(t);
  await page.goto('/#/settings/general');
  const sw = page.getByRole('switch', { name: 'Keep every camera\'s clock exact' });
  assert.equal(await sw.isChecked(), true);
  await page.getByRole('button', { name: 'Set camera clocks now' }).click();
  const list = page.locator('.clock-list');
  await list.getByText('Corrected (was 1.5 h off)').waitFor({ timeout: 60000 });
  await list.getByText('Exact').waitFor();
  assert.deepEqual(await list.locator('.row-name').allTextContents(), ['Garden', 'Porch']);

  // The last results come back with the page.
  await page.reload();
  await page.locator('.clock-list').getByText('Corrected (was 1.5 h off)').waitFor();
  await shotsOf(page, 'general-clocks', page.locator('.clock-list'));

  await page.getByText('Keep every camera\'s clock exact').click();
  await page.getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await settingsView()).noClockSync === true, 'noClockSync stored');
});

test('People: add, edit and remove with the server\'s messages, and sign a device out', async (t) => {
  const ann = await server.login('ann', 'secret2');
  const token = await server.api('/api/auth/device-token', { method: 'POST', cookie: ann, body: { name: 'Ann\'s phone' } });
  assert.equal(token.status, 200);

  const page = await open(t);
  await page.goto('/#/settings/users');
  const accounts = page.locator('.account-list');
  await accounts.getByText('owner (you)').waitFor();
  await accounts.locator('li', { hasText: 'ann' }).getByText('Viewer · All cameras').waitFor();
  assert.equal(await accounts.locator('li', { hasText: 'owner (you)' }).getByRole('button', { name: 'Remove' }).count(), 0);

  await page.getByRole('button', { name: 'Add a person' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add a person' });
  await dialog.getByLabel('Name', { exact: true }).fill('bob');
  await dialog.getByLabel('Password', { exact: true }).fill('abc');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.getByText('use at least 6 characters for the password').waitFor();
  await dialog.getByLabel('Password', { exact: true }).fill('bobsecret');
  await screenshots(page, shots, 'people-add');
  await dialog.getByRole('button', { name: 'Save' }).click();
  const bob = accounts.locator('li', { hasText: /^bob/ });
  await bob.getByText('Viewer · All cameras').waitFor();

  await bob.getByRole('button', { name: 'Edit' }).click();
  const edit = page.getByRole('dialog', { name: 'Edit bob' });
  await edit.getByLabel('New password (leave empty to keep)').waitFor();
  assert.equal(await edit.getByText('Sign out their other devices').count(), 0, 'offered only with a new password');
  await edit.getByLabel('New password (leave empty to keep)').fill('bobsecret2');
  await edit.getByText('Sign out their other devices').waitFor();
  await edit.getByText('Admin', { exact: true }).click();
  await edit.getByRole('button', { name: 'Save' }).click();
  await bob.getByText('Admin (full control) · All cameras · People, Cars & Animals').waitFor();
  assert.ok(await server.login('bob', 'bobsecret2'));

  // The last administrator but one can be demoted only while another remains.
  await bob.getByRole('button', { name: 'Remove' }).click();
  const ask = page.getByRole('dialog', { name: 'Remove bob?' });
  await ask.getByText('They will no longer be able to sign in.').waitFor();
  await ask.getByRole('button', { name: 'Remove' }).click();
  await eventually(async () => (await bob.count()) === 0, 'bob removed');

  const owners = accounts.locator('li', { hasText: 'owner (you)' });
  await owners.getByRole('button', { name: 'Edit' }).click();
  const me = page.getByRole('dialog', { name: 'Edit owner' });
  await me.getByText('Viewer', { exact: true }).click();
  await me.getByRole('button', { name: 'Save' }).click();
  await me.getByText('keep at least one admin').waitFor();
  await me.getByRole('button', { name: 'Cancel' }).click();

  const devices = page.locator('.device-list');
  const phone = devices.locator('li', { hasText: 'Ann\'s phone' });
  await phone.getByText(/^App · ann · used \d+s ago$/).waitFor();
  await screenshots(page, shots, 'people');
  await phone.getByRole('button', { name: 'Sign out' }).click();
  await eventually(async () => (await phone.count()) === 0, 'the device gone');
  const left = await (await server.api('/api/sessions', { cookie: owner })).json();
  assert.ok(!left.some((s) => s.name === 'Ann\'s phone'), 'signed out on the server');
});

test('Remote access: the public address rules, the test and the codes', async (t) => {
  await putSettings({ publicUrl: 'https://old.example', access: { mode: 'public', homeUrl: 'http://home.invalid:8600', awayUrl: '' } });
  const page = await open(t);
  await page.goto('/#/settings/remote');
  await page.getByText('Public address', { exact: true }).waitFor();
  assert.ok(await page.getByRole('radio', { name: /Public address/ }).isChecked());
  assert.equal(await page.locator('svg.qr').count(), 1, 'the home address only');

  // "public" with an empty away address leaves publicUrl.
  await page.getByLabel('Home address').fill('http://home.invalid:8700');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Remote access saved').waitFor();
  let view = await settingsView();
  assert.equal(view.publicUrl, 'https://old.example');
  assert.equal(view.access.homeUrl, 'http://home.invalid:8700');

  // Tailscale: the port from the home address; the test against loopback addresses.
  await page.getByText('Tailscale (private)').click();
  await page.getByText('tailscale serve --bg --https=8601 http://127.0.0.1:8700').waitFor();
  const away = page.getByLabel('Away address');
  await away.fill(server.url + '/');
  await page.getByRole('button', { name: 'Test' }).click();
  await page.getByText('This device can reach it.').waitFor();
  await away.fill(`  http://127.0.0.1:${await freePort()}  `);
  assert.doesNotMatch(await away.inputValue(), /^\s|\s$/, 'trimmed as typed');
  await page.getByRole('button', { name: 'Test' }).click();
  await page.getByText('This device can\'t reach it. Is Tailscale connected on this device?').waitFor();
  await away.fill(server.url);
  assert.equal(await page.locator('svg.qr').count(), 2);
  assert.deepEqual(await page.locator('.qr-url').allTextContents(), ['http://home.invalid:8700', server.url]);
  await screenshots(page, shots, 'remote');
  await page.getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await settingsView()).access.mode === 'tailscale', 'tailscale stored');
  view = await settingsView();
  assert.deepEqual(view.access, { mode: 'tailscale', homeUrl: 'http://home.invalid:8700', awayUrl: server.url });
  assert.equal(view.publicUrl, server.url);

  // "home" empties publicUrl.
  await page.getByText('Home network only').click();
  await page.getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await settingsView()).publicUrl === '', 'publicUrl emptied');
  assert.equal((await settingsView()).access.mode, 'home');

  // A stored away address the alert links do not use yet.
  await putSettings({ publicUrl: 'https://old.example/', access: { mode: 'public', homeUrl: '', awayUrl: 'https://cams.example' } });
  await page.reload();
  await page.getByText('Alert links and pictures still use https://old.example/.').waitFor();
  await page.getByRole('button', { name: 'Use this address for alerts' }).click();
  await eventually(async () => (await settingsView()).publicUrl === 'https://cams.example', 'publicUrl taken over');
  await eventually(async () => (await page.getByText('Alert links and pictures still use').count()) === 0, 'the notice to go');
});

test('Remote access: nothing to scan without addresses', async (t) => {
  await putSettings({ access: { mode: 'public', homeUrl: '', awayUrl: '' } });
  const page = await open(t);
  await editJSON(page, '**/api/state', (st) => ({ ...st, addresses: { ...st.addresses, home: '' } }));
  await page.goto('/#/settings/remote');
  await page.getByText('Enter an address to get a code to scan.').waitFor();
});

test('System: figures that refresh, the cameras and the activity list', async (t) => {
  const page = await open(t, { clock: true });
  let asked = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/system') asked++; });
  await page.goto('/#/settings/system');
  await page.getByText('Running for').waitFor({ timeout: 30000 });
  for (const label of ['Version', 'Stream engine', 'CPU now', 'Memory', 'Hardware video', 'Data folder', 'Ports']) {
    await page.getByText(label, { exact: true }).first().waitFor();
  }
  await page.getByText(/^\d+ MB$/).waitFor();
  const table = page.locator('.settings-table');
  await table.getByRole('rowheader', { name: 'Porch' }).waitFor();
  const activity = page.locator('.activity-list');
  await activity.getByText('Settings saved by owner').first().waitFor();
  assert.match(await activity.locator('time').first().textContent(), /\d:\d\d:\d\d/);
  await screenshots(page, shots, 'system');
  await shotsOf(page, 'system-cameras', table);
  await shotsOf(page, 'system-activity', activity);

  const first = asked;
  await page.clock.runFor(10000);
  await eventually(() => asked > first, 'a refresh after 10 seconds');
});

test('System: the stream engine\'s last failure is shown only while it is down', async (t) => {
  const page = await open(t);
  let engine = { go2rtc: true, go2rtcError: 'go2rtc did not answer on 127.0.0.1:1984 (connection refused)' };
  await editJSON(page, '**/api/system', (sys) => ({ ...sys, ...engine }));
  await page.goto('/#/settings/system');
  const figure = page.locator('.figure').filter({ hasText: 'Stream engine' });
  await figure.getByText('OK', { exact: true }).waitFor({ timeout: 30000 });
  assert.equal(await page.getByRole('alert').filter({ hasText: 'go2rtc did not answer' }).count(), 0);
  await screenshots(page, shots, 'system-engine-ok');

  engine = { go2rtc: false, go2rtcError: 'go2rtc stopped answering on 127.0.0.1:1984 (context deadline exceeded)' };
  await page.reload();
  await figure.getByText('Down', { exact: true }).waitFor({ timeout: 30000 });
  await page.getByRole('alert').filter({ hasText: 'go2rtc stopped answering on 127.0.0.1:1984' }).waitFor();
  await screenshots(page, shots, 'system-engine-down');
});
