// The cloud library panel: the signed-in user's uploads page by page, as tiles or a
// list, filtered by kind and format, with open, copy link and download, the marks of
// items already on this computer, the storage line, and the toasts of finished uploads.
(function () {
  'use strict';

  const PANEL = 'captures-cloud';
  const MAX_PAGE_REQUESTS = 2;
  const FULL_LIST_BATCH = 100;
  // The full list (for the filters) stops where the sync's fetch does, and holds at
  // most this much row text: a service whose list never ends cannot fill the page.
  const FULL_LIST_MAX_REQUESTS = 1000;
  const FULL_LIST_MAX_TEXT = 16 * 1024 * 1024;
  const LOGIN_FALLBACK = 'Bitte anmelden, um die Cloud-Bibliothek zu sehen.';
  const ICONS = {
    openLink: ['M13.5 4.5h6v6', 'M19.5 4.5l-8 8', 'M17 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-10A1.5 1.5 0 0 1 4 18.5v-10A1.5 1.5 0 0 1 5.5 7H10'],
    copyLink: ['M10 14a4 4 0 0 0 5.66 0l3-3a4 4 0 0 0-5.66-5.66l-1 1', 'M14 10a4 4 0 0 0-5.66 0l-3 3a4 4 0 0 0 5.66 5.66l1-1'],
    download: ['M12 4v11', 'M7.5 10.5L12 15l4.5-4.5', 'M5 19.5h14'],
  };

  function initCloudLibraryPanel() {
    const R = window.pixtroveCloudLibraryRules;
    const lib = window.PixtroveLibraryRules;
    const api = window.desktopApi;
    const history = window.capturesHistory;
    const el = {
      panel: document.querySelector(`[data-panel="${PANEL}"]`),
      storage: byId('cloud-storage-hint'),
      tiles: byId('cloud-view-tiles'),
      list: byId('cloud-view-list'),
      media: byId('cloud-media-filter-select'),
      format: byId('cloud-mime-subfilter-select'),
      refresh: byId('cloud-refresh-btn'),
      empty: byId('cloud-empty'),
      grid: byId('cloud-uploads-grid'),
      pager: byId('cloud-pagination-wrap'),
      size: byId('cloud-page-size-select'),
      range: byId('cloud-pagination-range'),
      prev: byId('cloud-page-prev'),
      next: byId('cloud-page-next'),
      indicator: byId('cloud-page-indicator'),
    };
    if (!R || !lib || !api || Object.values(el).some((e) => !e)) return;

    const s = {
      signedIn: false, view: 'tiles', viewByHand: false, generation: 0, more: false, index: 0, size: 24,
      media: 'all', format: 'all', fullList: null, fullMeta: null, inFlight: new Set(),
      localIds: new Set(), localHashes: new Set(),
    };
    const hashMemo = new Map();
    let scanning = null;
    let menu = null;

    const saveCapture = (capture) => {
      if (!window.appSettings) return;
      askNow(() => window.appSettings.patch({ capture }, { silent: true })).catch(() => {});
    };
    const toast = (key, vars, variant, durationMs) => {
      if (typeof AppToast !== 'undefined') AppToast.push(t(key, vars), { variant, durationMs });
    };
    const locale = () => (window.i18n && typeof window.i18n.getIntlLocale === 'function' ? window.i18n.getIntlLocale() : 'en');
    // The user's sentence for a back-end error text (which the back end has logged).
    const explain = (raw) => window.pixtroveUserErrorText.userErrorText(raw, t);
    const isVideoPath = (url) => Boolean(window.PixtroveVideoThumb && window.PixtroveVideoThumb.isVideoPath(url));

    async function hashOf(url) {
      if (hashMemo.has(url)) return hashMemo.get(url);
      let text = url.trim();
      try {
        const parsed = new URL(text);
        parsed.hash = '';
        text = parsed.href;
      } catch { /* hashed as it stands */ }
      const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
      const hex = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
      hashMemo.set(url, hex);
      return hex;
    }

    async function refreshLocalKeys() {
      s.localIds = new Set();
      s.localHashes = new Set();
      try {
        const keys = await history.getCloudDownloadDedupeKeys();
        for (const id of Array.isArray(keys.shortIds) ? keys.shortIds : []) {
          const v = typeof id === 'string' ? id.trim().toLowerCase() : '';
          if (v) s.localIds.add(v);
        }
        for (const h of Array.isArray(keys.mediaUrlHashes) ? keys.mediaUrlHashes : []) {
          const v = typeof h === 'string' ? h.trim().toLowerCase() : '';
          if (/^[0-9a-f]{64}$/.test(v)) s.localHashes.add(v);
        }
      } catch { /* rows are then marked by the batch status alone */ }
    }

    async function isLocal(row) {
      const id = typeof row.shortId === 'string' ? row.shortId.trim().toLowerCase() : '';
      if (id && s.localIds.has(id)) return true;
      const url = R.firstText(row, ['directMediaUrl', 'mediaUrl']);
      return Boolean(url && s.localHashes.size && s.localHashes.has(await hashOf(url)));
    }

    /* Controls */

    function setControls(enabled) {
      el.panel.inert = !enabled;
      for (const c of [el.refresh, el.tiles, el.list, el.media, el.format]) c.disabled = !enabled;
      if (!enabled) el.prev.disabled = el.next.disabled = true;
      if (scanning) scanning.hidden = enabled;
    }
    function showScanning() {
      if (!scanning) {
        scanning = document.createElement('p');
        scanning.id = 'cloud-library-scanning';
        scanning.className = 'captures-empty-hint';
        scanning.setAttribute('role', 'status');
        scanning.setAttribute('aria-live', 'polite');
        el.grid.parentNode.insertBefore(scanning, el.grid);
      }
      scanning.textContent = t('panel.cloud.scanningLocal');
      scanning.hidden = false;
    }
    function showMessage(key) {
      el.empty.textContent = key === 'panel.cloud.pleaseLogin' ? (t(key) || LOGIN_FALLBACK) : t(key);
      el.empty.hidden = false;
      el.grid.hidden = true;
      el.grid.replaceChildren();
      el.pager.hidden = true;
    }
    function applyView() {
      el.grid.className = `captures-grid captures-grid--${s.view === 'list' ? 'list' : 'tiles'}`;
      el.tiles.setAttribute('aria-pressed', String(s.view === 'tiles'));
      el.list.setAttribute('aria-pressed', String(s.view === 'list'));
      el.tiles.classList.toggle('captures-view-btn--active', s.view === 'tiles');
      el.list.classList.toggle('captures-view-btn--active', s.view === 'list');
    }
    function rebuildFormat() {
      const label = (suffix) => t(`panel.cloud.${suffix}`);
      const shown = lib.rebuildLibraryMimeSubfilterSelect(el.format, s.media, s.format, label);
      if (shown !== s.format) {
        s.format = shown;
        saveCapture({ cloudLibraryMimeSubfilter: shown });
      }
    }
    function fillSizes() {
      el.size.replaceChildren(...R.PAGE_SIZE_CHOICES.map((n) => new Option(String(n), String(n))));
      el.size.value = String(s.size);
    }
    function updatePager(total, offset, rows, more) {
      s.more = more;
      el.pager.hidden = !(s.signedIn && (rows > 0 || offset > 0));
      if (el.pager.hidden) return;
      const f = R.paginationFigures(total, s.size, offset, rows, more);
      const n = (v) => new Intl.NumberFormat(locale(), { maximumFractionDigits: 0 }).format(v);
      el.range.textContent = f.total === null
        ? t('panel.cloud.paginationRangeOpen', { start: n(f.start), end: n(f.end) })
        : t('panel.cloud.paginationRange', { start: n(f.start), end: n(f.end), total: n(f.total) });
      el.indicator.textContent = f.pages === null
        ? t('panel.cloud.paginationPageOpen', { page: n(f.page) })
        : t('panel.cloud.paginationPageOf', { page: n(f.page), pages: n(f.pages) });
      el.prev.disabled = f.prevDisabled;
      el.next.disabled = f.nextDisabled;
    }
    function storageLine(data) {
      const used = data && data.totalStorageMB;
      const limit = data && data.storageLimitMB;
      if (typeof used === 'number' && typeof limit === 'number') {
        const fmt = (mib) => {
          const f = R.storageFigure(mib, locale());
          return `${f.text}\u00a0${t(f.unitKey)}`;
        };
        el.storage.textContent = t('panel.cloud.storageHint', { used: fmt(used), limit: fmt(limit) });
      } else {
        el.storage.textContent = t('panel.cloud.description');
      }
    }

    /* Loading */

    async function fullList(generation) {
      if (s.fullList) return s.fullList;
      const rows = [];
      let meta = null;
      let text = 0;
      for (let offset = 0, request = 0; ; request += 1) {
        if (request === FULL_LIST_MAX_REQUESTS) throw new Error('the list does not end');
        console.info('[CloudLibrary] calling desktopApi.getUploads (full cache batch)', { limit: FULL_LIST_BATCH, offset });
        const answer = await api.getUploads({ limit: FULL_LIST_BATCH, offset });
        if (generation !== s.generation) return null;
        if (!answer || answer.ok !== true) throw new Error('load failed');
        const data = answer.data || {};
        if (!meta) meta = data;
        const batch = Array.isArray(data.uploads) ? data.uploads.slice(0, FULL_LIST_BATCH) : [];
        text += JSON.stringify(batch).length;
        if (text > FULL_LIST_MAX_TEXT) throw new Error('the list is too large');
        rows.push(...batch);
        const { total, more } = R.resolvePagination(data, batch.length, FULL_LIST_BATCH, offset);
        offset += batch.length;
        if (!batch.length || batch.length < FULL_LIST_BATCH || (!more && offset >= total)) break;
      }
      s.fullList = rows;
      s.fullMeta = meta;
      return rows;
    }

    async function pageOfFiltered(generation) {
      let all;
      try {
        all = await fullList(generation);
      } catch {
        s.fullList = null;
        return { failed: true };
      }
      if (!all) return null;
      const kept = all.filter((r) => R.rowPassesFilters(r, s.media, s.format, lib, isVideoPath));
      const total = kept.length;
      s.index = Math.min(s.index, Math.max(0, Math.ceil(total / s.size) - 1));
      const offset = s.index * s.size;
      const rows = kept.slice(offset, offset + s.size);
      return { rows, total, offset, more: offset + rows.length < total, meta: s.fullMeta, anyRows: all.length > 0 };
    }

    // One more row than the page holds is asked for: when it comes, a next page
    // exists, also from a service that sends no totals.
    async function pageUnfiltered(generation) {
      s.fullList = null;
      let page = null;
      for (let request = 0; request < MAX_PAGE_REQUESTS; request += 1) {
        const offset = s.index * s.size;
        console.info('[CloudLibrary] calling desktopApi.getUploads (paginated)', { limit: s.size + 1, offset });
        const answer = await api.getUploads({ limit: s.size + 1, offset });
        if (generation !== s.generation) return null;
        if (!answer || answer.ok !== true) return { failed: true };
        const data = answer.data || {};
        const { rows, more, total } = R.pageOfAnswer(data, s.size, offset);
        page = { rows, total: rows.length ? total ?? offset + rows.length : 0, exactTotal: total, offset, more, meta: data };
        // A page emptied meanwhile (items removed elsewhere) starts over at the first.
        if (rows.length || s.index === 0) break;
        s.index = 0;
      }
      return page;
    }

    async function refreshCloud() {
      if (!s.signedIn) return;
      const generation = ++s.generation;
      closeMenu();
      setControls(false);
      showScanning();
      el.empty.hidden = true;
      el.grid.hidden = false;
      el.grid.replaceChildren(...skeletons());
      try {
        const filtered = R.isFilterActive(s.media, s.format);
        const page = filtered ? await pageOfFiltered(generation) : await pageUnfiltered(generation);
        if (generation !== s.generation || !page) return;
        if (page.failed || (!page.rows.length && page.offset > 0)) {
          showMessage('panel.cloud.loadError');
          return;
        }
        await refreshLocalKeys();
        const rows = page.rows.map(R.normalizeRow);
        let statuses = [];
        try {
          const answer = await history.batchCloudLocalStatus(page.rows);
          statuses = Array.isArray(answer && answer.statuses) ? answer.statuses : [];
        } catch { /* the panel's own check stands */ }
        if (generation !== s.generation) return;
        const local = await Promise.all(rows.map(async (r, i) => statuses[i] === true || isLocal(r)));
        await refreshLocalKeys();
        for (let i = 0; i < rows.length; i += 1) {
          if (!local[i]) continue;
          const id = typeof rows[i].shortId === 'string' ? rows[i].shortId.trim().toLowerCase() : '';
          const url = R.firstText(rows[i], ['directMediaUrl', 'mediaUrl']);
          if (id) s.localIds.add(id);
          else if (url) s.localHashes.add(await hashOf(url));
        }
        if (generation !== s.generation) return;
        storageLine(page.meta);
        el.grid.replaceChildren();
        if (page.total === 0) {
          showMessage(filtered && page.anyRows ? 'panel.cloud.emptyFilter' : 'panel.cloud.empty');
          return;
        }
        el.empty.hidden = true;
        el.grid.hidden = false;
        updatePager(filtered ? page.total : page.exactTotal, page.offset, rows.length, page.more);
        applyView();
        const items = await Promise.all(rows.map((r, i) => renderRow(r, local[i])));
        if (generation === s.generation) el.grid.replaceChildren(...items);
      } finally {
        if (generation === s.generation) {
          setControls(true);
          rebuildFormat();
        }
      }
    }

    function skeletons() {
      const count = Math.min(s.size, s.view === 'list' ? 5 : 8);
      return Array.from({ length: count }, () => {
        const li = document.createElement('li');
        li.className = `capture-item cloud-upload-skeleton ${s.view === 'list' ? 'capture-row' : 'capture-tile'}`;
        const pulse = document.createElement('div');
        pulse.className = s.view === 'list' ? 'capture-thumb-pulse cloud-upload-skeleton--row' : 'capture-tile-media capture-thumb-pulse';
        li.appendChild(pulse);
        return li;
      });
    }

    /* Rows */

    const pageUrlOf = (row) => R.keepableUrl(R.firstText(row, ['pageUrl', 'page_url', 'url']));
    const mediaUrlOf = (row) => R.firstText(row, ['directMediaUrl', 'mediaUrl']);
    const isVideoRow = (row) => {
      const mime = typeof row.mimeType === 'string' ? row.mimeType.trim().toLowerCase() : '';
      const media = mediaUrlOf(row);
      return mime.startsWith('video/') || Boolean(media && isVideoPath(media));
    };

    function openPage(url) {
      const address = R.keepableUrl(url);
      if (address && typeof window.confirmBeforeOpenExternal === 'function') window.confirmBeforeOpenExternal(address);
    }

    // A row whose file is on this machine opens in the viewer from that file; its web
    // page would play it from the service.
    async function openRow(row, local, page) {
      if (local && typeof window.openCapturePreview === 'function' && history && typeof history.list === 'function') {
        try {
          const media = mediaUrlOf(row);
          const answer = await history.list();
          const entries = answer && Array.isArray(answer.entries) ? answer.entries : [];
          const entry = R.localEntryFor(row, entries, media ? await hashOf(media) : '');
          if (entry) {
            window.openCapturePreview(entry.path, { filetype: entry.filetype });
            return;
          }
        } catch { /* the web page below */ }
      }
      openPage(page);
    }

    async function copyLink(url, video) {
      const link = R.shareLinkFor(url, video);
      if (!link) return;
      let ok = false;
      try {
        const answer = await window.clipboardText.writeText(link);
        ok = Boolean(answer && answer.ok === true);
      } catch { /* the web view's clipboard below */ }
      if (!ok) {
        try {
          await navigator.clipboard.writeText(link);
          ok = true;
        } catch { /* nothing to tell */ }
      }
      if (ok) toast('panel.cloud.linkCopied', undefined, 'success', 2600);
    }

    async function download(row) {
      const mediaUrl = mediaUrlOf(row);
      if (!mediaUrl) {
        toast('panel.cloud.downloadError', { detail: t('panel.cloud.missingMediaUrl') }, 'danger', 3400);
        return;
      }
      const key = (typeof row.shortId === 'string' && row.shortId.trim()) || mediaUrl;
      // A second click on a download that is still going (or waiting its turn) cancels it.
      if (s.inFlight.has(key)) {
        if (typeof api.cancelCloudDownload === 'function') {
          Promise.resolve(api.cancelCloudDownload(mediaUrl)).catch(() => {});
        }
        return;
      }
      s.inFlight.add(key);
      try {
        const answer = await api.downloadCloudMedia(R.downloadRequest(row));
        if (answer && answer.ok === true) {
          const id = typeof row.shortId === 'string' ? row.shortId.trim().toLowerCase() : '';
          const hash = await hashOf(mediaUrl);
          if (id) s.localIds.add(id);
          else s.localHashes.add(hash);
          for (const item of el.grid.querySelectorAll('[data-cloud-dedupe-sid], [data-cloud-dedupe-hash]')) {
            if ((id && item.dataset.cloudDedupeSid === id) || (!id && item.dataset.cloudDedupeHash === hash)) {
              for (const b of item.querySelectorAll('.cloud-library-dl-btn')) {
                b.disabled = true;
                b.title = t('panel.cloud.downloadAlreadyLocal');
              }
            }
          }
          toast('panel.cloud.downloadSuccess', undefined, 'success', 2600);
        } else {
          toast('panel.cloud.downloadError', { detail: explain(answer && answer.error) }, 'danger', 3400);
        }
      } catch (error) {
        toast('panel.cloud.downloadError', { detail: explain(error) }, 'danger', 3400);
      } finally {
        s.inFlight.delete(key);
      }
    }

    function iconButton(name, label, onClick, disabled, className = '') {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = `capture-item-btn ${className}`.trim();
      button.dataset.cloudAction = name;
      button.title = label;
      button.setAttribute('aria-label', label);
      button.disabled = Boolean(disabled);
      const icon = document.createElement('span');
      icon.className = 'cloud-library-icon';
      setOutlineIconContent(icon, ICONS[name]);
      button.appendChild(icon);
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        if (!button.disabled) onClick();
      });
      return button;
    }

    function preview(row, video, list) {
      const box = document.createElement('div');
      box.className = list ? 'capture-thumb-box capture-thumb-box--row' : 'capture-thumb-box capture-thumb-box--tile';
      const media = mediaUrlOf(row);
      const placeholder = () => {
        const p = document.createElement('span');
        p.className = 'capture-thumb-placeholder';
        p.textContent = video ? '🎬' : '🖼';
        box.replaceChildren(p);
      };
      const frame = () => {
        if (!video || !media || !window.PixtroveVideoThumb) return placeholder();
        const size = typeof row.size === 'number' ? row.size : typeof row.sizeBytes === 'number' ? row.sizeBytes : 0;
        const cacheKey = window.PixtroveVideoThumb.buildCloudVideoThumbCacheKey(row.shortId || '', media, size);
        box.replaceChildren();
        window.PixtroveVideoThumb.append(box, media, { className: 'capture-thumb-img capture-thumb-img--cover', cacheKey, onFailed: placeholder });
      };
      const src = R.firstText(row, ['thumbnailUrl', 'thumbnail']) || (video ? '' : media || R.firstText(row, ['url']));
      if (!src) {
        frame();
        return box;
      }
      const img = document.createElement('img');
      img.className = 'capture-thumb-img capture-thumb-img--cover';
      img.loading = 'lazy';
      img.referrerPolicy = 'no-referrer';
      img.alt = '';
      img.addEventListener('error', frame, { once: true });
      img.src = src;
      box.appendChild(img);
      return box;
    }

    function whenText(value, long) {
      const date = new Date(typeof value === 'string' ? value : NaN);
      if (Number.isNaN(date.getTime())) return '';
      const options = long
        ? { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', timeZoneName: 'short' }
        : { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' };
      return new Intl.DateTimeFormat(locale(), options).format(date);
    }

    const textElement = (tag, className, content) => {
      const e = document.createElement(tag);
      e.className = className;
      e.textContent = content;
      return e;
    };

    async function renderRow(row, local) {
      const video = isVideoRow(row);
      const page = pageUrlOf(row);
      const media = mediaUrlOf(row);
      const list = s.view === 'list';
      const title = R.firstText(row, ['displayName', 'originalName']) || (typeof row.shortId === 'string' && row.shortId) || '-';
      const item = document.createElement('li');
      item.className = `capture-item ${list ? 'capture-row' : 'capture-tile'}`;
      const id = typeof row.shortId === 'string' ? row.shortId.trim().toLowerCase() : '';
      if (id) item.dataset.cloudDedupeSid = id;
      if (media) item.dataset.cloudDedupeHash = await hashOf(media);
      const dlLabel = local ? t('panel.cloud.downloadAlreadyLocal') : t(video ? 'panel.cloud.downloadVideo' : 'panel.cloud.downloadImage');
      const buttons = {
        open: () => iconButton('openLink', t('panel.cloud.openInBrowser'), () => openPage(page), !page),
        copy: () => iconButton('copyLink', t('panel.cloud.copyLink'), () => copyLink(page, video), !page),
        download: () => iconButton('download', dlLabel, () => download(row), !media || local, 'cloud-library-dl-btn'),
      };
      const actions = document.createElement('div');
      actions.className = 'capture-item-actions';
      const main = document.createElement('button');
      main.type = 'button';
      main.addEventListener('click', () => openRow(row, local, page));
      if (list) {
        main.className = 'capture-row-main';
        const words = document.createElement('span');
        words.className = 'capture-row-words';
        words.append(textElement('span', 'capture-item-name', title), textElement('span', 'capture-item-meta', whenText(row.createdAt, false)));
        const square = document.createElement('span');
        square.className = 'capture-row-media';
        square.appendChild(preview(row, video, true));
        main.append(square, words);
        actions.append(buttons.copy(), buttons.download(), buttons.open());
        item.append(main, actions);
      } else {
        main.className = 'capture-tile-media';
        main.setAttribute('aria-label', title);
        main.appendChild(preview(row, video, false));
        const size = R.formatSize(typeof row.size === 'number' ? row.size : row.sizeBytes);
        const mime = typeof row.mimeType === 'string' ? row.mimeType.trim().toLowerCase() : '';
        const sub = mime.includes('/') ? mime.split('/')[1].toUpperCase() : '';
        const facts = [size, sub].filter(Boolean).join(' · ') || '-';
        const when = whenText(row.createdAt, true);
        const body = document.createElement('div');
        body.className = 'capture-tile-body';
        actions.append(buttons.open(), buttons.copy(), buttons.download());
        body.append(textElement('h2', 'capture-item-name', title), textElement('p', 'capture-item-meta', facts),
          textElement('p', 'capture-item-meta', when ? `${t('panel.cloud.uploadedPrefix')}: ${when}` : ''), actions);
        item.append(main, body);
      }
      item.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        openMenu(event.clientX, event.clientY, row, local, video);
      });
      return item;
    }

    /* Context menu */

    function closeMenu() {
      if (!menu) return;
      menu.remove();
      menu = null;
      document.removeEventListener('pointerdown', outsidePress, true);
      document.removeEventListener('keydown', escapeKey, true);
    }
    function outsidePress(event) {
      if (menu && !menu.contains(event.target)) closeMenu();
    }
    function escapeKey(event) {
      if (event.key === 'Escape') closeMenu();
    }
    function openMenu(x, y, row, local, video) {
      closeMenu();
      if (typeof ctxMenuDismiss.dismissCaptures === 'function') ctxMenuDismiss.dismissCaptures();
      const link = R.keepableUrl(R.firstText(row, ['pageUrl', 'url']));
      const media = mediaUrlOf(row);
      menu = document.createElement('div');
      menu.id = 'cloud-library-context-menu';
      menu.className = 'captures-context-menu';
      menu.setAttribute('role', 'menu');
      const entry = (label, disabled, action, title) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'captures-menu-item';
        b.setAttribute('role', 'menuitem');
        b.textContent = label;
        b.disabled = disabled;
        if (title) b.title = title;
        b.addEventListener('click', () => {
          closeMenu();
          action();
        });
        return b;
      };
      const separator = () => {
        const hr = document.createElement('div');
        hr.className = 'captures-menu-separator';
        hr.setAttribute('role', 'separator');
        return hr;
      };
      menu.append(entry(t('panel.cloud.openInBrowser'), !link, () => openPage(link)), separator(),
        entry(t('panel.cloud.copyLink'), !link, () => copyLink(link, video)), separator(),
        entry(t(video ? 'panel.cloud.downloadVideo' : 'panel.cloud.downloadImage'), !media || local, () => download(row),
          local ? t('panel.cloud.downloadAlreadyLocal') : ''));
      menu.style.left = `${x}px`;
      menu.style.top = `${y}px`;
      document.body.appendChild(menu);
      requestAnimationFrame(() => {
        if (!menu) return;
        const box = menu.getBoundingClientRect();
        menu.style.left = `${Math.max(0, Math.min(x, window.innerWidth - box.width - 6))}px`;
        menu.style.top = `${Math.max(0, Math.min(y, window.innerHeight - box.height - 6))}px`;
      });
      document.addEventListener('pointerdown', outsidePress, true);
      document.addEventListener('keydown', escapeKey, true);
      const first = menu.querySelector('button:not(:disabled)');
      if (first) first.focus();
    }
    ctxMenuDismiss.dismissCloudLibrary = closeMenu;

    /* Wiring */

    function signOut() {
      s.signedIn = false;
      closeMenu();
      s.generation += 1;
      s.fullList = null;
      s.index = 0;
      s.more = false;
      el.grid.replaceChildren();
      el.grid.hidden = true;
      el.storage.textContent = '';
      el.empty.hidden = true;
      el.pager.hidden = true;
      if (scanning) scanning.hidden = true;
      setControls(true);
    }
    const visible = () => !el.panel.hidden;
    async function askSignedIn() {
      try {
        const answer = await window.oauthBridge.isAuthenticated();
        s.signedIn = Boolean(answer && answer.authenticated === true);
      } catch { /* keeps the last state */ }
      return s.signedIn;
    }

    el.tiles.addEventListener('click', () => setView('tiles'));
    el.list.addEventListener('click', () => setView('list'));
    function setView(view) {
      if (s.view === view) return;
      s.viewByHand = true;
      s.view = view;
      applyView();
      saveCapture({ cloudLibraryViewMode: view });
      if (s.signedIn) refreshCloud();
    }
    el.refresh.addEventListener('click', () => {
      s.fullList = null;
      refreshCloud();
    });
    el.size.addEventListener('change', () => {
      s.size = R.pageSizeOf(el.size.value);
      s.index = 0;
      saveCapture({ cloudLibraryPageSize: s.size });
      if (s.signedIn) refreshCloud();
    });
    el.media.addEventListener('change', () => {
      s.media = ['images', 'videos'].includes(el.media.value) ? el.media.value : 'all';
      s.format = lib.coerceLibraryMimeSubfilterForMainMedia(s.format, s.media);
      s.index = 0;
      saveCapture({ cloudLibraryMediaFilter: s.media, cloudLibraryMimeSubfilter: s.format });
      rebuildFormat();
      if (s.signedIn) refreshCloud();
    });
    el.format.addEventListener('change', () => {
      s.format = lib.coerceLibraryMimeSubfilterForMainMedia(el.format.value, s.media);
      s.index = 0;
      saveCapture({ cloudLibraryMimeSubfilter: s.format });
      rebuildFormat();
      if (s.signedIn) refreshCloud();
    });
    el.prev.addEventListener('click', () => {
      if (s.index <= 0) return;
      s.index -= 1;
      refreshCloud();
    });
    el.next.addEventListener('click', () => {
      if (!s.more) return;
      s.index += 1;
      refreshCloud();
    });

    window.addEventListener('pixtrove-auth-changed', (event) => {
      if (event.detail && event.detail.loggedIn === true) {
        s.signedIn = true;
        refreshCloud();
      } else {
        signOut();
      }
    });
    panelChangeListeners.add(async (id) => {
      if (id !== PANEL) {
        closeMenu();
        return;
      }
      if (await askSignedIn()) refreshCloud();
      else showMessage('panel.cloud.pleaseLogin');
    });
    if (history && typeof history.onUpdated === 'function') history.onUpdated(() => refreshLocalKeys());
    if (typeof api.onUploadComplete === 'function') {
      api.onUploadComplete((payload) => {
        const shown = R.uploadToast(payload, explain);
        if (shown) toast(shown.key, shown.vars, shown.variant, shown.durationMs);
        s.fullList = null;
        if (s.signedIn) refreshCloud();
      });
    }
    if (window.i18n && typeof window.i18n.onChange === 'function') {
      window.i18n.onChange(() => {
        closeMenu();
        el.media.value = s.media;
        rebuildFormat();
        if (s.signedIn && visible()) refreshCloud();
      });
    }

    async function start() {
      try {
        const settings = await window.appSettings.get();
        const c = (settings && settings.capture) || {};
        s.size = R.pageSizeOf(c.cloudLibraryPageSize ?? 24);
        // A size stored by an older fitting (the number of rows seen) becomes a choice.
        if (c.cloudLibraryPageSize !== undefined && c.cloudLibraryPageSize !== s.size) saveCapture({ cloudLibraryPageSize: s.size });
        el.size.value = String(s.size);
        s.media = ['images', 'videos'].includes(c.cloudLibraryMediaFilter) ? c.cloudLibraryMediaFilter : 'all';
        el.media.value = s.media;
        s.format = lib.coerceLibraryMimeSubfilterForMainMedia(c.cloudLibraryMimeSubfilter, s.media);
        rebuildFormat();
        if (!s.viewByHand) s.view = c.cloudLibraryViewMode === 'list' ? 'list' : 'tiles';
        applyView();
      } catch { /* the defaults stand */ }
      if (await askSignedIn()) refreshCloud();
    }
    fillSizes();
    applyView();
    rebuildFormat();
    return start();
  }

  (window.pixtroveMainPageBlocks = window.pixtroveMainPageBlocks || []).push({
    name: 'cloud-library',
    setup: initCloudLibraryPanel,
    notInFirstView: true,
  });
})();
