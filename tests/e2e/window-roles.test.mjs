// Each window of the real app keeps to its own job: from every window's page, the
// capture windows' commands of the other windows and every event of the back end are
// refused, and nothing happens (no file saved, no history changed, no capture window
// opened, no capture shown in the main window, no sign-in result taken). A refused
// event is logged once per window and event.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { App, waitFor, sleep, startedMainPage, invoke } from './lib/app.mjs';
import { overlayWindow, pickerWindow, previewWindows, xdotool } from './lib/xdotool.mjs';

const previewWindow = () => previewWindows()[0] ?? '';

// A 3 × 2 PNG, red: what a page could hand in as its own "selection".
const PNG = 'data:image/png;base64,'
  + 'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==';

// Every capture window's command with valid and with broken arguments, by its window.
const windowCommands = [
  ['region-overlay', 'region_overlay_complete', { payload: { dataUrl: PNG } }],
  ['region-overlay', 'region_overlay_complete', { payload: 'data:image/png' }],
  ['region-overlay', 'region_overlay_show', {}],
  ['region-overlay', 'region_overlay_cancel', {}],
  ['region-overlay', 'region_overlay_get_init', {}],
  ['monitor-picker', 'monitor_picker_save', { index: 0 }],
  ['monitor-picker', 'monitor_picker_save', { index: 'x' }],
  ['monitor-picker', 'monitor_picker_get_init', {}],
  ['monitor-picker', 'monitor_picker_show', {}],
  ['monitor-picker', 'monitor_picker_cancel', {}],
  ['capture-preview', 'capture_preview_open_main', {}],
  ['capture-preview', 'capture_preview_dismiss', {}],
];

// Every event the back end sends or listens to, with a payload that would act if
// it were taken.
const backEndEvents = (victim) => [
  ['shortcut-action', 'selectRegion'],
  ['shortcut-action', 'captureMonitor'],
  ['open-capture-from-path', { path: victim, filetype: 'image/png' }],
  ['oauth-success', { userInfo: { name: 'Mallory', plan: 'Forged' } }],
  ['oauth-session-lost', { reason: 'logout' }],
  ['oauth-login-failed', { error: 'forged' }],
  ['auth-sign-in-required', { source: 'hotkey' }],
  ['deep-link://new-url', ['pixtrove://auth/callback?code=x&state=y']],
  ['capture-history-updated', null],
  ['settings-saved', null],
  ['capture-file-exists-prompt', { requestId: 'r', fileName: 'x.png' }],
  ['capture-file-exists-prompt-closed', { requestId: 'r' }],
  ['video-recording-session-changed', { active: true, dashcamMode: false, deadlineMs: 30000, useMainWindowRecordingHud: true }],
  ['desktop-upload-start', { path: victim }],
  ['desktop-upload-progress', { percent: 50 }],
  ['desktop-upload-complete', { ok: true, url: 'https://example.invalid/x' }],
  ['captures-clipboard-copy-done', { ok: true }],
  ['capture-debug-log', { stage: 'x' }],
  ['updates-badge-state-changed', null],
  ['updates-startup-available', { latest: '99.0.0' }],
  ['updates-download-progress', {}],
  ['backup-progress', {}],
  ['captures-sync-progress', {}],
  ['startup-reveal-fallback', null],
  ['window-maximized', true],
];
// The main page's own events, which pass between its scripts.
const mainPageEvents = [
  ['pixtrove-navigate-main-panel', '  '],
  ['external-link-intercepted', 'https://example.invalid/'],
  ['pixtrove-seed-video-thumb-cache', {}],
];

const emit = (page, event, payload) => page.evaluate(`window.__APP_SHELL__.event.emit(${JSON.stringify(event)},
  ${JSON.stringify(payload)}).then(() => ({ ok: true }), (e) => ({ ok: false, e: String(e) }))`);

function filesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).sort();
}

