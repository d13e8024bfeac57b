// Uploads, downloads and the capture sync against the stand-in web service, signed
// in by the harness: what reaches the service, the history and the clipboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedMainPage, invoke, standinService, openPanel } from './lib/app.mjs';
import { overlayWindow } from './lib/xdotool.mjs';

const clipboardText = () => {
  try {
    return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { timeout: 5000 }).toString();
  } catch {
    return '';
  }
};

// The PNG on the clipboard, or null when it holds none.
const clipboardPng = () => {
  try {
    return execFileSync('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], { timeout: 5000 });
  } catch {
    return null;
  }
};

// A real opening of the overlay (its session), then the page completes a red picture.
const completeRed = async (main, overlay) => {
  assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
  await waitFor('the overlay shown', () => overlayWindow());
  return overlay.evaluate(`(() => {
  const c = document.createElement('canvas'); c.width = 4; c.height = 3;
  const g = c.getContext('2d'); g.fillStyle = '#ef4444'; g.fillRect(0, 0, 4, 3);
  window.__completion = window.regionOverlay.complete({ dataUrl: c.toDataURL('image/png') });
  return true; })()`);
};

// Records the named events of the page in window.__events.
const recordEvents = (page, names) => page.evaluate(`(async () => {
  window.__events = [];
  for (const name of ${JSON.stringify(names)}) {
    await __APP_SHELL__.event.listen(name, (e) => window.__events.push({ name, payload: e.payload }));
  }
  return true; })()`);
const events = (page, name) => page.evaluate(`window.__events.filter((e) => e.name === ${JSON.stringify(name)})`);
const firstEvent = (page, name) => waitFor(`the event ${name}`, async () => (await events(page, name))[0] || null);

// A fresh sandbox whose screenshots go to `shots` by the given capture settings.
async function capturePage(app, folder, capture) {
  const main = await startedMainPage(app);
  const patched = await invoke(main, 'settings_patch', {
    partial: {
      capture: {
        saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false, fileNamePattern: 'Shot %ms',
        fileExistsAction: 'append_number', ...capture,
      },
    },
  });
  assert.equal(patched.ok, true, patched.e);
  await recordEvents(main, ['desktop-upload-start', 'desktop-upload-complete', 'captures-sync-progress']);
  return main;
}

// A fresh app's main page with the capture settings given and one red region saved
// through the overlay, with that save's answer.
async function redShot(app, folder, capture) {
  const main = await capturePage(app, folder, capture);
  const overlay = await app.page(/region-overlay\.html/);
  await completeRed(main, overlay);
  return { main, saved: await overlay.evaluate('window.__completion', true) };
}

function shotsSandbox() {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'shots');
  fs.mkdirSync(folder);
  return { sandbox, folder };
}

test('a region screenshot with upload and copy on reaches the service; the image is on the clipboard with the save, the link replaces it', async () => {
  const service = await standinService();
  await service.reset();
  // The service answers late, so what the clipboard holds meanwhile can be seen.
  await service.script({ endpoint: 'upload', status: 0, delayMs: 3000 });
  const { sandbox, folder } = shotsSandbox();
  await withApp({ sandbox }, async (app) => {
    const { main, saved } = await redShot(app, folder, { uploadToCloudAfterCapture: true, copyToClipboard: true });
    assert.equal(saved.ok, true);
    // The answer comes after the shutter sound; the upload did not wait for it.
    assert.equal((await service.requests('upload')).length, 1, 'the upload was sent before the capture answered');
    assert.equal((await events(main, 'desktop-upload-complete')).length, 0);
    const pasted = clipboardPng();
    assert.ok(pasted, 'the image is on the clipboard while the upload runs');
    assert.equal(pasted.readUInt32BE(16), 4);

    const done = await firstEvent(main, 'desktop-upload-complete');
    assert.equal(done.payload.ok, true, JSON.stringify(done.payload));
    assert.equal(done.payload.clipboardHadImage, true);
    assert.equal(done.payload.linkCopiedToClipboard, true);
    assert.equal(done.payload.path, saved.path);
    const [upload] = await service.requests('upload');
    assert.equal(upload.upload.name, 'file');
    assert.equal(upload.upload.filename, path.basename(saved.path));
    assert.equal(upload.upload.contentType, 'image/png');
    assert.equal(upload.upload.bytes, fs.statSync(saved.path).size);
    const history = (await invoke(main, 'captures_history_get')).v.entries;
    assert.equal(history[0].cloudShareUrl, done.payload.url);
    assert.equal(history[0].cloudShortId, done.payload.shortId);
    await waitFor('the link on the clipboard', () => clipboardText() === done.payload.url);
  });
});

