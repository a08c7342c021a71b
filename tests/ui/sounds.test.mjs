import { test } from 'node:test';
import assert from 'node:assert/strict';

const { clampQuiet, mergeSettings, listenHint, learnedRows, soundOf, recognisersView, modelName } =
  await import('../../ui/js/pages/sounds.js');

test('the quiet level is kept within -90 to -10; empty, zero and junk are -50', () => {
  const cases = [
    [-40, -40], ['-40', -40], [-90, -90], [-10, -10], [-95, -90], ['-120', -90], [-5, -10], [30, -10],
    [-42.6, -43], [0, -50], ['0', -50], ['', -50], ['  ', -50], ['loud', -50], [null, -50], [undefined, -50], [NaN, -50],
  ];
  for (const [v, want] of cases) assert.equal(clampQuiet(v), want, JSON.stringify(v));
});

test('a save merges the change into the last settings, keeping the other entries of a map', () => {
  const last = { listen: { front: true }, alerts: { 'dog barking': true }, kinds: {}, quietDb: -40, resets: { 'a|knock': 5 } };
  assert.deepEqual(mergeSettings(last, { listen: { garage: false } }),
    { ...last, listen: { front: true, garage: false } });
  assert.deepEqual(mergeSettings(last, { kinds: { knock: false } }).kinds, { knock: false });
  assert.deepEqual(mergeSettings(last, { quietDb: -60 }), { ...last, quietDb: -60 });
  assert.deepEqual(mergeSettings({ listen: null }, { listen: { a: true } }), { listen: { a: true } });
  assert.deepEqual(last.listen, { front: true }, 'the last reply is left alone');
});

test('a camera\'s hint says why it is quiet or what it hears', () => {
  const kinds = [{ id: 'dog barking', name: 'Dog barking' }];
  const now = 1_000_000;
  const status = {
    model: 'yamnet',
    cameras: {
      a: { level: -43.46, hearing: true, error: '', lastHeard: { kind: 'dog barking', score: 0.8, at: now - 120_000 } },
      b: { level: 0, hearing: false, error: 'Connection refused' },
      c: { level: -60.2, hearing: true, error: '' },
    },
  };
  const cases = [
    [{ id: 'x', listening: false, default: true }, status, 'Off. Only doorbells and door cameras listen unless you choose them'],
    [{ id: 'x', listening: false, default: false }, status, 'Off'],
    [{ id: 'a', listening: true }, { model: '', cameras: {} }, 'Waiting for the sound model'],
    [{ id: 'a', listening: true }, null, 'Waiting for the sound model'],
    [{ id: 'a', listening: true }, status, 'Listening · -43 dB now · last heard dog barking 2m ago'],
    [{ id: 'b', listening: true }, status, 'No sound: Connection refused'],
    [{ id: 'c', listening: true, speechToday: 1 }, status, 'Listening · -60 dB now · speech heard once today'],
    [{ id: 'd', listening: true, speechToday: 7 }, status, 'Starting… · speech heard 7 times today'],
  ];
  for (const [cam, st, want] of cases) assert.equal(listenHint(cam, st, kinds, now), want, cam.id);
});

test('learned entries that change anything, named by kind and camera', () => {
  const kinds = [{ id: 'dog barking', name: 'Dog barking' }, { id: 'knock', name: 'Doorbell or knock' }];
  const cameras = [{ id: 'garage', name: 'Garage' }, { id: 'front', name: '' }];
  const rows = learnedRows({
    'garage|dog barking': { extra: 0.3, muted: true },
    'front|knock': { extra: 0.2, muted: false },
    'garage|knock': { extra: 0, muted: false },   // real verdicts made up for the false ones
    'garage|whistle': { extra: 0.1, muted: false },  // a kind no longer known keeps its id
    'gone|knock': { extra: 0.1, muted: true },  // a removed camera's entry can't be reset: left out
  }, kinds, cameras);
  assert.deepEqual(rows.map((r) => [r.camera, r.kind, r.kindName, r.cameraName, r.text]), [
    ['front', 'knock', 'Doorbell or knock', 'front', 'must be 20% surer'],
    ['garage', 'dog barking', 'Dog barking', 'Garage', 'no longer noticed'],
    ['garage', 'whistle', 'whistle', 'Garage', 'must be 10% surer'],
  ]);
  assert.deepEqual(learnedRows(undefined), []);
  // A camera id with a bar in it: the kind is after the last bar.
  assert.equal(learnedRows({ 'a|b|knock': { extra: 0.1 } }, kinds, [{ id: 'a|b', name: 'AB' }])[0].camera, 'a|b');
});

test('the sound box names the kind with its score and knows whether a clip was kept', () => {
  const cases = [
    [{ data: { sound: { name: 'Dog barking', score: 0.834, clip: 'sounds/g/1.wav' } }, subLabel: 'x', score: 0.5 },
      { name: 'Dog barking', score: 83, clip: true }],
    [{ data: { name: 'Knocking' }, subLabel: 'Doorbell or knock', label: 'knock', score: 0.61 }, { name: 'Knocking', score: 61, clip: false }],
    [{ data: { sound: { clip: '' } }, subLabel: 'Car horn', label: 'car horn' }, { name: 'Car horn', score: null, clip: false }],
    [{ data: null, label: 'gunshot' }, { name: 'gunshot', score: null, clip: false }],
  ];
  for (const [ev, want] of cases) assert.deepEqual(soundOf(ev), want, JSON.stringify(ev));
});

test('the recognisers card: switches from the settings, readiness, the plate count and pets', () => {
  const ready = recognisersView({ settings: {}, plates: true, clothing: true, pets: true, platesKnown: 1 });
  assert.deepEqual([ready.plates.on, ready.plates.ready, ready.plates.hint], [true, true, '1 car sighting has a plate.']);
  assert.deepEqual([ready.clothing.on, ready.clothing.ready], [true, true]);
  assert.equal(ready.pets, 'Pets are told apart by their look.');

  const bare = recognisersView({ settings: { platesOff: true, clothingOff: true }, platesKnown: 4 });
  assert.deepEqual([bare.plates.on, bare.plates.ready], [false, false]);
  assert.match(bare.plates.hint, /^Being set up: .* 4 car sightings have a plate\.$/);
  assert.deepEqual([bare.clothing.on, bare.clothing.ready], [false, false]);
  assert.match(bare.pets, /colours/);
  assert.equal(recognisersView(undefined).plates.on, true);
});

test('the sound models by name', () => {
  assert.equal(modelName('yamnet'), 'YAMNet (521 sounds)');
  assert.equal(modelName('aclnet'), 'AclNet (53 sounds)');
  assert.equal(modelName('other'), 'other');
});

test('a save in flight is drawn over the last reply', async () => {
  const { showing } = await import('../../ui/js/pages/sounds.js');
  const data = {
    settings: { listen: {}, kinds: {}, alerts: {} },
    cameras: [{ id: 'a', listening: false, default: true }, { id: 'b', listening: true, default: false }],
    kinds: [{ id: 'knock', on: true, alert: false }, { id: 'speech', on: true, alert: false }],
  };
  assert.equal(showing(data, null), data);
  const a = showing(data, { listen: { a: true } });
  assert.deepEqual(a.cameras, [{ id: 'a', listening: true, default: false }, data.cameras[1]]);
  const k = showing(data, { kinds: { knock: false }, alerts: { speech: true } });
  assert.deepEqual(k.kinds, [{ id: 'knock', on: false, alert: false }, { id: 'speech', on: true, alert: true }]);
  assert.deepEqual(k.settings.kinds, { knock: false });
});
