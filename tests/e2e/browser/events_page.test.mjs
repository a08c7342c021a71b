// The events page in a real browser against the real server and the stand-in engine, seeded with events
// whose pictures and animations ffmpeg made: pages and filters, the empty and error texts, the jump,
// live events, the unseen pill, the viewer's keys, its video sources and retry on the page's clock,
// keeping footage, deleting, and what a viewer without administration sees.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import {
  Server, eventually, ffmpeg, launchBrowser, ownerPassword, screenshotDir, screenshots, signedInPage,
} from './fixture.mjs';

let server, browser, owner, porch, yard, media;
const shots = screenshotDir(import.meta.url);
const DAY = 86400000;
const KEEP_FOREVER = 2n ** 62n - 1n;
const ids = {};

async function json(res) {
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  return res.json();
}

// A picture and an animation of a test pattern under the media folder; gives their stored paths.
async function pictures(cam, name, source) {
  const rel = path.join('events', cam, 'seed');
  await mkdir(path.join(media, rel), { recursive: true });
  const jpg = path.join(rel, name + '.jpg');
  const gif = path.join(rel, name + '.gif');
  ffmpeg('-f', 'lavfi', '-i', `${source}=size=640x360:rate=1`, '-frames:v', '1', path.join(media, jpg));
  ffmpeg('-f', 'lavfi', '-i', `${source}=size=320x180:rate=4`, '-t', '1.5', path.join(media, gif));
  return { jpg, gif };
}

// The statement that inserts one seeded event and gives its id.
function eventRow(e) {
  return {
    q: 'INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,starred,verdict) '
      + 'VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING id',
    args: [e.camera, e.kind || 'object', e.label, e.sub || '', e.score ?? 0.8, e.start, e.end, (e.zones || []).join(','),
      e.source || 'camera', e.jpg || '', e.gif || '', JSON.stringify(e.data || {}), e.reviewed ? 1 : 0, 0, e.verdict || ''],
  };
}

before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  media = path.join(path.dirname(server.dataDir), 'media');
  owner = await server.setup({ siteName: 'Hill House' });
  await server.addUser(owner, { username: 'vic', password: 'secret2', role: 'viewer' });
  await server.addUser(owner, { username: 'gate', password: 'secret2', role: 'viewer', cameras: ['nowhere'] });
  const add = (name) => server.api('/api/cameras', {
    method: 'POST', cookie: owner,
    body: { name, brand: 'generic', mainUrl: `rtsp://cam.invalid/${name}?pattern=ball&size=320x180`, detect: { source: 'off' }, record: { mode: 'off' } },
  }).then(json);
  porch = (await add('Porch')).id;
  yard = (await add('Yard')).id;

  const now = Date.now();
  const a = await pictures(porch, 'a', 'testsrc');
  const b = await pictures(yard, 'b', 'smptebars');
  const c = await pictures(porch, 'c', 'rgbtestsrc');
  // Older motion, more than one page of it, then one event of each kind the viewer shows.
  const rows = [];
  for (let i = 0; i < 70; i++) {
    const start = now - 3 * DAY - i * 600000;
    rows.push(eventRow({ camera: i % 2 ? yard : porch, kind: 'motion', label: 'motion', start, end: start + 12000, source: 'server', ...(i % 3 ? c : a), reviewed: i > 5 }));
  }
  const named = {
    person: {
      camera: porch, label: 'person', start: now - 2 * DAY, end: now - 2 * DAY + 41000, zones: ['door', 'path'], ...a,
      data: { ai: { real: true, label: 'person', description: 'A man in a blue coat walks up to the door.', threat: 'none' } },
    },
    car: { camera: yard, label: 'vehicle', sub: 'ABC123', source: 'alpr', start: now - DAY, end: now - DAY + 65000, ...b, reviewed: true },
    cat: {
      camera: yard, label: 'animal', sub: 'cat', start: now - 3 * 3600000, end: now - 3 * 3600000 + 8000, ...b,
      data: { learned: { label: 'cat', confidence: 0.82, samples: 14 } },
    },
    web: {
      camera: porch, kind: 'motion', label: 'motion', source: 'server', start: now - 2 * 3600000, end: now - 2 * 3600000 + 9000, ...c,
      verdict: 'auto-false', data: { judge: { guess: 'not real', sure: 0.93, by: 'local', reason: 'web', hidden: true, examples: 20, at: now } },
    },
    bare: { camera: porch, kind: 'motion', label: 'motion', source: 'server', start: now - 3600000, end: now - 3600000 + 5000 },
    fresh: { camera: porch, kind: 'motion', label: 'motion', source: 'server', start: now - 20000, end: now - 8000, ...a },
  };
  const got = server.sql(...rows, ...Object.values(named).map(eventRow));
  Object.keys(named).forEach((k, i) => { ids[k] = got[rows.length + i][0][0]; });
  // Footage around the person, for keeping.
  await mkdir(path.join(media, 'recordings'), { recursive: true });
  await writeFile(path.join(media, 'recordings', 'none.mp4'), Buffer.alloc(1000));
  server.sql({ q: 'INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES(?,?,?,?,?,?,?)',
    args: [porch, 'main', now - 2 * DAY - 30000, now - 2 * DAY + 30000, 'recordings/none.mp4', 1000, now + DAY] });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const cards = (page) => page.locator('.ev-card');
