// The browser library, loaded once for the suites that share it (run with register.mjs, README.md).
export const lib = await import('../../ui/js/lib.js');
