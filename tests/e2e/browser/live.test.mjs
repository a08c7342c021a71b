// The live wall and the camera page in a real browser against the real server and the stand-in
// engine: empty states, the wall with 1, 4 and 9 cameras, groups, full screen and Back, zoom, camera
// moves on a fake ONVIF camera, the siren and light on a fake Reolink camera, record now and the
// recent events.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Server, startFake, fakeOnvif, fakeReolink, eventually, failOnScriptErrors, launchBrowser, newContext, ownerPassword, screenshotDir, screenshots, signIn,
} from './fixture.mjs';

let server, browser, owner, onvif, reolink;
const shots = screenshotDir(import.meta.url);

before(async () => {
  [server, browser, onvif, reolink] = await Promise.all([
    Server.start(), launchBrowser(), startFake(fakeOnvif, ['-user', 'admin', '-password', 'secret']),
    startFake(fakeReolink),
  ]);
  owner = await server.setup({ siteName: 'Hill House' });
  await server.addUser(owner, { username: 'ann', password: 'secret2', role: 'user' });
});

after(async () => {
  await browser?.close();
  await Promise.all([server?.stop(), onvif?.stop(), reolink?.stop()]);
});

// What a fake camera's control port logged, one object a request.
const requests = async (fake) => (await fake.control('/requests', 'GET')).split('\n').filter(Boolean).map((l) => JSON.parse(l));

// A page in a fresh context, signed in as `user`; `init` runs before the application's scripts.
async function open(t, { user = 'owner', viewport, init, hasTouch } = {}) {
  const context = await newContext(browser, server, { ...(viewport ? { viewport } : {}), ...(hasTouch ? { hasTouch } : {}) });
  t.after(() => context.close());
  await signIn(context, server, user, user === 'owner' ? ownerPassword : 'secret2');
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  failOnScriptErrors(t, page);
  return page;
}

async function json(res) {
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  return res.json();
}

const addCamera = (body) => server.api('/api/cameras', { method: 'POST', cookie: owner, body }).then(json);
const putCamera = (cam) => server.api('/api/cameras/' + cam.id, { method: 'PUT', cookie: owner, body: cam }).then(json);

// Picture shapes of the test cameras, so the rows have something to justify.
const SHAPES = [[1920, 1080], [1280, 960], [1920, 1080], [1080, 1920], [2560, 1080], [1920, 1080], [640, 480], [1920, 1080], [1280, 720]];
const cams = [];
async function camerasUpTo(n) {
  while (cams.length < n) {
    const i = cams.length;
    const [width, height] = SHAPES[i];
    cams.push(await addCamera({
      // The stream is a small copy of the shape, to spare the machine nine big encoders.
      name: `Camera ${i + 1}`, brand: 'generic',
      mainUrl: `rtsp://cam.invalid/c${i}?pattern=ball&size=${Math.round(width / 4)}x${Math.round(height / 4)}`,
      features: { width, height },
      // The balls move: server motion detection would fill the quiet event strip these tests look at.
      detect: { source: 'off' },
    }));
  }
}

// Before a screenshot: once the player element is there, until every picture plays (the player's own
// tests judge the playing; a screenshot without it is still worth looking at, so it only says so).
async function playing(page, name) {
  if (!(await page.evaluate(() => !!customElements.get('wv-player')))) return;
  const states = () => page.locator('wv-player').evaluateAll((els) => els.map((p) => ({
    camera: p.getAttribute('camera'), state: p.state, mode: p.mode, time: p.video ? p.video.currentTime : null })));
  await eventually(async () => (await states()).every((p) => p.state === 'live' && (p.mode === 'mjpeg' || p.time > 0.2)),
    'every picture to play', 30000)
    .catch(async () => console.log(`${name}: screenshot without every picture: ${JSON.stringify(await states())}`));
}

test('an empty system says so, with the ways to add cameras for administrators', async (t) => {
  const page = await open(t);
  await page.goto('/');
  await page.getByRole('heading', { name: 'No cameras yet' }).waitFor();
  assert.equal(await page.getByRole('link', { name: 'Add a camera' }).getAttribute('href'), '#/settings/cameras/new');
  assert.equal(await page.getByRole('link', { name: 'Import from Frigate' }).getAttribute('href'), '#/settings/import');
  assert.equal(await page.locator('.ready-banner').count(), 0, 'no readiness banner while the check is not there');
  await screenshots(page, shots, 'empty');

  const viewer = await open(t, { user: 'ann' });
  await viewer.goto('/');
  await viewer.getByRole('heading', { name: 'No cameras yet' }).waitFor();
  assert.equal(await viewer.getByRole('link', { name: 'Add a camera' }).count(), 0);
});

