// A thousand downloads waiting their turn against a media server on loopback that
// trickles (three on the wire, the rest queued), against the same app idle: the app
// process's threads, the whole tree's PSS, `settings_get`'s answer time (median of
// RUNS calls from the main page) and the region shortcut pressed through the X
// server until the overlay page has painted (median of PRESSES, from the press to
// the page's own "painted" mark). Prints each figure beside idle, its target and the
// load. See README.md.
import fs from 'node:fs';
import path from 'node:path';
import { App, makeSandbox, sleep, startedMainPage, waitFor } from '../tests/e2e/lib/app.mjs';
import { trickleServer } from '../tests/e2e/lib/trickle.mjs';
import { overlayWindow, xdotool } from '../tests/e2e/lib/xdotool.mjs';
import { treePssKiB } from './lib/process-memory.mjs';

const runs = Number(process.argv[2] || 200);
const presses = Number(process.argv[3] || 7);
const TRANSFERS = 1000;

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const threads = (pid) => fs.readdirSync(`/proc/${pid}/task`).length;

async function settingsGetMs(page) {
  const times = await page.evaluate(`(async () => {
    const out = [];
    for (let i = 0; i < ${runs}; i += 1) {
      const t0 = performance.now();
      await __APP_SHELL__.core.invoke('settings_get');
      out.push(performance.now() - t0);
    }
    return out;
  })()`);
  return median(times);
}

// The lowest of a few readings a second apart, as memory being handed back settles.
async function settledTreeMiB(app, page) {
  await page.send('HeapProfiler.collectGarbage');
  let low = Infinity;
  for (let i = 0; i < 4; i++) {
    await sleep(1000);
    low = Math.min(low, treePssKiB(app.proc.pid) / 1024);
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
  const settingsGet = await settingsGetMs(page);
  const painted = await shortcutPaintedMs(overlay);
  const tree = await settledTreeMiB(app, page);
  return { threads: threads(app.proc.pid), tree, settingsGet, painted, load: `${loadBefore} -> ${load()}` };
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
  await settingsGetMs(page); // warm-up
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

  const line = (what, a, b, unit, target, met) =>
    console.log(`${what.padEnd(44)} idle ${a.toFixed(unit === 'MiB' || unit === 'ms' ? 1 : 0).padStart(8)} ${unit}`
      + `  with ${TRANSFERS} queued ${b.toFixed(unit === 'MiB' || unit === 'ms' ? 1 : 0).padStart(8)} ${unit}`
      + `  target ${target}: ${met ? 'met' : 'MISSED'}`);
  console.log(`${TRANSFERS} downloads started, ${onWire} on the wire`);
  line('app process threads', idle.threads, loaded.threads, '', `<= idle + 16`, loaded.threads <= idle.threads + 16);
  line('whole-tree PSS', idle.tree, loaded.tree, 'MiB', `<= idle + 64 MiB`, loaded.tree <= idle.tree + 64);
  line(`settings_get median of ${runs}`, idle.settingsGet, loaded.settingsGet, 'ms', `<= 2x idle`,
    loaded.settingsGet <= 2 * idle.settingsGet);
  line(`shortcut to overlay painted, median of ${presses}`, idle.painted, loaded.painted, 'ms', `<= 1.2x idle`,
    loaded.painted <= 1.2 * idle.painted);
  console.log(`load (1, 5, 15 min) over the idle figures: ${idle.load}; over the queued ones: ${loaded.load}`);

  await page.evaluate(`Promise.all(${JSON.stringify(urls)}.map((key) =>
    __APP_SHELL__.core.invoke('captures_transfer_cancel', { key }).catch(() => null)))`);
  await page.evaluate('Promise.all(window.__queued)');
} finally {
  await app.stop();
  server.close();
  app.cleanup();
}
