// Nine live tiles on the wall for a minute in headless chromium: the CPU the browser, the server and
// the stand-in engine (with its ffmpeg helpers) spend, and how far each picture stays behind the newest
// frame it has received (the end of the video's buffer minus its playing time), with sound off.
// Target: about 1 s behind. Run after a build, everything pinned to two cores:
//   unshare -n sh -c 'ip link set lo up && WV_OUTBOUND=loopback taskset -c 0,1 node bench/live_wall.mjs'
// BENCH_SECONDS shortens or lengthens the measured minute.
import { readFileSync, readdirSync } from 'node:fs';
import os from 'node:os';
import { Server, launchBrowser, newContext, eventually } from '../tests/e2e/browser/fixture.mjs';

const seconds = Number(process.env.BENCH_SECONDS || 60);
const tiles = 9;
const tick = 100;  // clock ticks per second in /proc (USER_HZ)

// utime + stime in seconds of every live process below ours, summed per kind.
function cpuByKind() {
  const procs = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const f = stat.slice(close + 2).split(' ');
      procs.set(Number(name), { comm, ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / tick });
    } catch { /* gone meanwhile */ }
  }
  const below = (pid) => {
    for (let p = procs.get(pid)?.ppid; p; p = procs.get(p)?.ppid) if (p === process.pid) return true;
    return false;
  };
  const sums = { browser: 0, server: 0, engine: 0 };
  for (const [pid, p] of procs) {
    if (!below(pid)) continue;
    if (p.comm === 'wardvale') sums.server += p.cpu;
    else if (p.comm.startsWith('fake-go2rtc') || p.comm === 'ffmpeg') sums.engine += p.cpu;
    else if (/chrom/i.test(p.comm)) sums.browser += p.cpu;
  }
  return sums;
}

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
  const context = await newContext(browser, server, { cookie });
  const page = await context.newPage();
  await page.goto('/#/');
  // Every tile playing: each video's clock has moved.
  await eventually(() => page.evaluate((n) => {
    const v = [...document.querySelectorAll('wv-player')].map((p) => p.video).filter((x) => x && x.currentTime > 0.5);
    return v.length >= n;
  }, tiles), 'nine tiles to play', 60000);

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
  const pct = (k) => ((after[k] - before[k]) / wall * 100).toFixed(0);
  console.log(`${tiles} live tiles for ${wall.toFixed(0)} s (${os.cpus().length} cores visible; pin with taskset -c 0,1)`);
  console.log(`CPU (100 % = one core): browser ${pct('browser')} %, server ${pct('server')} %, stand-in engine with ffmpeg ${pct('engine')} %`);
  console.log(`behind the newest received frame: median ${quantile(gaps, 0.5).toFixed(2)} s, p95 ${quantile(gaps, 0.95).toFixed(2)} s, worst ${quantile(gaps, 1).toFixed(2)} s (${gaps.length} samples)`);
  console.log(`verdict: about 1 s behind: ${quantile(gaps, 0.95) <= 1.5 ? 'yes' : 'no'}`);
} finally {
  await browser.close();
  await server.stop();
}
