// The people AI-training parts in a real browser against the real server, with a loopback recorder
// standing in for the AI service: the train button and its dialog to a started run (the estimate in
// words for a paid, a free and a plan account, the daily limit, the consent box), the run's panel with
// its status words and commands, "What the AI did" with Undo, the learning card's buttons and the
// training card's consent flow for the automatic AI check. The parts are mounted into the
// application's page by themselves, as the People page and its settings tab mount them.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage, startFake } from './fixture.mjs';

const repo = path.resolve(fileURLToPath(new URL('../../..', import.meta.url)));
const fakeRecorder = process.env.WV_FAKE_RECORDER || path.join(repo, 'build/fake-recorder');

let server, browser, owner, recorder;
const shots = screenshotDir(import.meta.url);
const NOW = Date.now();

// Three identities (one named with markup, which must show as text) and the decisions of an earlier run.
const PEOPLE = [[1, 'person', '<b>Bob</b>'], [2, 'person', 'Alex'], [3, 'vehicle', 'Red van']];
const DECISIONS = [
  // id, run, step, a, b, action, confidence, reason, undo, undone
  [1, 'aa11bb22', 'describe', 2, 0, 'described', 0.9, 'Tall, <i>green</i> coat', '{"before":{}}', 0],
  [2, 'aa11bb22', 'dupes', 1, 2, 'different', 0.95, 'Different faces', '{"suggestions":null}', 0],
  [3, 'aa11bb22', 'dupes', 1, 2, 'suggested', 0.7, 'Maybe the same', 'null', 0],
  [4, 'aa11bb22', 'junk', 3, 0, 'kept', 0.8, 'A van', 'null', 0],
  [5, 'aa11bb22', 'describe', 3, 0, 'described', 0.8, 'A red van', '{"before":{}}', 1],
];

before(async () => {
  recorder = await startFake(fakeRecorder);
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup();
  server.sql(
    ...PEOPLE.map(([id, kind, name]) => ({
      q: 'INSERT INTO identities (id, kind, name, named, first_seen, last_seen, created) VALUES (?, ?, ?, 1, ?, ?, ?)',
      args: [id, kind, name, NOW - 86400000, NOW - 3600000, NOW - 86400000],
    })),
    ...DECISIONS.map(([id, run, step, a, b, action, confidence, reason, undo, undone]) => ({
      q: `INSERT INTO ai_decisions (id, run, ts, step, a, b, action, confidence, reason, undo, undone, provider)
          VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'ChatGPT')`,
      args: [id, run, NOW - (10 - id) * 60000, step, a, b, action, confidence, reason, undo, undone],
    })),
  );
  await call('PUT', '/api/people-settings', { on: true, forgetDays: 0, routineAlerts: false, aiCheck: false, aiCheckPerDay: 0 });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await recorder?.stop();
});

