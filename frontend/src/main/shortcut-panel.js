// The shortcut settings panel: one recorder row per shortcut action, the warning
// line for shortcuts the system did not accept, and the main page's answer to the
// back end's "shortcut-action" event. Saving goes through the settings; the back
// end registers every shortcut anew after each save.
(function () {
  'use strict';

  const PANEL_ID = 'settings-shortcuts';
  const ROWS = [
    { idPart: 'select-region', field: 'selectRegion' },
    { idPart: 'capture-monitor', field: 'captureMonitor' },
    { idPart: 'record-video', field: 'recordVideo' },
    { idPart: 'record-video-evidence', field: 'recordVideoEvidence' },
  ];

  const trimmedText = (v) => (typeof v === 'string' ? v.trim() : '');
  const fn = (obj, name) => !!obj && typeof obj[name] === 'function';

  function platform() {
    return (window.appInfo && window.appInfo.platform) || 'win32';
  }

  // Key names as the keyboard of the interface language prints them; unnamed keys keep their label.
  function keyName(label) {
    const key = `settings.shortcuts.keyNames.${label}`;
    const named = t(key);
    return named === key ? null : named;
  }

  function panelVisible() {
    const panel = document.querySelector(`[data-panel="${PANEL_ID}"]`);
    return !!panel && panel.getClientRects().length > 0;
  }

  // The main page script keeps its panel-switch callbacks in a global binding.
  function onPanelChange(listener) {
    const listeners = typeof panelChangeListeners !== 'undefined' ? panelChangeListeners : null;
    if (listeners && typeof listeners.add === 'function') listeners.add(listener);
  }

  function rowElements(idPart) {
    return {
      well: byId(`shortcut-${idPart}-display`),
      chips: byId(`shortcut-${idPart}-chips`),
      record: byId(`shortcut-${idPart}-record`),
      clear: byId(`shortcut-${idPart}-clear`),
    };
  }

  function createPanel(rowDefs, warningEl) {
    const panel = { rows: [], recordingLease: null, sessionOk: false, warningPending: false };

    panel.scheduleWarning = function scheduleWarning() {
      if (!warningEl || !fn(window.shortcutsBridge, 'getRegistrationStatus') || panel.warningPending) return;
      panel.warningPending = true;
      requestAnimationFrame(() => {
        panel.warningPending = false;
        refreshWarning();
      });
    };

    // The warning names the keys another program holds, and their rows are marked;
    // keys a running recording keeps out are marked as paused on their rows instead.
    async function refreshWarning() {
      let inactive = [];
      let paused = new Set();
      try {
        const status = await window.shortcutsBridge.getRegistrationStatus();
        const items = (status && Array.isArray(status.items) ? status.items : []).filter(Boolean);
        paused = new Set(items.filter((item) => item.paused === true).map((item) => item.id));
        inactive = items.filter((item) => item.paused !== true && trimmedText(item.accelerator) !== '' && item.registered === false);
      } catch (err) {
        inactive = [];
      }
      const held = new Set(inactive.map((item) => item.id));
      for (const row of panel.rows) row.setState(paused.has(row.action) ? 'paused' : held.has(row.action) ? 'inactive' : '');
      const names = panel.rows.filter((row) => held.has(row.action)).map((row) => t(`settings.shortcuts.${row.action}Label`));
      if (inactive.length === 0) {
        warningEl.classList.add('hidden');
        warningEl.textContent = '';
      } else {
        warningEl.textContent = names.length
          ? t('settings.shortcuts.inactiveWarnNamed', { names: names.join(', ') })
          : t('settings.shortcuts.systemInactiveWarn');
        warningEl.classList.remove('hidden');
      }
    }

    panel.applySession = function applySession() {
      for (const row of panel.rows) row.applySession();
    };

    panel.rows = rowDefs.map(({ def, els }) => createRow(panel, def, els));
    return panel;
  }

  function createRow(panel, def, els) {
    const acc = window.pixtroveAccelerator;
    const labelField = `${def.field}Label`;
    const row = { action: def.field, lastAccel: '', recording: false, altGraphDown: false, paused: false, state: '' };
    const pausedNote = document.createElement('p');
    pausedNote.className = 'shortcut-paused-note';
    pausedNote.hidden = true;
    els.well.append(pausedNote);

    function drawChips() {
      els.chips.replaceChildren();
      // The chips show the stored accelerator itself, the one identity the back end
      // grabs by; a label saved by an older recorder may name another key.
      const labels = acc.acceleratorPartsForDisplay(row.lastAccel, platform(), keyName);
      if (labels.length === 0) {
        const placeholder = document.createElement('em');
        placeholder.textContent = t('settings.shortcuts.noneRegistered');
        els.chips.append(placeholder);
        return;
      }
      for (const label of labels) {
        const chip = document.createElement('kbd');
        chip.className = 'kbd-chip';
        chip.textContent = label;
        els.chips.append(chip);
      }
    }

    function show(accel) {
      row.lastAccel = accel;
      drawChips();
      els.clear.disabled = !accel;
    }

    // The engine reports AltGr only as a key of its own, not as a modifier of the
    // keys pressed with it; a combination with it cannot be grabbed as shown.
    function onKeyUp(event) {
      if (event.key === 'AltGraph') row.altGraphDown = false;
    }

    function onKeyDown(event) {
      if (event.repeat) return;
      event.preventDefault();
      event.stopPropagation();
      if (event.key === 'Escape') {
        stopListening();
        return;
      }
      if (event.key === 'AltGraph') {
        row.altGraphDown = true;
        return;
      }
      const recorded = acc.keyboardEventToShortcut(event, platform());
      const altGraph = row.altGraphDown || (fn(event, 'getModifierState') && event.getModifierState('AltGraph'));
      if (recorded.refused || (recorded.accelerator && altGraph)) {
        // Nothing was saved or shown, so the row keeps its display as it is.
        stopListening();
        window.alert(t('settings.shortcuts.invalidOrInUse'));
      } else if (recorded.accelerator) {
        commit(recorded.accelerator);
      }
    }

    function startListening() {
      if (panel.recordingLease) panel.recordingLease();
      panel.recordingLease = stopListening;
      row.recording = true;
      els.record.textContent = t('settings.shortcuts.recordingLabel');
      els.record.setAttribute('aria-pressed', 'true');
      els.record.classList.add('shortcut-record-btn--listening');
      els.well.classList.add('shortcut-accelerator-well--recording');
      row.altGraphDown = false;
      document.addEventListener('keydown', onKeyDown, true);
      document.addEventListener('keyup', onKeyUp, true);
    }

    function stopListening() {
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('keyup', onKeyUp, true);
      row.recording = false;
      els.record.textContent = t('settings.shortcuts.recordLabel');
      els.record.setAttribute('aria-pressed', 'false');
      els.record.classList.remove('shortcut-record-btn--listening');
      els.well.classList.remove('shortcut-accelerator-well--recording');
      if (panel.recordingLease === stopListening) panel.recordingLease = null;
    }

    async function commit(candidate) {
      stopListening();
      try {
        const answer = await window.shortcutsBridge.validateAccelerator(candidate);
        if (!answer || answer.ok !== true) {
          window.alert(t('settings.shortcuts.invalidOrInUse'));
          row.hydrate();
          return;
        }
        const accel = typeof answer.normalized === 'string' ? answer.normalized : candidate;
        // The label field is emptied: the accelerator names the key as shown.
        await window.appSettings.patch({ shortcuts: { [def.field]: accel, [labelField]: '' } });
        show(accel);
        panel.scheduleWarning();
      } catch (err) {
        window.alert(t('settings.shortcuts.saveFailed'));
        row.hydrate();
      }
    }

    async function clearShortcut() {
      try {
        await window.appSettings.patch({ shortcuts: { [def.field]: '', [labelField]: '' } });
      } catch (err) {
        window.alert(t('settings.shortcuts.saveFailed'));
        return;
      }
      show('');
      panel.scheduleWarning();
    }

    // `settingsRead`: a read of the settings shared by the panel's rows, else one of its own.
    row.hydrate = async function hydrate(settingsRead) {
      let accel = '';
      try {
        const settings = await (settingsRead || window.appSettings.get());
        const section = settings && settings.shortcuts ? settings.shortcuts : {};
        accel = trimmedText(section[def.field]);
      } catch (err) {
        accel = '';
      }
      show(accel);
      if (row.recording) stopListening();
      row.applySession();
      panel.scheduleWarning();
    };

    row.applySession = function applySession() {
      els.record.disabled = false;
      els.clear.disabled = !row.lastAccel;
      if (row.recording && !panel.sessionOk) stopListening();
    };

    row.stopListening = () => row.recording && stopListening();

    // A set key that the running recording keeps unregistered, or that another
    // program holds, says so on its row.
    const NOTES = { paused: 'settings.shortcuts.pausedDuringRecording', inactive: 'settings.shortcuts.inactiveRow' };
    row.setState = function setState(state) {
      row.state = row.lastAccel !== '' && NOTES[state] ? state : '';
      row.paused = row.state === 'paused';
      pausedNote.textContent = row.state ? t(NOTES[row.state]) : '';
      pausedNote.hidden = !row.state;
      els.well.classList.toggle('shortcut-accelerator-well--paused', row.paused);
      els.well.classList.toggle('shortcut-accelerator-well--inactive', row.state === 'inactive');
    };

    row.relabel = function relabel() {
      drawChips();
      els.record.textContent = t(row.recording ? 'settings.shortcuts.recordingLabel' : 'settings.shortcuts.recordLabel');
      els.clear.textContent = t('settings.shortcuts.clearLabel');
      row.applySession();
    };

    els.record.addEventListener('click', () => (row.recording ? stopListening() : startListening()));
    els.clear.addEventListener('click', clearShortcut);
    return row;
  }

  // One read of the settings for all rows.
  function hydrateRows(panel) {
    const read = askNow(() => window.appSettings.get());
    for (const row of panel.rows) row.hydrate(read);
  }

  async function checkSession(panel) {
    let ok = false;
    try {
      const answer = await window.oauthBridge.isAuthenticated();
      ok = !!answer && answer.authenticated === true && answer.tokenValid === true;
    } catch (err) {
      ok = false;
    }
    panel.sessionOk = ok;
    panel.applySession();
  }

  function subscribePanelListeners(panel) {
    onPanelChange((id) => {
      if (id === PANEL_ID) {
        hydrateRows(panel);
        panel.scheduleWarning();
      } else {
        for (const row of panel.rows) row.stopListening();
      }
    });
    window.addEventListener('pixtrove-settings-saved', () => {
      if (panelVisible()) panel.scheduleWarning();
    });
    // A key another program let go came back.
    if (fn(window.shortcutsBridge, 'onRegistrationChanged')) {
      window.shortcutsBridge.onRegistrationChanged(() => {
        if (panelVisible()) panel.scheduleWarning();
      });
    }
    window.addEventListener('pixtrove-auth-changed', () => checkSession(panel));
    // A recording's start and end register the keys anew.
    if (fn(window.videoSettings, 'onRecordingSessionChanged')) {
      window.videoSettings.onRecordingSessionChanged(() => {
        if (panelVisible()) panel.scheduleWarning();
      });
    }
    if (fn(window.i18n, 'onChange')) {
      window.i18n.onChange(() => {
        if (!panelVisible()) return;
        for (const row of panel.rows) row.relabel();
        panel.scheduleWarning();
      });
    }
  }

  function initShortcutsPanel() {
    const settings = window.appSettings;
    if (!fn(settings, 'get') || !fn(settings, 'patch')) return;
    if (!fn(window.shortcutsBridge, 'validateAccelerator') || !window.pixtroveAccelerator) return;
    const rowDefs = [];
    for (const def of ROWS) {
      const els = rowElements(def.idPart);
      if (!els.chips || !els.record || !els.clear || !els.well) return;
      rowDefs.push({ def, els });
    }
    const panel = createPanel(rowDefs, byId('shortcuts-registration-warning'));
    hydrateRows(panel);
    subscribePanelListeners(panel);
    checkSession(panel);
  }

  function initCaptureShortcutActions() {
    const bridge = window.shortcutsBridge;
    if (!fn(bridge, 'onShortcutAction')) return;
    const invoke = (command) => window.__APP_SHELL__.core.invoke(command);
    bridge.onShortcutAction((payload) => {
      const action = typeof payload === 'string' ? payload : '';
      if (action === 'region-screenshot' || action === 'selectRegion') {
        Promise.resolve()
          .then(() => invoke('region_overlay_open'))
          .catch((err) => console.error('[shortcuts] region_overlay_open failed:', err));
      } else if (action === 'screenshot' || action === 'captureMonitor') {
        Promise.resolve()
          .then(() => invoke('monitor_picker_open'))
          .catch(() => {});
      }
    });
  }

  // The main page script runs its blocks once, after its locale start-up. Shortcut
  // presses are handled from the start; the panel, not in the first view, is set up once
  // the window shows.
  window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || [];
  window.pixtroveMainPageBlocks.push({
    name: 'shortcut-actions',
    setup() {
      // A failure here must not stop the blocks queued after this one.
      try {
        initCaptureShortcutActions();
      } catch (err) {
        console.warn('[shortcuts] action set-up failed:', err);
      }
    },
  }, {
    name: 'shortcuts',
    notInFirstView: true,
    setup() {
      try {
        initShortcutsPanel();
      } catch (err) {
        console.warn('[shortcuts] panel set-up failed:', err);
      }
    },
  });
})();
