// Settings › Performance: picture quality, the server-load profiles (which also set every camera's
// motion detection), what the server uses right now, and the single values behind the profiles. Edits
// the "performance" group of the settings document, saved whole through the area's bar; a picked
// profile is then written into each camera, one after the other.
import { html, useState, useEffect, useRef } from '/vendor/preact-htm.js';
import { store } from '../store.js';
import { loadState } from '../api/session.js';
import { saveCamera } from '../api/cameras.js';
import { getSystem } from '../api/system.js';
import { toast } from '../dialogs.js';
import { Field, Select, Segmented, Placeholder } from '../controls.js';
import { usePoll } from './settings.js';

// ---------------------------------------------------------------------------
// Pure helpers (tests/ui/performance.test.mjs)

// The server-load profiles: the performance values each sets, and the motion detection it gives every
// camera. A profile without an fps leaves the camera's own.
export const PROFILES = [
  {
    id: 'ultralight', label: 'Ultra-light', what: 'For a small computer: one video job at a time, motion checked on key frames only.',
    values: { gifWidth: 360, gifFps: 5, gifSeconds: 3, snapWidth: 1280, liveDefault: 'auto', maxFFmpeg: 1 },
    motion: { mode: 'keyframes', width: 160 },
  },
  {
    id: 'balanced', label: 'Balanced', what: 'For most home servers.',
    values: { gifWidth: 480, gifFps: 6, gifSeconds: 4, snapWidth: 1280, liveDefault: 'auto', maxFFmpeg: 2 },
    motion: { mode: 'fps', fps: 2, width: 240 },
  },
  {
    id: 'quality', label: 'Best quality', what: 'For a strong server: larger, smoother GIFs and full-quality live view.',
    values: { gifWidth: 640, gifFps: 8, gifSeconds: 5, snapWidth: 1920, liveDefault: 'main', maxFFmpeg: 3 },
    motion: { mode: 'fps', fps: 5, width: 320 },
  },
];

export const profileOf = (id) => PROFILES.find((p) => p.id === id) || null;

// The performance group with a profile picked: its values and its name.
export function withProfile(perf, id) {
  const p = profileOf(id);
  return p ? { ...(perf || {}), ...p.values, profile: p.id } : { ...(perf || {}) };
}

// A camera's editor document with the profile's motion values; everything else as it was.
export function withMotion(cam, id) {
  const p = profileOf(id);
  const detect = (cam && cam.detect) || {};
  return { ...cam, detect: { ...detect, server: { ...(detect.server || {}), ...(p ? p.motion : {}) } } };
}

// The values as the server uses them: an unset or out-of-range value stands for its default.
export function valuesInUse(perf) {
  const p = perf || {};
  const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const secs = n(p.gifSeconds);
  return {
    gifWidth: n(p.gifWidth) > 0 ? n(p.gifWidth) : 480,
    gifFps: n(p.gifFps) > 0 ? n(p.gifFps) : 6,
    gifSeconds: secs === 0 ? 5 : Math.min(10, Math.max(1, secs)),
    snapWidth: n(p.snapWidth),
    liveDefault: p.liveDefault || 'auto',
    maxFFmpeg: n(p.maxFFmpeg) >= 1 ? n(p.maxFFmpeg) : 2,
  };
}

// The profile whose values are the ones in use: the stored name when its values still hold, else any
// profile whose values they are; none otherwise. The stored name alone says nothing: it stays after a
// value under Fine-tune is changed, and the default names a profile whose values are not the defaults.
export function profileInUse(perf) {
  const now = valuesInUse(perf);
  const fits = (p) => Object.entries(p.values).every(([k, v]) => now[k] === v);
  const named = profileOf(perf && perf.profile);
  if (named && fits(named)) return named.id;
  const found = PROFILES.find(fits);
  return found ? found.id : '';
}

// One line of what a profile sets.
export function profileLine(p) {
  const v = p.values;
  const motion = p.motion.mode === 'keyframes' ? 'key frames' : p.motion.fps + ' frames a second';
  return `GIFs ${v.gifWidth} px, ${v.gifFps} fps, ${v.gifSeconds} s · ${v.maxFFmpeg} video ${v.maxFFmpeg === 1 ? 'job' : 'jobs'} at once · `
    + `motion on ${motion} at ${p.motion.width} px`;
}

// Writes the profile's motion values into each camera through putCamera(id, document), one camera
// after the other; a failure does not stop the others. Gives the cameras that could not be changed,
// each with its name and the error's text. A camera without its editor document counts as failed.
export async function applyMotion(cameras, id, putCamera) {
  const failed = [];
  for (const c of cameras) {
    try {
      if (!c.full) throw new Error('its settings did not load');
      await putCamera(c.id, withMotion(c.full, id));
    } catch (e) {
      failed.push({ id: c.id, name: c.name || c.id, error: (e && e.message) || String(e) });
    }
  }
  return failed;
}

export const failedText = (n) => `${n} ${n === 1 ? 'camera' : 'cameras'} could not be changed`;

