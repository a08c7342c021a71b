// Motion training in a real browser against the real server, whose detector reads a stand-in stream
// with a moving ball: the overlay draws the moving cells from one shared poll that stops while the
// picture is scrolled away; painting and erasing send the right ignore and unlearn lists and the
// overlay follows; the teach queue is answered by keys, swipes and chips, and a failed send steps
// back with its error; the learning settings are saved from Settings › Detection.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage } from './fixture.mjs';

let server, browser, owner;
const shots = screenshotDir(import.meta.url);
const LEARNED = [20, 21];

// A cell set as the server and the page write it: 36 hex digits, cell 4d+b as bit b of digit d.
const pack = (cells) => {
  const d = new Array(36).fill(0);
  for (const c of cells) d[c >> 2] |= 1 << (c & 3);
  return d.map((v) => v.toString(16)).join('');
};

// The page draws after each input, answer and poll, so an attribute is read until it shows what is expected.
async function attrIs(locator, name, want) {
  let got;
  try {
    await eventually(async () => (got = await locator.getAttribute(name)) === want, `${name} ${want}`, 10000);
  } catch {
    assert.equal(got, want, name);
  }
}

const json = async (pathname) => {
  const res = await server.api(pathname, { cookie: owner });
  if (res.status !== 200) assert.fail(`${pathname}: ${res.status} ${await res.text()}`);
  return res.json();
};

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup();
  // Events end after 3 s of motion, so the moving ball leaves a row of ended motion events to teach.
  const res = await server.api('/api/cameras', {
    method: 'POST', cookie: owner,
    body: {
      name: 'Yard', brand: 'generic',
      mainUrl: 'rtsp://yard.invalid/cam?size=320x180&fps=10&gop=10&pattern=ball',
      detect: { source: 'server', maxEventSec: 3, server: { learned: LEARNED } },
    },
  });
  assert.equal(res.status, 200, await res.text());
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function cameraPage(t) {
  const page = await signedInPage(t, browser, server);
  const polls = [];
  const isPoll = (r) => new URL(r.url()).pathname === '/api/cameras/yard/motion/live';
  // Requests of the feed running at once, and the most seen so far.
  polls.running = 0;
  polls.most = 0;
  page.on('request', (r) => {
    if (!isPoll(r)) return;
    polls.push(Date.now());
    polls.most = Math.max(polls.most, ++polls.running);
  });
  for (const end of ['requestfinished', 'requestfailed']) page.on(end, (r) => { if (isPoll(r)) polls.running--; });
  await page.goto('/#/camera/yard');
  await page.locator('.motion-bar .motion-text').filter({ hasText: /^(Motion|Moving) / }).waitFor({ timeout: 45000 });
  return { page, polls };
}

// The overlay's pixels that are drawn orange (moving cells).
const orangePixels = (page) => page.evaluate(() => {
  const c = document.querySelector('canvas.motion-overlay');
  const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
  let n = 0;
  for (let i = 0; i < data.length; i += 4) {
    const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
    if (a > 40 && r > 200 && g > 80 && g < 150 && b < 60) n++;
  }
  return n;
});

// The page point in the middle of a grid cell of the picture.
const cellPoint = (page, cell) => page.evaluate((cell) => {
  const c = document.querySelector('canvas.motion-overlay');
  const r = c.getBoundingClientRect();
  const v = document.querySelector('.zoom-box video');
  const a = v && v.videoWidth > 0 ? v.videoWidth / v.videoHeight : 16 / 9;
  let pw = r.width, ph = r.width / a;
  if (r.width / r.height > a) { pw = r.height * a; ph = r.height; }
  const x0 = r.left + (r.width - pw) / 2, y0 = r.top + (r.height - ph) / 2;
  return { x: x0 + ((cell % 16) + 0.5) * (pw / 16), y: y0 + (Math.floor(cell / 16) + 0.5) * (ph / 9) };
}, cell);

