// The Rules page in a real browser against the real server: rules made from an example and by hand,
// a type change that keeps the cameras, a webhook trigger whose link runs the rule, "Run now" with and
// without asking, the on/off switch (and its failed save), a validation error as a toast, and what a
// viewer sees.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Server, editJSON, eventually, launchBrowser, screenshotDir, screenshots, signedInPage } from './fixture.mjs';

let server, browser, owner, viewer;
const camID = {};
// build/screenshots/rules/: the page's name rather than the file's.
const shots = path.join(path.dirname(screenshotDir(import.meta.url)), 'rules');

before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  owner = await server.setup({ siteName: 'Hillside' });
  await server.addUser(owner, { username: 'vic', password: 'secret2', role: 'user' });
  viewer = await server.login('vic', 'secret2');
  for (const [path, name] of [['door', 'Front door'], ['yard', 'Yard']]) {
    const cam = await server.api('/api/cameras', {
      method: 'POST', cookie: owner, body: { name, brand: 'generic', mainUrl: `rtsp://cam.invalid/${path}?pattern=ball&size=160x90` },
    }).then(json);
    camID[name] = cam.id;
  }
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function json(res) {
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  return res.json();
}
const rulesAs = (cookie) => server.api('/api/automations', { cookie }).then(json);
const ruleNamed = async (name) => (await rulesAs(owner)).find((r) => r.name === name);
const addRule = (rule) => server.api('/api/automations', { method: 'POST', cookie: owner, body: { enabled: true, cooldown: 0, conditions: [], ...rule } }).then(json);
const ranLines = async (name) => (await server.api('/api/activity', { cookie: owner }).then(json)).filter((a) => a.msg === 'Ran: ' + name).length;

// No toast over what the screenshots should show.
async function quiet(page) {
  const closes = page.locator('.toast-close');
  // They may also fade by themselves meanwhile.
  while (await closes.count()) await closes.first().click({ timeout: 1000 }).catch(() => {});
}
const card = (page, name) => page.getByRole('article', { name });
const editor = (page) => page.getByRole('dialog', { name: /rule$/ });

