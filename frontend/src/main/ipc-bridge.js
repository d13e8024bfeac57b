// The main page's whole interface to the back end: named objects on window whose
// methods call one command each or subscribe to one back-end event.
(function installIpcBridge() {
  'use strict';
  const { invoke, convertFileSrc } = window.__APP_SHELL__.core;
  const { listen } = window.__APP_SHELL__.event;

  const isObject = (v) => v !== null && typeof v === 'object';
  const objectOrEmpty = (v) => (isObject(v) ? v : {});
  const orNull = (v) => (v === undefined || v === null ? null : v);
  const noop = () => {};

  // The argument object of a call; undefined values leave their key out.
  function argsOf(entries) {
    const out = {};
    for (const [key, value] of Object.entries(entries)) {
      if (value !== undefined) out[key] = value;
    }
    return out;
  }

  const call = (cmd, entries) => (entries === undefined ? invoke(cmd) : invoke(cmd, argsOf(entries)));

  // Subscribes at once and returns an unsubscribe function that also works before
  // the registration has completed.
  function onEvent(name, handler) {
    let stopped = false;
    let unlisten = null;
    Promise.resolve()
      .then(() => listen(name, (e) => handler(e ? e.payload : undefined)))
      .then((fn) => {
        if (typeof fn !== 'function') return;
        if (stopped) fn();
        else unlisten = fn;
      })
      .catch(noop);
    return () => {
      if (stopped) return;
      stopped = true;
      if (unlisten) {
        const fn = unlisten;
        unlisten = null;
        fn();
      }
    };
  }

  const guarded = (fn) => (...args) => {
    try {
      fn(...args);
    } catch (e) {
      /* a handler's failure stays with that handler */
    }
  };

  const uploadCompleteHandlers = new Set();
  const uploadStartHandlers = new Set();
  const uploadProgressHandlers = new Set();

  function fanOut(handlers) {
    return (payload) => {
      const p = objectOrEmpty(payload);
      for (const h of Array.from(handlers)) guarded(h)(p);
    };
  }
  onEvent('desktop-upload-complete', fanOut(uploadCompleteHandlers));
  onEvent('desktop-upload-start', fanOut(uploadStartHandlers));
  onEvent('desktop-upload-progress', fanOut(uploadProgressHandlers));

  function domEvent(name, detail) {
    try {
      window.dispatchEvent(detail === undefined ? new CustomEvent(name) : new CustomEvent(name, { detail }));
    } catch (e) {
      /* a listener's failure does not stop the bridge */
    }
  }
  onEvent('settings-saved', () => domEvent('pixtrove-settings-saved'));
  onEvent('updates-badge-state-changed', () => domEvent('pixtrove-updates-badge-changed'));
  onEvent('updates-startup-available', (payload) => {
    const latest = isObject(payload) ? payload.latest : undefined;
    domEvent('pixtrove-updates-startup-available', {
      latest: typeof latest === 'string' ? latest : latest ? String(latest) : '',
    });
  });
  onEvent('startup-reveal-fallback', () => domEvent('pixtrove-startup-reveal-fallback'));

  function addHandler(handlers, handler) {
    if (typeof handler !== 'function') return noop;
    handlers.add(handler);
    return () => handlers.delete(handler);
  }

  // Handlers that get the payload, or an empty object when it is not one.
  const onObjectEvent = (name, handler, swallow) =>
    onEvent(name, (payload) => (swallow ? guarded(handler) : handler)(objectOrEmpty(payload)));
  const onlyObjects = (name, handler) =>
    onEvent(name, (payload) => {
      if (isObject(payload)) handler(payload);
    });
  const ifFunction = (handler, subscribe) => (typeof handler === 'function' ? subscribe() : noop);

  function platformOf(nav) {
    const p = String((nav && nav.platform) || '').toLowerCase();
    if (!p) return 'win32';
    if (p.includes('win')) return 'win32';
    if (p.includes('mac')) return 'darwin';
    return 'linux';
  }

  const textOr = (v, fallback) => (typeof v === 'string' ? v : fallback);
  const pathArg = (filePath) => ({ path: textOr(filePath, '') });

  window.appInfo = {
    platform: platformOf(typeof navigator === 'undefined' ? undefined : navigator),
    getStartupUiContext: () => call('app_startup_ui_context'),
    revealMainWindow: () => call('app_startup_reveal'),
  };

  window.windowControls = {
    minimize: () => call('window_minimize'),
    maximizeToggle: () => call('window_maximize_toggle'),
    close: () => call('window_close'),
    isMaximized: () => call('window_is_maximized'),
    prepareDrag: (screenX, screenY) => call('window_drag_begin', { screenX, screenY }),
    dragMoveTo: (winX, winY) => call('window_drag_move', { winX, winY }),
    onMaximizedChange: (callback) => onEvent('window-maximized', (payload) => callback(payload)),
  };

  window.appSettings = {
    get: () => call('settings_get'),
    patch: (partial, opts) => call('settings_patch', { partial, opts: orNull(opts) }),
    getEffectiveSaveFolder: () => call('settings_get_effective_save_folder'),
    getPicturesPath: () => call('paths_get_pictures'),
    getVideosPath: () => call('paths_get_videos'),
    selectFolder: () => call('dialog_select_folder'),
    getStorePath: () => call('settings_get_store_path'),
  };

  window.discordRpc = { probe: () => call('discord_rpc_probe') };

  window.videoSettings = {
    listDisplaysMeta: () => call('video_list_displays_meta'),
    listDisplayThumbnails: () => call('video_list_display_thumbnails'),
    getRecordingSessionActive: () => call('video_recording_session_active'),
    startStandardRecording: () => call('video_start_standard_recording'),
    startDashcamRecordingFromSettings: () => call('video_start_dashcam_from_settings'),
    stopDashcamRecording: () => call('video_stop_dashcam_recording'),
    requestDashcamSnapshot: () => call('video_dashcam_snapshot'),
    getDashcamCacheStats: () => call('video_dashcam_cache_stats'),
    clearDashcamCache: () => call('video_dashcam_cache_clear'),
    onRecordingSessionChanged: (callback) =>
      onEvent('video-recording-session-changed', (payload) => {
        const p = objectOrEmpty(payload);
        const deadline = p.deadlineMs;
        guarded(callback)({
          active: Boolean(p.active),
          deadlineMs: typeof deadline === 'number' && Number.isFinite(deadline) ? deadline : undefined,
          useMainWindowRecordingHud: Boolean(p.useMainWindowRecordingHud),
          dashcamMode: Boolean(p.dashcamMode),
        });
      }),
  };

  window.markdownPreview = { toHtml: (markdown) => call('markdown_to_html', { md: markdown }) };

  window.appNav = {
    onMainPanelNavigateRequest: (handler) =>
      onEvent('pixtrove-navigate-main-panel', (payload) => {
        if (typeof payload !== 'string') return;
        const panel = payload.trim();
        if (panel) handler(panel);
      }),
  };

  window.appUpdates = {
    check: () => call('updates_check'),
    getBadgeState: () => call('updates_badge_state'),
    getContext: () => call('updates_get_context'),
    downloadInstall: () => call('updates_download_install'),
    cancelDownload: () => call('updates_download_cancel'),
    onDownloadProgress: (callback) => onObjectEvent('updates-download-progress', callback, true),
  };

  window.appConfig = { get: () => call('get_app_config') };

  window.backupRestore = {
    exportBackup: (opts) => call('backup_export', { opts: orNull(opts) }),
    exportDiagnosticsZip: () => call('diagnostics_export_logs'),
    analyzeImport: () => call('backup_import_analyze'),
    commitImport: (payload) => call('backup_import_commit', { payload }),
    resetSettings: (labels) => call('backup_reset_settings', { labels: orNull(labels) }),
    onBackupProgress: (callback) => onEvent('backup-progress', (payload) => guarded(callback)(payload)),
  };

  window.capturesSync = {
    getStatus: () => call('captures_sync_status'),
    run: (direction) => call('captures_sync_run', { direction: argsOf({ direction }) }),
    cancel: () => call('captures_sync_cancel'),
    onProgress: (callback) => onObjectEvent('captures-sync-progress', callback, true),
  };

  window.windowProgress = { set: (value) => call('window_set_task_progress', { value }) };

  window.shortcutsBridge = {
    validateAccelerator: (accelerator) => call('shortcuts_validate', { accelerator }),
    getRegistrationStatus: () => call('shortcuts_registration_status'),
    onShortcutAction: (handler) => onEvent('shortcut-action', (payload) => handler(payload)),
    onRegistrationChanged: (handler) => onEvent('shortcuts-registration-changed', () => handler()),
  };

  window.i18nBridge = {
    listLocales: () => call('i18n_list_locales'),
    loadLocale: (code) => call('i18n_load_locale', { code }),
    loadGrammar: () => call('i18n_load_grammar'),
    resolveAutoLocale: () => call('i18n_resolve_auto_locale'),
  };

  window.externalLinks = {
    openExternal: (url) => call('shell_open_external', { url }),
    onIntercepted: (handler) => onEvent('external-link-intercepted', (payload) => handler(payload)),
  };

  window.captureViewer = {
    fileUrlFromPath: (p) => {
      try {
        return convertFileSrc(String(p));
      } catch (e) {
        return '';
      }
    },
    onOpenCaptureFromPath: (handler) =>
      onEvent('open-capture-from-path', (payload) => {
        if (isObject(payload) && typeof payload.path === 'string') handler(payload);
      }),
  };

  window.capturesHistory = {
    list: () => call('captures_history_get'),
    getCloudDownloadDedupeKeys: () => call('captures_cloud_download_dedupe_keys'),
    batchCloudLocalStatus: (items) =>
      call('captures_cloud_batch_local_status', { items: Array.isArray(items) ? items : [] }),
    onUpdated: (handler) => onEvent('capture-history-updated', () => handler()),
    onSeedVideoThumbCache: (handler) => onlyObjects('pixtrove-seed-video-thumb-cache', handler),
  };

  window.capturesActions = {
    copyImageToClipboard: (filePath) => call('captures_copy_image', pathArg(filePath)),
    revealInFolder: (filePath) => call('captures_reveal_in_folder', pathArg(filePath)),
    uploadToCloud: (filePath) => call('captures_upload_to_cloud', pathArg(filePath)),
    cancelUpload: (filePath) => call('captures_transfer_cancel', { key: textOr(filePath, '') }),
    removeFromHistory: (filePath) => call('captures_remove_history_entry', pathArg(filePath)),
    generateThumbnail: (filePath) => call('captures_generate_thumbnail', pathArg(filePath)),
    onClipboardCopyDone: (handler) => onObjectEvent('captures-clipboard-copy-done', handler, false),
  };

  window.captureFileExists = {
    respond: (requestId, action) =>
      call('capture_file_exists_respond', { requestId: textOr(requestId, ''), action: textOr(action, 'skip') }),
    onPrompt: (handler) => onlyObjects('capture-file-exists-prompt', handler),
    onClosed: (handler) => onlyObjects('capture-file-exists-prompt-closed', handler),
  };

  window.getDataDirectory = () => call('get_data_directory');

  window.thumbnailCacheBridge = {
    load: () => call('thumbnail_cache_load'),
    save: (content) => call('thumbnail_cache_save', { content }),
  };

  window.persistedScope = {
    save: (path) => call('plugin:persisted-scope|save', { path }),
    load: () => call('plugin:persisted-scope|load'),
  };

  window.desktopApi = {
    getProfile: () => call('desktop_api_profile'),
    getUploads: (opts) => call('desktop_api_uploads', { opts: orNull(opts) }),
    getAnalytics: (period) => call('desktop_api_analytics', { period: orNull(period) }),
    downloadCloudMedia: (opts) => call('desktop_api_download_cloud_media', { opts }),
    cancelCloudDownload: (mediaUrl) => call('captures_transfer_cancel', { key: textOr(mediaUrl, '') }),
    onUploadComplete: (handler) => addHandler(uploadCompleteHandlers, handler),
    onUploadStart: (handler) => addHandler(uploadStartHandlers, handler),
    onUploadProgress: (handler) => addHandler(uploadProgressHandlers, handler),
  };

  window.clipboardText = { writeText: (text) => call('clipboard_write_text', { text }) };

  window.oauthBridge = {
    login: () => call('oauth_login'),
    handleCallback: (url) => call('oauth_callback', { url }),
    logout: () => call('oauth_logout'),
    getUser: () => call('oauth_get_user'),
    isAuthenticated: () => call('oauth_is_authenticated'),
    ensureValid: () => call('oauth_ensure_valid'),
    getBaseUrl: () => call('oauth_get_base_url'),
    checkPending: () => call('oauth_check_pending'),
    onCallbackReceived: (handler) => onEvent('oauth-callback-received', (payload) => handler(payload)),
    onSuccess: (handler) => onEvent('oauth-success', (payload) => handler(payload)),
    onSessionLost: (handler) => ifFunction(handler, () => onObjectEvent('oauth-session-lost', handler, false)),
    onAuthSignInRequired: (handler) =>
      ifFunction(handler, () => onObjectEvent('auth-sign-in-required', handler, false)),
    onLoginFailed: (handler) => ifFunction(handler, () => onObjectEvent('oauth-login-failed', handler, false)),
  };
})();