test('the overlay draws the moving cells from one shared poll, which stops while the picture is away', async (t) => {
  const live = await json('/api/cameras/yard/motion/live');
  assert.equal(live.on, true);
  assert.equal(live.learned, pack(LEARNED));
  const { page, polls } = await cameraPage(t);
  assert.equal(await page.locator('canvas.motion-overlay').count(), 1);
  assert.equal(await page.locator('.motion-bar').count(), 1);
  await eventually(async () => (await orangePixels(page)) > 0, 'moving cells drawn');
  await attrIs(page.locator('canvas.motion-overlay'), 'data-learned', pack(LEARNED));
  await page.getByText('Learned', { exact: true }).waitFor();
  await screenshots(page, shots, 'camera');

  // The overlay, the bar and the paint tools share one feed: one request at a time, the next 330 ms
  // after an answer (two feeds would ask twice as often, and at the same time).
  // However slow the machine, n polls take at least n - 1 of those pauses.
  polls.length = 0;
  const from = Date.now();
  await eventually(() => polls.length >= 4, 'the feed polls');
  const n = polls.length, took = Date.now() - from;
  assert.ok(n <= took / 330 + 1, `${n} polls in ${took} ms`);
  assert.equal(polls.most, 1, 'one poll at a time');

  // Scrolled away on a short phone screen, the picture asks nothing; back on screen, it asks again.
  await page.setViewportSize({ width: 390, height: 500 });
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await eventually(() => page.evaluate(() => document.querySelector('.cam-stage').getBoundingClientRect().bottom < 0), 'the picture scrolled away');
  // A poll sent before the picture went away may still be answered: wait for the feed to fall quiet.
  await eventually(() => polls.running === 0 && (!polls.length || Date.now() - polls.at(-1) > 1000), 'the feed stopped');
  polls.length = 0;
  await page.waitForTimeout(2000);
  assert.equal(polls.length, 0, 'no polls while the picture is away');
  await page.evaluate(() => window.scrollTo(0, 0));
  await eventually(() => polls.length > 0, 'polls again');
});

test('painting and erasing send the ignore and unlearn lists, and the overlay follows', async (t) => {
  const { page } = await cameraPage(t);
  const overlay = page.locator('canvas.motion-overlay');
  await page.getByRole('button', { name: 'Paint ignore areas' }).click();
  await overlay.and(page.locator('.painting')).waitFor();

  // One stroke over the first three cells of the top row.
  const p = await Promise.all([0, 1, 2].map((c) => cellPoint(page, c)));
  await page.mouse.move(p[0].x, p[0].y);
  await page.mouse.down();
  await page.mouse.move(p[1].x, p[1].y, { steps: 4 });
  await page.mouse.move(p[2].x, p[2].y, { steps: 4 });
  await page.mouse.up();
  await attrIs(overlay, 'data-ignore', pack([0, 1, 2]));
  await screenshots(page, shots, 'painting');

  // Erase one painted cell and one learned cell.
  await page.getByRole('radio', { name: 'Erase' }).click();
  // The canvas erases once the page has drawn the new brush.
  await page.getByRole('radio', { name: 'Erase' }).and(page.locator('[aria-checked="true"]')).waitFor();
  for (const c of [2, 20]) {
    const q = await cellPoint(page, c);
    await page.mouse.click(q.x, q.y);
  }
  await attrIs(overlay, 'data-ignore', pack([0, 1]));
  await attrIs(overlay, 'data-learned', pack([21]));

  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/cameras/yard/motion/ignore')),
    page.getByRole('button', { name: 'Done' }).click(),
  ]);
  assert.deepEqual(req.postDataJSON(), { ignore: [0, 1], unlearn: [20] });
  await page.getByText('Saved. Movement in the blue areas is ignored.').waitFor();
  await page.getByRole('button', { name: 'Paint ignore areas' }).waitFor();
  await attrIs(overlay, 'data-ignore', pack([0, 1]));
  await attrIs(overlay, 'data-learned', pack([21]));

  // The server kept them, and the next polls agree.
  const stats = await json('/api/cameras/yard/learning');
  assert.deepEqual([stats.ignored, stats.learned], [2, 1]);
  await eventually(async () => {
    const l = await json('/api/cameras/yard/motion/live');
    return l.ignore === pack([0, 1]) && l.learned === pack([21]);
  }, 'the detector to take the new sets');
  await page.waitForTimeout(1000);
  await attrIs(overlay, 'data-ignore', pack([0, 1]));

  // Clear all empties the set; Cancel keeps the saved one.
  await page.getByRole('button', { name: 'Paint ignore areas' }).click();
  await page.getByRole('button', { name: 'Clear all' }).click();
  await attrIs(overlay, 'data-ignore', pack([]));
  await attrIs(overlay, 'data-learned', pack([]));
  await page.getByRole('button', { name: 'Cancel' }).click();
  await attrIs(overlay, 'data-ignore', pack([0, 1]));
  await attrIs(overlay, 'data-learned', pack([21]));
});

