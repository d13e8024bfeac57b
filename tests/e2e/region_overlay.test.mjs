// The region overlay window and the capture save road against the real app: where
// the hidden overlay lies, that it takes the keyboard, the file-exists dialog of the
// main page, that a signed-out open opens nothing, and that the last save's toast is
// not frozen with the desktop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, sleep, startedMainPage, invoke, saveCapturesInto } from './lib/app.mjs';
import { isShown, mainWindowId, overlayWindow, xdotool } from './lib/xdotool.mjs';
import { decodePng } from './lib/png.mjs';
import { withDesktopApp, screenRgb, settledScreenRgb } from './lib/desktop.mjs';


test('the pre-created overlay lies hidden over both monitors and takes the keyboard when shown', async () => {
  await withApp({}, async (app) => {
    const main = await startedMainPage(app);
    const overlay = await app.page(/region-overlay\.html/);
    assert.equal(overlayWindow(), '', 'created hidden');
    // Without an opening, its page cannot show it.
    assert.deepEqual(await invoke(overlay, 'region_overlay_show'), { ok: true, v: null });
    await sleep(500);
    assert.equal(overlayWindow(), '', 'no show without an opening');

    assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
    const id = await waitFor('the overlay shown', () => overlayWindow());
    const geometry = xdotool('getwindowgeometry', id);
    assert.match(geometry, /Position: 0,0/);
    assert.match(geometry, /Geometry: 2304x768/);
    await waitFor('the overlay to have the keyboard', () => xdotool('getactivewindow') === id);

    // A key typed now reaches the overlay's page, whose Escape cancels the opening.
    await overlay.evaluate(`window.__escapes = 0; document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') window.__escapes += 1; }); true`);
    xdotool('key', 'Escape');
    await waitFor('Escape in the overlay page', () => overlay.evaluate('window.__escapes === 1'));
    await waitFor('the overlay hidden again', () => overlayWindow() === '');
  });
});

test('signed out, opening the overlay by command or shortcut opens nothing', async () => {
  await withApp({ signedIn: false }, async (app) => {
    const page = await startedMainPage(app);
    const overlay = await app.page(/region-overlay\.html/);
    assert.deepEqual(await invoke(page, 'region_overlay_open'), { ok: true, v: null });
    await sleep(1000);
    assert.equal(overlayWindow(), '');
    assert.equal(fs.existsSync(path.join(app.sandbox.cache, 'pixtrove', 'region-overlay-desktop.png')), false);
    assert.equal((await invoke(overlay, 'region_overlay_get_init')).v.ready, undefined, 'still the placeholder');

    // The selectRegion shortcut runs the same open: it ends without a window, and
    // without a log line that says it opened one.
    xdotool('key', 'ctrl+shift+r');
    await waitFor('the hotkey task', () => app.output.includes('action=selectRegion'));
    await sleep(1500);
    assert.equal(overlayWindow(), '');
    assert.equal(app.output.includes('region overlay open finished'), false);
  });
});

// Opens the overlay from the main page, then completes the opening with a 3 × 2 picture.
async function complete(main, overlay) {
  assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
  await waitFor('the overlay shown', () => overlayWindow());
  return overlay.evaluate(`(() => {
    const c = document.createElement('canvas'); c.width = 3; c.height = 2;
    const g = c.getContext('2d'); g.fillStyle = '#ef4444'; g.fillRect(0, 0, 3, 2);
    window.__completion = window.regionOverlay.complete({ dataUrl: c.toDataURL('image/png') });
    return true; })()`);
}
// A sandbox whose capture folder already holds "Shot.png".
function folderWithShot() {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'shots');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'Shot.png'), 'older');
  return { sandbox, folder };
}
const dialogOpen = (main) => main.evaluate(`document.getElementById('capture-file-exists-dialog').open`);

