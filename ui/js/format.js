// Formatting of sizes, ages and lengths, and the shared vocabulary of event labels.

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// Steps of 1000, one decimal below 10 except for bytes: "999 B", "1.5 KB", "15 MB".
export function fmtSize(bytes) {
  let v = Number(bytes);
  if (!Number.isFinite(v)) return '';
  let u = 0;
  const neg = v < 0;
  v = Math.abs(v);
  while (u < SIZE_UNITS.length - 1 && v >= 1000) { v /= 1000; u++; }
  let text = u > 0 && v < 10 ? v.toFixed(1) : String(Math.round(v));
  if (text === '10.0') text = '10';
  if (text === '1000' && u < SIZE_UNITS.length - 1) { text = '1.0'; u++; }
  return (neg ? '-' : '') + text + ' ' + SIZE_UNITS[u];
}

// "12s ago", "5m ago", "3h ago", "2d ago".
export function fmtAge(ms, now = Date.now()) {
  const s = Math.max(0, (now - ms) / 1000);
  if (!Number.isFinite(s)) return '';
  if (s < 60) return Math.round(s) + 's ago';
  if (s < 3600) return Math.round(s / 60) + 'm ago';
  if (s < 86400) return Math.round(s / 3600) + 'h ago';
  return Math.round(s / 86400) + 'd ago';
}

// A length of time in ms: "45s", "3m 20s", "2h 5m".
export function fmtDuration(ms) {
  const t = Math.max(0, Math.round(Number(ms) / 1000));
  if (!Number.isFinite(t)) return '';
  if (t < 60) return t + 's';
  if (t < 3600) return Math.floor(t / 60) + 'm ' + (t % 60) + 's';
  return Math.floor(t / 3600) + 'h ' + Math.floor((t % 3600) / 60) + 'm';
}

// Labels

export const LABELS = {
  person: { name: 'Person', icon: 'person' },
  vehicle: { name: 'Vehicle', icon: 'vehicle' },
  animal: { name: 'Animal', icon: 'animal' },
  motion: { name: 'Motion', icon: 'motion' },
  doorbell: { name: 'Doorbell', icon: 'bell' },
  package: { name: 'Package', icon: 'package' },
  face: { name: 'Face', icon: 'face' },
  manual: { name: 'Manual', icon: 'hand' },
};

const capital = (s) => s.charAt(0).toUpperCase() + s.slice(1);

export function labelName(label) {
  if (!label) return 'Event';
  return (LABELS[label] && LABELS[label].name) || capital(String(label));
}

export function labelIcon(label) {
  return (label && LABELS[label] && LABELS[label].icon) || 'motion';
}
