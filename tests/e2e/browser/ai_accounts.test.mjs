// Settings › AI's account cards in a real browser against the real server: connecting accounts, the
// default and on/off switches with the jobs each account does, the model picker listing from a
// loopback recorder standing in for the AI service, the test button, and the cards on training and
// what AI may do.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage, startFake } from './fixture.mjs';

const repo = path.resolve(fileURLToPath(new URL('../../..', import.meta.url)));
const fakeRecorder = process.env.WV_FAKE_RECORDER || path.join(repo, 'build/fake-recorder');

let server, browser, owner, recorder;
const shots = screenshotDir(import.meta.url);

// The table of account kinds as the server gives it (three of its rows are enough here).
const KINDS = [
  { kind: 'anthropic', name: 'Claude (Anthropic)', model: 'claude-haiku-5-5', coach: 'claude-sonnet-5-5',
    models: ['claude-haiku-5-5', 'claude-sonnet-5-5'], help: 'API key from the Anthropic console.',
    keyUrl: 'https://console.anthropic.com/settings/keys', note: 'An API key is billed per use.' },
  { kind: 'openai', name: 'ChatGPT (OpenAI)', model: 'gpt-5-mini', coach: 'gpt-5', models: ['gpt-5-mini', 'gpt-5'],
    help: 'Create a secret key and paste it here.', keyUrl: 'https://platform.openai.com/api-keys' },
  { kind: 'custom', name: 'Other (OpenAI-compatible)', model: '', help: 'Any OpenAI-compatible server address.', needUrl: true },
];

before(async () => {
  recorder = await startFake(fakeRecorder);
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await recorder?.stop();
});

const serviceURL = () => `http://127.0.0.1:${recorder.http}`;
const settingsDoc = async () => (await server.api('/api/settings', { cookie: owner })).json();
const received = async () => JSON.parse(await recorder.control('/received', 'GET'));
// What the stand-in AI service answers every request from now on.
const scriptService = (status, body) => recorder.control(`/answer?status=${status}`, 'POST', JSON.stringify(body));

async function putAccounts(providers, extra = {}) {
  const res = await server.api('/api/settings', { method: 'PUT', cookie: owner, body: { ai: { providers, default: '', ...extra } } });
  assert.equal(res.status, 200, await res.text());
}

async function openAI(t, { plans } = {}) {
  const page = await signedInPage(t, browser, server);
  await page.route('**/api/ai/kinds', (route) => route.fulfill({ json: KINDS }));
  if (plans) await page.route('**/api/ai/plans', (route) => route.fulfill({ json: plans }));
  await page.goto('/#/settings/ai');
  await page.getByRole('heading', { name: 'Your AI accounts (API keys)' }).waitFor();
  return page;
}

async function save(page) {
  await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await page.locator('.unsaved-bar').count()) === 0, 'the save bar to go');
}

const block = (page, name) => page.getByRole('group', { name });
const usedFor = async (page, name) => (await block(page, name).locator('.ai-job').allInnerTexts()).map((s) => s.trim());
const optionTexts = (select) => select.locator('option').allInnerTexts();