test('a name clash asks in the main page; "append number" writes the numbered file, Escape skips', async () => {
  const { sandbox, folder } = folderWithShot();
  await withApp({ sandbox }, async (app) => {
    const main = await startedMainPage(app);
    const patched = await invoke(main, 'settings_patch', {
      partial: {
        capture: {
          saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false, fileNamePattern: 'Shot',
          fileExistsAction: 'ask', uploadToCloudAfterCapture: false, copyToClipboard: true,
        },
      },
    });
    assert.equal(patched.ok, true, patched.e);
    const overlay = await app.page(/region-overlay\.html/);
    await complete(main, overlay);
    await waitFor('the file-exists dialog', () => dialogOpen(main));
    assert.equal(await main.evaluate(`document.getElementById('capture-file-exists-name').textContent`), 'Shot.png');
    await main.evaluate(`document.getElementById('capture-file-exists-append').click(); true`);

    const answer = await overlay.evaluate('window.__completion', true);
    assert.deepEqual(answer, { ok: true, path: path.join(folder, 'Shot (2).png') });
    assert.equal(fs.readFileSync(path.join(folder, 'Shot.png'), 'utf8'), 'older');
    assert.equal(fs.readFileSync(path.join(folder, 'Shot (2).png')).subarray(1, 4).toString(), 'PNG');
    assert.equal(await dialogOpen(main), false);
    // The capture heads the history, with its size and thumbnail.
    const history = (await invoke(main, 'captures_history_get')).v.entries;
    assert.equal(history[0].path, path.join(folder, 'Shot (2).png'));
    assert.equal(history[0].captureKind, 'region');
    assert.equal(history[0].sizeBytes, fs.statSync(path.join(folder, 'Shot (2).png')).size);
    assert.match(history[0].thumbnailDataUrl, /^data:image\/jpeg;base64,/);
    // Copy on, upload off: the saved image is on the clipboard.
    const pasted = execFileSync('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o']);
    assert.equal(pasted.subarray(1, 4).toString(), 'PNG');
    assert.equal(pasted.readUInt32BE(16), 3);

    // Escape closes the dialog and answers "skip": nothing new is written.
    await complete(main, overlay);
    await waitFor('the file-exists dialog again', () => dialogOpen(main));
    await main.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await main.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    assert.deepEqual(await overlay.evaluate('window.__completion'), { ok: false, error: 'skipped' });
    assert.deepEqual(fs.readdirSync(folder).sort(), ['Shot (2).png', 'Shot.png']);
  });
});

test('a name clash while the main window is hidden to the tray shows the window with its question', async () => {
  const { sandbox, folder } = folderWithShot();
  await withApp({ sandbox }, async (app) => {
    const main = await startedMainPage(app);
    await saveCapturesInto(main, folder, { fileExistsAction: 'ask' });
    await waitFor('the main window shown', () => isShown(app));
    await invoke(main, 'window_close');
    await waitFor('the main window hidden to the tray', () => !isShown(app));
    const overlay = await app.page(/region-overlay\.html/);
    await complete(main, overlay);
    await waitFor('the file-exists dialog', () => dialogOpen(main));
    await waitFor('the main window shown with it', () => isShown(app));
    await waitFor('the main window to have the keyboard', () => xdotool('getactivewindow') === mainWindowId(app));
    assert.equal(await main.evaluate('document.visibilityState'), 'visible');
    await main.evaluate(`document.getElementById('capture-file-exists-append').click(); true`);
    assert.deepEqual(await overlay.evaluate('window.__completion'), { ok: true, path: path.join(folder, 'Shot (2).png') });
  });
});

test('an unanswered name clash ends as "skip" after the time-out and its dialog closes; a late answer does nothing', async () => {
  const { sandbox, folder } = folderWithShot();
  await withApp({ sandbox, env: { PIXTROVE_TEST_FILE_EXISTS_TIMEOUT_MS: '2000', PIXTROVE_LOG: 'info' } }, async (app) => {
    const main = await startedMainPage(app);
    await saveCapturesInto(main, folder, { fileExistsAction: 'ask' });
    await main.evaluate('window.captureFileExists.onPrompt((p) => { window.__prompt = p; }); true');
    const overlay = await app.page(/region-overlay\.html/);
    await complete(main, overlay);
    await waitFor('the file-exists dialog', () => dialogOpen(main));
    assert.deepEqual(await overlay.evaluate('window.__completion'), { ok: false, error: 'skipped' });
    await waitFor('the dialog to close by itself', async () => !(await dialogOpen(main)));

    // The buttons of the closed dialog answer nothing; an answer sent anyway is refused and logged.
    await main.evaluate(`document.getElementById('capture-file-exists-overwrite').click(); true`);
    const late = await invoke(main, 'capture_file_exists_respond', { requestId: await main.evaluate('window.__prompt.requestId'), action: 'overwrite' });
    assert.deepEqual(late, { ok: true, v: { ok: false, error: 'no_pending' } });
    await waitFor('the log line', () => app.output.includes('came when no prompt of that id waits; nothing answered'));
    assert.deepEqual(fs.readdirSync(folder), ['Shot.png']);
    assert.equal(fs.readFileSync(path.join(folder, 'Shot.png'), 'utf8'), 'older');
  });
});

