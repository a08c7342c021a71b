import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pointAt, round4, withRollBounds, moved, testBody, afterTest, cameraLine, cameraState, newAreaName, setPath, getPath, newCamera,
  testFailure,
} from '../../ui/js/pages/cameras.js';

test('a click names its point in fractions of the picture, rounded to 4 decimals', () => {
  const rect = { left: 100, top: 50, width: 640, height: 360 };
  const cases = [
    ['the centre', 420, 230, [0.5, 0.5]],
    ['the top-left corner', 100, 50, [0, 0]],
    ['the bottom-right corner', 740, 410, [1, 1]],
    ['a third across, two thirds down', 100 + 640 / 3, 50 + 240, [0.3333, 0.6667]],
    ['a sub-pixel click', 100.00001, 50.5, [0, 0.0014]],
  ];
  for (const [what, x, y, want] of cases) assert.deepEqual(pointAt(x, y, rect), want, what);
  assert.equal(round4(0.123456), 0.1235);
});

test('moving a camera swaps it with its neighbour and never leaves the list', () => {
  const ids = ['a', 'b', 'c'];
  assert.deepEqual(moved(ids, 1, -1), ['b', 'a', 'c']);
  assert.deepEqual(moved(ids, 1, 1), ['a', 'c', 'b']);
  assert.equal(moved(ids, 0, -1), null, 'the first one cannot go up');
  assert.equal(moved(ids, 2, 1), null, 'the last one cannot go down');
  assert.deepEqual(ids, ['a', 'b', 'c'], 'the list itself is left alone');
});

test('a test sends links only when the brand needs one or the advanced fields are open', () => {
  const form = { ...newCamera(), host: 'cam.invalid', mainUrl: 'rtsp://typed/1', subUrl: 'rtsp://typed/2' };
  const reolink = { id: 'reolink' };
  const generic = { id: 'generic', needsUrl: true };
  const closed = testBody(form, reolink, false);
  assert.equal(closed.mainUrl, '');
  assert.equal(closed.subUrl, '');
  assert.equal(closed.host, 'cam.invalid');
  assert.equal(form.mainUrl, 'rtsp://typed/1', 'the form keeps what was typed');
  assert.equal(testBody(form, reolink, true).mainUrl, 'rtsp://typed/1');
  assert.equal(testBody(form, generic, false).subUrl, 'rtsp://typed/2');
});

test('a successful test takes over links, model, features, PTZ only when true, and the model as a missing name', () => {
  const reply = { ok: true, camera: { mainUrl: 'rtsp://m', subUrl: 'rtsp://s', model: 'RLC-810A', features: { codec: 'h264' }, ptz: false } };
  const got = afterTest({ ...newCamera(), ptz: true }, reply);
  assert.equal(got.name, 'RLC-810A');
  assert.equal(got.ptz, true, 'a false PTZ leaves the form as it was');
  assert.deepEqual([got.mainUrl, got.subUrl, got.model, got.features], ['rtsp://m', 'rtsp://s', 'RLC-810A', { codec: 'h264' }]);
  const named = afterTest({ ...newCamera(), name: 'Porch' }, { ok: true, camera: { ...reply.camera, ptz: true } });
  assert.equal(named.name, 'Porch');
  assert.equal(named.ptz, true);
});

test('list lines and states', () => {
  const cam = {
    id: 'porch', name: 'Porch', enabled: true,
    full: { brand: 'reolink', model: 'RLC-810A', host: 'porch.invalid', record: { mode: 'continuous' }, detect: { source: 'both' } },
  };
  assert.equal(cameraLine(cam, 'Reolink'), 'Reolink RLC-810A · porch.invalid · Records 24/7 · camera + server');
  const off = { ...cam, full: { ...cam.full, model: '', host: '', record: { mode: 'off' }, detect: { source: 'off' } } };
  assert.equal(cameraLine(off, ''), 'reolink · Not recording · no detection');
  assert.equal(cameraLine({ ...off, full: { ...off.full, brand: 'onvif' } }, 'Any ONVIF camera (auto)'), 'Any ONVIF camera · Not recording · no detection');
  assert.equal(cameraLine({ ...off, full: { ...off.full, brand: 'generic' } }, 'Other / paste a stream link'), 'Not recording · no detection');
  const now = 1_800_000_000_000;
  assert.equal(cameraState(cam, { online: true, lastFootage: now - 120_000 }, now), 'Online · footage 2m ago');
  assert.equal(cameraState(cam, { online: false }, now), 'Connecting');
  assert.equal(cameraState({ ...cam, enabled: false }, { online: true }, now), 'Switched off');
  // No video kept: a recorder that keeps failing, or one that has written nothing for too long.
  const rec = (r) => ({ online: false, recording: [{ status: 'recording' }, r] });
  assert.equal(cameraState(cam, rec({ status: 'retrying' }), now), 'Offline');
  assert.equal(cameraState(cam, rec({ status: 'recording', silent: true }), now), 'Offline');
  assert.equal(cameraState(cam, rec({ status: 'starting' }), now), 'Connecting');
  assert.equal(cameraState({ ...cam, enabled: false }, rec({ status: 'retrying' }), now), 'Switched off');
});

test('a failed test is explained by its kind, and only a camera that is down may be added anyway', () => {
  const cases = [
    [{ reason: 'engine', fix: 'Download go2rtc.' }, 'The stream engine is missing', true],
    [{ reason: 'engine', error: "couldn't open the main stream: the stream engine (go2rtc) is not answering (x)" },
      'The stream engine isn’t answering', true],
    [{ reason: 'unreachable' }, 'The camera didn’t answer', true],
    [{ reason: 'notStream' }, 'That isn’t a video stream address', false],
    [{ reason: 'login' }, 'Wrong user name or password', false],
    [{ error: 'something else' }, 'The test failed', false],
  ];
  for (const [reply, title, anyway] of cases) {
    const got = testFailure({ ok: false, ...reply });
    assert.equal(got.title, title, JSON.stringify(reply));
    assert.equal(got.addAnyway, anyway, JSON.stringify(reply));
  }
  assert.match(testFailure({ reason: 'engine', fix: 'Download go2rtc.' }).hint, /^Download go2rtc\. You can add the camera now/);
});

test('new areas are named by kind; dotted paths copy only what they change', () => {
  const areas = [{ kind: 'zone' }, { kind: 'mask' }];
  assert.equal(newAreaName('zone', areas), 'Zone 3');
  assert.equal(newAreaName('mask', areas), 'Ignore area');
  assert.equal(newAreaName('privacy', areas), 'Privacy');
  const doc = newCamera();
  const next = setPath(doc, 'record.transcode.height', 1080);
  assert.equal(getPath(next, 'record.transcode.height'), 1080);
  assert.equal(doc.record.transcode.height, 720);
  assert.equal(next.detect, doc.detect, 'untouched groups are shared');
  assert.deepEqual(setPath({}, 'a.b', 1), { a: { b: 1 } });
  assert.equal(getPath(doc, 'nothing.here'), undefined);
});

test('pre-roll and post-roll are saved from 1 second up, never as the 0 that reads back as the default', () => {
  const cases = [[0, 0, 1, 1], [8, 20, 8, 20], [61, 301, 60, 300], [-4, 2.6, 1, 3], [NaN, undefined, 1, 1]];
  for (const [pre, post, wantPre, wantPost] of cases) {
    const got = withRollBounds({ name: 'x', record: { mode: 'events', preSec: pre, postSec: post } });
    assert.deepEqual([got.record.preSec, got.record.postSec, got.record.mode], [wantPre, wantPost, 'events'], `${pre}, ${post}`);
  }
});
