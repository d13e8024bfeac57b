// A storm of malformed calls from the main page leaves nothing behind once it is
// over: the page's listeners, documents and script heap come back to where they
// were, and the app's process tree gives back what the storm took. The bounds are
// generous (the benchmark measures the figures against idle + 64 MiB); they tell a
// page that kept a gigabyte of video frames from one at rest.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { deliverEvent, makeSandbox, markOwnCaptures, sleep, startedMainPage, waitFor, withApp } from './lib/app.mjs';
import { descendantsLargeEngineSegments, descendantsPssAnonKiB } from '../../bench/lib/process-memory.mjs';
import { settledPssMiB } from './lib/hostile-service.mjs';
import { runStorm } from './lib/storm.mjs';

const STORM_MS = Number(process.env.PIXTROVE_STORM_MS || 20000);
// Longer than two of the heap's periodic returns.
const REST_MS = 45000;

async function pageCounters(page) {
  await page.send('HeapProfiler.collectGarbage');
  const dom = await page.send('Memory.getDOMCounters');
  const heap = await page.send('Runtime.getHeapUsage');
  return { ...dom, heapMiB: heap.usedSize / 1048576 };
}

test('a storm of calls leaves the page and the process tree where they began once it is over', async () => {
  const sandbox = makeSandbox('pixtrove-e2e-storm-memory-');
  await withApp({ sandbox, env: { PIXTROVE_TEST_FILE_EXISTS_TIMEOUT_MS: '2000' } }, async (app) => {
    const page = await startedMainPage(app);
    // The main window as large as it gets: its frames are the largest the page draws.
    await page.evaluate("__APP_SHELL__.core.invoke('window_maximize_toggle').then(() => true)");
    await sleep(5000);
    const idle = await pageCounters(page);
    const idleTree = await settledPssMiB(app.proc.pid, page);

    const seed = Number(process.env.PIXTROVE_STORM_SEED || Date.now() % 1e9);
    const { final } = await runStorm(app, page, { ms: STORM_MS, seed, paths: [sandbox.home] });
    assert.deepEqual(final.outstanding, [], `seed ${seed}: calls still unsettled`);
    await page.evaluate('delete window.__storm; true');
    await sleep(REST_MS);

    const after = await pageCounters(page);
    const afterTree = await settledPssMiB(app.proc.pid, page);
    console.log(`seed ${seed}, ${final.started} calls: page ${JSON.stringify(idle)} -> ${JSON.stringify(after)};`
      + ` tree ${idleTree.toFixed(0)} -> ${afterTree.toFixed(0)} MiB`);
    assert.ok(after.jsEventListeners <= idle.jsEventListeners + 32, 'listeners added per call stay');
    assert.ok(after.documents <= idle.documents + 8, 'documents stay');
    assert.ok(after.heapMiB <= idle.heapMiB + 16, 'answers stay in the page');
    assert.ok(afterTree <= idleTree + 512, `seed ${seed}: the tree kept ${(afterTree - idleTree).toFixed(0)} MiB`);
  });
});

// The live objects of a kind in the page, after a garbage collection.
async function liveObjects(page, prototype) {
  await page.send('HeapProfiler.collectGarbage');
  const proto = await page.send('Runtime.evaluate', { expression: `${prototype}.prototype` });
  const found = await page.send('Runtime.queryObjects', { prototypeObjectId: proto.result.objectId });
  const count = await page.send('Runtime.callFunctionOn', {
    objectId: found.objects.objectId, functionDeclaration: 'function () { return this.length; }', returnByValue: true,
  });
  return count.result.value;
}

