// The main page's answer to "a capture would overwrite a file": a modal dialog with
// overwrite, append a number, or skip. Closing it any other way (Escape, a click
// beside the panel, the sign-in overlay closing dialogs) answers "skip". A prompt
// the back end has ended by its time-out closes without an answer.
(function () {
  'use strict';

  const ACTIONS = {
    'capture-file-exists-overwrite': 'overwrite',
    'capture-file-exists-append': 'append_number',
    'capture-file-exists-skip': 'skip',
  };

  function textOf(value) {
    return typeof value === 'string' ? value.trim() : '';
  }

  function initCaptureFileExistsDialog() {
    const bridge = window.captureFileExists;
    if (!bridge || typeof bridge.onPrompt !== 'function' || typeof bridge.respond !== 'function') return;
    const dialog = document.getElementById('capture-file-exists-dialog');
    const panel = document.getElementById('capture-file-exists-panel');
    const name = document.getElementById('capture-file-exists-name');
    const buttons = Object.keys(ACTIONS).map((id) => document.getElementById(id));
    if (!(dialog instanceof HTMLDialogElement) || !panel || !name) return;
    if (!buttons.every((b) => b instanceof HTMLButtonElement)) return;

    let pendingId = null;

    function answer(action) {
      const id = pendingId;
      pendingId = null;
      if (dialog.open) dialog.close();
      if (id) Promise.resolve(bridge.respond(id, action)).catch(() => {});
    }

    function applyTexts() {
      if (window.i18n && typeof window.i18n.applyDom === 'function') window.i18n.applyDom(dialog);
    }

    for (const button of buttons) {
      button.addEventListener('click', () => answer(ACTIONS[button.id]));
    }
    dialog.addEventListener('click', (event) => {
      if (event.target === dialog) answer('skip');
    });
    // The close event comes a task after close(): by then a newer prompt may have
    // opened the dialog again, and that prompt is not answered by the old close.
    dialog.addEventListener('close', () => {
      if (pendingId && !dialog.open) answer('skip');
    });
    window.addEventListener('pixtrove-session-dismiss-modals', () => {
      if (dialog.open) dialog.close();
    });
    if (window.i18n && typeof window.i18n.onChange === 'function') {
      window.i18n.onChange(() => {
        if (dialog.open) applyTexts();
      });
    }

    // The back end gave up waiting (its time-out answered "skip"): close the question
    // without answering it again.
    if (typeof bridge.onClosed === 'function') {
      bridge.onClosed((payload) => {
        const requestId = textOf(payload && payload.requestId);
        if (!requestId || requestId !== pendingId) return;
        pendingId = null;
        if (dialog.open) dialog.close();
      });
    }

    bridge.onPrompt((payload) => {
      const requestId = textOf(payload && payload.requestId);
      if (!requestId) return;
      const fileName = textOf(payload && payload.fileName);
      pendingId = requestId;
      name.textContent = fileName || '\u2014';
      applyTexts();
      if (!dialog.open) dialog.showModal();
    });
  }

  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'capture-file-exists-dialog',
    setup: initCaptureFileExistsDialog,
  });
})();
