// The local library page with 500 history entries, each beside a same-run
// reference: the page's list round trip against a bridge round trip of equal
// length, a filtered 100-tile refresh against that same round trip, and the
// memory (PSS of the app's process tree, after the page's garbage is collected)
// with 500 entries against an empty history and across 20 refreshes. See README.md.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, sleep, waitFor } from '../tests/e2e/lib/app.mjs';
import { treePssPartsKiB } from './lib/process-memory.mjs';

const runs = Number(process.argv[2] || 30);
const ENTRIES = 500;
const FILTERED = 100;
const SETTLE_MS = 3000;

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// 500 entries with thumbnails: 100 JPEG screenshots, the rest PNG, all files on disk.
function writeHistory(sandbox, thumbnail) {
  const folder = path.join(sandbox.home, 'Pictures', 'Pixtrove');
  fs.mkdirSync(folder, { recursive: true });
  const jpeg = path.join(folder, 'seed.jpg');
  const png = path.join(folder, 'seed.png');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180', '-frames:v', '1', jpeg]);
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180', '-frames:v', '1', png]);
  const entries = [];
  for (let i = 0; i < ENTRIES; i += 1) {
    const isJpeg = i % (ENTRIES / FILTERED) === 0;
    const file = path.join(folder, `capture-${String(i).padStart(3, '0')}.${isJpeg ? 'jpg' : 'png'}`);
    fs.copyFileSync(isJpeg ? jpeg : png, file);
    entries.push({
      id: `00000000-0000-4000-8000-${String(i + 1).padStart(12, '0')}`,
      path: file,
      fileName: path.basename(file),
      sizeBytes: fs.statSync(file).size,
      createdAt: '2026-01-01T12:00:00.123456700+00:00',
      captureKind: 'region',
      source: 'local',
      runtimeTier: 'prod',
      filetype: isJpeg ? 'image/jpeg' : 'image/png',
      thumbnailDataUrl: thumbnail,
    });
  }
  const data = path.join(sandbox.config, 'pixtrove-app-client');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(data, 'capture-history.json'), JSON.stringify({ schemaVersion: 6, entries }, null, 2));
  return entries;
}

// Memory as it stays: the page's garbage collected first, then a quiet second.
async function settledPss(app, page) {
  await page.send('HeapProfiler.collectGarbage');
  await sleep(1000);
  return treePssPartsKiB(app.proc.pid);
}

async function startApp(withEntries, thumbnail) {
  const app = new App({ env: { LANGUAGE: 'en', LANG: 'en_US.UTF-8' } });
  if (withEntries) writeHistory(app.sandbox, thumbnail);
  await app.start();
  const page = await app.page(/\/src\/index\.html/);
  await waitFor('the page to start', () => page.evaluate("!document.documentElement.classList.contains('app-booting')"), { timeout: 60000 });
  await sleep(SETTLE_MS);
  return { app, page };
}

// The reference: the thumbnail cache's load, which answers one text of `length`
// characters read from a file, through the same bridge.
async function prepareReference(page, entries, length) {
  const members = {};
  let size = 2;
  for (const e of entries) {
    if (size >= length) break;
    members[e.path] = e.thumbnailDataUrl;
    size = JSON.stringify(members).length;
  }
  const last = Object.keys(members).pop();
  members[last] += 'A'.repeat(Math.max(0, length - JSON.stringify(JSON.stringify(members)).length));
  await page.evaluate(`thumbnailCacheBridge.save(${JSON.stringify(JSON.stringify(members))}).then(() => true)`);
}

async function timeCalls(page, expression, count) {
  return page.evaluate(`(async () => {
    const times = [];
    for (let i = 0; i < ${count}; i += 1) {
      const t0 = performance.now();
      const answer = await (${expression});
      times.push(performance.now() - t0);
      if (answer === undefined) throw new Error('no answer');
    }
    return times;
  })()`);
}

function report(name, app, reference, target) {
  const ratio = app / reference;
  const verdict = ratio <= target ? 'ok' : 'OVER';
  console.log(`${name.padEnd(44)} app ${app.toFixed(2).padStart(9)}  reference ${reference.toFixed(2).padStart(9)}  ratio ${ratio.toFixed(2).padStart(5)}  target <= ${target}  ${verdict}`);
}

