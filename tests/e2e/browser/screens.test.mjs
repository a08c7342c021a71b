// Wall screens in a real browser against the real server and the stand-in engine: the list with its
// cards and the wall-screen link, and the designer's gestures, keys, tools, AI design and save.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { editJSON, eventually, screenshotDir, screenshots } from './fixture.mjs';
import {
  env, screensServer, saveLayout, layouts, cell, open, boxes, square, drag, rect,
} from './screens_fixture.mjs';

screensServer();
const shots = screenshotDir(import.meta.url);
const { cams } = env;

test('the list: cards, summaries, the wall-screen link and delete', async (t) => {
  const page = await open(t);
  await page.goto('/#/screens');
  await page.getByRole('heading', { name: 'No screens yet' }).waitFor();

  const hall = await saveLayout({
    name: 'Hall TV', cols: 12, rows: 12, aspect: '16/9', popupOnEvent: true,
    cells: [cell(cams[0].id, 0, 0, 8, 12, { audio: true }), cell(cams[1].id, 8, 0, 4, 6), cell(cams[1].id, 8, 6, 4, 6, { audio: true })],
  });
  await saveLayout({ name: 'Kitchen tablet', cols: 12, rows: 12, aspect: '3/4', autoFit: true, cells: [cell(cams[2].id, 0, 0, 12, 12)] });
  await saveLayout({ name: '', cols: 0, rows: 0, aspect: '32/9', cells: [] });
  await page.reload();
  const cards = page.locator('.screen-card');
  await eventually(async () => (await cards.count()) === 3, 'three cards');
  assert.deepEqual(await page.locator('.screen-name').allTextContents(), ['Hall TV', 'Kitchen tablet', 'Screen']);
  assert.deepEqual(await page.locator('.screen-summary').allTextContents(), [
    '2 cameras · Widescreen · Sound on 2 · Pop-ups on', '1 camera · Fits any screen', 'No cameras yet',
  ]);
  assert.equal(await cards.nth(2).getByText('Empty').count(), 1);
  // Every picture is as high as its stage allows: a portrait screen is 94 % high, a wide one 94 % wide.
  const sizes = await page.locator('.screen-picture').evaluateAll((els) => els.map((e) => {
    const p = e.parentElement.getBoundingClientRect();
    const r = e.getBoundingClientRect();
    return [Math.round((r.width / p.width) * 100), Math.round((r.height / p.height) * 100)];
  }));
  assert.deepEqual(sizes, [[94, 94], [40, 94], [94, 47]]);
  await screenshots(page, shots, 'list');

  // The wall-screen link: made once, shown as text and QR code, copied.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await cards.first().getByRole('button', { name: 'Wall-screen link' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Make a wall-screen link' }).click();
  const url = await dialog.locator('.screen-link-url').textContent();
  assert.match(url, new RegExp(`^${env.server.url}/#/kiosk/${hall.id}\\?t=[0-9a-f]{20,}$`));
  assert.equal(await dialog.getByRole('img', { name: 'QR code of the wall-screen link' }).count(), 1);
  assert.ok((await dialog.textContent()).includes(`Wardvale.exe --kiosk "${url.slice(url.indexOf('#'))}"`));
  await dialog.getByRole('button', { name: 'Copy link' }).click();
  await page.getByText('Link copied').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
  await screenshots(page, shots, 'link');
  await dialog.getByRole('button', { name: 'Close' }).click();

  // A fresh browser opens the link: screen mode without signing in; it keeps the token and comes back
  // without it after a reload.
  const wall = await open(t, { signedIn: false });
  await wall.goto(url);
  await wall.getByText('Tap to start').waitFor();
  const token = url.slice(url.indexOf('t=') + 2);
  assert.equal(await wall.evaluate(() => localStorage.getItem('wvToken')), token);
  await wall.goto(`/#/kiosk/${hall.id}`);
  await wall.reload();
  await wall.getByText('Tap to start').waitFor();
  assert.equal(await wall.locator('.kiosk-box').count(), 3);
  assert.equal(await wall.getByRole('link', { name: 'Edit screen' }).count(), 0, 'no edit through a link');

  // A viewer sees the cards but nothing to change.
  const viewer = await open(t, { user: 'ann' });
  await viewer.goto('/#/screens');
  await eventually(async () => (await viewer.locator('.screen-card').count()) === 3, 'the viewer sees the cards');
  assert.equal(await viewer.getByRole('link', { name: 'New screen' }).count(), 0);
  assert.equal(await viewer.getByRole('link', { name: 'Edit' }).count(), 0);
  await viewer.goto(`/#/screens/${hall.id}/edit`);
  await viewer.getByText('Only an admin can edit screens').waitFor();

  // Delete asks first.
  await cards.nth(2).getByRole('button', { name: 'Delete Screen' }).click();
  await page.getByRole('dialog', { name: 'Delete Screen?' }).getByText('Wall screens that show it will stop working.').waitFor();
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await page.getByText('Screen deleted').waitFor();
  await eventually(async () => (await cards.count()) === 2, 'two cards left');
  assert.equal((await layouts()).length, 2);
});

