// Settings › Smart home's "Voice and speakers" card in a real browser against the real server. The voice
// is installed from a loopback mirror (the stand-in Piper program packed as the real release is, and a
// voice model whose answer the test holds half-way), so the card shows the download's progress and then
// "Ready"; "Try it" speaks through the page's own live player; a voice and a camera speaker's sound
// format are saved, edits survive the card's refreshes and Undo drops them; letting rules lock asks first;
// the speech servers' fold, open while nothing can speak, stays open after an address is saved.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtemp, mkdir, copyFile, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  Server, eventually, launchBrowser, editJSON, fakePiper, screenshotDir, screenshots, signedInPage, sizes,
} from './fixture.mjs';

const platform = 'linux/' + ({ x64: 'amd64', arm64: 'arm64', ia32: '386', arm: 'arm', riscv64: 'riscv64' }[process.arch] || process.arch);

let server, browser, owner, mirror, work;
const shots = screenshotDir(import.meta.url);

// A loopback mirror of the speech downloads. The voice model's answer stops half-way until release().
class Mirror {
  files = new Map();  // path -> bytes
  #held = null;
  #release = null;
  heldPath = '';
  started = false;

  hold(p) {
    this.heldPath = p;
    this.#held = new Promise((r) => { this.#release = r; });
  }
  release() { this.#release?.(); }

  async start() {
    this.srv = http.createServer(async (req, res) => {
      const body = this.files.get(req.url);
      if (!body) { res.writeHead(404).end(); return; }
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
      if (req.url !== this.heldPath || !this.#held) { res.end(body); return; }
      this.started = true;
      const half = Math.floor(body.length / 2);
      res.write(body.subarray(0, half));
      await this.#held;
      res.end(body.subarray(half));
    });
    await new Promise((r) => this.srv.listen(0, '127.0.0.1', r));
    this.url = `http://127.0.0.1:${this.srv.address().port}`;
  }
  entry(p) {
    const b = this.files.get(p);
    return { url: this.url + p, sum: createHash('sha256').update(b).digest('hex'), size: b.length };
  }
  stop() {
    this.release();
    this.srv?.closeAllConnections();
    return new Promise((r) => (this.srv ? this.srv.close(r) : r()));
  }
}

before(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), 'wv-voice-'));
  mirror = new Mirror();
  await mirror.start();
  // The Piper program archive as the releases pack it: the program at piper/piper.
  await mkdir(path.join(work, 'pack/piper'), { recursive: true });
  await copyFile(fakePiper, path.join(work, 'pack/piper/piper'));
  const tar = spawnSync('tar', ['-czf', path.join(work, 'piper.tar.gz'), '-C', path.join(work, 'pack'), 'piper']);
  assert.equal(tar.status, 0, String(tar.stderr));
  mirror.files.set('/piper.tar.gz', await readFile(path.join(work, 'piper.tar.gz')));
  mirror.files.set('/alba.onnx.json', Buffer.from('{"audio":{"sample_rate":22050}}'));
  mirror.files.set('/alba.onnx', randomBytes(256 * 1024));
  mirror.hold('/alba.onnx');
  const table = {
    piper: { [platform]: mirror.entry('/piper.tar.gz') },
    voices: { 'en_GB-alba-medium.onnx': mirror.entry('/alba.onnx'), 'en_GB-alba-medium.onnx.json': mirror.entry('/alba.onnx.json') },
  };
  await writeFile(path.join(work, 'voice-table.json'), JSON.stringify(table));

  [server, browser] = await Promise.all([Server.start({ WV_VOICE_TABLE: path.join(work, 'voice-table.json') }), launchBrowser()]);
  owner = await server.setup();
  const res = await server.api('/api/cameras', {
    method: 'POST', cookie: owner,
    body: { name: 'Front door', brand: 'reolink', twoWayAudio: true, mainUrl: 'rtsp://cam.invalid/door?pattern=ball&size=160x90' },
  });
  assert.equal(res.status, 200, await res.text());
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await mirror?.stop();
  if (work) await rm(work, { recursive: true, force: true });
});

const voiceNow = async () => {
  const res = await server.api('/api/voice', { cookie: owner });
  assert.equal(res.status, 200);
  return res.json();
};

