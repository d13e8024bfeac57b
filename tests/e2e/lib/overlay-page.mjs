// Helpers for the region overlay's page.
import assert from 'node:assert/strict';
import { invoke, waitFor } from './app.mjs';

// One red region saved through the real overlay, with the capture settings given
// over a plain numbered name ("Shot <ms>") without a date folder; answers its path.
export async function saveRedRegion(app, main, capture = {}) {
  const patched = await invoke(main, 'settings_patch', {
    partial: { capture: { useDateSubfolder: false, fileNamePattern: 'Shot %ms', fileExistsAction: 'append_number',
      copyToClipboard: false, ...capture } },
  });
  assert.equal(patched.ok, true, patched.e);
  assert.deepEqual(await invoke(main, 'region_overlay_open'), { ok: true, v: null });
  const overlay = await app.page(/region-overlay\.html/);
  await waitFor('the overlay ready', () => overlay.evaluate('typeof window.regionOverlay?.complete === "function"'));
  const saved = await overlay.evaluate(`(() => {
    const c = document.createElement('canvas'); c.width = 4; c.height = 3;
    const g = c.getContext('2d'); g.fillStyle = '#ef4444'; g.fillRect(0, 0, 4, 3);
    return window.regionOverlay.complete({ dataUrl: c.toDataURL('image/png') }); })()`, true);
  assert.equal(saved.ok, true, JSON.stringify(saved));
  return saved.path;
}

// Holds the page's next restart (and the word that the picture's file is written,
// which follows it) until the test lets it go, as a loaded machine would hold it:
// input then reaches the page before its opening has started. Held for as long as
// the test needs, not for a time a busy machine can outlast.
//   const hold = await holdNextRestart(overlay); ... await hold.inputSeen(['pointerup']); await hold.release();
// window.__restarted tells whether the restart has run.
export async function holdNextRestart(overlay) {
  await overlay.evaluate(`(() => {
  const restart = window.__regionOverlayRestart, written = window.__regionOverlayImageWritten;
  const held = [];
  let released = false;
  const later = (call) => { if (released) call(); else held.push(call); };
  window.__restarted = false;
  // Input the page was handed while its restart was held, in the order it came.
  window.__inputWhileHeld = [];
  const types = ['pointerdown', 'pointerup', 'keydown'];
  const seen = (e) => { if (!window.__restarted) window.__inputWhileHeld.push(e.key || e.type); };
  for (const type of types) window.addEventListener(type, seen, true);
  window.__regionOverlayRestart = (given) => later(() => {
    window.__regionOverlayRestart = restart;
    window.__restarted = true;
    restart(given);
  });
  window.__regionOverlayImageWritten = () => later(() => {
    window.__regionOverlayImageWritten = written;
    written();
  });
  window.__releaseRestart = () => {
    released = true;
    for (const type of types) window.removeEventListener(type, seen, true);
    for (const call of held.splice(0)) call();
    return true;
  };
  return true; })()`);
  return {
    // Resolves once the page has been handed all of `wanted` (event types, or key
    // names for keys) while held; answers whether the restart was still held then.
    async inputSeen(wanted) {
      await waitFor(`the page handed ${wanted.join(', ')}`, async () => {
        const got = await overlay.evaluate('window.__inputWhileHeld');
        return wanted.every((w) => got.includes(w));
      });
      return !(await overlay.evaluate('window.__restarted'));
    },
    release: () => overlay.evaluate('window.__releaseRestart()'),
  };
}
