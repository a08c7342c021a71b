// The live player's decisions: stream and transport choice, the freeze watchdog, catch-up, the
// receive buffer and the report limit. Importing the player under node defines no element.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  chooseStream, chooseModes, Watchdog, ReportLimit, errorKind, hevcOK, TEXT, WVPlayer,
} from '../../ui/js/player.js';
import { catchUp, RecvBuffer, RECV_START, pickModes, playlistURL } from '../../ui/vendor/video-rtc.js';

test('importing under node defines the class without an element registry', () => {
  assert.equal(typeof WVPlayer, 'function');
  assert.equal(hevcOK(), false); // no media source here
});

test('stream choice', () => {
  const cam = (over = {}) => ({ id: 'c', hasSub: true, live: { quality: '' }, features: {}, ...over });
  const hevc = cam({ features: { codec: 'h265' } });
  const cases = [
    // [what, camera, options, stream, quality]
    ['auto in a grid is the sub stream', cam(), {}, 'c_sub', 'sub'],
    ['auto alone is the main stream', cam(), { single: true }, 'c', 'main'],
    ['the attribute wins over the camera', cam({ live: { quality: 'sub' } }), { quality: 'main' }, 'c', 'main'],
    ['the camera wins over the site', cam({ live: { quality: 'main' } }), { liveDefault: 'sub' }, 'c', 'main'],
    ['the site default', cam(), { liveDefault: 'main' }, 'c', 'main'],
    ['attribute auto follows single', cam({ live: { quality: 'sub' } }), { quality: 'auto', single: true }, 'c', 'main'],
    ['an unknown quality counts as auto', cam(), { quality: 'hd' }, 'c_sub', 'sub'],
    ['degraded uses sub', cam(), { single: true, degraded: true }, 'c_sub', 'sub'],
    ['degraded without a sub stream stays main', cam({ hasSub: false }), { single: true, degraded: true }, 'c', 'main'],
    ['sub without a sub stream is main', cam({ hasSub: false }), { quality: 'sub' }, 'c', 'main'],
    ['HEVC in a grid plays its sub stream', hevc, {}, 'c_sub', 'sub'],
    ['HEVC alone at HD plays the H.264 stream', hevc, { quality: 'main', single: true }, 'c_h264', 'main'],
    ['HEVC written as HEVC', cam({ features: { codec: 'hevc' } }), { single: true }, 'c_h264', 'main'],
    ['HEVC without a sub stream in a grid', cam({ hasSub: false, features: { codec: 'H.265' } }), {}, 'c_h264', 'main'],
    ['HEVC in a browser that plays it', hevc, { single: true, hevc: true }, 'c', 'main'],
    ['H.264 main', cam({ features: { codec: 'H264' } }), { single: true }, 'c', 'main'],
    ['a camera the state does not know', undefined, { quality: 'sub' }, 'c', ''],
  ];
  for (const [what, c, opts, name, quality] of cases) {
    assert.deepEqual(chooseStream('c', c, opts), { name, quality }, what);
  }
});

test('transport choice', () => {
  const cam = (mode) => ({ id: 'c', live: { mode } });
  const cases = [
    ['talk is WebRTC alone', cam('mse'), { mic: true }, 'webrtc'],
    ['the default', cam('auto'), {}, 'mse,hls,mjpeg'],
    ['no camera', undefined, {}, 'mse,hls,mjpeg'],
    ['webrtc backed by MSE', cam('webrtc'), {}, 'webrtc,mse'],
    ['mse backed by MJPEG', cam('mse'), {}, 'mse,mjpeg'],
    ['hls backed by MJPEG', cam('hls'), {}, 'hls,mjpeg'],
    ['mjpeg alone', cam('mjpeg'), {}, 'mjpeg'],
    ['the fallback after freezes', cam('auto'), { fallback: 'hls,mjpeg' }, 'hls,mjpeg'],
    ['the camera mode before the fallback', cam('mse'), { fallback: 'hls,mjpeg' }, 'mse,mjpeg'],
    ['an unknown mode is the default', cam('rtsp'), {}, 'mse,hls,mjpeg'],
  ];
  for (const [what, c, opts, want] of cases) assert.equal(chooseModes(c, opts), want, what);
});

