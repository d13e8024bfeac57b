// The general settings panel's own cards: tray, main window, magnifier, capture
// history deletion and start with the operating system. The cards share one read of
// the settings and write every change at once through appSettings.patch.
(function () {
  'use strict';

  function settingsBridge() {
    const s = window.appSettings;
    return s && typeof s.get === 'function' && typeof s.patch === 'function' ? s : null;
  }

  function elementsOrNull(ids) {
    const out = {};
    for (const [name, id] of Object.entries(ids)) {
      out[name] = byId(id);
      if (!out[name]) return null;
    }
    return out;
  }

  async function readGeneral(bridge) {
    const settings = await bridge.get();
    if (!settings || typeof settings !== 'object' || !settings.general || typeof settings.general !== 'object') {
      throw new Error('settings without a general section');
    }
    return settings.general;
  }

  function sendGeneral(bridge, general) {
    // A failed patch is ignored: the control keeps what the user gave it.
    Promise.resolve()
      .then(() => bridge.patch({ general }))
      .catch(() => {});
  }

  // The start-up card tells the tray card how to re-check its own availability.
  let applyStartupAvailability = null;

  async function initTrayAndWindowBlock(general) {
    const bridge = settingsBridge();
    const el = elementsOrNull({
      tray: 'general-show-tray-icon',
      startMinimized: 'general-start-minimized-tray',
      trayProgress: 'general-tray-progress',
      taskbarProgress: 'general-taskbar-progress',
      closeAction: 'general-main-window-close-action',
      trayOption: 'general-main-window-close-action-tray-option',
      rememberPosition: 'general-remember-window-position',
      rememberSize: 'general-remember-window-size',
    });
    if (!bridge || !el) return;

    try {
      const g = await general;
      el.tray.checked = g.showTrayIcon !== false;
      el.startMinimized.checked = g.startMinimizedToTray === true;
      el.trayProgress.checked = g.trayProgressIndicator === true;
      el.taskbarProgress.checked = g.taskbarProgressIndicator === true;
      el.rememberPosition.checked = g.rememberWindowPosition !== false;
      el.rememberSize.checked = g.rememberWindowSize !== false;
      el.closeAction.value = g.mainWindowCloseAction === 'hide_to_tray' ? 'hide_to_tray' : 'quit';
    } catch (_) {
      el.tray.checked = true;
      el.startMinimized.checked = false;
      el.trayProgress.checked = false;
      el.taskbarProgress.checked = false;
      el.rememberPosition.checked = true;
      el.rememberSize.checked = true;
      el.closeAction.value = 'quit';
    }

    const applyTrayDependencies = () => {
      const trayOn = el.tray.checked;
      el.startMinimized.disabled = !trayOn;
      if (!trayOn) el.startMinimized.checked = false;
      el.trayOption.disabled = !trayOn;
      if (!trayOn && el.closeAction.value === 'hide_to_tray') el.closeAction.value = 'quit';
      if (applyStartupAvailability) applyStartupAvailability();
    };
    applyTrayDependencies();

    el.tray.addEventListener('change', () => {
      const general = { showTrayIcon: el.tray.checked };
      if (!el.tray.checked) {
        if (el.startMinimized.checked) {
          general.startMinimizedToTray = false;
          el.startMinimized.checked = false;
        }
        if (el.closeAction.value === 'hide_to_tray') {
          general.mainWindowCloseAction = 'quit';
          el.closeAction.value = 'quit';
        }
        const launchMinimized = byId('general-launch-at-login-minimized');
        if (launchMinimized && launchMinimized.checked) {
          general.launchAtLoginMinimized = false;
          launchMinimized.checked = false;
        }
      }
      applyTrayDependencies();
      sendGeneral(bridge, general);
    });

    const single = [
      [el.startMinimized, 'startMinimizedToTray'],
      [el.trayProgress, 'trayProgressIndicator'],
      [el.taskbarProgress, 'taskbarProgressIndicator'],
      [el.rememberPosition, 'rememberWindowPosition'],
      [el.rememberSize, 'rememberWindowSize'],
    ];
    for (const [box, key] of single) {
      box.addEventListener('change', () => sendGeneral(bridge, { [key]: box.checked }));
    }
    el.closeAction.addEventListener('change', () =>
      sendGeneral(bridge, { mainWindowCloseAction: el.closeAction.value }));
  }

  const MAGNIFIER_FALLBACK = { zoom: 2, size: 100, speed: 0.5 };

  function sliderNumber(slider, fallback) {
    const n = Number(slider.value);
    return !Number.isFinite(n) || n === 0 ? fallback : n;
  }

  async function initMagnifierBlock(general) {
    const bridge = settingsBridge();
    const el = elementsOrNull({
      enabled: 'general-capture-viewer-magnifier-enabled',
      options: 'general-capture-viewer-magnifier-options',
      invertScroll: 'general-capture-viewer-magnifier-invert-scroll',
      nearest: 'general-capture-viewer-magnifier-nearest-neighbor',
      square: 'general-capture-viewer-magnifier-square',
      zoom: 'general-capture-viewer-magnifier-zoom',
      size: 'general-capture-viewer-magnifier-size',
      speed: 'general-capture-viewer-magnifier-zoom-speed',
      zoomLabel: 'general-capture-viewer-magnifier-zoom-val',
      sizeLabel: 'general-capture-viewer-magnifier-size-val',
      speedLabel: 'general-capture-viewer-magnifier-zoom-speed-val',
    });
    if (!bridge || !el) return;

    const numberOr = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
    try {
      const g = await general;
      el.enabled.checked = g.captureViewerMagnifierEnabled === true;
      el.invertScroll.checked = g.captureViewerMagnifierInvertScroll !== false;
      el.nearest.checked = g.captureViewerMagnifierNearestNeighbor === true;
      el.square.checked = g.captureViewerMagnifierSquareLens === true;
      el.zoom.value = String(numberOr(g.captureViewerMagnifierZoom, MAGNIFIER_FALLBACK.zoom));
      el.size.value = String(numberOr(g.captureViewerMagnifierSize, MAGNIFIER_FALLBACK.size));
      el.speed.value = String(numberOr(g.captureViewerMagnifierZoomSpeed, MAGNIFIER_FALLBACK.speed));
    } catch (_) {
      el.enabled.checked = false;
      el.invertScroll.checked = true;
      el.nearest.checked = false;
      el.square.checked = false;
      el.zoom.value = String(MAGNIFIER_FALLBACK.zoom);
      el.size.value = String(MAGNIFIER_FALLBACK.size);
      el.speed.value = String(MAGNIFIER_FALLBACK.speed);
    }

    // Labels read back from the sliders, so a stored value outside a slider's range shows as the slider shows it.
    const refreshLabels = () => {
      const { formatNumber } = window.pixtroveNumbers;
      el.zoomLabel.textContent = `${formatNumber(sliderNumber(el.zoom, MAGNIFIER_FALLBACK.zoom), undefined, 1)}×`;
      el.sizeLabel.textContent = formatNumber(sliderNumber(el.size, MAGNIFIER_FALLBACK.size));
      el.speedLabel.textContent = formatNumber(sliderNumber(el.speed, MAGNIFIER_FALLBACK.speed), undefined, 2);
    };
    const controls = [el.invertScroll, el.nearest, el.square, el.zoom, el.size, el.speed];
    const applyAvailability = () => {
      const on = el.enabled.checked;
      el.options.classList.toggle('opacity-50', !on);
      el.options.classList.toggle('pointer-events-none', !on);
      for (const c of controls) c.disabled = !on;
    };
    const sendMagnifier = () =>
      sendGeneral(bridge, {
        captureViewerMagnifierInvertScroll: el.invertScroll.checked,
        captureViewerMagnifierNearestNeighbor: el.nearest.checked,
        captureViewerMagnifierSquareLens: el.square.checked,
        captureViewerMagnifierZoom: sliderNumber(el.zoom, MAGNIFIER_FALLBACK.zoom),
        captureViewerMagnifierSize: sliderNumber(el.size, MAGNIFIER_FALLBACK.size),
        captureViewerMagnifierZoomSpeed: sliderNumber(el.speed, MAGNIFIER_FALLBACK.speed),
      });

    refreshLabels();
    // A language chosen later writes its own decimal mark.
    if (window.i18n && typeof window.i18n.onChange === 'function') window.i18n.onChange(refreshLabels);
    applyAvailability();
    el.enabled.addEventListener('change', () => {
      applyAvailability();
      sendGeneral(bridge, { captureViewerMagnifierEnabled: el.enabled.checked });
    });
    for (const box of [el.invertScroll, el.nearest, el.square]) box.addEventListener('change', sendMagnifier);
    for (const slider of [el.zoom, el.size, el.speed]) {
      slider.addEventListener('input', refreshLabels);
      // Sent when released, not while the thumb moves.
      slider.addEventListener('change', () => {
        refreshLabels();
        sendMagnifier();
      });
    }
  }

  async function initCaptureHistoryDeleteBlock(general) {
    const bridge = settingsBridge();
    const el = elementsOrNull({
      historyOnly: 'general-capture-history-delete-scope-history-only',
      disk: 'general-capture-history-delete-scope-disk',
    });
    if (!bridge || !el) return;
    try {
      const g = await general;
      const disk = g.captureHistoryDeleteScope === 'history_and_disk';
      el.disk.checked = disk;
      el.historyOnly.checked = !disk;
    } catch (_) {
      el.historyOnly.checked = true;
    }
    const send = () =>
      sendGeneral(bridge, { captureHistoryDeleteScope: el.disk.checked ? 'history_and_disk' : 'history_only' });
    for (const radio of [el.historyOnly, el.disk]) {
      radio.addEventListener('change', () => {
        if (radio.checked) send();
      });
    }
  }

  async function initStartupBlock(general, startupContext) {
    const bridge = settingsBridge();
    const el = elementsOrNull({
      launch: 'general-launch-at-login',
      launchMinimized: 'general-launch-at-login-minimized',
      label: 'general-launch-at-login-label',
      devHint: 'general-startup-dev-hint',
      osHint: 'general-startup-os-hint',
    });
    const appInfo = window.appInfo;
    if (!bridge || !el || !appInfo || typeof appInfo.getStartupUiContext !== 'function') return;

    let context = null;
    try {
      context = await startupContext;
    } catch (_) {
      context = null;
    }
    if (!context || typeof context !== 'object') return;

    try {
      const g = await general;
      el.launch.checked = g.launchAtLogin === true;
      el.launchMinimized.checked = g.launchAtLoginMinimized === true;
    } catch (_) {
      el.launch.checked = false;
      el.launchMinimized.checked = false;
    }

    const setLabel = () => {
      el.label.textContent = t('settings.general.launchAtLoginLabel', { os: context.platformDisplayName });
    };
    setLabel();
    // The label carries a variable, so the locale client cannot fill it on a language change.
    if (window.i18n && typeof window.i18n.onChange === 'function') window.i18n.onChange(setLabel);

    const blocked = context.disallowInDev === true || context.loginItemsSupported !== true;
    applyStartupAvailability = () => {
      const tray = byId('general-show-tray-icon');
      const trayOn = !tray || tray.checked;
      el.launch.disabled = blocked;
      el.launchMinimized.disabled = blocked || !el.launch.checked || !trayOn;
      el.devHint.classList.toggle('hidden', context.disallowInDev !== true);
      el.osHint.classList.toggle('hidden', context.loginItemsSupported === true || context.disallowInDev === true);
    };
    applyStartupAvailability();

    el.launch.addEventListener('change', () => {
      if (el.launch.disabled) return;
      const general = { launchAtLogin: el.launch.checked };
      if (!el.launch.checked) {
        el.launchMinimized.checked = false;
        general.launchAtLoginMinimized = false;
      }
      applyStartupAvailability();
      sendGeneral(bridge, general);
    });
    el.launchMinimized.addEventListener('change', () => {
      if (el.launchMinimized.disabled) return;
      sendGeneral(bridge, { launchAtLoginMinimized: el.launchMinimized.checked });
    });
  }

  // The main page script runs its blocks once, after its locale start-up; these four in
  // this order. The panel is not in the first view: it is set up once the window shows.
  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'settings-general',
    notInFirstView: true,
    async setup() {
      // One read for all four cards, and the start-up card's context asked beside it:
      // each read is a round trip through the busy start-up.
      const bridge = settingsBridge();
      const general = bridge ? readGeneral(bridge) : Promise.reject(new Error('no settings bridge'));
      const appInfo = window.appInfo;
      const context =
        appInfo && typeof appInfo.getStartupUiContext === 'function'
          ? askNow(() => appInfo.getStartupUiContext())
          : Promise.resolve(null);
      // Cards that return before awaiting it must not leave the rejection unhandled.
      general.catch(() => {});
      for (const block of [initTrayAndWindowBlock, initMagnifierBlock, initCaptureHistoryDeleteBlock, initStartupBlock]) {
        try {
          await block(general, context);
        } catch (err) {
          console.warn('[settings-general] block failed:', err);
        }
      }
    },
  });
})();
