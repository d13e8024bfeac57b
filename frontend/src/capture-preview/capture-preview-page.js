'use strict';
// The capture preview toast: shows the saved capture's thumbnail, a note when the
// back end gives one (a file kept instead of overwritten; its file names kept whole,
// shortened in the middle where three lines cannot hold them) and a hint, hides
// itself after its display time (paused while the pointer is over it) and opens the
// capture in the main window when clicked. Under Node it exports its rules for tests.
(function (root) {
  const DEFAULT_DURATION_MS = 4500;
  const MIN_DURATION_MS = 1500;
  const MAX_DURATION_MS = 120000;
  const MIN_REARM_MS = 500;

  // durationMs of the start-up data: missing, zero or not a number gives the default.
  function displayDuration(value) {
    const ms = typeof value === 'number' && Number.isFinite(value) && value !== 0 ? value : DEFAULT_DURATION_MS;
    return Math.min(MAX_DURATION_MS, Math.max(MIN_DURATION_MS, ms));
  }

  function hintText(value) {
    return typeof value === 'string' && value.trim() ? value.trim() : 'Click to open';
  }

  // Start-up data the page can show: an object with a data URL and no error.
  function usableInit(init) {
    return !init.error && typeof init.previewDataUrl === 'string' && init.previewDataUrl.startsWith('data:');
  }

  // The hide timer: arming replaces a running timer and sets a new deadline; a pause
  // keeps the deadline, and resuming arms again with what is left of it, but never
  // less than 500 ms. `clock` is { now, setTimeout, clearTimeout }.
  function createHideTimer(clock, onExpire) {
    let handle = null;
    let deadline = 0;
    const cancel = () => {
      if (handle !== null) clock.clearTimeout(handle);
      handle = null;
    };
    const arm = (ms) => {
      cancel();
      deadline = clock.now() + ms;
      handle = clock.setTimeout(() => {
        handle = null;
        onExpire();
      }, ms);
    };
    return {
      arm,
      pause: cancel,
      resume: () => arm(Math.max(MIN_REARM_MS, deadline - clock.now())),
    };
  }

  async function run(win) {
    const api = win.capturePreview;
    if (!api || typeof api.getInit !== 'function' || typeof api.dismiss !== 'function' ||
        typeof api.openInMain !== 'function') {
      return;
    }
    let init = await api.getInit();
    if (init === null || typeof init !== 'object') init = {};
    if (!usableInit(init)) {
      const url = init.previewDataUrl;
      win.console.warn('[pixtrove-video-preview] capture-preview-page: Init unbrauchbar - Fenster wird geschlossen', {
        error: init.error,
        previewType: typeof url,
        previewPrefix: typeof url === 'string' ? url.slice(0, 72) : '(none)',
      });
      await api.dismiss();
      return;
    }
    const doc = win.document;
    const rootEl = doc.getElementById('root');
    const thumb = doc.getElementById('thumb');
    const hint = doc.getElementById('hint');
    const note = doc.getElementById('note');
    if (!rootEl || !thumb || !hint) {
      await api.dismiss();
      return;
    }
    thumb.src = init.previewDataUrl;
    hint.textContent = hintText(init.clickHint);
    if (note && typeof init.note === 'string' && init.note.trim()) {
      const names = win.FileNameText;
      names.render(note, init.note.trim());
      note.hidden = false;
      // All of the note in its lines (at most 3), no file name wider than a line.
      names.fitNames(note, () => note.scrollHeight <= note.clientHeight + 1 && names.namesWithin(note, note));
    }
    // The page's title is its one text too, so it speaks the interface language.
    doc.title = hint.textContent;
    if (typeof init.lang === 'string' && init.lang) doc.documentElement.lang = init.lang;

    const clock = {
      now: () => win.performance.now(),
      setTimeout: (fn, ms) => win.setTimeout(fn, ms),
      clearTimeout: (id) => win.clearTimeout(id),
    };
    const timer = createHideTimer(clock, () => {
      Promise.resolve(api.dismiss()).catch(() => {});
    });
    timer.arm(displayDuration(init.durationMs));
    rootEl.addEventListener('mouseenter', timer.pause);
    rootEl.addEventListener('mouseleave', timer.resume);
    rootEl.addEventListener('click', () => {
      Promise.resolve(api.openInMain()).catch(() => {});
    });
  }

  const rules = { displayDuration, hintText, usableInit, createHideTimer };
  if (typeof module === 'object' && module && module.exports) module.exports = rules;
  else if (root) run(root).catch((e) => root.console.warn('capture-preview-page:', e));
})(typeof window !== 'undefined' ? window : null);
