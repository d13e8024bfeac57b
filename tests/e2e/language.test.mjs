// One language at a time: in a German session no text on a page is one that only
// the English bundle has, and in an English session none that only the German one
// has, over every panel and dialog of the main page, the sign-in overlay, the region
// overlay, the monitor picker and the capture preview. Texts, tooltips, accessible
// names and placeholders of what is shown count, and so do the texts shown outside
// the pages: the capture windows' titles, the tray menu, the desktop notifications
// and the file dialog (Qt's own translations). The main page is at its smallest
// size, and every button shown there holds its whole label.
// With PIXTROVE_SCREENSHOT_DIR set, each view is also saved there as a picture of
// the whole screen (scripts/language-screenshots), to be looked at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  App, withApp, withStartedApp, waitFor, sleep, standinService, startedMainPage, openPanel, invoke, saveCapturesInto, makeSandbox, deliverEvent,
} from './lib/app.mjs';
import { appWindows, openTrayMenu, overlayWindow, pickerWindow, previewWindows, xdotool } from './lib/xdotool.mjs';
import { menuLabels, startDbusStandIn } from './lib/dbus-stand-in.mjs';
import { InstalledApp, makeInstall } from './lib/install.mjs';
import { holdCombination } from './lib/key-holder.mjs';
import { screenshot } from './lib/desktop.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const bundle = (code) => JSON.parse(fs.readFileSync(path.join(root, 'locales', `${code}.json`), 'utf8'));

function flat(node, prefix = '', out = new Map()) {
  for (const [name, value] of Object.entries(node)) {
    if (!prefix && name === 'meta') continue;
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') out.set(key, value);
    else if (value && typeof value === 'object') flat(value, key, out);
  }
  return out;
}

const texts = { en: flat(bundle('en')), de: flat(bundle('de')) };
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The texts of the other language that this one has no equal of, as whole-text
// patterns ({{placeholders}} match anything).
function foreignPatterns(lang) {
  const other = lang === 'de' ? 'en' : 'de';
  const own = new Set(texts[lang].values());
  const patterns = [];
  for (const [key, text] of texts[other]) {
    if (text === texts[lang].get(key) || own.has(text) || text.trim().length < 3) continue;
    const source = text.trim().split(/\{\{\w+\}\}/).map(escape).join('.+?');
    patterns.push({ key, text, re: new RegExp(`^${source}$`, 's') });
  }
  return patterns;
}

// What a person (or a screen reader) gets from the page: the text of every shown
// element and its tooltip, accessible name, placeholder and image text.
const shownTexts = `(() => {
  const out = new Set();
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    if (text && node.parentElement && shown(node.parentElement) && !node.parentElement.closest('script, style')) out.add(text);
  }
  for (const el of document.querySelectorAll('[title], [aria-label], [placeholder], img[alt]')) {
    if (!shown(el)) continue;
    for (const name of ['title', 'aria-label', 'placeholder', 'alt']) {
      const value = (el.getAttribute(name) || '').trim();
      if (value) out.add(value);
    }
  }
  if (document.title) out.add(document.title.trim());
  return [...out];
})()`;

// The shown buttons whose label runs out of their frame.
const overflowingButtons = `[...document.querySelectorAll('button')]
  .filter((b) => b.getClientRects().length > 0 && b.textContent.trim()
    && (b.scrollWidth > b.clientWidth + 1 || b.scrollHeight > b.clientHeight + 1))
  .map((b) => b.id || b.textContent.trim())`;

// The shown headings of three words or more laid out one word a line (the content area
// squeezed by the sidebar).
const headingsWordByWord = `[...document.querySelectorAll('.panel-title, .settings-card-title')]
  .filter((h) => h.getClientRects().length > 0)
  .filter((h) => {
    const words = h.textContent.trim().split(/\\s+/).length;
    const style = getComputedStyle(h);
    const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
    return words >= 3 && Math.round(h.getBoundingClientRect().height / line) >= words;
  })
  .map((h) => h.textContent.trim())`;

