// The settings area's rules that need no browser: the page search, the working copy's paths, the time
// zone search, the camera clock lines and the remote-access document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PAGES, findPages, getPath, setPath, allZones, matchZones, clockLine, accountLine, runningFor,
} from '../../ui/js/pages/settings.js';
import { homePort, remoteDocument } from '../../ui/js/pages/remote.js';

test('seventeen pages in four groups, each with a known icon', async () => {
  const { hasIcon } = await import('../../ui/js/icons.js');
  assert.equal(PAGES.length, 17);
  assert.deepEqual([...new Set(PAGES.map((p) => p.group))], ['This place', 'Cameras', 'Alerts & connections', 'Server']);
  assert.equal(new Set(PAGES.map((p) => p.id)).size, 17);
  for (const p of PAGES) assert.ok(hasIcon(p.icon), p.icon);
});

test('a page matches when every word is in its label, description or search words', () => {
  const ids = (text) => findPages(text).map((p) => p.id);
  for (const [text, want] of [
    ['time zone', ['general']],
    ['frigate', ['import', 'switch']],
    ['  TIME   Zone ', ['general']],
    ['backup nas', ['storage']],
    ['sign out', ['users']],
    ['zzz', []],
  ]) assert.deepEqual(ids(text), want, text);
  assert.equal(findPages('').length, 17, 'an empty text keeps every page');
});

test('dotted paths: reading through missing objects, and setting creates them', () => {
  const doc = { access: { mode: 'home' }, list: null };
  assert.equal(getPath(doc, 'access.mode'), 'home');
  assert.equal(getPath(doc, 'mqtt.password'), undefined);
  assert.equal(getPath(doc, 'list.x'), undefined);
  setPath(doc, 'mqtt.password', 'p');
  setPath(doc, 'list.x.y', 1);
  setPath(doc, 'access.awayUrl', 'https://a');
  assert.deepEqual(doc, { access: { mode: 'home', awayUrl: 'https://a' }, mqtt: { password: 'p' }, list: { x: { y: 1 } } });
});

test('time zones: the short list without Intl support, UTC first, and the search', () => {
  const short = allZones({});
  assert.equal(short.length, 32);
  assert.equal(short[0], 'UTC');
  assert.ok(short.includes('Australia/Adelaide'));
  assert.deepEqual(allZones({ supportedValuesOf: () => ['Europe/Paris', 'UTC'] }), ['Europe/Paris', 'UTC']);

  const zones = ['America/New_York', 'America/North_Dakota/New_Salem', 'Australia/Adelaide', 'Europe/London'];
  assert.deepEqual(matchZones('adelaide', zones), ['Australia/Adelaide']);
  assert.deepEqual(matchZones('new  york', zones), ['America/New_York']);
  assert.deepEqual(matchZones('new_york', zones), ['America/New_York']);
  assert.deepEqual(matchZones('america/n', zones), ['America/New_York', 'America/North_Dakota/New_Salem']);
  assert.deepEqual(matchZones('   ', zones), zones);
  assert.deepEqual(matchZones('atlantis', zones), []);
});

test('camera clock lines', () => {
  for (const [r, want] of [
    [{ offBy: 5400, synced: true }, 'Corrected (was 1.5 h off)'],
    [{ offBy: -5400, synced: true }, 'Corrected (was 1.5 h off)'],
    [{ offBy: 3600, synced: true }, 'Corrected (was 1.0 h off)'],
    [{ offBy: 3599, synced: true }, 'Corrected (was 3599 s off)'],
    [{ offBy: 3, synced: true }, 'Corrected (was 3 s off)'],
    [{ offBy: 2, synced: false }, 'Exact'],
    [{ offBy: -2, synced: false }, 'Exact'],
    [{ offBy: 0, synced: false, error: 'x'.repeat(500) }, 'Needs a one-time setting on the camera. ' + 'x'.repeat(400)],
    [{ offBy: 40, synced: true, error: 'ignored once set' }, 'Corrected (was 40 s off)'],
  ]) assert.equal(clockLine(r), want, JSON.stringify(r).slice(0, 60));
});

test('account lines', () => {
  assert.equal(accountLine({ role: 'admin', cameras: ['a'] }), 'Admin (full control) · All cameras · People, Cars & Animals');
  assert.equal(accountLine({ role: 'admin', people: false }), 'Admin (full control) · All cameras');
  assert.equal(accountLine({ role: 'viewer', cameras: [] }), 'Viewer · All cameras');
  assert.equal(accountLine({ role: 'viewer', cameras: ['a'], people: true }), 'Viewer · 1 camera · People, Cars & Animals');
  assert.equal(accountLine({ role: 'user', cameras: ['a', 'b'] }), 'Viewer · 2 cameras');
});

test('running time', () => {
  assert.deepEqual([5.9, 125, 7500, 3 * 86400 + 4 * 3600 + 5].map(runningFor), ['5s', '2m 5s', '2h 5m', '3d 4h']);
});

test('remote access: the port of the home address and the saved document', () => {
  for (const [home, port] of [
    ['http://192.168.1.20:8600', '8600'], ['http://192.168.1.20:9000/', '9000'], ['http://nas.local', '8600'],
    ['', '8600'], ['http://[fe80::1]:8123', '8123'],
  ]) assert.equal(homePort(home), port, home);

  const view = { siteName: 'Hill', publicUrl: 'https://old.example', access: { mode: 'public', homeUrl: 'h', awayUrl: 'https://old.example' }, secrets: {} };
  const home = remoteDocument(view, { mode: 'home', homeUrl: 'http://h:8600', awayUrl: 'https://a.example' });
  assert.equal(home.publicUrl, '', 'home empties the public address');
  assert.deepEqual(home.access, { mode: 'home', homeUrl: 'http://h:8600', awayUrl: 'https://a.example' });
  assert.equal(remoteDocument(view, { mode: 'public', homeUrl: '', awayUrl: '' }).publicUrl, 'https://old.example',
    'an away choice without an address leaves it');
  assert.equal(remoteDocument(view, { mode: 'tailscale', homeUrl: '', awayUrl: 'https://t.ts.net:8601' }).publicUrl, 'https://t.ts.net:8601');
  assert.equal(view.access.mode, 'public', 'the fetched copy is not changed');
});
