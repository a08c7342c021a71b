// Alert questions in a real browser against the real server, seeded with events, their pictures (made
// by ffmpeg), identities, sightings and alert_questions rows: the full sheet of a "confirm", a "who" and
// a "useful" question, Not useful with a reason and with a note, the compact people-only sheet in the
// events viewer, the "Questions waiting" card (Skip all, Not now, an answered row leaving, a reload on
// a live "ask" message) and a viewer who never sees a people part.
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

// Identities and their sightings (one per event that shows them).
const ANN = 1;
const BOB = 2;
const NEW = 3;   // someone not named yet
const CARL = 4;

// Events by what their question is.
const E = { confirm: 101, who: 102, useful: 103, compact: 104, viewer: 105, card: 106 };
const SID = { confirm: 11, who: 12, compact: 14, card: 16 };

const QUICK = {
  who: [{ id: 'name', label: 'Who is this?', open: true }, { id: 'passerby', label: 'Just a passer-by' }, { id: 'legit', label: 'Legit' }],
  confirm: (name) => [{ id: 'yes', label: 'Yes, it’s ' + name }, { id: 'other', label: 'Someone else', open: true }, { id: 'legit', label: 'Legit' }],
  useful: [{ id: 'legit', label: 'Legit' }],
};

function askData(kind, event, { identity = 0, sighting = 0, name = '' } = {}) {
  const a = { kind, event };
  if (identity) a.identity = identity;
  if (sighting) a.sighting = sighting;
  if (name) a.name = name;
  a.question = kind === 'confirm' ? `Is this ${name}?` : kind === 'who' ? 'Who is this?' : 'Was this alert useful?';
  a.quick = kind === 'confirm' ? QUICK.confirm(name) : QUICK[kind];
  return a;
}

const media = () => path.join(path.dirname(server.dataDir), 'media');

// A test pattern as a picture under the media folder; gives its stored path.
function picture(rel, source, size = '640x360') {
  mkdirSync(path.dirname(path.join(media(), rel)), { recursive: true });
  ffmpeg('-f', 'lavfi', '-i', `${source}=size=${size}:rate=1`, '-frames:v', '1', path.join(media(), rel));
  return rel;
}

// One event with its snapshot, and its question row when `ask` names a kind.
function seedEvent({ id, cam, ago, who = [], ask = '', identity = 0, sighting = 0, name = '', verdict = '', snapshot = true }) {
  const start = Date.now() - ago;
  const snap = snapshot ? picture(`events/${cam}/${id}.jpg`, ['testsrc2', 'smptebars', 'rgbtestsrc', 'testsrc'][id % 4]) : '';
  const statements = [{
    q: 'INSERT INTO events(id,camera,kind,label,start,end,snapshot,data,verdict) VALUES(?,?,?,?,?,?,?,?,?)',
    args: [id, cam, 'object', 'person', start, start + 8000, snap, JSON.stringify(who.length ? { who } : {}), verdict],
  }];
  if (ask) {
    statements.push({
      q: 'INSERT INTO alert_questions(event_id,camera,kind,identity,sid,data,created) VALUES(?,?,?,?,?,?,?)',
      args: [id, cam, ask, identity, sighting, JSON.stringify(askData(ask, id, { identity, sighting, name })), start + 1000],
    });
  }
  server.sql(...statements);
}

function seedSighting(id, identity, cam, event, ago) {
  const pic = picture(`people/seed/${id}.jpg`, 'mandelbrot', '320x240');
  const ts = Date.now() - ago;
  server.sql({
    q: 'INSERT INTO sightings(id,identity,kind,camera,event_id,ts,picture,created) VALUES(?,?,?,?,?,?,?,?)',
    args: [id, identity, 'person', cam, event, ts, pic, ts],
  });
}

// The server keeps the waiting list until it writes events or questions itself: rows put straight into the
// database are made known by answering a throwaway question through the API.
let throwaway = 900;
async function noticeSeeds() {
  const id = throwaway++;
  seedEvent({ id, cam: front, ago: MIN, ask: 'useful', snapshot: false });
  const res = await server.api(`/api/ask/${id}/answer`, { method: 'POST', cookie: owner, body: { answer: 'legit' } });
  assert.equal(res.status, 200, await res.text());
}

