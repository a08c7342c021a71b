// Screen mode in a real browser against the real server and the stand-in engine: tap to start, the
// bottom bar and its clock, pop-ups (live messages stood in by routing the event stream), double tap,
// hiding buttons, leave, a save arriving live, and screenshots up to 1920x1080.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, screenshotDir, screenshots } from './fixture.mjs';
import {
  env, screensServer, json, saveLayout, cell, open, liveStream,
} from './screens_fixture.mjs';

screensServer();
const shots = screenshotDir(import.meta.url);
const { cams } = env;

test('screen mode: start, bar, pop-ups, double tap, leave, and a save arriving live', async (t) => {
  const lay = await saveLayout({
    name: 'Hall', cols: 12, rows: 12, gap: 2, aspect: '16/9', autoFit: false, showNames: true, showClock: true, showStatus: true,
    keepAwake: true, popupOnEvent: true, popupSeconds: 20, popupCameras: [cams[0].id, cams[1].id], popupLabels: ['person'],
    cells: [cell(cams[0].id, 0, 0, 6, 12), cell(cams[1].id, 6, 0, 6, 6), cell(cams[2].id, 6, 6, 6, 6, { audio: true })],
  });
  const removed = await open(t);
  await removed.goto('/#/kiosk/gone1234');
  await removed.getByText('This screen was removed').waitFor();
  await removed.getByText('Ask an admin for a new wall-screen link.').waitFor();

  const page = await open(t);
  const live = await liveStream(page);
  await page.goto(`/#/kiosk/${lay.id}`);
  await page.getByText('Full screen, with sound').waitFor();
  await page.getByRole('button', { name: /Tap to start/ }).click();
  assert.equal(await page.getByText('Tap to start').count(), 0);
  assert.equal(await page.locator('.kiosk-box').count(), 3);
  assert.deepEqual(await page.locator('.kiosk-name').allTextContents(), ['Camera 1', 'Camera 2', 'Camera 3']);
  const bar = page.locator('.kiosk-bar');
  assert.equal(Math.round((await bar.boundingBox()).height), Math.round(2.25 * await page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).fontSize))));
  assert.match(await bar.locator('.kiosk-time').textContent(), /\d:\d\d/);
  await bar.locator('.kiosk-mode').waitFor();

  // An event start from a chosen camera with a chosen label pops up; others do not.
  await live.send(['event', { phase: 'start', event: { id: 1, camera: cams[2].id, label: 'person', kind: 'object' } }]);
  await live.send(['event', { phase: 'start', event: { id: 2, camera: cams[0].id, label: 'vehicle', kind: 'object' } }]);
  assert.equal(await page.locator('.kiosk-popup').count(), 0, 'outside the cameras, then outside the labels');
  await live.send(['event', { phase: 'start', event: { id: 3, camera: cams[0].id, label: 'person', kind: 'object' } }]);
  await page.locator('.kiosk-popup-title', { hasText: 'Person · Camera 1' }).waitFor();
  await screenshots(page, shots, 'kiosk-popup');
  // A newer pop-up replaces it; one for another screen is ignored; one for every screen shows.
  await live.send(['screen', { layout: 'other123', cameras: [cams[3].id], title: 'Not here' }]);
  await live.send(['screen', { layout: '', cameras: [cams[1].id, cams[3].id], seconds: 10, title: 'Doorbell rang' }]);
  await page.locator('.kiosk-popup-title', { hasText: 'Doorbell rang' }).waitFor();
  assert.equal(await page.locator('.kiosk-popup').count(), 1);
  assert.equal(await page.locator('.kiosk-popup .kiosk-popup-box').count(), 2);
  await page.locator('.kiosk-popup').click();
  await eventually(async () => (await page.locator('.kiosk-popup').count()) === 0, 'a tap closes the pop-up');

  // Any motion lets every event through, still only from the chosen cameras.
  await env.server.api(`/api/layouts/${lay.id}`, { method: 'PUT', cookie: env.owner, body: { ...lay, popupLabels: ['motion'] } }).then(json);
  // (the stood-in stream carries no "layout" message: the page loads the state as the shell would)
  await page.evaluate(() => import('/js/api/session.js').then((l) => l.loadState()));
  await live.send(['event', { phase: 'start', event: { id: 4, camera: cams[3].id, label: 'animal', kind: 'object' } }]);
  assert.equal(await page.locator('.kiosk-popup').count(), 0);
  await live.send(['event', { phase: 'start', event: { id: 5, camera: cams[1].id, label: 'animal', kind: 'object' } }]);
  await page.locator('.kiosk-popup-title', { hasText: 'Animal · Camera 2' }).waitFor();
  await page.locator('.kiosk-popup').click();

  // Double tap shows one camera alone, and back.
  await page.locator('.kiosk-box').nth(1).dblclick();
  await page.getByText('Double-tap to go back').waitFor();
  assert.equal(await page.locator('.kiosk-big wv-player').getAttribute('camera'), cams[1].id);
  await page.locator('.kiosk-big').dblclick({ position: { x: 300, y: 300 } });
  await eventually(async () => (await page.locator('.kiosk-big').count()) === 0, 'back to the grid');

  // Leaving takes two quick taps on the X.
  await page.mouse.move(10, 10);
  await page.getByRole('button', { name: 'Leave screen mode' }).click();
  await page.getByText('Tap twice quickly to leave').waitFor();
  await page.waitForTimeout(500);  // the first tap's window passes: this is the case under test, not a settle
  await page.getByRole('button', { name: 'Leave screen mode' }).click();
  assert.match(page.url(), /#\/kiosk\//, 'two slow taps stay');
  await page.getByRole('button', { name: 'Leave screen mode' }).dblclick();
  await page.waitForURL(/#\/screens$/);
});

