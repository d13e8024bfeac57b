'use strict';
// Stills of videos for the libraries: a frame near the start drawn from a hidden
// video element, kept in a small memory cache (least recently used out first) and
// in the web view's IndexedDB. The video is loaded with a metadata-only preload,
// so only the ranges needed for one frame are read. Installs
// `window.PixtroveVideoThumb`.
(function (root) {
  const MEMORY_CAP = 200;
  const DB_NAME = 'pixtrove-video-thumbs';
  const DB_VERSION = 1;
  const STORE = 'jpeg';
  const JPEG_QUALITY = 0.72;
  const DEFAULT_TIMEOUT_MS = 16000;
  const VIDEO_PATH_EXTENSIONS = ['mp4', 'webm', 'mov', 'mkv', 'avi', 'm4v', 'ogv'];

  class LruCache {
    constructor(cap) {
      this.cap = cap;
      this.map = new Map();
    }
    get(key) {
      if (!this.map.has(key)) return undefined;
      const value = this.map.get(key);
      this.map.delete(key);
      this.map.set(key, value);
      return value;
    }
    set(key, value) {
      this.map.delete(key);
      this.map.set(key, value);
      while (this.map.size > this.cap) this.map.delete(this.map.keys().next().value);
    }
    clear() {
      this.map.clear();
    }
    get size() {
      return this.map.size;
    }
    values() {
      return this.map.values();
    }
  }

  // 32-bit FNV-1a over the UTF-16 code units, as 8 lower-case hex digits.
  function fnv1a32(input) {
    const s = String(input);
    let hash = 0x811c9dc5;
    for (let i = 0; i < s.length; i += 1) {
      hash ^= s.charCodeAt(i);
      hash = Math.imul(hash, 0x01000193) >>> 0;
    }
    return hash.toString(16).padStart(8, '0');
  }

  function isVideoPath(value) {
    let s = typeof value === 'string' ? value.trim() : '';
    if (!s) return false;
    try {
      if (/^[a-z][a-z0-9+.-]*:\/\//i.test(s)) s = new URL(s).pathname;
    } catch {
      /* not a URL: the text itself */
    }
    s = s.toLowerCase();
    const dot = s.lastIndexOf('.');
    return dot >= 0 && VIDEO_PATH_EXTENSIONS.includes(s.slice(dot + 1));
  }

  const sizePart = (size) => {
    const n = Number(size);
    return typeof size === 'number' && Number.isFinite(n) ? String(Math.trunc(n)) : '0';
  };

  // The path is kept as written: two paths that differ in letter case are two files.
  function buildLocalCaptureThumbCacheKey(path, checksum, size) {
    const p = typeof path === 'string' ? path.trim() : '';
    const sum = typeof checksum === 'string' ? checksum.trim().toLowerCase() : '';
    if (/^[0-9a-f]{64}$/.test(sum)) return `v1|${p}|${sum}`;
    return `v1|${p}|s:${sizePart(size)}`;
  }

  function buildCloudVideoThumbCacheKey(shortId, mediaUrl, size) {
    const url = typeof mediaUrl === 'string' ? mediaUrl.trim() : '';
    if (!url) return null;
    const hash = fnv1a32(url);
    const id = typeof shortId === 'string' ? shortId.trim() : '';
    return `cv|v1|${id || `u${hash}`}|${hash}|s:${sizePart(size)}`;
  }

  // 2 % into the video, at least 0.05 s in and 0.05 s before its end.
  function stillSeekTime(duration) {
    if (!(typeof duration === 'number' && Number.isFinite(duration) && duration > 0)) return 0.08;
    const t = Math.min(Math.max(duration * 0.02, 0.05), duration - 0.05);
    return Number.isFinite(t) && t >= 0.02 ? t : 0.05;
  }

  // Stills are made at most as large as the image thumbnails (320 px on the longer
  // side): they are shown in a 48 px square or a library tile, and a still at the
  // video's own size kept its whole picture decoded in the page (3.5 MiB at 720p,
  // 31.6 MiB at 4K, each, not given back once the still had left the page), besides
  // its text in both caches.
  const STILL_MAX_SIDE = 320;

  // The still's size for a video of w x h: the same shape, never enlarged.
  function stillSize(w, h) {
    const scale = Math.min(1, STILL_MAX_SIDE / Math.max(w, h));
    return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) };
  }

  const memory = new LruCache(MEMORY_CAP);
  let dbPromise = null;

  function openDb() {
    if (dbPromise) return dbPromise;
    dbPromise = new Promise((resolve) => {
      let request;
      try {
        request = root.indexedDB.open(DB_NAME, DB_VERSION);
      } catch {
        resolve(null);
        return;
      }
      request.onupgradeneeded = () => {
        const db = request.result;
        if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE);
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => resolve(null);
      request.onblocked = () => resolve(null);
    });
    return dbPromise;
  }

  function storeRequest(mode, run) {
    return openDb().then((db) => new Promise((resolve) => {
      if (!db) {
        resolve(undefined);
        return;
      }
      try {
        const request = run(db.transaction(STORE, mode).objectStore(STORE));
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => resolve(undefined);
      } catch {
        resolve(undefined);
      }
    }));
  }

  async function dbGet(key) {
    const value = await storeRequest('readonly', (store) => store.get(key));
    return typeof value === 'string' && value.startsWith('data:image') ? value : null;
  }

  function dbPut(key, value) {
    return storeRequest('readwrite', (store) => store.put(value, key));
  }

  function makeImage(src, className) {
    const img = root.document.createElement('img');
    img.decoding = 'async';
    img.alt = '';
    img.draggable = false;
    if (className) img.className = className;
    img.src = src;
    return img;
  }

  function releaseVideo(video) {
    try {
      video.pause();
      video.removeAttribute('src');
      video.load();
    } catch {
      /* already gone */
    }
    video.remove();
  }

  // Luma weights of the frame's colour matrix (BT.601 unless it says otherwise).
  function lumaWeights(matrix) {
    if (matrix === 'bt709') return [0.2126, 0.0722];
    if (matrix === 'bt2020-ncl') return [0.2627, 0.0593];
    return [0.299, 0.114];
  }

  // Averages each box of the frame's visible w x h planes (I420, I420A or NV12, as
  // `VideoFrame.copyTo` lays them out) into one pixel of `out` (RGBA, width x height)
  // and converts it to RGB by the frame's colour space. A box is sampled on a grid of
  // at most 4 x 4 points, so averaging a 4K frame costs no more than a small one.
  const BOX_SAMPLES = 4;
  function yuvToRgba(format, data, layout, w, h, colorSpace, width, height, out) {
    const [kr, kb] = lumaWeights(colorSpace && colorSpace.matrix);
    const full = Boolean(colorSpace && colorSpace.fullRange);
    const yScale = full ? 1 : 255 / 219;
    const cScale = full ? 1 : 255 / 224;
    const yFloor = full ? 0 : 16;
    const nv12 = format === 'NV12';
    const [yp, up] = layout;
    const vp = nv12 ? layout[1] : layout[2];
    const cw = Math.ceil(w / 2);
    const ch = Math.ceil(h / 2);
    const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : v);
    for (let oy = 0; oy < height; oy += 1) {
      const y0 = Math.floor((oy * h) / height);
      const y1 = Math.max(y0 + 1, Math.floor(((oy + 1) * h) / height));
      const cy0 = Math.min(ch - 1, y0 >> 1);
      const cy1 = Math.max(cy0 + 1, Math.min(ch, y1 >> 1));
      for (let ox = 0; ox < width; ox += 1) {
        const x0 = Math.floor((ox * w) / width);
        const x1 = Math.max(x0 + 1, Math.floor(((ox + 1) * w) / width));
        const cx0 = Math.min(cw - 1, x0 >> 1);
        const cx1 = Math.max(cx0 + 1, Math.min(cw, x1 >> 1));
        const stepX = Math.ceil((x1 - x0) / BOX_SAMPLES);
        const stepY = Math.ceil((y1 - y0) / BOX_SAMPLES);
        let sy = 0;
        let ny = 0;
        for (let y = y0; y < y1; y += stepY) {
          const row = yp.offset + y * yp.stride;
          for (let x = x0; x < x1; x += stepX) {
            sy += data[row + x];
            ny += 1;
          }
        }
        const cStepX = Math.ceil((cx1 - cx0) / BOX_SAMPLES);
        const cStepY = Math.ceil((cy1 - cy0) / BOX_SAMPLES);
        let su = 0;
        let sv = 0;
        let n = 0;
        for (let y = cy0; y < cy1; y += cStepY) {
          const uRow = up.offset + y * up.stride;
          const vRow = vp.offset + y * vp.stride;
          for (let x = cx0; x < cx1; x += cStepX) {
            su += data[nv12 ? uRow + 2 * x : uRow + x];
            sv += data[nv12 ? vRow + 2 * x + 1 : vRow + x];
            n += 1;
          }
        }
        const Y = (sy / ny - yFloor) * yScale;
        const U = (su / n - 128) * cScale;
        const V = (sv / n - 128) * cScale;
        const r = Y + 2 * (1 - kr) * V;
        const b = Y + 2 * (1 - kb) * U;
        const g = (Y - kr * r - kb * b) / (1 - kr - kb);
        const i = 4 * (oy * width + ox);
        out[i] = clamp(Math.round(r));
        out[i + 1] = clamp(Math.round(g));
        out[i + 2] = clamp(Math.round(b));
        out[i + 3] = 255;
      }
    }
  }

  // The video's current frame, width x height, read from the decoded frame's own
  // planes; nothing when the engine cannot hand them out in an 8-bit layout. Drawing
  // the video onto a canvas instead left one picture of the video's size in the
  // engine's shared memory per still made (60 stills of 720p videos: 224 MiB, kept).
  async function framePixels(video, width, height) {
    if (typeof root.VideoFrame !== 'function' || typeof root.ImageData !== 'function') return null;
    let frame;
    try {
      frame = new root.VideoFrame(video);
    } catch {
      return null;
    }
    try {
      if (!['I420', 'I420A', 'NV12'].includes(frame.format)) return null;
      const { width: w, height: h } = frame.visibleRect;
      const data = new Uint8Array(frame.allocationSize());
      const layout = await frame.copyTo(data);
      const pixels = new root.ImageData(width, height);
      yuvToRgba(frame.format, data, layout, w, h, frame.colorSpace, width, height, pixels.data);
      return pixels;
    } catch {
      return null;
    } finally {
      frame.close();
    }
  }

  // The video's current frame as a JPEG data URL of the still's size, or nothing.
  async function frameAsJpeg(video) {
    const w = video.videoWidth;
    const h = video.videoHeight;
    if (!w || !h) return null;
    try {
      const { width, height } = stillSize(w, h);
      const pixels = await framePixels(video, width, height);
      const canvas = root.document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      if (pixels) canvas.getContext('2d').putImageData(pixels, 0, 0);
      else canvas.getContext('2d').drawImage(video, 0, 0, width, height);
      const url = canvas.toDataURL('image/jpeg', JPEG_QUALITY);
      return url.startsWith('data:image') ? url : null;
    } catch {
      return null;
    }
  }

  function append(parent, source, options = {}) {
    const onFailed = typeof options.onFailed === 'function' ? options.onFailed : () => {};
    const timeoutMs = typeof options.timeoutMs === 'number' && options.timeoutMs > 0 ? options.timeoutMs : DEFAULT_TIMEOUT_MS;
    const key = typeof options.cacheKey === 'string' && options.cacheKey.trim() ? options.cacheKey.trim() : null;
    const className = typeof options.className === 'string' ? options.className : '';
    if (!parent || !source) {
      onFailed();
      return;
    }
    if (key) {
      const hit = memory.get(key);
      if (hit) {
        parent.replaceChildren(makeImage(hit, className));
        return;
      }
    }

    let committed = false;
    let failed = false;
    let timer = null;
    const video = root.document.createElement('video');

    // A tile drawn again meanwhile is no longer connected: its still goes to the
    // cache for the new tile, and the video is let go either way (a video kept for
    // a tile that is gone held its decoder and frames for the rest of the run).
    const commit = (dataUrl, persist) => {
      if (committed) return;
      committed = true;
      clearTimeout(timer);
      if (key) memory.set(key, dataUrl);
      releaseVideo(video);
      if (parent.isConnected) parent.replaceChildren(makeImage(dataUrl, className));
      if (persist && key) dbPut(key, dataUrl);
    };
    const fail = () => {
      if (failed) return;
      failed = true;
      clearTimeout(timer);
      releaseVideo(video);
      if (committed) return;
      if (!key) {
        onFailed();
        return;
      }
      dbGet(key).then((stored) => {
        if (stored) commit(stored, false);
        else if (!committed) onFailed();
      });
    };

    if (key) {
      dbGet(key).then((stored) => {
        if (stored) commit(stored, false);
      });
    }

    video.muted = true;
    video.defaultMuted = true;
    video.playsInline = true;
    video.controls = false;
    video.disablePictureInPicture = true;
    video.preload = 'metadata';
    video.setAttribute('aria-hidden', 'true');
    video.className = `${className} pixtrove-vthumb-loading`.trim();
    video.addEventListener('loadedmetadata', () => {
      try {
        video.currentTime = stillSeekTime(video.duration);
      } catch {
        fail();
      }
    });
    video.addEventListener('seeked', () => {
      if (committed || failed) return;
      frameAsJpeg(video).then((still) => {
        if (committed || failed || !still) return; // no picture yet: the timer decides
        clearTimeout(timer);
        commit(still, true);
      });
    });
    video.addEventListener('error', fail);
    // Never in the document: a video there, however small, is composited, and each
    // one left frame buffers of the video's size behind in the web engine.
    timer = setTimeout(fail, timeoutMs);
    video.src = source;
  }

  async function getThumbCacheStatsAsync() {
    let memoryBytesApprox = 0;
    for (const value of memory.values()) memoryBytesApprox += 2 * value.length;
    const stats = { memoryEntries: memory.size, memoryBytesApprox, idbEntries: 0, idbBytesApprox: 0 };
    const db = await openDb();
    if (!db) return stats;
    await new Promise((resolve) => {
      try {
        const request = db.transaction(STORE, 'readonly').objectStore(STORE).openCursor();
        request.onsuccess = () => {
          const cursor = request.result;
          if (!cursor) {
            resolve();
            return;
          }
          const value = cursor.value;
          stats.idbEntries += 1;
          if (typeof value === 'string') stats.idbBytesApprox += 2 * value.length;
          else if (value && typeof value.byteLength === 'number') stats.idbBytesApprox += value.byteLength;
          else if (value && typeof value.size === 'number') stats.idbBytesApprox += value.size;
          cursor.continue();
        };
        request.onerror = () => resolve();
      } catch {
        resolve();
      }
    });
    return stats;
  }

  async function clearThumbCacheAsync() {
    memory.clear();
    const pending = dbPromise;
    dbPromise = null;
    const db = pending ? await pending : null;
    if (db) db.close();
    await new Promise((resolve) => {
      try {
        const request = root.indexedDB.deleteDatabase(DB_NAME);
        request.onsuccess = resolve;
        request.onerror = resolve;
        request.onblocked = resolve;
      } catch {
        resolve();
      }
    });
  }

  root.PixtroveVideoThumb = {
    isVideoPath,
    buildLocalCaptureThumbCacheKey,
    buildCloudVideoThumbCacheKey,
    append,
    getThumbCacheStatsAsync,
    clearThumbCacheAsync,
    // The still of a video's current frame, for the list rows' own grab.
    frameAsJpeg,
    // Pure pieces, for the tests and the libraries.
    fnv1a32,
    stillSeekTime,
    stillSize,
    yuvToRgba,
    LruCache,
    MEMORY_CAP,
  };
})(typeof window !== 'undefined' ? window : globalThis);
