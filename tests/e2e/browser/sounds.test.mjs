// Settings › Sounds and the sound box of a sound event, in a real browser against the real server, the
// stand-in streaming engine (whose cameras carry a steady tone) and the stand-in recogniser with the
// YAMNet model: a camera switched on starts capture and its hint shows the level, the notice and alert
// boxes save, three "Not useful" answers from the sound box mute a kind that "Listen again" lets back,
// and the quiet level is kept within its range. Sound events are seeded in the database.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  Server, eventually, fakeRecogniser, ffmpeg, launchBrowser, screenshotDir, screenshots, signedInPage, startFake,
} from './fixture.mjs';

let server, browser, owner, rec, garage, drive;
const shots = screenshotDir(import.meta.url);
const MUTED = 'Got it: dog barking is no longer noticed on Garage (turn it back on in Settings › Sounds)';
const FEWER = 'Got it: fewer sounds like this here';

before(async () => {
  [browser, rec] = await Promise.all([launchBrowser(), startFake(fakeRecogniser)]);
  await rec.control('/faults?sound=yamnet');
  server = await Server.start({ WV_DETECTOR_URL: `http://127.0.0.1:${rec.port}` });
  owner = await server.setup({ siteName: 'Hillside' });
  const camera = async (key, name, query) => {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie: owner,
      body: { name, brand: 'generic', mainUrl: `rtsp://${key}.invalid/cam?${query}`, detect: { source: 'off' }, record: { mode: 'off' } },
    });
    assert.equal(res.status, 200, await res.clone().text());
    return (await res.json()).id;
  };
  garage = await camera('garage', 'Garage', 'size=320x180&fps=5');
  drive = await camera('drive', 'Drive', 'size=320x180&offline=1');
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await rec?.stop();
});

const sounds = async () => (await server.api('/api/sounds', { cookie: owner })).json();
const media = () => path.join(path.dirname(server.dataDir), 'media');

async function openTab(t) {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/sounds');
  await page.getByRole('heading', { name: 'Listen on' }).waitFor();
  return page;
}

// A sound event of the garage; with `clip`, its five-second WAV under media/sounds.
function soundEvent(id, { kind = 'dog barking', name = 'Dog barking', clip = false, verdict = '', ago = 60_000 } = {}) {
  const start = Date.now() - ago;
  const sound = { kind, name, score: 0.834, class: 69, model: 'yamnet' };
  if (clip) {
    sound.clip = `sounds/${garage}/seed/${id}.wav`;
    mkdirSync(path.dirname(path.join(media(), sound.clip)), { recursive: true });
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=16000:duration=5', '-ac', '1', path.join(media(), sound.clip));
  }
  server.sql({
    q: 'INSERT INTO events(id,camera,kind,label,sublabel,score,start,end,source,data,verdict) VALUES(?,?,?,?,?,?,?,?,?,?,?)',
    args: [id, garage, 'sound', kind, name, 0.834, start, start + 5000, 'sound', JSON.stringify({ sound }), verdict],
  });
}

test('switching a camera on starts capture and its hint shows the level', async (t) => {
  const page = await openTab(t);
  // The model is found on the recogniser (the listener asks again at most every minute).
  await page.getByText('Using YAMNet (521 sounds) · 0 sound events today').waitFor({ timeout: 150_000 });
  const row = (name) => page.locator('.sounds-cams li').filter({ hasText: name });
  await row('Drive').getByText('Off. Only doorbells and door cameras listen unless you choose them').waitFor();
  await screenshots(page, shots, 'tab');

  await row('Garage').getByText('Garage').click();
  await page.getByText('Listening on Garage', { exact: true }).waitFor();
  assert.deepEqual((await sounds()).settings.listen, { [garage]: true });
  // The stand-in engine's tone is heard: the hint gives the level in whole dB.
  await row('Garage').locator('.sounds-hint').getByText(/^Listening · -?\d+ dB now/).waitFor({ timeout: 90_000 });
  const status = (await sounds()).status.cameras[garage];
  assert.equal(status.hearing, true, JSON.stringify(status));
  assert.ok(status.level < 0, JSON.stringify(status));
  await screenshots(page, shots, 'listening');

  // Off again: capture stops, and the switch remembers the choice.
  await row('Garage').getByText('Garage').click();
  await page.getByText('Not listening on Garage', { exact: true }).waitFor();
  await row('Garage').locator('.sounds-hint').getByText('Off', { exact: true }).waitFor();
  assert.deepEqual((await sounds()).settings.listen, { [garage]: false });
});

