// The local library in the real app: a history of 30 captures made by the test
// (images and 2-second videos per container, made with FFmpeg), listed in pages,
// filtered, with thumbnails and video stills, opened in the viewer and its player,
// and removed one at a time and several at once.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, waitFor, sleep, standinService, markOwnCaptures } from './lib/app.mjs';

const dataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');
const readSettings = (sandbox) => JSON.parse(fs.readFileSync(path.join(dataDir(sandbox), 'settings.json'), 'utf8'));
const readHistory = (sandbox) => JSON.parse(fs.readFileSync(path.join(dataDir(sandbox), 'capture-history.json'), 'utf8'));

const ffmpeg = (args) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { timeout: 120000 });

// Two seconds of a test picture with a tone, per container.
const VIDEOS = [
  { name: 'clip-mp4.mp4', mime: 'video/mp4', codec: ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac'] },
  { name: 'clip-webm.webm', mime: 'video/webm', codec: ['-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-c:a', 'libopus'] },
  { name: 'clip-mkv.mkv', mime: 'video/x-matroska', codec: ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'libopus'] },
  { name: 'clip-mov.mov', mime: 'video/quicktime', codec: ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac'], videosFolder: true },
  { name: 'clip-avi.avi', mime: 'video/x-msvideo', codec: ['-c:v', 'mpeg4', '-c:a', 'pcm_s16le'] },
];

function makeFixtures(sandbox) {
  const pictures = path.join(sandbox.home, 'Pictures', 'Pixtrove');
  const videos = path.join(sandbox.home, 'Videos');
  fs.mkdirSync(pictures, { recursive: true });
  fs.mkdirSync(videos, { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=1', '-frames:v', '22', path.join(pictures, 'shot-%02d.png')]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=1', '-frames:v', '2', path.join(pictures, 'photo-%02d.jpg')]);
  const entries = [];
  const add = (file, mime) => {
    const stat = fs.existsSync(file) ? fs.statSync(file) : null;
    entries.push({
      id: `00000000-0000-4000-8000-${String(entries.length + 1).padStart(12, '0')}`,
      path: file,
      fileName: path.basename(file),
      ...(stat ? { sizeBytes: stat.size } : {}),
      createdAt: new Date(Date.UTC(2026, 0, 1, 12, 0, 60 - entries.length)).toISOString().replace('Z', '+00:00'),
      filetype: mime,
    });
  };
  for (const video of VIDEOS) {
    const file = path.join(video.videosFolder ? videos : pictures, video.name);
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
      '-t', '2', ...video.codec, file]);
    add(file, video.mime);
    video.path = file;
  }
  for (let i = 1; i <= 22; i += 1) add(path.join(pictures, `shot-${String(i).padStart(2, '0')}.png`), 'image/png');
  for (let i = 1; i <= 2; i += 1) add(path.join(pictures, `photo-${String(i).padStart(2, '0')}.jpg`), 'image/jpeg');
  // A capture deleted behind the app's back, named like markup to show it stays text.
  add(path.join(pictures, '<img src=x onerror="alert(1)">.png'), 'image/png');
  fs.mkdirSync(dataDir(sandbox), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir(sandbox), 'capture-history.json'), JSON.stringify({ schemaVersion: 6, entries }, null, 2));
  markOwnCaptures(sandbox, entries.map((e) => e.path));
  return entries;
}

const GERMAN = { LANGUAGE: 'de_DE', LANG: 'de_DE.UTF-8', LC_ALL: '', LC_MESSAGES: '' };
// The harness starts the app with a session of the stand-in service when it can.
const harnessSignsIn = typeof App.prototype.provideSession === 'function';

const visibleWindows = () => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '.']).toString().trim().split('\n');
  } catch {
    return [];
  }
};

// Answers the next removal question with its named button (Cancel is the default).
async function acceptConfirmation(before) {
  await waitFor('the confirmation dialog', () => visibleWindows().length > before);
  await sleep(300);
  execFileSync('xdotool', ['key', 'Tab', 'space']);
  await waitFor('the confirmation dialog to close', () => visibleWindows().length <= before);
}

