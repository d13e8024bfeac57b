// The backup card of the general settings panel and its three dialogs: what a
// backup holds, export, import with its warnings, reset, the clean-up of old copies
// and logs, and the diagnostics archive.
(function () {
  'use strict';

  const rules = window.pixtroveBackupRules;
  const K = (name) => 'settings.general.' + name;
  // The bundle's text, or nothing when it has none (the translation is the key itself).
  const translated = (key, vars) => {
    const text = t(key, vars);
    return text === key ? null : text;
  };
  const message = (key, extra) => window.alert(extra ? `${t(key)}\n\n${extra}` : t(key));
  const retranslate = (node) => {
    if (window.i18n && typeof window.i18n.applyDom === 'function') window.i18n.applyDom(node);
  };

  // The progress dialog: one subscription at a time, events of other operations ignored.
  function progressDialog() {
    const dialog = byId('backup-progress-dialog');
    const title = byId('backup-progress-title');
    const status = byId('backup-progress-status');
    const bar = byId('backup-progress-bar');
    let expected = null;
    let unsubscribe = null;
    if (dialog) dialog.addEventListener('cancel', (event) => event.preventDefault());

    const showValue = (value) => {
      if (!bar) return;
      if (value === null) bar.removeAttribute('value');
      else {
        bar.max = 100;
        bar.value = value;
      }
    };
    const end = () => {
      expected = null;
      if (unsubscribe) {
        try {
          unsubscribe();
        } catch (_) {}
      }
      unsubscribe = null;
    };
    return {
      open(operation) {
        end();
        expected = operation;
        try {
          unsubscribe = window.backupRestore.onBackupProgress((payload) => {
            const view = rules.backupProgressView(payload, expected);
            if (!view) return;
            showValue(view.value);
            const line = view.statusKey && translated(view.statusKey);
            if (line && status) status.textContent = line;
          });
        } catch (_) {
          unsubscribe = null;
        }
        const importing = operation === 'import';
        if (title) title.textContent = t(K(importing ? 'backupProgressTitleImport' : 'backupProgressTitleExport'));
        if (status) status.textContent = t(K(importing ? 'backupProgressImportStarting' : 'backupProgressPendingSave'));
        showValue(null);
        if (dialog && !dialog.open) dialog.showModal();
      },
      close() {
        end();
        if (dialog && dialog.open) dialog.close();
      },
    };
  }

  // Title and message of each result the dialog shows.
  const RESULT_TEXTS = {
    export: { title: 'backupSuccessExportTitle', message: 'backupSuccessExportMessage', fallback: 'backupExportOk' },
    import: { title: 'backupSuccessImportTitle', message: 'backupSuccessImportMessage', fallback: 'backupImportOk' },
    diagnostics: { title: 'logExportSuccessTitle', message: 'logExportOk', fallback: 'logExportOk' },
  };

  // The result dialog of an export, an import or the diagnostics archive; after an
  // import its closing reloads the page.
  function resultDialog() {
    const el = {
      dialog: byId('backup-result-dialog'),
      title: byId('backup-result-title'),
      message: byId('backup-result-message'),
      pathLabel: byId('backup-result-path-label'),
      path: byId('backup-result-path'),
      ok: byId('backup-result-ok'),
    };
    const complete = Object.values(el).every(Boolean);
    let reloadOnClose = false;
    if (complete) {
      el.ok.addEventListener('click', () => el.dialog.close());
      el.dialog.addEventListener('close', () => {
        if (!reloadOnClose) return;
        reloadOnClose = false;
        window.location.reload();
      });
    }
    return (mode, savedPath, note) => {
      const importing = mode === 'import';
      const texts = RESULT_TEXTS[mode] || RESULT_TEXTS.export;
      const path = typeof savedPath === 'string' ? savedPath.trim() : '';
      if (!complete) {
        message(K(texts.fallback), note || path);
        if (importing) window.location.reload();
        return;
      }
      reloadOnClose = importing;
      el.title.textContent = t(K(texts.title));
      const done = t(K(texts.message));
      el.message.textContent = note ? `${done} ${note}` : done;
      el.pathLabel.hidden = !path;
      el.path.hidden = !path;
      el.pathLabel.textContent = path ? t(K('backupSuccessSavedPath')) : '';
      el.path.textContent = path;
      retranslate(el.dialog);
      if (!el.dialog.open) el.dialog.showModal();
    };
  }

  async function initBackupRestorePanel() {
    const backup = window.backupRestore;
    const settings = window.appSettings;
    const needed = ['exportBackup', 'exportDiagnosticsZip', 'analyzeImport', 'commitImport', 'resetSettings'];
    if (!rules || !backup || needed.some((name) => typeof backup[name] !== 'function')) return;
    if (!settings || typeof settings.get !== 'function' || typeof settings.patch !== 'function') return;
    const ids = {
      includeSettings: 'backup-include-settings',
      includeHistory: 'backup-include-history',
      includeZip: 'backup-include-capture-zip',
      autoCleanBackups: 'backup-auto-clean-backups',
      autoCleanLogs: 'backup-auto-clean-logs',
      retention: 'backup-retention-count',
      exportButton: 'backup-btn-export',
      importButton: 'backup-btn-import',
      resetButton: 'backup-btn-reset',
      diagnosticsButton: 'diagnostics-export-logs-btn',
    };
    const el = {};
    for (const [name, id] of Object.entries(ids)) {
      el[name] = byId(id);
      if (!el[name]) return;
    }

    let state;
    try {
      const record = await settings.get();
      state = rules.backupCardState(record && record.general);
    } catch (_) {
      state = rules.backupCardState(null);
    }
    for (const name of ['includeSettings', 'includeHistory', 'includeZip', 'autoCleanBackups', 'autoCleanLogs']) {
      el[name].checked = state[name];
    }
    el.retention.value = String(state.retention);
    // The archive carries the history's files, so it needs the history.
    const zipRule = () => {
      el.includeZip.disabled = !el.includeHistory.checked;
    };
    zipRule();

    const send = (general) =>
      Promise.resolve()
        .then(() => settings.patch({ general }))
        .catch(() => {});
    const saveBox = (name, key) => el[name].addEventListener('change', () => send({ [key]: el[name].checked }));
    saveBox('includeSettings', 'backupExportIncludeSettings');
    saveBox('includeZip', 'backupExportIncludeCaptureFilesZip');
    saveBox('autoCleanBackups', 'backupAutoCleanup');
    saveBox('autoCleanLogs', 'logAutoCleanup');
    el.includeHistory.addEventListener('change', () => {
      const patch = { backupExportIncludeHistory: el.includeHistory.checked };
      if (!el.includeHistory.checked && el.includeZip.checked) {
        el.includeZip.checked = false;
        patch.backupExportIncludeCaptureFilesZip = false;
      }
      zipRule();
      send(patch);
    });
    el.retention.addEventListener('change', () => {
      const count = rules.backupRetentionRule(el.retention.value);
      el.retention.value = String(count);
      send({ backupRetentionFileCount: count });
    });

    // A partial archive: where it is, and each capture it lacks with the reason. The
    // system's box breaks a path only between its folders: a longer name is shortened
    // in its middle (to 40 characters) so that it stays within the box.
    const boxPath = (text) => (window.FileNameText ? window.FileNameText.shortenPathParts(text, 40) : text);
    const showLeftOut = (answer) => {
      const path = boxPath(typeof answer.path === 'string' ? answer.path : '');
      const reasonText = (reason) => translated(K('backupLeftOutReason.' + reason));
      const { lines, more } = rules.leftOutLines(answer.leftOut, reasonText, boxPath);
      if (more > 0) lines.push(translated(K('backupLeftOutMore'), { count: more }) || `… und ${more} weitere`);
      const head = translated(K('backupExportPartial'), { path }) ||
        `Die Sicherung ${path} ist unvollständig: diese Aufnahmen fehlen darin.`;
      window.alert([head, '', ...lines].join('\n'));
    };

    const mib = (bytes) => (Number.isFinite(bytes) ? Math.ceil(bytes / (1024 * 1024)) : '?');
    const trimmedText = (count) => {
      if (!Number.isInteger(count) || count <= 0) return null;
      return translated(K('backupImportThumbnailsTrimmed'), { count }) ||
        `Die Sicherung wurde importiert. ${count} Vorschaubilder wurden weggelassen, damit der Verlauf in dem bleibt, was die App laden kann.`;
    };
    const tooLargeText = (answer) => {
      const store = answer.store === 'settings' ? 'settings' : 'history';
      const vars = { size: mib(answer.sizeBytes), limit: mib(answer.limitBytes) };
      const what = store === 'settings' ? 'seine Einstellungen wären' : 'sein Aufnahmeverlauf wäre';
      return translated(K('backupImportTooLarge.' + store), vars) ||
        `Der Import wurde abgelehnt: ${what} größer, als die App wieder laden kann (${vars.size} MiB, höchstens ${vars.limit} MiB). Es wurde nichts geändert.`;
    };

    // An import's answer that names why it did not go ahead: a file that is no backup,
    // and one that is but cannot be read. Either changed nothing.
    const IMPORT_REFUSALS = { not_a_backup: 'backupImportNotABackup', unreadable_backup: 'backupImportCheckFailed' };
    const refusalKey = (answer) =>
      (answer && Object.prototype.hasOwnProperty.call(IMPORT_REFUSALS, answer.error) ? IMPORT_REFUSALS[answer.error] : null);
    // A call that failed tells nothing of the file or of what changed: only why it failed.
    const callFailed = (error) => {
      const explain = window.pixtroveUserErrorText;
      const why = explain ? explain.userErrorText(error, t) : String(error);
      window.alert(translated(K('backupImportFailed'), { error: why }) || `Der Import konnte nicht durchgeführt werden: ${why}`);
    };

    const progress = progressDialog();
    const showResult = resultDialog();

    el.exportButton.addEventListener('click', async () => {
      if (!el.includeSettings.checked && !el.includeHistory.checked) {
        message(K('backupExportNothingSelected'));
        return;
      }
      progress.open('export');
      let answer;
      try {
        answer = await backup.exportBackup({
          includeSettings: el.includeSettings.checked,
          includeHistory: el.includeHistory.checked,
          includeCaptureFilesZip: el.includeHistory.checked && el.includeZip.checked,
        });
      } catch (_) {
        answer = null;
      } finally {
        progress.close();
      }
      if (answer && answer.ok === true) showResult('export', answer.path);
      else if (answer && answer.error === 'partial_backup') showLeftOut(answer);
      else if (answer && answer.error === 'no_capture_root') message(K('backupExportZipNoRoot'));
      else if (answer && answer.error === 'cancelled') return;
      else message(K('backupExportFailed'));
    });

    el.diagnosticsButton.addEventListener('click', async () => {
      let answer;
      try {
        answer = await backup.exportDiagnosticsZip();
      } catch (_) {
        answer = null;
      }
      if (answer && answer.cancelled === true) return;
      if (answer && answer.ok === true) {
        showResult('diagnostics', answer.path);
      } else {
        message(K('logExportFailed'));
      }
    });

    const commit = async (filePath, acknowledged, folder) => {
      progress.open('import');
      const payload = { filePath, acknowledgedWarnings: acknowledged };
      if (folder) payload.capturesExtractFolder = folder.trim();
      let outcome;
      try {
        outcome = { answer: await backup.commitImport(payload) };
      } catch (error) {
        outcome = { error };
      } finally {
        progress.close();
      }
      if ('error' in outcome) {
        callFailed(outcome.error);
        return;
      }
      const { answer } = outcome;
      if (answer && answer.ok === true) showResult('import', null, trimmedText(answer.trimmedThumbnails));
      else if (answer && answer.error === 'completes_at_next_start') {
        window.alert(translated(K('backupImportCompletesAtNextStart')) ||
          'Der Import wird beim nächsten Start von Pixtrove abgeschlossen. Bis dahin behält die App ihre bisherigen Einstellungen und ihren Verlauf.');
      } else if (answer && answer.error === 'store_too_large') window.alert(tooLargeText(answer));
      else if (refusalKey(answer)) message(K(refusalKey(answer)));
      // Any other answer of the commit (restore_failed among them) comes after it was undone whole.
      else message(K('backupImportRestoreFailed'));
    };

    const warningsDialog = {
      dialog: byId('backup-import-warnings-dialog'),
      list: byId('backup-import-warnings-list'),
      cancel: byId('backup-import-warnings-cancel'),
      commit: byId('backup-import-warnings-commit'),
    };
    const askWithWarnings = (filePath, warnings, folder) => {
      const w = warningsDialog;
      if (!w.dialog || !w.list || !w.cancel || !w.commit) {
        message(K('backupImportRestoreFailed'));
        return;
      }
      w.list.replaceChildren();
      for (const warning of warnings) {
        const code = warning && typeof warning.code === 'string' ? warning.code : '';
        const vars = warning && warning.vars && typeof warning.vars === 'object' ? warning.vars : undefined;
        const item = document.createElement('li');
        item.className = 'backup-import-warning';
        item.textContent = translated(K('importIssue.' + code), vars) || code;
        w.list.appendChild(item);
      }
      retranslate(w.dialog);
      // This opening's handlers end when the dialog closes.
      const handlers = new AbortController();
      w.cancel.addEventListener('click', () => w.dialog.close(), { signal: handlers.signal });
      w.commit.addEventListener(
        'click',
        async () => {
          w.cancel.disabled = true;
          w.commit.disabled = true;
          try {
            await commit(filePath, true, folder);
          } finally {
            w.cancel.disabled = false;
            w.commit.disabled = false;
          }
        },
        { signal: handlers.signal },
      );
      w.dialog.addEventListener('close', () => handlers.abort(), { once: true, signal: handlers.signal });
      if (!w.dialog.open) w.dialog.showModal();
    };

    el.importButton.addEventListener('click', async () => {
      let analysis;
      try {
        analysis = await backup.analyzeImport();
      } catch (error) {
        callFailed(error);
        return;
      }
      if (analysis && analysis.error === 'cancelled') return;
      if (!analysis || analysis.ok !== true) {
        message(K(refusalKey(analysis) || 'backupImportCheckFailed'));
        return;
      }
      const filePath = analysis.filePath;
      const warnings = Array.isArray(analysis.warnings) ? analysis.warnings : [];
      let folder = null;
      if (analysis.backupKind === 'zip' && analysis.zipNeedsCapturesFolder === true) {
        try {
          folder = typeof settings.selectFolder === 'function' ? await settings.selectFolder() : null;
        } catch (_) {
          folder = null;
        }
        if (typeof folder !== 'string' || !folder.trim()) return;
      }
      if (warnings.length === 0) await commit(filePath, false, folder);
      else askWithWarnings(filePath, warnings, folder);
    });

    el.resetButton.addEventListener('click', async () => {
      let answer;
      try {
        answer = await backup.resetSettings({
          // A text the bundle lacks is left empty: the question then uses its built-in one.
          title: translated(K('backupResetConfirmTitle')) || '',
          message: translated(K('backupResetConfirmMessage')) || '',
          confirm: translated(K('backupResetConfirmOk')) || '',
          cancel: translated(K('backupResetConfirmCancel')) || '',
        });
      } catch (_) {
        answer = null;
      }
      if (answer && answer.ok === true) window.location.reload();
    });
  }

  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'settings-backup',
    setup: initBackupRestorePanel,
    notInFirstView: true,
  });
})();