test('a rule from an example, one by hand, a type change and a validation toast', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/automations');
  await page.getByRole('heading', { name: 'No rules yet' }).waitFor();
  // No AI here: the card points to the AI settings instead of a text box.
  const ai = page.getByRole('region', { name: 'Say what you want' });
  await ai.getByRole('link', { name: 'Connect one in Settings › AI' }).waitFor();
  assert.equal(await ai.locator('textarea').count(), 0);

  // An example opens the editor with a ready rule; saved, the engine lists it.
  await page.getByRole('button', { name: 'Start from an example' }).click();
  assert.equal(await page.locator('.rules-example').count(), 10);
  await page.getByRole('button', { name: 'Person while you are away' }).click();
  const ed = editor(page);
  await ed.getByRole('heading', { name: 'New rule' }).waitFor();
  assert.equal(await ed.getByLabel('Name').inputValue(), 'Person while you are away');
  assert.equal(await ed.getByLabel('Wait before it can run again').inputValue(), '120');
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });
  const fromExample = await eventually(() => ruleNamed('Person while you are away'), 'the example rule in the engine');
  assert.deepEqual([fromExample.triggers, fromExample.conditions, fromExample.actions, fromExample.cooldown, fromExample.enabled], [
    [{ type: 'event', kinds: ['object'], labels: ['person'] }], [{ type: 'mode', modes: ['away'] }],
    [{ type: 'notify', media: 'gif', priority: 'high' }, { type: 'siren', seconds: 10 }], 120, true]);
  const c = card(page, 'Person while you are away');
  await c.waitFor();
  assert.match(await c.innerText(), /person on any camera/);
  assert.match(await c.innerText(), /Not run yet/);
  await page.getByText('1 of 1 on').waitFor();

  // By hand: a person on the front door, changed to a plate trigger, keeps the camera and drops the labels.
  await page.getByRole('button', { name: 'New rule' }).click();
  await ed.getByLabel('Name').fill('  Plate at the door  ');
  const trigger = ed.getByRole('region', { name: 'Trigger 1' });
  await trigger.getByRole('button', { name: 'Front door' }).click();
  await trigger.getByLabel('Trigger type').selectOption('plate');
  assert.equal(await trigger.getByRole('button', { name: 'Front door' }).getAttribute('aria-pressed'), 'true');
  assert.equal(await trigger.getByText('What it sees').count(), 0);
  await trigger.getByLabel('Plates').fill('AB-123, xy 99');
  await ed.getByRole('region', { name: 'Step 1' }).getByRole('radio', { name: 'Snapshot' }).click();
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });
  const plate = await eventually(() => ruleNamed('Plate at the door'), 'the plate rule');
  assert.deepEqual(plate.triggers, [{ type: 'plate', cameras: [camID['Front door']], plates: ['AB-123', 'xy 99'] }]);
  assert.deepEqual(plate.actions, [{ type: 'notify', media: 'snapshot' }]);
  await page.getByText('2 of 2 on').waitFor();

  // The server refuses a rule without steps: its text comes back as a toast and the editor stays open.
  await page.getByRole('button', { name: 'New rule' }).click();
  await ed.getByLabel('Name').fill('Nothing to do');
  await ed.getByRole('region', { name: 'Step 1' }).getByRole('button', { name: 'Remove step' }).click();
  await ed.getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast-error').getByText("a rule needs at least one 'when' and one 'do'").waitFor();
  assert.equal(await ed.isVisible(), true);
  // Without a name nothing is sent.
  await ed.getByLabel('Name').fill(' ');
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.getByText('Give the rule a name').waitFor();
  // Leaving with changes asks first.
  await ed.getByRole('button', { name: 'Cancel' }).click();
  const ask = page.getByRole('dialog', { name: 'Discard your changes?' });
  await ask.getByRole('button', { name: 'Keep editing' }).click();
  assert.equal(await ed.isVisible(), true);
  await page.keyboard.press('Escape');
  await ask.getByRole('button', { name: 'Discard' }).click();
  await ed.waitFor({ state: 'detached' });
  assert.equal((await rulesAs(owner)).length, 2);

  await quiet(page);
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshots(page, shots, 'rules');
  await card(page, 'Person while you are away').getByRole('button', { name: 'Edit' }).click();
  await ed.getByRole('heading', { name: 'Edit rule' }).waitFor();
  await screenshots(page, shots, 'rule-editor');
  await ed.getByRole('region', { name: 'Step 2' }).scrollIntoViewIfNeeded();
  await screenshots(page, shots, 'rule-editor-steps');
  await ed.getByRole('button', { name: 'Cancel' }).click();
  await ed.waitFor({ state: 'detached' });
  await card(page, 'Plate at the door').getByRole('button', { name: 'Edit' }).click();
  // An unchanged rule closes without asking; a deleted one leaves the list after "Delete this rule?".
  await ed.getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('dialog', { name: 'Delete this rule?' }).getByRole('button', { name: 'Delete' }).click();
  await ed.waitFor({ state: 'detached' });
  await card(page, 'Plate at the door').waitFor({ state: 'detached' });
  assert.equal(await ruleNamed('Plate at the door'), undefined);
});

test('a webhook trigger: "Save first", then a link that runs the rule; a viewer gets no link', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/automations');
  await page.getByRole('button', { name: 'New rule' }).click();
  const ed = editor(page);
  await ed.getByLabel('Name').fill('Hook');
  await ed.getByRole('region', { name: 'Trigger 1' }).getByRole('button', { name: 'Remove trigger' }).click();
  await ed.getByLabel('Add a trigger').selectOption('webhook');
  await ed.getByRole('region', { name: 'Trigger 1' }).getByText(/^Save first/).waitFor();
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });

  await card(page, 'Hook').getByRole('button', { name: 'Edit' }).click();
  const link = await ed.getByLabel('Web link').inputValue();
  const token = (await ruleNamed('Hook')).triggers[0].token;
  assert.match(token, /^[0-9a-f]{24}$/);
  assert.equal(link, `${server.url}/api/hooks/${token}`);
  await ed.getByRole('button', { name: 'Cancel' }).click();
  await ed.waitFor({ state: 'detached' });

  assert.equal((await fetch(link)).status, 200);
  await eventually(async () => (await ranLines('Hook')) === 1, 'the hook to run the rule');
  await page.goto('/#/settings/system');
  await page.locator('.activity-list').getByText('Ran: Hook').waitFor();

  const seen = (await rulesAs(viewer)).find((r) => r.name === 'Hook');
  assert.deepEqual(seen.triggers, [{ type: 'webhook' }]);
});

