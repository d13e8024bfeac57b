// The settings panels of the main page against the real back end: what a person
// changes reaches settings.json, is announced and takes effect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedSettingsPage as startedPage, openPanel } from './lib/app.mjs';

const settingsFile = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client', 'settings.json');
const autostartEntry = (sandbox) => path.join(sandbox.config, 'autostart', 'pixtrove.desktop');
const readSettings = (sandbox) => JSON.parse(fs.readFileSync(settingsFile(sandbox), 'utf8'));

// Replaces a field's text the way typing does, then leaves the field (its change event).
async function typeInto(page, id, text) {
  await page.evaluate(`(() => { const f = document.getElementById('${id}'); f.focus(); f.select(); return true; })()`);
  await page.send('Input.insertText', { text });
  await page.evaluate(`document.getElementById('${id}').blur(); true`);
}

const ONE_PIXEL_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

// Loads a local file as the pages show captures: an image element with its asset address.
const imageSize = (page, file) =>
  page.evaluate(`new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth + 'x' + img.naturalHeight);
    img.onerror = () => resolve('refused');
    img.src = window.__APP_SHELL__.core.convertFileSrc(${JSON.stringify(file)});
  })`);

const click = (page, id) => page.evaluate(`document.getElementById('${id}').click(); true`);
const checked = (page, id) => page.evaluate(`document.getElementById('${id}').checked`);

test('start at login follows the general panel, saved, announced and applied', async () => {
  const sandbox = makeSandbox();
  await withApp({ sandbox }, async (app) => {
    const page = await startedPage(app);
    await openPanel(page, 'settings-general');
    // The default is on, and set-up has already applied it.
    await waitFor('the launch-at-login box to be bound', () => checked(page, 'general-launch-at-login'));
    await waitFor('the autostart entry from set-up', () => fs.existsSync(autostartEntry(sandbox)));

    await click(page, 'general-launch-at-login');
    await waitFor('the entry to be removed', () => !fs.existsSync(autostartEntry(sandbox)));
    assert.equal(readSettings(sandbox).general.launchAtLogin, false);
    assert.equal(readSettings(sandbox).general.launchAtLoginMinimized, false);
    assert.equal(await page.evaluate('window.__settingsSaved'), 1);
    assert.equal(await page.evaluate("document.getElementById('general-launch-at-login-minimized').disabled"), true);

    await click(page, 'general-launch-at-login');
    await waitFor('the entry to come back', () => fs.existsSync(autostartEntry(sandbox)));
    const entry = fs.readFileSync(autostartEntry(sandbox), 'utf8');
    assert.match(entry, /^Exec="[^"]+" --pixtrove-login-autostart-minimized$/m);
    assert.equal(readSettings(sandbox).general.launchAtLogin, true);
    await waitFor('the second announcement', async () => (await page.evaluate('window.__settingsSaved')) === 2);
  });
});

test('turning the tray off sends its dependent values in one patch', async () => {
  const sandbox = makeSandbox();
  await withApp({ sandbox }, async (app) => {
    const page = await startedPage(app);
    await openPanel(page, 'settings-general');
    await waitFor('the tray box to be bound', () => checked(page, 'general-show-tray-icon'));
    await click(page, 'general-start-minimized-tray');
    await click(page, 'general-launch-at-login-minimized');
    await waitFor('both saves', async () => (await page.evaluate('window.__settingsSaved')) === 2);
    const before = readSettings(sandbox).general;
    assert.equal(before.startMinimizedToTray, true);
    assert.equal(before.mainWindowCloseAction, 'hide_to_tray');

    await click(page, 'general-show-tray-icon');
    await waitFor('one more save', async () => (await page.evaluate('window.__settingsSaved')) === 3);
    const after = readSettings(sandbox).general;
    assert.deepEqual(
      [after.showTrayIcon, after.startMinimizedToTray, after.mainWindowCloseAction, after.launchAtLoginMinimized],
      [false, false, 'quit', false],
    );
    const disabled = await page.evaluate(`['general-start-minimized-tray', 'general-main-window-close-action-tray-option',
      'general-launch-at-login-minimized'].map((id) => document.getElementById(id).disabled)`);
    assert.deepEqual(disabled, [true, true, true]);
  });
});

