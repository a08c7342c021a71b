// What the live wall's and the camera page's browser tests share: a server with an owner and a
// user, a browser, the test cameras and a few helpers. The two pages are tested in two files so that
// the camera page's tests do not run beside the wall's nine live cameras.
import { after, before } from 'node:test';
import {
  Server, startFake, fakeOnvif, fakeReolink, eventually, failOnScriptErrors, launchBrowser, newContext, ownerPassword, signIn,
} from './fixture.mjs';

// Picture shapes of the test cameras, so the rows have something to justify.
export const SHAPES = [[1920, 1080], [1280, 960], [1920, 1080], [1080, 1920], [2560, 1080], [1920, 1080], [640, 480], [1920, 1080], [1280, 720]];

// Starts the server and the browser before the file's tests (and the fake ONVIF and Reolink cameras
// when `fakeCameras`), stops them after; the returned object holds them and the helpers.
export function liveSuite({ fakeCameras = false } = {}) {
  const s = { cams: [] };

  before(async () => {
    [s.server, s.browser, s.onvif, s.reolink] = await Promise.all([
      Server.start(), launchBrowser(),
      ...(fakeCameras ? [startFake(fakeOnvif, ['-user', 'admin', '-password', 'secret']), startFake(fakeReolink)] : []),
    ]);
    s.owner = await s.server.setup({ siteName: 'Hill House' });
    await s.server.addUser(s.owner, { username: 'ann', password: 'secret2', role: 'user' });
  });

  after(async () => {
    await s.browser?.close();
    await Promise.all([s.server?.stop(), s.onvif?.stop(), s.reolink?.stop()]);
  });

  // What a fake camera's control port logged, one object a request.
  s.requests = async (fake) => (await fake.control('/requests', 'GET')).split('\n').filter(Boolean).map((l) => JSON.parse(l));

  // A page in a fresh context, signed in as `user`; `init` runs before the application's scripts.
  s.open = async (t, { user = 'owner', viewport, init, hasTouch } = {}) => {
    const context = await newContext(s.browser, s.server, { ...(viewport ? { viewport } : {}), ...(hasTouch ? { hasTouch } : {}) });
    t.after(() => context.close());
    await signIn(context, s.server, user, user === 'owner' ? ownerPassword : 'secret2');
    if (init) await context.addInitScript(init);
    const page = await context.newPage();
    failOnScriptErrors(t, page);
    return page;
  };

  const json = async (res) => {
    if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
    return res.json();
  };
  s.addCamera = (body) => s.server.api('/api/cameras', { method: 'POST', cookie: s.owner, body }).then(json);
  s.putCamera = (cam) => s.server.api('/api/cameras/' + cam.id, { method: 'PUT', cookie: s.owner, body: cam }).then(json);

  s.camerasUpTo = async (n) => {
    while (s.cams.length < n) {
      const i = s.cams.length;
      const [width, height] = SHAPES[i];
      s.cams.push(await s.addCamera({
        // The stream is a small copy of the shape, to spare the machine nine big encoders.
        name: `Camera ${i + 1}`, brand: 'generic',
        mainUrl: `rtsp://cam.invalid/c${i}?pattern=ball&size=${Math.round(width / 4)}x${Math.round(height / 4)}`,
        features: { width, height },
        // The balls move: server motion detection would fill the quiet event strip these tests look at.
        detect: { source: 'off' },
      }));
    }
  };

  // Before a screenshot: once the player element is there, until every picture plays (the player's own
  // tests judge the playing; a screenshot without it is still worth looking at, so it only says so).
  s.playing = async (page, name) => {
    if (!(await page.evaluate(() => !!customElements.get('wv-player')))) return;
    const states = () => page.locator('wv-player').evaluateAll((els) => els.map((p) => ({
      camera: p.getAttribute('camera'), state: p.state, mode: p.mode, time: p.video ? p.video.currentTime : null })));
    await eventually(async () => (await states()).every((p) => p.state === 'live' && (p.mode === 'mjpeg' || p.time > 0.2)),
      'every picture to play', 30000)
      .catch(async () => console.log(`${name}: screenshot without every picture: ${JSON.stringify(await states())}`));
  };

  return s;
}
