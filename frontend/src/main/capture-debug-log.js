// Mirrors the back end's capture trail ("capture-debug-log") to the developer console.
(function () {
  'use strict';

  function initCaptureDebugLogListener() {
    const shell = window.__APP_SHELL__;
    if (!shell || !shell.event || typeof shell.event.listen !== 'function') return;
    try {
      Promise.resolve(
        shell.event.listen('capture-debug-log', (event) => {
          const payload = event && event.payload && typeof event.payload === 'object' ? event.payload : {};
          const stage = typeof payload.stage === 'string' && payload.stage ? payload.stage : '?';
          const message = typeof payload.message === 'string' ? payload.message : '';
          const detail = payload.detail === undefined || payload.detail === null ? '' : payload.detail;
          console.log('[capture-debug]', stage, message, detail);
        }),
      ).catch(() => {});
    } catch (_) {
      // No event API: nothing to mirror.
    }
  }

  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'capture-debug-log',
    setup: initCaptureDebugLogListener,
  });
})();
