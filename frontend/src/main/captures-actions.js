'use strict';
// What the user does with local captures: the context menu, removal of one or
// several captures with confirmation, the manual cloud upload with its sets and
// progress cards, share links, and the toasts that the back end's events lead to.
// Installs `window.PixtroveCaptureActions` with `create(library)`.
(function (root) {
  const PREFIX = 'panel.captures.';
  const MENU_MARGIN = 6;
  const REVEAL_LABELS = {
    win32: ['contextRevealImageExplorer', 'Bild im Datei-Explorer anzeigen', 'contextRevealVideoExplorer', 'Video im Datei-Explorer anzeigen'],
    darwin: ['contextRevealImageFinder', 'Bild im Finder anzeigen', 'contextRevealVideoFinder', 'Video im Finder anzeigen'],
    other: ['contextRevealImageFileManager', 'Bild im Dateimanager anzeigen', 'contextRevealVideoFileManager', 'Video im Dateimanager anzeigen'],
  };

  const text = (v) => (typeof v === 'string' ? v : '');
  const tr = (key, vars) => t(key, vars);
  // The key's text, or the German fallback when the bundle has none.
  function trOr(key, fallback, vars) {
    const value = tr(key, vars);
    return value && value !== key ? value : fallback;
  }

  // Which toast an upload's completion shows: [key, variant, duration] or null.
  function uploadToastFor(payload, isVideo) {
    if (payload.ok === true) {
      if (payload.reconciledFromRemote === true) {
        return [isVideo ? `${PREFIX}uploadReconciledFromRemoteVideo` : `${PREFIX}uploadReconciledFromRemote`, 'success', 2600];
      }
      if (payload.skippedDuplicate === true) return [`${PREFIX}uploadSkippedDuplicate`, 'success', 2600];
      if (payload.linkCopiedToClipboard === true) {
        return [isVideo ? 'panel.cloud.uploadSuccessWithLinkVideo' : 'panel.cloud.uploadSuccessWithLink', 'success', 2600];
      }
      return [isVideo ? 'panel.cloud.uploadSuccessVideo' : 'panel.cloud.uploadSuccess', 'success', 2600];
    }
    return [`${PREFIX}uploadFailed`, 'danger', 3400];
  }

  function create(lib) {
    const R = root.PixtroveLibraryRules;
    const { state } = lib;
    const bridge = () => root.capturesActions || {};
    const has = (name) => typeof bridge()[name] === 'function';
    let menu = null;
    let menuCleanup = null;

    const pushToast = (message, variant, durationMs) => AppToast.push(message, { variant, durationMs });
    const unknownError = () => tr(`${PREFIX}uploadFailedUnknown`);
    // The user's sentence for a back-end error text (which the back end has logged).
    const explain = (raw) => root.pixtroveUserErrorText.userErrorText(raw, tr);

    function revealLabel(isVideo) {
      const row = REVEAL_LABELS[lib.platform] || REVEAL_LABELS.other;
      return isVideo ? trOr(PREFIX + row[2], row[3]) : trOr(PREFIX + row[0], row[1]);
    }

    async function deleteScope() {
      try {
        const settings = await root.appSettings.get();
        return settings && settings.general && settings.general.captureHistoryDeleteScope === 'history_and_disk'
          ? 'history_and_disk' : 'history_only';
      } catch {
        return 'history_only';
      }
    }

    function closeViewerIfShowing(p) {
      if (lib.viewer && lib.viewer.isOpen() && lib.equivalent(lib.viewer.shownPath(), p)) lib.viewer.closeCaptureViewer();
    }

    async function writeLink(url) {
      const clip = root.clipboardText;
      let answer = null;
      try {
        answer = clip && typeof clip.writeText === 'function' ? await clip.writeText(url) : null;
      } catch {
        answer = null;
      }
      if (answer && answer.ok === true) return;
      try {
        await root.navigator.clipboard.writeText(url);
      } catch {
        /* nothing more to try */
      }
    }

    const openLink = (url) => root.confirmBeforeOpenExternal(url);

    // The item buttons' links: a video's link points at its video page.
    function itemShareUrl(p, url) {
      const u = text(url).trim();
      return R.hasVideoExtension(p) ? u.split('/img/').join('/vid/') : u;
    }

    /* Context menu */

    function isContextMenuOpen() {
      return Boolean(menu && menu.isConnected);
    }

    function closeContextMenu() {
      if (menuCleanup) menuCleanup();
      menuCleanup = null;
      if (menu) menu.remove();
      menu = null;
    }

    function menuItem(label, onPick, { disabled = false, danger = false } = {}) {
      const item = root.document.createElement('button');
      item.type = 'button';
      item.className = danger ? 'captures-menu-item captures-menu-item--danger' : 'captures-menu-item';
      item.setAttribute('role', 'menuitem');
      item.textContent = label;
      item.disabled = disabled;
      item.addEventListener('click', (event) => {
        event.stopPropagation();
        if (item.disabled) return;
        closeContextMenu();
        onPick();
      });
      return item;
    }

    function separator() {
      const line = root.document.createElement('div');
      line.className = 'captures-menu-separator';
      line.setAttribute('role', 'separator');
      return line;
    }

    function openCapturesContextMenu(x, y, path, fileMissing, shareUrl, linkedToCloud, mime) {
      if (!has('copyImageToClipboard') || !has('revealInFolder') || !has('removeFromHistory')) return;
      closeContextMenu();
      if (typeof ctxMenuDismiss !== 'undefined' && typeof ctxMenuDismiss.dismissCloudLibrary === 'function') {
        ctxMenuDismiss.dismissCloudLibrary();
      }
      const p = text(path).trim();
      const isVideo = text(mime).toLowerCase().startsWith('video/');
      const share = text(shareUrl);
      const targets = lib.isSelected(p) ? [...state.selection] : [p];

      const el = root.document.createElement('div');
      el.id = 'captures-context-menu';
      el.className = 'captures-context-menu';
      el.setAttribute('role', 'menu');
      const items = [
        menuItem(isVideo ? trOr(`${PREFIX}contextCopyVideo`, 'Video kopieren') : tr(`${PREFIX}contextCopy`), () => copy(p), { disabled: fileMissing }),
      ];
      const uploadKind = R.uploadKindForPath(p);
      if (state.signedIn && !fileMissing && !linkedToCloud && uploadKind && has('uploadToCloud')) {
        items.push(menuItem(tr(uploadKind === 'video' ? `${PREFIX}contextUploadVideoToCloud` : `${PREFIX}contextUploadToCloud`),
          () => startManualCaptureUpload(p), { disabled: !p || lib.inSet(state.inFlight, p) }));
      }
      if (share) {
        items.push(separator(), menuItem(tr('panel.cloud.openInBrowser'), () => openLink(share)),
          menuItem(tr('panel.cloud.copyLink'), () => writeLink(share)));
      }
      items.push(separator());
      if (targets.length > 1) {
        items.push(menuItem(removeSelectedLabel(targets), () => confirmAndRemoveMultipleLocalCaptures(targets), { danger: true }));
      } else {
        items.push(menuItem(tr(isVideo ? `${PREFIX}contextRemoveCaptureVideo` : `${PREFIX}contextRemoveCaptureImage`),
          () => confirmAndRemoveLocalCapture(p), { disabled: !p, danger: true }));
      }
      items.push(separator(), menuItem(revealLabel(isVideo), () => reveal(p), { disabled: fileMissing }));
      el.append(...items);
      el.style.left = `${x}px`;
      el.style.top = `${y}px`;
      root.document.body.appendChild(el);
      menu = el;

      const onPress = (event) => {
        if ((event.button === 0 || event.button === 2) && !el.contains(event.target)) closeContextMenu();
      };
      const onKey = (event) => {
        if (event.key !== 'Escape' || (lib.viewer && lib.viewer.isOpen())) return;
        event.stopPropagation();
        closeContextMenu();
      };
      root.document.addEventListener('mousedown', onPress, true);
      root.document.addEventListener('keydown', onKey, true);
      menuCleanup = () => {
        root.document.removeEventListener('mousedown', onPress, true);
        root.document.removeEventListener('keydown', onKey, true);
      };

      root.requestAnimationFrame(() => {
        if (menu !== el) return;
        const r = el.getBoundingClientRect();
        if (r.right >= root.innerWidth - MENU_MARGIN) el.style.left = `${Math.max(MENU_MARGIN, root.innerWidth - r.width - MENU_MARGIN)}px`;
        if (r.bottom >= root.innerHeight - MENU_MARGIN) el.style.top = `${Math.max(MENU_MARGIN, root.innerHeight - r.height - MENU_MARGIN)}px`;
        try {
          items[0].focus({ preventScroll: true });
        } catch {
          items[0].focus();
        }
      });
    }

    function removeSelectedLabel(targets) {
      const meta = (p) => {
        const key = [...state.pathMeta.keys()].find((k) => lib.equivalent(k, p));
        return key === undefined ? '' : text(state.pathMeta.get(key).filetype);
      };
      const kind = R.removalTargetsKind(targets, meta);
      const word = { videos: 'Videos', images: 'Images', mixed: 'Mixed' }[kind];
      const key = `${PREFIX}contextRemoveSelected${word}`;
      const count = targets.length;
      const specific = tr(key, { count });
      if (specific && specific !== key) return specific;
      const general = tr(`${PREFIX}contextRemoveSelected`, { count });
      return general && general !== `${PREFIX}contextRemoveSelected` ? general : `Ausgewählte Objekte löschen (${count})`;
    }

    /* Actions */

    function copy(p) {
      Promise.resolve()
        .then(() => bridge().copyImageToClipboard(p))
        .catch(() => {});
    }

    function reveal(p) {
      Promise.resolve()
        .then(() => bridge().revealInFolder(p))
        .catch(() => {});
    }

    // The question's button says what it does; Cancel stays the default.
    function removalAction(scope) {
      return { action: tr(scope === 'history_and_disk' ? `${PREFIX}confirmDeleteButton` : `${PREFIX}confirmRemoveButton`) };
    }

    async function confirmAndRemoveLocalCapture(path) {
      const p = text(path).trim();
      if (!p || !has('removeFromHistory')) return;
      const scope = await deleteScope();
      const question = scope === 'history_and_disk' ? `${PREFIX}confirmRemoveHistoryAndFile` : `${PREFIX}confirmRemoveHistoryOnly`;
      if (!(await root.confirm(tr(question), removalAction(scope)))) return;
      let answer;
      try {
        answer = await bridge().removeFromHistory(p);
      } catch {
        pushToast(tr(`${PREFIX}removeFromHistoryFailed`, { detail: unknownError() }), 'danger', 3400);
        return;
      }
      if (answer && answer.ok === true) {
        closeViewerIfShowing(p);
        // The back end deletes only captures the app saved itself; any other file stays.
        const kept = typeof answer.fileKept === 'string';
        const done = kept ? `${PREFIX}removedFromHistoryFileKeptToast`
          : scope === 'history_and_disk' ? `${PREFIX}removedFromHistoryAndDiskToast` : `${PREFIX}removedFromHistoryToast`;
        pushToast(tr(done), 'success', kept ? 4200 : 2800);
        lib.refresh();
        return;
      }
      const detail = answer && typeof answer.error === 'string' && answer.error.trim() ? explain(answer.error) : unknownError();
      pushToast(tr(`${PREFIX}removeFromHistoryFailed`, { detail }), 'danger', 3400);
    }

    async function confirmAndRemoveMultipleLocalCaptures(paths) {
      if (!Array.isArray(paths) || paths.length < 2 || !has('removeFromHistory')) return;
      const targets = R.uniqueCapturePaths(paths, lib.platform);
      if (targets.length < 2) return;
      const scope = await deleteScope();
      const question = scope === 'history_and_disk'
        ? `${PREFIX}confirmRemoveSelectedHistoryAndFile` : `${PREFIX}confirmRemoveSelectedHistoryOnly`;
      if (!(await root.confirm(tr(question, { count: targets.length }), removalAction(scope)))) return;
      let done = 0;
      let kept = 0;
      for (const p of targets) {
        try {
          const answer = await bridge().removeFromHistory(p);
          if (answer && answer.ok === true) {
            done += 1;
            if (typeof answer.fileKept === 'string') kept += 1;
            closeViewerIfShowing(p);
          }
        } catch {
          /* counted as failed */
        }
      }
      lib.clearSelection();
      lib.refresh();
      const failed = targets.length - done;
      if (failed === 0 && kept > 0) {
        pushToast(tr(`${PREFIX}removedMultipleFromHistoryFilesKeptToast`, { count: done, kept }), 'success', 4200);
      } else if (failed === 0) {
        const key = scope === 'history_and_disk'
          ? `${PREFIX}removedMultipleFromHistoryAndDiskToast` : `${PREFIX}removedMultipleFromHistoryToast`;
        pushToast(tr(key, { count: done }), 'success', 3200);
      } else if (done > 0) {
        pushToast(tr(`${PREFIX}removeMultipleFromHistoryPartial`, { ok: done, failed, total: targets.length }), 'danger', 4200);
      } else {
        pushToast(tr(`${PREFIX}removeFromHistoryFailed`, { detail: unknownError() }), 'danger', 3400);
      }
    }

    async function startManualCaptureUpload(path) {
      const p = text(path).trim();
      if (!p || !has('uploadToCloud') || lib.inSet(state.inFlight, p)) return;
      state.inFlight.add(p);
      lib.refresh();
      try {
        await bridge().uploadToCloud(p);
      } catch {
        /* the outcome arrives as the completion event */
      }
      state.inFlight.delete(p);
      lib.refresh();
    }

    /* Events */

    function deleteEquivalent(set, p) {
      for (const candidate of [...set]) {
        if (lib.equivalent(candidate, p)) set.delete(candidate);
      }
    }

    function onUploadStart(payload) {
      const p = text(payload.path).trim();
      if (!p) return;
      state.uploading.add(p);
      lib.refresh();
    }

    function onUploadProgress(payload) {
      const p = text(payload.path).trim();
      if (!p) return;
      const display = text(payload.displayPath).trim();
      if (display) {
        state.processing.add(display);
        lib.refresh();
      }
      let card = state.progressCards.get(p);
      if (!card) {
        card = AppToast.pushUploadProgressCard(tr(`${PREFIX}videoLocalSaveProgressTitle`));
        state.progressCards.set(p, card);
      }
      const total = typeof payload.total === 'number' && payload.total > 0 ? payload.total : 1;
      const loaded = typeof payload.loaded === 'number' && payload.loaded >= 0 ? payload.loaded : 0;
      card.setRatio(loaded / total);
    }

    function onUploadComplete(payload) {
      const p = text(payload.path).trim();
      if (p) {
        state.uploading.delete(p);
        deleteEquivalent(state.processing, p);
        lib.refresh();
      }
      const cardKey = text(payload.progressPathKey).trim() || p;
      const card = state.progressCards.get(cardKey);
      if (card) {
        card.dismiss();
        state.progressCards.delete(cardKey);
      }
      // A recording that "overwrite" saved beside a file the app did not save itself.
      const kept = text(payload.existingFilePath).trim();
      if (payload.localRecordingSave === true && text(payload.existingFileKept) && kept && p) {
        const isolate = root.FileNameText.isolate;
        const names = { kept: isolate(R.lastPathComponent(kept)), name: isolate(R.lastPathComponent(p)) };
        pushToast(tr(`${PREFIX}existingFileKeptToast`, names), 'success', 6000);
      }
      if (payload.localRecordingSave === true || payload.libraryManualUpload !== true) return;
      const [key, variant, durationMs] = uploadToastFor(payload, R.hasVideoExtension(p));
      const detail = typeof payload.error === 'string' && payload.error.trim() ? explain(payload.error) : unknownError();
      pushToast(tr(key, variant === 'danger' ? { detail } : undefined), variant, durationMs);
    }

    const b = bridge();
    if (typeof b.onClipboardCopyDone === 'function') {
      b.onClipboardCopyDone((payload) => {
        if (payload.ok === true) pushToast(tr(`${PREFIX}clipboardCopySuccess`), 'success', 2600);
      });
    }
    const api = root.desktopApi;
    if (api) {
      if (typeof api.onUploadStart === 'function') api.onUploadStart(onUploadStart);
      if (typeof api.onUploadProgress === 'function') api.onUploadProgress(onUploadProgress);
      if (typeof api.onUploadComplete === 'function') api.onUploadComplete(onUploadComplete);
    }
    if (typeof ctxMenuDismiss !== 'undefined') ctxMenuDismiss.dismissCaptures = closeContextMenu;
    if (root.i18n && typeof root.i18n.onChange === 'function') root.i18n.onChange(closeContextMenu);

    const actions = {
      openCapturesContextMenu,
      closeContextMenu,
      isContextMenuOpen,
      confirmAndRemoveLocalCapture,
      confirmAndRemoveMultipleLocalCaptures,
      startManualCaptureUpload,
      revealLabel,
      copy,
      reveal,
      openShareFromItem: (p, url) => openLink(itemShareUrl(p, url)),
      copyShareFromItem: (p, url) => writeLink(itemShareUrl(p, url)),
    };
    root.openCapturesContextMenu = openCapturesContextMenu;
    root.confirmAndRemoveLocalCapture = confirmAndRemoveLocalCapture;
    root.confirmAndRemoveMultipleLocalCaptures = confirmAndRemoveMultipleLocalCaptures;
    root.startManualCaptureUpload = startManualCaptureUpload;
    return actions;
  }

  root.PixtroveCaptureActions = { create, uploadToastFor };
})(typeof window !== 'undefined' ? window : globalThis);