const rowOf = (event) => server.sql({ q: 'SELECT state, answer FROM alert_questions WHERE event_id=?', args: [event] })[0][0];

before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  // The identities go in before anything reads the people cache, which is filled on first use.
  const now = Date.now();
  server.sql({
    q: 'INSERT INTO identities(id,kind,name,named,first_seen,last_seen,sightings,created) VALUES '
      + '(?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?)',
    args: [
      ANN, 'person', 'Ann', 1, now - 9 * MIN, now - 5 * MIN, 2, now - 9 * MIN,
      BOB, 'person', 'Bob', 1, now - 60 * MIN, now - 30 * MIN, 1, now - 60 * MIN,
      NEW, 'person', 'Person 3', 0, now - 7 * MIN, now - 7 * MIN, 1, now - 7 * MIN,
      CARL, 'person', 'Carl', 1, now - 90 * MIN, now - 80 * MIN, 1, now - 90 * MIN,
    ],
  });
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

  const who = (id, name, sid) => [{ id, name, kind: 'person', sid }];
  seedSighting(SID.confirm, ANN, front, E.confirm, 5 * MIN);
  seedSighting(SID.who, NEW, drive, E.who, 7 * MIN);
  seedSighting(SID.compact, ANN, front, E.compact, 12 * MIN);
  seedSighting(21, BOB, drive, 0, 30 * MIN);
  seedSighting(SID.card, BOB, drive, E.card, 40 * MIN);
  seedSighting(22, CARL, drive, 0, 80 * MIN);
  seedEvent({ id: E.confirm, cam: front, ago: 5 * MIN, who: who(ANN, 'Ann', SID.confirm), ask: 'confirm', identity: ANN, sighting: SID.confirm, name: 'Ann' });
  seedEvent({ id: E.who, cam: drive, ago: 7 * MIN, who: who(NEW, 'Person 3', SID.who), ask: 'who', identity: NEW, sighting: SID.who });
  seedEvent({ id: E.useful, cam: front, ago: 3 * MIN, ask: 'useful' });
  seedEvent({ id: E.compact, cam: front, ago: 12 * MIN, who: who(ANN, 'Ann', SID.compact), ask: 'confirm', identity: ANN, sighting: SID.compact, name: 'Ann' });
  seedEvent({ id: E.viewer, cam: drive, ago: 20 * MIN, ask: 'who', identity: NEW, sighting: SID.who });
  seedEvent({ id: E.card, cam: drive, ago: 40 * MIN, who: who(BOB, 'Bob', SID.card), ask: 'confirm', identity: BOB, sighting: SID.card, name: 'Bob' });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// The answers the page posts, as { event, body }.
function answersOf(page) {
  const sent = [];
  page.on('request', (r) => {
    const m = /^\/api\/ask\/(\d+)\/answer$/.exec(new URL(r.url()).pathname);
    if (m && r.method() === 'POST') sent.push({ event: Number(m[1]), body: r.postDataJSON() });
  });
  return sent;
}

const done = (page) => page.locator('.ask-done');