// Checks one view, a page's or texts read from outside the pages, and keeps its
// picture when asked to.
function checker(lang) {
  const patterns = foreignPatterns(lang);
  const seen = [];
  const checkTexts = async (view, found, { picture = true } = {}) => {
    seen.push(...found);
    const wrong = [];
    for (const text of found) {
      const hit = patterns.find((p) => p.re.test(text));
      if (hit) wrong.push(`"${text}" (${hit.key})`);
    }
    if (picture) await screenshot(`${lang}-${view.replace(/[^a-z0-9-]+/gi, '-')}`);
    assert.deepEqual(wrong, [], `${lang}, ${view}: text of the other language:\n${wrong.join('\n')}`);
  };
  return {
    seen,
    checkTexts,
    async check(page, view, { buttons = false } = {}) {
      await sleep(150);
      if (buttons) assert.deepEqual(await page.evaluate(overflowingButtons), [], `${lang}, ${view}: buttons too small for their label`);
      await checkTexts(view, await page.evaluate(shownTexts));
    },
  };
}

// The X title of a capture window: its own language's text, and no other.
function checkWindowTitle(lang, id, key, checkTexts) {
  const title = xdotool('getwindowname', id);
  assert.equal(title, texts[lang].get(key), `${lang}: the title of ${key}`);
  return checkTexts(`title ${key}`, [title], { picture: false });
}

async function mainPageViews(app, main, lang, { check, checkTexts }, folder) {
  const win = xdotool('search', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '^pixtrove\\.app$').split('\n')[0];
  assert.ok(win, 'the main window');
  xdotool('windowsize', win, '200', '100');
  await waitFor('the smallest window', async () => (await main.evaluate('innerWidth')) === 480);
  const panels = await main.evaluate(`[...document.querySelectorAll('.nav-row[data-nav]')].map((r) => r.dataset.nav)`);
  for (const id of panels) {
    await openPanel(main, id);
    await check(main, `panel ${id}`, { buttons: true });
    assert.deepEqual(await main.evaluate(headingsWordByWord), [], `${lang}, panel ${id}: headings broken word by word`);
  }
  const open = (id) => main.evaluate(`document.getElementById('${id}').open`);
  const click = (id) => main.evaluate(`document.getElementById('${id}').click(); true`);

  // The screen-video key, held by another program: its row is marked and the warning names it.
  await openPanel(main, 'settings-shortcuts');
  const named = texts[lang].get('settings.shortcuts.inactiveWarnNamed').replace('{{names}}', texts[lang].get('settings.shortcuts.recordVideoLabel'));
  await waitFor('the held key named', () => main.evaluate(
    `document.getElementById('shortcuts-registration-warning').textContent === ${JSON.stringify(named)}`));
  assert.equal(await main.evaluate(`document.querySelector('#shortcut-record-video-display .shortcut-paused-note').textContent`),
    texts[lang].get('settings.shortcuts.inactiveRow'));
  await check(main, 'panel settings-shortcuts with a held key', { buttons: true });

  // The removal question: a system box titled by the product, its button named for
  // what it does (a picture; Escape answers Cancel).
  const boxes = appWindows(app);
  await main.evaluate(`void confirm(t('panel.captures.confirmRemoveHistoryAndFile'), { action: t('panel.captures.confirmDeleteButton') }); true`);
  const box = await waitFor('the removal question', () => appWindows(app).find((w) => !boxes.includes(w)));
  await sleep(400);
  await checkTexts('removal question', [xdotool('getwindowname', box)]);
  assert.equal(xdotool('getwindowname', box), 'Pixtrove');
  xdotool('windowactivate', '--sync', box, 'key', '--clearmodifiers', 'Escape');
  await waitFor('the removal question closed', () => !appWindows(app).includes(box));

  await main.evaluate(`window.confirmBeforeOpenExternal('https://example.test/page'); true`);
  await waitFor('the leave-the-application dialog', () => open('external-link-confirm-dialog'));
  await check(main, 'dialog leave-the-application', { buttons: true });
  await click('external-link-confirm-cancel');

  await deliverEvent(main, 'capture-file-exists-prompt', { requestId: 'lang', fileName: 'Shot.png' });
  await waitFor('the file-exists dialog', () => open('capture-file-exists-dialog'));
  await check(main, 'dialog file-exists', { buttons: true });
  await deliverEvent(main, 'capture-file-exists-prompt-closed', { requestId: 'lang' });
  await waitFor('the file-exists dialog closed', async () => !(await open('capture-file-exists-dialog')));

  await openPanel(main, 'settings-general');
  await click('backup-btn-export');
  await waitFor('the backup result', () => open('backup-result-dialog'));
  await check(main, 'dialog backup-result', { buttons: true });
  await click('backup-result-ok');

  fs.rmSync(folder, { recursive: true });
  await click('backup-btn-import');
  await waitFor('the import warnings', () => open('backup-import-warnings-dialog'));
  await check(main, 'dialog import-warnings', { buttons: true });
  await click('backup-import-warnings-cancel');
  fs.mkdirSync(folder);

  // The diagnostics archive's result: the backup's own dialog, not a system box.
  await click('diagnostics-export-logs-btn');
  await waitFor('the diagnostics result', () => open('backup-result-dialog'));
  const shown = (id) => main.evaluate(`document.getElementById('${id}').textContent`);
  assert.equal(await shown('backup-result-title'), texts[lang].get('settings.general.logExportSuccessTitle'));
  assert.equal(fs.statSync(await shown('backup-result-path')).mode & 0o777, 0o600, 'the diagnostics archive is private');
  await check(main, 'dialog diagnostics-result', { buttons: true });
  await click('backup-result-ok');
}