async function call(method, pathname, body) {
  const res = await server.api(pathname, { method, cookie: owner, body });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${pathname}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

const serviceURL = () => `http://127.0.0.1:${recorder.http}/v1`;

// The accounts asking the recorder (the first trains): by default a paid ChatGPT one and a free Ollama
// one on this computer, which needs no agreement to send photos.
const PAID = { kind: 'openai', name: 'House GPT', model: 'gpt-5-mini', enabled: true, apiKey: 'sk-test' };
const FREE = { kind: 'ollama', name: 'Home Ollama', model: 'llava', enabled: true };
async function accounts({ dailyLimit = 0, list = [PAID, FREE] } = {}) {
  await call('PUT', '/api/settings', {
    ai: { providers: list.map((p) => ({ ...p, baseUrl: serviceURL() })), default: '', trainWith: '', dailyLimit },
  });
  const doc = await call('GET', '/api/settings');
  await call('PUT', '/api/settings', { ai: { default: doc.ai.providers[0].id } });
  return doc.ai.providers;
}

// The application's page with the named parts mounted in a box of their own.
// `prepare` (given the page) runs before the application loads.
async function mount(t, names, prepare) {
  const page = await signedInPage(t, browser, server);
  if (prepare) await prepare(page);
  await page.goto('/');
  await page.locator('.topbar').waitFor();
  await page.evaluate(async (parts) => {
    const { html, render } = await import('/vendor/preact-htm.js');
    const mod = await import('/js/pages/peopletrain.js');
    const host = document.createElement('div');
    host.id = 'pt';
    host.style.padding = '1rem';
    document.querySelector('main')?.prepend(host) ?? document.body.prepend(host);
    render(html`${parts.map((n) => html`<${mod[n]} key=${n} />`)}`, host);
  }, names);
  return page;
}

const trainInfo = () => call('GET', '/api/people-train');

test('the dialog prices a paid and a free account, asks for consent once and starts the run', async (t) => {
  const [paid, free] = await accounts();
  await recorder.control('/answer?status=500', 'POST', JSON.stringify({ error: { message: 'busy' } }));
  const page = await mount(t, ['TrainButton', 'TrainPanel']);
  const box = page.locator('#pt');
  await box.getByRole('button', { name: 'Train with ChatGPT' }).click();
  await page.getByRole('dialog', { name: 'Train with ChatGPT' }).waitFor();
  // Its title follows the account chosen.
  const dialog = page.getByRole('dialog');
  const estimate = dialog.locator('.pt-estimate');
  // Three identities to describe; nothing else to ask about.
  await estimate.getByText('About 3 questions').waitFor();
  // Three questions at a fraction of a cent each come to one cent.
  assert.match(await dialog.locator('.pt-price').textContent(), /^about 1 cents with gpt-5-mini \(0\.\d+ cents each\)$/);
  assert.deepEqual(await estimate.locator('.pt-units li').allInnerTexts(), [
    'Removing photos that aren\'t people, cars or animals\n0', 'Looking for duplicates\n0', 'Describing each one\n3', 'Checking collections\n0']);
  assert.deepEqual(await dialog.getByLabel('AI account').locator('option').allInnerTexts(), ['House GPT', 'Home Ollama']);
  assert.equal(await dialog.getByLabel('Model').inputValue(), 'gpt-5-mini');
  assert.match(await dialog.getByLabel('Model').locator('option').first().textContent(), /gpt-5-mini \(this account’s\)/);
  // Every step is chosen at first, in the table's order.
  const chips = dialog.locator('.chip');
  assert.deepEqual(await chips.allInnerTexts(), ['Removing photos that aren\'t people, cars or animals',
    'Looking for duplicates', 'Describing each one', 'Checking collections']);
  assert.equal(await dialog.locator('.chip.on').count(), 4);
  // Never asked before: the box must be ticked first.
  const consent = dialog.locator('.pt-consent');
  await consent.waitFor();
  assert.match(await consent.textContent(), /Only cut-out photos: no video, names or places\. You are asked once\./);
  assert.ok((await consent.locator('strong').textContent()).length > 0, 'the notice in bold');
  assert.equal(await dialog.getByRole('button', { name: 'Start training' }).isDisabled(), true);
  await screenshots(page, shots, 'dialog-paid');

  // Without the describing step there is nothing to ask.
  await chips.filter({ hasText: 'Describing each one' }).click();
  await estimate.getByText('Nothing to ask right now').waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Nothing to do' }).isDisabled(), true);
  await chips.filter({ hasText: 'Describing each one' }).click();
  await estimate.getByText('About 3 questions').waitFor();

  // The free account on the owner's own computer.
  await dialog.getByLabel('AI account').selectOption(free.id);
  await page.getByRole('dialog', { name: 'Train with Ollama' }).waitFor();
  await dialog.getByText('free (runs on your own computer)').waitFor();
  assert.equal(await dialog.getByLabel('Model').inputValue(), 'llava');
  await screenshots(page, shots, 'dialog-free');

  assert.equal(await dialog.locator('.pt-consent').count(), 0, 'nothing leaves this network');

  // Back to the paid account, whose box is ticked now.
  await dialog.getByLabel('AI account').selectOption(paid.id);
  await dialog.getByText('About 3 questions').waitFor();
  await dialog.locator('.pt-consent input').check();
  await dialog.getByRole('button', { name: 'Start training' }).click();
  await page.getByText('Training started').waitFor();
  await dialog.waitFor({ state: 'detached' });
  // The run, on the paid account, with the agreement recorded; the panel shows it.
  const info = await trainInfo();
  assert.equal(info.state.provider, paid.id);
  assert.equal(info.consent, true);
  assert.deepEqual(info.state.steps, ['junk', 'dupes', 'describe', 'collections']);
  await box.locator('.pt-panel .pt-head h3').getByText(/with .*\(gpt-5-mini\)/).waitFor();
  // The recorder refuses every question: the run ends one way or another, and the panel follows it.
  await eventually(async () => !['running', 'waiting'].includes((await trainInfo()).state.status), 'the run to end', 120000);
  const words = { error: 'Stopped by a problem', done: 'Finished', paused: 'Paused', stopped: 'Stopped' };
  const end = (await trainInfo()).state.status;
  await box.locator('.pt-status').getByText(words[end], { exact: true }).waitFor();
  await screenshots(page, shots, 'panel-after-run');
  await call('POST', '/api/people-train/stop');
});

test('the estimate tells a plan, the daily limit and the days it takes', async (t) => {
  await accounts({ dailyLimit: 2 });
  const page = await mount(t, ['TrainButton']);
  await page.locator('#pt').getByRole('button', { name: 'Train with ChatGPT' }).click();
  const dialog = page.getByRole('dialog', { name: 'Train with ChatGPT' });
  await dialog.getByText('About 3 questions').waitFor();
  const days = dialog.locator('.pt-days');
  await days.waitFor();
  assert.match(await days.textContent(), /^Your AI limit is 2 questions a day \(\d+ left today\), so this takes about \d+ days\. Settings › AI$/);
  assert.equal(await days.getByRole('link', { name: 'Settings › AI' }).getAttribute('href'), '#/settings/ai');
  await page.keyboard.press('Escape');

  // A subscription plan, as the server answers for one (signing a plan in needs its own program).
  await page.route('**/api/people-train/plan', (route) => route.fulfill({ json: {
    estimate: { steps: { describe: 3 }, calls: 3, perCall: 0, cost: 0, model: 'claude-sonnet', free: true, plan: true,
      dailyLimit: 0, leftToday: -1, days: 1 },
    consent: true, notice: '' } }));
  await page.locator('#pt').getByRole('button', { name: 'Train with ChatGPT' }).click();
  await dialog.getByText('nothing charged per use: it counts towards your plan’s limits').waitFor();
  assert.equal(await dialog.locator('.pt-consent').count(), 0);
  assert.equal(await dialog.locator('.pt-days').count(), 0);
  assert.equal(await dialog.getByRole('button', { name: 'Start training' }).isDisabled(), false);
  await call('PUT', '/api/settings', { ai: { dailyLimit: 0 } });
});

test('the progress panel shows each status in words with its commands', async (t) => {
  await accounts();
  const page = await mount(t, ['TrainPanel']);
  const base = { run: 'cc33dd44', provider: 'x', name: 'House GPT', kind: 'openai', model: 'gpt-5-mini',
    steps: ['junk', 'describe'], phase: 1, units: null, pos: 0, calls: 4, merged: 0, suggested: 1, different: 0,
    junk: 2, described: 1, flagged: 0, errors: 0, started: NOW - 60000, updated: NOW,
    estimate: { steps: { junk: 1, describe: 9 }, calls: 10 } };
  let state = base;
  await page.route('**/api/people-train', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({ response: res, json: { ...body, state } });
  });
  const rows = [
    // status, extra, head word, buttons
    ['running', { note: '' }, 'Training', ['Pause', 'Stop', 'What it did']],
    ['waiting', { note: 'Today’s AI limit is used up: it goes on tomorrow.' }, 'Waiting for tomorrow', ['Try now', 'Stop', 'What it did']],
    ['paused', {}, 'Paused', ['Resume', 'Stop', 'What it did']],
    ['error', { lastError: 'the AI keeps failing: 500 busy' }, 'Stopped by a problem', ['Resume', 'Stop', 'What it did']],
    ['stopped', { finished: NOW - 1000 }, 'Stopped', ['What it did']],
    ['done', { finished: NOW - 1000, phase: 2 }, 'Finished', ['What it did']],
  ];
  const panel = page.locator('#pt .pt-panel');
  for (const [status, extra, word, buttons] of rows) {
    state = { ...base, status, ...extra };
    await page.evaluate(() => import('/js/pages/peopletrain.js').then((m) => m.refreshTraining()));
    await panel.locator('.pt-status').getByText(word, { exact: true }).waitFor();
    assert.equal(await panel.locator('h3').textContent(), word + ' with House GPT (gpt-5-mini)', status);
    assert.deepEqual((await panel.getByRole('button').allInnerTexts()).map((s) => s.trim()), buttons, status);
    assert.equal(await panel.locator('.pt-done').textContent(), '1 question for you · 2 junk photos taken out · 1 described');
    const bar = panel.locator('progress');
    if (['running', 'waiting', 'paused'].includes(status)) {
      assert.equal(await bar.getAttribute('max'), '10');
      assert.equal(await bar.getAttribute('value'), '4');
      assert.match(await panel.locator('.pt-where').textContent(), /^Step 2 of 2: Describing each one4 of about 10 questions$/);
    } else {
      assert.equal(await bar.count(), 0, status);
      assert.equal(await panel.locator('.pt-where').textContent(), '4 questions');
    }
    if (extra.note) assert.equal(await panel.locator('.pt-note').textContent(), extra.note);
    if (status === 'error') assert.equal(await panel.locator('.pt-error').textContent(), extra.lastError);
    if (status === 'running' || status === 'error') await screenshots(page, shots, 'panel-' + status, { show: panel });
  }
  // A finished run is no longer shown three days on.
  state = { ...base, status: 'done', finished: NOW - 4 * 86400000 };
  await page.evaluate(() => import('/js/pages/peopletrain.js').then((m) => m.refreshTraining()));
  await panel.waitFor({ state: 'detached' });

  // A command goes to the server, whose refusal is shown: nothing is paused when nothing runs.
  state = { ...base, status: 'paused' };
  await page.evaluate(() => import('/js/pages/peopletrain.js').then((m) => m.refreshTraining()));
  const asked = page.waitForRequest((r) => r.url().endsWith('/api/people-train/stop') && r.method() === 'POST');
  await panel.getByRole('button', { name: 'Stop' }).click();
  await asked;
});