const keepMarks = () => server.sql({ q: 'SELECT CAST(keep_until AS TEXT) FROM recordings WHERE camera=?', args: [porch] })[0].map((r) => BigInt(r[0]));

test('pages of 60, filters and search, the jump, stale answers, the empty and error texts', async (t) => {
  const page = await signedInPage(t, browser, server);
  const made = page.waitForRequest((r) => r.url().includes(`/api/events/${ids.bare}/snapshot.jpg?make=1`));
  await page.goto('/#/events');
  await eventually(async () => (await cards(page).count()) === 60, 'the first page');
  await made;
  assert.ok(await page.locator('.ev-day-title', { hasText: 'Today' }).count() === 1);
  // The hidden one is left out; the one without a picture asks for one to be made and says it has none.
  assert.equal(await page.locator(`a[href="#/events/${ids.web}"]`).count(), 0);
  const bare = page.locator(`a[href="#/events/${ids.bare}"]`);
  await bare.getByText('No picture').waitFor();
  await screenshots(page, shots, 'list');
  // Scrolled into the older days, the day heading stays at the top.
  await cards(page).nth(30).scrollIntoViewIfNeeded();
  await screenshots(page, shots, 'list-scrolled');
  await page.evaluate(() => window.scrollTo(0, 0));

  // A failed "Show older events" only says so; the next try appends the rest. (The first page asks
  // with no day; an older one goes on from before the last event held.)
  await page.route(/\/api\/events\?.*[?&]before=/, (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"database is busy"}' }), { times: 1 });
  await page.getByRole('button', { name: 'Show older events' }).click();
  await page.locator('.toast-error', { hasText: 'database is busy' }).waitFor();
  assert.equal(await cards(page).count(), 60);
  await page.getByRole('button', { name: 'Show older events' }).click();
  await eventually(async () => (await cards(page).count()) === 75, 'the older events');
  assert.equal(await page.getByRole('button', { name: 'Show older events' }).count(), 0);

  // Types, hidden, search.
  await page.getByRole('button', { name: 'People' }).click();
  await eventually(async () => (await cards(page).count()) === 1, 'people only');
  await page.getByRole('button', { name: 'People' }).click();
  await page.getByRole('button', { name: 'Show hidden' }).click();
  const hidden = page.locator(`a[href="#/events/${ids.web}"]`);
  await hidden.waitFor();
  assert.equal(await hidden.locator('.ev-hidden').getAttribute('title'), 'Hidden by motion training: it was sure this was nothing');
  await page.getByRole('button', { name: 'Show hidden' }).click();
  await page.getByLabel('Search events').fill('abc1');
  await eventually(async () => (await cards(page).count()) === 1, 'the search');
  assert.match(await cards(page).first().innerText(), /ABC123/);
  await page.getByLabel('Search events').fill('');

  // A slower answer to an earlier filter is ignored.
  await page.route(/labels=person/, async (r) => { await new Promise((ok) => setTimeout(ok, 1500)); await r.continue(); });
  await page.getByRole('button', { name: 'People' }).click();
  await page.getByRole('button', { name: 'People' }).click();
  await page.getByRole('button', { name: 'Vehicles' }).click();
  await eventually(async () => (await cards(page).count()) === 1, 'vehicles only');
  await new Promise((ok) => setTimeout(ok, 2000));
  assert.equal(await cards(page).count(), 1);
  assert.match(await cards(page).first().innerText(), /Vehicle/);
  await page.unroute(/labels=person/);

  // No match: the filters can be cleared from the empty text.
  await page.getByRole('button', { name: 'Vehicles' }).click();
  await page.getByRole('button', { name: 'Packages' }).click();
  await page.getByRole('heading', { name: 'Nothing matches' }).waitFor();
  await page.getByText('Try fewer filters.').waitFor();
  await page.getByRole('button', { name: 'Clear filters' }).click();
  await eventually(async () => (await cards(page).count()) === 60, 'the list again');

  // The jump: a day before everything, then one in the future, which becomes today.
  const dayOf = (ms) => page.evaluate((t) => new Date(t).toLocaleDateString('sv'), ms);
  await page.getByLabel('Jump to day').fill(await dayOf(Date.now() - 20 * DAY));
  await page.getByRole('heading', { name: 'Nothing that early' }).waitFor();
  await page.getByText('There are no events at or before that time.').waitFor();
  const today = await dayOf(Date.now());
  await page.getByLabel('Jump to day').fill(await dayOf(Date.now() + 9 * DAY));
  await eventually(async () => (await page.getByLabel('Jump to day').inputValue()) === today, 'the jump to become today');
  await eventually(async () => (await cards(page).count()) === 60, 'the list up to today');
  // A jump to the minute before the person shows it first.
  const person = server.sql({ q: 'SELECT start FROM events WHERE id=?', args: [ids.person] })[0][0][0];
  await page.getByLabel('Jump to day').fill(await dayOf(person));
  await page.getByLabel('Jump to time').fill(await page.evaluate((t) => new Date(t).toTimeString().slice(0, 5), person));
  await eventually(async () => (await cards(page).first().getAttribute('href')) === `#/events/${ids.person}`, 'the jump to the minute');
  await page.getByRole('button', { name: 'Back to now' }).click();
});

test('no events yet, and a list that failed to load comes back with a retry', async (t) => {
  const gate = await signedInPage(t, browser, server, { username: 'gate', password: 'secret2' });
  await gate.goto('/#/events');
  await gate.getByRole('heading', { name: 'No events yet' }).waitFor();
  await gate.getByText('Events appear here when a camera or sensor spots something.').waitFor();

  const page = await signedInPage(t, browser, server);
  await page.route(/\/api\/events\?/, (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"database is busy"}' }), { times: 1 });
  await page.goto('/#/events');
  await page.getByRole('heading', { name: 'Events did not load' }).waitFor();
  await page.getByText('database is busy').waitFor();
  await page.getByRole('button', { name: 'Try again' }).click();
  await eventually(async () => (await cards(page).count()) === 60, 'the list after the retry');
  // An address whose id is not a positive number shows the list alone.
  await page.goto('/#/events/0x5');
  await cards(page).first().waitFor();
  assert.equal(await page.locator('.ev-viewer').count(), 0);
});

test('live start and end, a hidden event leaving, opening marks it seen and lowers the pill', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/events');
  await cards(page).first().waitFor();
  const state = await json(await server.api('/api/state', { cookie: owner }));
  const pill = page.locator('.ev-pill');
  assert.equal(await pill.innerText(), `${state.unseen} new`);

  // Two manual events start; the yard's is hidden by the time it ends.
  for (const cam of [porch, yard]) await json(await server.api(`/api/cameras/${cam}/trigger`, { method: 'POST', cookie: owner, body: {} }));
  const live = page.locator('.ev-card', { has: page.locator('.badge.live') });
  await eventually(async () => (await live.count()) === 2, 'two live cards on top');
  assert.equal(await pill.innerText(), `${state.unseen + 2} new`);
  const [porchId, yardId] = [porch, yard].map((cam) => server.sql({ q: 'SELECT id FROM events WHERE camera=? AND end=0', args: [cam] })[0][0][0]);
  assert.deepEqual((await Promise.all([0, 1].map((i) => cards(page).nth(i).getAttribute('href')))).sort(),
    [`#/events/${porchId}`, `#/events/${yardId}`].sort());
  server.sql({ q: "UPDATE events SET verdict='auto-false' WHERE id=?", args: [yardId] });

  // The open event plays the camera live in the viewer.
  await page.locator(`a[href="#/events/${porchId}"]`).click();
  await page.getByText('Happening now · live').waitFor();
  assert.equal(await page.locator('.ev-stage wv-player[single]').getAttribute('camera'), porch);
  await page.keyboard.press('Escape');
  await eventually(async () => (await page.locator('.ev-viewer').count()) === 0, 'the viewer to close');

  // Both end after their quiet time: the porch card loses its badge, the hidden one leaves.
  await eventually(async () => (await page.locator(`a[href="#/events/${yardId}"]`).count()) === 0, 'the hidden event to leave', 60000);
  const ended = page.locator(`a[href="#/events/${porchId}"]`);
  await eventually(async () => (await ended.locator('.badge.live').count()) === 0 && (await ended.locator('.ev-len').count()) === 1, 'the porch event to end', 60000);

  // Opening an unseen event marks it seen and lowers the pill by one (counted afresh by the server
  // first: the hidden one no longer counts there).
  await page.reload();
  await cards(page).first().waitFor();
  const before = parseInt(await pill.innerText(), 10);
  const cat = page.locator(`a[href="#/events/${ids.cat}"]`);
  assert.equal(await cat.locator('.ev-dot').count(), 1);
  await cat.click();
  await page.getByRole('region', { name: 'Recognised without AI' }).getByText('Cat · 82% sure · 14 examples').waitFor();
  await eventually(async () => server.sql({ q: 'SELECT reviewed FROM events WHERE id=?', args: [ids.cat] })[0][0][0] === 1, 'the event marked seen');
  await eventually(async () => (await pill.innerText()) === `${before - 1} new`, 'the pill to drop');
  await page.getByRole('button', { name: 'Close' }).click();
  assert.equal(await cat.locator('.ev-dot').count(), 0);

  // Mark all as seen empties the pill.
  await page.getByRole('button', { name: 'Mark all as seen' }).click();
  await eventually(async () => (await pill.count()) === 0, 'the pill to go');
  assert.equal(server.sql('SELECT COUNT(*) FROM events WHERE reviewed=0')[0][0][0], 0);
});

// The event video requests the page made, in order, as "view.mp4?q=fast", "clip.mp4", ...
function videoRequests(page, id) {
  const seen = [];
  const re = new RegExp(`/api/events/${id}/((?:view|clip)\\.mp4(?:\\?[^&]*)?)`);
  page.on('request', (r) => {
    const m = re.exec(r.url());
    if (!m || r.resourceType() !== 'media') return;
    const name = m[1].replace(/[?&]t=.*$/, '');
    if (seen[seen.length - 1] !== name) seen.push(name);
  });
  return seen;
}

test('the viewer: keys, its video sources and retry on the page clock, keeping, deleting', async (t) => {
  const page = await signedInPage(t, browser, server);
  // An event that ended a moment ago.
  const now = Date.now();
  server.sql({ q: 'UPDATE events SET start=?, end=? WHERE id=?', args: [now - 15000, now - 5000, ids.fresh] });
  await page.clock.install();
  const tried = videoRequests(page, ids.fresh);
  await page.goto(`/#/events/${ids.fresh}`);
  const place = page.locator('.ev-place');
  await eventually(async () => /^\d+ of 60\+$/.test(await place.innerText()), 'n of N');

  // Every source fails, so it says the video is being finished and tries again every 5 s of the page's
  // clock.
  const round = ['view.mp4?q=fast', 'clip.mp4', 'clip.mp4?compat=1'];
  await page.getByText('Finishing the video: it was only just recorded. It plays by itself in a moment.').waitFor();
  await eventually(async () => tried.length >= 3, 'the first round');
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 200));
  const n = tried.length;
  assert.deepEqual(tried.slice(0, 3), round);
  await new Promise((ok) => setTimeout(ok, 1500));
  assert.equal(tried.length, n, 'nothing tried while the clock stands still');
  await page.clock.runFor(5000);
  await eventually(async () => tried.length === n + 3, 'the next round');
  assert.deepEqual(tried.slice(n), round);
  await page.clock.resume();

  // Original: the clip first.
  const before = tried.length;
  await page.getByRole('radio', { name: 'Original' }).click();
  await page.getByText('Exactly as the camera recorded it.').waitFor();
  await eventually(async () => tried.length >= before + 3, 'the original round');
  assert.deepEqual(tried.slice(before, before + 3), ['clip.mp4', 'view.mp4?q=fast', 'clip.mp4?compat=1']);
  assert.equal(await page.evaluate(() => localStorage.getItem('wvEvQuality')), 'original');
  await page.getByRole('radio', { name: 'Fast' }).click();

  // Keys: right is the older event in the list, left the newer.
  const hash = () => page.evaluate(() => location.hash);
  const order = await page.locator('.ev-card').evaluateAll((els) => els.map((a) => a.getAttribute('href')));
  const at = order.indexOf(`#/events/${ids.fresh}`);
  const first = await place.innerText();
  assert.equal(first, `${at + 1} of 60+`);
  await page.keyboard.press('ArrowRight');
  await eventually(async () => (await hash()) === order[at + 1], 'the older event');
  await eventually(async () => (await place.innerText()) === `${at + 2} of 60+`, 'its place');
  await page.keyboard.press('ArrowLeft');
  await eventually(async () => (await hash()) === `#/events/${ids.fresh}`, 'the newer event');
  // The address changes first; the place follows once the viewer has drawn the event.
  await eventually(async () => (await place.innerText()) === first, 'its place again');

  // An older video that cannot play says so.
  await page.goto(`/#/events/${ids.bare}`);
  await page.getByText('This video can’t be played on this device.').waitFor();
  await page.getByRole('button', { name: 'Try again' }).waitFor();
  await page.locator('.ev-stage').getByRole('link', { name: 'Download video' }).waitFor();

  // The person: facts, the AI's view, the picture tab with zoom; screenshots full screen and small.
  await page.goto(`/#/events/${ids.person}`);
  const side = page.locator('.ev-side');
  await side.getByText('A man in a blue coat walks up to the door.').waitFor();
  assert.match(await side.locator('.ev-facts').innerText(), /door, path/);
  assert.match(await side.locator('.ev-facts').innerText(), /Camera’s own detection/);
  await page.getByRole('radio', { name: 'Picture' }).click();
  const frame = page.locator('.ev-frame');
  await frame.locator('img.ev-still').waitFor();
  await frame.hover();
  await page.mouse.wheel(0, -400);
  await page.getByRole('button', { name: '1×' }).click();
  assert.equal(await frame.getAttribute('data-zoom'), '1');
  await screenshots(page, shots, 'viewer-full');
  await page.getByRole('button', { name: 'Smaller window' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('wvEvBig')), '0');
  await screenshots(page, shots, 'viewer-small');

  // Keep forever marks the footage for good; undone, it gets the normal keep time again.
  await page.getByRole('button', { name: 'Keep forever' }).click();
  await page.locator('.toast', { hasText: 'Kept forever' }).waitFor();
  await eventually(async () => keepMarks()[0] === KEEP_FOREVER, 'the footage kept for good');
  await page.getByRole('button', { name: 'Kept forever' }).click();
  await page.locator('.toast', { hasText: 'Normal keep time' }).waitFor();
  await eventually(async () => keepMarks()[0] < KEEP_FOREVER, 'the normal keep time');

  // The backdrop of the small window closes it.
  await page.mouse.click(5, 5);
  await eventually(async () => (await hash()) === '#/events', 'the viewer to close');
  await page.evaluate(() => localStorage.setItem('wvEvBig', '1'));

  // Deleting asks first, then moves to the older event.
  await page.goto(`/#/events/${ids.car}`);
  await page.locator('.ev-side').getByText('Plate reader').waitFor();
  const olderId = await eventually(async () => {
    const list = await page.locator('.ev-card').evaluateAll((els) => els.map((a) => a.getAttribute('href')));
    const i = list.indexOf(`#/events/${ids.car}`);
    return i >= 0 && list[i + 1];
  }, 'the car in the list');
  await page.getByRole('button', { name: 'Delete this event' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete this event and its pictures?' });
  await dialog.getByText('This cannot be undone.').waitFor();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await eventually(async () => (await hash()) === olderId, 'the older event');
  assert.equal(server.sql({ q: 'SELECT COUNT(*) FROM events WHERE id=?', args: [ids.car] })[0][0][0], 0);
  assert.equal(await page.locator(`a[href="#/events/${ids.car}"]`).count(), 0);
});

test('a viewer sees no administration actions', async (t) => {
  const page = await signedInPage(t, browser, server, { username: 'vic', password: 'secret2' });
  await page.goto(`/#/events/${ids.web}`);
  const side = page.locator('.ev-side');
  await side.getByText('It thought: not useful: looks like spider web (93% sure), so it was hidden and did not alert').waitFor();
  await side.getByRole('group', { name: 'Why was it not useful?' }).getByRole('button', { name: 'Spider web' }).waitFor();
  for (const name of ['Keep forever', 'Teach a name', 'Real', 'False alarm']) await side.getByRole('button', { name, exact: true }).waitFor();
  for (const name of ['Delete this event', 'Ask AI']) assert.equal(await side.getByRole('button', { name }).count(), 0, name);
});