async function captureWindows(app, main, lang, { check, checkTexts }) {
  const overlay = await app.page(/region-overlay\.html/);
  assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
  const id = await waitFor('the overlay shown', () => overlayWindow());
  await waitFor('the overlay to have the keyboard', () => xdotool('getactivewindow') === id);
  await waitFor('the toolbar', () => overlay.evaluate("document.getElementById('toolbar').classList.contains('visible')"));
  await check(overlay, 'region overlay');
  await checkWindowTitle(lang, id, 'window.regionOverlayTitle', checkTexts);
  xdotool('key', 'Return');
  const preview = await app.page(/capture-preview\.html/);
  await waitFor('the preview', () => preview.evaluate(
    "(() => { const img = document.getElementById('thumb'); return img.complete && img.naturalWidth > 0; })()"));
  // Its title first: the toast hides itself after a few seconds.
  await checkWindowTitle(lang, await waitFor('the preview window', () => previewWindows()[0]), 'window.capturePreviewTitle', checkTexts);
  await check(preview, 'capture preview');

  const picker = await app.page(/monitor-picker\.html/);
  xdotool('key', 'ctrl+shift+m');
  const pickerId = await waitFor('the picker shown', () => pickerWindow());
  await waitFor('its cards', () => picker.evaluate("!document.getElementById('deck-wrap').hidden && document.querySelectorAll('#deck > button').length === 2"));
  await check(picker, 'monitor picker');
  await checkWindowTitle(lang, pickerId, 'window.monitorPickerTitle', checkTexts);
  xdotool('key', 'Escape');
  await waitFor('the picker hidden', () => pickerWindow() === '');
}

// The tray icon's menu as the test desktop's tray host opens it: a picture only,
// its labels are read from the bus (trayMenuTexts).
async function trayMenuPicture(app, lang) {
  const menu = await openTrayMenu(app, waitFor, sleep);
  await screenshot(`${lang}-tray-menu`);
  xdotool('key', 'Escape');
  await waitFor('the tray menu closed', () => !appWindows(app).includes(menu));
}

