// People, cars and animals: the pictures other pages show of them.
import { address } from './client.js';

// An identity's best photo, and the picture of one sighting.
export const personPhotoPath = address('GET /api/people/{id}/photo.jpg');
export const sightingPicturePath = address('GET /api/people-sightings/{sid}/picture.jpg');
