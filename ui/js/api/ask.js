// Alert questions: the answer sheet of an event, its answers, and the questions waiting for an
// administrator.
import { endpoint } from './client.js';

export const getAsk = endpoint('GET /api/ask/{id}');
export const answerAsk = endpoint('POST /api/ask/{id}/answer');
export const askWaiting = endpoint('GET /api/ask-waiting');
export const skipWaiting = endpoint('POST /api/ask-waiting/skip');
