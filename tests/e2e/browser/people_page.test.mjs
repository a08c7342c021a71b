// The People, Cars & Animals page in a real browser against the real server, seeded with identities,
// sightings with pictures (made by ffmpeg), a parked car's visit, events and open "Is this …?"
// questions: the lists view (today's tiles and chips, the coverage line, choices kept across a reload,
// the kind switch, Clear, the search's wait on Playwright's clock), the question cards, one identity
// (heat map, facts, sighting rows and their links, Not them?, Delete, Rename, Merge, deleting it), the
// settings tab (the forget days, the two-step delete everything) and a user who may not see people.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  Server, eventually, ffmpeg, launchBrowser, screenshotDir, screenshots, signedInPage,
} from './fixture.mjs';

let server, browser, owner, front, drive;
const shots = screenshotDir(import.meta.url);
const MIN = 60000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

// Identities.
const ANN = 1;      // named, family, seen on three days: the routine and its heat map
const BOB = 2;      // named, the known side of two questions
const RILEY = 3;    // new: "Is this Bob?" (answered Yes)
const CASEY = 4;    // new: "Is this Ann?" (answered No)
const JORDAN = 5;   // new: "Is this Bob?" (Who's who)
const FALCON = 10;  // a car with a plate, parked now
const COMET = 11;   // another car
const BISCUIT = 20; // an animal
const SAM = 30;     // a person to rename, merge and delete
const TAYLOR = 31;  // the one Sam merges into
const MANY = 40;    // 61 sightings: more than one page

const media = () => path.join(path.dirname(server.dataDir), 'media');

// A test pattern as a picture under the media folder; gives its stored path.
function picture(rel, source = 'mandelbrot', size = '320x240') {
  mkdirSync(path.dirname(path.join(media(), rel)), { recursive: true });
  ffmpeg('-f', 'lavfi', '-i', `${source}=size=${size}:rate=1`, '-frames:v', '1', path.join(media(), rel));
  return rel;
}

let nextSid = 100;
// A sighting with its picture; gives its id and time.
function sighting(identity, kind, cam, ts, { what = '', zones = '', event = 0, visit = 0, attrs = {}, how = '', unusual = 0 } = {}) {
  const id = nextSid++;
  const pic = picture(`people/seed/${id}.jpg`, ['mandelbrot', 'testsrc2', 'smptebars'][id % 3]);
  server.sql({
    q: 'INSERT INTO sightings(id,identity,kind,camera,event_id,visit_id,ts,zones,what,picture,attrs,how,unusual,created) '
      + 'VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)',
    args: [id, identity, kind, cam, event, visit, ts, zones, what, pic, JSON.stringify(attrs), how, unusual, ts],
  });
  return { id, ts };
}

const seeded = {};

