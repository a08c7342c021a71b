// Settings › Detection, the cards of the object detector and the plate reader, and the camera editor's
// choices that turn them on, in a real browser against the real server: what is saved, that the plate
// token never comes back to the page, and that a changed reader asks for its token again.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { Server, eventually, launchBrowser, screenshotDir, signedInPage, sizes } from './fixture.mjs';

let server, browser, owner;
const shots = screenshotDir(import.meta.url);

before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  owner = await server.setup();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const settings = async () => (await server.api('/api/settings', { cookie: owner })).json();
// The stored settings document as text.
const stored = () => server.sql("SELECT data FROM docs WHERE kind='settings' AND id='main'")[0][0][0];

async function open(t) {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/detection');
  await page.getByRole('heading', { name: 'Object detector (optional)' }).waitFor();
  return page;
}

// Screenshots at both sizes with the element scrolled into view at each.
async function screenshots(page, name, element) {
  await mkdir(shots, { recursive: true });
  const before = page.viewportSize();
  for (const size of sizes) {
    await page.setViewportSize(size);
    await element.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: path.join(shots, `${name}-${size.width}x${size.height}.png`) });
  }
  if (before) await page.setViewportSize(before);
}

async function save(page) {
  await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await page.locator('.unsaved-bar').count()) === 0, 'the bar to go');
}

test('the two cards save their groups, and the token is shown only as saved', async (t) => {
  const page = await open(t);
  const detector = page.locator('.detector-card');
  const plates = page.locator('.plates-card');
  assert.equal(await detector.getByLabel('Detector').inputValue(), 'none');
  assert.deepEqual(await detector.getByLabel('Detector').locator('option').allTextContents(), ['None', 'CodeProject.AI', 'DeepStack']);
  assert.equal(await detector.getByLabel('Minimum confidence').inputValue(), '0.6');
  assert.equal(await detector.getByLabel('Minimum confidence').getAttribute('step'), '0.05');
  assert.deepEqual(await plates.getByLabel('Plate reader').locator('option').allTextContents(),
    ['None', 'CodeProject.AI (local, free)', 'Plate Recognizer (cloud)']);
  assert.equal(await plates.getByLabel('Region (optional)').getAttribute('placeholder'), 'au');
  await plates.getByText('For CodeProject.AI. Leave empty for the Plate Recognizer cloud.').waitFor();
  await screenshots(page, 'cards', detector);

  await detector.getByLabel('Detector').selectOption('codeproject');
  await detector.getByLabel('Address').fill('http://192.168.1.20:32168');
  await detector.getByLabel('Minimum confidence').fill('1.5');
  await detector.getByText('Choose 0.1 to 0.99.').waitFor();
  await detector.getByLabel('Minimum confidence').fill('0.45');
  await plates.getByLabel('Plate reader').selectOption('platerecognizer');
  await plates.getByLabel('API token').fill('tok-123');
  await plates.getByLabel('Region (optional)').fill('au');
  await save(page);

  const s = await settings();
  assert.deepEqual(s.detector, { kind: 'codeproject', url: 'http://192.168.1.20:32168', minScore: 0.45 });
  assert.deepEqual(s.alpr, { kind: 'platerecognizer', url: '', token: '', region: 'au' });
  assert.equal(s.secrets['alpr.token'], true);
  assert.match(await stored(), /"token":"tok-123"/);

  // After a reload the field is empty and says a token is saved; a save of another field keeps it.
  await page.reload();
  const token = page.locator('.plates-card').getByLabel('API token');
  await token.waitFor();
  assert.equal(await token.inputValue(), '');
  assert.equal(await token.getAttribute('placeholder'), 'A token is saved');
  assert.doesNotMatch(await page.content(), /tok-123/);
  await screenshots(page, 'saved', page.locator('.plates-card'));
  await page.locator('.plates-card').getByLabel('Region (optional)').fill('nz');
  await save(page);
  assert.match(await stored(), /"token":"tok-123"/);

  // Another reader: the saved token doesn't go with it, and the field says so.
  await page.locator('.plates-card').getByLabel('Plate reader').selectOption('codeproject');
  await page.locator('.plates-card').getByLabel('Address').fill('http://192.168.1.30:32168');
  assert.equal(await token.getAttribute('placeholder'), 'Type the token again');
  await screenshots(page, 'changed-reader', page.locator('.plates-card'));
  await save(page);
  const changed = await settings();
  assert.equal(changed.alpr.kind, 'codeproject');
  assert.equal(changed.secrets['alpr.token'], undefined);
  assert.doesNotMatch(await stored(), /tok-123/);
  assert.ok(!(await token.getAttribute('placeholder')), 'no saved token to speak of');
});

test('the camera editor turns the detector and the plate reader on for one camera', async (t) => {
  const res = await server.api('/api/cameras', {
    method: 'POST', cookie: owner, body: { name: 'Drive', brand: 'generic', mainUrl: 'rtsp://drive.invalid/cam?size=640x360' },
  });
  assert.equal(res.status, 200, await res.clone().text());
  const id = (await res.json()).id;
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/cameras/' + id);
  await page.getByRole('radio', { name: 'Detection' }).click();
  const choice = page.getByLabel('Check the event picture with');
  assert.equal(await choice.inputValue(), 'none');
  assert.deepEqual(await choice.locator('option').allTextContents(), [
    'Object recogniser on this server (automatic)', 'Object detector (CodeProject.AI / DeepStack)',
    'My trained recogniser', 'Nothing extra']);
  await page.getByText('Needs a plate reader (Settings › Detection) or an AI account').waitFor();
  await choice.selectOption('http');
  await page.getByText('Read number plates').click();
  await screenshots(page, 'camera-detection', choice);
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Camera saved').waitFor();
  const cams = (await (await server.api('/api/state', { cookie: owner })).json()).cameras;
  const cam = cams.find((c) => c.id === id);
  assert.equal(cam.full.detect.detector, 'http');
  assert.equal(cam.full.detect.alpr, true);
});
