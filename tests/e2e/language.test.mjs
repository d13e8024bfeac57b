// One language at a time: in a German session no text on a page is one that only
// the English bundle has, and in an English session none that only the German one
// has, over every panel and dialog of the main page, the sign-in overlay, the region
// overlay, the monitor picker and the capture preview. Texts, tooltips, accessible
// names and placeholders of what is shown count. The main page is at its smallest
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
  withApp, waitFor, startedMainPage, openPanel, invoke, saveCapturesInto, makeSandbox, deliverEvent,
} from './lib/app.mjs';
import { overlayWindow, pickerWindow, xdotool } from './lib/xdotool.mjs';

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

async function screenshot(name) {
  const dir = process.env.PIXTROVE_SCREENSHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', process.env.DISPLAY, '-frames:v', '1',
    path.join(dir, `${name}.png`)]);
}

// Checks one view of a page, and keeps its picture when asked to.
function checker(lang) {
  const patterns = foreignPatterns(lang);
  const seen = [];
  return {
    seen,
    async check(page, view, { buttons = false } = {}) {
      await new Promise((resolve) => setTimeout(resolve, 150));
      if (buttons) assert.deepEqual(await page.evaluate(overflowingButtons), [], `${lang}, ${view}: buttons too small for their label`);
      const found = await page.evaluate(shownTexts);
      seen.push(...found);
      const wrong = [];
      for (const text of found) {
        const hit = patterns.find((p) => p.re.test(text));
        if (hit) wrong.push(`"${text}" (${hit.key})`);
      }
      await screenshot(`${lang}-${view.replace(/[^a-z0-9-]+/gi, '-')}`);
      assert.deepEqual(wrong, [], `${lang}, ${view}: text of the other language:\n${wrong.join('\n')}`);
    },
  };
}

async function mainPageViews(app, main, lang, check, folder) {
  const win = xdotool('search', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '^pixtrove\\.app$').split('\n')[0];
  assert.ok(win, 'the main window');
  xdotool('windowsize', win, '200', '100');
  await waitFor('the smallest window', async () => (await main.evaluate('innerWidth')) === 480);
  const panels = await main.evaluate(`[...document.querySelectorAll('.nav-row[data-nav]')].map((r) => r.dataset.nav)`);
  for (const id of panels) {
    await openPanel(main, id);
    await check(main, `panel ${id}`, { buttons: true });
  }
  const open = (id) => main.evaluate(`document.getElementById('${id}').open`);
  const click = (id) => main.evaluate(`document.getElementById('${id}').click(); true`);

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
}

async function captureWindows(app, main, check) {
  const overlay = await app.page(/region-overlay\.html/);
  assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
  const id = await waitFor('the overlay shown', () => overlayWindow());
  await waitFor('the overlay to have the keyboard', () => xdotool('getactivewindow') === id);
  await waitFor('the toolbar', () => overlay.evaluate("document.getElementById('toolbar').classList.contains('visible')"));
  await check(overlay, 'region overlay');
  xdotool('key', 'Return');
  const preview = await app.page(/capture-preview\.html/);
  await waitFor('the preview', () => preview.evaluate(
    "(() => { const img = document.getElementById('thumb'); return img.complete && img.naturalWidth > 0; })()"));
  await check(preview, 'capture preview');

  const picker = await app.page(/monitor-picker\.html/);
  xdotool('key', 'ctrl+shift+m');
  await waitFor('the picker shown', () => pickerWindow());
  await waitFor('its cards', () => picker.evaluate("!document.getElementById('deck-wrap').hidden && document.querySelectorAll('#deck > button').length === 2"));
  await check(picker, 'monitor picker');
  xdotool('key', 'Escape');
  await waitFor('the picker hidden', () => pickerWindow() === '');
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
    const { check, seen } = checker(lang);
    await withApp({ sandbox, env }, async (app) => {
      const main = await startedMainPage(app);
      await saveCapturesInto(main, folder);
      await mainPageViews(app, main, lang, check, folder);
      await captureWindows(app, main, check);
    });
    await withApp({ signedIn: false, env: { LANGUAGE: lang } }, async (app) => {
      const main = await startedMainPage(app);
      await waitFor('the sign-in overlay', () => main.evaluate("!document.getElementById('oauth-login-overlay').hidden"));
      await check(main, 'sign-in overlay');
    });
    // The check looked at the page's real texts, not at an empty screen.
    const own = new Set(texts[lang].values());
    assert.ok(seen.filter((text) => own.has(text)).length > 100, `${lang}: too few known texts seen`);
    if (process.env.PIXTROVE_SCREENSHOT_DIR) {
      fs.writeFileSync(path.join(process.env.PIXTROVE_SCREENSHOT_DIR, `${lang}-texts.txt`), [...new Set(seen)].sort().join('\n'));
    }
  });
}
