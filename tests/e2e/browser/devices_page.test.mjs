// The Devices page in a real browser against the real server, with Debian's MQTT broker: the cards'
// words, tones and counts by room; the switches (On and Off through web links, the lock's "Unlock?" and
// the garage's "Tap again to confirm" on a second tap, a tap elsewhere letting go, the server's refusal);
// the editor (a new webhook device whose link shows only after saving and whose card changes live when
// the link is called, the generation and part stored as shown, or for a saved device as the server uses
// them, the entity field without Home Assistant, the discard question and the close mark, a failed save,
// removal); and what a viewer sees.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  Server, editJSON, eventually, fakeHomeAssistant, launchBrowser, screenshotDir, screenshots, signedInPage, startBroker, startFake,
} from './fixture.mjs';



let server, browser, owner, viewer, broker;
let camID = '';
const shots = screenshotDir(import.meta.url);

async function json(res) {
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  return res.json();
}
const devicesAs = (cookie) => server.api('/api/devices', { cookie }).then(json);
const deviceNamed = async (name) => (await devicesAs(owner)).find((d) => d.name === name);
const addDevice = (dev) => server.api('/api/devices', { method: 'POST', cookie: owner, body: { cameras: [], ...dev } }).then(json);
// A webhook device in a given state, reported through its own link.
async function hookDevice(dev, state) {
  const d = await addDevice({ source: 'webhook', webhook: {}, ...dev });
  if (state) {
    const res = await fetch(`${server.url}/api/hooks/${d.webhook.token}?state=${encodeURIComponent(state)}`);
    assert.equal(res.status, 200);
  }
  return d;
}

before(async () => {
  [server, browser, broker] = await Promise.all([Server.start(), launchBrowser(), startBroker()]);
  owner = await server.setup({ siteName: 'Hillside' });
  await server.addUser(owner, { username: 'vic', password: 'secret2', role: 'user' });
  viewer = await server.login('vic', 'secret2');
  const cam = await server.api('/api/cameras', {
    method: 'POST', cookie: owner, body: { name: 'Driveway', brand: 'generic', mainUrl: 'rtsp://cam.invalid/drive?pattern=ball&size=160x90' },
  }).then(json);
  camID = cam.id;
  await json(await server.api('/api/settings', {
    method: 'PUT', cookie: owner, body: { mqtt: { enabled: true, host: '127.0.0.1', port: broker.port, topicPrefix: 'wardvale' } },
  }));
  await eventually(async () => (await server.api('/api/system', { cookie: owner }).then(json)).integrations.mqtt.connected,
    'the server to connect to the broker');

  // Four rooms, and two devices without one.
  await hookDevice({ name: 'Kitchen smoke', kind: 'smoke', room: 'Kitchen' }, 'smoke');
  await hookDevice({ name: 'Back door', kind: 'contact', room: 'Hall' }, 'OPEN');
  await addDevice({ name: 'Front lock', kind: 'lock', room: 'Hall', source: 'mqtt', mqtt: { stateTopic: 'home/lock', commandTopic: 'home/lock/set' } });
  await addDevice({ name: 'Porch light', kind: 'light', room: 'Porch', source: 'http',
    http: { onUrl: `${server.url}/api/health?light=on`, offUrl: `${server.url}/api/health?light=off`, method: 'GET' } });
  await hookDevice({ name: 'Garage door', kind: 'garage', room: 'Garage' }, 'closed');
  await hookDevice({ name: 'Heater', kind: 'switch' }, 'standby');
  await hookDevice({ name: 'Cellar leak', kind: 'leak' }, 'dry');
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await broker?.stop();
});

const card = (page, name) => page.getByRole('article', { name, exact: true });
const stateOf = (page, name) => card(page, name).locator('.device-state');
const toneOf = (page, name) => card(page, name).getAttribute('data-tone');
const editor = (page) => page.locator('.dialog.device-editor');

