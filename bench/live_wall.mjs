// Nine live tiles on the wall for a minute in headless chromium: the CPU the browser, the server and
// the stand-in engine (with its ffmpeg helpers) spend, and how far each picture stays behind the newest
// frame it has received (the end of the video's buffer minus its playing time), with sound off.
// Target: about 1 s behind. Run after a build, pinned to two cores (the stand-in engine, which encodes
// the cameras' pictures, is moved to the other cores when there are any):
//   unshare -n sh -c 'ip link set lo up && WV_OUTBOUND=loopback taskset -c 0,1 node bench/live_wall.mjs'
// BENCH_SECONDS shortens or lengthens the measured minute.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import os from 'node:os';
import { Server, launchBrowser, newContext, eventually } from '../tests/e2e/browser/fixture.mjs';

const seconds = Number(process.env.BENCH_SECONDS || 60);
const tiles = 9;
const tick = 100;  // clock ticks per second in /proc (USER_HZ)

// Every live process below ours: pid -> { comm, ppid, cpu (utime + stime in seconds) }.
function processes() {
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
  return procs;
}

// What a process counts as: the stand-in engine (with the ffmpeg readers it starts), the server (with
// its recorders), the browser, or nothing of ours.
function kindOf(pid, procs) {
  let kind = null;
  for (let p = pid; procs.has(p); p = procs.get(p).ppid) {
    if (p === process.pid) return kind;
    const { comm } = procs.get(p);
    if (comm.startsWith('fake-go2rtc')) kind = 'engine';
    else if (comm === 'wardvale' && !kind) kind = 'server';
    else if (/chrom/i.test(comm) && !kind) kind = 'browser';
  }
  return null;  // not below us
}

function cpuByKind() {
  const procs = processes();
  const sums = { browser: 0, server: 0, engine: 0 };
  for (const [pid, p] of procs) {
    const kind = kindOf(pid, procs);
    if (kind) sums[kind] += p.cpu;
  }
  return sums;
}

// The stand-in engine makes the cameras' pictures (it encodes every stream), which the real engine
// only relays: it runs on the cores left over, so the two measured cores carry the browser and the
// server alone.
const spare = Array.from({ length: os.cpus().length }, (_, i) => i).filter((c) => c > 1);
function moveEngineAside() {
  if (!spare.length) return;
  const procs = processes();
  for (const pid of procs.keys()) {
    if (kindOf(pid, procs) !== 'engine') continue;
    try { execFileSync('taskset', ['-a', '-p', '-c', spare.join(','), String(pid)], { stdio: 'ignore' }); } catch { /* gone */ }
  }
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
