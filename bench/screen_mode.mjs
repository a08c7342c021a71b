// Screen mode with nine live boxes (a 3x3 wall screen, bottom bar with clock and status) for a minute in
// headless chromium: the CPU the browser and the server spend (and the stand-in engine, which encodes
// every picture and is moved to the other cores when there are any). Run after a build, pinned to two
// cores:
//   unshare -n sh -c 'ip link set lo up && WV_OUTBOUND=loopback taskset -c 0,1 node bench/screen_mode.mjs'
// BENCH_SECONDS shortens or lengthens the measured minute.
import { cpuByKind, moveEngineAside, spare } from './proc_cpu.mjs';
import { Server, launchBrowser, newContext, eventually } from '../tests/e2e/browser/fixture.mjs';

const seconds = Number(process.env.BENCH_SECONDS || 60);
const boxes = 9;
const server = await Server.start();
const browser = await launchBrowser();
try {
  const cookie = await server.setup();
  const cells = [];
  for (let i = 0; i < boxes; i++) {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie,
      body: { name: `Camera ${i + 1}`, detect: { source: 'off' }, mainUrl: `rtsp://cam${i}.invalid/main?pattern=ball&size=1280x720&gop=15`, subUrl: `rtsp://cam${i}.invalid/sub?pattern=ball&size=640x360&gop=15` },
    });
    if (!res.ok) throw new Error(`adding camera ${i + 1}: ${res.status} ${await res.text()}`);
    const cam = await res.json();
    cells.push({ camera: cam.id, x: (i % 3) * 4, y: Math.floor(i / 3) * 4, w: 4, h: 4, quality: 'auto', audio: false, fit: 'cover', label: true });
  }
  const res = await server.api('/api/layouts', {
    method: 'POST', cookie,
    body: { name: 'Bench', cols: 12, rows: 12, gap: 2, cells, showNames: true, showClock: true, showStatus: true, keepAwake: true, autoFit: false },
  });
  if (!res.ok) throw new Error(`saving the layout: ${res.status} ${await res.text()}`);
  const layout = await res.json();
  const aside = setInterval(moveEngineAside, 500);
  const context = await newContext(browser, server, { cookie, viewport: { width: 1920, height: 1080 } });
  const page = await context.newPage();
  await page.goto(`/#/kiosk/${layout.id}`);
  // The tap, as a script's click: on a starved machine the input pipeline can lag the nine pictures.
  await page.locator('.kiosk-start').waitFor();
  await page.evaluate(() => document.querySelector('.kiosk-start').click());
  const playingNow = () => page.evaluate(() => [...document.querySelectorAll('wv-player')]
    .filter((p) => p.video && p.video.currentTime > 0.5).length);
  await eventually(async () => (await playingNow()) >= boxes, 'nine boxes to play', 90000)
    .catch(async (e) => {
      const states = await page.evaluate(() => [...document.querySelectorAll('wv-player')].map((p) => `${p.getAttribute('camera')} ${p.state} ${p.mode} ${p.video ? p.video.currentTime.toFixed(1) : '-'}`));
      throw new Error(`${e.message}: ${await playingNow()} play (${states.join('; ')})`);
    });

  const before = cpuByKind();
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const wall = (Date.now() - t0) / 1000;
  const after = cpuByKind();
  const still = await playingNow();
  clearInterval(aside);
  const pct = (k) => ((after[k] - before[k]) / wall * 100).toFixed(0);
  console.log(`screen mode, ${boxes} live boxes at 1920x1080 for ${wall.toFixed(0)} s; browser and server on cores 0-1, the stand-in engine on ${spare.length ? 'cores ' + spare.join(',') : 'the same cores (no others)'}`);
  console.log(`CPU (100 % = one core): browser ${pct('browser')} %, server ${pct('server')} %, stand-in engine ${pct('engine')} % (encoding every picture)`);
  console.log(`boxes still playing at the end: ${still} of ${boxes}`);
} finally {
  await browser.close();
  await server.stop();
}
