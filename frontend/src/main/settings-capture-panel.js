// The screenshot settings panel: file naming, image format, save folder, what to do
// when the file exists, clipboard and upload, with a live preview of the path a
// screenshot taken now would get. Every change is saved shortly after it is made.
(function () {
  'use strict';

  const SAVE_DELAY_MS = 420;
  const STATUS_CLEAR_MS = 2200;
  const SUCCESS_CLASS = 'text-emerald-400/85';
  const ERROR_CLASS = 'text-red-400/90';
  // The White_Space set of Unicode, as the back end splits names at it.
  const WHITE_SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/;

  const pad = (n, width) => String(n).padStart(width, '0');

  // The count of %ra{N} as the back end reads it: decimal digits, one leading '+'.
  function randomCount(inside) {
    const m = /^\+?([0-9]+)$/.exec(inside);
    if (!m || BigInt(m[1]) > 18446744073709551615n) return 8;
    return Math.min(64, Math.max(1, Number(m[1])));
  }

  // Expands the naming tokens with the page's clock; random tokens show placeholders.
  function applyCapturePattern(pattern, now = new Date()) {
    let text = String(pattern);
    const fields = [
      ['%y', String(now.getFullYear())],
      ['%mo', pad(now.getMonth() + 1, 2)],
      ['%d', pad(now.getDate(), 2)],
      ['%h', pad(now.getHours(), 2)],
      ['%mi', pad(now.getMinutes(), 2)],
      ['%s', pad(now.getSeconds(), 2)],
      ['%ms', pad(now.getMilliseconds(), 3)],
      ['%unix', String(Math.floor(now.getTime() / 1000))],
    ];
    for (const [token, value] of fields) text = text.split(token).join(value);
    text = text.split('%guid').join('guid-preview');
    let out = '';
    for (;;) {
      const at = text.indexOf('%ra');
      if (at < 0) break;
      let end = at + 3;
      let count = 8;
      if (text[end] === '{') {
        const close = text.indexOf('}', end + 1);
        if (close >= 0) {
          count = randomCount(text.slice(end + 1, close));
          end = close + 1;
        }
      }
      out += text.slice(0, at) + 'x'.repeat(count);
      text = text.slice(end);
    }
    return out + text;
  }

  // One safe path component: reserved punctuation and control characters become
  // '_', white space runs one space, and nothing empty, "." or "..".
  function sanitizeFilenameSegment(name) {
    const cleaned = String(name)
      .replace(/[\\/:*?"<>|]/g, '_')
      .split(WHITE_SPACE)
      .filter((piece) => piece.length > 0)
      .join(' ')
      .replace(/[\u0000-\u001f\u007f-\u009f]/g, '_');
    return cleaned === '' || cleaned === '.' || cleaned === '..' ? 'capture' : cleaned;
  }

  function pathSeparator() {
    return /Windows/.test(navigator.userAgent) ? '\\' : '/';
  }

  // The full path of a screenshot taken now, from the form and the Pictures folder.
  function buildCapturePreviewPath(form, picturesPath, now = new Date(), separator = pathSeparator()) {
    const custom = form.customSavePath.trim();
    const base = (form.saveLocationMode === 'custom' && custom !== '' ? custom : String(picturesPath)).replace(
      /[\\/]+$/,
      '',
    );
    const segments = [base];
    const subfolder = form.subfolderPattern.trim();
    if (form.useDateSubfolder && subfolder !== '') {
      segments.push(sanitizeFilenameSegment(applyCapturePattern(subfolder, now)));
    }
    segments.push(`${sanitizeFilenameSegment(applyCapturePattern(form.fileNamePattern, now))}.${form.imageExtension}`);
    return segments.join(separator);
  }

  function qualityOf(value) {
    const n = Math.round(Number(value));
    if (!Number.isFinite(n)) return 92;
    return Math.min(100, Math.max(1, n));
  }

  const ELEMENT_IDS = {
    filePattern: 'capture-file-pattern',
    imageExt: 'capture-image-ext',
    useSubfolder: 'capture-use-subfolder',
    subfolderPattern: 'capture-subfolder-pattern',
    pngDepthRow: 'capture-png-depth-row',
    pngDepth: 'capture-png-color-depth',
    qualityRow: 'capture-quality-row',
    quality: 'capture-image-quality',
    qualityValue: 'capture-quality-value',
    fileExists: 'capture-file-exists-action',
    copyClipboard: 'capture-copy-clipboard',
    uploadCloud: 'capture-upload-cloud',
    previewPath: 'capture-preview-path',
    savePictures: 'capture-save-pictures',
    saveCustom: 'capture-save-custom',
    picturesDisplay: 'capture-pictures-path-display',
    customPath: 'capture-custom-path',
    browse: 'capture-browse-folder',
    status: 'capture-settings-save-hint',
  };

  function initCaptureSettingsPanel() {
    const bridge = window.appSettings;
    const section = document.querySelector('section[data-panel="settings-capture"]');
    if (!bridge || !section) return;
    const el = {};
    for (const [name, id] of Object.entries(ELEMENT_IDS)) {
      el[name] = byId(id);
      if (!el[name]) return;
    }

    let saveTimer = null;
    let statusTimer = null;

    const readCaptureFromForm = () => ({
      fileNamePattern: el.filePattern.value,
      imageExtension: el.imageExt.value,
      imageQuality: qualityOf(el.quality.value),
      pngColorDepth: el.pngDepth.value,
      fileExistsAction: el.fileExists.value,
      useDateSubfolder: el.useSubfolder.checked,
      subfolderPattern: el.subfolderPattern.value,
      saveLocationMode: el.saveCustom.checked ? 'custom' : 'pictures',
      customSavePath: el.customPath.value.trim(),
      copyToClipboard: el.copyClipboard.checked,
      uploadToCloudAfterCapture: el.uploadCloud.checked,
    });

    const setStatus = (text, colourClass) => {
      if (statusTimer) clearTimeout(statusTimer);
      statusTimer = null;
      el.status.textContent = text;
      el.status.classList.toggle(SUCCESS_CLASS, colourClass === SUCCESS_CLASS);
      el.status.classList.toggle(ERROR_CLASS, colourClass === ERROR_CLASS);
    };
    const flashSuccess = (key) => {
      setStatus(t(key), SUCCESS_CLASS);
      statusTimer = setTimeout(() => setStatus('', null), STATUS_CLEAR_MS);
    };

    const updateFormatDependentUi = () => {
      const ext = el.imageExt.value;
      el.quality.disabled = ext !== 'jpg';
      el.pngDepth.disabled = ext !== 'png';
      el.qualityRow.classList.toggle('opacity-45', el.quality.disabled);
      el.pngDepthRow.classList.toggle('opacity-45', el.pngDepth.disabled);
    };
    const updateSubfolderEditable = () => {
      el.subfolderPattern.disabled = !el.useSubfolder.checked;
      el.subfolderPattern.classList.toggle('opacity-40', !el.useSubfolder.checked);
    };
    const updateCustomControls = () => {
      const custom = el.saveCustom.checked;
      el.browse.disabled = !custom;
      el.browse.classList.toggle('opacity-40', !custom);
      el.browse.classList.toggle('pointer-events-none', !custom);
      el.customPath.classList.toggle('opacity-60', !custom);
    };
    const updateQualityValue = () => {
      el.qualityValue.textContent = el.quality.value;
    };

    // Keeps the previous text when the Pictures folder cannot be had; fails loudly only while filling.
    const refreshPreview = async () => {
      const pictures = await bridge.getPicturesPath();
      el.previewPath.textContent = buildCapturePreviewPath(readCaptureFromForm(), pictures);
    };
    const refreshPreviewQuietly = () => refreshPreview().catch(() => {});

    const persistNow = () => Promise.resolve().then(() => bridge.patch({ capture: readCaptureFromForm() }));
    const persistSoon = () => {
      if (saveTimer) clearTimeout(saveTimer);
      saveTimer = setTimeout(async () => {
        saveTimer = null;
        try {
          await persistNow();
          flashSuccess('settings.capture.feedbackSaved');
          refreshPreviewQuietly();
        } catch (_) {
          setStatus(t('settings.capture.feedbackSaveFailed'), ERROR_CLASS);
        }
      }, SAVE_DELAY_MS);
    };

    const hydrate = async () => {
      try {
        const [settings, pictures, storePath] = await Promise.all([
          bridge.get(),
          bridge.getPicturesPath(),
          bridge.getStorePath(),
        ]);
        const c = (settings && settings.capture) || {};
        el.filePattern.value = typeof c.fileNamePattern === 'string' ? c.fileNamePattern : '';
        el.imageExt.value = c.imageExtension;
        el.useSubfolder.checked = c.useDateSubfolder === true;
        el.subfolderPattern.value = typeof c.subfolderPattern === 'string' ? c.subfolderPattern : '';
        el.pngDepth.value = ['automatic', 'bpp32', 'bpp24'].includes(c.pngColorDepth) ? c.pngColorDepth : 'standard';
        el.fileExists.value = ['overwrite', 'append_number', 'skip'].includes(c.fileExistsAction)
          ? c.fileExistsAction
          : 'ask';
        el.quality.value = String(c.imageQuality === undefined ? 92 : c.imageQuality);
        updateQualityValue();
        el.copyClipboard.checked = c.copyToClipboard === true;
        el.uploadCloud.checked = typeof c.uploadToCloudAfterCapture === 'boolean' ? c.uploadToCloudAfterCapture : true;
        const custom = c.saveLocationMode === 'custom';
        el.saveCustom.checked = custom;
        el.savePictures.checked = !custom;
        el.customPath.value = typeof c.customSavePath === 'string' ? c.customSavePath : '';
        el.picturesDisplay.textContent = pictures;
        setStatus(`${t('settings.capture.settingsFileHintPrefix')} ${storePath}`, null);
        updateFormatDependentUi();
        updateSubfolderEditable();
        updateCustomControls();
        await refreshPreview();
      } catch (_) {
        el.picturesDisplay.textContent = t('settings.capture.pathsUnavailable');
        setStatus('', null);
      }
    };

    const chooseFolder = async () => {
      let folder;
      try {
        folder = await bridge.selectFolder();
      } catch (_) {
        setStatus(t('settings.capture.feedbackFolderFailed'), ERROR_CLASS);
        return;
      }
      if (folder === null || folder === undefined) return;
      el.saveCustom.checked = true;
      el.savePictures.checked = false;
      el.customPath.value = folder;
      updateCustomControls();
      try {
        await persistNow();
        flashSuccess('settings.capture.feedbackFolderPicked');
        refreshPreviewQuietly();
      } catch (_) {
        setStatus(t('settings.capture.feedbackFolderFailed'), ERROR_CLASS);
      }
    };

    const onPatternEdit = () => {
      persistSoon();
      refreshPreviewQuietly();
    };
    for (const field of [el.filePattern, el.subfolderPattern]) {
      field.addEventListener('input', onPatternEdit);
      field.addEventListener('change', onPatternEdit);
    }
    el.imageExt.addEventListener('change', () => {
      updateFormatDependentUi();
      persistSoon();
      refreshPreviewQuietly();
    });
    for (const control of [el.pngDepth, el.fileExists, el.copyClipboard, el.uploadCloud]) {
      control.addEventListener('change', persistSoon);
    }
    el.quality.addEventListener('input', () => {
      updateQualityValue();
      persistSoon();
    });
    el.useSubfolder.addEventListener('change', () => {
      updateSubfolderEditable();
      persistSoon();
      refreshPreviewQuietly();
    });
    for (const radio of [el.savePictures, el.saveCustom]) {
      radio.addEventListener('change', () => {
        updateCustomControls();
        persistSoon();
        refreshPreviewQuietly();
      });
    }
    el.browse.addEventListener('click', chooseFolder);

    // Consistent dependent controls before the first filling, which may fail.
    updateFormatDependentUi();
    updateSubfolderEditable();
    updateCustomControls();

    // The main page script's set of panel-change callbacks (a top-level binding of renderer.js).
    const listeners = typeof panelChangeListeners !== 'undefined' ? panelChangeListeners : null;
    if (listeners) {
      listeners.add((id) => {
        if (id === 'settings-capture') hydrate();
      });
    }
    if (window.i18n && typeof window.i18n.onChange === 'function') window.i18n.onChange(() => hydrate());
  }

  window.capturePathPreview = { applyCapturePattern, sanitizeFilenameSegment, buildCapturePreviewPath };
  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'settings-capture',
    setup: initCaptureSettingsPanel,
    notInFirstView: true,
  });
})();
