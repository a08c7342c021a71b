// The live player element against the real server and the stand-in engine: pictures over MSE, HLS and
// MJPEG, the stream chosen for HEVC cameras, sound without reconnecting, talk over WebRTC alone, the
// format message, the freeze watchdog with its reports, degrading and fallback, and the disconnect
// after leaving. The element is mounted on an existing page of the signed-in application.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Server, chromiumPath, eventually, failOnScriptErrors, newContext, screenshotDir } from './fixture.mjs';

let server, browser, owner, engineURL;
const shots = screenshotDir(import.meta.url);

// Test cameras (tests/fakes/fake_go2rtc/README.md): a moving ball, with a smaller sub stream.
const link = (q) => `rtsp://cam.invalid/x?${q}`;
const cameras = {
  yard: { mainUrl: link('codec=h264&pattern=ball&gop=15'), subUrl: link('codec=h264&pattern=ball&size=320x180&gop=15') },
  porch: { mainUrl: link('codec=h264&pattern=ball&gop=15') },
  hevc: { mainUrl: link('codec=h265&pattern=ball&gop=15'), subUrl: link('codec=h264&pattern=ball&size=320x180&gop=15'), features: { codec: 'H265' } },
  gate: { mainUrl: link('codec=h264&pattern=ball&gop=15'), live: { mode: 'hls', quality: 'auto' } },
  shed: { mainUrl: link('codec=h264&pattern=ball'), live: { mode: 'mjpeg', quality: 'auto' } },
  raw: { mainUrl: link('codec=h265&pattern=ball&gop=15'), live: { mode: 'mse', quality: 'auto' } },
};

before(async () => {
  server = await Server.start();
  // Sound needs a gesture here, as in a real browser; the microphone is a fake one.
  browser = await chromium.launch({
    executablePath: chromiumPath, headless: true,
    args: ['--autoplay-policy=user-gesture-required', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  });
  owner = await server.setup();
  // Nothing but the players reads the streams: on a small machine, recorders and motion detection on every
  // camera beside the browser leave the stand-in engine too little time to keep its streams live.
  for (const [name, cam] of Object.entries(cameras)) {
    const body = { name, ...cam, detect: { source: 'off' }, record: { mode: 'off' } };
    const res = await server.api('/api/cameras', { method: 'POST', cookie: owner, body });
    const text = await res.text();
    assert.equal(res.status, 200, text);
    assert.equal(JSON.parse(text).id, name);
  }
  const ports = await eventually(() => readFile(path.join(server.dataDir, 'fake-go2rtc.json'), 'utf8').then(JSON.parse, () => null),
    'the engine to start');
  engineURL = `http://127.0.0.1:${ports.control}`;
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function engine(pathname, method = 'POST') {
  const res = await fetch(engineURL + pathname, { method });
  assert.equal(res.status, 200, `${method} ${pathname}`);
  return res.text();
}

// The mode requests the engine got on its WebSockets, in order: [stream, mode, message].
async function engineModes() {
  const lines = (await engine('/requests', 'GET')).split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return lines.filter((r) => r.method === 'WS').map((r) => [r.stream, r.mode, r.body]);
}

// A signed-in page of the application that shows no live video of its own, with the player's
// sockets (their address and the texts sent) and its reports recorded.
async function openPage(t, { clock = false } = {}) {
  const context = await newContext(browser, server, { cookie: owner });
  t.after(() => context.close());
  await context.grantPermissions(['microphone'], { origin: server.url });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  failOnScriptErrors(t, page);
  const sockets = [];
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/api/live/ws')) return;
    const rec = { src: new URL(ws.url()).searchParams.get('src'), sent: [], closed: false };
    ws.on('framesent', (f) => { if (typeof f.payload === 'string') rec.sent.push(JSON.parse(f.payload).type); });
    ws.on('close', () => { rec.closed = true; });
    sockets.push(rec);
  });
  const reports = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/problems/report')) reports.push({ ...r.postDataJSON(), xwv: r.headers()['x-wv'] }); });
  await page.goto('/#/devices');
  await page.waitForFunction(() => import('/js/store.js').then(({ store }) => !!(store.state && store.state.cameras)));
  return { page, sockets, reports };
}

// Puts a player with these attributes into a fixed box of the page; it is found as #p.
async function mount(page, attrs, { width = 640, height = 360 } = {}) {
  await page.evaluate(async ({ attrs, width, height }) => {
    await import('/js/player.js');
    const host = document.createElement('div');
    host.id = 'host';
    host.style.cssText = `position:fixed;left:0;top:0;width:${width}px;height:${height}px;z-index:1000`;
    const el = document.createElement('wv-player');
    el.id = 'p';
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    host.append(el);
    document.body.append(host);
    // Every text the status layer showed.
    window.statuses = [];
    new MutationObserver(() => {
      const s = el.querySelector('.wv-status');
      if (s && !s.hidden) window.statuses.push(s.textContent);
    }).observe(el, { subtree: true, childList: true, characterData: true, attributes: true });
  }, { attrs, width, height });
}

const player = (page, fn) => page.evaluate(fn, null);
const videoTime = (page) => player(page, () => document.getElementById('p').video.currentTime);

// Waits until the picture plays: live, and the video's clock moving. A loaded machine can take well over
// 20 s to bring up a new stream, so the waits are generous.
async function playing(page, what) {
  await page.waitForFunction(() => document.getElementById('p').state === 'live', null, { timeout: 45000 });
  const t0 = await videoTime(page);
  await eventually(async () => (await videoTime(page)) > t0 + 0.2, `${what}: the video's clock to move`, 45000);
}

// A screenshot of the player, reduced to a 64x36 grey thumbnail by the page.
async function thumb(page) {
  const png = await page.locator('#p').screenshot();
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const img = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const c = new OffscreenCanvas(64, 36);
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0, 64, 36);
    const d = g.getImageData(0, 0, 64, 36).data;
    const out = [];
    for (let i = 0; i < d.length; i += 4) out.push((d[i] + d[i + 1] + d[i + 2]) / 3);
    return out;
  }, png.toString('base64'));
}