test('the panel asks again every 4 seconds only while the run goes on', async (t) => {
  await accounts();
  let status = 'running';
  let asked = 0;
  const page = await mount(t, ['TrainButton', 'TrainPanel'], async (p) => {
    await p.clock.install();
    await p.route('**/api/people-train', async (route) => {
      asked++;
      const res = await route.fetch();
      const body = await res.json();
      await route.fulfill({ response: res, json: { ...body, state: { ...body.state, status, name: 'House GPT', steps: ['describe'], started: NOW } } });
    });
  });
  const panel = page.locator('#pt .pt-panel');
  await panel.locator('.pt-status').getByText('Training', { exact: true }).waitFor();
  // The button and the panel share their requests: the first, and the one made as polling begins.
  await eventually(async () => (await page.locator('#pt .pt-train-btn').isDisabled()), 'the button to show the run');
  assert.ok(asked <= 2, `${asked} requests at first`);
  for (let i = 0; i < 2; i++) {
    const n = asked;
    await page.clock.runFor(4000);
    await eventually(() => asked > n, 'another request 4 seconds on');
  }

  status = 'done';
  await page.clock.runFor(4000);
  await panel.locator('.pt-status').getByText('Finished', { exact: true }).waitFor();
  const settled = asked;
  await page.clock.runFor(60000);
  await page.locator('#pt .pt-train-btn').waitFor();
  assert.ok(asked <= settled + 1, `no more polling once the run is done (${asked - settled} more)`);
});

