// The Smart home tab's rules that need no browser: the connection badges, the Home Assistant test line,
// the RTSP port, and the smart devices card's search, groups, folding and buttons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { linkBadge, haTestLine, rtspPort } from '../../ui/js/pages/smarthome.js';
import { GROUPS, MAX_ROWS, matches, groupsOf, controlsOf } from '../../ui/js/pages/smart-devices-card.js';

test('a connection badge: connected, not working with its error, or not connected', () => {
  for (const [link, want] of [
    [{ connected: true, error: 'old failure' }, { text: 'Connected', tone: 'ok', error: '' }],
    [{ connected: false, error: 'mqtt: 127.0.0.1:1: Connection refused' }, { text: 'Not working', tone: 'bad', error: 'mqtt: 127.0.0.1:1: Connection refused' }],
    [{ connected: false, error: '  ' }, { text: 'Not connected', tone: '', error: '' }],
    [{ connected: false }, { text: 'Not connected', tone: '', error: '' }],
  ]) assert.deepEqual(linkBadge(link), want, JSON.stringify(link));
  assert.equal(linkBadge(undefined), null, 'no badge before the state is known');
});

test('the test line: version, place when there is one, the counts, locks only when there are any', () => {
  assert.equal(haTestLine({ ok: true, version: '2026.12.0', name: 'Home', entities: 9, groups: { speaker: 1, sensor: 3, light: 2, switch: 1, lock: 2, other: 4 } }),
    'Home Assistant 2026.12.0 · Home: 1 speaker, 3 sensors, 3 lights and switches, 2 locks. Save to use it.');
  assert.equal(haTestLine({ ok: true, version: '2026.1.2', name: '', entities: 0, groups: {} }),
    'Home Assistant 2026.1.2: 0 speakers, 0 sensors, 0 lights and switches. Save to use it.');
  assert.equal(haTestLine({ ok: true, version: '', name: 'Cabin', groups: { switch: 1, lock: 1 } }),
    'Home Assistant · Cabin: 0 speakers, 0 sensors, 1 light or switch, 1 lock. Save to use it.');
});

test('the RTSP port of the system report, else 8654', () => {
  assert.equal(rtspPort({ ports: { web: 8080, rtsp: 9554 } }), 9554);
  for (const sys of [undefined, {}, { ports: {} }, { ports: { rtsp: 0 } }, { ports: { rtsp: 'x' } }]) assert.equal(rtspPort(sys), 8654);
});

const ent = (id, extra = {}) => {
  const domain = id.slice(0, id.indexOf('.'));
  return { id, domain, name: id.slice(id.indexOf('.') + 1).replace(/_/g, ' '), state: 'on', readable: 'On', group: domain, ...extra };
};

test('search: every word in the name or identifier, without regard to case', () => {
  const e = ent('light.porch_lamp', { name: 'Front Porch' });
  for (const [text, want] of [
    ['', true], ['porch', true], ['FRONT porch', true], ['lamp', true], ['light.porch', true],
    ['front kitchen', false], ['back', false], ['  porch   ', true],
  ]) assert.equal(matches(e, text), want, text);
});

test('groups come in their order, unknown groups stay out, and each folds by its rule', () => {
  const list = [
    ent('weather.home'), ent('light.a'), ent('media_player.kitchen', { group: 'speaker' }), ent('tts.piper', { group: 'tts' }),
    ...Array.from({ length: 3 }, (_, i) => ent('sensor.t' + i)),
    ...Array.from({ length: 7 }, (_, i) => ent('switch.s' + i)),
    ent('alarm_control_panel.house', { group: 'lock' }), ent('cover.garage'), ent('climate.hall'), ent('siren.yard'),
    ent('other.thing', { group: 'other' }),
  ];
  const gs = groupsOf(list);
  assert.deepEqual(gs.map((g) => g.id), ['speaker', 'sensor', 'light', 'switch', 'siren', 'lock', 'cover', 'climate', 'weather']);
  assert.deepEqual(gs.map((g) => g.label), GROUPS.map(([, l]) => l));
  const open = Object.fromEntries(gs.map((g) => [g.id, g.open]));
  assert.equal(open.sensor, false, 'the sensors fold even when few');
  assert.equal(open.switch, false, 'more than 6 fold');
  assert.equal(open.light, true);
  // While searching every group with a match is open, and only matches are counted.
  const found = groupsOf(list, 'S');
  assert.ok(found.every((g) => g.open));
  assert.deepEqual(groupsOf(list, 'switch.s').map((g) => [g.id, g.total, g.open]), [['switch', 7, true]]);
  assert.deepEqual(groupsOf(list, 'nothing like it'), []);
  assert.deepEqual(groupsOf(null), []);
});

test('at most 200 rows per group, with the full count kept', () => {
  const many = Array.from({ length: 230 }, (_, i) => ent('sensor.n' + String(i).padStart(3, '0')));
  const [g] = groupsOf(many);
  assert.equal(g.rows.length, MAX_ROWS);
  assert.equal(g.total, 230);
  assert.equal(g.rows[0].id, 'sensor.n000');
});

test('buttons by domain; none for speakers or what cannot be switched', () => {
  for (const [e, want] of [
    [ent('lock.front', { control: true, risky: true }), [['lock', 'Lock'], ['unlock', 'Unlock']]],
    [ent('cover.gate', { control: true, risky: true }), [['open', 'Open'], ['close', 'Close']]],
    [ent('button.bell', { group: 'switch', control: true }), [['on', 'Run']]],
    [ent('scene.evening', { group: 'switch', control: true }), [['on', 'Run']]],
    [ent('script.wake', { group: 'switch', control: true }), [['on', 'Run']]],
    [ent('light.hall', { control: true }), [['on', 'On'], ['off', 'Off']]],
    [ent('siren.yard', { control: true }), [['on', 'On'], ['off', 'Off']]],
    [ent('media_player.kitchen', { group: 'speaker', control: true }), []],
    [ent('sensor.temp'), []],
    [ent('alarm_control_panel.house', { group: 'lock', risky: true }), []],
  ]) assert.deepEqual(controlsOf(e), want, e.id);
});