test('the notice and alert boxes save', async (t) => {
  const page = await openTab(t);
  const kinds = page.getByRole('region', { name: 'What to notice' });
  await kinds.getByLabel('Alert for Dog barking').check();
  await eventually(async () => (await sounds()).settings.alerts['dog barking'] === true, 'the dog barking alert to be stored');

  const knock = kinds.getByLabel('Notice Doorbell or knock');
  await knock.uncheck();
  await eventually(async () => (await sounds()).settings.kinds.knock === false, 'the knock to be left out');
  assert.equal(await kinds.getByLabel('Alert for Doorbell or knock').isDisabled(), true);
  // The earlier change was kept: each save is merged into the last reply.
  const after = await sounds();
  assert.equal(after.settings.alerts['dog barking'], true);
  assert.deepEqual(after.kinds.find((k) => k.id === 'knock'), {
    id: 'knock', name: 'Doorbell or knock', on: false, alert: false, count: false, needs: '',
  });
  // Speech is only counted: no alert box.
  await kinds.locator('tr').filter({ hasText: 'Speech (counted only)' }).getByText('counted only', { exact: true }).waitFor();
  assert.equal(await kinds.getByLabel('Alert for Speech (counted only)').count(), 0);

  // Both hold after a reload.
  await page.reload();
  await page.getByRole('heading', { name: 'What to notice' }).waitFor();
  assert.equal(await kinds.getByLabel('Alert for Dog barking').isChecked(), true);
  assert.equal(await kinds.getByLabel('Notice Doorbell or knock').isChecked(), false);
});

test('three Not useful answers mute a kind on the camera; Listen again lets it back', async (t) => {
  soundEvent(501, { clip: true, ago: 3 * 60_000 });
  soundEvent(502, { ago: 2 * 60_000 });
  soundEvent(503, { ago: 60_000 });
  soundEvent(504, { kind: 'car horn', name: 'Car horn', verdict: 'false', ago: 4 * 60_000 });
  const page = await signedInPage(t, browser, server);

  const answers = [[501, FEWER], [502, FEWER], [503, MUTED]];
  for (const [id, message] of answers) {
    await page.goto(`/#/events/${id}`);
    const box = page.getByRole('region', { name: 'Sound', exact: true });
    await box.getByRole('heading', { name: 'Dog barking 83%' }).waitFor();
    if (id === 501) {
      const src = await box.locator('audio').getAttribute('src');
      assert.match(src, new RegExp(`^/api/events/${id}/sound\\.wav`));
      const res = await page.request.get(src);
      assert.equal(res.status(), 200);
      assert.equal(res.headers()['content-type'], 'audio/wav');
      await screenshots(page, shots, 'sound-box', { show: box });
    } else {
      await box.getByText('No clip was kept.').waitFor();
    }
    await box.getByRole('button', { name: 'Not useful' }).click();
    await box.getByRole('status').getByText(message, { exact: true }).waitFor();
    assert.equal(server.sql({ q: 'SELECT verdict FROM events WHERE id=?', args: [id] })[0][0][0], 'false');
  }
  await screenshots(page, shots, 'sound-box-answered', { show: page.getByRole('region', { name: 'Sound', exact: true }) });

  // An event already judged false shows the hint in place of the button.
  await page.goto('/#/events/504');
  const judged = page.getByRole('region', { name: 'Sound', exact: true });
  await judged.getByText(/^Marked not useful/).waitFor();
  assert.equal(await judged.getByRole('button', { name: 'Not useful' }).count(), 0);

  await page.goto('/#/settings/sounds');
  const learned = page.getByRole('region', { name: 'Learned from “Not useful”' });
  const entry = learned.getByRole('listitem', { name: 'Dog barking on Garage' });
  await entry.getByText('no longer noticed').waitFor();
  // The car horn judged false elsewhere asks for a little more.
  await learned.getByRole('listitem', { name: 'Car horn on Garage' }).getByText('must be 10% surer').waitFor();
  await screenshots(page, shots, 'learned', { show: learned });
  await entry.getByRole('button', { name: 'Listen again' }).click();
  await entry.waitFor({ state: 'detached' });
  await page.getByText('Dog barking is noticed again on Garage', { exact: true }).waitFor();
  assert.equal(await learned.getByRole('listitem').count(), 1);
  const after = await sounds();
  assert.ok(after.settings.resets[`${garage}|dog barking`] > 0, JSON.stringify(after.settings));
  assert.equal(after.status.learned[`${garage}|dog barking`], undefined);
});

