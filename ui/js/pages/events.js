// The events page (#/events, #/events/<id>): the events the user may see, newest first and grouped by
// day, with filters and a jump back in time, and the viewer of one event over it.
import { html, useState, useEffect, useLayoutEffect, useRef, useMemo, useCallback } from '/vendor/preact-htm.js';
import { store, set, useStore } from '../store.js';
import { get } from '../api/client.js';
import {
  patchEvent, markAllReviewed, getEvent, teachEvent, labelEvent, askEventAI, deleteEvent,
} from '../api/events.js';
import { onLive } from '../messages.js';
import { navigate } from '../routing.js';
import { fmtDay, fmtTime, fmtDateTime, dayKey } from '../time.js';
import { labelName, labelIcon, fmtDuration } from '../format.js';
import { toast, confirm, prompt, layerOpen, lockScroll } from '../dialogs.js';
import { Chips, Segmented, EmptyState, ErrorState, Spinner, Borrowed } from '../controls.js';
import { Icon } from '../icons.js';
import { attachZoom } from '../zoom.js';
import { ReasonChips, useReasons, reasonTitle } from '../reasons.js';
import { guessText } from '../guess.js';
import {
  PAGE, FINISH_MS, RETRY_MS, WEEK_MS, TYPES, spottedBy, QUALITIES, QUALITY_HINT, HIDDEN_TIP, TEXT_FIELD,
  pillText, emptyFilter, clampDay, listPath, filtered, applyEvent, applyMedia, mediaURL, pictureURL,
  videoSources, positiveId, isObject, dataOf, camName, detailOf, aiOf, readChoice, saveChoice, hoverable,
} from './events-data.js';
import '../player.js';

// ---------------------------------------------------------------------------
// The page

function initialFilter(query) {
  const f = emptyFilter();
  if (query.unseen === '1') f.unseen = true;
  if (query.cameras) f.cameras = query.cameras.split(',').filter(Boolean);
  return f;
}

