// Helpers for the region overlay's page.
import { waitFor } from './app.mjs';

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