test('the overlay speaks the interface language: the system\'s for "auto", the setting\'s after a change, English for a setting without a bundle', async () => {
  const bundles = Object.fromEntries(['en', 'de'].map((code) =>
    [code, JSON.parse(fs.readFileSync(new URL(`../../locales/${code}.json`, import.meta.url), 'utf8')).regionOverlay]));
  // What a person sees and hears of the toolbar, the page's language and the hint it was given.
  const texts = async (main, overlay, what) => {
    assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null }, what);
    await waitFor(`the overlay shown ${what}`, () => overlayWindow());
    const seen = await waitFor(`the toolbar ${what}`, () => overlay.evaluate(`(() => {
      const bar = document.getElementById('toolbar');
      if (!bar || !bar.classList.contains('visible')) return null;
      return {
        lang: document.documentElement.lang,
        tools: [...bar.querySelectorAll('[role=radio]')].map((b) => b.textContent),
        group: bar.querySelector('[role=radiogroup]').getAttribute('aria-label'),
        labels: [...bar.querySelectorAll('label')].map((l) => l.textContent).filter(Boolean),
      };
    })()`));
    seen.hint = (await invoke(overlay, 'region_overlay_get_init')).v.strings.hint;
    xdotool('key', 'Escape');
    await waitFor(`the overlay hidden ${what}`, () => overlayWindow() === '');
    return seen;
  };
  const expected = (code) => ({
    lang: code,
    tools: [bundles[code].toolPen, bundles[code].toolAdjust, bundles[code].toolBlur, bundles[code].toolPixelate],
    group: bundles[code].toolRadiogroupAria,
    labels: [bundles[code].penColorLabel, bundles[code].penWidthLabel],
    hint: bundles[code].hint,
  });
  const setLocale = async (main, locale) => {
    const patched = await invoke(main, 'settings_patch', { partial: { general: { locale } } });
    assert.equal(patched.ok, true, patched.e);
  };

  await withApp({ env: { LANGUAGE: 'de' } }, async (app) => {
    const main = await startedMainPage(app);
    const overlay = await app.page(/region-overlay\.html/);
    assert.deepEqual(await texts(main, overlay, 'with "auto" in German'), expected('de'));
  });
  await withApp({ env: { LANGUAGE: 'en' } }, async (app) => {
    const main = await startedMainPage(app);
    const overlay = await app.page(/region-overlay\.html/);
    assert.deepEqual(await texts(main, overlay, 'with "auto" in English'), expected('en'));
    // A change of the setting reaches the next opening without a restart; a setting
    // naming no bundle gives the system's language again, never a key or a mix.
    for (const [locale, code] of [['de', 'de'], ['DE-at', 'en'], ['x'.repeat(300), 'en'], ['', 'en']]) {
      await setLocale(main, locale);
      assert.deepEqual(await texts(main, overlay, `with "${locale.slice(0, 8)}"`), expected(code), locale.slice(0, 8));
    }
  });
});

test('the last save\'s preview toast is no part of the next opening\'s frozen desktop', async () => {
  await withDesktopApp({ lowered: true }, async ({ app, folder }) => {
    const before = await settledScreenRgb(0, 0, 2304, 768);
    // Where a saved whole desktop differs from it (pixels off every monitor are transparent).
    const differing = (img) => {
      let [n, x0, y0, x1, y1] = [0, Infinity, Infinity, -1, -1];
      for (let y = 0; y < img.height; y++) {
        for (let x = 0; x < img.width; x++) {
          const at = y * img.width + x;
          if (img.rgba[at * 4 + 3] === 0) continue;
          if ([0, 1, 2].every((c) => img.rgba[at * 4 + c] === before[at * 3 + c])) continue;
          n += 1;
          [x0, y0, x1, y1] = [Math.min(x0, x), Math.min(y0, y), Math.max(x1, x), Math.max(y1, y)];
        }
      }
      return n ? `${n} pixels in ${x0},${y0}-${x1},${y1}` : '';
    };
    const saved = [];
    for (const round of [1, 2]) {
      xdotool('key', 'ctrl+shift+r');
      const id = await waitFor('the overlay shown', () => overlayWindow());
      await waitFor('the overlay to have the keyboard', () => xdotool('getactivewindow') === id);
      const overlay = await app.page(/region-overlay\.html/);
      await waitFor('the toolbar', () => overlay.evaluate("document.getElementById('toolbar').classList.contains('visible')"));
      xdotool('key', 'Return');
      const name = await waitFor('the capture saved', () => fs.readdirSync(folder)
        .find((n) => n.endsWith('.png') && !n.startsWith('.') && !saved.includes(n)));
      saved.push(name);
      await waitFor('the overlay hidden', () => overlayWindow() === '');
      const img = decodePng(fs.readFileSync(path.join(folder, name)));
      assert.equal(differing(img), '', `opening ${round}: the desktop as it was`);
      // The toast of this save lies on the desktop when the next opening freezes it.
      await waitFor('the save\'s toast on the screen', () => !screenRgb(0, 0, 2304, 768).equals(before), { interval: 50 });
    }
  });
});
