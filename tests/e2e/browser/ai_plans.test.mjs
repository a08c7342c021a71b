// Settings › AI's Claude and ChatGPT plan cards in a real browser against the real server, which runs
// the stand-in agent as Codex and Claude Code: signing in with a link and a code, a Claude setup token,
// a copied Codex auth.json, disconnecting, and the API-key accounts offering the plan instead.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, symlink, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { Server, eventually, fakeAgent, launchBrowser, screenshotDir, screenshots, signedInPage } from './fixture.mjs';

let server, browser, owner, agents;
const shots = screenshotDir(import.meta.url);
const TOKEN = 'sk-ant-oat01-' + 'Ab3_x-'.repeat(7);

before(async () => {
  // The agent acts by the name it is run as and takes its behaviour from "<name>.mode" beside it.
  agents = await mkdtemp(path.join(os.tmpdir(), 'wv-agents-'));
  for (const name of ['codex', 'claude']) await symlink(fakeAgent, path.join(agents, name));
  await codexMode('hang');
  server = await Server.start({ WV_CODEX: path.join(agents, 'codex'), WV_CLAUDE: path.join(agents, 'claude') });
  browser = await launchBrowser();
  owner = await server.setup();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (agents) await rm(agents, { recursive: true, force: true });
});

const codexMode = (mode, ...options) => writeFile(path.join(agents, 'codex.mode'), [mode, ...options].join('\n') + '\n');
const plans = async () => (await server.api('/api/ai/plans', { cookie: owner })).json();
const settingsDoc = async () => (await server.api('/api/settings', { cookie: owner })).json();

async function planAction(plan, action, body) {
  const res = await server.api(`/api/ai/plans/${plan}/${action}`, { method: 'POST', cookie: owner, body });
  assert.equal(res.status, 200, await res.text());
}

// Each test starts from a plan that is signed out, whatever the one before left.
async function signedOut(plan) {
  const st = (await plans())[plan];
  if (st.job && !['done', 'error', 'installed'].includes(st.job.step)) await planAction(plan, 'cancel');
  if (st.connected) await planAction(plan, 'disconnect');
}

async function openAI(t, options) {
  const page = await signedInPage(t, browser, server, options);
  await page.goto('/#/settings/ai');
  await card(page, 'Claude').waitFor();
  return page;
}

const card = (page, name) => page.getByRole('region', { name: name + ' plan' });

async function disconnect(page, name) {
  await card(page, name).getByRole('button', { name: 'Disconnect' }).click();
  const dialog = page.getByRole('dialog', { name: `Disconnect your ${name} plan?` });
  await dialog.getByRole('button', { name: 'Disconnect' }).click();
  await card(page, name).getByRole('button', { name: 'Sign in with ' + name }).waitFor();
}

test('ChatGPT signs in with a link and a code, and the card moves on by itself', async (t) => {
  await signedOut('chatgpt');
  await codexMode('hang');
  const page = await openAI(t);
  const chatgpt = card(page, 'ChatGPT');
  await chatgpt.getByRole('button', { name: 'Sign in with ChatGPT' }).click();

  const open = chatgpt.getByRole('link', { name: 'Open the ChatGPT sign-in page' });
  await open.waitFor();
  assert.equal(await open.getAttribute('href'), 'https://auth.openai.com/codex/device');
  assert.equal(await open.getAttribute('target'), '_blank');
  assert.match(await open.getAttribute('rel'), /\bnoopener\b/);
  assert.equal((await chatgpt.locator('.plan-code').innerText()).trim(), 'ABCD-12345');
  await chatgpt.getByText('this page carries on by itself', { exact: false }).waitFor();
  await screenshots(page, shots, 'chatgpt-link', { show: chatgpt });

  // Cancelled: the link and code go and the sign-in button is back.
  await chatgpt.getByRole('button', { name: 'Cancel' }).click();
  await chatgpt.getByRole('button', { name: 'Sign in with ChatGPT' }).waitFor();
  assert.equal(await chatgpt.locator('.plan-code').count(), 0);

  // An agent that gives up: its reason shows and the card offers the sign-in again.
  await codexMode('fail');
  await chatgpt.getByRole('button', { name: 'Sign in with ChatGPT' }).click();
  await chatgpt.getByRole('alert').filter({ hasText: 'device code expired' }).waitFor();
  await chatgpt.getByRole('button', { name: 'Sign in with ChatGPT' }).waitFor();

  // This time the agent finishes once the owner has signed in on the vendor's page: no click here.
  await codexMode('signin', 'delay_ms=1500');
  await chatgpt.getByRole('button', { name: 'Sign in with ChatGPT' }).click();
  await chatgpt.getByText('Connected', { exact: true }).waitFor();
  await chatgpt.getByLabel('Model').waitFor();
  assert.equal((await plans()).chatgpt.connected, true);
  await screenshots(page, shots, 'chatgpt-connected', { show: chatgpt });

  // Disconnect asks first; answering no keeps the plan.
  await chatgpt.getByRole('button', { name: 'Disconnect' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await plans()).chatgpt.connected, true);
  await disconnect(page, 'ChatGPT');
  assert.equal((await plans()).chatgpt.connected, false);
});

