// The judge's guess about an event in words, shared by the event viewer and the motion training
// pieces: "It thought: not useful: looks like spider web (93% sure), so it was hidden and did not alert".
import { reasonTitle } from './reasons.js';

const WHO = { ai: 'AI', rules: 'Its junk check' };

// j: the event data's "judge" record. hidden: the event was hidden as a false alarm (its own flag, or
// the event's verdict "auto-false"). titleOf: a reason key's title. '' when there is no guess.
export function guessText(j, { hidden, titleOf = reasonTitle } = {}) {
  if (!j || typeof j !== 'object') return '';
  const guess = j.guess;
  if (guess !== 'real' && guess !== 'not real') return '';
  let text = (WHO[j.by] || 'It') + ' thought: ';
  if (guess === 'real') {
    text += 'something real';
    if (j.what && typeof j.what === 'string' && j.what !== 'real') text += ', ' + j.what;
  } else {
    text += 'not useful';
    if (j.reason) text += ': looks like ' + String(titleOf(j.reason)).toLowerCase();
  }
  const sure = Number(j.sure);
  if (Number.isFinite(sure) && sure !== 0) text += ' (' + Math.round(sure * 100) + '% sure)';
  if (guess === 'not real' && (hidden ?? j.hidden === true)) text += ', so it was hidden and did not alert';
  return text;
}

// An answer the owner gave, in words: "You said: real, person", "You said: not real (rain or snow)".
export function answerText(real, what = '', titleOf = reasonTitle) {
  if (real) return 'You said: real' + (what ? ', ' + String(what).toLowerCase() : '');
  return 'You said: not real' + (what ? ' (' + String(titleOf(what)).toLowerCase() + ')' : '');
}