test('"Run now" runs a notify-only rule at once and asks first for a siren; the switch saves at once', async (t) => {
  await addRule({ name: 'Tell me', triggers: [{ type: 'mode' }], actions: [{ type: 'notify', media: 'none' }] });
  await addRule({ name: 'Siren now', triggers: [{ type: 'mode' }], actions: [{ type: 'siren', camera: camID.Yard, seconds: 1 }] });
  const page = await signedInPage(t, browser, server);
  const runs = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/run')) runs.push(r.url()); });
  await page.goto('/#/automations');

  await card(page, 'Tell me').getByRole('button', { name: 'Run now' }).click();
  await eventually(async () => (await ranLines('Tell me')) === 1, 'the notify rule to run');
  assert.equal(await page.getByRole('dialog').count(), 0);

  await card(page, 'Siren now').getByRole('button', { name: 'Run now' }).click();
  const ask = page.getByRole('dialog', { name: 'Run for real?' });
  await ask.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(runs.length, 1);
  await card(page, 'Siren now').getByRole('button', { name: 'Run now' }).click();
  await ask.getByRole('button', { name: 'Run it' }).click();
  await eventually(async () => (await ranLines('Siren now')) === 1, 'the siren rule to run');
  assert.equal(runs.length, 2);

  // Off at once, saved whole with "enabled" changed.
  const tell = card(page, 'Tell me');
  await tell.locator('.switch').click();
  await tell.getByText('Off', { exact: true }).waitFor();
  await eventually(async () => (await ruleNamed('Tell me')).enabled === false, 'the rule to be saved off');
  assert.deepEqual((await ruleNamed('Tell me')).actions, [{ type: 'notify', media: 'none' }]);
  // A failed save shows the server's text and brings the list back.
  await page.route('**/api/automations/*', (route) => (route.request().method() === 'PUT'
    ? route.fulfill({ status: 500, json: { error: 'the disk is full' } }) : route.continue()));
  await tell.locator('.switch').click();
  await page.locator('.toast-error').getByText('the disk is full').waitFor();
  await eventually(async () => !(await tell.getByRole('switch', { name: 'Tell me is on' }).isChecked()), 'the switch to go back');
  await page.unroute('**/api/automations/*');
});