const tilePaths = (page) => page.evaluate(
  "[...document.querySelectorAll('#captures-history-grid > [data-capture-history-path]')].map((e) => e.dataset.captureHistoryPath)");

async function click(page, selector, modifiers = 0) {
  const box = await page.evaluate(`(() => {
    const el = document.querySelector(${JSON.stringify(selector)});
    el.scrollIntoView({ block: 'center' });
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1, modifiers });
  }
}

const itemSelector = (p, inner = '') => `#captures-history-grid > [data-capture-history-path=${JSON.stringify(p)}] ${inner}`.trim();

async function choose(page, id, value) {
  await page.evaluate(`(() => {
    const s = document.getElementById(${JSON.stringify(id)});
    s.value = ${JSON.stringify(value)};
    s.dispatchEvent(new Event('change'));
    return true;
  })()`);
}

describe('local library', () => {
  let app;
  let page;
  let entries;

  before(async () => {
    app = new App({ env: GERMAN });  // signed in, so the sign-in overlay stays away
    entries = makeFixtures(app.sandbox);
    await app.start();
    page = await app.page(/\/src\/index\.html/);
    await waitFor('the start-up to finish', () => page.evaluate("!document.documentElement.classList.contains('app-booting')"), { timeout: 30000 });
    await waitFor('the main window on screen', () => visibleWindows().length > 0);
  });

  after(async () => {
    if (app) {
      await app.stop();
      app.cleanup();
    }
  });

  it('lists 30 captures on two pages of 24', async () => {
    await waitFor('the first page', async () => (await tilePaths(page)).length === 24);
    const state = await page.evaluate(`({
      sizes: [...document.querySelectorAll('#captures-page-size-select option')].map((o) => o.value),
      size: document.getElementById('captures-page-size-select').value,
      range: document.getElementById('captures-pagination-range').textContent,
      indicator: document.getElementById('captures-page-indicator').textContent,
      prev: document.getElementById('captures-page-prev').disabled,
      next: document.getElementById('captures-page-next').disabled,
    })`);
    assert.deepEqual(state, { sizes: ['12', '24', '30'], size: '24', range: '1–24 von 30', indicator: 'Seite 1 von 2', prev: true, next: false });
    assert.deepEqual(await tilePaths(page), entries.slice(0, 24).map((e) => e.path));

    await click(page, '#captures-page-next');
    await waitFor('the second page', async () => (await tilePaths(page)).length === 6);
    assert.equal(await page.evaluate("document.getElementById('captures-pagination-range').textContent"), '25–30 von 30');
    assert.equal(await page.evaluate("document.getElementById('captures-page-next').disabled"), true);
    const gone = entries[29].path;
    const missing = await page.evaluate(`(() => {
      const item = document.querySelector(${JSON.stringify(itemSelector(gone))});
      return {
        name: item.querySelector('.capture-item-name').textContent,
        markup: item.querySelectorAll('[onerror]').length,
        sub: item.querySelector('.capture-item-meta').textContent,
        copyDisabled: item.querySelector('[data-capture-action="copy"]').disabled,
        revealDisabled: item.querySelector('[data-capture-action="reveal"]').disabled,
      };
    })()`);
    assert.deepEqual(missing, { name: '<img src=x onerror="alert(1)">.png', markup: 0, sub: 'Datei nicht mehr vorhanden', copyDisabled: true, revealDisabled: true });
    await click(page, '#captures-page-prev');
    await waitFor('the first page again', async () => (await tilePaths(page)).length === 24);
  });

  it('filters by media and format and keeps the choice silently', async () => {
    await page.evaluate("window.__saved = 0; window.addEventListener('pixtrove-settings-saved', () => { window.__saved += 1; }); true");
    await choose(page, 'captures-media-filter-select', 'videos');
    await waitFor('the videos', async () => (await tilePaths(page)).length === 5);
    const formats = await page.evaluate("[...document.querySelectorAll('#captures-mime-subfilter-select option')].map((o) => o.value)");
    assert.deepEqual(formats, ['all', 'video/mp4', 'video/webm', 'video/quicktime', 'video/x-msvideo', 'video/x-matroska']);
    await choose(page, 'captures-mime-subfilter-select', 'video/x-matroska');
    await waitFor('the MKV only', async () => JSON.stringify(await tilePaths(page)) === JSON.stringify([VIDEOS[2].path]));
    await waitFor('the choice in the settings file', () => {
      const capture = readSettings(app.sandbox).capture;
      return capture.localLibraryMediaFilter === 'videos' && capture.localLibraryMimeSubfilter === 'video/x-matroska';
    });
    // The page size follows the one entry that passes.
    assert.equal(await page.evaluate("document.getElementById('captures-page-size-select').value"), '1');

    await choose(page, 'captures-media-filter-select', 'images');
    await waitFor('the images', async () => (await tilePaths(page)).length === 25);
    assert.equal(await page.evaluate("document.getElementById('captures-mime-subfilter-select').value"), 'all');
    await choose(page, 'captures-mime-subfilter-select', 'image/jpeg');
    await waitFor('the JPEGs', async () => (await tilePaths(page)).length === 2);
    // The format stays JPEG under "all" until it is cleared; then the stored size
    // of 2 gives way to the largest choice for 30, which is 30.
    await choose(page, 'captures-media-filter-select', 'all');
    await waitFor('the JPEGs under all media', async () => (await tilePaths(page)).length === 2);
    await choose(page, 'captures-mime-subfilter-select', 'all');
    await waitFor('all on one page', async () => (await tilePaths(page)).length === 30);
    await choose(page, 'captures-page-size-select', '24');
    await waitFor('everything again', async () => (await tilePaths(page)).length === 24);
    assert.equal(await page.evaluate('window.__saved'), 0);
    await waitFor('the page size in the settings file', () => readSettings(app.sandbox).capture.localLibraryPageSize === 24);
  });

  it('shows image thumbnails and video stills, in tiles and in the list', async () => {
    await choose(page, 'captures-media-filter-select', 'videos');
    await waitFor('the videos', async () => (await tilePaths(page)).length === 5);
    const thumbOf = (p) => page.evaluate(`(() => {
      const box = document.querySelector(${JSON.stringify(itemSelector(p, '.capture-thumb-box'))});
      const img = box && box.querySelector('img');
      return img && img.complete && img.naturalWidth > 0 ? img.getAttribute('src').slice(0, 15) : box ? box.textContent : null;
    })()`);
    for (const video of VIDEOS.filter((v) => !v.name.endsWith('.avi'))) {
      await waitFor(`the still of ${video.name}`, async () => (await thumbOf(video.path)) === 'data:image/jpeg', { timeout: 40000 });
    }
    await waitFor('the AVI placeholder', async () => (await thumbOf(VIDEOS[4].path)) === 'Keine Vorschau', { timeout: 40000 });

    await click(page, '#captures-view-list');
    await waitFor('list rows', () => page.evaluate("document.querySelectorAll('#captures-history-grid > .capture-row').length === 5"));
    assert.equal(await page.evaluate("document.getElementById('captures-view-list').getAttribute('aria-pressed')"), 'true');
    await waitFor('the view in the settings file', () => readSettings(app.sandbox).capture.historyPanelViewMode === 'list');
    await waitFor('the MP4 still from the cache', async () => (await thumbOf(VIDEOS[0].path)) === 'data:image/jpeg');
    await click(page, '#captures-view-tiles');

    // 25 images pass; the page size of the 5 videos gives way to 25.
    await choose(page, 'captures-media-filter-select', 'images');
    await waitFor('the images', async () => (await tilePaths(page)).length === 25);
    await waitFor('an image thumbnail', async () => {
      const src = await thumbOf(entries[5].path);
      return src === 'data:image/jpeg' || src === 'data:image/png;' || (src || '').startsWith('asset:');
    });
    await choose(page, 'captures-media-filter-select', 'all');
  });

  it('plays every container the engine opens and explains the rest', async () => {
    const open = (p, filetype) => page.evaluate(`openCapturePreview(${JSON.stringify(p)}, { filetype: ${JSON.stringify(filetype)} }); true`);
    const playerState = () => page.evaluate(`(() => {
      const root = document.getElementById('captured-image-video-root');
      const video = root.querySelector('video');
      const message = root.querySelector('.pixtrove-vp__message');
      return {
        open: !document.getElementById('captured-image-overlay').hidden,
        message: message && !message.hidden ? message.textContent : '',
        duration: video ? video.duration : 0,
        time: video ? video.currentTime : 0,
        text: (root.querySelector('.pixtrove-vp__time') || {}).textContent,
      };
    })()`);
    for (const video of VIDEOS.filter((v) => !v.name.endsWith('.avi'))) {
      await open(video.path, video.mime);
      await waitFor(`${video.name} to load`, async () => {
        const s = await playerState();
        return s.open && Math.abs(s.duration - 2) < 0.2;
      }, { timeout: 20000 });
      assert.equal((await playerState()).text, '0:00 / 0:02', video.name);
      await click(page, '.pixtrove-vp__center-btn');
      await waitFor(`${video.name} to play`, async () => (await playerState()).time > 0.3, { timeout: 15000 });
      assert.equal((await playerState()).message, '', video.name);
    }
    await open(VIDEOS[4].path, VIDEOS[4].mime);
    await waitFor('the AVI message', async () => (await playerState()).message.startsWith('Dieses Video kann nicht abgespielt werden'), { timeout: 20000 });
    await page.evaluate("document.getElementById('captured-image-close').click(); true");
    await waitFor('the viewer to close', () => page.evaluate("document.getElementById('captured-image-overlay').hidden"));
  });

  it('removes one capture, then a selection with a partial failure', async () => {
    const removed = entries[5].path;
    const before = visibleWindows().length;
    await click(page, itemSelector(removed, '[data-capture-action="remove"]'));
    await acceptConfirmation(before);
    await waitFor('the removal toast', () => page.evaluate("[...document.querySelectorAll('.app-toast-card')].some((c) => c.textContent === 'Aufnahme und Datei gelöscht')"));
    await waitFor('the item to leave the page', async () => !(await tilePaths(page)).includes(removed));
    assert.equal(fs.existsSync(removed), false);
    assert.equal(readHistory(app.sandbox).entries.some((e) => e.path === removed), false);

    // Two selected captures, one of which leaves the history by another road meanwhile.
    const [a, b] = [entries[6].path, entries[7].path];
    await click(page, itemSelector(a, '.capture-tile-media'), 2);
    await click(page, itemSelector(b, '.capture-tile-media'), 2);
    assert.equal(await page.evaluate("document.querySelectorAll('#captures-history-grid > [aria-selected=\"true\"]').length"), 2);
    assert.deepEqual(await page.evaluate(`capturesActions.removeFromHistory(${JSON.stringify(b)}).then((r) => r.ok)`), true);
    await waitFor('the list without the second capture', async () => !(await tilePaths(page)).includes(b));
    await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Delete', code: 'Delete', windowsVirtualKeyCode: 46 });
    await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Delete', code: 'Delete', windowsVirtualKeyCode: 46 });
    await acceptConfirmation(before);
    await waitFor('the partial toast', () => page.evaluate("[...document.querySelectorAll('.app-toast-card')].some((c) => c.textContent === '1 von 2 entfernt, 1 fehlgeschlagen')"));
    await waitFor('the first capture to leave the page', async () => !(await tilePaths(page)).includes(a));
    assert.equal(await page.evaluate("document.querySelectorAll('#captures-history-grid > [aria-selected=\"true\"]').length"), 0);
    assert.equal(readHistory(app.sandbox).entries.length, 27);
  });

  it('offers no upload while signed out', async () => {
    // Signed out as a user does it: the sidebar's sign-out button.
    await page.evaluate("document.getElementById('oauth-logout-btn').click(); true");
    await waitFor('the upload actions to go', () =>
      page.evaluate(`document.querySelectorAll('[data-capture-action="upload"]').length === 0`));
    assert.equal(await page.evaluate("document.querySelectorAll('[data-capture-action=\"upload\"]').length"), 0);
  });

  it('a refresh keeps the items that stay the same and renews the ones that changed', async () => {
    await waitFor('the first page', async () => (await tilePaths(page)).length === 24);
    const changed = entries[10].path;
    // Images whose thumbnail is made and kept show it at once and stay; a video whose
    // still failed is tried again.
    const images = new Set(entries.filter((e) => e.filetype.startsWith('image/')).map((e) => e.path));
    await waitFor('the thumbnails of the images', () => page.evaluate(`[...document.querySelectorAll('#captures-history-grid > li')]
      .map((li) => li.dataset.captureHistoryPath).filter((p) => ${JSON.stringify([...images])}.includes(p))
      .every((p) => Boolean(ThumbnailCache.get(p)))`));
    const mark = () => page.evaluate("document.querySelectorAll('#captures-history-grid > li').forEach((li) => { li.__mark = true; }); true");
    const itemsNow = () => page.evaluate(`[...document.querySelectorAll('#captures-history-grid > li')].map((li) => ({
      path: li.dataset.captureHistoryPath,
      marked: li.__mark === true,
      sub: li.querySelector('.capture-item-meta').textContent,
      copyDisabled: li.querySelector('[data-capture-action="copy"]').disabled,
    }))`);
    await mark();
    // The file goes behind the app's back: only its tile changes.
    fs.rmSync(changed);
    await page.evaluate('window.pixtroveCapturesLibrary.refresh().then(() => true)');
    let items = await itemsNow();
    assert.equal(items.length, 24);
    for (const item of items) {
      if (item.path === changed) {
        assert.deepEqual(item, { path: changed, marked: false, sub: 'Datei nicht mehr vorhanden', copyDisabled: true });
      } else if (images.has(item.path)) {
        assert.equal(item.marked, true, item.path);
      }
    }
    // Another language renews every item's texts.
    await mark();
    await page.evaluate("window.i18n.setLocale('en', { persist: false }).then(() => window.pixtroveCapturesLibrary.refresh()).then(() => true)");
    items = await itemsNow();
    assert.equal(items.filter((item) => item.marked).length, 0);
    assert.equal(items.find((item) => item.path === changed).sub, 'File no longer exists');
    await page.evaluate("window.i18n.setLocale('de', { persist: false }).then(() => true)");
  });
});

describe('local library, signed in', { skip: !harnessSignsIn && 'the harness cannot start signed in yet' }, () => {
  it('reports a failed manual upload in a toast and frees the item', async () => {
    const app = new App({ signedIn: true, env: GERMAN });
    const shot = path.join(app.sandbox.home, 'Pictures', 'upload-me.png');
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=160x90', '-frames:v', '1', shot]);
    fs.mkdirSync(dataDir(app.sandbox), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(dataDir(app.sandbox), 'capture-history.json'), JSON.stringify({
      schemaVersion: 6,
      entries: [{ id: '00000000-0000-4000-8000-000000000001', path: shot, fileName: 'upload-me.png',
        createdAt: '2026-01-01T12:00:00+00:00', filetype: 'image/png', sizeBytes: fs.statSync(shot).size }],
    }));
    try {
      // The service refuses the upload.
      await (await standinService()).script({ endpoint: 'upload', status: 500, body: 'down' });
      await app.start();
      const page = await app.page(/\/src\/index\.html/);
      await waitFor('the start-up to finish', () => page.evaluate("!document.documentElement.classList.contains('app-booting')"), { timeout: 30000 });
      const upload = itemSelector(shot, '[data-capture-action="upload"]');
      await waitFor('the upload button', () => page.evaluate(`Boolean(document.querySelector(${JSON.stringify(upload)}))`), { timeout: 20000 });
      await click(page, upload);
      await waitFor('the failure toast', () => page.evaluate(
        "[...document.querySelectorAll('.app-toast-card--danger')].some((c) => c.textContent.startsWith('Upload fehlgeschlagen: '))"), { timeout: 30000 });
      await waitFor('the upload button to be free again', () => page.evaluate(`document.querySelector(${JSON.stringify(upload)}).disabled === false`));
    } finally {
      await app.stop();
      app.cleanup();
    }
  });
});
