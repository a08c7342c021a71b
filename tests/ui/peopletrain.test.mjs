// The people training panel's words: the cost of a run, the price of one question and what a run did.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { costWords, priceWords, doneWords } from '../../ui/js/pages/peopletrain.js';

test('a cost in words', () => {
  for (const [dollars, words] of [
    [0, 'under 1 cent'], [0.004, 'under 1 cent'], [0.01, 'about 1 cents'], [0.014, 'about 1 cents'],
    [0.236, 'about 24 cents'], [0.999, 'about 100 cents'], [1, 'about $1.00'], [12.345, 'about $12.35'],
  ]) assert.equal(costWords(dollars), words, String(dollars));
});

test('the price of one question', () => {
  for (const [dollars, words] of [
    [0, 'free'], [-1, 'free'], [0.00167, '0.17 cents each'], [0.0004, '0.04 cents each'], [0.005, '0.5 cents each'],
    [0.01, '$0.010 each'], [0.0125, '$0.013 each'], [1.5, '$1.500 each'],
  ]) assert.equal(priceWords(dollars), words, String(dollars));
});

test('what a run did leaves out what it did not do', () => {
  assert.equal(doneWords({ merged: 0, suggested: 0, junk: 0, described: 0, flagged: 0, different: 0 }), '');
  assert.equal(doneWords({ merged: 2, suggested: 1, junk: 1, described: 3, flagged: 2, different: 4 }),
    '2 merged · 1 question for you · 1 junk photo taken out · 3 described · 2 collection pictures taken out · 4 told apart');
  assert.equal(doneWords({ suggested: 2, junk: 5 }), '2 questions for you · 5 junk photos taken out');
});
