// The Devices page's pure helpers: what a card shows, the counts, the rooms, and the device as the
// editor sends it (the page itself is driven in tests/e2e/browser/devices_page.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  deviceView, lowBattery, countTones, roomGroups, roomNames, deviceToSave, asStored, newDevice, entityChoices, hookURL, comparableDevice,
  mqttExtrasSet, isOnState,
} from '../../ui/js/pages/devices.js';

test('a card shows the kind’s words, its tone and its icon', () => {
  const cases = [
    // kind, state, word, tone, icon
    ['contact', 'open', 'Open', 'active', 'door'],
    ['contact', 'CLOSED', 'Closed', '', 'door'],
    ['contact', 'true', 'Open', 'active', 'door'],
    ['motion', 'detected', 'Motion', 'active', 'motion'],
    ['motion', 'inactive', 'Clear', '', 'motion'],
    ['doorbell', 'pressed', 'Pressed', 'active', 'doorbell'],
    ['button', 'idle', 'Ready', '', 'toggle'],
    ['lock', 'unlocked', 'Unlocked', 'active', 'unlock'],
    ['lock', 'locked', 'Locked', '', 'lock'],
    ['siren', 'on', 'Sounding', 'alarm', 'siren'],
    ['siren', 'off', 'Off', '', 'siren'],
    ['light', 'ON', 'On', 'on', 'bulb'],
    ['switch', '0', 'Off', '', 'plug'],
    ['garage', 'open', 'Open', 'active', 'car'],
    ['smoke', 'smoke', 'Smoke detected', 'alarm', 'flame'],
    ['smoke', 'clear', 'Clear', '', 'flame'],
    ['leak', 'wet', 'Leak detected', 'alarm', 'droplet'],
    ['leak', 'dry', 'Dry', '', 'droplet'],
    ['glass', 'triggered', 'Glass break', 'alarm', 'alert'],
    // Neither on nor off: the state itself, capitalised, without a tone.
    ['light', 'standby', 'Standby', '', 'bulb'],
    ['lock', 'jammed', 'Jammed', '', 'lock'],
    // No reading.
    ['contact', '', 'No reading yet', '', 'door'],
    ['contact', 'unknown', 'No reading yet', '', 'door'],
    ['contact', 'Unknown', 'No reading yet', '', 'door'],
    [undefined, undefined, 'No reading yet', '', 'dot'],
    // Kinds without words show the state and take the tone "on" when it is an on word.
    ['other', 'home', 'Home', 'on', 'dot'],
    ['other', 'away', 'Away', '', 'dot'],
    ['thermostat', 'heat', 'Heat', '', 'dot'],
    ['thermostat', 'active', 'Active', 'on', 'dot'],
  ];
  for (const [kind, state, word, tone, icon] of cases) {
    const v = deviceView({ kind, state });
    assert.deepEqual([v.word, v.tone, v.icon], [word, tone, icon], `${kind} ${state}`);
  }
  assert.equal(deviceView({ kind: 'light', state: 'on' }).on, true);
  assert.equal(deviceView({ kind: 'light', state: 'off' }).on, false);
  assert.equal(deviceView({ kind: 'light', state: 'standby' }).on, null);
  // A kind name that is also a property of every object is no kind.
  assert.equal(deviceView({ kind: 'constructor', state: 'on' }).word, 'On');
  assert.equal(isOnState('Unlocked'), true);
  assert.equal(isOnState('locked'), false);
});

test('the battery warning, at most a fifth and above nothing', () => {
  const cases = [[{ battery: 20 }, true], [{ battery: 5 }, true], [{ battery: '12' }, true], [{ battery: 21 }, false],
    [{ battery: 0 }, false], [{ battery: -1 }, false], [{ battery: 'low' }, false], [{}, false], [undefined, false], ['text', false]];
  for (const [attributes, low] of cases) assert.equal(lowBattery({ attributes }), low, JSON.stringify(attributes));
});

test('the counts: alarms and the open or active', () => {
  const devs = [
    { kind: 'smoke', state: 'smoke' }, { kind: 'siren', state: 'on' }, { kind: 'leak', state: 'dry' },
    { kind: 'lock', state: 'unlocked' }, { kind: 'contact', state: 'open' }, { kind: 'light', state: 'on' }, { kind: 'other', state: 'on' },
  ];
  assert.deepEqual(countTones(devs), { alarms: 2, active: 2 });
  assert.deepEqual(countTones([]), { alarms: 0, active: 0 });
});

