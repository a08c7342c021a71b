// The Alerts page at phone size against the real server, seeded with events, their pictures and
// animations (made by ffmpeg) and alert_questions rows for some: seen after 1.2 s on the page's clock, batched
// seen requests and the shell's count, Watch and back, swipes just under and just over the thresholds,
// the closing card, "Mark all seen", a live notification adding a card behind the "new" chip, a failed
// load and reduced motion.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage, sizes,
} from './fixture.mjs';

let server, browser, owner, cams;
const shots = screenshotDir(import.meta.url);
const MIN = 60000;
const HOUR = 60 * MIN;

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup({ siteName: 'Hillside' });
  // Cameras that cannot be reached: they make no events of their own.
  cams = {};
  for (const [key, name] of [['front', 'Front door'], ['drive', 'Drive']]) {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie: owner,
      body: { name, brand: 'generic', mainUrl: `rtsp://${key}.invalid/cam?size=640x360&offline=1` },
    });
    assert.equal(res.status, 200, await res.clone().text());
    cams[key] = (await res.json()).id;
  }
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// ---- Seeding: rows straight into the server's database, files into its media folder ----

const q = (v) => (typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`);
const sql = (text) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', path.join(server.dataDir, 'wardvale.db'), text],
  { encoding: 'utf8' });
const mediaDir = () => path.join(server.dataDir, '..', 'media');

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
}

const PATTERNS = ['testsrc2', 'smptebars', 'rgbtestsrc', 'mandelbrot', 'testsrc', 'smptehdbars'];

// One event: its row, its picture and animation when asked, and an alert_questions row unless
// `ask` is ''.
function seed({ id, cam, label = 'person', ago, snapshot = true, gif = false, data = {}, ask = 'useful', reviewed = 0, verdict = '' }) {
  const dir = path.join(mediaDir(), 'events', cam);
  mkdirSync(dir, { recursive: true });
  const pattern = PATTERNS[id % PATTERNS.length];
  let snap = '';
  let anim = '';
  if (snapshot) {
    snap = `events/${cam}/${id}.jpg`;
    ffmpeg('-f', 'lavfi', '-i', `${pattern}=size=640x360:rate=1`, '-frames:v', '1', path.join(mediaDir(), snap));
  }
  if (gif) {
    anim = `events/${cam}/${id}.gif`;
    ffmpeg('-f', 'lavfi', '-i', `${pattern}=size=320x180:rate=5`, '-t', '2', path.join(mediaDir(), anim));
  }
  const start = Date.now() - ago;
  sql(`INSERT INTO events(id,camera,kind,label,start,end,snapshot,gif,data,reviewed,verdict) VALUES(${[id, cam,
    label === 'motion' ? 'motion' : 'object', label, start, start + 8000, snap, anim, JSON.stringify(data), reviewed, verdict].map(q).join(',')});`);
  if (ask) sql(`INSERT INTO alert_questions(event_id,camera,kind,created) VALUES(${id},${q(cam)},${q(ask)},${start + 1000});`);
}

// ---- The page ----

async function phonePage(t, options = {}) {
  const page = await signedInPage(t, browser, server, { viewport: sizes[1], hasTouch: true, ...options });
  await page.clock.install();
  return page;
}

const position = (page) => page.locator('.av-count').innerText();
const shownID = (page) => page.locator('.av-slot .av-card:not([aria-hidden])').getAttribute('data-id');
const seenDots = (page) => page.locator('.av-dot.seen').count();

// Waits for the locator, moving the page's clock on a little at a time: while it is paused the
// components' effects (run after a frame) wait for it too.
async function settle(page, locator, what) {
  await eventually(async () => {
    if (await locator.count()) return true;
    await page.clock.runFor(10);
    return false;
  }, what);
}

async function waitPosition(page, text) {
  await settle(page, page.locator('.av-count', { hasText: new RegExp(`^${text}$`) }), `position ${text}`);
}

// A drag over the picture: down, `ms` of the page's clock, then sideways by dx (after dy up or down).
async function drag(page, dx, { ms = 0, dy = 0, at, during } = {}) {
  const box = await page.locator('.av-stage').boundingBox();
  const x = at ? at.x : box.x + box.width / 2;
  const y = at ? at.y : box.y + 90;
  await page.mouse.move(x, y);
  await page.mouse.down();
  if (dy) await page.mouse.move(x, y + dy, { steps: 4 });
  if (ms) await page.clock.runFor(ms);
  await page.mouse.move(x + dx, y + dy, { steps: 8 });
  if (during) await during();
  await page.mouse.up();
}

test('cards at phone size: seen after 1.2 s, batches, Watch, swipes, the closing card and Mark all seen', async (t) => {
  seed({ id: 101, cam: cams.front, ago: 2 * MIN, gif: true, data: { ai: { description: 'A courier in a yellow jacket leaves a parcel at the door.' } } });
  seed({ id: 102, cam: cams.drive, label: 'vehicle', ago: 9 * MIN, gif: true });
  seed({ id: 103, cam: cams.front, ago: 25 * MIN, data: { crop: [0.2, 0.1, 0.5, 0.8] }, ask: 'who' });
  seed({ id: 104, cam: cams.drive, label: 'animal', ago: 50 * MIN, snapshot: false });
  seed({ id: 105, cam: cams.front, label: 'motion', ago: 3 * HOUR, gif: true });
  seed({ id: 106, cam: cams.drive, ago: 20 * HOUR });
  // Cards too: an event that sent no alert, and one older than a day but within the week.
  seed({ id: 109, cam: cams.drive, ago: 25 * HOUR, ask: '' });
  seed({ id: 110, cam: cams.drive, ago: 30 * HOUR });
  // Never cards: hidden, reviewed, and older than the week.
  seed({ id: 107, cam: cams.front, ago: 5 * MIN, verdict: 'auto-false' });
  seed({ id: 108, cam: cams.front, ago: 6 * MIN, reviewed: 1 });
  seed({ id: 111, cam: cams.front, ago: 8 * 24 * HOUR });

  const page = await phonePage(t);
  // The companion app's bridge, as far as this page uses it.
  await page.addInitScript(() => { window.WardvaleApp = { told: [], alertsSeen() { this.told.push('alertsSeen'); } }; });
  const told = () => page.evaluate(() => window.WardvaleApp.told);
  const seenPosts = [];
  const pictures = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/alerts/seen') seenPosts.push(r.postDataJSON().ids);
    if (/^\/api\/events\/\d+\//.test(u.pathname)) pictures.push(u.pathname + u.search);
  });

  // From Live, through the header's bell: 8 unseen events of the week, and as many cards.
  await page.goto('/#/');
  const bell = page.locator('a.bell .badge');
  await eventually(async () => (await bell.count()) && (await bell.innerText()) === '8', 'the bell at 8');
  await page.clock.pauseAt(Date.now() + 1000);
  await page.locator('a.bell').click();
  await waitPosition(page, '1 of 8');
  assert.equal(await shownID(page), '101');
  const first = page.locator('.av-card[data-id="101"]');
  assert.equal(await first.locator('.av-title').innerText(), 'Person at Front door');
  await first.getByText('A courier in a yellow jacket').waitFor();
  assert.match(await first.locator('.av-picture').getAttribute('src'), /^\/api\/events\/101\/preview\.gif$/);
  // The neighbour's animation is loaded unseen.
  await eventually(() => pictures.includes('/api/events/102/preview.gif'), 'the neighbour preloaded');
  assert.equal(await page.locator('.av-dot').count(), 8);
  await screenshots(page, shots, 'card');
  await page.setViewportSize(sizes[1]);

  // Seen only after 1.2 s on screen; sent 0.4 s after the last seen one.
  await page.clock.runFor(1100);
  assert.equal(await seenDots(page), 0, 'not seen after 1.1 s');
  await page.clock.runFor(150);
  await eventually(async () => (await seenDots(page)) === 1, 'seen after 1.2 s');
  await page.clock.runFor(300);
  assert.deepEqual(seenPosts, [], 'not sent before 0.4 s');
  await page.clock.runFor(100);
  await eventually(() => seenPosts.length === 1, 'the first batch');
  assert.deepEqual(seenPosts[0], [101]);

  // The next card is seen too; Watch on the one after it sends both in one batch and opens the event.
  await page.getByRole('button', { name: 'Older' }).click();
  await waitPosition(page, '2 of 8');
  assert.match(await page.locator('.av-card[data-id="102"] .av-picture').getAttribute('src'), /102\/preview\.gif$/);
  await page.clock.runFor(1250);
  await eventually(async () => (await seenDots(page)) === 2, 'the second seen');
  await page.getByRole('button', { name: 'Older' }).click();
  await waitPosition(page, '3 of 8');
  // The crop is the still of an event whose data holds one.
  assert.match(await page.locator('.av-card[data-id="103"] .av-picture').getAttribute('src'), /^\/api\/events\/103\/snapshot-crop\.jpg$/);
  await page.locator('.av-card[data-id="103"]').getByRole('button', { name: 'Watch' }).click();
  await eventually(() => seenPosts.length === 2, 'the Watch batch');
  assert.deepEqual(seenPosts[1], [102, 103]);
  await eventually(async () => page.url().endsWith('#/events/103?back=alerts'), 'the event opened');
  await page.goBack();
  await waitPosition(page, '3 of 8');
  assert.equal(await seenDots(page), 3, 'the seen marks came back with the stack');

  // Swipes on a 390-pixel card: 22 % is 85.8 pixels; fast is over 0.45 px/ms across more than 30 pixels.
  await drag(page, -80, { ms: 500 });
  await waitPosition(page, '3 of 8');
  await drag(page, -90, { ms: 500 });
  await waitPosition(page, '4 of 8');
  assert.match(await page.locator('.av-card[data-id="104"] .av-picture').getAttribute('src'), /104\/snapshot\.jpg\?make=1$/);
  await drag(page, 28);
  await waitPosition(page, '4 of 8');
  await drag(page, 40, { ms: 100 });
  await waitPosition(page, '4 of 8');
  await drag(page, 34, { ms: 40 });
  await waitPosition(page, '3 of 8');
  await drag(page, -120, { dy: 20 });  // up or down first: the card scrolls
  await waitPosition(page, '3 of 8');

  // Beyond the first card the drag follows at a third and springs back.
  await page.keyboard.press('Home');
  await waitPosition(page, '1 of 8');
  const track = page.locator('.av-track');
  await drag(page, 90, {
    during: async () => assert.match(await track.getAttribute('style'), /calc\(0% \+ 30px\)/),
  });
  await waitPosition(page, '1 of 8');
  assert.match(await track.getAttribute('style'), /calc\(0% \+ 0px\)/);

  // A swipe that ends over a button does not press it.
  const watch = await page.locator('.av-card[data-id="101"]').getByRole('button', { name: 'Watch' }).boundingBox();
  await drag(page, -20, { ms: 500, at: { x: watch.x + watch.width / 2 + 10, y: watch.y + watch.height / 2 } });
  assert.ok(page.url().endsWith('#/alerts'), page.url());
  await page.keyboard.press('PageDown');
  await waitPosition(page, '2 of 8');
  await page.keyboard.press('ArrowLeft');
  await waitPosition(page, '1 of 8');

  // Close goes back to Live; the bell dropped by what the server marked (8 - 3).
  await page.getByRole('button', { name: 'Close' }).click();
  await eventually(async () => (await bell.count()) && (await bell.innerText()) === '5', 'the bell at 5');
  assert.ok(page.url().endsWith('#/'), page.url());

  // Again: the five left, passed without looking, then the closing card.
  await page.locator('a.bell').click();
  await waitPosition(page, '1 of 5');
  assert.equal(await shownID(page), '104');
  for (let i = 0; i < 4; i++) await page.getByRole('button', { name: 'Older' }).click();
  await waitPosition(page, '5 of 5');
  await page.getByRole('button', { name: 'Finish' }).click();
  const closing = page.locator('.av-end').last();
  await closing.getByRole('heading', { name: 'That’s the last one' }).waitFor();
  await closing.getByText('5 alerts stay new').waitFor();
  await screenshots(page, shots, 'closing');
  await page.setViewportSize(sizes[1]);

  // Mark all seen: every card at once, then back to Live with the shell's state reloaded.
  await page.getByRole('button', { name: 'Mark all seen' }).click();
  await eventually(() => seenPosts.length === 3, 'the mark-all request');
  assert.deepEqual(seenPosts[2], [104, 105, 106, 109, 110]);
  await page.getByText('All marked as seen').waitFor();
  assert.deepEqual(await told(), ['alertsSeen'], 'the phone app clears its notifications');
  await eventually(async () => page.url().endsWith('#/'), 'closed');
  await eventually(async () => (await page.locator('a.bell').count()) === 0, 'no bell: nothing is new');

  await page.evaluate(() => { location.hash = '#/alerts'; });
  await settle(page, page.getByRole('heading', { name: 'You’re all caught up' }), 'the closing card');
  assert.equal(await page.locator('.av-count').count(), 0);
  await screenshots(page, shots, 'caught-up');
});

test('a live notification adds a card behind the "new" chip; a failed load; reduced motion', async (t) => {
  sql('UPDATE events SET reviewed=1;');
  seed({ id: 201, cam: cams.front, ago: 3 * MIN, gif: true });
  seed({ id: 202, cam: cams.drive, label: 'vehicle', ago: 7 * MIN, gif: true });
  seed({ id: 203, cam: cams.front, ago: 12 * MIN });

  const page = await phonePage(t, { reducedMotion: 'reduce' });
  // The first load fails: the page says so and tries again on request.
  let fail = true;
  await page.route('**/api/alerts/unseen*', (route) => (fail
    ? route.fulfill({ status: 500, json: { error: 'database is locked' } }) : route.fallback()));
  await page.goto('/#/alerts');
  await page.getByRole('heading', { name: 'The alerts didn’t load' }).waitFor();
  await page.getByText('database is locked').waitFor();
  await screenshots(page, shots, 'failed');
  await page.setViewportSize(sizes[1]);
  fail = false;
  await page.getByRole('button', { name: 'Try again' }).click();
  await waitPosition(page, '1 of 3');

  // Reduced motion: the still until Play.
  const card = page.locator('.av-card[data-id="201"]');
  assert.match(await card.locator('.av-picture').getAttribute('src'), /201\/snapshot\.jpg$/);
  await card.getByRole('button', { name: 'Play' }).click();
  assert.match(await card.locator('.av-picture').getAttribute('src'), /201\/preview\.gif$/);

  // The teaching answer's error is the server's, shown as it stands.
  await page.route('**/api/events/*/teach', (route) => route.fulfill({ status: 500, json: { error: 'the answer could not be stored' } }));
  await card.getByRole('button', { name: 'Real' }).click();
  await page.getByText('the answer could not be stored').waitFor();
  await page.getByRole('button', { name: 'Dismiss' }).click();
  await page.unroute('**/api/events/*/teach');

  await page.clock.pauseAt(Date.now() + 1000);
  await page.getByRole('button', { name: 'Older' }).click();
  await waitPosition(page, '2 of 3');

  // A new alert: a burst of notifications reloads the list 1.5 s after the last one.
  seed({ id: 204, cam: cams.drive, ago: 0, gif: true });
  const notify = () => server.api('/api/settings/test-notify', { method: 'POST', cookie: owner, body: { kind: 'app', name: 'App' } });
  const lists = [];
  page.on('request', (r) => { if (r.url().includes('/api/alerts/unseen')) lists.push(r.url()); });
  assert.equal((await notify()).status, 200);
  assert.equal((await notify()).status, 200);
  await page.getByText('Test alert from Hillside').first().waitFor();
  await page.clock.runFor(1400);
  assert.deepEqual(lists, [], 'no reload within the burst');
  await page.clock.runFor(200);
  await eventually(() => lists.length === 1, 'one reload after the burst');
  const chip = page.locator('.av-new-chip');
  await chip.waitFor();
  assert.equal(await chip.innerText(), '1 new');
  await waitPosition(page, '3 of 4');
  assert.equal(await shownID(page), '202', 'the shown card stays in place');
  await screenshots(page, shots, 'new-chip');
  await page.setViewportSize(sizes[1]);
  await chip.click();
  await waitPosition(page, '1 of 4');
  assert.equal(await shownID(page), '204');
  assert.equal(await chip.count(), 0);

  // Opened on an event's card.
  await page.evaluate(() => { location.hash = '#/'; });
  await page.evaluate(() => { location.hash = '#/alerts?event=203'; });
  await settle(page, page.locator('.av-slot .av-card[data-id="203"]:not([aria-hidden])'), 'the card of event 203');
  await page.keyboard.press('Escape');
  await eventually(async () => page.url().endsWith('#/'), 'Escape closes');
});