test('on a camera turned a quarter, painting follows the turned picture', async (t) => {
  const add = await server.api('/api/cameras', {
    method: 'POST', cookie: owner,
    body: { name: 'Side', brand: 'generic', rotate: 90, mainUrl: 'rtsp://side.invalid/cam?size=320x180&fps=5', detect: { source: 'off' } },
  });
  assert.equal(add.status, 200, await add.text());
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/camera/side');
  await page.getByText('Motion detection is off for this camera').waitFor();
  await page.getByRole('button', { name: 'Paint ignore areas' }).click();
  const overlay = page.locator('canvas.motion-overlay.painting');
  await overlay.waitFor();
  // Turned a quarter to the right, the camera's top-left cell shows at the top right, its last cell
  // at the bottom left.
  const b = await page.locator('.cam-stage .zoom-box').boundingBox();
  await page.mouse.click(b.x + b.width - 4, b.y + 4);
  await page.mouse.click(b.x + 4, b.y + b.height - 4);
  await attrIs(overlay, 'data-ignore', pack([0, 143]));
  await page.getByRole('button', { name: 'Cancel' }).click();
});

test('the teach queue is answered by keys, swipes and chips, and a failed send steps back', async (t) => {
  await eventually(async () => {
    const q = await json('/api/cameras/yard/train?limit=60');
    return q.events.length >= 8;
  }, 'eight ended motion events to teach', 90000);
  const { page } = await cameraPage(t);
  const sent = [];
  page.on('request', (r) => {
    const m = /\/api\/events\/(\d+)\/teach$/.exec(new URL(r.url()).pathname);
    if (m && r.method() === 'POST') sent.push({ id: Number(m[1]), ...r.postDataJSON() });
  });
  // Animations that do not load: each event shows its snapshot instead.
  await page.route('**/api/events/*/preview.gif*', (route) => route.fulfill({ status: 404 }));
  await page.getByRole('button', { name: /Train motion/ }).click();
  const dialog = page.getByRole('dialog', { name: 'Teach Yard' });
  await dialog.waitFor();
  const count = dialog.locator('.tq-count');
  await count.filter({ hasText: /^1 of \d+$/ }).waitFor();
  const total = Number((await count.innerText()).split(' of ')[1]);
  assert.ok(total >= 8 && total <= 60, `queue of ${total}`);
  const still = dialog.locator('.tq-picture img.tq-still');
  await still.waitFor();
  assert.match(await still.getAttribute('src'), /^\/api\/events\/\d+\/snapshot\.jpg/);
  await eventually(() => still.evaluate((img) => img.complete && img.naturalWidth > 0), 'the snapshot to show');
  await screenshots(page, shots, 'queue');

  const at = async (n) => count.filter({ hasText: new RegExp(`^${n} of `) }).waitFor();
  await page.keyboard.press('r');
  await at(2);
  await page.keyboard.press('n');
  await at(3);

  // Swipes: past 40 px the stamp shows; past 80 px sideways it answers.
  const box = await dialog.locator('.tq-picture').boundingBox();
  const swipe = async (dx, dy, stamp) => {
    const y = box.y + box.height / 2;
    const x = box.x + box.width / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx, y + dy, { steps: 8 });
    if (stamp) await dialog.locator('.tq-stamp', { hasText: new RegExp(`^${stamp}$`) }).waitFor();
    else assert.equal(await dialog.locator('.tq-stamp').count(), 0);
    await page.mouse.up();
  };
  await swipe(150, 10, 'Real');
  await at(4);
  await swipe(-150, 10, 'Not real');
  await at(5);
  // A short or mostly vertical move answers nothing.
  await swipe(60, 5, 'Real');
  await swipe(100, 150, '');
  await dialog.locator('.tq-stamp').waitFor({ state: 'detached' });
  await at(5);

  // A chip answers with its reason or kind.
  await dialog.getByRole('button', { name: 'Rain or snow' }).click();
  await at(6);
  await dialog.getByRole('button', { name: 'Person' }).click();
  await at(7);

  // Skip and Back move without answering; Back shows what was answered.
  await page.keyboard.press('s');
  await at(8);
  await page.keyboard.press('ArrowLeft');
  await at(7);
  await page.keyboard.press('ArrowLeft');
  await at(6);
  await dialog.getByText('You said: real, person').waitFor();
  await page.keyboard.press('ArrowRight');
  await at(7);

  // A failed send: the queue steps back to the event and shows the error; the answer is forgotten.
  await page.route('**/api/events/*/teach', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'database is locked' }),
  }), { times: 1 });
  await page.keyboard.press('r');
  await dialog.getByText('Not saved: database is locked').waitFor();
  await at(7);
  assert.equal(await dialog.locator('.tq-given').count(), 0);
  await screenshots(page, shots, 'queue-failed');

  await eventually(() => sent.length === 7, 'seven answers sent');
  const want = [
    { real: true, what: '' }, { real: false, what: '' }, { real: true, what: '' }, { real: false, what: '' },
    { real: false, what: 'rain' }, { real: true, what: 'person' }, { real: true, what: '' },
  ];
  assert.deepEqual(sent.map(({ real, what }) => ({ real, what })), want);
  // What reached the server is stored on the events.
  for (const [i, s] of sent.slice(0, 6).entries()) {
    const ev = await eventually(async () => {
      const e = await json(`/api/events/${s.id}`);
      return e.verdict === (want[i].real ? 'real' : 'false') && e;
    }, `event ${s.id}'s verdict`);
    const data = typeof ev.data === 'string' ? JSON.parse(ev.data) : ev.data;
    assert.equal(data.reason, want[i].what === 'rain' ? 'rain' : '');
  }

  // The progress line counts the six answers; Escape closes and the panel loads the figures again.
  const progress = await dialog.locator('.tq-progress').innerText();
  assert.match(progress, /^\d+ taught today · \d+ examples?$/);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  const stats = await json('/api/cameras/yard/learning');
  assert.ok(stats.taughtToday >= 6, `taught today ${stats.taughtToday}`);
});

