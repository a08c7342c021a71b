// The playback page (#/playback?camera=<id>&at=<ms>) and the same player under the picture of a camera's
// own page: one camera, one continuous timeline whose right end is the present, recorded footage
// played through the recorded file, its playback copy or the compatible stream, whichever this
// browser can play.
import { html, useState, useEffect, useLayoutEffect, useRef, useCallback } from '/vendor/preact-htm.js';
import { store, useStore } from '../store.js';
import { withToken } from '../api/client.js';
import { eventFilePath } from '../api/events.js';
import { exportClip } from '../api/recordings.js';
import { onLive } from '../messages.js';
import { fmtTime, fmtDay, dayKey, parseDayKey, addDays, zonedTime, fromZoned, uses24h } from '../time.js';
import { labelName, fmtDuration } from '../format.js';
import { toast, layerOpen } from '../dialogs.js';
import { EmptyState, Segmented } from '../controls.js';
import { Icon } from '../icons.js';
import { attachZoom, useImmersive } from '../zoom.js';
import { camAspect } from '../layout.js';
import {
  SEC, HOUR, DAY, PRESETS, EVENT_LEAD, SPEEDS, QUALITIES, LIVE_GAP, EDGE, STALE, STEP_BUTTONS, DAY_EVENTS,
  TIMELAPSE_SPEED, TEXT, storedQuality, keepQuality, storedSpan, clampSpan, queryAt, wantedPieces,
  coveringRecording, followingRecording, recordedAt, stepBackTo, nextEvent, prevEvent, parseGoTime, TimelineCache,
} from './playback-data.js';
import { Engine } from './playback-engine.js';
import { COLORS, LEGEND, Timeline, EventPicture } from './playback-timeline.js';
import '../player.js';

const TYPING = 'input, textarea, select, [contenteditable="true"], [contenteditable=""]';
const BAR_MS = 3000;
const STEP_GATHER = 450;    // quick presses of the step buttons add up
const AFTER_EVENT = 3000;   // previous and next step from the event just jumped to within this
const camPath = (id) => encodeURIComponent(id);

