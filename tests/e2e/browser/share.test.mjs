// Settings › AI in a real browser against the real server and the fake learning hub: the card "Help
// improve Wardvale for everyone" with its switches, texts and preview, the starter model fetched and
// used, "Share now", the list of recent uploads, and deleting what was shared after a confirmation;
// and the card of a server that knows no hub.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage, startFake } from './fixture.mjs';

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
const fakeHub = process.env.WV_FAKE_HUB || path.join(repo, 'build/fake-hub');

let hub, server, browser, owner;
const shots = screenshotDir(import.meta.url);

const received = async () => JSON.parse(await hub.control('/received', 'GET'));
const calls = async () => (await received()).map((r) => `${r.method} ${r.path}`);

// Three answered examples with motion vectors, written straight into the samples table as the
// learner would leave them.
function storeSamples() {
  const db = path.join(server.dataDir, 'wardvale.db');
  const rows = [['person', 'owner'], ['junk:web', 'ai'], ['false alarm', 'owner']].map(([label, source], i) => {
    const m = JSON.stringify(Array.from({ length: 11 }, (_, k) => Math.round(((i + 1) * (k + 3) % 10) * 100) / 1000));
    return `('porch', ${i + 1}, '${label}', '[]', '${source}', 0, '${m}')`;
  });
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db,
    `INSERT INTO samples(camera, event_id, label, features, source, created, motion) VALUES ${rows.join(',')}`]);
}

// The hub is the owner's own (the "hub" setting, a plain http:// address on loopback), its key given
// through WV_HUB_KEY: a server that knows the maker's hub makes its owner only through the account
// service, which this file does not stand in for.
before(async () => {
  hub = await startFake(fakeHub);
  server = await Server.start({ WV_HUB_KEY: hub.key });
  browser = await launchBrowser();
  owner = await server.setup();
  const res = await server.api('/api/settings', {
    method: 'PUT', cookie: owner, body: { ai: { share: { hub: `http://127.0.0.1:${hub.http}/` } } },
  });
  assert.equal(res.status, 200, await res.text());
  storeSamples();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await hub?.stop();
});

const card = (page) => page.locator('.share-card');
const saveBar = (page) => page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' });

test('the card shows the switches, the texts and the preview, and fetches the starter model', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/ai');
  await page.getByRole('heading', { name: 'Help improve Wardvale for everyone' }).waitFor();
  const sharing = page.getByRole('switch', { name: 'Share anonymous learning' });
  const starter = page.getByRole('switch', { name: 'Use the shared starter model' });
  // The switches wait for the sharing status; the heading comes before it.
  await card(page).getByText('No starter model yet.').waitFor();
  assert.equal(await card(page).getByText('Coming soon').count(), 0);
  assert.equal(await sharing.isChecked(), false);
  assert.equal(await sharing.isDisabled(), false);
  assert.equal(await starter.isChecked(), true);
  assert.deepEqual(await calls(), [], 'nothing is asked of the hub before the owner does');

  await card(page).getByRole('button', { name: 'Update the starter model now' }).click();
  await page.getByText('Starter model updated.').waitFor();
  await card(page).getByText(/Starter model learned from 120 examples in 4 homes, fetched/).waitFor();
  await card(page).getByText('Homes like yours do best with a junk level of 72%.').waitFor();
  assert.deepEqual(await calls(), ['GET /v1/learn/model']);
  assert.match((await received())[0].userAgent, /^Wardvale\//);

  await card(page).getByText('What is shared, and what never is').click();
  await card(page).getByText(/^Shared, per example: 11 numbers about how the movement looked/).waitFor();
  await card(page).getByText(/^Never shared: pictures, video, faces/).waitFor();
  const example = JSON.parse(await card(page).locator('pre.share-json').first().innerText());
  assert.equal(example.label, 'real:person');
  assert.equal(example.src, 'owner');
  assert.equal(example.m.length, 11);
  const counts = JSON.parse(await card(page).locator('pre.share-json').nth(1).innerText());
  assert.deepEqual(counts.bars.map((b) => b.bar), [0.5, 0.6, 0.75, 0.9]);
  await screenshots(page, shots, 'share-card');
});

