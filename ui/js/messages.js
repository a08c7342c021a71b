// Live messages: the page's one event stream from the server, applied to the store and handed to
// every listener.
import { store, set } from './store.js';
import { withToken } from './api/client.js';
import { liveStreamPath, noteLiveDevice } from './api/session.js';
import { toast } from './dialogs.js';

export const LIVE_TYPES = [
  'event', 'event_media', 'device', 'mode', 'notification', 'screen', 'camera', 'automation',
  'layout', 'problem', 'collection', 'visit', 'peopletrain', 'trainlog', 'training', 'aiplan',
  'ask', 'aistatus',
];

const liveFns = new Set();
let stream = null;

export function onLive(fn) {
  liveFns.add(fn);
  return () => liveFns.delete(fn);
}

// A broken stream is reopened by the browser itself.
export function connectLive() {
  if (stream) stream.close();
  const es = new EventSource(withToken(liveStreamPath()));
  stream = es;
  for (const type of LIVE_TYPES) {
    es.addEventListener(type, (m) => {
      let data = null;
      try { data = JSON.parse(m.data); } catch { data = null; }
      applyLive(type, data);
      for (const fn of [...liveFns]) {
        try { fn(type, data); } catch (e) { console.error('live listener', type, e); }
      }
    });
  }
  return es;
}

// The state is replaced, never changed in place, so loadState can tell that
// the store no longer holds the answer it last saw.
function applyLive(type, data) {
  if (type === 'device') noteLiveDevice(data);
  const st = store.state;
  if (!st || !data || typeof data !== 'object') return;
  switch (type) {
    case 'mode':
      set({ state: { ...st, mode: data.mode } });
      break;
    case 'device':
      if (Array.isArray(st.devices)) {
        set({ state: { ...st, devices: st.devices.map((d) => (d && d.id === data.id ? data : d)) } });
      }
      break;
    case 'event': {
      const ev = data.event;
      if (!ev || typeof ev !== 'object') break;
      const active = (st.active || []).filter((a) => a && a.id !== ev.id);
      if (data.phase !== 'end' && data.phase !== 'processed' && ev.kind !== 'visit') active.unshift(ev);
      const unseen = (st.unseen || 0) + (data.phase === 'start' ? 1 : 0);
      set({ state: { ...st, active, unseen } });
      break;
    }
    case 'notification': {
      const body = typeof data.body === 'string' && data.body ? ' — ' + data.body.split('\n')[0] : '';
      toast((data.title || '') + body, 'alert', { href: data.url });
      break;
    }
  }
}
