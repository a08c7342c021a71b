// The house mode: how each mode is shown, the modes a user can choose, and switching it.
import { store, set } from './store.js';
import { attempt, toast } from './dialogs.js';
import { setMode } from './api/session.js';

const capital = (s) => s.charAt(0).toUpperCase() + s.slice(1);

// How each house mode is shown, as [name, icon]; any other mode shows by its name.
const MODE_LOOK = {
  home: ['Home', 'home'], away: ['Away', 'lock'], night: ['Night', 'moon'], vacation: ['Vacation', 'plane'],
  disarmed: ['Off', 'shield-off'],
};

export function modeName(mode) {
  const look = MODE_LOOK[mode];
  return look ? look[0] : mode ? capital(String(mode)) : '';
}

export function modeIcon(mode) {
  const look = MODE_LOOK[mode];
  return look ? look[1] : 'shield';
}

// The modes a user can choose: the server's own list (the state's "modes"), in its order.
export function modeChoices(state = store.state) {
  return ((state && state.modes) || []).map((id) => ({ id, name: modeName(id), icon: modeIcon(id) }));
}

// The same as [value, label] pairs, for pickers and chips.
export const modeOptions = (state) => modeChoices(state).map((m) => [m.id, m.name]);

// Switches the house mode, shows it at once and says so; a failure was already shown by `attempt`.
export async function chooseMode(mode) {
  try {
    await attempt(() => setMode({ mode }));
  } catch {
    return;
  }
  if (store.state) set({ state: { ...store.state, mode } });
  toast(mode === 'disarmed' ? 'Security is off' : modeName(mode) + ' mode is on', 'ok');
}
