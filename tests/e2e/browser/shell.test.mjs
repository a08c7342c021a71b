// The application's frame in a real browser: sign-in, the offline screen, the bars per role and width,
// the mode and account menus, the theme, wall-screen tokens, the companion-app hand-over, live reloads
// and the picture viewer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Server, editJSON, eventually, failOnScriptErrors, launchBrowser, newContext, ownerPassword, screenshotDir, screenshots, signIn,
} from './fixture.mjs';

let server, browser, owner;

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
  owner = await server.setup({ siteName: 'Hill House' });
  await server.addUser(owner, { username: 'ann', password: 'secret2', role: 'user' });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const shots = screenshotDir(import.meta.url);

// A page in a fresh context; `user` signs it in first, `theme` is stored before the page loads.
async function open(t, { user, theme, route = '/', viewport, init } = {}) {
  const context = await newContext(browser, server, viewport ? { viewport } : {});
  t.after(() => context.close());
  if (user === 'owner') await signIn(context, server, 'owner', ownerPassword);
  else if (user) await signIn(context, server, user, 'secret2');
  if (theme) await context.addInitScript((th) => localStorage.setItem('wvTheme', th), theme);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  failOnScriptErrors(t, page);
  return { context, page };
}

async function stateOf(cookie) {
  return (await server.api('/api/state', { cookie })).json();
}

