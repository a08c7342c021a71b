// The CPU our own child processes spend, by kind, for the browser benchmarks: the stand-in engine (with
// the ffmpeg readers it starts), the server (with its recorders) and the browser.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import os from 'node:os';

const tick = 100;  // clock ticks per second in /proc (USER_HZ)

// Every live process below ours: pid -> { comm, ppid, cpu (utime + stime in seconds) }.
export function processes() {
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
export function kindOf(pid, procs) {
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

export function cpuByKind() {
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
export const spare = Array.from({ length: os.cpus().length }, (_, i) => i).filter((c) => c > 1);
export function moveEngineAside() {
  if (!spare.length) return;
  const procs = processes();
  for (const pid of procs.keys()) {
    if (kindOf(pid, procs) !== 'engine') continue;
    try { execFileSync('taskset', ['-a', '-p', '-c', spare.join(','), String(pid)], { stdio: 'ignore' }); } catch { /* gone */ }
  }
}