test('the full sheet of a "confirm" question: pictures, Someone else with its picker, Yes', async (t) => {
  const page = await signedInPage(t, browser, server);
  const sent = answersOf(page);
  await page.goto(`/#/ask/${E.confirm}`);
  const sheet = page.locator('.ask-sheet');
  await sheet.locator('.ask-people-part h3', { hasText: 'Is this Ann?' }).waitFor();
  assert.match(await page.locator('.ask-head .muted').innerText(), /^Front door · \dm ago$/);
  assert.deepEqual(await sheet.locator('figcaption').allInnerTexts(), ['This alert', 'Ann']);
  const srcs = await sheet.locator('.ask-picture img').evaluateAll((imgs) => imgs.map((i) => new URL(i.src).pathname));
  assert.deepEqual(srcs, [`/api/people-sightings/${SID.confirm}/picture.jpg`, `/api/people/${ANN}/photo.jpg`]);
  await eventually(() => sheet.locator('.ask-picture img').evaluateAll((imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0)),
    'the pictures to load');
  assert.equal(await sheet.locator('.ask-useful-part h3').innerText(), 'And the alert itself?');
  assert.equal(await page.locator('.ask-links a', { hasText: 'Open the event' }).getAttribute('href'), `#/events/${E.confirm}`);
  assert.equal(await page.locator('.ask-links a', { hasText: 'Questions waiting' }).getAttribute('href'), '#/training');
  await screenshots(page, shots, 'sheet-confirm');

  // Someone else: the picker lists the other named people, filtered by the typed text; Back returns.
  await sheet.getByRole('button', { name: 'Someone else' }).click();
  const picker = sheet.getByRole('group', { name: 'Who was it really?' });
  await picker.waitFor();
  assert.deepEqual(await picker.locator('.ask-people .chip').allInnerTexts(), ['Bob', 'Carl']);
  await picker.getByPlaceholder('Type a name').fill('CA');
  assert.deepEqual(await picker.locator('.ask-people .chip').allInnerTexts(), ['Carl']);
  assert.equal(await picker.getByPlaceholder('Type a name').getAttribute('maxlength'), '40');
  await screenshots(page, shots, 'sheet-confirm-picker');
  await picker.getByRole('button', { name: 'Back' }).click();

  await sheet.getByRole('button', { name: 'Yes, it’s Ann' }).click();
  await done(page).waitFor();
  assert.equal(await done(page).innerText(), 'Thanks. It learns Ann better.');
  assert.deepEqual(sent, [{ event: E.confirm, body: { answer: 'yes', sighting: SID.confirm } }]);
  assert.equal(await sheet.locator('.ask-people-part').count(), 0, 'the people part is answered');
  assert.deepEqual(rowOf(E.confirm), ['answered', 'yes']);

  // An event that isn't there: the failure with its reason and a retry.
  await page.goto('/#/ask/999999');
  const failed = page.locator('.ask-failed');
  await failed.getByText('This question didn’t load').waitFor();
  assert.equal(await failed.locator('.muted').innerText(), 'event not found');
  await failed.getByRole('button', { name: 'Try again' }).waitFor();
  assert.equal(await page.locator('.ask-head .page-title').innerText(), 'Alert');
});

test('the full sheet of a "who" question: a typed name answers "name"', async (t) => {
  const page = await signedInPage(t, browser, server, { viewport: { width: 390, height: 844 } });
  const sent = answersOf(page);
  await page.goto(`/#/ask/${E.who}`);
  const sheet = page.locator('.ask-sheet');
  const picker = sheet.getByRole('group', { name: 'Their name' });
  await picker.waitFor();
  assert.equal(await sheet.locator('.ask-people-part h3').innerText(), 'Who is this?');
  assert.deepEqual(await sheet.locator('figcaption').allInnerTexts(), ['This alert'], 'no photo of an unnamed person');
  assert.deepEqual(await picker.locator('.ask-people .chip').allInnerTexts(), ['Ann', 'Bob', 'Carl']);
  for (const name of ['Don’t know – just a passer-by', 'Not a person']) await picker.getByRole('button', { name }).waitFor();
  await picker.getByPlaceholder('Type a name').fill('  Dora ');
  await picker.getByRole('button', { name: 'Save' }).click();
  await done(page).waitFor();
  assert.equal(await done(page).innerText(), 'Thanks. Now it’s Dora.');
  assert.deepEqual(sent, [{ event: E.who, body: { answer: 'name', sighting: SID.who, name: 'Dora' } }]);
  assert.deepEqual(rowOf(E.who), ['answered', 'name']);
});

