// The app against a hostile web service on loopback: a list that never ends, a page
// of 150 000 rows, downloads that are not items or too large, upload answers with
// unusable links. Every fetch stops, the page draws one page, nothing is written,
// and the memory of the app's process tree stays near what it was idle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedMainPage, invoke, standinService, openPanel } from './lib/app.mjs';
import { fullPage, hugePage, badLinks, settledPssMiB, uploadsListQuiet } from './lib/hostile-service.mjs';

// The growth the unbounded roads caused was gigabytes; a bounded app stays far below
// this (the benchmark measures the figure itself against its target).
const GROWTH_LIMIT_MIB = 256;

const uploadsRequests = async (service) => (await service.requests('uploads')).length;
const gridNames = (main) => main.evaluate(`[...document.querySelectorAll('#cloud-uploads-grid > li:not(.cloud-upload-skeleton)')]
  .map((li) => li.querySelector('.capture-item-name').textContent)`);
const panelSettled = (main) => main.evaluate(`!document.querySelector('[data-panel="captures-cloud"]').inert`);

test('a list that never ends and a page of 150 000 rows: every fetch stops, one page is drawn, memory stays', async () => {
  const service = await standinService();
  await service.reset();
  await service.library([]);
  await withApp({ sandbox: makeSandbox() }, async (app) => {
    const main = await startedMainPage(app);
    await uploadsListQuiet(service, 'the start-up to settle');
    const idle = await settledPssMiB(app.proc.pid, main);

    // The sync status (asked by the General panel, and here once more) stops at its bound.
    await service.script({ endpoint: 'uploads', status: 200, body: fullPage(service.baseUrl), times: 0 });
    const before = await uploadsRequests(service);
    const status = await invoke(main, 'captures_sync_status');
    assert.deepEqual(status.v, { ok: false, error: 'the cloud library lists more than 100000 items, more than a sync can take' });
    assert.equal((await uploadsListQuiet(service, 'the status fetch to end')) - before, 1000);
    const run = await invoke(main, 'captures_sync_run', { direction: { direction: 'download' } });
    assert.equal(run.v.ok, false);
    assert.equal((await service.requests('media')).length, 0);

    // The cloud page: one page of the endless list, then its full list for a filter,
    // which stops after 1000 requests with the load error.
    await openPanel(main, 'captures-cloud');
    await waitFor('a page of 24', async () => (await panelSettled(main)) && (await gridNames(main)).length === 24);
    assert.equal(await main.evaluate(`document.getElementById('cloud-page-next').disabled`), false);
    const filteredFrom = await uploadsRequests(service);
    await main.evaluate(`(() => { const s = document.getElementById('cloud-media-filter-select');
      s.value = 'images'; s.dispatchEvent(new Event('change')); return true; })()`);
    await waitFor('the load error', () => main.evaluate(`!document.getElementById('cloud-empty').hidden
      && !document.querySelector('[data-panel="captures-cloud"]').inert`), { timeout: 120000 });
    assert.equal((await uploadsListQuiet(service, 'the full list to end')) - filteredFrom, 1000);
    const afterEndless = await settledPssMiB(app.proc.pid, main);
    console.log(`idle ${idle.toFixed(1)} MiB, after the endless list ${afterEndless.toFixed(1)} MiB`);
    assert.ok(afterEndless - idle < GROWTH_LIMIT_MIB, `grew ${(afterEndless - idle).toFixed(1)} MiB`);

    // A page of 150 000 rows for a page of 24 draws 24 and the page answers.
    await service.reset();
    await service.script({ endpoint: 'uploads', status: 200, body: hugePage(), times: 0 });
    await main.evaluate(`(() => { const s = document.getElementById('cloud-media-filter-select');
      s.value = 'all'; s.dispatchEvent(new Event('change')); return true; })()`);
    const names = await waitFor('a page of 24 of the huge answer', async () => {
      const list = await gridNames(main);
      return (await panelSettled(main)) && list.length === 24 ? list : null;
    }, { timeout: 60000 });
    assert.deepEqual(names, Array.from({ length: 24 }, (_, i) => `h${i}.png`));
    assert.equal(await main.evaluate('document.querySelectorAll("#cloud-uploads-grid > li").length'), 24);
    assert.equal((await invoke(main, 'settings_get')).ok, true);
    const afterHuge = await settledPssMiB(app.proc.pid, main);
    console.log(`after the page of 150 000 rows ${afterHuge.toFixed(1)} MiB`);
    assert.ok(afterHuge - idle < GROWTH_LIMIT_MIB, `grew ${(afterHuge - idle).toFixed(1)} MiB`);
  });
  await service.reset();
});

