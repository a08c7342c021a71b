// The live wall in a real browser against the real server and the stand-in engine: empty states, the
// wall with 1, 4 and 9 cameras, groups, and what is happening.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { editJSON, eventually, screenshotDir, screenshots } from './fixture.mjs';
import { SHAPES, liveSuite } from './live_fixture.mjs';

const shots = screenshotDir(import.meta.url);
const { cams, open, camerasUpTo, putCamera, playing } = liveSuite();

test('an empty system says so, with the ways to add cameras for administrators', async (t) => {
  const page = await open(t);
  await page.goto('/');
  await page.getByRole('heading', { name: 'No cameras yet' }).waitFor();
  assert.equal(await page.getByRole('link', { name: 'Add a camera' }).getAttribute('href'), '#/settings/cameras/new');
  assert.equal(await page.getByRole('link', { name: 'Import from Frigate' }).getAttribute('href'), '#/settings/import');
  // The ready check: nothing records yet, and no alert reaches a phone.
  const banner = page.getByRole('region', { name: 'Setting up' });
  await banner.getByText('Finish setting up').waitFor();
  assert.match(await banner.locator('.ready-open').textContent(), /^Cameras are recording · Alerts reach your phone · /);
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

  // Fixed tiles per row, kept across visits. Nine playing pictures can starve a loaded machine's
  // renderer: the choice is not waited on as a navigation, only for what it changes.
  await page.getByRole('button', { name: 'Tiles per row' }).click();
  await page.getByRole('menuitemradio', { name: '3 per row' }).click({ noWaitAfter: true });
  await page.locator('.wall-grid.cols-3').waitFor({ timeout: 90000 });
  assert.equal(await page.locator('wv-player[data-tag="0"]').count(), 1, 'the same players in a fixed grid');
  await page.reload();
  await page.locator('.wall-grid.cols-3').waitFor();
  await screenshots(page, shots, 'wall-9-grid3');
  await page.getByRole('button', { name: 'Tiles per row' }).click();
  await page.getByRole('menuitemradio', { name: 'Auto' }).click({ noWaitAfter: true });
  await page.locator('.wall.justified').waitFor({ timeout: 90000 });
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
  await editJSON(page, '**/api/state', (st) => ({ ...st, active: open4, unseen: 1234 }));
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
