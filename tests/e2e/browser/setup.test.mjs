// The first setup of a fresh server in the browser: the form, its password check and where it leads.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, newContext, screenshotDir, screenshots } from './fixture.mjs';

let server, browser;

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('first setup: the password rule up front, a short or mismatched password sends nothing, then the owner lands in camera settings', async (t) => {
  const shots = screenshotDir(import.meta.url);
  for (const theme of ['light', 'dark']) {
    const context = await newContext(browser, server);
    t.after(() => context.close());
    await context.addInitScript((th) => localStorage.setItem('wvTheme', th), theme);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const setups = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/setup')) setups.push(r.postDataJSON()); });

    await page.goto('/');
    await page.getByRole('heading', { name: 'Set up Wardvale' }).waitFor();
    assert.equal(await page.getByLabel('Place name').inputValue(), 'My Home');
    assert.equal(await page.getByLabel('User name').inputValue(), 'admin');
    await screenshots(page, shots, `setup-${theme}`);
    if (theme === 'light') continue;

    // The rule is there before the first try, and a password that breaks it is refused in the form.
    await page.getByText('At least 6 characters.').waitFor();
    await page.getByLabel('Place name').fill('Lake Cabin');
    await page.getByLabel('Password', { exact: true }).fill('short');
    await page.getByLabel('Password again').fill('short');
    await page.getByRole('button', { name: 'Create and sign in' }).click();
    await page.getByText('Use at least 6 characters').waitFor();
    await screenshots(page, shots, 'setup-short');
    assert.deepEqual(setups, [], 'nothing was sent');

    await page.getByLabel('Password', { exact: true }).fill('long-secret-1');
    assert.equal(await page.getByText('Use at least 6 characters').count(), 0, 'the error goes as the password changes');
    await page.getByLabel('Password again').fill('long-secret-2');
    await page.getByRole('button', { name: 'Create and sign in' }).click();
    await page.getByText('The passwords don’t match').waitFor();
    assert.deepEqual(setups, [], 'nothing was sent');
    assert.equal((await (await server.api('/api/health')).json()).needsSetup, true);

    await page.getByLabel('Password again').fill('long-secret-1');
    await page.getByRole('button', { name: 'Create and sign in' }).click();
    await page.waitForURL(/#\/settings\/cameras$/);
    await page.locator('.topbar').waitFor();
    assert.equal(await page.locator('.site-name').textContent(), 'Lake Cabin');
    assert.deepEqual(setups, [{ siteName: 'Lake Cabin', username: 'admin', password: 'long-secret-1' }]);
    assert.deepEqual(errors, []);
  }
});