test('an empty queue says so, and the learning settings are saved from Settings › Detection', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/detection');
  const card = page.locator('.train-card');
  await card.getByRole('heading', { name: 'Train motion' }).waitFor();
  const panel = card.locator('.learn-panel[data-camera="yard"]');
  await panel.locator('.learn-facts li').first().waitFor();
  await screenshots(page, shots, 'settings');

  const saved = (key) => page.waitForResponse((r) => r.request().method() === 'PUT'
    && r.url().endsWith('/api/cameras/yard/learning') && key in (r.request().postDataJSON() || {}));
  let [res] = await Promise.all([saved('alerts'), panel.getByRole('radio', { name: 'Fewer alerts' }).click()]);
  assert.equal(res.status(), 200);
  await attrIs(panel.getByRole('radio', { name: 'Fewer alerts' }), 'aria-checked', 'true');
  [res] = await Promise.all([saved('sure'), panel.getByRole('radio', { name: '92%' }).click()]);
  assert.equal(res.status(), 200);
  [res] = await Promise.all([saved('sensitivity'), panel.getByLabel('How much change counts as movement').fill('35')]);
  assert.equal(res.status(), 200);
  assert.deepEqual(res.request().postDataJSON(), { sensitivity: 35 });

  const stats = await json('/api/cameras/yard/learning');
  assert.equal(stats.alerts, 'fewer');
  assert.equal(stats.sure, 0.92);
  assert.equal(stats.sensitivity, 35);
  // Without an AI account the AI switches cannot be turned on.
  assert.equal(await panel.getByRole('switch', { name: 'Let AI check motion' }).isDisabled(), true);

  // Balanced is stored as empty and shown as Balanced again.
  [res] = await Promise.all([saved('alerts'), panel.getByRole('radio', { name: 'Balanced' }).click()]);
  assert.equal((await res.json()).alerts ?? '', '');
  await attrIs(panel.getByRole('radio', { name: 'Balanced' }), 'aria-checked', 'true');

  // A second camera with nothing to teach: its queue says so.
  const add = await server.api('/api/cameras', {
    method: 'POST', cookie: owner,
    body: { name: 'Porch', brand: 'generic', mainUrl: 'rtsp://porch.invalid/cam?size=320x180&fps=5', detect: { source: 'off' } },
  });
  assert.equal(add.status, 200, await add.text());
  const porch = card.locator('.learn-panel[data-camera="porch"]');
  await porch.getByRole('button', { name: /Train motion/ }).click();
  const dialog = page.getByRole('dialog', { name: 'Teach Porch' });
  await dialog.getByText('Nothing to teach right now').waitFor();
  await screenshots(page, shots, 'queue-empty');
});
