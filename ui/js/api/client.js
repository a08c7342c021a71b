// Requests to the server: one fetch with the session's credentials and the header the server asks of
// cookie-signed changes, its failures as plain sentences, and the declaration of the API's calls.
// Every path of the API the application uses is declared in the modules of this folder, by method and
// pattern ("POST /api/events/{id}/teach"), and nowhere else.
import { store, set } from '../store.js';

export const NETWORK_ERROR = 'Can’t reach the server. Check this device’s connection, then try again.';

// options: method, body, headers, signal, keepUser (a 401 leaves the store's
// user alone: the sign-in calls).
export async function api(path, options = {}) {
  const headers = { ...(options.headers || {}), 'X-WV': '1' };
  const init = { method: options.method || 'GET', headers, credentials: 'same-origin' };
  if (options.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }
  if (store.token) headers.Authorization = 'Bearer ' + store.token;
  if (options.signal) init.signal = options.signal;
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;
    const err = new Error(NETWORK_ERROR);
    err.network = true;
    err.cause = e;
    throw err;
  }
  const type = (res.headers && res.headers.get('content-type')) || '';
  let data = null;
  if (type.includes('json')) {
    try { data = await res.json(); } catch { data = null; }
  }
  if (res.status < 200 || res.status > 299) {
    if (res.status === 401 && !options.keepUser) set({ user: null });
    const msg = (data && typeof data.error === 'string' && data.error) || res.statusText || 'Request failed';
    const err = new Error(msg);
    err.status = res.status;
    err.data = data;
    throw err;
  }
  return data;
}

export const get = (path, options) => api(path, { ...options, method: 'GET' });
export const post = (path, body = {}, options) => api(path, { ...options, method: 'POST', body });
export const put = (path, body, options) => api(path, { ...options, method: 'PUT', body });
export const patch = (path, body, options) => api(path, { ...options, method: 'PATCH', body });
export const del = (path, options) => api(path, { ...options, method: 'DELETE' });

// For addresses the browser fetches by itself (event stream, pictures, video),
// which cannot carry a header.
export function withToken(url) {
  if (!store.token) return url;
  return url + (url.includes('?') ? '&' : '?') + 't=' + encodeURIComponent(store.token);
}

// ---------------------------------------------------------------------------
// Declared calls

// Every call and address of the API, as "METHOD /api/path/{param}", in the order declared: what the
// application can ask of the server, held against the server's route table by a test.
export const declared = [];

// The path of a pattern with its parameters filled in order (each one encoded as a single segment),
// and the arguments left over.
function fill(pattern, args) {
  let i = 0;
  const path = pattern.replace(/\{\w+\}/g, () => encodeURIComponent(String(args[i++])));
  return [path, args.slice(i)];
}

// A query: a string (with or without its "?"), URLSearchParams, or an object whose undefined and null
// values are left out.
export function withQuery(path, query) {
  if (query === undefined || query === null) return path;
  let text;
  if (typeof query === 'string') text = query.replace(/^\?/, '');
  else if (query instanceof URLSearchParams) text = query.toString();
  else {
    const p = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) p.set(k, String(v));
    text = p.toString();
  }
  return text ? path + (path.includes('?') ? '&' : '?') + text : path;
}

function declare(spec) {
  const m = /^(GET|POST|PUT|PATCH|DELETE) (\/api\/\S*)$/.exec(spec);
  if (!m) throw new Error('not a call of the API: ' + spec);
  declared.push(spec);
  return [m[1], m[2]];
}

// A call of the API. Its function takes the pattern's parameters in order, then the query (GET,
// DELETE) or the body (POST, PUT, PATCH; a POST without one sends {}), then the request's options
// (those of `api`, and the query of a call that sends a body).
export function endpoint(spec) {
  const [method, pattern] = declare(spec);
  const sends = method === 'POST' || method === 'PUT' || method === 'PATCH';
  return (...args) => {
    const [path, [second, options]] = fill(pattern, args);
    if (!sends) return api(withQuery(path, second), { ...options, method });
    const { query, ...rest } = options || {};
    const body = second === undefined && method === 'POST' ? {} : second;
    return api(withQuery(path, query), { ...rest, method, body });
  };
}

// An address of the API that the browser fetches by itself (a picture, a video, a stream, a link
// shown to the user): its function takes the pattern's parameters in order, then the query.
export function address(spec) {
  const [, pattern] = declare(spec);
  return (...args) => {
    const [path, [query]] = fill(pattern, args);
    return withQuery(path, query);
  };
}
