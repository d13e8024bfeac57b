// A normal day leaves a quiet log: a settings change registers the shortcuts once,
// and a capture, video evidence switched on and off again (sound off) and a shortcut
// change write no WARN line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, startedMainPage, invoke, saveCapturesInto, makeSandbox } from './lib/app.mjs';
import { overlayWindow, xdotool } from './lib/xdotool.mjs';

const logText = (sandbox) => {
  const logs = path.join(sandbox.config, 'pixtrove-app-client', 'logs');
  return fs.readdirSync(logs).filter((n) => n.endsWith('.log')).map((n) => fs.readFileSync(path.join(logs, n), 'utf8')).join('');
};
const count = (text, needle) => text.split('\n').filter((line) => line.includes(needle)).length;
const session = async (page) => (await invoke(page, 'video_recording_session_active')).v;

test('a normal session writes no WARN line and registers the shortcuts once per change', async () => {
  const sandbox = makeSandbox();
  const shots = path.join(sandbox.home, 'shots');
  const videos = path.join(sandbox.home, 'videos');
  fs.mkdirSync(shots);
  fs.mkdirSync(videos);
  // The sandbox outlives the app, so its log is read whole, quitting included.
  await withApp({ sandbox, keepSandbox: true, env: { PIXTROVE_LOG: 'info' } }, async (app) => {
    const main = await startedMainPage(app);
    await saveCapturesInto(main, shots);

    await waitFor('the first registration', () => count(logText(sandbox), 'shortcuts registered') > 0);
    const before = count(logText(sandbox), 'shortcuts registered');
    const patched = await invoke(main, 'settings_patch', { partial: { shortcuts: { captureMonitor: 'Ctrl+Alt+Y' } } });
    assert.equal(patched.ok, true, patched.e);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(count(logText(sandbox), 'shortcuts registered'), before + 1, 'one line for one change');

    const overlay = await app.page(/region-overlay\.html/);
    assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
    const id = await waitFor('the overlay shown', () => overlayWindow());
    await waitFor('the overlay to have the keyboard', () => xdotool('getactivewindow') === id);
    await waitFor('the toolbar', () => overlay.evaluate("document.getElementById('toolbar').classList.contains('visible')"));
    xdotool('key', 'Return');
    await waitFor('the capture saved', () => fs.readdirSync(shots).length > 0);

    const configured = await invoke(main, 'settings_patch', {
      partial: {
        videoEvidence: {
          enabled: false, saveLocationMode: 'custom', customSavePath: videos, useDateSubfolder: false,
          recordVideoContainer: 'mkv', recordVideoResolutionPreset: '720p', audio: { include: false },
        },
      },
    });
    assert.equal(configured.ok, true, configured.e);
    await main.evaluate(`document.querySelector('.nav-row[data-nav="settings-video-evidence"]').click(); true`);
    await waitFor('the video evidence switch', () => main.evaluate(
      "(() => { const s = document.getElementById('video-evidence-enabled'); return !!s && !s.disabled && s.getClientRects().length > 0; })()"));
    await main.evaluate("document.getElementById('video-evidence-enabled').click(); true");
    await waitFor('video evidence to run', async () => (await session(main)).active, { timeout: 60000 });
    await new Promise((resolve) => setTimeout(resolve, 3000));
    await main.evaluate("document.getElementById('video-evidence-enabled').click(); true");
    await waitFor('video evidence to end', async () => !(await session(main)).active, { timeout: 120000 });
    await waitFor('its capture to end', () => logText(sandbox).includes('video capture ended'), { timeout: 30000 });
  });
  // The web engine's note on the debugging port that only the tests open is no part of a normal day.
  const warnings = logText(sandbox).split('\n')
    .filter((line) => / WARN /.test(line) && !line.includes('Remote debugging server started'));
  fs.rmSync(sandbox.root, { recursive: true, force: true });
  assert.deepEqual(warnings, []);
});