before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  const now = Date.now();
  // The identities go in before anything reads the people cache, which is filled on first use.
  const ident = (id, kind, name, named, first, last, count, days, extra = {}) => ({
    q: 'INSERT INTO identities(id,kind,name,named,descriptor,family,alert,plate,first_seen,last_seen,sightings,days,created) '
      + 'VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)',
    args: [id, kind, name, named, extra.descriptor || '', extra.family ? 1 : 0, extra.alert || '', extra.plate || '',
      first, last, count, days, first],
  });
  server.sql(
    ident(ANN, 'person', 'Ann', 1, now - 3 * DAY, now - 20 * MIN, 5, 3, { family: true, descriptor: 'red coat, backpack' }),
    ident(BOB, 'person', 'Bob', 1, now - 20 * DAY, now - 2 * HOUR, 2, 2, { alert: 'always' }),
    ident(RILEY, 'person', 'Riley', 0, now - 30 * MIN, now - 30 * MIN, 1, 1, { descriptor: 'grey hoodie' }),
    ident(CASEY, 'person', 'Casey', 0, now - 40 * MIN, now - 40 * MIN, 1, 1),
    ident(JORDAN, 'person', 'Jordan', 0, now - 50 * MIN, now - 50 * MIN, 1, 1),
    ident(FALCON, 'vehicle', 'Red Falcon', 0, now - 2 * DAY, now - 12 * MIN, 2, 2, { plate: 'ABC123', descriptor: 'red hatchback' }),
    ident(COMET, 'vehicle', 'Blue Comet', 0, now - 10 * DAY, now - 5 * HOUR, 1, 1, { alert: 'never' }),
    ident(BISCUIT, 'animal', 'Biscuit', 0, now - 3 * HOUR, now - 3 * HOUR, 1, 1),
    ident(SAM, 'person', 'Sam', 0, now - 30 * DAY, now - 9 * DAY, 2, 2),
    ident(TAYLOR, 'person', 'Taylor', 1, now - 30 * DAY, now - 8 * DAY, 1, 1),
    ident(MANY, 'animal', 'Pepper', 0, now - 61 * DAY, now - 40 * DAY, 61, 61),
  );
  owner = await server.setup({ siteName: 'Hillside' });
  await server.addUser(owner, { username: 'vic', password: 'secret2', role: 'viewer' });
  const camera = async (key, name) => {
    const res = await server.api('/api/cameras', {
      method: 'POST', cookie: owner,
      body: { name, brand: 'generic', mainUrl: `rtsp://${key}.invalid/cam?size=640x360&offline=1`, detect: { source: 'off' }, record: { mode: 'off' } },
    });
    assert.equal(res.status, 200, await res.clone().text());
    return (await res.json()).id;
  };
  front = await camera('front', 'Front door');
  drive = await camera('drive', 'Drive');
  const on = await server.api('/api/people-settings', { method: 'PUT', cookie: owner, body: { on: true } });
  assert.equal(on.status, 200, await on.clone().text());

  // An event of Ann's (its Event link) and a parked car's visit.
  server.sql({
    q: 'INSERT INTO events(id,camera,kind,label,start,end,snapshot,data) VALUES(?,?,?,?,?,?,?,?)',
    args: [501, front, 'object', 'person', now - 20 * MIN, now - 19 * MIN, picture(`events/${front}/501.jpg`, 'testsrc2', '640x360'), JSON.stringify({ who: [{ id: ANN, name: 'Ann', kind: 'person', sid: 0 }] })],
  }, {
    q: 'INSERT INTO visits(id,camera,color,sub,arrived_at,stopped_at,state,created) VALUES(?,?,?,?,?,?,?,?)',
    args: [77, front, 'red', 'car', now - 13 * MIN, now - 12 * MIN, 'active', now - 13 * MIN],
  });

  // Ann: five sightings on three days: one with an event, one whose event is gone, one out of routine
  // and on a bike, one with a what of no known word.
  seeded.annEvent = sighting(ANN, 'person', front, now - 20 * MIN, { what: 'walked past', zones: 'Path', event: 501, how: 'face' });
  seeded.annGone = sighting(ANN, 'person', front, now - 25 * MIN, { what: 'at the door', event: 9999, attrs: { clothes: 'red coat' } });
  seeded.annOdd = sighting(ANN, 'person', drive, now - DAY, { what: 'walked past', unusual: 1, attrs: { with: ['bike'] } });
  seeded.annOld1 = sighting(ANN, 'person', drive, now - 3 * DAY, { what: 'seen' });
  seeded.annOld2 = sighting(ANN, 'person', front, now - 3 * DAY - 2 * MIN, { what: 'weird thing' });
  sighting(BOB, 'person', drive, now - 2 * HOUR, { what: 'walked past' });
  sighting(BOB, 'person', drive, now - 20 * DAY);
  sighting(RILEY, 'person', front, now - 30 * MIN, { what: 'walked past' });
  sighting(CASEY, 'person', front, now - 40 * MIN, { what: 'walked past' });
  sighting(JORDAN, 'person', drive, now - 50 * MIN, { what: 'walked past' });
  seeded.falcon = sighting(FALCON, 'vehicle', front, now - 12 * MIN, { what: 'parked', visit: 77, attrs: { plate: 'ABC123', plateConf: 0.93, plateReads: 3 } });
  sighting(FALCON, 'vehicle', drive, now - 2 * DAY, { what: 'drove past', attrs: { plate: 'ABC123' } });
  sighting(COMET, 'vehicle', drive, now - 5 * HOUR, { what: 'drove past' });
  sighting(BISCUIT, 'animal', drive, now - 3 * HOUR);
  seeded.sam1 = sighting(SAM, 'person', front, now - 9 * DAY, { what: 'walked past' });
  seeded.sam2 = sighting(SAM, 'person', front, now - 30 * DAY, { what: 'walked past' });
  sighting(TAYLOR, 'person', drive, now - 8 * DAY);

  // Pepper's sightings, a day apart and without pictures.
  server.sql({
    q: 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<61) '
      + "INSERT INTO sightings(identity,kind,camera,ts,created) SELECT ?, 'animal', ?, ?-i*86400000, ? FROM n",
    args: [MANY, drive, now - 39 * DAY, now],
  });
  server.sql('UPDATE identities SET best=(SELECT max(id) FROM sightings WHERE sightings.identity=identities.id)');
  server.sql({
    q: 'INSERT INTO identity_suggestions(id,a,b,score,state,reason,created) VALUES(?,?,?,?,?,?,?),(?,?,?,?,?,?,?),(?,?,?,?,?,?,?)',
    args: [
      61, RILEY, BOB, 0.7, 'open', 'same grey hoodie and build', now - 3 * MIN,
      62, CASEY, ANN, 0.6, 'open', '', now - 2 * MIN,
      63, JORDAN, BOB, 0.5, 'open', '', now - MIN,
    ],
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const cards = (page) => page.locator('.pc-grid .pc-card .pc-nm');

// Waits for the grid to show exactly these names, in order; the error says what it showed.
async function showing(page, names) {
  let last = null;
  try {
    await eventually(async () => (last = (await cards(page).allInnerTexts()).join()) === names.join(), 'the names');
  } catch {
    assert.fail(`the grid shows [${last}], not [${names.join()}]`);
  }
}
const suggestionState = (id) => server.sql({ q: 'SELECT state FROM identity_suggestions WHERE id=?', args: [id] })[0][0]?.[0];

async function dismissToasts(page) {
  await page.evaluate(() => document.querySelectorAll('.toast-close').forEach((b) => b.click()));
}

// The list queries the page asks, each as its query object.
function listQueries(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/people' && r.method() === 'GET') seen.push(Object.fromEntries(u.searchParams));
  });
  return seen;
}

