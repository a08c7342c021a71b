// Settings › Apps & alerts in a real browser against the real server: this device's own choices (the
// page's own refusal and the server's, both as toasts), the phone app's settings with the drawing of
// the phone and a delayed test alert arriving on the page's own live stream, and an administrator
// signing out another device.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Server, eventually, launchBrowser, newContext, failOnScriptErrors, screenshotDir, screenshots, signIn, signedInPage,
} from './fixture.mjs';

let server, browser, owner;
const shots = screenshotDir(import.meta.url);

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup({ siteName: 'Hillside' });
  await server.addUser(owner, { username: 'vic', password: 'secret2', role: 'user' });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const thisDevice = async (cookie) => (await server.api('/api/alert-devices/this', { cookie })).json();

test('own choices: saved, refused on the page, refused by the server', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/apps');
  const card = page.locator('.device-this');
  await card.getByRole('heading', { name: 'This device' }).waitFor();
  await card.getByText(/^Browser · /).waitFor();
  assert.equal(await card.getByRole('switch', { name: 'Alerts on this device' }).isChecked(), true);

  await card.getByRole('radio', { name: 'Choose for this device' }).click();
  await card.getByRole('radio', { name: 'Pick cameras' }).click();
  await card.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Pick at least one camera, or choose All cameras.').waitFor();

  // Nothing to be alerted about: the server's message, capitalised, with its full stop.
  await card.getByRole('radio', { name: 'All cameras' }).click();
  for (const name of ['People', 'Vehicles', 'Animals', 'Packages', 'Doorbell', 'Motion', 'Visits', 'Sounds', 'Anything else'])
    await card.getByRole('button', { name, exact: true }).click();
  await card.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Pick at least one thing to be alerted about (for example People or Motion), or turn alerts off for this device.').waitFor();

  await card.getByRole('button', { name: 'People', exact: true }).click();
  await card.getByRole('button', { name: 'Motion', exact: true }).click();
  await card.locator('.switch', { hasText: 'Only when the mode is Away or Night' }).click();
  await card.getByRole('radio', { name: 'Still picture' }).click();
  await card.locator('.switch', { hasText: 'Quiet hours' }).click();
  await card.getByLabel('From').fill('23:30');
  await screenshots(page, shots, 'choices');
  await card.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Alert choices saved').waitFor();
  const saved = await thisDevice(await cookieOf(page));
  assert.equal(saved.custom, true);
  assert.deepEqual(saved.alerts.what, ['person', 'motion']);
  assert.deepEqual(saved.alerts.modes, ['away', 'night', 'vacation']);
  assert.equal(saved.alerts.picture, 'still');
  assert.deepEqual([saved.alerts.quietOn, saved.alerts.quietFrom, saved.alerts.quietTo], [true, '23:30', '07:00']);

  await card.getByRole('button', { name: 'Back to standard' }).click();
  await page.getByText('Back to the standard alerts').waitFor();
  const standard = await thisDevice(await cookieOf(page));
  assert.equal(standard.custom, false);
  assert.equal(standard.alerts.rules, 'camera');
});

// The session cookie the page's context holds ("wv_session=...").
async function cookieOf(page) {
  const c = (await page.context().cookies()).find((x) => x.name === 'wv_session');
  return `${c.name}=${c.value}`;
}

