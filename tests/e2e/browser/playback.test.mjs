// The playback page in a real browser against the real server, with recorded 10-second segments that
// ffmpeg made: opening at a moment, crossing a segment boundary, seeking into another segment, a jump
// into a gap, a turned camera's recording, an H.265 recording this browser cannot play, the go-to-time
// box under both clock styles, saving a clip, the quality memory, the camera page's player and the page without cameras.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { Server, eventually, ffmpeg, launchBrowser, screenshotDir, screenshots, signedInPage } from './fixture.mjs';

let server, browser, owner, media;
const shots = screenshotDir(import.meta.url);
const SEG = 10000;
// The footage, relative to T0 (two hours ago, on a whole second): three segments in a row, a gap of
// four and a half minutes, one more; an H.265 segment on another camera; the first segment again on a
// camera turned a quarter; a fourth camera has none.
let T0;
const segs = {};

// A 10-second segment of a moving test picture; gives its path (absolute, as the recorder stores it).
async function segment(camera, name, codec) {
  const rel = path.join('recordings', camera, name + '.mp4');
  await mkdir(path.join(media, 'recordings', camera), { recursive: true });
  const enc = codec === 'h265'
    ? ['-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error', '-tag:v', 'hvc1']
    : ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=10', '-t', '10', ...enc, '-g', '10',
    '-movflags', '+faststart', path.join(media, rel));
  return path.join(media, rel);
}

function addRecording(camera, name, rel, start) {
  const [[[id]]] = server.sql({
    q: 'INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES(?,?,?,?,?,?,?) RETURNING id',
    args: [camera, 'main', start, start + SEG, rel, 100000, start + 86400000],
  });
  segs[name] = { id, start, end: start + SEG };
}

before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  media = path.join(path.dirname(server.dataDir), 'media');
  owner = await server.setup();
  await server.addUser(owner, { username: 'nobody', password: 'secret2', role: 'viewer', cameras: ['nowhere'] });
  const add = async (name, body = {}) => {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie: owner,
      body: { name, brand: 'generic', mainUrl: `rtsp://cam.invalid/${name}?pattern=ball&size=320x180`, detect: { source: 'off' }, record: { mode: 'off' }, ...body },
    });
    assert.equal(res.status, 200, await res.clone().text());
    return (await res.json()).id;
  };
  await add('yard');
  await add('porch');
  await add('hevc', { mainUrl: 'rtsp://cam.invalid/hevc?codec=h265&pattern=ball&size=320x180', features: { codec: 'H265', width: 320, height: 180 } });
  await add('side', { rotate: 90 });
  T0 = Math.floor((Date.now() - 2 * 3600000) / 1000) * 1000;
  // The footage and its events stay within one day of the clock, whatever the hour the test runs at.
  if (new Date(T0).getDate() !== new Date(T0 + 3600000).getDate()) T0 -= 3600000;
  const h264 = await segment('yard', 'a', 'h264');
  addRecording('yard', 'a', h264, T0);
  addRecording('yard', 'b', h264, T0 + SEG);
  addRecording('yard', 'c', h264, T0 + 2 * SEG);
  addRecording('yard', 'd', h264, T0 + 300000);
  addRecording('hevc', 'h', await segment('hevc', 'h', 'h265'), T0);
  addRecording('side', 's', h264, T0);
  server.sql(
    { q: 'INSERT INTO events(camera,kind,label,start,end,source,data) VALUES(?,?,?,?,?,?,?)', args: ['yard', 'object', 'person', T0 + 5000, T0 + 12000, 'camera', '{}'] },
    { q: 'INSERT INTO events(camera,kind,label,start,end,source,data) VALUES(?,?,?,?,?,?,?)', args: ['yard', 'motion', 'motion', T0 + 302000, T0 + 306000, 'server', '{}'] },
  );
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// What the visible recording plays: its id, how it is sent, its clock and whether it plays.
const showing = (page) => page.evaluate(() => {
  const v = [...document.querySelectorAll('.pb-video')].find((x) => !x.hidden);
  if (!v || !v.currentSrc) return null;
  const u = new URL(v.currentSrc);
  const m = /\/api\/recordings\/(\d+)/.exec(u.pathname);
  return {
    id: m ? Number(m[1]) : 0,
    mode: u.pathname.endsWith('/view.mp4') ? 'view' : u.searchParams.get('compat') === '1' ? 'compat' : 'file',
    ss: Number(u.searchParams.get('ss') || 0),
    time: v.currentTime,
    paused: v.paused,
    ready: v.readyState >= 2,
  };
});