test('the lists view: today, the coverage line, the cards with their badges and the questions', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/people');
  await page.locator('.pc-grid').waitFor();
  assert.equal(await page.locator('.pc-head .page-title').innerText(), 'People, Cars & Animals');

  // Today: walked past counts the people seen walking or at the door today; one car is parked.
  const tiles = await page.locator('.pc-tile').evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
  assert.equal(tiles.length, 5);
  assert.match(tiles[0], /^\d+ people walked past$/);
  assert.match(tiles[1], /^\d+ cars? drove past$/);
  assert.equal(tiles[2], '1 parked now');
  assert.match(tiles[3], /^\d+ new (person|people)$/);
  assert.match(tiles[4], /^\d+ animals?$/);
  const chip = page.locator('.pc-parked-chip');
  assert.match(await chip.innerText(), /^Red Falcon parked for 1[23] min · Front door$/);
  assert.equal(await chip.getAttribute('href'), `#/people/${FALCON}`);

  // The coverage line when something was seen in the last day, from the server's counts.
  const list = await (await server.api('/api/people?kind=person', { cookie: owner })).json();
  const cov = page.locator('.pc-coverage');
  const anything = Object.values(list.coverage || {}).some((c) => c.seen || c.alarms || c.waiting);
  if (anything) assert.match(await cov.innerText(), /^Last 24 h: /);
  else assert.equal(await cov.count(), 0);

  // The people cards, latest first; Ann's badges and her usual line.
  const names = await cards(page).allInnerTexts();
  assert.deepEqual(names.slice(0, 3), ['Ann', 'Riley', 'Casey']);
  const ann = page.locator('.pc-card', { has: page.locator('.pc-nm', { hasText: /^Ann$/ }) });
  assert.equal(await ann.getAttribute('href'), `#/people/${ANN}`);
  assert.deepEqual(await ann.locator('.pc-badges .badge').allInnerTexts(), ['Me & family', 'New this week', 'Out of routine']);
  assert.match(await ann.locator('.pc-seen').innerText(), /^Seen 5 times( · .+)?$/);
  assert.doesNotMatch(await ann.locator('.pc-seen').innerText(), /· Seen|Usually/);
  assert.match(await ann.locator('.pc-last').innerText(), /^Last seen \d+m ago · Path$/);
  const bob = page.locator('.pc-card', { has: page.locator('.pc-nm', { hasText: /^Bob$/ }) });
  assert.equal(await bob.locator('.pc-seen').innerText(), 'Seen twice', 'no usual text below 3 sightings');
  assert.equal(await bob.locator('.pc-bell').getAttribute('title'), 'Always alert');
  assert.match(await page.locator('.pc-count').innerText(), /^\d+ people$/);

  // The questions: one card per open question, the known one's count and the reason as text.
  await page.locator('.pc-questions').waitFor();
  assert.match(await page.locator('.pc-questions .pc-h2').innerText(), /^Is this the same one\?\s*3$/);
  const riley = page.locator('.pc-qcard', { hasText: 'New: Riley' });
  assert.match(await riley.locator('.pc-qtext').innerText(), /^Is this Bob\?\s+grey hoodie$/);
  assert.equal(await riley.locator('.pc-reason').innerText(), 'same grey hoodie and build');
  assert.match(await riley.locator('.pc-qface').nth(1).innerText(), /Bob · seen twice/);
  assert.deepEqual(await riley.locator('.pc-qface').evaluateAll((as) => as.map((a) => a.getAttribute('href'))),
    [`#/people/${RILEY}`, `#/people/${BOB}`]);
  await page.locator('.pc-card img').first().evaluate((img) => img.decode().catch(() => {}));
  await screenshots(page, shots, 'lists');
  await screenshots(page, shots, 'lists-grid', { show: page.locator('.pc-grid') });

  // Cars: the plate on the card, the parked badge and the crossed bell.
  await page.getByRole('radio', { name: 'Cars' }).click();
  await showing(page, ['Red Falcon', 'Blue Comet']);
  const falcon = page.locator('.pc-card').first();
  assert.equal(await falcon.locator('.pc-plate').innerText(), 'ABC123');
  assert.ok((await falcon.locator('.pc-badges').innerText()).includes('Parked now'));
  assert.equal(await page.locator('.pc-card').nth(1).locator('.pc-bell').getAttribute('title'), "Don't alert");
  assert.equal(await page.getByRole('link', { name: 'Download cars' }).getAttribute('href'), '/api/people-export.zip?kind=vehicle');
  assert.equal(await page.getByRole('link', { name: 'Download cars' }).getAttribute('title'), "Every vehicle's photos and a list of sightings");
  assert.equal(await page.getByRole('searchbox', { name: 'Search' }).getAttribute('placeholder'), 'Name, colour or plate ABC123');

  // The events page borrows the who-chips: one per subject, linking to its identity.
  await page.goto('/#/events');
  const who = page.locator('.pc-who-chip', { hasText: 'Ann' }).first();
  await who.waitFor();
  assert.equal(await who.getAttribute('href'), `#/people/${ANN}`);
});