// Choices of a select, with the current value added (as it stands) when it is not one of them, so a
// value set elsewhere shows as itself rather than as the first choice.
export function choicesWith(options, value, label = String) {
  const list = options.map(([v, t]) => [String(v), t]);
  if (value === undefined || value === null || list.some(([v]) => v === String(value))) return list;
  return [...list, [String(value), label(value)]];
}

const HW_NAMES = {
  vaapi: 'Intel/AMD (VAAPI)', qsv: 'Intel Quick Sync', nvidia: 'NVIDIA', videotoolbox: 'Apple VideoToolbox',
  none: 'None found',
};

// The figures of the "What it's using right now" card from GET /api/system.
export function usageFigures(sys) {
  const p = (sys && sys.processes) || {};
  const mem = typeof p.totalMemMB === 'number' ? p.totalMemMB : p.heapMB;
  return {
    cpu: typeof p.totalCpu === 'number' ? p.totalCpu.toFixed(1) + '%' : '—',
    detailed: typeof p.totalCpu === 'number',
    memory: typeof mem === 'number' ? Math.round(mem) + ' MB' : '—',
    cores: p.cpus > 0 ? String(p.cpus) : '—',
    hardware: (sys && (HW_NAMES[sys.hwaccel] || sys.hwaccel)) || '—',
    gpu: (sys && sys.gpu) || '',
  };
}

// ---------------------------------------------------------------------------
// Value lists

const LIVE = [['sub', 'Light'], ['auto', 'Auto'], ['main', 'Full quality']];
const LIVE_HINT = {
  sub: 'The low stream everywhere: least data and work for the server.',
  auto: 'The low stream in grids, the high stream in full screen.',
  main: 'The high stream everywhere: sharpest, most data.',
};
const EVENT_VIDEO = [['fast', 'Fast'], ['hd', 'HD'], ['original', 'Original']];
const EVENT_VIDEO_HINT = {
  fast: 'Small videos that start at once on any phone.',
  hd: 'Sharper videos, made with more work for the server.',
  original: 'The recording as it is: nothing is made ahead of time.',
};
const HWACCEL = [
  ['auto', 'Auto (what was found)'], ['none', 'Off'], ['vaapi', 'Intel/AMD (VAAPI)'],
  ['qsv', 'Intel Quick Sync'], ['nvidia', 'NVIDIA'], ['videotoolbox', 'Apple VideoToolbox'],
];
const GIF_WIDTHS = [320, 360, 480, 640, 800].map((n) => [n, n + ' px']);
const GIF_FPS = [3, 5, 6, 8, 10].map((n) => [n, n + ' a second']);
const GIF_SECONDS = [2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => [n, n + ' seconds']);
const SNAP_WIDTHS = [[640, '640 px'], [1280, '1280 px'], [1920, '1920 px'], [0, 'Full size']];
const JOBS = [1, 2, 3, 4, 5, 6, 7, 8].map((n) => [n, String(n)]);
// A length set elsewhere, as the server reads it: 0 is 5 seconds, below 0 one, above 10 ten.
const gifSecondsText = (v) => (v === 0 ? '5 seconds (the default)' : v < 0 ? '1 second' : v > 10 ? '10 seconds' : v + ' seconds');

// ---------------------------------------------------------------------------

const messageOf = (e) => (e && e.message) || String(e);

export function PerformanceSettings({ settings }) {
  // The profile picked since the last save or undo: its camera writes are still to be done.
  const [picked, setPicked] = useState(null);
  const [failed, setFailed] = useState(null);  // cameras the last save could not change

  const work = settings.work;
  const firstWork = useRef(true);
  useEffect(() => {
    if (firstWork.current) { firstWork.current = false; return; }
    setPicked(null);
  }, [work]);

  const pick = (id) => {
    settings.set('performance', withProfile(settings.get('performance'), id));
    setPicked(id);
    setFailed(null);
  };

  const saveAll = async () => {
    const id = picked;
    const dirty = settings.changed;
    if (dirty && !(await settings.save('Saved'))) return false;
    if (!id) return true;
    let cameras = [];
    try {
      await loadState();
      cameras = (store.state && store.state.cameras) || [];
    } catch (e) {
      toast(messageOf(e), 'error');
      return false;
    }
    const bad = await applyMotion(cameras, id, (cam, doc) => saveCamera(cam, doc));
    setPicked(null);
    setFailed(bad);
    if (bad.length) toast(failedText(bad.length) + ': ' + bad[0].error, 'error');
    else if (cameras.length) toast('Motion detection set on every camera', 'ok');
    else if (!dirty) toast('Saved', 'ok');
    loadState().catch(() => {});
    return bad.length === 0;
  };
  settings.useSaveHandler(saveAll, picked !== null);

  const perf = (work && work.performance) || {};
  return html`<div class="settings-cards perf-page">
    <${QualityCard} perf=${perf} settings=${settings} />
    <${LoadCard} perf=${perf} picked=${picked} failed=${failed} onPick=${pick} />
    <${UsageCard} />
    <${FineTuneCard} perf=${perf} settings=${settings} />
  </div>`;
}

