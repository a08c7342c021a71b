// Motion training's data: the motion grid and its cell sets as the server sends them, the one shared
// poll of a camera's motion however many pieces show it, and the texts of what it shows.
import { useState, useEffect } from '/vendor/preact-htm.js';
import { getMotionLive } from '../api/cameras.js';

// ---------------------------------------------------------------------------
// The motion grid and its cell sets

export const GRID_W = 16;
export const GRID_H = 9;
export const CELLS = GRID_W * GRID_H;

// A cell set travels as 36 hexadecimal digits: digit d holds cells 4d..4d+3, cell 4d+b as bit b.
export function unpackCells(hex) {
  const out = new Set();
  const s = typeof hex === 'string' ? hex : '';
  for (let d = 0; d < s.length && d < CELLS / 4; d++) {
    const v = parseInt(s[d], 16);
    if (!(v > 0)) continue;
    for (let b = 0; b < 4; b++) if (v & (1 << b)) out.add(d * 4 + b);
  }
  return out;
}

export function packCells(cells) {
  const digits = new Array(CELLS / 4).fill(0);
  for (const c of cells) if (Number.isInteger(c) && c >= 0 && c < CELLS) digits[c >> 2] |= 1 << (c & 3);
  return digits.map((v) => v.toString(16)).join('');
}

// The live level of each cell, 0..15, from the 144 hexadecimal digits of "cells".
export function cellLevels(text) {
  const out = new Uint8Array(CELLS);
  const s = typeof text === 'string' ? text : '';
  for (let i = 0; i < CELLS && i < s.length; i++) out[i] = parseInt(s[i], 16) || 0;
  return out;
}

export const sorted = (set) => [...set].sort((a, b) => a - b);

// ---------------------------------------------------------------------------
// The shared motion feed: one poll per camera however many pieces show it

const AFTER_ANSWER = 330;
const AFTER_ERROR = 3000;
const LOOK_AGAIN = 1000;

const feeds = new Map();

class MotionFeed {
  constructor(camera) {
    this.camera = camera;
    this.data = null;
    this.error = null;
    this.subs = new Set();
    this.users = 0;
    this.views = new Map();  // element → whether it is on screen
    this.busy = false;
    this.timer = 0;
    this.io = typeof IntersectionObserver === 'function'
      ? new IntersectionObserver((entries) => {
        const was = this.onScreen();
        for (const e of entries) if (this.views.has(e.target)) this.views.set(e.target, e.isIntersecting);
        if (!was && this.onScreen()) this.now();
      })
      : null;
    this.onVisible = () => { if (!document.hidden) this.now(); };
  }

  // The picture counts as on screen while any registered view of it is; without views, always.
  onScreen() {
    if (!this.views.size) return true;
    for (const v of this.views.values()) if (v) return true;
    return false;
  }

  start() {
    document.addEventListener('visibilitychange', this.onVisible);
    this.tick();
  }

  stop() {
    clearTimeout(this.timer);
    document.removeEventListener('visibilitychange', this.onVisible);
    if (this.io) this.io.disconnect();
    this.views.clear();
    this.data = null;
    this.error = null;
  }

  schedule(ms) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.tick(), ms);
  }

  // Asks at once, unless a request is still running.
  now() {
    if (this.users && !this.busy) this.tick();
  }

  tick() {
    if (!this.users) return;
    if (this.busy || document.hidden || !this.onScreen()) {
      this.schedule(LOOK_AGAIN);
      return;
    }
    clearTimeout(this.timer);
    this.busy = true;
    getMotionLive(this.camera).then(
      (d) => {
        if (!this.users) return;
        this.data = d && typeof d === 'object' ? d : null;
        this.error = null;
        this.tell();
        this.schedule(AFTER_ANSWER);
      },
      (e) => {
        if (!this.users) return;
        this.error = e;
        this.tell();
        this.schedule(AFTER_ERROR);
      },
    ).finally(() => { this.busy = false; });
  }

  tell() {
    for (const fn of this.subs) fn();
  }

  // After a save: the saved ignore and learned lists replace the feed's copy at once.
  setCells({ ignore, learned }) {
    if (!this.data) this.data = {};
    if (ignore) this.data = { ...this.data, ignore: packCells(ignore) };
    if (learned) this.data = { ...this.data, learned: packCells(learned) };
    this.tell();
  }

  watch(el) {
    if (!el || this.views.has(el)) return;
    this.views.set(el, !this.io);
    if (this.io) this.io.observe(el);
  }

  unwatch(el) {
    if (!this.views.delete(el)) return;
    if (this.io) this.io.unobserve(el);
  }
}

// Joins the camera's feed; the first user starts it and the last one to leave drops it and its data.
export function joinFeed(camera, onChange) {
  let feed = feeds.get(camera);
  const first = !feed;
  if (first) {
    feed = new MotionFeed(camera);
    feeds.set(camera, feed);
  }
  feed.users++;
  feed.subs.add(onChange);
  if (first) feed.start();
  return {
    feed,
    leave() {
      feed.subs.delete(onChange);
      if (--feed.users > 0) return;
      feed.stop();
      if (feeds.get(camera) === feed) feeds.delete(camera);
    },
  };
}

// The camera's feed for a piece; it redraws the piece on every answer. `view`: a ref to the picture
// whose being on screen lets the feed poll.
export function useMotionFeed(camera, view) {
  const [, redraw] = useState(0);
  const [feed, setFeed] = useState(null);
  useEffect(() => {
    const j = joinFeed(camera, () => redraw((n) => n + 1));
    setFeed(j.feed);
    const el = view && view.current;
    if (el) j.feed.watch(el);
    return () => {
      if (el) j.feed.unwatch(el);
      j.leave();
    };
  }, [camera]);
  return feed;
}

// ---------------------------------------------------------------------------
// Texts of the motion bar

// A level in per cent: one decimal below 10, whole from 10.
export function percent(v) {
  const n = Number(v) || 0;
  return n < 10 ? n.toFixed(1) : String(Math.round(n));
}

// The bar's status line, first match wins.
export function motionStatus(data, error) {
  if (error) return 'Motion view not answering';
  const st = data && typeof data.status === 'string' ? data.status : '';
  const retrying = st.startsWith('retrying');
  if (!data || st === 'starting' || (data.on && Number(data.age) < 0 && !retrying)) return 'Starting motion view…';
  if (!data.on || st === 'off') return 'Motion detection is off for this camera';
  if (retrying) return 'Can’t read the camera’s light stream, trying again';
  return `${data.hit ? 'Motion' : 'Moving'} ${percent(data.level)}% · counts from ${percent(data.min)}%`;
}

export const VIEW_ONLY = 'The camera decides its own alerts. This is what the server sees.';
export const SAVED_IGNORE = 'Saved. Movement in the blue areas is ignored.';