export function EventsPage({ id, query = {} }) {
  useStore();
  const st = store.state || {};
  const user = store.user || {};
  const [filter, setFilter] = useState(() => initialFilter(query));
  const [qText, setQText] = useState(filter.q);
  const [list, setList] = useState({ events: [], more: false, loading: true, error: null });
  const [olderBusy, setOlderBusy] = useState(false);
  const seq = useRef(0);
  const filterRef = useRef(filter);
  filterRef.current = filter;
  const listRef = useRef(list);
  listRef.current = list;
  const marked = useRef(new Set());

  // Coming in again with a filter in the address.
  useEffect(() => {
    if (query.unseen === '1') setFilter((f) => (f.unseen ? f : { ...f, unseen: true }));
  }, [query.unseen]);
  useEffect(() => {
    if (query.cameras) setFilter((f) => ({ ...f, cameras: query.cameras.split(',').filter(Boolean) }));
  }, [query.cameras]);

  // The search waits for a pause in typing.
  useEffect(() => {
    if (qText === filter.q) return undefined;
    const t = setTimeout(() => setFilter((f) => ({ ...f, q: qText })), 300);
    return () => clearTimeout(t);
  }, [qText]);

  const reload = useCallback(() => {
    const n = ++seq.current;
    setList((l) => ({ ...l, loading: true, error: null }));
    get(listPath(filterRef.current, [])).then((evs) => {
      if (n !== seq.current) return;
      const events = Array.isArray(evs) ? evs : [];
      setList({ events, more: events.length === PAGE, loading: false, error: null });
    }, (error) => {
      if (n !== seq.current) return;
      setList({ events: [], more: false, loading: false, error });
    });
  }, []);
  const filterKey = JSON.stringify(filter);
  useEffect(reload, [filterKey]);

  // Gives the events it added.
  const older = useCallback(async () => {
    const n = seq.current;
    setOlderBusy(true);
    try {
      const evs = await get(listPath(filterRef.current, listRef.current.events));
      if (n !== seq.current || !Array.isArray(evs)) return [];
      const have = new Set(listRef.current.events.map((e) => e.id));
      const add = evs.filter((e) => e && !have.has(e.id));
      setList((l) => ({ ...l, events: [...l.events, ...add.filter((e) => !l.events.some((h) => h.id === e.id))], more: evs.length === PAGE }));
      return add;
    } catch (e) {
      if (n === seq.current) toast((e && e.message) || String(e), 'error');
      return [];
    } finally {
      setOlderBusy(false);
    }
  }, []);

  useEffect(() => onLive((type, data) => {
    if (!isObject(data)) return;
    if (type === 'event' && isObject(data.event) && typeof data.event.id === 'number') {
      setList((l) => {
        const events = applyEvent(l.events, data.phase, data.event, filterRef.current);
        return events === l.events ? l : { ...l, events };
      });
    } else if (type === 'event_media' && typeof data.id === 'number') {
      setList((l) => {
        const events = applyMedia(l.events, data);
        return events === l.events ? l : { ...l, events };
      });
    }
  }), []);

  const change = (patchF) => setFilter((f) => ({ ...f, ...patchF }));
  const clear = () => {
    setQText('');
    setFilter(emptyFilter());
  };

  const replace = useCallback((ev) => setList((l) => ({ ...l, events: l.events.map((e) => (e.id === ev.id ? { ...e, ...ev } : e)) })), []);

  // Opening marks the event seen; one of the last 7 days counted in the unseen number.
  const opened = useCallback((ev) => {
    if (ev.reviewed || marked.current.has(ev.id)) return;
    marked.current.add(ev.id);
    patchEvent(ev.id, { reviewed: true }).then(() => {
      replace({ id: ev.id, reviewed: true });
      const s = store.state;
      if (s && ev.verdict !== 'auto-false' && Date.now() - ev.start < WEEK_MS && s.unseen > 0) {
        set({ state: { ...s, unseen: s.unseen - 1 } });
      }
    }, (e) => {
      marked.current.delete(ev.id);
      console.warn('mark reviewed', e);
    });
  }, []);

  const markAll = async () => {
    try {
      await markAllReviewed({});
    } catch (e) {
      toast(e.message, 'error');
      return;
    }
    if (store.state) set({ state: { ...store.state, unseen: 0 } });
    reload();
  };

  const openId = positiveId(id);
  const close = () => navigate(query.back === 'alerts' ? '/alerts' : '/events');
  const go = (evId) => navigate('/events/' + evId + (query.back === 'alerts' ? '?back=alerts' : ''));
  const deleted = (evId) => {
    const evs = listRef.current.events;
    const i = evs.findIndex((e) => e.id === evId);
    const next = i >= 0 ? evs[i + 1] || evs[i - 1] : null;
    setList((l) => ({ ...l, events: l.events.filter((e) => e.id !== evId) }));
    if (next) go(next.id);
    else close();
  };

  const unseen = st.unseen || 0;
  const cams = (st.cameras || []).filter(Boolean);
  const today = dayKey(Date.now());
  return html`<div class="page events-page">
    <div class="ev-head">
      <h1 class="page-title">Events</h1>
      ${unseen > 0 && html`<span class="ev-pill" role="status">${pillText(unseen)}</span>`}
      <div class="ev-head-actions">
        ${unseen > 0 && html`<a class="btn primary" href="#/alerts">Go through new alerts</a>
          <button type="button" class="btn" onClick=${markAll}><${Icon} name="check" />Mark all as seen</button>`}
      </div>
    </div>
    <${Filters} filter=${filter} change=${change} cams=${cams} qText=${qText} setQText=${setQText} today=${today} />
    <${EventList} list=${list} filter=${filter} reload=${reload} clear=${clear} older=${older} olderBusy=${olderBusy} />
    ${openId > 0 && html`<${EventViewer} key="viewer" id=${openId} events=${list.events} more=${list.more}
      admin=${user.role === 'admin'} aiReady=${!!st.aiReady} onClose=${close} onGo=${go} onOlder=${older}
      onOpened=${opened} onChanged=${replace} onDeleted=${deleted} />`}
  </div>`;
}

