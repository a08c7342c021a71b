// The icon set: names, both output forms, accessibility, and drawings that
// stay well-formed and inside their square. Also writes build/icons.html, a
// contact sheet of every drawing at two sizes, for looking at them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';

const { Icon, iconSVG, hasIcon, iconNames } = await import('../../ui/js/icons.js');

const SECOND = {
  'chevron-left': 'back', 'chevron-right': 'next', 'thumb-up': 'up', 'thumb-down': 'down',
  face: 'smile', rec: 'record', vehicle: 'car', animal: 'paw', motion: 'activity',
};

// Names the application's pages draw, by where they use them.
const ASKED = {
  'settings list': 'home users person globe phone camera database eye volume gauge bell plug sparkles download ' +
    'check activity server',
  'bars and common controls': 'video grid shield trash bell dot menu more x plus search settings sun moon log-out ' +
    'undo back next play pause maximize refresh',
  'event labels': 'person vehicle animal motion doorbell package face hand',
  'house modes': 'home shield moon shield-off plane',
  'device kinds': 'door motion doorbell toggle lock unlock siren bulb plug car flame droplet alert dot battery',
  'visits and collections': 'car person eye bell dot folder',
  'AI status and training': 'sparkles key cpu link bot bell-off undo',
  'false-alarm reasons': 'web bug rain sun leaf headlights paw road help',
  'rule triggers': 'bell tag plug shield clock camera-off link eye volume mic home radio',
  'second names': Object.keys(SECOND).join(' '),
};

const ROOT = {
  viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.75',
  'stroke-linecap': 'round', 'stroke-linejoin': 'round',
};

// A small XML reader, strict enough to refuse what a browser would not parse as SVG.
function parseXML(text) {
  const tok = /<(\/?)([a-z][\w-]*)((?:\s+[a-zA-Z:-]+="(?:[^"<&]|&#\d+;)*")*)\s*(\/?)>|([^<]+)/y;
  const stack = [{ tag: '#doc', attrs: {}, children: [] }];
  let m;
  while (tok.lastIndex < text.length) {
    const at = tok.lastIndex;
    m = tok.exec(text);
    assert.ok(m, `bad markup at ${at}: ${text.slice(at, at + 40)}`);
    if (m[5] !== undefined) { assert.fail(`stray text "${m[5]}"`); }
    const [, close, tag, rawAttrs, selfClose] = m;
    if (close) {
      const open = stack.pop();
      assert.equal(open.tag, tag, `</${tag}> closes <${open.tag}>`);
      continue;
    }
    const attrs = {};
    for (const [, k, v] of rawAttrs.matchAll(/([a-zA-Z:-]+)="([^"]*)"/g)) {
      assert.ok(!(k in attrs), `attribute ${k} twice`);
      attrs[k] = v;
    }
    const node = { tag, attrs, children: [] };
    stack.at(-1).children.push(node);
    if (!selfClose) stack.push(node);
  }
  assert.equal(stack.length, 1, 'unclosed element');
  assert.equal(stack[0].children.length, 1, 'one root element');
  return stack[0].children[0];
}

const ARITY = { m: 2, l: 2, h: 1, v: 1, c: 6, s: 4, q: 4, t: 2, a: 7, z: 0 };
const NUM = /-?(?:\d+\.?\d*|\.\d+)/y;
const EDGE = [0.875, 24 - 0.875]; // half the stroke in from the border, or the stroke is cut