function download(url, name) {
  const a = document.createElement('a');
  a.href = withToken(url);
  a.download = name || '';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// The live picture and the recordings' video elements in one picture box (the playback page's own).
function Stage({ cam, sound, boxRef, playerRef, imm, onTap, zoomRef, onZoom, children }) {
  const stage = useRef(null);
  const zoomBox = useRef(null);
  useLayoutEffect(() => {
    const box = boxRef.current;
    const p = document.createElement('wv-player');
    p.setAttribute('camera', cam.id);
    p.setAttribute('single', '');
    p.setAttribute('fit', 'contain');
    box.appendChild(p);
    playerRef.current = p;
    return () => { p.remove(); playerRef.current = null; };
  }, []);
  useLayoutEffect(() => {
    const p = playerRef.current;
    if (p && p.getAttribute('camera') !== cam.id) p.setAttribute('camera', cam.id);
  }, [cam.id]);
  useLayoutEffect(() => {
    const p = playerRef.current;
    if (!p) return;
    if (sound) p.setAttribute('audio', '');
    else p.removeAttribute('audio');
  }, [sound]);
  const tap = useRef(onTap);
  tap.current = onTap;
  useEffect(() => {
    const z = attachZoom(zoomBox.current, { onTap: () => tap.current && tap.current(), onChange: (v) => onZoom(v.s > 1) });
    zoomRef.current = z;
    return () => { z.detach(); zoomRef.current = null; };
  }, []);
  const r = (((Number(cam.rotate) || 0) % 360) + 360) % 360;
  const aspect = camAspect(cam);
  return html`<div class=${'pb-stage' + (imm ? ' immersive' : '')} ref=${stage} style=${imm ? undefined : { '--aspect': String(aspect) }}>
    <div class="zoom-box" ref=${zoomBox}>
      <div class=${'player-box' + (r ? ' rot-' + r : '')} ref=${boxRef}></div>
    </div>
    ${children}
  </div>`;
}

// The player with its timeline and controls. embedded: under the camera page's picture (no header, no
// clip buttons, no event list), with that page's player (getPlayer) and picture box (getBox).
function Playback({ cam, embedded, at: startAt, getPlayer, getBox, sound, handle, imm, zoomRef, tapRef, children }) {
  const camera = cam.id;
  const [, redraw] = useState(0);
  const bump = useCallback(() => redraw((n) => n + 1), []);
  const [version, setVersion] = useState(0);
  const [view, setViewState] = useState(() => {
    const span = storedSpan();
    return startAt ? { span, start: startAt - span / 2, follow: false } : { span, start: Date.now() - span * (1 - EDGE), follow: true };
  });
  const [now, setNow] = useState(Date.now());
  const [marker, setMarker] = useState(null);
  const [quality, setQuality] = useState(storedQuality);
  const [rate, setRate] = useState(1);
  const [clip, setClip] = useState({ start: 0, end: 0 });
  const [goText, setGoText] = useState('');
  const [half, setHalf] = useState('');
  const [goError, setGoError] = useState('');
  const [saving, setSaving] = useState('');
  const engine = useRef(null);
  const cache = useRef(null);
  const lastEvent = useRef(null);
  const steps = useRef({ base: 0, total: 0, timer: 0 });
  const touched = useRef(0);    // the last time the user moved the view
  const viewRef = useRef(view);
  viewRef.current = view;

  const setView = useCallback((v) => {
    touched.current = Date.now();
    const span = clampSpan(v.span);
    if (span !== viewRef.current.span) {
      try { localStorage.setItem('wvPbSpan', String(span)); } catch { /* kept for this visit */ }
    }
    setViewState({ ...v, span });
  }, []);

  if (!cache.current || cache.current.camera !== camera) {
    if (cache.current) cache.current.gone = true;
    cache.current = new TimelineCache(camera, () => setVersion((n) => n + 1));
  }
  const tl = cache.current;

  // The engine lives as long as the camera; its videos sit in the picture box over the live picture.
  useLayoutEffect(() => {
    const box = getBox();
    const host = document.createElement('div');
    host.className = 'pb-videos';
    box.appendChild(host);
    const e = new Engine(host, {
      camera,
      cam: () => ((store.state && store.state.cameras) || []).find((c) => c.id === camera) || cam,
      quality: storedQuality(),
      muted: !sound,
      onChange: bump,
      onLive: (live) => {
        const p = getPlayer();
        if (p) p.hidden = !live;
        if (live) {
          if (zoomRef && zoomRef.current) zoomRef.current.reset();
          const v = viewRef.current;
          setViewState({ span: v.span, start: Date.now() - v.span * (1 - EDGE), follow: true });
        }
      },
      lookup: (ms) => coveringRecording(cache.current.all(), ms),
      following: (rec) => followingRecording(cache.current.all(), rec),
    });
    engine.current = e;
    if (handle) handle.current = { goLive: () => e.goLive(), get live() { return e.live; } };
    if (startAt) e.jump(startAt);
    return () => {
      e.destroy();
      host.remove();
      const p = getPlayer();
      if (p) p.hidden = false;
      if (handle) handle.current = null;
    };
  }, [camera]);

  useEffect(() => { if (engine.current) engine.current.setMuted(!sound); }, [sound]);

  const eng = engine.current;
  const live = !eng || eng.live;
  const pos = eng ? eng.position() : now;
  const playing = eng && !eng.paused;

  // Once a second: the present moves, a followed view with it; the playhead is kept in view.
  useEffect(() => {
    const t = setInterval(() => {
      const n = Date.now();
      setNow(n);
      const v = viewRef.current;
      const e = engine.current;
      if (v.follow) {
        setViewState({ ...v, start: n - v.span * (1 - EDGE) });
      } else if (e && !e.live && !e.paused && n - touched.current > BAR_MS) {
        const p = e.position();
        if (p > v.start + v.span || p < v.start) setViewState({ ...v, start: p - v.span * 0.1 });
      }
    }, 1000);
    return () => clearInterval(t);
  }, []);

  // The date box's day: the day in the middle of the view (today while following the present).
  const centre = view.follow ? now : view.start + view.span / 2;
  const day = dayKey(Math.min(centre, now));
  const dayStart = parseDayKey(day);
  const dayEnd = addDays(dayStart, 1);

  useEffect(() => {
    tl.want(wantedPieces(view.start, view.span, dayStart, dayEnd, now), now);
  }, [tl, view.start, view.span, day, Math.floor(now / STALE)]);

  // Live messages: a picture that became ready, and new or changed events of this camera.
  useEffect(() => {
    const timers = new Set();
    const off = onLive((type, data) => {
      if (!data) return;
      if (type === 'event_media' && data.snapshot) {
        tl.setSnapshot(data.id, data.snapshot);
        setVersion((n) => n + 1);
      } else if (type === 'event' && data.event && data.event.camera === camera) {
        const start = data.event.start;
        const t = setTimeout(() => { timers.delete(t); tl.refresh(start); }, 1500);
        timers.add(t);
      }
    });
    return () => { off(); for (const t of timers) clearTimeout(t); };
  }, [tl]);

  // ---- Moving through time ----

  const show = (at) => {
    const v = viewRef.current;
    if (at < v.start || at > v.start + v.span) setView({ ...v, start: at - v.span / 2, follow: false });
    else if (v.follow) setView({ ...v, follow: false });
  };
  const jump = (at, opts) => {
    if (!eng) return;
    lastEvent.current = opts && opts.event ? { ev: opts.event, at } : null;
    if (Date.now() - at >= LIVE_GAP) show(at);
    eng.jump(at, opts);
  };
  const goLive = () => {
    lastEvent.current = null;
    if (eng) eng.goLive();
  };
  const playEvent = (ev) => jump(ev.start - EVENT_LEAD, { event: ev });

  // A step back that lands in a gap plays the end of the recording before it, searched over the day
  // before the moment: what the timeline has loaded (the view's day) may not reach that far back.
  const stepTo = async (target, back) => {
    if (back && !recordedAt(tl.all(), target) && !tl.has(target - DAY, target)) {
      await tl.load(target - DAY, target);
      if (tl.gone) return;
    }
    const to = back ? stepBackTo(tl.all(), target) : target;
    if (to === null) toast(TEXT.noEarlier);
    else jump(Math.min(to, Date.now()));
  };
  const step = (delta) => {
    const st = steps.current;
    if (!st.timer) {
      st.base = live ? Date.now() : pos;
      st.total = 0;
    }
    st.total += delta;
    clearTimeout(st.timer);
    setMarker(Math.min(Date.now(), st.base + st.total));
    st.timer = setTimeout(() => {
      st.timer = 0;
      setMarker(null);
      stepTo(st.base + st.total, st.total < 0);
    }, STEP_GATHER);
  };

  const fromEvent = () => {
    const l = lastEvent.current;
    return l && Math.abs(pos - l.at) <= AFTER_EVENT ? l.ev : null;
  };
  const nextEv = () => {
    const ev = nextEvent(tl.allEvents(), pos, fromEvent());
    if (ev && ev.start <= Date.now()) playEvent(ev);
    else toast(TEXT.noLaterEvents);
  };
  const prevEv = () => {
    const ev = prevEvent(tl.allEvents(), pos, fromEvent());
    if (ev) playEvent(ev);
    else toast(TEXT.noEarlierEvents);
  };

  const toDay = (start) => {
    if (!Number.isFinite(start)) return;
    const z = zonedTime(centre);
    const d = zonedTime(start);
    if (!z || !d) return;
    const target = fromZoned(d.y, d.m, d.d, z.h, z.mi, z.s);
    const v = viewRef.current;
    if (target >= Date.now()) setView({ ...v, start: Date.now() - v.span * (1 - EDGE), follow: true });
    else setView({ ...v, start: target - v.span / 2, follow: false });
  };

  const goTime = (e) => {
    e.preventDefault();
    const r = parseGoTime(goText, { h24: uses24h(), half, dayStart });
    if (r.error) {
      setGoError(r.error);
      return;
    }
    setGoError('');
    const v = viewRef.current;
    const span = v.span >= DAY ? HOUR : v.span;
    setView({ span, start: r.at - span / 2, follow: false });
    lastEvent.current = null;
    if (eng) eng.jump(r.at);
  };

  const pickQuality = (q) => {
    setQuality(q);
    keepQuality(q);
    if (eng) eng.setQuality(q);
  };
  const pickRate = (r) => {
    setRate(r);
    if (eng) eng.setRate(r);
  };

  // ---- Saving ----

  const save = async (body, what) => {
    setSaving(what);
    try {
      const r = await exportClip({ camera, stream: 'main', ...body });
      download(r.url, r.name);
      toast('Saved ' + r.name, 'ok');
    } catch (err) {
      toast((err && err.message) || String(err), 'error');
    } finally {
      setSaving('');
    }
  };
  const saveClip = () => {
    if (!(clip.start > 0 && clip.end > clip.start)) {
      toast(TEXT.needClip, 'error');
      return;
    }
    save({ start: Math.round(clip.start), end: Math.round(clip.end), timelapse: 0 }, 'clip');
  };
  const saveTimelapse = () => save({ start: dayStart, end: Math.min(dayEnd, Date.now()), timelapse: TIMELAPSE_SPEED }, 'timelapse');

  // ---- Keys anywhere on the page: End goes live, Space or k plays and pauses ----

  const keys = useRef(null);
  keys.current = (e) => {
    if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || layerOpen()) return;
    const t = e.target;
    if (t && t.closest && (t.closest(TYPING) || t.closest('button, a, [role="slider"]'))) return;
    if (e.key === 'End') {
      e.preventDefault();
      goLive();
    } else if (e.key === ' ' || e.key === 'k') {
      e.preventDefault();
      if (eng) eng.togglePlay();
    }
  };
  useEffect(() => {
    const k = (e) => keys.current(e);
    document.addEventListener('keydown', k);
    return () => document.removeEventListener('keydown', k);
  }, []);

  const picture = (ev) => withToken(eventFilePath(ev.id, 'snapshot.jpg', ev.snapshot ? undefined : { make: 1 }));

  // ---- Drawing ----

  const viewTo = view.start + view.span;
  let message = null;
  if (tl.failed) {
    message = html`<p class="pb-msg" role="alert">${TEXT.failed}
      <button type="button" class="link-btn" onClick=${() => tl.retry()}>Try again</button></p>`;
  } else if (!tl.has(view.start, Math.min(viewTo, now))) {
    message = html`<p class="pb-msg muted">${TEXT.loading}</p>`;
  } else if (!tl.segments(view.start, viewTo).length) {
    message = html`<p class="pb-msg muted">${TEXT.nothing}</p>`;
  }

  const timeline = html`<${Timeline} cache=${tl} version=${version} view=${view} now=${now} pos=${pos}
    marker=${marker} clip=${clip} live=${live} onView=${setView} onJump=${(t) => jump(t)} onEvent=${playEvent}
    onLive=${goLive} onMarker=${setMarker} picture=${picture} />`;

  const readout = live
    ? html`<span class="pb-live-chip"><span class="live-dot"></span>Live</span>`
    : html`<span class="pb-time"><span class="pb-day">${fmtDay(pos)}</span> ${fmtTime(pos, { seconds: true })}</span>`;

  const transport = html`<div class="pb-transport">
    <button type="button" class="icon-btn" aria-label=${playing ? 'Pause' : 'Play'} disabled=${live}
      onClick=${() => eng && eng.togglePlay()}><${Icon} name=${playing ? 'pause' : 'play'} size=${22} /></button>
    ${readout}
    ${eng && eng.error && html`<span class="pb-error" role="alert">${eng.error}</span>`}
    <button type="button" class=${'btn pb-go-live' + (live ? ' on' : '')} aria-pressed=${live} onClick=${goLive}>Live</button>
  </div>`;

  const stepRow = html`<div class="pb-steps" role="group" aria-label="Steps">
    <button type="button" class="btn pb-ev-btn" onClick=${prevEv} aria-label="Previous event" title="Previous event">
      <${Icon} name="skip-back" size=${18} /></button>
    ${STEP_BUTTONS.map(([ms, t]) => html`<button type="button" class="btn pb-step" key=${'b' + t}
      aria-label=${'Back ' + t} onClick=${() => step(-ms)}>−${t}</button>`)}
    ${[...STEP_BUTTONS].reverse().map(([ms, t]) => html`<button type="button" class="btn pb-step" key=${'f' + t}
      aria-label=${'Forward ' + t} onClick=${() => step(ms)}>+${t}</button>`)}
    <button type="button" class="btn pb-ev-btn" onClick=${nextEv} aria-label="Next event" title="Next event">
      <${Icon} name="skip-forward" size=${18} /></button>
  </div>`;

  const today = dayKey(now);
  const dayRow = html`<div class="pb-when">
    <div class="pb-day-box" role="group" aria-label="Day">
      <button type="button" class="icon-btn" aria-label="Previous day" onClick=${() => toDay(addDays(dayStart, -1))}>
        <${Icon} name="chevron-left" size=${20} /></button>
      <input type="date" class="pb-date" aria-label="Day" value=${day} max=${today}
        onChange=${(e) => toDay(parseDayKey(e.currentTarget.value > today ? today : e.currentTarget.value))} />
      <button type="button" class="icon-btn" aria-label="Next day" disabled=${day >= today}
        onClick=${() => toDay(addDays(dayStart, 1))}><${Icon} name="next" size=${20} /></button>
    </div>
    <form class="pb-goto" onSubmit=${goTime}>
      <input class="pb-goto-text" aria-label="Go to time" placeholder=${uses24h() ? '18:30' : '6:30'} value=${goText}
        onInput=${(e) => { setGoText(e.currentTarget.value); setGoError(''); }} />
      ${!uses24h() && html`<${Segmented} label="Morning or afternoon" value=${half}
        options=${[['am', 'am'], ['pm', 'pm']]} onChange=${setHalf} />`}
      <button type="submit" class="btn">Go to time</button>
      ${goError && html`<span class="pb-goto-error" role="alert">${goError}</span>`}
    </form>
  </div>`;

  const zoomRow = html`<div class="pb-span">
    <span class="pb-span-label muted">Timeline shows</span>
    <div class="segmented" role="group" aria-label="Timeline shows">
      ${PRESETS.map(([ms, t]) => html`<button type="button" key=${t} class=${'segment' + (view.span === ms ? ' on' : '')}
        aria-pressed=${view.span === ms} onClick=${() => setView(view.follow
          ? { span: ms, start: Date.now() - ms * (1 - EDGE), follow: true }
          : { span: ms, start: view.start + view.span / 2 - ms / 2, follow: false })}>${t}</button>`)}
    </div>
  </div>`;

  const settingsRow = html`<div class="pb-settings">
    <div class="segmented pb-speeds" role="group" aria-label="Speed">
      ${SPEEDS.map((s) => html`<button type="button" key=${s} class=${'segment' + (rate === s ? ' on' : '')}
        aria-pressed=${rate === s} onClick=${() => pickRate(s)}>${s}×</button>`)}
    </div>
    <${Segmented} label="Quality" value=${quality} options=${QUALITIES} onChange=${pickQuality} />
  </div>`;

  const legend = html`<ul class="pb-legend" aria-label="Legend">
    ${LEGEND.map(([k, t]) => html`<li key=${k}><span class="pb-swatch" style=${{ background: COLORS[k] }}></span>${t}</li>`)}
  </ul>`;

  const clipRow = !embedded && html`<div class="pb-clips" role="group" aria-label="Clips">
    <button type="button" class="btn" onClick=${() => setClip((c) => ({ ...c, start: pos }))}>Clip start</button>
    <button type="button" class="btn" onClick=${() => setClip((c) => ({ ...c, end: pos }))}>Clip end</button>
    <button type="button" class="btn primary" disabled=${!!saving} onClick=${saveClip}>
      <${Icon} name="download" />${saving === 'clip' ? 'Saving…' : 'Save clip'}</button>
    <button type="button" class="btn" disabled=${!!saving} onClick=${saveTimelapse}>
      <${Icon} name="film" />${saving === 'timelapse' ? 'Saving…' : 'Day timelapse'}</button>
    ${clip.start > 0 && html`<span class="pb-clip-text muted">${fmtTime(clip.start, { seconds: true })}
      ${clip.end > 0 ? ' – ' + fmtTime(clip.end, { seconds: true }) : ''}
      ${clip.end > clip.start ? ' · ' + fmtDuration(clip.end - clip.start) : ''}</span>`}
  </div>`;

  const dayEvents = !embedded && (() => {
    const list = tl.events(dayStart, dayEnd).filter((e) => e.start >= dayStart).reverse();
    const shown = list.slice(0, DAY_EVENTS);
    return html`<section class="pb-events" aria-label="Events of the day">
      <h2 class="side-title">Events · ${fmtDay(dayStart)}</h2>
      ${!shown.length && html`<p class="muted small">${tl.has(dayStart, Math.min(dayEnd, now)) ? 'No events this day.' : TEXT.loading}</p>`}
      <ul class="pb-event-list">${shown.map((ev) => html`<li key=${ev.id}>
        <button type="button" class="pb-event" onClick=${() => playEvent(ev)}>
          <${EventPicture} ev=${ev} picture=${picture} />
          <span class="pb-event-label">${labelName(ev.label)}</span>
          <span class="pb-event-time muted">${fmtTime(ev.start)}</span>
        </button></li>`)}</ul>
      ${list.length > DAY_EVENTS && html`<p class="muted small">${TEXT.moreEvents}</p>`}
    </section>`;
  })();

  if (tapRef) tapRef.current = { imm };
  const controls = html`<div class="pb-controls">
    ${transport}
    ${timeline}
    ${message}
    ${legend}
    <div class="pb-row">${stepRow}${zoomRow}</div>
    <div class="pb-row">${dayRow}${settingsRow}</div>
    ${clipRow}
    ${embedded && html`<a class="btn pb-full-link" href=${'#/playback?camera=' + camPath(camera) + (live ? '' : '&at=' + Math.round(pos))}>
      <${Icon} name="film" />Clips and full playback</a>`}
  </div>`;
  return children({ controls, timeline, transport, dayEvents, live, waiting: !!(eng && (eng.waiting || eng.pending >= 0)) });
}

