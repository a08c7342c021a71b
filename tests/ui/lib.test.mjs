import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { lib } from './lib_load.mjs';

const { store, set, api, get, post, put, patch, del, withToken, loadState, subscribe } = lib;

// A fake fetch that records its calls and answers from a queue.
function fakeFetch(...answers) {
  const calls = [];
  globalThis.fetch = async (url, init) => {
    calls.push({ url, init });
    const a = answers.length > 1 ? answers.shift() : answers[0];
    if (a instanceof Error) throw a;
    const { status = 200, type = 'application/json', body = null, statusText = '' } = a;
    return {
      status, statusText, ok: status >= 200 && status < 300,
      headers: { get: (k) => (k.toLowerCase() === 'content-type' ? type : null) },
      json: async () => (typeof body === 'string' ? JSON.parse(body) : body),
    };
  };
  return calls;
}

beforeEach(() => {
  set({ user: { id: 'u1' }, token: '', state: null });
});

test('requests carry the X-WV header, same-origin credentials and the bearer token when held', async () => {
  const cases = [
    { name: 'GET, no token', token: '', run: () => get('/api/a'), method: 'GET', auth: undefined, body: undefined },
    { name: 'token', token: 'ab'.repeat(24), run: () => get('/api/a'), method: 'GET', auth: 'Bearer ' + 'ab'.repeat(24) },
    { name: 'post without body', token: '', run: () => post('/api/a'), method: 'POST', body: '{}' },
    { name: 'put', token: 't1', run: () => put('/api/a', { x: 1 }), method: 'PUT', body: '{"x":1}', auth: 'Bearer t1' },
    { name: 'patch', token: '', run: () => patch('/api/a', [1]), method: 'PATCH', body: '[1]' },
    { name: 'delete', token: '', run: () => del('/api/a'), method: 'DELETE' },
  ];
  for (const c of cases) {
    set({ token: c.token });
    const calls = fakeFetch({ body: { ok: true } });
    assert.deepEqual(await c.run(), { ok: true }, c.name);
    const { init } = calls[0];
    assert.equal(init.method, c.method, c.name);
    assert.equal(init.headers['X-WV'], '1', c.name);
    assert.equal(init.credentials, 'same-origin', c.name);
    assert.equal(init.headers.Authorization, c.auth, c.name);
    assert.equal(init.body, c.body, c.name);
    assert.equal(init.headers['Content-Type'], c.body === undefined ? undefined : 'application/json', c.name);
  }
});

test('failed requests throw the server message and a 401 signs out unless asked not to', async () => {
  const cases = [
    { answer: { status: 401, body: { error: 'not signed in' } }, message: 'not signed in', user: null },
    { answer: { status: 401, body: { error: 'wrong password' } }, opts: { keepUser: true }, message: 'wrong password', user: 'kept' },
    { answer: { status: 403, body: { error: 'no access' } }, message: 'no access', user: 'kept' },
    { answer: { status: 500, type: 'text/plain', statusText: 'Internal Server Error' }, message: 'Internal Server Error', user: 'kept' },
    { answer: { status: 502, type: 'text/html' }, message: 'Request failed', user: 'kept' },
    { answer: { status: 400, body: '{"error":' }, message: 'Request failed', user: 'kept' },
  ];
  for (const c of cases) {
    const before = { id: 'u1' };
    set({ user: before });
    fakeFetch(c.answer);
    await assert.rejects(api('/api/x', c.opts), (e) => e.message === c.message && e.status === c.answer.status, c.message);
    assert.equal(store.user, c.user === 'kept' ? before : null, c.message);
  }
  fakeFetch(new TypeError('fetch failed'));
  await assert.rejects(get('/api/x'), (e) => e.network === true);
  assert.ok(store.user, 'a network failure signs nobody out');
});

test('withToken appends the token to addresses the browser fetches itself', () => {
  const cases = [
    ['', '/api/stream', '/api/stream'],
    ['abc', '/api/stream', '/api/stream?t=abc'],
    ['abc', '/api/x.jpg?w=320', '/api/x.jpg?w=320&t=abc'],
  ];
  for (const [token, url, want] of cases) {
    set({ token });
    assert.equal(withToken(url), want);
  }
});