test('an upload answered 500 reports the failure and leaves the image on the clipboard', async () => {
  const service = await standinService();
  await service.reset();
  await service.script({ endpoint: 'upload', status: 500, body: 'down' });
  const { sandbox, folder } = shotsSandbox();
  await withApp({ sandbox }, async (app) => {
    const { main } = await redShot(app, folder, { uploadToCloudAfterCapture: true, copyToClipboard: true });
    const done = await firstEvent(main, 'desktop-upload-complete');
    assert.equal(done.payload.ok, false);
    assert.equal(done.payload.error, 'HTTP error: status 500');
    assert.equal((await events(main, 'desktop-upload-start')).length, 1);
    const pasted = await waitFor('the image on the clipboard', clipboardPng);
    assert.equal(pasted.readUInt32BE(16), 4);
  });
});

test('a library upload answered 401 is refreshed once and accepted', async () => {
  const service = await standinService();
  await service.reset();
  const { sandbox, folder } = shotsSandbox();
  await withApp({ sandbox }, async (app) => {
    const { main, saved } = await redShot(app, folder, { uploadToCloudAfterCapture: false, copyToClipboard: false });
    await service.reset();
    await service.script({ endpoint: 'upload', status: 401, body: '{}' });

    assert.deepEqual(await invoke(main, 'captures_upload_to_cloud', { path: saved.path }), { ok: true, v: { ok: true } });
    const done = await firstEvent(main, 'desktop-upload-complete');
    assert.equal(done.payload.ok, true, JSON.stringify(done.payload));
    assert.equal(done.payload.libraryManualUpload, true);
    assert.equal((await events(main, 'desktop-upload-start')).length, 2);
    assert.equal((await service.requests('token')).length, 1);
    assert.equal((await service.requests('upload')).length, 2);
    await waitFor('the link on the clipboard', () => clipboardText() === done.payload.url);
  });
});

test('sync "both" moves files both ways, then nothing; a second origin never sees the bearer', async () => {
  const service = await standinService();
  await service.reset();
  const { sandbox, folder } = shotsSandbox();
  const rows = [
    { upload: { shortId: 'cl1', mediaUrl: `${service.baseUrl}/media/cl1`, mimeType: 'image/png' }, originalName: 'from-cloud.png' },
    { shortId: 'cl2', directMediaUrl: `${service.secondBaseUrl}/media/cl2`, displayName: 'elsewhere.mp4' },
    { shortId: 'cl3', src: `${service.baseUrl}/redirect/second/cl3`, originalName: '../../hop.webp' },
  ];
  await service.library(rows, { pagination: true });
  for (const [name, text] of [['cl1', 'one'], ['cl2', 'two'], ['cl3', 'three']]) await service.media(name, { text });
  await withApp({ sandbox }, async (app) => {
    const { main, saved } = await redShot(app, folder, { uploadToCloudAfterCapture: false, copyToClipboard: false });

    const status = (await invoke(main, 'captures_sync_status')).v;
    assert.deepEqual(status, {
      ok: true, fullySynced: false, pendingToCloud: 1, pendingFromCloud: 3, pendingFromCloudImages: 1,
      pendingFromCloudVideos: 0, pendingFromCloudOther: 2, cloudLibraryTotal: 3,
    });
    const run = (await invoke(main, 'captures_sync_run', { direction: { direction: 'both' } })).v;
    assert.deepEqual(run, {
      ok: true, uploadedOk: 1, uploadedFail: 0, uploadedSkipped: 0, downloadedOk: 3, downloadedFail: 0, downloadedSkipped: 0,
    });
    assert.deepEqual(fs.readdirSync(folder).sort(),
      ['elsewhere.mp4', 'from-cloud.png', 'hop.webp', path.basename(saved.path)].sort());
    assert.equal(fs.readFileSync(path.join(folder, 'hop.webp'), 'utf8'), 'three');
    const progress = await events(main, 'captures-sync-progress');
    assert.deepEqual(progress.map((e) => e.payload.phase),
      ['upload', 'download', 'download', 'download', 'complete']);
    // A sync never writes the clipboard and sends no completion of its own.
    assert.equal((await events(main, 'desktop-upload-complete')).length, 0);

    for (const r of await service.requests('media-second')) assert.equal(r.authorization, '');
    assert.equal((await service.requests('media-second')).length, 2);
    assert.match((await service.requests('media'))[0].authorization, /^Bearer /);

    assert.equal((await invoke(main, 'captures_sync_status')).v.fullySynced, true);
    const again = (await invoke(main, 'captures_sync_run', { direction: null })).v;
    assert.equal(again.uploadedOk + again.downloadedOk, 0);
  });
});

