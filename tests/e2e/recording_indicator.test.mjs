// The REC pill of the main window in the real app: the session event of a standard
// recording shows it counting down, a dashcam session shows none, and the end of the
// recording removes it. The pill lets clicks through to the page beneath.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withApp, waitFor, deliverEvent } from './lib/app.mjs';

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
    assert.equal(shown.role, 'status');
    assert.match(shown.label, /REC/);
    assert.deepEqual([shown.left, shown.top, shown.pointer, shown.position], [14, 14, 'none', 'fixed']);
    assert.match(shown.time, /^00:00:(30|29)\.\d{3}$/);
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
