// Global shortcuts through the real app: set through the page, pressed with
// xdotool on the test display, held by another X client, recorded in the panel,
// on US, German and French keyboard layouts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { withApp, waitFor, sleep, startedMainPage, invoke, openPanel } from './lib/app.mjs';
import { configureRecording, sandboxWithFolders, startRecording } from './lib/recording.mjs';
import { mainWindowId, overlayWindow } from './lib/xdotool.mjs';
import { holdCombination } from './lib/key-holder.mjs';

const run = promisify(execFile);

async function mainPage(app) {
  const page = await app.page(/^app:\/\/localhost\/.*index\.html/);
  await waitFor('the page bridge', () => page.evaluate('typeof window.shortcutsBridge === "object"'));
  // Every hotkey press leaves a "capture-debug-log" entry naming its action.
  await page.evaluate(`(async () => {
    window.hotkeyActions = [];
    await __APP_SHELL__.event.listen('capture-debug-log', (e) => {
      const entry = e.payload || {};
      if (entry.message === 'global shortcut pressed') window.hotkeyActions.push(entry.detail.action);
    });
  })()`);
  return page;
}

const pressKeys = (combo) => run('xdotool', ['key', '--clearmodifiers', combo]);

// The actions pressed since the last call: waits for the expected number to arrive,
// then a little longer for any extra one.
async function hotkeyActions(page, expected = 0) {
  await waitFor(`${expected} hotkey action(s)`, () => page.evaluate(`window.hotkeyActions.length >= ${expected}`),
    { timeout: 10000 }).catch(() => {});
  await sleep(500); // late presses
  return page.evaluate('window.hotkeyActions.splice(0)');
}

async function status(page) {
  const answer = await page.evaluate('shortcutsBridge.getRegistrationStatus()');
  return Object.fromEntries(answer.items.map((row) => [row.id, row]));
}

test('a shortcut set through the page fires on its keys and not on near misses', async () => {
  await withApp({}, async (app) => {
    const page = await mainPage(app);
    await page.evaluate(`appSettings.patch({ shortcuts: { captureMonitor: 'Ctrl+Alt+Y' } })`);
    await waitFor('the new shortcut to be registered', async () => (await status(page)).captureMonitor.registered);

    await pressKeys('ctrl+y');
    await pressKeys('ctrl+alt+u');
    await pressKeys('ctrl+alt+shift+y');
    assert.deepEqual(await hotkeyActions(page), []);

    await pressKeys('ctrl+alt+y');
    await waitFor('the press to arrive', () => page.evaluate('window.hotkeyActions.length > 0'));
    assert.deepEqual(await hotkeyActions(page, 1), ['captureMonitor']);
    await closePicker(app);

    // The combination it replaced is free again.
    await pressKeys('ctrl+shift+m');
    assert.deepEqual(await hotkeyActions(page), []);
  });
});

test('a combination held by another program fails alone; the others keep working', async () => {
  const holder = await holdCombination('Ctrl+Alt+H');
  try {
    await withApp({}, async (app) => {
      const page = await mainPage(app);
      await page.evaluate(`appSettings.patch({ shortcuts: { captureMonitor: 'Ctrl+Alt+H' } })`);
      await waitFor('the status to settle', async () => (await status(page)).selectRegion.registered);
      const rows = await status(page);
      assert.equal(rows.captureMonitor.accelerator, 'Ctrl+Alt+H');
      assert.equal(rows.captureMonitor.registered, false);
      assert.deepEqual(
        await page.evaluate('shortcutsBridge.validateAccelerator("Ctrl+Alt+H")'),
        { error: 'invalid_or_in_use', ok: false },
      );

      await pressKeys('ctrl+shift+r');
      await waitFor('the press to arrive', () => page.evaluate('window.hotkeyActions.length > 0'));
      assert.deepEqual(await hotkeyActions(page, 1), ['selectRegion']);
    });
  } finally {
    await holder.stop();
  }
});

// The note on each row of the Shortcuts panel (null when none) and the warning
// line's text (null when hidden).
const panelMarks = (page) => page.evaluate(`(() => {
  const rows = {};
  for (const part of ['select-region', 'capture-monitor', 'record-video', 'record-video-evidence']) {
    const note = document.querySelector('#shortcut-' + part + '-display .shortcut-paused-note');
    rows[part] = note && !note.hidden && note.getClientRects().length > 0 ? note.textContent : null;
  }
  const warning = document.getElementById('shortcuts-registration-warning');
  return { rows, warning: warning.classList.contains('hidden') ? null : warning.textContent };
})()`);