const clipboardText = () => {
  try {
    return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { timeout: 5000 }).toString();
  } catch {
    return '';
  }
};

test('downloads answered 204 or 304, too large or endless write nothing; unusable upload links are not kept', async () => {
  const service = await standinService();
  await service.reset();
  await service.library([]);
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'shots');
  fs.mkdirSync(folder);
  const endless = path.join(sandbox.home, 'endless.bin');
  fs.writeFileSync(endless, Buffer.alloc(3 << 20, 0x65));
  await service.servePackage({ name: 'endless.bin', file: endless, mode: 'chunked' });
  await service.media('big', { size: 64 << 20, contentType: 'image/png' });
  await service.media('fine', { text: 'fine', contentType: 'image/png' });
  await withApp({ sandbox, env: { PIXTROVE_TEST_DOWNLOAD_MAX_BYTES: String(1 << 20) } }, async (app) => {
    const main = await startedMainPage(app);
    const patched = await invoke(main, 'settings_patch', {
      partial: { capture: { saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false } },
    });
    assert.equal(patched.ok, true, patched.e);
    const download = (address) => invoke(main, 'desktop_api_download_cloud_media',
      { opts: { mediaUrl: `${service.baseUrl}${address}`, originalName: 'item.png' } });

    const bound = 'HTTP error: the item is larger than the download bound of 1048576 bytes';
    for (const [status, answer] of [[204, 'HTTP error: status 204'], [304, 'HTTP error: status 304']]) {
      await service.script({ endpoint: 'media', status, body: '' });
      assert.deepEqual((await download('/media/fine')).v, { ok: false, error: answer });
    }
    assert.deepEqual((await download('/media/big')).v, { ok: false, error: bound });
    assert.deepEqual((await download('/packages/endless.bin')).v, { ok: false, error: bound });
    assert.deepEqual(fs.readdirSync(folder), []);
    assert.deepEqual((await invoke(main, 'captures_history_get')).v.entries, []);

    // The one good answer lands, so the refusals above were the answers' own.
    assert.equal((await download('/media/fine')).v.ok, true);
    assert.deepEqual(fs.readdirSync(folder), ['item.png']);
    const file = path.join(folder, 'item.png');
    // Uploads send only what is an image by its content: a 1×1 PNG in the save folder.
    fs.writeFileSync(file, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64'));

    const bad = badLinks(service.baseUrl);
    await main.evaluate(`(async () => { window.__done = [];
      await __APP_SHELL__.event.listen('desktop-upload-complete', (e) => window.__done.push(e.payload)); return true; })()`);
    for (const [i, url] of bad.entries()) {
      await invoke(main, 'clipboard_write_text', { text: 'before' });
      await service.script({ endpoint: 'upload', status: 200, body: { url, shortId: 'okid' } });
      assert.deepEqual(await invoke(main, 'captures_upload_to_cloud', { path: file }), { ok: true, v: { ok: true } });
      const done = await waitFor('the upload to complete', () => main.evaluate(`window.__done[${i}] || null`));
      assert.equal(done.ok, true);
      assert.equal(done.url, undefined);
      assert.equal(done.linkCopiedToClipboard, false);
      const entry = (await invoke(main, 'captures_history_get')).v.entries.find((e) => e.path === file);
      assert.equal(entry.cloudShareUrl ?? null, null, url.slice(0, 60));
      assert.equal(clipboardText(), 'before');
    }
  });
  await service.reset();
});
