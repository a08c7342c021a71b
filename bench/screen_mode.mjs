// Screen mode with nine live boxes (a 3x3 wall screen, bottom bar with clock and status) for a minute in
// headless chromium: the CPU the browser and the server spend (and the stand-in engine, which encodes
// every picture and is moved to the other cores when there are any). Run after a build, pinned to two
// cores:
//   unshare -n sh -c 'ip link set lo up && WV_OUTBOUND=loopback taskset -c 0,1 node bench/screen_mode.mjs'
// BENCH_SECONDS shortens or lengthens the measured minute.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import os from 'node:os';
import { Server, launchBrowser, newContext, eventually } from '../tests/e2e/browser/fixture.mjs';

const seconds = Number(process.env.BENCH_SECONDS || 60);
const boxes = 9;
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
