// The first hour without a stream engine, and with a camera that is down: in a real browser against
// the real server. Without go2rtc the Live page and the add-camera test say what is missing and where
// to put it, and a camera can be added anyway; with the stand-in engine, a camera that does not answer
// is told apart from the other failures, can be added anyway and is then shown offline.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import { mkdir } from 'node:fs/promises';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage, sizes } from './fixture.mjs';

let browser;
const shots = screenshotDir(import.meta.url);

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A signed-in page at the route; script errors fail the test.
async function open(t, server, route) {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#' + route);
  await page.locator('.topbar').waitFor();
  return page;
}

async function state(server, cookie) {
  return (await server.api('/api/state', { cookie })).json();
}

// Screenshots at both sizes with the element in view (the add-camera steps are longer than a screen).
async function shotsOf(page, element, name) {
  await mkdir(shots, { recursive: true });
  for (const size of sizes) {
    await page.setViewportSize(size);
    await element.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: path.join(shots, `${name}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(sizes[0]);
}

// Waits until the server has found the camera's recorder failing, then loads the page afresh, so it
// shows the state as it is now rather than at its next half-minute refresh.
async function afterRecorderFails(page, server, cookie, id, route) {
  await eventually(async () => {
    const h = (await state(server, cookie)).health[id] || {};
    return (h.recording || []).some((r) => r.status === 'retrying');
  }, `${id}'s recorder to fail`, 60000);
  await page.goto('/#' + route);
  await page.reload();
  await page.locator('.topbar').waitFor();
}

// Fills the add-camera form for a pasted link and runs the test.
async function testLink(page, name, link) {
  await page.getByLabel('Brand').selectOption('generic');
  await page.getByLabel('Name', { exact: true }).fill(name);
  await page.getByLabel('Main stream link').fill(link);
  await page.getByRole('button', { name: 'Test connection' }).click();
}

test('without the engine: the Live page and the add-camera test say what is missing, and Add anyway adds the camera', async (t) => {
  // Where `make run` looks for it: a path in bin/ that holds nothing.
  const missing = path.join(os.tmpdir(), `wv-no-engine-${process.pid}`, 'bin', 'go2rtc');
  const server = await Server.start({ WV_GO2RTC: missing });
  t.after(() => server.stop());
  const owner = await server.setup();

  // The start line names the program looked for and what to do, once.
  const lines = server.log().filter((l) => l.includes('go2rtc not found'));
  assert.equal(lines.length, 1, lines.join('\n'));
  assert.match(lines[0], new RegExp(`stream engine: go2rtc not found \\(${missing}\\)\\. Download go2rtc 1\\.9\\.12 or later from https://github\\.com/AlexxIT/go2rtc/releases and save it as ${missing} \\(executable\\)`));

  const page = await open(t, server, '/');
  const banner = page.locator('.engine-banner');
  await banner.getByText('The stream engine (go2rtc) is missing').waitFor();
  assert.match(await banner.innerText(), /Without it there is no live view and no recording\./);
  assert.match(await banner.innerText(), new RegExp(`save it as ${missing} \\(executable\\)`));
  await page.getByText('No cameras yet').waitFor();
  await screenshots(page, shots, 'live-no-engine');

  await page.getByRole('link', { name: 'Add a camera' }).click();
  await page.waitForURL(/#\/settings\/cameras\/new$/);
  await testLink(page, 'Porch', 'rtsp://porch.invalid/stream1');
  const failed = page.locator('.cam-failed');
  await failed.getByText('The stream engine is missing').waitFor({ timeout: 30000 });
  assert.match(await failed.innerText(), new RegExp(`save it as ${missing} \\(executable\\).* You can add the camera now: it connects once the engine runs\\.`, 's'));
  assert.match(await failed.innerText(), /couldn't open the main stream: the stream engine \(go2rtc\) is missing/);
  assert.ok(await page.getByRole('button', { name: 'Add camera' }).isDisabled());
  await shotsOf(page, failed, 'add-no-engine');

  await page.getByRole('button', { name: 'Add anyway' }).click();
  await page.waitForURL(/#\/settings\/cameras\/porch$/);
  await page.getByText('Porch added. It shows as offline until it answers.').waitFor();
  const porch = (await state(server, owner)).cameras.find((c) => c.id === 'porch');
  assert.equal(porch.full.mainUrl, 'rtsp://porch.invalid/stream1');

  // Its recorder cannot read the engine's restream: the camera is offline on the list and the wall,
  // and the wall still says what is missing.
  await afterRecorderFails(page, server, owner, 'porch', '/settings/cameras');
  await page.locator('.cam-state.offline', { hasText: 'Offline' }).waitFor();
  await page.goto('/#/');
  await page.locator('.tile-offline').waitFor();
  await banner.waitFor();
  await screenshots(page, shots, 'live-no-engine-camera');

  // A viewer is told that video is unavailable, without the server's paths.
  await server.addUser(owner, { username: 'viewer', cameras: ['porch'] });
  const viewer = await signedInPage(t, browser, server, { username: 'viewer', password: 'secret2' });
  await viewer.goto('/#/');
  const seen = viewer.locator('.engine-banner');
  await seen.waitFor();
  assert.match(await seen.innerText(), /An administrator needs to install it\./);
  assert.doesNotMatch(await seen.innerText(), /go2rtc\/releases|bin\/go2rtc/);
});

test('with the engine: a camera that does not answer is told apart, added anyway and shown offline', async (t) => {
  const server = await Server.start();
  t.after(() => server.stop());
  const owner = await server.setup();
  const page = await open(t, server, '/settings/cameras/new');
  assert.equal(await page.locator('.engine-banner').count(), 0);

  // The stand-in engine answers for this link as for a camera that cannot be reached.
  await testLink(page, 'Shed', 'rtsp://shed.invalid/cam?offline=1');
  const failed = page.locator('.cam-failed');
  await failed.getByText('The camera didn’t answer').waitFor({ timeout: 30000 });
  assert.match(await failed.innerText(), /If it is only off for now, add it anyway: it shows as offline until it answers\./);
  assert.match(await failed.innerText(), /couldn't open the main stream: streams: dial tcp shed\.invalid:554: connect: connection refused/);
  await shotsOf(page, failed, 'add-unreachable');

  // A link the engine refuses, and a login the camera refuses, offer no Add anyway.
  await page.route('**/api/cameras/test', (route) => route.fulfill({
    json: { ok: false, reason: 'login', error: "couldn't open the main stream: streams: wrong user/pass", camera: {}, info: {} },
  }));
  await page.getByRole('button', { name: 'Test connection' }).click();
  await failed.getByText('Wrong user name or password').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Add anyway' }).count(), 0);
  await page.unroute('**/api/cameras/test');

  await page.getByRole('button', { name: 'Test connection' }).click();
  await failed.getByText('The camera didn’t answer').waitFor({ timeout: 30000 });
  await page.getByRole('button', { name: 'Add anyway' }).click();
  await page.waitForURL(/#\/settings\/cameras\/shed$/);
  await page.getByText('Shed added. It shows as offline until it answers.').waitFor();

  await afterRecorderFails(page, server, owner, 'shed', '/settings/cameras');
  await page.locator('.cam-state.offline', { hasText: 'Offline' }).waitFor();
  await screenshots(page, shots, 'list-offline');
  await page.goto('/#/');
  await page.locator('.tile-offline').waitFor();
  const h = (await state(server, owner)).health.shed;
  assert.notEqual(h.online, true);
});
