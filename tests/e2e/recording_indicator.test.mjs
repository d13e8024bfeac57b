// The REC pill of the main window in the real app: the session event of a standard
// recording shows it counting down, a dashcam session shows none, and the end of the
// recording removes it. The pill lets clicks through to the page beneath and sits
// wholly in view below the fixed title bar, at the default size and the smallest.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withApp, waitFor, deliverEvent } from './lib/app.mjs';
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
      return { role: el.getAttribute('role'), label: el.textContent, left: r.left, top: r.top,
               pointer: s.pointerEvents, position: s.position,
               time: el.querySelector('.pixtrove-global-video-rec-time').textContent };
    })()`);
    assert.equal(shown.role, null, 'the ticking pill is no live region');
    assert.match(await page.evaluate(`document.getElementById('pixtrove-global-video-rec-announcer').textContent`),
      /^(Recording started|Aufnahme gestartet)$/);
    assert.match(shown.label, /REC/);
    assert.deepEqual([shown.left, shown.top, shown.pointer, shown.position], [14, 32 + 14, 'none', 'fixed']);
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
  const boxes = await page.evaluate(`(() => {
    const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
    const pill = ${hud}.querySelector('.pixtrove-global-video-rec-pill');
    return { pill: box(pill), bar: box(document.getElementById('app-frame-titlebar')),
             buttons: [...document.querySelectorAll('#app-frame-titlebar button')].map(box),
             width: innerWidth, height: innerHeight };
  })()`);
  const { pill, bar, width, height } = boxes;
  assert.ok(pill.left >= 0 && pill.top >= 0 && pill.right <= width && pill.bottom <= height, `pill inside the window ${when}: ${JSON.stringify(boxes)}`);
  assert.ok(pill.top >= bar.bottom, `pill below the title bar ${when}: ${JSON.stringify(boxes)}`);
  for (const b of boxes.buttons) {
    assert.ok(pill.right <= b.left || pill.left >= b.right || pill.bottom <= b.top || pill.top >= b.bottom, `pill clear of the window buttons ${when}`);
  }
}