test('the lists view keeps its choices across a reload; the kind switch clears only the what; Clear clears', async (t) => {
  const page = await signedInPage(t, browser, server);
  const asked = listQueries(page);
  await page.goto('/#/people');
  await page.locator('.pc-grid').waitFor();

  await page.getByRole('radio', { name: 'Cars' }).click();
  await page.getByRole('combobox', { name: 'What' }).selectOption('drove');
  await page.getByRole('combobox', { name: 'When' }).selectOption('30');
  await page.getByRole('combobox', { name: 'Sort' }).selectOption('name');
  await page.getByRole('combobox', { name: 'Camera' }).selectOption(drive);
  await eventually(() => asked.some((q) => q.kind === 'vehicle' && q.what === 'drove' && q.sort === 'name' && q.camera === drive && q.from), 'the cars query');
  await showing(page, ['Blue Comet', 'Red Falcon']);

  // The kind switch clears the what filter and keeps the rest.
  await page.getByRole('radio', { name: 'People' }).click();
  await eventually(() => {
    const q = asked[asked.length - 1];
    return q.kind === 'person' && !('what' in q) && q.sort === 'name' && q.camera === drive && q.from;
  }, 'the people query with the other choices');
  assert.equal(await page.getByRole('combobox', { name: 'What' }).inputValue(), '');
  const stored = await page.evaluate(() => Object.fromEntries(Object.keys(localStorage).filter((k) => k.startsWith('wv.people.')).map((k) => [k, localStorage.getItem(k)])));
  assert.deepEqual(stored, {
    'wv.people.kind': '"person"', 'wv.people.what': '""', 'wv.people.range': '"30"', 'wv.people.sort': '"name"',
    'wv.people.cam': JSON.stringify(drive),
  });

  // A reload opens with the same choices.
  await page.reload();
  await page.locator('.pc-grid, .state-empty').first().waitFor();
  assert.equal(await page.getByRole('radio', { name: 'People' }).getAttribute('aria-checked'), 'true');
  assert.equal(await page.getByRole('combobox', { name: 'When' }).inputValue(), '30');
  assert.equal(await page.getByRole('combobox', { name: 'Sort' }).inputValue(), 'name');
  assert.equal(await page.getByRole('combobox', { name: 'Camera' }).inputValue(), drive);

  // Who: family only; Clear puts every filter back, the sort stays.
  await page.getByRole('combobox', { name: 'Who' }).selectOption('family');
  await showing(page, ['Ann']);
  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  await eventually(async () => (await cards(page).count()) > 3, 'everyone again');
  const q = asked[asked.length - 1];
  assert.deepEqual([q.camera, q.filter, q.from, q.sort], [undefined, undefined, undefined, 'name']);
  assert.equal(await page.getByRole('combobox', { name: 'When' }).inputValue(), 'all');
  assert.equal(await page.getByRole('button', { name: 'Clear', exact: true }).count(), 0);

  // Nothing matches: the empty state with its own Clear filters.
  await page.getByRole('searchbox', { name: 'Search' }).fill('nobody-like-this');
  await page.getByText('Nothing matches').waitFor();
  await page.getByRole('button', { name: 'Clear filters' }).click();
  await eventually(async () => (await cards(page).count()) > 3, 'everyone after Clear filters');
  await page.evaluate(() => localStorage.clear());
});

