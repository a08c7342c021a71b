import { test } from 'node:test';
import assert from 'node:assert/strict';

const { endpoint, address, declared } = await import('../../ui/js/api/client.js');

// A fake fetch that records what it was asked and answers {} as JSON.
function recordFetch() {
  const calls = [];
  globalThis.fetch = async (url, init) => {
    calls.push({ url, method: init.method, body: init.body });
    return { status: 200, statusText: 'OK', headers: { get: () => 'application/json' }, json: async () => ({}) };
  };
  return calls;
}

test('a call fills its parameters, then takes the query or the body, then the options', async () => {
  const calls = recordFetch();
  const cases = [
    { spec: 'GET /api/t/{id}', args: ['a b/c?'], url: '/api/t/a%20b%2Fc%3F', method: 'GET' },
    { spec: 'GET /api/t/{id}/{file}', args: [7, 'clip.mp4', { q: 'hd', skip: undefined, none: null }], url: '/api/t/7/clip.mp4?q=hd' },
    { spec: 'GET /api/t', args: [new URLSearchParams({ cameras: 'a,b', limit: '12' })], url: '/api/t?cameras=a%2Cb&limit=12' },
    { spec: 'GET /api/t', args: ['?src=x'], url: '/api/t?src=x' },
    { spec: 'GET /api/t', args: [{}], url: '/api/t' },
    { spec: 'DELETE /api/t/{id}', args: ['this'], url: '/api/t/this', method: 'DELETE' },
    { spec: 'POST /api/t', args: [], url: '/api/t', method: 'POST', body: '{}' },
    { spec: 'POST /api/t/{id}/test', args: ['d1', {}, { query: { delay: 5 } }], url: '/api/t/d1/test?delay=5', body: '{}' },
    { spec: 'PUT /api/t/{id}', args: ['x', [1, 2]], url: '/api/t/x', method: 'PUT', body: '[1,2]' },
    { spec: 'PUT /api/t', args: [], url: '/api/t', body: undefined },
    { spec: 'PATCH /api/t/{id}', args: [3, { starred: true }], url: '/api/t/3', method: 'PATCH', body: '{"starred":true}' },
  ];
  for (const c of cases) {
    calls.length = 0;
    await endpoint(c.spec)(...c.args);
    assert.equal(calls.length, 1, c.spec);
    assert.equal(calls[0].url, c.url, c.spec);
    if (c.method) assert.equal(calls[0].method, c.method, c.spec);
    if ('body' in c) assert.equal(calls[0].body, c.body, c.spec);
  }
});

test('an address is only built, never fetched, and every declaration is kept', () => {
  const calls = recordFetch();
  const file = address('GET /api/events/{id}/{file}');
  assert.equal(file(5, 'snapshot.jpg', { make: 1 }), '/api/events/5/snapshot.jpg?make=1');
  assert.equal(file(5, 'preview.gif'), '/api/events/5/preview.gif');
  assert.equal(calls.length, 0);
  assert.ok(declared.includes('GET /api/events/{id}/{file}'));
  assert.ok(declared.includes('PATCH /api/t/{id}'));
});

test('a declaration that is not a call of the API is refused', () => {
  for (const spec of ['/api/x', 'GET api/x', 'FETCH /api/x', 'GET /other', 'GET /api/x y', 'get /api/x']) {
    assert.throws(() => endpoint(spec), /not a call of the API/, spec);
    assert.throws(() => address(spec), /not a call of the API/, spec);
  }
});
