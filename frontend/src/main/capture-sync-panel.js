// The capture sync card of the general settings panel: how far the local and the
// cloud library are in step, and the three runs (to the cloud, from it, both).
(function () {
  'use strict';

  const PANEL = 'settings-general';

  function initCaptureSyncCard() {
    const rules = window.pixtroveCaptureSyncRules;
    const sync = window.capturesSync;
    const panel = document.querySelector(`[data-panel="${PANEL}"]`);
    const el = {
      status: byId('capture-sync-status'),
      progress: byId('capture-sync-progress-line'),
      check: byId('capture-sync-refresh-btn'),
      upload: byId('capture-sync-upload-btn'),
      download: byId('capture-sync-download-btn'),
      both: byId('capture-sync-both-btn'),
    };
    const cancelButton = byId('capture-sync-cancel-btn');
    if (!rules || !panel || Object.values(el).some((e) => !e) || !sync ||
        typeof sync.getStatus !== 'function' || typeof sync.run !== 'function') {
      return;
    }
    let signedIn = false;
    let running = false;
    let lastStatus = null;
    let stopProgress = null;

    const visible = () => !panel.hidden;
    const setButtons = () => {
      const state = rules.buttonStates({ running, signedIn, status: lastStatus });
      for (const name of ['check', 'upload', 'download', 'both']) el[name].disabled = !state[name];
      if (cancelButton) {
        cancelButton.hidden = !running || typeof sync.cancel !== 'function';
        cancelButton.disabled = false;
      }
    };
    const showProgress = (text) => {
      el.progress.textContent = text;
      el.progress.hidden = false;
    };
    const clearProgress = () => {
      el.progress.textContent = '';
      el.progress.hidden = true;
    };

    async function askSignedIn() {
      try {
        const answer = await window.oauthBridge.isAuthenticated();
        signedIn = Boolean(answer && answer.authenticated === true);
      } catch {
        signedIn = false;
      }
      return signedIn;
    }

    async function checkStatus() {
      if (!(await askSignedIn())) {
        lastStatus = null;
        el.status.textContent = t('settings.general.captureSyncNeedsLogin');
        setButtons();
        return;
      }
      el.status.textContent = t('settings.general.captureSyncChecking');
      try {
        lastStatus = await sync.getStatus();
        el.status.textContent = rules.statusText(lastStatus, t);
      } catch (error) {
        lastStatus = null;
        el.status.textContent = t('settings.general.captureSyncError', { detail: rules.rejectionText(error) });
      }
      setButtons();
    }

    async function run(direction) {
      if (running || !(await askSignedIn())) return;
      running = true;
      if (stopProgress) stopProgress();
      stopProgress = null;
      if (typeof sync.onProgress === 'function') {
        Promise.resolve(sync.onProgress((event) => {
          const text = rules.progressText(event, t);
          if (text !== null) showProgress(text);
        })).then((stop) => {
          if (running && typeof stop === 'function') stopProgress = stop;
          else if (typeof stop === 'function') stop();
        }).catch(() => {});
      }
      setButtons();
      el.status.textContent = t('settings.general.captureSyncBusy');
      try {
        const outcome = rules.runOutcome(await sync.run(direction), t);
        if (outcome.progress) showProgress(outcome.progress);
        if (outcome.status) el.status.textContent = outcome.status;
      } catch (error) {
        el.status.textContent = t('settings.general.captureSyncError', { detail: rules.rejectionText(error) });
      }
      running = false;
      if (stopProgress) stopProgress();
      stopProgress = null;
      await checkStatus();
    }

    el.check.addEventListener('click', () => {
      clearProgress();
      checkStatus();
    });
    el.upload.addEventListener('click', () => run('upload'));
    el.download.addEventListener('click', () => run('download'));
    el.both.addEventListener('click', () => run('both'));
    if (cancelButton) {
      cancelButton.addEventListener('click', () => {
        cancelButton.disabled = true;
        Promise.resolve(sync.cancel()).catch(() => {});
      });
    }
    panelChangeListeners.add((id) => {
      if (id !== PANEL || running) return;
      clearProgress();
      checkStatus();
    });
    if (window.oauthBridge && typeof window.oauthBridge.onSuccess === 'function') {
      window.oauthBridge.onSuccess(() => {
        if (visible() && !running) checkStatus();
      });
    }
    if (window.i18n && typeof window.i18n.onChange === 'function') {
      window.i18n.onChange(() => {
        if (visible() && !running) checkStatus();
      });
    }
    setButtons();
    return checkStatus();
  }

  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'capture-sync',
    setup: initCaptureSyncCard,
    notInFirstView: true,
  });
})();