test('the search waits 250 ms after the last key, on Playwright\'s clock', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.clock.install();
  const asked = listQueries(page);
  await page.goto('/#/people');
  await page.locator('.pc-grid').waitFor();
  await page.clock.pauseAt(Date.now() + 1000);
  const box = page.getByRole('searchbox', { name: 'Search' });
  await box.pressSequentially('an');
  await page.clock.runFor(200);
  await box.press('n');
  await page.clock.runFor(200);
  assert.equal(asked.filter((q) => q.q).length, 0, 'nothing asked while typing');
  // The wait starts once the change is drawn (an animation frame after the key).
  await page.clock.runFor(100);
  await eventually(() => asked.some((q) => q.q === 'ann'), 'the search after the pause');
  assert.deepEqual(asked.filter((q) => q.q).map((q) => q.q), ['ann']);
  await showing(page, ['Ann']);
});

test('a live "event" message reloads the lists 4 s after the last one, on Playwright\'s clock', async (t) => {
  const page = await signedInPage(t, browser, server);
  // Counts the live "event" messages the page's stream hands to its listeners.
  await page.addInitScript(() => {
    window.liveEvents = 0;
    const add = EventSource.prototype.addEventListener;
    EventSource.prototype.addEventListener = function (type, fn, opts) {
      if (type === 'event') {
        return add.call(this, type, (m) => { window.liveEvents++; fn(m); }, opts);
      }
      return add.call(this, type, fn, opts);
    };
  });
  await page.clock.install();
  const asked = listQueries(page);
  await page.goto('/#/people');
  await page.locator('.pc-grid').waitFor();
  await page.clock.pauseAt(Date.now() + 1000);
  const before = asked.length;
  await eventually(async () => {
    if (await page.evaluate(() => window.liveEvents) > 0) return true;
    const res = await server.api(`/api/cameras/${front}/trigger`, { method: 'POST', cookie: owner, body: {} });
    assert.equal(res.status, 200, await res.text());
    await new Promise((r) => setTimeout(r, 500));
    return false;
  }, 'a live "event" message');
  await page.clock.runFor(3900);
  assert.equal(asked.length, before, 'no reload before 4 s');
  await page.clock.runFor(200);
  // (A further message of the same event would start the wait again.)
  await eventually(async () => {
    if (asked.length > before) return true;
    await page.clock.runFor(100);
    return false;
  }, 'the reload after 4 s');
});

test('question cards: Yes, No and Who\'s who with names', async (t) => {
  const page = await signedInPage(t, browser, server, { viewport: { width: 390, height: 844 } });
  const sent = [];
  page.on('request', (r) => {
    const m = /^\/api\/people-suggestions\/(\d+)$/.exec(new URL(r.url()).pathname);
    if (m && r.method() === 'POST') sent.push({ id: Number(m[1]), body: r.postDataJSON() });
  });
  await page.goto('/#/people');
  const q = (name) => page.locator('.pc-qcard', { hasText: 'New: ' + name });
  await q('Jordan').waitFor();

  // Who's who: two name fields offering every name; Save waits for a name; the same name twice.
  await q('Jordan').getByRole('button', { name: "Who's who?" }).click();
  const fresh = q('Jordan').getByRole('combobox', { name: 'Name of the new one' });
  const known = q('Jordan').getByRole('combobox', { name: 'Name of the known one' });
  assert.equal(await known.inputValue(), 'Bob', 'the known one was named by the owner');
  assert.equal(await fresh.getAttribute('maxlength'), '40');
  await eventually(() => q('Jordan').locator('datalist option').count(), 'the names offered');
  const offered = await q('Jordan').locator('datalist option').evaluateAll((os) => os.map((o) => o.value));
  assert.ok(offered.includes('Ann') && offered.includes('Red Falcon'), offered.join());
  assert.ok(await q('Jordan').getByText("Type the same name twice if they're both the same person.").isVisible());
  await known.fill('');
  assert.equal(await q('Jordan').getByRole('button', { name: 'Save names' }).isDisabled(), true);
  await screenshots(page, shots, 'question-names');
  await fresh.fill('Bob');
  await known.fill('BOB');
  await q('Jordan').getByRole('button', { name: 'Save names' }).click();
  await page.getByText('Got it: both are Bob').waitFor();
  assert.deepEqual(sent.shift(), { id: 63, body: { answer: 'names', new: 'Bob', known: 'BOB' } });
  await eventually(() => suggestionState(63) !== 'open', 'the question answered');

  // No, different.
  await q('Casey').getByRole('button', { name: 'No, different' }).click();
  await page.getByText('Got it: they are different').waitFor();
  assert.deepEqual(sent.shift(), { id: 62, body: { answer: 'no' } });

  // Yes, same; every answer reloads the list, so the answered cards leave.
  await q('Riley').getByRole('button', { name: 'Yes, same' }).click();
  await page.getByText('Got it: they are the same').waitFor();
  assert.deepEqual(sent.shift(), { id: 61, body: { answer: 'yes' } });
  await eventually(async () => (await page.locator('.pc-qcard').count()) === 0, 'no questions left');
  assert.equal(await page.locator('.pc-questions').count(), 0);
});

