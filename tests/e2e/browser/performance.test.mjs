// Settings › Performance in a real browser against the real server: a load profile saved into the
// settings and then into every camera's motion detection, a camera that refuses counted, the quality
// and fine-tune values, and the usage card's polling that ends with the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage } from './fixture.mjs';

let server, browser, owner;
const shots = screenshotDir(import.meta.url);

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup();
  for (const name of ['Yard', 'Door']) {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie: owner, body: { name, brand: 'generic', mainUrl: `rtsp://${name.toLowerCase()}.invalid/cam` },
    });
    assert.equal(res.status, 200, await res.text());
  }
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const settingsDoc = async () => (await server.api('/api/settings', { cookie: owner })).json();

// Each camera's server motion settings as stored, by id.
async function motionOf() {
  const st = await (await server.api('/api/state', { cookie: owner })).json();
  return Object.fromEntries(st.cameras.map((c) => [c.id, c.full.detect.server]));
}

// A signed-in page on the Performance page; `log` holds the changes it sends and their ends, in order.
async function open(t, init) {
  const page = await signedInPage(t, browser, server);
  const log = [];
  const line = (r) => `${r.method()} ${new URL(r.url()).pathname}`;
  page.on('request', (r) => { if (r.method() !== 'GET' && r.url().includes('/api/')) log.push(line(r)); });
  page.on('requestfinished', (r) => { if (r.method() !== 'GET' && r.url().includes('/api/')) log.push('done ' + line(r)); });
  if (init) await init(page);
  await page.goto('/#/settings/performance');
  await page.getByRole('heading', { name: 'Server load' }).waitFor();
  return { page, log };
}

const bar = (page) => page.getByRole('region', { name: 'Unsaved changes' });
const noBar = (page) => eventually(async () => (await page.locator('.unsaved-bar').count()) === 0, 'the bar to go');

test('a picked profile is saved into the settings, then into every camera, one after the other', async (t) => {
  const before = await motionOf();
  assert.deepEqual(Object.keys(before), ['yard', 'door']);
  const { page, log } = await open(t);
  await page.getByText('Processor cores').waitFor();  // the usage card has its first answer
  await screenshots(page, shots, 'performance');
  // The stored defaults name a profile whose values they are not: none is marked as in use.
  await page.getByText('No profile is in use: the values under Fine-tune match none of them.').waitFor();
  for (const name of [/Ultra-light/, /Balanced/, /Best quality/]) {
    assert.equal(await page.getByRole('radio', { name }).isChecked(), false, String(name));
  }

  await page.getByRole('radio', { name: /Best quality/ }).check();
  for (const [label, value] of [['GIF width', '640'], ['GIF frames', '8'], ['GIF length', '5'], ['Event picture width', '1920'], ['Video jobs at once', '3']]) {
    assert.equal(await page.getByLabel(label, { exact: true }).inputValue(), value, label);
  }
  assert.equal(await page.getByRole('radio', { name: 'Full quality' }).getAttribute('aria-checked'), 'true');
  await page.getByText('Saving also sets motion detection on every camera.').waitFor();
  await bar(page).getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast').getByText('Motion detection set on every camera').waitFor();
  await noBar(page);

  assert.deepEqual(log, [
    'PUT /api/settings', 'done PUT /api/settings',
    'PUT /api/cameras/yard', 'done PUT /api/cameras/yard',
    'PUT /api/cameras/door', 'done PUT /api/cameras/door',
  ]);
  const perf = (await settingsDoc()).performance;
  assert.deepEqual([perf.profile, perf.gifWidth, perf.gifFps, perf.gifSeconds, perf.snapWidth, perf.liveDefault, perf.maxFFmpeg],
    ['quality', 640, 8, 5, 1920, 'main', 3]);
  assert.equal(await page.getByRole('radio', { name: /Best quality/ }).isChecked(), true);
  assert.equal(await page.getByText('No profile is in use').count(), 0);
  const after = await motionOf();
  for (const id of ['yard', 'door']) {
    assert.deepEqual(after[id], { ...before[id], mode: 'fps', fps: 5, width: 320 }, id);
  }
});

