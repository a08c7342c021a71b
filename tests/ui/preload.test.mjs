import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

// The modules a module imports statically, as site paths, and theirs in turn; published libraries
// (under /vendor/ and not in ui/) end the walk.
async function staticGraph(start) {
  const seen = new Set();
  const walk = async (site) => {
    if (seen.has(site)) return;
    seen.add(site);
    let text;
    try {
      text = await readFile(path.join(ui, site), 'utf8');
    } catch {
      if (site.startsWith('/vendor/')) return;
      throw new Error('missing module ' + site);
    }
    for (const m of text.matchAll(/^import (?:[^'\n;]*? from )?'([^']+)';/gm)) {
      const spec = m[1];
      await walk(spec.startsWith('/') ? spec : path.posix.join(path.posix.dirname(site), spec));
    }
  };
  await walk(start);
  return seen;
}

// The first page asks for every module of the start-up script at once rather than a level at a time.
test('the page preloads exactly the modules its start-up script imports', async () => {
  const html = await readFile(path.join(ui, 'index.html'), 'utf8');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  const main = /<script type="module" src="([^"]+)"><\/script>\s*<\/body>/.exec(html)[1];
  const graph = await staticGraph(main);
  graph.delete(main);
  assert.deepEqual([...preloaded].sort(), [...graph].sort());
  assert.equal(new Set(preloaded).size, preloaded.length, 'each module once');
});
