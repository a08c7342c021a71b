// Module resolution for running the browser library under node: the vendor
// path the application serves maps to the npm package, and the icon set is
// stubbed while it is not in this tree.
import { existsSync } from 'node:fs';

const root = new URL('../../', import.meta.url);
const iconStub = 'data:text/javascript,' + encodeURIComponent(
  'export const Icon = () => null; export const iconSVG = () => "";');

export async function resolve(specifier, context, next) {
  if (specifier === '/vendor/preact-htm.js') {
    return { url: new URL('node_modules/htm/preact/standalone.module.js', root).href, shortCircuit: true };
  }
  if (specifier === './icons.js' && context.parentURL && context.parentURL.endsWith('/ui/js/lib.js')
      && !existsSync(new URL('./icons.js', context.parentURL))) {
    return { url: iconStub, shortCircuit: true };
  }
  return next(specifier, context);
}