test('a combination another program held at start is named while held and comes back once let go', async () => {
  // Back on the window's focus (the minute's retry far off), or by the timed retry alone.
  for (const how of ['focus', 'timer']) {
    const env = how === 'timer' ? { PIXTROVE_TEST_SHORTCUT_RETRY_MS: '1000' } : {};
    const holder = await holdCombination('Ctrl+Shift+M');
    try {
      await withApp({ env }, async (app) => {
        await startedMainPage(app);
        const page = await mainPage(app);
        await openPanel(page, 'settings-shortcuts');
        const name = await page.evaluate("t('settings.shortcuts.captureMonitorLabel')");
        const free = { 'select-region': null, 'capture-monitor': null, 'record-video': null, 'record-video-evidence': null };
        const held = {
          rows: { ...free, 'capture-monitor': await page.evaluate("t('settings.shortcuts.inactiveRow')") },
          warning: await page.evaluate(`t('settings.shortcuts.inactiveWarnNamed', { names: ${JSON.stringify(name)} })`),
        };
        assert.ok(held.warning.includes(name) && !held.warning.includes('{{'), held.warning);
        await waitFor('the held key named and marked', async () => JSON.stringify(await panelMarks(page)) === JSON.stringify(held));
        assert.equal((await status(page)).captureMonitor.registered, false);
        assert.equal((await status(page)).selectRegion.registered, true);

        await holder.stop();
        if (how === 'focus') {
          await sleep(1500);
          assert.equal((await status(page)).captureMonitor.registered, false, 'nothing retries before the focus');
          // Another window takes the focus, then the user comes back.
          const other = spawn('xlogo', [], { stdio: 'ignore' });
          try {
            const logo = await waitFor('the other window', async () =>
              (await run('xdotool', ['search', '--onlyvisible', '--class', '^xlogo$']).catch(() => ({ stdout: '' }))).stdout.split('\n')[0]);
            await run('xdotool', ['windowactivate', '--sync', logo]);
            // Qt takes a focus that leaves and comes back at once for no change: the
            // app must have seen it go before it comes back.
            await waitFor('the main window without the focus', () => page.evaluate('!document.hasFocus()'));
            await run('xdotool', ['windowactivate', '--sync', mainWindowId(app, { visibleOnly: true })]);
          } finally {
            other.kill('SIGTERM');
          }
        }
        await waitFor(`the key back after ${how}`, async () => (await status(page)).captureMonitor.registered, { timeout: 15000 });
        await waitFor('the marks gone', async () => JSON.stringify(await panelMarks(page)) === JSON.stringify({ rows: free, warning: null }));
        await pressKeys('ctrl+shift+m');
        assert.deepEqual(await hotkeyActions(page, 1), ['captureMonitor']);
        await closePicker(app);
      });
    } finally {
      await holder.stop();
    }
  }
});

test('a combination recorded in the panel is stored and works at once', async () => {
  // Signed out, as this test was written: with the signed-in start the recorder row
  // stops listening before the keys arrive (cause not found yet).
  await withApp({ signedIn: false }, async (app) => {
    const page = await mainPage(app);
    await openShortcutPanel(page);
    // Ctrl+Alt+J typed into the page (CDP modifier bits: Alt 1, Ctrl 2).
    const key = { modifiers: 3, code: 'KeyJ', key: 'j', windowsVirtualKeyCode: 74 };
    await recordInRow(page, 'record-video', async () => {
      await page.send('Input.dispatchKeyEvent', { type: 'keyDown', ...key });
      await page.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
    }, async () => (await saved(page)).recordVideo === 'CmdOrCtrl+Alt+J');

    await waitFor('the chips of the new combination', async () => (await chips(page, 'record-video')) === 'Ctrl Alt J');
    assert.equal((await saved(page)).recordVideoLabel, '');

    await waitFor('the shortcut to be registered', async () => (await status(page)).recordVideo.registered);
    await pressKeys('ctrl+alt+j');
    await waitFor('the press to arrive', () => page.evaluate('window.hotkeyActions.length > 0'));
    assert.deepEqual(await hotkeyActions(page, 1), ['recordVideo']);
  });
});

// The test display's keyboard in another layout for the length of fn; US again after.
async function withLayout(layout, fn) {
  await run('setxkbmap', ['-layout', layout]);
  try {
    return await fn();
  } finally {
    await run('setxkbmap', ['-layout', 'us']);
  }
}