test('signing in with a user name and password', async (t) => {
  for (const theme of ['dark', 'light']) {
    const { page } = await open(t, { theme });
    await page.goto('/');
    const name = page.getByLabel('User name');
    await name.waitFor();
    assert.ok(await name.evaluate((el) => el === document.activeElement), 'the first field has the focus');
    await screenshots(page, shots, `signin-${theme}`);
    if (theme === 'light') continue;

    await name.fill('owner');
    await page.getByLabel('Password', { exact: true }).fill('wrong-password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    const error = await page.getByRole('alert').textContent();
    assert.ok(error.length > 0 && !/Can’t reach/.test(error), `the server's message: ${error}`);
    assert.ok(await name.isVisible(), 'still on the sign-in form');

    await page.getByLabel('Password', { exact: true }).fill(ownerPassword);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.locator('.topbar').waitFor();
    assert.equal(await page.locator('.site-name').textContent(), 'Hill House');
  }
});

test('the offline screen asks the server again only from its button', async (t) => {
  const { page } = await open(t);
  let health = 0;
  await page.route('**/api/health', (route) => { health++; return route.abort(); });
  await page.clock.install();
  await page.goto('/');
  await page.getByRole('heading', { name: 'Can’t reach Wardvale' }).waitFor();
  await screenshots(page, shots, 'offline');
  await page.clock.runFor(120000);
  assert.equal(health, 1, 'no retry of its own');
  await page.unroute('**/api/health');
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.getByLabel('User name').waitFor();
});

test('the bars show the links of the role at each width', async (t) => {
  const withPeople = (page) => editJSON(page, '**/api/state', (st) => ({ ...st, user: { ...st.user, people: true } }));
  const all = ['Live', 'Events', 'Playback', 'Collections', 'People', 'Screens', 'Devices', 'Rules', 'Training', 'Settings'];
  const cases = [
    { user: 'owner', width: 1280, top: all.filter((l) => l !== 'People') },
    { user: 'owner', width: 1000, top: all.filter((l) => l !== 'People') },
    { user: 'ann', width: 1280, top: ['Live', 'Events', 'Playback', 'Collections', 'Screens', 'Devices', 'Rules'] },
    { user: 'ann', width: 1280, people: true, top: ['Live', 'Events', 'Playback', 'Collections', 'People', 'Screens', 'Devices', 'Rules'] },
    { user: 'owner', width: 390, more: ['Collections', 'Screens', 'Rules', 'Training', 'Settings'] },
    { user: 'ann', width: 600, more: ['Collections', 'Screens', 'Rules'] },
    { user: 'ann', width: 390, people: true, more: ['Collections', 'People', 'Screens', 'Rules'] },
  ];
  for (const c of cases) {
    const what = `${c.user} at ${c.width}${c.people ? ' with people' : ''}`;
    const { page } = await open(t, { user: c.user, viewport: { width: c.width, height: 800 } });
    if (c.people) await withPeople(page);
    await page.goto('/');
    await page.locator('.topbar').waitFor();
    if (c.top) {
      assert.deepEqual(await page.locator('.topnav .nav-label').allTextContents(), c.top, what);
      assert.ok(await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Events' }).isVisible(), what);
      assert.equal(await page.locator('.tabbar').isVisible(), false, what);
      continue;
    }
    assert.equal(await page.locator('.topnav').isVisible(), false, what);
    const tabs = page.getByRole('navigation', { name: 'Tabs' });
    assert.deepEqual(await tabs.locator('a.tab .nav-label').allTextContents(), ['Live', 'Events', 'Playback', 'Devices'], what);
    await tabs.getByRole('button', { name: 'More' }).click();
    const sheet = page.getByRole('menu');
    const links = await sheet.locator('a.menu-item').allTextContents();
    assert.deepEqual(links, [...c.more, 'Apps and alerts on this device'], what);
    assert.ok(await sheet.getByRole('menuitem', { name: 'Sign out' }).isVisible(), what);
  }
});

test('the mode menu offers the server’s modes, posts the mode and says what happened', async (t) => {
  const { page } = await open(t, { user: 'owner' });
  await page.goto('/');
  await page.locator('.topbar').waitFor();
  assert.deepEqual((await stateOf(owner)).modes, ['home', 'away', 'night', 'vacation', 'disarmed']);
  await page.locator('.mode-menu .menu-button').click();
  assert.deepEqual(await page.getByRole('menuitemradio').allTextContents(), ['Home', 'Away', 'Night', 'Vacation', 'Off']);
  await screenshots(page, shots, 'mode-menu');
  await page.keyboard.press('Escape');
  for (const [label, mode, text] of [['Away', 'away', 'Away mode is on'], ['Vacation', 'vacation', 'Vacation mode is on'],
    ['Night', 'night', 'Night mode is on'], ['Off', 'disarmed', 'Security is off'], ['Home', 'home', 'Home mode is on']]) {
    await page.locator('.mode-menu .menu-button').click();
    await page.getByRole('menuitemradio', { name: label }).click();
    await page.locator('.toast', { hasText: text }).waitFor();
    assert.equal((await stateOf(owner)).mode, mode);
    assert.match(await page.locator('.mode-menu .menu-button').getAttribute('aria-label'), new RegExp(label));
  }

  // The list is the server’s: a mode it names that the page has never heard of is offered by name.
  const { page: other } = await open(t, { user: 'owner' });
  await editJSON(other, '**/api/state', (st) => ({ ...st, modes: [...st.modes, 'party'] }));
  await other.goto('/');
  await other.locator('.topbar').waitFor();
  await other.locator('.mode-menu .menu-button').click();
  assert.deepEqual(await other.getByRole('menuitemradio').allTextContents(),
    ['Home', 'Away', 'Night', 'Vacation', 'Off', 'Party']);
});

test('the theme is kept across reloads', async (t) => {
  const { page } = await open(t, { user: 'owner' });
  await page.goto('/');
  await page.locator('.topbar').waitFor();
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
  await screenshots(page, shots, 'shell-dark');
  await page.getByRole('button', { name: 'Account' }).click();
  await page.getByRole('menuitemradio', { name: 'Light theme' }).click();
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
  await page.reload();
  await page.locator('.topbar').waitFor();
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
  assert.equal(await page.locator('meta[name="theme-color"]').getAttribute('content'), '#ffffff');
  await screenshots(page, shots, 'shell-light');
});

test('a wall-screen token in the address is kept only when long enough', async (t) => {
  const long = 'ab12'.repeat(12); // 48 digits
  const cases = [
    { first: `/#/kiosk/1?t=${long}`, saved: long, again: '/#/kiosk/1', bearer: long },
    { first: `/?t=${long}#/kiosk/1`, saved: long, again: '/#/kiosk/1', bearer: long },
    { first: '/#/kiosk/1?t=ab12ab12ab12', saved: null, again: '/#/kiosk/1', bearer: null },
    { first: `/#/events?t=${long}`, saved: null, again: '/#/kiosk/1', bearer: null },
  ];
  for (const c of cases) {
    const { page } = await open(t);
    await page.goto(c.first);
    await page.locator('#app > *').first().waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('wvToken')), c.saved, c.first);
    const health = page.waitForRequest('**/api/health');
    await page.goto('about:blank');
    await page.goto(c.again);
    const auth = (await health).headers().authorization ?? null;
    assert.equal(auth, c.bearer && `Bearer ${c.bearer}`, c.first);
  }
});

