import { test } from 'node:test';
import assert from 'node:assert/strict';
import { anyWorking, isWorking, maySignIn, modelOptions, percentOf, planView } from '../../ui/js/pages/plan-cards.js';

const job = (step, extra = {}) => ({ step, text: '', at: 1, ...extra });

test('what a plan card shows for each status', () => {
  const cases = [
    [{ connected: false, canSignIn: true }, 'signin'],
    [{ connected: true }, 'connected'],
    [{ connected: false, job: job('starting') }, 'progress'],
    [{ connected: false, job: job('installing', { progress: 40 }) }, 'progress'],
    [{ connected: false, job: job('checking') }, 'progress'],
    [{ connected: false, job: job('link', { url: 'https://x', code: 'ABCD-12345' }) }, 'link'],
    // A job that ended leaves the plan's own state: signed in, or not.
    [{ connected: true, job: job('done') }, 'connected'],
    [{ connected: false, job: job('error', { error: 'no' }) }, 'signin'],
    [{ connected: false, job: job('installed') }, 'signin'],
    // A job working while signed in (an update) shows the job.
    [{ connected: true, job: job('installing') }, 'progress'],
    [undefined, 'signin'],
  ];
  for (const [st, want] of cases) assert.equal(planView(st), want, JSON.stringify(st));
  assert.equal(isWorking(undefined), false);
  assert.equal(isWorking({}), false);
});

test('polling is wanted while any plan works', () => {
  assert.equal(anyWorking(null), false);
  assert.equal(anyWorking({ claude: { job: job('done') }, chatgpt: {} }), false);
  assert.equal(anyWorking({ claude: { job: job('error') }, chatgpt: { job: job('link') } }), true);
});

test('a sign-in asked for from elsewhere starts only when nothing else goes on', () => {
  const free = { connected: false, canSignIn: true };
  assert.equal(maySignIn(free, ''), true);
  assert.equal(maySignIn({ ...free, job: job('error') }, ''), true);
  assert.equal(maySignIn(free, 'auth'), false);
  assert.equal(maySignIn({ ...free, connected: true }, ''), false);
  assert.equal(maySignIn({ ...free, canSignIn: false }, ''), false);
  assert.equal(maySignIn({ ...free, job: job('link') }, ''), false);
  assert.equal(maySignIn(null, ''), false);
});

test('model choices and progress', () => {
  assert.deepEqual(modelOptions(['opus', 'sonnet'], ''), [['opus', 'opus (recommended)'], ['sonnet', 'sonnet']]);
  // A chosen model the agent no longer lists stays choosable, after the list.
  assert.deepEqual(modelOptions(['opus'], 'old-one'), [['opus', 'opus (recommended)'], ['old-one', 'old-one']]);
  assert.deepEqual(modelOptions([], 'mine'), [['mine', 'mine']]);
  assert.deepEqual([1, 42.4, 100, 250, -3, undefined].map(percentOf), [1, 42, 100, 100, 0, 0]);
});
