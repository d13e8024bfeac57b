'use strict';
// The local library panel: view mode, media and format filters, the items of the
// current page as tiles or list rows, pagination, selection and its keys. It owns
// the state that the capture viewer (capture-viewer.js) and the item actions
// (captures-actions.js) share; `initCapturesPanelAndViewer` wires the three.
// Every history text reaches the page through textContent or an attribute.
(function () {
  const R = window.PixtroveLibraryRules;
  const LEGACY_VIEW_KEY = 'pixtrove-captures-view';
  const PREFIX = 'panel.captures.';

  const ITEM_ICONS = {
    preview: ['M2.5 12s3.5-6.5 9.5-6.5S21.5 12 21.5 12s-3.5 6.5-9.5 6.5S2.5 12 2.5 12z', 'M12 14.75a2.75 2.75 0 1 0 0-5.5 2.75 2.75 0 0 0 0 5.5z'],
    copy: ['M8.5 8.5h10v11h-10z', 'M15.5 8.5v-4h-10v11h3'],
    reveal: ['M3 6.5A1.5 1.5 0 0 1 4.5 5h4.2l2 2h8.8A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z'],
    upload: ['M7 19h10.5a4.5 4.5 0 0 0 .9-8.9A6 6 0 0 0 6.9 9.1 5 5 0 0 0 7 19z', 'M12 16.5v-6', 'M9.5 13l2.5-2.5 2.5 2.5'],
    openLink: ['M13.5 4.5h6v6', 'M19.5 4.5l-8 8', 'M17 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-10A1.5 1.5 0 0 1 4 18.5v-10A1.5 1.5 0 0 1 5.5 7H10'],
    copyLink: ['M10 14a4 4 0 0 0 5.66 0l3-3a4 4 0 0 0-5.66-5.66l-1 1', 'M14 10a4 4 0 0 0-5.66 0l-3 3a4 4 0 0 0 5.66 5.66l1-1'],
    remove: ['M4.5 7h15', 'M9.5 7V4.5h5V7', 'M6.5 7l1 12.5h9l1-12.5', 'M10 10.5v6', 'M14 10.5v6'],
  };

  const text = (v) => (typeof v === 'string' ? v : '');
  const tr = (key, vars) => t(key, vars);

  function intlLocale() {
    const i18n = window.i18n;
    const tag = i18n && typeof i18n.getIntlLocale === 'function' ? i18n.getIntlLocale() : '';
    return tag || 'de';
  }

  // One formatter per locale and style, made on first use. A formatter made per tile
  // on every refresh left the renderer holding the memory of thousands of collected
  // ICU formatters (+25 to +110 MB over 20 refreshes of 100 tiles).
  const FORMATTER_CAP = 16;
  const formatters = new Map();
  function cachedFormatter(kind, style, options) {
    const locale = intlLocale();
    const key = `${kind}|${style}|${locale}`;
    let made = formatters.get(key);
    if (!made) {
      const Make = kind === 'date' ? Intl.DateTimeFormat : Intl.NumberFormat;
      try {
        made = new Make(locale, options);
      } catch {
        made = new Make('en', options);
      }
      if (formatters.size >= FORMATTER_CAP) formatters.clear();
      formatters.set(key, made);
    }
    return made;
  }

  const DATE_OPTIONS = { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' };
  const DATE_SECONDS_OPTIONS = { ...DATE_OPTIONS, second: '2-digit', timeZoneName: 'short' };

  function formatWhen(value, withSeconds) {
    const date = new Date(text(value));
    if (Number.isNaN(date.getTime())) return text(value);
    return withSeconds
      ? cachedFormatter('date', 'seconds', DATE_SECONDS_OPTIONS).format(date)
      : cachedFormatter('date', 'minutes', DATE_OPTIONS).format(date);
  }

  function formatCount(n) {
    return cachedFormatter('number', 'count', { maximumFractionDigits: 0 }).format(n);
  }

  function isTypingTarget(target) {
    if (!(target instanceof Element)) return false;
    if (target.closest('[contenteditable="true"], [contenteditable=""]')) return true;
    return ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
  }

  function textElement(tag, className, content) {
    const el = document.createElement(tag);
    el.className = className;
    el.textContent = content;
    return el;
  }

  // The items' icons are drawn as masks in the button's text colour, one image per
  // icon shared by every item: an SVG subtree per button (up to 30 elements a tile)
  // made each page or filter change leave the renderer holding ~20 MB more.
  const iconMasks = new Map();
  function itemIcon(name) {
    let mask = iconMasks.get(name);
    if (!mask) {
      const paths = ITEM_ICONS[name].map((d) => `<path d="${d}"/>`).join('');
      const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.5" '
        + `stroke-linecap="round" stroke-linejoin="round">${paths}</svg>`;
      mask = `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
      iconMasks.set(name, mask);
    }
    const icon = document.createElement('span');
    icon.setAttribute('aria-hidden', 'true');
    const style = icon.style;
    style.display = 'block';
    style.width = '1.125rem';
    style.height = '1.125rem';
    style.flexShrink = '0';
    style.backgroundColor = 'currentColor';
    style.webkitMaskImage = mask;
    style.webkitMaskRepeat = 'no-repeat';
    style.webkitMaskSize = '100% 100%';
    return icon;
  }

  function iconButton(name, label, onClick, disabled) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'capture-item-btn';
    button.dataset.captureAction = name;
    button.title = label;
    button.setAttribute('aria-label', label);
    button.disabled = Boolean(disabled);
    button.appendChild(itemIcon(name));
    button.addEventListener('click', (event) => {
      event.stopPropagation();
      if (!button.disabled) onClick();
    });
    return button;
  }

  // The first listing's reads, asked when the script runs, beside the page's locale
  // start-up: the panel is set up only after it. A change of the history meanwhile
  // drops the early list, so the first listing asks afresh.
  let startupReads = (() => {
    const history = window.capturesHistory;
    const oauth = window.oauthBridge;
    if (!history || typeof history.list !== 'function' || !window.appSettings) return null;
    const reads = {
      settings: askNow(() => window.appSettings.get()),
      list: askNow(() => history.list()),
      signedIn: oauth ? askNow(() => oauth.isAuthenticated()) : null,
      baseUrl: oauth ? askNow(() => oauth.getBaseUrl()) : null,
    };
    if (typeof history.onUpdated === 'function') history.onUpdated(() => { reads.list = null; });
    return reads;
  })();

  function createLibrary(el) {
    const platform = window.appInfo && typeof window.appInfo.platform === 'string' ? window.appInfo.platform : 'linux';
    const state = {
      viewMode: 'tiles',
      pageIndex: 0,
      pageSize: R.DEFAULT_PAGE_SIZE,
      mediaFilter: 'all',
      mimeSubfilter: 'all',
      filteredTotal: 0,
      orderedPaths: [],
      selection: new Set(),
      anchor: null,
      pathMeta: new Map(),
      signedIn: false,
      apiBaseUrl: '',
      skipViewHydration: false,
      inFlight: new Set(),
      uploading: new Set(),
      processing: new Set(),
      progressCards: new Map(),
    };
    const lib = {
      state,
      platform,
      viewer: null,
      actions: null,
      equivalent: (a, b) => R.pathsEquivalentCapturePaths(a, b, platform),
      isSelected: (p) => R.findEquivalentPath(state.selection, p, platform) !== null,
      inSet: (set, p) => R.findEquivalentPath(set, p, platform) !== null,
      refresh: null,
      panelVisible: () => !el.panel.hidden,
    };

    const writeSettings = (capture) =>
      Promise.resolve()
        .then(() => window.appSettings.patch({ capture }, { silent: true }))
        .catch(() => {});

    const mimeLabel = (suffix) => tr(PREFIX + suffix);
    let rebuildingPageSize = false;

    function applyViewMode() {
      const list = state.viewMode === 'list';
      el.grid.classList.toggle('captures-grid--list', list);
      el.grid.classList.toggle('captures-grid--tiles', !list);
      for (const [button, mode] of [[el.tilesButton, 'tiles'], [el.listButton, 'list']]) {
        const active = state.viewMode === mode;
        button.setAttribute('aria-pressed', active ? 'true' : 'false');
        button.classList.toggle('captures-view-btn--active', active);
      }
    }

    function paintSelection() {
      for (const item of el.grid.children) {
        const selected = lib.isSelected(item.dataset.captureHistoryPath || '');
        item.setAttribute('aria-selected', selected ? 'true' : 'false');
        item.classList.toggle('capture-item--selected', selected);
      }
    }

    function clearSelection() {
      state.selection.clear();
      state.anchor = null;
      paintSelection();
    }
    lib.clearSelection = clearSelection;
    lib.paintSelection = paintSelection;

    function rebuildPageSizeSelect(total) {
      rebuildingPageSize = true;
      el.pageSize.replaceChildren();
      for (const choice of R.libraryPageSizeChoices(total)) {
        const option = document.createElement('option');
        option.value = String(choice);
        option.textContent = formatCount(choice);
        el.pageSize.appendChild(option);
      }
      el.pageSize.value = String(state.pageSize);
      rebuildingPageSize = false;
    }

    function updatePagination(total, offset, count) {
      const f = R.libraryPaginationFigures(total, state.pageSize, offset, count);
      el.pagination.hidden = f.hidden;
      if (f.hidden) return;
      el.range.textContent = tr(`${PREFIX}paginationRange`, { start: formatCount(f.start), end: formatCount(f.end), total: formatCount(f.total) });
      el.indicator.textContent = tr(`${PREFIX}paginationPageOf`, { page: formatCount(f.page), pages: formatCount(f.pages) });
      el.prev.disabled = f.prevDisabled;
      el.next.disabled = f.nextDisabled;
    }

    function rebuildSubfilter() {
      const shown = R.rebuildLibraryMimeSubfilterSelect(el.mimeSelect, state.mediaFilter, state.mimeSubfilter, mimeLabel);
      if (shown !== state.mimeSubfilter) {
        state.mimeSubfilter = shown;
        writeSettings({ localLibraryMimeSubfilter: shown });
      }
    }

    function passesFilters(entry) {
      const p = text(entry && entry.path).trim();
      if (!p) return false;
      const mediaClass = R.libraryMediaClass(p, entry.filetype);
      if (!R.libraryRowMatchesMediaFilter(state.mediaFilter, mediaClass)) return false;
      const canonical = R.inferCanonicalLibraryMime(R.pathExtension(p), text(entry.filetype), mediaClass);
      return R.libraryRowMatchesMimeSubfilter(state.mimeSubfilter, canonical);
    }

    function describeEntry(entry) {
      const p = text(entry.path).trim();
      const missing = entry.missingOnDisk === true;
      const filetype = text(entry.filetype);
      const isVideoType = filetype.toLowerCase().startsWith('video/');
      const name = text(entry.fileName).trim() || R.lastPathComponent(p);
      const shortId = text(entry.cloudShortId).trim() || text(entry.cloudDownloadShortId).trim();
      const linked = text(entry.cloudShareUrl) !== '' || shortId !== '';
      let shareUrl = text(entry.cloudShareUrl).trim();
      if (!shareUrl && shortId && state.apiBaseUrl) {
        shareUrl = `${state.apiBaseUrl}/${R.hasVideoExtension(p) ? 'vid' : 'img'}/${shortId}`;
      }
      const fromCloud = linked || entry.source === 'cloud';
      const downloaded = entry.downloadedFromCloud === true;
      let cloudHint = '';
      if (!missing && fromCloud) cloudHint = tr(`${PREFIX}cloudInLibraryHint`);
      else if (!missing && downloaded) cloudHint = tr(`${PREFIX}localFromCloudHint`);
      const actions = window.capturesActions || {};
      const uploadKind = R.uploadKindForPath(p);
      return {
        entry,
        p,
        missing,
        filetype,
        isVideoType,
        isVideoCapture: isVideoType || window.PixtroveVideoThumb.isVideoPath(p),
        name,
        linked,
        shareUrl,
        cloudHint,
        fileUrl: missing ? '' : text(window.captureViewer.fileUrlFromPath(p)),
        showUpload: state.signedIn && !missing && !linked && uploadKind !== '' && typeof actions.uploadToCloud === 'function',
        uploadKind,
        showRemove: typeof actions.removeFromHistory === 'function',
      };
    }

    function actionButtons(d, order) {
      const a = lib.actions;
      const missingText = tr(`${PREFIX}fileMissing`);
      const label = (key, missingCase) => (d.missing && missingCase ? missingText : tr(key));
      const make = {
        preview: () => iconButton('preview', tr(`${PREFIX}tilePreviewAria`), () => lib.openItem(d)),
        copy: () => iconButton('copy', label(d.isVideoType ? `${PREFIX}contextCopyVideo` : `${PREFIX}contextCopy`, true), () => a.copy(d.p), d.missing),
        reveal: () => {
          const text_ = d.missing ? missingText : a.revealLabel(d.isVideoType);
          return iconButton('reveal', text_, () => a.reveal(d.p), d.missing);
        },
        upload: () => (d.showUpload
          ? iconButton('upload', tr(d.uploadKind === 'video' ? `${PREFIX}uploadVideoToCloudAria` : `${PREFIX}uploadToCloudAria`),
            () => a.startManualCaptureUpload(d.p), lib.inSet(state.inFlight, d.p))
          : null),
        share: () => (d.shareUrl
          ? [iconButton('openLink', tr('panel.cloud.openInBrowser'), () => a.openShareFromItem(d.p, d.shareUrl)),
            iconButton('copyLink', tr('panel.cloud.copyLink'), () => a.copyShareFromItem(d.p, d.shareUrl))]
          : null),
        remove: () => (d.showRemove
          ? iconButton('remove', tr(d.isVideoType ? `${PREFIX}contextRemoveCaptureVideo` : `${PREFIX}contextRemoveCaptureImage`),
            () => a.confirmAndRemoveLocalCapture(d.p))
          : null),
      };
      const box = document.createElement('div');
      box.className = 'capture-item-actions';
      for (const name of order) {
        const made = make[name]();
        if (Array.isArray(made)) box.append(...made);
        else if (made) box.appendChild(made);
      }
      return box;
    }

    function processingOverlay(d, list) {
      const eligible = list ? R.hasVideoExtension(d.p) : d.isVideoCapture;
      if (!eligible || !(lib.inSet(state.processing, d.p) || lib.inSet(state.uploading, d.p))) return null;
      const layer = document.createElement('div');
      layer.className = 'capture-processing-layer';
      const spinner = document.createElement('span');
      spinner.className = list ? 'capture-video-processing-spinner capture-video-processing-spinner--sm' : 'capture-video-processing-spinner';
      spinner.setAttribute('role', 'status');
      spinner.setAttribute('aria-label', tr(`${PREFIX}videoThumbProcessingLabel`));
      layer.appendChild(spinner);
      return layer;
    }

    const thumbnailItem = (d, list) => ({
      path: d.p, entry: d.entry, fileUrl: d.fileUrl, missing: d.missing, isVideo: d.isVideoCapture, list,
    });

    function thumbnailBox(d, list) {
      const box = document.createElement('div');
      box.className = list ? 'capture-thumb-box capture-thumb-box--row' : 'capture-thumb-box capture-thumb-box--tile';
      fillLibraryThumbnail(box, thumbnailItem(d, list));
      return box;
    }

    function mainArea(d, index, className) {
      const main = document.createElement('button');
      main.type = 'button';
      main.className = className;
      main.addEventListener('click', (event) => lib.onItemClick(event, d, index));
      return main;
    }

    // Items are rows of a grid whose cells hold the buttons: a selectable item can
    // then hold its open and action buttons without nesting them in another control.
    function cell(...children) {
      const c = document.createElement('div');
      c.className = 'capture-item-cell';
      c.setAttribute('role', 'gridcell');
      c.append(...children);
      return c;
    }

    function renderRow(d, index) {
      const row = document.createElement('li');
      row.className = 'capture-item capture-row';
      const main = mainArea(d, index, 'capture-row-main');
      const media = document.createElement('span');
      media.className = 'capture-row-media';
      media.appendChild(thumbnailBox(d, true));
      const overlay = processingOverlay(d, true);
      if (overlay) media.appendChild(overlay);
      const words = document.createElement('span');
      words.className = 'capture-row-words';
      words.append(textElement('span', 'capture-item-name', d.name),
        textElement('span', 'capture-item-meta', formatWhen(d.entry.createdAt, false) + (d.cloudHint ? ` · ${d.cloudHint}` : '')));
      main.append(media, words);
      row.append(cell(main), cell(actionButtons(d, ['copy', 'reveal', 'upload', 'share', 'remove', 'preview'])));
      return row;
    }

    function renderTile(d, index) {
      const tile = document.createElement('li');
      tile.className = 'capture-item capture-tile';
      const media = mainArea(d, index, 'capture-tile-media');
      media.setAttribute('aria-label', d.name);
      media.appendChild(thumbnailBox(d, false));
      const overlay = processingOverlay(d, false);
      if (overlay) media.appendChild(overlay);
      const body = document.createElement('div');
      body.className = 'capture-tile-body';
      const size = R.formatLibraryFileSize(typeof d.entry.sizeBytes === 'number' ? d.entry.sizeBytes : 0);
      const sub = d.missing ? tr(`${PREFIX}fileMissing`) : `${d.name} (${size})${d.cloudHint ? ` · ${d.cloudHint}` : ''}`;
      body.append(textElement('h2', 'capture-item-name', d.name), textElement('p', 'capture-item-meta', sub),
        textElement('p', 'capture-item-meta', formatWhen(d.entry.createdAt, true)),
        actionButtons(d, ['preview', 'copy', 'reveal', 'upload', 'share', 'remove']));
      tile.append(cell(media), cell(body));
      return tile;
    }

    // What an item's element was built from. A refresh keeps an element whose item
    // would come out the same (same entry, texts, states and position) and whose
    // picture is still the one a new element would show at once: rebuilding every
    // tile on every refresh left the renderer holding the memory of the discarded
    // elements, and cost the refresh most of its time.
    const builtFrom = new WeakMap();
    let textsGeneration = 0;

    function sameEntry(a, b) {
      if (a === b) return true;
      const keys = Object.keys(a);
      if (keys.length !== Object.keys(b).length) return false;
      return keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && (a[k] === b[k]
        || (typeof a[k] === 'object' && a[k] !== null && JSON.stringify(a[k]) === JSON.stringify(b[k]))));
    }

    function itemSignature(d, index) {
      const list = state.viewMode === 'list';
      return JSON.stringify([state.viewMode, index, textsGeneration, d.p, d.missing, d.filetype, d.isVideoType,
        d.isVideoCapture, d.name, d.linked, d.shareUrl, d.cloudHint, d.fileUrl, d.showUpload, d.uploadKind, d.showRemove,
        formatWhen(d.entry.createdAt, !list), d.entry.sizeBytes, lib.inSet(state.inFlight, d.p),
        lib.inSet(state.processing, d.p) || lib.inSet(state.uploading, d.p)]);
    }

    function reusableItem(previous, d, signature) {
      const item = previous.get(d.p);
      const built = item && builtFrom.get(item);
      if (!built || built.signature !== signature || !sameEntry(built.entry, d.entry)) return null;
      const box = item.querySelector('.capture-thumb-box');
      return box && keepLibraryThumbnail(box, thumbnailItem(d, state.viewMode === 'list')) ? item : null;
    }

    // The start's listing, asked beside the settings that filter it; the first refresh
    // takes it, any later one (or one for a change of the history) asks afresh.
    let startupList = null;
    function listHistory() {
      const asked = startupList;
      startupList = null;
      return asked || window.capturesHistory.list();
    }

    async function refreshOnce() {
      if (lib.actions) lib.actions.closeContextMenu();
      el.empty.textContent = tr(`${PREFIX}empty`);
      state.pageSize = R.clampLibraryPageSize(state.pageSize);
      let entries = [];
      let listed = false;
      try {
        const answer = await listHistory();
        if (answer && Array.isArray(answer.entries)) {
          entries = answer.entries.filter((e) => e && typeof e === 'object');
          listed = true;
        }
      } catch {
        entries = [];
      }
      if (listed) ThumbnailCache.retainHistoryPaths(entries.map((e) => text(e.path).trim()).filter(Boolean));
      state.pathMeta.clear();
      state.orderedPaths = [];
      state.anchor = null;
      applyViewMode();
      const previous = new Map();
      for (const item of el.grid.children) previous.set(item.dataset.captureHistoryPath, item);

      const passing = entries.filter(passesFilters);
      const total = passing.length;
      state.filteredTotal = total;
      if (total > 0) {
        const size = R.chooseLibraryPageSize(state.pageSize, total);
        if (size !== state.pageSize) {
          state.pageSize = size;
          writeSettings({ localLibraryPageSize: size });
        }
        rebuildPageSizeSelect(total);
      }
      const slice = R.libraryPageSlice(state.pageIndex, total, state.pageSize);
      state.pageIndex = slice.pageIndex;
      const page = passing.slice(slice.start, slice.end);

      if (!page.length) {
        el.grid.replaceChildren();
        if (entries.length && (state.mediaFilter !== 'all' || state.mimeSubfilter !== 'all')) {
          el.empty.textContent = tr(`${PREFIX}emptyFilter`);
        }
        el.empty.hidden = false;
        el.grid.hidden = true;
        el.pagination.hidden = true;
        el.mediaSelect.value = state.mediaFilter;
        rebuildSubfilter();
        return;
      }
      const render = state.viewMode === 'list' ? renderRow : renderTile;
      const items = page.map((entry, index) => {
        const d = describeEntry(entry);
        state.orderedPaths.push(d.p);
        state.pathMeta.set(d.p, { missingOnDisk: d.missing, cloudShareUrl: d.shareUrl, linkedToCloud: d.linked, filetype: d.filetype });
        const signature = itemSignature(d, index);
        const kept = reusableItem(previous, d, signature);
        previous.delete(d.p);
        if (kept) return kept;
        const item = render(d, index);
        item.dataset.captureHistoryPath = d.p;
        item.setAttribute('role', 'row');
        builtFrom.set(item, { signature, entry });
        return item;
      });
      const children = el.grid.children;
      if (items.length !== children.length || items.some((item, i) => item !== children[i])) el.grid.replaceChildren(...items);
      paintSelection();
      el.empty.hidden = true;
      el.grid.hidden = false;
      if (window.i18n && typeof window.i18n.applyDom === 'function') window.i18n.applyDom(el.panel);
      el.mediaSelect.value = state.mediaFilter;
      rebuildSubfilter();
      updatePagination(total, slice.start, page.length);
    }

    // Triggers that arrive while a refresh runs fold into one more run after it.
    let running = null;
    let again = false;
    function refreshCapturesList() {
      if (running) {
        again = true;
        return running;
      }
      running = (async () => {
        try {
          do {
            again = false;
            try {
              await refreshOnce();
            } catch (error) {
              console.warn('[captures] refresh failed:', error);
            }
          } while (again);
        } finally {
          running = null;
        }
      })();
      return running;
    }
    lib.refresh = refreshCapturesList;

    lib.openItem = (d) => {
      clearSelection();
      state.anchor = state.orderedPaths.indexOf(d.p);
      if (lib.viewer) lib.viewer.openCapturePreview(d.p, { filetype: d.filetype });
    };

    lib.onItemClick = (event, d, index) => {
      if (event.ctrlKey || event.metaKey) {
        R.toggleSelection(state.selection, d.p, platform);
        state.anchor = index;
        paintSelection();
        return;
      }
      if (event.shiftKey) {
        const anchor = Number.isInteger(state.anchor) && state.anchor < state.orderedPaths.length ? state.anchor : index;
        state.anchor = anchor;
        state.selection.clear();
        for (const p of R.selectionRange(state.orderedPaths, anchor, index)) state.selection.add(p);
        paintSelection();
        return;
      }
      lib.openItem(d);
    };

    function bindControls() {
      el.tilesButton.addEventListener('click', () => setViewMode('tiles'));
      el.listButton.addEventListener('click', () => setViewMode('list'));
      el.mediaSelect.addEventListener('change', () => {
        state.mediaFilter = R.normalizeLibraryMediaFilter(el.mediaSelect.value);
        state.mimeSubfilter = R.coerceLibraryMimeSubfilterForMainMedia(state.mimeSubfilter, state.mediaFilter);
        state.pageIndex = 0;
        writeSettings({ localLibraryMediaFilter: state.mediaFilter, localLibraryMimeSubfilter: state.mimeSubfilter });
        rebuildSubfilter();
        refreshCapturesList();
      });
      el.mimeSelect.addEventListener('change', () => {
        state.mimeSubfilter = R.coerceLibraryMimeSubfilterForMainMedia(el.mimeSelect.value, state.mediaFilter);
        state.pageIndex = 0;
        writeSettings({ localLibraryMimeSubfilter: state.mimeSubfilter });
        rebuildSubfilter();
        refreshCapturesList();
      });
      el.pageSize.addEventListener('change', () => {
        if (rebuildingPageSize) return;
        state.pageSize = R.clampLibraryPageSize(el.pageSize.value);
        state.pageIndex = 0;
        writeSettings({ localLibraryPageSize: state.pageSize });
        refreshCapturesList();
      });
      el.prev.addEventListener('click', () => {
        if (state.pageIndex > 0) state.pageIndex -= 1;
        refreshCapturesList();
      });
      el.next.addEventListener('click', () => {
        if (state.pageIndex < R.libraryLastPageIndex(state.filteredTotal, state.pageSize)) state.pageIndex += 1;
        refreshCapturesList();
      });
      el.grid.addEventListener('click', (event) => {
        if (event.target === el.grid && event.button === 0) clearSelection();
      });
      el.grid.addEventListener('contextmenu', (event) => {
        const item = event.target instanceof Element ? event.target.closest('[data-capture-history-path]') : null;
        if (!item || !lib.actions) return;
        event.preventDefault();
        const p = item.dataset.captureHistoryPath;
        const meta = state.pathMeta.get(p) || {};
        lib.actions.openCapturesContextMenu(event.clientX, event.clientY, p, meta.missingOnDisk === true,
          text(meta.cloudShareUrl), meta.linkedToCloud === true, text(meta.filetype));
      });
      document.addEventListener('keydown', onKeyDown);
    }

    function onKeyDown(event) {
      if (!lib.panelVisible() || (lib.viewer && lib.viewer.isOpen())) return;
      if (event.key === 'Escape') {
        if (state.selection.size) clearSelection();
        return;
      }
      if (isTypingTarget(event.target)) return;
      if ((event.ctrlKey || event.metaKey) && typeof event.key === 'string' && event.key.toLowerCase() === 'a') {
        if (!state.orderedPaths.length) return;
        event.preventDefault();
        state.selection.clear();
        for (const p of state.orderedPaths) state.selection.add(p);
        state.anchor = state.orderedPaths.length - 1;
        paintSelection();
        return;
      }
      if (event.key === 'Delete' && state.selection.size && lib.actions) {
        event.preventDefault();
        const targets = [...state.selection];
        if (targets.length === 1) lib.actions.confirmAndRemoveLocalCapture(targets[0]);
        else lib.actions.confirmAndRemoveMultipleLocalCaptures(targets);
      }
    }

    function setViewMode(mode) {
      if (state.viewMode === mode) return;
      state.skipViewHydration = true;
      state.viewMode = mode;
      writeSettings({ historyPanelViewMode: mode });
      refreshCapturesList();
    }

    // `asked`: the answer when it was already asked for.
    async function readSignIn(asked) {
      const oauth = window.oauthBridge;
      try {
        const answer = await (asked || oauth.getBaseUrl());
        const base = answer && typeof answer.baseUrl === 'string' ? answer.baseUrl : typeof answer === 'string' ? answer : '';
        state.apiBaseUrl = base.trim().replace(/\/+$/, '');
      } catch {
        state.apiBaseUrl = '';
      }
    }

    // `signInRead` settles once the sign-in state is known, which the first listing shows;
    // `early`: the reads asked when the script ran.
    async function hydrate(signInRead, early) {
      startupList = (early && early.list) || askNow(() => window.capturesHistory.list());
      let settings = null;
      try {
        settings = await ((early && early.settings) || window.appSettings.get());
      } catch {
        settings = null;
      }
      const capture = (settings && settings.capture) || {};
      state.pageSize = R.clampLibraryPageSize(capture.localLibraryPageSize === undefined ? R.DEFAULT_PAGE_SIZE : capture.localLibraryPageSize);
      state.mediaFilter = R.normalizeLibraryMediaFilter(capture.localLibraryMediaFilter);
      state.mimeSubfilter = R.coerceLibraryMimeSubfilterForMainMedia(capture.localLibraryMimeSubfilter, state.mediaFilter);
      el.mediaSelect.value = state.mediaFilter;
      R.rebuildLibraryMimeSubfilterSelect(el.mimeSelect, state.mediaFilter, state.mimeSubfilter, mimeLabel);
      let mode = capture.historyPanelViewMode === 'list' ? 'list' : 'tiles';
      try {
        const legacy = window.localStorage.getItem(LEGACY_VIEW_KEY);
        if (legacy === 'list' || legacy === 'tiles') {
          mode = legacy;
          writeSettings({ historyPanelViewMode: legacy });
          window.localStorage.removeItem(LEGACY_VIEW_KEY);
        }
      } catch {
        /* no local storage */
      }
      if (!state.skipViewHydration) state.viewMode = mode;
      await signInRead;
      await refreshCapturesList();
    }

    // Whether uploads are offered and where share links point; the two reads at once.
    async function readSignInState(early) {
      const oauth = window.oauthBridge;
      const baseRead = readSignIn(early && early.baseUrl);
      try {
        const answer = await ((early && early.signedIn) || oauth.isAuthenticated());
        state.signedIn = answer === true || Boolean(answer && answer.authenticated === true);
      } catch {
        state.signedIn = false;
      }
      await baseRead;
    }

    lib.start = () => {
      bindControls();
      applyViewMode();
      const early = startupReads;
      startupReads = null;
      registerStartupTask(hydrate(window.oauthBridge ? readSignInState(early) : null, early));
      window.addEventListener('pixtrove-auth-changed', async (event) => {
        state.signedIn = Boolean(event && event.detail && event.detail.loggedIn === true);
        await readSignIn();
        refreshCapturesList();
      });
      panelChangeListeners.add((panelId) => {
        if (panelId === 'captures') refreshCapturesList();
      });
      if (typeof window.capturesHistory.onUpdated === 'function') {
        window.capturesHistory.onUpdated(() => {
          startupList = null;
          refreshCapturesList();
        });
      }
      if (window.i18n && typeof window.i18n.onChange === 'function') {
        window.i18n.onChange(() => {
          textsGeneration += 1;
          if (lib.actions) lib.actions.closeContextMenu();
          if (lib.panelVisible()) refreshCapturesList();
        });
      }
    };
    return lib;
  }

  function panelElements() {
    const ids = {
      panel: null,
      tilesButton: 'captures-view-tiles',
      listButton: 'captures-view-list',
      mediaSelect: 'captures-media-filter-select',
      mimeSelect: 'captures-mime-subfilter-select',
      empty: 'captures-empty-hint',
      grid: 'captures-history-grid',
      pagination: 'captures-pagination-wrap',
      pageSize: 'captures-page-size-select',
      range: 'captures-pagination-range',
      prev: 'captures-page-prev',
      indicator: 'captures-page-indicator',
      next: 'captures-page-next',
    };
    const el = { panel: document.querySelector('[data-panel="captures"]') };
    for (const [name, id] of Object.entries(ids)) {
      if (id) el[name] = document.getElementById(id);
    }
    return Object.values(el).every(Boolean) ? el : null;
  }

  function initCapturesPanelAndViewer() {
    try {
      const el = panelElements();
      const bridgesReady = window.capturesHistory && typeof window.capturesHistory.list === 'function'
        && window.captureViewer && window.appSettings;
      if (!el || !bridgesReady) return;
      const lib = createLibrary(el);
      lib.viewer = window.PixtroveCaptureViewer ? window.PixtroveCaptureViewer.create(lib) : null;
      lib.actions = window.PixtroveCaptureActions ? window.PixtroveCaptureActions.create(lib) : null;
      lib.start();
      window.pixtroveCapturesLibrary = lib;
    } catch (error) {
      console.error('[captures] panel set-up failed:', error);
    }
  }

  window.initCapturesPanelAndViewer = initCapturesPanelAndViewer;
  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'captures',
    setup: initCapturesPanelAndViewer,
  });
})();
