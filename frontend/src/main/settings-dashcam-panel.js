// The dashcam panel: the recording settings of the `videoEvidence` section plus the
// dashcam card with its switch, the view of the in-memory buffer and a veil that, while
// the dashcam itself records, leaves a hole over the switch and the buffer view, so the
// dashcam can be turned off and its buffer emptied (the one time that is useful).
(function () {
  'use strict';

  const POLL_MS = 1600;
  const TOAST_MS = 2600;

  function initDashcamPanel() {
    const rules = window.pixtroveRecordingPanelRules;
    const video = window.videoSettings;
    const el = {
      card: byId('video-evidence-dashcam-lock-card'),
      fieldset: byId('video-evidence-enabled-fieldset'),
      toggle: byId('video-evidence-enabled'),
      cache: byId('video-evidence-dashcam-cache-panel'),
      cacheValue: byId('video-evidence-dashcam-cache-value'),
      clear: byId('video-evidence-dashcam-cache-clear'),
      veil: byId('video-evidence-lock-overlay-dashcam'),
      startError: byId('video-evidence-dashcam-start-error'),
      noShortcut: byId('video-evidence-no-save-shortcut'),
    };
    if (!rules || !video || Object.values(el).some((node) => !node)) return;

    let lastEnabled;
    // The user's flips of the switch, counted: settings read before the latest flip are
    // older than the switch and must not put it back (nor save their old state).
    let flips = 0;
    let pollTimer = null;
    let veilMode = 'none';
    let panel = null;

    const setStartError = (text) => {
      el.startError.textContent = text;
      el.startError.hidden = !text;
    };

    // The ring is of no use without its save key: the switch says so while it is on.
    const updateShortcutWarning = (settings) => {
      const key = settings && settings.shortcuts ? settings.shortcuts.recordVideoEvidence : '';
      el.noShortcut.hidden = !el.toggle.checked || (typeof key === 'string' && key.trim() !== '');
    };
    async function checkShortcut() {
      try {
        updateShortcutWarning(await window.appSettings.get());
      } catch (_) {
        /* the next settings save checks again */
      }
    }

    // Buffer view: shown while the switch is on; polled only while shown and visible.
    const stopPoll = () => {
      if (pollTimer) clearInterval(pollTimer);
      pollTimer = null;
    };
    const showStats = (text, canClear) => {
      el.cacheValue.textContent = text;
      el.clear.disabled = !canClear;
      el.clear.classList.toggle('opacity-40', !canClear);
    };
    async function refreshStats() {
      let stats;
      try {
        stats = await video.getDashcamCacheStats();
      } catch (_) {
        showStats('-', false);
        return;
      }
      if (!stats || stats.ok !== true) showStats(t('settings.video.dashcamCacheStatusUnknown'), false);
      else if (!stats.recordingActive) showStats(t('settings.video.dashcamCacheIdle'), false);
      else if (!(Number(stats.bytesApprox) >= 1)) showStats(t('settings.video.dashcamCacheEmpty'), false);
      else {
        const size = rules.formatByteSize(stats.bytesApprox);
        showStats(t('settings.video.dashcamCacheSizeLine', { size }), true);
      }
    }
    function updateBufferView() {
      el.cache.hidden = !el.toggle.checked;
      if (el.cache.hidden || !panel || !panel.isVisible()) {
        stopPoll();
        return;
      }
      if (pollTimer) return;
      refreshStats();
      pollTimer = setInterval(refreshStats, POLL_MS);
    }

    // The veil's hole follows the switch's fieldset and, while shown, the buffer view
    // below it, measured once layout has settled.
    function measureHole() {
      if (veilMode !== 'hole') return;
      const veilBox = el.veil.getBoundingClientRect();
      const box = el.fieldset.getBoundingClientRect();
      const bottom = el.cache.hidden ? box.bottom : Math.max(box.bottom, el.cache.getBoundingClientRect().bottom);
      const hole = rules.veilHole(box.top - veilBox.top, bottom - veilBox.top, veilBox.height);
      el.veil.style.setProperty('--dashcam-lock-hole-start', `${hole.start}px`);
      el.veil.style.setProperty('--dashcam-lock-hole-end', `${hole.end}px`);
    }
    const measureSoon = () => requestAnimationFrame(() => requestAnimationFrame(measureHole));
    const resizes = typeof ResizeObserver === 'function' ? new ResizeObserver(() => measureHole()) : null;

    function applyDashcamLock(state) {
      el.fieldset.disabled = state.switchLocked;
      if (state.switchLocked) el.fieldset.setAttribute('aria-disabled', 'true');
      else el.fieldset.removeAttribute('aria-disabled');
      const previous = veilMode;
      veilMode = state.dashcamVeil;
      el.veil.hidden = veilMode === 'none';
      el.veil.classList.toggle('video-dashcam-lock-veil-fullcard', veilMode === 'hole');
      el.veil.classList.toggle('recording-lock-veil--hole', veilMode === 'hole');
      if (veilMode === 'hole' && previous !== 'hole') {
        measureSoon();
        if (resizes) {
          resizes.observe(el.card);
          resizes.observe(el.fieldset);
          resizes.observe(el.cache);
        }
      } else if (veilMode !== 'hole' && resizes) {
        resizes.disconnect();
      }
    }

    async function saveEnabled(silent, forced) {
      const enabled = el.toggle.checked;
      if (!forced && enabled === lastEnabled) return;
      try {
        await panel.patchSection({ enabled }, silent);
        lastEnabled = enabled;
      } catch (_) {
        // The marker stays, so switching on again retries the save.
      }
    }

    async function onToggle() {
      flips += 1;
      const on = el.toggle.checked;
      // What the switch governs follows it at once; the saves and the start or stop come after.
      setStartError('');
      panel.applyCap();
      updateBufferView();
      if (!on) el.noShortcut.hidden = true;
      await saveEnabled(false, false);
      if (on) await checkShortcut();
      await panel.saveClip({ silent: true, forced: true });
      try {
        if (on && lastEnabled === true) await video.startDashcamRecordingFromSettings();
        else if (!on) await video.stopDashcamRecording();
      } catch (error) {
        // A switch that shows "on" over a dashcam that never started would mislead.
        if (on) setStartError(t('settings.video.dashcamStartFailed', { error: window.pixtroveUserErrorText.userErrorText(error, t) }));
      }
      updateBufferView();
    }

    panel = window.pixtroveRecordingPanels.createRecordingPanel({
      panelId: 'settings-video-evidence',
      bodyId: 'settings-video-evidence-panel-body',
      prefix: 'video-evidence',
      sectionKey: 'videoEvidence',
      evidence: true,
      hooks: {
        capApplies: (fresh) =>
          fresh ? Boolean(fresh.videoEvidence && fresh.videoEvidence.enabled === true) : el.toggle.checked,
        beforeRead: () => flips,
        afterFill: async (settings, writeBack, mark) => {
          // Flipped while the panel filled: the flip's own save and start stand.
          if (mark !== flips) return;
          el.toggle.checked = Boolean(settings.videoEvidence && settings.videoEvidence.enabled === true);
          updateShortcutWarning(settings);
          if (writeBack) await saveEnabled(true, true);
          else lastEnabled = el.toggle.checked;
        },
        afterLoad: updateBufferView,
        onLock: applyDashcamLock,
        onSettingsSaved: (settings, mark) => {
          if (mark === flips) el.toggle.checked = Boolean(settings.videoEvidence && settings.videoEvidence.enabled === true);
          updateShortcutWarning(settings);
          panel.applyCap(settings);
          updateBufferView();
        },
        onSession: updateBufferView,
        onHidden: stopPoll,
      },
    });
    if (!panel) return;

    el.toggle.addEventListener('change', onToggle);
    el.clear.addEventListener('click', async () => {
      try {
        await video.clearDashcamCache();
      } catch (_) {
        return;
      }
      if (typeof AppToast !== 'undefined') {
        const key = 'settings.video.dashcamCacheClearedToast';
        AppToast.push(t(key), { variant: 'success', durationMs: TOAST_MS, i18nKey: key });
      }
      refreshStats();
    });
    applyDashcamLock(panel.lockState());
  }

  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'settings-video-evidence',
    setup: initDashcamPanel,
    notInFirstView: true,
  });
})();