test('an identical state answer leaves the store undrawn', async () => {
  const st = { user: { id: 'u1', role: 'admin' }, mode: 'home', active: [], unseen: 0 };
  let draws = 0;
  const off = subscribe(() => draws++);
  try {
    set({ user: undefined });
    draws = 0;
    fakeFetch({ body: st }, { body: st }, { body: { ...st, mode: 'away' } });
    assert.equal(await loadState(), true);
    assert.equal(store.user.role, 'admin');
    assert.equal(await loadState(), false);
    assert.equal(draws, 1);
    assert.equal(await loadState(), true);
    assert.equal(store.state.mode, 'away');
    assert.equal(draws, 2);

    // Signed out by a 401 meanwhile: the same answer must bring the user back.
    fakeFetch({ body: st });
    await loadState();
    set({ user: null });
    assert.equal(await loadState(), true);
    assert.equal(store.user.id, 'u1');
  } finally {
    off();
  }
});

// A fake EventSource that keeps its listeners so tests can send messages.
class FakeSource {
  static last = null;
  constructor(url) { this.url = url; this.types = new Map(); this.closed = false; FakeSource.last = this; }
  addEventListener(type, fn) { this.types.set(type, fn); }
  close() { this.closed = true; }
  emit(type, data) { this.types.get(type)({ data: typeof data === 'string' ? data : JSON.stringify(data) }); }
}
globalThis.EventSource = FakeSource;

test('connectLive listens to exactly the eighteen types and replaces an older stream', () => {
  set({ token: 'tok' });
  const first = lib.connectLive();
  const second = lib.connectLive();
  assert.equal(first.closed, true);
  assert.equal(second.closed, false);
  assert.equal(second.url, '/api/stream?t=tok');
  assert.deepEqual([...second.types.keys()].sort(), [
    'aiplan', 'aistatus', 'ask', 'automation', 'camera', 'collection', 'device', 'event', 'event_media',
    'layout', 'mode', 'notification', 'peopletrain', 'problem', 'screen', 'trainlog', 'training', 'visit',
  ].sort());
});

test('live messages change the loaded state and reach every listener', () => {
  const base = () => ({
    mode: 'home', unseen: 3,
    active: [{ id: 7, kind: 'motion' }, { id: 8, kind: 'person' }],
    devices: [{ id: 'd1', on: false }, { id: 'd2', on: false }],
  });
  const cases = [
    { name: 'processed changes nothing', type: 'event', data: { phase: 'processed', id: 7 }, active: [7, 8], unseen: 3 },
    { name: 'visit start counts but stays out of active', type: 'event', data: { phase: 'start', event: { id: 9, kind: 'visit' } }, active: [7, 8], unseen: 4 },
    { name: 'start goes first and counts', type: 'event', data: { phase: 'start', event: { id: 9, kind: 'motion' } }, active: [9, 7, 8], unseen: 4 },
    { name: 'update moves to the front', type: 'event', data: { phase: 'update', event: { id: 8, kind: 'person' } }, active: [8, 7], unseen: 3 },
    { name: 'end leaves active', type: 'event', data: { phase: 'end', event: { id: 7, kind: 'motion' } }, active: [8], unseen: 3 },
    { name: 'end of a visit leaves active', type: 'event', data: { phase: 'end', event: { id: 8, kind: 'visit' } }, active: [7], unseen: 3 },
    { name: 'mode', type: 'mode', data: { mode: 'away', by: 'ann' }, mode: 'away' },
    { name: 'device replaced', type: 'device', data: { id: 'd2', on: true }, devices: [{ id: 'd1', on: false }, { id: 'd2', on: true }] },
    { name: 'unparsable data', type: 'camera', data: '{oops', heard: null },
    { name: 'camera leaves the state alone', type: 'camera', data: { id: 'front', online: false } },
  ];
  const es = lib.connectLive();
  const heard = [];
  const off = lib.onLive((type, data) => heard.push([type, data]));
  try {
    for (const c of cases) {
      set({ state: base() });
      heard.length = 0;
      es.emit(c.type, c.data);
      const st = store.state;
      assert.deepEqual(st.active.map((e) => e.id), c.active || [7, 8], c.name);
      assert.equal(st.unseen, c.unseen ?? 3, c.name);
      assert.equal(st.mode, c.mode || 'home', c.name);
      assert.deepEqual(st.devices, c.devices || base().devices, c.name);
      assert.deepEqual(heard, [[c.type, 'heard' in c ? c.heard : c.data]], c.name);
    }
    // Nothing is applied before a state is loaded, but listeners still hear it.
    set({ state: null });
    heard.length = 0;
    es.emit('mode', { mode: 'night' });
    assert.equal(store.state, null);
    assert.equal(heard.length, 1);
  } finally {
    off();
  }
});