const spread = (px) => Math.max(...px) - Math.min(...px);
const difference = (a, b) => a.reduce((s, v, i) => s + Math.abs(v - b[i]), 0) / a.length;

// Two screenshots a second of video apart: neither blank, and they differ.
async function picturesMove(page, what) {
  const a = await thumb(page);
  const t = await videoTime(page);
  await eventually(async () => (await videoTime(page)) >= t + 1, `${what}: a second of video`);
  const b = await thumb(page);
  assert.ok(spread(a) > 60 && spread(b) > 60, `${what}: the pictures are not blank`);
  assert.ok(difference(a, b) > 0.2, `${what}: the pictures change (${difference(a, b)})`);
}

test('a player plays the picture over MSE, and grabs a still of it', async (t) => {
  const { page, sockets } = await openPage(t);
  await mount(page, { camera: 'yard', single: '' });
  await playing(page, 'yard');
  await picturesMove(page, 'yard');
  assert.equal(await player(page, () => document.getElementById('p').mode), 'mse');
  // (A machine too busy to feed the picture for 6 s reconnects it, by design: every attempt asks the same.)
  assert.deepEqual([...new Set(sockets.map((s) => `${s.src} ${s.sent[0]}`))], ['yard mse']);
  const still = await player(page, async () => {
    const b = await document.getElementById('p').grab();
    return b && { type: b.type, size: b.size };
  });
  assert.equal(still.type, 'image/jpeg');
  assert.ok(still.size > 2000, `a still of ${still.size} bytes`);
  await page.locator('#p').screenshot({ path: path.join(shots, 'mse.png') });
});

