// The press -> overlay road as a user sees it: starts the app signed in at the
// stand-in service (loopback), waits for it to settle, then lets
// bench_freeze_latency_press press the shortcut once per run and watch the probes
// and the toolbar's place; with --peer=MODE a run of the reference tool (the press
// tool's MODE, e.g. flameshot-key) follows each of the app's, so a change of the
// machine's load falls on both alike. Prints the runs, where the page's time went,
// the memory the whole process tree holds before the first opening and after the
// last, "app median picture|mapped|live|toolbar <ms>" and, with a peer,
// "peer median picture|mapped <ms>".
// Usage: node freeze-latency.mjs APP PRESS_BIN RUNS PAINTER_FIFO [--peer=MODE] X,Y [X,Y ...]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { App, invoke, sleep, waitFor } from '../tests/e2e/lib/app.mjs';
import { treePssPartsKiB } from './lib/process-memory.mjs';

const [appBin, pressBin, runsText, painter, ...rest] = process.argv.slice(2);
const peerMode = rest.find((a) => a.startsWith('--peer='))?.slice('--peer='.length);
const probes = rest.filter((a) => !a.startsWith('--peer='));
process.env.PIXTROVE_BIN = appBin;
const runs = Number(runsText || 9);
// Openings before the memory is read again (the first, not timed, included).
const OPENINGS = 10;

// The whole tree's PSS in MiB (the web engine's processes too) with its anonymous,
// file and shared-memory shares: the reading of the lowest of a few a second apart,
// since memory being handed back settles.
async function settledPss(pid) {
  let low = null;
  for (let i = 0; i < 4; i++) {
    await sleep(1000);
    const now = treePssPartsKiB(pid);
    if (!low || now.pss < low.pss) low = now;
  }
  return Object.fromEntries(Object.entries(low).map(([k, v]) => [k, v / 1024]));
}

const median = (values) => {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : NaN;
};

