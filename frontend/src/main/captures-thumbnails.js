'use strict';
// Thumbnails of the local library: `ThumbnailCache` (path -> data URL, kept in
// thumbnails-cache.json), the first-frame grab of a video, the choice of picture
// for one library item, and the preview-cache block of the general settings.
// Paths are keys exactly as written (Linux file systems tell letter case apart);
// the file keeps only paths the history still names.
(function (root) {
  const SAVE_DELAY_MS = 1500;
  const FIRST_FRAME_TIMEOUT_MS = 8000;
  const FIRST_FRAME_AT_S = 0.05;
  const JPEG_QUALITY = 0.72;
  const FEEDBACK_HIDE_MS = 4500;

  const tr = (key, vars) => (typeof root.t === 'function' ? root.t(key, vars) : key);
  const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
  const isDataUrl = (v) => typeof v === 'string' && v.startsWith('data:');

  const ThumbnailCache = (() => {
    const map = new Map();
    let saveTimer = null;
    let historyPaths = null;

    function get(path) {
      const key = trimmed(path);
      return key ? map.get(key) : undefined;
    }

    function scheduleSave() {
      clearTimeout(saveTimer);
      saveTimer = setTimeout(() => {
        saveTimer = null;
        save();
      }, SAVE_DELAY_MS);
    }

    function set(path, dataUrl) {
      const key = trimmed(path);
      if (!key || !isDataUrl(dataUrl)) return;
      const isNew = !map.has(key);
      map.set(key, dataUrl);
      if (isNew) scheduleSave();
    }

    // After a successful listing: the cache holds only what the history names.
    function retainHistoryPaths(paths) {
      historyPaths = new Set(paths);
      let dropped = false;
      for (const key of [...map.keys()]) {
        if (!historyPaths.has(key)) {
          map.delete(key);
          dropped = true;
        }
      }
      if (dropped) scheduleSave();
    }

    function serialize() {
      const out = {};
      for (const [key, value] of map) {
        if (!historyPaths || historyPaths.has(key)) out[key] = value;
      }
      return JSON.stringify(out);
    }

    async function load() {
      const bridge = root.thumbnailCacheBridge;
      try {
        const answer = await bridge.load();
        const parsed = typeof answer === 'string' && answer.trim() ? JSON.parse(answer) : {};
        if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return;
        for (const [key, value] of Object.entries(parsed)) {
          // A listing may already have arrived; its entries are newer.
          if (isDataUrl(value) && !map.has(key)) map.set(key, value);
        }
      } catch (error) {
        console.warn('[thumbnails] cache load failed:', error);
      }
    }

    function save() {
      const bridge = root.thumbnailCacheBridge;
      if (!bridge || typeof bridge.save !== 'function') return Promise.resolve();
      return Promise.resolve()
        .then(() => bridge.save(serialize()))
        .catch((error) => console.warn('[thumbnails] cache save failed:', error));
    }

    return { get, set, load, save, retainHistoryPaths, serialize, size: () => map.size };
  })();

  function extractFirstFrameDataUrl(url) {
    return new Promise((resolve, reject) => {
      const video = root.document.createElement('video');
      let done = false;
      let timer = null;
      const finish = (error, value) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        try {
          video.pause();
          video.removeAttribute('src');
          video.load();
        } catch {
          /* released already */
        }
        if (error) reject(error);
        else resolve(value);
      };
      video.muted = true;
      video.playsInline = true;
      video.preload = 'metadata';
      video.addEventListener('loadedmetadata', () => {
        try {
          video.currentTime = FIRST_FRAME_AT_S;
        } catch (error) {
          finish(error);
        }
      });
      // The still as the library's video stills are made (their size, from the
      // frame's own planes); a video that reports no size is drawn at 320 x 180.
      const drawn = () => {
        const canvas = root.document.createElement('canvas');
        canvas.width = 320;
        canvas.height = 180;
        canvas.getContext('2d').drawImage(video, 0, 0, canvas.width, canvas.height);
        return canvas.toDataURL('image/jpeg', JPEG_QUALITY);
      };
      video.addEventListener('seeked', () => {
        const sized = video.videoWidth && video.videoHeight;
        new Promise((resolve) => resolve(sized ? root.PixtroveVideoThumb.frameAsJpeg(video) : drawn()))
          .then((url) => (url ? finish(null, url) : finish(new Error('video frame unavailable'))), finish);
      });
      video.addEventListener('error', () => finish(new Error('video error')));
      timer = setTimeout(() => finish(new Error('video seek timeout')), FIRST_FRAME_TIMEOUT_MS);
      video.src = String(url || '');
    });
  }

  function pictureOf(src, className, lazy) {
    const img = root.document.createElement('img');
    img.alt = '';
    img.draggable = false;
    img.decoding = 'async';
    if (lazy) img.loading = 'lazy';
    img.className = className;
    img.src = src;
    return img;
  }

  function textPlaceholder(key) {
    const span = root.document.createElement('span');
    span.className = 'capture-thumb-placeholder';
    span.textContent = tr(key);
    return span;
  }

  function pulsingPlaceholder() {
    const span = root.document.createElement('span');
    span.className = 'capture-thumb-pulse';
    span.setAttribute('aria-hidden', 'true');
    return span;
  }

  // Picture of one library item in `box` (a 48 px square in list rows, the 16:9
  // area of a tile). `item`: {path, entry, fileUrl, missing, isVideo, list}.
  function fillLibraryThumbnail(box, item) {
    const { path, entry, fileUrl, missing, isVideo, list } = item;
    const className = list ? 'capture-thumb-img capture-thumb-img--cover' : 'capture-thumb-img capture-thumb-img--contain';
    const show = (src, lazy) => box.replaceChildren(pictureOf(src, className, lazy));
    const actions = root.capturesActions;
    const canGenerate = Boolean(actions && typeof actions.generateThumbnail === 'function');
    const generate = () => (canGenerate ? Promise.resolve().then(() => actions.generateThumbnail(path)) : Promise.reject(new Error('no thumbnails')));
    const placeholder = () => box.replaceChildren(textPlaceholder(missing ? 'panel.captures.fileMissing' : 'panel.captures.thumbUnavailable'));
    // A made picture replaces the box's content and is kept; else `otherwise` runs.
    const keepOr = (otherwise) => (answer) => {
      if (!box.isConnected) return;
      if (isDataUrl(answer)) {
        show(answer, false);
        ThumbnailCache.set(path, answer);
      } else {
        otherwise();
      }
    };
    const fileOrPlaceholder = () => (fileUrl ? show(fileUrl, false) : placeholder());

    const atOnce = immediatePicture(item);
    if (atOnce) {
      show(atOnce.src, atOnce.lazy);
      if (atOnce.keep) ThumbnailCache.set(path, atOnce.src);
      return;
    }
    if (!missing && canGenerate && !isVideo) {
      box.replaceChildren(pulsingPlaceholder());
      generate().then(keepOr(fileOrPlaceholder), () => {
        if (box.isConnected) fileOrPlaceholder();
      });
      return;
    }
    if (isVideo && !missing && fileUrl) {
      const viaCommand = () => generate().then(keepOr(placeholder), () => {
        if (box.isConnected) placeholder();
      });
      const onFailed = list ? () => extractFirstFrameDataUrl(fileUrl).then(keepOr(placeholder), viaCommand) : viaCommand;
      const thumbs = root.PixtroveVideoThumb;
      const key = /^[a-z][a-z0-9+.-]*:\/\//i.test(path) || !thumbs
        ? null
        : thumbs.buildLocalCaptureThumbCacheKey(path, entry && entry.checksumSha256, entry && entry.sizeBytes);
      box.replaceChildren(pulsingPlaceholder());
      if (!thumbs) {
        onFailed();
        return;
      }
      thumbs.append(box, fileUrl, { className, onFailed, timeoutMs: list ? 12000 : undefined, cacheKey: key });
      setTimeout(() => {
        const img = box.querySelector('img');
        if (img && isDataUrl(img.getAttribute('src')) && !ThumbnailCache.get(path)) ThumbnailCache.set(path, img.getAttribute('src'));
      }, list ? 1800 : 1400);
      return;
    }
    placeholder();
  }

  // The picture `fillLibraryThumbnail` shows at once, without starting any work, or
  // null: {src, lazy, keep} (keep: also to be put in the cache).
  function immediatePicture(item) {
    const { path, entry, fileUrl, missing, isVideo, list } = item;
    const cached = ThumbnailCache.get(path);
    if (cached) return { src: cached, lazy: Boolean(list), keep: false };
    if (entry && isDataUrl(entry.thumbnailDataUrl)) return { src: entry.thumbnailDataUrl, lazy: false, keep: true };
    const actions = root.capturesActions;
    const canGenerate = Boolean(actions && typeof actions.generateThumbnail === 'function');
    if (missing || (canGenerate && !isVideo) || (isVideo && fileUrl)) return null;
    return fileUrl ? { src: fileUrl, lazy: true, keep: false } : null;
  }

  // Whether `box` holds exactly what a new fill of `item` would show at once; if so
  // it is kept as it is (with its decoded image), the cache updated as a fill would.
  function keepLibraryThumbnail(box, item) {
    const picture = immediatePicture(item);
    const img = box.firstElementChild;
    if (!picture || !img || box.childElementCount !== 1 || img.tagName !== 'IMG') return false;
    const className = item.list ? 'capture-thumb-img capture-thumb-img--cover' : 'capture-thumb-img capture-thumb-img--contain';
    const same = img.getAttribute('src') === picture.src && img.className === className
      && (img.getAttribute('loading') === 'lazy') === picture.lazy;
    if (same && picture.keep) ThumbnailCache.set(item.path, picture.src);
    return same;
  }

  /* Preview-cache block of the general settings */

  function formatCacheSize(bytes) {
    const rules = root.PixtroveLibraryRules;
    const text = rules ? rules.formatLibraryFileSize(bytes) : '';
    return text || '-';
  }

  function initPreviewCacheBlock() {
    const ram = root.document.getElementById('general-preview-cache-ram-line');
    const disk = root.document.getElementById('general-preview-cache-disk-line');
    const button = root.document.getElementById('general-preview-cache-clear-btn');
    const feedback = root.document.getElementById('general-preview-cache-feedback');
    if (!ram || !disk || !button || !feedback) return;
    let feedbackTimer = null;
    const panelVisible = () => {
      const panel = ram.closest('[data-panel]');
      return Boolean(panel && !panel.hidden);
    };
    const hideFeedback = () => {
      clearTimeout(feedbackTimer);
      feedback.hidden = true;
      feedback.textContent = '';
    };
    const fill = async () => {
      const thumbs = root.PixtroveVideoThumb;
      try {
        const stats = await thumbs.getThumbCacheStatsAsync();
        ram.textContent = tr('settings.general.previewCacheRamLine', { count: stats.memoryEntries, size: formatCacheSize(stats.memoryBytesApprox) });
        disk.textContent = tr('settings.general.previewCacheDiskLine', { count: stats.idbEntries, size: formatCacheSize(stats.idbBytesApprox) });
      } catch {
        ram.textContent = tr('settings.general.previewCacheStatsUnavailable');
        disk.textContent = '';
      }
    };
    panelChangeListeners.add((panelId) => {
      if (panelId !== 'settings-general') return;
      hideFeedback();
      fill();
    });
    if (root.i18n && typeof root.i18n.onChange === 'function') {
      root.i18n.onChange(() => {
        if (panelVisible()) fill();
      });
    }
    button.addEventListener('click', async () => {
      const yes = await root.confirm(tr('settings.general.previewCacheClearConfirm'));
      if (!yes) return;
      button.disabled = true;
      try {
        await root.PixtroveVideoThumb.clearThumbCacheAsync();
        hideFeedback();
        feedback.textContent = tr('settings.general.previewCacheClearedHint');
        feedback.hidden = false;
        feedbackTimer = setTimeout(hideFeedback, FEEDBACK_HIDE_MS);
      } catch {
        feedback.textContent = tr('settings.general.previewCacheStatsUnavailable');
        feedback.hidden = false;
      }
      await fill();
      button.disabled = false;
    });
  }

  // Asked for when the script runs, beside the page's locale start-up; the block only
  // hands it to the start-up tasks.
  const startupLoad = root.thumbnailCacheBridge ? ThumbnailCache.load() : null;

  root.ThumbnailCache = ThumbnailCache;
  root.extractFirstFrameDataUrl = extractFirstFrameDataUrl;
  root.fillLibraryThumbnail = fillLibraryThumbnail;
  root.keepLibraryThumbnail = keepLibraryThumbnail;
  if (typeof root.addEventListener === 'function') root.addEventListener('pagehide', () => ThumbnailCache.save());
  (root.pixtroveMainPageBlocks = root.pixtroveMainPageBlocks || []).push(
    {
      name: 'thumbnail-cache',
      setup: () => {
        if (root.thumbnailCacheBridge) registerStartupTask(startupLoad || ThumbnailCache.load());
      },
    },
    { name: 'preview-cache', setup: initPreviewCacheBlock, notInFirstView: true },
  );
})(typeof window !== 'undefined' ? window : globalThis);