test('the magnifier card shows stored values through its sliders and saves on release', async () => {
  const sandbox = makeSandbox();
  fs.mkdirSync(path.dirname(settingsFile(sandbox)), { recursive: true, mode: 0o700 });
  fs.writeFileSync(settingsFile(sandbox), JSON.stringify({
    general: { captureViewerMagnifierEnabled: true, captureViewerMagnifierZoom: 0.5, captureViewerMagnifierSize: 240 },
  }));
  await withApp({ sandbox }, async (app) => {
    const page = await startedPage(app);
    await openPanel(page, 'settings-general');
    const label = (id) => page.evaluate(`document.getElementById('general-capture-viewer-magnifier-${id}-val').textContent`);
    await waitFor('the magnifier to be filled', async () => (await label('size')) === '240');
    assert.equal(await label('zoom'), '1.0×');
    assert.equal(await page.evaluate(
      "document.getElementById('general-capture-viewer-magnifier-options').classList.contains('pointer-events-none')"), false);

    // Moving the thumb updates the label only; letting go saves the six values once.
    await page.evaluate(`(() => { const z = document.getElementById('general-capture-viewer-magnifier-zoom');
      z.value = '3.5'; z.dispatchEvent(new Event('input')); return true; })()`);
    assert.equal(await label('zoom'), '3.5×');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.evaluate('window.__settingsSaved'), 0);
    await page.evaluate(`document.getElementById('general-capture-viewer-magnifier-zoom').dispatchEvent(new Event('change')); true`);
    await waitFor('the magnifier save', async () => (await page.evaluate('window.__settingsSaved')) === 1);
    const g = readSettings(sandbox).general;
    assert.deepEqual(
      [g.captureViewerMagnifierZoom, g.captureViewerMagnifierSize, g.captureViewerMagnifierZoomSpeed,
        g.captureViewerMagnifierInvertScroll, g.captureViewerMagnifierEnabled],
      [3.5, 240, 0.5, true, true],
    );

    // Switching it off saves only that switch and greys the options out.
    await click(page, 'general-capture-viewer-magnifier-enabled');
    await waitFor('the switch save', async () => (await page.evaluate('window.__settingsSaved')) === 2);
    assert.equal(readSettings(sandbox).general.captureViewerMagnifierEnabled, false);
    assert.equal(readSettings(sandbox).general.captureViewerMagnifierZoom, 3.5);
    assert.deepEqual(await page.evaluate(`(() => {
      const box = document.getElementById('general-capture-viewer-magnifier-options');
      return [box.classList.contains('opacity-50'), box.classList.contains('pointer-events-none'),
        document.getElementById('general-capture-viewer-magnifier-zoom').disabled];
    })()`), [true, true, true]);
  });
});

test('the proxy card changes the back end client route and never logs the password', async () => {
  // A loopback port that stands for the proxy; nothing needs to connect to it.
  const proxy = net.createServer();
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const port = proxy.address().port;
  const password = 'p@ss:w/rd#1';
  const sandbox = makeSandbox();
  try {
    await withApp({ sandbox }, async (app) => {
      const page = await startedPage(app);
      await openPanel(page, 'settings-general');
      await page.evaluate(`(() => { const m = document.getElementById('general-proxy-mode'); m.value = 'manual';
        m.dispatchEvent(new Event('change')); return true; })()`);
      assert.equal(await page.evaluate("document.getElementById('general-proxy-manual-fields').classList.contains('hidden')"), false);
      await waitFor('the mode to be saved', () => readSettings(sandbox).general.proxyMode === 'manual');

      await typeInto(page, 'general-proxy-port', '70000');
      assert.equal(await page.evaluate("document.getElementById('general-proxy-port').value"), '65535');
      await typeInto(page, 'general-proxy-host', '  127.0.0.1  ');
      await typeInto(page, 'general-proxy-port', String(port));
      await typeInto(page, 'general-proxy-username', ' user ');
      await typeInto(page, 'general-proxy-password', password);
      await waitFor('the manual values to be saved', () => readSettings(sandbox).general.proxyPassword !== '');

      const general = readSettings(sandbox).general;
      assert.equal(general.proxyHost, '127.0.0.1');
      assert.equal(general.proxyPort, port);
      assert.equal(general.proxyUsername, ' user ');
      assert.notEqual(general.proxyPassword, password, 'the password is stored protected');
      const stored = await page.evaluate('window.appSettings.get()');
      assert.equal(stored.general.proxyPassword, password);

      await waitFor('the new route in the log', () =>
        app.output.includes(`HTTP client proxy settings: manual http://user:***@127.0.0.1:${port}`));
      assert.equal(app.output.includes(password), false);
    });
  } finally {
    proxy.close();
  }
});

