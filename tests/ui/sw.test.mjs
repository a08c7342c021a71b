import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../ui/sw.js', import.meta.url), 'utf8');
const ORIGIN = 'https://home.example';

// Runs sw.js against fake self, registration, clients and fetch.
function worker({ windows = [], answer = { ok: true } } = {}) {
  const handlers = {};
  const w = {
    shown: [], opened: [], fetched: [], claimed: 0, skipped: 0, windows,
    async dispatch(type, event) {
      let done;
      handlers[type]({ ...event, waitUntil: (p) => { done = p; } });
      return done;
    },
  };
  const self = {
    location: { origin: ORIGIN },
    addEventListener: (type, fn) => { handlers[type] = fn; },
    skipWaiting: async () => { w.skipped++; },
    registration: { showNotification: async (title, options) => { w.shown.push({ title, options }); } },
    clients: {
      claim: async () => { w.claimed++; },
      matchAll: async (o) => { w.matchOptions = o; return windows; },
      openWindow: async (url) => { w.opened.push(url); },
    },
  };
  const fetch = async (url, init) => {
    w.fetched.push({ url, init });
    if (answer instanceof Error) throw answer;
    return answer;
  };
  vm.runInNewContext(source, { self, fetch, URL, JSON, console, encodeURIComponent });
  return w;
}

function appWindow({ navigates = true } = {}) {
  const win = { url: ORIGIN + '/#/events', focused: 0, went: [], posted: [] };
  win.focus = async () => { win.focused++; return win; };
  win.navigate = async (url) => {
    if (!navigates) throw new TypeError('not controlled');
    win.went.push(url);
    return win;
  };
  win.postMessage = (m) => win.posted.push(m);
  return win;
}

const payload = (p) => ({ data: { text: () => (typeof p === 'string' ? p : JSON.stringify(p)) } });

test('install and activate take over at once', async () => {
  const w = worker();
  await w.dispatch('install', {});
  await w.dispatch('activate', {});
  assert.equal(w.skipped, 1);
  assert.equal(w.claimed, 1);
});

test('push payloads become notifications with their buttons', async () => {
  const confirm = { event: 42, kind: 'confirm', quick: [{ label: 'Yes, it is Ann' }, { label: 'No' }] };
  const cases = [
    {
      name: 'plain alert',
      p: { id: 'n1', title: 'Person at Front', body: 'Near the door', image: '/api/x.jpg?sig=1', tag: 'cam-front', url: '/#/events/7', eventId: 7, priority: 'normal' },
      title: 'Person at Front', body: 'Near the door', tag: 'cam-front', image: '/api/x.jpg?sig=1',
      data: { url: '/#/events/7', eventId: 7 }, vibrate: [150, 80, 150], sticky: false,
      actions: [['open', 'View'], ['live', 'Live']],
    },
    {
      name: 'urgent, tag from the id',
      p: { id: 'n2', title: 'Alarm', priority: 'high', url: '' },
      title: 'Alarm', body: '', tag: 'n2', data: { url: '/', eventId: null },
      vibrate: [200, 100, 200, 100, 400], sticky: true, actions: [['open', 'View'], ['live', 'Live']],
    },
    {
      name: 'confirm question',
      p: { title: 'Is this Ann?', tag: 't', eventId: 3, ask: confirm },
      title: 'Is this Ann?', body: '', tag: 't', data: { url: '/', eventId: 42 },
      actions: [['ask:yes', 'Yes, it is Ann'], ['more', 'Someone else…']],
    },
    {
      name: 'confirm without quick answers',
      p: { title: 'Q', id: 'q', ask: { event: 5, kind: 'confirm' } },
      title: 'Q', body: '', tag: 'q', data: { url: '/', eventId: 5 },
      actions: [['ask:yes', 'Yes'], ['more', 'Someone else…']],
    },
    {
      name: 'who question',
      p: { title: 'Who?', id: 'w', ask: { event: 6, kind: 'who' } },
      title: 'Who?', body: '', tag: 'w', data: { url: '/', eventId: 6 },
      actions: [['more', 'Who is this?'], ['ask:passerby', 'Just a passer-by']],
    },
    {
      name: 'usefulness question',
      p: { title: 'Useful?', id: 'u', ask: { event: 8, kind: 'useful' } },
      title: 'Useful?', body: '', tag: 'u', data: { url: '/', eventId: 8 },
      actions: [['ask:legit', 'Legit'], ['ask:notuseful', 'Not useful']],
    },
    {
      name: 'a question without an event is no question',
      p: { title: 'T', id: 'x', ask: { kind: 'who' } },
      title: 'T', body: '', tag: 'x', data: { url: '/', eventId: null },
      actions: [['open', 'View'], ['live', 'Live']],
    },
    {
      name: 'text payload',
      p: 'Camera offline',
      title: 'Wardvale', body: 'Camera offline', tag: undefined, data: { url: '/', eventId: null },
      actions: [['open', 'View'], ['live', 'Live']],
    },
  ];
  for (const c of cases) {
    const w = worker();
    await w.dispatch('push', payload(c.p));
    assert.equal(w.shown.length, 1, c.name);
    const { title, options: o } = w.shown[0];
    assert.equal(title, c.title, c.name);
    assert.equal(o.body, c.body, c.name);
    assert.equal(o.tag, c.tag, c.name);
    assert.equal(o.renotify, c.tag ? true : undefined, c.name);
    assert.equal(o.image, c.image, c.name);
    assert.ok(o.icon && o.badge, c.name);
    assert.deepEqual({ ...o.data }, c.data, c.name);
    assert.deepEqual(Array.from(o.actions, (a) => [a.action, a.title]), c.actions, c.name);
    if (c.vibrate) assert.deepEqual([...o.vibrate], c.vibrate, c.name);
    if (c.sticky !== undefined) assert.equal(o.requireInteraction, c.sticky, c.name);
  }
});

