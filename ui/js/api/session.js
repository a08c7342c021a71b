// The server and the session: health, first setup, signing in and out, the owner's account with the
// maker's hub, the state snapshot, the house mode, the live stream and web push.
import { store, set } from '../store.js';
import { endpoint, address } from './client.js';

export const getHealth = endpoint('GET /api/health');
// The health path alone: the remote-access check asks it of another address.
export const healthPath = address('GET /api/health');
export const setup = endpoint('POST /api/setup');
export const login = endpoint('POST /api/auth/login');
export const logout = endpoint('POST /api/auth/logout');
export const deviceToken = endpoint('POST /api/auth/device-token');

// Sign-in flows through the maker's hub, each a start and a poll.
export const hubSignIn = { start: endpoint('POST /api/auth/hub/start'), poll: endpoint('POST /api/auth/hub/poll') };
export const setupAccount = {
  start: endpoint('POST /api/setup/account/start'), poll: endpoint('POST /api/setup/account/poll'),
};
export const accountLink = { start: endpoint('POST /api/account/link'), poll: endpoint('POST /api/account/link/poll') };
export const getAccount = endpoint('GET /api/account');
export const unlinkAccount = endpoint('DELETE /api/account');

export const getState = endpoint('GET /api/state');
export const setMode = endpoint('POST /api/mode');
export const liveStreamPath = address('GET /api/stream');
export const pushKey = endpoint('GET /api/push/key');
export const pushSubscribe = endpoint('POST /api/push/subscribe');

let lastStateText = null;
let lastState = null;

// A live "device" message that arrives while a snapshot is on its way is newer than that snapshot;
// each load in flight keeps them (by device) and lays them over its answer, or the answer would put
// the device's old state back until the next reload.
const inFlight = new Set();
export function noteLiveDevice(dev) {
  if (dev && typeof dev === 'object' && dev.id != null) for (const late of inFlight) late.set(dev.id, dev);
}

// Wall screens poll this every 30 seconds: an unchanged answer redraws nothing.
// Gives whether the store changed.
export async function loadState() {
  const late = new Map();
  inFlight.add(late);
  let st;
  try {
    st = await getState();
  } finally {
    inFlight.delete(late);
  }
  if (late.size && st && Array.isArray(st.devices)) {
    st = { ...st, devices: st.devices.map((d) => (d && late.has(d.id) ? late.get(d.id) : d)) };
  }
  const text = JSON.stringify(st);
  if (text === lastStateText && store.state === lastState && store.user) return false;
  lastStateText = text;
  lastState = st;
  set({ state: st, user: (st && st.user) || null });
  return true;
}
