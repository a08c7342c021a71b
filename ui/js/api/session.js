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

// Wall screens poll this every 30 seconds: an unchanged answer redraws nothing.
// Gives whether the store changed.
export async function loadState() {
  const st = await getState();
  const text = JSON.stringify(st);
  if (text === lastStateText && store.state === lastState && store.user) return false;
  lastStateText = text;
  lastState = st;
  set({ state: st, user: (st && st.user) || null });
  return true;
}