test('accounts are connected, saved with their keys, made default and switched off', async (t) => {
  await putAccounts([]);
  const page = await openAI(t);
  const trainWith = page.getByLabel('Train with');
  assert.deepEqual(await optionTexts(trainWith), ['The default account']);
  await page.getByText('Sign in with Claude or ChatGPT above to train with your own plan.').waitFor();
  await screenshots(page, shots, 'no-accounts');

  await page.getByRole('button', { name: 'Connect ChatGPT (OpenAI)' }).click();
  const chatgpt = block(page, 'ChatGPT (OpenAI)');
  await chatgpt.waitFor();
  await page.getByText('Save first, then the new account can be picked for a job.').waitFor();
  // Unsaved and without a key, there is nothing to ask for a list with.
  assert.equal(await chatgpt.getByRole('button', { name: 'List models' }).isDisabled(), true);
  // A new account starts with its kind's name and default model, switched on.
  assert.equal(await chatgpt.getByLabel('Model').inputValue(), 'gpt-5-mini');
  assert.equal(await chatgpt.getByLabel('Name').inputValue(), 'ChatGPT (OpenAI)');
  assert.equal(await chatgpt.getByRole('switch').isChecked(), true);
  await chatgpt.getByLabel('API key').fill('sk-first');
  assert.equal(await chatgpt.getByRole('button', { name: 'List models' }).isDisabled(), false);
  await chatgpt.getByLabel('Name').fill('House GPT');

  await page.getByLabel('AI account to connect').selectOption('custom');
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  const other = block(page, 'Other (OpenAI-compatible)');
  await other.getByLabel('Server address').fill(serviceURL() + '/v1');
  await save(page);

  let doc = await settingsDoc();
  const [first, second] = doc.ai.providers;
  assert.equal(first.kind, 'openai');
  assert.equal(first.name, 'House GPT');
  assert.equal(first.enabled, true);
  assert.equal(first.apiKey, undefined);
  assert.equal(doc.secrets[`ai.providers.${first.id}.apiKey`], true);
  assert.equal(second.kind, 'custom');
  assert.equal(second.baseUrl, serviceURL() + '/v1');
  assert.equal(await page.getByText('Save first, then the new account can be picked for a job.').count(), 0);

  // The first account is the default and does every job; the key shows as saved.
  const house = block(page, 'House GPT');
  assert.equal(await house.getByRole('radio', { name: 'Default' }).isChecked(), true);
  assert.deepEqual(await usedFor(page, 'House GPT'), ['Checking events', 'Coach', 'Training']);
  assert.deepEqual(await usedFor(page, 'Other (OpenAI-compatible)'), []);
  assert.equal(await house.getByLabel('API key').getAttribute('placeholder'), 'Saved — type to replace');
  assert.deepEqual(await optionTexts(page.getByLabel('Check events with')),
    ['The default account', 'House GPT', 'Other (OpenAI-compatible)']);

  // The second made default, and checking events named for the first.
  await other.getByRole('radio', { name: 'Default' }).check();
  await page.getByLabel('Check events with').selectOption(first.id);
  await save(page);
  doc = await settingsDoc();
  assert.equal(doc.ai.default, second.id);
  assert.equal(doc.ai.checkWith, first.id);
  assert.deepEqual(await usedFor(page, 'House GPT'), ['Checking events']);
  assert.deepEqual(await usedFor(page, 'Other (OpenAI-compatible)'), ['Coach', 'Training']);
  await screenshots(page, shots, 'two-accounts');

  // Switched off: it does nothing and is no choice for a job; checking falls to the default.
  await house.locator('.ai-account-head .switch').click();
  await save(page);
  doc = await settingsDoc();
  assert.equal(doc.ai.providers[0].enabled, false);
  assert.deepEqual(await usedFor(page, 'House GPT'), []);
  assert.deepEqual(await usedFor(page, 'Other (OpenAI-compatible)'), ['Checking events', 'Coach', 'Training']);
  assert.deepEqual(await optionTexts(trainWith), ['The default account', 'Other (OpenAI-compatible)']);

  // Removed: gone from the saved list.
  await house.locator('.ai-account-head .switch').click();
  await page.getByRole('button', { name: 'Remove Other (OpenAI-compatible)' }).click();
  await save(page);
  assert.equal((await settingsDoc()).ai.providers.length, 1);
});

test('the model picker lists the picture models of the account', async (t) => {
  await putAccounts([
    { id: 'gpt1', kind: 'openai', name: 'Listed', apiKey: 'sk-listed', model: '', baseUrl: serviceURL() + '/v1', enabled: true },
    { id: 'box1', kind: 'custom', name: 'Box', model: 'llava', enabled: true },
  ]);
  await scriptService(200, { data: [{ id: 'gpt-4o' }, { id: 'gpt-5-mini' }, { id: 'whisper-1' }, { id: 'gpt-4o-2024-08-06' }] });
  const page = await openAI(t);

  // Saved with a key: listed at once, the recommended model taken for an account without one.
  const listed = block(page, 'Listed');
  const picker = listed.getByLabel('Model');
  await eventually(async () => (await picker.locator('option').count()) > 0, 'the list');
  assert.deepEqual(await optionTexts(picker), ['gpt-5-mini (recommended)', 'gpt-4o', 'gpt-4o-2024-08-06', 'Type another model…']);
  assert.equal(await picker.inputValue(), 'gpt-5-mini');
  await listed.getByText('Models on your account that can look at pictures. For the coach, gpt-5 is smarter.').waitFor();
  const asked = await received();
  assert.equal(asked.at(-1).path, '/v1/models');
  assert.equal(asked.at(-1).headers.authorization, 'Bearer sk-listed');
  await page.getByRole('region', { name: 'Unsaved changes' }).waitFor();
  await screenshots(page, shots, 'model-list');

  await picker.selectOption({ label: 'Type another model…' });
  await listed.getByLabel('Model').fill('gpt-4.1-mini');
  await listed.getByText('Pick from the list or type any model name.', { exact: false }).waitFor();

  // A server without a key or address: listed on demand, and its error shown under the field.
  const box = block(page, 'Box');
  await scriptService(500, { error: 'model store offline' });
  await box.getByRole('button', { name: 'List models' }).click();
  await box.getByText('type the server address first', { exact: false }).waitFor();
  await box.getByLabel('Server address').fill(serviceURL());
  await box.getByRole('button', { name: 'List models' }).click();
  await box.getByText('500 Internal Server Error', { exact: false }).waitFor();
  await scriptService(200, { data: [{ id: 'qwen2.5vl' }, { id: 'text-embed-small' }] });
  await box.getByRole('button', { name: 'List models' }).click();
  const boxPicker = box.getByLabel('Model');
  await eventually(async () => (await boxPicker.locator('option').count()) > 0, 'the second list');
  // The account's own model stays first and chosen.
  assert.deepEqual(await optionTexts(boxPicker), ['llava', 'qwen2.5vl (recommended)', 'Type another model…']);
  assert.equal(await boxPicker.inputValue(), 'llava');
  assert.equal((await received()).at(-1).path, '/models');
});