// No toast over what the screenshots should show.
async function quiet(page) {
  const closes = page.locator('.toast-close');
  while (await closes.count()) await closes.first().click({ timeout: 1000 }).catch(() => {});
}

test('an administrator sees the rooms in order, the state words and tones, and the counts', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/devices');
  await card(page, 'Kitchen smoke').waitFor();
  // Named rooms in the order of their first device in the server's list (which keeps no order of its
  // own), then the devices without a room.
  const count = { Kitchen: 1, Hall: 2, Porch: 1, Garage: 1 };
  const named = [...new Set((await devicesAs(owner)).map((d) => d.room).filter(Boolean))];
  assert.equal(named.length, 4);
  assert.deepEqual((await page.locator('.device-room-name').allTextContents()).map((x) => x.replace(/\s+/g, ' ')), [...named.map((r) => `${r} ${count[r]}`), 'No room 2']);
  const want = [
    ['Kitchen smoke', 'Smoke detected', 'alarm'], ['Back door', 'Open', 'active'], ['Front lock', 'No reading yet', 'none'],
    ['Porch light', 'No reading yet', 'none'], ['Garage door', 'Closed', 'none'], ['Heater', 'Standby', 'none'], ['Cellar leak', 'Dry', 'none'],
  ];
  for (const [name, word, tone] of want) {
    assert.equal(await stateOf(page, name).innerText(), word, name);
    assert.equal(await toneOf(page, name), tone, name);
  }
  await page.locator('.device-count-alarm').getByText('1 alarm').waitFor();
  await page.locator('.device-count-active').getByText('1 open or active').waitFor();
  assert.match(await card(page, 'Back door').innerText(), /\d+[smh] ago/);
  await page.locator('.devices-about').getByRole('link', { name: 'rules' }).waitFor();
  // Switches by kind: On and Off, Lock and Unlock, Open / Close; none for sensors.
  assert.deepEqual(await card(page, 'Porch light').locator('.device-btn').allInnerTexts(), ['On', 'Off']);
  assert.deepEqual(await card(page, 'Front lock').locator('.device-btn').allInnerTexts(), ['Lock', 'Unlock']);
  assert.deepEqual(await card(page, 'Garage door').locator('.device-btn').allInnerTexts(), ['Open / Close']);
  assert.equal(await card(page, 'Back door').locator('.device-btn').count(), 0);
  await card(page, 'Back door').getByRole('button', { name: 'Edit Back door' }).waitFor();

  await quiet(page);
  await screenshots(page, shots, 'devices');

  // An MQTT device opens with its topics, its extra fields folded away while none is set.
  await card(page, 'Front lock').getByRole('button', { name: 'Edit Front lock' }).click();
  const ed = editor(page);
  assert.equal(await ed.getByLabel('State topic').inputValue(), 'home/lock');
  assert.equal(await ed.getByLabel('Command topic').inputValue(), 'home/lock/set');
  assert.equal(await ed.locator('details', { hasText: 'More options' }).evaluate((d) => d.open), false);
  await ed.getByText('More options').click();
  await ed.getByLabel('Message that turns it on').waitFor();
  await screenshots(page, shots, 'device-editor-mqtt');
  await ed.getByRole('button', { name: 'Cancel' }).click();
  await ed.waitFor({ state: 'detached' });
});