test('transports to try: known, supported and each once, in order', () => {
  const all = () => true;
  assert.deepEqual(pickModes('mse,hls,mjpeg', all), ['mse', 'hls', 'mjpeg']);
  assert.deepEqual(pickModes('webrtc, mse,mse,mp4,', all), ['webrtc', 'mse']);
  assert.deepEqual(pickModes('mse,hls,mjpeg', (m) => m !== 'hls'), ['mse', 'mjpeg']);
  assert.deepEqual(pickModes('', all), []);
});

// One look of the watchdog with a running, open MSE picture unless told otherwise.
const look = (w, over) => w.tick({ open: true, mode: 'mse', time: 0, paused: false, hasData: true, quality: 'main', fixed: false, ...over });

test('watchdog: a picture still for 6 seconds is a freeze; moving or closed resets', () => {
  const w = new Watchdog();
  assert.equal(look(w, { time: 5 }).freeze, null); // first look: nothing to compare
  assert.equal(look(w, { time: 5 }).freeze, null); // still 2 s
  assert.equal(look(w, { time: 5 }).freeze, null); // 4 s
  assert.equal(look(w, { time: 5.1 }).freeze, null); // moved: reset
  look(w, { time: 5.1 });
  look(w, { time: 5.1 });
  look(w, { open: false, time: 5.1 }); // not playing: reset
  look(w, { time: 5.1 });
  look(w, { time: 5.1 });
  assert.equal(look(w, { time: 5.1 }).freeze, null);
  const f = look(w, { time: 5.1 }).freeze;
  assert.deepEqual(f, { detail: 'mode=mse q=main n=1', degrade: false, fallback: '' });
  // The count starts again after a freeze.
  assert.equal(look(w, { time: 5.1 }).freeze, null);
});

test('watchdog: a paused video with data is played; MJPEG and MP4 pictures are not timed', () => {
  const w = new Watchdog();
  assert.equal(look(w, { paused: true, hasData: true }).play, true);
  assert.equal(look(w, { paused: true, hasData: false }).play, false);
  assert.equal(look(w, { paused: false }).play, false);
  for (const mode of ['mjpeg', 'mp4']) {
    const m = new Watchdog();
    for (let i = 0; i < 10; i++) assert.equal(look(m, { mode }).freeze, null, mode);
    assert.equal(look(m, { mode, paused: true }).play, true, mode);
  }
});

// Freezes until the n-th; gives the last.
function freezeTimes(w, n, over = {}) {
  let f = null;
  for (let i = 0; i < n; i++) {
    do f = look(w, { time: 1, ...over }).freeze; while (!f);
  }
  return f;
}

test('watchdog: degrade from the second freeze without a fixed quality; fallback from the fifth in MSE', () => {
  const w = new Watchdog();
  assert.equal(freezeTimes(w, 1).degrade, false);
  assert.deepEqual(freezeTimes(w, 1), { detail: 'mode=mse q=main n=2', degrade: true, fallback: '' });
  freezeTimes(w, 2);
  assert.deepEqual(freezeTimes(w, 1), { detail: 'mode=mse q=main n=5', degrade: true, fallback: 'hls,mjpeg' });

  assert.equal(freezeTimes(new Watchdog(), 2, { fixed: true }).degrade, false, 'a fixed quality stays');
  assert.equal(freezeTimes(new Watchdog(), 2, { quality: 'sub' }).degrade, false, 'sub has nothing lighter');
  assert.equal(freezeTimes(new Watchdog(), 5, { mode: 'hls' }).fallback, '', 'only MSE falls back');
  assert.equal(freezeTimes(new Watchdog(), 5, { mode: '' }).detail, 'mode= q=main n=5', 'no answer yet');
});

