// The Performance page's rules that need no browser: what a profile sets, the camera documents it
// writes, the one-after-the-other camera save, the value lists and the usage figures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PROFILES, withProfile, withMotion, applyMotion, failedText, choicesWith, usageFigures, profileLine, profileInUse,
} from '../../ui/js/pages/performance.js';

test('a profile sets its performance values and name, keeping the rest of the group', () => {
  const perf = { profile: 'ultralight', hwaccel: 'vaapi', gifWidth: 800, gifFps: 10, gifSeconds: 9, gifPreSec: 2,
    snapWidth: 0, liveDefault: 'sub', eventVideo: 'hd', maxFFmpeg: 7, noKeepWarm: true };
  const rows = {
    ultralight: [360, 5, 3, 1280, 'auto', 1],
    balanced: [480, 6, 4, 1280, 'auto', 2],
    quality: [640, 8, 5, 1920, 'main', 3],
  };
  assert.deepEqual(PROFILES.map((p) => p.id), Object.keys(rows));
  for (const [id, [gifWidth, gifFps, gifSeconds, snapWidth, liveDefault, maxFFmpeg]] of Object.entries(rows)) {
    assert.deepEqual(withProfile(perf, id), {
      ...perf, profile: id, gifWidth, gifFps, gifSeconds, snapWidth, liveDefault, maxFFmpeg,
    }, id);
  }
  assert.equal(perf.gifWidth, 800, 'the group passed in is not changed');
  assert.deepEqual(withProfile(perf, 'turbo'), perf, 'an unknown profile changes nothing');
});

test("a camera gets the profile's motion values and keeps everything else", () => {
  const cam = {
    id: 'yard', name: 'Yard', mainUrl: 'rtsp://yard/1', zones: [{ id: 'z1', kind: 'privacy', points: [[0, 0], [1, 0], [1, 1]] }],
    detect: { source: 'server', minScore: 0.5,
      server: { mode: 'fps', fps: 3, width: 480, sensitivity: 70, minArea: 1.5, gapSec: 20, learned: [3, 4], ignore: [9] } },
  };
  const keep = { sensitivity: 70, minArea: 1.5, gapSec: 20, learned: [3, 4], ignore: [9] };
  for (const [id, motion] of [
    ['ultralight', { mode: 'keyframes', fps: 3, width: 160 }],  // fps stays the camera's own
    ['balanced', { mode: 'fps', fps: 2, width: 240 }],
    ['quality', { mode: 'fps', fps: 5, width: 320 }],
  ]) {
    const out = withMotion(cam, id);
    assert.deepEqual(out.detect.server, { ...keep, ...motion }, id);
    assert.deepEqual({ ...out, detect: { ...out.detect, server: cam.detect.server } }, cam, id);
  }
  assert.equal(cam.detect.server.width, 480, 'the document passed in is not changed');
  // A camera whose document has no detection group yet.
  assert.deepEqual(withMotion({ id: 'new', name: 'New' }, 'balanced').detect, { server: { mode: 'fps', fps: 2, width: 240 } });
});

test('cameras are written one after the other; a failure is counted and the rest still go', async () => {
  const cams = [
    { id: 'yard', name: 'Yard', full: { id: 'yard', name: 'Yard', detect: { server: { mode: 'fps', fps: 1, width: 320 } } } },
    { id: 'door', name: 'Door', full: { id: 'door', name: 'Door' } },
    { id: 'shed', name: 'Shed' },  // no editor document
    { id: 'gate', full: { id: 'gate', name: 'Gate' } },
  ];
  const log = [];
  let running = 0;
  const failed = await applyMotion(cams, 'quality', async (id, doc) => {
    assert.equal(running++, 0, 'one at a time');
    log.push([id, doc.detect.server]);
    await new Promise((r) => setImmediate(r));
    running--;
    if (id === 'door') throw new Error('Not found');
  });
  const motion = { mode: 'fps', fps: 5, width: 320 };
  assert.deepEqual(log, [['yard', motion], ['door', motion], ['gate', motion]]);
  assert.deepEqual(failed, [
    { id: 'door', name: 'Door', error: 'Not found' },
    { id: 'shed', name: 'Shed', error: 'its settings did not load' },
  ]);
  assert.deepEqual(await applyMotion([], 'quality', () => assert.fail('nothing to write')), []);
  assert.equal(failedText(1), '1 camera could not be changed');
  assert.equal(failedText(2), '2 cameras could not be changed');
});