// The still is drawn from a video element that never joins the document. Its decoder's
// buffers are freed in the page's renderer, whose heap nobody trims: they go back to
// the system only when they were mapped on their own (idle that renderer holds about
// 18 MiB of anonymous memory, with this clip's decoder buffers kept some 70 MiB).
test('a library tile drawn again and again while its video still is made gets the still and keeps neither the video nor its decoder\'s buffers', async () => {
  const sandbox = makeSandbox('pixtrove-e2e-still-churn-');
  const videos = path.join(sandbox.home, 'Videos');
  fs.mkdirSync(videos, { recursive: true });
  const clip = path.join(videos, 'clip.mp4');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=1280x720:rate=25',
    '-t', '4', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', clip], { timeout: 120000 });
  const dataDir = path.join(sandbox.config, 'pixtrove-app-client');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir, 'capture-history.json'), JSON.stringify({ schemaVersion: 6, entries: [{
    id: '00000000-0000-4000-8000-000000000001', path: clip, fileName: 'clip.mp4', sizeBytes: fs.statSync(clip).size,
    createdAt: '2026-01-01T12:00:00+00:00', filetype: 'video/mp4',
  }] }));
  markOwnCaptures(sandbox, [clip]);
  await withApp({ sandbox }, async (app) => {
    const page = await startedMainPage(app);
    await page.evaluate("__APP_SHELL__.core.invoke('window_maximize_toggle').then(() => true)");
    const tileImage = `document.querySelector('#captures-history-grid [data-capture-history-path] img')?.src.slice(0, 15) || ''`;
    // Each announcement of a changed history draws the tile anew, most of them while
    // the still of the tile before is still being made.
    for (let i = 0; i < 120; i += 1) {
      await deliverEvent(page, 'capture-history-updated', {});
      await sleep(30 + (i % 7) * 20);
    }
    await waitFor('the still in the tile', async () => (await page.evaluate(tileImage)) === 'data:image/jpeg', { timeout: 40000 });
    const stillSize = await waitFor('the still decoded', () => page.evaluate(`(() => {
      const i = document.querySelector('#captures-history-grid [data-capture-history-path] img');
      return i && i.complete && i.naturalWidth ? i.naturalWidth + 'x' + i.naturalHeight : '';
    })()`));
    assert.equal(stillSize, '320x180', 'the still has the thumbnails\' size, not the video\'s');
    // A still given up on lets its video go by its own time-out (16 s) at the latest.
    await waitFor('no video element left', async () => (await liveObjects(page, 'HTMLVideoElement')) === 0,
      { timeout: 40000, interval: 1000 });
    // The player ends on the media thread a moment after its element has gone.
    let largest = Infinity;
    await waitFor('the decoder\'s buffers given back', () => {
      largest = Math.max(...descendantsPssAnonKiB(app.proc.pid).values()) / 1024;
      return largest <= 48;
    }, { timeout: 30000, interval: 1000 }).catch(() => assert.fail(`a web process kept ${largest.toFixed(0)} MiB of anonymous memory`));
  });
});

// Each still made from a video used to leave a picture of the video's size in the web
// engine's shared memory, never given back: drawn onto a canvas, the frame went through
// the engine's picture cache (twelve 720p clips: 24 segments of 3.5-4 MiB). Read from
// the decoded frame's own planes, it leaves none.
test('stills made from twelve 720p videos leave no picture of the video\'s size in the web engine', async () => {
  const sandbox = makeSandbox('pixtrove-e2e-stills-');
  const videos = path.join(sandbox.home, 'Videos');
  fs.mkdirSync(videos, { recursive: true });
  const clips = [];
  for (let i = 0; i < 12; i += 1) {
    const clip = path.join(videos, `clip-${String(i).padStart(2, '0')}.mp4`);
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
      `testsrc2=size=1280x720:rate=25,hue=h=${i * 30}`, '-t', '0.5', '-c:v', 'libx264', '-preset', 'ultrafast',
      '-pix_fmt', 'yuv420p', clip], { timeout: 120000 });
    clips.push(clip);
  }
  const dataDir = path.join(sandbox.config, 'pixtrove-app-client');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir, 'capture-history.json'), JSON.stringify({ schemaVersion: 6, entries: clips.map((clip, i) => ({
    id: `00000000-0000-4000-8000-0000000001${String(i).padStart(2, '0')}`, path: clip, fileName: path.basename(clip),
    sizeBytes: fs.statSync(clip).size, createdAt: `2026-01-01T12:${String(i).padStart(2, '0')}:00+00:00`, filetype: 'video/mp4',
  })) }));
  markOwnCaptures(sandbox, clips);
  await withApp({ sandbox }, async (app) => {
    const page = await startedMainPage(app);
    const stills = `[...document.querySelectorAll('#captures-history-grid [data-capture-history-path] img')]
      .filter((i) => i.src.startsWith('data:image/jpeg') && i.complete && i.naturalWidth > 0)`;
    await waitFor('the twelve stills', async () => (await page.evaluate(`${stills}.length`)) === 12, { timeout: 90000, interval: 500 });
    assert.deepEqual(await page.evaluate(`[...new Set(${stills}.map((i) => i.naturalWidth + 'x' + i.naturalHeight))]`), ['320x180']);
    // The still is the clip's picture, not an empty canvas: testsrc2 is bright and colourful.
    const mean = await page.evaluate(`(() => {
      const img = ${stills}[0]; const c = document.createElement('canvas'); c.width = 32; c.height = 18;
      const g = c.getContext('2d'); g.drawImage(img, 0, 0, 32, 18);
      const d = g.getImageData(0, 0, 32, 18).data; let sum = 0; for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
      return sum / (d.length / 4) / 3;
    })()`);
    assert.ok(mean > 40, `the still is dark (mean ${mean.toFixed(0)})`);
    await sleep(3000);
    const kept = descendantsLargeEngineSegments(app.proc.pid, 3 * 1024);
    assert.ok(kept.count <= 2, `the web engine kept ${kept.count} pictures of 3 MiB or more (${(kept.kib / 1024).toFixed(1)} MiB)`);
  });
});