test('the quiet level is kept between -90 and -10', async (t) => {
  const page = await openTab(t);
  const field = page.getByLabel('Ignore seconds quieter than');
  assert.equal(await field.inputValue(), '-50');
  const cases = [['-120', '-90', -90], ['-4', '-10', -10], ['-37', '-37', -37], ['', '-50', -50], ['0', '-50', -50]];
  for (const [typed, shown, stored] of cases) {
    await field.fill(typed);
    await field.press('Enter');
    await eventually(async () => (await field.inputValue()) === shown, `${typed} shown as ${shown}`);
    await eventually(async () => ((await sounds()).settings.quietDb ?? 0) === stored, `${typed} stored as ${stored}`);
  }
  assert.equal((await sounds()).quietDb, -50);
});

// The people settings tab that shows this card is not built yet: the card is drawn into the open
// application by hand, as that tab will draw it.
test('the recognisers card saves both switches whole', async (t) => {
  const page = await openTab(t);
  await page.evaluate(async () => {
    const { html, render } = await import('/vendor/preact-htm.js');
    const { RecognisersCard } = await import('/js/pages/sounds.js');
    const box = document.createElement('div');
    box.className = 'settings-cards';
    document.querySelector('.settings-page').prepend(box);
    render(html`<${RecognisersCard} />`, box);
  });
  const card = page.getByRole('region', { name: 'More to recognise' });
  await card.getByText('0 car sightings have a plate.').waitFor();
  await card.getByText('Pets are told apart by their look.').waitFor();
  assert.equal(await card.getByText('Being set up').count(), 0, 'every model is on the stand-in recogniser');
  await screenshots(page, shots, 'recognisers', { show: card });

  const recognisers = async () => (await server.api('/api/recognisers', { cookie: owner })).json();
  // A save disables the switches until its reply is drawn: wait for that before the next tap.
  const drawn = (name, on) => eventually(async () => {
    const sw = card.getByRole('switch', { name });
    return (await sw.isEnabled()) && (await sw.isChecked()) === on;
  }, `${name} drawn ${on ? 'on' : 'off'}`);
  await card.getByText('Read number plates').click();
  await eventually(async () => (await recognisers()).settings.platesOff === true, 'plates to be off');
  await drawn('Read number plates', false);
  await card.getByText('Describe clothes').click();
  await eventually(async () => (await recognisers()).settings.clothingOff === true, 'clothing to be off');
  await drawn('Describe clothes', false);
  assert.deepEqual((await recognisers()).settings, { platesOff: true, clothingOff: true });
  await card.getByText('Read number plates').click();
  await eventually(async () => JSON.stringify((await recognisers()).settings) === '{"clothingOff":true}', 'plates to be on again');
  await drawn('Read number plates', true);
  assert.equal(await card.getByRole('switch', { name: 'Read number plates' }).isChecked(), true);
  assert.equal(await card.getByRole('switch', { name: 'Describe clothes' }).isChecked(), false);
  assert.equal(await card.getByRole('link', { name: /Settings › Sounds/ }).getAttribute('href'), '#/settings/sounds');
});
