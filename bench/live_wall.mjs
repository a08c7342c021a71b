// Nine live tiles on the wall for a minute in headless chromium: the CPU the browser, the server and
// the stand-in engine (with its ffmpeg helpers) spend, and how far each picture stays behind the newest
// frame it has received (the end of the video's buffer minus its playing time), with sound off.
// Target: about 1 s behind. Run after a build, pinned to two cores (the stand-in engine, which encodes
// the cameras' pictures, is moved to the other cores when there are any):
//   unshare -n sh -c 'ip link set lo up && WV_OUTBOUND=loopback taskset -c 0,1 node bench/live_wall.mjs'
// BENCH_SECONDS shortens or lengthens the measured minute.
import { cpuByKind, moveEngineAside, spare } from './proc_cpu.mjs';
import { Server, launchBrowser, newContext, eventually } from '../tests/e2e/browser/fixture.mjs';

const seconds = Number(process.env.BENCH_SECONDS || 60);
const tiles = 9;
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN;
};

const server = await Server.start();
const browser = await launchBrowser();
try {
  const cookie = await server.setup();
  for (let i = 1; i <= tiles; i++) {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie,
      body: { name: `Camera ${i}`, mainUrl: `rtsp://cam${i}.invalid/main?pattern=ball&size=1280x720&gop=15`, subUrl: `rtsp://cam${i}.invalid/sub?pattern=ball&size=640x360&gop=15` },
    });
    if (!res.ok) throw new Error(`adding camera ${i}: ${res.status} ${await res.text()}`);
  }
  const aside = setInterval(moveEngineAside, 500);
  const context = await newContext(browser, server, { cookie });
  const page = await context.newPage();
  await page.goto('/#/');
  // Every tile playing: each video's clock has moved.
  const playingNow = () => page.evaluate(() => [...document.querySelectorAll('wv-player')]
    .filter((p) => p.video && p.video.currentTime > 0.5).length);
  await eventually(async () => (await playingNow()) >= tiles, 'nine tiles to play', 90000)
    .catch(async (e) => { throw new Error(`${e.message}: ${await playingNow()} play`); });

  const before = cpuByKind();
  const t0 = Date.now();
  const gaps = [];
  while (Date.now() - t0 < seconds * 1000) {
    await page.waitForTimeout(1000);
    gaps.push(...await page.evaluate(() => [...document.querySelectorAll('wv-player')].map((p) => {
      const v = p.video;
      return v && v.buffered.length ? v.buffered.end(v.buffered.length - 1) - v.currentTime : NaN;
    }).filter((g) => Number.isFinite(g))));
  }
  const wall = (Date.now() - t0) / 1000;
  const after = cpuByKind();
  clearInterval(aside);
  const pct = (k) => ((after[k] - before[k]) / wall * 100).toFixed(0);
  console.log(`${tiles} live tiles for ${wall.toFixed(0)} s; browser and server on cores 0-1, the stand-in engine on ${spare.length ? 'cores ' + spare.join(',') : 'the same cores (no others)'}`);
  console.log(`CPU (100 % = one core): browser ${pct('browser')} %, server ${pct('server')} % (with its recorders), stand-in engine ${pct('engine')} % (encoding every picture)`);
  console.log(`behind the newest received frame: median ${quantile(gaps, 0.5).toFixed(2)} s, p95 ${quantile(gaps, 0.95).toFixed(2)} s, worst ${quantile(gaps, 1).toFixed(2)} s (${gaps.length} samples)`);
  console.log(`verdict: about 1 s behind: ${quantile(gaps, 0.95) <= 1.5 ? 'yes' : 'no'}`);
} finally {
  await browser.close();
  await server.stop();
}
