// The updates card of Settings › System in a real browser against the real server, with a loopback
// release host that serves a list signed by a key made here (the server trusts it through
// WV_RELEASE_KEY): "Check now" finds the newer version, "Install now" starts the install (whose
// download fails here and shows as the card's error) and the page reloads by itself once the server's
// health names another version; the two switches save the `updates` group.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { generateKeyPairSync, sign } from 'node:crypto';
import http from 'node:http';
import { Server, eventually, launchBrowser, screenshotDir, screenshots, signedInPage } from './fixture.mjs';

const shots = screenshotDir(import.meta.url);
const arch = process.arch === 'arm64' ? 'arm64' : 'amd64';

// The maker's release host: the list and its signature, and a server build that is not there.
class ReleaseHost {
  hits = [];
  #files = new Map();
  #key = generateKeyPairSync('ed25519');

  // The 32 raw bytes of the public key, in standard base64.
  get publicKey() {
    return this.#key.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
  }

  putList(list) {
    const body = Buffer.from(JSON.stringify(list, null, 1));
    this.#files.set('/latest.json', body);
    this.#files.set('/latest.json.sig', Buffer.from(sign(null, body, this.#key.privateKey).toString('base64') + '\n'));
  }

  start() {
    this.server = http.createServer((req, res) => {
      this.hits.push(req.url);
      const body = this.#files.get(req.url);
      if (!body) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not here');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(body);
    });
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.url = `http://127.0.0.1:${this.server.address().port}`;
      resolve();
    }));
  }

  stop() {
    return new Promise((resolve) => this.server.close(resolve));
  }
}

let server, browser, owner, host;

before(async () => {
  host = new ReleaseHost();
  await host.start();
  host.putList({
    version: '99.0.0', date: '2026-12-01', notes: 'Faster live view.',
    files: { [`server-linux-${arch}`]: { url: 'wardvale-99', sha256: '00'.repeat(32), size: 10 } },
  });
  [server, browser] = await Promise.all([
    Server.start({ WV_RELEASE_KEY: host.publicKey, INVOCATION_ID: 'browser-test' }), launchBrowser(),
  ]);
  owner = await server.setup();
  await putSettings({ updates: { feed: host.url + '/latest.json' } });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await host?.stop();
});

async function putSettings(body) {
  const res = await server.api('/api/settings', { method: 'PUT', cookie: owner, body });
  assert.equal(res.status, 200, await res.text());
}
const updates = async () => (await (await server.api('/api/settings', { cookie: owner })).json()).updates || {};
const status = async () => (await server.api('/api/update', { cookie: owner })).json();

test('check now finds the new version; install starts it and the page reloads once the server names another version', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/system');
  const card = page.getByRole('region', { name: 'Updates' });
  await card.getByText('not yet').waitFor();
  const running = (await status()).current;
  assert.equal(await card.locator('dd').first().innerText(), running);
  assert.equal(await card.locator('.pill').count(), 0, 'no pill before the first check');
  await screenshots(page, shots, 'system');

  await card.getByRole('button', { name: 'Check now' }).click();
  await page.getByText('Checking…').first().waitFor();
  await card.getByText('Update ready').waitFor();
  await card.getByText('Version 99.0.0 is available.').waitFor();
  await card.getByText('Faster live view.').waitFor();
  assert.ok(host.hits.includes('/latest.json.sig'));
  await eventually(async () => (await page.locator('.toast').count()) === 0, 'the toasts to fade');
  await screenshots(page, shots, 'update-ready', { show: card });

  // The install: the server fetches its build (missing on this host), which shows as the card's error;
  // meanwhile the page asks the server's health and reloads as soon as it names another version.
  await page.evaluate(() => { window.beforeInstall = true; });
  let healthAsked = 0;
  await page.route('**/api/health', async (route) => {
    healthAsked++;
    const res = await route.fetch();
    await route.fulfill({ response: res, json: { ...(await res.json()), version: '99.0.0' } });
  });
  await card.getByRole('button', { name: 'Install now' }).click();
  await page.getByText('This page reloads by itself when the server is back.').waitFor();
  // Leaving the System tab does not stop the wait for the new version.
  await page.evaluate(() => { location.hash = '#/settings/general'; });
  await card.waitFor({ state: 'detached' });
  await eventually(() => host.hits.includes('/wardvale-99'), 'the server to fetch its new build');
  await eventually(async () => !(await page.evaluate(() => window.beforeInstall === true).catch(() => true)), 'the reload', 60000);
  assert.ok(healthAsked >= 1);
  await page.unroute('**/api/health');
  await page.goto('/#/settings/system');

  const after = page.getByRole('region', { name: 'Updates' });
  const err = (await eventually(async () => ((await status()).error ? status() : null), 'the download error')).error;
  await after.getByText(err).waitFor();
  assert.equal(await after.getByText('Update ready').count(), 1);
  await screenshots(page, shots, 'update-error', { show: after });
});

test('the switches save the updates group; turning installs on also turns the periodic checks back on', async (t) => {
  await putSettings({ updates: { off: true, noAuto: false, noStats: false } });
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/system');
  const card = page.getByRole('region', { name: 'Updates' });
  const auto = card.getByRole('switch', { name: 'Install updates automatically' });
  const stats = card.getByRole('switch', { name: 'Share anonymous usage counts' });
  await auto.waitFor();
  assert.equal(await auto.isChecked(), false, 'shown off while periodic checks are off');
  assert.equal(await stats.isChecked(), true);

  await card.locator('.switch', { hasText: 'Install updates automatically' }).click();
  await eventually(async () => { const u = await updates(); return !u.off && !u.noAuto; }, 'installs and checks on');
  await eventually(() => auto.isChecked(), 'the switch on');

  await card.locator('.switch', { hasText: 'Install updates automatically' }).click();
  await eventually(async () => { const u = await updates(); return u.noAuto === true && !u.off; }, 'installs off, checks on');

  await card.locator('.switch', { hasText: 'Share anonymous usage counts' }).click();
  await eventually(async () => (await updates()).noStats === true, 'usage counts off');
  await eventually(async () => !(await stats.isChecked()), 'the switch off');
  assert.equal((await updates()).feed, host.url + '/latest.json', 'the rest of the group stays');
});

test('the updates card shows without the system figures, with the server\'s busy text as it stands', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.route('**/api/system', (route) => route.fulfill({ status: 500, json: { error: 'figures broke' } }));
  await page.route('**/api/update', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    const res = await route.fetch();
    await route.fulfill({ response: res, json: { ...(await res.json()), busy: 'checking' } });
  });
  await page.goto('/#/settings/system');
  await page.getByText('System details did not load').waitFor();
  const card = page.getByRole('region', { name: 'Updates' });
  await card.getByText('checking…', { exact: true }).waitFor();
  assert.equal(await card.getByRole('button', { name: 'Check now' }).isDisabled(), true);
  await screenshots(page, shots, 'figures-failed');
});