test('the switches: On and Off, the lock’s second tap, the garage’s confirmation and the server’s refusal', async (t) => {
  const page = await signedInPage(t, browser, server);
  const sent = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/command')) sent.push(r.postDataJSON().command); });
  await page.goto('/#/devices');

  // A web-link light: the note, then the state from the live message.
  const light = card(page, 'Porch light');
  await light.getByRole('button', { name: 'On', exact: true }).click();
  await page.locator('.toast-ok').getByText('Sent “On” to Porch light').waitFor();
  await eventually(async () => (await stateOf(page, 'Porch light').innerText()) === 'On', 'the light to show On');
  assert.equal(await toneOf(page, 'Porch light'), 'on');
  assert.equal(await light.getByRole('button', { name: 'On', exact: true }).getAttribute('aria-pressed'), 'true');
  await light.getByRole('button', { name: 'Off', exact: true }).click();
  await eventually(async () => (await stateOf(page, 'Porch light').innerText()) === 'Off', 'the light to show Off');
  assert.equal(await light.getByRole('button', { name: 'Off', exact: true }).getAttribute('aria-pressed'), 'true');
  assert.deepEqual(sent, ['on', 'off']);

  // The lock: "Unlock" asks on the first tap, a tap elsewhere lets go, the second tap on the same spot sends.
  const lock = card(page, 'Front lock');
  const unlock = lock.locator('.device-btn').nth(1);
  const spot = await unlock.boundingBox();
  await unlock.click();
  assert.equal(await unlock.innerText(), 'Unlock?');
  assert.deepEqual(await unlock.boundingBox(), spot, 'the armed button stays where it was');
  await page.getByRole('heading', { name: 'Devices', exact: true }).click();
  assert.equal(await unlock.innerText(), 'Unlock');
  assert.deepEqual(sent, ['on', 'off']);
  const heard = await broker.listen('home/lock/set');
  t.after(() => heard.stop());
  await unlock.click();
  await page.mouse.click(spot.x + spot.width / 2, spot.y + spot.height / 2);
  await page.locator('.toast-ok').getByText('Sent “Unlock” to Front lock').waitFor();
  assert.deepEqual(sent, ['on', 'off', 'unlock']);
  // The broker hears the command word itself (the device has no messages of its own).
  await eventually(() => heard.messages().length > 0, 'the command on the broker');
  assert.deepEqual(heard.messages(), ['unlock']);
  // The lock's own report: unlocked, amber, counted, with its low battery.
  broker.publish('home/lock', '{"state":"UNLOCKED","battery":15}');
  await eventually(async () => (await stateOf(page, 'Front lock').innerText()) === 'Unlocked', 'the lock to show Unlocked');
  assert.equal(await toneOf(page, 'Front lock'), 'active');
  await page.locator('.device-count-active').getByText('2 open or active').waitFor();
  await lock.getByText('Battery 15%').waitFor();

  // The garage: "Tap again to confirm", then the server's refusal of a webhook device.
  const garage = card(page, 'Garage door').locator('.device-btn');
  await quiet(page);  // closing a toast is a tap elsewhere, which would let go of the armed button
  await garage.click();
  assert.equal(await garage.innerText(), 'Tap again to confirm');
  // The question, longer than the label, fits its button on a phone's half-width tile too.
  const size = page.viewportSize();
  const fits = () => garage.evaluate((b) => b.scrollWidth <= b.clientWidth && b.scrollHeight <= b.clientHeight);
  assert.equal(await fits(), true, `${size.width} px`);
  await screenshots(page, shots, 'device-garage-armed', { show: garage });
  for (const width of [390, 360]) {
    await page.setViewportSize({ width, height: 800 });
    assert.equal(await fits(), true, `${width} px`);
  }
  await garage.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'device-garage-armed-360x800.png') });
  await page.setViewportSize(size);
  assert.equal(await garage.innerText(), 'Tap again to confirm');
  await garage.click();
  await page.locator('.toast-error').getByText('Garage door can\'t be switched from here').waitFor();
  assert.equal(await garage.innerText(), 'Open / Close');
  assert.deepEqual(sent, ['on', 'off', 'unlock', 'toggle']);
});