const thumbFile = path.join(fs.mkdtempSync('/tmp/pixtrove-bench-thumb-'), 't.jpg');
execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180', '-frames:v', '1', '-q:v', '5', thumbFile]);
const thumbnail = `data:image/jpeg;base64,${fs.readFileSync(thumbFile).toString('base64')}`;
fs.rmSync(path.dirname(thumbFile), { recursive: true, force: true });

let empty;
let full;
try {
  empty = await startApp(false);
  const emptyPss = await settledPss(empty.app, empty.page);
  await empty.app.stop();
  empty.app.cleanup();
  empty = null;

  full = await startApp(true, thumbnail);
  const { page } = full;
  const pssLoaded = await settledPss(full.app, page);
  const length = await page.evaluate('capturesHistory.list().then((a) => JSON.stringify(a).length)');
  const entries = (await page.evaluate('capturesHistory.list()')).entries;
  await prepareReference(page, entries, length);
  const refLength = await page.evaluate('thumbnailCacheBridge.load().then((a) => JSON.stringify(a).length)');

  await timeCalls(page, 'capturesHistory.list()', 3);
  const listTimes = await timeCalls(page, 'capturesHistory.list()', runs);
  const refTimes = await timeCalls(page, 'thumbnailCacheBridge.load()', runs);

  // 100 of the 500 pass the format filter; one page of 100 tiles.
  await page.evaluate(`(() => {
    const lib = window.pixtroveCapturesLibrary;
    Object.assign(lib.state, { mediaFilter: 'images', mimeSubfilter: 'image/jpeg', pageSize: 100, pageIndex: 0, viewMode: 'tiles' });
    return lib.refresh().then(() => document.querySelectorAll('#captures-history-grid > li').length);
  })()`).then((tiles) => {
    if (tiles !== FILTERED) throw new Error(`expected ${FILTERED} tiles, got ${tiles}`);
  });
  const refreshTimes = await timeCalls(page, 'window.pixtroveCapturesLibrary.refresh().then(() => 1)', runs);

  await sleep(SETTLE_MS);
  const pssBefore = await settledPss(full.app, page);
  await timeCalls(page, 'window.pixtroveCapturesLibrary.refresh().then(() => 1)', 20);
  await sleep(SETTLE_MS);
  const pssAfter = await settledPss(full.app, page);

  // The same refresh when every tile is new: the format filter alternates between the
  // 100 JPEG and the first 100 PNG entries.
  const rebuildTimes = await timeCalls(page, `(() => {
    const lib = window.pixtroveCapturesLibrary;
    lib.state.mimeSubfilter = lib.state.mimeSubfilter === 'image/jpeg' ? 'image/png' : 'image/jpeg';
    return lib.refresh().then(() => 1);
  })()`, runs % 2 ? runs + 1 : runs);

  console.log(`library page, ${ENTRIES} entries with thumbnails, ${runs} runs each (median ms; PSS in KiB)`);
  console.log(`list answer ${length} characters, reference answer ${refLength} characters`);
  report('list round trip vs equal-length bridge call', median(listTimes), median(refTimes), 1.5);
  report(`filtered ${FILTERED}-tile refresh vs that bridge call`, median(refreshTimes), median(refTimes), 2);
  report(`the same with ${FILTERED} new tiles vs that call`, median(rebuildTimes), median(refTimes), 2);
  report(`PSS with ${ENTRIES} entries vs empty history`, pssLoaded.pss, emptyPss.pss, 1.3);
  report('PSS after 20 refreshes vs before', pssAfter.pss, pssBefore.pss, 1.02);
  // Without the file-backed pages, whose share moves when other programs on the
  // machine map the same libraries (no target; to tell a real change from that).
  const own = (m) => m.anon + m.shmem;
  console.log(`  anonymous + shared memory: with ${ENTRIES} entries ${own(pssLoaded)} vs empty ${own(emptyPss)} KiB (${(own(pssLoaded) / own(emptyPss)).toFixed(3)}); `
    + `after 20 refreshes ${own(pssAfter)} vs before ${own(pssBefore)} KiB (${(own(pssAfter) / own(pssBefore)).toFixed(3)})`);
} finally {
  for (const subject of [empty, full]) {
    if (!subject) continue;
    await subject.app.stop();
    subject.app.cleanup();
  }
}