test('sound on and off never opens a new connection; refused sound waits for a gesture', async (t) => {
  const { page, sockets } = await openPage(t);
  await mount(page, { camera: 'porch' });
  await playing(page, 'porch');
  const muted = () => player(page, () => document.getElementById('p').video.muted);
  assert.equal(await muted(), true);
  await player(page, () => document.getElementById('p').setAttribute('audio', ''));
  // Where the browser refuses sound without a gesture, the picture keeps playing muted and the next
  // click brings the sound.
  await playing(page, 'porch after sound on');
  if (await muted()) {
    t.diagnostic('sound waited for a gesture');
    await page.mouse.click(900, 600);
  }
  await eventually(async () => !(await muted()), 'sound');
  await playing(page, 'porch with sound');
  await player(page, () => document.getElementById('p').removeAttribute('audio'));
  assert.equal(await muted(), true);
  await player(page, () => document.getElementById('p').setAttribute('audio', ''));
  assert.equal(await muted(), false);
  await playing(page, 'porch with sound again');
  assert.equal(sockets.length, 1);
  assert.equal(sockets[0].closed, false);
});

test('an HEVC camera plays its sub stream in a tile and its H.264 stream alone at HD', async (t) => {
  await engine('/clear');
  const { page } = await openPage(t);
  await mount(page, { camera: 'hevc' }, { width: 320, height: 180 });
  await playing(page, 'hevc tile');
  await player(page, () => { const el = document.getElementById('p'); el.setAttribute('single', ''); el.setAttribute('quality', 'main'); });
  await playing(page, 'hevc alone');
  assert.deepEqual([...new Set((await engineModes()).map(([stream, mode]) => `${stream} ${mode}`))], ['hevc_sub mse', 'hevc_h264 mse']);
});

test('MJPEG and HLS show moving pictures', async (t) => {
  const { page, sockets } = await openPage(t);
  assert.equal(await page.evaluate(() => document.createElement('video').canPlayType('application/vnd.apple.mpegurl') !== ''), true,
    'this chromium plays HLS itself');
  await mount(page, { camera: 'gate' });
  // HLS first: the browser plays the playlist the engine named, under the live proxy, and its clock runs.
  await eventually(() => sockets[0]?.sent[0] === 'hls', 'the HLS request');
  const src = await page.waitForFunction(() => {
    const v = document.getElementById('p').video;
    return v.src.includes('/api/live/hls/playlist.m3u8?id=') && v.src;
  });
  assert.match(await src.jsonValue(), /^http:\/\/127\.0\.0\.1:\d+\/api\/live\/hls\/playlist\.m3u8\?id=\w+$/);
  // Segments come from ffmpeg in the stand-in engine: a loaded machine can take a while over the first.
  await page.waitForFunction(() => document.getElementById('p').video.currentTime > 1, null, { timeout: 90000 });
  assert.ok(spread(await thumb(page)) > 60, 'the HLS picture is not blank');

  await player(page, () => document.getElementById('host').remove());
  await mount(page, { camera: 'shed' });
  await page.waitForFunction(() => document.getElementById('p').state === 'live');
  assert.equal(await player(page, () => document.getElementById('p').mode), 'mjpeg');
  const a = await thumb(page);
  await eventually(async () => difference(a, await thumb(page)) > 0.2, 'the next MJPEG pictures');
  assert.ok(spread(a) > 60, 'the MJPEG picture is not blank');
  await page.locator('#p').screenshot({ path: path.join(shots, 'mjpeg.png') });
});

test('talk asks for WebRTC alone, with the microphone', async (t) => {
  await engine('/clear');
  const { page, sockets } = await openPage(t);
  await mount(page, { camera: 'porch', mic: '', single: '' });
  await eventually(() => sockets[0]?.sent.includes('webrtc/offer'), 'the offer');
  assert.equal(sockets[0].sent[0], 'webrtc/offer');
  for (const s of sockets) assert.deepEqual(s.sent.filter((m) => !m.startsWith('webrtc/')), [], 'nothing but WebRTC');
  // The page has sent the offer; the server passes it on to the engine a moment later.
  const asked = await eventually(async () => { const m = await engineModes(); return m.length >= 1 && m; }, 'the engine to get the offer');
  for (const [stream, mode] of asked) assert.deepEqual([stream, mode], ['porch', 'webrtc']);
  assert.match(asked[0][2], /m=audio[^]*a=sendrecv/, 'the microphone goes along');
});

