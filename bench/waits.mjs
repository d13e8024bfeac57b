// A quick command while the app waits on the outside: `settings_get`'s answer time
// (median of RUNS calls from the main page) idle and again while 8 downloads trickle
// from a scripted slow service on loopback and the export dialog has been asked for
// 8 times; the app's memory (PSS of its process tree, and of the app process alone)
// idle and under that load; then a storm of malformed calls (every command, 48 in
// flight) for STORM_MS with its call count and the memory after it, STORMS times.
// See README.md.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { App, makeSandbox, sleep, startedMainPage, waitFor } from '../tests/e2e/lib/app.mjs';
import { runStorm } from '../tests/e2e/lib/storm.mjs';
import { shortcutOpensWindow } from '../tests/e2e/lib/trickle.mjs';
import { overlayWindow, pickerWindow } from '../tests/e2e/lib/xdotool.mjs';
import { settingsGetMs } from './lib/page-timing.mjs';
import { treePssKiB, treePssPartsKiB } from './lib/process-memory.mjs';

const runs = Number(process.argv[2] || 200);
const stormMs = Number(process.argv[3] || 120000);
const storms = Number(process.argv[4] || 1);


function appPssKiB(pid, field = 'Pss') {
  const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : 0;
}

// Anonymous and shared-memory pages only: the file-backed share of the PSS rises and
// falls by tens of MiB as other programs mapping the same libraries (another app's
// web engine) start and end, which says nothing about what the storm left.
const ownKiB = (parts) => parts.anon + parts.shmem;

// `held`: the tree as the app holds it, before the page's garbage is collected for
// the other figures (the engine collects it only when the page allocates again).
// Without `collect` there is only that.
async function memory(app, page, { collect = true } = {}) {
  const pid = app.proc.pid;
  const held = treePssKiB(pid);
  if (!collect) return { held };
  await page.send('HeapProfiler.collectGarbage');
  await sleep(1000);
  return {
    held, tree: treePssKiB(pid), app: appPssKiB(pid),
    treeOwn: ownKiB(treePssPartsKiB(pid)), appOwn: appPssKiB(pid, 'Pss_Anon') + appPssKiB(pid, 'Pss_Shmem'),
  };
}

// The same figures without the file-backed pages, the app and its web processes apart.
const ownLine = (what, now, idle, idleName = 'idle') => {
  const web = (m) => m.treeOwn - m.appOwn;
  return `  ${what} without file-backed pages: tree ${mib(now.treeOwn)} MiB (+${mib(now.treeOwn - idle.treeOwn)}),`
    + ` app process +${mib(now.appOwn - idle.appOwn)}, web processes +${mib(web(now) - web(idle))} MiB over ${idleName}`;
};

// Two bytes a second, never finished.
async function trickleServer() {
  const sockets = new Set();
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': '100000000' });
    const timer = setInterval(() => res.write('..'), 1000);
    res.on('close', () => clearInterval(timer));
  });
  srv.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    url: (name) => `http://127.0.0.1:${srv.address().port}/trickle/${name}`,
    close: () => { for (const s of sockets) s.destroy(); srv.close(); },
  };
}

const mib = (kib) => (kib / 1024).toFixed(1);

