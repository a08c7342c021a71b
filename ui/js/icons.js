// The application's icons: line drawings on a 24-unit square, stroked in the
// current text colour so they take the tone of whatever holds them.
//
// Each drawing is a short text: shapes separated by "|", where a shape is SVG
// path data ("M..."), a circle ("o cx cy r") or a rectangle ("r x y w h rx").
// "<name" draws another icon mirrored left to right, "^name" upside down.
import { h } from '/vendor/preact-htm.js';

const SLASH = '|M3 3l18 18';
const BELL = 'M6 10a6 6 0 0 1 12 0c0 5 1.5 6.5 2.5 7.5h-17C4.5 16.5 6 15 6 10|M10 20.5a2 2 0 0 0 4 0';
const SHIELD = 'M12 2.5 4 5.5v6c0 5 3.5 8.5 8 10 4.5-1.5 8-5 8-10v-6z';
const CCTV = 'M2.5 8 16 4.5l1.5 6L4 14z|M16.4 6.5l4.6-1.2v4.5l-3.5.9|M9 12.7V17H4|M4 14.5V20';
const EYE = 'M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z|o12 12 3';
const MIC = 'r9 2.5 6 11.5 3|M5.5 11a6.5 6.5 0 0 0 13 0|M12 17.5v4';
const SPEAKER = 'M4 9.5h3.5L12 5.5v13L7.5 14.5H4z';
const WIFI = 'M2 8.5a14 14 0 0 1 20 0|M5 12a10 10 0 0 1 14 0|M8.5 15.5a5 5 0 0 1 7 0|M12 19h.01';
const LENS = 'o10.5 10.5 7|M15.5 15.5l5.5 5.5';
const TRAY = 'M4 17v2.5A1.5 1.5 0 0 0 5.5 21h13a1.5 1.5 0 0 0 1.5-1.5V17';
const CLOUD = 'a4.1 4.1 0 0 0 .5-8 6 6 0 0 0-11.6 1.2';
const DISC = 'o12 12 9.5';
const SKIP = 'M5 5v14|M19 5v14L9 12z';

// Points around the middle of the square, as path coordinates.
const at = (r, deg) => {
  const a = deg * Math.PI / 180;
  return `${+(12 + r * Math.cos(a)).toFixed(1)} ${+(12 + r * Math.sin(a)).toFixed(1)}`;
};

// A cog: teeth as a closed outline around a hub, computed rather than typed.
function cog(teeth, inner, outer) {
  const step = 360 / teeth, pts = [];
  for (let i = 0; i < teeth; i++) {
    const a = i * step;
    pts.push(at(inner, a - step * .36), at(outer, a - step * .17), at(outer, a + step * .17), at(inner, a + step * .36));
  }
  return `M${pts.join('L')}z|o12 12 3`;
}

// A spider's web: spokes, and rings whose threads sag towards the middle.
function cobweb(spokes, rings, outer) {
  const step = 360 / spokes, out = [];
  for (let i = 0; i < spokes; i++) out.push(`M12 12L${at(outer, i * step - 90)}`);
  for (const r of rings) {
    let d = `M${at(r, -90)}`;
    for (let i = 1; i <= spokes; i++) d += `Q${at(r * .78, (i - .5) * step - 90)} ${at(r, i * step - 90)}`;
    out.push(d);
  }
  return out.join('|');
}

