// State that outlives its component while the address stays the same: the settings area lays its
// pages out afresh when the window crosses the phone width (a turned tablet), and an edit in progress
// must survive that. Leaving the address forgets it.
import { useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { store } from '../lib.js';

const kept = new Map();

export function useKept(key, init) {
  const [value, setValue] = useState(() => (kept.has(key) ? kept.get(key) : typeof init === 'function' ? init() : init));
  const route = useRef(store.route);
  kept.set(key, value);
  useEffect(() => () => { if (store.route !== route.current) kept.delete(key); }, [key]);
  return [value, setValue];
}

export const isKept = (key) => kept.has(key);