test('a new webhook device: its link only after saving, and its card changing live when the link is called', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  await page.goto('/#/devices');
  await page.getByRole('button', { name: 'Add device' }).click();
  const ed = editor(page);
  await ed.getByRole('heading', { name: 'Add a device' }).waitFor();
  // Without a name nothing is sent, and the name field takes the focus.
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.getByText('Give it a name').waitFor();
  assert.equal(await ed.getByLabel('Name').evaluate((el) => el === document.activeElement), true);

  await ed.getByLabel('Name').fill('Side gate');
  await ed.getByLabel('Room or area').fill('Garden');
  assert.deepEqual((await ed.locator('#device-rooms option').evaluateAll((os) => os.map((o) => o.value))).sort(),
    ['Garage', 'Hall', 'Kitchen', 'Porch']);
  await ed.getByLabel('Connects through').selectOption('webhook');
  await ed.getByText('Save first. The link to call then shows here.').waitFor();
  assert.equal(await ed.getByLabel('Web link').count(), 0);
  await ed.getByRole('button', { name: 'Driveway' }).click();
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });
  await page.locator('.toast-ok').getByText('Device saved').waitFor();
  const gate = await eventually(() => deviceNamed('Side gate'), 'the new device');
  assert.match(gate.webhook.token, /^[0-9a-f]{32}$/);
  assert.deepEqual([gate.kind, gate.room, gate.source, gate.cameras], ['contact', 'Garden', 'webhook', [camID]]);
  await stateOf(page, 'Side gate').getByText('No reading yet').waitFor();

  // Now the editor shows the link, which copies.
  await card(page, 'Side gate').getByRole('button', { name: 'Edit Side gate' }).click();
  await ed.getByRole('heading', { name: 'Edit Side gate' }).waitFor();
  const link = await ed.getByLabel('Web link').inputValue();
  assert.equal(link, `${server.url}/api/hooks/${gate.webhook.token}`);
  await ed.getByRole('button', { name: 'Copy' }).click();
  await page.locator('.toast-ok').getByText('Link copied').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
  await quiet(page);
  await screenshots(page, shots, 'device-editor');
  // Unchanged: it closes without asking.
  await ed.getByRole('button', { name: 'Cancel' }).click();
  await ed.waitFor({ state: 'detached' });

  // The link called from outside: the card changes by itself.
  assert.equal((await fetch(link, { method: 'POST', body: '{"state":"open"}' })).status, 200);
  await eventually(async () => (await stateOf(page, 'Side gate').innerText()) === 'Open', 'the gate to show Open');
  assert.equal(await toneOf(page, 'Side gate'), 'active');
  assert.equal((await fetch(link + '?state=closed')).status, 200);
  await eventually(async () => (await stateOf(page, 'Side gate').innerText()) === 'Closed', 'the gate to show Closed');
});