// The moment on screen of a visible recording.
const momentOf = (s, seg) => seg.start + (s.ss + s.time) * 1000;

// Waits until the recording plays on screen and its clock moves; gives the last look.
async function playingSeg(page, seg, what) {
  let first = null;
  return eventually(async () => {
    const s = await showing(page);
    if (!s || s.id !== seg.id || !s.ready || s.paused) return null;
    if (!first) { first = s; return null; }
    return s.time > first.time + 0.3 ? s : null;
  }, what);
}

async function openAt(t, at, camera = 'yard') {
  const page = await signedInPage(t, browser, server);
  await page.goto(`/#/playback?camera=${camera}${at ? '&at=' + at : ''}`);
  await page.locator('.pb-strip').waitFor();
  return page;
}

// Where the timeline lies on the page and the span it shows.
async function stripGeometry(page) {
  return page.locator('.pb-strip').evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, from: Number(el.getAttribute('aria-valuemin')), to: Number(el.getAttribute('aria-valuemax')) };
  });
}

async function clickAt(page, ms) {
  const g = await stripGeometry(page);
  const x = g.left + ((ms - g.from) / (g.to - g.from)) * g.width;
  assert.ok(x > g.left && x < g.left + g.width, 'the moment is in view');
  await page.mouse.click(x, g.top + 30);
}

test('opening at a moment plays from there, crosses into the next segment and seeks into another', async (t) => {
  const page = await openAt(t, T0 + 3000);
  const s = await playingSeg(page, segs.a, 'the first segment to play');
  assert.equal(s.mode, 'file', 'an H.264 recording plays as recorded');
  const at = momentOf(s, segs.a);
  assert.ok(at >= T0 + 3000 && at < T0 + 8000, `plays from the moment (${at - T0} ms in)`);
  assert.equal(await page.locator('.pb-live-chip').count(), 0, 'not live');

  // Eight times as fast, the end of the first segment comes soon: the next one follows by itself.
  await page.getByRole('button', { name: '8×', exact: true }).click();
  const b = await playingSeg(page, segs.b, 'the second segment to follow');
  assert.ok(momentOf(b, segs.b) >= T0 + SEG, 'the second segment plays from its start');

  // A tap on the timeline, closer in, lands in the third segment.
  await page.getByRole('button', { name: '15 min' }).click();
  await page.getByRole('button', { name: '1×', exact: true }).click();
  await clickAt(page, T0 + 25000);
  const c = await playingSeg(page, segs.c, 'the third segment after the seek');
  const landed = momentOf(c, segs.c);
  assert.ok(Math.abs(landed - (T0 + 25000)) < 4000, `the seek lands near the moment (${landed - T0 - 25000} ms off)`);
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshots(page, shots, 'recorded');

  // Full screen: a layer with the timeline over the picture, left with Escape.
  await page.getByRole('button', { name: 'Full screen' }).click();
  await page.locator('.pb-stage.immersive .pb-imm-bar .pb-strip').waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('wv-immersive')));
  await screenshots(page, shots, 'full-screen');
  await page.keyboard.press('Escape');
  await page.locator('.pb-stage.immersive').waitFor({ state: 'detached' });
  await page.locator('.pb-controls .pb-strip').waitFor();
});

test('a jump into a gap plays the next recording and says where it starts', async (t) => {
  const page = await openAt(t, T0 + 3000);
  await playingSeg(page, segs.a, 'the first segment');
  await page.getByRole('button', { name: '15 min' }).click();
  await clickAt(page, T0 + 150000);
  await playingSeg(page, segs.d, 'the recording after the gap');
  await page.getByText(/^Nothing was recorded at .+\. Playing from .+\.$/).waitFor();

  // End goes live: the live picture is back and the recordings stop.
  await page.locator('.pb-strip').focus();
  await page.keyboard.press('End');
  await page.locator('.pb-live-chip').waitFor();
  assert.equal(await showing(page), null, 'no recording on screen when live');
});