function Filters({ filter, change, cams, qText, setQText, today }) {
  // The box shows the day it jumps to, also when a later day came back as the day already chosen.
  const jump = (input) => {
    const day = clampDay(input.value, today);
    if (input.value !== day) input.value = day;
    change({ day });
  };
  const toggle = (k, label) => html`<button type="button" class=${'chip' + (filter[k] ? ' on' : '')}
    aria-pressed=${filter[k]} onClick=${() => change({ [k]: !filter[k] })}>${label}</button>`;
  return html`<div class="ev-filters">
    <${Chips} value=${filter.labels} options=${TYPES} onChange=${(labels) => change({ labels })} />
    ${cams.length > 1 && html`<${Chips} value=${filter.cameras} options=${cams.map((c) => [c.id, c.name || c.id])}
      onChange=${(cameras) => change({ cameras })} />`}
    <div class="chips ev-flags" role="group">
      ${toggle('unseen', 'New')}${toggle('starred', 'Kept')}${toggle('hidden', 'Show hidden')}
    </div>
    <div class="ev-find">
      <label class="ev-search"><${Icon} name="search" size=${16} />
        <input type="search" placeholder="Search" aria-label="Search events" value=${qText}
          onInput=${(e) => setQText(e.currentTarget.value)} /></label>
      <label class="ev-jump"><span>Jump to</span>
        <input type="date" aria-label="Jump to day" max=${today} value=${filter.day}
          onChange=${(e) => jump(e.currentTarget)} /></label>
      ${filter.day && html`<input type="time" aria-label="Jump to time" value=${filter.time}
          onChange=${(e) => change({ time: e.currentTarget.value })} />
        <button type="button" class="btn ghost" onClick=${() => change({ day: '', time: '' })}>Back to now</button>`}
    </div>
  </div>`;
}

function EventList({ list, filter, reload, clear, older, olderBusy }) {
  const groups = useMemo(() => {
    const out = [];
    for (const ev of list.events) {
      const key = dayKey(ev.start);
      if (!out.length || out[out.length - 1].key !== key) out.push({ key, start: ev.start, events: [] });
      out[out.length - 1].events.push(ev);
    }
    return out;
  }, [list.events]);
  if (list.error) {
    return html`<div class="state-error" role="alert">
      <h3>Events did not load</h3>
      <p class="muted">${list.error.message}</p>
      <button type="button" class="btn" onClick=${reload}>Try again</button>
    </div>`;
  }
  if (list.loading && !list.events.length) return html`<div class="ev-loading" aria-busy="true"><${Spinner} /></div>`;
  if (!list.events.length) {
    if (filter.day) {
      return html`<${EmptyState} icon="calendar" title="Nothing that early">
        <p>There are no events at or before that time.</p><//>`;
    }
    if (filtered(filter)) {
      return html`<${EmptyState} icon="filter" title="Nothing matches">
        <p>Try fewer filters.</p>
        <button type="button" class="btn" onClick=${clear}>Clear filters</button><//>`;
    }
    return html`<${EmptyState} icon="bell" title="No events yet">
      <p>Events appear here when a camera or sensor spots something.</p><//>`;
  }
  return html`<div class="ev-list" aria-busy=${list.loading}>
    ${groups.map((g) => html`<section class="ev-day" key=${g.key} aria-label=${fmtDay(g.start)}>
      <h2 class="ev-day-title">${fmtDay(g.start)}</h2>
      <div class="ev-grid">${g.events.map((ev) => html`<${EventCard} key=${ev.id} ev=${ev} />`)}</div>
    </section>`)}
    ${list.more && html`<div class="ev-more">
      <button type="button" class="btn" disabled=${olderBusy} onClick=${older}>${olderBusy ? 'Loading…' : 'Show older events'}</button>
    </div>`}
  </div>`;
}

