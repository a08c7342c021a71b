// The camera page in a real browser against the real server and the stand-in engine: full screen and
// Back, zoom, camera moves on a fake ONVIF camera, the siren and light on a fake Reolink camera, record
// now and the recent events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, screenshotDir, screenshots } from './fixture.mjs';
import { liveSuite } from './live_fixture.mjs';

const shots = screenshotDir(import.meta.url);
const live = liveSuite({ fakeCameras: true });
const { cams, open, camerasUpTo, addCamera, putCamera, playing, requests } = live;

test('full screen from a tile; Back leaves it and stays on the camera page', async (t) => {
  await camerasUpTo(1);
  const page = await open(t, { viewport: { width: 390, height: 844 } });
  await page.goto('/');
  await page.locator('.tile').first().click();
  const stage = page.locator('.cam-stage.immersive');
  await stage.waitFor();
  const here = `#/camera/${cams[0].id}`;
  assert.equal(await page.evaluate(() => location.hash), here, '?full=1 is dropped from the address');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('wv-immersive')));
  await playing(page, 'camera-full');
  await page.keyboard.press('Shift');  // the bar, hidden after 3 s, comes back for the picture
  await screenshots(page, shots, 'camera-full');

  await page.goBack();
  await page.locator('.cam-stage:not(.immersive)').waitFor();
  assert.equal(await page.evaluate(() => location.hash), here, 'still on the camera page');
  assert.ok(!(await page.evaluate(() => document.documentElement.classList.contains('wv-immersive'))));
  await page.getByRole('heading', { name: cams[0].name }).waitFor();

  // Leaving with its button takes the history step away again: Back then goes to the wall.
  await page.getByRole('button', { name: 'Full screen' }).click();
  await stage.waitFor();
  await page.getByRole('button', { name: 'Leave full screen' }).click();
  await page.locator('.cam-stage:not(.immersive)').waitFor();
  await page.goBack();
  await page.locator('.wall').waitFor();
});

test('the full-screen bar hides after 3 seconds and a tap, a key or the mouse brings it back', async (t) => {
  await camerasUpTo(1);
  const page = await open(t);
  await page.clock.install();
  await page.goto(`/#/camera/${cams[0].id}`);
  await page.getByRole('button', { name: 'Full screen' }).waitFor();
  // From here the page's time moves only when the test moves it.
  await page.clock.pauseAt(Date.now() + 60000);
  await page.getByRole('button', { name: 'Full screen' }).click();
  const bar = page.locator('.imm-bar');
  await bar.waitFor();
  const box = await page.locator('.zoom-box').boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.move(x, y);
  await page.clock.runFor(3100);
  await bar.waitFor({ state: 'hidden' });

  await page.keyboard.press('Shift');
  await bar.waitFor();
  await page.clock.runFor(3100);
  await bar.waitFor({ state: 'hidden' });

  // A single tap acts only once no second tap can follow (260 ms).
  await page.mouse.down();
  await page.mouse.up();
  await page.clock.runFor(200);
  assert.equal(await bar.isVisible(), false, 'not yet');
  await page.clock.runFor(100);
  await bar.waitFor();
  await page.clock.runFor(3100);
  await bar.waitFor({ state: 'hidden' });

  // Mouse movement too, at most every 250 ms.
  await page.mouse.move(x + 30, y + 30);
  await bar.waitFor();
  await page.keyboard.press('Escape');
  await page.locator('.cam-stage:not(.immersive)').waitFor();
});

test('wheel and double-tap zoom stay between 1x and 8x', async (t) => {
  await camerasUpTo(1);
  const page = await open(t);
  await page.goto(`/#/camera/${cams[0].id}`);
  const zoom = page.locator('.zoom-box');
  await zoom.waitFor();
  const scale = async () => Number(await zoom.getAttribute('data-zoom'));
  let box = await zoom.boundingBox();
  await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.3);
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -400);
  await eventually(async () => (await scale()) === 8, 'the most zoom');
  const pic = async () => page.locator('.zoom-box > .player-box').evaluate((e) => e.getBoundingClientRect().toJSON());
  let p = await pic();
  assert.ok(p.left <= box.x + 0.5 && p.right >= box.x + box.width - 0.5, 'the picture covers its frame');
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 400);
  await eventually(async () => (await scale()) === 1, 'back to 1x');

  // At 1x the wheel scrolls the page on (the playback timeline below makes it taller than the window).
  await page.evaluate(() => window.scrollTo({ top: 0, behavior: 'instant' }));
  await eventually(() => page.evaluate(() => window.scrollY === 0), 'the page back at its top');
  box = await zoom.boundingBox();
  await page.mouse.dblclick(box.x + 40, box.y + 40);
  await eventually(async () => (await scale()) === 2.5, 'a double tap zooms to 2.5x');
  p = await pic();
  assert.ok(Math.abs((box.x + 40 - p.left) / 2.5 - 40) < 1 && Math.abs((box.y + 40 - p.top) / 2.5 - 40) < 1,
    'the tapped spot stays under the finger');
  assert.ok(p.left <= box.x + 0.5 && p.top <= box.y + 0.5 && p.right >= box.x + box.width - 0.5, 'the picture covers its frame');
  await page.mouse.dblclick(box.x + 40, box.y + 40);
  await eventually(async () => (await scale()) === 1, 'and back');
});