test('the full sheet of a "useful" question: Legit, then Not useful with a reason and with a note', async (t) => {
  const page = await signedInPage(t, browser, server);
  const sent = answersOf(page);
  await page.goto(`/#/ask/${E.useful}`);
  const sheet = page.locator('.ask-sheet');
  await sheet.locator('.ask-useful-part h3', { hasText: 'Was this alert useful?' }).waitFor();
  assert.equal(await sheet.locator('.ask-people-part').count(), 0);
  assert.deepEqual(await sheet.locator('figcaption').allInnerTexts(), ['This alert']);

  await sheet.getByRole('button', { name: 'Legit' }).click();
  await done(page).filter({ hasText: 'Thanks. Alerts like this keep coming.' }).waitFor();
  assert.equal(await sheet.locator('.ask-said').innerText(), 'You said Legit. You can change it:');
  assert.equal(await sheet.getByRole('button', { name: 'Legit' }).getAttribute('aria-pressed'), 'true');

  // Not useful answers at once, then offers the reasons; a reason answers again with its key.
  await sheet.getByRole('button', { name: 'Not useful' }).click();
  await done(page).filter({ hasText: 'Got it. Fewer alerts like this.' }).waitFor();
  const why = sheet.getByRole('group', { name: 'Why not?' });
  await why.waitFor();
  assert.equal(await sheet.locator('.ask-said').innerText(), 'You said Not useful. You can change it:');
  assert.deepEqual(await why.locator('.chip').allInnerTexts(), ['Wind or trees', 'Spider web', 'Insects', 'Rain or snow',
    'Shadows or lights', 'An animal', 'Car on the road', 'Something else']);
  await screenshots(page, shots, 'sheet-useful-why');
  await why.getByRole('button', { name: 'Spider web' }).click();
  await eventually(() => sent.length === 3, 'the reason');
  await why.waitFor({ state: 'detached' });
  assert.equal(server.sql({ q: "SELECT json_extract(data,'$.reason') FROM events WHERE id=?", args: [E.useful] })[0][0][0], 'web');

  // Something else takes a few words of the owner's own.
  await sheet.getByRole('button', { name: 'Not useful' }).click();
  await why.getByRole('button', { name: 'Something else' }).click();
  const note = sheet.getByLabel('What was it? (a few words)');
  assert.equal(await note.getAttribute('maxlength'), '200');
  await note.fill('The neighbour’s cat on the wall');
  await sheet.getByRole('button', { name: 'Send' }).click();
  await eventually(() => sent.length === 5, 'the note');
  await note.waitFor({ state: 'detached' });
  assert.deepEqual(sent.map((s) => s.body), [
    { answer: 'legit' }, { answer: 'notuseful' }, { answer: 'notuseful', reason: 'web' },
    { answer: 'notuseful' }, { answer: 'notuseful', reason: 'other', note: 'The neighbour’s cat on the wall' },
  ]);
  const [[verdict, data]] = server.sql({ q: 'SELECT verdict, data FROM events WHERE id=?', args: [E.useful] })[0];
  assert.equal(verdict, 'false');
  assert.equal(JSON.parse(data).reasonNote, 'The neighbour’s cat on the wall');

  // Skip the reason closes the offer with the usual words.
  await sheet.getByRole('button', { name: 'Not useful' }).click();
  await sheet.getByRole('button', { name: 'Skip the reason' }).click();
  await why.waitFor({ state: 'detached' });
  assert.equal(await done(page).innerText(), 'Got it. Fewer alerts like this.');
  assert.equal(sent.length, 6);
});