// The settings page at the Smart home tab, with every clip the page plays recorded in window.played.
// `status` changes the voice status the page is given.
async function openCard(t, status) {
  const page = await signedInPage(t, browser, server);
  if (status) await editJSON(page, '**/api/voice', (body) => { Object.assign(body.status, status); });
  await page.addInitScript(() => {
    window.played = [];
    const Real = window.Audio;
    window.Audio = function Audio(url) {
      window.played.push(url);
      const a = new Real(url);
      a.play = () => Promise.resolve();
      return a;
    };
  });
  await page.goto('/#/settings/smarthome');
  const card = page.locator('section.voice-card');
  await card.getByRole('heading', { name: 'Voice and speakers' }).waitFor();
  return { page, card };
}

test('the voice downloads with its progress, then speaks through the page', async (t) => {
  const { page, card } = await openCard(t);
  // With the programs to download, Piper counts as able to speak already (it downloads on first use),
  // so the speech servers stay folded.
  await card.getByText('Can speak', { exact: true }).waitFor();
  await card.getByText('Wardvale speaks with Piper.').waitFor();
  assert.equal(await card.locator('details', { hasText: 'Speech servers and Home Assistant’s voice' }).getAttribute('open'), null);

  await card.getByRole('button', { name: 'Download the voice (about 90 MB)' }).click();
  // The voice model stops half-way: the card shows where it is.
  await card.getByRole('status').filter({ hasText: 'Downloading 50 %' }).waitFor();
  assert.ok(mirror.started);
  assert.equal(await card.locator('progress').getAttribute('value'), '50');
  await screenshots(page, shots, 'downloading', { show: card });

  mirror.release();
  await card.getByText('Ready', { exact: true }).first().waitFor();
  assert.equal(await card.getByRole('button', { name: 'Download the voice (about 90 MB)' }).count(), 0);

  // Try it: the words go to the apps' speaker, and this page plays the clip the server announces.
  const tryIt = card.locator('.voice-try');
  assert.equal(await tryIt.getByLabel('Words').inputValue(), 'Hello, this is Wardvale.');
  const app = tryIt.getByRole('button', { name: 'Phones and computers with Wardvale open' });
  assert.equal(await app.getAttribute('aria-pressed'), 'true');
  await tryIt.getByLabel('Words').fill('   ');
  assert.equal(await tryIt.getByRole('button', { name: 'Say it now' }).isDisabled(), true);
  await tryIt.getByLabel('Words').fill('Hello from the test.');
  await tryIt.getByRole('button', { name: 'Say it now' }).click();
  await tryIt.getByRole('status').getByText('Phones and computers with Wardvale open').waitFor();
  assert.match(await tryIt.getByRole('status').innerText(), /✓/);
  const url = await eventually(() => page.evaluate(() => window.played.find((u) => u.includes('/api/voice/clip/'))), 'the clip to play');
  const clip = await server.api(new URL(url, server.url).pathname + new URL(url, server.url).search);
  assert.equal(clip.status, 200);
  assert.ok((await clip.arrayBuffer()).byteLength > 0);
  await screenshots(page, shots, 'ready', { show: card });

  // The mirror has no listening program: that download fails, and the card says why by its button.
  await card.locator('summary', { hasText: 'Conversations (listening)' }).click();
  await card.getByRole('button', { name: 'Download listening' }).click();
  await card.getByRole('alert').filter({ hasText: `listening isn't available for ${platform}` }).waitFor();
  await card.getByRole('button', { name: 'Download listening' }).waitFor();
});

test('a voice and a sound format are saved; edits outlive refreshes and Undo drops them', async (t) => {
  const { page, card } = await openCard(t);
  const voice = card.getByLabel('Voice', { exact: true });
  await voice.waitFor();
  assert.equal(await voice.inputValue(), 'en_GB-alba-medium');
  await voice.selectOption({ label: 'Cori (woman, English) · CC BY 4.0' });

  await card.locator('summary', { hasText: 'Speaker details' }).click();
  const format = card.getByLabel('Sound format of Front door');
  assert.equal(await format.inputValue(), 'pcma');
  await format.selectOption({ label: 'Opus' });

  // The card asks for the status again; the edits stay.
  await page.waitForResponse((r) => r.url().endsWith('/api/voice') && r.request().method() === 'GET');
  await page.waitForResponse((r) => r.url().endsWith('/api/voice') && r.request().method() === 'GET');
  assert.equal(await voice.inputValue(), 'en_GB-cori-medium');
  assert.equal(await format.inputValue(), 'opus');

  // Undo puts the saved values back; the save buttons go away.
  await card.getByRole('button', { name: 'Undo' }).click();
  assert.equal(await voice.inputValue(), 'en_GB-alba-medium');
  assert.equal(await format.inputValue(), 'pcma');
  assert.equal(await card.getByRole('button', { name: 'Save voice settings' }).count(), 0);

  await voice.selectOption({ label: 'Cori (woman, English) · CC BY 4.0' });
  await format.selectOption({ label: 'Opus' });
  await card.getByRole('button', { name: 'Save voice settings' }).click();
  await card.getByRole('button', { name: 'Save voice settings' }).waitFor({ state: 'detached' });
  const saved = (await voiceNow()).settings;
  assert.equal(saved.voice, 'en_GB-cori-medium');
  assert.deepEqual(saved.codecs, { front_door: 'opus' });

  // A refusal of the server shows in the card and keeps the edits.
  await card.locator('summary', { hasText: 'Speaker details' }).waitFor();
  await card.getByLabel('Address speakers fetch the sound from').fill('ftp://192.0.2.1');
  await card.getByRole('button', { name: 'Save voice settings' }).click();
  await card.getByRole('alert').getByText('the address speakers use should look like http://192.168.1.20:8600').waitFor();
  assert.equal(await card.getByLabel('Address speakers fetch the sound from').inputValue(), 'ftp://192.0.2.1');
  await card.getByRole('button', { name: 'Undo' }).click();
});