test('a notification shows an alert toast with the first line of its body', () => {
  const es = lib.connectLive();
  const cases = [
    [{ title: 'Person at Front', body: 'Near the door\nsecond line', url: '/#/events/5' }, 'Person at Front — Near the door', '/#/events/5'],
    [{ title: 'Test alert', url: '/#/' }, 'Test alert', '/#/'],
  ];
  for (const [data, text, href] of cases) {
    set({ state: { active: [], unseen: 0 } });
    es.emit('notification', data);
    assert.deepEqual(lib.toasts.at(-1), { ...lib.toasts.at(-1), kind: 'alert', text, href });
  }
});

test('parseRoute splits the path and reads the query', () => {
  const cases = [
    ['', [], {}],
    ['/', [], {}],
    ['/events/42', ['events', '42'], {}],
    ['//settings//cameras/', ['settings', 'cameras'], {}],
    ['/playback?cam=front&t=1700000000000', ['playback'], { cam: 'front', t: '1700000000000' }],
    ['/kiosk/ab12?t=' + 'f'.repeat(48), ['kiosk', 'ab12'], { t: 'f'.repeat(48) }],
    ['/events?label=a%20b&x', ['events'], { label: 'a b', x: '' }],
    ['/people/J%C3%B6rg', ['people', 'Jörg'], {}],
  ];
  for (const [route, parts, query] of cases) assert.deepEqual(lib.parseRoute(route), { parts, query }, route);
});

test('the app bridge is called when present and does nothing in a browser', () => {
  const { native } = lib;
  globalThis.window = {};
  try {
    assert.equal(native.present, false);
    assert.equal(native.platform, '');
    assert.equal(native.call('setKeepAwake', true), undefined);

    const got = [];
    const warn = console.warn;
    const warned = [];
    console.warn = (...a) => warned.push(a);
    try {
      window.WardvaleApp = {
        platform: () => 'Android',
        setAddresses: (...a) => { got.push(a); return 'ok'; },
        setToken: () => { throw new Error('boom'); },
      };
      assert.equal(native.platform, 'Android');
      assert.equal(native.call('setAddresses', 'http://home', 'https://away'), 'ok');
      assert.deepEqual(got, [['http://home', 'https://away']]);
      assert.equal(native.call('setToken', 'o', 'k'), undefined);
      assert.equal(warned.length, 1);
      assert.equal(native.call('setKiosk', true), undefined, 'a function the app lacks');
      window.WardvaleApp = { platform: 'Windows' };
      assert.equal(native.platform, 'Windows');
    } finally {
      console.warn = warn;
    }
  } finally {
    delete globalThis.window;
  }
});

test('attempt toasts a failure as an error and passes it on', async () => {
  await assert.rejects(lib.attempt(() => Promise.reject(new Error('camera not found'))), /camera not found/);
  assert.equal(lib.toasts.at(-1).text, 'camera not found');
  assert.equal(lib.toasts.at(-1).kind, 'error');
  assert.equal(await lib.attempt(async () => 5), 5);
});