test('what the AI did: sentences, names as text, and Undo', async (t) => {
  await accounts();
  const page = await mount(t, ['TrainingCard']);
  const card = page.locator('#pt .pt-train-card');
  await card.getByRole('button', { name: 'What the AI did' }).click();
  const dialog = page.getByRole('dialog', { name: 'What the AI did' });
  const lines = dialog.locator('.pt-log li');
  await lines.first().waitFor();
  // The kept picture is not shown; newest first.
  assert.deepEqual(await lines.locator('.pt-what').allInnerTexts(), [
    'Described Red van undone', 'Asks you: is <b>Bob</b> Alex?', '<b>Bob</b> and Alex are different', 'Described Alex',
  ]);
  assert.equal(await dialog.locator('.pt-what b, .pt-reason i').count(), 0, 'names and reasons are text');
  const described = lines.last();
  assert.equal(await described.locator('.pt-reason').textContent(), 'Tall, <i>green</i> coat');
  assert.match(await described.locator('.pt-meta').textContent(), /^90% sure · \d+m ago$/);
  assert.equal(await described.getByRole('link', { name: 'Alex' }).getAttribute('href'), '#/people/2');
  // Undo where something changed and was not undone yet.
  assert.deepEqual(await Promise.all([0, 1, 2, 3].map((i) => lines.nth(i).getByRole('button', { name: 'Undo' }).count())), [0, 0, 1, 1]);
  await screenshots(page, shots, 'log');

  await described.getByRole('button', { name: 'Undo' }).click();
  await page.getByText('Undone', { exact: true }).waitFor();
  await described.locator('.pt-undone').waitFor();
  assert.equal(await described.getByRole('button', { name: 'Undo' }).count(), 0);
  const [[undone]] = server.sql('SELECT undone FROM ai_decisions WHERE id = 1')[0];
  assert.equal(undone, 1);
});

