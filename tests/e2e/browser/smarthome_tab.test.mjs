// Settings › Smart home in a real browser against the real server, a mosquitto broker and the stand-in
// Home Assistant: the connection badges with their errors, the Home Assistant test failing and working,
// a save that connects both, and the smart devices card (search, folding, a lock that asks first, and
// switches that reach Home Assistant).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  Server, eventually, fakeHomeAssistant, freePort, launchBrowser, screenshotDir, screenshots, signedInPage, sizes, startBroker, startFake,
} from './fixture.mjs';

const shots = screenshotDir(import.meta.url);

let server, browser, owner, ha, broker;

const state = (entity_id, st, attributes = {}) => ({ entity_id, state: st, attributes, last_changed: '2026-12-18T08:00:00Z' });

// Sixteen entities: a speaker, three sensors, two lights, six switches and a scene (a folded group of
// seven), a lock, a garage door and the weather.
const STATES = [
  state('media_player.kitchen', 'idle', { friendly_name: 'Kitchen speaker' }),
  state('sensor.hall_temperature', '21.5', { friendly_name: 'Hall temperature', unit_of_measurement: '°C' }),
  state('sensor.attic_temperature', '14', { friendly_name: 'Attic temperature', unit_of_measurement: '°C' }),
  state('binary_sensor.back_door', 'off', { friendly_name: 'Back door', device_class: 'door' }),
  state('light.porch', 'off', { friendly_name: 'Porch light' }),
  state('light.hall', 'on', { friendly_name: 'Hall light' }),
  ...['coffee', 'fan', 'heater', 'pump', 'tv', 'printer'].map((n) => state('switch.' + n, 'off', { friendly_name: n[0].toUpperCase() + n.slice(1) })),
  state('scene.evening', 'scening', { friendly_name: 'Evening' }),
  state('lock.front_door', 'locked', { friendly_name: 'Front door' }),
  state('cover.garage', 'closed', { friendly_name: 'Garage', device_class: 'garage' }),
  state('weather.home', 'sunny', { friendly_name: 'Home' }),
];

before(async () => {
  [server, browser, ha, broker] = await Promise.all([Server.start(), launchBrowser(), startFake(fakeHomeAssistant), startBroker()]);
  for (const s of STATES) await ha.control('/state', 'POST', JSON.stringify(s));
  owner = await server.setup({ siteName: 'Hillside' });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await ha?.stop();
  await broker?.stop();
});

async function json(res) {
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  return res.json();
}
const smarthome = () => server.api('/api/smarthome', { cookie: owner }).then(json);
const haURL = () => `http://127.0.0.1:${ha.port}`;
const haCalls = async () => (await ha.control('/requests', 'GET')).split('\n').filter(Boolean).map((l) => JSON.parse(l))
  .filter((r) => r.path && r.path.startsWith('/api/services/'));
const region = (page, name) => page.getByRole('region', { name, exact: true });

// No toast over what the screenshots should show.
async function quiet(page) {
  const closes = page.locator('.toast-close');
  while (await closes.count()) await closes.first().click({ timeout: 1000 }).catch(() => {});
}

