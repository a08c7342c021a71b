// The Rules page's pure helpers: fresh blocks, type changes, tidying before a save, the card texts and
// the examples (the page itself is driven in tests/e2e/browser/rules_page.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  newRule, freshBlock, changeType, tidyRule, runText, summaryOf, namesOf, riskyRule, doorCamera, coreExamples, learnNames,
  pickerGroups,
} from '../../ui/js/pages/automations.js';
import { voiceExamples, pickFacts, playSpoken } from '../../ui/js/pages/smarthome-voice.js';

test('fresh blocks start with their defaults, a new rule with a person and a GIF', () => {
  assert.deepEqual(newRule(), {
    name: '', enabled: true, cooldown: 60, conditions: [],
    triggers: [{ type: 'event', kinds: ['object'], labels: ['person'] }], actions: [{ type: 'notify', media: 'gif' }],
  });
  const cases = [
    ['triggers', 'mode', { mode: 'away' }], ['triggers', 'schedule', { at: '08:00' }], ['triggers', 'seen', { once: 'day' }],
    ['triggers', 'ha', { state: 'on' }], ['triggers', 'webhook', {}], ['conditions', 'time', { from: '22:00', to: '06:00' }],
    ['conditions', 'dark', { state: 'dark' }], ['actions', 'screen', { seconds: 30 }], ['actions', 'record', { seconds: 60 }],
    ['actions', 'siren', { seconds: 10 }], ['actions', 'device', { command: 'on' }], ['actions', 'webhook', { method: 'POST' }],
    ['actions', 'say', { message: 'Hello {name}' }],
    ['actions', 'ai_say', { prompt: 'Greet them warmly and mention the time of day.', message: '{greeting} {name}, welcome.', words: 25 }],
    ['actions', 'ai_talk', { prompt: '', message: '{greeting}, how can I help you?', seconds: 12, turns: 3 }],
    ['actions', 'ha_entity', { command: 'on' }],
  ];
  for (const [list, type, fields] of cases) assert.deepEqual(freshBlock(list, type), { type, ...fields }, `${list} ${type}`);
  // Defaults are copies: changing one block leaves the next fresh one alone.
  freshBlock('triggers', 'event').labels.push('dog');
  assert.deepEqual(freshBlock('triggers', 'event').labels, ['person']);
});

test('a type change keeps only what the new type uses, and always a webhook token', () => {
  const cases = [
    ['triggers', { type: 'event', cameras: ['door'], labels: ['person'], kinds: ['object'] }, 'plate', { type: 'plate', cameras: ['door'] }],
    ['triggers', { type: 'event', cameras: ['door'], labels: ['person'] }, 'seen', { type: 'seen', once: 'day', cameras: ['door'] }],
    ['triggers', { type: 'event', cameras: ['door'] }, 'mode', { type: 'mode', mode: 'away' }],
    ['triggers', { type: 'device', device: 'd1', state: 'open' }, 'device', { type: 'device', device: 'd1' }],
    ['triggers', { type: 'webhook', token: 'abc' }, 'schedule', { type: 'schedule', at: '08:00', token: 'abc' }],
    ['conditions', { type: 'device', device: 'd1', state: 'on' }, 'time', { type: 'time', from: '22:00', to: '06:00' }],
    ['actions', { type: 'siren', camera: 'yard', seconds: 3 }, 'ai_talk',
      { type: 'ai_talk', prompt: '', message: '{greeting}, how can I help you?', seconds: 12, turns: 3, camera: 'yard' }],
    ['actions', { type: 'say', speakers: ['app'], message: 'x' }, 'ai_say',
      { type: 'ai_say', prompt: 'Greet them warmly and mention the time of day.', message: '{greeting} {name}, welcome.', words: 25, speakers: ['app'] }],
    ['actions', { type: 'record', cameras: ['a'], seconds: 9 }, 'screen', { type: 'screen', seconds: 30, cameras: ['a'] }],
    ['actions', { type: 'record', cameras: ['a'] }, 'notify', { type: 'notify', media: 'gif' }],
  ];
  for (const [list, old, type, want] of cases) assert.deepEqual(changeType(list, old, type), want, `${old.type} to ${type}`);
});

test('tidying fills empty fields, trims, parses service data and refuses bad JSON', () => {
  const r = tidyRule({
    name: '  Porch  ', cooldown: -4, learn: ['hedgehog'],
    triggers: [{ type: 'schedule' }, { type: 'seen', every: 3 }, { type: 'weird', x: 1 }],
    conditions: [{ type: 'time', from: '23:00' }, { type: 'device', device: 'd', state: '  open ' }, { type: 'moon' }],
    actions: [{ type: 'delay', seconds: 0 }, { type: 'homeassistant', service: 'light.turn_on', dataText: ' {"entity_id":"light.a"} ' },
      { type: 'ai_talk', camera: 'c' }, { type: 'teleport', where: 'moon' }],
  });
  assert.deepEqual(r, {
    name: 'Porch', cooldown: 0,
    triggers: [{ type: 'schedule', at: '08:00' }, { type: 'seen', every: 10 }, { type: 'weird', x: 1 }],
    conditions: [{ type: 'time', from: '23:00', to: '06:00' }, { type: 'device', device: 'd', state: 'open' }, { type: 'moon' }],
    actions: [{ type: 'delay', seconds: 5 }, { type: 'homeassistant', service: 'light.turn_on', data: { entity_id: 'light.a' } },
      { type: 'ai_talk', camera: 'c', prompt: '', message: '{greeting}, how can I help you?', seconds: 12, turns: 3 },
      { type: 'teleport', where: 'moon' }],
  });
  for (const bad of ['{nope', '[1]', '"text"']) {
    assert.throws(() => tidyRule({ name: 'x', actions: [{ type: 'homeassistant', dataText: bad }] }), /Not valid JSON/, bad);
  }
  assert.deepEqual(tidyRule({ name: 'x', actions: [{ type: 'homeassistant', data: { a: 1 }, dataText: '' }] }).actions,
    [{ type: 'homeassistant' }]);
});

