// axe-core over the DevTools protocol on every page and panel of the real app: the
// main page with each panel and each dialog, the sign-in overlay of a signed-out
// start, the region overlay, the monitor picker and the capture preview. A serious or critical
// violation fails. The script goes in through Runtime.evaluate, which the pages'
// content-security policy does not govern.
import { after, before, describe, it, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import {
  App, withApp, waitFor, startedMainPage, openPanel, invoke, saveCapturesInto, makeSandbox, deliverEvent,
} from './lib/app.mjs';
import { overlayWindow, pickerWindow, xdotool } from './lib/xdotool.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The serious and critical violations on the page, one line each with the nodes.
async function violations(page) {
  await page.evaluate(`window.axe ? true : (() => { ${axeSource}; return true; })()`);
  return page.evaluate(`axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => v.id + ' (' + v.impact + '): ' + v.nodes.map((n) => n.target.join(' ') + ' ' + n.failureSummary).join(' | ')))`);
}

async function assertAccessible(page, what) {
  const found = await violations(page);
  assert.deepEqual(found, [], `${what}:\n${found.join('\n')}`);
}

describe('signed in: the main page, its panels and the capture windows', () => {
  let app;
  let main;
  let shots;

  before(async () => {
    app = new App();
    shots = path.join(app.sandbox.home, 'shots');
    fs.mkdirSync(shots, { recursive: true });
    await app.start();
    main = await startedMainPage(app);
    await saveCapturesInto(main, shots);
  });

  after(async () => {
    await app?.stop();
    app?.cleanup();
  });

  it('the region overlay, then the capture preview of its capture', async () => {
    const overlay = await app.page(/region-overlay\.html/);
    assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
    const id = await waitFor('the overlay shown', () => overlayWindow());
    await waitFor('the overlay to have the keyboard', () => xdotool('getactivewindow') === id);
    await waitFor('the toolbar', () => overlay.evaluate("document.getElementById('toolbar').classList.contains('visible')"));
    await assertAccessible(overlay, 'region overlay');

    xdotool('key', 'Return');
    await waitFor('the capture saved', () => fs.readdirSync(shots).length > 0);
    const preview = await app.page(/capture-preview\.html/);
    await waitFor('the thumbnail', () => preview.evaluate(
      "(() => { const img = document.getElementById('thumb'); return img.complete && img.naturalWidth > 0; })()"));
    await assertAccessible(preview, 'capture preview');
  });

  it('the monitor picker', async () => {
    const picker = await app.page(/monitor-picker\.html/);
    xdotool('key', 'ctrl+shift+m');
    await waitFor('the picker shown', () => pickerWindow());
    await waitFor('its cards', () => picker.evaluate("!document.getElementById('deck-wrap').hidden && document.querySelectorAll('#deck > button').length === 2"));
    await assertAccessible(picker, 'monitor picker');
    xdotool('key', 'Escape');
    await waitFor('the picker hidden', () => pickerWindow() === '');
  });

  // After the capture above, so the library lists it, in tiles and as a list.
  it('every panel of the main page', async () => {
    const panels = await main.evaluate(`[...document.querySelectorAll('.nav-row[data-nav]')].map((r) => r.dataset.nav)`);
    assert.ok(panels.length >= 8, `panels: ${panels}`);
    await openPanel(main, 'captures');
    await waitFor('a capture tile', () => main.evaluate("document.querySelectorAll('#captures-history-grid .capture-tile').length > 0"));
    for (const id of panels) {
      await openPanel(main, id);
      await assertAccessible(main, `panel ${id}`);
    }
    await openPanel(main, 'captures');
    await main.evaluate("document.getElementById('captures-view-list').click(); true");
    await waitFor('list rows', () => main.evaluate("document.querySelectorAll('#captures-history-grid .capture-row').length > 0"));
    await assertAccessible(main, 'captures as a list');
    await main.evaluate("document.getElementById('captures-view-tiles').click(); true");
  });
});

// Each dialog of the main page as the app opens it, in German (the longer texts),
// with a long address or path in it.
test('the dialogs of the main page', async () => {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'a folder with a rather long name for the path line');
  fs.mkdirSync(folder);
  const backup = path.join(sandbox.home, 'pixtrove-backup.json');
  const answers = { save: path.join(sandbox.root, 'save-answer'), open: path.join(sandbox.root, 'open-answer') };
  fs.writeFileSync(answers.save, `${backup}\n`);
  fs.writeFileSync(answers.open, `${backup}\n`);
  const env = { LANGUAGE: 'de', PIXTROVE_TEST_SAVE_DIALOG_ANSWER: answers.save, PIXTROVE_TEST_OPEN_DIALOG_ANSWER: answers.open };
  await withApp({ sandbox, env }, async (app) => {
    const main = await startedMainPage(app);
    await saveCapturesInto(main, folder);
    const open = (id) => main.evaluate(`document.getElementById('${id}').open`);
    const click = (id) => main.evaluate(`document.getElementById('${id}').click(); true`);

    await main.evaluate(`window.confirmBeforeOpenExternal('https://example.test/${'long/'.repeat(40)}'); true`);
    await waitFor('the leave-the-application dialog', () => open('external-link-confirm-dialog'));
    await assertAccessible(main, 'leave-the-application dialog');
    await click('external-link-confirm-cancel');

    await deliverEvent(main, 'capture-file-exists-prompt', { requestId: 'a11y', fileName: `${'Screenshot_'.repeat(8)}.png` });
    await waitFor('the file-exists dialog', () => open('capture-file-exists-dialog'));
    await assertAccessible(main, 'file-exists dialog');
    await deliverEvent(main, 'capture-file-exists-prompt-closed', { requestId: 'a11y' });
    await waitFor('the file-exists dialog closed', async () => !(await open('capture-file-exists-dialog')));

    await openPanel(main, 'settings-general');
    await click('backup-btn-export');
    await waitFor('the backup result', () => open('backup-result-dialog'));
    await assertAccessible(main, 'backup-result dialog');
    await click('backup-result-ok');

    // The backup names a capture folder that is gone by the import: it warns first.
    fs.rmSync(folder, { recursive: true });
    await click('backup-btn-import');
    await waitFor('the import warnings', () => open('backup-import-warnings-dialog'));
    await assertAccessible(main, 'import-warnings dialog');
    await click('backup-import-warnings-cancel');
  });
});