async function chips(page, idPart) {
  return page.evaluate(
    `[...document.querySelectorAll("#shortcut-${idPart}-chips .kbd-chip")].map((c) => c.textContent).join(" ")`);
}

async function openShortcutPanel(page) {
  await waitFor('the shortcut panel', () =>
    page.evaluate('!!document.querySelector(\'[data-nav="settings-shortcuts"]\') && !!document.getElementById("shortcut-record-video-record")'));
  await page.evaluate('document.querySelector(\'[data-nav="settings-shortcuts"]\').click()');
  // Showing the panel reloads its rows; let that finish before listening.
  await page.evaluate('appSettings.get().then(() => new Promise((r) => setTimeout(r, 200)))');
  // Alerts are collected instead of shown.
  await page.evaluate('window.alerts = []; window.alert = (text) => window.alerts.push(String(text))');
}

// Starts the row listening and lets `press` type into it until `done` holds. A row
// load or a session check that lands meanwhile ends listening (for a signed-out
// user, as in these tests); then the press went nowhere and is made again.
async function recordInRow(page, idPart, press, done) {
  const button = `document.getElementById("shortcut-${idPart}-record")`;
  for (let attempt = 1; attempt <= 5; attempt += 1) {
    if (await page.evaluate(`${button}.getAttribute("aria-pressed") !== "true"`)) await page.evaluate(`${button}.click()`);
    const listening = await waitFor('the row to listen',
      () => page.evaluate(`${button}.getAttribute("aria-pressed") === "true"`), { timeout: 5000 }).catch(() => false);
    if (!listening) continue;
    await press();
    if (await waitFor('the recording to end', done, { timeout: 10000 }).catch(() => false)) return;
  }
  throw new Error(`the ${idPart} row never took the recording`);
}

// Presses keys on the real keyboard of the display into the main window, as a
// person recording a shortcut would.
async function recordWithKeys(app, page, idPart, combo, done) {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '^pixtrove\\.app$']);
  const windowId = stdout.split('\n').filter(Boolean)[0];
  await recordInRow(page, idPart, async () => {
    await run('xdotool', ['windowactivate', '--sync', windowId]);
    await run('xdotool', ['key', '--clearmodifiers', combo]);
  }, done);
}

const refusedOnce = (page) => () => page.evaluate('window.alerts.length > 0');

// Presses the combination until its shortcut fires: the app moves its grabs after
// a layout change on its own time.
async function pressUntilFired(page, combo) {
  await waitFor(`${combo} to fire`, async () => {
    await pressKeys(combo);
    return page.evaluate('window.hotkeyActions.length > 0');
  }, { interval: 300 });
  return hotkeyActions(page);
}

const saved = async (page) => (await page.evaluate('appSettings.get()')).shortcuts;

// A selectRegion press opens the region overlay, which holds the keyboard while it
// is up; it is closed again, so the keys that follow reach the desktop.
async function closeRegionOverlay() {
  await waitFor('the overlay shown', () => overlayWindow() !== '');
  await pressKeys('Escape');
  await waitFor('the overlay hidden', () => overlayWindow() === '');
}

// A captureMonitor press opens the monitor picker over everything; it is closed
// again, so the keys that follow reach the main window.
async function closePicker(app) {
  const picker = await app.page(/monitor-picker\.html/);
  await waitFor('the picker shown', () => picker.evaluate("document.visibilityState === 'visible'"), { timeout: 20000 });
  await picker.evaluate('window.monitorPicker.cancel()');
  await waitFor('the picker hidden', () => picker.evaluate("document.visibilityState === 'hidden'"));
}

