// Settings › Health in a real browser against the real server, with a loopback recorder standing in
// for the AI service: a live "problem" message shows a new problem at once (the page's clock stands
// still, so no timed refresh can); every button of a row with its busy label; the AI's diagnosis and
// "Apply these fixes"; the switches saved at once; and the two error states of the list.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage, startFake } from './fixture.mjs';

const repo = path.resolve(fileURLToPath(new URL('../../..', import.meta.url)));
const fakeRecorder = process.env.WV_FAKE_RECORDER || path.join(repo, 'build/fake-recorder');

let server, browser, owner, recorder, doorID;
const shots = screenshotDir(import.meta.url);
const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148';

before(async () => {
  recorder = await startFake(fakeRecorder);
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  owner = await server.setup();
  const cam = await server.api('/api/cameras', {
    method: 'POST', cookie: owner, body: { name: 'Front door', brand: 'generic', mainUrl: 'rtsp://door.invalid/main?size=160x90' },
  }).then(json);
  doorID = cam.id;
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
const putSettings = (body) => server.api('/api/settings', { method: 'PUT', cookie: owner, body }).then(json);
const problems = () => server.api('/api/problems', { cookie: owner }).then(json);
const report = (kind, detail) => server.api('/api/problems/report', {
  method: 'POST', cookie: owner, body: { camera: doorID, stream: 'main', kind, detail, ua: IPHONE },
}).then(json);
const removeAll = async () => {
  for (const p of await problems()) {
    await server.api(`/api/problems/${encodeURIComponent(p.key)}`, { method: 'POST', cookie: owner, body: { action: 'delete' } }).then(json);
  }
};
// A problem of the whole server, as self-repair stores it.
function storeServerProblem() {
  const now = Date.now();
  const doc = {
    key: 'system||go2rtc', area: 'system', title: 'Stream engine not answering', detail: 'connection refused',
    count: 2, recent: [now - 120000, now - 60000], first: now - 120000, last: now - 60000, status: 'open',
    fixes: [{ at: now - 60000, by: 'auto', action: 'restarted the stream engine', result: '' }],
  };
  server.sql({ q: 'INSERT OR REPLACE INTO docs(kind,id,data,updated) VALUES(?,?,?,?)', args: ['problem', doc.key, JSON.stringify(doc), now] });
}
// Every question from now on is answered with this text, as a chat completion.
const aiSays = (text) => recorder.control('/answer?status=200', 'POST',
  JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }] }));

// Waits for the locator while moving the page's stopped clock on a little at a time, so effects run
// but no 20-second refresh comes due.
async function settle(page, locator, what) {
  await eventually(async () => {
    if (await locator.count()) return true;
    await page.clock.runFor(10);
    return false;
  }, what);
}

const row = (page, name) => page.getByRole('listitem', { name });

test('a live problem shows at once; without a camera or an AI account the row has fewer buttons', async (t) => {
  await removeAll();
  const page = await signedInPage(t, browser, server);
  await page.clock.install();
  await page.goto('/#/settings/health');
  await settle(page, page.getByRole('heading', { name: 'No problems logged' }), 'the calm notice');
  await settle(page, page.getByText('0 open'), 'the title pill');
  await screenshots(page, shots, 'calm');

  await report('freeze', 'no frames for 6 s');
  const froze = row(page, 'Live view froze · Front door');
  await settle(page, froze, 'the live problem');
  await froze.getByText(/main on iPhone \(no frames for 6 s\)/).waitFor();
  await froze.getByText(/^1× · last/).waitFor();
  assert.equal(await froze.getByRole('button', { name: 'Ask AI to diagnose' }).count(), 0, 'no AI account yet');
  assert.deepEqual(await froze.getByRole('button').allInnerTexts(), ['Reconnect camera', 'Mark fixed', 'Ignore']);
  await settle(page, page.getByText('1 open'), 'the title pill counting it');

  storeServerProblem();
  await report('error', 'no answer');  // a new problem: its live message reloads the whole list
  const engine = row(page, 'Stream engine not answering');
  await settle(page, engine, 'the stored problem');
  assert.deepEqual(await engine.getByRole('button').allInnerTexts(), ['Mark fixed', 'Ignore']);
  await engine.getByRole('list', { name: 'Repairs' }).getByText('Self-repair', { exact: true }).waitFor();
  await engine.getByText('restarted the stream engine').waitFor();

  // A later refresh that fails keeps the list, with a line saying so.
  await page.route('**/api/problems', (route) => route.fulfill({ status: 500, json: { error: 'database is locked' } }));
  await report('codec', 'hevc');
  await settle(page, page.getByText("Can't refresh the list right now. Showing what was loaded last."), 'the stale line');
  assert.equal(await froze.count(), 1);
});

