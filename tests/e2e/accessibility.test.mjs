// axe-core over the DevTools protocol on every page and panel of the real app: the
// main page with each panel, the sign-in overlay of a signed-out start, the region
// overlay, the monitor picker and the capture preview. A serious or critical
// violation fails. The script goes in through Runtime.evaluate, which the pages'
// content-security policy does not govern.
import { after, before, describe, it, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { App, withApp, waitFor, startedMainPage, openPanel, invoke, saveCapturesInto } from './lib/app.mjs';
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

const pressTab = async (page, shift = false) => {
  for (const type of ['keyDown', 'keyUp']) {
    await page.send('Input.dispatchKeyEvent', { type, key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9, modifiers: shift ? 8 : 0 });
  }
};
const focusInOverlay = (page) => page.evaluate(
  "document.getElementById('oauth-login-overlay').contains(document.activeElement) && document.activeElement.id || ''");

// The sign-in overlay is modal for the keyboard: Tab and Shift+Tab stay in it and
// nothing behind it is reachable; once signed in, the page is usable again.
test('signed out: the sign-in overlay', async () => {
  await withApp({ signedIn: false }, async (app) => {
    const main = await startedMainPage(app);
    await waitFor('the sign-in overlay', () => main.evaluate("!document.getElementById('oauth-login-overlay').hidden"));
    await assertAccessible(main, 'sign-in overlay');

    assert.equal(await main.evaluate("document.getElementById('sidebar').closest('[inert]') !== null"), true, 'the page behind is inert');
    const last = await main.evaluate(`(() => {
      const list = window.pixtroveModalFocus.focusables(document.getElementById('oauth-login-overlay'));
      list[list.length - 1].focus();
      return document.activeElement.id; })()`);
    assert.equal(last, 'oauth-login-btn');
    for (const shift of [false, false, true, true]) {
      await pressTab(main, shift);
      assert.equal(await focusInOverlay(main), 'oauth-login-btn', `Tab${shift ? ' with Shift' : ''} stays in the overlay`);
    }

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
