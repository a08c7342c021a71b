// Settings › Cameras in a real browser against the real server, the stand-in engine and the fake
// ONVIF camera: adding a camera through its three steps, the list and its order, the editor's
// sections, drawing areas on the picture, and removal.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Server, eventually, fakeOnvif, launchBrowser, screenshotDir, screenshots, signedInPage, startFake,
} from './fixture.mjs';

let server, browser, owner, onvif;
const shots = screenshotDir(import.meta.url);

before(async () => {
  onvif = await startFake(fakeOnvif, ['-user', 'admin', '-password', 'secret']);
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await onvif?.stop();
});

async function cameras() {
  const st = await (await server.api('/api/state', { cookie: owner })).json();
  return st.cameras;
}

async function addByAPI(name) {
  const res = await server.api('/api/cameras', {
    method: 'POST', cookie: owner,
    body: { name, brand: 'generic', mainUrl: `rtsp://${name.toLowerCase()}.invalid/cam?size=640x360` },
  });
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}

// A signed-in page at the route; script errors fail the test.
async function open(t, route) {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#' + route);
  await page.locator('.topbar').waitFor();
  return page;
}

test('adding an ONVIF camera: find it, fill in the details, test it and add it', async (t) => {
  const page = await open(t, '/settings/cameras');
  await page.getByText('No cameras yet').waitFor();
  await page.getByText('Most cameras connect in under a minute.').waitFor();
  await screenshots(page, shots, 'list-empty');

  // The real scan sends nothing from here: the test stands in for its answer. Names and hardware
  // are the network's and must stay text.
  await page.route('**/api/discover', (route) => route.fulfill({
    json: [
      { host: '127.0.0.1', port: onvif.port, name: 'Porch', hardware: 'FakeCam', brand: 'onvif', xaddr: '', known: false },
      { host: 'shed.invalid', port: 80, name: '', hardware: '<img src=x onerror="window.owned=1">', brand: '', xaddr: '', known: true },
    ],
  }));
  const tests = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/cameras/test')) tests.push(r.postDataJSON()); });

  await page.getByRole('link', { name: 'Add camera' }).click();
  await page.waitForURL(/#\/settings\/cameras\/new$/);
  await page.getByRole('button', { name: 'Search my network' }).click();
  const finds = page.locator('.cam-find');
  await finds.nth(1).waitFor();
  assert.equal(await finds.nth(1).innerText(), 'shed.invalid\n<img src=x onerror="window.owned=1"> · already added');
  assert.equal(await page.locator('.cam-finds img').count(), 0, 'hardware from the network is never markup');

  await finds.first().click();
  assert.equal(await page.getByLabel('Camera address (IP)').inputValue(), '127.0.0.1');
  assert.equal(await page.getByLabel('Brand').inputValue(), 'onvif');
  assert.equal(await page.getByLabel('Name', { exact: true }).inputValue(), 'Porch');
  assert.equal(await page.locator('.cam-step.done').count(), 2, 'found, and the details are complete');
  await page.getByLabel('Password', { exact: true }).fill('secret');

  assert.ok(await page.getByRole('button', { name: 'Add camera' }).isDisabled(), 'adding waits for a good test');
  await page.getByRole('button', { name: 'Test connection' }).click();
  await page.getByText('Connected to Cam <One> & Co').waitFor({ timeout: 30000 });
  assert.equal(tests.length, 1);
  assert.equal(tests[0].httpPort, onvif.port, 'the port of the camera found');
  assert.deepEqual([tests[0].mainUrl, tests[0].subUrl], ['', ''], 'the server builds the links');
  const picture = await page.locator('.cam-test-picture').getAttribute('src');
  assert.match(picture, /^data:image\/jpeg;base64,/);
  await eventually(() => page.locator('.cam-test-picture').evaluate((img) => img.complete && img.naturalWidth > 0), 'the picture');
  assert.match(await page.locator('.cam-tested').innerText(), /High stream: H264 640×360 · Low stream: H264 640×360/);

  await page.getByRole('button', { name: /Show advanced/ }).click();
  assert.equal(await page.getByLabel('Main stream link').inputValue(), 'rtsp://admin:secret@127.0.0.1:554/live?profile=Profile_1&channel=1');
  assert.equal(await page.getByLabel('Sub stream link').inputValue(), 'rtsp://admin:secret@127.0.0.1:554/live?profile=Profile_2&channel=1');
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshots(page, shots, 'add');

  await page.getByRole('button', { name: 'Add camera' }).click();
  await page.waitForURL(/#\/settings\/cameras\/porch$/);
  await page.getByText('Porch added').waitFor();
  await page.getByRole('heading', { name: 'Porch' }).waitFor();
  const [porch] = await cameras();
  assert.equal(porch.id, 'porch');
  assert.equal(porch.full.model, 'Cam <One> & Co');
  assert.equal(porch.full.mainUrl, 'rtsp://admin:xxxxx@127.0.0.1:554/live?profile=Profile_1&channel=1');
  assert.equal(porch.ptz, true, 'PTZ taken over from the test');
  assert.equal(await page.evaluate(() => window.owned), undefined);
});

test('a brand that needs no link is tested with empty links, whatever was typed in the closed fields', async (t) => {
  const page = await open(t, '/settings/cameras/new');
  const sent = [];
  await page.route('**/api/cameras/test', async (route) => {
    sent.push(route.request().postDataJSON());
    await route.fulfill({ json: { ok: false, error: 'no reply from camera' } });
  });
  await page.getByLabel('Brand').selectOption('reolink');
  await page.getByLabel('Name', { exact: true }).fill('Gate');
  await page.getByLabel('Camera address (IP)').fill('gate.invalid');
  await page.getByRole('button', { name: /Show advanced/ }).click();
  await page.getByLabel('Main stream link').fill('rtsp://gate.invalid/typed');
  await page.getByLabel('Sub stream link').fill('rtsp://gate.invalid/typed-sub');
  await page.getByRole('button', { name: /Hide advanced/ }).click();
  await page.getByRole('button', { name: 'Test connection' }).click();
  await page.getByText('no reply from camera').waitFor();
  assert.deepEqual([sent[0].mainUrl, sent[0].subUrl, sent[0].host], ['', '', 'gate.invalid']);
  assert.ok(await page.getByRole('button', { name: 'Add camera' }).isDisabled());

  // With the advanced fields open the typed links go as they are; a brand that needs a link hides
  // the address fields and always sends its links.
  await page.getByRole('button', { name: /Show advanced/ }).click();
  await page.getByRole('button', { name: 'Test connection' }).click();
  await eventually(() => sent.length === 2, 'the second test');
  assert.equal(sent[1].mainUrl, 'rtsp://gate.invalid/typed');
  await page.getByLabel('Brand').selectOption('generic');
  assert.equal(await page.getByLabel('Camera address (IP)').count(), 0);
  await page.getByLabel('Main stream link').waitFor();
});

test('the list: rows, moving cameras up and down', async (t) => {
  await addByAPI('Yard');
  await addByAPI('Shed');
  const page = await open(t, '/settings/cameras');
  const rows = page.locator('.cam-row');
  await eventually(async () => (await rows.count()) === 3, 'three rows');
  const names = async () => rows.locator('.cam-name').allInnerTexts();
  assert.deepEqual(await names(), ['Porch', 'Yard', 'Shed']);
  assert.match(await rows.nth(1).locator('.cam-line').innerText(), /yard\.invalid|Records events/);
  assert.equal(await page.getByRole('button', { name: 'Move Porch up' }).count(), 0, 'the first one has no up');
  assert.equal(await page.getByRole('button', { name: 'Move Shed down' }).count(), 0, 'the last one has no down');
  await screenshots(page, shots, 'list');

  await page.getByRole('button', { name: 'Move Yard up' }).click();
  await eventually(async () => (await names()).join() === 'Yard,Porch,Shed', 'Yard first');
  assert.deepEqual((await cameras()).map((c) => c.id), ['yard', 'porch', 'shed']);
  await page.getByRole('button', { name: 'Move Porch down' }).click();
  await eventually(async () => (await names()).join() === 'Yard,Shed,Porch', 'Porch last');
  assert.deepEqual((await cameras()).map((c) => c.id), ['yard', 'shed', 'porch']);
});

test('the editor: a section edited and saved, undo, and the motion reading', async (t) => {
  const page = await open(t, '/settings/cameras/yard');
  await page.getByRole('heading', { name: 'Yard' }).waitFor();
  await screenshots(page, shots, 'editor-connection');
  assert.equal(await page.locator('.unsaved-bar').count(), 0);

  await page.getByRole('radio', { name: 'Recording' }).click();
  await page.getByRole('radio', { name: '24/7' }).click();
  await page.getByLabel('24/7 stream').selectOption('sub');
  await page.getByLabel('Before an event (seconds)').fill('8');
  assert.equal(await page.getByLabel('Before an event (seconds)').getAttribute('min'), '1', 'pre-roll from 1 second');
  await page.locator('.unsaved-bar').waitFor();
  await screenshots(page, shots, 'editor-recording');
  await page.getByRole('button', { name: 'Undo' }).click();
  assert.equal(await page.locator('.unsaved-bar').count(), 0);
  assert.equal(await page.getByLabel('Before an event (seconds)').inputValue(), '5');

  await page.getByLabel('Before an event (seconds)').fill('8');
  await page.getByRole('radio', { name: '24/7' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Camera saved').waitFor();
  await eventually(async () => (await page.locator('.unsaved-bar').count()) === 0, 'the bar to go');
  const yard = (await cameras()).find((c) => c.id === 'yard');
  assert.equal(yard.full.record.preSec, 8);
  assert.equal(yard.full.record.mode, 'continuous');

  // Server motion is on for a camera without its own detection: the reading shows while it moves.
  await page.route('**/api/cameras/yard/motion', (route) => route.fulfill({ json: { active: true, level: 3.2, status: 'Watching the low stream' } }));
  await page.getByRole('radio', { name: 'Detection' }).click();
  assert.equal(await page.getByLabel('Who detects').inputValue(), 'server');
  await page.getByText('Motion now: 3.20% (alerts above 0.6%)').waitFor();
  assert.equal(await page.locator('.cam-meter-fill').evaluate((el) => el.style.width), '32%');
  await screenshots(page, shots, 'editor-detection');
  await page.getByRole('radio', { name: 'Live view' }).click();
  await screenshots(page, shots, 'editor-live');
});

test('drawing areas by clicks: the centre is (0.5, 0.5), the server gives ids, alerts offer zones only', async (t) => {
  const page = await open(t, '/settings/cameras/porch');
  await page.getByRole('heading', { name: 'Porch' }).waitFor();
  await page.getByRole('radio', { name: 'Zones & masks' }).click();
  const surface = page.locator('.cam-surface');
  await surface.waitFor();
  // The picture, or the note that there is none yet (stills come with a later part of the server).
  await page.locator('.cam-draw img, .cam-no-picture').first().waitFor();

  // A click with nothing selected adds nothing.
  await surface.click();
  assert.equal(await page.locator('.cam-area').count(), 0);

  // The picture laid out on whole pixels, so that a click lands on an exact fraction of it.
  const style = await page.addStyleTag({ content: '.cam-draw { position: fixed; z-index: 50; left: 100px; top: 100px; width: 800px; height: 450px; } .cam-draw img { height: 100%; }' });
  const clickAt = (fx, fy) => page.mouse.click(100 + 800 * fx, 100 + 450 * fy);
  // The picture lies over the buttons meanwhile: they are pressed without the mouse.
  await page.getByRole('button', { name: 'Zone', exact: true }).dispatchEvent('click');
  for (const [x, y] of [[0.5, 0.5], [0.9, 0.5], [0.9, 0.9]]) await clickAt(x, y);
  await page.getByRole('button', { name: 'Privacy area' }).dispatchEvent('click');
  for (const [x, y] of [[0.5, 0.5], [0.9, 0.5], [99 / 800, 0.9]]) await clickAt(x, y);
  await page.getByRole('button', { name: 'Ignore area' }).dispatchEvent('click');
  await clickAt(0.1, 0.1);
  await page.getByRole('button', { name: 'Undo last point' }).nth(2).dispatchEvent('click');
  assert.deepEqual(await page.locator('.cam-area-kind').allInnerTexts(), ['Zone · 3 points', 'Privacy · 3 points', 'Ignore · 0 points']);
  assert.equal(await page.locator('.cam-surface polygon').count(), 3);
  assert.equal(await page.locator('.cam-surface circle').count(), 0, 'the selected area has no points');
  await style.evaluate((el) => el.remove());
  await page.locator('.cam-swatch').first().click();
  assert.equal(await page.locator('.cam-surface circle').count(), 3);
  await screenshots(page, shots, 'editor-zones');

  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Camera saved').waitFor();
  const porch = (await cameras()).find((c) => c.id === 'porch');
  const zones = porch.full.zones;
  assert.deepEqual(zones.map((z) => [z.name, z.kind]), [['Zone 1', 'zone'], ['Privacy', 'privacy'], ['Ignore area', 'mask']]);
  assert.deepEqual(zones[0].points, [[0.5, 0.5], [0.9, 0.5], [0.9, 0.9]]);
  assert.deepEqual(zones[1].points.map((p) => p.map((v) => Math.round(v * 1e4) === v * 1e4)).flat(), Array(6).fill(true), 'rounded to 4 decimals');
  assert.equal(zones[1].points[2][0], 0.1238, '99 / 800 = 0.12375');
  for (const z of zones) assert.match(z.id, /^[0-9a-f]{8}$/);
  await eventually(async () => (await page.locator('.cam-area-kind').first().innerText()).endsWith(zones[0].id), 'the id given');

  await page.getByRole('radio', { name: 'Alerts' }).click();
  assert.deepEqual(await page.locator('.cam-alert-zones .chip').allInnerTexts(), ['Zone 1']);
  await screenshots(page, shots, 'editor-alerts');
});

test('removing a camera, and a camera that does not exist', async (t) => {
  const page = await open(t, '/settings/cameras/shed');
  await page.getByRole('heading', { name: 'Shed' }).waitFor();
  await page.getByRole('button', { name: 'Remove' }).click();
  const dialog = page.getByRole('dialog', { name: 'Remove Shed?' });
  await dialog.getByText('Its recordings stay until they expire.').waitFor();
  await dialog.getByRole('button', { name: 'Remove' }).click();
  await page.waitForURL(/#\/settings\/cameras$/);
  await eventually(async () => (await page.locator('.cam-row').count()) === 2, 'two rows left');
  assert.deepEqual((await cameras()).map((c) => c.id), ['yard', 'porch']);

  await page.goto('/#/settings/cameras/nothing');
  await page.getByText("That camera doesn't exist").waitFor();
});
