// Settings › Ready check in a real browser against the real server and the stand-in engine: the
// waiting card while the streams are measured, the checklist and the forecast, the low-quality plan
// (only cameras with a sub stream that record are changed) and removing the space limit.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage } from './fixture.mjs';

let server, browser, owner;
const shots = screenshotDir(import.meta.url);
const ids = {};

before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  owner = await server.setup();
  for (const [name, mode, sub] of [['Yard', 'continuous', true], ['Door', 'events', true], ['Shed', 'off', true], ['Gate', 'continuous', false]]) {
    const host = name.toLowerCase();
    const body = { name, brand: 'generic', mainUrl: `rtsp://${host}.invalid/main?size=320x180`, record: { mode, stream: 'main', eventStream: 'main' } };
    if (sub) body.subUrl = `rtsp://${host}.invalid/sub?size=160x90`;
    const res = await server.api('/api/cameras', { method: 'POST', cookie: owner, body });
    const text = await res.text();
    assert.equal(res.status, 200, text);
    ids[name] = JSON.parse(text).id;
  }
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function putSettings(body) {
  const res = await server.api('/api/settings', { method: 'PUT', cookie: owner, body });
  assert.equal(res.status, 200, await res.text());
}
const camera = async (id) => (await (await server.api('/api/state', { cookie: owner })).json()).cameras.find((c) => c.id === id).full;

// A signed-in page on the tab; `puts` collects the changes it sends.
async function open(t) {
  const page = await signedInPage(t, browser, server);
  const puts = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && r.url().includes('/api/')) puts.push({ path: new URL(r.url()).pathname, body: r.postDataJSON() });
  });
  await page.goto('/#/settings/switch');
  return { page, puts };
}

test('the low-quality plan changes only the cameras with a sub stream that record', async (t) => {
  // Keep-times no disk holds: the storage item offers the plan.
  await putSettings({ storage: { continuousDays: 36500, eventDays: 36500, maxGB: 0 }, access: { homeUrl: 'http://192.168.7.9:8080/' } });
  const { page, puts } = await open(t);
  await page.getByText("Measuring each camera's stream size. This takes about 15 seconds.").waitFor();
  await screenshots(page, shots, 'waiting');

  const storage = page.getByRole('listitem', { name: 'Enough space for your keep-times' });
  const plan = storage.getByRole('button', { name: 'Use low 24/7 + full-quality events' });
  await plan.waitFor();
  await storage.getByRole('img', { name: 'To do' }).waitFor();
  await page.getByRole('heading', { name: 'Almost there' }).waitFor();
  const forecast = page.getByRole('region', { name: 'Storage forecast' });
  assert.equal(await forecast.locator('tbody tr').count(), 5, 'four cameras and the total');
  // Gate has no sub stream: dashes for its low figures.
  const gate = forecast.locator('tbody tr', { hasText: 'Gate' });
  assert.deepEqual(await gate.locator('td').allInnerTexts().then((l) => [l[2], l[4]]), ['—', '—']);
  // Keep days for every camera; the 24/7 note only for those recording continuously.
  const keeps = async (name) => (await forecast.locator('tbody tr', { hasText: name }).locator('td').first().innerText()).replace(/\s+/g, ' ');
  assert.equal(await keeps('Yard'), '36500 days 24/7 from the full stream');
  assert.equal(await keeps('Door'), '36500 days');
  // No phone gets alerts yet: a QR code of the server's own address opens the Apps page.
  const alerts = page.getByRole('listitem', { name: 'Alerts reach your phone' });
  await alerts.getByRole('img', { name: 'QR code of http://192.168.7.9:8080/#/settings/apps' }).waitFor();
  await screenshots(page, shots, 'checklist');
  await screenshots(page, shots, 'forecast', { show: forecast });

  await plan.click();
  const ask = page.getByRole('dialog', { name: 'Use low quality for 24/7 recording?' });
  await ask.getByText('Every camera records 24/7 in low quality and keeps full quality around every event.').waitFor();
  await ask.getByRole('button', { name: 'Use this plan' }).click();
  await page.getByText('Done: 24/7 in low quality, events in full quality').waitFor();

  assert.deepEqual(puts.map((p) => p.path).sort(), [`/api/cameras/${ids.Door}`, `/api/cameras/${ids.Yard}`].sort());
  for (const name of ['Yard', 'Door']) {
    const rec = (await camera(ids[name])).record;
    assert.deepEqual([rec.mode, rec.stream, rec.eventStream], ['continuous', 'sub', 'main'], name);
  }
  assert.equal((await camera(ids.Shed)).record.mode, 'off');
  assert.deepEqual([(await camera(ids.Gate)).record.mode, (await camera(ids.Gate)).record.stream], ['continuous', 'main']);
  // The checklist is asked again: the waiting card, then the list.
  await storage.waitFor();
});

test('removing the space limit sets maxGB to 0 and checks again', async (t) => {
  // A need far below any disk's room: one day, only Yard recording, and no share kept free, so the
  // limit alone stands in the way whatever the machine's disk holds.
  await putSettings({ storage: { continuousDays: 1, eventDays: 1, maxGB: 0.001, minFreePercent: 0 } });
  for (const name of ['Door', 'Gate']) {
    const cam = await camera(ids[name]);
    cam.record.mode = 'off';
    const res = await server.api(`/api/cameras/${ids[name]}`, { method: 'PUT', cookie: owner, body: cam });
    assert.equal(res.status, 200, await res.text());
  }
  const { page, puts } = await open(t);
  const storage = page.getByRole('listitem', { name: 'Enough space for your keep-times' });
  await storage.getByText('Raise or remove the space limit.').waitFor();
  const forecast = page.getByRole('region', { name: 'Storage forecast' });
  await forecast.getByText('(space limit set)').waitFor();
  await storage.getByRole('button', { name: 'Remove the space limit' }).click();
  await page.getByText('Space limit removed. The disk-free guard still protects the array').waitFor();
  assert.deepEqual(puts, [{ path: '/api/settings', body: { storage: { maxGB: 0 } } }]);
  const doc = await (await server.api('/api/settings', { cookie: owner })).json();
  assert.equal(doc.storage.maxGB, 0);
  assert.deepEqual([doc.storage.continuousDays, doc.storage.minFreePercent], [1, 0], 'the rest of the group stays');
  await storage.getByRole('img', { name: 'Done' }).waitFor();
  assert.equal(await forecast.getByText('(space limit set)').count(), 0);
});
