// The browser application's shared modules, loaded once and seen as one namespace by the suites that
// share them (run with register.mjs, README.md).
const files = [
  'store.js', 'api/client.js', 'api/session.js', 'edits.js', 'messages.js', 'routing.js', 'device.js',
  'time.js', 'format.js', 'mode.js', 'dialogs.js', 'controls.js',
];
const modules = await Promise.all(files.map((f) => import('../../ui/js/' + f)));
export const lib = Object.assign({}, ...modules);
