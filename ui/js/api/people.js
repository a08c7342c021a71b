// People, cars and animals: the lists and one identity, the owner's changes, the pictures and downloads,
// and the settings of the feature.
import { endpoint, address } from './client.js';

// An identity's best photo, and the picture of one sighting (query size=8k: the full-quality close-up).
export const personPhotoPath = address('GET /api/people/{id}/photo.jpg');
export const sightingPicturePath = address('GET /api/people-sightings/{sid}/picture.jpg');
// The crop of a sighting's number plate.
export const sightingPlatePath = address('GET /api/people-sightings/{sid}/plate.jpg');

// The lists with today, the questions and the coverage; the query holds the page's filters.
export const getPeople = endpoint('GET /api/people');
export const getPerson = endpoint('GET /api/people/{id}');
// One page of an identity's sightings, newest first (query before, limit).
export const getSightings = endpoint('GET /api/people/{id}/sightings');

// Downloads: one identity, or every identity the user may see (query kind).
export const personExportPath = address('GET /api/people/{id}/export.zip');
export const peopleExportPath = address('GET /api/people-export.zip');

export const patchPerson = endpoint('PATCH /api/people/{id}');
export const mergePerson = endpoint('POST /api/people/{id}/merge');
export const deletePerson = endpoint('DELETE /api/people/{id}');
export const splitSighting = endpoint('POST /api/people-sightings/{sid}/split');
export const deleteSighting = endpoint('DELETE /api/people-sightings/{sid}');
export const answerSuggestion = endpoint('POST /api/people-suggestions/{id}');
// Puts back what the AI did (a merge, on the identity page).
export const undoDecision = endpoint('POST /api/people-train/log/{id}/undo');
// What matching learned from the owner's answers.
export const getLearning = endpoint('GET /api/people-learn');

export const getPeopleSettings = endpoint('GET /api/people-settings');
export const savePeopleSettings = endpoint('PUT /api/people-settings');
export const deleteAllPeople = endpoint('POST /api/people-delete-all');
