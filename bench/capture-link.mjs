// Capture saved -> its link on the clipboard, RUNS times: a 1920x1080 region saved
// through the overlay page's own completion with copy and upload after capture on.
// The saved moment is the file's rename into the folder (inotify); the clipboard is
// read with xclip until it holds this capture's link. Prints each run, the median,
// the moment the image was first on the clipboard, and the load.
// Usage: node capture-link.mjs RUNS
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { App, invoke, saveCapturesInto, sleep, startedMainPage, waitFor } from '../tests/e2e/lib/app.mjs';
import { pictureDataUrl } from './lib/overlay-picture.mjs';

const runs = Number(process.argv[2] || 9);
const LIMIT_MS = 500;

const clipboard = (target) => new Promise((resolve) => {
  const args = ['-selection', 'clipboard', '-o', ...(target ? ['-t', target] : [])];
  execFile('xclip', args, { encoding: target ? 'buffer' : 'utf8', timeout: 5000 }, (error, out) =>
    resolve(error ? null : out));
});

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

const app = new App();
let watcher = null;
try {
  await app.start();
  const main = await startedMainPage(app);
  const folder = fs.mkdtempSync(path.join(app.sandbox.home, 'shots-'));
  await saveCapturesInto(main, folder, { uploadToCloudAfterCapture: true, copyToClipboard: true, fileNamePattern: 'Link' });
  const overlay = await app.page(/region-overlay\.html/);
  await sleep(2000);
  const saved = [];
  watcher = fs.watch(folder, (kind, name) => {
    if (name && name.endsWith('.png') && !name.startsWith('.')) saved.push({ name, at: performance.now() });
  });
  const links = [];
  const imageAfter = [];
  let previous = null;
  for (let i = 0; i < runs; i++) {
    const opened = await invoke(main, 'region_overlay_open');
    if (!opened.ok) throw new Error(`region_overlay_open: ${opened.e}`);
    await waitFor('the overlay page started', () => overlay.evaluate(
      "document.getElementById('toolbar').classList.contains('visible')"));
    const count = saved.length;
    // A desktop-like 1080p picture: gradients and noise, so the PNG has a real size.
    await overlay.evaluate(`window.__completion = window.regionOverlay.complete({
      dataUrl: ${pictureDataUrl({ width: 1920, height: 1080, blocks: 4000 })} }); true`);
    const file = await waitFor('the capture saved', () => saved[count], { interval: 5 });
    let image = null;
    const link = await waitFor('the link on the clipboard', async () => {
      const text = await clipboard();
      if (image === null && (await clipboard('image/png'))) image = performance.now() - file.at;
      return text && text.includes('/img/') && text !== previous ? { text, at: performance.now() } : null;
    }, { interval: 2, timeout: 60000 });
    previous = link.text;
    links.push(link.at - file.at);
    if (image !== null) imageAfter.push(image);
    console.log(`  run ${i + 1}: saved -> link on the clipboard ${(link.at - file.at).toFixed(0)} ms`
      + (image !== null ? `, the image there ${image.toFixed(0)} ms after the save` : ''));
    await overlay.evaluate('window.__completion');
    await sleep(1500);
  }
  const m = median(links);
  console.log(`capture saved -> link on the clipboard, median of ${runs}: ${m.toFixed(0)} ms `
    + `(limit ${LIMIT_MS} ms: ${m <= LIMIT_MS ? 'met' : 'MISSED'}); image on the clipboard by `
    + `${imageAfter.length ? `${median(imageAfter).toFixed(0)} ms` : '?'} after the save; `
    + `load ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  // A live watcher would keep Node, and with it the bench's desktop, running.
  watcher?.close();
  await app.stop();
  app.cleanup();
}