test('the cloud panel lists, pages, filters, downloads a row with its mark and copies a video link as /vid/', async () => {
  const service = await standinService();
  await service.reset();
  const rows = Array.from({ length: 30 }, (_, i) => ({
    shortId: `p${i}`, directMediaUrl: `${service.baseUrl}/media/p${i}`, mimeType: i < 5 ? 'video/mp4' : 'image/png',
    originalName: `p${i}.${i < 5 ? 'mp4' : 'png'}`, url: `${service.baseUrl}/img/p${i}`, sizeBytes: 2048,
    createdAt: '2026-01-02T03:04:05Z',
  }));
  await service.library(rows, { pagination: true });
  await service.media('p7', { text: 'seven' });
  const { sandbox, folder } = shotsSandbox();
  await withApp({ sandbox }, async (app) => {
    const main = await capturePage(app, folder, { uploadToCloudAfterCapture: false });
    await openPanel(main, 'captures-cloud');
    const names = () => main.evaluate(`[...document.querySelectorAll('#cloud-uploads-grid > li:not(.cloud-upload-skeleton)')]
      .map((li) => li.querySelector('.capture-item-name').textContent)`);
    const settled = () => main.evaluate(`!document.querySelector('[data-panel="captures-cloud"]').inert`);
    const pageOf = async (count) => waitFor(`a page of ${count}`, async () => {
      const list = await names();
      return (await settled()) && list.length === count ? list : null;
    });
    const indicator = () => main.evaluate(`document.getElementById('cloud-page-indicator').textContent`);
    assert.equal((await pageOf(24)).length, 24);
    assert.match(await indicator(), /^\D*1\D+2$/);
    assert.deepEqual(await main.evaluate(`[...document.getElementById('cloud-page-size-select').options].map((o) => o.value)`),
      ['12', '24', '48', '96']);
    await main.evaluate(`(() => { const s = document.getElementById('cloud-page-size-select');
      s.value = '12'; s.dispatchEvent(new Event('change')); return true; })()`);
    assert.deepEqual(await pageOf(12), rows.slice(0, 12).map((r) => r.originalName));
    assert.match(await indicator(), /^\D*1\D+3$/);

    await main.evaluate(`document.getElementById('cloud-page-next').click(); true`);
    await waitFor('page 2', async () => (await settled()) && (await names())[0] === 'p12.png');

    await main.evaluate(`(() => { const s = document.getElementById('cloud-media-filter-select');
      s.value = 'videos'; s.dispatchEvent(new Event('change')); return true; })()`);
    assert.deepEqual(await pageOf(5), ['p0.mp4', 'p1.mp4', 'p2.mp4', 'p3.mp4', 'p4.mp4']);

    // A video's share link goes on the clipboard as its /vid/ page.
    await main.evaluate(`document.querySelector('li[data-cloud-dedupe-sid="p0"] [data-cloud-action="copyLink"]').click(); true`);
    await waitFor('the video link on the clipboard', () => clipboardText() === `${service.baseUrl}/vid/p0`);

    await main.evaluate(`(() => { const s = document.getElementById('cloud-media-filter-select');
      s.value = 'all'; s.dispatchEvent(new Event('change')); return true; })()`);
    // The size chosen stays whatever a filter left.
    await pageOf(12);
    const button = `document.querySelector('li[data-cloud-dedupe-sid="p7"] .cloud-library-dl-btn')`;
    assert.equal(await main.evaluate(`${button}.disabled`), false);
    await main.evaluate(`${button}.click(); true`);
    await waitFor('the downloaded file', () => fs.existsSync(path.join(folder, 'p7.png')));
    assert.equal(fs.readFileSync(path.join(folder, 'p7.png'), 'utf8'), 'seven');
    await waitFor('the row marked as local', () => main.evaluate(`${button}.disabled`));
    const entry = (await invoke(main, 'captures_history_get')).v.entries[0];
    assert.equal(entry.path, path.join(folder, 'p7.png'));
    assert.equal(entry.cloudDownloadShortId, 'p7');
    assert.equal(entry.downloadedFromCloud, true);
    // A new load keeps the mark.
    await main.evaluate(`document.getElementById('cloud-refresh-btn').click(); true`);
    await pageOf(12);
    assert.equal(await main.evaluate(`${button}.disabled`), true);
  });
});

