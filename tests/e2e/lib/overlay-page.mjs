// Helpers for the region overlay's page.

// Holds the page's next restart (and the word that the picture's file is written,
// which follows it) back by `ms`, as a loaded machine would: input then reaches the
// page before its opening has started. window.__restarted tells when it has.
export const holdNextRestart = (overlay, ms) => overlay.evaluate(`(() => {
  const restart = window.__regionOverlayRestart, written = window.__regionOverlayImageWritten;
  window.__restarted = false;
  window.__regionOverlayRestart = (given) => setTimeout(() => {
    window.__regionOverlayRestart = restart;
    window.__restarted = true;
    restart(given);
  }, ${ms});
  window.__regionOverlayImageWritten = () => setTimeout(() => {
    window.__regionOverlayImageWritten = written;
    written();
  }, ${ms});
  return true; })()`);