// The tray menu's labels as a tray host on D-Bus reads them.
async function trayMenuTexts(lang, watcher, checkTexts) {
  const item = await waitFor('the tray item on the bus',
    () => watcher.calls.filter((c) => c.member === 'RegisterStatusNotifierItem').at(-1)?.args[0]);
  const want = [texts[lang].get('tray.showWindow'), texts[lang].get('tray.quit')];
  const labels = await waitFor('the tray menu', () => {
    const found = menuLabels(item);
    return found.length === want.length && found;
  });
  assert.deepEqual(labels, want, `${lang}: the tray menu`);
  await checkTexts('tray menu labels', labels, { picture: false });
}

// Qt's own title of its save dialog, from its translations for the language.
const saveDialogTitle = { en: 'Save As', de: 'Speichern unter' };

// The save dialogs of the diagnostics and the backup export: Qt's file dialog in the
// interface language, cancelled with Escape.
async function fileDialogs(app, main, lang, checkTexts) {
  for (const [command, args] of [['diagnostics_export_logs', {}], ['backup_export', { opts: null }]]) {
    const before = appWindows(app);
    const answer = invoke(main, command, args);
    const dialog = await waitFor(`the file dialog of ${command}`, () => appWindows(app).find((w) => !before.includes(w)));
    await sleep(500);
    const title = xdotool('getwindowname', dialog);
    await checkTexts(`file dialog ${command}`, [title]);
    assert.equal(title, saveDialogTitle[lang], `${lang}: the title of the file dialog of ${command}`);
    xdotool('windowactivate', '--sync', dialog, 'key', '--clearmodifiers', 'Escape');
    await answer;
    await waitFor('the file dialog closed', () => !appWindows(app).includes(dialog));
  }
}

// A store of the data directory written before the start.
function writeStore(sandbox, store, text) {
  const dir = path.join(sandbox.config, 'pixtrove-app-client');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, store), text, { mode: 0o600 });
}

// The work folder of a recording whose instance is gone, with 3 s of video in it,
// and a save folder for its recovery.
function leftRecording(sandbox) {
  const tmp = path.join(sandbox.root, 'tmp');
  const work = path.join(tmp, 'pixtrove-video-999999-1-left');
  fs.mkdirSync(work, { recursive: true, mode: 0o700 });
  const video = path.join(work, 'intermediate.mkv');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30', '-t', '3',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', video]);
  const past = new Date(Date.now() - 60000);
  fs.utimesSync(video, past, past);
  const folder = path.join(sandbox.home, 'videos');
  fs.mkdirSync(folder);
  writeStore(sandbox, 'settings.json', JSON.stringify({ video: { saveLocationMode: 'custom', customSavePath: folder } }));
  return tmp;
}

// The desktop notices of a start stopped by a damaged settings file, of one that
// sets a damaged history aside, of one that saves a recording a gone instance left,
// and of an update found by a packaged install's start-up check, as the
// notification stand-in received them.
async function desktopNotices(lang, notifications, checkTexts) {
  const env = { LANGUAGE: lang };
  const damaged = (store, text) => (sandbox) => {
    writeStore(sandbox, store, text);
    return new App({ sandbox, env });
  };
  const cases = [
    ['a damaged settings file', 'app.startFailedTitle', damaged('settings.json', '{"general": {')],
    ['a damaged history', 'app.historySetAsideTitle', damaged('capture-history.json', '{"schemaVersion": 6, "entries": [')],
    ['a recovered recording', 'settings.video.recoveredTitle',
      (sandbox) => new App({ sandbox, env: { ...env, TMPDIR: leftRecording(sandbox) } })],
    ['an update', 'settings.updates.notificationTitle',
      (sandbox) => new InstalledApp(path.join(makeInstall(sandbox.root), 'pixtrove'), { sandbox, env })],
  ];
  const service = await standinService();
  await service.feed({ version: '2.3.0', notes: 'n', url: `${service.baseUrl}/packages/x.tar.gz`, signature: '' });
  try {
    for (const [what, titleKey, make] of cases) {
      const before = notifications.calls.length;
      const notice = await withStartedApp(make(makeSandbox()), () => waitFor(`the notice of ${what}`,
        () => notifications.calls.slice(before).find((c) => c.member === 'Notify'), { timeout: 60000 }));
      const [title, body] = notice.args.slice(3, 5);
      assert.equal(title, texts[lang].get(titleKey), `${lang}: the notice of ${what}`);
      await checkTexts(`notice of ${what}`, [title, body], { picture: false });
    }
  } finally {
    await service.feed(null);
  }
}