test('a two-finger pinch zooms within 1x to 8x and never scrolls the page', async (t) => {
  await camerasUpTo(1);
  const page = await open(t, { viewport: { width: 390, height: 844 }, hasTouch: true });
  await page.goto(`/#/camera/${cams[0].id}`);
  const zoom = page.locator('.zoom-box');
  await zoom.waitFor();
  const box = await zoom.boundingBox();
  const [cx, cy] = [box.x + box.width / 2, box.y + box.height / 2];
  const cdp = await page.context().newCDPSession(page);
  const touch = (type, spread) => cdp.send('Input.dispatchTouchEvent', {
    type, touchPoints: type === 'touchEnd' ? [] : [{ x: cx - spread, y: cy, id: 1 }, { x: cx + spread, y: cy, id: 2 }],
  });
  const scale = async () => Number(await zoom.getAttribute('data-zoom'));
  const pinch = async (from, to) => {
    await touch('touchStart', from);
    for (let k = 1; k <= 8; k++) await touch('touchMove', from + ((to - from) * k) / 8);
  };
  const scrolled = await page.evaluate(() => window.scrollY);
  await pinch(20, 170);
  await eventually(async () => (await scale()) === 8, 'a wide pinch stops at 8x');
  await touch('touchEnd', 0);
  assert.equal(await page.evaluate(() => window.scrollY), scrolled, 'the page stayed');
  await pinch(170, 21.7);  // to 8 × 43.4 / 340 ≈ 1.02x
  await eventually(async () => (await scale()) > 1 && (await scale()) < 1.03, 'pinched back to just above 1x');
  await touch('touchEnd', 0);
  await eventually(async () => (await scale()) === 1, 'let go below 1.03x: back to 1x');
});

test('a press and release on a move button sends exactly one stop', async (t) => {
  const dome = await addCamera({
    name: 'Dome', brand: 'onvif', host: '127.0.0.1', httpPort: live.onvif.port, username: 'admin', password: 'secret',
    mainUrl: 'rtsp://cam.invalid/dome?pattern=ball', ptz: true,
  });
  const page = await open(t);
  await page.goto(`/#/camera/${dome.id}`);
  const ops = async () => (await requests(live.onvif)).map((r) => r.op).filter((op) => ['ContinuousMove', 'Stop', 'GotoPreset'].includes(op));
  await live.onvif.control('/clear', 'POST');

  const left = page.getByRole('button', { name: 'Left', exact: true });
  const lb = await left.boundingBox();
  await page.mouse.move(lb.x + lb.width / 2, lb.y + lb.height / 2);
  await page.mouse.down();
  await eventually(async () => (await ops()).length === 1, 'the move');
  await page.mouse.move(lb.x - 200, lb.y + 300);  // dragging off the button is not a release
  await page.mouse.up();
  await eventually(async () => (await ops()).length === 2, 'the stop');
  await page.locator('.cam-head h1').click();      // focus and pointer gone: nothing more to stop

  const right = page.getByRole('button', { name: 'Right', exact: true });
  await right.focus();
  await page.keyboard.down('Enter');
  await page.keyboard.down('Enter');  // a key held down repeats: still one move
  await page.keyboard.up('Enter');
  await eventually(async () => (await ops()).length >= 4, 'the keyboard move and its stop');

  await page.getByRole('button', { name: 'Door' }).click();
  await eventually(async () => (await ops()).length >= 5, 'the saved position');
  assert.deepEqual(await ops(), ['ContinuousMove', 'Stop', 'ContinuousMove', 'Stop', 'GotoPreset']);
  const moves = (await requests(live.onvif)).filter((r) => r.op === 'ContinuousMove');
  assert.deepEqual(moves.map((m) => [m.values['PanTilt.x'], m.values['PanTilt.y']]), [['-0.50', '0.00'], ['0.50', '0.00']]);
  await playing(page, 'camera-ptz');
  await screenshots(page, shots, 'camera-ptz');
});

