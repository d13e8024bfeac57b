// Global shortcuts through the real app: set through the page, pressed with
// xdotool on the test display, held by another X client, recorded in the panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { withApp, waitFor, sleep } from './lib/app.mjs';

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

// Another program holding a key combination until it is stopped.
async function holdCombination(accelerator) {
  const holder = path.join(path.dirname(process.env.PIXTROVE_BIN), 'tools', 'pixtrove-key-holder');
  const proc = spawn(holder, [accelerator], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    proc.stdout.once('data', (d) => (String(d).startsWith('held') ? resolve() : reject(new Error(String(d)))));
    proc.once('exit', (code) => reject(new Error(`key holder exited with ${code}`)));
  });
  return {
    stop() {
      proc.stdin.end();
      return new Promise((resolve) => proc.once('exit', resolve));
    },
  };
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

test('a combination recorded in the panel is stored and works at once', async () => {
  await withApp({}, async (app) => {
    const page = await mainPage(app);
    await waitFor('the shortcut panel', () =>
      page.evaluate('!!document.querySelector(\'[data-nav="settings-shortcuts"]\') && !!document.getElementById("shortcut-record-video-record")'));
    await page.evaluate('document.querySelector(\'[data-nav="settings-shortcuts"]\').click()');
    // Showing the panel reloads its rows; let that finish before listening.
    await page.evaluate('appSettings.get().then(() => new Promise((r) => setTimeout(r, 200)))');
    await page.evaluate('document.getElementById("shortcut-record-video-record").click()');
    await waitFor('the row to listen', () =>
      page.evaluate('document.getElementById("shortcut-record-video-record").getAttribute("aria-pressed") === "true"'));

    // Ctrl+Alt+J typed into the page (CDP modifier bits: Alt 1, Ctrl 2).
    const key = { modifiers: 3, code: 'KeyJ', key: 'j', windowsVirtualKeyCode: 74 };
    await page.send('Input.dispatchKeyEvent', { type: 'keyDown', ...key });
    await page.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key });

    await waitFor('the shortcut to be saved', async () =>
      (await page.evaluate('appSettings.get()')).shortcuts.recordVideo === 'CmdOrCtrl+Alt+J');
    await waitFor('the chips of the new combination', async () => {
      const chips = await page.evaluate(
        '[...document.querySelectorAll("#shortcut-record-video-chips .kbd-chip")].map((c) => c.textContent).join(" ")');
      return chips === 'Ctrl Alt J';
    });
    assert.equal((await page.evaluate('appSettings.get()')).shortcuts.recordVideoLabel, '');

    await waitFor('the shortcut to be registered', async () => (await status(page)).recordVideo.registered);
    await pressKeys('ctrl+alt+j');
    await waitFor('the press to arrive', () => page.evaluate('window.hotkeyActions.length > 0'));
    assert.deepEqual(await hotkeyActions(page, 1), ['recordVideo']);
  });
});