test('sharing on: share now, the recent uploads, and deleting after a confirmation', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/ai');
  await page.getByRole('heading', { name: 'Help improve Wardvale for everyone' }).waitFor();
  await card(page).getByText('Share anonymous learning').click();
  await saveBar(page).click();
  await card(page).getByRole('button', { name: 'Share now' }).waitFor();
  const doc = await (await server.api('/api/settings', { cookie: owner })).json();
  assert.equal(doc.ai.share.on, true);

  await card(page).getByRole('button', { name: 'Share now' }).click();
  await page.getByText('Shared. Thank you!').waitFor();
  await card(page).getByText(/^Shared 3 examples, last/).waitFor();
  const uploads = (await received()).filter((r) => r.path === '/v1/learn/samples');
  assert.equal(uploads.length, 1);
  const body = JSON.parse(uploads[0].body);
  assert.deepEqual(body.samples.map((s) => [s.label, s.src]), [['real:person', 'owner'], ['junk:web', 'ai'], ['junk:other', 'owner']]);
  assert.ok(body.stats, 'the daily counts go with the first upload of the day');

  await card(page).getByRole('button', { name: 'Recent uploads' }).click();
  const entry = card(page).locator('.share-uploads li');
  await eventually(async () => (await entry.count()) === 1, 'one upload listed');
  assert.match(await entry.locator('summary').innerText(), /3 examples, 0 finds$/);
  await entry.locator('summary').click();
  assert.deepEqual(JSON.parse(await entry.locator('pre').innerText()), body);
  await screenshots(page, shots, 'share-uploads');

  // Deleting asks first; saying no sends nothing.
  await card(page).getByRole('button', { name: 'Delete what was shared' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete what was shared?' });
  await dialog.waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await calls()).filter((c) => c === 'POST /v1/learn/forget').length, 0);
  await card(page).getByRole('button', { name: 'Delete what was shared' }).click();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await page.getByText('The hub deleted what was shared.').waitFor();
  const forget = (await received()).filter((r) => r.path === '/v1/learn/forget');
  assert.equal(forget.length, 1);
  assert.deepEqual(JSON.parse(forget[0].body), { install: body.install });
  await card(page).getByText('Nothing has been shared from here yet.').waitFor();
  await card(page).getByText(/^Shared 0 examples, last/).waitFor();  // the count starts again under the new number

  // A hub that refuses: the error reaches the owner.
  await hub.control('/answer?status=503');
  storeSamples();
  await card(page).getByRole('button', { name: 'Share now' }).click();
  await page.getByText('the hub said 503').first().waitFor();
  await card(page).getByText('Last upload failed: the hub said 503').waitFor();
  await hub.control('/answer?status=200');

  // The advanced fold-out: the hub's key field appears once an address is typed.
  await card(page).getByText('Advanced').click();
  const address = card(page).getByLabel('Hub address');
  assert.equal(await address.inputValue(), `http://127.0.0.1:${hub.http}/`);
  await card(page).getByLabel('Hub signing key').waitFor();
  await address.fill('');
  await eventually(async () => (await card(page).getByLabel('Hub signing key').count()) === 0, 'no key field without an address');
  await address.fill(`http://127.0.0.1:${hub.http}`);
  await card(page).getByLabel('Hub signing key').waitFor();
  await screenshots(page, shots, 'share-advanced');
});

test('a server that knows no hub says so and sends nothing', async (t) => {
  const lone = await Server.start();
  try {
    await lone.setup();
    const page = await signedInPage(t, browser, lone);
    await page.goto('/#/settings/ai');
    await page.getByRole('heading', { name: /Help improve Wardvale for everyone/ }).waitFor();
    await card(page).getByText('Coming soon').waitFor();
    assert.equal(await page.getByRole('switch', { name: 'Share anonymous learning' }).isDisabled(), true);
    assert.equal(await card(page).getByRole('button', { name: 'Update the starter model now' }).isDisabled(), true);
    await screenshots(page, shots, 'share-no-hub');
  } finally {
    await lone.stop();
  }
});