for (const lang of ['de', 'en']) {
  test(`a ${lang === 'de' ? 'German' : 'English'} session shows no text of the other language`, async () => {
    const sandbox = makeSandbox();
    const folder = path.join(sandbox.home, 'shots');
    fs.mkdirSync(folder);
    const backup = path.join(sandbox.home, 'pixtrove-backup.json');
    const answer = path.join(sandbox.root, 'dialog-answer');
    fs.writeFileSync(answer, `${backup}\n`);
    const env = { LANGUAGE: lang, PIXTROVE_TEST_SAVE_DIALOG_ANSWER: answer, PIXTROVE_TEST_OPEN_DIALOG_ANSWER: answer };
    const checks = checker(lang);
    const { check, checkTexts, seen } = checks;
    const holder = await holdCombination('Ctrl+Alt+F7');
    try {
      await withApp({ sandbox, env }, async (app) => {
        const main = await startedMainPage(app);
        await saveCapturesInto(main, folder);
        assert.equal((await invoke(main, 'settings_patch', { partial: { shortcuts: { recordVideo: 'Ctrl+Alt+F7' } } })).ok, true);
        await mainPageViews(app, main, lang, checks, folder);
        await captureWindows(app, main, lang, checks);
        await trayMenuPicture(app, lang);
      });
    } finally {
      await holder.stop();
    }
    // From here a tray host and a notification server on the bus hear the app.
    const desktop = await startDbusStandIn('org.freedesktop.Notifications', 'org.kde.StatusNotifierWatcher');
    try {
      // Here the language is chosen in the settings against a desktop in the other one:
      // the file dialog follows the choice (its texts, and its dates in the picture),
      // and opens in Documents.
      const chosen = makeSandbox();
      writeStore(chosen, 'settings.json', JSON.stringify({ general: { locale: lang } }));
      fs.mkdirSync(path.join(chosen.home, 'Documents'), { recursive: true });
      fs.writeFileSync(path.join(chosen.home, 'Documents', 'older-backup.json'), '{}\n');
      await withApp({ sandbox: chosen, signedIn: false, env: { LANGUAGE: lang === 'de' ? 'en' : 'de' } }, async (app) => {
        const main = await startedMainPage(app);
        await waitFor('the sign-in overlay', () => main.evaluate("!document.getElementById('oauth-login-overlay').hidden"));
        await check(main, 'sign-in overlay');
        await trayMenuTexts(lang, desktop, checkTexts);
        await fileDialogs(app, main, lang, checkTexts);
      });
      await desktopNotices(lang, desktop, checkTexts);
    } finally {
      await desktop.stop();
    }
    // The check looked at the page's real texts, not at an empty screen.
    const own = new Set(texts[lang].values());
    assert.ok(seen.filter((text) => own.has(text)).length > 100, `${lang}: too few known texts seen`);
    if (process.env.PIXTROVE_SCREENSHOT_DIR) {
      fs.writeFileSync(path.join(process.env.PIXTROVE_SCREENSHOT_DIR, `${lang}-texts.txt`), [...new Set(seen)].sort().join('\n'));
    }
  });
}

// What each state, text and number of the main page says, in one language: the
// updates dot against "up to date" from a service with no release, disabled
// controls that look it, controls that keep within their cards and a choice of how
// the window closes that shows whole, a cloud recording on disk played from its
// file, texts of this desktop, numbers and plurals of the language, and the
// overlay's hint.
const truthEffectiveOpacity = (selector) => `(() => {
  let o = 1;
  for (let e = document.querySelector(${JSON.stringify(selector)}); e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
  return o;
})()`;

