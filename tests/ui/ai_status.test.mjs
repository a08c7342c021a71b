import { test } from 'node:test';
import assert from 'node:assert/strict';
import { grouped, itemView, lightView, modelWord } from '../../ui/js/pages/ai-status.js';

test('the light: problems first, then work, else ready', () => {
  const cases = [
    [{ live: 0, problems: 0 }, { tone: 'quiet', label: 'AI ready', number: 0 }],
    [{ live: 2, problems: 0 }, { tone: 'live', label: '2 AI working', number: 0 }],
    [{ live: 1, problems: 0, doing: 'Your Claude plan: Answering' }, { tone: 'live', label: 'Your Claude plan: Answering', number: 0 }],
    [{ live: 3, problems: 1, doing: 'x' }, { tone: 'warn', label: '1 AI needs a look', number: 1 }],
    [{ live: 0, problems: 2 }, { tone: 'warn', label: '2 AI need a look', number: 2 }],
    [{ problems: -1, live: 'x' }, { tone: 'quiet', label: 'AI ready', number: 0 }],
    [null, { tone: 'quiet', label: 'AI ready', number: 0 }],
  ];
  for (const [st, want] of cases) assert.deepEqual(lightView(st), want, JSON.stringify(st));
});

test('an item: its state word, models in plain words, and the settings link', () => {
  const cases = [
    [{ group: 'plan', state: 'off' }, { state: 'off', word: 'Not connected', warn: false, models: '', settings: true }],
    [{ group: 'api', state: 'off' }, { state: 'off', word: 'Not connected', warn: false, models: '', settings: false }],
    [{ group: 'api', state: 'limit', models: ['gpt-5'] }, { state: 'limit', word: 'Limit reached', warn: true, models: 'Model: gpt-5', settings: true }],
    [{ group: 'plan', state: 'error' }, { state: 'error', word: 'Problem', warn: true, models: '', settings: false }],
    [{ group: 'mcp', state: 'live' }, { state: 'live', word: 'Working', warn: false, models: '', settings: false }],
    [{ group: 'local', state: 'idle', models: ['yolox', 'plate-ocr', 'landmarks-regression-retail-0009'] },
      { state: 'idle', word: 'Ready', warn: false, models: 'Models loaded: Objects (people, cars, animals), plate-ocr, Face alignment', settings: false }],
    [{ group: 'api', state: 'strange' }, { state: 'off', word: 'Not connected', warn: false, models: '', settings: false }],
  ];
  for (const [it, want] of cases) assert.deepEqual(itemView(it), want, JSON.stringify(it));
  assert.equal(modelWord('face-reidentification-retail-0095'), 'Face matching');
  assert.equal(modelWord('vehicle-attributes-recognition-barrier-0042'), 'Car colour and type');
});

test('groups in their order, only those with items', () => {
  const st = { items: [{ id: 'mcp-1', group: 'mcp' }, { id: 'api-a', group: 'api' }, { id: 'plan-claude', group: 'plan' }, { id: 'api-b', group: 'api' }] };
  assert.deepEqual(grouped(st).map((g) => [g.title, g.icon, g.items.map((i) => i.id)]), [
    ['Your plans', 'sparkles', ['plan-claude']],
    ['API accounts', 'key', ['api-a', 'api-b']],
    ['Your assistants (MCP)', 'link', ['mcp-1']],
  ]);
  assert.deepEqual(grouped({}), []);
});