test('labels and modes have their display names', () => {
  const labels = [['person', 'Person'], ['doorbell', 'Doorbell'], ['manual', 'Manual'], ['cat', 'Cat'], ['', 'Event'], [undefined, 'Event']];
  for (const [l, want] of labels) assert.equal(lib.labelName(l), want, String(l));
  const modes = [['home', 'Home'], ['away', 'Away'], ['night', 'Night'], ['disarmed', 'Off'], ['vacation', 'Vacation']];
  for (const [m, want] of modes) assert.equal(lib.modeName(m), want, m);
  assert.notEqual(lib.modeIcon('vacation'), lib.modeIcon('party'), 'vacation has its own icon');
  // The choices are the server's list, in its order; without a state there are none.
  assert.deepEqual(lib.modeOptions({ modes: ['home', 'vacation', 'disarmed', 'party'] }),
    [['home', 'Home'], ['vacation', 'Vacation'], ['disarmed', 'Off'], ['party', 'Party']]);
  assert.deepEqual(lib.modeChoices({ modes: ['night'] }), [{ id: 'night', name: 'Night', icon: lib.modeIcon('night') }]);
  assert.deepEqual(lib.modeChoices(null), []);
});

test('push asks permission, fetches the key and posts the subscription with the device name', async () => {
  await assert.rejects(lib.enablePush(), { message: lib.PUSH_UNSUPPORTED });

  const subscribed = [];
  const reg = { pushManager: { subscribe: async (o) => { subscribed.push(o); return { toJSON: () => ({ endpoint: 'https://push.example/1' }) }; } } };
  globalThis.window = { PushManager: function PushManager() {} };
  Object.defineProperty(globalThis, 'navigator', {
    configurable: true,
    value: { serviceWorker: { ready: Promise.resolve(reg) }, userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8)' },
  });
  let permission = 'denied';
  globalThis.Notification = { requestPermission: async () => permission };
  try {
    await assert.rejects(lib.enablePush(), { message: lib.PUSH_REFUSED });
    permission = 'granted';
    const calls = fakeFetch({ body: { key: 'BAEC_-8' } }, { body: { ok: true } });
    await lib.enablePush();
    assert.equal(calls[0].url, '/api/push/key');
    assert.equal(subscribed[0].userVisibleOnly, true);
    assert.deepEqual([...subscribed[0].applicationServerKey], [0x04, 0x01, 0x02, 0xff, 0xef]);
    assert.equal(calls[1].url, '/api/push/subscribe');
    assert.deepEqual(JSON.parse(calls[1].init.body), { subscription: { endpoint: 'https://push.example/1' }, name: 'Android' });
  } finally {
    delete globalThis.window;
    delete globalThis.navigator;
    delete globalThis.Notification;
  }
});

test('the short device name comes from the user agent', () => {
  const cases = [
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148', 'iPhone'],
    ['Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148', 'iPad'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Version/17.4 Mobile/15E148 Safari/604.1', 'iPad'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/124.0 Mobile Safari/537.36', 'Android'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/124.0', 'Windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Version/17.4 Safari/605.1.15', 'Mac'],
    ['Mozilla/5.0 (X11; Linux x86_64) Firefox/125.0', 'Browser'],
    ['', 'Browser'],
  ];
  for (const [ua, want] of cases) assert.equal(lib.deviceName(ua), want, ua);
});

test('a save carries only the edits: over the server\'s copy, or as the changes alone', () => {
  const { withChanges, changesOf } = lib;
  const base = { name: 'Front', record: { mode: 'events', preSec: 5 }, zones: [{ id: 'a' }], features: { codec: '' }, old: 1 };
  const edited = { name: 'Front', record: { mode: 'continuous', preSec: 5 }, zones: [{ id: 'a' }, { id: 'b' }], features: { codec: '' } };
  // Elsewhere meanwhile: a rename, a learned codec, a new field, and the same pre-roll changed.
  const latest = { name: 'Porch', record: { mode: 'events', preSec: 8 }, zones: [{ id: 'a' }], features: { codec: 'H264' }, old: 1, added: true };
  assert.deepEqual(withChanges(latest, base, edited), {
    name: 'Porch', record: { mode: 'continuous', preSec: 8 }, zones: [{ id: 'a' }, { id: 'b' }], features: { codec: 'H264' }, added: true,
  });
  assert.deepEqual(withChanges(latest, base, base), latest, 'nothing edited: the server\'s copy as it is');
  assert.deepEqual(changesOf(base, edited), { record: { mode: 'continuous' }, zones: [{ id: 'a' }, { id: 'b' }] });
  assert.deepEqual(changesOf({ a: { b: 1 } }, { a: { b: 1, c: null }, d: [] }), { a: { c: null }, d: [] });
  assert.deepEqual(changesOf(base, base), {});
});