test('badges and errors, the test failing and working, and a save that connects', async (t) => {
  // Both links set up wrongly: a port where no broker listens, and a token Home Assistant refuses.
  const dead = await freePort();
  await json(await server.api('/api/settings', {
    method: 'PUT', cookie: owner,
    body: { mqtt: { enabled: true, host: '127.0.0.1', port: dead }, homeAssistant: { enabled: true, url: haURL(), token: 'wrong-token' } },
  }));
  await eventually(async () => {
    const s = (await smarthome()).status;
    return s.mqtt.error && s.homeAssistant.error;
  }, 'both links to fail', 60000);

  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/smarthome');
  const mqtt = region(page, 'MQTT');
  const hass = region(page, 'Home Assistant');
  await mqtt.locator('.sh-badge', { hasText: 'Not working' }).waitFor();
  assert.match(await mqtt.locator('.sh-error').innerText(), /^mqtt: /);
  await hass.locator('.sh-badge', { hasText: 'Not working' }).waitFor();
  assert.equal(await hass.locator('.sh-error').innerText(), 'Home Assistant refused the token');
  assert.equal(await hass.getByLabel('Address').inputValue(), haURL());
  assert.equal(await hass.getByLabel('Long-lived access token').getAttribute('placeholder'), 'Saved — type to replace');
  assert.equal(await page.getByRole('region', { name: 'Unsaved changes' }).count(), 0);

  // The saved token is tested when none is typed: Home Assistant refuses it.
  await hass.getByRole('button', { name: 'Test' }).click();
  const refused = hass.getByRole('alert');
  await refused.waitFor();
  await screenshots(page, shots, 'smarthome-errors', { show: hass.getByRole('button', { name: 'Test' }) });
  assert.match(await refused.innerText(), /^Home Assistant refused the token \(make a new long-lived access token/);
  // An address of spaces only fails the address check.
  await hass.getByLabel('Address').fill('   ');
  await hass.getByRole('button', { name: 'Test' }).click();
  await hass.getByRole('alert').getByText('The address should look like http://192.168.1.10:8123').waitFor();

  // The typed token works: the line names Home Assistant and counts what it offers.
  await hass.getByLabel('Address').fill(haURL());
  await hass.getByLabel('Long-lived access token').fill('good-token');
  await hass.getByRole('button', { name: 'Test' }).click();
  const works = hass.getByRole('status');
  await works.getByText('Works').waitFor();
  assert.equal(await works.locator('span').last().innerText(),
    'Home Assistant 2026.12.0 · Home: 1 speaker, 3 sensors, 9 lights and switches, 1 lock. Save to use it.');
  assert.equal(await hass.getByRole('alert').count(), 0, 'the earlier failure is gone');

  // The broker's port, then the save bar: both connect and the badges say so without leaving the page.
  await mqtt.getByLabel('Port').fill(String(broker.port));
  const bar = page.getByRole('region', { name: 'Unsaved changes' });
  await bar.getByRole('button', { name: 'Save' }).click();
  await bar.waitFor({ state: 'detached' });
  await mqtt.locator('.sh-badge', { hasText: 'Connected' }).waitFor();
  await hass.locator('.sh-badge', { hasText: 'Connected' }).waitFor();
  assert.equal(await mqtt.locator('.sh-error').count(), 0);
  assert.equal(await hass.locator('.sh-error').count(), 0);
  const saved = await server.api('/api/settings', { cookie: owner }).then(json);
  assert.deepEqual([saved.mqtt.port, saved.homeAssistant.url, saved.secrets['homeAssistant.token']], [broker.port, haURL(), true]);

  await quiet(page);
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshots(page, shots, 'smarthome-top');
  await screenshots(page, shots, 'smarthome-ha', { show: hass.getByRole('status') });
  await screenshots(page, shots, 'smarthome-share', { show: page.getByRole('heading', { name: 'Share camera streams' }) });
});

test('the devices card: search, folding, a lock that asks first, and switches that reach Home Assistant', async (t) => {
  // Connected to the stand-in (the first test saved it; set again so this test stands alone).
  await json(await server.api('/api/settings', {
    method: 'PUT', cookie: owner, body: { homeAssistant: { enabled: true, url: haURL(), token: 'good-token' } },
  }));
  await eventually(async () => (await smarthome()).entities.length === STATES.length, 'the entity list', 60000);

  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/smarthome');
  const card = region(page, 'Smart devices');
  const group = (label) => card.locator('details.sh-group', { has: page.locator('summary', { hasText: label }) });
  const isOpen = (label) => group(label).evaluate((d) => d.open);
  await group('Lights').waitFor();
  await card.getByText('Home Assistant: connected').waitFor();

  // Groups in order; the sensors and the long switch list fold, the short ones are open.
  assert.deepEqual(await card.locator('summary > span:first-child').allInnerTexts(),
    ['Speakers', 'Sensors', 'Lights', 'Switches', 'Locks and alarms', 'Doors, gates and blinds', 'Weather']);
  assert.deepEqual([await isOpen('Sensors'), await isOpen('Switches'), await isOpen('Lights'), await isOpen('Locks and alarms')],
    [false, false, true, true]);
  const row = (name) => card.locator('li.sh-row', { has: page.locator('.row-name', { hasText: name }) });
  assert.match(await row('Back door').textContent(), /Closed/, 'the readable state, in the folded group');
  assert.match(await row('Back door').textContent(), /binary_sensor\.back_door/);
  assert.equal(await row('Kitchen speaker').getByRole('button').count(), 0, 'speakers get no buttons');
  assert.deepEqual(await row('Evening').locator('button').allTextContents(), ['Run'], 'in the folded switches');
  assert.deepEqual(await row('Garage').getByRole('button').allInnerTexts(), ['Open', 'Close']);

  // Search: every word in the name or identifier; the groups with a match open, the rest go.
  const search = card.getByLabel('Find a device');
  await search.fill('TEMPERATURE attic');
  await row('Attic temperature').waitFor();
  assert.deepEqual(await card.locator('summary > span:first-child').allInnerTexts(), ['Sensors']);
  assert.equal(await isOpen('Sensors'), true);
  assert.equal(await row('Hall temperature').count(), 0);
  await search.fill('switch.');
  await row('Printer').waitFor();
  assert.equal(await isOpen('Switches'), true);
  await search.fill('nothing like it');
  await card.getByText('Nothing matches “nothing like it”.').waitFor();
  await search.fill('');
  await group('Sensors').waitFor();
  assert.equal(await isOpen('Sensors'), false);

  // A plain light switches at once.
  await row('Porch light').getByRole('button', { name: 'On' }).click();
  await eventually(async () => (await haCalls()).some((c) => c.path === '/api/services/light/turn_on'), 'the light call');
  const light = (await haCalls()).find((c) => c.path === '/api/services/light/turn_on');
  assert.deepEqual(JSON.parse(light.body), { entity_id: 'light.porch' });

  // The lock asks first: Cancel sends nothing, the confirm button unlocks it.
  await row('Front door').getByRole('button', { name: 'Unlock' }).click();
  const ask = page.getByRole('dialog', { name: 'Unlock Front door?' });
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await ask.waitFor({ state: 'detached' });
  assert.equal((await haCalls()).filter((c) => c.path.startsWith('/api/services/lock/')).length, 0);
  await row('Front door').getByRole('button', { name: 'Unlock' }).click();
  await screenshots(page, shots, 'smarthome-confirm');
  await ask.getByRole('button', { name: 'Unlock' }).click();
  await eventually(async () => (await haCalls()).some((c) => c.path === '/api/services/lock/unlock'), 'the unlock call');
  const unlock = (await haCalls()).filter((c) => c.path.startsWith('/api/services/lock/'));
  assert.deepEqual(unlock.map((c) => [c.path, JSON.parse(c.body)]), [['/api/services/lock/unlock', { entity_id: 'lock.front_door' }]]);
  const activity = await server.api('/api/activity', { cookie: owner }).then(json);
  assert.ok(activity.some((a) => a.msg === 'lock.front_door: unlock (by owner)'), 'the activity line names the owner');

  // A refused call shows Home Assistant's answer in the card.
  await ha.control('/service?status=500', 'POST', '{"message":"the switch is broken"}');
  t.after(() => ha.control('/service?status=200', 'POST', '[]'));
  await group('Switches').locator('summary').click();
  await row('Coffee').getByRole('button', { name: 'Off' }).click();
  await card.getByRole('alert').getByText(/^Home Assistant: 500/).waitFor();

  await quiet(page);
  await group('Sensors').locator('summary').click();
  await screenshots(page, shots, 'smarthome-devices', { show: card.getByRole('heading', { name: 'Smart devices' }) });
  // The whole tab at both sizes, to look at as a user would scroll it.
  for (const size of sizes) {
    await page.setViewportSize(size);
    await page.screenshot({ path: path.join(shots, `smarthome-full-${size.width}x${size.height}.png`), fullPage: true });
    await card.screenshot({ path: path.join(shots, `smarthome-devices-card-${size.width}x${size.height}.png`) });
  }
});
