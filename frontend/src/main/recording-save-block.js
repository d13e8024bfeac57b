// The "save" block of the recording panels: naming pattern, date subfolder, what to do
// when the file exists and the save folder, with a preview of the path a clip saved now
// would get. The preview uses the screenshot panel's token expansion and cleaning,
// which follow the back end's naming rules. One instance per panel.
(function () {
  'use strict';

  const DEFAULT_PATTERN = 'Pixtrove_Video_%y-%mo-%d_%h-%mi-%s';
  const SAVE_DELAY_MS = 420;
  const STATUS_CLEAR_MS = 2200;
  const SUCCESS_CLASS = 'text-emerald-400/85';
  const ERROR_CLASS = 'text-red-400/90';

  // The section's stored values as the form shows them.
  function formFromSection(section) {
    const s = section || {};
    return {
      fileNamePattern:
        typeof s.fileNamePattern === 'string' && s.fileNamePattern.trim() !== '' ? s.fileNamePattern : DEFAULT_PATTERN,
      useDateSubfolder: s.useDateSubfolder !== false,
      subfolderPattern: typeof s.subfolderPattern === 'string' ? s.subfolderPattern : '%y-%mo-%d',
      fileExistsAction: ['overwrite', 'append_number', 'skip'].includes(s.fileExistsAction) ? s.fileExistsAction : 'ask',
      saveLocationMode: s.saveLocationMode === 'custom' ? 'custom' : 'videos',
      customSavePath: typeof s.customSavePath === 'string' ? s.customSavePath : '',
    };
  }

  function previewPath(form, videosPath, extension, now, separator) {
    const preview = window.capturePathPreview;
    return preview.buildCapturePreviewPath(
      { ...form, imageExtension: extension || 'mp4' },
      videosPath,
      now,
      separator,
    );
  }

  // config: { prefix, sectionKey, panelId, extension: () => text, containerSelect }
  function createRecordingSaveBlock(config) {
    const bridge = window.appSettings;
    const el = (suffix) => byId(`${config.prefix}-${suffix}`);
    const field = {
      pattern: el('file-pattern'),
      useSubfolder: el('use-subfolder'),
      subfolder: el('subfolder-pattern'),
      fileExists: el('file-exists-action'),
      saveVideos: el('save-videos'),
      saveCustom: el('save-custom'),
      customPath: el('custom-path'),
      browse: el('browse-folder'),
      videosDisplay: el('videos-path-display'),
      preview: el('preview-path'),
      status: el('settings-save-hint'),
    };
    if (!bridge || Object.values(field).some((element) => !element)) return null;

    let videosPath = '';
    let saveTimer = null;
    let statusTimer = null;

    const readForm = () => ({
      fileNamePattern: field.pattern.value,
      useDateSubfolder: field.useSubfolder.checked,
      subfolderPattern: field.subfolder.value,
      saveLocationMode: field.saveCustom.checked ? 'custom' : 'videos',
      customSavePath: field.customPath.value.trim(),
      fileExistsAction: field.fileExists.value,
    });

    const setStatus = (text, colourClass) => {
      if (statusTimer) clearTimeout(statusTimer);
      statusTimer = null;
      field.status.textContent = text;
      field.status.classList.toggle(SUCCESS_CLASS, colourClass === SUCCESS_CLASS);
      field.status.classList.toggle(ERROR_CLASS, colourClass === ERROR_CLASS);
    };
    const flashSuccess = (key) => {
      setStatus(t(key), SUCCESS_CLASS);
      statusTimer = setTimeout(() => setStatus('', null), STATUS_CLEAR_MS);
    };

    const updateEnabled = () => {
      const sub = field.useSubfolder.checked;
      field.subfolder.disabled = !sub;
      field.subfolder.classList.toggle('opacity-40', !sub);
      const custom = field.saveCustom.checked;
      field.browse.disabled = !custom;
      field.browse.classList.toggle('opacity-40', !custom);
      field.browse.classList.toggle('pointer-events-none', !custom);
      field.customPath.classList.toggle('opacity-60', !custom);
    };

    const refreshPreview = () => {
      try {
        field.preview.textContent = previewPath(readForm(), videosPath, config.extension());
      } catch (_) {
        field.preview.textContent = '';
      }
    };

    const saveNow = () =>
      Promise.resolve().then(() => bridge.patch({ [config.sectionKey]: readForm() }, { silent: true }));

    const saveSoon = () => {
      if (saveTimer) clearTimeout(saveTimer);
      saveTimer = setTimeout(async () => {
        saveTimer = null;
        try {
          await saveNow();
          flashSuccess('settings.video.saveFeedbackSaved');
          refreshPreview();
        } catch (_) {
          setStatus(t('settings.video.saveFeedbackSaveFailed'), ERROR_CLASS);
        }
      }, SAVE_DELAY_MS);
    };

    const load = async () => {
      try {
        const [settings, videos] = await Promise.all([bridge.get(), bridge.getVideosPath().catch(() => null)]);
        const form = formFromSection(settings && settings[config.sectionKey]);
        field.pattern.value = form.fileNamePattern;
        field.useSubfolder.checked = form.useDateSubfolder;
        field.subfolder.value = form.subfolderPattern;
        field.fileExists.value = form.fileExistsAction;
        field.customPath.value = form.customSavePath;
        field.saveCustom.checked = form.saveLocationMode === 'custom';
        field.saveVideos.checked = !field.saveCustom.checked;
        videosPath = typeof videos === 'string' ? videos : '';
        field.videosDisplay.textContent = videosPath || t('settings.capture.pathsUnavailable');
        updateEnabled();
        refreshPreview();
      } catch (_) {
        setStatus(t('settings.video.saveFeedbackSaveFailed'), ERROR_CLASS);
      }
    };

    const chooseFolder = async () => {
      let folder;
      try {
        folder = await bridge.selectFolder();
      } catch (_) {
        setStatus(t('settings.video.saveFeedbackFolderFailed'), ERROR_CLASS);
        return;
      }
      if (folder === null || folder === undefined || folder === '') return;
      field.saveCustom.checked = true;
      field.saveVideos.checked = false;
      field.customPath.value = String(folder);
      updateEnabled();
      try {
        await saveNow();
      } catch (_) {
        setStatus(t('settings.video.saveFeedbackFolderFailed'), ERROR_CLASS);
        return;
      }
      try {
        if (window.persistedScope) await window.persistedScope.save(String(folder));
      } catch (_) {
        console.warn('Failed to persist scope for custom video save folder');
      }
      flashSuccess('settings.video.saveFeedbackFolderPicked');
      refreshPreview();
    };

    const onEdit = () => {
      updateEnabled();
      refreshPreview();
      saveSoon();
    };
    for (const control of [field.pattern, field.subfolder]) {
      control.addEventListener('input', onEdit);
      control.addEventListener('change', onEdit);
    }
    for (const control of [field.useSubfolder, field.fileExists, field.saveVideos, field.saveCustom]) {
      control.addEventListener('change', onEdit);
    }
    field.browse.addEventListener('click', chooseFolder);
    if (config.containerSelect) config.containerSelect.addEventListener('change', refreshPreview);
    updateEnabled();

    return { load, refreshPreview };
  }

  window.pixtroveRecordingSaveBlock = { createRecordingSaveBlock, formFromSection, previewPath };
})();
