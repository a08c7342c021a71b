// Settings › Detection, the object recogniser's card, in a real browser against the real server and the
// stand-in recogniser program: the status when none answers, a test of an address that answers and of
// one that does not, the routes' answers, and the switch saved through the bar.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, eventually, fakeRecogniser, launchBrowser, screenshotDir, screenshots, signedInPage, startFake } from './fixture.mjs';

let server, browser, owner, rec;
const shots = screenshotDir(import.meta.url);

before(async () => {
  [server, browser, rec] = await Promise.all([Server.start(), launchBrowser(), startFake(fakeRecogniser)]);
  owner = await server.setup();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await rec?.stop();
});

const status = async () => (await server.api('/api/detector/local', { cookie: owner })).json();
const recURL = () => `http://127.0.0.1:${rec.port}`;

async function open(t, options = {}) {
  const page = await signedInPage(t, browser, server, options);
  await page.goto('/#/settings/detection');
  await page.getByRole('heading', { name: 'Object recogniser on this server' }).waitFor();
  return page;
}

test('the routes: the status record, and tests that answer and fail', async () => {
  const first = await status();
  assert.equal(first.ready, false);
  assert.equal(first.default, 'http://172.17.0.1:8621');
  assert.equal(first.stats.calls, 0);

  const post = async (url) => (await server.api('/api/detector/local/test', { method: 'POST', cookie: owner, body: { url } })).json();
  const bad = await post('http://127.0.0.1:1/');
  assert.equal(bad.ok, false);
  assert.ok(bad.error, 'the probe\'s failure');
  assert.deepEqual(await post('ftp://127.0.0.1:21'), { ok: false, error: 'the address must begin with http:// or https://' });

  const good = await post(`  ${recURL()}/ `);
  assert.equal(good.ok, true, JSON.stringify(good));
  assert.equal(good.url, recURL());
  assert.equal(typeof good.ms, 'number');
  assert.equal(good.status.url, recURL());
  assert.equal(good.status.stats.calls, 1);
  assert.equal(good.status.stats.binary, true);

  // A detection that fails puts the address in use before it back.
  await rec.control('/faults?status=500');
  const failed = await post(recURL());
  assert.equal(failed.ok, false);
  assert.match(failed.error, /^recogniser: 500 /);
  await rec.control('/reset');
  assert.equal((await status()).url, recURL());

  await server.addUser(owner, { username: 'watcher', password: 'secret3', role: 'viewer' });
  const refused = await server.api('/api/detector/local', { cookie: await server.login('watcher', 'secret3') });
  assert.equal(refused.status, 403);
});

test('the card shows the status, tests the address and saves the switch', async (t) => {
  const page = await open(t);
  const card = page.locator('.recogniser-card');
  const address = card.getByLabel('Address');
  assert.equal(await address.getAttribute('placeholder'), 'http://172.17.0.1:8621');
  await card.locator('.recogniser-status').getByText(/^Using the recogniser at /).waitFor();
  await screenshots(page, shots, 'card');

  await address.fill('http://127.0.0.1:1');
  await card.getByRole('button', { name: 'Test' }).click();
  await card.locator('.form-error').waitFor();

  await address.fill(recURL());
  await card.getByRole('button', { name: 'Test' }).click();
  await card.getByText(new RegExp(`^The recogniser answers at ${recURL().replace(/[.:/]/g, '\\$&')} \\(\\d+ ms\\)\\.$`)).waitFor();
  await card.getByText(/looks?, \d+ ms on average\./).waitFor();
  await screenshots(page, shots, 'tested');

  await card.getByText('Use the object recogniser').click();
  const bar = page.getByRole('region', { name: 'Unsaved changes' });
  await bar.getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await page.locator('.unsaved-bar').count()) === 0, 'the bar to go');
  const local = (await (await server.api('/api/settings', { cookie: owner })).json()).local;
  assert.equal(local.off, true);
  assert.equal(local.url, recURL());
  await eventually(async () => (await status()).off === true, 'the status to say off');
  await page.reload();
  await page.locator('.recogniser-card .recogniser-status').getByText('Switched off.').waitFor();
  await screenshots(page, shots, 'off');
});
