// Settings › AI in a real browser against the real server: the card on cameras learning to need less
// AI, with one line per camera from GET /api/ai/graduation (a graduated camera ticked), the switch
// saved with the settings, and the card's words when the report does not load.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage } from './fixture.mjs';

let server, browser, owner;
const shots = screenshotDir(import.meta.url);

// A camera's graduation state written straight into the server's document store, as the judge would
// leave it after many checks: n checks of which `agree` agreed.
function storeState(camera, { n, agree, graduated = false, fell = 0, skipped = 0, asked = 0 }) {
  const checks = Array.from({ length: n }, (_, i) => ({ e: i + 1, a: i < agree, b: 'ai', t: 1800000000000 + i }));
  const state = { checks, graduated, since: graduated ? 1800000000000 : 0, fell, times: graduated ? 1 : 0, skipped, asked };
  const db = path.join(server.dataDir, 'wardvale.db');
  const data = JSON.stringify(state).replaceAll("'", "''");
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db,
    `INSERT OR REPLACE INTO docs(kind, id, data, updated) VALUES('aigrad', '${camera}', '${data}', 0)`]);
}

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup();
  for (const [name, aiVerify] of [['Porch', true], ['Yard', false], ['Drive', true], ['Attic', true]]) {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie: owner,
      body: { name, brand: 'generic', mainUrl: `rtsp://${name.toLowerCase()}.invalid/cam`, detect: { aiVerify } },
    });
    assert.equal(res.status, 200, await res.text());
  }
  storeState('porch', { n: 200, agree: 190, graduated: true, skipped: 30, asked: 10 });
  storeState('drive', { n: 20, agree: 17, fell: 1800000009000 });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const lines = (page) => page.locator('.graduation-card .settings-rows li');

test('the AI page lists how each camera is doing, ticking the graduated one', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/ai');
  await page.getByRole('heading', { name: 'Cameras learning to need less AI' }).waitFor();
  await eventually(async () => (await lines(page).count()) === 4, 'the four lines');
  assert.deepEqual(await lines(page).allInnerTexts(), [
    'Attic: learning (no checks yet)',
    'Drive: learning again (agrees 85% over 20 checks, needs 95% over 200)',
    'Porch: agrees with the AI 95% of the time — AI now only spot-checks (saves ~75% of AI use)',
    'Yard: learning (AI checks are off for this camera; your Real / Not useful answers still count)',
  ]);
  assert.equal(await page.getByRole('img', { name: 'Graduated' }).count(), 1);
  assert.equal(await lines(page).nth(2).getByRole('img', { name: 'Graduated' }).count(), 1);
  const toggle = page.getByRole('switch', { name: "Let cameras stop asking the AI once they're good enough" });
  assert.equal(await toggle.isChecked(), true);
  await page.getByText(/95% of the time over 200 checks/).waitFor();
  await screenshots(page, shots, 'ai');

  // Switched off and saved: the setting is stored and the graduated camera's line says so.
  await page.getByText("Let cameras stop asking the AI once they're good enough").click();
  assert.equal(await toggle.isChecked(), false);
  await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
  await page.getByText('still asks every time, because the switch above is off').waitFor();
  const doc = await (await server.api('/api/settings', { cookie: owner })).json();
  assert.equal(doc.ai.noGraduate, true);
  const report = await (await server.api('/api/ai/graduation', { cookie: owner })).json();
  assert.equal(report.on, false);
  assert.deepEqual(report.cameras.map((c) => [c.camera, c.graduated, c.agree, c.checks, c.saves ?? 0]), [
    ['attic', false, 0, 0, 0], ['drive', false, 85, 20, 0], ['porch', true, 95, 200, 75], ['yard', false, 0, 0, 0],
  ]);
  await screenshots(page, shots, 'ai-switched-off');

  await page.getByText("Let cameras stop asking the AI once they're good enough").click();
  await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
  await page.getByText('AI now only spot-checks').waitFor();
});

test('the card says so when the report does not load', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.route('**/api/ai/graduation', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: '{"error":"boom"}',
  }));
  await page.goto('/#/settings/ai');
  await page.getByText('Couldn’t load how the cameras are doing.').waitFor();
  assert.equal(await lines(page).count(), 0);
  await screenshots(page, shots, 'ai-failed');
});

test('only administrators read the report', async () => {
  await server.addUser(owner, { username: 'viewer' });
  const viewer = await server.login('viewer', 'secret2');
  const res = await server.api('/api/ai/graduation', { cookie: viewer });
  assert.equal(res.status, 403);
});
