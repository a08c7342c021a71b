// Recordings: the timeline of a camera's footage and events, one recording (as recorded, as a
// compatible stream, as its smooth playback copy), the recording at a moment, and exports.
import { endpoint, address } from './client.js';

export const getTimeline = endpoint('GET /api/timeline');
export const recordingAt = endpoint('GET /api/recordings/at');
// A recording as the video element fetches it; then the query (compat, ss: a compatible stream from a second).
export const recordingPath = address('GET /api/recordings/{id}');
export const recordingViewPath = address('GET /api/recordings/{id}/view.mp4');
export const exportClip = endpoint('POST /api/export');