test('the cloud page lists every upload newest first, a page at a time, from a service that sends no totals', async () => {
  const service = await standinService();
  await service.reset();
  await service.library([]);
  const { sandbox, folder } = shotsSandbox();
  await withApp({ sandbox }, async (app) => {
    const { main: shooter, saved } = await redShot(app, folder, { uploadToCloudAfterCapture: false, copyToClipboard: false });
    // 13 uploads: more than the 12 of the smallest page.
    const ids = [];
    for (let i = 0; i < 13; i += 1) {
      assert.deepEqual(await invoke(shooter, 'captures_upload_to_cloud', { path: saved.path }), { ok: true, v: { ok: true } });
      const done = await waitFor(`upload ${i + 1}`, async () => (await events(shooter, 'desktop-upload-complete'))[i] || null);
      assert.equal(done.payload.ok, true, JSON.stringify(done.payload));
      ids.push(done.payload.shortId.toLowerCase());
    }
    // A size stored by the old fitting (the one row it had seen) becomes a choice.
    const patched = await invoke(shooter, 'settings_patch', { partial: { capture: { cloudLibraryPageSize: 1 } } });
    assert.equal(patched.ok, true, patched.e);
    await shooter.evaluate('window.__beforeReload = true; location.reload(); true');
    await waitFor('the page to reload', async () => !(await shooter.evaluate('window.__beforeReload === true').catch(() => true)));
    const main = await startedMainPage(app);
    await openPanel(main, 'captures-cloud');

    const shown = () => main.evaluate(`[...document.querySelectorAll('#cloud-uploads-grid > li:not(.cloud-upload-skeleton)')]
      .map((li) => li.dataset.cloudDedupeSid)`);
    const bar = () => main.evaluate(`(() => { const $ = (id) => document.getElementById(id);
      return { range: $('cloud-pagination-range').textContent, page: $('cloud-page-indicator').textContent,
        prev: $('cloud-page-prev').disabled, next: $('cloud-page-next').disabled }; })()`);
    const pageOf = (first) => waitFor(`the page starting with ${first}`, async () => {
      const list = await shown();
      const settled = await main.evaluate(`!document.querySelector('[data-panel="captures-cloud"]').inert`);
      return settled && list[0] === first ? list : null;
    });
    const newestFirst = ids.slice().reverse();
    assert.deepEqual(await pageOf(newestFirst[0]), newestFirst.slice(0, 12));
    const first = await bar();
    assert.deepEqual([first.range, first.prev, first.next], ['1–12', true, false]);
    assert.match(first.page, /^\D*1$/);
    assert.deepEqual(await main.evaluate(`[...document.getElementById('cloud-page-size-select').options].map((o) => o.value)`),
      ['12', '24', '48', '96']);
    assert.equal((await invoke(main, 'settings_get')).v.capture.cloudLibraryPageSize, 12);
    // Each page asks one row more than it shows, which tells that a next page exists.
    const asked = (await service.requests('uploads')).at(-1).params;
    assert.deepEqual(asked, { limit: '13', offset: '0' });

    await main.evaluate(`document.getElementById('cloud-page-next').click(); true`);
    assert.deepEqual(await pageOf(newestFirst[12]), [newestFirst[12]]);
    const second = await bar();
    assert.deepEqual([second.range, second.prev, second.next], ['13–13', false, true]);
    assert.match(second.page, /^\D*2$/);
    await main.evaluate(`document.getElementById('cloud-page-prev').click(); true`);
    await pageOf(newestFirst[0]);

    // The copied share link of the newest opens its page at the service, as /img/ and /vid/.
    await main.evaluate(`document.querySelector('li[data-cloud-dedupe-sid="${newestFirst[0]}"] [data-cloud-action="copyLink"]').click(); true`);
    const link = await waitFor('the share link on the clipboard', () => {
      const text = clipboardText();
      return text.includes('/img/') ? text : null;
    });
    for (const address of [link, link.replace('/img/', '/vid/')]) {
      const answer = await fetch(address);
      assert.equal(answer.status, 200, address);
      assert.match(await answer.text(), new RegExp(`/media/${newestFirst[0]}`, 'i'));
    }
    assert.equal((await fetch(`${service.baseUrl}/img/nosuchid`)).status, 404);
  });
});