test('phone alerts with their drawing, and a test alert in 5 s on the page\'s own stream', async (t) => {
  const context = await newContext(browser, server);
  t.after(() => context.close());
  // The companion app's bridge, as the Android app puts it into the page.
  await context.addInitScript(() => {
    window.WardvaleApp = {
      platform: 'Android',
      setAddresses() {},
      setToken(origin, token) { window.wvGotToken = token; },
      setPhoneAlerts(settings) { window.wvPhone = settings; },
    };
  });
  const cookie = await signIn(context, server, 'owner', 'secret1');
  const page = await context.newPage();
  failOnScriptErrors(t, page);

  // The start-up hands the app a device key of its own; opened again, the page speaks as that app.
  await page.goto('/#/live');
  await eventually(() => page.evaluate(() => !!window.wvGotToken && !!localStorage.getItem('wvNativeToken')), 'the device key');
  await page.goto('/#/settings/apps');
  await page.reload();
  const card = page.locator('.device-this');
  await card.getByText('Android app').waitFor();
  await card.getByText(/^App · /).waitFor();
  assert.equal((await thisDevice(cookie)).kind, 'app');

  const phone = card.locator('.device-phone');
  await phone.getByRole('heading', { name: 'Phone alerts' }).waitFor();
  const preview = phone.locator('.phone-preview');
  assert.equal(await preview.locator('.phone-group').count(), 2);          // grouped by camera
  assert.equal(await preview.locator('.phone-thumb.moving').count(), 4);   // three newest and the pop-up
  assert.match(await preview.locator('.phone-popup').getAttribute('class'), /\btop\b.*\bsize-large\b/);

  await phone.getByLabel('How alerts show').selectOption('summary');
  assert.equal(await phone.getByRole('radiogroup', { name: 'Keep per camera' }).count(), 0);
  await phone.getByRole('radio', { name: 'Newest', exact: true }).click();
  await phone.getByLabel('Pop-up over other apps').selectOption('important');
  await phone.getByRole('radio', { name: 'Bottom' }).click();
  await phone.getByRole('radio', { name: 'Small' }).click();
  assert.match(await preview.locator('.phone-popup').getAttribute('class'), /\bbottom\b.*\bsize-small\b/);
  assert.match(await preview.innerText(), /3 new alerts/);
  assert.match(await preview.innerText(), /Important alerts only/);
  assert.equal(await phone.getByRole('button', { name: 'Send a test alert in 5 s' }).isDisabled(), true);
  await phone.scrollIntoViewIfNeeded();
  await screenshots(page, shots, 'phone');

  await phone.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Phone alerts saved').waitFor();
  const handed = await page.evaluate(() => window.wvPhone);
  assert.deepEqual([handed.layout, handed.animate, handed.popup, handed.popupAt, handed.popupSize],
    ['summary', 1, 'important', 'bottom', 'small']);
  assert.equal((await thisDevice(cookie)).phone.layout, 'summary');

  // The test alert comes on this page's own live stream, five seconds later.
  const asked = Date.now();
  await phone.getByRole('button', { name: 'Send a test alert in 5 s' }).click();
  await page.getByText('A test alert comes in 5 seconds').waitFor();
  await page.getByText(/Test alert for Android app — If you can read this, alerts reach this device\./).waitFor({ timeout: 20000 });
  const waited = Date.now() - asked;
  assert.ok(waited >= 4500, `the alert came after ${waited} ms`);
  await screenshots(page, shots, 'test-alert');

  await phone.getByRole('button', { name: 'Back to standard' }).click();
  await eventually(() => page.evaluate(() => window.wvPhone && window.wvPhone.layout === 'each'), 'the standard settings handed over');
  // The card shows the stored settings once it has read them again.
  await phone.getByRole('button', { name: 'Back to standard' }).waitFor({ state: 'detached' });
});

test('an administrator signs out another device', async (t) => {
  const vic = await server.login('vic', 'secret2');
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/apps');
  const others = page.locator('.device-others');
  await others.getByRole('heading', { name: 'Other devices' }).waitFor();
  const row = others.locator('.device-item', { hasText: 'vic' });
  await row.waitFor();
  assert.match(await row.innerText(), /Standard/);
  await row.locator('.device-line').click();
  await row.getByRole('switch', { name: 'Alerts on' }).waitFor();
  await row.scrollIntoViewIfNeeded();
  await screenshots(page, shots, 'other-devices');

  const signOut = row.getByRole('button', { name: 'Sign out this device' });
  await signOut.click();
  await row.getByRole('button', { name: 'Tap again to confirm' }).click();
  await page.getByText(/is signed out/).waitFor();
  await eventually(async () => (await others.locator('.device-item', { hasText: 'vic' }).count()) === 0, 'the row to go');
  assert.equal((await server.api('/api/auth/me', { cookie: vic })).status, 401);
});
