// Start-up, the sign-in, first-setup and offline screens, the bars around every page and the router.
import { html, render, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { store, set, useStore } from './store.js';
import { NETWORK_ERROR } from './api/client.js';
import { loadState, getHealth, deviceToken, login, setup, logout, hubSignIn, setupAccount } from './api/session.js';
import { connectLive, onLive } from './messages.js';
import { parseRoute, navigate } from './routing.js';
import { native } from './device.js';
import { modeChoices, chooseMode, modeName, modeIcon } from './mode.js';
import { Menu, lockScroll } from './dialogs.js';
import { Field, Password, Spinner } from './controls.js';
import { Icon } from './icons.js';
import { AccountSignIn } from './account.js';
import './pages/smarthome-voice.js';  // its player says rules' spoken lines on every page

const BAR = { dark: '#0e151d', light: '#ffffff' };
const TOKEN = /^[0-9a-f]{20,}$/;
const REFRESH_MS = 30000;
const BURST_MS = 250;

// ---------------------------------------------------------------------------
// Start-up

// A "t=" in the hash's query or the page's query signs this page in. Only wall screens keep it.
function tokenFromAddress() {
  const hash = location.hash;
  const q = hash.indexOf('?');
  const fromHash = q < 0 ? null : new URLSearchParams(hash.slice(q + 1)).get('t');
  const fromQuery = new URLSearchParams(location.search).get('t');
  const token = [fromHash, fromQuery].find((t) => t && TOKEN.test(t)) || '';
  const kiosk = hash.startsWith('#/kiosk');
  if (token) {
    if (kiosk) localStorage.setItem('wvToken', token);
    return token;
  }
  if (kiosk) {
    const saved = localStorage.getItem('wvToken') || '';
    if (TOKEN.test(saved)) return saved;
  }
  return '';
}

function storedTheme() {
  return localStorage.getItem('wvTheme') === 'light' ? 'light' : 'dark';
}

function applyTheme(theme) {
  document.documentElement.dataset.theme = theme;
  const meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', BAR[theme]);
}

// Asks the server what it is; then signs in with what the browser holds.
export async function boot() {
  let health = null;
  try {
    health = await getHealth(undefined, { keepUser: true });
  } catch {
    health = null;
  }
  if (!health || typeof health !== 'object' || Array.isArray(health)) {
    set({ offline: true });
    return;
  }
  set({
    offline: false,
    accountSignIn: !!health.accountSignIn,
    accountsRequired: !!health.accountsRequired,
    needsSetup: !!health.needsSetup,
    siteName: typeof health.name === 'string' ? health.name : '',
  });
  if (health.needsSetup) {
    set({ user: null });
    return;
  }
  try {
    await loadState();
  } catch (e) {
    set({ user: null, offline: !!e.network });
    return;
  }
  if (!store.user) return;
  connectLive();
  handOver();
}

// Inside a companion app: its addresses, and once per user a device key of its own.
async function handOver() {
  if (!native.present) return;
  try {
    const a = (store.state && store.state.addresses) || {};
    await native.call('setAddresses', a.home || '', a.away || '');
    const id = String(store.user.id);
    if (localStorage.getItem('wvNativeToken') === id) return;
    const answer = await deviceToken({ name: (native.platform || 'App') + ' app' });
    await native.call('setToken', location.origin, answer.token);
    localStorage.setItem('wvNativeToken', id);
  } catch (e) {
    console.warn('app hand-over', e);
  }
}

const busyRoutes = /^\/(devices|automations|settings)/;

// Every 30 seconds while someone is signed in and looking; pages with "5m ago" texts redraw anyway.
function refreshLoop() {
  setInterval(async () => {
    if (!store.user || document.visibilityState !== 'visible') return;
    try {
      const changed = await loadState();
      if (!changed && busyRoutes.test(store.route)) set({});
    } catch (e) {
      console.warn('state refresh', e);
    }
  }, REFRESH_MS);
  let burst = null;
  onLive((type) => {
    if (type !== 'layout' && type !== 'camera') return;
    clearTimeout(burst);
    burst = setTimeout(() => loadState().catch((e) => console.warn('state reload', e)), BURST_MS);
  });
}

// ---------------------------------------------------------------------------
// Routes

// Pages of the application, by component name; a route whose page is not here yet mounts an empty
// page with its title.
export const pages = {};

// The file of each page that is loaded on first use rather than with the shell, so the first load
// stays small. A file's other exported pages come along with it.
const pageFiles = {
  AutomationsPage: './pages/automations.js',
  DevicesPage: './pages/devices.js',
  ScreensPage: './pages/screens.js',
  ScreenEditor: './pages/screen-designer.js',
  KioskPage: './pages/screen-mode.js',
  LivePage: './pages/live.js',
  CameraPage: './pages/live.js',
  SettingsPage: './pages/settings.js',
  EventsPage: './pages/events.js',
  AlertsPage: './pages/alertcards.js',
  PlaybackPage: './pages/playback.js',
  AIStatusLight: './pages/ai-status.js',
  AskPage: './pages/ask.js',
  TrainingPage: './pages/training.js',
  PeoplePage: './pages/people.js',
};
const loading = new Map();

function loadPage(name) {
  const file = pageFiles[name];
  if (!loading.has(file)) {
    loading.set(file, import(file).then((mod) => {
      for (const [page, f] of Object.entries(pageFiles)) if (f === file && mod[page]) pages[page] = mod[page];
    }));
  }
  return loading.get(file);
}

// The page a route's path names: component, title, props, and whether it goes without the bars.
export function routeOf(parts) {
  const [a, b, c] = parts;
  const n = parts.length;
  const page = (name, title, props = {}, bare = false) => ({ name, title, props, bare });
  if (n === 0) return page('LivePage', 'Live');
  switch (a) {
    case 'camera': if (n === 2) return page('CameraPage', 'Camera', { id: b }); break;
    case 'events': if (n <= 2) return page('EventsPage', 'Events', { id: b }); break;
    case 'playback': if (n === 1) return page('PlaybackPage', 'Playback'); break;
    case 'collections': if (n <= 2) return page('CollectionsPage', 'Collections', { id: b }); break;
    case 'visits': if (n <= 2) return page('VisitsPage', 'Visits', { id: b }); break;
    case 'people': if (n <= 2) return page('PeoplePage', 'People', { id: b }); break;
    case 'training': if (n === 1) return page('TrainingPage', 'Training'); break;
    case 'ask': if (n === 2) return page('AskPage', 'Question', { id: b }); break;
    case 'screens':
      if (n === 1) return page('ScreensPage', 'Screens');
      if (n === 3 && c === 'edit') return page('ScreenEditor', 'Edit screen', { id: b });
      break;
    case 'devices': if (n === 1) return page('DevicesPage', 'Devices'); break;
    case 'automations': if (n === 1) return page('AutomationsPage', 'Rules'); break;
    case 'settings': if (n <= 3) return page('SettingsPage', 'Settings', { tab: b, sub: c }); break;
    case 'kiosk': if (n === 2) return page('KioskPage', 'Screen', { id: b }, true); break;
    case 'alerts': if (n === 1) return page('AlertsPage', 'Alerts', {}, true); break;
  }
  return null;
}

function EmptyPage({ title }) {
  return html`<div class="page"><h1 class="page-title">${title}</h1></div>`;
}

function NotFound() {
  return html`<div class="page not-found">
    <h1 class="page-title">This page doesn’t exist</h1>
    <a class="btn primary" href="#/">Go to Live</a>
  </div>`;
}

function Page({ found, query }) {
  const [failed, setFailed] = useState(null);
  const [, loaded] = useState(0);
  const name = found?.name;
  const waiting = name && !pages[name] && pageFiles[name];
  useEffect(() => {
    if (!waiting) return;
    let live = true;
    loadPage(name).then(() => live && loaded((n) => n + 1), (e) => {
      console.warn('page load', name, e);
      loading.delete(pageFiles[name]);  // the next visit tries again
      if (live) setFailed(name);
    });
    return () => { live = false; };
  }, [name]);
  if (!found) return html`<${NotFound} />`;
  const Comp = pages[found.name];
  if (!Comp && waiting && failed !== name) return html`<div class="page" aria-busy="true"><${Spinner} /></div>`;
  if (!Comp) return html`<${EmptyPage} title=${found.title} />`;
  return html`<${Comp} ...${found.props} query=${query} />`;
}

// ---------------------------------------------------------------------------
// The screens before the application

function Logo({ size = 40 }) {
  return html`<img class="logo" src="/icons/icon.svg" width=${size} height=${size} alt="" />`;
}

function Entry({ children, wide }) {
  return html`<main class=${'entry' + (wide ? ' entry-wide' : '')}>
    <div class="entry-card">
      <div class="entry-brand"><${Logo} size=${44} /><span>Wardvale</span></div>
      ${children}
    </div>
  </main>`;
}

function Splash() {
  return html`<main class="splash" aria-busy="true"><${Logo} size=${64} /><${Spinner} /></main>`;
}

function Offline() {
  const [busy, setBusy] = useState(false);
  const retry = async () => {
    setBusy(true);
    try { await boot(); } finally { setBusy(false); }
  };
  return html`<${Entry}>
    <div class="offline" role="alert">
      <h1>Can’t reach Wardvale</h1>
      <p class="muted">${NETWORK_ERROR}</p>
      <button type="button" class="btn primary wide" disabled=${busy} onClick=${retry}>Try again</button>
    </div>
  <//>`;
}

const messageOf = (e) => (e && e.network ? NETWORK_ERROR : (e && e.message) || 'Something went wrong. Try again.');

function SignIn() {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const first = useRef(null);
  useEffect(() => { if (first.current) first.current.focus({ preventScroll: true }); }, []);
  const submit = async (e) => {
    e.preventDefault();
    setError('');
    setBusy(true);
    try {
      await login({ username, password }, { keepUser: true });
    } catch (err) {
      setError(messageOf(err));
      setBusy(false);
      return;
    }
    await boot();
    setBusy(false);
  };
  return html`<${Entry}>
    <h1>Sign in${store.siteName ? html` to <span class="site">${store.siteName}</span>` : ''}</h1>
    <form class="entry-form" onSubmit=${submit} novalidate>
      <${Field} label="User name">${(id) => html`<input id=${id} ref=${first} name="username"
        autocomplete="username" autocapitalize="none" spellcheck=${false} value=${username}
        onInput=${(e) => setUsername(e.currentTarget.value)} />`}<//>
      <${Field} label="Password">${(id) => html`<${Password} id=${id} value=${password} onInput=${setPassword} />`}<//>
      ${error && html`<p class="form-error" role="alert">${error}</p>`}
      <button type="submit" class="btn primary wide" disabled=${busy}>Sign in</button>
    </form>
    ${store.accountSignIn && html`<div class="or"><span>or</span></div>
      <${AccountSignIn} flow=${hubSignIn} onDone=${() => boot()} />`}
  <//>`;
}

// The server's rule for a password, counted as it counts: in bytes of UTF-8.
const PASSWORD_MIN = 6;
const passwordTooShort = (p) => new TextEncoder().encode(p).length < PASSWORD_MIN;

function Setup() {
  const [site, setSite] = useState('My Home');
  const [username, setUsername] = useState('admin');
  const [password, setPassword] = useState('');
  const [again, setAgain] = useState('');
  const [short, setShort] = useState(false);
  const [mismatch, setMismatch] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const done = async () => {
    await boot();
    navigate('/settings/cameras');
  };
  const siteField = html`<${Field} label="Place name" hint="Shown at the top of every page.">${(id) => html`<input
    id=${id} name="siteName" value=${site} onInput=${(e) => setSite(e.currentTarget.value)} />`}<//>`;
  if (store.accountsRequired) {
    return html`<${Entry}>
      <h1>Set up Wardvale</h1>
      <p class="muted">Sign in with your account: it becomes the first administrator of this server.</p>
      ${siteField}
      <${AccountSignIn} flow=${setupAccount}
        extra=${{ siteName: site }} primary onDone=${done} />
    <//>`;
  }
  const submit = async (e) => {
    e.preventDefault();
    setError('');
    const tooShort = passwordTooShort(password);
    setShort(tooShort);
    setMismatch(!tooShort && password !== again);
    if (tooShort || password !== again) return;
    setBusy(true);
    try {
      await setup({ siteName: site, username, password }, { keepUser: true });
    } catch (err) {
      setError(messageOf(err));
      setBusy(false);
      return;
    }
    await done();
    setBusy(false);
  };
  return html`<${Entry}>
    <h1>Set up Wardvale</h1>
    <p class="muted">Name this place and choose the first administrator’s sign-in.</p>
    <form class="entry-form" onSubmit=${submit} novalidate>
      ${siteField}
      <${Field} label="User name">${(id) => html`<input id=${id} name="username" autocomplete="username"
        autocapitalize="none" spellcheck=${false} value=${username}
        onInput=${(e) => setUsername(e.currentTarget.value)} />`}<//>
      <${Field} label="Password" hint=${!short && 'At least ' + PASSWORD_MIN + ' characters.'}
        error=${short && 'Use at least ' + PASSWORD_MIN + ' characters'}>${(id) => html`<${Password} id=${id}
        value=${password} autocomplete="new-password" onInput=${(v) => { setPassword(v); setShort(false); }} />`}<//>
      <${Field} label="Password again" error=${mismatch && 'The passwords don’t match'}>${(id) => html`<${Password}
        id=${id} value=${again} autocomplete="new-password" onInput=${(v) => { setAgain(v); setMismatch(false); }} />`}<//>
      ${error && html`<p class="form-error" role="alert">${error}</p>`}
      <button type="submit" class="btn primary wide" disabled=${busy}>Create and sign in</button>
    </form>
  <//>`;
}

// ---------------------------------------------------------------------------
// The bars

const LINKS = [
  { route: '/', label: 'Live', icon: 'video' },
  { route: '/events', label: 'Events', icon: 'bell' },
  { route: '/playback', label: 'Playback', icon: 'film' },
  { route: '/collections', label: 'Collections', icon: 'folder' },
  { route: '/people', label: 'People', icon: 'users', needs: 'people' },
  { route: '/screens', label: 'Screens', icon: 'monitor' },
  { route: '/devices', label: 'Devices', icon: 'plug' },
  { route: '/automations', label: 'Rules', icon: 'zap' },
  { route: '/training', label: 'Training', icon: 'sparkles', needs: 'admin' },
  { route: '/settings', label: 'Settings', icon: 'settings', needs: 'admin' },
];
const TABS = ['/', '/events', '/playback', '/devices'];

function linksFor(user) {
  const admin = user.role === 'admin';
  return LINKS.filter((l) => !l.needs || (l.needs === 'admin' ? admin : !!user.people));
}

// Whether a link is the current section.
function isHere(link, route) {
  const path = route.split('?')[0];
  if (link.route === '/') return path === '/' || path.startsWith('/camera/');
  return path === link.route || path.startsWith(link.route + '/');
}

const countText = (n) => (n > 99 ? '99+' : String(n));

function NavLink({ link, route, unseen, cls }) {
  const here = isHere(link, route);
  const count = link.route === '/events' && unseen > 0 ? countText(unseen) : '';
  return html`<a class=${cls + (here ? ' here' : '')} href=${'#' + link.route} aria-current=${here ? 'page' : undefined}
    title=${link.label}>
    <${Icon} name=${link.icon} size=${20} /><span class="nav-label">${link.label}</span>
    ${count && html`<span class="badge nav-count" aria-label=${count + ' unseen'}>${count}</span>`}
  </a>`;
}

function setTheme(theme) {
  localStorage.setItem('wvTheme', theme);
  applyTheme(theme);
  set({ theme });
}

async function signOut() {
  try {
    await logout({}, { keepUser: true });
  } catch (e) {
    console.warn('sign out', e);
  }
  localStorage.removeItem('wvNativeToken');
  location.reload();
}

function accountItems() {
  const light = storedTheme() === 'light';
  return [
    { label: 'Apps and alerts on this device', icon: 'phone', href: '#/settings/apps' },
    { label: 'Light theme', icon: 'sun', checked: light, onSelect: () => setTheme(light ? 'dark' : 'light') },
    null,
    { label: 'Sign out', icon: 'external', onSelect: signOut },
  ];
}

function AccountMenu({ user }) {
  return html`<${Menu} class="account-menu" label="Account"
    button=${html`<${Icon} name="person" size=${20} /><span class="account-name">${user.username}</span>`}
    items=${accountItems()} />`;
}

function ModeMenu({ mode, state }) {
  const items = modeChoices(state).map((m) => ({ label: m.name, icon: m.icon, checked: m.id === mode, onSelect: () => chooseMode(m.id) }));
  return html`<${Menu} class="mode-menu" label=${'Security mode: ' + modeName(mode)}
    button=${html`<${Icon} name=${modeIcon(mode)} size=${20} /><span class="mode-name">${modeName(mode)}</span>`}
    items=${items} />`;
}

function TopBar({ user, state, route, livePage }) {
  const admin = user.role === 'admin';
  const unseen = state.unseen || 0;
  const active = (state.active || []).length;
  const liveWithCameras = livePage && (state.cameras || []).length > 0;
  const AIStatus = pages.AIStatusLight;
  // The light comes with its module, loaded for administrators only.
  useEffect(() => {
    if (admin && !pages.AIStatusLight) loadPage('AIStatusLight').then(() => set({})).catch((e) => console.warn('ai status', e));
  }, [admin]);
  return html`<header class="topbar">
    <a class="brand" href="#/"><${Logo} size=${28} /><span class="site-name">${state.siteName || 'Wardvale'}</span></a>
    <nav class="topnav" aria-label="Main">
      ${linksFor(user).map((l) => html`<${NavLink} key=${l.route} link=${l} route=${route} unseen=${unseen} cls="topnav-link" />`)}
    </nav>
    <div class="top-actions">
      ${admin && AIStatus && html`<${AIStatus} />`}
      ${active > 0 && !liveWithCameras && html`<a class="happening" href="#/events"
        aria-label=${active + (active === 1 ? ' event' : ' events') + ' in progress'}><span class="live-dot"></span>${countText(active)}</a>`}
      ${unseen > 0 && html`<a class="icon-btn bell" href="#/alerts" aria-label=${countText(unseen) + ' unseen alerts'}>
        <${Icon} name="bell" size=${20} /><span class="badge live">${countText(unseen)}</span></a>`}
      <${ModeMenu} mode=${state.mode} state=${state} />
      <${AccountMenu} user=${user} />
    </div>
  </header>`;
}

function TabBar({ user, state, route }) {
  const unseen = state.unseen || 0;
  const tabs = LINKS.filter((l) => TABS.includes(l.route));
  const rest = linksFor(user).filter((l) => !TABS.includes(l.route));
  const more = [
    ...rest.map((l) => ({ label: l.label, icon: l.icon, href: '#' + l.route })),
    null,
    ...accountItems(),
  ];
  return html`<nav class="tabbar" aria-label="Tabs">
    ${tabs.map((l) => html`<${NavLink} key=${l.route} link=${l} route=${route} unseen=${unseen} cls="tab" />`)}
    <${Menu} class="more-menu" label="More" align="end"
      button=${html`<${Icon} name="more" size=${20} /><span class="nav-label">More</span>`} items=${more} />
  </nav>`;
}

function Shell({ found, query, route }) {
  const { user, state } = store;
  return html`<div class="shell">
    <${TopBar} user=${user} state=${state || {}} route=${route} livePage=${found && found.name === 'LivePage'} />
    <main class="content" id="main"><${Page} found=${found} query=${query} /></main>
    <${TabBar} user=${user} state=${state || {}} route=${route} />
  </div>`;
}

// ---------------------------------------------------------------------------
// Pictures open over the application instead of leaving it.

const PICTURE = /\.(jpe?g|png|webp)$/i;

function PictureOverlay() {
  const [src, setSrc] = useState('');
  const closeRef = useRef(null);
  useEffect(() => {
    const click = (e) => {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      const a = e.target.closest && e.target.closest('a[href]');
      if (!a || a.origin !== location.origin || !PICTURE.test(a.pathname) || a.hasAttribute('download')) return;
      e.preventDefault();
      setSrc(a.href);
    };
    document.addEventListener('click', click);
    return () => document.removeEventListener('click', click);
  }, []);
  const route = store.route;
  useEffect(() => setSrc(''), [route]);
  useEffect(() => {
    if (!src) return undefined;
    const unlock = lockScroll();
    const key = (e) => {
      if (e.key === 'Escape' || e.key === 'Backspace') {
        e.preventDefault();
        e.stopPropagation();
        setSrc('');
      }
    };
    document.addEventListener('keydown', key, true);
    if (closeRef.current) closeRef.current.focus({ preventScroll: true });
    return () => { unlock(); document.removeEventListener('keydown', key, true); };
  }, [src]);
  if (!src) return null;
  return html`<div class="picture-overlay" role="dialog" aria-modal="true" aria-label="Picture" onClick=${() => setSrc('')}>
    <img src=${src} alt="" />
    <button type="button" class="icon-btn picture-close" ref=${closeRef} aria-label="Close"
      onClick=${(e) => { e.stopPropagation(); setSrc(''); }}><${Icon} name="x" size=${24} /></button>
  </div>`;
}

// ---------------------------------------------------------------------------
// The root

function Root() {
  useStore();
  let body;
  if (store.offline) body = html`<${Offline} />`;
  else if (store.user === undefined) body = html`<${Splash} />`;
  else if (store.needsSetup) body = html`<${Setup} />`;
  else if (!store.user) body = html`<${SignIn} />`;
  else {
    const { parts, query } = parseRoute(store.route);
    const found = routeOf(parts);
    body = found && found.bare
      ? html`<${Page} found=${found} query=${query} />`
      : html`<${Shell} found=${found} query=${query} route=${store.route} />`;
  }
  return html`${body}<${PictureOverlay} />`;
}

// The Alerts page's Close returns to the last route outside it (and outside the events it opened), kept
// for the tab so that it survives the phone app reloading the page on a notification tap.
function keepRouteForAlerts() {
  const r = store.route;
  if (!r || r.startsWith('/alerts') || r.includes('back=alerts')) return;
  try { sessionStorage.setItem('wvBackFromAlerts', r); } catch { /* storage refused: Close goes to Live */ }
}

function start() {
  keepRouteForAlerts();
  window.addEventListener('hashchange', keepRouteForAlerts);
  set({ token: tokenFromAddress() });
  if (!native.present && 'serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js').catch((e) => console.warn('service worker', e));
  }
  applyTheme(storedTheme());
  render(html`<${Root} />`, document.getElementById('app'));
  refreshLoop();
  boot();
}

start();
