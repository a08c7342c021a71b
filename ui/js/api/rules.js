// Rules and what they act on: the rules themselves and their webhooks, a rule written by the AI, the
// named people and the smart home they refer to, speech, collections, and wall-screen layouts.
import { endpoint, address } from './client.js';

export const listRules = endpoint('GET /api/automations');
export const addRule = endpoint('POST /api/automations');
export const saveRule = endpoint('PUT /api/automations/{id}');
export const removeRule = endpoint('DELETE /api/automations/{id}');
export const runRule = endpoint('POST /api/automations/{id}/run');
// The link a rule's webhook trigger listens on.
export const hookPath = address('POST /api/hooks/{token}');
export const teachRule = endpoint('POST /api/ai/teach');

export const getWho = endpoint('GET /api/rules/who');
export const getSmarthome = endpoint('GET /api/smarthome');
// A Home Assistant address and token tried before they are saved; an entity switched for the owner.
export const testHA = endpoint('POST /api/smarthome/ha-test');
export const controlEntity = endpoint('POST /api/smarthome/control');
export const getVoice = endpoint('GET /api/voice');
export const testVoice = endpoint('POST /api/voice/test');
export const saveVoice = endpoint('PUT /api/voice');
export const downloadVoice = endpoint('POST /api/voice/download');
export const listCollections = endpoint('GET /api/collections');

export const addLayout = endpoint('POST /api/layouts');
export const saveLayout = endpoint('PUT /api/layouts/{id}');
export const removeLayout = endpoint('DELETE /api/layouts/{id}');
export const layoutByAI = endpoint('POST /api/ai/layout');
export const screenLink = endpoint('POST /api/screen-link');