test('a camera turned a quarter plays its recordings turned as its live picture is', async (t) => {
  const page = await openAt(t, T0 + 3000, 'side');
  await playingSeg(page, segs.s, "the turned camera's recording");
  const degrees = await page.locator('.pb-stage .player-box > .pb-videos').evaluate((el) => {
    const m = new DOMMatrix(getComputedStyle(el).transform);
    return Math.round((Math.atan2(m.b, m.a) * 180) / Math.PI);
  });
  assert.equal(degrees, 90);
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshots(page, shots, 'turned');
});

test('an H.265 recording this browser cannot play arrives through its copy or the compatible stream', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/devices');
  assert.equal(await page.evaluate(() => MediaSource.isTypeSupported('video/mp4; codecs="hvc1.1.6.L153.B0"')), false,
    'this chromium plays no H.265');
  await page.evaluate(() => { window.pbLog = []; window.wvPbLog = (...args) => window.pbLog.push(args); });
  const converting = page.getByText('Converting this recording so your browser can play it').waitFor();
  await page.goto(`/#/playback?camera=hevc&at=${T0 + 2000}`);
  const s = await playingSeg(page, segs.h, 'the H.265 recording to play');
  assert.notEqual(s.mode, 'file', 'never the recorded file itself');
  if (s.mode === 'compat') {
    await converting;
    assert.equal(s.ss, 2, 'the compatible stream starts at the whole second');
    const at = momentOf(s, segs.h);
    assert.ok(at >= T0 + 2000 && at < T0 + 8000, `from the moment on (${at - T0} ms in)`);
  }
  const first = await page.evaluate(() => window.pbLog.find((l) => l[0] === 'first-frame'));
  assert.deepEqual(first.slice(0, 3), ['first-frame', segs.h.id, s.mode]);
  assert.ok(first[3] >= 0, 'with the time to the first picture');
});

// The decisions behind the page, as plain functions of the page's module.
test('sending modes, quality memory, pieces and steps', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/devices');
  const r = await page.evaluate(async () => {
    const pb = await import('/js/pages/playback-data.js');
    const modes = [
      ['auto', false, true, true], ['auto', false, true, false], ['auto', true, true, true], ['auto', true, false, true],
      ['fast', false, true, true], ['hd', true, false, false], ['original', false, true, true], ['original', true, false, true],
    ].map(([quality, big, canPlay, hasView]) => pb.sendModes({ quality, big, canPlay, hasView }).join(','));
    const mem = (entries) => {
      const m = new Map(entries);
      const storage = { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) };
      const first = pb.storedQuality(storage);
      return [first, pb.storedQuality(storage), m.get('wvPbQualityAuto')];
    };
    const H = 3600000;
    return {
      modes,
      memory: [mem([['wvPbQuality', 'fast']]), mem([['wvPbQuality', 'fast'], ['wvPbQualityAuto', '1']]), mem([['wvPbQuality', 'odd']]), mem([])],
      big: [pb.isBig(pb.shapeOf({ features: { codec: 'hevc' } }, 'main')), pb.isBig(pb.shapeOf({ features: { codec: 'H264', width: 7680 } }, 'main')),
        pb.isBig(pb.shapeOf({ features: { codec: 'H264', width: 3840, subCodec: 'H265' } }, 'main')), pb.isBig(pb.shapeOf({ features: { subCodec: 'H265' } }, 'sub'))],
      runs: pb.runsOf([9, 1, 2, 3, 4, 5, 7, 8]),
      wanted: pb.wantedPieces(10 * H, 6 * H, NaN, NaN, 100 * H),
      future: pb.wantedPieces(10 * H, 6 * H, NaN, NaN, 14 * H),
      labels: [pb.labelStep(5 * 60000, 1000), pb.labelStep(6 * H, 900), pb.labelStep(3 * 24 * H, 300)],
      keys: [pb.keyStep(5 * 60000), pb.keyStep(6 * H), pb.keyStep(3 * 24 * H)],
      at: [pb.queryAt('0'), pb.queryAt('-5'), pb.queryAt('4000000000000'), pb.queryAt('3999999999999'), pb.queryAt('x')],
    };
  });
  assert.deepEqual(r.modes, [
    'file,view,compat', 'file,compat', 'view,file,compat', 'view,compat',
    'view,file,compat', 'compat', 'file,compat', 'compat',
  ]);
  assert.deepEqual(r.memory, [['auto', 'auto', '1'], ['fast', 'fast', '1'], ['auto', 'auto', '1'], ['auto', 'auto', '1']]);
  assert.deepEqual(r.big, [true, true, false, true]);
  assert.deepEqual(r.runs, [[1, 2, 3, 4], [5], [7, 8, 9]]);
  assert.deepEqual(r.wanted, [1, 2, 3], 'the view and half a view each side');
  assert.deepEqual(r.future, [1, 2], 'never beyond the present');
  assert.deepEqual(r.labels, [60000, 3600000, 86400000], 'at least 78 pixels between labels');
  assert.deepEqual(r.keys, [5000, 300000, 1800000]);
  assert.deepEqual(r.at, [0, 0, 0, 3999999999999, 0]);
});

