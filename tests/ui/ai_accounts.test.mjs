import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accountName, connectedPlans, defaultAccountID, doesJob } from '../../ui/js/pages/ai-accounts.js';

const acc = (id, enabled = true, extra = {}) => ({ id, kind: 'openai', enabled, ...extra });
const jobsOf = (ai, id) => ['checkWith', 'coachWith', 'trainWith']
  .filter((f) => doesJob(ai, ai.providers.find((p) => p.id === id), f));

test('the jobs each account does: named ones, else the default that is on, else the first that is on', () => {
  const cases = [
    // No default set: the first account that is on does every job.
    [{ providers: [acc('a'), acc('b')] }, { a: ['checkWith', 'coachWith', 'trainWith'], b: [] }],
    [{ providers: [acc('a', false), acc('b')] }, { a: [], b: ['checkWith', 'coachWith', 'trainWith'] }],
    [{ providers: [acc('a'), acc('b')], default: 'b', checkWith: 'a' }, { a: ['checkWith'], b: ['coachWith', 'trainWith'] }],
    // A job named for an account that is off, unknown or a plan falls to the default.
    [{ providers: [acc('a', false), acc('b'), acc('c')], default: 'c', checkWith: 'a', coachWith: 'zz', trainWith: 'plan-claude' },
      { a: [], b: [], c: ['checkWith', 'coachWith', 'trainWith'] }],
    // A default that is off: the first account that is on.
    [{ providers: [acc('a'), acc('b', false)], default: 'b' }, { a: ['checkWith', 'coachWith', 'trainWith'], b: [] }],
    // An unsaved account (no id) does nothing yet.
    [{ providers: [acc(''), acc('b')] }, { '': [], b: ['checkWith', 'coachWith', 'trainWith'] }],
  ];
  for (const [ai, want] of cases) {
    for (const [id, jobs] of Object.entries(want)) assert.deepEqual(jobsOf(ai, id), jobs, JSON.stringify(ai) + ' ' + id);
  }
  assert.equal(defaultAccountID({ providers: [acc('a', false)] }), '');
});

test('connected plans, Claude first, and account names', () => {
  assert.deepEqual(connectedPlans({ chatgpt: { connected: true }, claude: { connected: true } }).map((p) => p.id),
    ['plan-claude', 'plan-chatgpt']);
  assert.deepEqual(connectedPlans({ claude: { connected: false }, chatgpt: { connected: true } }).map((p) => p.name),
    ['My ChatGPT plan']);
  assert.deepEqual(connectedPlans(null), []);
  const kinds = [{ kind: 'openai', name: 'ChatGPT (OpenAI)' }];
  assert.equal(accountName({ kind: 'openai', name: 'Mine' }, kinds), 'Mine');
  assert.equal(accountName({ kind: 'openai', name: '' }, kinds), 'ChatGPT (OpenAI)');
  assert.equal(accountName({ kind: 'gemini' }, kinds), 'gemini');
});
