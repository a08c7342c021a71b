// Loaded with `node --import ./tests/ui/register.mjs`: lets tests import the browser application's
// modules as they are, with their imports of the published libraries (see resolve.mjs).
import { register } from 'node:module';

register('./resolve.mjs', import.meta.url);
