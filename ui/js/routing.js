// Routes of the application: the part of the address after "#", split into its parts and query.
import { store, set } from './store.js';

export function parseRoute(route) {
  const r = route || '/';
  const q = r.indexOf('?');
  const path = q < 0 ? r : r.slice(0, q);
  const parts = path.split('/').filter(Boolean).map((p) => {
    try { return decodeURIComponent(p); } catch { return p; }
  });
  const query = {};
  if (q >= 0) for (const [k, v] of new URLSearchParams(r.slice(q + 1))) query[k] = v;
  return { parts, query };
}

export function currentRoute() {
  if (typeof location === 'undefined') return '/';
  return location.hash.replace(/^#/, '') || '/';
}

export function navigate(route) {
  const hash = route.startsWith('#') ? route : '#' + route;
  if (location.hash !== hash) location.hash = hash;
}

if (typeof window !== 'undefined' && window.addEventListener) {
  store.route = currentRoute();
  window.addEventListener('hashchange', () => set({ route: currentRoute() }));
}