function QualityCard({ perf, settings }) {
  const live = perf.liveDefault || 'auto';
  const video = perf.eventVideo || 'fast';
  return html`<section class="card settings-card">
    <h2>Quality</h2>
    <${Field} label="Live view" hint=${LIVE_HINT[live]}><${Segmented} label="Live view" value=${live}
      options=${LIVE} onChange=${(v) => settings.set('performance.liveDefault', v)} /><//>
    <${Field} label="Event videos" hint=${EVENT_VIDEO_HINT[video]}><${Segmented} label="Event videos" value=${video}
      options=${EVENT_VIDEO} onChange=${(v) => settings.set('performance.eventVideo', v)} /><//>
  </section>`;
}

function LoadCard({ perf, picked, failed, onPick }) {
  const current = profileInUse(perf);
  return html`<section class="card settings-card">
    <h2>Server load</h2>
    <p class="muted perf-intro">A profile sets the values under Fine-tune and, when saved, every camera’s motion detection.</p>
    <div class="choices" role="radiogroup" aria-label="Server load">
      ${PROFILES.map((p) => html`<label class=${'choice' + (current === p.id ? ' on' : '')} key=${p.id}>
        <input type="radio" name="perf-profile" value=${p.id} checked=${current === p.id} onClick=${() => onPick(p.id)} />
        <span><strong>${p.label}</strong><span class="muted">${p.what}</span>
          <span class="muted perf-values">${profileLine(p)}</span></span>
      </label>`)}
    </div>
    ${!current && html`<p class="muted perf-note">No profile is in use: the values under Fine-tune match none of them.</p>`}
    ${picked && html`<p class="muted perf-note" role="status">Saving also sets motion detection on every camera.</p>`}
    ${failed && failed.length > 0 && html`<div class="alert-box perf-failed" role="alert">
      <p>${failedText(failed.length)}:</p>
      <ul>${failed.map((f) => html`<li key=${f.id}><strong>${f.name}</strong>: ${f.error}</li>`)}</ul>
    </div>`}
  </section>`;
}

function UsageCard() {
  const sys = usePoll(() => getSystem(), 5000);
  let body;
  if (sys.data === undefined && sys.error) body = html`<p class="form-error">${messageOf(sys.error)}</p>`;
  else if (sys.data === undefined) body = html`<${Placeholder} lines=${2} height="2.6em" />`;
  else {
    const f = usageFigures(sys.data);
    body = html`
      <div class="figures">
        <div class="figure"><span class="figure-label">Processor</span><span class="figure-value">${f.cpu}</span></div>
        <div class="figure"><span class="figure-label">Memory</span><span class="figure-value">${f.memory}</span></div>
        <div class="figure"><span class="figure-label">Processor cores</span><span class="figure-value">${f.cores}</span></div>
        <div class="figure"><span class="figure-label">Hardware acceleration</span><span class="figure-value">${f.hardware}</span></div>
      </div>
      ${(f.gpu || !f.detailed) && html`<p class="muted small">${f.gpu && 'Video hardware: ' + f.gpu + '. '}${
        !f.detailed && 'Detailed process figures are shown on Linux/Unraid.'}</p>`}
      ${sys.error && html`<p class="form-error">${messageOf(sys.error)}</p>`}`;
  }
  return html`<section class="card settings-card">
    <h2>What it's using right now</h2>
    ${body}
  </section>`;
}

function FineTuneCard({ perf, settings }) {
  const pick = (key, label, options, opts = {}) => html`<${Field} label=${label} hint=${opts.hint}>${(id) => html`<${Select}
    id=${id} value=${String(perf[key] ?? opts.empty ?? '')} options=${choicesWith(options, perf[key] ?? opts.empty, opts.other)}
    onChange=${(v) => settings.set('performance.' + key, opts.text ? v : Number(v))} />`}<//>`;
  return html`<section class="card settings-card">
    <h2>Fine-tune</h2>
    <div class="perf-grid">
      ${pick('hwaccel', 'Hardware acceleration', HWACCEL, { text: true, empty: 'auto', other: (v) => v || 'Off' })}
      ${pick('maxFFmpeg', 'Video jobs at once', JOBS, { other: (v) => (v < 1 ? '2 (the default)' : String(v)) })}
      ${pick('gifWidth', 'GIF width', GIF_WIDTHS, { other: (v) => (v === 0 ? '480 px (the default)' : v + ' px') })}
      ${pick('gifFps', 'GIF frames', GIF_FPS, { other: (v) => (v === 0 ? '6 a second (the default)' : v + ' a second') })}
      ${pick('gifSeconds', 'GIF length', GIF_SECONDS, { other: gifSecondsText })}
      ${pick('snapWidth', 'Event picture width', SNAP_WIDTHS, { other: (v) => v + ' px' })}
    </div>
  </section>`;
}