// The go-to-time box on yesterday (every time of it has happened): [typed, am/pm, hour, minute,
// second] or [typed, am/pm, error]. The am/pm switch keeps its choice from row to row; the first row
// has never had one.
const H12 = [
  ['630', '', 18, 30, 0],
  ['630', 'pm', 18, 30, 0],
  ['630', 'am', 6, 30, 0],
  ['6:30 pm', '', 18, 30, 0],
  ['6.30', 'am', 6, 30, 0],
  ['18:30', 'am', 18, 30, 0],
  ['183045', '', 18, 30, 45],
  ['6p', 'am', 18, 0, 0],
  ['noon', 'am', 12, 0, 0],
  ['midnight', 'pm', 0, 0, 0],
  ['12', 'am', 0, 0, 0],
  ['half six', '', 'Type a time like 6.30, then pick am or pm.'],
  ['25:10', 'pm', 'Type a time like 6.30, then pick am or pm.'],
];
const H24 = [
  ['630', '', 6, 30, 0],
  ['18.30', '', 18, 30, 0],
  ['6p', '', 18, 0, 0],
  ['0705', '', 7, 5, 0],
  ['7:61', '', 'Type a time like 18.30.'],
];

async function setClock(clock) {
  const view = await (await server.api('/api/settings', { cookie: owner })).json();
  const res = await server.api('/api/settings', { method: 'PUT', cookie: owner, body: { ...view, clock } });
  assert.equal(res.status, 200, await res.clone().text());
}

async function goToTimeTable(page, rows, label) {
  const yesterdayAt = (h, mi, s) => page.evaluate(async ([h, mi, s]) => {
    const lib = await import('/js/time.js');
    const z = lib.zonedTime(lib.addDays(Date.now(), -1));
    return lib.fromZoned(z.y, z.m, z.d, h, mi, s);
  }, [h, mi, s]);
  for (const [typed, half, ...want] of rows) {
    await page.getByRole('textbox', { name: 'Go to time' }).fill(typed);
    if (half) await page.getByRole('radio', { name: half, exact: true }).click();
    await page.getByRole('button', { name: 'Go to time' }).click();
    if (typeof want[0] === 'string') {
      await page.locator('.pb-goto-error').filter({ hasText: want[0] }).waitFor();
      continue;
    }
    const expected = await yesterdayAt(...want);
    await eventually(async () => {
      const g = await stripGeometry(page);
      return Math.abs((g.from + g.to) / 2 - expected) < 1500;
    }, `${label} "${typed}" ${half}: the view centred on the time`);
    assert.equal(await page.locator('.pb-goto-error').count(), 0, `${label} "${typed}": no error`);
  }
}