const server = await trickleServer();
const sandbox = makeSandbox('pixtrove-bench-waits-');
const folder = path.join(sandbox.home, 'shots');
fs.mkdirSync(folder, { recursive: true });
const app = new App({ sandbox });
try {
  await app.start();
  const page = await startedMainPage(app);
  await page.evaluate(`__APP_SHELL__.core.invoke('settings_patch', { partial: { capture: {
    saveLocationMode: 'custom', customSavePath: ${JSON.stringify(folder)}, useDateSubfolder: false } } })`);
  await sleep(3000);
  await settingsGetMs(page, runs);  // warm-up
  const idleMs = await settingsGetMs(page, runs);
  const idleMem = await memory(app, page);

  await page.evaluate(`(() => {
    for (let i = 0; i < 8; i += 1) {
      window.desktopApi.downloadCloudMedia({ mediaUrl: ${JSON.stringify(server.url('x'))} + i, originalName: 'd' + i + '.png' })
        .catch(() => {});
      window.backupRestore.exportBackup({ includeSettings: true, includeHistory: true }).catch(() => {});
    }
    return true;
  })()`);
  await sleep(3000);
  const loadedMs = await settingsGetMs(page, runs);
  const loadedMem = await memory(app, page);

  console.log(`settings_get median of ${runs}: idle ${idleMs.toFixed(2)} ms, with 8 trickling downloads and 8 export asks ${loadedMs.toFixed(2)} ms`
    + ` (${(loadedMs / idleMs).toFixed(2)}x; target <= 2x)`);
  console.log(`memory PSS: tree idle ${mib(idleMem.tree)} MiB, loaded ${mib(loadedMem.tree)} MiB (+${mib(loadedMem.tree - idleMem.tree)} MiB; target <= +64 MiB);`
    + ` app process idle ${mib(idleMem.app)} MiB, loaded ${mib(loadedMem.app)} MiB (+${mib(loadedMem.app - idleMem.app)} MiB)`);

  // Cancel the downloads and close the dialog, then the storm.
  for (let i = 0; i < 8; i += 1) {
    await page.evaluate(`__APP_SHELL__.core.invoke('captures_transfer_cancel', { key: ${JSON.stringify(server.url('x'))} + ${i} })`);
  }
  // What the first opening of each capture window keeps is measured apart, so the
  // storm's own growth is held against a window that has been used once; a minute of
  // rest first, as after the storm.
  await app.page(/region-overlay\.html/, { timeout: 60000 });
  const picker = await app.page(/monitor-picker\.html/, { timeout: 60000 });
  await waitFor('the picker page loaded', () => picker.evaluate('typeof window.__monitorPickerBoot === "function"'));
  // A capture window's first showing gives it frame buffers of the desktop's size
  // (the engine's output and its copies, the window's shared-memory backing store),
  // which it keeps for the next opening; the storm opens both windows too.
  for (const [key, shownWindow] of [['ctrl+shift+r', overlayWindow], ['ctrl+shift+m', pickerWindow]]) {
    await shortcutOpensWindow(key, shownWindow, { openMs: 1500 });
    await sleep(1000);
  }
  await sleep(60000);
  const warmMem = await memory(app, page);
  console.log(`memory PSS after one opening of the region overlay and of the monitor picker: tree ${mib(warmMem.tree)} MiB`
    + ` (+${mib(warmMem.tree - idleMem.tree)} MiB over idle), app process +${mib(warmMem.app - idleMem.app)} MiB`);
  console.log(ownLine('after those openings', warmMem, idleMem));

  for (let round = 1; round <= storms; round += 1) {
    // PIXTROVE_STORM_SEED runs the same storms again (the second one seed + 1, and so on).
    const seed = process.env.PIXTROVE_STORM_SEED ? Number(process.env.PIXTROVE_STORM_SEED) + round - 1 : undefined;
    // The rest is the app's own: a capture window the storm left open would hold
    // its picture through it.
    const stormed = await runStorm(app, page, { ms: stormMs, seed, closeCaptureWindows: true });
    // As held: a collection here would take from the rest's own reading what the
    // engine itself would have left.
    const afterStorm = await memory(app, page, { collect: false });
    const { final } = stormed;
    const answered = await waitFor('settings_get after the storm', () => page.evaluate(`__APP_SHELL__.core.invoke('settings_get').then(() => true)`));
    console.log(`storm ${round} of ${stormMs / 1000} s (seed ${stormed.seed}): ${final.started} calls (${(final.started / (stormMs / 1000)).toFixed(0)}/s),`
      + ` ${final.rejected} rejected, ${final.outstanding.length} unsettled, page answering: ${answered}`);
    console.log(`memory PSS right after the storm, before the page's garbage is collected: tree ${mib(afterStorm.held)} MiB`
      + ` (+${mib(afterStorm.held - idleMem.held)} MiB over idle, +${mib(afterStorm.held - warmMem.held)} MiB over the windows opened once)`);
    await page.evaluate('delete window.__storm; true');
    await sleep(60000);
    const rested = await memory(app, page);
    console.log(`memory PSS after a minute of rest: tree ${mib(rested.tree)} MiB (+${mib(rested.tree - idleMem.tree)} MiB over idle;`
      + ` +${mib(rested.tree - warmMem.tree)} MiB over the windows opened once, target <= +64 MiB), app process ${mib(rested.app)} MiB`
      + ` (+${mib(rested.app - warmMem.app)} MiB over the windows opened once); load ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
    console.log(`  before the page's garbage is collected: tree ${mib(rested.held)} MiB (+${mib(rested.held - idleMem.held)} MiB over idle,`
      + ` +${mib(rested.held - warmMem.held)} MiB over the windows opened once)`);
    console.log(ownLine('after the rest', rested, warmMem, 'the windows opened once'));
  }
} finally {
  await app.stop();
  server.close();
  app.cleanup();
}