// Reads path data the way a browser does, and returns every point it ends a
// segment on; fails on what a browser would silently drop (wrong argument
// counts, stray characters).
function pathPoints(d) {
  const cmds = [];
  let i = 0;
  while (i < d.length) {
    if (/[\s,]/.test(d[i])) { i++; continue; }
    if (/[a-z]/i.test(d[i])) { cmds.push({ c: d[i++], args: [] }); continue; }
    NUM.lastIndex = i;
    const m = NUM.exec(d);
    assert.ok(m && cmds.length, `bad path data at ${i}: "${d.slice(i, i + 12)}"`);
    cmds.at(-1).args.push(Number(m[0]));
    i = NUM.lastIndex;
  }
  assert.ok(cmds.length && 'Mm'.includes(cmds[0].c), 'path starts with a move');
  const pts = [];
  let x = 0, y = 0, sx = 0, sy = 0;
  for (const { c, args } of cmds) {
    const lc = c.toLowerCase(), n = ARITY[lc], rel = c === lc;
    assert.ok(n !== undefined, `unknown command ${c}`);
    if (n === 0) { assert.equal(args.length, 0, 'z takes nothing'); x = sx; y = sy; continue; }
    assert.ok(args.length > 0 && args.length % n === 0, `${c} with ${args.length} numbers`);
    for (let k = 0; k < args.length; k += n) {
      const a = args.slice(k, k + n);
      if (lc === 'h') x = (rel ? x : 0) + a[0];
      else if (lc === 'v') y = (rel ? y : 0) + a[0];
      else {
        if (lc === 'a') assert.ok(a[0] > 0 && a[1] > 0 && [0, 1].includes(a[3]) && [0, 1].includes(a[4]), `arc ${a}`);
        x = (rel ? x : 0) + a[n - 2];
        y = (rel ? y : 0) + a[n - 1];
      }
      if (lc === 'm' && k === 0) { sx = x; sy = y; }
      pts.push([x, y]);
    }
  }
  return pts;
}

function inside(name, what, ...vals) {
  for (const v of vals) assert.ok(v >= EDGE[0] && v <= EDGE[1], `${name}: ${what} reaches ${v}`);
}

// Preact's element tree back to markup, to hold the component to the text form.
function toMarkup(v) {
  const { children = [], ...props } = v.props;
  const attrs = Object.entries(props).map(([k, a]) => ` ${k}="${a}"`).join('');
  const kids = [].concat(children).map(toMarkup).join('');
  return v.type === 'svg' ? `<svg${attrs}>${kids}</svg>` : `<${v.type}${attrs}/>`;
}

const names = iconNames();

test('122 distinct drawings under their own names, nine second names sharing them', () => {
  assert.equal(names.length, 122);
  assert.equal(new Set(names).size, 122);
  const byLook = new Map();
  for (const n of names) {
    assert.ok(hasIcon(n), n);
    const look = iconSVG(n);
    assert.ok(!byLook.has(look), `${n} draws the same as ${byLook.get(look)}`);
    byLook.set(look, n);
  }
  assert.equal(Object.keys(SECOND).length, 9);
  for (const [second, own] of Object.entries(SECOND)) {
    assert.ok(hasIcon(second), second);
    assert.ok(names.includes(own), `${second} stands for ${own}, which is not drawn`);
    assert.ok(!names.includes(second), `${second} is listed as a drawing of its own`);
    assert.equal(iconSVG(second, 24, 'x'), iconSVG(own, 24, 'x'), second);
  }
});

test('every name the pages draw exists', () => {
  for (const [where, list] of Object.entries(ASKED)) {
    const missing = list.split(' ').filter(n => !hasIcon(n));
    assert.deepEqual(missing, [], where);
  }
});

test('every drawing is well-formed SVG, stroked, unfilled and inside its square', () => {
  for (const n of names) {
    const svg = parseXML(iconSVG(n));
    assert.equal(svg.tag, 'svg');
    assert.equal(svg.attrs.xmlns, 'http://www.w3.org/2000/svg');
    for (const [k, v] of Object.entries(ROOT)) assert.equal(svg.attrs[k], v, `${n} ${k}`);
    assert.ok(svg.children.length > 0, `${n} draws nothing`);
    for (const s of svg.children) {
      assert.deepEqual(s.children, [], `${n}: shapes hold nothing`);
      assert.ok(!('fill' in s.attrs) && !('stroke' in s.attrs) && !('style' in s.attrs), `${n}: own paint`);
      const { transform, ...a } = s.attrs;
      if (transform !== undefined) {
        assert.ok(['matrix(-1 0 0 1 24 0)', 'matrix(1 0 0 -1 0 24)'].includes(transform), `${n}: ${transform}`);
      }
      const nums = k => {
        const v = a[k];
        assert.match(v ?? '', /^-?(\d+\.?\d*|\.\d+)$/, `${n}: ${s.tag} ${k}="${v}"`);
        return Number(v);
      };
      if (s.tag === 'path') {
        assert.deepEqual(Object.keys(a), ['d'], n);
        for (const [x, y] of pathPoints(a.d)) inside(n, 'a path', x, y);
      } else if (s.tag === 'circle') {
        assert.deepEqual(Object.keys(a).sort(), ['cx', 'cy', 'r'], n);
        const [cx, cy, r] = ['cx', 'cy', 'r'].map(nums);
        assert.ok(r > 0, `${n}: circle of radius ${r}`);
        inside(n, 'a circle', cx - r, cx + r, cy - r, cy + r);
      } else if (s.tag === 'rect') {
        assert.deepEqual(Object.keys(a).sort(), ['height', 'rx', 'width', 'x', 'y'], n);
        const [x, y, w, h, rx] = ['x', 'y', 'width', 'height', 'rx'].map(nums);
        assert.ok(w > 0 && h > 0 && rx >= 0 && rx <= Math.min(w, h) / 2, `${n}: rect ${w}x${h} rx ${rx}`);
        inside(n, 'a rectangle', x, x + w, y, y + h);
      } else {
        assert.fail(`${n}: unexpected <${s.tag}>`);
      }
    }
  }
});

