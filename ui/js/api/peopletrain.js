// Training the people database with an AI: the run, its estimate and consent, what the AI did with its
// undo, learning from the owner's answers, and the people settings that hold the automatic AI check.
import { endpoint } from './client.js';

export const getTrainInfo = endpoint('GET /api/people-train');
export const planTraining = endpoint('POST /api/people-train/plan');
export const startTraining = endpoint('POST /api/people-train/start');
// "stop", "pause", "resume" and "consent" (the last with a body naming the account).
export const trainAction = endpoint('POST /api/people-train/{action}');
export const getTrainLog = endpoint('GET /api/people-train/log');
export const undoDecision = endpoint('POST /api/people-train/log/{id}/undo');

export const getLearning = endpoint('GET /api/people-learn');
export const setLearning = endpoint('PUT /api/people-learn');
export const rematchPeople = endpoint('POST /api/people-learn/rematch');

export const getPeopleSettings = endpoint('GET /api/people-settings');
export const putPeopleSettings = endpoint('PUT /api/people-settings');