test('the designer: add, move, swap, resize, keys, tools, AI design and save', async (t) => {
  const page = await open(t);
  let aiReady = false;
  await editJSON(page, '**/api/state', (st) => ({ ...st, aiReady }));
  await page.goto('/#/screens/new/edit');
  await page.locator('.designer-canvas').waitFor();
  assert.equal(await page.getByLabel('Screen name').inputValue(), 'Kitchen tablet');
  assert.equal(await page.getByRole('button', { name: 'AI design' }).count(), 0, 'no AI design while no AI is ready');
  await page.getByText('100% of the screen is empty').waitFor();

  // Tap adds in the first free rectangle; drag onto empty space adds the free rectangle there.
  const list = page.getByRole('list', { name: 'Cameras' });
  await list.getByRole('listitem').filter({ hasText: 'Camera 1' }).click();
  await list.getByRole('listitem').filter({ hasText: 'Camera 2' }).click();
  assert.deepEqual((await boxes(page)).map(rect), [[0, 0, 4, 4], [4, 0, 4, 4]]);
  const canvas = page.locator('.designer-canvas');
  const cb = await canvas.boundingBox();
  await list.getByRole('listitem').filter({ hasText: 'Camera 3' }).dragTo(canvas, {
    targetPosition: { x: (1.5 * cb.width) / 12, y: (8.5 * cb.height) / 12 },
  });
  await eventually(async () => (await boxes(page)).length === 3, 'the dropped camera');
  assert.deepEqual(await boxes(page), [
    { camera: cams[0].id, x: 0, y: 0, w: 4, h: 4 }, { camera: cams[1].id, x: 4, y: 0, w: 4, h: 4 },
    { camera: cams[2].id, x: 0, y: 7, w: 4, h: 4 },
  ]);
  // Dropping onto a box changes its camera.
  await list.getByRole('listitem').filter({ hasText: 'Camera 4' }).dragTo(canvas, {
    targetPosition: { x: (5.5 * cb.width) / 12, y: (1.5 * cb.height) / 12 },
  });
  await eventually(async () => (await boxes(page))[1].camera === cams[3].id, 'the box took the dropped camera');

  // Move into free space; a move onto another box swaps the cameras and keeps the places.
  await drag(page, [1, 8], [9, 8]);
  assert.deepEqual(rect((await boxes(page))[2]), [8, 7, 4, 4]);
  await drag(page, [1, 1], [9, 8]);
  const swapped = await boxes(page);
  assert.deepEqual(swapped.map((b) => [b.camera, ...rect(b)]), [
    [cams[2].id, 0, 0, 4, 4], [cams[3].id, 4, 0, 4, 4], [cams[0].id, 8, 7, 4, 4],
  ]);
  // Resize with the selected box's handles (pressed just inside the box's last square), never over
  // another box.
  await page.mouse.click((await square(page, 1, 1)).x, (await square(page, 1, 1)).y);
  const handle = async (name, to) => {
    const hb = await page.locator('.designer-box.selected .handle-' + name).boundingBox();
    await page.mouse.move(hb.x + hb.width / 2 - (name.includes('e') ? 3 : 0), hb.y + hb.height / 2 - (name.includes('s') ? 3 : 0));
    await page.mouse.down();
    const p = await square(page, ...to);
    await page.mouse.move(p.x, p.y, { steps: 4 });
    await page.mouse.up();
  };
  await handle('s', [1, 7]);
  assert.deepEqual(rect((await boxes(page))[0]), [0, 0, 4, 8]);
  await handle('e', [6, 4]);
  assert.deepEqual(rect((await boxes(page))[0]), [0, 0, 4, 8], 'the box beside it stops the width');
  // Drawing across empty space makes a box with the first camera not yet on the screen.
  await drag(page, [0, 9], [5, 11]);
  assert.deepEqual((await boxes(page))[3], { camera: cams[1].id, x: 0, y: 9, w: 6, h: 3 });
  await drag(page, [6, 10], [9, 6]);
  await page.getByText('That overlaps another camera').waitFor();
  assert.equal((await boxes(page)).length, 4);
  await screenshots(page, shots, 'designer');

  // Keys: arrows move, Shift with arrows resizes, a step that does not fit is ignored; undo and redo.
  await page.mouse.click((await square(page, 1, 10)).x, (await square(page, 1, 10)).y);
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(rect((await boxes(page))[3]), [1, 9, 6, 3]);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(rect((await boxes(page))[3]), [1, 9, 6, 3], 'past the bottom edge: ignored');
  await page.keyboard.press('Shift+ArrowLeft');
  assert.deepEqual(rect((await boxes(page))[3]), [1, 9, 5, 3]);
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  assert.deepEqual(rect((await boxes(page))[3]), [0, 9, 6, 3]);
  await page.keyboard.press('Control+Shift+z');
  assert.deepEqual(rect((await boxes(page))[3]), [1, 9, 6, 3]);
  await page.keyboard.press('Delete');
  assert.equal((await boxes(page)).length, 3);

  // Smart fit of the boxes' cameras; a quick layout; a snap change rescales.
  await page.getByRole('button', { name: 'Smart fit' }).click();
  const fitted = await boxes(page);
  assert.deepEqual(fitted.map((b) => b.camera), [cams[2].id, cams[3].id, cams[0].id], 'the cameras in reading order');
  await page.getByText('The whole screen is used').waitFor();
  await page.getByRole('button', { name: 'Quick layouts' }).click();
  await page.getByRole('menuitem', { name: '1 big + 5' }).click();
  assert.deepEqual((await boxes(page)).map(rect), [[0, 0, 8, 8], [8, 0, 4, 4], [8, 4, 4, 4], [0, 8, 4, 4], [4, 8, 4, 4], [8, 8, 4, 4]]);
  await page.getByRole('radio', { name: 'Fine' }).click();
  assert.deepEqual((await boxes(page)).map(rect)[0], [0, 0, 16, 16]);
  await page.getByRole('radio', { name: 'Normal' }).click();
  // A full screen has no room for one more camera.
  await list.getByRole('listitem').filter({ hasText: 'Camera 1' }).click();
  await page.getByText('No room left. Shrink or remove a box first.').waitFor();

  // AI design once an AI is ready: only known cameras that fit are taken, then the gaps are filled.
  aiReady = true;
  await page.evaluate(() => import('/js/api/session.js').then((lib) => lib.loadState()));
  let asked = null;
  await page.route('**/api/ai/layout', async (route) => {
    asked = route.request().postDataJSON();
    await route.fulfill({ json: { name: 'x', cols: 12, rows: 12, cells: [
      { camera: cams[0].id, x: 0, y: 0, w: 6, h: 12, quality: 'main' },
      { camera: 'nope', x: 6, y: 0, w: 6, h: 6 },
      { camera: cams[1].id, x: 4, y: 0, w: 4, h: 6 },
      { camera: cams[1].id, x: 6, y: 0, w: 6, h: 5, fit: 'contain' },
    ] } });
  });
  await page.getByRole('button', { name: 'AI design' }).click();
  await page.getByLabel('What should this screen show?').fill('The front door big');
  await page.getByRole('button', { name: 'Design it' }).click();
  await page.getByText('Layout ready. Drag anything to fine-tune it.').waitFor();
  assert.deepEqual(asked, { instruction: 'The front door big', aspect: '16/9', units: 12 });
  assert.deepEqual((await boxes(page)).map((b) => [b.camera, ...rect(b)]), [[cams[0].id, 0, 0, 6, 12], [cams[1].id, 6, 0, 6, 12]]);

  // Save: stored with the defaults of a new screen and the boxes as shown.
  await page.getByLabel('Screen name').fill('Porch');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForURL(/#\/screens$/);
  const saved = (await layouts()).find((l) => l.name === 'Porch');
  assert.ok(saved, 'saved');
  assert.deepEqual(saved.cells.map((c) => [c.camera, c.x, c.y, c.w, c.h, c.quality, c.fit]),
    [[cams[0].id, 0, 0, 6, 12, 'main', 'cover'], [cams[1].id, 6, 0, 6, 12, 'auto', 'contain']]);
  assert.deepEqual([saved.cols, saved.rows, saved.gap, saved.popupSeconds, saved.reloadHours, saved.autoFit, saved.aspect],
    [12, 12, 2, 20, 12, true, '16/9']);
  assert.deepEqual(saved.popupLabels, ['person', 'vehicle', 'doorbell']);
});

test('a designer with changes asks before leaving; a coarse layout opens rescaled', async (t) => {
  const coarse = await saveLayout({ name: 'Coarse', cols: 2, rows: 2, cells: [
    cell(cams[0].id, 0, 0, 1, 1), cell(cams[1].id, 1, 0, 1, 1), cell(cams[2].id, 0, 1, 1, 1), cell(cams[3].id, 1, 1, 1, 1)] });
  const page = await open(t, { viewport: { width: 390, height: 844 } });
  await page.goto(`/#/screens/${coarse.id}/edit`);
  await page.locator('.designer-box').first().waitFor();
  assert.deepEqual((await boxes(page)).map(rect), [[0, 0, 6, 6], [6, 0, 6, 6], [0, 6, 6, 6], [6, 6, 6, 6]]);
  await screenshots(page, shots, 'designer-coarse');
  const name = page.getByLabel('Screen name');
  await name.click();
  await page.keyboard.press('End');
  await page.keyboard.type(' 2');
  const ask = page.getByRole('dialog', { name: 'Leave without saving?' });

  // The browser's Back asks, and staying keeps the change; so does a link.
  await page.goBack();
  await ask.waitFor();
  await ask.getByRole('button', { name: 'Cancel' }).click();
  assert.match(page.url(), /\/edit$/);
  assert.equal(await name.inputValue(), 'Coarse 2');
  await page.getByRole('link', { name: 'Back to screens' }).click();
  await ask.waitFor();
  await ask.getByRole('button', { name: 'Cancel' }).click();
  assert.match(page.url(), /\/edit$/);
  await page.getByRole('link', { name: 'Back to screens' }).click();
  await page.getByRole('button', { name: 'Leave' }).click();
  await page.waitForURL(/#\/screens$/);

  // Leaving left no extra step behind: Back returns to the designer with the stored name, and Back
  // there, with nothing changed, leaves without asking.
  await page.goBack();
  await page.waitForURL(/\/edit$/);
  await eventually(async () => (await name.inputValue()) === 'Coarse', 'the stored name');
  await page.goBack();
  await eventually(() => !/\/edit$/.test(page.url()), 'the page before the designer');
  assert.equal(await ask.count(), 0);
});
