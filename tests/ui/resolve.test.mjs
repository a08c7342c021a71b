// The resolve hook that lets these suites import the application's modules: site paths and relative
// paths into ui/ land on the same files the server serves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { vendorFiles } from './resolve.mjs';

const repo = new URL('../../', import.meta.url);
const at = (p) => new URL(p, repo).href;

test('specifiers resolve as the browser would', () => {
  const cases = [
    ['/vendor/preact-htm.js', 'node_modules/htm/preact/standalone.module.js'],
    ['../../ui/vendor/preact-htm.js', 'node_modules/htm/preact/standalone.module.js'],
    ['/vendor/./x/../qrcode.js?v=2', 'node_modules/qrcode-generator/dist/qrcode.mjs'],
    ['../../ui/vendor/qrcode.js', 'node_modules/qrcode-generator/dist/qrcode.mjs'],
    ['/vendor/video-rtc.js', 'ui/vendor/video-rtc.js'], // our own file under vendor/
    ['../../ui/vendor/video-rtc.js', 'ui/vendor/video-rtc.js'],
    ['/index.html', 'ui/index.html'],
    ['/../../manifest.webmanifest', 'ui/manifest.webmanifest'], // never above the site root
    ['./resolve.mjs', 'tests/ui/resolve.mjs'],
  ];
  for (const [specifier, want] of cases) assert.equal(import.meta.resolve(specifier), at(want), specifier);
});

test('the libraries load through the hook as the real modules', async () => {
  const viaSite = await import('/vendor/preact-htm.js');
  const viaRelative = await import('../../ui/vendor/preact-htm.js');
  assert.equal(viaSite, viaRelative);
  for (const name of ['html', 'render', 'h', 'useState', 'useEffect']) assert.equal(typeof viaSite[name], 'function');

  const { default: qrcode } = await import('/vendor/qrcode.js');
  const qr = qrcode(0, 'M');
  qr.addData('https://127.0.0.1/');
  qr.make();
  assert.ok(qr.getModuleCount() >= 21);
});

test('the table is the one the server embeds', () => {
  const header = readFileSync(new URL('src/net/webui.h', repo), 'utf8');
  const table = header.match(/kVendorFiles\[\] = \{([^;]*)\};/);
  assert.ok(table, 'kVendorFiles not found in src/net/webui.h');
  const server = Object.fromEntries([...table[1].matchAll(/\{"([^"]+)", "([^"]+)"\}/g)].map((m) => [m[1], m[2]]));
  assert.deepEqual(server, vendorFiles);
  assert.ok(Object.keys(server).length > 0);
});