describe('each window keeps to its own commands and events', () => {
  let app;
  let main;
  let shots;
  let victim;
  let historyFile;

  // What a person could notice of a forged call.
  const state = async () => ({
    shots: filesUnder(shots),
    pictures: filesUnder(path.join(app.sandbox.home, 'Pictures')),
    history: fs.existsSync(historyFile) ? fs.readFileSync(historyFile, 'utf8') : null,
    overlay: overlayWindow(),
    picker: pickerWindow(),
    viewer: await main.evaluate(`document.getElementById('captured-image-overlay').hidden`),
    signedIn: (await invoke(main, 'oauth_is_authenticated')).v.authenticated,
    user: (await invoke(main, 'oauth_get_user')).v.userInfo?.name ?? null,
    victim: fs.readFileSync(victim, 'utf8'),
  });

  // Tries every foreign command and every back-end event (twice) from the page and
  // checks that each is refused and nothing changed.
  async function attack(label, page) {
    const before = await state();
    for (const [owner, command, args] of windowCommands) {
      if (owner === label) continue;
      const answer = await invoke(page, command, args);
      assert.equal(answer.ok, false, `${command} ${JSON.stringify(args)} from ${label}: ${JSON.stringify(answer)}`);
    }
    const events = label === 'main' ? backEndEvents(victim) : [...backEndEvents(victim), ...mainPageEvents];
    for (const round of [1, 2]) {
      for (const [event, payload] of events) {
        const answer = await emit(page, event, payload);
        assert.deepEqual(answer, { ok: false, e: `Shell error: pages may not send the event ${event}` },
          `${event} from ${label}, round ${round}`);
      }
    }
    // Give a forged call the time it would need to act.
    await sleep(1500);
    assert.deepEqual(await state(), before, `after the calls from ${label}`);
    for (const [event] of events) {
      const line = `refused the event ${event} sent by the page of window ${label}`;
      assert.equal(app.output.split(line).length - 1, 1, line);
    }
  }

  before(async () => {
    app = new App();
    shots = path.join(app.sandbox.home, 'shots');
    fs.mkdirSync(shots, { recursive: true });
    victim = path.join(app.sandbox.home, 'victim.txt');
    fs.writeFileSync(victim, 'mine');
    historyFile = path.join(app.sandbox.config, 'pixtrove-app-client', 'capture-history.json');
    await app.start();
    main = await startedMainPage(app);
    const patched = await invoke(main, 'settings_patch', {
      partial: {
        capture: {
          saveLocationMode: 'custom', customSavePath: shots, useDateSubfolder: false, fileNamePattern: 'Shot',
          fileExistsAction: 'append_number', uploadToCloudAfterCapture: false, copyToClipboard: false,
        },
      },
    });
    assert.equal(patched.ok, true, patched.e);
  });

  after(async () => {
    if (!app) return;
    await app.stop();
    app.cleanup();
  });

  it('from the main window', async () => {
    await attack('main', main);
    // Its own page events still pass.
    for (const [event, payload] of mainPageEvents) assert.deepEqual(await emit(main, event, payload), { ok: true });
  });

  it('from the region overlay', async () => {
    await attack('region-overlay', await app.page(/region-overlay\.html/));
  });

  it('from the monitor picker', async () => {
    await attack('monitor-picker', await app.page(/monitor-picker\.html/));
  });

  it('from the capture preview', async () => {
    // A real capture brings the preview; the pointer over it keeps it open.
    const overlay = await app.page(/region-overlay\.html/);
    assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
    await waitFor('the overlay shown', () => overlayWindow());
    const saved = await overlay.evaluate(`window.regionOverlay.complete({ dataUrl: ${JSON.stringify(PNG)} })`);
    assert.equal(saved.path, path.join(shots, 'Shot.png'));
    const toast = await waitFor('the preview', () => previewWindow());
    xdotool('mousemove', '--window', toast, '140', '100');
    const preview = await app.page(/capture-preview\.html/);
    await attack('capture-preview', preview);
    assert.ok(previewWindow(), 'the preview is still open');
    xdotool('mousemove', '0', '700');
  });
});