test('a list that did not load, and a rule the AI wrote', async (t) => {
  const page = await signedInPage(t, browser, server);
  // No AI gateway on this machine: the page is told one is ready, and the writer's answers are stood in for.
  await editJSON(page, '**/api/state', (st) => ({ ...st, aiReady: true }));
  const asked = [];
  await page.route('**/api/ai/teach', (route) => {
    asked.push(route.request().postDataJSON());
    return asked.length === 1
      ? route.fulfill({ status: 400, json: { error: 'the AI did not answer in time' } })
      : route.fulfill({ json: {
        name: 'Hedgehog in the garden', description: 'Tells you when a hedgehog walks through the yard.', enabled: false,
        triggers: [{ type: 'event', cameras: [camID.Yard], labels: ['hedgehog'] }], conditions: null,
        actions: [{ type: 'notify', media: 'snapshot' }], cooldown: 300, learn: ['hedgehog'],
      } });
  });
  let failList = true;
  await page.route('**/api/automations', (route) => (failList && route.request().method() === 'GET'
    ? route.fulfill({ status: 500, json: { error: 'database is locked' } }) : route.continue()));

  await page.goto('/#/automations');
  await page.getByText('Your rules did not load').waitFor();
  failList = false;
  await page.getByRole('button', { name: 'Try again' }).click();
  await card(page, 'Person while you are away').waitFor();

  const box = page.getByLabel('What should happen');
  await box.fill('Tell me when a hedgehog crosses the yard');
  await page.getByRole('button', { name: 'Write the rule' }).click();
  await page.getByRole('alert').getByText('the AI did not answer in time').waitFor();
  assert.equal(await box.inputValue(), 'Tell me when a hedgehog crosses the yard');
  await page.getByRole('button', { name: 'Write the rule' }).click();
  const ed = editor(page);
  await ed.getByText('Tells you when a hedgehog walks through the yard.').waitFor();
  assert.deepEqual(asked, [{ instruction: 'Tell me when a hedgehog crosses the yard' }, { instruction: 'Tell me when a hedgehog crosses the yard' }]);
  assert.match(await ed.getByRole('note').innerText(), /hedgehog/);
  // Never saved: closing asks even without an edit.
  await ed.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('dialog', { name: 'Discard your changes?' }).getByRole('button', { name: 'Keep editing' }).click();
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });
  const saved = await eventually(() => ruleNamed('Hedgehog in the garden'), 'the AI rule');
  assert.deepEqual([saved.enabled, saved.createdBy, saved.cooldown, saved.conditions, 'learn' in saved], [true, 'ai', 300, [], false]);
  await card(page, 'Hedgehog in the garden').getByText('Written by AI').waitFor();
  // The AI's own label shows among the choices.
  await card(page, 'Hedgehog in the garden').getByRole('button', { name: 'Edit' }).click();
  assert.equal(await ed.getByRole('button', { name: 'hedgehog' }).getAttribute('aria-pressed'), 'true');
  await ed.getByRole('button', { name: 'Cancel' }).click();
  // An example of the voice side, as its editor shows it.
  await page.getByRole('button', { name: 'Start from an example' }).click();
  await page.getByRole('button', { name: 'AI answers the door and takes a message' }).click();
  await ed.getByRole('region', { name: 'Step 1' }).scrollIntoViewIfNeeded();
  await quiet(page);
  await screenshots(page, shots, 'rule-editor-voice');
  await ed.getByRole('button', { name: 'Cancel' }).click();
  await ed.waitFor({ state: 'detached' });

  // Without Home Assistant there are no entities: the picker offers an empty choice with a hint, and the
  // example still saves.
  await page.getByRole('button', { name: 'Start from an example' }).click();
  await page.getByRole('button', { name: 'Turn on the porch light when a person is seen after dark' }).click();
  const step = ed.getByRole('region', { name: 'Step 1' });
  await step.getByText('Home Assistant lists no entities.').waitFor();
  assert.deepEqual(await step.getByLabel('Home Assistant entity').locator('option').allInnerTexts(), ['Pick an entity']);
  assert.equal(await ed.getByRole('region', { name: 'Condition 1' }).getByRole('radio', { name: 'It is dark' }).getAttribute('aria-checked'), 'true');
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });
  const porch = await eventually(() => ruleNamed('Porch light when a person is seen after dark'), 'the porch rule');
  assert.deepEqual([porch.conditions, porch.actions, porch.cooldown], [[{ type: 'dark', state: 'dark' }], [{ type: 'ha_entity', command: 'on' }], 120]);
  await quiet(page);
  await screenshots(page, shots, 'rules-ai');
});

test('a viewer sees the rules read-only', async (t) => {
  const page = await signedInPage(t, browser, server, { username: 'vic', password: 'secret2' });
  await page.goto('/#/automations');
  const c = card(page, 'Person while you are away');
  await c.waitFor();
  assert.match(await c.innerText(), /When\s*person on any camera/i);
  assert.match(await c.innerText(), /Urgent alert/);
  for (const name of ['Run now', 'Edit', 'New rule', 'Start from an example']) {
    assert.equal(await page.getByRole('button', { name }).count(), 0, name);
  }
  assert.equal(await page.getByRole('switch').count(), 0);
  assert.equal(await page.getByRole('region', { name: 'Say what you want' }).count(), 0);
  await screenshots(page, shots, 'rules-viewer');
});