test('the editor stores the generation and part it shows, types an entity without Home Assistant, asks before discarding', async (t) => {
  const page = await signedInPage(t, browser, server);
  const entityAsks = [];
  page.on('request', (r) => { if (r.url().includes('/api/homeassistant/entities')) entityAsks.push(r.url()); });
  await page.goto('/#/devices');
  await page.getByRole('button', { name: 'Add device' }).click();
  const ed = editor(page);
  await ed.getByLabel('Name').fill('Pump');
  await ed.getByLabel('What it is').selectOption('switch');
  // Home Assistant is not connected: the entity is typed, and the list was asked for once.
  await ed.getByLabel('Connects through').selectOption('homeassistant');
  await ed.getByText(/connect Home Assistant in/).waitFor();
  await ed.getByLabel('Home Assistant entity').fill('switch.pump');
  await ed.getByLabel('Connects through').selectOption('mqtt');
  await ed.getByLabel('Connects through').selectOption('homeassistant');
  assert.equal(await ed.getByLabel('Home Assistant entity').inputValue(), 'switch.pump');
  assert.equal(entityAsks.length, 1);
  // A Shelly relay with its generation untouched: shown and stored as the newer interface.
  await ed.getByLabel('Connects through').selectOption('shelly');
  await ed.getByLabel('Shelly address').fill('192.0.2.10');
  await ed.getByLabel('Channel').fill('1');
  assert.equal(await ed.getByLabel('Generation').inputValue(), '2');
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });
  const pump = await eventually(() => deviceNamed('Pump'), 'the relay');
  assert.deepEqual([pump.shelly, pump.ha], [{ host: '192.0.2.10', channel: 1, gen: 2 }, { entityId: 'switch.pump' }]);

  // A camera's part, untouched: the siren it shows.
  await card(page, 'Pump').getByRole('button', { name: 'Edit Pump' }).click();
  await ed.getByLabel('Connects through').selectOption('camera');
  assert.equal(await ed.getByLabel('Which part').inputValue(), 'siren');
  await ed.getByLabel('Camera', { exact: true }).selectOption(camID);
  // A failed save keeps the dialog open with the server's text.
  await page.route('**/api/devices/*', (route) => (route.request().method() === 'PUT'
    ? route.fulfill({ status: 500, json: { error: 'the disk is full' } }) : route.continue()));
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.getByRole('alert').getByText('the disk is full').waitFor();
  await page.unroute('**/api/devices/*');
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });
  await eventually(async () => (await deviceNamed('Pump')).source === 'camera', 'the camera part to be saved');
  assert.deepEqual((await deviceNamed('Pump')).camera, { camera: camID, feature: 'siren' });

  // Changes ask before they are dropped: Escape, "Keep editing", then Cancel and "Discard".
  await card(page, 'Pump').getByRole('button', { name: 'Edit Pump' }).click();
  await ed.getByLabel('Name').fill('Pool pump');
  await page.keyboard.press('Escape');
  const ask = page.getByRole('dialog', { name: 'Discard your changes?' });
  await ask.getByRole('button', { name: 'Keep editing' }).click();
  assert.equal(await ed.getByLabel('Name').inputValue(), 'Pool pump');
  await ed.getByRole('button', { name: 'Cancel' }).click();
  await ask.getByRole('button', { name: 'Discard' }).click();
  await ed.waitFor({ state: 'detached' });
  assert.equal((await deviceNamed('Pump')).name, 'Pump');

  // Removing asks first.
  await card(page, 'Pump').getByRole('button', { name: 'Edit Pump' }).click();
  await ed.getByRole('button', { name: 'Remove' }).click();
  const sure = page.getByRole('dialog', { name: 'Remove Pump?' });
  await sure.getByText(/Rules that use it stop working/).waitFor();
  await sure.getByRole('button', { name: 'Remove' }).click();
  await ed.waitFor({ state: 'detached' });
  await page.locator('.toast-ok').getByText('Device removed').waitFor();
  await card(page, 'Pump').waitFor({ state: 'detached' });
  assert.equal(await deviceNamed('Pump'), undefined);
});

test('a saved device without a generation or part keeps the ones the server switches it by; the close mark', async (t) => {
  // Records as an older editor or the API leave them: no generation, no part.
  const relay = await addDevice({ name: 'Old relay', kind: 'switch', source: 'shelly', shelly: { host: '192.0.2.11', channel: 0 } });
  const yard = await addDevice({ name: 'Yard light', kind: 'light', source: 'camera', camera: { camera: camID } });
  t.after(() => Promise.all([relay, yard].map((d) => server.api(`/api/devices/${d.id}`, { method: 'DELETE', cookie: owner }))));
  assert.ok(!relay.shelly.gen, 'the server holds no generation');
  assert.ok(!yard.camera.feature, 'the server holds no part');
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/devices');
  const ed = editor(page);
  const close = () => ed.getByRole('button', { name: 'Close', exact: true }).click();

  // Shown as the first generation; unchanged, the close mark closes without asking.
  await card(page, 'Old relay').getByRole('button', { name: 'Edit Old relay' }).click();
  assert.equal(await ed.getByLabel('Generation').inputValue(), '1');
  await close();
  await ed.waitFor({ state: 'detached' });
  // A rename keeps it on the first generation's interface.
  await card(page, 'Old relay').getByRole('button', { name: 'Edit Old relay' }).click();
  await ed.getByLabel('Name').fill('Old pump');
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });
  const pump = await eventually(() => deviceNamed('Old pump'), 'the renamed relay');
  assert.deepEqual(pump.shelly, { host: '192.0.2.11', channel: 0, gen: 1 });

  // The camera's part is the spotlight the server uses; with a change, the close mark asks first.
  await card(page, 'Yard light').getByRole('button', { name: 'Edit Yard light' }).click();
  assert.equal(await ed.getByLabel('Which part').inputValue(), 'spotlight');
  await ed.getByLabel('Name').fill('Yard lamp');
  await close();
  const ask = page.getByRole('dialog', { name: 'Discard your changes?' });
  await ask.getByRole('button', { name: 'Keep editing' }).click();
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });
  const lamp = await eventually(() => deviceNamed('Yard lamp'), 'the renamed light');
  assert.deepEqual(lamp.camera, { camera: camID, feature: 'spotlight' });
});