test('the siren sounds only after confirming; the light goes on for a minute', async (t) => {
  const yard = await addCamera({
    name: 'Yard', brand: 'reolink', host: '127.0.0.1', httpPort: live.reolink.http, username: 'admin', password: '',
    mainUrl: 'rtsp://cam.invalid/yard?pattern=ball', features: { siren: true, spotlight: true },
  });
  const page = await open(t);
  const features = [];
  page.on('request', (r) => { if (r.url().endsWith('/feature')) features.push(r.postDataJSON()); });
  await page.goto(`/#/camera/${yard.id}`);
  const siren = async () => JSON.parse(await live.reolink.control('/state', 'GET')).siren;

  await page.getByRole('button', { name: 'Siren' }).click();
  const dialog = page.getByRole('dialog', { name: 'Sound the siren?' });
  await dialog.getByText('It is loud and runs for 10 seconds.').waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.deepEqual(features, [], 'nothing sent without confirming');
  assert.ok(!(await siren()), 'the siren is quiet');

  await page.getByRole('button', { name: 'Siren' }).click();
  await dialog.getByRole('button', { name: 'Sound the siren' }).click();
  await eventually(async () => !!(await siren()), 'the siren to sound');
  assert.deepEqual(features, [{ feature: 'siren', on: true, seconds: 10 }]);

  await page.getByRole('button', { name: 'Light' }).click();
  await page.locator('.toast', { hasText: 'Light on for 1 minute' }).waitFor();
  assert.deepEqual(features[1], { feature: 'spotlight', on: true, seconds: 60 });
});

test('record now reaches the trigger route for a camera not recording around the clock', async (t) => {
  await camerasUpTo(2);
  const page = await open(t);
  await page.goto(`/#/camera/${cams[1].id}`);
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith(`/api/cameras/${cams[1].id}/trigger`)),
    page.getByRole('button', { name: 'Record now' }).click(),
  ]);
  assert.equal(res.status(), 200);
  assert.equal(res.request().method(), 'POST');
  await page.locator('.toast', { hasText: 'Recording for 30 seconds' }).waitFor();

  await putCamera({ ...cams[1], group: 'Front', record: { ...cams[1].record, mode: 'continuous' } });
  await page.reload();
  await page.getByRole('button', { name: 'Snapshot' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Record now' }).count(), 0, 'not for continuous recording');
});

test('recent events: the strip, a missing picture, and "Try again" after a failed load', async (t) => {
  await camerasUpTo(1);
  const id = cams[0].id;
  const now = Date.now();
  const events = [
    { id: 41, camera: id, kind: 'object', label: 'person', start: now - 60000, end: 0, snapshot: '' },
    { id: 40, camera: id, kind: 'motion', label: 'motion', start: now - 3600000, end: now - 3590000, snapshot: 'x.jpg' },
  ];
  const page = await open(t);
  let fail = true;
  const asked = [];
  await page.route('**/api/events?*', (route) => {
    asked.push(new URL(route.request().url()).search);
    return fail ? route.fulfill({ status: 500, json: { error: 'database is locked' } }) : route.fulfill({ json: events });
  });
  await page.goto(`/#/camera/${id}`);
  const strip = page.getByRole('region', { name: 'Recent events' });
  await strip.getByText('Events did not load.').waitFor();
  assert.deepEqual(asked, [`?cameras=${id}&limit=12`]);
  fail = false;
  await strip.getByRole('button', { name: 'Try again' }).click();
  await eventually(async () => (await strip.locator('.event-item').count()) === 2, 'two events');
  assert.equal(await strip.getByText('Events did not load.').count(), 0);
  assert.deepEqual(await strip.locator('.event-label').allTextContents(), ['Person ', 'Motion']);
  // The server has no such events: both pictures fall back to plain boxes and are not asked for again.
  await eventually(async () => (await strip.locator('.event-pic.blank').count()) === 2, 'plain boxes');
  assert.equal(await strip.locator('.event-item').first().getAttribute('href'), '#/events/41');
  await playing(page, 'camera');
  await screenshots(page, shots, 'camera');
});