test('on a German keyboard a shortcut is the key that carries its letter, and what cannot be grabbed as shown is refused', async () => {
  await withApp({}, async (app) => {
    const page = await mainPage(app);
    await page.evaluate(`appSettings.patch({ shortcuts: { captureMonitor: 'Ctrl+Alt+Y' } })`);
    await waitFor('the shortcut to be registered', async () => (await status(page)).captureMonitor.registered);

    await withLayout('de', async () => {
      // A layout change while running: Y now sits where US has Z.
      assert.deepEqual(new Set(await pressUntilFired(page, 'ctrl+alt+y')), new Set(['captureMonitor']));
      await closePicker(app);

      await openShortcutPanel(page);
      await recordWithKeys(app, page, 'record-video', 'ctrl+shift+z',
        async () => (await saved(page)).recordVideo === 'CmdOrCtrl+Shift+Z');
      assert.equal((await saved(page)).recordVideoLabel, '');
      await waitFor('the chips', async () => (await chips(page, 'record-video')) === 'Ctrl Shift Z');
      await waitFor('the shortcut to be registered', async () => (await status(page)).recordVideo.registered);

      await pressKeys('ctrl+shift+y');
      assert.deepEqual(await hotkeyActions(page), []);
      await pressKeys('ctrl+shift+z');
      assert.deepEqual(await hotkeyActions(page, 1), ['recordVideo']);

      // Ö has no name in the accelerator texts; AltGr+Q types "@"; both are refused
      // with the panel's message and nothing changes.
      const message = await page.evaluate('i18n.t("settings.shortcuts.invalidOrInUse")');
      for (const combo of ['ctrl+shift+odiaeresis', 'ISO_Level3_Shift+q']) {
        await recordWithKeys(app, page, 'record-video', combo, refusedOnce(page));
        assert.deepEqual(new Set(await page.evaluate('window.alerts.splice(0)')), new Set([message]), combo);
        assert.equal((await saved(page)).recordVideo, 'CmdOrCtrl+Shift+Z', combo);
        assert.equal(await chips(page, 'record-video'), 'Ctrl Shift Z', combo);
      }
    });
  });
});

test('on a French keyboard the defaults, letters and digits fire on the keys that show them', async () => {
  await withLayout('fr', async () => {
    await withApp({}, async (app) => {
      const page = await mainPage(app);
      await waitFor('the defaults to be registered', async () => (await status(page)).captureMonitor.registered);
      // M sits right of L; the key at the US place of M types a comma.
      await pressKeys('ctrl+shift+comma');
      assert.deepEqual(await hotkeyActions(page), []);
      await pressKeys('ctrl+shift+m');
      assert.deepEqual(await hotkeyActions(page, 1), ['captureMonitor']);
      await closePicker(app);

      await openShortcutPanel(page);
      const rows = [
        // row, keys pressed, saved, chips, keys that must not fire. The record key
        // comes last: it starts a recording, which frees the capture shortcuts.
        ['select-region', 'ctrl+ampersand', 'CmdOrCtrl+1', 'Ctrl 1', 'ctrl+eacute'], // "1" is Shift+"&"
        ['record-video', 'ctrl+shift+a', 'CmdOrCtrl+Shift+A', 'Ctrl Shift A', 'ctrl+shift+q'],
      ];
      for (const [idPart, keys, accelerator, shown, miss] of rows) {
        const field = idPart === 'record-video' ? 'recordVideo' : 'selectRegion';
        await recordWithKeys(app, page, idPart, keys, async () => (await saved(page))[field] === accelerator);
        await waitFor('the chips', async () => (await chips(page, idPart)) === shown);
        await waitFor('the shortcut to be registered', async () => (await status(page))[field].registered);
        await pressKeys(miss);
        assert.deepEqual(await hotkeyActions(page), [], miss);
        await pressKeys(keys);
        assert.deepEqual(await hotkeyActions(page, 1), [field], keys);
        if (field === 'selectRegion') await closeRegionOverlay();
      }
      assert.deepEqual(await page.evaluate('window.alerts'), []);
    });
  });
});

test('a typing key alone is refused by the panel and never grabbed by the back end', async () => {
  await withApp({}, async (app) => {
    const page = await mainPage(app);
    await openShortcutPanel(page);
    const message = await page.evaluate('i18n.t("settings.shortcuts.invalidOrInUse")');
    for (const combo of ['q', 'shift+7', 'space']) {
      await recordWithKeys(app, page, 'record-video', combo, refusedOnce(page));
      assert.deepEqual(new Set(await page.evaluate('window.alerts.splice(0)')), new Set([message]), combo);
      assert.equal((await saved(page)).recordVideo, '', combo);
    }
    // F9 alone types nothing: it stays allowed.
    await recordWithKeys(app, page, 'record-video', 'F9', async () => (await saved(page)).recordVideo === 'F9');

    // A text written into the settings by hand is refused by the back end too (a
    // save registers anew before it answers).
    await page.evaluate(`appSettings.patch({ shortcuts: { captureMonitor: 'Q' } })`);
    const rows = await status(page);
    assert.equal(rows.recordVideo.registered, true);
    assert.equal(rows.captureMonitor.registered, false);
    assert.deepEqual(await page.evaluate('shortcutsBridge.validateAccelerator("Q")'), { error: 'invalid_or_in_use', ok: false });
    const holder = await holdCombination('Q'); // another program can still take the key
    await holder.stop();
  });
});

