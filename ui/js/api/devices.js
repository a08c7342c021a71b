// Smart devices: switching, adding, changing and removing them, and the Home Assistant entities a device
// can follow. The device list itself comes with the state snapshot.
import { endpoint } from './client.js';

export const commandDevice = endpoint('POST /api/devices/{id}/command');
export const addDevice = endpoint('POST /api/devices');
export const saveDevice = endpoint('PUT /api/devices/{id}');
export const deleteDevice = endpoint('DELETE /api/devices/{id}');
export const listHAEntities = endpoint('GET /api/homeassistant/entities');