test('a viewer sees the cards and their states, and no switch, edit button or "Add device"', async (t) => {
  const page = await signedInPage(t, browser, server, { username: 'vic', password: 'secret2' });
  await page.goto('/#/devices');
  await card(page, 'Kitchen smoke').waitFor();
  assert.equal(await stateOf(page, 'Kitchen smoke').innerText(), 'Smoke detected');
  assert.equal(await toneOf(page, 'Kitchen smoke'), 'alarm');
  assert.equal(await page.locator('.device-btn').count(), 0);
  assert.equal(await page.locator('.device-edit').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Add device' }).count(), 0);
  // Its copies hold no webhook token and no switching links.
  for (const d of await devicesAs(viewer)) assert.deepEqual(['webhook' in d, 'http' in d], [false, false], d.name);
});

test('the empty page', async (t) => {
  const page = await signedInPage(t, browser, server);
  await editJSON(page, '**/api/state', (st) => ({ ...st, devices: [] }));
  await page.goto('/#/devices');
  await page.getByRole('heading', { name: 'No devices yet' }).waitFor();
  await page.getByText('Connect Zigbee or Z-Wave sensors through MQTT or Home Assistant').waitFor();
  assert.equal(await page.locator('.device-count').count(), 0);
  await page.getByRole('button', { name: 'Add a device' }).click();
  await editor(page).getByRole('heading', { name: 'Add a device' }).waitFor();
});

test('with Home Assistant connected, the entity is picked from its list', async (t) => {
  const ha = await startFake(fakeHomeAssistant);
  t.after(() => ha.stop());
  for (const rec of [
    { entity_id: 'lock.front', state: 'locked', attributes: { friendly_name: 'Front door lock' } },
    { entity_id: 'binary_sensor.back', state: 'off' },
    { entity_id: 'light.porch', state: 'on', attributes: { friendly_name: 'Porch' } },
  ]) await ha.control('/state?quiet=1', 'POST', JSON.stringify(rec));
  await json(await server.api('/api/settings', {
    method: 'PUT', cookie: owner, body: { homeAssistant: { enabled: true, url: `http://127.0.0.1:${ha.port}`, token: 'good-token' } },
  }));
  t.after(() => server.api('/api/settings', { method: 'PUT', cookie: owner, body: { homeAssistant: { enabled: false } } }));
  await eventually(async () => (await server.api('/api/homeassistant/entities', { cookie: owner }).then(json)).length === 3,
    'the server to read the entities');

  const page = await signedInPage(t, browser, server);
  await page.goto('/#/devices');
  await page.getByRole('button', { name: 'Add device' }).click();
  const ed = editor(page);
  await ed.getByLabel('Name').fill('Door lock');
  await ed.getByLabel('What it is').selectOption('lock');
  await ed.getByLabel('Connects through').selectOption('homeassistant');
  const pick = ed.getByLabel('Home Assistant entity');
  await pick.locator('option', { hasText: 'Front door lock' }).waitFor({ state: 'attached' });
  assert.deepEqual(await pick.locator('option').allInnerTexts(),
    ['Choose…', 'binary_sensor.back', 'Porch (light.porch)', 'Front door lock (lock.front)']);
  await pick.selectOption('lock.front');
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });
  assert.deepEqual((await eventually(() => deviceNamed('Door lock'), 'the lock')).ha, { entityId: 'lock.front' });
});