test('a codec the browser cannot play shows the format message and is reported', async (t) => {
  const { page, reports } = await openPage(t);
  // As before the engine told the codec: the player asks for the camera's own HEVC stream.
  await page.evaluate(async () => {
    const { store, set } = await import('/js/store.js');
    set({ state: { ...store.state, cameras: store.state.cameras.map((c) => (c.id === 'raw' ? { ...c, features: {} } : c)) } });
  });
  await mount(page, { camera: 'raw', single: '' });
  await page.waitForFunction(() => window.statuses.includes("This browser can't play this camera's video format"));
  await eventually(() => reports.find((r) => r.kind === 'codec'), 'the codec report');
  const r = reports.find((x) => x.kind === 'codec');
  assert.equal(r.camera, 'raw');
  assert.equal(r.stream, 'raw');
  assert.match(r.detail, /codecs/);
  assert.equal(r.xwv, '1');
  assert.ok(r.ua.length > 0 && r.ua.length <= 120);
});

// Looks of the watchdog (2 s of the page's clock each) until done() holds.
async function watchUntil(page, done, what, looks = 60) {
  for (let i = 0; i < looks; i++) {
    if (await done()) return;
    await page.clock.runFor(2000);
    await new Promise((r) => setTimeout(r, 30)); // lets the real socket and video events through
  }
  assert.fail(`timed out waiting for ${what}`);
}

test('a stall is a freeze; the second moves an automatic HD picture to the sub stream', async (t) => {
  const { page, sockets, reports } = await openPage(t, { clock: true });
  await mount(page, { camera: 'yard', single: '' });
  await playing(page, 'yard');
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await engine('/stall?name=yard');
  t.after(() => engine('/resume?name=yard'));
  await watchUntil(page, () => reports.length > 0, 'the freeze report');
  assert.deepEqual(reports.map((r) => [r.camera, r.stream, r.kind, r.detail]), [['yard', 'yard', 'freeze', 'mode=mse q=main n=1']]);
  await watchUntil(page, () => sockets.some((s) => s.src === 'yard_sub'), 'the sub stream');
  assert.deepEqual(sockets.map((s) => s.src), ['yard', 'yard', 'yard_sub']);
  await page.clock.resume();
  await playing(page, 'yard_sub');
});

test('five freezes in MSE move the player on to HLS and MJPEG', async (t) => {
  const { page, sockets } = await openPage(t, { clock: true });
  await mount(page, { camera: 'porch', quality: 'main' });
  await playing(page, 'porch');
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await engine('/stall?name=porch');
  t.after(() => engine('/resume?name=porch'));
  await watchUntil(page, () => sockets.some((s) => s.sent.includes('hls')), 'HLS');
  assert.deepEqual(sockets.map((s) => [s.src, s.sent[0]]), [
    ...Array(5).fill(['porch', 'mse']), ['porch', 'hls'],
  ]);
});

test('a player disconnects 4 seconds after leaving the screen or the page, and comes back', async (t) => {
  const { page, sockets } = await openPage(t, { clock: true });
  await mount(page, { camera: 'porch' });
  await playing(page, 'porch');
  // The paused clock's jumps outrun the video's own clock, which the freeze watchdog would take for a
  // stall and reload; the watchdog has its own tests, so here it stays out of the way.
  await player(page, () => { document.getElementById('p').watch = () => {}; });
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  // Scrolled off but for 2 %: below the 5 % that keeps it playing.
  await player(page, () => { document.getElementById('host').style.top = `${innerHeight - 7}px`; });
  await eventually(() => page.evaluate(() => !document.getElementById('p').inView), 'the player off screen');
  await page.clock.runFor(3900);
  assert.equal(sockets[0].closed, false);
  await page.clock.runFor(200);
  await eventually(() => sockets[0].closed, 'the disconnect');
  await player(page, () => { document.getElementById('host').style.top = '0px'; });
  await eventually(() => sockets.length === 2, 'the new connection');
  // Taken off the page: the same 4 seconds.
  await player(page, () => document.getElementById('host').remove());
  await page.clock.runFor(3900);
  assert.equal(sockets[1].closed, false);
  await page.clock.runFor(200);
  await eventually(() => sockets[1].closed, 'the disconnect after leaving the page');
});