test('an unknown camera shows "Camera not found" with a way back', async (t) => {
  const page = await open(t);
  await page.goto('/#/camera/nope');
  await page.getByRole('heading', { name: 'Camera not found' }).waitFor();
  await screenshots(page, shots, 'camera-not-found');
  await page.getByRole('link', { name: 'All cameras' }).click();
  await page.getByRole('heading', { name: 'No cameras yet' }).waitFor();
});

test('the wall with 1, 4 and 9 cameras keeps every tile in its camera shape', async (t) => {
  // A first camera that arrives with the periodic state load is laid out like any other.
  const clocked = await open(t);
  await clocked.clock.install();
  await clocked.goto('/');
  await clocked.getByRole('heading', { name: 'No cameras yet' }).waitFor();
  await camerasUpTo(1);
  await clocked.clock.runFor(30000);
  await eventually(async () => {
    const b = await clocked.locator('.tile').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
    return b.length === 1 && Math.abs(b[0].width / b[0].height - 16 / 9) < 0.03;
  }, 'the new camera laid out');
  await clocked.close();

  const page = await open(t);
  for (const n of [1, 4, 9]) {
    await camerasUpTo(n);
    await page.goto('/');
    await page.reload();
    await eventually(async () => (await page.locator('.tile').count()) === n, `${n} tiles`);
    // A new layout moves the players; it never makes new ones (which would connect again).
    await page.locator('wv-player').evaluateAll((els) => els.forEach((el, i) => { el.dataset.tag = String(i); }));
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      await eventually(async () => {
        const boxes = await page.locator('.tile').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
        return boxes.every((b, i) => {
          const [w, h] = SHAPES[i];
          return Math.abs(b.width / b.height - w / h) < 0.03 && b.right <= size.width + 0.5;
        });
      }, `tiles of ${n} cameras in their shapes at ${size.width}`);
      if (size.width === 1280) {
        const bottom = await page.locator('.tile').last().evaluate((e) => e.getBoundingClientRect().bottom);
        assert.ok(bottom <= size.height, `${n} cameras fit the desktop screen (${bottom})`);
      }
    }
    assert.deepEqual(await page.locator('wv-player').evaluateAll((els) => els.map((el) => el.dataset.tag)),
      Array.from({ length: n }, (_, i) => String(i)), 'the same players after the layout changed');
    await page.setViewportSize({ width: 1280, height: 800 });  // every tile on screen, so every tile plays
    await playing(page, `wall-${n}`);
    await screenshots(page, shots, `wall-${n}`);
  }
  const first = page.locator('.tile').first();
  assert.equal(await first.getAttribute('href'), `#/camera/${cams[0].id}?full=1`);
  assert.equal(await first.locator('wv-player').getAttribute('camera'), cams[0].id);
  await page.getByText('All quiet').waitFor();

  // Fixed tiles per row, kept across visits.
  await page.getByRole('button', { name: 'Tiles per row' }).click();
  await page.getByRole('menuitemradio', { name: '3 per row' }).click();
  await page.locator('.wall-grid.cols-3').waitFor();
  assert.equal(await page.locator('wv-player[data-tag="0"]').count(), 1, 'the same players in a fixed grid');
  await page.reload();
  await page.locator('.wall-grid.cols-3').waitFor();
  await screenshots(page, shots, 'wall-9-grid3');
  await page.getByRole('button', { name: 'Tiles per row' }).click();
  await page.getByRole('menuitemradio', { name: 'Auto' }).click();
  await page.locator('.wall.justified').waitFor();
});

test('groups: buttons for them, an empty group says so, a stored group that is gone shows all', async (t) => {
  await camerasUpTo(9);
  await putCamera({ ...cams[8], group: 'Garage', enabled: false });
  await putCamera({ ...cams[0], group: 'Front' });
  await putCamera({ ...cams[1], group: 'Front' });

  const page = await open(t, { init: () => localStorage.setItem('wv.group', JSON.stringify('Shed')) });
  await page.goto('/');
  const groups = page.getByRole('radiogroup', { name: 'Camera group' });
  await groups.waitFor();
  assert.deepEqual(await groups.getByRole('radio').allTextContents(), ['All', 'Front', 'Garage']);
  assert.equal(await groups.getByRole('radio', { name: 'All' }).getAttribute('aria-checked'), 'true');
  await eventually(async () => (await page.locator('.tile').count()) === 8, 'every enabled camera');

  await groups.getByRole('radio', { name: 'Front' }).click();
  await eventually(async () => (await page.locator('.tile').count()) === 2, 'the two front cameras');
  await groups.getByRole('radio', { name: 'Garage' }).click();
  await page.getByRole('heading', { name: 'Nothing in Garage is turned on' }).waitFor();
  assert.equal(await page.locator('.tile').count(), 0);
  await screenshots(page, shots, 'empty-group');
  assert.equal(await page.evaluate(() => localStorage.getItem('wv.group')), '"Garage"');
  await groups.getByRole('radio', { name: 'All' }).click();
  await eventually(async () => (await page.locator('.tile').count()) === 8, 'all again');
});