test('go to time, under the 12-hour and the 24-hour clock', async (t) => {
  await setClock('12');
  // A camera without footage: the jumps find nothing and leave the view where the box put it.
  let page = await openAt(t, 0, 'porch');
  await page.getByRole('button', { name: 'Previous day' }).click();
  await goToTimeTable(page, H12, '12-hour');
  // Today, a time still to come is refused.
  await page.getByRole('button', { name: 'Next day' }).click();
  await page.getByRole('textbox', { name: 'Go to time' }).fill('23:59:59');
  await page.getByRole('button', { name: 'Go to time' }).click();
  await page.locator('.pb-goto-error').filter({ hasText: 'That time has not happened yet.' }).waitFor();

  await setClock('24');
  page = await openAt(t, 0, 'porch');
  assert.equal(await page.getByRole('radio', { name: 'pm', exact: true }).count(), 0, 'no am/pm switch');
  await page.getByRole('button', { name: 'Previous day' }).click();
  await goToTimeTable(page, H24, '24-hour');
  await setClock('12');
});

test('clip start and end, then Save clip, download the export', async (t) => {
  const page = await openAt(t, T0 + 1000);
  await playingSeg(page, segs.a, 'the first segment');
  await page.getByRole('button', { name: 'Save clip' }).click();
  await page.getByText('Set a start and an end first').waitFor();
  await page.getByRole('button', { name: 'Clip start' }).click();
  const from = await showing(page);
  await eventually(async () => (await showing(page)).time > from.time + 2, 'two seconds of footage');
  await page.getByRole('button', { name: 'Clip end' }).click();
  await page.locator('.pb-clip-len').waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Save clip' }).click()]);
  assert.match(download.suggestedFilename(), /^yard-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.mp4$/);
  await page.getByText(/^Saved yard-/).waitFor();
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', await download.path()], { encoding: 'utf8' });
  assert.ok(Number(probe.stdout) > 0.5, `the download is a video (${probe.stdout.trim()} s)`);
});

test('the quality memory, the events of the day, and the camera page player', async (t) => {
  const page = await signedInPage(t, browser, server);
  // An older version stored "fast": it becomes "auto" once, and a Fast chosen afterwards sticks.
  await page.goto('/#/devices');
  await page.evaluate(() => { localStorage.setItem('wvPbQuality', 'fast'); localStorage.removeItem('wvPbQualityAuto'); });
  await page.goto(`/#/playback?camera=yard&at=${T0 + 3000}`);
  const checked = (name) => page.getByRole('radio', { name, exact: true }).and(page.locator('[aria-checked="true"]'));
  await checked('Auto').waitFor();
  await page.getByRole('radio', { name: 'Fast', exact: true }).click();
  await page.reload();
  await checked('Fast').waitFor();
  await page.getByRole('radio', { name: 'Auto', exact: true }).click();

  // The event list plays an event from a second before it.
  await page.goto(`/#/playback?camera=yard&at=${T0 + 300000}`);
  await playingSeg(page, segs.d, 'the last segment');
  await page.locator('.pb-event').filter({ hasText: 'Person' }).click();
  const s = await playingSeg(page, segs.a, 'the person event');
  assert.ok(Math.abs(momentOf(s, segs.a) - (T0 + 4000)) < 2500, 'from a second before the event');
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshots(page, shots, 'event');

  // Under the camera page's picture: the same timeline, and the way to the full page.
  await page.goto('/#/camera/yard');
  await page.locator('.pb-view .pb-strip').waitFor();
  await page.locator('.pb-view .pb-live-chip').waitFor();
  await page.getByRole('button', { name: 'Back 1h' }).click();
  await page.getByRole('button', { name: 'Back 1h' }).click();
  await eventually(async () => !!(await showing(page)), 'a recording on the camera page');
  assert.ok(await page.locator('wv-player').evaluate((p) => p.hidden), 'the live picture steps aside');
  await screenshots(page, shots, 'camera-page');
  const link = await page.getByRole('link', { name: 'Clips and full playback' }).getAttribute('href');
  assert.match(link, /^#\/playback\?camera=yard&at=\d+$/);
});

test('without cameras the page says how to get some', async (t) => {
  const page = await signedInPage(t, browser, server, { username: 'nobody', password: 'secret2' });
  await page.goto('/#/playback');
  await page.getByText('No cameras yet').waitFor();
  await page.getByText('Recordings show up here once a camera is added.').waitFor();
  assert.equal(await page.getByRole('link', { name: 'Add a camera' }).count(), 0, 'no button for a viewer');
  await screenshots(page, shots, 'empty');
});