test('the compact people-only sheet in the events viewer', async (t) => {
  const page = await signedInPage(t, browser, server);
  const sent = answersOf(page);
  await page.goto(`/#/events/${E.compact}`);
  const block = page.locator('.ev-side .ask-block');
  await block.locator('h3', { hasText: 'Is this Ann?' }).waitFor();
  assert.equal(await block.locator('.ask-picture').count(), 0, 'no pictures');
  assert.equal(await block.locator('.ask-useful-part').count(), 0, 'people only');
  await page.locator('.ev-answer').waitFor();  // the viewer's own Real and False alarm stay
  await screenshots(page, shots, 'compact', { show: block });
  await block.getByRole('button', { name: 'Yes, it’s Ann' }).click();
  await block.locator('.ask-done', { hasText: 'Thanks. It learns Ann better.' }).waitFor();
  assert.deepEqual(sent, [{ event: E.compact, body: { answer: 'yes', sighting: SID.compact } }]);

  // An event whose question is not about a person shows no block.
  const asked = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/ask/${E.useful}`);
  await page.goto(`/#/events/${E.useful}`);
  await page.locator('.ev-answer').waitFor();
  assert.equal((await (await asked).json()).ask.kind, 'useful');
  assert.equal(await page.locator('.ask-block').count(), 0);
});

test('the compact sheet on an alert card answers and moves on', async (t) => {
  const page = await signedInPage(t, browser, server, { viewport: { width: 390, height: 844 } });
  const sent = answersOf(page);
  await page.goto(`/#/alerts?event=${E.card}`);
  const card = page.locator(`.av-card[data-id="${E.card}"]`);
  const block = card.locator('.ask-block');
  await block.locator('h3', { hasText: 'Is this Bob?' }).waitFor();
  await screenshots(page, shots, 'alert-card', { show: block });
  await block.getByRole('button', { name: 'Yes, it’s Bob' }).click();
  await block.locator('.ask-done', { hasText: 'Thanks. It learns Bob better.' }).waitFor();
  assert.deepEqual(sent, [{ event: E.card, body: { answer: 'yes', sighting: SID.card } }]);
  await eventually(async () => (await card.getAttribute('aria-hidden')) === 'true', 'the next card');
});

test('a viewer never sees a people part', async (t) => {
  const page = await signedInPage(t, browser, server, { username: 'vic', password: 'secret2' });
  const sent = answersOf(page);
  const sheets = [];
  page.on('response', async (r) => {
    if (/^\/api\/ask\/\d+$/.test(new URL(r.url()).pathname)) sheets.push(await r.json());
  });
  await page.goto(`/#/ask/${E.viewer}`);
  const sheet = page.locator('.ask-sheet');
  await sheet.locator('.ask-useful-part h3', { hasText: 'Was this alert useful?' }).waitFor();
  assert.equal(await page.locator('.ask-people-part').count(), 0);
  assert.equal(await page.locator('.ask-links a', { hasText: 'Questions waiting' }).count(), 0);
  assert.equal(sheets.at(-1).canPeople, false);
  assert.equal(sheets.at(-1).ask.kind, 'useful');
  await sheet.getByRole('button', { name: 'Legit' }).click();
  await done(page).filter({ hasText: 'Thanks. Alerts like this keep coming.' }).waitFor();
  assert.deepEqual(sent, [{ event: E.viewer, body: { answer: 'legit' } }]);

  // Nor in the events viewer.
  await page.goto(`/#/events/${E.who}`);
  await page.locator('.ev-answer').waitFor();
  assert.equal(await page.locator('.ask-block').count(), 0);
});

