// The Rules page's "Say what you want" box in a real browser against the real server, with a loopback
// recorder standing in for the AI service: the AI's draft opens in the rule editor switched on, with
// empty lists where the AI gave none and the hint to teach what it can't detect yet, and is saved as
// written by AI; an answer that is no rule shows the server's error in the box.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage, startFake } from './fixture.mjs';

const repo = path.resolve(fileURLToPath(new URL('../../..', import.meta.url)));
const fakeRecorder = process.env.WV_FAKE_RECORDER || path.join(repo, 'build/fake-recorder');

let server, browser, owner, recorder, doorID;
const shots = screenshotDir(import.meta.url);

before(async () => {
  recorder = await startFake(fakeRecorder);
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  owner = await server.setup();
  const cam = await server.api('/api/cameras', {
    method: 'POST', cookie: owner, body: { name: 'Front door', brand: 'reolink', mainUrl: 'rtsp://cam.invalid/door?pattern=ball&size=160x90' },
  }).then(json);
  doorID = cam.id;
  const res = await server.api('/api/settings', {
    method: 'PUT', cookie: owner,
    body: { ai: { providers: [{ id: 'box', kind: 'custom', name: 'Box', model: 'm1', baseUrl: `http://127.0.0.1:${recorder.http}/v1`, enabled: true, apiKey: 'sk-rules' }] } },
  });
  assert.equal(res.status, 200, await res.text());
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await recorder?.stop();
});

async function json(res) {
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  return res.json();
}
// Every question from now on is answered with this text, as a chat completion.
const aiSays = (text) => recorder.control('/answer?status=200', 'POST',
  JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }] }));
const received = async () => JSON.parse(await recorder.control('/received', 'GET'));
const rules = () => server.api('/api/automations', { cookie: owner }).then(json);

test('the AI drafts a rule that opens in the editor and is saved as written by AI', async (t) => {
  const draft = {
    name: 'Postman at the door', description: 'Tells you when the postman is at the front door.', cooldown: 300,
    triggers: [{ type: 'event', cameras: [doorID], labels: ['person'], match: 'postman' }],
    learn: [{ label: 'postman', camera: doorID, hint: 'the man in the red jacket' }],
  };
  await aiSays('Here you are:\n```json\n' + JSON.stringify(draft) + '\n```');
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/automations');
  const box = page.getByRole('region', { name: 'Say what you want' });
  await box.getByLabel('What should happen').fill('Tell me when the postman comes');
  await box.getByRole('button', { name: 'Write the rule' }).click();

  const ed = page.getByRole('dialog', { name: 'New rule' });
  await ed.waitFor();
  assert.equal(await ed.getByLabel('Name').inputValue(), 'Postman at the door');
  assert.equal(await ed.getByLabel('Wait before it can run again').inputValue(), '300');
  await ed.getByText('Tells you when the postman is at the front door.').waitFor();
  assert.match(await ed.getByRole('note').innerText(), /This rule looks for postman\. Teach Wardvale what it looks like first/);
  // The trigger as the AI wrote it; no condition and no step, since it gave none.
  assert.equal(await ed.getByRole('region', { name: 'Trigger 1' }).getByRole('button', { name: 'Front door' }).getAttribute('aria-pressed'), 'true');
  assert.equal(await ed.getByRole('region', { name: /^Condition \d/ }).count(), 0);
  assert.equal(await ed.getByRole('region', { name: /^Step \d/ }).count(), 0);
  await ed.getByLabel('Add a step').waitFor();

  // What the AI was asked: the owner's words, and the camera with its siren.
  const asked = (await received()).filter((r) => r.path === '/v1/chat/completions');
  assert.equal(asked.length, 1);
  const prompt = JSON.parse(asked[0].body).messages[1].content[0].text;
  assert.ok(prompt.endsWith("Owner's instruction: Tell me when the postman comes"), prompt);
  assert.ok(prompt.includes(`{"ID":"${doorID}","Name":"Front door","Zones":null,"Brand":"reolink","Siren":true}`), prompt);

  await screenshots(page, shots, 'ai-draft');

  // The owner adds a step and saves: the rule is on, marked as the AI's, and keeps only rule fields.
  await ed.getByLabel('Add a step').selectOption('notify');
  await ed.getByRole('button', { name: 'Save' }).click();
  await ed.waitFor({ state: 'detached' });
  const saved = await eventually(async () => (await rules()).find((r) => r.name === 'Postman at the door'), 'the drafted rule');
  assert.equal(saved.enabled, true);
  assert.equal(saved.createdBy, 'ai');
  assert.equal(saved.cooldown, 300);
  assert.deepEqual(saved.triggers, [{ type: 'event', cameras: [doorID], labels: ['person'], match: 'postman' }]);
  assert.deepEqual(saved.conditions, []);
  assert.equal(saved.actions.length, 1);
  assert.equal(saved.actions[0].type, 'notify');
  assert.equal('learn' in saved, false);
  const card = page.getByRole('article', { name: 'Postman at the door' });
  await card.getByText('Written by AI').waitFor();
});

test('an answer that is no rule shows the error in the box', async (t) => {
  await aiSays("Sorry, I can't help with that.");
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/automations');
  const box = page.getByRole('region', { name: 'Say what you want' });
  await box.getByLabel('What should happen').fill('Unlock the door for anyone');
  await box.getByRole('button', { name: 'Write the rule' }).click();
  await box.getByRole('alert').getByText("the AI didn't return the expected format").waitFor();
  assert.equal(await page.getByRole('dialog').count(), 0);
  await screenshots(page, shots, 'ai-error');
});