test('clicks open the right page in an existing window or a new one', async () => {
  const cases = [
    { name: 'body', action: '', data: { url: '/#/events/7', eventId: 7 }, open: '/#/events/7' },
    { name: 'view', action: 'open', data: { url: '/#/events/7', eventId: 7 }, open: '/#/events/7' },
    { name: 'live', action: 'live', data: { url: '/#/events/7', eventId: 7 }, open: '/#/' },
    { name: 'more', action: 'more', data: { url: '/', eventId: 42 }, open: '/#/ask/42' },
    { name: 'no address', action: '', data: {}, open: '/' },
  ];
  for (const c of cases) {
    // No window of the application: a new one.
    let w = worker({ windows: [{ url: 'https://elsewhere.example/' }] });
    let closed = 0;
    await w.dispatch('notificationclick', { action: c.action, notification: { data: c.data, close: () => closed++ } });
    assert.equal(closed, 1, c.name);
    assert.deepEqual(w.opened, [c.open], c.name);
    assert.equal(w.fetched.length, 0, c.name);

    // An open window is focused and sent there.
    const win = appWindow();
    w = worker({ windows: [win] });
    await w.dispatch('notificationclick', { action: c.action, notification: { data: c.data, close() {} } });
    assert.deepEqual(w.opened, [], c.name);
    assert.equal(win.focused, 1, c.name);
    assert.deepEqual(win.went, [c.open], c.name);
    assert.equal(w.matchOptions.includeUncontrolled, true);

    // A window this worker does not control is told by message.
    const other = appWindow({ navigates: false });
    w = worker({ windows: [other] });
    await w.dispatch('notificationclick', { action: c.action, notification: { data: c.data, close() {} } });
    assert.deepEqual(other.posted.map((m) => ({ ...m })), [{ open: c.open }], c.name);
  }
});

test('one-tap answers post to the question and fall back to the answer sheet', async () => {
  const cases = [
    { name: 'answered', action: 'ask:notuseful', answer: { ok: true, status: 200 }, posted: 'notuseful', open: [] },
    { name: 'not signed in here', action: 'ask:notuseful', answer: { ok: false, status: 401 }, posted: 'notuseful', open: ['/#/ask/42'] },
    { name: 'refused', action: 'ask:yes', answer: { ok: false, status: 404 }, posted: 'yes', open: ['/#/ask/42'] },
    { name: 'offline', action: 'ask:passerby', answer: new TypeError('Failed to fetch'), posted: 'passerby', open: ['/#/ask/42'] },
  ];
  for (const c of cases) {
    const w = worker({ answer: c.answer });
    await w.dispatch('notificationclick', { action: c.action, notification: { data: { url: '/', eventId: 42 }, close() {} } });
    assert.equal(w.fetched.length, 1, c.name);
    const { url, init } = w.fetched[0];
    assert.equal(url, '/api/ask/42/answer', c.name);
    assert.equal(init.method, 'POST', c.name);
    assert.equal(init.headers['X-WV'], '1', c.name);
    assert.equal(init.headers['Content-Type'], 'application/json', c.name);
    assert.ok(init.credentials === 'include' || init.credentials === 'same-origin', c.name);
    assert.deepEqual(JSON.parse(init.body), { answer: c.posted }, c.name);
    assert.deepEqual(w.opened, c.open, c.name);
  }
});