// ---------------------------------------------------------------------------
// The pages

// Under the picture of a camera's own page: that page's live player element (its parent is the picture
// box) and sound switch; handle (optional) receives { goLive, live }.
export function PlaybackView({ cam, player, sound, handle }) {
  return html`<div class="pb-view">
    <${Playback} key=${cam.id} cam=${cam} embedded sound=${sound} handle=${handle}
      getPlayer=${() => player.current} getBox=${() => player.current && player.current.parentElement}>
      ${(parts) => parts.controls}
    <//>
  </div>`;
}

function cameraChoice(cams, wanted) {
  return cams.find((c) => c.id === wanted) || cams.find((c) => c.enabled !== false) || cams[0];
}

export function PlaybackPage({ query = {} }) {
  useStore();
  const st = store.state || {};
  const cams = st.cameras || [];
  const [picked, setPicked] = useState(query.camera || '');
  useEffect(() => { if (query.camera) setPicked(query.camera); }, [query.camera]);
  const [sound, setSound] = useState(false);
  const imm = useImmersive();
  const boxRef = useRef(null);
  const playerRef = useRef(null);
  const zoomRef = useRef(null);
  const [zoomed, setZoomed] = useState(false);
  const [bar, setBar] = useState(true);
  const barTimer = useRef(0);
  const onBar = useRef(false);

  const poke = useCallback(() => {
    setBar(true);
    clearTimeout(barTimer.current);
    barTimer.current = setTimeout(() => {
      const a = document.activeElement;
      if (onBar.current || (a && a.closest && a.closest('.pb-imm-bar') && a.closest(TYPING))) poke();
      else setBar(false);
    }, BAR_MS);
  }, []);
  useEffect(() => {
    if (!imm.on) {
      clearTimeout(barTimer.current);
      setBar(true);
      return undefined;
    }
    poke();
    let at = '';
    const move = (e) => {
      const p = e.screenX + ',' + e.screenY;
      if (p === at) return;
      at = p;
      poke();
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('keydown', poke);
    return () => {
      clearTimeout(barTimer.current);
      document.removeEventListener('mousemove', move);
      document.removeEventListener('keydown', poke);
    };
  }, [imm.on]);

  if (!cams.length) {
    return html`<div class="page pb-page">
      <${EmptyState} icon="film" title=${TEXT.noCameras}>
        <p>${TEXT.noCamerasHint}</p>
        ${store.user && store.user.role === 'admin' && html`<a class="btn primary" href="#/settings/cameras/new">
          <${Icon} name="plus" />Add a camera</a>`}
      <//>
    </div>`;
  }
  const cam = cameraChoice(cams, picked);
  const at = queryAt(query.at);
  const pick = (id) => {
    setPicked(id);
    history.replaceState(history.state, '', '#/playback?camera=' + camPath(id));
  };
  const tap = () => {
    if (!imm.on) return;
    if (bar) { clearTimeout(barTimer.current); setBar(false); } else poke();
  };

  return html`<div class=${'page pb-page' + (imm.on ? ' pb-imm' : '')}>
    <header class="pb-page-head">
      <h1 class="page-title">Playback</h1>
      ${cams.length > 1 && html`<select class="pb-camera" aria-label="Camera" value=${cam.id}
        onChange=${(e) => pick(e.currentTarget.value)}>
        ${cams.map((c) => html`<option key=${c.id} value=${c.id}>${c.name || c.id}</option>`)}
      </select>`}
      ${cams.length === 1 && html`<span class="pb-camera-name muted">${cam.name || cam.id}</span>`}
    </header>
    <${Playback} key=${cam.id + '@' + at} cam=${cam} at=${at} sound=${sound} imm=${imm.on} zoomRef=${zoomRef}
      getPlayer=${() => playerRef.current} getBox=${() => boxRef.current}>
      ${(parts) => html`<div class="pb-layout">
        <div class="pb-main">
          <${Stage} cam=${cam} sound=${sound} boxRef=${boxRef} playerRef=${playerRef} imm=${imm.on}
              onTap=${tap} zoomRef=${zoomRef} onZoom=${setZoomed}>
            ${parts.waiting && html`<div class="pb-stage-status" role="status">${TEXT.loading}</div>`}
            ${zoomed && html`<button type="button" class="btn pb-zoom-reset" onClick=${() => zoomRef.current && zoomRef.current.reset()}>1×</button>`}
            <div class="pb-stage-tools">
              <button type="button" class="icon-btn" aria-label=${sound ? 'Sound off' : 'Sound on'} aria-pressed=${sound}
                onClick=${() => setSound(!sound)}><${Icon} name=${sound ? 'volume' : 'volume-off'} size=${20} /></button>
              ${!imm.on && html`<button type="button" class="icon-btn" aria-label="Full screen" onClick=${imm.enter}>
                <${Icon} name="maximize" size=${20} /></button>`}
            </div>
            ${imm.on && html`<div class="pb-imm-bar" hidden=${!bar}
                onPointerEnter=${() => { onBar.current = true; }} onPointerLeave=${() => { onBar.current = false; }}>
              <div class="pb-imm-top">
                <span class="pb-imm-name">${cam.name}</span>
                ${parts.transport}
                <button type="button" class="icon-btn" aria-label="Leave full screen" onClick=${imm.leave}>
                  <${Icon} name="minimize" size=${22} /></button>
              </div>
              ${parts.timeline}
            </div>`}
          <//>
          ${!imm.on && parts.controls}
        </div>
        ${!imm.on && html`<aside class="pb-side">${parts.dayEvents}</aside>`}
      </div>`}
    <//>
  </div>`;
}