test('screen mode on the clock: the minute-aligned clock and buttons that hide', async (t) => {
  const lay = await saveLayout({ name: 'Clock', cols: 12, rows: 12, showClock: true, cells: [cell(cams[0].id, 0, 0, 12, 12)] });
  const page = await open(t);
  await page.clock.install({ time: new Date('2026-12-16T10:00:30Z') });
  await page.goto(`/#/kiosk/${lay.id}`);
  await page.getByRole('button', { name: /Tap to start/ }).click();
  const time = page.locator('.kiosk-time');
  const first = await time.textContent();
  await page.clock.runFor(20000);
  assert.equal(await time.textContent(), first, 'no redraw within the minute');
  await page.clock.runFor(10100);
  await eventually(async () => (await time.textContent()) !== first, 'the next minute');
  // Buttons and pointer hide after 3 seconds without a touch; hidden, they cannot be tapped.
  await page.mouse.move(200, 200);
  await page.clock.runFor(500);
  assert.ok(await page.getByRole('button', { name: 'Leave screen mode' }).isVisible());
  await page.clock.runFor(3100);
  await page.locator('.kiosk.idle').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Leave screen mode' }).isVisible(), false);
  await page.mouse.move(300, 300);
  await page.getByRole('button', { name: 'Leave screen mode' }).waitFor();
});

test('a saved layout reaches an open screen through the live message', async (t) => {
  const lay = await saveLayout({ name: 'Live', cols: 12, rows: 12, aspect: '16/9', cells: [cell(cams[0].id, 0, 0, 12, 12)] });
  const wall = await open(t);
  await wall.goto(`/#/kiosk/${lay.id}`);
  await wall.getByText('Tap to start').waitFor();
  assert.equal(await wall.locator('.kiosk-box').count(), 1);

  const page = await open(t);
  await page.goto(`/#/screens/${lay.id}/edit`);
  await page.locator('.designer-box').first().waitFor();
  await page.getByRole('button', { name: 'Quick layouts' }).click();
  await page.getByRole('menuitem', { name: '2×2' }).click();
  await page.getByRole('button', { name: 'Save and open' }).click();
  await page.waitForURL(new RegExp(`#/kiosk/${lay.id}$`));
  await eventually(async () => (await wall.locator('.kiosk-box').count()) === 4, 'the open screen shows the new layout');
});

test('screenshots of screen mode', async (t) => {
  const lay = await saveLayout({
    name: 'Shots', cols: 12, rows: 12, gap: 2, aspect: '16/9', autoFit: true, showNames: true, showClock: true, showStatus: true,
    cells: cams.map((c, i) => cell(c.id, (i % 2) * 6, Math.floor(i / 2) * 6, 6, 6)),
  });
  const page = await open(t, { viewport: { width: 1920, height: 1080 } });
  await page.goto(`/#/kiosk/${lay.id}`);
  await page.getByRole('button', { name: /Tap to start/ }).click();
  await eventually(() => page.locator('wv-player').evaluateAll((els) => els.length === 4 && els.every((p) => p.state === 'live')), 'the pictures', 30000)
    .catch(() => console.log('screen mode screenshot before every picture played'));
  await page.screenshot({ path: `${shots}/kiosk-1920x1080.png` });
  await screenshots(page, shots, 'kiosk');
  // Fitted to each window: the boxes fill the width.
  const widths = await page.locator('.kiosk-grid').evaluate((g) => [g.getBoundingClientRect().width, window.innerWidth]);
  assert.equal(Math.round(widths[0]), widths[1]);
});