test('Claude connects with a setup token; its model is saved with the page', async (t) => {
  await signedOut('claude');
  const page = await openAI(t);
  const claude = card(page, 'Claude');
  // Claude signs in only with a token made elsewhere: that way is open from the start.
  assert.equal(await claude.locator('details.plan-other').getAttribute('open'), '');
  await claude.getByText('claude setup-token', { exact: false }).first().waitFor();

  // A wrong text is refused and the server's reason shown by the buttons.
  await claude.getByLabel('Setup token').fill('my password');
  await claude.getByRole('button', { name: 'Connect with the token' }).click();
  const refused = claude.getByRole('alert');
  await refused.waitFor();
  assert.notEqual((await refused.innerText()).trim(), '');
  assert.equal((await plans()).claude.connected, false);
  await screenshots(page, shots, 'claude-token-refused');

  await claude.getByLabel('Setup token').fill(TOKEN);
  await claude.getByRole('button', { name: 'Connect with the token' }).click();
  const model = claude.getByLabel('Model');
  await model.waitFor();
  assert.equal(await claude.getByRole('alert').count(), 0);
  const status = (await plans()).claude;
  assert.equal(status.connected, true);
  const options = await model.locator('option').allInnerTexts();
  assert.equal(options[0], status.models[0] + ' (recommended)');
  assert.deepEqual(options.slice(1), status.models.slice(1));
  await screenshots(page, shots, 'claude-connected');

  await model.selectOption(status.models.at(-1));
  await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await settingsDoc()).ai.claudePlan?.model === status.models.at(-1), 'the model saved');
});

test('ChatGPT connects with a copied auth.json', async (t) => {
  await signedOut('chatgpt');
  const page = await openAI(t, { viewport: { width: 390, height: 844 } });
  const chatgpt = card(page, 'ChatGPT');
  await chatgpt.getByText('Other ways to connect').click();
  const upload = (doc) => chatgpt.getByLabel('Choose auth.json').setInputFiles({
    name: 'auth.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)),
  });
  // Some other JSON file: refused, and why shows under the upload.
  await upload({ model: 'gpt-5' });
  await chatgpt.locator('.plan-other-way').getByRole('alert').waitFor();
  assert.equal((await plans()).chatgpt.connected, false);

  await upload({ tokens: { access_token: 'x' } });
  await chatgpt.getByText('Connected', { exact: true }).waitFor();
  assert.equal((await plans()).chatgpt.connected, true);
  await disconnect(page, 'ChatGPT');
});

test('an API-key account offers its plan: the card comes into view and a sign-in starts', async (t) => {
  await signedOut('claude');
  await signedOut('chatgpt');
  await codexMode('hang');
  const res = await server.api('/api/settings', { method: 'PUT', cookie: owner, body: { ai: { providers: [
    { id: 'c1', kind: 'anthropic', name: 'Claude key', apiKey: 'sk-c', model: 'claude-haiku-5-5', enabled: true },
    { id: 'o1', kind: 'openai', name: 'GPT key', apiKey: 'sk-o', model: 'gpt-5-mini', enabled: true },
  ] } } });
  assert.equal(res.status, 200, await res.text());
  const page = await openAI(t, { viewport: { width: 390, height: 844 } });
  await page.evaluate(() => {
    window.planAsks = [];
    window.addEventListener('wv-plan-signin', (e) => window.planAsks.push(e.detail));
  });
  const inView = (name) => card(page, name).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.top < innerHeight;
  });

  const claudeKey = page.getByRole('group', { name: 'Claude key' });
  await screenshots(page, shots, 'plan-offered', { show: claudeKey.getByRole('button', { name: 'Use my Claude plan' }) });
  await claudeKey.getByRole('button', { name: 'Use my Claude plan' }).click();
  await eventually(() => inView('Claude'), 'the Claude card in view');
  assert.deepEqual(await page.evaluate(() => window.planAsks), ['claude']);
  // Claude has no sign-in of its own here: the other ways open instead.
  await card(page, 'Claude').getByLabel('Setup token').waitFor();
  await screenshots(page, shots, 'claude-offered');

  await page.getByRole('group', { name: 'GPT key' }).getByRole('button', { name: 'Use my ChatGPT plan' }).click();
  await eventually(() => inView('ChatGPT'), 'the ChatGPT card in view');
  await card(page, 'ChatGPT').getByText('ABCD-12345').waitFor();
  assert.deepEqual(await page.evaluate(() => window.planAsks), ['claude', 'chatgpt']);
  await card(page, 'ChatGPT').getByRole('button', { name: 'Cancel' }).click();
  await card(page, 'ChatGPT').getByRole('button', { name: 'Sign in with ChatGPT' }).waitFor();
});
