// Service worker: shows web-push alerts and handles their buttons, including
// one-tap answers to alert questions. It caches nothing.
/* global self, fetch */

self.addEventListener('install', (e) => e.waitUntil(self.skipWaiting()));
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));

function readPayload(data) {
  if (!data) return { title: 'Wardvale', body: '' };
  let text = '';
  try { text = data.text(); } catch { text = ''; }
  try {
    const p = JSON.parse(text);
    if (p && typeof p === 'object' && !Array.isArray(p)) return p;
  } catch { /* not JSON: shown as text */ }
  return { title: 'Wardvale', body: text };
}

function actionsFor(p) {
  const ask = p.ask;
  if (ask && ask.event) {
    if (ask.kind === 'confirm') {
      const first = Array.isArray(ask.quick) && ask.quick[0] && ask.quick[0].label;
      return [{ action: 'ask:yes', title: first || 'Yes' }, { action: 'more', title: 'Someone else…' }];
    }
    if (ask.kind === 'who') {
      return [{ action: 'more', title: 'Who is this?' }, { action: 'ask:passerby', title: 'Just a passer-by' }];
    }
    return [{ action: 'ask:legit', title: 'Legit' }, { action: 'ask:notuseful', title: 'Not useful' }];
  }
  return [{ action: 'open', title: 'View' }, { action: 'live', title: 'Live' }];
}

function showPush(data) {
  const p = readPayload(data);
  const high = p.priority === 'high';
  const tag = String(p.tag || p.id || '');
  const options = {
    body: p.body || '',
    icon: '/icons/icon-192.png',
    badge: '/icons/badge.png',
    vibrate: high ? [200, 100, 200, 100, 400] : [150, 80, 150],
    requireInteraction: high,
    data: { url: p.url || '/', eventId: (p.ask && p.ask.event) || p.eventId || null },
    actions: actionsFor(p),
  };
  if (p.image) options.image = p.image;
  // Browsers refuse renotify on a notification without a tag.
  if (tag) { options.tag = tag; options.renotify = true; }
  return self.registration.showNotification(p.title || 'Wardvale', options);
}

self.addEventListener('push', (e) => e.waitUntil(showPush(e.data)));

// Focuses a window of the application and sends it to the address; without
// one, opens a new window.
async function openApp(url) {
  const wins = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  const origin = self.location.origin;
  const win = wins.find((w) => { try { return new URL(w.url).origin === origin; } catch { return false; } });
  if (!win) return self.clients.openWindow(url);
  try { await win.focus(); } catch { /* focus needs a user gesture on some browsers */ }
  if (typeof win.navigate === 'function') {
    try {
      if (await win.navigate(url)) return undefined;
    } catch { /* not controlled by this worker: tell the page instead */ }
  }
  win.postMessage({ open: url });
  return undefined;
}

async function answer(eventId, value) {
  try {
    const res = await fetch('/api/ask/' + encodeURIComponent(eventId) + '/answer', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-WV': '1' },
      credentials: 'include',
      body: JSON.stringify({ answer: value }),
    });
    return res.ok;
  } catch {
    return false;
  }
}

async function onClick(e) {
  const n = e.notification;
  n.close();
  const d = n.data || {};
  const action = e.action || '';
  const sheet = '/#/ask/' + encodeURIComponent(d.eventId == null ? '' : d.eventId);
  if (action === 'live') return openApp('/#/');
  if (action === 'more') return openApp(sheet);
  if (action.startsWith('ask:')) {
    // Not signed in here, or the question is gone: answer on the sheet instead.
    if (d.eventId != null && await answer(d.eventId, action.slice(4))) return undefined;
    return openApp(sheet);
  }
  return openApp(d.url || '/');
}

self.addEventListener('notificationclick', (e) => e.waitUntil(onClick(e)));