test('while a recording runs the panel shows the keys it keeps out as paused', async () => {
  const where = sandboxWithFolders();
  await withApp({ sandbox: where.sandbox, env: { TMPDIR: where.tmp } }, async (app) => {
    const page = await startedMainPage(app);
    await configureRecording(page, where.folder);
    assert.equal((await invoke(page, 'settings_patch', { partial: { shortcuts: { recordVideo: 'CmdOrCtrl+Shift+F9' } } })).ok, true);
    await openPanel(page, 'settings-shortcuts');
    // Which rows say they are paused, and whether the "held by another program" warning shows.
    const shown = () => page.evaluate(`(() => {
      const rows = {};
      for (const part of ['select-region', 'capture-monitor', 'record-video', 'record-video-evidence']) {
        const note = document.querySelector('#shortcut-' + part + '-display .shortcut-paused-note');
        rows[part] = !note.hidden && note.getClientRects().length > 0 ? note.textContent : null;
      }
      return { rows, warning: !document.getElementById('shortcuts-registration-warning').classList.contains('hidden') };
    })()`);
    const paused = await page.evaluate("t('settings.shortcuts.pausedDuringRecording')");
    const idle = { rows: { 'select-region': null, 'capture-monitor': null, 'record-video': null, 'record-video-evidence': null }, warning: false };
    await waitFor('the rows drawn', async () => Object.keys((await shown()).rows).length === 4);
    assert.deepEqual(await shown(), idle);

    await startRecording(page);
    const during = { rows: { ...idle.rows, 'select-region': paused, 'capture-monitor': paused }, warning: false };
    await waitFor('the capture keys marked paused', async () => JSON.stringify(await shown()) === JSON.stringify(during));
    const rows = await status(page);
    assert.deepEqual([rows.selectRegion.paused, rows.selectRegion.registered, rows.recordVideo.paused], [true, false, false]);

    await invoke(page, 'video_start_standard_recording');  // its second press stops it
    await waitFor('the recording saved', async () => !(await invoke(page, 'video_recording_session_active')).v.active,
      { timeout: 60000 });
    await waitFor('the rows back to set', async () => JSON.stringify(await shown()) === JSON.stringify(idle));
  });
});

// The switch is flipped at once, while the panel still fills itself: a fill that read the
// settings before the flip must not put the switch back (it used to, stopping the ring).
test('video evidence switched on without its save key runs and warns that no clip can be saved', async () => {
  const where = sandboxWithFolders();
  await withApp({ sandbox: where.sandbox, env: { TMPDIR: where.tmp } }, async (app) => {
    const page = await startedMainPage(app);
    await configureRecording(page, where.folder);
    const setKey = async (key) => assert.equal(
      (await invoke(page, 'settings_patch', { partial: { shortcuts: { recordVideoEvidence: key } } })).ok, true);
    await setKey('');
    await openPanel(page, 'settings-video-evidence');
    const warning = `document.getElementById('video-evidence-no-save-shortcut')`;
    const warningShown = () => page.evaluate(`!${warning}.hidden && ${warning}.getClientRects().length > 0`);
    const session = async () => (await invoke(page, 'video_recording_session_active')).v;
    assert.equal(await warningShown(), false);
    await page.evaluate("document.getElementById('video-evidence-enabled').click(); true");
    await waitFor('the warning', warningShown);
    assert.equal(await page.evaluate(`${warning}.textContent`),
      await page.evaluate("t('settings.videoEvidence.noSaveShortcutWarn')"));
    await waitFor('the dashcam to run', async () => (await session()).dashcamMode);

    // The ring really runs: segments come in while the switch and the setting stay on.
    await waitFor('segments in the ring', async () =>
      (await invoke(page, 'video_dashcam_cache_stats')).v.chunkCount >= 2, { timeout: 60000 });
    assert.equal((await invoke(page, 'settings_get')).v.videoEvidence.enabled, true);
    assert.equal(await page.evaluate("document.getElementById('video-evidence-enabled').checked"), true);
    assert.equal((await session()).dashcamMode, true);
    assert.equal(await warningShown(), true);

    // A save key takes the warning away, the ring runs on; without it again, it is back.
    await setKey('CmdOrCtrl+Shift+F10');
    await waitFor('the warning gone with the key', async () => !(await warningShown()));
    assert.equal((await session()).dashcamMode, true);
    await setKey('');
    await waitFor('the warning back without the key', warningShown);

    await page.evaluate("document.getElementById('video-evidence-enabled').click(); true");
    await waitFor('the warning gone with the switch', async () => !(await warningShown()));
    await waitFor('the dashcam to stop', async () => !(await session()).active);
  });
});
