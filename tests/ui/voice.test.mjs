import { test } from 'node:test';
import assert from 'node:assert/strict';

const { engineText, downloadShown, withEdits, hasEdits, codecOf, aiChoices, usableSpeakers } =
  await import('../../ui/js/pages/voice-card.js');

test('the engines are named in the order the server tries them', () => {
  assert.equal(engineText(['piper', 'wyoming', 'homeassistant']), 'Piper, then your Piper speech server, then Home Assistant’s voice');
  assert.equal(engineText(['homeassistant']), 'Home Assistant’s voice');
  assert.equal(engineText(null), '');
});

test('a download state is shown as ready, progress or the button with the last error', () => {
  const cases = [
    [{ state: 'ready' }, { kind: 'ready', text: 'Ready' }],
    [{ state: 'downloading', progress: 42 }, { kind: 'downloading', text: 'Downloading 42 %', pct: 42 }],
    [{ state: 'downloading' }, { kind: 'downloading', text: 'Downloading 0 %', pct: 0 }],
    [{ state: 'downloading', progress: 140 }, { kind: 'downloading', text: 'Downloading 100 %', pct: 100 }],
    [{ state: 'missing' }, { kind: 'missing', error: '' }],
    [{ state: 'error', error: 'digest mismatch' }, { kind: 'missing', error: 'digest mismatch' }],
    [{ state: 'error' }, { kind: 'missing', error: 'The download failed.' }],
    [undefined, { kind: 'missing', error: '' }],
  ];
  for (const [st, want] of cases) assert.deepEqual(downloadShown(st), want, JSON.stringify(st));
});

test('unsaved edits stay on top of a refreshed copy and count only where they differ', () => {
  const before = { engine: 'auto', voice: 'en_GB-alba-medium', codecs: { door: 'opus' } };
  const edits = { voice: 'en_GB-cori-medium', codecs: { door: 'opus', side: 'aac' } };
  // The server's copy changed meanwhile (another tab set the engine): both show.
  const after = { ...before, engine: 'piper' };
  assert.deepEqual(withEdits(after, edits), { engine: 'piper', voice: 'en_GB-cori-medium', codecs: { door: 'opus', side: 'aac' } });
  assert.equal(hasEdits(after, edits), true);
  // Edited back to what the server has: nothing to save.
  assert.equal(hasEdits(before, { voice: 'en_GB-alba-medium', codecs: { door: 'opus' } }), false);
  assert.equal(hasEdits(before, {}), false);
  // A switch turned on where the server leaves the key out.
  assert.equal(hasEdits({}, { allowLocks: true }), true);
});

test('a camera speaker’s sound format reads without regard to case, anything else as the standard one', () => {
  const codecs = { a: 'OPUS', b: 'mp3', c: 'pcmu', d: '' };
  assert.deepEqual(['a', 'b', 'c', 'd', 'none'].map((id) => codecOf(codecs, id)), ['opus', 'pcma', 'pcmu', 'pcma', 'pcma']);
  assert.equal(codecOf(undefined, 'a'), 'pcma');
});

test('the AI choices are the default and the accounts that are on; a chosen one that is gone stays visible', () => {
  const ai = { providers: [
    { id: 'p1', kind: 'openai', name: 'Work key', enabled: true },
    { id: 'p2', kind: 'anthropic', enabled: false },
    { id: '', kind: 'gemini', name: 'Not saved', enabled: true },
    { id: 'p3', kind: 'ollama', enabled: true },
  ] };
  assert.deepEqual(aiChoices(ai, ''), [['', 'Your default AI'], ['p1', 'Work key'], ['p3', 'ollama']]);
  assert.deepEqual(aiChoices(ai, 'p2').at(-1), ['p2', 'p2 (not on)']);
  assert.deepEqual(aiChoices(undefined, ''), [['', 'Your default AI']]);
});

test('only speakers that can talk now are offered', () => {
  const status = { speakers: [
    { id: 'app', name: 'Phones and computers with Wardvale open', ok: true },
    { id: 'camera:door', name: 'Door (camera speaker)', ok: false, note: 'Switch on Two-way talk' },
    { id: 'ha:media_player.kitchen', name: '', ok: true },
  ] };
  assert.deepEqual(usableSpeakers(status), [['app', 'Phones and computers with Wardvale open'], ['ha:media_player.kitchen', 'ha:media_player.kitchen']]);
  assert.deepEqual(usableSpeakers({}), []);
});