const app = new App();
try {
  await app.start();
  const main = await app.page(/\/src\/index\.html/, { timeout: 60000 });
  await waitFor('the main page to finish starting', () =>
    main.evaluate("document.readyState === 'complete' && !document.documentElement.classList.contains('app-booting')"),
  { timeout: 60000 });
  const overlay = await app.page(/region-overlay\.html/, { timeout: 60000 });
  // Nothing of the app on the desktop: its main window's colours could pass for the toolbar's.
  await invoke(main, 'window_minimize');
  // The window manager keeps the override-redirect picture above windows mapped
  // later: once the app's windows exist, the picture goes to the bottom.
  fs.appendFileSync(painter, 'lower\n');
  await sleep(3000); // late start-up work settles, as a user's first press would find it
  const idle = await settledPss(app.proc.pid);

  // The toolbar: centred at the top of the primary monitor (the whole screen here);
  // a point in its top padding shows its background. Once the first opening has laid
  // it out, points in its padding at all four corners and the top centre: the toolbar
  // counts as painted only when the whole of it is.
  const screen = await overlay.evaluate('({ w: screen.width, h: screen.height })');
  let toolbarAt = [`--toolbar=${Math.round(screen.w / 2)},14,141416`];
  const toolbarPoints = async () => {
    const r = await overlay.evaluate(`(() => { const r = document.getElementById('toolbar').getBoundingClientRect();
      return [r.left, r.top, r.right, r.bottom].map(Math.round); })()`);
    const [left, top, right, bottom] = r;
    if (right - left < 64 || bottom - top < 24) return toolbarAt;
    const at = [[left + 16, top + 5], [right - 16, top + 5], [left + 16, bottom - 5], [right - 16, bottom - 5],
      [(left + right) >> 1, top + 5]];
    return at.map(([x, y]) => `--toolbar=${x},${y},141416`);
  };
  let step = 1000;
  const press = (mode = 'app') => {
    step += 100000;
    const args = mode === 'app' ? ['1', 'app', ...toolbarAt] : ['1', mode];
    try {
      return execFileSync(pressBin, [...args, `--step=${step}`, ...probes], { encoding: 'utf8' });
    } catch (e) {
      // A run that failed still prints its line (times -1), so the others count.
      return e.stdout || 'run 1: picture -1 ms, mapped -1 ms, toolbar -1 ms (pressed at 0 ms since the epoch)';
    }
  };
  // Where a run's page time went, from the overlay page's own timeline, in ms after the press.
  const pageSteps = async (pressOut) => {
    const steps = await overlay.evaluate(`(() => {
      const at = {};
      for (const m of performance.getEntriesByType('mark')) at[m.name.replace('region-overlay:', '')] = m.startTime;
      return { origin: performance.timeOrigin, ...at };
    })()`);
    const pressed = Number(pressOut.match(/pressed at ([\d.]+)/)[1]);
    const out = {};
    for (const name of ['restart', 'init', 'toolbar', 'painted', 'live', 'show', 'image']) {
      out[name] = steps[name] === undefined ? NaN : steps.origin + steps[name] - pressed;
    }
    return { page: out, live: out.live };
  };
  const timesOf = (out) => {
    const m = out.match(/picture ([\d.-]+) ms, mapped ([\d.-]+) ms, toolbar ([\d.-]+) ms/);
    const [picture, mapped, toolbar] = m.slice(1).map(Number).map((v) => (v < 0 ? NaN : v));
    return { picture, mapped, toolbar };
  };
  const describe = ({ page: s }) => `page restarted ${s.restart.toFixed(0)}, its input live ${s.live.toFixed(0)}, `
    + `toolbar built ${s.toolbar.toFixed(0)}, show asked ${s.show.toFixed(0)}, `
    + `page's copy of the picture loaded ${s.image.toFixed(0)}`;

  const firstOut = press();
  const first = timesOf(firstOut);
  const firstSteps = await pageSteps(firstOut);
  toolbarAt = await toolbarPoints();
  const rows = [];
  const peerRows = [];
  for (let i = 0; i < runs; i++) {
    const out = press();
    const row = { ...timesOf(out), ...(await pageSteps(out)) };
    rows.push(row);
    console.log(`    run ${i + 1}: picture ${row.picture.toFixed(1)} ms, mapped ${row.mapped.toFixed(1)} ms, `
      + `page input live ${row.live.toFixed(1)} ms, toolbar on screen ${row.toolbar.toFixed(1)} ms`);
    if (!peerMode) continue;
    const peer = timesOf(press(peerMode));
    peerRows.push(peer);
    console.log(`    run ${i + 1}: ${peerMode} picture ${peer.picture.toFixed(1)} ms, mapped ${peer.mapped.toFixed(1)} ms`);
  }
  for (let opened = 1 + runs; opened < OPENINGS; opened++) press();
  const after = await settledPss(app.proc.pid);
  // The app lets the overlay's desktop-sized buffers go once it has stayed closed for
  // 5 s; the readings above fall inside that rest.
  await sleep(3000);
  const rested = await settledPss(app.proc.pid);

  console.log(`  first press after start (not counted): picture ${first.picture.toFixed(1)} ms, `
    + `toolbar ${first.toolbar.toFixed(1)} ms`);
  console.log(`    ms after the press: ${describe(firstSteps)}`);
  console.log(`    last run, ms after the press: ${describe(rows[rows.length - 1])}`);
  const picture = screen.w * screen.h * 4 / 2 ** 20;
  const limit = idle.pss + 1.1 * picture + 16;
  const growth = (at) => ['anon', 'file', 'shmem'].map((k) => `${k} +${(at[k] - idle[k]).toFixed(1)}`).join(', ');
  console.log(`  memory, whole tree PSS: idle ${idle.pss.toFixed(1)} MiB, after ${Math.max(OPENINGS, 1 + runs)} openings `
    + `${after.pss.toFixed(1)} MiB (+${(after.pss - idle.pss).toFixed(1)}: ${growth(after)}), at rest (8–11 s after the last closed) `
    + `${rested.pss.toFixed(1)} MiB (+${(rested.pss - idle.pss).toFixed(1)}: ${growth(rested)}); limit idle + 1.1 x `
    + `${picture.toFixed(1)} + 16 = ${limit.toFixed(1)} MiB: ${rested.pss <= limit ? 'met' : 'MISSED'}`);
  for (const key of ['picture', 'mapped', 'live', 'toolbar']) {
    console.log(`app median ${key} ${median(rows.map((r) => r[key])).toFixed(1)}`);
  }
  for (const key of peerMode ? ['picture', 'mapped'] : []) {
    console.log(`peer median ${key} ${median(peerRows.map((r) => r[key])).toFixed(1)}`);
  }
} finally {
  await app.stop();
  app.cleanup();
}