test('letting rules lock asks first, with "Allow"', async (t) => {
  const { page, card } = await openCard(t);
  const sw = card.getByRole('switch', { name: 'Let rules lock, unlock, open doors and disarm alarms' });
  const label = card.getByText('Let rules lock, unlock, open doors and disarm alarms');
  assert.equal(await sw.isChecked(), false);

  await label.click();
  let dialog = page.getByRole('dialog', { name: 'Let rules lock and unlock?' });
  await dialog.waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await sw.isChecked(), false);
  assert.equal(await card.getByRole('button', { name: 'Save voice settings' }).count(), 0);

  await label.click();
  dialog = page.getByRole('dialog', { name: 'Let rules lock and unlock?' });
  await screenshots(page, shots, 'allow-locks');
  await dialog.getByRole('button', { name: 'Allow' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await sw.isChecked(), true);
  await card.getByRole('button', { name: 'Save voice settings' }).click();
  await card.getByRole('button', { name: 'Save voice settings' }).waitFor({ state: 'detached' });
  assert.equal((await voiceNow()).settings.allowLocks, true);

  // Switching it off asks nothing.
  await label.click();
  assert.equal(await sw.isChecked(), false);
  assert.equal(await page.getByRole('dialog').count(), 0);

  // Every fold open, for the look of the whole card.
  const folded = card.locator('details:not([open]) > summary');
  while (await folded.count()) await folded.first().click();
  await screenshots(page, shots, 'all-open', { show: card });
  // And the whole card at each size, past the window's height.
  for (const size of sizes) {
    await page.setViewportSize(size);
    await card.screenshot({ path: path.join(shots, `card-${size.width}x${size.height}.png`) });
  }
});

test('a computer without speech programs says why, and opens the speech servers while nothing can speak', async (t) => {
  const why = 'The speech programs aren\'t available for this kind of computer (linux/riscv64). Use a speech server instead (below).';
  const status = { local: false, localWhy: why, engines: null, canSpeak: false };
  const { page, card } = await openCard(t, status);
  await card.getByText('Not set up', { exact: true }).waitFor();
  await card.getByText('Nothing can speak yet', { exact: false }).waitFor();
  await card.getByText(why).waitFor();
  assert.equal(await card.getByRole('button', { name: 'Download the voice (about 90 MB)' }).count(), 0);
  assert.equal(await card.getByLabel('Voice', { exact: true }).count(), 0);
  const servers = card.locator('details', { hasText: 'Speech servers and Home Assistant’s voice' });
  assert.notEqual(await servers.getAttribute('open'), null);
  // Addresses are trimmed as they are typed.
  await servers.getByLabel('Piper speech server').fill('  192.0.2.7:10200 ');
  assert.equal(await servers.getByLabel('Piper speech server').inputValue(), '192.0.2.7:10200');
  // Saved, the server can speak through it: the fold stays as the user has it through the refreshes.
  status.canSpeak = true;
  await card.getByRole('button', { name: 'Save voice settings' }).click();
  await card.getByRole('button', { name: 'Save voice settings' }).waitFor({ state: 'detached' });
  assert.equal((await voiceNow()).settings.wyomingTts, '192.0.2.7:10200');
  await card.getByText('Can speak', { exact: true }).waitFor();
  await page.waitForResponse((r) => r.url().endsWith('/api/voice') && r.request().method() === 'GET');
  await card.getByText('Can speak', { exact: true }).waitFor();
  assert.notEqual(await servers.getAttribute('open'), null);
});