test('each button of a row, the AI diagnosis and applying it', async (t) => {
  await removeAll();
  await putSettings({
    ai: { providers: [{ id: 'box', kind: 'custom', name: 'Box', model: 'm1', baseUrl: `http://127.0.0.1:${recorder.http}/v1`, enabled: true, apiKey: 'sk-doctor' }] },
  });
  await report('freeze', 'no frames for 6 s');
  storeServerProblem();
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/health');
  const froze = row(page, 'Live view froze · Front door');
  await froze.waitFor();

  // Reconnect: the owner's repair on the row.
  await froze.getByRole('button', { name: 'Reconnect camera' }).click();
  await froze.getByRole('list', { name: 'Repairs' }).getByText('reconnected the camera').waitFor();
  assert.equal(await froze.getByRole('list', { name: 'Repairs' }).getByText('You', { exact: true }).count(), 1);

  // Ask the AI, holding its answer back to see the busy state.
  await aiSays(JSON.stringify({
    summary: 'The door camera drops its stream; reconnecting it should help.',
    actions: [{ type: 'restart_stream', camera: doorID, why: 'its stream stalled' }, { type: 'setting', path: 'performance.liveDefault', value: 'sub', why: 'lighter live view' }],
  }));
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/problems/*', async (route) => {
    if (route.request().postDataJSON()?.action === 'ask-ai') await held;
    await route.continue();
  });
  await froze.getByRole('button', { name: 'Ask AI to diagnose' }).click();
  await froze.getByRole('button', { name: 'Asking…' }).waitFor();
  for (const b of await page.locator('.health-row button').all()) assert.equal(await b.isDisabled(), true);
  release();
  await froze.getByText('The door camera drops its stream; reconnecting it should help.').waitFor();
  await froze.getByText('Reconnect Front door').waitFor();
  await froze.getByText('performance.liveDefault → "sub"').waitFor();
  await froze.getByText('— its stream stalled').waitFor();
  const asked = JSON.parse(await recorder.control('/received', 'GET')).filter((r) => r.path === '/v1/chat/completions');
  assert.equal(asked.length, 1);
  await screenshots(page, shots, 'diagnosis', { show: froze });

  await froze.getByRole('button', { name: 'Apply these fixes' }).click();
  await froze.locator('.pill', { hasText: 'Applied' }).waitFor();
  await froze.getByRole('list', { name: 'Repairs' }).getByText('AI', { exact: true }).waitFor();
  const settings = await server.api('/api/settings', { cookie: owner }).then(json);
  assert.equal(settings.performance.liveDefault, 'sub');

  // Mark fixed: the row moves under "Solved and ignored", where it can be removed.
  await froze.getByRole('button', { name: 'Mark fixed' }).click();
  const solved = page.getByRole('region', { name: 'Solved and ignored' });
  await solved.getByRole('listitem', { name: 'Live view froze · Front door' }).locator('.pill', { hasText: 'Fixed' }).waitFor();
  const engine = row(page, 'Stream engine not answering');
  await engine.getByRole('button', { name: 'Ignore' }).click();
  await solved.getByRole('listitem', { name: 'Stream engine not answering' }).locator('.pill', { hasText: 'Ignored' }).waitFor();
  await page.getByRole('heading', { name: 'Nothing needs your attention' }).waitFor();
  await screenshots(page, shots, 'solved');
  await solved.getByRole('listitem', { name: 'Live view froze · Front door' }).getByRole('button', { name: 'Remove' }).click();
  await eventually(async () => (await problems()).length === 1, 'the removal');
  await solved.getByRole('listitem', { name: 'Live view froze · Front door' }).waitFor({ state: 'detached' });
  assert.deepEqual((await problems()).map((p) => [p.key, p.status]), [['system||go2rtc', 'ignored']]);
});

test('the switches save at once; the apply switch shows only while the AI doctor is on', async (t) => {
  await putSettings({ repair: { off: false, ai: false, aiApply: false } });
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/health');
  const card = page.getByRole('region', { name: 'Keeping itself healthy' });
  const figures = page.getByRole('region', { name: 'Health figures' });
  await card.waitFor();
  const repair = async () => (await server.api('/api/settings', { cookie: owner }).then(json)).repair || {};
  assert.equal(await card.getByRole('switch', { name: 'Apply the AI\'s fixes automatically' }).count(), 0);

  await card.locator('.switch', { hasText: 'Self-repair' }).click();
  await eventually(async () => (await repair()).off === true, 'self-repair off');
  await figures.locator('.figure', { hasText: 'Self-repair' }).getByText('Off').waitFor();

  await card.locator('.switch', { hasText: "Let AI diagnose problems it can't fix itself" }).click();
  await eventually(async () => (await repair()).ai === true, 'the doctor on');
  await figures.getByText('Suggests').waitFor();
  // Its hint names every setting the doctor may change on its own.
  await card.getByText(/live view quality, mode and transcode, the default live quality, .*the two Reolink link styles/).waitFor();
  await card.locator('.switch', { hasText: "Apply the AI's fixes automatically" }).click();
  await eventually(async () => (await repair()).aiApply === true, 'applying on');
  await figures.getByText('Fixes itself').waitFor();
  assert.equal(await page.locator('.settings-savebar').count(), 0, 'nothing left unsaved');
  await eventually(async () => (await page.locator('.toast').count()) === 0, 'the toasts to fade');
  await screenshots(page, shots, 'switches', { show: card });
});

test('a list that does not load says so, and loads on retry', async (t) => {
  storeServerProblem();
  const page = await signedInPage(t, browser, server);
  await page.route('**/api/problems', (route) => route.fulfill({ status: 500, json: { error: 'database is locked' } }));
  await page.goto('/#/settings/health');
  const failed = page.getByRole('alert').filter({ hasText: 'The problem log did not load' });
  await failed.getByText('database is locked').waitFor();
  await page.unroute('**/api/problems');
  await failed.getByRole('button', { name: 'Try again' }).click();
  await row(page, 'Stream engine not answering').waitFor();
});