test('card texts: runs, summaries, risky steps', () => {
  const now = 1_000_000_000_000;
  assert.equal(runText({}, now), 'Not run yet');
  assert.equal(runText({ lastRun: now - 300000 }, now), 'Last ran 5m ago');
  assert.equal(runText({ runs: 1, lastRun: now - 30000 }, now), 'Ran 1 time · last 30s ago');
  assert.equal(runText({ runs: 4, lastRun: now - 7200000 }, now), 'Ran 4 times · last 2h ago');

  const n = namesOf({ cameras: [{ id: 'door', name: 'Front door' }], devices: [{ id: 'g', name: 'Gate' }] });
  const s = summaryOf({
    triggers: [{ type: 'event', cameras: ['door'], labels: ['person'] }, { type: 'device', device: 'g', state: 'open' }, { type: 'zap' }],
    conditions: [{ type: 'time', from: '22:00', to: '06:00' }, { type: 'dark', state: 'dark' }],
    actions: [{ type: 'notify', priority: 'high' }, { type: 'say', message: 'Hello {name}' }],
  }, n);
  assert.equal(s.when, 'person on Front door, Gate becomes open or “zap”');
  assert.equal(s.onlyIf, 'between 22:00 and 06:00, and it is dark');
  assert.deepEqual(s.then, ['Urgent alert', 'Say “Hello {name}”']);

  for (const type of ['siren', 'mode', 'device', 'ha_entity', 'ai_talk']) assert.equal(riskyRule({ actions: [{ type }] }), true, type);
  assert.equal(riskyRule({ actions: [{ type: 'notify' }, { type: 'say' }, { type: 'homeassistant' }] }), false);
});

test('the examples: ten, the door camera, the first person and the porch light', () => {
  assert.equal(doorCamera([{ id: 'yard', name: 'Yard' }, { id: 'cam2', name: 'Back Door' }, { id: 'door', name: 'x' }]), 'cam2');
  assert.equal(doorCamera([{ id: 'yard', name: 'Yard' }]), 'yard');
  assert.equal(doorCamera([]), '');

  const facts = pickFacts(
    { on: true, who: [{ id: 3, kind: 'vehicle', name: 'Van' }, { id: 7, kind: 'person', name: 'Ann' }, { id: 9, kind: 'person', name: 'Bo' }] },
    { entities: [{ id: 'switch.x', domain: 'switch' }, { id: 'light.hall', domain: 'light', name: 'Hall' },
      { id: 'light.p', domain: 'light', name: 'Front Porch' }] });
  assert.deepEqual(facts, { person: 7, light: 'light.p' });
  assert.deepEqual(pickFacts(null, { entities: [{ id: 'light.hall', domain: 'light', name: 'Hall' }] }), { person: 0, light: 'light.hall' });

  const all = [...voiceExamples({ door: 'door', ...facts }), ...coreExamples({ door: 'door', devices: [{ id: 'g', kind: 'contact' }] })];
  assert.equal(all.length, 10);
  const by = Object.fromEntries(all.map((e) => [e.title, e.rule]));
  assert.deepEqual(by['Say HELLO {name} when a person arrives at the front door'].triggers,
    [{ type: 'seen', people: [7], cameras: ['door'], once: 'day' }]);
  assert.deepEqual(by['AI answers the door and takes a message'].actions[0],
    { type: 'ai_talk', prompt: '', message: '{greeting}, how can I help you?', seconds: 12, turns: 3, camera: 'door' });
  assert.deepEqual(by['Turn on the porch light when a person is seen after dark'].actions, [{ type: 'ha_entity', entity: 'light.p', command: 'on' }]);
  assert.deepEqual(all.map((e) => e.rule.cooldown), [0, 30, 60, 120, 60, 120, 600, 10, 1800, 60]);
  assert.deepEqual(by['Gate or door opens at night'].triggers, [{ type: 'device', device: 'g', state: 'open' }]);
  assert.deepEqual(by['Away on workday mornings'].triggers, [{ type: 'schedule', at: '08:30', days: [1, 2, 3, 4, 5] }]);
  for (const e of all) assert.ok(e.rule.name && e.rule.enabled && e.rule.triggers.length && e.rule.actions.length, e.title);

  assert.deepEqual(learnNames(['hedgehog', { label: 'fox' }, { name: 'van' }, 7, null]), ['hedgehog', 'fox', 'van']);
  assert.deepEqual(pickerGroups('conditions').map(([g, ts]) => [g, ts.map(([t]) => t)]), [['Time', ['time', 'days', 'dark']], ['Home', ['mode', 'device']]]);
});

test('the player plays each spoken clip once', async () => {
  const played = [];
  const audio = (fail) => (url) => ({ play: () => { played.push(url); return fail ? Promise.reject(fail) : Promise.resolve(); } });
  assert.equal(playSpoken({ say: { url: '/a.mp3', text: 'hi' } }, audio()), true);
  assert.equal(playSpoken({ say: { url: '/a.mp3', text: 'hi' } }, audio()), false);
  assert.equal(playSpoken({ id: 'r1', name: 'x' }, audio()), false);
  assert.equal(playSpoken({ say: { url: '/b.mp3', text: 'hello' } }, audio(Object.assign(new Error('no'), { name: 'NotAllowedError' }))), true);
  assert.deepEqual(played, ['/a.mp3', '/b.mp3']);
});