test('one identity: heat map, facts, sighting rows and their links, Not them? and Delete', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto(`/#/people/${ANN}`);
  await page.locator('.pc-heat').waitFor();
  assert.equal(await page.locator('.pc-idhead .page-title').innerText(), 'Ann');
  assert.equal(await page.locator('.pc-when .pc-h2').innerText(), 'When they usually show up');

  // Each cell's strength: 0.25 + 0.75 × count ÷ the largest count, from the server's routine.
  const detail = await (await server.api(`/api/people/${ANN}`, { cookie: owner })).json();
  const hours = detail.routine.hours;
  const max = Math.max(...hours.flat());
  assert.ok(max > 0);
  const want = hours.flatMap((row, d) => row.map((c, h) => [d, h, c])).filter(([, , c]) => c > 0)
    .map(([d, h, c]) => [d, h, Number((0.25 + 0.75 * c / max).toFixed(4))]);
  const got = await page.locator('.pc-heat-row:not(.pc-heat-hours)').evaluateAll((rows) => rows.flatMap((r, d) =>
    [...r.querySelectorAll('.pc-cell')].map((c, h) => [d, h, c.dataset.s ? Number(Number(c.dataset.s).toFixed(4)) : 0]))
    .filter(([, , s]) => s > 0));
  assert.deepEqual(got, want);
  assert.equal(await page.locator('.pc-cell').count(), 7 * 24);
  assert.deepEqual(await page.locator('.pc-heat-hour').evaluateAll((hs) => hs.map((h) => h.textContent).filter(Boolean)),
    ['12 am', '6 am', '12 pm', '6 pm']);
  const [d0, h0] = want[0];
  assert.match(await page.locator('.pc-heat-row:not(.pc-heat-hours)').nth(d0).locator('.pc-cell').nth(h0).getAttribute('title'),
    /^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) \d+ (am|pm): \d+$/);

  // Facts.
  const facts = await page.locator('.pc-dl').evaluate((dl) => Object.fromEntries([...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  assert.equal(facts.Seen, '5 times on 3 days');
  assert.equal(facts.Cameras, 'Front door (3), Drive (2)');
  assert.equal(facts.Places, 'Path (1)');
  assert.ok(facts['First seen'] && facts['Last seen']);
  assert.equal(await page.locator('.pc-descriptor').innerText(), 'red coat, backpack');
  assert.equal(await page.getByRole('link', { name: 'Download', exact: true }).getAttribute('href'), `/api/people/${ANN}/export.zip`);
  assert.equal(await page.getByRole('switch', { name: 'This is me / family' }).isChecked(), true);

  // Sighting rows: newest first, the play links at the time minus 3 seconds, the what words.
  const rows = page.locator('.pc-srow');
  assert.equal(await rows.count(), 5);
  assert.match(await page.locator('.pc-sightings .pc-h2').innerText(), /^Sightings\s*5$/);
  const row = (s) => page.locator(`.pc-srow[data-sid="${s.id}"]`);
  const play = `#/playback?camera=${front}&at=${seeded.annEvent.ts - 3000}`;
  assert.equal(await row(seeded.annEvent).getByRole('link', { name: 'Play', exact: true }).getAttribute('href'), play);
  assert.equal(await row(seeded.annEvent).locator('.pc-stime a').getAttribute('href'), play);
  assert.equal(await row(seeded.annEvent).getByRole('link', { name: 'Event' }).getAttribute('href'), '#/events/501');
  assert.equal(await row(seeded.annEvent).locator('.pc-swhat').innerText(), 'Walked past · Front door · Path');
  assert.ok(await row(seeded.annEvent).getByText('face match').isVisible());
  assert.equal(await row(seeded.annGone).getByRole('link', { name: 'Event' }).count(), 0, 'its event is gone');
  assert.equal(await row(seeded.annGone).locator('.pc-swhat').innerText(), 'At the front door · Front door');
  assert.equal(await row(seeded.annGone).locator('.pc-sclothes').innerText(), 'red coat');
  assert.equal(await row(seeded.annOdd).locator('.pc-swhat').innerText(), 'Walked past · on a bike · Drive');
  assert.equal(await row(seeded.annOdd).locator('.pc-odd').innerText(), 'Out of routine');
  assert.equal(await row(seeded.annOld2).locator('.pc-swhat').innerText(), 'weird thing · Front door');
  await page.locator('.pc-srow img').first().evaluate((img) => img.decode().catch(() => {}));
  await screenshots(page, shots, 'identity');
  await screenshots(page, shots, 'identity-heat', { show: page.locator('.pc-heat') });
  await screenshots(page, shots, 'identity-sightings', { show: rows.nth(2) });

  // Not them?: the sighting gets a name of its own.
  await row(seeded.annOld2).getByRole('button', { name: 'Not them?' }).click();
  await page.getByText('This sighting gets a new name of its own and is taken out of this one.').waitFor();
  await page.getByRole('button', { name: 'Take it out' }).click();
  await page.getByText('Taken out').waitFor();
  await eventually(async () => (await rows.count()) === 4, 'the row taken out');
  const [[moved]] = server.sql({ q: 'SELECT identity FROM sightings WHERE id=?', args: [seeded.annOld2.id] })[0];
  assert.notEqual(moved, ANN);

  // Delete a sighting.
  await row(seeded.annOld1).getByRole('button', { name: 'Delete' }).click();
  await page.getByText('Its photos are deleted. The recording stays.').waitFor();
  await page.locator('.dialog').getByRole('button', { name: 'Delete' }).click();
  await page.getByText('Deleted', { exact: true }).waitFor();
  await eventually(async () => (await rows.count()) === 3, 'the row deleted');
  assert.equal(server.sql({ q: 'SELECT count(*) FROM sightings WHERE id=?', args: [seeded.annOld1.id] })[0][0][0], 0);

  // A car: the plate crop, how sure, readings that agree, the Visit link.
  await page.goto(`/#/people/${FALCON}`);
  const car = page.locator(`.pc-srow[data-sid="${seeded.falcon.id}"]`);
  await car.waitFor();
  assert.equal(await page.locator('.pc-when').count(), 0, 'no heat map below 3 sightings');
  assert.match(await car.locator('.pc-splate').innerText(), /ABC123\s+93% sure · 3 readings agree/);
  assert.equal(await car.getByRole('link', { name: 'Visit' }).getAttribute('href'), '#/visits/77');
  assert.ok((await page.locator('.pc-idhead .pc-badges').innerText()).includes('Parked now'));
  assert.match(await page.locator('.pc-parked-now').innerText(), /^Parked now, for 1[23] min$/);
  assert.equal(await page.getByRole('switch', { name: 'This is our car' }).count(), 1);

  // More than a page of sightings: Show older adds the rest and goes away.
  await page.goto(`/#/people/${MANY}`);
  await eventually(async () => (await page.locator('.pc-srow').count()) === 60, 'the first 60 rows');
  assert.equal(await page.locator('.pc-srow img').count(), 0, 'no pictures: the kind\'s icon');
  await page.getByRole('button', { name: 'Show older' }).click();
  await eventually(async () => (await page.locator('.pc-srow').count()) === 61, 'the 61st row');
  await eventually(async () => (await page.getByRole('button', { name: 'Show older' }).count()) === 0, 'no more pages');
  assert.equal(await page.locator('.pc-when .pc-h2').innerText(), 'When it usually shows up');
});

test('one identity: the alert choice, Rename, Merge and Delete', async (t) => {
  const page = await signedInPage(t, browser, server, { viewport: { width: 390, height: 844 } });
  await page.goto(`/#/people/${SAM}`);
  await page.locator('.pc-srow').first().waitFor();

  await page.getByRole('radio', { name: 'Always alert' }).click();
  await page.getByText('Saved: Sam').waitFor();
  assert.equal(server.sql({ q: 'SELECT alert FROM identities WHERE id=?', args: [SAM] })[0][0][0], 'always');
  assert.ok(await page.getByRole('radio', { name: 'Don’t alert' }).isVisible());

  // Rename: the prompt holds the name; the trimmed new name is sent.
  await page.getByRole('button', { name: 'Rename' }).click();
  const box = page.locator('.dialog input');
  assert.equal(await box.inputValue(), 'Sam');
  assert.ok(await page.getByText('Every past and future sighting follows the new name.').isVisible());
  await box.fill('  Samira ');
  await page.locator('.dialog').getByRole('button', { name: 'Rename' }).click();
  await page.getByText('Renamed').waitFor();
  await eventually(async () => (await page.locator('.pc-idhead .page-title').innerText()) === 'Samira', 'the new name');
  await dismissToasts(page);
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshots(page, shots, 'identity-phone');

  // Merge: the dialog lists the other people by name, filtered by the search; picking asks first.
  await page.getByRole('button', { name: 'Merge' }).click();
  const dlg = page.locator('.pc-merge-dialog');
  await dlg.locator('.pc-mcard').first().waitFor();
  assert.equal(await dlg.locator('.dialog-title').innerText(), 'Merge Samira with…');
  const choices = await dlg.locator('.pc-mcard .pc-name').allInnerTexts();
  assert.ok(!choices.includes('Samira') && !choices.includes('Red Falcon') && choices.includes('Taylor'), choices.join());
  await dlg.getByRole('searchbox', { name: 'Find' }).fill('TAY');
  assert.deepEqual(await dlg.locator('.pc-mcard .pc-name').allInnerTexts(), ['Taylor']);
  await dlg.locator('.pc-mcard').click();
  await page.getByText('Merge Samira into Taylor?').waitFor();
  await page.locator('.dialog', { hasText: 'Merge Samira into Taylor?' }).getByRole('button', { name: 'Merge' }).click();
  await page.getByText('Merged into Taylor').waitFor();
  await page.waitForURL(`**/#/people/${TAYLOR}`);
  await eventually(async () => (await page.locator('.pc-srow').count()) === 3, 'Taylor with Samira\'s sightings');

  // Delete: asks, then goes back to the lists.
  await page.getByRole('button', { name: 'Delete' }).first().click();
  await page.getByText('Delete Taylor?').waitFor();
  assert.ok(await page.getByText('All its sightings and their photos are deleted. Events and recordings stay.').isVisible());
  await page.locator('.dialog').getByRole('button', { name: 'Delete' }).click();
  await page.waitForURL('**/#/people');
  assert.equal(server.sql({ q: 'SELECT count(*) FROM identities WHERE id=?', args: [TAYLOR] })[0][0][0], 0);
});

test('the settings tab: the forget days and the two-step delete of everything', async (t) => {
  const page = await signedInPage(t, browser, server);
  await page.goto('/#/settings/peoplecars');
  const main = page.locator('.pc-settings');
  await main.waitFor();
  assert.equal(await page.getByRole('switch', { name: 'Recognise and name people, cars and animals' }).isChecked(), true);
  assert.match(await main.locator('.field-hint').first().innerText(), /Recognising passers-by may be restricted by privacy laws where you live\. Faces and looks are compared only on this server and are never shared\./);
  assert.match(await main.locator('.pc-kept').innerText(), /^\d+ names and \d+ sightings kept/);
  const stored = async () => (await (await server.api('/api/people-settings', { cookie: owner })).json()).settings;

  const forget = page.getByRole('switch', { name: 'Forget people, cars and animals seen only once or twice' });
  if (await forget.isChecked()) {
    await page.locator('.switch', { hasText: 'Forget people' }).click();
    await eventually(async () => (await stored()).forgetDays === 0, 'forgetting off');
  }
  assert.equal(await page.getByRole('spinbutton', { name: 'Forget after (days)' }).count(), 0);
  await page.locator('.switch', { hasText: 'Forget people' }).click();
  await eventually(async () => (await stored()).forgetDays === 30, 'on sets 30 days');
  const days = page.getByRole('spinbutton', { name: 'Forget after (days)' });
  for (const [typed, held] of [['45', 45], ['0', 30], ['5000', 3650], ['', 30], ['7', 7]]) {
    await days.fill(typed);
    await days.blur();
    await eventually(async () => (await days.inputValue()) === String(held), `the field holding ${held} for "${typed}"`);
    await eventually(async () => (await stored()).forgetDays === held, `${held} days stored for "${typed}"`);
  }
  await page.locator('.switch', { hasText: 'Alert me when a regular shows up out of routine' }).click();
  await eventually(async () => (await stored()).routineAlerts === true, 'routine alerts on');
  await dismissToasts(page);
  await screenshots(page, shots, 'settings');

  // Delete everything: Yes, continue…, then only the exact word sends it.
  const del = page.locator('.pc-delete');
  await del.getByRole('button', { name: 'Delete everything' }).click();
  await del.getByRole('button', { name: 'Cancel' }).click();
  await del.getByRole('button', { name: 'Delete everything' }).click();
  await del.getByRole('button', { name: 'Yes, continue…' }).click();
  const word = del.getByRole('textbox', { name: 'Type DELETE to confirm' });
  await word.fill('delete');
  assert.equal(await del.getByRole('button', { name: 'Delete everything' }).isDisabled(), true);
  await screenshots(page, shots, 'settings-delete', { show: del });
  assert.ok(server.sql('SELECT count(*) FROM identities')[0][0][0] > 0);
  await word.fill('DELETE');
  await del.getByRole('button', { name: 'Delete everything' }).click();
  await page.getByText('Everything was deleted').waitFor();
  assert.equal(server.sql('SELECT count(*) FROM identities')[0][0][0], 0);
  await eventually(async () => /^0 names and 0 sightings kept/.test(await main.locator('.pc-kept').innerText()), 'the counts reloaded');
});

test('a user who may not see people gets the not-available page and asks no people route', async (t) => {
  const page = await signedInPage(t, browser, server, { username: 'vic', password: 'secret2' });
  const asked = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/people')) asked.push(r.url()); });
  await page.goto('/#/people');
  await page.getByText('People, Cars & Animals is not available').waitFor();
  assert.ok(await page.getByText('Ask an admin to allow your account to see it.').isVisible());
  assert.equal(await page.getByRole('link', { name: 'Open its settings' }).count(), 0);
  await page.goto(`/#/people/${ANN}`);
  await page.getByText('People, Cars & Animals is not available').waitFor();
  assert.deepEqual(asked, []);
  await screenshots(page, shots, 'not-available');
});
