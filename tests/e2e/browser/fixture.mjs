// What every browser test shares: the real server on a free loopback port with fresh folders and the
// stand-in streaming engine, users made through the API, a signed-in browser context, and screenshots
// at a desktop and a phone size. One server and one browser per test file (start them in `before`).
//
// CTest gives the paths (WV_BINARY, WV_FAKE_GO2RTC, WV_FAKE_ACCOUNT, WV_FAKE_ONVIF, WV_FAKE_FRIGATE, WV_FAKE_RECOGNISER,
// WV_FAKE_HOMEASSISTANT, WV_FAKE_PIPER,
// WV_SCREENSHOTS: the screenshots' root); run by hand from the checkout, the build folder's programs
// are used:
//   node --test tests/e2e/browser/smoke.test.mjs
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(fileURLToPath(new URL('../../..', import.meta.url)));
const fromEnv = (name, fallback) => process.env[name] || fallback;

export const chromiumPath = fromEnv('WV_CHROMIUM', '/usr/bin/chromium');

// Without chromium there is nothing to drive: the file stops before any test runs and says so, and CTest
// reports the test as skipped (its SKIP_REGULAR_EXPRESSION is this text). Never a silent pass.
if (!existsSync(chromiumPath)) {
  console.log(`browser tests skipped: chromium is missing (${chromiumPath}); scripts/setup installs it`);
  process.exit(77);
}

const { chromium } = await import('playwright-core');

export const binary = fromEnv('WV_BINARY', path.join(repo, 'build/wardvale'));
export const fakeGo2rtc = fromEnv('WV_FAKE_GO2RTC', path.join(repo, 'build/fake-go2rtc'));
export const fakeAccount = fromEnv('WV_FAKE_ACCOUNT', path.join(repo, 'build/fake-account'));
export const fakeOnvif = fromEnv('WV_FAKE_ONVIF', path.join(repo, 'build/fake-onvif'));
export const fakeReolink = fromEnv('WV_FAKE_REOLINK', path.join(repo, 'build/fake-reolink'));
export const fakeFrigate = fromEnv('WV_FAKE_FRIGATE', path.join(repo, 'build/fake-frigate'));
export const fakeRecogniser = fromEnv('WV_FAKE_RECOGNISER', path.join(repo, 'build/fake-recogniser'));
export const fakeAgent = fromEnv('WV_FAKE_AGENT', path.join(repo, 'build/fake-agent'));
export const fakeHomeAssistant = fromEnv('WV_FAKE_HOMEASSISTANT', path.join(repo, 'build/fake-homeassistant'));
export const fakePiper = fromEnv('WV_FAKE_PIPER', path.join(repo, 'build/fake-piper'));

// The two sizes every page is looked at: a desktop window and a phone.
export const sizes = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
];

export const ownerPassword = 'secret1';

// A port nobody listens on right now, on 127.0.0.1, taken below the kernel's range of ephemeral ports
// (32768 and up), which the other tests' outgoing connections draw from (see tests/loopback.h).
let nextPort = Math.floor(Math.random() * 12000);
export async function freePort() {
  for (let i = 0; i < 12000; i++) {
    const port = 20000 + (nextPort++ % 12000);
    if (await canListen(port)) return port;
  }
  throw new Error('no free loopback port');
}

function canListen(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.once('error', () => resolve(false));
    srv.listen({ port, host: '127.0.0.1', exclusive: true }, () => srv.close(() => resolve(true)));
  });
}

