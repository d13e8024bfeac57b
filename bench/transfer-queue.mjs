// A thousand downloads waiting their turn against a media server on loopback that
// trickles (three on the wire, the rest queued), against the same app idle: the app
// process's threads, the whole tree's PSS, `settings_get`'s answer time (median of
// RUNS calls from the main page) and the region shortcut pressed through the X
// server until the overlay page has painted (median of PRESSES, from the press to
// the page's own "painted" mark), then the same idle again once all are cancelled.
// Prints each figure beside idle, its target and the load. See README.md.
import fs from 'node:fs';
import path from 'node:path';
import { App, makeSandbox, sleep, startedMainPage, waitFor } from '../tests/e2e/lib/app.mjs';
import { trickleServer } from '../tests/e2e/lib/trickle.mjs';
import { overlayWindow, xdotool } from '../tests/e2e/lib/xdotool.mjs';
import { median, settingsGetMs } from './lib/page-timing.mjs';
import { treePssKiB, treeRssKiB } from './lib/process-memory.mjs';

const runs = Number(process.argv[2] || 200);
const presses = Number(process.argv[3] || 11);
const TRANSFERS = 1000;

const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const threads = (pid) => fs.readdirSync(`/proc/${pid}/task`).length;


// The lowest of a few readings a second apart, as memory being handed back settles:
// the whole tree's PSS and RSS in MiB.
async function settledTreeMiB(app, page) {
  await page.send('HeapProfiler.collectGarbage');
  const low = { pss: Infinity, rss: Infinity };
  for (let i = 0; i < 4; i++) {
    await sleep(1000);
    low.pss = Math.min(low.pss, treePssKiB(app.proc.pid) / 1024);
    low.rss = Math.min(low.rss, treeRssKiB(app.proc.pid) / 1024);
  }
  return low;
}

// Press to the overlay page's "painted" mark of that opening, then Escape until it is gone.
async function shortcutPaintedMs(overlay) {
  const times = [];
  for (let i = 0; i < presses; i++) {
    const pressed = Date.now();
    xdotool('key', 'ctrl+shift+r');
    const painted = await waitFor('the overlay painted', () => overlay.evaluate(`(() => {
      const m = performance.getEntriesByName('region-overlay:painted')[0];
      const at = m ? performance.timeOrigin + m.startTime : 0;
      return at > ${pressed} ? at : 0;
    })()`), { timeout: 30000, interval: 5 });
    times.push(painted - pressed);
    const id = await waitFor('the overlay mapped', () => overlayWindow(), { timeout: 20000 });
    await waitFor('the overlay gone', () => {
      if (!overlayWindow()) return true;
      try {
        xdotool('windowactivate', '--sync', id, 'key', '--clearmodifiers', 'Escape');
      } catch { /* gone meanwhile */ }
      return false;
    }, { interval: 500 });
    await sleep(1000);
  }
  return median(times);
}

async function figures(app, page, overlay) {
  const loadBefore = load();
  const settingsGet = await settingsGetMs(page, runs);
  const painted = await shortcutPaintedMs(overlay);
  const { pss, rss } = await settledTreeMiB(app, page);
  return { threads: threads(app.proc.pid), pss, rss, settingsGet, painted, load: `${loadBefore} -> ${load()}` };
}

const server = await trickleServer();
const sandbox = makeSandbox('pixtrove-bench-transfers-');
const folder = path.join(sandbox.home, 'shots');
fs.mkdirSync(folder, { recursive: true });
const app = new App({ sandbox });
try {
  await app.start();
  const page = await startedMainPage(app);
  const overlay = await app.page(/region-overlay\.html/, { timeout: 60000 });
  await page.evaluate(`__APP_SHELL__.core.invoke('settings_patch', { partial: { capture: {
    saveLocationMode: 'custom', customSavePath: ${JSON.stringify(folder)}, useDateSubfolder: false } } })`);
  await sleep(3000);
  await settingsGetMs(page, runs); // warm-up
  await shortcutPaintedMs(overlay);
  const idle = await figures(app, page, overlay);

  const urls = Array.from({ length: TRANSFERS }, (_, i) => server.url(`q${i}`));
  await page.evaluate(`(() => {
    window.__queued = ${JSON.stringify(urls)}.map((mediaUrl, i) =>
      __APP_SHELL__.core.invoke('desktop_api_download_cloud_media', { opts: { mediaUrl, originalName: 'q' + i + '.png' } })
        .catch(() => null));
    return true;
  })()`);
  await waitFor('three transfers on the wire', () => server.open === 3);
  await sleep(3000);
  const loaded = await figures(app, page, overlay);
  const onWire = server.open;

  // The same figures idle again once every download is cancelled: the times are
  // held against the mean of both idle halves, so a load that drifts during the run
  // falls on both sides alike.
  await page.evaluate(`Promise.all(${JSON.stringify([...urls].reverse())}.map((key) =>
    __APP_SHELL__.core.invoke('captures_transfer_cancel', { key }).catch(() => null)))`);
  await page.evaluate('Promise.all(window.__queued)');
  await waitFor('every connection closed', () => server.open === 0);
  const after = await figures(app, page, overlay);

  const digits = (unit) => (unit ? 1 : 0);
  const line = (what, key, unit, target, reference, met) =>
    console.log(`${what.padEnd(44)} idle ${idle[key].toFixed(digits(unit)).padStart(7)}`
      + `  queued ${loaded[key].toFixed(digits(unit)).padStart(7)}  idle after ${after[key].toFixed(digits(unit)).padStart(7)} ${unit}`
      + `  target ${target} (${reference.toFixed(digits(unit))}): ${met ? 'met' : 'MISSED'}`);
  const meanIdle = (key) => (idle[key] + after[key]) / 2;
  console.log(`${TRANSFERS} downloads started, ${onWire} on the wire`);
  line('app process threads', 'threads', '', '<= idle + 16', idle.threads + 16, loaded.threads <= idle.threads + 16);
  // Memory against the lower idle half: a start-up still settling or other programs'
  // pages shared with the tree only raise a reading.
  for (const [what, key] of [['whole-tree RSS', 'rss'], ['whole-tree PSS', 'pss']]) {
    const base = Math.min(idle[key], after[key]);
    line(what, key, 'MiB', '<= lower idle + 64 MiB', base + 64, loaded[key] <= base + 64);
  }
  line(`settings_get median of ${runs}`, 'settingsGet', 'ms', '<= 2x mean idle', 2 * meanIdle('settingsGet'),
    loaded.settingsGet <= 2 * meanIdle('settingsGet'));
  line(`shortcut to overlay painted, median of ${presses}`, 'painted', 'ms', '<= 1.2x mean idle',
    1.2 * meanIdle('painted'), loaded.painted <= 1.2 * meanIdle('painted'));
  console.log(`load (1, 5, 15 min) idle: ${idle.load}; queued: ${loaded.load}; idle after: ${after.load}`);
} finally {
  await app.stop();
  server.close();
  app.cleanup();
}
