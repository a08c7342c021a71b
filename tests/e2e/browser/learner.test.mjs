// Settings › Detection in a real browser against the real server: the trained recogniser's card counts
// each camera's examples by label (examples stored by labelling real events, pictures and all), Forget
// asks first and only then calls the route, and the card's two settings are saved through the bar.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage } from './fixture.mjs';

let server, browser, owner;
const shots = screenshotDir(import.meta.url);

// The newest event of the camera once it has its picture.
async function eventWithPicture(camera) {
  return eventually(async () => {
    const res = await server.api(`/api/events?cameras=${camera}&limit=5`, { cookie: owner });
    if (!res.ok) return null;
    const body = await res.json();
    const list = Array.isArray(body) ? body : body.events || [];
    return list.find((e) => e.snapshot) || null;
  }, `a picture of ${camera}'s event`, 45000);
}

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup();
  for (const name of ['Yard', 'Porch']) {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie: owner,
      body: { name, brand: 'generic', mainUrl: `rtsp://${name.toLowerCase()}.invalid/cam?size=320x180&fps=10&gop=10` },
    });
    assert.equal(res.status, 200, await res.text());
  }
  // One event a camera, labelled as the owner labels events: each label stores one example.
  for (const [camera, labels] of [['yard', ['person', 'car', 'false alarm', 'Person']], ['porch', ['junk:rain']]]) {
    const res = await server.api(`/api/cameras/${camera}/trigger`, { method: 'POST', cookie: owner });
    assert.equal(res.status, 200, await res.text());
    const ev = await eventWithPicture(camera);
    for (const label of labels) {
      const put = await server.api(`/api/events/${ev.id}/label`, { method: 'POST', cookie: owner, body: { label } });
      assert.equal(put.status, 200, await put.text());
    }
  }
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const learned = async () => (await server.api('/api/learned', { cookie: owner })).json();

async function open(t) {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/detection');
  await page.getByRole('heading', { name: 'Trained recogniser (no AI needed)' }).waitFor();
  await page.locator('.learned-list li').first().waitFor();
  return page;
}

test('the card counts examples by label, and Forget asks first, then calls the route', async (t) => {
  assert.deepEqual(await learned(), { porch: { 'junk:rain': 1 }, yard: { car: 1, 'false alarm': 1, person: 1 } });
  const page = await open(t);
  const rows = page.locator('.learned-list li');
  assert.equal(await rows.count(), 2);
  const porch = rows.nth(0), yard = rows.nth(1);  // by name
  assert.equal(await porch.locator('.row-name').innerText(), 'Porch 1 example');
  assert.equal(await porch.locator('.row-detail').innerText(), 'False alarm (rain) 1');
  assert.equal(await yard.locator('.row-name').innerText(), 'Yard 3 examples');
  assert.equal(await yard.locator('.row-detail').innerText(), 'Car 1 · False alarm 1 · Person 1');
  assert.equal(await page.getByRole('switch', { name: 'Use the trained recogniser before alerting' }).isChecked(), true);
  assert.equal(await page.getByLabel('Start using it after').inputValue(), '8');
  await screenshots(page, shots, 'detection');

  const deletes = [];
  page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(new URL(r.url()).pathname); });

  // Asked first: Cancel keeps everything.
  await yard.getByRole('button', { name: 'Forget' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Forget everything learned for Yard?').waitFor();
  await screenshots(page, shots, 'forget-asks');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(deletes, []);
  assert.equal(await rows.count(), 2);

  // Then the answer calls the route, and the camera's row goes.
  await yard.getByRole('button', { name: 'Forget' }).click();
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'DELETE'),
    dialog.getByRole('button', { name: 'Forget' }).click(),
  ]);
  assert.equal(res.status(), 200);
  assert.deepEqual(deletes, ['/api/learned/yard']);
  await eventually(async () => (await rows.count()) === 1, 'the row to go');
  assert.deepEqual(await learned(), { porch: { 'junk:rain': 1 } });
});

test('the switch and the minimum are saved with the settings', async (t) => {
  const page = await open(t);
  const use = page.getByRole('switch', { name: 'Use the trained recogniser before alerting' });
  await page.getByText('Use the trained recogniser before alerting').click();  // as a user taps the switch's label
  assert.equal(await use.isChecked(), false);
  await page.getByLabel('Start using it after').fill('20');
  const bar = page.getByRole('region', { name: 'Unsaved changes' });
  await bar.getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await page.locator('.unsaved-bar').count()) === 0, 'the bar to go');
  const ai = (await (await server.api('/api/settings', { cookie: owner })).json()).ai;
  assert.equal(ai.useLearned, false);
  assert.equal(ai.learnedMin, 20);

  await page.getByLabel('Start using it after').fill('1');
  await page.getByText('Choose 3 to 200 examples.').waitFor();
});