// Waits for cond() to be truthy, asking every 20 ms; throws with what after the deadline.
export async function eventually(cond, what, within = 20000) {
  const end = Date.now() + within;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The "name=value" of the session cookie in an answer, or null.
function sessionCookie(res) {
  for (const c of res.headers.getSetCookie()) {
    const pair = c.split(';')[0];
    if (pair.startsWith('wv_session=') && pair.length > 'wv_session='.length) return pair;
  }
  return null;
}

// Runs Debian's ffmpeg to its end (making test footage); throws with its errors when it fails.
export function ffmpeg(...args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('ffmpeg: ' + r.stderr);
}

export class Server {
  #child = null;
  #lines = [];
  #exited = null;
  #dir = null;

  // Starts the binary with its own data and media folders; `env` adds or overrides variables.
  static async start(env = {}) {
    const s = new Server();
    await s.#start(env);
    return s;
  }

  async #start(env) {
    this.#dir = await mkdtemp(path.join(os.tmpdir(), 'wv-browser-'));
    const keep = Object.fromEntries(['PATH', 'HOME', 'TZ', 'LANG'].filter((k) => k in process.env).map((k) => [k, process.env[k]]));
    this.#child = spawn(binary, [], {
      env: {
        ...keep,
        WV_OUTBOUND: 'loopback',
        WV_DATA: path.join(this.#dir, 'data'),
        WV_MEDIA: path.join(this.#dir, 'media'),
        WV_BIND: '127.0.0.1',
        WV_PORT: '0',
        WV_GO2RTC: fakeGo2rtc,
        WV_GO2RTC_API: `127.0.0.1:${await freePort()}`,
        WV_RTSP_PORT: String(await freePort()),
        WV_WEBRTC_PORT: String(await freePort()),
        ...env,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    // A program that cannot be started (not built) reports an error instead of an exit.
    this.#exited = new Promise((resolve) => {
      this.#child.on('exit', (code, signal) => resolve({ code, signal }));
      this.#child.on('error', (error) => resolve({ error }));
    });
    let rest = '';
    this.#child.stderr.setEncoding('utf8');
    this.#child.stderr.on('data', (chunk) => {
      const parts = (rest + chunk).split('\n');
      rest = parts.pop();
      this.#lines.push(...parts);
    });
    // A test process that dies leaves no server behind.
    const child = this.#child;
    process.once('exit', () => child.kill('SIGKILL'));

    const mark = 'web UI on http://127.0.0.1:';
    let ended = null;
    this.#exited.then((e) => (ended = e));
    this.port = await eventually(() => {
      if (ended) throw new Error(`the server (${binary}) ended at start: ${ended.error ?? `status ${ended.code}`}\n${this.log().join('\n')}`);
      const line = this.#lines.find((l) => l.includes(mark));
      return line && parseInt(line.slice(line.indexOf(mark) + mark.length), 10);
    }, 'the server to listen');
    this.url = `http://127.0.0.1:${this.port}`;
  }

  get dataDir() {
    return path.join(this.#dir, 'data');
  }

  // Runs statements (a text, or { q, args }) against the server's database through python's sqlite3, so
  // no client program is needed; gives each statement's rows.
  sql(...statements) {
    const py = [
      'import json, sqlite3, sys',
      'db = sqlite3.connect(sys.argv[1], timeout=15)',
      'out = [db.execute(s["q"], s.get("args", [])).fetchall() for s in json.load(sys.stdin)]',
      'db.commit()',
      'print(json.dumps(out))',
    ].join('\n');
    const r = spawnSync('python3', ['-c', py, path.join(this.dataDir, 'wardvale.db')], {
      input: JSON.stringify(statements.map((s) => (typeof s === 'string' ? { q: s } : s))), encoding: 'utf8',
    });
    if (r.status !== 0) throw new Error('sql: ' + r.stderr);
    return JSON.parse(r.stdout);
  }

  // Every standard error line so far.
  log() {
    return [...this.#lines];
  }

  // Stops the server (SIGTERM, SIGKILL after 10 s) and removes its folders.
  async stop() {
    if (!this.#child) return;
    this.#child.kill('SIGTERM');
    const timer = setTimeout(() => this.#child.kill('SIGKILL'), 10000);
    const exit = await this.#exited;
    clearTimeout(timer);
    this.#child = null;
    await rm(this.#dir, { recursive: true, force: true });
    return exit;
  }

  // fetch against the server; `cookie` ("wv_session=...") signs the request in (with the header the
  // server asks of cookie-signed changes, as the application sends it).
  api(pathname, { method = 'GET', body, cookie, headers = {} } = {}) {
    const h = { 'X-WV': '1', ...headers };
    if (cookie) h.Cookie = cookie;
    if (body !== undefined) h['Content-Type'] = 'application/json';
    return fetch(this.url + pathname, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
  }

  async #json(pathname, opts) {
    const res = await this.api(pathname, opts);
    if (!res.ok) throw new Error(`${opts.method ?? 'GET'} ${pathname}: ${res.status} ${await res.text()}`);
    return res;
  }

  // The first setup over the API: the first administrator. Gives its session cookie.
  async setup({ username = 'owner', password = ownerPassword, siteName } = {}) {
    const res = await this.#json('/api/setup', { method: 'POST', body: { username, password, siteName } });
    return sessionCookie(res);
  }

  // A further user made by an administrator; gives the user as the server lists it.
  async addUser(adminCookie, { username, password = 'secret2', role = 'user', cameras = [] }) {
    const res = await this.#json('/api/users', { method: 'POST', cookie: adminCookie, body: { username, password, role, cameras } });
    return res.json();
  }

  // Signs in over the API; gives the session cookie.
  async login(username, password) {
    const res = await this.#json('/api/auth/login', { method: 'POST', body: { username, password } });
    return sessionCookie(res);
  }
}

// The stand-in account service (tests/fakes/fake_account/README.md). Start it before the server and give
// the server `{ WV_HUB_URL: account.url }`; `control(path, method)` drives and reads its control port.
export class FakeAccount {
  #fake = null;

  static async start() {
    const a = new FakeAccount();
    a.#fake = await startFake(fakeAccount);
    a.url = `http://127.0.0.1:${a.#fake.port}`;
    return a;
  }

  // The control port's answer text; throws on a status other than 200.
  control(pathname, method = 'GET') {
    return this.#fake.control(pathname, method);
  }

  // The calls the service got, oldest first.
  async requests() {
    return (await this.control('/requests')).split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  async stop() {
    await this.#fake?.stop();
    this.#fake = null;
  }
}

// A stand-in camera or service (fake-onvif, fake-frigate, fake-account: see their READMEs) that prints its ports as
// one JSON line once it listens. Gives that line's fields (port, control), `control(path, method)` for
// its control port and `stop()`.
export async function startFake(program, args = []) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  process.once('exit', () => child.kill('SIGKILL'));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const ports = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(JSON.parse(out.slice(0, out.indexOf('\n'))));
    });
    child.on('exit', (code) => reject(new Error(`${program} ended at start (${code})`)));
    child.on('error', (e) => reject(new Error(`${program} cannot start: ${e.message}`)));
  });
  const controlURL = `http://127.0.0.1:${ports.control}`;
  return {
    ...ports,
    async control(pathname, method = 'POST', body = undefined) {
      const res = await fetch(controlURL + pathname, { method, body });
      const text = await res.text();
      if (!res.ok) throw new Error(`${path.basename(program)} ${method} ${pathname}: ${res.status} ${text}`);
      return text;
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

// Debian's MQTT broker on 127.0.0.1 only, anonymous, keeping nothing on disk. Gives its port,
// `publish(topic, message)`, `listen(topic)` (every message from then on) and `stop()`.
export async function startBroker() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'wv-mqtt-'));
  const port = await freePort();
  const conf = path.join(dir, 'mosquitto.conf');
  await writeFile(conf, `listener ${port} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
  const program = fromEnv('WV_MOSQUITTO', existsSync('/usr/sbin/mosquitto') ? '/usr/sbin/mosquitto' : 'mosquitto');
  const child = spawn(program, ['-c', conf], { stdio: 'ignore' });
  process.once('exit', () => child.kill('SIGKILL'));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const listening = () => new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' }, () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
  await eventually(listening, 'mosquitto to listen');
  const args = (topic) => ['-h', '127.0.0.1', '-p', String(port), '-t', topic];
  return {
    port,
    publish(topic, message) {
      const r = spawnSync('mosquitto_pub', [...args(topic), '-q', '1', '-m', message], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error('mosquitto_pub: ' + r.stderr);
    },
    // A listener of the topic that keeps every message; it is ready once a probe sent on the topic has
    // come back, so nothing sent afterwards can be missed.
    async listen(topic) {
      const sub = spawn('mosquitto_sub', [...args(topic), '-q', '1'], { stdio: ['ignore', 'pipe', 'ignore'] });
      process.once('exit', () => sub.kill('SIGKILL'));
      let out = '';
      sub.stdout.setEncoding('utf8');
      sub.stdout.on('data', (c) => { out += c; });
      const messages = () => out.split('\n').filter(Boolean).filter((m) => m !== 'probe');
      await eventually(() => {
        if (out.includes('probe')) return true;
        this.publish(topic, 'probe');
        return false;
      }, 'the listener to subscribe');
      return { messages, stop: () => sub.kill('SIGTERM') };
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// The headless browser the tests drive: Debian's chromium.
export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, headless: true });
}

// A fresh browser context for the server, at the desktop size; with `cookie` ("wv_session=...") it
// starts signed in.
export async function newContext(browser, server, { cookie, ...options } = {}) {
  const context = await browser.newContext({ baseURL: server.url, viewport: sizes[0], ...options });
  // Waits end as soon as what they wait for holds; the long cap is for a starved machine, where a page's
  // first drawing can take longer than Playwright's 30 s.
  context.setDefaultTimeout(90_000);
  if (cookie) {
    const [name, value] = [cookie.slice(0, cookie.indexOf('=')), cookie.slice(cookie.indexOf('=') + 1)];
    await context.addCookies([{ name, value, url: server.url, httpOnly: true, sameSite: 'Lax' }]);
  }
  return context;
}

// A page of a fresh context (closed when the test ends) signed in as the user; a script error on the
// page fails the test.
export async function signedInPage(t, browser, server, { username = 'owner', password = ownerPassword, ...options } = {}) {
  const context = await newContext(browser, server, options);
  t.after(() => context.close());
  await signIn(context, server, username, password);
  const page = await context.newPage();
  failOnScriptErrors(t, page);
  return page;
}

// A script error on the page fails the test when it ends.
export function failOnScriptErrors(t, page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  t.after(() => assert.deepEqual(errors, [], 'no script errors'));
}

// Signs the user in through the API and puts the session into the context's cookies.
export async function signIn(context, server, username, password) {
  const cookie = await server.login(username, password);
  const [name, value] = [cookie.slice(0, cookie.indexOf('=')), cookie.slice(cookie.indexOf('=') + 1)];
  await context.addCookies([{ name, value, url: server.url, httpOnly: true, sameSite: 'Lax' }]);
  return cookie;
}

// The folder of a test file's screenshots: build/screenshots/<file name without .test.mjs>/.
export function screenshotDir(testFileURL) {
  const name = path.basename(fileURLToPath(testFileURL)).replace(/\.test\.mjs$/, '');
  return path.join(process.env.WV_SCREENSHOTS || path.join(repo, 'build/screenshots'), name);
}

// Screenshots of the page as it is at both sizes: <dir>/<name>-1280x800.png and -390x844.png. With
// `show` (a locator), each is scrolled so that it is in view. The page is left at the size it had.
export async function screenshots(page, dir, name, { show } = {}) {
  await mkdir(dir, { recursive: true });
  const before = page.viewportSize();
  const files = [];
  for (const size of sizes) {
    await page.setViewportSize(size);
    if (show) await show.scrollIntoViewIfNeeded();
    const file = path.join(dir, `${name}-${size.width}x${size.height}.png`);
    await page.screenshot({ path: file });
    files.push(file);
  }
  if (before) await page.setViewportSize(before);
  return files;
}

// Serves what the server answers at the glob as changed by change(body), which may change the body in
// place or give another. A request still in flight when the test closes its page is let go: reading it
// then fails only because the answer was disposed.
export function editJSON(page, glob, change) {
  return page.route(glob, async (route) => {
    try {
      const res = await route.fetch();
      const body = await res.json();
      await route.fulfill({ response: res, json: change(body) ?? body });
    } catch (e) {
      if (page.isClosed() || /disposed|closed/.test(String(e?.message))) return;
      throw e;
    }
  });
}
