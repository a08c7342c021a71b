// What the pages say agrees with the server and with each other, in a real browser against the real
// server: a tab opened before a change elsewhere saves only its own edits (a camera, the settings, a
// rule's switch), the bell, the Events link, Live and the Alerts page show one unseen count, and a long
// camera name leaves Live's alert chip on the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage, sizes,
} from './fixture.mjs';

let server, browser, owner;
const shots = screenshotDir(import.meta.url);
const MIN = 60000;
const HOUR = 60 * MIN;
const LONG = 'The camera over the side gate by the old greenhouse at the very back';

before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  owner = await server.setup();
  for (const name of ['Front door', LONG]) {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie: owner,
      body: { name, brand: 'generic', mainUrl: 'rtsp://cam.invalid/x?size=320x180&offline=1', detect: { source: 'off' }, record: { mode: 'off' } },
    });
    assert.equal(res.status, 200, await res.clone().text());
  }
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function api(pathname, opts = {}) {
  const res = await server.api(pathname, { cookie: owner, ...opts });
  assert.ok(res.ok, `${opts.method || 'GET'} ${pathname}: ${res.status} ${await res.clone().text()}`);
  return res.json();
}
const camera = async (id) => (await api('/api/state')).cameras.find((c) => c.id === id).full;
const savedToast = (page, text) => page.locator('.toast').getByText(text).waitFor();

test('the bell, the Events link, Live and the Alerts page show one unseen count', async (t) => {
  const now = Date.now();
  const row = (ago, extra = {}) => ({
    q: 'INSERT INTO events(camera,kind,label,start,end,reviewed,verdict) VALUES(?,?,?,?,?,?,?) RETURNING id',
    args: ['front_door', 'object', 'person', now - ago, now - ago + 8000, extra.reviewed ? 1 : 0, extra.verdict || ''],
  });
  // Counted: three that alerted, two that did not, one of yesterday. Never: seen, hidden, a week old.
  // Rows written behind the server's back: first in the file, before any count is kept.
  const counted = server.sql(row(2 * MIN), row(5 * MIN), row(9 * MIN), row(20 * MIN), row(40 * MIN), row(30 * HOUR));
  server.sql(...counted.slice(0, 3).map(([[id]]) => ({
    q: 'INSERT INTO alert_questions(event_id,camera,kind,created) VALUES(?,?,?,?)', args: [id, 'front_door', 'useful', now],
  })));
  server.sql(row(3 * MIN, { reviewed: true }), row(4 * MIN, { verdict: 'auto-false' }), row(8 * 24 * HOUR));

  const page = await signedInPage(t, browser, server);
  await page.goto('/#/');
  const counts = async () => ({
    bell: await page.locator('a.bell .badge').innerText(),
    events: await page.locator('.topnav .nav-count').innerText(),
    live: await page.locator('.unseen-link .badge').innerText(),
  });
  await page.locator('a.bell .badge').waitFor();
  assert.deepEqual(await counts(), { bell: '6', events: '6', live: '6' });
  await screenshots(page, shots, 'counts');
  await page.setViewportSize(sizes[1]);
  assert.equal(await page.locator('.tabbar .nav-count').innerText(), '6', 'the phone\'s Events tab');
  await page.setViewportSize(sizes[0]);

  await page.locator('a.bell').click();
  await page.locator('.av-count', { hasText: /^1 of 6$/ }).waitFor();
  await page.getByRole('button', { name: 'Mark all seen' }).click();
  await page.getByText('All marked as seen').waitFor();
  await eventually(async () => new URL(page.url()).hash === '#/', 'back on Live');
  await eventually(async () => (await page.locator('a.bell, .topnav .nav-count, .unseen-link').count()) === 0, 'every count gone');
});

test('a tab opened before a rename elsewhere saves its own edit and keeps the new name', async (t) => {
  const stale = await signedInPage(t, browser, server);
  const other = await signedInPage(t, browser, server);
  for (const p of [stale, other]) {
    await p.goto('/#/settings/cameras/front_door');
    await p.getByRole('heading', { name: 'Front door' }).waitFor();
  }

  // The stale tab's edit is under way when the other tab renames the camera and saves.
  await stale.getByRole('radio', { name: 'Recording' }).click();
  await stale.getByRole('radio', { name: '24/7' }).click();
  await other.getByLabel('Name', { exact: true }).fill('Porch');
  await other.getByRole('button', { name: 'Save' }).click();
  await savedToast(other, 'Camera saved');

  await stale.getByRole('button', { name: 'Save' }).click();
  await savedToast(stale, 'Camera saved');
  await stale.getByRole('heading', { name: 'Porch' }).waitFor();
  await screenshots(stale, shots, 'camera-saved');

  const cam = await camera('front_door');
  assert.equal(cam.name, 'Porch', 'the rename made elsewhere stays');
  assert.equal(cam.record.mode, 'continuous', 'the stale tab\'s own edit is saved');
  await api('/api/cameras/front_door', { method: 'PUT', body: { ...cam, name: 'Front door' } });
});

test('settings and a rule\'s switch saved from an old page keep what changed elsewhere', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/general');
  await page.getByRole('radio', { name: '24-hour' }).waitFor();
  await api('/api/settings', { method: 'PUT', body: { siteName: 'Lake Cabin' } });  // another tab
  await page.getByRole('radio', { name: '24-hour' }).click();
  await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
  await savedToast(page, 'Saved');
  const s = await api('/api/settings');
  assert.deepEqual([s.siteName, s.clock], ['Lake Cabin', '24']);

  const rule = await api('/api/automations', {
    method: 'POST',
    body: { name: 'Tell me', enabled: true, triggers: [{ type: 'event' }], actions: [{ type: 'notify', message: 'Something moved' }] },
  });
  await page.goto('/#/automations');
  const card = page.getByRole('article', { name: 'Tell me' });
  await card.waitFor();
  await api('/api/automations/' + rule.id, { method: 'PUT', body: { ...rule, cooldown: 120 } });  // another tab
  await card.locator('.switch').click();
  await eventually(async () => (await api('/api/automations')).find((r) => r.id === rule.id).enabled === false, 'the rule off');
  assert.equal((await api('/api/automations')).find((r) => r.id === rule.id).cooldown, 120, 'the edit made elsewhere stays');
});

test('a long camera name leaves Live\'s alert chip on the page', async (t) => {
  const id = (await api('/api/state')).cameras.find((c) => c.name === LONG).id;
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/');
  await page.locator('.live-head').waitFor();
  const chip = page.locator('.happening-list .chip-live');
  for (const size of sizes) {
    await page.setViewportSize(size);
    // A manual event stays open for half a minute; it is started again until its chip is in place.
    await eventually(async () => {
      await api(`/api/cameras/${id}/trigger`, { method: 'POST', body: {} });
      return (await chip.count()) > 0;
    }, 'the alert chip');
    const box = await chip.first().boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= size.width, `the chip within ${size.width} px: ${JSON.stringify(box)}`);
    if (size.width < 600) {
      assert.ok(await chip.first().locator('.chip-text').evaluate((el) => el.scrollWidth > el.clientWidth), 'the name cut short');
    }
    assert.equal(await chip.first().getAttribute('title'), 'Manual · ' + LONG);
    await page.screenshot({ path: `${shots}/live-long-name-${size.width}x${size.height}.png` });
  }
});
