// Events and alerts: the list and one event, what the owner says about it (seen, verdict, kept, named,
// taught), its pictures and videos, and the alert cards.
import { endpoint, address } from './client.js';

// The list's address with its query; the page builds the query (filters, paging).
export const eventsPath = address('GET /api/events');
export const getEvents = endpoint('GET /api/events');
export const getEvent = endpoint('GET /api/events/{id}');
export const patchEvent = endpoint('PATCH /api/events/{id}');
export const deleteEvent = endpoint('DELETE /api/events/{id}');
export const labelEvent = endpoint('POST /api/events/{id}/label');
export const askEventAI = endpoint('POST /api/events/{id}/ai');
export const teachEvent = endpoint('POST /api/events/{id}/teach');
export const markAllReviewed = endpoint('POST /api/events/reviewed');
export const learnReasons = endpoint('GET /api/learn/reasons');

// An event's files: its picture ("snapshot.jpg"), animation ("preview.gif"), videos ("clip.mp4",
// "view.mp4"); then the query.
export const eventFilePath = address('GET /api/events/{id}/{file}');
export const eventCropPath = address('GET /api/events/{id}/snapshot-crop.jpg');

export const unseenAlerts = endpoint('GET /api/alerts/unseen');
export const markSeen = endpoint('POST /api/alerts/seen');
// For a request that outlives the page, which the browser sends by itself.
export const markSeenPath = address('POST /api/alerts/seen');

// The devices that get alerts ("this": the one asking) and each one's alert choices and phone settings.
export const alertDevices = endpoint('GET /api/alert-devices');
export const thisDevice = endpoint('GET /api/alert-devices/this');
export const setDeviceAlerts = endpoint('PUT /api/alert-devices/{id}/alerts');
export const resetDeviceAlerts = endpoint('DELETE /api/alert-devices/{id}/alerts');
export const setDevicePhone = endpoint('PUT /api/alert-devices/{id}/phone');
export const resetDevicePhone = endpoint('DELETE /api/alert-devices/{id}/phone');
export const testDevice = endpoint('POST /api/alert-devices/{id}/test');
export const removeDevice = endpoint('DELETE /api/alert-devices/{id}');
