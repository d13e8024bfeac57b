'use strict';
// The capture viewer: one local capture large above the main page, an image with
// the optional magnifying lens or a video in our player. Opened from the library
// and by "open-capture-from-path"; closed by the user or when its capture is
// removed. Installs `window.PixtroveCaptureViewer` with `create(library)`.
(function (root) {
  const MAGNIFIER_DEFAULTS = {
    enabled: false, invertScroll: true, nearestNeighbor: false, squareLens: false, zoom: 2, size: 100, zoomSpeed: 0.5,
  };

  const roundTo = (value, step) => Math.round(value / step) * step;
  const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));
  const numberOr = (value, fallback, fn) => (typeof value === 'number' && Number.isFinite(value) ? fn(value) : fallback);

  // The lens settings of the general section, each with its rule and default.
  function magnifierConfig(general) {
    const g = general && typeof general === 'object' ? general : {};
    const d = MAGNIFIER_DEFAULTS;
    return {
      enabled: g.captureViewerMagnifierEnabled === true,
      invertScroll: g.captureViewerMagnifierInvertScroll !== false,
      nearestNeighbor: g.captureViewerMagnifierNearestNeighbor === true,
      squareLens: g.captureViewerMagnifierSquareLens === true,
      zoom: numberOr(g.captureViewerMagnifierZoom, d.zoom, (v) => clamp(roundTo(v, 0.01), 1, 50)),
      size: numberOr(g.captureViewerMagnifierSize, d.size, (v) => clamp(Math.round(v), 50, 1000)),
      zoomSpeed: numberOr(g.captureViewerMagnifierZoomSpeed, d.zoomSpeed, (v) => clamp(roundTo(v, 0.01), 0.1, 5)),
    };
  }

  // One wheel step of the lens: the new zoom and size.
  function lensAfterWheel(lens, wheel, config) {
    const scale = wheel.deltaMode === 1 ? 16 : wheel.deltaMode === 2 ? 24 : 1;
    const dy = wheel.deltaY * scale;
    const inv = config.invertScroll ? -1 : 1;
    if (wheel.shiftKey) return { zoom: lens.zoom, size: clamp(lens.size + dy * inv * config.zoomSpeed, 50, 1000) };
    return { zoom: clamp(lens.zoom + (dy / 100) * inv * config.zoomSpeed, 1, 50), size: lens.size };
  }

  function primaryMime(filetype) {
    const s = typeof filetype === 'string' ? filetype : '';
    return s.split(';')[0].trim().toLowerCase().replace(/\s+/g, '');
  }

  function create(lib) {
    const doc = root.document;
    const byId = (id) => doc.getElementById(id);
    const el = {
      overlay: byId('captured-image-overlay'),
      backdrop: byId('captured-image-backdrop'),
      close: byId('captured-image-close'),
      scroll: byId('captured-image-scroll'),
      stage: byId('captured-image-zoom-stage'),
      img: byId('captured-image-img'),
      videoRoot: byId('captured-image-video-root'),
      lensRoot: byId('capture-viewer-magnifier-root'),
      lens: byId('capture-viewer-magnifier-lens'),
      lensImg: byId('capture-viewer-magnifier-img'),
    };
    if (Object.values(el).some((v) => !v)) return null;

    let shownPath = '';
    let mediaKind = 'image';
    let player = null;
    let config = { ...MAGNIFIER_DEFAULTS };
    const lens = { zoom: config.zoom, size: config.size };
    const flags = { shift: false, overImage: false, held: false };
    let pointer = { x: 0, y: 0 };
    let escapeHandler = null;

    const isOpen = () => shownPath !== '';

    async function readConfig() {
      try {
        const settings = await root.appSettings.get();
        config = magnifierConfig(settings && settings.general);
      } catch {
        /* the previous configuration stays */
      }
      if (!config.enabled) hideLens();
    }

    function hideLens() {
      el.lens.style.opacity = '0';
      el.lensRoot.hidden = true;
    }

    function lensVisible() {
      return config.enabled && isOpen() && mediaKind === 'image' && flags.overImage && flags.held;
    }

    function drawLens() {
      if (!lensVisible()) {
        hideLens();
        return;
      }
      const rect = el.img.getBoundingClientRect();
      if (!el.img.naturalWidth || rect.width < 2 || rect.height < 2) {
        hideLens();
        return;
      }
      const half = lens.size / 2;
      const { x, y } = pointer;
      el.lensRoot.hidden = false;
      Object.assign(el.lens.style, {
        width: `${lens.size}px`, height: `${lens.size}px`, left: `${x - half}px`, top: `${y - half}px`, opacity: '1',
      });
      const w = rect.width * lens.zoom;
      Object.assign(el.lensImg.style, {
        width: `${w}px`,
        height: `${(w * el.img.naturalHeight) / el.img.naturalWidth}px`,
        transform: `translate(${-((x - rect.left) * lens.zoom - half)}px, ${-((y - rect.top) * lens.zoom - half)}px)`,
      });
    }

    function destroyPlayer() {
      if (player) player.destroy();
      player = null;
    }

    function openCapturePreview(path, options) {
      const p = typeof path === 'string' ? path.trim() : '';
      if (!p) return;
      const url = root.captureViewer.fileUrlFromPath(p);
      if (!url) return;
      readConfig();
      const videoPlayer = root.PixtroveCaptureVideoPlayer;
      const isVideo = primaryMime(options && options.filetype).startsWith('video/') && Boolean(videoPlayer);
      shownPath = p;
      hideLens();
      destroyPlayer();
      if (isVideo) {
        el.img.removeAttribute('src');
        el.img.hidden = true;
        el.videoRoot.hidden = false;
        el.stage.classList.add('captured-image-zoom-stage--video');
        player = videoPlayer.mount(el.videoRoot, url);
        mediaKind = 'video';
      } else {
        el.videoRoot.hidden = true;
        el.videoRoot.replaceChildren();
        el.stage.classList.remove('captured-image-zoom-stage--video');
        el.img.hidden = false;
        el.img.src = url;
        el.lensImg.src = url;
        mediaKind = 'image';
      }
      el.scroll.scrollTop = 0;
      if (root.i18n && typeof root.i18n.applyDom === 'function') root.i18n.applyDom(el.overlay);
      installEscape();
      root.requestAnimationFrame(() => {
        if (!isOpen()) return;
        el.overlay.hidden = false;
        el.overlay.setAttribute('aria-hidden', 'false');
        try {
          el.close.focus({ preventScroll: true });
        } catch {
          el.close.focus();
        }
      });
    }

    function closeCaptureViewer() {
      if (lib.actions) lib.actions.closeContextMenu();
      shownPath = '';
      mediaKind = 'image';
      flags.held = false;
      hideLens();
      el.overlay.hidden = true;
      el.overlay.setAttribute('aria-hidden', 'true');
      destroyPlayer();
      el.img.removeAttribute('src');
      el.img.hidden = false;
      el.videoRoot.hidden = true;
      el.stage.classList.remove('captured-image-zoom-stage--video');
      el.lensImg.removeAttribute('src');
      removeEscape();
    }

    function installEscape() {
      if (escapeHandler) return;
      escapeHandler = (event) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        event.stopPropagation();
        if (lib.actions && lib.actions.isContextMenuOpen()) lib.actions.closeContextMenu();
        else closeCaptureViewer();
      };
      root.addEventListener('keydown', escapeHandler, true);
    }

    function removeEscape() {
      if (!escapeHandler) return;
      root.removeEventListener('keydown', escapeHandler, true);
      escapeHandler = null;
    }

    el.close.addEventListener('click', closeCaptureViewer);
    el.backdrop.addEventListener('click', closeCaptureViewer);
    el.img.draggable = false;
    el.img.addEventListener('dragstart', (event) => event.preventDefault());
    root.addEventListener('pixtrove-session-dismiss-modals', () => {
      if (lib.actions) lib.actions.closeContextMenu();
      if (isOpen()) closeCaptureViewer();
    });
    root.addEventListener('pixtrove-settings-saved', () => {
      if (isOpen()) readConfig();
    });
    el.scroll.addEventListener('contextmenu', (event) => {
      if (!isOpen() || !lib.actions) return;
      event.preventDefault();
      const key = [...lib.state.pathMeta.keys()].find((p) => lib.equivalent(p, shownPath));
      const meta = key === undefined ? null : lib.state.pathMeta.get(key);
      lib.actions.openCapturesContextMenu(event.clientX, event.clientY, shownPath,
        meta ? meta.missingOnDisk === true : false, meta ? meta.cloudShareUrl || '' : '',
        meta ? meta.linkedToCloud === true : false, meta ? meta.filetype || '' : '');
    });

    el.img.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || !config.enabled || mediaKind !== 'image') return;
      event.preventDefault();
      flags.held = true;
      lens.zoom = config.zoom;
      lens.size = config.size;
      el.lens.classList.toggle('capture-viewer-magnifier-lens--square', config.squareLens);
      el.lens.classList.toggle('capture-viewer-magnifier-lens--nearest-neighbor', config.nearestNeighbor);
      pointer = { x: event.clientX, y: event.clientY };
      flags.overImage = true;
      drawLens();
    });
    root.addEventListener('pointerup', (event) => {
      if (event.button !== 0 || !flags.held) return;
      flags.held = false;
      hideLens();
    });
    root.addEventListener('pointermove', (event) => {
      if (!isOpen() || mediaKind !== 'image' || !config.enabled) return;
      pointer = { x: event.clientX, y: event.clientY };
      const r = el.img.getBoundingClientRect();
      flags.overImage = pointer.x >= r.left && pointer.x <= r.right && pointer.y >= r.top && pointer.y <= r.bottom;
      drawLens();
    });
    root.addEventListener('wheel', (event) => {
      if (!lensVisible()) return;
      event.preventDefault();
      event.stopPropagation();
      Object.assign(lens, lensAfterWheel(lens, event, config));
      drawLens();
    }, { passive: false, capture: true });
    for (const type of ['keydown', 'keyup']) {
      root.addEventListener(type, (event) => {
        flags.shift = event.shiftKey;
      });
    }
    if (root.captureViewer && typeof root.captureViewer.onOpenCaptureFromPath === 'function') {
      root.captureViewer.onOpenCaptureFromPath((payload) => {
        const p = typeof payload.path === 'string' ? payload.path.trim() : '';
        if (!p) return;
        showPanel('captures');
        root.requestAnimationFrame(() => openCapturePreview(p, { filetype: payload.filetype }));
      });
    }
    if (root.i18n && typeof root.i18n.onChange === 'function') {
      root.i18n.onChange(() => {
        if (isOpen()) root.i18n.applyDom(el.overlay);
      });
    }

    const viewer = {
      openCapturePreview,
      closeCaptureViewer,
      isOpen,
      shownPath: () => shownPath,
    };
    root.openCapturePreview = openCapturePreview;
    root.closeCaptureViewer = closeCaptureViewer;
    return viewer;
  }

  root.PixtroveCaptureViewer = { create, magnifierConfig, lensAfterWheel, primaryMime };
})(typeof window !== 'undefined' ? window : globalThis);
