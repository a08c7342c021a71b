// Smart fit of 10 cameras (the most it searches: 2^9 cuts, rows and columns each) in Node, as the
// designer and screen mode run it on every tool press and window resize. Target: under 5 ms a fit.
//   taskset -c 0 node bench/smartfit.mjs
import { smartFit } from '../ui/js/layout.js';

const shapes = [16 / 9, 4 / 3, 9 / 16, 16 / 9, 21 / 9, 1, 16 / 9, 4 / 3, 16 / 9, 3 / 4];
const items = shapes.map((aspect, i) => ({ camera: 'cam' + i, aspect }));
const screens = [16 / 9, 16 / 10, 4 / 3, 21 / 9, 9 / 16, 3 / 4];
const rounds = Number(process.env.ROUNDS || 300);

for (let i = 0; i < 50; i++) smartFit(items, screens[i % screens.length], 24);  // warm up
const times = [];
for (let i = 0; i < rounds; i++) {
  const t = process.hrtime.bigint();
  smartFit(items, screens[i % screens.length], 24);
  times.push(Number(process.hrtime.bigint() - t) / 1e6);
}
times.sort((a, b) => a - b);
const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
console.log(`Smart fit of 10 cameras, ${rounds} fits: median ${q(0.5).toFixed(3)} ms, p95 ${q(0.95).toFixed(3)} ms, worst ${q(1).toFixed(3)} ms`);
console.log(`verdict: under 5 ms: ${q(0.95) < 5 ? 'yes' : 'no'}`);
