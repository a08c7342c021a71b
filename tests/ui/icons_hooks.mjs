// Lets node import the browser modules: the application loads its component
// library from the server's /vendor/ folder, which the build fills from npm.

const root = new URL('../../', import.meta.url);
const VENDOR = {
  '/vendor/preact-htm.js': new URL('node_modules/htm/preact/standalone.module.js', root).href,
};

export async function resolve(specifier, context, next) {
  if (Object.hasOwn(VENDOR, specifier)) return { url: VENDOR[specifier], shortCircuit: true };
  return next(specifier, context);
}