// The shown disabled controls whose own style does not fade them.
const truthUnfadedDisabled = `[...document.querySelectorAll('button:disabled, input:disabled, select:disabled, textarea:disabled')]
  .filter((c) => c.getClientRects().length > 0 && Number(getComputedStyle(c).opacity) > 0.6)
  .map((c) => c.id || c.outerHTML.slice(0, 80))`;

// The shown controls of the settings cards that reach past the edge where their card's
// other rows end (its content box), with how far.
const truthPastCardEdge = `[...document.querySelectorAll('.settings-card')]
  .filter((card) => card.getClientRects().length > 0)
  .flatMap((card) => {
    const style = getComputedStyle(card);
    const edge = card.getBoundingClientRect().right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth);
    return [...card.querySelectorAll('select, input, button, textarea')]
      .filter((c) => c.getClientRects().length > 0 && c.getBoundingClientRect().right > edge + 0.5)
      .map((c) => \`\${c.id || c.outerHTML.slice(0, 80)} by \${Math.round(c.getBoundingClientRect().right - edge)} px\`);
  })`;

// The width a select has and the width its longest choice needs.
const truthSelectWidths = (id) => `(() => {
  const select = document.getElementById(${JSON.stringify(id)});
  const shown = select.getBoundingClientRect().width;
  select.style.width = 'max-content';
  const needed = select.getBoundingClientRect().width;
  select.style.width = '';
  return { shown, needed };
})()`;

