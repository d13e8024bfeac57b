// The backup card's pure rules, shared by its script and the page-script tests.
(function (root) {
  'use strict';

  // Rounded to a whole number within 1..500; 10 for what is no finite number.
  function backupRetentionRule(value) {
    const n = Math.round(Number(value));
    if (!Number.isFinite(n)) return 10;
    return Math.min(500, Math.max(1, n));
  }

  const PHASE_KEYS = {
    json: 'settings.general.backupProgressPhaseJson',
    zip: 'settings.general.backupProgressPhaseZip',
    apply: 'settings.general.backupProgressPhaseApply',
    extract: 'settings.general.backupProgressPhaseExtract',
    copy: 'settings.general.backupProgressPhaseCopy',
  };

  // What one "backup-progress" payload does to the progress dialog while
  // `expected` runs: null when it is not for that operation; else the bar's value
  // (null: undetermined) and the key of its status line (null: none).
  function backupProgressView(payload, expected) {
    if (!payload || typeof payload !== 'object' || !expected || payload.operation !== expected) return null;
    const ratio = payload.ratio;
    const determinate = payload.indeterminate !== true && typeof ratio === 'number' && Number.isFinite(ratio);
    const value = determinate ? Math.min(100, Math.max(0, Math.round(ratio * 100))) : null;
    const statusKey = Object.prototype.hasOwnProperty.call(PHASE_KEYS, payload.phase) ? PHASE_KEYS[payload.phase] : null;
    return { value, statusKey };
  }

  // The settings the card shows, with the page's fallbacks for a record it cannot read.
  function backupCardState(general) {
    const g = general && typeof general === 'object' ? general : {};
    const count = g.backupRetentionFileCount;
    return {
      includeSettings: g.backupExportIncludeSettings !== false,
      includeHistory: g.backupExportIncludeHistory !== false,
      includeZip: g.backupExportIncludeCaptureFilesZip === true,
      autoCleanBackups: g.backupAutoCleanup === true,
      autoCleanLogs: g.logAutoCleanup === true,
      retention: count === undefined || count === null ? 10 : backupRetentionRule(count),
    };
  }

  // The page's own words for why a backup left a capture out, when the bundle has none.
  const LEFT_OUT_FALLBACK = {
    not_found: 'Datei nicht gefunden',
    not_a_file: 'keine Datei',
    link: 'über eine Verknüpfung erreicht',
    outside_save_folders: 'nicht in einem Speicherordner',
    not_own_capture: 'nicht als Aufnahme von Pixtrove bestätigt',
    in_data_folder: 'im Datenordner der App',
    archive_itself: 'das Archiv selbst',
    unreadable: 'nicht lesbar',
  };
  const MOST_LEFT_OUT_LINES = 20;

  // One line per left-out capture ("path: why"), at most 20, and how many more there
  // are. `reasonText` gives the bundle's text for a reason code, or nothing;
  // `shownPath` the path as the line shows it.
  function leftOutLines(leftOut, reasonText, shownPath = (path) => path) {
    const list = Array.isArray(leftOut) ? leftOut : [];
    const lines = list.slice(0, MOST_LEFT_OUT_LINES).map((item) => {
      const path = shownPath(item && typeof item.path === 'string' ? item.path : '');
      const reason = item && typeof item.reason === 'string' ? item.reason : '';
      const own = typeof reasonText === 'function' ? reasonText(reason) : null;
      const why = own || (Object.prototype.hasOwnProperty.call(LEFT_OUT_FALLBACK, reason) ? LEFT_OUT_FALLBACK[reason] : reason);
      return `${path}: ${why}`;
    });
    return { lines, more: Math.max(0, list.length - MOST_LEFT_OUT_LINES) };
  }

  const api = { backupRetentionRule, backupProgressView, backupCardState, leftOutLines };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.pixtroveBackupRules = api;
})(typeof window !== 'undefined' ? window : globalThis);
