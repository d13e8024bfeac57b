// A region capture completed -> its preview on screen, RUNS captures in one run of the
// real app, signed in at the stand-in service, saving PNGs into Pictures, the shutter
// sound really played (the test desktop's PulseAudio with a null sink). Each capture
// starts GAP ms after the one before has shown its preview, so that one's completion
// chime has ended and the sound server is idle again, as between a person's captures.
// Per capture, from the overlay page's completion (its own bridge): the preview window
// mapped (bench_window_maps: the map event) and the preview page's first paint.
// Prints every capture, then the first, the median, the 95th percentile and the
// maximum beside the shutter sound's length and the quickest quarter's mean, and
// whether every capture lies within 300 ms of that quarter.
// Usage: node capture-preview.mjs WINDOW_MAPS_BIN RUNS [GAP_MS]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { App, CdpSession, invoke, sleep, startedMainPage, waitFor } from '../tests/e2e/lib/app.mjs';
import { pictureDataUrl } from './lib/overlay-picture.mjs';

const [mapsBin, runsArg, gapArg] = process.argv.slice(2);
const runs = Number(runsArg || 16);
const gap = Number(gapArg || 3000);
const WITHIN_MS = 300;
const sounds = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'frontend', 'assets', 'sounds');

// The length of a plain PCM WAV from its header (the "data" chunk over the byte rate).
function wavLengthMs(file) {
  const b = fs.readFileSync(file);
  const byteRate = b.readUInt32LE(28);
  for (let at = 12; at + 8 <= b.length; at += 8 + b.readUInt32LE(at + 4)) {
    if (b.toString('latin1', at, at + 4) === 'data') return (b.readUInt32LE(at + 4) / byteRate) * 1000;
  }
  throw new Error(`no data chunk in ${file}`);
}

const sorted = (v) => [...v].sort((a, b) => a - b);
const percentile = (v, p) => sorted(v)[Math.min(v.length - 1, Math.ceil((p / 100) * v.length) - 1)];
const median = (v) => {
  const s = sorted(v);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const quickestQuarter = (v) => {
  const q = sorted(v).slice(0, Math.max(1, Math.floor(v.length / 4)));
  return q.reduce((a, b) => a + b, 0) / q.length;
};

const titles = ['Capture Preview', 'Aufnahme-Vorschau'];
const maps = spawn(mapsBin, titles, { stdio: ['pipe', 'pipe', 'inherit'] });
const mapped = [];
const ready = new Promise((resolve) => {
  readline.createInterface({ input: maps.stdout }).on('line', (line) => {
    if (line === 'ready') resolve();
    else mapped.push(Number(line.split(' ')[0]));
  });
});

const app = new App();
try {
  await ready;
  await app.start();
  const main = await startedMainPage(app);
  const patched = await invoke(main, 'settings_patch', {
    partial: { capture: { saveLocationMode: 'pictures', useDateSubfolder: false, imageExtension: 'png',
      fileNamePattern: 'Preview %ms', fileExistsAction: 'append_number', uploadToCloudAfterCapture: false,
      copyToClipboard: false } },
  });
  if (!patched.ok) throw new Error(`settings_patch: ${patched.e}`);
  const overlay = await app.page(/region-overlay\.html/);
  // The start's own work (the hidden windows made ready, the session checked) is over.
  await sleep(4000);
  const seenTargets = new Set((await app.targets()).map((t) => t.id));
  const rows = [];
  for (let i = 0; i < runs; i++) {
    const opened = await invoke(main, 'region_overlay_open');
    if (!opened.ok) throw new Error(`region_overlay_open: ${opened.e}`);
    await waitFor('the overlay started', () => overlay.evaluate(
      "document.getElementById('toolbar').classList.contains('visible')"), { interval: 20 });
    // An 800x600 region, drawn before the clock starts.
    await overlay.evaluate(`window.__shot = ${pictureDataUrl({ width: 800, height: 600, blocks: 800, shift: i })}; true`);
    const mapsBefore = mapped.length;
    const started = await overlay.evaluate(`(() => {
      const at = performance.timeOrigin + performance.now();
      window.__completion = window.regionOverlay.complete({ dataUrl: window.__shot });
      return at; })()`);
    const shownAt = await waitFor('the preview window mapped', () => mapped.slice(mapsBefore).find((t) => t >= started),
      { interval: 2, timeout: 20000 });
    const target = await waitFor('the preview page', async () => (await app.targets()).find(
      (t) => t.type === 'page' && /capture-preview\.html/.test(t.url) && !seenTargets.has(t.id)), { interval: 5 });
    seenTargets.add(target.id);
    const preview = await new CdpSession(target.webSocketDebuggerUrl).open();
    let paintedAt;
    try {
      paintedAt = await waitFor('the preview painted', () => preview.evaluate(`(() => {
        const p = performance.getEntriesByName('first-contentful-paint')[0];
        return p ? performance.timeOrigin + p.startTime : 0; })()`), { interval: 10, timeout: 20000 });
      const saved = await overlay.evaluate('window.__completion');
      if (!saved?.ok) throw new Error(`the capture was not saved: ${JSON.stringify(saved)}`);
      // The window closes under the call: its answer may never come.
      await preview.evaluate('window.capturePreview.dismiss()').catch(() => {});
    } finally {
      preview.close();
    }
    const row = { mapped: shownAt - started, painted: paintedAt - started };
    rows.push(row);
    console.log(`  capture ${String(i + 1).padStart(2)}: window mapped ${row.mapped.toFixed(0)} ms, `
      + `page painted ${row.painted.toFixed(0)} ms after the completion`);
    await sleep(gap);
  }
  const shutter = wavLengthMs(path.join(sounds, 'CaptureSound.wav'));
  let met = true;
  for (const [what, key] of [['window mapped', 'mapped'], ['page painted', 'painted']]) {
    const v = rows.map((r) => r[key]);
    const quarter = quickestQuarter(v);
    const worst = Math.max(...v);
    met &&= worst <= quarter + WITHIN_MS;
    console.log(`${what}, ${v.length} captures: first ${v[0].toFixed(0)} ms, median ${median(v).toFixed(0)} ms, `
      + `95th percentile ${percentile(v, 95).toFixed(0)} ms, max ${worst.toFixed(0)} ms; `
      + `quickest quarter ${quarter.toFixed(0)} ms, max - quarter ${(worst - quarter).toFixed(0)} ms `
      + `(target <= ${WITHIN_MS}: ${worst <= quarter + WITHIN_MS ? 'met' : 'MISSED'})`);
  }
  console.log(`shutter sound ${shutter.toFixed(0)} ms; gap ${gap} ms; `
    + `load ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}; ${met ? 'all met' : 'MISSED'}`);
} finally {
  maps.stdin.end();
  await app.stop();
  app.cleanup();
}
