// The REC pill of the main window in the real app: the session event of a standard
// recording shows it counting down under its caption, a dashcam session shows none,
// and the end of the recording removes it. The pill lets clicks through to the page
// beneath and sits wholly in view below the fixed title bar and clear of the sidebar
// with its logo, of the panel's heading and of the toasts, at the default size and
// the smallest. A real recording's progress
// reaches the desktop's launcher entry on the session bus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { withApp, waitFor, deliverEvent, startedMainPage } from './lib/app.mjs';
import { configureRecording, sandboxWithFolders, startRecording } from './lib/recording.mjs';
import { xdotool } from './lib/xdotool.mjs';

const hud = `document.getElementById('pixtrove-global-video-rec-hud')`;
const emitSession = (page, state) => deliverEvent(page, 'video-recording-session-changed', state);

test('the REC pill follows the recording session', async () => {
  await withApp({}, async (app) => {
    const page = await app.page(/\/src\/index\.html/);
    await waitFor('the main page to finish starting', async () =>
      page.evaluate("document.readyState === 'complete' && !document.documentElement.classList.contains('app-booting')"));
    assert.equal(await page.evaluate(`${hud} === null`), true);

    const standard = { active: true, dashcamMode: false, deadlineMs: 30000.0, useMainWindowRecordingHud: true };
    assert.equal(await emitSession(page, standard), true);
    await waitFor('the pill', async () => page.evaluate(`${hud} !== null`));
    const shown = await page.evaluate(`(() => {
      const el = ${hud};
      const r = el.getBoundingClientRect();
      const s = getComputedStyle(el);
      return { role: el.getAttribute('role'), label: el.textContent, pointer: s.pointerEvents,
               caption: el.querySelector('.pixtrove-global-video-rec-caption').textContent,
               expected: t('settings.video.recordingHudTimeLeft'),
               time: el.querySelector('.pixtrove-global-video-rec-time').textContent };
    })()`);
    assert.equal(shown.role, null, 'the ticking pill is no live region');
    assert.match(await page.evaluate(`document.getElementById('pixtrove-global-video-rec-announcer').textContent`),
      /^(Recording started|Aufnahme gestartet)$/);
    assert.match(shown.label, /REC/);
    assert.equal(shown.pointer, 'none');
    assert.ok(shown.caption && shown.caption === shown.expected && shown.caption !== 'settings.video.recordingHudTimeLeft',
      `the time is captioned: ${JSON.stringify(shown)}`);
    assert.match(shown.time, /^00:00:(30|29)\.\d{3}$/);
    await assertPillInViewBelowBar(page, 'at 960 x 640');
    const win = xdotool('search', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '^pixtrove\\.app$').split('\n')[0];
    assert.ok(win, 'the main window');
    xdotool('windowsize', win, '480', '360');
    await waitFor('the smaller window', async () => (await page.evaluate('innerWidth')) === 480);
    await assertPillInViewBelowBar(page, 'at 480 x 360');

    // It counts down.
    await waitFor('the time to fall', async () =>
      (await page.evaluate(`${hud}.querySelector('.pixtrove-global-video-rec-time').textContent`)) < shown.time);

    await emitSession(page, { active: true, dashcamMode: true, deadlineMs: null, useMainWindowRecordingHud: false });
    await waitFor('no pill for a dashcam', async () => page.evaluate(`${hud} === null`));
    await emitSession(page, standard);
    await waitFor('the pill again', async () => page.evaluate(`${hud} !== null`));
    await emitSession(page, { active: false, dashcamMode: false, deadlineMs: null, useMainWindowRecordingHud: false });
    await waitFor('the pill to go', async () => page.evaluate(`${hud} === null`));
  });
});

