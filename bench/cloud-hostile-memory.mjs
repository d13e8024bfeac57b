// The app's memory (PSS of its process tree, the page's garbage collected first)
// through the answers of a hostile web service, against idle + 64 MiB: the sync
// status over a list that never ends, the cloud page's one page and its full list
// for a filter over that list, a page of 150 000 rows, downloads that are too large
// or endless, and upload answers of 6 MiB links. See README.md.
import fs from 'node:fs';
import path from 'node:path';
import { App, makeSandbox, invoke, openPanel, startedMainPage, waitFor } from '../tests/e2e/lib/app.mjs';
import { fullPage, hugePage, badLinks, settledPssMiB, uploadsListQuiet } from '../tests/e2e/lib/hostile-service.mjs';

const TARGET_MIB = 64;

const sandbox = makeSandbox('pixtrove-bench-hostile-');
const folder = path.join(sandbox.home, 'shots');
fs.mkdirSync(folder);
const endless = path.join(sandbox.home, 'endless.bin');
fs.writeFileSync(endless, Buffer.alloc(64 << 20, 0x65));
// The download bound lowered to 16 MiB, so the 64 MiB chunked body stands for an endless one.
const app = new App({ sandbox, env: { PIXTROVE_TEST_DOWNLOAD_MAX_BYTES: String(16 << 20) } });
const figures = [];
try {
  await app.start();
  const service = app.service;
  await service.reset();
  await service.library([]);
  await service.servePackage({ name: 'endless.bin', file: endless, mode: 'chunked' });
  await service.media('big', { size: 6 << 30, contentType: 'image/png' });
  const main = await startedMainPage(app);
  await invoke(main, 'settings_patch', {
    partial: { capture: { saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false } },
  });
  await uploadsListQuiet(service, 'the start-up to settle');
  const measure = async (what) => {
    const mib = await settledPssMiB(app.proc.pid, main);
    figures.push({ what, mib });
    console.log(`${what.padEnd(44)} ${mib.toFixed(1).padStart(8)} MiB`);
  };
  await measure('idle');

  await service.script({ endpoint: 'uploads', status: 200, body: fullPage(service.baseUrl), times: 0 });
  console.log(`  status: ${JSON.stringify((await invoke(main, 'captures_sync_status')).v)}`);
  await measure('sync status over an endless list');

  await openPanel(main, 'captures-cloud');
  await uploadsListQuiet(service, 'the cloud page');
  await main.evaluate(`(() => { const s = document.getElementById('cloud-media-filter-select');
    s.value = 'images'; s.dispatchEvent(new Event('change')); return true; })()`);
  await waitFor('the full list to stop', () => main.evaluate(`!document.getElementById('cloud-empty').hidden`), { timeout: 300000 });
  await measure('cloud page full list over an endless list');

  await service.reset();
  await service.script({ endpoint: 'uploads', status: 200, body: hugePage(), times: 0 });
  await main.evaluate(`(() => { const s = document.getElementById('cloud-media-filter-select');
    s.value = 'all'; s.dispatchEvent(new Event('change')); return true; })()`);
  await waitFor('the page of the huge answer', () => main.evaluate(
    `document.querySelectorAll('#cloud-uploads-grid > li:not(.cloud-upload-skeleton)').length === 24`), { timeout: 120000 });
  await measure('cloud page over a page of 150 000 rows');

  await service.reset();
  for (const address of ['/media/big', '/packages/endless.bin']) {
    const answer = await invoke(main, 'desktop_api_download_cloud_media', { opts: { mediaUrl: `${service.baseUrl}${address}` } });
    console.log(`  ${address}: ${JSON.stringify(answer.v)}`);
  }
  await measure('downloads of 6 GiB and an unsized 64 MiB');

  await service.media('fine', { text: 'fine', contentType: 'image/png' });
  const saved = (await invoke(main, 'desktop_api_download_cloud_media',
    { opts: { mediaUrl: `${service.baseUrl}/media/fine`, originalName: 'fine.png' } })).v;
  for (const url of badLinks(service.baseUrl)) {
    await service.script({ endpoint: 'upload', status: 200, body: { url, shortId: 'okid' } });
    await invoke(main, 'captures_upload_to_cloud', { path: saved.path });
  }
  await uploadsListQuiet(service, 'the uploads to end');
  await measure('uploads answered with unusable links');

  const idle = figures[0].mib;
  const worst = figures.slice(1).reduce((a, b) => (b.mib > a.mib ? b : a));
  console.log(`largest growth over idle: ${(worst.mib - idle).toFixed(1)} MiB (${worst.what}); target <= ${TARGET_MIB} MiB`);
} finally {
  await app.stop();
  app.cleanup();
}
