// What follows a saved capture, against the real app: the shutter then the
// completion sound on the desktop's speakers, the toast at the primary monitor's
// work-area corner with the capture's thumbnail, and its click showing the capture
// in the main window. Without a sound server the save still answers at once, and a
// quit while the sounds play ends the app cleanly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, sleep, startedMainPage, invoke } from './lib/app.mjs';
import { startSpeakerRecording, findCaptureSounds, captureSoundsProblem, soundsPlayedOut } from './lib/capture-sounds.mjs';
import { overlayWindow, previewWindows } from './lib/xdotool.mjs';

const xdotool = (...args) => {
  try {
    return execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
};
const previewWindow = () => previewWindows()[0] ?? '';

async function useFolder(main, folder, locale = 'en') {
  const patched = await invoke(main, 'settings_patch', {
    partial: {
      general: { locale },
      capture: {
        saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false, fileNamePattern: 'Feedback',
        fileExistsAction: 'append_number', uploadToCloudAfterCapture: false, copyToClipboard: false,
      },
    },
  });
  assert.equal(patched.ok, true, patched.e);
}

// Freezes the desktop by the overlay's open command, then completes it with a
// 400×300 picture through the overlay page's own bridge; answers the completion
// and how long it took.
async function captureThroughOverlay(app, main) {
  const overlay = await app.page(/region-overlay\.html/);
  assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
  await waitFor('the overlay shown', () => overlayWindow());
  return overlay.evaluate(`(async () => {
    const c = document.createElement('canvas'); c.width = 400; c.height = 300;
    const g = c.getContext('2d'); g.fillStyle = '#2563eb'; g.fillRect(0, 0, 400, 300);
    g.fillStyle = '#facc15'; g.fillRect(0, 0, 200, 150);
    const started = performance.now();
    const answer = await window.regionOverlay.complete({ dataUrl: c.toDataURL('image/png') });
    return { answer, ms: performance.now() - started };
  })()`);
}

// The primary monitor (the one at the desktop's origin: A, 1280×720) cut to the
// work area the window manager announces.
function primaryWorkArea() {
  const monitor = { x: 0, y: 0, w: 1280, h: 720 };
  const text = execFileSync('xprop', ['-root', '_NET_WORKAREA'], { encoding: 'utf8' });
  const v = (text.split('=')[1] || '').split(',').slice(0, 4).map((s) => Number(s.trim()));
  if (v.length < 4 || v.some((n) => !Number.isFinite(n))) return monitor;
  const left = Math.max(monitor.x, v[0]);
  const top = Math.max(monitor.y, v[1]);
  const right = Math.min(monitor.x + monitor.w, v[0] + v[2]);
  const bottom = Math.min(monitor.y + monitor.h, v[1] + v[3]);
  return right > left && bottom > top ? { x: left, y: top, w: right - left, h: bottom - top } : monitor;
}

test('a saved capture plays the shutter then the completion, and its toast opens the capture in the main window', async () => {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'shots');
  fs.mkdirSync(folder);
  await withApp({ sandbox }, async (app) => {
    const main = await startedMainPage(app);
    await useFolder(main, folder);
    const overlay = await app.page(/region-overlay\.html/);
    const saved = path.join(folder, 'Feedback.png');
    const recording = startSpeakerRecording();
    let samples;
    try {
      await recording.ready;
      // As a user does: the region shortcut, then Enter saves the whole desktop.
      xdotool('key', 'ctrl+shift+r');
      const overlayId = await waitFor('the overlay shown', () => overlayWindow());
      await waitFor('the toolbar', () => overlay.evaluate("document.getElementById('toolbar').classList.contains('visible')"));
      await waitFor('the overlay to have the keyboard', () => xdotool('getactivewindow') === overlayId);
      xdotool('key', 'Return');
      await waitFor('the capture saved', () => fs.existsSync(saved));

      // The toast: at the work area's corner, 280×200, with the capture's thumbnail.
      const toast = await app.page(/capture-preview\.html/);
      const id = await waitFor('the toast shown', () => previewWindow());
      const area = primaryWorkArea();
      const geometry = xdotool('getwindowgeometry', id);
      assert.match(geometry, new RegExp(`Position: ${area.x + area.w - 298},${area.y + area.h - 218}\\b`), geometry);
      assert.match(geometry, /Geometry: 280x200/);
      const shown = await waitFor('the thumbnail', () => toast.evaluate(`(() => {
        const img = document.getElementById('thumb');
        return img.complete && img.naturalWidth ? { src: img.src.slice(0, 23), w: img.naturalWidth,
          h: img.naturalHeight, hint: document.getElementById('hint').textContent, lang: document.documentElement.lang } : null; })()`));
      // The whole 2304×768 desktop: 280×93.
      assert.deepEqual(shown, { src: 'data:image/jpeg;base64,', w: 280, h: 93, hint: 'Click to open in Pixtrove', lang: 'en' });

      // A click on it brings the main window with that capture; the toast closes.
      xdotool('mousemove', '--window', id, '140', '100');
      xdotool('click', '1');
      await waitFor('the capture in the main window', () => main.evaluate(`(() => {
        const overlay = document.getElementById('captured-image-overlay');
        const img = document.getElementById('captured-image-img');
        return overlay && !overlay.hidden && img.src.includes(${JSON.stringify(encodeURIComponent(saved))}); })()`));
      await waitFor('the toast closed', () => previewWindow() === '');
      await soundsPlayedOut(recording);
    } finally {
      samples = await recording.stop();
    }
    const sounds = findCaptureSounds(samples);
    assert.equal(captureSoundsProblem(sounds), '', JSON.stringify(sounds));
    // The sounds played on streams of the app's own: Qt Multimedia's PulseAudio context,
    // whose thread called into sinks already destroyed, was never made.
    const clients = execFileSync('pactl', ['list', 'clients'], { encoding: 'utf8' });
    assert.doesNotMatch(clients, new RegExp(`QtPulseAudio:${app.proc.pid}\\b`), clients);
  });
});