test('the learning card looks for duplicates and switches learning', async (t) => {
  await call('PUT', '/api/people-learn', { on: false });
  const page = await mount(t, ['LearningCard']);
  const card = page.locator('#pt .pt-learn-card');
  await card.getByText('Standard matching (learning from your merges is off)').waitFor();
  assert.equal(await card.getByRole('button', { name: 'Reset to standard matching' }).count(), 0);
  await card.getByRole('button', { name: 'Look for duplicates again' }).click();
  await page.getByText('No new duplicates found').waitFor();

  await card.getByRole('button', { name: 'Learn from my merges again' }).click();
  await page.getByText('Learning from your merges again').waitFor();
  await card.getByRole('button', { name: 'Learn from my merges again' }).waitFor({ state: 'detached' });
  assert.equal((await call('GET', '/api/people-learn')).on, true);
});

test('the learning card shows the moved levels and goes back to standard matching', async (t) => {
  await call('PUT', '/api/people-learn', { on: true });
  // Matching that learned, as the server tells it after the owner's merges.
  const page = await mount(t, ['LearningCard'], (p) => p.route('**/api/people-learn', (route) => (route.request().method() !== 'GET'
    ? route.fallback() : route.fulfill({ json: {
      on: true, owner: 3, merges: 2, notThem: 1, ai: 0, auto: 0, at: NOW, changed: true, counts: {},
      text: 'Matching learned from your 2 merges and 1 “not the same” answer',
      levels: [
        { signal: 'face', label: 'Faces', sure: 0.45, maybe: 0.33, defSure: 0.40, defMaybe: 0.30 },
        { signal: 'look', label: 'People by clothes and build', sure: 0.52, maybe: 0.42, defSure: 0.52, defMaybe: 0.42 },
      ] } }))));
  const card = page.locator('#pt .pt-learn-card');
  await card.getByText('Matching learned from your 2 merges and 1 “not the same” answer').waitFor();
  // Only the levels that moved, with the former values.
  assert.deepEqual(await card.locator('tbody tr').allInnerTexts(), ['Faces\t0.33 (was 0.30)\t0.45 (was 0.40)']);
  assert.equal(await card.getByRole('button', { name: 'Learn from my merges again' }).count(), 0);
  await screenshots(page, shots, 'learning', { show: card });
  await card.getByRole('button', { name: 'Reset to standard matching' }).click();
  await page.getByText('Back to standard matching').waitFor();
  assert.equal((await call('GET', '/api/people-learn')).on, false);
});