test('watchdog: every start of playing counts a freeze down, never below 0', () => {
  const w = new Watchdog();
  freezeTimes(w, 2);
  w.playing();
  assert.equal(freezeTimes(w, 1).detail, 'mode=mse q=main n=2');
  for (let i = 0; i < 5; i++) w.playing();
  assert.equal(w.freezes, 0);
  assert.equal(freezeTimes(w, 1).detail, 'mode=mse q=main n=1');
});

test('catch-up: speed and jumps, with and without sound', () => {
  const cases = [
    // [gap, sound, jump, rate]
    [0.1, false, false, 0.97],
    [0.25, false, false, 1],
    [0.6, false, false, 1],
    [1.0, false, false, 1],
    [1.2, false, false, 1.02],
    [1.5, false, false, 1.02],
    [2, false, false, 1.06],
    [4, false, false, 1.06],
    [4.5, false, true, 1],
    [0.1, true, false, 1],
    [2, true, false, 1],
    [3, true, false, 1],
    [3.5, true, true, 1],
    [10, true, true, 1],
  ];
  for (const [gap, sound, jump, rate] of cases) {
    assert.deepEqual(catchUp(gap, sound), { jump, rate }, `gap ${gap} sound ${sound}`);
  }
});

test('receive buffer: 8 MiB, grows to twice its size or to what is needed, keeping what it holds', () => {
  assert.equal(new RecvBuffer().capacity, RECV_START);
  assert.equal(RECV_START, 8 * 1024 * 1024);
  const b = new RecvBuffer(8); // the same rule on a small scale
  const chunk = (n, v) => new Uint8Array(n).fill(v);
  b.push(chunk(5, 1));
  b.push(chunk(3, 2)); // exactly full
  assert.equal(b.capacity, 8);
  b.push(chunk(1, 3)); // twice
  assert.equal(b.capacity, 16);
  b.push(chunk(40, 4)); // more than twice: what is needed
  assert.equal(b.capacity, 49);
  assert.deepEqual([...b.take()], [1, 1, 1, 1, 1, 2, 2, 2, 3, ...Array(40).fill(4)]);
  assert.equal(b.length, 0);
  b.push(chunk(2, 9)); // emptied, not shrunk
  assert.equal(b.capacity, 49);
  assert.deepEqual([...b.take()], [9, 9]);
  assert.equal(new RecvBuffer().take().length, 0);
});

test('one report per stream and kind per minute', () => {
  const r = new ReportLimit();
  assert.equal(r.allow('c', 'freeze', 0), true);
  assert.equal(r.allow('c', 'freeze', 59999), false);
  assert.equal(r.allow('c', 'codec', 1000), true);
  assert.equal(r.allow('c_sub', 'freeze', 1000), true);
  assert.equal(r.allow('c', 'freeze', 60000), true);
  assert.equal(r.allow('c', 'freeze', 60001), false);
});

test('engine errors: codec errors and the rest', () => {
  assert.deepEqual(errorKind('streams: codecs not matched: video:H265'), { kind: 'codec', status: TEXT.format });
  assert.deepEqual(errorKind('streams: dial tcp 10.0.0.5:554: connect: connection refused'), { kind: 'error', status: TEXT.unreachable });
});

test('HLS answers play the playlist they name, under the proxy, with the token the socket had', () => {
  const master = '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000000,CODECS="avc1.64001F,mp4a.40.2"\nhls/playlist.m3u8?id=DvmHdd9w\n';
  assert.equal(playlistURL(master, 'ws://h:8600/api/live/ws?src=front'), 'http://h:8600/api/live/hls/playlist.m3u8?id=DvmHdd9w');
  assert.equal(playlistURL(master, 'wss://h/api/live/ws?src=front&t=abc'), 'https://h/api/live/hls/playlist.m3u8?id=DvmHdd9w&t=abc');
  assert.equal(playlistURL('#EXTM3U\r\n\r\nhls/playlist.m3u8?id=x\r\n', 'ws://h/api/live/ws?src=a'), 'http://h/api/live/hls/playlist.m3u8?id=x');
  assert.equal(playlistURL('#EXTM3U\n', 'ws://h/api/live/ws?src=a'), '');
});
