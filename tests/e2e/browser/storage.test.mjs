// Settings › Recording & storage in a real browser against the real server: the estimate, the
// two-part save through the settings area's bar, undo, and backup targets.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Server, eventually, launchBrowser, newContext, ownerPassword, screenshotDir, screenshots, signIn, signedInPage,
} from './fixture.mjs';

let server, browser, owner;
const shots = screenshotDir(import.meta.url);
const GB = 1e9;

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup();
  for (const [name, mode] of [['Yard', 'continuous'], ['Door', 'events'], ['Shed', 'off']]) {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie: owner,
      body: { name, brand: 'generic', mainUrl: `rtsp://${name.toLowerCase()}.invalid/cam`, record: { mode } },
    });
    assert.equal(res.status, 200, await res.text());
  }
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function settingsDoc() {
  return (await server.api('/api/settings', { cookie: owner })).json();
}

// A signed-in page on the storage page; `requests` collects the changes it sends.
async function open(t, init) {
  const page = await signedInPage(t, browser, server);
  const requests = [];
  page.on('request', (r) => {
    if (r.method() !== 'GET' && r.url().includes('/api/')) requests.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postDataJSON() });
  });
  if (init) await init(page);
  await page.goto('/#/settings/storage');
  await page.getByRole('heading', { name: 'Keep footage' }).waitFor();
  return { page, requests };
}

const estimateText = (page) => page.locator('.store-estimate').innerText();

test('the estimate counts 24/7 cameras whole with their copies, events-only ones by a twentieth, "Nothing" not at all', async (t) => {
  // A fresh server has recorded nothing: the plan's figures are stood in for.
  const plan = {
    days: 30, viewDays: 10, viewGB: 0, viewHW: true, disk: { free: 2000 * GB, total: 4000 * GB },
    cameras: [
      { id: 'yard', name: 'Yard', mode: 'continuous', days: 30, ownDays: 0, gbPerDay: 10, viewGBPerDay: 1, storedGB: 50 },
      { id: 'door', name: 'Door', mode: 'events', days: 30, ownDays: 0, gbPerDay: 20, viewGBPerDay: 2, storedGB: 5 },
      { id: 'shed', name: 'Shed', mode: 'off', days: 30, ownDays: 0, gbPerDay: 40, viewGBPerDay: 4, storedGB: 0 },
    ],
  };
  const day = 86400000;
  const system = {
    storage: {
      path: '/srv/wardvale/media', used: 55 * GB, free: 2000 * GB, total: 4000 * GB,
      cameras: {
        yard: { main: { segments: 900, bytes: 50 * GB, oldest: Date.now() - 5 * day, newest: Date.now(), bytesPerDay: 10 * GB },
          sub: { segments: 900, bytes: 3 * GB, oldest: Date.now() - 5 * day, newest: Date.now(), bytesPerDay: 0.6 * GB } },
      },
      collections: { collections: 2, items: 40, bytes: 0.3 * GB },
    },
  };
  const { page, requests } = await open(t, async (p) => {
    await p.route('**/api/storage/plan', (route) => route.fulfill({ json: plan }));
    await p.route('**/api/system', (route) => route.fulfill({ json: system }));
  });
  await page.getByRole('heading', { name: 'Space used' }).waitFor();
  assert.equal(await page.getByLabel('Recordings folder').getAttribute('placeholder'), '/srv/wardvale/media');
  const rows = await page.locator('.store-table tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(rows.map((r) => [r[0], r[1], r[2], r[3], r[5]]), [
    ['Yard', 'High', '50 GB', '10 GB', '200 more days'],
    ['Yard', 'Low', '3.0 GB', '600 MB', '3333 more days'],
  ]);
  assert.match(await page.locator('.store-card').filter({ hasText: 'Space used' }).innerText(), /Collections: 40 pictures · 300 MB/);
  await page.getByRole('button', { name: 'Run clean-up now' }).click();
  await page.locator('.toast').getByText('Clean-up started').waitFor();
  assert.deepEqual(requests.map((r) => `${r.method} ${r.path}`), ['POST /api/storage/cleanup']);

  // 10 × 30 + copies 1 × 10 + 20 × 30 × 0.05
  assert.equal(await estimateText(page), 'Needs about 340 GB for 30 days (10 GB of it playback copies) · 2.0 TB free');
  assert.match(await page.locator('.store-cam').first().innerText(), /about 10 GB a day · 50 GB kept now/);
  await screenshots(page, shots, 'storage');

  await page.getByRole('radio', { name: 'Nothing' }).first().click();  // Door
  assert.equal(await estimateText(page), 'Needs about 310 GB for 30 days (10 GB of it playback copies) · 2.0 TB free');
  await page.getByLabel('Record 24/7').first().uncheck();  // Yard: event clips only
  assert.equal(await estimateText(page), 'Nothing records 24/7 · 2.0 TB free');
  await page.getByLabel('Record 24/7').first().check();
  await page.getByRole('radio', { name: 'Event clips only' }).first().click();  // Door back
  await page.getByLabel('Days', { exact: true }).fill('200');
  assert.match(await estimateText(page), /^Needs about 2\.2 TB for 200 days/);
  await page.locator('.store-warn').waitFor();
  await page.getByLabel('Days', { exact: true }).fill('0');
  await page.getByText('Pick a number of days from 1 to 3650.').waitFor();
  assert.equal(await page.locator('.store-estimate').count(), 0, 'no estimate for invalid days');
});

