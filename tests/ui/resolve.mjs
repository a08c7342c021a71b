// A module resolve hook that gives node the browser's view of the application's files: the site root
// is ui/, and the published libraries of vendorFiles (which the server embeds from node_modules, never
// from ui/) resolve to their files in node_modules; any other file under vendor/ is our own, in
// ui/vendor/. So a module of ui/ that imports "../vendor/preact-htm.js", "/vendor/qrcode.js" or
// "/vendor/video-rtc.js" loads under node unchanged.
import { fileURLToPath, pathToFileURL } from 'node:url';
import path from 'node:path';

const repo = path.resolve(fileURLToPath(new URL('../..', import.meta.url)));
const ui = path.join(repo, 'ui');
const nodeModules = path.join(repo, 'node_modules');

// The path each library is served at, and its file in node_modules: the table the server and the build
// use (kVendorFiles in src/net/webui.h; a test keeps the two the same).
export const vendorFiles = {
  'vendor/preact-htm.js': 'htm/preact/standalone.module.js',
  'vendor/qrcode.js': 'qrcode-generator/dist/qrcode.mjs',
};

const inside = (dir, file) => file === dir || file.startsWith(dir + path.sep);

// The site path ("js/lib.js") a specifier names from its importer, or null when it names no file of
// the site: root-relative specifiers count only from files of ui/ and of these tests.
function sitePath(specifier, parentURL) {
  if (!parentURL?.startsWith('file:')) return null;
  const parent = fileURLToPath(parentURL);
  let file;
  if (specifier.startsWith('/') && !specifier.startsWith('//')) {
    if (!inside(ui, parent) && !inside(path.join(repo, 'tests'), parent)) return null;
    // As a browser does: dot segments resolve against the site root and never climb above it.
    file = path.join(ui, decodeURIComponent(new URL(specifier, 'http://site/').pathname));
  } else if (specifier.startsWith('./') || specifier.startsWith('../')) {
    file = fileURLToPath(new URL(specifier, parentURL));
  } else {
    return null;
  }
  return inside(ui, file) ? path.relative(ui, file).split(path.sep).join('/') : null;
}

export async function resolve(specifier, context, nextResolve) {
  const site = sitePath(specifier, context.parentURL);
  if (site !== null) {
    const npm = vendorFiles[site];
    const file = npm ? path.join(nodeModules, npm) : path.join(ui, site);
    return nextResolve(pathToFileURL(file).href, context);
  }
  return nextResolve(specifier, context);
}
