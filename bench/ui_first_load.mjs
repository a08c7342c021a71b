// The browser application's first load: bytes fetched over the wire (compressed) and the time from
// navigation to the sign-in form, in a fresh browser profile each round. Target: under 150 KB.
// Run after a build, CPU limited to two cores:
//   unshare -n sh -c 'ip link set lo up && WV_OUTBOUND=loopback taskset -c 0,1 node bench/ui_first_load.mjs'
import { Server, launchBrowser, newContext } from '../tests/e2e/browser/fixture.mjs';

const rounds = Number(process.env.ROUNDS || 5);
const server = await Server.start();
const browser = await launchBrowser();
try {
  await server.setup();
  const times = [];
  let bytes = 0;
  let files = 0;
  for (let i = 0; i < rounds; i++) {
    const context = await newContext(browser, server);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    let got = 0;
    let n = 0;
    cdp.on('Network.loadingFinished', (e) => { got += e.encodedDataLength; n++; });
    const t0 = Date.now();
    await page.goto('/');
    await page.getByLabel('User name').waitFor();
    times.push(Date.now() - t0);
    await page.waitForLoadState('networkidle');
    bytes = got;
    files = n;
    await context.close();
  }
  times.sort((a, b) => a - b);
  console.log(`first load: ${files} responses, ${(bytes / 1024).toFixed(1)} KB on the wire`);
  console.log(`to the sign-in form: median ${times[times.length >> 1]} ms, best ${times[0]} ms, worst ${times[times.length - 1]} ms (${rounds} rounds)`);
  console.log(`verdict: under 150 KB compressed: ${bytes < 150 * 1024 ? 'yes' : 'no'}`);
} finally {
  await browser.close();
  await server.stop();
}
