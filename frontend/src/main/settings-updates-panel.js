// The updates panel: the automatic-check switch, a check on every visit and on
// request, the offered release's notes beside the installed version's changelog,
// and the download and installation with its progress bar.
(function () {
  'use strict';

  const PANEL_ID = 'settings-updates';

  const MARKUP = `
    <div class="settings-card space-y-4">
      <p id="settings-updates-dev-hint" class="text-sm text-amber-300" data-i18n="settings.updates.devHint" hidden></p>
      <label class="settings-check-row">
        <input type="checkbox" id="settings-updates-auto-check" class="settings-check">
        <span data-i18n="settings.updates.autoCheckLabel"></span>
      </label>
      <div class="flex flex-wrap items-center gap-2">
        <button id="settings-updates-check-btn" type="button" class="btn-secondary" data-i18n="settings.updates.checkButton">Nach Updates suchen</button>
        <button id="settings-updates-install-btn" type="button" class="btn-secondary" data-i18n="settings.updates.installButton" aria-describedby="settings-updates-install-reason" disabled>Aktualisieren</button>
        <span id="settings-updates-install-reason" class="text-xs text-white/60" hidden></span>
      </div>
      <div id="settings-updates-progress-wrap" class="space-y-1" hidden>
        <p id="settings-updates-progress-label" class="text-sm text-white/70"></p>
        <progress id="settings-updates-progress-bar" class="w-full" max="100"></progress>
        <p id="settings-updates-progress-meta" class="text-xs text-white/60"></p>
        <button id="settings-updates-cancel-btn" type="button" class="btn-secondary" data-i18n="settings.updates.cancelButton" hidden>Abbrechen</button>
      </div>
      <p id="settings-updates-status" class="text-sm text-white/70" role="status" aria-live="polite" data-i18n="settings.updates.statusIdle"></p>
    </div>
    <div id="settings-updates-remote-notes-wrap" class="settings-card" hidden>
      <h2 class="settings-card-title" data-i18n="settings.updates.remoteNotesTitle">Angebotenes Update</h2>
      <p class="mb-3 text-xs text-white/60" data-i18n="settings.updates.remoteNotesSubtitle"></p>
      <div id="settings-updates-remote-notes" class="updates-markdown"></div>
    </div>
    <div id="settings-updates-shipped-wrap" class="settings-card" hidden>
      <h2 class="settings-card-title" data-i18n="settings.updates.shippedChangelogTitle">Installierte Version</h2>
      <p class="mb-3 text-xs text-white/60" data-i18n="settings.updates.shippedChangelogSubtitle"></p>
      <div id="settings-updates-shipped-changelog" class="updates-markdown"></div>
    </div>`;

  function initSettingsUpdatesPanel() {
    const rules = window.pixtroveUpdatesPanelRules;
    const updates = window.appUpdates;
    const body = byId('settings-updates-panel-body');
    if (!rules || !updates || !body) return;
    body.innerHTML = MARKUP;
    const el = {
      hint: byId('settings-updates-dev-hint'),
      auto: byId('settings-updates-auto-check'),
      check: byId('settings-updates-check-btn'),
      install: byId('settings-updates-install-btn'),
      installReason: byId('settings-updates-install-reason'),
      progress: byId('settings-updates-progress-wrap'),
      progressLabel: byId('settings-updates-progress-label'),
      bar: byId('settings-updates-progress-bar'),
      meta: byId('settings-updates-progress-meta'),
      cancel: byId('settings-updates-cancel-btn'),
      status: byId('settings-updates-status'),
      notesWrap: byId('settings-updates-remote-notes-wrap'),
      notes: byId('settings-updates-remote-notes'),
      shippedWrap: byId('settings-updates-shipped-wrap'),
      shipped: byId('settings-updates-shipped-changelog'),
    };
    const panel = body.closest('[data-panel]');

    let checking = false;
    let installing = false;
    let ctxPackaged = false;
    // Why this build cannot install ("install_location", "msi_install"), or null.
    let installRefusal = null;
    let lastUpdateAvailable = false;
    let changelog = '';

    const applyTexts = () => {
      if (window.i18n && typeof window.i18n.applyDom === 'function') window.i18n.applyDom(panel || body);
      if (statusText) el.status.textContent = statusText();
      showInstallReason();
    };

    function showInstallReason() {
      el.installReason.hidden = !installRefusal;
      el.installReason.textContent = installRefusal ? rules.formatError(t, installRefusal, '') : '';
    }

    // The status is kept as a way to write it, so a change of language rewrites it.
    let statusText = null;
    function setStatus(textOf, look) {
      statusText = textOf;
      el.status.hidden = false;
      el.status.removeAttribute('data-i18n');
      el.status.textContent = textOf();
      el.status.classList.toggle('text-emerald-400', look === 'success');
      el.status.classList.toggle('text-red-400', look === 'error');
      el.status.classList.toggle('text-white/70', look !== 'success' && look !== 'error');
    }
    const idleStatus = () => setStatus(() => t('settings.updates.statusIdle'), 'neutral');
    const errorStatus = (code, detail) => setStatus(() => rules.formatError(t, code, detail), 'error');

    function showProgress(labelKey, value) {
      el.progress.hidden = false;
      el.progressLabel.textContent = t(labelKey);
      el.meta.textContent = '';
      if (value === null) el.bar.removeAttribute('value');
      else el.bar.value = value;
    }
    const hideProgress = () => {
      el.progress.hidden = true;
    };

    async function showMarkdown(wrap, target, markdown) {
      const text = markdown == null ? '' : String(markdown);
      if (!text.trim()) {
        target.textContent = '';
        wrap.hidden = true;
        return;
      }
      wrap.hidden = false;
      let html = '';
      try {
        html = await window.markdownPreview.toHtml(text);
      } catch (_) {
        html = '';
      }
      if (typeof html === 'string' && html.trim()) target.innerHTML = html;
      else target.textContent = text.trim();
    }
    const showShipped = (markdown) => showMarkdown(el.shippedWrap, el.shipped, markdown);
    const showOffered = (markdown) => showMarkdown(el.notesWrap, el.notes, markdown);

    function syncInstallButtonState() {
      const enabled = rules.installEnabled({
        packaged: ctxPackaged, refusal: installRefusal, available: lastUpdateAvailable, checking, installing,
      });
      el.install.disabled = !enabled;
      el.install.classList.toggle('settings-updates-install-btn--cta', enabled);
    }

    function applyAvailableUpdateUi(latestIn, notesIn, currentIn) {
      const latest = String(latestIn || '').trim();
      const current = String(currentIn || '').trim();
      let notes = notesIn == null ? '' : String(notesIn);
      if (!notes.trim() && changelog && latest) notes = rules.extractChangelogSectionForVersion(changelog, latest);
      showOffered(rules.markdownForOfferedReleaseChangelog(latest, notes));
      const section = current && changelog ? rules.extractChangelogSectionForVersion(changelog, current) : '';
      showShipped(section ? rules.markdownForOfferedReleaseChangelog(current, section) : rules.withoutDocumentTitle(changelog));
      lastUpdateAvailable = true;
      setStatus(() => t('settings.updates.available', { current: current || '–', latest }), 'success');
      syncInstallButtonState();
    }

    async function readAutoCheck() {
      let on = true;
      try {
        const settings = await window.appSettings.get();
        on = !(settings && settings.general && settings.general.checkUpdatesOnStartup === false);
      } catch (_) {
        on = true;
      }
      el.auto.checked = on;
    }

    async function refreshUpdatesPanelContext() {
      try {
        const ctx = await updates.getContext();
        ctxPackaged = Boolean(ctx && ctx.isPackaged);
        installRefusal = ctx && typeof ctx.installRefusal === 'string' && ctx.installRefusal ? ctx.installRefusal : null;
        changelog = ctx && typeof ctx.bundledChangelog === 'string' ? ctx.bundledChangelog : '';
        el.hint.hidden = Boolean(ctx && ctx.isPackaged !== false);
        if (ctx && ctx.hasUpdate === true && typeof ctx.version === 'string' && ctx.version.trim()) {
          applyAvailableUpdateUi(ctx.version, ctx.notes, ctx.currentVersion);
        } else {
          showShipped(changelog);
        }
      } catch (_) {
        ctxPackaged = false;
        installRefusal = null;
        changelog = '';
        showShipped('');
        el.hint.hidden = true;
      }
      showInstallReason();
      syncInstallButtonState();
      refreshUpdatesNavBadge();
    }

    function clearOffer() {
      lastUpdateAvailable = false;
      showOffered('');
    }

    async function runCheck() {
      if (checking || installing) return;
      checking = true;
      el.check.disabled = true;
      clearOffer();
      syncInstallButtonState();
      showProgress('settings.updates.progressCheckingLabel', null);
      el.status.hidden = true;
      try {
        const result = await updates.check();
        if (!result || typeof result !== 'object') {
          showShipped(changelog);
          errorStatus('generic', '?');
        } else if (result.ok !== true) {
          showShipped(changelog);
          errorStatus(typeof result.code === 'string' ? result.code : 'generic', typeof result.detail === 'string' ? result.detail : '');
        } else if (result.kind === 'uptodate') {
          clearOffer();
          showShipped(changelog);
          setStatus(() => t('settings.updates.upToDate', { version: result.currentVersion }), 'success');
          refreshUpdatesNavBadge();
        } else if (result.kind === 'available') {
          const notes = typeof result.notes === 'string' && result.notes.trim() ? result.notes.trim() : '';
          applyAvailableUpdateUi(result.latestVersion, notes, String(result.currentVersion || '').trim());
          refreshUpdatesNavBadge();
        } else {
          showShipped(changelog);
          errorStatus('generic', String(result.kind));
        }
      } catch (error) {
        showShipped(changelog);
        errorStatus('generic', error && error.message ? error.message : String(error));
      } finally {
        hideProgress();
        checking = false;
        el.check.disabled = installing;
        syncInstallButtonState();
      }
    }

    function updateDownloadsProgressUi(payload) {
      const view = rules.progressView(payload);
      el.bar.value = view.value;
      el.meta.textContent = view.line;
    }

    async function runInstall() {
      if (checking || installing || !ctxPackaged || installRefusal || !lastUpdateAvailable) return;
      installing = true;
      el.check.disabled = true;
      el.install.disabled = true;
      syncInstallButtonState();
      showProgress('settings.updates.progressDownloadingLabel', 0);
      el.cancel.hidden = typeof updates.cancelDownload !== 'function';
      el.cancel.disabled = false;
      el.status.hidden = true;
      const stop = updates.onDownloadProgress(updateDownloadsProgressUi);
      try {
        const result = await updates.downloadInstall();
        if (!result || typeof result !== 'object') errorStatus('generic', '?');
        else if (result.ok !== true) {
          errorStatus(typeof result.code === 'string' ? result.code : 'generic', typeof result.detail === 'string' ? result.detail : '');
        }
      } catch (error) {
        errorStatus('generic', error && error.message ? error.message : String(error));
      } finally {
        if (typeof stop === 'function') stop();
        el.cancel.hidden = true;
        hideProgress();
        installing = false;
        el.check.disabled = false;
        syncInstallButtonState();
      }
    }

    el.check.addEventListener('click', runCheck);
    el.install.addEventListener('click', runInstall);
    el.cancel.addEventListener('click', () => {
      el.cancel.disabled = true;
      Promise.resolve(updates.cancelDownload()).catch(() => {});
    });
    el.auto.addEventListener('change', () => {
      Promise.resolve()
        .then(() => window.appSettings.patch({ general: { checkUpdatesOnStartup: el.auto.checked } }))
        .catch(() => {});
    });
    body.addEventListener('click', (event) => {
      const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
      if (!link || !rules.isExternalHref(link.getAttribute('href'))) return;
      event.preventDefault();
      window.confirmBeforeOpenExternal(link.getAttribute('href'));
    });

    panelChangeListeners.add(async (panelId) => {
      if (panelId !== PANEL_ID) return;
      hideProgress();
      applyTexts();
      await readAutoCheck();
      await refreshUpdatesPanelContext();
      clearOffer();
      idleStatus();
      syncInstallButtonState();
      runCheck();
    });
    if (window.i18n && typeof window.i18n.onChange === 'function') window.i18n.onChange(applyTexts);

    applyTexts();
    readAutoCheck();
    refreshUpdatesPanelContext();
    clearOffer();
    hideProgress();
    idleStatus();
    syncInstallButtonState();
  }

  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'settings-updates',
    setup: initSettingsUpdatesPanel,
    notInFirstView: true,
  });
})();