test('a second capture replaces the toast; an unclicked toast hides by itself; a deleted capture still opens', async () => {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'shots');
  fs.mkdirSync(folder);
  await withApp({ sandbox, env: { PIXTROVE_LOG: 'info' } }, async (app) => {
    const main = await startedMainPage(app);
    await useFolder(main, folder, 'de');
    const firstDone = await captureThroughOverlay(app, main);
    assert.equal(firstDone.answer.ok, true);
    assert.ok(firstDone.ms >= 400, `the save answers after the shutter sound, not after ${firstDone.ms} ms`);
    const first = await waitFor('the first toast', () => previewWindow());
    assert.equal((await captureThroughOverlay(app, main)).answer.path, path.join(folder, 'Feedback (2).png'));
    const second = await waitFor('the second toast', () => {
      const id = previewWindow();
      return id && id !== first ? id : '';
    });
    assert.equal(previewWindows().length, 1);
    const toast = await app.page(/capture-preview\.html/);
    await waitFor('the German hint', async () =>
      (await toast.evaluate(`document.getElementById('hint').textContent`)) === 'Klicken zum Öffnen in Pixtrove');
    assert.equal(await toast.evaluate('document.documentElement.lang'), 'de');
    // 4.5 s without the pointer over it: gone, and the stored path with it.
    await waitFor('the toast to hide', () => previewWindow() === '');
    assert.ok(second);
    // The preview's click is the preview's alone.
    assert.deepEqual(await invoke(main, 'capture_preview_open_main'),
      { ok: false, e: 'Command capture_preview_open_main not allowed by ACL' });
    assert.equal(await main.evaluate(`document.getElementById('captured-image-overlay').hidden`), true);

    // A capture deleted while its toast shows: the click still brings the main window
    // with that path and closes the toast.
    const third = (await captureThroughOverlay(app, main)).answer.path;
    const id = await waitFor('the third toast', () => previewWindow());
    const thirdToast = await app.page(/capture-preview\.html/);
    await waitFor('its thumbnail', () => thirdToast.evaluate(`document.getElementById('thumb').naturalWidth > 0`));
    fs.rmSync(third);
    xdotool('mousemove', '--window', id, '140', '100');
    xdotool('click', '1');
    await waitFor('the viewer asked for the deleted capture', () => main.evaluate(`(() => {
      const img = document.getElementById('captured-image-img');
      return img.src.includes(${JSON.stringify(encodeURIComponent(third))}); })()`));
    await waitFor('the toast closed', () => previewWindow() === '');
  });
});

test('without a sound server the capture still saves at once and the toast shows', async () => {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'shots');
  fs.mkdirSync(folder);
  const noServer = path.join(sandbox.root, 'no-pulse');
  fs.mkdirSync(noServer);
  await withApp({
    sandbox,
    env: { PULSE_SERVER: `unix:${path.join(noServer, 'native')}`, PULSE_RUNTIME_PATH: noServer, PIXTROVE_LOG: 'info' },
  }, async (app) => {
    const main = await startedMainPage(app);
    await useFolder(main, folder);
    const done = await captureThroughOverlay(app, main);
    assert.deepEqual(done.answer, { ok: true, path: path.join(folder, 'Feedback.png') });
    assert.ok(fs.statSync(path.join(folder, 'Feedback.png')).size > 0);
    assert.ok(done.ms < 3000, `answered after ${done.ms} ms`);
    await waitFor('the toast', () => previewWindow());
    await waitFor('the warning of the sound chain', () =>
      /PulseAudio playback failed for CaptureSound\.wav \(.+\), trying webview fallback/.test(app.output));
    // The last way's windows play (to nowhere) and close themselves.
    const soundPages = async () => (await app.targets()).filter((t) => /sound-playback\.html/.test(t.url));
    await waitFor('the sound windows closed', async () => (await soundPages()).length === 0);
    assert.doesNotMatch(app.output, /Failed to play capture sound|Capture sound temp write failed/);
  });
});

test('quitting while a capture\'s sounds still play stops them and ends the app cleanly', async () => {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'shots');
  fs.mkdirSync(folder);
  await withApp({ sandbox, env: { PIXTROVE_LOG: 'info' } }, async (app) => {
    const main = await startedMainPage(app);
    await useFolder(main, folder);
    assert.equal((await captureThroughOverlay(app, main)).answer.ok, true);
    // The save answers once the shutter has been heard: the second-long completion
    // has just started, and the shutter's stream may still play out. The session's end
    // asks the app to quit by SIGTERM.
    app.proc.kill('SIGTERM');
    const exit = await Promise.race([app.exited, sleep(30000).then(() => 'still running')]);
    const at = app.output.indexOf('Received signal 15');
    const quit = at < 0 ? app.output : app.output.slice(at);
    assert.deepEqual(exit, { code: 0, signal: null }, quit);
    assert.match(quit, /App is exiting\.\.\./);
    assert.match(quit, /Stopped [12] capture sound\(s\) still playing at quit/);
    assert.doesNotMatch(quit, /still playing \d+ ms after the quit/);
    // Nothing of Qt complains on the way out (threads, timers, objects under a live thread).
    assert.doesNotMatch(quit, /(WARN|ERROR) +pixtrove::qt\]|QThread|destroyed while|Aborted|Segmentation fault|core dumped/i, quit);
  });
});