test('what is happening, the unseen count and the setting-up banner', async (t) => {
  await camerasUpTo(2);
  const page = await open(t);
  const open4 = [['person', 0], ['vehicle', 1], ['animal', 0], ['doorbell', 1]].map(([label, c], i) => ({
    id: 90 + i, camera: cams[c].id, kind: 'object', label, start: Date.now() - i * 1000, end: 0,
  }));
  await page.route('**/api/state', async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: { ...(await res.json()), active: open4, unseen: 1234 } });
  });
  let asked = 0;
  await page.route('**/api/readiness', (route) => {
    asked++;
    return route.fulfill({ json: { done: 3, total: 5, frigate: false, checks: [
      { ok: true, title: 'Cameras added' }, { ok: false, title: 'Alerts on a phone' }, { ok: false, title: 'Backups' },
    ] } });
  });
  await page.goto('/');
  const banner = page.getByRole('region', { name: 'Setting up' });
  await banner.getByText('Finish setting up').waitFor();
  await banner.getByText('3 of 5 ready').waitFor();
  await banner.getByText('Alerts on a phone · Backups').waitFor();
  assert.equal(await banner.getByRole('link', { name: 'Open ready check' }).getAttribute('href'), '#/settings/switch');

  const chips = page.locator('.happening-list .chip-live');
  assert.deepEqual(await chips.allTextContents(),
    [`Person · ${cams[0].name}`, `Vehicle · ${cams[1].name}`, `Animal · ${cams[0].name}`]);
  assert.equal(await page.locator('.happening-list .more-link').textContent(), '+1 more');
  assert.equal(await page.locator('.unseen-link').textContent(), '999+ unseen');
  assert.equal(await page.locator('.tile').first().locator('.tile-event').textContent(), 'Person');
  assert.equal(await page.locator('.topbar .happening').count(), 0, 'the top bar leaves it to the wall');
  await screenshots(page, shots, 'wall-happening');

  await banner.getByRole('button', { name: 'Hide for good' }).click();
  await banner.waitFor({ state: 'hidden' });
  await page.reload();
  await page.locator('.tile').first().waitFor();
  assert.equal(await banner.count(), 0);
  assert.equal(asked, 1, 'a hidden banner is not asked for again');
});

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
    name: 'Dome', brand: 'onvif', host: '127.0.0.1', httpPort: onvif.port, username: 'admin', password: 'secret',
    mainUrl: 'rtsp://cam.invalid/dome?pattern=ball', ptz: true,
  });
  const page = await open(t);
  await page.goto(`/#/camera/${dome.id}`);
  const ops = async () => (await requests(onvif)).map((r) => r.op).filter((op) => ['ContinuousMove', 'Stop', 'GotoPreset'].includes(op));
  await onvif.control('/clear', 'POST');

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
  const moves = (await requests(onvif)).filter((r) => r.op === 'ContinuousMove');
  assert.deepEqual(moves.map((m) => [m.values['PanTilt.x'], m.values['PanTilt.y']]), [['-0.50', '0.00'], ['0.50', '0.00']]);
  await playing(page, 'camera-ptz');
  await screenshots(page, shots, 'camera-ptz');
});

test('the siren sounds only after confirming; the light goes on for a minute', async (t) => {
  const yard = await addCamera({
    name: 'Yard', brand: 'reolink', host: '127.0.0.1', httpPort: reolink.http, username: 'admin', password: '',
    mainUrl: 'rtsp://cam.invalid/yard?pattern=ball', features: { siren: true, spotlight: true },
  });
  const page = await open(t);
  const features = [];
  page.on('request', (r) => { if (r.url().endsWith('/feature')) features.push(r.postDataJSON()); });
  await page.goto(`/#/camera/${yard.id}`);
  const siren = async () => JSON.parse(await reolink.control('/state', 'GET')).siren;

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
