// The server's settings and upkeep: settings and their tests, users and sessions, the system's
// figures, readiness and activity, storage, import, problems and updates, and the learning cards (what
// motion detection learned, the AI's graduation, sharing with the maker).
import { endpoint, address } from './client.js';

export const getSettings = endpoint('GET /api/settings');
export const saveSettings = endpoint('PUT /api/settings');
export const testNotify = endpoint('POST /api/settings/test-notify');
export const testBackup = endpoint('POST /api/settings/test-backup');

export const listUsers = endpoint('GET /api/users');
export const addUser = endpoint('POST /api/users');
export const saveUser = endpoint('PUT /api/users/{id}');
export const removeUser = endpoint('DELETE /api/users/{id}');
export const listSessions = endpoint('GET /api/sessions');
export const endSession = endpoint('DELETE /api/sessions/{id}');

export const getSystem = endpoint('GET /api/system');
export const getReadiness = endpoint('GET /api/readiness');
export const getActivity = endpoint('GET /api/activity');
export const getStoragePlan = endpoint('GET /api/storage/plan');
export const saveStoragePlan = endpoint('PUT /api/storage/plan');
export const cleanUpStorage = endpoint('POST /api/storage/cleanup');
export const importFrigate = endpoint('POST /api/import/frigate');
// For a report that outlives the page, which the browser sends by itself.
export const reportPath = address('POST /api/problems/report');
// The problem log of Settings › Health, and an action on one problem ("fixed", "ask-ai", ...).
export const listProblems = endpoint('GET /api/problems');
export const problemAction = endpoint('POST /api/problems/{key}');
// The server's own updates: the status, and a check (install false) or an install (install true).
export const getUpdate = endpoint('GET /api/update');
export const runUpdate = endpoint('POST /api/update');

export const getLearned = endpoint('GET /api/learned');
export const forgetLearned = endpoint('DELETE /api/learned/{camera}');
export const getGraduation = endpoint('GET /api/ai/graduation');
export const getShare = endpoint('GET /api/ai/share');
export const getShareSent = endpoint('GET /api/ai/share/sent');
export const sendShareNow = endpoint('POST /api/ai/share/now');
export const forgetShared = endpoint('POST /api/ai/share/forget');
// The object recogniser on this server: its status record, and a test of an address (empty: find one).
export const getLocalDetector = endpoint('GET /api/detector/local');
// What the AIs are doing (administrators): plans, API accounts, the recogniser, the assistants.
export const getAIStatus = endpoint('GET /api/ai/status');
export const testLocalDetector = endpoint('POST /api/detector/local/test');
// The AI accounts of Settings › AI: the table of account kinds, the subscription plans' status, an
// account's models (as edited, unsaved) and a question to it about a recent event. A plan's action
// ("signin", "code", "token", "test", ...) answers with that plan's status.
export const getAIKinds = endpoint('GET /api/ai/kinds');
export const getAIPlans = endpoint('GET /api/ai/plans');
export const planAction = endpoint('POST /api/ai/plans/{plan}/{action}');
export const listAIModels = endpoint('POST /api/ai/models');
export const testAI = endpoint('POST /api/settings/test-ai');