test('a plan that fails to load says so and offers a retry', async (t) => {
  let fail = true;
  const context = await newContext(browser, server);
  t.after(() => context.close());
  await signIn(context, server, 'owner', ownerPassword);
  const page = await context.newPage();
  await page.route('**/api/storage/plan', (route) => (fail ? route.fulfill({ status: 500, json: { error: 'disk gone' } }) : route.continue()));
  await page.goto('/#/settings/storage');
  await page.getByText("Couldn't load the footage settings").waitFor();
  fail = false;
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('heading', { name: 'Keep footage' }).waitFor();
});

test('a save when only the plan changed sends no settings document', async (t) => {
  const { page, requests } = await open(t);
  await page.getByRole('button', { name: '14 days' }).click();
  await page.getByRole('radio', { name: 'Nothing' }).first().click();  // Door
  await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast').getByText('Saved').waitFor();
  await eventually(async () => (await page.locator('.unsaved-bar').count()) === 0, 'the bar to go');
  assert.deepEqual(requests.map((r) => `${r.method} ${r.path}`), ['PUT /api/storage/plan']);
  assert.equal(requests[0].body.days, 14);
  assert.deepEqual(requests[0].body.cameras.map((c) => [c.id, c.mode, c.ownDays]), [['yard', 'continuous', 0], ['door', 'off', 0], ['shed', 'off', 0]]);
  assert.equal((await settingsDoc()).storage.continuousDays, 14);
});

test('when both changed, the settings document carries the days the plan save left on the server', async (t) => {
  const { page, requests } = await open(t);
  await page.getByRole('button', { name: '60 days' }).click();
  await page.getByRole('button', { name: 'Own number of days' }).first().click();
  await page.getByLabel('Own number of days for Yard').fill('9');
  await page.getByLabel('Always leave free (% of the disk)').fill('12');
  await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
  await eventually(() => requests.length === 2, 'both saves');
  assert.deepEqual(requests.map((r) => `${r.method} ${r.path}`), ['PUT /api/storage/plan', 'PUT /api/settings']);
  assert.equal(requests[1].body.storage.continuousDays, 60, 'not the 14 the page loaded with');
  assert.equal(requests[1].body.storage.minFreePercent, 12);
  await eventually(async () => (await page.locator('.unsaved-bar').count()) === 0, 'the bar to go');
  const doc = await settingsDoc();
  assert.deepEqual([doc.storage.continuousDays, doc.storage.minFreePercent], [60, 12]);
  const st = await (await server.api('/api/state', { cookie: owner })).json();
  assert.equal(st.cameras.find((c) => c.id === 'yard').full.record.continuousDays, 9);
});

test('Undo puts back both parts; invalid days are refused before anything is sent', async (t) => {
  const { page, requests } = await open(t);
  assert.equal(await page.getByLabel('Days', { exact: true }).inputValue(), '60');
  await page.getByLabel('Days', { exact: true }).fill('4000');
  await page.getByLabel('Recording file length').selectOption('300');
  const bar = page.getByRole('region', { name: 'Unsaved changes' });
  await bar.getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast-error').getByText('Pick a number of days from 1 to 3650.').waitFor();
  assert.deepEqual(requests, []);
  await bar.getByRole('button', { name: 'Undo' }).click();
  await eventually(async () => (await page.locator('.unsaved-bar').count()) === 0, 'the bar to go');
  assert.equal(await page.getByLabel('Days', { exact: true }).inputValue(), '60');
  assert.equal(await page.getByLabel('Recording file length').inputValue(), '60');

  // The plan alone shows the bar too, and its Undo.
  await page.getByRole('button', { name: '7 days' }).click();
  await bar.getByRole('button', { name: 'Undo' }).click();
  await eventually(async () => (await page.getByLabel('Days', { exact: true }).inputValue()) === '60', 'the days back');
  assert.deepEqual(requests, []);
});

test('backup targets: added, tested, saved with ids, and a secret kept', async (t) => {
  const { page, requests } = await open(t);
  await page.getByRole('button', { name: 'Disk or NAS folder' }).click();
  await page.getByRole('button', { name: 'Cloud bucket (S3)' }).click();
  const targets = page.locator('.store-target');
  assert.equal(await targets.nth(0).getByLabel('Name').inputValue(), 'Second disk / NAS');
  assert.equal(await targets.nth(1).getByLabel('Folder in bucket').inputValue(), 'wardvale');
  await targets.nth(0).getByLabel('Folder').fill('/dev/null/backup');
  await targets.nth(1).getByLabel('Secret key').fill('s3cret');
  // A folder below a device file can't be made: the test reports the failure and touches nothing.
  await targets.nth(0).getByRole('button', { name: 'Test' }).click();
  await page.locator('.toast-error').first().waitFor();
  assert.equal(requests[0].path, '/api/settings/test-backup');
  assert.equal(requests[0].body.path, '/dev/null/backup');
  await screenshots(page, shots, 'backups');

  await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await page.locator('.unsaved-bar').count()) === 0, 'the bar to go');
  const doc = await settingsDoc();
  const [folder, bucket] = doc.storage.backups;
  assert.deepEqual([folder.name, folder.kind, folder.what, folder.retentionDays, folder.enabled], ['Second disk / NAS', 'folder', 'events', 90, true]);
  assert.match(bucket.id, /^[0-9a-f]{8}$/);
  assert.ok(!bucket.secretKey, 'secrets never come back');
  assert.equal(doc.secrets[`storage.backups.${bucket.id}.secretKey`], true);
  assert.equal(await targets.nth(1).getByLabel('Secret key').getAttribute('placeholder'), 'Saved — type to replace');

  // Another save with the secret left empty keeps it.
  await targets.nth(1).getByLabel('Region').fill('eu-1');
  await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await settingsDoc()).storage.backups[1].region === 'eu-1', 'the second save');
  assert.equal((await settingsDoc()).secrets[`storage.backups.${bucket.id}.secretKey`], true);
});