test('questions waiting: the list, an answered row leaving, a live reload, Not now and Skip all', async (t) => {
  server.sql("UPDATE alert_questions SET state='skipped' WHERE state='open'");
  const base = 300;
  seedEvent({ id: base + 1, cam: drive, ago: 30 * MIN, ask: 'who', identity: NEW, sighting: SID.who });
  seedEvent({ id: base + 2, cam: front, ago: 2 * MIN, ask: 'useful' });
  seedEvent({ id: base + 3, cam: drive, ago: 4 * MIN, ask: 'useful', snapshot: false });
  seedEvent({ id: base + 4, cam: front, ago: 6 * MIN, ask: 'useful' });
  await noticeSeeds();

  const page = await signedInPage(t, browser, server);
  await page.clock.install();
  await page.goto('/#/training');
  const card = page.locator('.ask-waiting');
  const rows = card.locator('.ask-row');
  const events = () => rows.evaluateAll((list) => list.map((r) => Number(r.dataset.event)));
  await eventually(async () => (await rows.count()) === 4, 'four rows');
  assert.deepEqual(await events(), [base + 1, base + 2, base + 3, base + 4], 'people first, then newest first');
  assert.equal(await card.locator('.ask-count').innerText(), '4');
  assert.equal(await card.locator('.ask-line').innerText(),
    '1 about a person first, then alerts to mark Legit or Not useful. Every answer teaches it.');
  assert.deepEqual(await rows.locator('.ask-row-question').allInnerTexts(),
    ['Who is this?', 'Was this alert useful?', 'Was this alert useful?', 'Was this alert useful?']);
  assert.equal(await rows.nth(2).locator('.ask-thumb img').count(), 0, 'a bell without a snapshot');
  assert.equal(new URL(await rows.nth(0).locator('.ask-thumb img').getAttribute('src'), server.url).pathname,
    `/api/people-sightings/${SID.who}/picture.jpg`);

  // Opening a row shows the full sheet; an answered row stays 900 ms, then leaves.
  const second = card.locator(`.ask-row[data-event="${base + 2}"]`);
  await second.locator('.ask-row-head').click();
  await second.getByRole('button', { name: 'Legit' }).waitFor();
  await screenshots(page, shots, 'waiting', { show: card.locator('h2') });
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  await second.getByRole('button', { name: 'Legit' }).click();
  await second.locator('.ask-done').waitFor();
  assert.equal(await second.getAttribute('class'), 'ask-row open answered');
  await page.clock.runFor(800);
  assert.equal(await second.count(), 1, 'still there before 900 ms');
  await page.clock.runFor(150);
  await second.waitFor({ state: 'detached' });
  await page.clock.resume();
  assert.deepEqual(rowOf(base + 2), ['answered', 'legit']);

  // An answer given elsewhere comes as a live "ask" message: the card loads again.
  const res = await server.api(`/api/ask/${base + 4}/answer`, { method: 'POST', cookie: owner, body: { answer: 'legit' } });
  assert.equal(res.status, 200, await res.text());
  await eventually(async () => JSON.stringify(await events()) === JSON.stringify([base + 1, base + 3]), 'the live reload');

  // Not now skips one row.
  const third = card.locator(`.ask-row[data-event="${base + 3}"]`);
  await third.locator('.ask-row-head').click();
  await third.getByRole('button', { name: 'Not now' }).click();
  await third.waitFor({ state: 'detached' });
  assert.deepEqual(rowOf(base + 3), ['skipped', '']);
  assert.equal(await card.getByRole('button', { name: 'Skip all' }).count(), 0, 'Skip all needs more than one');

  // Not useful keeps the row for its reason, through the reload its answer brings; the reason lets it go.
  seedEvent({ id: base + 5, cam: front, ago: 1 * MIN, ask: 'useful' });
  await noticeSeeds();
  await page.reload();
  const fifth = card.locator(`.ask-row[data-event="${base + 5}"]`);
  await fifth.locator('.ask-row-head').click();
  const reloaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/ask-waiting');
  await fifth.getByRole('button', { name: 'Not useful' }).click();
  await fifth.getByRole('group', { name: 'Why not?' }).waitFor();
  await reloaded;
  await fifth.getByRole('button', { name: 'Spider web' }).click();
  await fifth.waitFor({ state: 'detached' });
  assert.deepEqual(rowOf(base + 5), ['answered', 'notuseful']);

  // Skip all skips every open row.
  seedEvent({ id: base + 6, cam: front, ago: 1 * MIN, ask: 'useful' });
  await noticeSeeds();
  await page.reload();
  await eventually(async () => (await rows.count()) === 2, 'two rows again');
  await card.getByRole('button', { name: 'Skip all' }).click();
  await card.locator('.ask-empty', { hasText: 'Nothing waiting. Questions from alerts you didn’t answer show up here.' }).waitFor();
  assert.deepEqual([rowOf(base + 1), rowOf(base + 6)], [['skipped', ''], ['skipped', '']]);
  await screenshots(page, shots, 'waiting-empty', { show: card.locator('h2') });
});
