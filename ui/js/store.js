// The client store: what every page reads (the signed-in user, the state snapshot, the route, the
// server's answers about itself) and the one way to change it, which redraws every subscriber.
import { useState, useEffect, useRef } from '/vendor/preact-htm.js';

// user: undefined while unknown, null when signed out, else the state's user.
export const store = {
  user: undefined,
  state: null,
  token: '',
  route: '/',
  offline: false,
  needsSetup: false,
  accountSignIn: false,
  accountsRequired: false,
};

const listeners = new Set();

export function subscribe(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function set(patch) {
  Object.assign(store, patch);
  for (const fn of [...listeners]) {
    try { fn(store); } catch (e) { console.error('store listener', e); }
  }
}

// Subscribes during the first render, not in an effect, so a change made
// between the first render and its effects still redraws the component.
export function useStore() {
  const [, redraw] = useState(0);
  const off = useRef(null);
  if (!off.current) off.current = subscribe(() => redraw((n) => n + 1));
  useEffect(() => () => off.current(), []);
  return store;
}