// ---------------------------------------------------------------------------
// One card

function CardPicture({ ev, hovered }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [ev.snapshot]);
  const live = !ev.end;
  return html`<div class="ev-pic">
    ${failed
      ? html`<div class="ev-pic-none">${live ? 'Capturing…' : 'No picture'}</div>`
      : html`<img src=${pictureURL(ev)} alt="" loading="lazy" decoding="async" onError=${() => setFailed(true)} />`}
    ${hovered && ev.gif && html`<img class="ev-gif" src=${mediaURL(ev.id, 'preview.gif')} alt="" />`}
  </div>`;
}

export function EventCard({ ev }) {
  const [hovered, setHovered] = useState(false);
  const d = dataOf(ev);
  const ai = aiOf(ev);
  const detail = detailOf(ev);
  const hover = hoverable();
  const title = labelName(ev.label);
  return html`<a class=${'ev-card' + (ev.reviewed ? '' : ' unseen')} href=${'#/events/' + ev.id}
      aria-label=${title + ', ' + camName(ev.camera) + ', ' + fmtDateTime(ev.start)}
      onMouseEnter=${hover ? () => setHovered(true) : undefined} onMouseLeave=${hover ? () => setHovered(false) : undefined}>
    <div class="ev-media">
      <${CardPicture} ev=${ev} hovered=${hovered} />
      <div class="ev-badges">
        ${!ev.end && html`<span class="badge live">Live</span>`}
        ${ev.starred && html`<span class="badge ev-star" title="Kept forever"><${Icon} name="star" size=${12} label="Kept forever" /></span>`}
        ${ev.verdict === 'auto-false' && html`<span class="badge ev-hidden" title=${HIDDEN_TIP}>Hidden</span>`}
        ${ev.verdict === 'false' && html`<span class="badge ev-false">False alarm</span>`}
      </div>
      ${!ev.reviewed && html`<span class="ev-dot" aria-label="New"></span>`}
      ${ev.end > 0 && html`<span class="ev-len">${fmtDuration(ev.end - ev.start)}</span>`}
    </div>
    <div class="ev-text">
      <div class="ev-title"><${Icon} name=${labelIcon(ev.label)} size=${16} /><span>${title}</span>
        ${detail && html`<span class="ev-detail">${detail}</span>`}</div>
      ${Array.isArray(d.who) && d.who.length > 0 && html`<${Borrowed} file="./pages/people.js" name="WhoChips" event=${ev} />`}
      <div class="ev-where muted">${camName(ev.camera)} · ${fmtTime(ev.start)}</div>
      ${ai && typeof ai.description === 'string' && ai.description && html`<div class="ev-ai muted">${ai.description}</div>`}
    </div>
  </a>`;
}

// ---------------------------------------------------------------------------
// The viewer

