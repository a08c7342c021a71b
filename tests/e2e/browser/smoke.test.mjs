// The application as the server builds it in, loaded by a real browser: the page and its manifest, the
// published libraries as ES modules, and a signed-in session carried by the browser's cookie.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, newContext, screenshotDir, screenshots, signIn } from './fixture.mjs';

let server, browser;

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the index page loads and links its manifest', async (t) => {
  const context = await newContext(browser, server);
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  const res = await page.goto('/');
  assert.equal(res.status(), 200);
  assert.equal(await page.title(), 'Wardvale');
  const href = await page.getAttribute('link[rel="manifest"]', 'href');
  const manifest = await page.request.get(href);
  assert.equal(manifest.headers()['content-type'], 'application/manifest+json');
  assert.equal((await manifest.json()).name, 'Wardvale');

  // An application path that names no file gets the same page.
  assert.equal((await page.goto('/settings/users')).status(), 200);
  assert.equal(await page.title(), 'Wardvale');

  const files = await screenshots(page, screenshotDir(import.meta.url), 'index');
  assert.equal(files.length, 2);
  assert.deepEqual(errors, []);
});

test('the published libraries load as modules', async (t) => {
  const context = await newContext(browser, server);
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto('/');
  const got = await page.evaluate(async () => {
    const { html, render, useState } = await import('/vendor/preact-htm.js');
    const { default: qrcode } = await import('/vendor/qrcode.js');
    const App = () => {
      const [n] = useState(3);
      return html`<p id="drawn">${n} cameras</p>`;
    };
    const host = document.createElement('div');
    document.body.append(host);
    render(html`<${App} />`, host);
    const qr = qrcode(0, 'M');
    qr.addData('http://127.0.0.1/');
    qr.make();
    return { text: document.getElementById('drawn').textContent, modules: qr.getModuleCount() };
  });
  assert.equal(got.text, '3 cameras');
  assert.ok(got.modules >= 21, `a code of ${got.modules} modules`);
});

test('a user signed in through the API is signed in in the browser', async (t) => {
  const owner = await server.setup();
  await server.addUser(owner, { username: 'ann', password: 'secret2' });
  const context = await newContext(browser, server);
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto('/');
  const anonymous = await page.evaluate(() => fetch('/api/auth/me').then((r) => r.status));
  assert.equal(anonymous, 401);

  await signIn(context, server, 'ann', 'secret2');
  const me = await page.evaluate(() => fetch('/api/auth/me').then((r) => r.json()));
  assert.equal(me.username ?? me.user?.username, 'ann');
});