test("a profile's line says what it sets", () => {
  assert.deepEqual(PROFILES.map(profileLine), [
    'GIFs 360 px, 5 fps, 3 s · 1 video job at once · motion on key frames at 160 px',
    'GIFs 480 px, 6 fps, 4 s · 2 video jobs at once · motion on 2 frames a second at 240 px',
    'GIFs 640 px, 8 fps, 5 s · 3 video jobs at once · motion on 5 frames a second at 320 px',
  ]);
});

test('a select keeps a value set elsewhere as its own choice', () => {
  const widths = [[320, '320 px'], [480, '480 px']];
  for (const [value, want] of [
    [480, [['320', '320 px'], ['480', '480 px']]],
    ['480', [['320', '320 px'], ['480', '480 px']]],
    [500, [['320', '320 px'], ['480', '480 px'], ['500', '500 px']]],
    [0, [['320', '320 px'], ['480', '480 px'], ['0', '0 px']]],
    [undefined, [['320', '320 px'], ['480', '480 px']]],
  ]) assert.deepEqual(choicesWith(widths, value, (v) => v + ' px'), want, String(value));
});

test('usage figures: the richer figures when given, else the heap; the detected hardware by name', () => {
  for (const [sys, want] of [
    [{ processes: { threads: 9, heapMB: 41.6, cpus: 4 }, hwaccel: 'none', gpu: 'none found (using the CPU)' },
      { cpu: '—', detailed: false, memory: '42 MB', cores: '4', hardware: 'None found', gpu: 'none found (using the CPU)' }],
    [{ processes: { heapMB: 10, totalCpu: 12.345, totalMemMB: 812.4, cpus: 8 }, hwaccel: 'vaapi', gpu: 'working: Intel Quick Sync (iHD)' },
      { cpu: '12.3%', detailed: true, memory: '812 MB', cores: '8', hardware: 'Intel/AMD (VAAPI)', gpu: 'working: Intel Quick Sync (iHD)' }],
    [{ hwaccel: 'rockchip' }, { cpu: '—', detailed: false, memory: '—', cores: '—', hardware: 'rockchip', gpu: '' }],
    [null, { cpu: '—', detailed: false, memory: '—', cores: '—', hardware: '—', gpu: '' }],
  ]) assert.deepEqual(usageFigures(sys), want);
});

test('the profile shown is the one whose values are in use, whatever name is stored', () => {
  const cases = [
    // The stored defaults: the name of a profile whose values they are not.
    ['defaults', { profile: 'ultralight', gifWidth: 480, gifFps: 6, gifSeconds: 5, snapWidth: 1280, liveDefault: 'auto', maxFFmpeg: 2 }, ''],
    ['a profile as picked', withProfile({ hwaccel: 'none', eventVideo: 'hd' }, 'quality'), 'quality'],
    ['a value changed after', { ...withProfile({}, 'balanced'), gifWidth: 640 }, ''],
    ['another name stored', { ...withProfile({}, 'balanced'), profile: 'quality' }, 'balanced'],
    // Unset values are the server's defaults: 0 width is 480, 0 jobs are 2, an empty live choice is auto.
    ['balanced by its defaults', { gifWidth: 0, gifFps: 0, gifSeconds: 4, snapWidth: 1280, liveDefault: '', maxFFmpeg: 0 }, 'balanced'],
    ['nothing stored', {}, ''],
  ];
  for (const [name, perf, want] of cases) assert.equal(profileInUse(perf), want, name);
});