async function assertPillInViewBelowBar(page, when) {
  await page.evaluate(`AppToast.push('Recording saved', { variant: 'success', durationMs: 60000 }); true`);
  await waitFor('the toast shown', () => page.evaluate(
    `[...document.querySelectorAll('.app-toast-card')].some((c) => c.getClientRects().length > 0)`));
  const boxes = await page.evaluate(`(() => {
    const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
    const pill = ${hud}.querySelector('.pixtrove-global-video-rec-pill');
    return { pill: box(pill), bar: box(document.getElementById('app-frame-titlebar')),
             sidebar: box(document.getElementById('sidebar')), logo: box(document.querySelector('.sidebar-logo-full')),
             buttons: [...document.querySelectorAll('#app-frame-titlebar button')].map(box),
             heading: box([...document.querySelectorAll('.panel-title')].find((h) => h.getClientRects().length > 0)),
             toast: box([...document.querySelectorAll('.app-toast-card')].at(-1)),
             width: innerWidth, height: innerHeight };
  })()`);
  const { pill, bar, width, height } = boxes;
  assert.ok(pill.left >= 0 && pill.top >= 0 && pill.right <= width && pill.bottom <= height, `pill inside the window ${when}: ${JSON.stringify(boxes)}`);
  assert.ok(pill.top >= bar.bottom, `pill below the title bar ${when}: ${JSON.stringify(boxes)}`);
  assert.ok(pill.left >= boxes.sidebar.right, `pill clear of the sidebar and its logo ${when}: ${JSON.stringify(boxes)}`);
  assert.ok(boxes.logo.right > boxes.logo.left, 'the logo is laid out');
  const apart = (a, b) => a.right <= b.left || a.left >= b.right || a.bottom <= b.top || a.top >= b.bottom;
  for (const b of boxes.buttons) assert.ok(apart(pill, b), `pill clear of the window buttons ${when}`);
  // Neither the panel's heading nor a toast lies under it.
  assert.ok(apart(pill, boxes.heading), `pill clear of the panel heading ${when}: ${JSON.stringify(boxes)}`);
  assert.ok(apart(pill, boxes.toast), `pill clear of the toast ${when}: ${JSON.stringify(boxes)}`);
  await page.evaluate(`document.querySelectorAll('.app-toast-card').forEach((c) => c.remove()); true`);
}

// The launcher-entry signals on the test bus, as dbus-monitor prints them: each
// Update's application address, progress and whether the bar shows.
function watchLauncherEntry() {
  const monitor = spawn('dbus-monitor', ['--session', "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const updates = [];
  let current = null;
  readline.createInterface({ input: monitor.stdout }).on('line', (line) => {
    if (/^signal .*member=Update/.test(line)) {
      current = { path: (line.match(/path=([^;]+);/) || [])[1] };
      updates.push(current);
    } else if (current) {
      const uri = line.match(/^\s+string "(application:\/\/[^"]*)"/);
      if (uri) current.app = uri[1];
      const progress = line.match(/variant\s+double ([\d.e+-]+)/);
      if (progress) current.progress = Number(progress[1]);
      const visible = line.match(/variant\s+boolean (true|false)/);
      if (visible) current.visible = visible[1] === 'true';
    }
  });
  return { updates, stop: () => monitor.kill('SIGTERM') };
}

test('a recording\'s progress reaches the launcher entry while it runs, and goes with it', async () => {
  const where = sandboxWithFolders();
  const launcher = watchLauncherEntry();
  try {
    await withApp({ sandbox: where.sandbox, env: { TMPDIR: where.tmp } }, async (app) => {
      const page = await startedMainPage(app);
      await configureRecording(page, where.folder, { recordClipDurationAmount: 5 });
      await startRecording(page);
      await waitFor('progress shown past a fifth', () => launcher.updates.some((u) => u.visible && u.progress >= 0.2),
        { timeout: 20000 });
      await waitFor('the recording to end', async () =>
        !(await page.evaluate(`__APP_SHELL__.core.invoke('video_recording_session_active')`)).active, { timeout: 60000 });
      await waitFor('the bar taken away', () => launcher.updates.at(-1)?.visible === false);
    });
    const shown = launcher.updates.filter((u) => u.visible);
    assert.ok(shown.length >= 2, JSON.stringify(launcher.updates));
    for (const u of launcher.updates) {
      assert.equal(u.app, 'application://pixtrove.desktop');
      assert.match(u.path, /^\/com\/canonical\/unity\/launcherentry\//);
      assert.ok(u.progress >= 0 && u.progress <= 1, JSON.stringify(u));
    }
    const values = shown.map((u) => u.progress);
    assert.deepEqual(values, [...values].sort((a, b) => a - b), 'the progress only grows');
  } finally {
    launcher.stop();
  }
});