test('the screenshot panel previews the path the back end uses, and a chosen folder is saved', async () => {
  const sandbox = makeSandbox();
  const answer = path.join(sandbox.root, 'folder-answer');
  const chosen = path.join(sandbox.root, 'shots');
  fs.mkdirSync(chosen);
  fs.writeFileSync(path.join(chosen, 'old.png'), Buffer.from(ONE_PIXEL_PNG, 'base64'));
  await withApp({ sandbox, env: { PIXTROVE_TEST_FOLDER_DIALOG_ANSWER: answer } }, async (app) => {
    const page = await startedPage(app);
    assert.equal(await imageSize(page, path.join(chosen, 'old.png')), 'refused');
    await openPanel(page, 'settings-capture');
    const preview = () => page.evaluate("document.getElementById('capture-preview-path').textContent");
    await waitFor('the preview', async () => (await preview()).length > 0);

    const backendFolder = await page.evaluate('window.appSettings.getEffectiveSaveFolder()');
    assert.equal(path.dirname(await preview()), backendFolder);
    assert.match(path.basename(await preview()), /^Screenshot_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.png$/);

    // A burst of typing is saved once, shortly after the last key.
    const savesBefore = await page.evaluate('window.__settingsSaved');
    await page.evaluate("document.getElementById('capture-file-pattern').focus(); true");
    for (const ch of '_typed%ms1') await page.send('Input.insertText', { text: ch });
    await waitFor('the burst to be saved', () => readSettings(sandbox).capture.fileNamePattern.endsWith('_typed%ms1'));
    await new Promise((r) => setTimeout(r, 800));
    assert.equal(await page.evaluate('window.__settingsSaved'), savesBefore + 1);
    assert.match(path.basename(await preview()), /_typed\d{3}1\.png$/);

    // A subfolder pattern that tries to climb out stays one folder, in the page and in the back end.
    await typeInto(page, 'capture-subfolder-pattern', '../x:%y');
    await waitFor('the pattern to be saved', () => readSettings(sandbox).capture.subfolderPattern === '../x:%y');
    const climbed = await page.evaluate('window.appSettings.getEffectiveSaveFolder()');
    assert.equal(path.dirname(await preview()), climbed);
    assert.match(path.basename(climbed), /^\.\._x_\d{4}$/);

    // The custom choice with no folder yet is saved, and the preview stays in Pictures.
    const picturesPreviewFolder = path.dirname(await preview());
    await click(page, 'capture-save-custom');
    await waitFor('the custom mode to be saved', () => readSettings(sandbox).capture.saveLocationMode === 'custom');
    assert.equal(readSettings(sandbox).capture.customSavePath, '');
    assert.equal(path.dirname(await preview()), picturesPreviewFolder);

    // A cancelled picker changes nothing and shows nothing.
    await click(page, 'capture-browse-folder');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(readSettings(sandbox).capture.customSavePath, '');
    assert.equal(await page.evaluate("document.getElementById('capture-custom-path').value"), '');
    const folderTexts = await page.evaluate(`['feedbackFolderPicked', 'feedbackFolderFailed'].map((k) =>
      window.i18n.t('settings.capture.' + k))`);
    const status = await page.evaluate("document.getElementById('capture-settings-save-hint').textContent");
    assert.equal(folderTexts.includes(status), false, status);

    fs.writeFileSync(answer, `${chosen}\n`);
    await click(page, 'capture-browse-folder');
    await waitFor('the folder to be saved', () => readSettings(sandbox).capture.customSavePath === chosen);
    assert.equal(readSettings(sandbox).capture.saveLocationMode, 'custom');
    assert.equal(await page.evaluate("document.getElementById('capture-custom-path').value"), chosen);
    // The success message shows in the success colour.
    const [statusText, statusColour] = await page.evaluate(`(() => {
      const line = document.getElementById('capture-settings-save-hint');
      return [line.textContent, getComputedStyle(line).color];
    })()`);
    assert.equal(statusText, await page.evaluate("window.i18n.t('settings.capture.feedbackFolderPicked')"));
    assert.equal(statusColour, 'rgba(52, 211, 153, 0.85)');
    await waitFor('the preview in the chosen folder', async () => (await preview()).startsWith(`${chosen}/`));
    assert.equal(path.dirname(await preview()), await page.evaluate('window.appSettings.getEffectiveSaveFolder()'));

    // Files below the chosen folder are readable by the page at once.
    assert.equal(await imageSize(page, path.join(chosen, 'old.png')), '1x1');
  });
});