function useEscape(onClose) {
  const ref = useRef(onClose);
  ref.current = onClose;
  useEffect(() => {
    const key = (e) => {
      if (e.key !== 'Escape' || e.defaultPrevented || layerOpen()) return;
      if (e.target && e.target.closest && e.target.closest(TEXT_FIELD)) return;
      ref.current();
    };
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, []);
}

export function EventViewer({ id, events, more, admin, aiReady, onClose, onGo, onOlder, onOpened, onChanged, onDeleted }) {
  const index = events.findIndex((e) => e.id === id);
  const held = index >= 0 ? events[index] : null;
  const [ev, setEv] = useState(held);
  const [error, setError] = useState(null);
  const [kick, setKick] = useState(0);
  const [big, setBig] = useState(() => readChoice('wvEvBig', ['0', '1'], '1') === '1');
  const [quality, setQuality] = useState(() => readChoice('wvEvQuality', ['fast', 'hd', 'original'],
    ['fast', 'hd', 'original'].includes(store.state && store.state.eventVideo) ? store.state.eventVideo : 'fast'));
  const seq = useRef(0);
  const loaded = useRef(0);

  const load = useCallback(() => {
    const n = ++seq.current;
    getEvent(id).then((e) => {
      if (n !== seq.current || !isObject(e)) return;
      setEv(e);
      setError(null);
      onChanged(e);
      if (loaded.current !== id) {
        loaded.current = id;
        onOpened(e);
      }
    }, (e) => {
      if (n === seq.current) setError(e);
    });
  }, [id]);

  useEffect(() => {
    setEv(held);
    setError(null);
    load();
  }, [id]);

  useEffect(() => onLive((type, data) => {
    if (!isObject(data)) return;
    if (type === 'event' && isObject(data.event) && data.event.id === id) load();
    else if (type === 'event_media' && data.id === id) {
      if (data.video !== undefined) setKick((k) => k + 1);
      else load();
    }
  }), [id]);

  useEffect(() => lockScroll(), []);

  const newer = index > 0 ? events[index - 1] : null;
  const olderEv = index >= 0 && index + 1 < events.length ? events[index + 1] : null;
  const stepNewer = () => { if (newer) onGo(newer.id); };
  const stepOlder = async () => {
    if (olderEv) { onGo(olderEv.id); return; }
    if (index < 0 || !more) return;
    const add = await onOlder();
    if (add.length) onGo(add[0].id);
  };
  const steps = useRef({});
  steps.current = { stepNewer, stepOlder };
  useEffect(() => {
    const key = (e) => {
      if (e.defaultPrevented || layerOpen() || e.altKey || e.ctrlKey || e.metaKey) return;
      if (e.target && e.target.closest && e.target.closest(TEXT_FIELD)) return;
      if (e.key === 'ArrowLeft') { e.preventDefault(); steps.current.stepNewer(); }
      else if (e.key === 'ArrowRight') { e.preventDefault(); steps.current.stepOlder(); }
    };
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, []);
  useEscape(onClose);

  const toggleBig = () => {
    saveChoice('wvEvBig', big ? '0' : '1');
    setBig(!big);
  };
  const chooseQuality = (q) => {
    saveChoice('wvEvQuality', q);
    setQuality(q);
  };
  const changed = (e) => { setEv(e); onChanged(e); };

  const place = index >= 0 ? `${index + 1} of ${events.length}${more ? '+' : ''}` : '';
  return html`<div class=${'ev-viewer' + (big ? ' big' : ' small')} onClick=${(e) => { if (e.target === e.currentTarget) onClose(); }}>
    <div class="ev-window" role="dialog" aria-modal="true" aria-label="Event">
      <div class="ev-bar">
        <button type="button" class="icon-btn" aria-label="Close" onClick=${onClose}><${Icon} name="x" size=${22} /></button>
        <span class="ev-place">${place}</span>
        <button type="button" class="icon-btn" aria-label="Newer event" disabled=${!newer} onClick=${stepNewer}><${Icon} name="back" size=${20} /></button>
        <button type="button" class="icon-btn" aria-label="Older event" disabled=${!olderEv && !(more && index >= 0)} onClick=${stepOlder}><${Icon} name="next" size=${20} /></button>
        <button type="button" class="icon-btn ev-size" aria-label=${big ? 'Smaller window' : 'Full screen'} onClick=${toggleBig}>
          <${Icon} name=${big ? 'minimize' : 'maximize'} size=${20} /></button>
      </div>
      ${!ev && error && html`<div class="ev-body"><${ErrorState} error=${error} onRetry=${load} /></div>`}
      ${!ev && !error && html`<div class="ev-body ev-loading" aria-busy="true"><${Spinner} /></div>`}
      ${ev && html`<div class="ev-body">
        <${Stage} ev=${ev} quality=${quality} kick=${kick} onQuality=${chooseQuality} />
        <${Side} ev=${ev} admin=${admin} aiReady=${aiReady} quality=${quality} onQuality=${chooseQuality}
          onChanged=${changed} onReload=${load} onDeleted=${onDeleted} />
      </div>`}
    </div>
  </div>`;
}

// The video, picture and animation, with zoom.
function Stage({ ev, quality, kick, onQuality }) {
  const live = !ev.end;
  const tabs = [['video', 'Video']];
  if (ev.snapshot) tabs.push(['picture', 'Picture']);
  if (ev.gif) tabs.push(['gif', 'GIF']);
  const [tab, setTab] = useState('video');
  const shown = tabs.some(([t]) => t === tab) ? tab : 'video';
  const box = useRef(null);
  const zoom = useRef(null);
  const [zoomed, setZoomed] = useState(false);
  useLayoutEffect(() => {
    if (!box.current) return undefined;
    const z = attachZoom(box.current, { onChange: (v) => setZoomed(v.s > 1) });
    zoom.current = z;
    return () => { z.detach(); zoom.current = null; setZoomed(false); };
  }, [shown, live, ev.id]);
  let body;
  if (shown === 'picture') body = html`<img class="ev-still" src=${mediaURL(ev.id, 'snapshot.jpg')} alt="Event picture" />`;
  else if (shown === 'gif') body = html`<img class="ev-still" src=${mediaURL(ev.id, 'preview.gif')} alt="Event animation" />`;
  else if (live) body = html`<wv-player camera=${ev.camera} single></wv-player>`;
  else body = html`<${EventVideo} key=${ev.id + '/' + quality} ev=${ev} quality=${quality} kick=${kick} onQuality=${onQuality} />`;
  return html`<div class="ev-stage">
    <div class="ev-frame" ref=${box}><div class="ev-layer">${body}</div></div>
    ${live && shown === 'video' && html`<div class="ev-now"><span class="live-dot"></span>Happening now · live</div>`}
    ${zoomed && html`<button type="button" class="btn ev-one" onClick=${() => zoom.current && zoom.current.reset()}>1×</button>`}
    ${tabs.length > 1 && html`<div class="ev-tabs"><${Segmented} label="Show" value=${shown} options=${tabs} onChange=${setTab} /></div>`}
  </div>`;
}

// Tries the sources in order; when all fail for a video only just recorded, tries again every few
// seconds until it plays or is no longer new.
function EventVideo({ ev, quality, kick, onQuality }) {
  const sources = useMemo(() => videoSources(ev.id, quality), [ev.id, quality]);
  const [at, setAt] = useState({ i: 0, round: 0 });
  const failed = at.i >= sources.length;
  const finishing = failed && Date.now() - ev.end < FINISH_MS;
  useEffect(() => {
    if (!finishing) return undefined;
    const t = setTimeout(() => setAt((a) => ({ i: 0, round: a.round + 1 })), RETRY_MS);
    return () => clearTimeout(t);
  }, [finishing, at.round]);
  const firstKick = useRef(kick);
  useEffect(() => {
    if (kick !== firstKick.current && failed) setAt((a) => ({ i: 0, round: a.round + 1 }));
  }, [kick]);
  const again = () => setAt((a) => ({ i: 0, round: a.round + 1 }));
  if (finishing) {
    return html`<div class="ev-video-msg" role="status">
      <p>Finishing the video: it was only just recorded. It plays by itself in a moment.</p></div>`;
  }
  if (failed) {
    return html`<div class="ev-video-msg" role="alert">
      <p>This video can’t be played on this device.</p>
      <div class="ev-video-actions">
        ${quality === 'fast'
          ? html`<button type="button" class="btn" onClick=${again}>Try again</button>`
          : html`<button type="button" class="btn" onClick=${() => onQuality('fast')}>Try Fast quality</button>`}
        <a class="btn" href=${mediaURL(ev.id, 'clip.mp4', { download: 1 })} download>Download video</a>
      </div>
    </div>`;
  }
  return html`<video key=${at.round + '/' + at.i} class="ev-video" src=${sources[at.i]} controls autoplay muted playsinline
    onError=${() => setAt((a) => ({ ...a, i: a.i + 1 }))}></video>`;
}

// The facts, the AI's and the judge's view, the answers and the actions.
function Side({ ev, admin, aiReady, quality, onQuality, onChanged, onReload, onDeleted }) {
  const reasons = useReasons();
  const [busy, setBusy] = useState('');
  const d = dataOf(ev);
  const ai = aiOf(ev);
  const learned = isObject(d.learned) ? d.learned : null;
  const hidden = ev.verdict === 'auto-false';
  const judge = guessText(isObject(d.judge) ? d.judge : null, {
    hidden: hidden || (isObject(d.judge) && d.judge.hidden === true),
    titleOf: (k) => reasonTitle(k, reasons),
  });
  const ended = ev.end > 0;
  const detail = detailOf(ev);
  const motionLike = ev.kind === 'motion' || ev.kind === 'object';

  const run = async (what, work) => {
    setBusy(what);
    try {
      return await work();
    } catch (e) {
      toast((e && e.message) || String(e), 'error');
      return undefined;
    } finally {
      setBusy('');
    }
  };
  const verdict = (v) => run('verdict', async () => {
    await patchEvent(ev.id, { verdict: v });
    onChanged({ ...ev, verdict: v });
    toast(v === 'real' ? 'Thanks. Learning from this.' : 'Got it. Fewer alerts like this.', 'ok');
    onReload();
  });
  const reason = (key) => run('reason', async () => {
    await teachEvent(ev.id, { real: false, what: key });
    onChanged({ ...ev, verdict: 'false', data: { ...d, owner: 'false', reason: key } });
    toast('Got it. Fewer alerts like this.', 'ok');
    onReload();
  });
  const keep = () => run('keep', async () => {
    const starred = !ev.starred;
    await patchEvent(ev.id, { starred });
    onChanged({ ...ev, starred });
    toast(starred ? 'Kept forever' : 'Normal keep time', 'ok');
  });
  const teach = async () => {
    const name = await prompt({ title: 'Teach a name', label: 'Who or what is this?', ok: 'Teach' });
    if (name === null || !name.trim()) return;
    await run('teach', async () => {
      await labelEvent(ev.id, { label: name.trim() });
      toast('Learned: ' + name.trim(), 'ok');
      onReload();
    });
  };
  const askAI = () => run('ai', async () => {
    await askEventAI(ev.id, {});
    onReload();
  });
  const remove = async () => {
    const yes = await confirm({ title: 'Delete this event and its pictures?', text: 'This cannot be undone.', yes: 'Delete', danger: true });
    if (!yes) return;
    await run('delete', async () => {
      await deleteEvent(ev.id);
      onDeleted(ev.id);
    });
  };

  const span = fmtDateTime(ev.start) + ' – ' + (ended ? fmtTime(ev.end) : 'now');
  const visit = ev.kind === 'visit';
  return html`<aside class="ev-side">
    <h2 class="ev-side-title"><${Icon} name=${labelIcon(ev.label)} size=${20} />${labelName(ev.label)}
      ${detail && html`<span class="ev-detail">${detail}</span>`}</h2>
    <p class="muted ev-cam">${camName(ev.camera)}</p>
    ${Array.isArray(d.who) && d.who.length > 0 && html`<${Borrowed} file="./pages/people.js" name="WhoChips" event=${ev} />`}
    ${ended && html`<div class="ev-quality">
      <${Segmented} label="Video quality" value=${quality} options=${QUALITIES} onChange=${onQuality} />
      <p class="field-hint">${QUALITY_HINT[quality]}</p>
    </div>`}
    <dl class="ev-facts">
      <dt>When</dt><dd>${span}</dd>
      ${ev.zones && ev.zones.length > 0 && html`<dt>Zones</dt><dd>${ev.zones.join(', ')}</dd>`}
      ${ev.subLabel && html`<dt>Name</dt><dd>${ev.subLabel}</dd>`}
      ${ev.source && html`<dt>Spotted by</dt><dd>${spottedBy(ev.source)}</dd>`}
    </dl>
    ${ai && html`<section class="ev-box" aria-label="AI check">
      <h3>AI check</h3>
      <p>${typeof ai.description === 'string' && ai.description ? ai.description : 'No description.'}</p>
      ${ai.real === false && html`<p class="ev-warn">Looks like a false alarm</p>`}
      ${typeof ai.threat === 'string' && ai.threat && ai.threat !== 'none' && html`<p class="ev-warn">Threat: ${ai.threat}</p>`}
    </section>`}
    ${learned && html`<section class="ev-box" aria-label="Recognised without AI">
      <h3>Recognised without AI</h3>
      <p>${labelName(learned.label)} · ${Math.round((Number(learned.confidence) || 0) * 100)}% sure · ${Number(learned.samples) || 0} examples</p>
    </section>`}
    ${judge && html`<section class="ev-box" aria-label="Motion training"><h3>Motion training</h3><p>${judge}</p></section>`}
    <${Borrowed} file="./pages/ask.js" name="AskBlock" event=${ev} onAnswered=${onReload} />
    ${ev.kind === 'sound' && html`<${Borrowed} file="./pages/sounds.js" name="SoundBox" event=${ev} onAnswered=${onReload} />`}
    <section class="ev-answer" aria-label="Was this right?">
      <h3>Was this right?</h3>
      <div class="ev-row">
        <button type="button" class=${'btn' + (ev.verdict === 'real' ? ' primary' : '')} aria-pressed=${ev.verdict === 'real'}
          disabled=${!!busy} onClick=${() => verdict('real')}><${Icon} name="check" />Real</button>
        <button type="button" class=${'btn' + (ev.verdict === 'false' ? ' primary' : '')} aria-pressed=${ev.verdict === 'false'}
          disabled=${!!busy} onClick=${() => verdict('false')}><${Icon} name="x" />False alarm</button>
      </div>
      ${hidden && html`<p class="field-hint">${HIDDEN_TIP}.</p>`}
      ${motionLike && ev.verdict !== 'real' && html`<${ReasonChips} chosen=${d.reason} disabled=${!!busy} onPick=${reason} />`}
    </section>
    <div class="ev-actions">
      <button type="button" class=${'btn' + (ev.starred ? ' primary' : '')} aria-pressed=${!!ev.starred} disabled=${busy === 'keep'}
        onClick=${keep}><${Icon} name="star" />${ev.starred ? 'Kept forever' : 'Keep forever'}</button>
      ${ended && html`<a class="btn" href=${mediaURL(ev.id, 'clip.mp4', { download: 1 })} download><${Icon} name="download" />Download video</a>`}
      <a class="btn" href=${'#/playback?camera=' + encodeURIComponent(ev.camera) + '&at=' + (ev.start - 3000)}>
        <${Icon} name="film" />See full recording</a>
      ${visit && html`<a class="btn" href=${'#/visits' + (d.visit ? '/' + encodeURIComponent(String(d.visit)) : '')}>
        <${Icon} name="car" />Open the visit</a>`}
      ${admin && ended && html`<${Borrowed} file="./pages/collections.js" name="AddToCollection" event=${ev} />`}
      ${admin && aiReady && html`<button type="button" class="btn" disabled=${busy === 'ai'} onClick=${askAI}>
        <${Icon} name="sparkles" />${busy === 'ai' ? 'Asking…' : 'Ask AI'}</button>`}
      <button type="button" class="btn" disabled=${busy === 'teach'} onClick=${teach}><${Icon} name="tag" />Teach a name</button>
      ${admin && html`<button type="button" class="btn ev-delete" disabled=${busy === 'delete'} onClick=${remove}>
        <${Icon} name="trash" />Delete this event</button>`}
    </div>
  </aside>`;
}
