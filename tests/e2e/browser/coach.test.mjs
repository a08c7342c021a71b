// The AI coach block of Settings › Detection in a real browser against the real server, with a loopback
// recorder standing in for the AI service: asking the coach shows its summary and checked suggestions
// with the hint on those left out; Apply and Skip change the camera and the pills; Undo in the history
// puts the old value back; the weekly switch saves the learning setting; without an AI account the
// block asks for one.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage, startFake } from './fixture.mjs';

const repo = path.resolve(fileURLToPath(new URL('../../..', import.meta.url)));
const fakeRecorder = process.env.WV_FAKE_RECORDER || path.join(repo, 'build/fake-recorder');

let server, browser, owner, recorder, camID;
const shots = screenshotDir(import.meta.url);

const json = async (res) => {
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  return res.json();
};
const setAI = (providers) => server.api('/api/settings', { method: 'PUT', cookie: owner, body: { ai: { providers } } }).then(json);
const camera = async () => (await server.api('/api/state', { cookie: owner }).then(json)).cameras.find((c) => c.id === camID).full;
// Every question from now on is answered with this text, as a chat completion.
const aiSays = (text) => recorder.control('/answer?status=200', 'POST',
  JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }] }));

before(async () => {
  recorder = await startFake(fakeRecorder);
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  owner = await server.setup();
  const cam = await server.api('/api/cameras', {
    method: 'POST', cookie: owner,
    body: {
      name: 'Back garden', brand: 'generic', mainUrl: 'rtsp://garden.invalid/cam?size=160x90&fps=5',
      detect: { source: 'server', server: { sensitivity: 60, gapSec: 10 } },
    },
  }).then(json);
  camID = cam.id;
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await recorder?.stop();
});

async function openCoach(t, closedShot = '') {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/detection');
  const panel = page.locator(`.learn-panel[data-camera="${camID}"]`);
  await panel.locator('.learn-facts li').first().waitFor();
  const coach = panel.locator('details.coach-panel');
  if (closedShot) await screenshots(page, shots, closedShot, { show: coach });
  await coach.locator('summary').click();
  return { page, coach };
}

test('asking the coach, applying, skipping, undoing and the weekly switch', async (t) => {
  await setAI([{ id: 'box', kind: 'custom', name: 'Box', model: 'm1', baseUrl: `http://127.0.0.1:${recorder.http}/v1`, enabled: true, apiKey: 'sk-coach' }]);
  await aiSays('```json\n' + JSON.stringify({
    summary: 'Spider webs trigger most night alerts. A shorter gap and a quiet night would help.',
    suggestions: [
      { knob: 'sensitivity', value: 45, why: 'Webs glowing in the infrared make small movements.' },
      { knob: 'gapSec', value: 30, why: 'Events split in two.' },
      { knob: 'sensitivity', value: 60, why: 'No change.' },
      { knob: 'quietSchedule', from: '01:00', to: '05:00', keep: ['vehicle'], why: 'Nothing real happens at night.' },
    ],
  }) + '\n```');

  const { page, coach } = await openCoach(t, 'closed');
  const ask = coach.getByRole('button', { name: 'Ask AI to tune this camera' });
  await ask.waitFor();
  await coach.getByText('Nothing changes until you press Apply, and every change can be undone.').waitFor();
  await ask.click();
  await page.getByText('The coach answered').waitFor();
  await coach.getByText('Spider webs trigger most night alerts.', { exact: false }).waitFor();
  assert.match(await coach.locator('.coach-said').innerText(), /^Asked \d+s ago: Spider webs/);
  const rows = coach.locator('.coach-run .coach-row');
  assert.equal(await rows.count(), 3);
  assert.equal(await rows.nth(0).locator('strong').innerText(), 'Make motion detection less sensitive (60 → 45).');
  await rows.nth(0).getByText('Webs glowing in the infrared make small movements.').waitFor();
  await coach.getByText('1 other idea was left out (already set, or not allowed because it could make you miss real alerts).').waitFor();
  await coach.getByText('Tip: apply one or two, then teach a few events, and ask again.').waitFor();
  await screenshots(page, shots, 'suggestions', { show: coach });

  // Apply the first, skip the second: pills take the buttons' place and the camera changes.
  await rows.nth(0).getByRole('button', { name: 'Apply' }).click();
  await page.getByText('Applied', { exact: true }).first().waitFor();
  await rows.nth(0).locator('.coach-pill').getByText('Applied').waitFor();
  assert.equal((await camera()).detect.server.sensitivity, 45);
  await rows.nth(1).getByRole('button', { name: 'Skip' }).click();
  await rows.nth(1).locator('.coach-pill').getByText('Skipped').waitFor();
  assert.equal((await camera()).detect.server.gapSec, 10);
  // One suggestion is still new: no tip any more.
  await eventually(async () => (await coach.getByText('Tip: apply one or two').count()) === 0, 'the tip goes');

  // The history: the change with its Undo; undoing puts 60 back and dims the row.
  const history = coach.locator('.coach-history');
  await history.getByRole('heading', { name: 'Changes made by the coach' }).waitFor();
  const change = history.locator('.coach-row').first();
  assert.match(await change.innerText(), /Make motion detection less sensitive \(60 → 45\)\.\s+Applied by AI coach \d+s ago/);
  await screenshots(page, shots, 'applied', { show: history });
  await change.getByRole('button', { name: 'Undo' }).click();
  await page.getByText('Undone', { exact: true }).waitFor();
  await change.getByText(/· undone$/).waitFor();
  assert.equal(await change.getByRole('button', { name: 'Undo' }).count(), 0);
  assert.equal((await camera()).detect.server.sensitivity, 60);
  await screenshots(page, shots, 'undone', { show: history });

  // The weekly switch saves the learning setting.
  const weekly = coach.locator('.switch', { hasText: 'Ask the coach once a week' });
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/api/cameras/${camID}/learning`)),
    weekly.click(),
  ]);
  assert.deepEqual(res.request().postDataJSON(), { coachWeekly: true });
  await page.getByText('The coach looks once a week').waitFor();
  assert.equal((await camera()).detect.learn.coachWeekly, true);
  assert.equal(await coach.getByRole('switch', { name: 'Ask the coach once a week' }).isChecked(), true);
  await weekly.click();
  await page.getByText('Weekly coach off').waitFor();

  // Asked again at once: the server's refusal shows in the block.
  await ask.click();
  await coach.getByRole('alert').getByText('the coach just answered; try again in a minute').waitFor();
});

test('without an AI account the block asks for one', async (t) => {
  await setAI([]);
  const { page, coach } = await openCoach(t);
  await coach.getByText('Needs an AI account.').waitFor();
  const link = coach.getByRole('link', { name: 'Link one in Settings › AI' });
  assert.equal(await link.getAttribute('href'), '#/settings/ai');
  assert.equal(await coach.getByRole('button', { name: 'Ask AI to tune this camera' }).count(), 0);
  // The last run and its history stay readable.
  await coach.locator('.coach-history .coach-row').first().waitFor();
  await screenshots(page, shots, 'no-account', { show: coach });
});