const DRAW = {
  video: 'r2 6 13 12 2|M15 10.5 21 7v10l-6-3.5',
  bell: BELL + '|M12 2.5V4',
  grid: 'r3 3 7.5 7.5 1.5|r13.5 3 7.5 7.5 1.5|r3 13.5 7.5 7.5 1.5|r13.5 13.5 7.5 7.5 1.5',
  camera: CCTV,
  shield: SHIELD,
  trash: 'M4 6.5h16|M9 6.5V4h6v2.5|M6 6.5l1 14h10l1-14|M10 10.5v6|M14 10.5v6',
  sparkles: 'M10 3c.7 4.3 2.7 6.3 7 7-4.3.7-6.3 2.7-7 7-.7-4.3-2.7-6.3-7-7 4.3-.7 6.3-2.7 7-7z' +
    '|M18.5 14.5c.3 1.6 1.4 2.7 3 3-1.6.3-2.7 1.4-3 3-.3-1.6-1.4-2.7-3-3 1.6-.3 2.7-1.4 3-3z|M19 2.5v3|M17.5 4h3',
  database: 'M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3z|M4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6' +
    '|M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3',
  server: 'r3 3 18 7.5 2|r3 13.5 18 7.5 2|M7 6.75h.01|M7 17.25h.01|M11 6.75h6|M11 17.25h6',
  home: 'M3 11 12 3.5l9 7.5|M5.5 9v11.5h13V9|M10 20.5v-6h4v6',
  users: 'o9 8 3.5|M2.5 20.5c0-3.6 2.9-6 6.5-6s6.5 2.4 6.5 6|M16 4.6a3.5 3.5 0 0 1 0 6.8|M18 14.8c2.1.6 3.5 2.6 3.5 5.7',
  person: 'o12 7.5 4|M4.5 21c0-4.1 3.4-7 7.5-7s7.5 2.9 7.5 7',
  globe: 'o12 12 9|M3 12h18|M12 3c2.5 2.5 3.8 5.5 3.8 9s-1.3 6.5-3.8 9c-2.5-2.5-3.8-5.5-3.8-9S9.5 5.5 12 3z',
  phone: 'r6.5 2.5 11 19 2|M11 18.5h2',
  eye: EYE,
  volume: SPEAKER + '|M15.5 9a4 4 0 0 1 0 6|M18.5 6a8 8 0 0 1 0 12',
  gauge: 'M3.5 17a9 9 0 1 1 17 0|M12 14l4-5|o12 14 1.3',
  plug: 'M9 2.5V7|M15 2.5V7|M6 7h12v3a6 6 0 0 1-12 0z|M12 16v5.5',
  download: 'M12 3v12|M7 10l5 5 5-5|' + TRAY,
  check: 'M4.5 12.5l5 5 10-11',
  activity: 'M2.5 12h4l3-8 5 16 3-8h4',
  back: 'M15 5l-7 7 7 7',
  next: '<back',
  'chevron-up': 'M5 15l7-7 7 7',
  'chevron-down': '^chevron-up',
  up: 'r3 10 4 11 1|M7 10.5l3.8-7.3A2.4 2.4 0 0 1 15 5l-.9 4.5h5.3a2 2 0 0 1 2 2.4l-1.5 7.4A2.2 2.2 0 0 1 17.7 21H7',
  down: '^up',
  smile: DISC + '|M8 14.5a4.5 4.5 0 0 0 8 0|M9 9.5h.01|M15 9.5h.01',
  record: 'o12 12 9|o12 12 4',
  car: 'M5 11l1.6-4.6A2 2 0 0 1 8.5 5h7a2 2 0 0 1 1.9 1.4L19 11|r3 11 18 6 2|M5 17v2.5h3V17|M16 17v2.5h3V17' +
    '|M7 14h.01|M17 14h.01',
  paw: 'o6 10 1.8|o9.5 5.5 1.8|o14.5 5.5 1.8|o18 10 1.8' +
    '|M12 11.5c-2.8 0-5.5 4-5.5 6.5 0 1.6 1.2 2.5 2.7 2.5 1.1 0 1.8-.6 2.8-.6s1.7.6 2.8.6c1.5 0 2.7-.9 2.7-2.5 0-2.5-2.7-6.5-5.5-6.5z',
  door: 'M5 21V4a1 1 0 0 1 1-1h12a1 1 0 0 1 1 1v17|M3 21h18|M15 12.5h.01',
  doorbell: 'r7 2.5 10 19 3|o12 14.5 2.5|M10 7h4',
  toggle: 'r2 7 20 10 5|o17 12 2.5',
  lock: 'r4.5 11 15 10 2|M8 11V7.5a4 4 0 0 1 8 0V11|M12 15v2',
  unlock: 'r4.5 11 15 10 2|M8 11V7.5a4 4 0 0 1 7.7-1.5|M12 15v2',
  siren: 'M6 18v-6a6 6 0 0 1 12 0v6|r4 18 16 3 1|M9.5 12a2.5 2.5 0 0 1 2.5-2.5|M12 2v2|M4.2 5.2l1.4 1.4|M19.8 5.2l-1.4 1.4',
  bulb: 'M9 18v-2.5c0-1.8-3-3.3-3-7a6 6 0 0 1 12 0c0 3.7-3 5.2-3 7V18z|M10 21h4',
  flame: 'M12 21.5c-3.9 0-7-2.7-7-6.5 0-4.5 4-6 4.5-11.5 3 2 4.7 4.4 4.5 7.5 1-.6 1.7-1.7 2-3 1.8 1.8 3 4.2 3 7 0 3.8-3.1 6.5-7 6.5z',
  droplet: 'M12 3s-6.5 7-6.5 11.5a6.5 6.5 0 0 0 13 0C18.5 10 12 3 12 3z',
  alert: 'M10.3 4.2 2.6 17.5A2 2 0 0 0 4.3 20.5h15.4a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 0z|M12 9.5v4|M12 17h.01',
  dot: 'o12 12 3',
  folder: 'M3 6.5A1.5 1.5 0 0 1 4.5 5h4.7l2 2.5h8.3A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z',
  key: 'o7.5 15.5 4.5|M10.7 12.3 20 3|M16.5 6.5l3 3|M14 9l2 2',
  cpu: 'r6 6 12 12 2|r9.5 9.5 5 5 .5|M9 2.5V6|M15 2.5V6|M9 18v3.5|M15 18v3.5|M2.5 9H6|M2.5 15H6|M18 9h3.5|M18 15h3.5',
  link: 'M10 14a4.6 4.6 0 0 0 6.4 0l3-3a4.6 4.6 0 0 0-6.4-6.4l-1.2 1.2' +
    '|M14 10a4.6 4.6 0 0 0-6.4 0l-3 3a4.6 4.6 0 0 0 6.4 6.4l1.2-1.2',
  undo: 'M9 14 4 9l5-5|M4 9h10.5a5.5 5.5 0 0 1 0 11H11',
  redo: '<undo',
  'bell-off': BELL + SLASH,
  package: 'M12 2.5 20.5 7v10L12 21.5 3.5 17V7z|M3.5 7 12 11.5 20.5 7|M12 11.5v10|M7.75 4.75l8.5 4.5',
  hand: 'M7 13.5V5.5a1.5 1.5 0 0 1 3 0V11|M10 11V4a1.5 1.5 0 0 1 3 0v7|M13 11V5a1.5 1.5 0 0 1 3 0v6.5' +
    '|M16 11.5V8a1.5 1.5 0 0 1 3 0v6a7 7 0 0 1-7 7h-1c-2.2 0-3.6-.8-4.9-2.5L4 14.6a1.5 1.5 0 0 1 2.3-1.9L7 13.5',
  moon: 'M20 14.5A8.5 8.5 0 1 1 9.5 4a7.5 7.5 0 0 0 10.5 10.5z',
  sun: 'o12 12 4|M12 2v2|M12 20v2|M2 12h2|M20 12h2|M4.9 4.9l1.4 1.4|M17.7 17.7l1.4 1.4|M4.9 19.1l1.4-1.4|M17.7 6.3l1.4-1.4',
  'shield-off': SHIELD + SLASH,
  'shield-check': SHIELD + '|M8.5 12l2.5 2.5 4.5-5',
  plane: 'M12 2.5c1 0 1.5 1 1.5 2.5v4.5l7.5 4.5v2l-7.5-2.2V19l2.5 2v1l-4-1-4 1v-1l2.5-2v-5.2L3 16v-2l7.5-4.5V5c0-1.5.5-2.5 1.5-2.5z',
  bug: 'r7.5 8 9 12.5 4.5|M9.5 8a2.5 2.5 0 0 1 5 0|M12 11v9.5|M4 11l3.5 1.5|M20 11l-3.5 1.5|M3.5 15.5h4|M20.5 15.5h-4' +
    '|M4 20l3.7-1.7|M20 20l-3.7-1.7|M10 5 8.5 3|M14 5l1.5-2',
  web: cobweb(6, [5.5, 9.5], 9.5),
  rain: 'M7 14h10.5' + CLOUD + 'A3.5 3.5 0 0 0 7 14z|M8 17l-1 3|M12 17l-1 3|M16 17l-1 3',
  cloud: 'M7 18h10.5' + CLOUD + 'A3.5 3.5 0 0 0 7 18z',
  leaf: 'M6 18C4 10 10 4 20 4c0 10-6 16-14 14z|M3 21l9-9',
  headlights: 'M10 5C6 5 3.5 8 3.5 12s2.5 7 6.5 7z|M14 7h7|M14 12h7|M14 17h7',
  road: 'M9 3 4 21|M15 3l5 18|M12 4v2.5|M12 10v3|M12 17v3.5',
  help: DISC + '|M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.5v.7|M12 17h.01',
  bot: 'r4 8 16 12 3|M12 8V4.5|o12 3.5 1|M9 13v1.5|M15 13v1.5|M2 13v3|M22 13v3',
  clock: DISC + '|M12 7v5l3.5 2',
  calendar: 'r3 4.5 18 16.5 2|M3 9.5h18|M8 2.5v4|M16 2.5v4',
  tag: 'M3 12.2V4a1 1 0 0 1 1-1h8.2L21 11.8a1.5 1.5 0 0 1 0 2.1L13.9 21a1.5 1.5 0 0 1-2.1 0z|o7.5 7.5 1.2',
  'camera-off': CCTV + SLASH,
  mic: MIC,
  'mic-off': MIC + SLASH,
  'volume-off': SPEAKER + '|M16 9.5l5 5|M21 9.5l-5 5',
  radio: 'o12 12 1.5|M8.5 15.5a5 5 0 0 1 0-7|M15.5 8.5a5 5 0 0 1 0 7|M5.6 18.4a9 9 0 0 1 0-12.8|M18.4 5.6a9 9 0 0 1 0 12.8',
  wifi: WIFI,
  'wifi-off': WIFI + SLASH,
  play: 'M7 4.5v15l12-7.5z',
  pause: 'r6 4.5 4 15 1|r14 4.5 4 15 1',
  stop: 'r5 5 14 14 2',
  'skip-back': SKIP,
  'skip-forward': '<skip-back',
  film: 'r3 3 18 18 2|M7 3v18|M17 3v18|M3 7.5h4|M3 12h4|M3 16.5h4|M17 7.5h4|M17 12h4|M17 16.5h4',
  maximize: 'M3 8.5V4a1 1 0 0 1 1-1h4.5|M15.5 3H20a1 1 0 0 1 1 1v4.5|M21 15.5V20a1 1 0 0 1-1 1h-4.5|M8.5 21H4a1 1 0 0 1-1-1v-4.5',
  minimize: 'M8.5 3v4.5a1 1 0 0 1-1 1H3|M21 8.5h-4.5a1 1 0 0 1-1-1V3|M3 15.5h4.5a1 1 0 0 1 1 1V21|M15.5 21v-4.5a1 1 0 0 1 1-1H21',
  'zoom-in': LENS + '|M10.5 7.5v6|M7.5 10.5h6',
  'zoom-out': LENS + '|M7.5 10.5h6',
  search: LENS,
  refresh: 'M20 11A8 8 0 0 0 5.6 6.5L3.5 9|M3.5 4v5h5|M4 13a8 8 0 0 0 14.4 4.5l2.1-2.5|M20.5 20v-5h-5',
  plus: 'M12 5v14|M5 12h14',
  minus: 'M5 12h14',
  x: 'M6 6l12 12|M18 6 6 18',
  edit: 'M15.5 4.5l4 4-11 11-5 1 1-5z|M13 7l4 4',
  filter: 'M3 4.5h18l-7 8.5v6l-4 2v-8z',
  settings: cog(8, 7, 9.5),
  more: 'o5 12 1|o12 12 1|o19 12 1',
  'more-vertical': 'o12 5 1|o12 12 1|o12 19 1',
  menu: 'M4 6h16|M4 12h16|M4 18h16',
  info: DISC + '|M12 11v5.5|M12 7.5h.01',
  copy: 'r8.5 8.5 12.5 12.5 2|M15.5 8.5V5a2 2 0 0 0-2-2H5a2 2 0 0 0-2 2v8.5a2 2 0 0 0 2 2h3.5',
  external: 'M14 3h7v7|M21 3l-9 9|M18 14v5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h5',
  upload: 'M12 15V3|M7 8l5-5 5 5|' + TRAY,
  'eye-off': EYE + SLASH,
  star: 'M12 2.8l2.8 5.8 6.3.9-4.6 4.4 1.1 6.3-5.6-3-5.6 3 1.1-6.3L2.9 9.5l6.3-.9z',
  image: 'r3 3 18 18 2|o8.5 8.5 1.8|M21 15l-5-5L5 21',
  list: 'M9 6h11|M9 12h11|M9 18h11|o4.5 6 .5|o4.5 12 .5|o4.5 18 .5',
  'log-in': 'M14 3h4.5A2.5 2.5 0 0 1 21 5.5v13a2.5 2.5 0 0 1-2.5 2.5H14|M10 7l5 5-5 5|M15 12H3',
  'log-out': 'M10 3H5.5A2.5 2.5 0 0 0 3 5.5v13A2.5 2.5 0 0 0 5.5 21H10|M16 7l5 5-5 5|M21 12H9',
  mail: 'r2.5 5 19 14 2|M3 6.5l9 6.5 9-6.5',
  send: 'M21.5 2.5 10.5 13.5|M21.5 2.5l-7 19-4-8-8-4z',
  message: 'M3 6a1.5 1.5 0 0 1 1.5-1.5h15A1.5 1.5 0 0 1 21 6v10a1.5 1.5 0 0 1-1.5 1.5H9L4.5 21v-3.5A1.5 1.5 0 0 1 3 16z',
  qr: 'r3 3 7 7 1|r14 3 7 7 1|r3 14 7 7 1|M6.5 6.5h.01|M17.5 6.5h.01|M6.5 17.5h.01|M14 14h3v3|M21 14v.01|M14 20.5h.01|M17 20.5H21V17',
  zap: 'M13 2.5 4 14h7l-1 7.5L19 10h-7z',
  'map-pin': 'M12 21.5s-7-6-7-11.5a7 7 0 0 1 14 0c0 5.5-7 11.5-7 11.5z|o12 10 2.5',
  flag: 'M5 21.5V4|M5 4.5c5-3 9 2.5 14 0v9c-5 2.5-9-3-14 0',
  share: 'o18 5 2.5|o6 12 2.5|o18 19 2.5|M8.2 10.8l7.6-4.5|M8.2 13.2l7.6 4.5',
  save: 'M5 3h11l5 5v11a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z|M7 3v5h8V3|M7 21v-7h10v7',
  layers: 'M12 3 2.5 8 12 13l9.5-5z|M2.5 12 12 17l9.5-5|M2.5 16 12 21l9.5-5',
  history: 'M3.5 12a8.5 8.5 0 1 0 2.5-6L3.5 8.5|M3.5 4v4.5H8|M12 7.5V12l3 2',
  battery: 'r2 7 17 10 2|M22 10.5v3|M5.5 10.5v3',
  monitor: 'r2.5 3.5 19 13 2|M8 21h8|M12 16.5V21',
  'user-plus': 'o9 7.5 4|M2 21c0-4.1 3.1-7 7-7s7 2.9 7 7|M19 8v6|M16 11h6',
  sliders: 'M4 6h9|M17 6h3|o15 6 2|M4 12h3|M11 12h9|o9 12 2|M4 18h10|M18 18h2|o16 18 2',
  chart: 'M3 3v18h18|M7.5 16.5v-4|M12 16.5v-9|M16.5 16.5v-6',
};

