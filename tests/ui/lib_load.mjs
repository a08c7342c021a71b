// Loads ui/js/lib.js under node with the resolution hooks in place.
import { register } from 'node:module';

register('./lib_hooks.mjs', import.meta.url);
export const lib = await import('../../ui/js/lib.js');