test('rooms: named ones in the order of their first device, then "No room"', () => {
  const devs = [
    { id: 'a' }, { id: 'b', room: 'Garage' }, { id: 'c', room: 'Hall ' }, { id: 'd', room: 'Garage' }, { id: 'e', room: '' },
  ];
  const groups = roomGroups(devs);
  assert.deepEqual(groups.map((g) => [g.name, g.heading, g.devices.map((d) => d.id)]), [
    ['Garage', true, ['b', 'd']], ['Hall', true, ['c']], ['No room', true, ['a', 'e']],
  ]);
  // One group without a name needs no heading; one named room keeps its own.
  assert.deepEqual(roomGroups([{ id: 'a' }, { id: 'b' }]).map((g) => [g.name, g.heading]), [['No room', false]]);
  assert.deepEqual(roomGroups([{ id: 'a', room: 'Hall' }]).map((g) => [g.name, g.heading]), [['Hall', true]]);
  assert.deepEqual(roomNames(devs), ['Garage', 'Hall']);
});

test('the device as sent: the source’s record, the generation and feature as shown, a webhook record', () => {
  assert.deepEqual(deviceToSave({ ...newDevice(), name: '  Front door ' }),
    { name: 'Front door', kind: 'contact', source: 'mqtt', mqtt: { stateTopic: '' }, cameras: [] });

  // An untouched generation is shown, and so stored, as the newer interface; one the server holds is
  // shown as the interface it uses.
  const shelly = (rec) => deviceToSave({ name: 'Pump', kind: 'switch', source: 'shelly', shelly: rec }).shelly;
  assert.deepEqual(shelly(undefined), { host: '', channel: 0, gen: 2 });
  assert.deepEqual(shelly({ host: ' 192.0.2.5 ', channel: '1' }), { host: '192.0.2.5', channel: 1, gen: 2 });
  assert.deepEqual(shelly({ host: 'relay', channel: 0, gen: 0 }), { host: 'relay', channel: 0, gen: 1 });
  assert.deepEqual(shelly({ host: 'relay', channel: -3, gen: 3 }), { host: 'relay', channel: 0, gen: 2 });

  // An untouched camera part is the siren it shows.
  const cam = (rec) => deviceToSave({ name: 'Yard siren', kind: 'siren', source: 'camera', camera: rec }).camera;
  assert.deepEqual(cam(undefined), { camera: '', feature: 'siren' });
  assert.deepEqual(cam({ camera: 'yard', feature: '' }), { camera: 'yard', feature: 'siren' });
  assert.deepEqual(cam({ camera: 'yard', feature: 'spotlight' }), { camera: 'yard', feature: 'spotlight' });

  // A webhook device always carries its record: empty the first time, its token afterwards.
  assert.deepEqual(deviceToSave({ name: 'Bell', kind: 'doorbell', source: 'webhook' }).webhook, {});
  assert.deepEqual(deviceToSave({ name: 'Bell', kind: 'doorbell', source: 'webhook', webhook: { token: 'ab' } }).webhook, { token: 'ab' });

  // Records of other sources are kept as they came; an empty room and a false invert are left out.
  const kept = deviceToSave({ id: 'x', name: 'Lamp', kind: 'light', source: 'http', room: ' ', invert: false,
    mqtt: { stateTopic: 'old' }, http: { onUrl: 'http://192.0.2.9/on' }, state: 'on', lastChange: 5 });
  assert.deepEqual(kept, { id: 'x', name: 'Lamp', kind: 'light', source: 'http', cameras: [], mqtt: { stateTopic: 'old' },
    http: { onUrl: 'http://192.0.2.9/on', offUrl: '', method: '' }, state: 'on', lastChange: 5 });
  // The editor's draft is not changed by it.
  const draft = { name: 'Pump', source: 'shelly', shelly: { host: 'h' } };
  deviceToSave(draft);
  assert.deepEqual(draft, { name: 'Pump', source: 'shelly', shelly: { host: 'h' } });
});