// A local recording that was uploaded, and a cloud picture that is not on disk.
function truthCloudFixture(sandbox, baseUrl) {
  const videos = path.join(sandbox.home, 'Videos');
  fs.mkdirSync(videos, { recursive: true });
  const clip = path.join(videos, 'here.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25', '-t', '1',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', clip]);
  writeStore(sandbox, 'capture-history.json', JSON.stringify({ schemaVersion: 6, entries: [{
    id: '00000000-0000-4000-8000-000000000001', path: clip, fileName: 'here.mp4', sizeBytes: fs.statSync(clip).size,
    createdAt: '2026-01-01T12:00:00+00:00', filetype: 'video/mp4', cloudShortId: 'herevid',
    cloudShareUrl: `${baseUrl}/vid/herevid`,
  }] }));
  const row = (id, name, mimeType, kind) => ({ shortId: id, directMediaUrl: `${baseUrl}/media/${id}`, mimeType,
    originalName: name, url: `${baseUrl}/${kind}/${id}`, sizeBytes: 2048, createdAt: '2026-01-02T03:04:05Z' });
  return { clip, rows: [row('herevid', 'here.mp4', 'video/mp4', 'vid'), row('awayimg', 'away.png', 'image/png', 'img')] };
}

async function truthUpdates(main, lang, note) {
  await openPanel(main, 'settings-updates');
  const version = (await invoke(main, 'updates_get_context')).v.currentVersion;
  await main.evaluate(`document.getElementById('settings-updates-check-btn').click(); true`);
  const want = texts[lang].get('settings.updates.upToDate').replace('{{version}}', version);
  await waitFor('up to date', async () => (await main.evaluate(`document.getElementById('settings-updates-status').textContent.trim()`)) === want);
  await sleep(300);
  assert.equal(await main.evaluate(`document.getElementById('settings-updates-nav-badge').classList.contains('hidden')`), true,
    `${lang}: no updates dot beside "${want}"`);
  note('updates status', want);
  const [install, check] = [await main.evaluate(truthEffectiveOpacity('#settings-updates-install-btn')),
    await main.evaluate(truthEffectiveOpacity('#settings-updates-check-btn'))];
  assert.equal(check, 1, `${lang}: the enabled check button is not faded`);
  assert.ok(install < 0.6, `${lang}: the disabled install button looks disabled (${install})`);
  note('disabled beside enabled', `${texts[lang].get('settings.updates.installButton')} ${install} / ${texts[lang].get('settings.updates.checkButton')} ${check}`);
  await screenshot(`${lang}-truth-updates`);
}

async function truthPanels(main, lang, note) {
  const platform = /\b(Windows|macOS|Unity|JSON|Defaults|Build)\b|Menüleiste/;
  const panels = await main.evaluate(`[...document.querySelectorAll('.nav-row[data-nav]')].map((r) => r.dataset.nav)`);
  const wrong = [];
  for (const id of panels) {
    await openPanel(main, id);
    await sleep(150);
    for (const text of await main.evaluate(shownTexts)) {
      if (platform.test(text) || (lang === 'de' && /"/.test(text))) wrong.push(`${id}: ${text}`);
    }
    assert.deepEqual(await main.evaluate(truthUnfadedDisabled), [], `${lang}, ${id}: disabled controls that look enabled`);
    assert.deepEqual(await main.evaluate(truthPastCardEdge), [], `${lang}, ${id}: controls past the edge of their card's rows`);
  }
  assert.deepEqual(wrong, [], `${lang}: texts of another desktop, developer words or straight quotes`);
  await openPanel(main, 'settings-general');
  // What closing the window does reads whole in the width of the rows around it.
  const closing = await main.evaluate(truthSelectWidths('general-main-window-close-action'));
  assert.ok(closing.needed <= closing.shown + 0.5, `${lang}: the closing choice needs ${closing.needed} px and has ${closing.shown}`);
  note('closing choice width', `${Math.round(closing.needed)} of ${Math.round(closing.shown)} px`);
  await main.evaluate(`document.getElementById('general-card-window').scrollIntoView({ block: 'center' }); true`);
  await screenshot(`${lang}-truth-main-window`);
  await main.evaluate(`document.querySelector('[data-i18n="settings.general.trayIconHint"]').scrollIntoView({ block: 'center' }); true`);
  for (const key of ['settings.general.categoryTray', 'settings.general.trayIconLabel', 'settings.general.trayIconHint',
    'settings.general.progressUiHint', 'settings.general.languageHint', 'settings.general.windowBoundsHint',
    'settings.general.backupMetaHint']) {
    note(key, await main.evaluate(`document.querySelector('[data-i18n="${key}"]').textContent`));
  }
  await screenshot(`${lang}-truth-general-texts`);
}

async function truthCloudViewer(main, lang, clip, note) {
  await openPanel(main, 'captures-cloud');
  // Found and clicked in one step: a sign-in announced meanwhile (the session's
  // refresh at the start) draws the grid anew, with placeholders until its rows come.
  const clickTile = (id) => waitFor(`the cloud tile ${id}`, () => main.evaluate(`(() => {
    const button = document.querySelector('#cloud-uploads-grid > li[data-cloud-dedupe-sid="${id}"] > button');
    if (!button || document.querySelector('[data-panel="captures-cloud"]').inert) return false;
    button.click();
    return true;
  })()`));
  await clickTile('herevid');
  const src = await waitFor('the viewer playing', () => main.evaluate(`(() => {
    const video = document.querySelector('#captured-image-video-root video');
    return !document.getElementById('captured-image-overlay').hidden && video && video.src;
  })()`));
  assert.equal(src, await main.evaluate(`window.captureViewer.fileUrlFromPath(${JSON.stringify(clip)})`), `${lang}: played from its file`);
  assert.equal(await main.evaluate(`document.getElementById('external-link-confirm-dialog').open`), false);
  note('cloud recording on disk plays', src);
  await sleep(500);
  await screenshot(`${lang}-truth-cloud-viewer`);
  await main.evaluate(`document.getElementById('captured-image-close').click(); true`);
  await waitFor('the viewer closed', () => main.evaluate(`document.getElementById('captured-image-overlay').hidden`));
  // A row that is only in the cloud still opens its page.
  await clickTile('awayimg');
  await waitFor('the leave-the-application dialog', () => main.evaluate(`document.getElementById('external-link-confirm-dialog').open`));
  await main.evaluate(`document.getElementById('external-link-confirm-cancel').click(); true`);
}

async function truthNumbers(main, lang, note) {
  const other = lang === 'de' ? 'en' : 'de';
  const forms = {
    de: { zoom: '2,0×', speed: '0,50', one: '1 Vorschaubild, S', two: '2 Vorschaubilder, S', many: '1.234 Vorschaubilder, S' },
    en: { zoom: '2.0×', speed: '0.50', one: '1 thumbnail, S', two: '2 thumbnails, S', many: '1,234 thumbnails, S' },
  };
  const shown = async (code) => {
    const labels = await main.evaluate(`['zoom', 'zoom-speed'].map((n) => document.getElementById('general-capture-viewer-magnifier-' + n + '-val').textContent)`);
    assert.deepEqual(labels, [forms[code].zoom, forms[code].speed], `${lang} → ${code}: the magnifier values`);
    const lines = await main.evaluate(`[1, 2, 1234].map((count) => window.i18n.t('settings.general.previewCacheRamLine', { count, size: 'S' }))`);
    assert.deepEqual(lines, [forms[code].one, forms[code].two, forms[code].many], `${lang} → ${code}: counts`);
    note(`numbers (${code})`, [...labels, ...lines].join(' | '));
  };
  await openPanel(main, 'settings-general');
  await shown(lang);
  await main.evaluate(`document.getElementById('general-capture-viewer-magnifier-zoom-val').scrollIntoView({ block: 'center' }); true`);
  await screenshot(`${lang}-truth-numbers`);
  // Chosen in Settings: the values follow the language at once.
  await main.evaluate(`(() => { const s = document.getElementById('general-locale-select');
    s.value = '${other}'; s.dispatchEvent(new Event('change')); return true; })()`);
  await waitFor('the other language', () => main.evaluate(`window.i18n.getLocale() === '${other}'`));
  await shown(other);
}

async function truthOverlayHint(app, main, lang, note) {
  const overlay = await app.page(/region-overlay\.html/);
  assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
  const id = await waitFor('the overlay shown', () => overlayWindow());
  const hint = (await invoke(overlay, 'region_overlay_get_init')).v.strings.hint;
  assert.equal(hint, texts[lang].get('regionOverlay.hint'));
  assert.match(hint, lang === 'de' ? /Ohne Werkzeug.*sofort gespeichert.*ganze Desktop.*Griffen/ : /No tool chosen.*saved at once.*whole desktop.*handles/);
  note('region overlay hint', hint);
  await waitFor('the overlay to have the keyboard', () => xdotool('getactivewindow') === id);
  xdotool('key', 'Escape');
  await waitFor('the overlay hidden', () => overlayWindow() === '');
}

for (const lang of ['de', 'en']) {
  test(`a ${lang === 'de' ? 'German' : 'English'} session's states, texts and numbers say what is so`, async () => {
    const service = await standinService();
    await service.feed(null);
    const sandbox = makeSandbox();
    const { clip, rows } = truthCloudFixture(sandbox, service.baseUrl);
    await service.library(rows);
    const checked = [];
    const note = (what, text) => checked.push(`${what}: ${text}`);
    try {
      const env = { LANGUAGE: lang, PIXTROVE_UPDATE_FEED_URL: `${service.baseUrl}/api/updates` };
      await withApp({ sandbox, env }, async (app) => {
        const main = await startedMainPage(app);
        await truthUpdates(main, lang, note);
        await truthPanels(main, lang, note);
        await truthCloudViewer(main, lang, clip, note);
        await truthOverlayHint(app, main, lang, note);
        await truthNumbers(main, lang, note);
      });
    } finally {
      await service.library([]);
    }
    if (process.env.PIXTROVE_SCREENSHOT_DIR) {
      fs.writeFileSync(path.join(process.env.PIXTROVE_SCREENSHOT_DIR, `${lang}-truth-texts.txt`), `${checked.join('\n')}\n`);
    }
  });
}
