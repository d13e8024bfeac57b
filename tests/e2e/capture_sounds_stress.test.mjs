// Captures back to back with their sounds, against the real app signed in at the
// stand-in service with upload and copy after capture on: each capture overwrites the
// last, its shutter plays over the completion chime of the one before, and its upload
// runs beside them. The app lives through every one of them and quits with status 0,
// without a crash or a sanitizer report.
//
// CI runs a few captures with the normal build. The stress runs many in the sanitizer
// build (its ctest runs this file against its own app):
//   PIXTROVE_STRESS_CAPTURES=150 scripts/test-env run bash -c \
//     'cd build-asan && ctest -R e2e_capture_sounds_stress --output-on-failure'
// A late call into a freed object from a library's own thread (PulseAudio's, Qt's)
// runs in uninstrumented code, which reads freed memory unnoticed while the sanitizer
// keeps it from reuse: freed blocks are filled, so such a call faults as it would in
// the normal build once the block has been handed out again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, sleep, startedMainPage, invoke, saveCapturesInto } from './lib/app.mjs';

const CAPTURES = Number(process.env.PIXTROVE_STRESS_CAPTURES || 12);
// Qt WebEngine's Chromium frees some objects by a sized delete of a base class, which
// the sanitizer takes for a fault of the program's; its leaks at exit are not ours either.
const sanitizerOptions = {
  ASAN_OPTIONS: 'detect_leaks=0:new_delete_type_mismatch=0:max_free_fill_size=4096:free_fill_byte=255',
  UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1',
};
const uploads = async (service) => (await service.requests('upload')).length;

test(`${CAPTURES} captures back to back, overwriting and uploading while their sounds overlap, end with a clean quit`, async () => {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'shots');
  fs.mkdirSync(folder);
  await withApp({ sandbox, env: { PIXTROVE_LOG: 'info', ...sanitizerOptions } }, async (app) => {
    const main = await startedMainPage(app);
    await saveCapturesInto(main, folder, {
      fileNamePattern: 'Stress', fileExistsAction: 'overwrite', uploadToCloudAfterCapture: true, copyToClipboard: true,
    });
    const overlay = await app.page(/region-overlay\.html/);
    const before = await uploads(app.service);
    for (let i = 0; i < CAPTURES; i++) {
      assert.equal(app.proc.exitCode, null, `the app ended before capture ${i + 1}:\n${app.output.slice(-4000)}`);
      const opened = await invoke(main, 'region_overlay_open');
      assert.equal(opened.ok, true, `capture ${i + 1}: ${opened.e}`);
      await waitFor('the overlay page started', () => overlay.evaluate(
        "document.getElementById('toolbar').classList.contains('visible')"));
      // The next capture starts as soon as this one answers, once its shutter has been
      // heard: its completion chime (a second long) still plays.
      const answer = await overlay.evaluate(`(async () => {
        const c = document.createElement('canvas'); c.width = 320; c.height = 200;
        const g = c.getContext('2d'); g.fillStyle = '#${(0x203040 + i * 0x0b0905).toString(16).slice(-6)}';
        g.fillRect(0, 0, 320, 200);
        return window.regionOverlay.complete({ dataUrl: c.toDataURL('image/png') });
      })()`);
      assert.deepEqual(answer, { ok: true, path: path.join(folder, 'Stress.png') }, `capture ${i + 1}`);
    }
    await waitFor('every capture uploaded', async () => (await uploads(app.service)) - before >= CAPTURES,
      { timeout: 120000 });
    // The last sounds and what the sound server does after them.
    await sleep(3000);
    assert.equal(app.proc.exitCode, null, app.output.slice(-4000));
    app.proc.kill('SIGTERM');
    const exit = await Promise.race([app.exited, sleep(60000).then(() => 'still running')]);
    assert.deepEqual(exit, { code: 0, signal: null }, app.output.slice(-4000));
    assert.doesNotMatch(app.output, /AddressSanitizer|LeakSanitizer|runtime error:|Segmentation fault|SUMMARY: /,
      app.output.slice(-8000));
  });
});