test('the component and the markup text draw the same', () => {
  for (const n of [...names, ...Object.keys(SECOND), 'no-such-icon']) {
    const text = iconSVG(n, 32, 'big').replace(' xmlns="http://www.w3.org/2000/svg"', '');
    assert.equal(toMarkup(Icon({ name: n, size: 32, class: 'big' })), text, n);
  }
});

test('size, class and the screen-reader rule', () => {
  const cases = [
    // props, attributes expected on the root, attributes that must be absent
    [{ name: 'bell' }, { width: 18, height: 18, class: 'icon', 'aria-hidden': 'true' }, ['role', 'aria-label']],
    [{ name: 'bell', size: 32, class: 'on' }, { width: 32, height: 32, class: 'icon on' }, ['role']],
    [{ name: 'bell', label: 'Alerts' }, { role: 'img', 'aria-label': 'Alerts' }, ['aria-hidden']],
    [{ name: 'bell', label: '' }, { 'aria-hidden': 'true' }, ['role', 'aria-label']],
    [{ name: 'nothing', label: 'Gone' }, { role: 'img', 'aria-label': 'Gone' }, ['aria-hidden']],
  ];
  for (const [props, want, absent] of cases) {
    const { props: got } = Icon(props);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${JSON.stringify(props)} ${k}`);
    for (const k of absent) assert.ok(!(k in got), `${JSON.stringify(props)} has ${k}`);
  }
  const svg = parseXML(iconSVG('bell', 24, 'a "b" <c> & d'));
  assert.equal(svg.attrs.width, '24');
  assert.equal(svg.attrs.class, 'icon a &#34;b&#34; &#60;c&#62; &#38; d');
  assert.equal(svg.attrs['aria-hidden'], 'true');
  assert.equal(parseXML(iconSVG('bell')).attrs.class, 'icon');
});

test('an unknown name draws an empty icon of the same size', () => {
  for (const n of ['', 'nope', 'Bell', 'bell ', undefined, null, 'constructor', '__proto__', 'toString', 'hasOwnProperty']) {
    assert.equal(hasIcon(n), false, String(n));
    const svg = parseXML(iconSVG(n, 20));
    assert.deepEqual(svg.children, [], String(n));
    assert.equal(svg.attrs.width, '20');
    assert.deepEqual([].concat(Icon({ name: n }).props.children ?? []), [], String(n));
  }
});

test('contact sheet', () => {
  const dir = new URL('../../build/', import.meta.url);
  mkdirSync(dir, { recursive: true });
  const cells = names.map(n => `<figure>${iconSVG(n, 18)}${iconSVG(n, 48)}<figcaption>${n}</figcaption></figure>`);
  writeFileSync(new URL('icons.html', dir), `<!doctype html><meta charset="utf-8"><title>Icons</title>
<style>body{margin:12px;font:11px sans-serif;background:#fff;color:#111;display:grid;
grid-template-columns:repeat(12,1fr);gap:6px}figure{margin:0;padding:6px;border:1px solid #ddd;text-align:center}
svg{margin:2px 4px;vertical-align:bottom}figcaption{margin-top:4px}</style>${cells.join('\n')}\n`);
});
