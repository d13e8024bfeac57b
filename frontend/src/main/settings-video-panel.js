// The recording settings panels. One controller serves the video panel (section
// `video`) and the dashcam panel (section `videoEvidence`), which adds its dashcam card
// through the hooks of the configuration. Typing saves quietly after a pause; a
// committed change (select, checkbox, leaving a field) saves loudly, so the main page
// shows one "saved" toast per change.
(function () {
  'use strict';

  const TYPING_SAVE_MS = 350;
  const ESTIMATE_DELAY_MS = 80;
  const DISPLAY_TOAST_MS = 2600;
  const VEILS = ['estimated', 'record-display', 'clip-duration', 'quality', 'audio', 'save', 'cloud'];
  const FIELDSETS = ['record-display', 'clip-duration', 'quality', 'audio', 'save', 'cloud'];
  const RESOLUTION_KEYS = {
    native: 'settings.video.resolutionOptionNative',
    '2160p': 'settings.video.resolutionOption2160p',
    '1440p': 'settings.video.resolutionOption1440p',
    '1080p': 'settings.video.resolutionOption1080p',
    '720p': 'settings.video.resolutionOption720p',
  };

  const sameValues = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  // Clones the shared cards into the panel body with the panel's id prefix.
  function buildCards(body, prefix, evidence) {
    const template = byId('recording-settings-template');
    if (!template || !body) return false;
    const cards = template.content.cloneNode(true);
    for (const node of cards.querySelectorAll('[data-rid]')) node.id = `${prefix}-${node.dataset.rid}`;
    for (const node of cards.querySelectorAll('[data-rfor]')) node.htmlFor = `${prefix}-${node.dataset.rfor}`;
    for (const node of cards.querySelectorAll('[data-rname]')) node.name = `${prefix}-${node.dataset.rname}`;
    if (evidence) {
      for (const node of cards.querySelectorAll('[data-i18n-evidence]')) {
        node.setAttribute('data-i18n', node.getAttribute('data-i18n-evidence'));
      }
    }
    body.appendChild(cards);
    return true;
  }

  function showToast(key) {
    if (typeof AppToast === 'undefined') return;
    AppToast.push(t(key), { variant: 'success', durationMs: DISPLAY_TOAST_MS, i18nKey: key });
  }

  // config: { panelId, bodyId, prefix, sectionKey, evidence, hooks: { capApplies(fresh), beforeRead(),
  //   afterFill(settings, writeBack, mark), afterLoad(), onLock(state), onSettingsSaved(settings, mark),
  //   onSession(), onHidden() } }. What beforeRead returns just before a settings read comes back
  //   as `mark` with that read, so a hook can tell a read older than a change of the user's.
  function createRecordingPanel(config) {
    const rules = window.pixtroveRecordingPanelRules;
    const bridge = window.appSettings;
    const video = window.videoSettings;
    const section = document.querySelector(`section[data-panel="${config.panelId}"]`);
    const hooks = config.hooks || {};
    if (!rules || !bridge || !video || !section) return null;
    if (!buildCards(byId(config.bodyId), config.prefix, config.evidence)) return null;
    if (window.i18n && typeof window.i18n.applyDom === 'function') window.i18n.applyDom(section);

    const el = (suffix) => byId(`${config.prefix}-${suffix}`);
    const f = {
      estimate: el('estimated-size-value'),
      radios: el('display-radios'),
      displayError: el('display-error'),
      amount: el('clip-duration-amount'),
      unit: el('clip-duration-unit'),
      resolution: el('quality-resolution'),
      container: el('quality-container'),
      codec: el('quality-codec'),
      fps: el('quality-fps'),
      bitrate: el('quality-bitrate'),
      audioInclude: el('audio-include'),
      audioDetails: el('audio-details'),
      audioMode: el('audio-input-mode'),
      audioCodec: el('audio-codec'),
      audioRate: el('audio-sample-rate'),
      audioBitrate: el('audio-bitrate'),
      cloud: el('upload-cloud-after-save'),
    };
    const lastSaved = {};
    const timers = {};
    let displayList = null;
    let resolutionOffered = ['native'];
    let session = { active: false, dashcamMode: false };
    let sessionEvents = 0;
    let loadToken = 0;
    let loaded = false;

    const saveBlock = window.pixtroveRecordingSaveBlock.createRecordingSaveBlock({
      prefix: config.prefix,
      sectionKey: config.sectionKey,
      panelId: config.panelId,
      extension: () => f.container.value,
      containerSelect: f.container,
    });

    const schedule = (name, delay, run) => {
      clearTimeout(timers[name]);
      timers[name] = setTimeout(run, delay);
    };
    const isVisible = () => !section.hidden;

    // The dashcam's hour cap on the clip fields; `fresh` is the stored switch state when set.
    const applyCap = (fresh) => {
      const capped = Boolean(hooks.capApplies && hooks.capApplies(fresh));
      const cap = rules.capClipLength(f.amount.value, f.unit.value, capped);
      const hours = f.unit.querySelector('option[value="hours"]');
      if (hours) hours.disabled = cap.hoursDisabled;
      if (!capped) {
        f.amount.removeAttribute('max');
        return;
      }
      const wasHours = f.unit.value === 'hours';
      f.unit.value = cap.unit;
      f.amount.max = String(cap.max);
      if (wasHours || Math.floor(Number(f.amount.value)) > cap.max) f.amount.value = String(cap.amount);
    };

    const groups = {
      clip: {
        read: () => {
          applyCap();
          return {
            recordClipDurationAmount: rules.clipAmountOf(f.amount.value),
            recordClipDurationUnit: rules.clipUnitOf(f.unit.value),
          };
        },
        write: (v) => {
          f.amount.value = String(v.recordClipDurationAmount);
          f.unit.value = v.recordClipDurationUnit;
        },
      },
      quality: {
        read: () => {
          const q = rules.readQuality(
            {
              recordVideoContainer: f.container.value,
              recordVideoCodec: f.codec.value,
              recordVideoFps: f.fps.value,
              recordVideoBitrateKbps: f.bitrate.value,
              recordVideoResolutionPreset: f.resolution.value,
            },
            resolutionOffered,
          );
          return {
            recordVideoContainer: q.container,
            recordVideoCodec: q.codec,
            recordVideoFps: q.fps,
            recordVideoBitrateKbps: q.bitrate,
            recordVideoResolutionPreset: q.resolution,
          };
        },
        write: (v) => {
          f.bitrate.value = String(v.recordVideoBitrateKbps);
          f.fps.value = String(v.recordVideoFps);
        },
      },
      audio: {
        read: () => {
          const a = rules.readAudio({
            include: f.audioInclude.checked,
            inputMode: f.audioMode.value,
            codec: f.audioCodec.value,
            sampleRateHz: f.audioRate.value,
            bitrateKbps: f.audioBitrate.value,
          });
          return {
            audio: {
              include: a.include,
              inputMode: a.inputMode,
              codec: a.codec,
              sampleRateHz: a.sampleRateHz,
              bitrateKbps: a.bitrate,
            },
          };
        },
        write: (v) => {
          f.audioMode.value = v.audio.inputMode;
          f.audioBitrate.value = String(v.audio.bitrateKbps);
          f.audioRate.value = String(v.audio.sampleRateHz);
        },
      },
      cloud: {
        read: () => ({ uploadToCloudAfterSave: f.cloud.checked }),
        write: () => {},
      },
    };

    const patchSection = (partial, silent) =>
      Promise.resolve().then(() =>
        silent ? bridge.patch({ [config.sectionKey]: partial }, { silent: true }) : bridge.patch({ [config.sectionKey]: partial }),
      );

    async function saveGroup(name, { silent = false, forced = false } = {}) {
      const group = groups[name];
      const values = group.read();
      if (!forced && sameValues(values, lastSaved[name])) return;
      group.write(values);
      try {
        await patchSection(values, silent);
        lastSaved[name] = values;
      } catch (_) {
        // The form keeps what the user sees; the next change tries again.
      }
      if (name !== 'cloud') refreshEstimate();
      if (name === 'audio') updateAudioDetails();
    }

    function refreshEstimate() {
      try {
        const clip = { amount: rules.clipAmountOf(f.amount.value), unit: rules.clipUnitOf(f.unit.value) };
        const q = groups.quality.read();
        const a = groups.audio.read().audio;
        const quality = {
          container: q.recordVideoContainer,
          codec: q.recordVideoCodec,
          fps: q.recordVideoFps,
          bitrate: q.recordVideoBitrateKbps,
          resolution: q.recordVideoResolutionPreset,
        };
        const audio = { include: a.include, codec: a.codec, sampleRateHz: a.sampleRateHz, bitrate: a.bitrateKbps };
        const module = window.pixtroveRecordingClipSizeEstimate;
        const bytes = module
          ? module.estimateRecordingClipBytesFromParts(clip, quality, audio)
          : rules.fallbackClipBytes(clip, quality, audio);
        f.estimate.textContent = rules.formatByteSize(bytes);
      } catch (_) {
        f.estimate.textContent = '-';
      }
    }
    const estimateSoon = () => schedule('estimate', ESTIMATE_DELAY_MS, refreshEstimate);

    function updateAudioDetails() {
      const off = !f.audioInclude.checked || rules.lockState(session, config.evidence).locked;
      for (const control of [f.audioMode, f.audioCodec, f.audioRate, f.audioBitrate]) control.disabled = off;
      f.audioDetails.classList.toggle('opacity-45', !f.audioInclude.checked);
    }

    function applyLock() {
      const state = rules.lockState(session, config.evidence);
      for (const veil of VEILS) {
        const node = el(`lock-overlay-${veil}`);
        if (node) node.hidden = !state.locked;
      }
      for (const name of FIELDSETS) {
        const node = el(`${name}-fieldset`);
        if (!node) continue;
        node.disabled = state.locked;
        if (state.locked) node.setAttribute('aria-disabled', 'true');
        else node.removeAttribute('aria-disabled');
      }
      updateAudioDetails();
      if (hooks.onLock) hooks.onLock(state);
    }

    async function queryLock() {
      const eventsBefore = sessionEvents;
      let answered;
      try {
        const answer = await video.getRecordingSessionActive();
        answered = {
          active: Boolean(answer && answer.active),
          dashcamMode: Boolean(answer && answer.dashcamMode),
        };
      } catch (_) {
        answered = { active: false, dashcamMode: false };
      }
      // A session event that came while the question was out is newer than its answer.
      if (eventsBefore !== sessionEvents) return;
      session = answered;
      applyLock();
    }

    function fillResolution(display, wanted) {
      resolutionOffered = rules.resolutionOptions(display);
      f.resolution.replaceChildren(
        ...resolutionOffered.map((value) => {
          const option = document.createElement('option');
          option.value = value;
          option.textContent = t(RESOLUTION_KEYS[value]);
          return option;
        }),
      );
      const preset = rules.presetOf(wanted);
      f.resolution.value = resolutionOffered.includes(preset) ? preset : 'native';
    }

    const findDisplay = (id) =>
      displayList && Array.isArray(displayList.displays) ? displayList.displays.find((d) => d.id === id) : undefined;

    function fillFromSection(s, freshSettings) {
      const clipAmount = rules.clipAmountOf(s.recordClipDurationAmount);
      f.amount.value = String(clipAmount);
      f.unit.value = rules.clipUnitOf(s.recordClipDurationUnit);
      applyCap(freshSettings);
      const q = rules.readQuality(s, resolutionOffered);
      f.container.value = q.container;
      f.codec.value = q.codec;
      f.fps.value = String(q.fps);
      f.bitrate.value = String(q.bitrate);
      const a = rules.readAudio(s.audio);
      f.audioInclude.checked = a.include;
      f.audioMode.value = a.inputMode;
      f.audioCodec.value = a.codec;
      f.audioRate.value = String(a.sampleRateHz);
      f.audioBitrate.value = String(a.bitrate);
      f.cloud.checked = s.uploadToCloudAfterSave === true;
    }

    function showDisplayError() {
      f.displayError.textContent = t('settings.video.previewErrorGeneric');
      f.displayError.hidden = false;
    }

    function displayCard(display, selectedId, primaryId) {
      const label = document.createElement('label');
      label.className = 'recording-display-card';
      const radio = document.createElement('input');
      radio.type = 'radio';
      radio.name = `${config.prefix}-record-display`;
      radio.value = String(display.id);
      radio.className = 'settings-check';
      radio.checked = display.id === selectedId;
      radio.addEventListener('change', () => {
        if (radio.checked) chooseDisplay(display);
      });
      const head = document.createElement('span');
      head.className = 'recording-display-card__head';
      const name = document.createElement('span');
      name.className = 'recording-display-card__name';
      name.textContent = t('settings.video.monitorLabel', { n: display.index });
      head.append(radio, name);
      if (display.id === primaryId) {
        const badge = document.createElement('span');
        badge.className = 'recording-display-card__badge';
        badge.textContent = t('settings.video.primaryBadge');
        head.append(badge);
      }
      const line = document.createElement('span');
      line.className = 'recording-display-card__line';
      line.textContent = rules.displayLine(display);
      const slot = document.createElement('span');
      slot.className = 'recording-display-card__thumb video-thumb-skeleton';
      slot.dataset.displayId = String(display.id);
      slot.setAttribute('aria-label', t('settings.video.previewLoading'));
      slot.setAttribute('role', 'img');
      label.append(head, line, slot);
      return label;
    }

    function showThumbnailText(slot, key) {
      slot.classList.remove('video-thumb-skeleton');
      slot.removeAttribute('role');
      slot.removeAttribute('aria-label');
      const text = document.createElement('span');
      text.className = 'recording-display-card__thumb-text';
      text.textContent = t(key);
      slot.replaceChildren(text);
    }

    async function fillThumbnails(token) {
      let answer = null;
      let failed = false;
      try {
        answer = await video.listDisplayThumbnails();
      } catch (_) {
        failed = true;
      }
      if (token !== loadToken) return;
      const slots = [...f.radios.querySelectorAll('[data-display-id]')];
      if (failed || !answer || answer.ok !== true) {
        const key =
          answer && answer.error === 'capture_failed' ? 'settings.video.previewErrorCapture' : 'settings.video.previewUnavailable';
        for (const slot of slots) showThumbnailText(slot, key);
        return;
      }
      const thumbs = Array.isArray(answer.thumbnails) ? answer.thumbnails : [];
      for (const slot of slots) {
        const thumb = thumbs.find((item) => item && String(item.id) === slot.dataset.displayId);
        const url = thumb && typeof thumb.thumbnailDataUrl === 'string' ? thumb.thumbnailDataUrl : '';
        if (!url.startsWith('data:image/')) {
          showThumbnailText(slot, 'settings.video.previewUnavailable');
          continue;
        }
        const img = document.createElement('img');
        img.alt = '';
        img.src = url;
        img.className = 'recording-display-card__img';
        slot.classList.remove('video-thumb-skeleton');
        slot.removeAttribute('aria-label');
        slot.removeAttribute('role');
        slot.replaceChildren(img);
      }
    }

    async function chooseDisplay(display) {
      const primary = displayList && display.id === displayList.primaryDisplayId;
      try {
        await patchSection({ recordDisplayId: primary ? null : display.id }, true);
        showToast('settings.capture.feedbackSaved');
      } catch (_) {
        // Silent like every failed save; picking again retries.
      }
      fillResolution(display, f.resolution.value);
      await saveGroup('quality', { silent: true, forced: true });
      estimateSoon();
    }

    async function load() {
      const token = ++loadToken;
      if (window.i18n && typeof window.i18n.applyDom === 'function') window.i18n.applyDom(section);
      queryLock();
      f.displayError.hidden = true;
      f.radios.replaceChildren();
      if (saveBlock) saveBlock.load();

      let settings;
      let list = null;
      let listFailed = false;
      const mark = hooks.beforeRead ? hooks.beforeRead() : undefined;
      try {
        [settings, list] = await Promise.all([
          bridge.get(),
          video.listDisplaysMeta().catch(() => {
            listFailed = true;
            return null;
          }),
        ]);
      } catch (_) {
        showDisplayError();
        f.estimate.textContent = '-';
        if (hooks.afterLoad) hooks.afterLoad();
        return;
      }
      const s = (settings && settings[config.sectionKey]) || {};
      const listOk = Boolean(list && list.ok === true && Array.isArray(list.displays));
      displayList = listOk ? list : null;
      const selectedId = listOk ? rules.selectedDisplayId(s.recordDisplayId, list) : null;
      fillResolution(listOk ? findDisplay(selectedId) : null, s.recordVideoResolutionPreset);
      fillFromSection(s, settings);
      updateAudioDetails();
      if (saveBlock) saveBlock.refreshPreview();
      // Without the display list the form is shown but not written back: the stored
      // resolution would otherwise be lost to "native" while the list cannot be had.
      if (!listFailed) {
        for (const name of ['clip', 'quality', 'audio', 'cloud']) await saveGroup(name, { silent: true, forced: true });
      } else {
        for (const name of ['clip', 'quality', 'audio', 'cloud']) lastSaved[name] = groups[name].read();
      }
      if (hooks.afterFill) await hooks.afterFill(settings, !listFailed, mark);
      refreshEstimate();
      updateAudioDetails();
      loaded = true;
      if (hooks.afterLoad) hooks.afterLoad();
      if (token !== loadToken) return;
      if (!listOk) {
        showDisplayError();
        return;
      }
      f.radios.replaceChildren(...list.displays.map((display) => displayCard(display, selectedId, list.primaryDisplayId)));
      await fillThumbnails(token);
    }

    async function onSettingsSaved() {
      if (!loaded) return;
      const mark = hooks.beforeRead ? hooks.beforeRead() : undefined;
      try {
        const settings = await bridge.get();
        const s = (settings && settings[config.sectionKey]) || {};
        f.cloud.checked = s.uploadToCloudAfterSave === true;
        if (hooks.onSettingsSaved) hooks.onSettingsSaved(settings, mark);
      } catch (_) {
        // Keep what is shown.
      }
      refreshEstimate();
      updateAudioDetails();
      queryLock();
    }

    // Triggers.
    const typed = (input, group) => {
      input.addEventListener('input', () => {
        if (input === f.amount) applyCap();
        schedule(`type-${group}-${input.id}`, TYPING_SAVE_MS, () => saveGroup(group, { silent: true }));
        estimateSoon();
      });
      input.addEventListener('change', () => {
        clearTimeout(timers[`type-${group}-${input.id}`]);
        saveGroup(group);
        estimateSoon();
      });
    };
    typed(f.amount, 'clip');
    typed(f.bitrate, 'quality');
    typed(f.audioBitrate, 'audio');
    f.unit.addEventListener('change', () => {
      saveGroup('clip');
      estimateSoon();
    });
    for (const select of [f.resolution, f.container, f.codec, f.fps]) {
      select.addEventListener('change', () => {
        saveGroup('quality');
        estimateSoon();
      });
    }
    for (const control of [f.audioInclude, f.audioMode, f.audioCodec, f.audioRate]) {
      control.addEventListener('change', () => {
        updateAudioDetails();
        saveGroup('audio');
        estimateSoon();
      });
    }
    f.cloud.addEventListener('change', () => saveGroup('cloud'));

    video.onRecordingSessionChanged((event) => {
      sessionEvents += 1;
      session = { active: Boolean(event && event.active), dashcamMode: Boolean(event && event.dashcamMode) };
      applyLock();
      if (hooks.onSession) hooks.onSession();
    });
    window.addEventListener('pixtrove-settings-saved', onSettingsSaved);
    const listeners = typeof panelChangeListeners !== 'undefined' ? panelChangeListeners : null;
    if (listeners) {
      listeners.add((id) => {
        applyLock();
        if (id === config.panelId) load();
        else if (hooks.onHidden) hooks.onHidden();
      });
    }
    if (window.i18n && typeof window.i18n.onChange === 'function') {
      window.i18n.onChange(() => {
        if (isVisible()) load();
      });
    }
    updateAudioDetails();
    if (saveBlock) saveBlock.load();

    return {
      saveClip: (opts) => saveGroup('clip', opts),
      applyCap,
      refreshEstimate,
      isVisible,
      session: () => session,
      lockState: () => rules.lockState(session, config.evidence),
      patchSection,
    };
  }

  window.pixtroveRecordingPanels = { createRecordingPanel };
  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'settings-video',
    notInFirstView: true,
    setup: () => {
      createRecordingPanel({
        panelId: 'settings-video',
        bodyId: 'settings-video-panel-body',
        prefix: 'video',
        sectionKey: 'video',
        evidence: false,
      });
    },
  });
})();