test('a saved device keeps the generation and feature the server switches it by; a new record gets the shown ones', () => {
  // Absent on a saved device: the first generation and the spotlight, which the server reads absence as.
  const saved = (source, rec) => deviceToSave({ ...asStored({ id: 'd', name: 'Yard', kind: 'siren', source, [source]: rec }), name: 'Renamed' });
  for (const [source, rec, want] of [
    ['shelly', { host: 'relay', channel: 1 }, { host: 'relay', channel: 1, gen: 1 }],
    ['shelly', undefined, { host: '', channel: 0, gen: 1 }],
    ['shelly', { host: 'relay', channel: 0, gen: 2 }, { host: 'relay', channel: 0, gen: 2 }],
    ['camera', { camera: 'yard' }, { camera: 'yard', feature: 'spotlight' }],
    ['camera', { camera: 'yard', feature: '' }, { camera: 'yard', feature: 'spotlight' }],
    ['camera', { camera: 'yard', feature: 'siren' }, { camera: 'yard', feature: 'siren' }],
  ]) assert.deepEqual(saved(source, rec)[source], want, `${source} ${JSON.stringify(rec)}`);
  // A new device, and a saved one switched to a source it had no record of, take the shown choices.
  assert.deepEqual(asStored({ name: 'New', source: 'shelly', shelly: { host: 'h' } }), { name: 'New', source: 'shelly', shelly: { host: 'h' } });
  const switched = asStored({ id: 'd', name: 'Lamp', source: 'mqtt', mqtt: { stateTopic: 't' } });
  assert.equal(switched.shelly, undefined);
  assert.deepEqual(deviceToSave({ ...switched, source: 'shelly' }).shelly, { host: '', channel: 0, gen: 2 });
  // The device it came from is left as it was.
  const orig = { id: 'd', source: 'camera', camera: { camera: 'yard' } };
  asStored(orig);
  assert.deepEqual(orig, { id: 'd', source: 'camera', camera: { camera: 'yard' } });
});

test('a device is unchanged for the closing question when only what the editor fills in differs', () => {
  const stored = { id: 'p', name: 'Pump', kind: 'switch', source: 'camera', camera: { camera: 'yard', feature: '' }, cameras: [] };
  assert.equal(comparableDevice(asStored(stored)), comparableDevice({ ...stored, camera: { camera: 'yard', feature: 'spotlight' } }));
  assert.notEqual(comparableDevice(stored), comparableDevice({ ...stored, name: 'Pump 2' }));
  assert.equal(comparableDevice(newDevice()), comparableDevice({ ...newDevice(), room: '  ' }));
});

test('Home Assistant entities as choices, sorted by id; the MQTT fold; the webhook address', () => {
  assert.deepEqual(entityChoices([
    { entityId: 'lock.front', name: 'Front lock' }, { entityId: 'binary_sensor.door', name: '' },
    { entityId: 'light.porch', name: 'light.porch' }, { name: 'no id' }, null,
  ]), [['binary_sensor.door', 'binary_sensor.door'], ['light.porch', 'light.porch'], ['lock.front', 'Front lock (lock.front)']]);
  assert.deepEqual(entityChoices(null), []);
  assert.equal(mqttExtrasSet({ stateTopic: 't', commandTopic: 'c' }), false);
  assert.equal(mqttExtrasSet({ stateTopic: 't', offValue: '0' }), true);
  assert.equal(hookURL('0123abcd', 'http://192.0.2.1:8080'), 'http://192.0.2.1:8080/api/hooks/0123abcd');
});

test('a state snapshot asked for before a live device message does not put the device’s old state back', async () => {
  const { loadState, noteLiveDevice } = await import('../../ui/js/api/session.js');
  const { store } = await import('../../ui/js/store.js');
  const saved = globalThis.fetch;
  let answer;
  globalThis.fetch = () => new Promise((resolve) => { answer = resolve; });
  const reply = (body) => answer({ status: 200, statusText: 'OK', headers: { get: () => 'application/json' }, json: async () => body });
  try {
    const snapshot = { user: { id: 1 }, devices: [{ id: 'a', state: 'closed' }, { id: 'b', state: 'off' }] };
    const loading = loadState();
    await new Promise((r) => setTimeout(r, 0));
    noteLiveDevice({ id: 'a', state: 'open' });
    reply(snapshot);
    await loading;
    assert.deepEqual(store.state.devices, [{ id: 'a', state: 'open' }, { id: 'b', state: 'off' }]);
    // A message from before the request, or after its answer, is left to the live path.
    const next = loadState();
    await new Promise((r) => setTimeout(r, 0));
    reply(snapshot);
    await next;
    noteLiveDevice({ id: 'b', state: 'on' });
    assert.deepEqual(store.state.devices, snapshot.devices);
  } finally {
    globalThis.fetch = saved;
  }
});