test('inside a companion app the page hands over its addresses and one device key', async (t) => {
  const bridge = () => {
    const log = (call) => {
      const calls = JSON.parse(sessionStorage.getItem('bridge') || '[]');
      calls.push(call);
      sessionStorage.setItem('bridge', JSON.stringify(calls));
    };
    window.WardvaleApp = {
      platform: 'Android',
      setAddresses: (home, away) => log(['setAddresses', home, away]),
      setToken: (origin, key) => log(['setToken', origin, key]),
    };
  };
  const { page } = await open(t, { user: 'owner', init: bridge });
  const names = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/auth/device-token')) names.push(r.postDataJSON().name); });
  const calls = () => page.evaluate(() => JSON.parse(sessionStorage.getItem('bridge') || '[]'));
  const keys = async () => (await calls()).filter((c) => c[0] === 'setToken');
  const ownerId = String((await stateOf(owner)).user.id);

  await page.goto('/');
  await eventually(async () => (await keys()).length === 1, 'the device key');
  const [[, origin, key]] = await keys();
  assert.equal(origin, server.url);
  assert.match(key, /^[0-9a-f]{20,}$/);
  assert.equal(await page.evaluate(() => localStorage.getItem('wvNativeToken')), ownerId);
  assert.ok((await calls()).some((c) => c[0] === 'setAddresses'));
  assert.equal(await page.evaluate(() => navigator.serviceWorker.getRegistrations().then((r) => r.length)), 0);

  await page.reload();
  await page.locator('.topbar').waitFor();
  await eventually(async () => (await calls()).filter((c) => c[0] === 'setAddresses').length === 2, 'the addresses again');
  assert.equal((await keys()).length, 1, 'no second key for the same user');

  await page.getByRole('button', { name: 'Account' }).click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await page.getByLabel('User name').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('wvNativeToken')), null);
  await page.getByLabel('User name').fill('owner');
  await page.getByLabel('Password', { exact: true }).fill(ownerPassword);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await eventually(async () => (await keys()).length === 2, 'a new device key after signing in again');
  assert.deepEqual(names, ['Android app', 'Android app']);
});

test('a refused request returns to the sign-in form', async (t) => {
  const { context, page } = await open(t, { user: 'ann' });
  await page.goto('/#/events');
  await page.getByRole('heading', { name: 'No events yet' }).waitFor();
  await context.clearCookies();
  await page.locator('.mode-menu .menu-button').click();
  await page.getByRole('menuitemradio', { name: 'Night' }).click();
  await page.getByLabel('User name').waitFor();
});

test('a burst of camera messages loads the state once', async (t) => {
  const { page } = await open(t, { user: 'owner' });
  let states = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/state') states++; });
  let release;
  const released = new Promise((r) => { release = r; });
  const burst = 'retry: 3600000\n\n' + 'event: camera\ndata: {"id":"c1"}\n\n'.repeat(10);
  await page.route('**/api/stream*', async (route) => {
    await released;
    await route.fulfill({ status: 200, headers: { 'content-type': 'text/event-stream' }, body: burst });
  });
  await page.clock.install();
  await page.goto('/');
  await page.locator('.topbar').waitFor();
  await page.evaluate(() => import('/js/messages.js').then((m) => {
    window.seen = 0;
    m.onLive((type) => { if (type === 'camera') window.seen++; });
  }));
  release();
  await eventually(() => page.evaluate(() => window.seen === 10), 'the ten messages');
  assert.equal(states, 1);
  await page.clock.runFor(300);
  await eventually(() => states === 2, 'one state load after the burst');
  await page.clock.runFor(5000);
  assert.equal(states, 2);
});

test('a picture link opens over the application and closes every way', async (t) => {
  const { page } = await open(t, { user: 'owner' });
  await page.goto('/#/events');
  await page.getByRole('heading', { name: 'No events yet' }).waitFor();
  await page.evaluate(() => {
    const a = document.createElement('a');
    a.id = 'pic';
    a.href = '/icons/icon-512.png';
    a.textContent = 'picture';
    document.querySelector('.page').append(a);
  });
  const viewer = page.getByRole('dialog', { name: 'Picture' });
  const ways = {
    button: () => page.getByRole('button', { name: 'Close' }).click(),
    Escape: () => page.keyboard.press('Escape'),
    Backspace: () => page.keyboard.press('Backspace'),
    click: () => viewer.click({ position: { x: 5, y: 5 } }),
    route: () => page.evaluate(() => { location.hash = '#/playback'; }),
  };
  for (const [way, close] of Object.entries(ways)) {
    await page.locator('#pic').click();
    await viewer.waitFor();
    assert.match(await viewer.locator('img').getAttribute('src'), /\/icons\/icon-512\.png$/);
    await close();
    await viewer.waitFor({ state: 'hidden' });
    assert.ok(page.url().includes('#/'), `${way}: still in the application`);
  }
  assert.ok(page.url().endsWith('#/playback'));
});

test('an unknown route offers the way back to live', async (t) => {
  const { page } = await open(t, { user: 'owner' });
  await page.goto('/#/no/such/page');
  await page.getByRole('heading', { name: 'This page doesn’t exist' }).waitFor();
  await screenshots(page, shots, 'not-found');
  await page.getByRole('link', { name: 'Go to Live' }).click();
  await page.getByRole('heading', { name: 'No cameras yet' }).waitFor();  // the live page of a system without cameras
});
