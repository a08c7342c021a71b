// What the wall-screen browser tests share: one server with four cameras of real shapes, layouts saved
// over the API, signed-in pages, the designer's boxes read back in squares, and live messages stood in
// by routing the event stream.
import { before, after } from 'node:test';
import {
  Server, eventually, failOnScriptErrors, launchBrowser, newContext, ownerPassword, signIn,
} from './fixture.mjs';

export const env = { server: null, browser: null, owner: null, cams: [] };

// Starts the server and the browser for the test file that calls it (in its top level).
export function screensServer() {
  before(async () => {
    const [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
    Object.assign(env, { server, browser });
    env.owner = await server.setup({ siteName: 'Hill House' });
    await server.addUser(env.owner, { username: 'ann', password: 'secret2', role: 'user' });
    // Small pictures of real shapes: the grid arithmetic sees the shapes, the machine encodes little.
    for (const [i, [width, height]] of [[1920, 1080], [1920, 1080], [1280, 960], [1080, 1920]].entries()) {
      env.cams.push(await json(await server.api('/api/cameras', {
        method: 'POST', cookie: env.owner, body: {
          name: `Camera ${i + 1}`, brand: 'generic', detect: { source: 'off' }, features: { width, height },
          mainUrl: `rtsp://cam.invalid/s${i}?size=${Math.round(width / 8)}x${Math.round(height / 8)}`,
        },
      })));
    }
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
}

export async function json(res) {
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  return res.json();
}

export const saveLayout = (body) => env.server.api('/api/layouts', { method: 'POST', cookie: env.owner, body }).then(json);
export const layouts = () => env.server.api('/api/layouts', { cookie: env.owner }).then(json);
export const cell = (camera, x, y, w, h, more = {}) => ({ camera, x, y, w, h, quality: 'auto', audio: false, fit: 'cover', label: true, ...more });

// A page of a fresh context, signed in as the owner or ann unless signedIn is false.
export async function open(t, { user = 'owner', viewport, permissions, signedIn = true } = {}) {
  const context = await newContext(env.browser, env.server, { ...(viewport ? { viewport } : {}), ...(permissions ? { permissions } : {}) });
  t.after(() => context.close());
  if (signedIn) await signIn(context, env.server, user, user === 'owner' ? ownerPassword : 'secret2');
  const page = await context.newPage();
  failOnScriptErrors(t, page);
  return page;
}

// Live messages stood in: every connection of the event stream gets what is queued, then ends; the
// browser connects again 50 ms later. `send` resolves once the page has taken the messages and come back
// for more.
export async function liveStream(page) {
  const queue = [];
  let served = 0;
  await page.route('**/api/stream*', async (route) => {
    const body = 'retry: 50\n\n' + queue.splice(0).map(([type, data]) => `event: ${type}\ndata: ${JSON.stringify(data)}\n\n`).join('');
    served++;
    await route.fulfill({ status: 200, headers: { 'content-type': 'text/event-stream', 'cache-control': 'no-store' }, body });
  });
  return {
    async send(...messages) {
      queue.push(...messages);
      const after = served;
      await eventually(() => queue.length === 0 && served > after + 1, 'the page to take the messages');
    },
  };
}

// The designer's boxes in squares, read from where they are drawn.
export async function boxes(page) {
  return page.locator('.designer-canvas').evaluate((canvas) => {
    const r = canvas.getBoundingClientRect();
    const cols = Math.round(100 / parseFloat(canvas.style.backgroundSize));
    return [...canvas.querySelectorAll('.designer-box')].map((b) => {
      const q = b.getBoundingClientRect();
      const sx = r.width / cols;
      const sy = r.height / cols;
      return { camera: b.dataset.camera, x: Math.round((q.left - r.left) / sx), y: Math.round((q.top - r.top) / sy),
        w: Math.round(q.width / sx), h: Math.round(q.height / sy) };
    });
  });
}

// The middle of square (x, y) of the designer's canvas, in page coordinates.
export async function square(page, x, y) {
  const r = await page.locator('.designer-canvas').boundingBox();
  const cols = await page.locator('.designer-canvas').evaluate((c) => Math.round(100 / parseFloat(c.style.backgroundSize)));
  return { x: r.x + ((x + 0.5) * r.width) / cols, y: r.y + ((y + 0.5) * r.height) / cols };
}

export async function drag(page, from, to) {
  const a = await square(page, ...from);
  const b = await square(page, ...to);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 3 });
  await page.mouse.move(b.x, b.y, { steps: 3 });
  await page.mouse.up();
}

export const rect = ({ x, y, w, h }) => [x, y, w, h];