// Second names: words the pages use for a drawing that already has a name.
const ALIAS = {
  'chevron-left': 'back', 'chevron-right': 'next', 'thumb-up': 'up', 'thumb-down': 'down',
  face: 'smile', rec: 'record', vehicle: 'car', animal: 'paw', motion: 'activity',
};

const FLIP = { '<': 'matrix(-1 0 0 1 24 0)', '^': 'matrix(1 0 0 -1 0 24)' };
const num = s => s.match(/-?[\d.]+/g).map(Number);

function parse(src) {
  const t = FLIP[src[0]];
  if (t) return parse(DRAW[src.slice(1)]).map(([tag, a]) => [tag, { ...a, transform: t }]);
  return src.split('|').map(s => {
    if (s[0] === 'o') {
      const [cx, cy, r] = num(s);
      return ['circle', { cx, cy, r }];
    }
    if (s[0] === 'r') {
      const [x, y, width, height, rx] = num(s);
      return ['rect', { x, y, width, height, rx }];
    }
    return ['path', { d: s }];
  });
}

// Shapes are worked out once, on first use of each name.
const shapesCache = new Map();
function shapes(name) {
  const key = Object.hasOwn(ALIAS, name) ? ALIAS[name] : name;
  if (!Object.hasOwn(DRAW, key)) return [];
  let s = shapesCache.get(key);
  if (!s) shapesCache.set(key, s = parse(DRAW[key]));
  return s;
}

