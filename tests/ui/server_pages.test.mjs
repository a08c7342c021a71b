// The rules of the Ready check, Health and updates pieces that need no browser: which cameras the
// low-quality plan changes, the forecast's totals, the headings and figures, the cap on solved rows,
// and the wait for the new version after an install.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lowPlanCameras, withLowPlan, forecastTotals, readyHeading, appsAddress } from '../../ui/js/pages/ready.js';
import { doctorText, shareText, splitProblems, newestFixes, actionText } from '../../ui/js/pages/health.js';
import { updatePill, awaitNewVersion, watchForNewVersion } from '../../ui/js/pages/updates-card.js';

test('the low-quality plan takes only cameras with a sub stream that record, and keeps their other fields', () => {
  const cam = (id, subUrl, mode) => ({ id, full: { id, subUrl, record: mode === undefined ? undefined : { mode, audio: 'aac' } } });
  const list = [
    cam('both', 'rtsp://a/sub', 'events'), cam('nosub', '', 'continuous'), cam('off', 'rtsp://c/sub', 'off'),
    cam('unset', 'rtsp://d/sub', undefined), { id: 'bare' },
  ];
  assert.deepEqual(lowPlanCameras(list).map((c) => c.id), ['both', 'unset']);
  assert.deepEqual(withLowPlan(list[0].full), {
    id: 'both', subUrl: 'rtsp://a/sub', record: { mode: 'continuous', stream: 'sub', eventStream: 'main', audio: 'aac' },
  });
});

test('the forecast total counts the low-plan need only for cameras with a sub stream', () => {
  const totals = forecastTotals([
    { needBytes: 100, lowPlanBytes: 30, hasSub: true },
    { needBytes: 50, lowPlanBytes: 0, hasSub: false },
  ]);
  assert.deepEqual(totals, { now: 150, plan: 80 });
});

test("the alerts QR code carries the server's own address, else this page's", () => {
  const loc = { origin: 'https://cams.example.net', pathname: '/' };
  for (const [state, want] of [
    [{ addresses: { home: 'http://192.168.1.5:8080' } }, 'http://192.168.1.5:8080/#/settings/apps'],
    [{ addresses: { home: 'http://nvr.lan/wardvale/' } }, 'http://nvr.lan/wardvale/#/settings/apps'],
    [{ addresses: { home: '' } }, 'https://cams.example.net/#/settings/apps'],
    [{}, 'https://cams.example.net/#/settings/apps'],
    [null, 'https://cams.example.net/#/settings/apps'],
  ]) assert.equal(appsAddress(state, loc), want, JSON.stringify(state));
});

test('headings and figures', () => {
  for (const [r, want] of [
    [{ done: 9, total: 9, frigate: true }, 'Everything is ready'],
    [{ done: 3, total: 9, frigate: true }, 'Getting ready to switch from Frigate'],
    [{ done: 3, total: 9, frigate: false }, 'Almost there'],
  ]) assert.equal(readyHeading(r), want);
  for (const [repair, want] of [[{}, 'Off'], [{ ai: true }, 'Suggests'], [{ ai: true, aiApply: true }, 'Fixes itself'], [{ aiApply: true }, 'Off']]) {
    assert.equal(doctorText(repair), want, JSON.stringify(repair));
  }
  for (const [share, want] of [[0.05, 'under 0.1'], [0.1, '0.1'], [12.345, '12.3'], [undefined, '']]) assert.equal(shareText(share), want);
  for (const [u, want] of [
    [{ available: true, lastCheck: 0 }, 'Update ready'],
    [{ available: false, lastCheck: 5, error: '' }, 'Up to date'],
    [{ available: false, lastCheck: 5, error: 'host answered 404' }, ''],
    [{ available: false, lastCheck: 0, error: '' }, ''],
  ]) assert.equal(updatePill(u), want, JSON.stringify(u));
});

test('open problems first; at most 30 solved rows; the four newest repairs, newest first', () => {
  const list = [
    ...Array.from({ length: 2 }, (_, i) => ({ key: 'o' + i, status: 'open' })),
    ...Array.from({ length: 40 }, (_, i) => ({ key: 's' + i, status: i % 2 ? 'fixed' : 'ignored' })),
  ];
  const { open, solved, solvedShown } = splitProblems(list);
  assert.deepEqual(open.map((p) => p.key), ['o0', 'o1']);
  assert.equal(solved.length, 40);
  assert.equal(solvedShown.length, 30);
  assert.deepEqual(newestFixes([1, 2, 3, 4, 5, 6].map((at) => ({ at }))).map((f) => f.at), [6, 5, 4, 3]);
  const name = (id) => ({ yard: 'Yard' })[id] || id;
  assert.equal(actionText({ type: 'camera', camera: 'yard', changes: { live: { quality: 'sub' } } }, name), 'Yard: {"live":{"quality":"sub"}}');
  assert.equal(actionText({ type: 'restart_stream', camera: 'yard' }, name), 'Reconnect Yard');
  assert.equal(actionText({ type: 'setting', path: 'performance.maxFFmpeg', value: 2 }, name), 'performance.maxFFmpeg → 2');
});

test('after an install the page reloads once the server names another version, and gives up after 120 tries', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const step = async () => { t.mock.timers.tick(3000); for (let i = 0; i < 5; i++) await Promise.resolve(); };

  // Down for a while, then the same version, then the new one.
  const answers = [null, null, '1.10.16', '1.11.0'];
  let asked = 0;
  let reloaded = 0;
  awaitNewVersion('1.10.16', () => reloaded++, {
    ask: async () => {
      const v = answers[Math.min(asked++, answers.length - 1)];
      if (!v) throw new Error('down');
      return { version: v };
    },
  });
  for (let i = 0; i < 3; i++) await step();
  assert.equal(reloaded, 0);
  await step();
  assert.equal(reloaded, 1);
  for (let i = 0; i < 3; i++) await step();
  assert.equal(asked, 4, 'no more asking after the reload');

  let never = 0;
  awaitNewVersion('1.10.16', () => reloaded++, { ask: async () => { never++; return { version: '1.10.16' }; } });
  for (let i = 0; i < 130; i++) await step();
  assert.equal(never, 120);
  assert.equal(reloaded, 1);
});

test('one watch for the new version per page: a second install replaces the first', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const step = async () => { t.mock.timers.tick(3000); for (let i = 0; i < 5; i++) await Promise.resolve(); };
  const asked = { first: 0, second: 0 };
  const reloads = [];
  watchForNewVersion('1.0.0', { reload: () => reloads.push('first'), ask: async () => { asked.first++; return { version: '1.0.0' }; } });
  await step();
  watchForNewVersion('1.0.0', { reload: () => reloads.push('second'), ask: async () => { asked.second++; return { version: '2.0.0' }; } });
  for (let i = 0; i < 3; i++) await step();
  assert.deepEqual(asked, { first: 1, second: 1 });
  assert.deepEqual(reloads, ['second']);
});
