// Setup and sign-in through the account service (its stand-in): the widget opens the service's page,
// polls until the person is done there, and lands signed in.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeAccount, Server, eventually, launchBrowser, newContext, screenshotDir, screenshots } from './fixture.mjs';

let account, server, browser;

before(async () => {
  account = await FakeAccount.start();
  server = await Server.start({ WV_HUB_URL: account.url });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await account?.stop();
});

// Presses the widget's button and gives the tab it opened, sent to the service's page.
async function startSignIn(context, page, button) {
  const sent = context.waitForEvent('request', (r) => r.url().startsWith('https://account.invalid/link?code='));
  await page.getByRole('button', { name: button }).click();
  return (await sent).frame().page();
}

test('the first owner comes from the account, with the place name typed meanwhile', async (t) => {
  const context = await newContext(browser, server);
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto('/');
  await page.getByRole('heading', { name: 'Set up Wardvale' }).waitFor();
  assert.equal(await page.getByLabel('User name').count(), 0, 'no password form');
  await screenshots(page, screenshotDir(import.meta.url), 'setup-account');

  await startSignIn(context, page, 'Continue with Google, Apple or email');
  await page.getByText('Waiting for you').waitFor();
  assert.ok(await page.getByRole('link', { name: 'Open the sign-in page' }).isVisible());
  await page.getByLabel('Place name').fill('Barn');
  await account.control('/finish?status=done&name=Sam+Lee&email=sam@example.com', 'POST');
  await page.waitForURL(/#\/settings\/cameras$/);
  await page.locator('.topbar').waitFor();
  assert.equal(await page.locator('.site-name').textContent(), 'Barn');
});

test('signing in with the account, and a failed start returning to the button', async (t) => {
  const context = await newContext(browser, server);
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto('/');
  await page.getByText('or', { exact: true }).waitFor();

  await account.control('/start?status=503&error=down+for+maintenance', 'POST');
  const tab = context.waitForEvent('page');
  await page.getByRole('button', { name: 'Continue with Google, Apple or email' }).click();
  const opened = await tab;
  await eventually(() => opened.isClosed(), 'the empty tab closed');
  await page.getByRole('alert').waitFor();
  await account.control('/start', 'POST');

  await startSignIn(context, page, 'Continue with Google, Apple or email');
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('button', { name: 'Continue with Google, Apple or email' }).waitFor();

  await startSignIn(context, page, 'Continue with Google, Apple or email');
  await account.control('/finish?status=done&email=sam@example.com', 'POST');
  await page.locator('.topbar').waitFor();
  assert.match(await page.locator('.account-name').textContent(), /Sam Lee/);
});

test('the account card links the install and disconnects it', async (t) => {
  const context = await newContext(browser, server);
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto('/');
  await startSignIn(context, page, 'Continue with Google, Apple or email');
  await account.control('/finish?status=done&email=sam@example.com', 'POST');
  await page.locator('.topbar').waitFor();

  // Settings › System mounts the card; here it goes into the page by itself.
  await page.evaluate(async () => {
    const { html, render } = await import('/vendor/preact-htm.js');
    const { AccountCard } = await import('/js/pages/account-card.js');
    const host = document.createElement('div');
    host.id = 'card';
    document.body.append(host);
    render(html`<${AccountCard} />`, host);
  });
  const card = page.locator('#card');
  await startSignIn(context, page, 'Connect with Google, Apple or email');
  await account.control('/finish?status=done&email=sam@example.com&plan=free&token=acct-1', 'POST');
  await card.getByText('Free plan').waitFor();
  assert.equal(await card.locator('.account-email').textContent(), 'sam@example.com');

  await card.getByRole('button', { name: 'Disconnect' }).click();
  const dialog = page.getByRole('dialog');
  assert.equal(await dialog.locator('.dialog-text').textContent(), 'Disconnect this server from sam@example.com?');
  await dialog.getByRole('button', { name: 'Disconnect' }).click();
  await card.getByRole('button', { name: 'Connect with Google, Apple or email' }).waitFor();
  assert.equal(await page.evaluate(() => fetch('/api/account').then((r) => r.json()).then((a) => a.linked)), false);
});
