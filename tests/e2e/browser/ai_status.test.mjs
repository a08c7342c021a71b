// The AI status in a real browser against the real server: the panel in Settings › AI and the light in
// the top bar, built from an API account whose service says it has no credit (the stand-in recorder),
// the stand-in recogniser's models in plain words and assistant keys; a key made while the page is open
// reaches it through the "aistatus" live message, and only administrators see the light.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Server, fakeRecogniser, launchBrowser, screenshotDir, screenshots, signedInPage, startFake,
} from './fixture.mjs';

const repo = path.resolve(fileURLToPath(new URL('../../..', import.meta.url)));
const fakeRecorder = process.env.WV_FAKE_RECORDER || path.join(repo, 'build/fake-recorder');

let server, browser, owner, recorder, rec;
const shots = screenshotDir(import.meta.url);

async function json(res) {
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  return res.json();
}
const post = (url, body) => server.api(url, { method: 'POST', cookie: owner, body }).then(json);

before(async () => {
  [recorder, rec] = await Promise.all([startFake(fakeRecorder), startFake(fakeRecogniser)]);
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  owner = await server.setup();
  await server.api('/api/settings', {
    method: 'PUT', cookie: owner,
    body: { ai: { providers: [
      { id: 'box', kind: 'custom', name: 'Box', model: 'm1', baseUrl: `http://127.0.0.1:${recorder.http}/v1`, enabled: true, apiKey: 'sk-status' },
      { id: 'gem', kind: 'gemini', name: '', model: 'gemini-2.5-flash', enabled: false, apiKey: 'g-key' },
    ] } },
  }).then(json);
  // The account's service has no credit left: the question fails and counts as a limit for an hour.
  await recorder.control('/answer?status=400', 'POST', JSON.stringify({ error: { message: 'Your credit balance is too low' } }));
  const taught = await server.api('/api/ai/teach', { method: 'POST', cookie: owner, body: { instruction: 'Tell me about the door' } });
  assert.notEqual(taught.status, 200);
  // The recogniser on this server, found by a test of its address.
  const tested = await post('/api/detector/local/test', { url: `http://127.0.0.1:${rec.port}` });
  assert.equal(tested.ok, true, JSON.stringify(tested));
  await post('/api/agent-keys', { name: 'Desk assistant', write: true });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await recorder?.stop();
  await rec?.stop();
});

// An item of the panel by its name (the inner locator is matched inside each item).
const item = (panel, name) => panel.getByRole('listitem').filter({ has: panel.page().locator('.ai-item-name', { hasText: name }) });

test('the route: accounts, the plans, the recogniser and the assistant key', async () => {
  const st = await server.api('/api/ai/status', { cookie: owner }).then(json);
  const byID = Object.fromEntries(st.items.map((it) => [it.id, it]));
  assert.deepEqual(st.items.map((it) => it.group), ['plan', 'plan', 'api', 'api', 'local', 'mcp']);
  assert.equal(byID['plan-claude'].detail, 'Not signed in');
  assert.equal(byID['api-box'].state, 'limit');
  assert.equal(byID['api-box'].detail, 'The account has no credit left');
  assert.equal(byID['api-gem'].name, 'Gemini (API key)');
  assert.equal(byID['api-gem'].state, 'off');
  assert.ok(byID.local.models.includes('yolox'), JSON.stringify(byID.local));
  assert.ok(st.problems >= 1);
  const mcp = st.items.find((it) => it.group === 'mcp');
  assert.equal(mcp.name, 'Desk assistant');
  assert.equal(mcp.detail, 'Can look and change things');
  assert.match(mcp.id, /^mcp-[0-9a-f]{8}…$/);
});

test('the panel and the light, and a key that arrives live', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/ai');
  const panel = page.getByRole('region', { name: 'AI status' });
  await panel.getByText('Your plans').waitFor();

  for (const h of ['Your plans', 'API accounts', 'On this server', 'Your assistants (MCP)']) {
    await panel.getByRole('heading', { name: h }).waitFor();
  }
  const box = item(panel, 'Box (API key)');
  await box.getByText('Limit reached').waitFor();
  await box.getByText('The account has no credit left').waitFor();
  await box.getByText('Model: m1').waitFor();
  assert.equal(await box.getByRole('link', { name: 'Settings › AI' }).getAttribute('href'), '#/settings/ai');
  await item(panel, 'Gemini (API key)').getByText('Not connected').waitFor();
  const claude = item(panel, 'Your Claude plan');
  await claude.getByText('Not signed in').waitFor();
  await claude.getByRole('link', { name: 'Settings › AI' }).waitFor();

  const local = item(panel, 'Recogniser on this server');
  const models = await local.locator('.ai-item-models').innerText();
  assert.match(models, /^Models loaded: /);
  for (const word of ['Objects (people, cars, animals)', 'Faces', 'Face matching', 'Person matching',
    'Car colour and type', 'Face alignment', 'plate-ocr']) {
    assert.ok(models.includes(word), `${word} in ${models}`);
  }
  assert.ok(!models.includes('yolox'), models);
  const desk = item(panel, 'Desk assistant');
  await desk.getByText('Can look and change things').waitFor();
  await panel.locator('.ai-pill.warn').filter({ hasText: /^1 needs a look$/ }).waitFor();

  // The light: the account's problem, in the warning tone, leading to the panel.
  const light = page.locator('.topbar .ai-light');
  assert.equal(await light.getAttribute('aria-label'), '1 AI needs a look');
  assert.match(await light.getAttribute('class'), /\bwarn\b/);
  assert.equal(await light.getAttribute('href'), '#/settings/ai');
  assert.equal((await light.innerText()).trim(), '1');
  await screenshots(page, shots, 'panel', { show: panel });

  // A key made now reaches the open page without a reload.
  await post('/api/agent-keys', { name: 'Kitchen tablet', write: false });
  const kitchen = item(panel, 'Kitchen tablet');
  await kitchen.getByText('Can look', { exact: true }).waitFor();
  await screenshots(page, shots, 'light', { show: light });
});

test('viewers get no light', async (t) => {
  await server.addUser(owner, { username: 'watcher', password: 'secret3', role: 'viewer' });
  const page = await signedInPage(t, browser, server, { username: 'watcher', password: 'secret3' });
  await page.goto('/#/');
  await page.locator('.topbar .account-menu').waitFor();
  assert.equal(await page.locator('.ai-light').count(), 0);
});
