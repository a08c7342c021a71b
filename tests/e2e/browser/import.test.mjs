// Settings › Import in a real browser against the real server and the Frigate fake: preview, import,
// and the server's error texts.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {
  Server, eventually, fakeFrigate, freePort, launchBrowser, screenshotDir, screenshots, signedInPage, startFake,
} from './fixture.mjs';

let server, browser, owner, frigate, fixtures;
const shots = screenshotDir(import.meta.url);

// Hosts under .invalid: an imported camera is never one a test could dial.
const HOME = `mqtt:
  enabled: false
  host: mqtt.invalid
cameras:
  front_door:
    ffmpeg:
      inputs:
        - path: rtsp://admin:pw@frontdoor.invalid:554/h264Preview_01_main
          roles: [record]
        - path: rtsp://admin:pw@frontdoor.invalid:554/h264Preview_01_sub
          roles: [detect]
    detect: {width: 1000, height: 500}
    zones:
      porch:
        coordinates: 100,100,500,100,500,400
    record:
      continuous: {days: 3}
  garage:
    ffmpeg:
      inputs:
        - path: "rtsp://viewer:{FRIGATE_RTSP_PASSWORD}@garage.invalid/Streaming/Channels/101"
          roles: [detect, record]
`;

before(async () => {
  fixtures = await mkdtemp(path.join(os.tmpdir(), 'wv-frigate-'));
  await writeFile(path.join(fixtures, 'home.yml'), HOME);
  frigate = await startFake(fakeFrigate, ['-fixtures', fixtures]);
  await frigate.control('/serve?file=home.yml&form=json');
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await frigate?.stop();
  if (fixtures) await rm(fixtures, { recursive: true, force: true });
});

async function open(t) {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/import');
  await page.locator('.topbar').waitFor();
  await page.getByLabel('Frigate address').waitFor();
  return page;
}

test("the server's error texts", async (t) => {
  const page = await open(t);
  assert.equal(await page.getByLabel('Frigate address').inputValue(), 'http://127.0.0.1:5000');
  const toast = page.locator('.toast-error .toast-text');
  const cases = [
    ['Frigate answers an error', async () => {
      await frigate.control('/status?code=503');
      await page.getByLabel('Frigate address').fill(`http://127.0.0.1:${frigate.port}`);
    }, /^Frigate answered 503 .* — paste the config instead$/],
    ['nobody listens', async () => {
      await frigate.control('/status?code=0');
      await page.getByLabel('Frigate address').fill(`http://127.0.0.1:${await freePort()}`);
    }, /^couldn't reach Frigate: /],
    ['pasted text that is not a configuration', async () => {
      await page.getByLabel('…or paste the config.yml').fill('cameras: [1, 2');
    }, /^that doesn't look like a Frigate config: /],
    ['nothing at all', async () => {
      await page.getByLabel('…or paste the config.yml').fill('');
      await page.getByLabel('Frigate address').fill('');
    }, /^no cameras found in the config$/],
  ];
  for (const [what, arrange, want] of cases) {
    await page.evaluate(() => document.querySelectorAll('.toast-close').forEach((b) => b.click()));
    await arrange();
    await page.getByRole('button', { name: 'Preview' }).click();
    await toast.first().waitFor();
    assert.match(await toast.first().innerText(), want, what);
  }
  assert.equal(await page.locator('.imp-result').count(), 0, 'no result from a failure');
});

test('preview, then import', async (t) => {
  const page = await open(t);
  const bodies = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/import/frigate')) bodies.push(r.postDataJSON()); });
  const url = `http://127.0.0.1:${frigate.port}`;
  await page.getByLabel('Frigate address').fill(url);
  await page.getByRole('button', { name: 'Preview' }).click();
  await page.getByRole('heading', { name: 'Found 2 cameras' }).waitFor();
  assert.deepEqual(bodies[0], { url, config: '', apply: false });
  const rows = await page.locator('.imp-result tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(rows.sort(), [
    ['Front Door', 'reolink', 'frontdoor.invalid', '1', '3', '—'],
    ['Garage', 'hikvision', '', '0', '—', '—'],  // a link with a Frigate variable does not parse
  ]);
  assert.match(await page.locator('.imp-notes').innerText(), /Garage: the stream link uses a Frigate variable/);
  assert.equal(await page.getByText(/MQTT broker settings/).count(), 0, 'no broker in this configuration');
  assert.equal((await (await server.api('/api/state', { cookie: owner })).json()).cameras.length, 0, 'a preview stores nothing');
  await screenshots(page, shots, 'preview');

  await page.getByRole('button', { name: 'Import 2 cameras' }).click();
  await page.getByRole('heading', { name: 'Imported 2 cameras' }).waitFor();
  await page.locator('.toast').getByText('Imported 2 cameras').waitFor();
  assert.equal(bodies[1].apply, true);
  const st = await (await server.api('/api/state', { cookie: owner })).json();
  assert.deepEqual(st.cameras.map((c) => c.id).sort(), ['front_door', 'garage']);
  await eventually(() => page.evaluate(async () => (await import('/js/store.js')).store.state.cameras.length === 2), 'the snapshot reloaded');
  await page.getByRole('link', { name: 'See them on the Cameras page' }).waitFor();
  await screenshots(page, shots, 'imported');

  // Pasted text is sent without the address.
  await page.getByLabel('…or paste the config.yml').fill(HOME.replace('front_door', 'side_gate'));
  await page.getByRole('button', { name: 'Preview' }).click();
  await eventually(() => bodies.length === 3, 'the third request');
  assert.equal(bodies[2].url, '');
  await page.getByRole('heading', { name: 'Found 2 cameras' }).waitFor();
});
