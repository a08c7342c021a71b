// Cameras: the registry (add, test, save, order, remove), their pictures and live video, moving them,
// their buttons, and what their motion detection learned.
import { endpoint, address } from './client.js';

export const listBrands = endpoint('GET /api/brands');
export const discoverCameras = endpoint('GET /api/discover');
export const testCamera = endpoint('POST /api/cameras/test');
export const addCamera = endpoint('POST /api/cameras');
export const saveCamera = endpoint('PUT /api/cameras/{id}');
export const removeCamera = endpoint('DELETE /api/cameras/{id}');
export const orderCameras = endpoint('POST /api/cameras/order');
export const camerasClock = endpoint('GET /api/cameras-clock');
export const setCamerasClock = endpoint('POST /api/cameras-clock');

// The camera's picture now; then the query (w: width, v: a value that changes when a new one is due).
export const cameraSnapshotPath = address('GET /api/cameras/{id}/snapshot.jpg');
// The live relay's socket; then the query naming the engine's stream.
export const liveSocketPath = address('GET /api/live/ws');

export const movePTZ = endpoint('POST /api/cameras/{id}/ptz');
export const getPresets = endpoint('GET /api/cameras/{id}/presets');
export const triggerRecording = endpoint('POST /api/cameras/{id}/trigger');
export const cameraFeature = endpoint('POST /api/cameras/{id}/feature');

export const getMotion = endpoint('GET /api/cameras/{id}/motion');
export const getMotionLive = endpoint('GET /api/cameras/{id}/motion/live');
export const saveMotionIgnore = endpoint('PUT /api/cameras/{id}/motion/ignore');
export const getLearning = endpoint('GET /api/cameras/{id}/learning');
export const saveLearning = endpoint('PUT /api/cameras/{id}/learning');
export const resetLearned = endpoint('POST /api/cameras/{id}/learned-reset');
export const getTrainQueue = endpoint('GET /api/cameras/{id}/train');
export const getCoach = endpoint('GET /api/cameras/{id}/coach');
export const askCoach = endpoint('POST /api/cameras/{id}/coach');
export const applyCoach = endpoint('POST /api/cameras/{id}/coach/{sid}/apply');
export const skipCoach = endpoint('POST /api/cameras/{id}/coach/{sid}/skip');
export const undoCoach = endpoint('POST /api/cameras/{id}/coach-undo/{hid}');