function frame(size, cls, label) {
  return {
    width: size, height: size, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
    'stroke-width': 1.75, 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
    class: cls ? 'icon ' + cls : 'icon',
    ...(label ? { role: 'img', 'aria-label': label } : { 'aria-hidden': 'true' }),
  };
}

// The component: <Icon name="bell" size=${24} class="big" label="Alerts" />.
export function Icon({ name, size = 18, class: cls, label }) {
  return h('svg', frame(size, cls, label), shapes(name).map(([tag, a]) => h(tag, a)));
}

const esc = v => String(v).replace(/[&<>"]/g, c => `&#${c.charCodeAt(0)};`);
const attrs = a => Object.entries(a).map(([k, v]) => ` ${k}="${esc(v)}"`).join('');

// The same drawing as markup text, for places built without components.
export function iconSVG(name, size = 18, cls = '') {
  const inner = shapes(name).map(([tag, a]) => `<${tag}${attrs(a)}/>`).join('');
  return `<svg xmlns="http://www.w3.org/2000/svg"${attrs(frame(size, cls))}>${inner}</svg>`;
}

export const hasIcon = name => Object.hasOwn(DRAW, name) || Object.hasOwn(ALIAS, name);

// Every drawing once, by its own name (second names are left out).
export const iconNames = () => Object.keys(DRAW);
