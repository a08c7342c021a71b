import { test } from 'node:test';
import assert from 'node:assert/strict';
import { estimate, planDraft, planBody, wholeIn } from '../../ui/js/pages/storage.js';

const GB = 1e9;
const plan = {
  days: 30, viewDays: 10, disk: { free: 500 * GB, total: 1000 * GB },
  cameras: [
    { id: 'yard', name: 'Yard', mode: 'continuous', gbPerDay: 10, viewGBPerDay: 1, storedGB: 50 },
    { id: 'door', name: 'Door', mode: 'events', gbPerDay: 20, viewGBPerDay: 2, storedGB: 5 },
    { id: 'shed', name: 'Shed', mode: 'off', gbPerDay: 40, viewGBPerDay: 4, storedGB: 7 },
  ],
};

test('the estimate: all of a 24/7 camera with its copies, a twentieth of an events-only one, nothing for "Nothing"', () => {
  const draft = planDraft(plan);
  const e = estimate(plan, draft);
  // yard 10 × 30 + copies 1 × min(10, 30); door 20 × 30 × 0.05; shed nothing.
  assert.equal(e.copies, 10);
  assert.ok(Math.abs(e.need - (300 + 10 + 30)) < 1e-9, String(e.need));
  assert.equal(e.kept, 55);
  assert.equal(e.any247, true);
  assert.equal(e.short, false);
  assert.equal(e.over, false);

  // Own days, and copies never kept longer than the footage they copy.
  const own = { ...draft, cameras: draft.cameras.map((c) => (c.id === 'yard' ? { ...c, ownDays: 5 } : c)) };
  const o = estimate(plan, own);
  assert.equal(o.copies, 5);
  assert.ok(Math.abs(o.need - (50 + 5 + 30)) < 1e-9);

  // Nothing 24/7: only event clips count.
  const events = { ...draft, cameras: draft.cameras.map((c) => ({ ...c, mode: c.mode === 'continuous' ? 'events' : c.mode })) };
  const ev = estimate(plan, events);
  assert.equal(ev.any247, false);
  assert.ok(Math.abs(ev.need - (15 + 30)) < 1e-9);
});

test('the estimate warns past free space plus what is kept, and says when a camera has no estimate', () => {
  const big = { ...plan, disk: { free: 200 * GB } };
  const draft = { ...planDraft(big), days: 60 };
  const e = estimate(big, draft);
  assert.equal(e.over, true, `${e.need} against ${200 + e.kept}`);
  const fresh = { ...plan, cameras: [...plan.cameras, { id: 'new', name: 'New', mode: 'continuous' }] };
  assert.equal(estimate(fresh, planDraft(fresh)).short, true);
});

test('the plan body: ownDays 0 unless above 0; a plan without copy days starts at 30', () => {
  const draft = planDraft({ days: 14, cameras: [{ id: 'a', mode: 'events', ownDays: -3 }, { id: 'b', ownDays: 9 }] });
  assert.deepEqual(draft, { days: 14, viewDays: 30, cameras: [{ id: 'a', mode: 'events', ownDays: 0 }, { id: 'b', mode: 'continuous', ownDays: 9 }] });
  assert.deepEqual(planBody({ ...draft, cameras: [{ id: 'a', mode: 'off', ownDays: NaN }] }).cameras, [{ id: 'a', mode: 'off', ownDays: 0 }]);
  for (const [v, ok] of [[1, true], [3650, true], [0, false], [3651, false], [7.5, false], [NaN, false]]) {
    assert.equal(wholeIn(v, 1, 3650), ok, String(v));
  }
});