test('the test button reports the AI’s answer or why it failed', async (t) => {
  await putAccounts([{ id: 'box1', kind: 'custom', name: 'Box', model: 'llava', baseUrl: serviceURL(), enabled: true }]);
  await scriptService(500, { error: 'no' });
  const page = await openAI(t);
  const box = block(page, 'Box');
  await box.getByRole('button', { name: 'Test with a recent event' }).click();
  await box.getByRole('alert').getByText('It didn’t work').waitFor();
  await screenshots(page, shots, 'test-failed');

  await page.route('**/api/settings/test-ai', async (route) => {
    const sent = route.request().postDataJSON();
    assert.equal(sent.id, 'box1');
    assert.equal(sent.baseUrl, serviceURL());
    await route.fulfill({ json: { answer: 'A quiet porch, nobody there.', eventId: 0, camera: '' } });
  });
  await box.getByRole('button', { name: 'Test with a recent event' }).click();
  const result = box.getByRole('status');
  await result.getByText('The AI said').waitFor();
  await result.getByText('A quiet porch, nobody there.').waitFor();
  assert.equal(await box.getByText('It didn’t work').count(), 0);
});

test('connected plans lead the training and job choices; what AI may do is saved', async (t) => {
  await putAccounts([{ id: 'c1', kind: 'anthropic', name: 'Claude key', apiKey: 'sk-c', model: 'claude-haiku-5-5',
    baseUrl: serviceURL(), enabled: true }],
    { verifyEvents: false, askWhenUnsure: true, dailyLimit: 200, checkWith: 'gone1' });
  await scriptService(401, {});
  const page = await openAI(t, { plans: { claude: { connected: true }, chatgpt: { connected: true } } });
  assert.deepEqual(await optionTexts(page.getByLabel('Train with')),
    ['My Claude plan (recommended)', 'Claude and ChatGPT together (smartest)', 'My ChatGPT plan', 'Claude key']);
  await page.getByText('Your plan is recommended: nothing is charged per use, it counts towards your plan’s limits.').waitFor();
  assert.deepEqual(await optionTexts(page.getByLabel('Coach with')),
    ['The default account', 'My Claude plan', 'My ChatGPT plan', 'Claude key']);
  // Checking is set to an account that is gone: it shows the default it falls back to.
  assert.equal(await page.getByLabel('Check events with').inputValue(), '');
  // The account's listing failed (no key accepted): the picker stays a text field and says why.
  await block(page, 'Claude key').getByText('the key was not accepted', { exact: false }).waitFor();

  await page.getByLabel('Train with').selectOption('plan-both');
  await page.getByText('Review finished events', { exact: true }).click();
  await page.getByText('Ask AI only when the trained recogniser is unsure', { exact: true }).click();
  await page.getByLabel('At most').fill('25');
  await page.getByLabel('Extra instructions for the AI').fill('The cat on the porch is ours.');
  await screenshots(page, shots, 'plans-and-what');
  await save(page);
  const ai = (await settingsDoc()).ai;
  assert.equal(ai.trainWith, 'plan-both');
  assert.equal(ai.verifyEvents, true);
  assert.equal(ai.askWhenUnsure, false);
  assert.equal(ai.dailyLimit, 25);
  assert.equal(ai.extraPrompt, 'The cat on the porch is ours.');
});
