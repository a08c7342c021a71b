// Sounds and the extra recognisers: what the cameras hear and the owner's sound settings, a reset of
// what was learned, "Not useful" on a sound event and its clip, and the recogniser switches.
import { endpoint, address } from './client.js';

export const getSounds = endpoint('GET /api/sounds');
export const saveSoundSettings = endpoint('PUT /api/sounds-settings');
export const resetSoundLearning = endpoint('POST /api/sounds-reset');
export const soundNotUseful = endpoint('POST /api/sounds/{id}/not-useful');
export const soundClipPath = address('GET /api/events/{id}/sound.wav');

export const getRecognisers = endpoint('GET /api/recognisers');
export const saveRecognisers = endpoint('PUT /api/recognisers');
