// Settings › Alerts in a real browser against the real server: what alerts look like, quiet hours, an
// ntfy channel added and tested against the loopback recorder, and a saved token that stays saved.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage, startFake } from './fixture.mjs';

const repo = path.resolve(fileURLToPath(new URL('../../..', import.meta.url)));
const fakeRecorder = process.env.WV_FAKE_RECORDER || path.join(repo, 'build/fake-recorder');

let server, browser, owner, recorder;
const shots = screenshotDir(import.meta.url);

before(async () => {
  recorder = await startFake(fakeRecorder);
  // The public ntfy service stood in for by the recorder: a channel without a server of its own goes there.
  server = await Server.start({ WV_NTFY_URL: `http://127.0.0.1:${recorder.http}` });
  browser = await launchBrowser();
  owner = await server.setup({ siteName: 'Hillside' });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await recorder?.stop();
});

const settingsDoc = async () => (await server.api('/api/settings', { cookie: owner })).json();
const received = async () => JSON.parse(await recorder.control('/received', 'GET'));

async function save(page) {
  await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await page.locator('.unsaved-bar').count()) === 0, 'the save bar to go');
}

test('media, quiet hours, an ntfy channel that tests and keeps its saved token', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/alerts');
  await page.getByRole('heading', { name: 'What alerts look like' }).waitFor();

  // The app channel, under its own name and without fields or a remove button.
  const app = page.locator('.alerts-channel').first();
  assert.match(await app.innerText(), /Wardvale apps & browsers/);
  assert.equal(await app.getByRole('button', { name: /Remove/ }).count(), 0);
  assert.equal(await app.locator('input:not([role=switch])').count(), 0);

  // Unset quiet hours show 23:00 to 06:30; switching them on saves those.
  assert.equal(await page.getByLabel('From').inputValue(), '23:00');
  assert.equal(await page.getByLabel('To').inputValue(), '06:30');
  await page.getByRole('radio', { name: 'A picture (instant)' }).check();
  await page.locator('.alerts-quiet .switch').click();
  assert.equal(await page.getByRole('switch', { name: 'Quiet hours' }).isChecked(), true);
  await page.getByLabel('From').fill('22:15');
  await save(page);
  let doc = await settingsDoc();
  assert.deepEqual([doc.notifications.media, doc.notifications.quietOn, doc.notifications.quietFrom, doc.notifications.quietTo],
    ['snapshot', true, '22:15', '06:30']);

  // A new ntfy channel, tested before it is saved.
  await page.getByLabel('Add a channel').selectOption('ntfy');
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  const ntfy = page.locator('.alerts-channel').nth(1);
  assert.equal(await ntfy.getByLabel('Channel name').inputValue(), 'ntfy');
  await ntfy.getByLabel('Topic').fill('yard');
  await ntfy.getByLabel('Access token (optional)').fill('tk_secret');
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshots(page, shots, 'alerts');
  await ntfy.scrollIntoViewIfNeeded();
  await screenshots(page, shots, 'alerts-ntfy');
  await ntfy.getByRole('button', { name: 'Send a test' }).click();
  await page.getByText('Test sent to ntfy').waitFor();
  let got = await eventually(async () => { const r = await received(); return r.length === 1 && r; }, 'the test alert');
  assert.equal(got[0].method, 'PUT');
  assert.equal(got[0].path, '/yard');
  assert.equal(got[0].headers.title, 'Test alert from Hillside');
  assert.equal(got[0].headers.authorization, 'Bearer tk_secret');
  assert.equal(got[0].body, 'If you can read this, alerts work.');
  await save(page);
  doc = await settingsDoc();
  const saved = doc.notifications.channels[1];
  assert.equal(saved.kind, 'ntfy');
  assert.equal(saved.config.token, '');  // never sent back
  assert.equal(doc.secrets[`notifications.channels.${saved.id}.config.token`], true);

  // After a reload the token shows as saved; a change elsewhere keeps it without retyping.
  await page.reload();
  const again = page.locator('.alerts-channel').nth(1);
  await again.getByLabel('Topic').waitFor();
  const token = again.getByLabel('Access token (optional)');
  assert.equal(await token.inputValue(), '');
  assert.equal(await token.getAttribute('placeholder'), 'Saved — type to replace');
  await again.getByLabel('Topic').fill('yard2');
  await save(page);
  await again.getByRole('button', { name: 'Send a test' }).click();
  got = await eventually(async () => { const r = await received(); return r.length === 2 && r; }, 'the second test alert');
  assert.equal(got[1].path, '/yard2');
  assert.equal(got[1].headers.authorization, 'Bearer tk_secret');

  // A refusal is shown as the service's answer.
  await recorder.control('/answer?status=403');
  await again.getByRole('button', { name: 'Send a test' }).click();
  await page.getByText(/403 Forbidden/).waitFor();
  await recorder.control('/answer?status=200');

  // Removing the channel leaves the app channel alone.
  await again.getByRole('button', { name: 'Remove ntfy' }).click();
  await save(page);
  doc = await settingsDoc();
  assert.deepEqual(doc.notifications.channels.map((c) => c.kind), ['app']);
  await screenshots(page, shots, 'alerts-saved');
});