test('the training card asks before letting the AI check, then saves the switch', async (t) => {
  // An account of a vendor not agreed to yet.
  await accounts({ list: [{ kind: 'anthropic', name: 'House Claude', model: 'claude-haiku-5-5', enabled: true, apiKey: 'sk-ant' }] });
  assert.equal((await trainInfo()).consent, false);
  const page = await mount(t, ['TrainingCard']);
  const card = page.locator('#pt .pt-train-card');
  await card.getByRole('button', { name: 'Train with Claude' }).waitFor();
  assert.equal(await card.locator('.pt-account').textContent(), 'Claude · claude-haiku-5-5');
  const sw = card.getByRole('switch', { name: 'Let AI check new uncertain matches' });
  const flip = () => card.getByText('Let AI check new uncertain matches').click();
  assert.equal(await card.getByLabel('At most per day').inputValue(), '20');
  await screenshots(page, shots, 'training-card', { show: card });

  // Said no: nothing is sent or saved.
  await flip();
  const ask = page.getByRole('dialog', { name: 'Let Claude check?' });
  assert.match(await ask.locator('.dialog-text').textContent(), /Anthropic.* Only cut-out photos: no video, names or places\.$/);
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(await sw.isChecked(), false);
  assert.equal((await call('GET', '/api/people-settings')).settings.aiCheck, false);
  assert.equal((await trainInfo()).consent, false);

  await flip();
  await ask.getByRole('button', { name: 'Yes, send them' }).click();
  await eventually(async () => (await call('GET', '/api/people-settings')).settings.aiCheck === true, 'the switch saved');
  assert.equal((await call('GET', '/api/people-settings')).settings.aiCheckPerDay, 20);
  assert.equal((await trainInfo()).consent, true);
  assert.equal(await sw.isChecked(), true);

  // The daily cap, kept within its bounds.
  const perDay = card.getByLabel('At most per day');
  await perDay.fill('2000');
  await perDay.press('Enter');
  await card.getByText('Let the AI check between 1 and 1000 a day').waitFor();
  await perDay.fill('5');
  await perDay.press('Enter');
  await eventually(async () => (await call('GET', '/api/people-settings')).settings.aiCheckPerDay === 5, 'the cap saved');
  await flip();
  await eventually(async () => (await call('GET', '/api/people-settings')).settings.aiCheck === false, 'the switch off');
});

test('the People page and its settings tab show the parts to an administrator', async (t) => {
  await accounts();
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/people');
  await page.getByRole('button', { name: 'Train with ChatGPT' }).waitFor();
  // The last run (the first test's) is shown until three days after it ended.
  await page.locator('.pt-panel .pt-status').waitFor();
  await screenshots(page, shots, 'people-page');

  await page.goto('/#/settings/peoplecars');
  const card = page.locator('.pt-train-card');
  await card.getByRole('switch', { name: 'Let AI check new uncertain matches' }).waitFor();
  await page.locator('.pt-learn-card').getByRole('button', { name: 'Look for duplicates again' }).waitFor();
  await screenshots(page, shots, 'settings-tab', { show: card });
});
