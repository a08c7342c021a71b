// Every path the browser application can ask of the server is one the server routes, with that method.
// The paths live in the modules of ui/js/api/ (each declared as "METHOD /api/path/{param}"); the
// service worker, a script of its own, holds the one path it answers alerts with. The real binary is
// asked, without credentials, for each of them: a routed call answers its guard's refusal or the
// handler's answer, a path or method no route takes answers the API's JSON 404. No browser is needed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Server } from './fixture.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const uiDir = path.join(repo, 'ui');
const apiDir = path.join(uiDir, 'js/api');

// The browser's view of the site for the application's modules (the published libraries under /vendor/).
await import('../../ui/register.mjs');

let server;
before(async () => { server = await Server.start(); });
after(async () => { await server?.stop(); });

async function filesUnder(dir) {
  const out = [];
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...await filesUnder(p));
    else if (/\.(js|mjs|html)$/.test(e.name)) out.push(p);
  }
  return out;
}

// What the API modules declare, each module loaded as the browser loads it.
async function declaredCalls() {
  const load = (f) => import(pathToFileURL(path.join(apiDir, f)).href);
  const client = await load('client.js');
  for (const f of await readdir(apiDir)) if (f.endsWith('.js')) await load(f);
  return [...new Set(client.declared)];
}

// The service worker's calls: each string that starts a path of the API, with the parts it adds in
// between taken as parameters, and the method of the request it makes.
async function workerCalls() {
  const text = await readFile(path.join(uiDir, 'sw.js'), 'utf8');
  const calls = [];
  for (const m of text.matchAll(/fetch\(('\/api\/[^,]*),\s*\{[^}]*?method:\s*'([A-Z]+)'/gs)) {
    const pattern = m[1].replace(/'\s*\+[^']*\+\s*'/g, '{x}').replace(/'/g, '').trim();
    calls.push(m[2] + ' ' + pattern);
  }
  return calls;
}

// The answer to a call with its parameters filled with a value that names nothing, sent without
// credentials, so no guarded handler runs.
async function ask(spec) {
  const [method, pattern] = spec.split(' ');
  const target = pattern.replace(/\{\w+\}/g, 'x1');
  const res = await fetch(server.url + target, { method, redirect: 'manual' });
  const body = await res.text();
  return { status: res.status, body: body.trim() };
}

const unrouted = (a) => a.status === 404 && a.body === '{"error":"not found"}';

test('the server routes every call of the application with its method', async () => {
  const calls = [...await declaredCalls(), ...await workerCalls()];
  // The application's own calls are many; the worker's is one.
  assert.ok(calls.length > 100, `only ${calls.length} calls declared`);
  assert.ok(calls.includes('POST /api/ask/{x}/answer'), 'the service worker\'s answer call: ' + calls.join(', '));

  // The check itself tells a wrong path and a wrong method from a routed call.
  for (const wrong of ['GET /api/evnts', 'POST /api/events/{id}/teach/x1', 'PUT /api/mode', 'GET /api/alerts/seen']) {
    assert.ok(unrouted(await ask(wrong)), `${wrong} should not be routed`);
  }

  const missing = [];
  for (const spec of calls) {
    const a = await ask(spec);
    if (unrouted(a)) missing.push(spec);
  }
  assert.deepEqual(missing, [], 'calls the server does not route');
});

test('no module of the application but the API modules holds a path of the API', async () => {
  const holders = [];
  for (const f of await filesUnder(uiDir)) {
    const rel = path.relative(uiDir, f);
    if (rel.startsWith('js/api/') || rel === 'sw.js' || rel.startsWith('vendor/')) continue;
    const text = await readFile(f, 'utf8');
    for (const m of text.matchAll(/['"`]\/api\/[^'"`]*/g)) holders.push(rel + ': ' + m[0]);
  }
  assert.deepEqual(holders, []);
});
