// The Alerts page (#/alerts): a full-screen viewer over the unseen events of the week (the ones the
// shell's bell, the Events link and Live count), one card at a time, newest first, each with its moving
// preview large and the owner's answers under it. A card shown for a moment counts as seen; seen cards
// are sent in small batches. Opened from the phone app's grouped notifications, the header's bell and
// the Events page; #/alerts?event=<id> opens on that card.
import { html, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { store, set } from '../store.js';
import { get, withToken, NETWORK_ERROR } from '../api/client.js';
import { loadState } from '../api/session.js';
import { unseenAlerts, markSeen, teachEvent, markSeenPath, eventCropPath, eventFilePath } from '../api/events.js';
import { onLive } from '../messages.js';
import { navigate } from '../routing.js';
import { native } from '../device.js';
import { fmtDay, fmtTime } from '../time.js';
import { fmtAge } from '../format.js';
import { toast, layerOpen } from '../dialogs.js';
import { Spinner, Borrowed } from '../controls.js';
import { Icon } from '../icons.js';

// The window of the shell's unseen count (7 days), so that the cards are what the bell counted.
const LIST_QUERY = { hours: 168, limit: 60 };
export const RELOAD_AFTER_MS = 1500;  // after the last "notification" of a burst
export const SEEN_AFTER_MS = 1200;    // on screen this long: seen
export const SEND_AFTER_MS = 400;     // seen ids go out this long after the last one
export const NEXT_AFTER_MS = 650;     // an answered card stays this long before the next
export const DOTS_UP_TO = 30;
export const MAX_SEEN_IDS = 500;      // the server looks at this many ids of one request
const CLICK_GUARD_MS = 350;           // a swipe that ends over a button does not press it
const BACK_KEY = 'wvBackFromAlerts';  // the route Close returns to (kept by the shell)
const STACK_KEY = 'wvAlertsStack';    // the cards and place, kept while Watch shows an event

// Sideways drags: a swipe starts past `start` px sideways and `ratio` times as far sideways as up or
// down; `scroll` px up or down first leaves the card to scroll. It moves on past `share` of the width, or
// faster than `speed` px/ms over more than `speedMin` px; beyond either end the card follows at `rubber`.
export const SWIPE = { start: 10, ratio: 1.2, scroll: 12, share: 0.22, speed: 0.45, speedMin: 30, rubber: 1 / 3 };

// ---------------------------------------------------------------------------
// Pure helpers

// A reload merged into the cards shown: known cards keep their place, their seen mark and the owner's
// answer (their server fields are refreshed); new cards newer than the first go in front, the others at
// the end. When the owner is past the first card the shown card stays in place and `chip` counts the
// new ones in front.
export function mergeCards(cards, fresh, index, chip = 0) {
  const at = new Map(cards.map((c, i) => [c.id, i]));
  const next = cards.slice();
  const firstStart = cards.length ? cards[0].start : -Infinity;
  const front = [];
  const back = [];
  for (const f of fresh) {
    if (!f || typeof f.id !== 'number') continue;
    const i = at.get(f.id);
    if (i !== undefined) {
      next[i] = { ...f, seen: cards[i].seen, mine: cards[i].mine };
      continue;
    }
    (f.start > firstStart ? front : back).push({ ...f, seen: false, mine: '' });
    at.set(f.id, -1);
  }
  const byStart = (a, b) => b.start - a.start;
  front.sort(byStart);
  back.sort(byStart);
  const past = index > 0 && front.length > 0;
  return {
    cards: [...front, ...next, ...back],
    index: past ? index + front.length : index,
    chip: past ? chip + front.length : index > 0 ? chip : 0,
  };
}

// The still picture: the subject's crop when the event has one, else the snapshot, made on demand when
// the event has none yet. With the page's own sign-in token.
export function stillURL(card) {
  const crop = card.data && Array.isArray(card.data.crop) && card.data.crop.length === 4;
  if (crop) return withToken(eventCropPath(card.id));
  return withToken(eventFilePath(card.id, 'snapshot.jpg', card.snapshot ? undefined : { make: 1 }));
}

export const previewURL = (card) => withToken(eventFilePath(card.id, 'preview.gif'));

// Where a released swipe goes: the index to move to, or the one it started from.
export function swipeTarget({ dx, ms, width, index, last }) {
  const dist = Math.abs(dx);
  const fast = dist > SWIPE.speedMin && dist / Math.max(ms, 1) > SWIPE.speed;
  if (!(dist > SWIPE.share * width || fast)) return index;
  const to = dx < 0 ? index + 1 : index - 1;
  return to < 0 || to > last ? index : to;
}

function cameraName(id) {
  const cam = ((store.state && store.state.cameras) || []).find((c) => c && c.id === id);
  return (cam && cam.name) || id || '';
}

const aiDescription = (card) => {
  const ai = card.data && card.data.ai;
  return ai && typeof ai.description === 'string' ? ai.description.trim() : '';
};

const reducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

// ---------------------------------------------------------------------------
// The viewer's state and timers, outside the component so that timers see the current cards.

class Viewer {
  constructor(redraw) {
    this.redraw = redraw;
    this.cards = [];
    this.index = 0;
    this.chip = 0;
    this.loaded = false;
    this.error = null;
    this.drag = 0;        // px the track follows the finger
    this.dragging = false;
    this.playing = new Set();  // cards whose preview was started by hand (reduced motion)
    this.pending = new Set();  // seen ids not sent yet
    this.timers = {};
    this.told = false;         // the phone app was told that every card is seen
    this.gone = false;
  }

  update() { if (!this.gone) this.redraw((n) => n + 1); }

  later(name, ms, fn) {
    clearTimeout(this.timers[name]);
    this.timers[name] = setTimeout(() => { delete this.timers[name]; if (!this.gone) fn(); }, ms);
  }

  stop(name) { clearTimeout(this.timers[name]); delete this.timers[name]; }

  get shown() { return this.cards[this.index] || null; }

  // The first load and every reload: a failed reload keeps the cards shown.
  async load(openOn) {
    try {
      const answer = await unseenAlerts(LIST_QUERY);
      if (this.gone) return;
      const fresh = Array.isArray(answer && answer.alerts) ? answer.alerts : [];
      const m = mergeCards(this.cards, fresh, this.index, this.chip);
      this.cards = m.cards;
      this.index = m.index;
      this.chip = m.chip;
      if (openOn) {
        const i = this.cards.findIndex((c) => String(c.id) === String(openOn));
        if (i >= 0) this.index = i;
      }
      this.loaded = true;
      this.error = null;
    } catch (e) {
      if (this.gone) return;
      console.warn('alerts', e);
      if (!this.loaded) this.error = e;
    }
    this.update();
    this.watchShown();
  }

  reloadSoon() { this.later('reload', RELOAD_AFTER_MS, () => this.load()); }

  retry() {
    this.error = null;
    this.update();
    this.load();
  }

  // The shown card counts as seen after a while on screen.
  watchShown() {
    const c = this.shown;
    if (!c || c.seen || document.visibilityState === 'hidden') {
      this.stop('seen');
      this.shownID = null;
      return;
    }
    if (this.shownID === c.id && this.timers.seen) return;
    this.shownID = c.id;
    this.later('seen', SEEN_AFTER_MS, () => this.markSeen(c.id));
  }

  markSeen(id) {
    const c = this.cards.find((x) => x.id === id);
    if (!c || c.seen) return;
    this.cards = this.cards.map((x) => (x.id === id ? { ...x, seen: true } : x));
    this.pending.add(id);
    this.later('send', SEND_AFTER_MS, () => this.send());
    this.update();
    this.tellIfAllSeen();
  }

  tellIfAllSeen() {
    if (this.told || !this.cards.length || !this.cards.every((c) => c.seen)) return;
    this.told = true;
    native.call('alertsSeen');
  }

  // Sends the seen ids now; the shell's unseen count drops by what the server marked. keepalive: the
  // page is going away, so the request must outlive it.
  async send(keepalive = false) {
    this.stop('send');
    const ids = [...this.pending].slice(0, MAX_SEEN_IDS);
    if (!ids.length) return;
    for (const id of ids) this.pending.delete(id);
    if (this.pending.size) this.later('send', 0, () => this.send());
    try {
      const answer = keepalive ? await sendKeepalive(ids) : await markSeen({ ids });
      dropUnseen(answer && answer.seen);
    } catch (e) {
      console.warn('alerts seen', e);
      for (const id of ids) this.pending.add(id);  // they go with the next batch
    }
  }

  go(i) {
    const to = Math.max(0, Math.min(this.cards.length, i));
    this.stop('next');
    if (to === this.index) return;
    this.index = to;
    if (to === 0) this.chip = 0;
    this.update();
    this.watchShown();
  }

  close() {
    this.send(true);
    let back = '';
    try { back = sessionStorage.getItem(BACK_KEY) || ''; } catch { back = ''; }
    navigate(back && !back.startsWith('/alerts') ? back : '/');
  }

  watch(card) {
    this.stop('seen');
    this.markSeen(card.id);
    this.send();
    try {
      sessionStorage.setItem(STACK_KEY, JSON.stringify({ cards: this.cards, index: this.index, chip: this.chip }));
    } catch (e) {
      console.warn('alerts stack', e);
    }
    navigate(`/events/${card.id}?back=alerts`);
  }

  // The cards and place kept by Watch, once.
  restore() {
    let kept = null;
    try {
      kept = JSON.parse(sessionStorage.getItem(STACK_KEY) || 'null');
      sessionStorage.removeItem(STACK_KEY);
    } catch {
      kept = null;
    }
    if (!kept || !Array.isArray(kept.cards)) return false;
    this.cards = kept.cards.filter((c) => c && typeof c.id === 'number');
    this.index = Math.max(0, Math.min(this.cards.length, Number(kept.index) || 0));
    this.chip = Number(kept.chip) || 0;
    this.loaded = true;
    return true;
  }

  // Real or Not useful: the answer teaches; the card shows it, counts as seen, and the next one follows.
  async teach(card, real) {
    try {
      await teachEvent(card.id, { real });
    } catch (e) {
      toast((e && e.message) || NETWORK_ERROR, 'error');
      return;
    }
    toast(real ? 'Thanks. Learning from this.' : 'Got it. Fewer alerts like this.', 'ok');
    this.answered(card, real ? 'real' : 'false');
  }

  answered(card, mine) {
    if (this.gone) return;
    this.cards = this.cards.map((x) => (x.id === card.id ? { ...x, mine } : x));
    this.markSeen(card.id);
    this.update();
    this.later('next', NEXT_AFTER_MS, () => {
      const i = this.cards.findIndex((x) => x.id === card.id);
      if (i === this.index) this.go(i + 1);
    });
  }

  async markAll() {
    const ids = this.cards.map((c) => c.id);
    try {
      for (let i = 0; i < ids.length; i += MAX_SEEN_IDS) await markSeen({ ids: ids.slice(i, i + MAX_SEEN_IDS) });
    } catch (e) {
      toast((e && e.message) || NETWORK_ERROR, 'error');
      return;
    }
    this.pending.clear();
    this.stop('send');
    this.cards = this.cards.map((c) => ({ ...c, seen: true }));
    toast('All marked as seen', 'ok');
    this.told = true;
    native.call('alertsSeen');
    loadState().catch((e) => console.warn('state reload', e));
    this.close();
  }

  end() {
    this.send(true);
    this.gone = true;
    for (const t of Object.values(this.timers)) clearTimeout(t);
    this.timers = {};
  }
}

// The shell's unseen count, lowered by what a seen request marked.
function dropUnseen(n) {
  const st = store.state;
  if (!st || !(n > 0)) return;
  set({ state: { ...st, unseen: Math.max(0, (st.unseen || 0) - n) } });
}

// A seen request that outlives the page (closing, leaving), signed like every other request.
async function sendKeepalive(ids) {
  const headers = { 'X-WV': '1', 'Content-Type': 'application/json' };
  if (store.token) headers.Authorization = 'Bearer ' + store.token;
  const res = await fetch(markSeenPath(), {
    method: 'POST', headers, credentials: 'same-origin', keepalive: true, body: JSON.stringify({ ids }),
  });
  if (!res.ok) throw new Error(res.statusText || 'Request failed');
  return res.json();
}

// ---------------------------------------------------------------------------
// Sideways swipes over the cards

function useSwipe(v, stage) {
  const g = useRef(null);
  const guardUntil = useRef(0);
  const down = (e) => {
    if (e.pointerType === 'mouse' && e.button !== 0) return;
    g.current = { id: e.pointerId, x: e.clientX, y: e.clientY, t: performance.now(), mode: 'maybe', dx: 0 };
  };
  const move = (e) => {
    const d = g.current;
    if (!d || d.id !== e.pointerId || d.mode === 'scroll') return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (d.mode === 'maybe') {
      if (Math.abs(dx) > SWIPE.start && Math.abs(dx) > SWIPE.ratio * Math.abs(dy)) {
        d.mode = 'swipe';
        try { stage.current.setPointerCapture(e.pointerId); } catch { /* released already */ }
      } else if (Math.abs(dy) > SWIPE.scroll) {
        d.mode = 'scroll';
        return;
      } else {
        return;
      }
    }
    d.dx = dx;
    const beyond = (v.index === 0 && dx > 0) || (v.index === v.cards.length && dx < 0);
    v.drag = beyond ? dx * SWIPE.rubber : dx;
    v.dragging = true;
    v.update();
  };
  const up = (e) => {
    const d = g.current;
    if (!d || d.id !== e.pointerId) return;
    g.current = null;
    if (d.mode !== 'swipe') return;
    const width = stage.current ? stage.current.clientWidth : window.innerWidth;
    const to = e.type === 'pointercancel' ? v.index
      : swipeTarget({ dx: d.dx, ms: performance.now() - d.t, width, index: v.index, last: v.cards.length });
    guardUntil.current = performance.now() + CLICK_GUARD_MS;
    v.drag = 0;
    v.dragging = false;
    if (to !== v.index) v.go(to);
    else v.update();
  };
  // In the capture phase, before any button hears the click a swipe ended with.
  const click = (e) => {
    if (performance.now() < guardUntil.current) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  return {
    onPointerDown: down, onPointerMove: move, onPointerUp: up, onPointerCancel: up, onClickCapture: click,
  };
}

// ---------------------------------------------------------------------------
// The page

function Picture({ card, shown, neighbour, v }) {
  const reduced = reducedMotion();
  const hasGif = !!card.gif;
  const moving = hasGif && shown && (!reduced || v.playing.has(card.id));
  const src = moving ? previewURL(card) : stillURL(card);
  return html`<div class="av-media">
    <img class="av-picture" src=${src} alt="" draggable=${false} key=${src}
      onError=${(e) => e.currentTarget.classList.add('broken')} />
    ${hasGif && neighbour && !reduced && html`<img class="av-preload" src=${previewURL(card)} alt="" aria-hidden="true" />`}
    ${hasGif && shown && reduced && !moving && html`<button type="button" class="btn av-play"
      onClick=${() => { v.playing.add(card.id); v.update(); }}><${Icon} name="play" size=${18} />Play</button>`}
  </div>`;
}

// Where an administrator answers a person question ("who", "confirm") in the teaching loop's compact,
// people-only question sheet; answering moves on like Real and Not useful.
function QuestionPlace({ card, onAnswered }) {
  return html`<${Borrowed} file="./pages/ask.js" name="AskBlock" event=${card} onAnswered=${onAnswered} />`;
}

function Card({ card, shown, v }) {
  const cam = cameraName(card.camera);
  const title = card.title || cam;
  const day = fmtDay(card.start);
  const when = [day !== 'Today' && day, fmtTime(card.start), fmtAge(card.start)].filter(Boolean).join(' · ');
  const desc = aiDescription(card);
  const asks = store.user && store.user.role === 'admin' && (card.ask === 'confirm' || card.ask === 'who');
  const answered = card.mine === 'real' || card.mine === 'false';
  return html`<article class=${'av-card' + (card.seen ? ' seen' : '')} aria-hidden=${shown ? undefined : 'true'}
      data-id=${card.id}>
    <${Picture} card=${card} shown=${shown} neighbour=${!shown} v=${v} />
    <div class="av-info">
      <h2 class="av-title">${title}</h2>
      <p class="av-when">${when}${cam && !title.includes(cam) ? html` · <span class="av-camera">${cam}</span>` : ''}</p>
      ${desc && html`<p class="av-desc">${desc}</p>`}
      ${asks && html`<${QuestionPlace} card=${card} onAnswered=${() => v.answered(card, card.mine)} />`}
      ${answered && html`<p class=${'av-verdict ' + card.mine}>
        <${Icon} name=${card.mine === 'real' ? 'check' : 'x'} size=${16} />${card.mine === 'real' ? 'Real' : 'Not useful'}</p>`}
      <div class="av-actions">
        <button type="button" class="btn" onClick=${() => v.watch(card)} tabindex=${shown ? undefined : -1}>
          <${Icon} name="play" size=${18} />Watch</button>
        <button type="button" class="btn av-real" disabled=${answered} onClick=${() => v.teach(card, true)}
          tabindex=${shown ? undefined : -1}><${Icon} name="check" size=${18} />Real</button>
        <button type="button" class="btn av-false" disabled=${answered} onClick=${() => v.teach(card, false)}
          tabindex=${shown ? undefined : -1}><${Icon} name="x" size=${18} />Not useful</button>
      </div>
    </div>
  </article>`;
}

function Closing({ v, shown }) {
  const left = v.cards.filter((c) => !c.seen).length;
  return html`<article class="av-card av-end" aria-hidden=${shown ? undefined : 'true'}>
    <div class="av-end-body">
      <span class="av-end-icon"><${Icon} name=${left ? 'bell' : 'check'} size=${36} /></span>
      <h2>${left ? 'That’s the last one' : 'You’re all caught up'}</h2>
      ${left > 0 && html`<p class="muted">${left === 1 ? '1 alert stays new' : `${left} alerts stay new`}</p>`}
      <div class="av-end-actions">
        <button type="button" class="btn primary" onClick=${() => v.close()}>Close</button>
        <a class="btn" href="#/events">Open Events</a>
      </div>
    </div>
  </article>`;
}

export function AlertsPage({ query }) {
  const [, redraw] = useState(0);
  const ref = useRef(null);
  if (!ref.current) ref.current = new Viewer(redraw);
  const v = ref.current;
  const stage = useRef(null);
  const swipe = useSwipe(v, stage);

  useEffect(() => {
    const restored = v.restore();
    if (restored) v.watchShown();
    v.load(restored ? null : query && query.event);
    const offLive = onLive((type, data) => {
      if (type === 'notification') v.reloadSoon();
      else if (type === 'event_media' && data && typeof data.gif === 'string' && data.gif) {
        if (v.cards.some((c) => c.id === data.id)) {
          v.cards = v.cards.map((c) => (c.id === data.id ? { ...c, gif: data.gif } : c));
          v.update();
        }
      }
    });
    const key = (e) => {
      if (layerOpen() || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
      if (e.target && e.target.closest && e.target.closest('input, textarea, select, [contenteditable]')) return;
      const moves = { ArrowLeft: v.index - 1, PageUp: v.index - 1, ArrowRight: v.index + 1, PageDown: v.index + 1, Home: 0 };
      if (e.key in moves) {
        e.preventDefault();
        v.go(moves[e.key]);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        v.close();
      }
    };
    const visible = () => v.watchShown();
    const leaving = () => v.send(true);
    document.addEventListener('keydown', key);
    document.addEventListener('visibilitychange', visible);
    window.addEventListener('pagehide', leaving);
    return () => {
      offLive();
      document.removeEventListener('keydown', key);
      document.removeEventListener('visibilitychange', visible);
      window.removeEventListener('pagehide', leaving);
      v.end();
    };
  }, []);

  if (!v.loaded && v.error) {
    return html`<main class="alerts-viewer av-state" role="alert">
      <${Icon} name="alert" size=${36} />
      <h1>The alerts didn’t load</h1>
      <p class="muted">${(v.error && v.error.message) || NETWORK_ERROR}</p>
      <div class="av-end-actions">
        <button type="button" class="btn primary" onClick=${() => v.retry()}>Try again</button>
        <button type="button" class="btn" onClick=${() => v.close()}>Close</button>
      </div>
    </main>`;
  }
  if (!v.loaded) return html`<main class="alerts-viewer av-state" aria-busy="true"><${Spinner} /></main>`;

  const n = v.cards.length;
  const i = v.index;
  const slots = [];
  for (let k = Math.max(0, i - 1); k <= Math.min(n, i + 1); k++) slots.push(k);
  const track = `translateX(calc(${-i * 100}% + ${v.drag}px))`;
  return html`<main class="alerts-viewer" aria-label="Alerts">
    <header class="av-top">
      <button type="button" class="icon-btn" aria-label="Close" onClick=${() => v.close()}><${Icon} name="x" size=${22} /></button>
      <h1 class="av-heading">Alerts${n > 0 && i < n ? html` <span class="av-count">${i + 1} of ${n}</span>` : ''}</h1>
      <button type="button" class="btn ghost av-all" disabled=${n === 0} onClick=${() => v.markAll()}>Mark all seen</button>
    </header>
    ${v.chip > 0 && html`<button type="button" class="av-new-chip" onClick=${() => v.go(0)}>
      <${Icon} name="back" size=${16} />${v.chip} new</button>`}
    <div class="av-stage" ref=${stage} ...${swipe}>
      <div class=${'av-track' + (v.dragging ? ' dragging' : '')} style=${{ transform: track }}>
        ${slots.map((k) => html`<div class="av-slot" key=${k < n ? v.cards[k].id : 'end'} style=${{ left: k * 100 + '%' }}>
          ${k < n ? html`<${Card} card=${v.cards[k]} shown=${k === i} v=${v} />` : html`<${Closing} v=${v} shown=${k === i} />`}
        </div>`)}
      </div>
    </div>
    <footer class="av-bottom">
      <button type="button" class="btn av-newer" disabled=${i === 0} onClick=${() => v.go(i - 1)}>
        <${Icon} name="back" size=${18} />Newer</button>
      ${n > 0 && n <= DOTS_UP_TO && html`<div class="av-dots" aria-hidden="true">
        ${v.cards.map((c, k) => html`<span key=${c.id} class=${'av-dot' + (k === i ? ' on' : '') + (c.seen ? ' seen' : '')}></span>`)}
      </div>`}
      <button type="button" class="btn av-older" disabled=${i >= n} onClick=${() => v.go(i + 1)}>
        ${i === n - 1 ? 'Finish' : 'Older'}<${Icon} name="next" size=${18} /></button>
    </footer>
  </main>`;
}