test('a finished recording with upload on reaches the service as a video and its entry gets the link', async () => {
  const service = await standinService();
  await service.reset();
  const { sandbox, folder } = shotsSandbox();
  await withApp({ sandbox }, async (app) => {
    const main = await startedMainPage(app);
    const patched = await invoke(main, 'settings_patch', {
      partial: {
        video: {
          saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false, fileNamePattern: 'Rec',
          fileExistsAction: 'append_number', uploadToCloudAfterSave: true, recordClipDurationAmount: 2,
          recordClipDurationUnit: 'seconds', recordVideoContainer: 'mp4', recordVideoCodec: 'h264', recordVideoFps: 30,
          recordVideoResolutionPreset: 'native',
        },
      },
    });
    assert.equal(patched.ok, true, patched.e);
    await recordEvents(main, ['desktop-upload-start', 'desktop-upload-complete']);
    // The clip length ends the recording by itself; the upload follows the local save.
    assert.deepEqual(await invoke(main, 'video_start_standard_recording'), { ok: true, v: null });
    const file = path.join(folder, 'Rec.mp4');
    const uploaded = await waitFor('the upload to complete', async () =>
      (await events(main, 'desktop-upload-complete')).find((e) => !e.payload.localRecordingSave) || null,
    { timeout: 120000 });
    assert.equal(uploaded.payload.ok, true, JSON.stringify(uploaded.payload));
    assert.equal(uploaded.payload.path, file);
    assert.deepEqual((await events(main, 'desktop-upload-start')).map((e) => e.payload.path), [file]);

    const [request] = await service.requests('upload');
    assert.match(request.authorization, /^Bearer /);
    assert.deepEqual(request.upload, {
      name: 'file', filename: 'Rec.mp4', contentType: 'video/mp4', bytes: fs.statSync(file).size, parts: 1,
    });
    // The service keeps what it received: the very bytes of the saved file.
    const received = Buffer.from(await (await fetch(`${service.baseUrl}/media/${uploaded.payload.shortId}`)).arrayBuffer());
    assert.ok(received.equals(fs.readFileSync(file)), `${received.length} bytes received`);

    const entry = (await invoke(main, 'captures_history_get')).v.entries.find((e) => e.path === file);
    assert.equal(entry.cloudShareUrl, uploaded.payload.url);
    assert.equal(entry.cloudShortId, uploaded.payload.shortId);
    assert.ok(entry.cloudUploadedAt);
  });
});