test('a camera whose save fails is counted and named; the others still change', async (t) => {
  const before = await motionOf();
  const { page, log } = await open(t, (p) => p.route('**/api/cameras/door', (route) => (route.request().method() === 'PUT'
    ? route.fulfill({ status: 500, json: { error: 'the disk is full' } }) : route.continue())));
  await page.getByRole('radio', { name: /Ultra-light/ }).click();
  await bar(page).getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast-error').getByText('1 camera could not be changed: the disk is full').waitFor();
  const box = page.locator('.perf-failed');
  assert.match(await box.innerText(), /1 camera could not be changed:\s*Door: the disk is full/);
  await noBar(page);
  await box.scrollIntoViewIfNeeded();
  await screenshots(page, shots, 'performance-failed');

  assert.deepEqual(log.filter((l) => !l.startsWith('done')), ['PUT /api/settings', 'PUT /api/cameras/yard', 'PUT /api/cameras/door']);
  assert.equal((await settingsDoc()).performance.profile, 'ultralight');
  const after = await motionOf();
  assert.deepEqual(after.yard, { ...before.yard, mode: 'keyframes', width: 160 }, 'the fps stays the camera\'s own');
  assert.deepEqual(after.door, before.door);
});

test('quality and fine-tune are saved with the settings alone; undo drops a picked profile', async (t) => {
  const cams = await motionOf();
  const { page, log } = await open(t);
  await page.getByRole('radio', { name: 'Light', exact: true }).click();
  await page.getByRole('radio', { name: 'HD', exact: true }).click();
  await page.getByText('Sharper videos, made with more work for the server.').waitFor();
  await page.getByLabel('Hardware acceleration').selectOption('none');
  await page.getByLabel('GIF width').selectOption('800');
  await page.getByLabel('GIF length').selectOption('10');
  await page.getByLabel('Event picture width').selectOption('0');
  await page.locator('.perf-grid').scrollIntoViewIfNeeded();
  await screenshots(page, shots, 'performance-finetune');
  await bar(page).getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast').getByText('Saved').waitFor();
  await noBar(page);
  assert.deepEqual(log, ['PUT /api/settings', 'done PUT /api/settings']);
  const perf = (await settingsDoc()).performance;
  assert.deepEqual([perf.liveDefault, perf.eventVideo, perf.hwaccel, perf.gifWidth, perf.gifSeconds, perf.snapWidth, perf.profile],
    ['sub', 'hd', 'none', 800, 10, 0, 'ultralight']);

  // The profile already stored, picked again, still offers to set the cameras; Undo takes that back.
  await page.getByRole('radio', { name: /Ultra-light/ }).click();
  await bar(page).getByRole('button', { name: 'Undo' }).click();
  await noBar(page);
  assert.equal(await page.getByLabel('GIF width').inputValue(), '800');
  assert.equal(await page.getByText('Saving also sets motion detection on every camera.').count(), 0);
  assert.equal(log.length, 2);
  assert.deepEqual(await motionOf(), cams);
});

test('the usage card asks every 5 seconds while the page is open, and stops when it goes', async (t) => {
  let asked = 0;
  const system = {
    hwaccel: 'vaapi', gpu: 'working: Intel/AMD video engine (VAAPI)',
    processes: { threads: 12, heapMB: 57.4, cpus: 4 },
  };
  const { page } = await open(t, async (p) => {
    await p.clock.install();
    await p.route('**/api/system', (route) => { asked++; return route.fulfill({ json: system }); });
  });
  const card = page.locator('.card').filter({ has: page.getByRole('heading', { name: "What it's using right now" }) });
  await card.getByText('working: Intel/AMD video engine (VAAPI)').waitFor();
  const figures = await card.locator('.figure').evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, ' ')));
  assert.deepEqual(figures, ['Processor —', 'Memory 57 MB', 'Processor cores 4', 'Hardware acceleration Intel/AMD (VAAPI)']);
  assert.equal(asked, 1);

  system.processes.heapMB = 80;
  await page.clock.runFor(5000);
  await card.getByText('80 MB').waitFor();
  assert.equal(asked, 2);

  await page.getByRole('link', { name: /General/ }).click();
  await page.getByRole('heading', { name: 'General', level: 1 }).waitFor();
  await page.clock.runFor(30000);
  // A request of our own, answered, is the mark that anything the timers started has been sent.
  await page.evaluate(() => fetch('/api/health').then((r) => r.text()));
  assert.equal(asked, 2);
});
