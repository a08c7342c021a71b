// Saving edits: a page sends what it changed, never its whole copy of a document as it was when the
// page loaded it, so a save cannot put back what another tab, another device or the server itself
// changed meanwhile. Objects are compared key by key; lists and plain values count as wholes.

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const sameJSON = (a, b) => a === b || JSON.stringify(a) === JSON.stringify(b);

// Only the values of `edited` that differ from `base`, nested as in the document: the body for a save
// that the server lays over its stored copy.
export function changesOf(base, edited) {
  const out = {};
  if (!isRecord(edited)) return out;
  const from = isRecord(base) ? base : {};
  for (const k of Object.keys(edited)) {
    if (sameJSON(from[k], edited[k])) continue;
    out[k] = isRecord(from[k]) && isRecord(edited[k]) ? changesOf(from[k], edited[k]) : edited[k];
  }
  return out;
}

// `latest` with the edits made from `base` to `edited`: every value that differs between the two is
// taken from edited (a key edited away is dropped), everything else stays as latest has it.
export function withChanges(latest, base, edited) {
  if (!isRecord(latest) || !isRecord(base) || !isRecord(edited)) return sameJSON(base, edited) ? latest : edited;
  const out = { ...latest };
  for (const k of new Set([...Object.keys(base), ...Object.keys(edited)])) {
    if (sameJSON(base[k], edited[k])) continue;
    if (!(k in edited)) delete out[k];
    else out[k] = withChanges(latest[k], base[k], edited[k]);
  }
  return out;
}