const pressTab = async (page, shift = false) => {
  for (const type of ['keyDown', 'keyUp']) {
    await page.send('Input.dispatchKeyEvent', { type, key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9, modifiers: shift ? 8 : 0 });
  }
};
const focusInOverlay = (page) => page.evaluate(
  "document.getElementById('oauth-login-overlay').contains(document.activeElement) && document.activeElement.id || ''");

// The sign-in overlay is modal for the keyboard: Tab and Shift+Tab stay in it and
// the title bar's window buttons, nothing else behind it is reachable; once signed
// in, the page is usable again.
test('signed out: the sign-in overlay', async () => {
  await withApp({ signedIn: false }, async (app) => {
    const main = await startedMainPage(app);
    await waitFor('the sign-in overlay', () => main.evaluate("!document.getElementById('oauth-login-overlay').hidden"));
    // Given once the window is shown, not while the page starts hidden.
    await waitFor('the sign-in button to have the keyboard', async () => (await focusInOverlay(main)) === 'oauth-login-btn');
    await assertAccessible(main, 'sign-in overlay');

    assert.equal(await main.evaluate("document.getElementById('sidebar').closest('[inert]') !== null"), true, 'the page behind is inert');
    const last = await main.evaluate(`(() => {
      const list = window.pixtroveModalFocus.focusables(document.getElementById('oauth-login-overlay'));
      list[list.length - 1].focus();
      return document.activeElement.id; })()`);
    assert.equal(last, 'oauth-login-btn');
    // Tab goes round the title bar's buttons and the overlay, and nowhere else.
    const focused = () => main.evaluate("document.activeElement && document.activeElement.id || ''");
    const round = async (shift) => {
      const seen = [];
      for (let i = 0; i < 4; i += 1) {
        await pressTab(main, shift);
        seen.push(await focused());
      }
      return seen;
    };
    assert.deepEqual(await round(false), ['btn-minimize', 'btn-maximize', 'btn-close', 'oauth-login-btn']);
    assert.deepEqual(await round(true), ['btn-close', 'btn-maximize', 'btn-minimize', 'oauth-login-btn']);
    assert.equal(await focusInOverlay(main), 'oauth-login-btn');

    // Enter on the focused button signs in through the browser.
    for (const type of ['keyDown', 'keyUp']) {
      await main.send('Input.dispatchKeyEvent', { type, key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, ...(type === 'keyDown' ? { text: '\r' } : {}) });
    }
    await waitFor('the overlay gone', () => main.evaluate("document.getElementById('oauth-login-overlay').hidden"), { timeout: 30000 });
    assert.equal(await main.evaluate("document.querySelectorAll('[inert]').length"), 0);
    await pressTab(main);
    assert.equal(await focusInOverlay(main), '', 'Tab reaches the page');
  });
});
