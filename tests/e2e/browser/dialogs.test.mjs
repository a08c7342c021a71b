// Dialogs over pages in a real browser against the real server: Back and any other change of route
// close "Teach a name", the remove-camera confirmation and the phone's "More" sheet, and the next page
// takes clicks again; no page is handed the application page in place of a script.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import {
  Server, eventually, ffmpeg, launchBrowser, screenshotDir, screenshots, signedInPage, sizes,
} from './fixture.mjs';

let server, browser, owner, eventID;
const shots = screenshotDir(import.meta.url);

before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  owner = await server.setup();
  const res = await server.api('/api/cameras', {
    method: 'POST', cookie: owner,
    body: { name: 'Shed', brand: 'generic', mainUrl: 'rtsp://shed.invalid/cam?size=320x180', detect: { source: 'off' }, record: { mode: 'off' } },
  });
  assert.equal(res.status, 200, await res.clone().text());
  // An ended event with a picture, so that a taught name has something to learn from.
  const rel = path.join('events', 'shed', 'seed.jpg');
  const file = path.join(path.dirname(server.dataDir), 'media', rel);
  await mkdir(path.dirname(file), { recursive: true });
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=1', '-frames:v', '1', file);
  const now = Date.now();
  [[[eventID]]] = server.sql({
    q: 'INSERT INTO events(camera,kind,label,start,end,source,snapshot) VALUES(?,?,?,?,?,?,?) RETURNING id',
    args: ['shed', 'object', 'person', now - 60000, now - 50000, 'camera', rel],
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// A signed-in page that records every script or style sheet answered with the application's page.
async function open(t, options) {
  const page = await signedInPage(t, browser, server, options);
  const htmlForScript = [];
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (/^\/(js|css|vendor)\//.test(u.pathname) && (r.headers()['content-type'] || '').startsWith('text/html')) {
      htmlForScript.push(u.pathname);
    }
  });
  t.after(() => assert.deepEqual(htmlForScript, [], 'no script or style sheet is answered with the page'));
  return page;
}

const here = (page, hash) => eventually(async () => new URL(page.url()).hash === hash, 'the address ' + hash);

test('Back and other route changes close each dialog; the page under it takes clicks again', async (t) => {
  const page = await open(t);

  // "Teach a name" over the event viewer, then Back.
  await page.goto('/#/events');
  await page.locator('.ev-card').first().click();
  await here(page, '#/events/' + eventID);
  await page.getByRole('button', { name: 'Teach a name' }).click();
  const teach = page.getByRole('dialog', { name: 'Teach a name' });
  await teach.waitFor();
  await screenshots(page, shots, 'teach');
  await page.goBack();
  await here(page, '#/events');
  await teach.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.backdrop').count(), 0, 'nothing left over the page');
  await page.locator('.ev-card').first().click();
  await here(page, '#/events/' + eventID);

  // Taught for real, it learns the name.
  await page.getByRole('button', { name: 'Teach a name' }).click();
  await teach.getByLabel('Who or what is this?').fill('Rex');
  await teach.getByRole('button', { name: 'Teach' }).click();
  await page.locator('.toast').getByText('Learned: Rex').waitFor();
  await teach.waitFor({ state: 'detached' });

  // The remove-camera confirmation, then Back: the camera stays and the list answers clicks.
  await page.goto('/#/settings/cameras');
  await page.locator('.cam-open').first().click();
  await here(page, '#/settings/cameras/shed');
  await page.getByRole('button', { name: 'Remove' }).click();
  const remove = page.getByRole('dialog', { name: 'Remove Shed?' });
  await remove.waitFor();
  await page.goBack();
  await here(page, '#/settings/cameras');
  await remove.waitFor({ state: 'detached' });
  await page.locator('.cam-open').first().click();
  await here(page, '#/settings/cameras/shed');

  // Any other change of route too (a link, a notification, the app), not only Back.
  await page.getByRole('button', { name: 'Remove' }).click();
  await remove.waitFor();
  await page.evaluate(() => { location.hash = '#/events'; });
  await remove.waitFor({ state: 'detached' });
  await page.locator('.ev-card').first().click();
  await here(page, '#/events/' + eventID);
  const st = await (await server.api('/api/state', { cookie: owner })).json();
  assert.deepEqual(st.cameras.map((c) => c.id), ['shed'], 'nothing was removed');
});

test('on a phone the "More" sheet closes with Back', async (t) => {
  const page = await open(t, { viewport: sizes[1] });
  await page.goto('/#/events');
  await page.locator('.tabbar').getByRole('link', { name: 'Live' }).click();
  await here(page, '#/');
  await page.locator('.tabbar').getByRole('button', { name: 'More' }).click();
  const sheet = page.locator('.sheet');
  await sheet.waitFor();
  await page.goBack();
  await here(page, '#/events');
  await sheet.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.sheet-backdrop').count(), 0);
  await page.locator('.ev-card').first().click();
  await here(page, '#/events/' + eventID);
});
