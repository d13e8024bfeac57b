'use strict';
// The pure rules of the capture libraries, shared by the local and the cloud panel:
// media classes and the format sub-filter, the page-size choice and the pagination
// figures, file sizes, upload kinds, capture-path comparison and the selection.
// Installs `window.PixtroveLibraryRules` and the sub-filter helpers as page globals.
(function (root) {
  // The page's one number formatter (number-format.js), or the module beside us under Node.
  const numbers = () =>
    (root && root.pixtroveNumbers) || (typeof require === 'function' ? require('./number-format.js') : null);
  const IMAGE_MIMES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];
  const VIDEO_MIMES = ['video/mp4', 'video/webm', 'video/quicktime', 'video/x-msvideo', 'video/x-matroska'];
  const MIME_LABEL_SUFFIX = {
    'image/png': 'mimeFormatPng',
    'image/jpeg': 'mimeFormatJpeg',
    'image/webp': 'mimeFormatWebp',
    'image/gif': 'mimeFormatGif',
    'video/mp4': 'mimeFormatMp4',
    'video/webm': 'mimeFormatWebm',
    'video/quicktime': 'mimeFormatMov',
    'video/x-msvideo': 'mimeFormatAvi',
    'video/x-matroska': 'mimeFormatMkv',
  };
  const VIDEO_EXTENSIONS = ['mp4', 'webm', 'mov', 'avi', 'mkv'];
  const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp'];
  const UPLOAD_IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif'];
  const PAGE_SIZE_PRESETS = [12, 24, 48, 96, 100];
  const DEFAULT_PAGE_SIZE = 24;

  const text = (v) => (typeof v === 'string' ? v : '');
  const lowerTrim = (v) => text(v).trim().toLowerCase();

  function lastPathComponent(p) {
    const s = text(p);
    return s.slice(Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')) + 1);
  }

  // The text after the last "." of the last path component, lower-cased; '' without one.
  function pathExtension(p) {
    const name = lastPathComponent(text(p).trim());
    const dot = name.lastIndexOf('.');
    return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  }

  function isVideoPathLike(p) {
    const thumbs = root.PixtroveVideoThumb;
    return Boolean(thumbs && typeof thumbs.isVideoPath === 'function' && thumbs.isVideoPath(p));
  }

  // "video", "image" or "" for an entry of path p and MIME type ft.
  function libraryMediaClass(p, ft) {
    const mime = lowerTrim(ft);
    const ext = pathExtension(p);
    if (mime.startsWith('video/') || isVideoPathLike(p) || VIDEO_EXTENSIONS.includes(ext)) return 'video';
    if (mime.startsWith('image/') || IMAGE_EXTENSIONS.includes(ext)) return 'image';
    return '';
  }

  function libraryRowMatchesMediaFilter(mediaFilter, mediaClass) {
    if (mediaFilter === 'videos') return mediaClass === 'video';
    if (mediaFilter === 'images') return mediaClass === 'image';
    return true;
  }

  function normalizeLibraryMediaFilter(value) {
    return value === 'images' || value === 'videos' ? value : 'all';
  }

  function inferCanonicalLibraryMime(ext, mime, mediaClass) {
    const e = lowerTrim(ext);
    const m = lowerTrim(mime);
    if (mediaClass === 'video' || m.startsWith('video/')) {
      if (m === 'video/mp4' || e === 'mp4') return 'video/mp4';
      if (m === 'video/webm' || e === 'webm') return 'video/webm';
      if (m === 'video/quicktime' || e === 'mov') return 'video/quicktime';
      if (m === 'video/x-msvideo' || m.includes('msvideo') || m === 'video/avi' || e === 'avi') return 'video/x-msvideo';
      if (m.includes('matroska') || e === 'mkv') return 'video/x-matroska';
      return '';
    }
    if (mediaClass === 'image' || m.startsWith('image/')) {
      if (m === 'image/png' || e === 'png') return 'image/png';
      if (m === 'image/jpeg' || m === 'image/jpg' || e === 'jpg' || e === 'jpeg') return 'image/jpeg';
      if (m === 'image/webp' || e === 'webp') return 'image/webp';
      if (m === 'image/gif' || e === 'gif') return 'image/gif';
    }
    return '';
  }

  function coerceLibraryMimeSubfilterForMainMedia(raw, mediaFilter) {
    const value = raw === undefined || raw === null ? 'all' : lowerTrim(raw);
    if (value === 'all') return 'all';
    if (!IMAGE_MIMES.includes(value) && !VIDEO_MIMES.includes(value)) return 'all';
    if (mediaFilter === 'images' && VIDEO_MIMES.includes(value)) return 'all';
    if (mediaFilter === 'videos' && IMAGE_MIMES.includes(value)) return 'all';
    return value;
  }

  function libraryRowMatchesMimeSubfilter(subfilter, canonicalMime) {
    const wanted = lowerTrim(subfilter);
    if (wanted === 'all') return true;
    const have = lowerTrim(canonicalMime);
    return have !== '' && have === wanted;
  }

  // Fills the select for the media filter and answers the sub-filter it now shows.
  // `label` maps a key suffix ("mimeFormatPng") to the option's text.
  function rebuildLibraryMimeSubfilterSelect(select, mediaFilter, storedValue, label) {
    const coerced = coerceLibraryMimeSubfilterForMainMedia(storedValue, mediaFilter);
    if (!select) return coerced;
    const doc = select.ownerDocument;
    const option = (value, suffix) => {
      const el = doc.createElement('option');
      el.value = value;
      el.textContent = label(suffix);
      return el;
    };
    const group = (suffix, mimes) => {
      const el = doc.createElement('optgroup');
      el.label = label(suffix);
      for (const mime of mimes) el.appendChild(option(mime, MIME_LABEL_SUFFIX[mime]));
      return el;
    };
    select.replaceChildren(option('all', 'mimeFormatAll'));
    if (mediaFilter === 'images' || mediaFilter === 'videos') {
      for (const mime of mediaFilter === 'images' ? IMAGE_MIMES : VIDEO_MIMES) {
        select.appendChild(option(mime, MIME_LABEL_SUFFIX[mime]));
      }
    } else {
      select.append(group('mimeFormatGroupImages', IMAGE_MIMES), group('mimeFormatGroupVideos', VIDEO_MIMES));
    }
    select.value = coerced;
    return select.value === coerced ? coerced : 'all';
  }

  // Rounded and held to 1..100; what is no number becomes the default.
  function clampLibraryPageSize(value) {
    if (typeof value !== 'number' && typeof value !== 'string') return DEFAULT_PAGE_SIZE;
    if (typeof value === 'string' && value.trim() === '') return DEFAULT_PAGE_SIZE;
    const n = Math.round(Number(value));
    if (!Number.isFinite(n)) return DEFAULT_PAGE_SIZE;
    return Math.min(100, Math.max(1, n));
  }

  function libraryPageSizeChoices(total) {
    const cap = Math.min(100, Math.max(0, Math.floor(total)));
    const choices = new Set(PAGE_SIZE_PRESETS.filter((p) => p <= cap));
    if (cap >= 1) choices.add(cap);
    return [...choices].sort((a, b) => a - b);
  }

  // The page size for `total` passing entries: the clamped size when it is a
  // choice, else the largest choice under it; never above the total.
  function chooseLibraryPageSize(pageSize, total) {
    const choices = libraryPageSizeChoices(total);
    const size = clampLibraryPageSize(pageSize);
    if (!choices.length) return size;
    let pick = choices.includes(size) ? size : null;
    if (pick === null) {
      const below = choices.filter((c) => c <= size);
      pick = below.length ? below[below.length - 1] : choices[choices.length - 1];
    }
    if (pick > total) pick = choices[0];
    return pick;
  }

  function libraryLastPageIndex(total, size) {
    return total > 0 ? Math.ceil(total / size) - 1 : 0;
  }

  // The slice bounds of a page, the index lowered onto the last page when past it.
  function libraryPageSlice(pageIndex, total, size) {
    const index = Math.max(0, Math.min(Math.floor(pageIndex) || 0, libraryLastPageIndex(total, size)));
    const start = index * size;
    return { pageIndex: index, start, end: Math.min(total, start + size) };
  }

  function libraryPaginationFigures(total, size, offset, count) {
    const pages = Math.max(1, Math.ceil(total / size));
    return {
      hidden: total === 0,
      start: count > 0 ? offset + 1 : 0,
      end: offset + count,
      total,
      page: Math.min(pages, Math.floor(offset / size) + 1),
      pages,
      prevDisabled: offset === 0,
      nextDisabled: offset + size >= total,
    };
  }

  function formatLibraryFileSize(bytes, locale) {
    return numbers().formatBytes(bytes, locale);
  }

  // "video" or "image" when an upload takes the path's extension, else "".
  function uploadKindForPath(p) {
    const ext = pathExtension(p);
    if (VIDEO_EXTENSIONS.includes(ext)) return 'video';
    if (UPLOAD_IMAGE_EXTENSIONS.includes(ext)) return 'image';
    return '';
  }

  function hasVideoExtension(p) {
    return VIDEO_EXTENSIONS.includes(pathExtension(p));
  }

  // Capture paths are equal as written: Linux file systems tell letter case apart.
  function pathsEquivalentCapturePaths(a, b, platform) {
    const x = text(a).trim();
    const y = text(b).trim();
    if (!x || !y) return false;
    return platform === 'win32' ? x.toLowerCase() === y.toLowerCase() : x === y;
  }

  function findEquivalentPath(paths, p, platform) {
    for (const candidate of paths) {
      if (pathsEquivalentCapturePaths(candidate, p, platform)) return candidate;
    }
    return null;
  }

  // Trimmed, non-empty, each once (first form kept).
  function uniqueCapturePaths(paths, platform) {
    const out = [];
    for (const raw of Array.isArray(paths) ? paths : []) {
      const p = text(raw).trim();
      if (p && findEquivalentPath(out, p, platform) === null) out.push(p);
    }
    return out;
  }

  // The paths from the anchor to the clicked index, both included, in page order.
  function selectionRange(orderedPaths, anchorIndex, clickedIndex) {
    const valid = (i) => Number.isInteger(i) && i >= 0 && i < orderedPaths.length;
    if (!valid(clickedIndex)) return [];
    const anchor = valid(anchorIndex) ? anchorIndex : clickedIndex;
    const from = Math.min(anchor, clickedIndex);
    const to = Math.max(anchor, clickedIndex);
    return orderedPaths.slice(from, to + 1);
  }

  // Ctrl-click: drop the path (every equivalent form) when selected, else add it.
  function toggleSelection(selection, p, platform) {
    let removed = false;
    for (const candidate of [...selection]) {
      if (pathsEquivalentCapturePaths(candidate, p, platform)) {
        selection.delete(candidate);
        removed = true;
      }
    }
    if (!removed) selection.add(text(p).trim());
    return !removed;
  }

  // The kind word of several removal targets: "videos", "images" or "mixed".
  function removalTargetsKind(paths, mimeOf) {
    let videos = 0;
    for (const p of paths) {
      const mime = lowerTrim(mimeOf(p));
      if (mime ? mime.startsWith('video/') : hasVideoExtension(p)) videos += 1;
    }
    if (videos === paths.length) return 'videos';
    return videos === 0 ? 'images' : 'mixed';
  }

  const rules = {
    IMAGE_MIMES,
    VIDEO_MIMES,
    MIME_LABEL_SUFFIX,
    PAGE_SIZE_PRESETS,
    DEFAULT_PAGE_SIZE,
    lastPathComponent,
    pathExtension,
    libraryMediaClass,
    libraryRowMatchesMediaFilter,
    normalizeLibraryMediaFilter,
    inferCanonicalLibraryMime,
    coerceLibraryMimeSubfilterForMainMedia,
    libraryRowMatchesMimeSubfilter,
    rebuildLibraryMimeSubfilterSelect,
    clampLibraryPageSize,
    libraryPageSizeChoices,
    chooseLibraryPageSize,
    libraryLastPageIndex,
    libraryPageSlice,
    libraryPaginationFigures,
    formatLibraryFileSize,
    uploadKindForPath,
    hasVideoExtension,
    pathsEquivalentCapturePaths,
    findEquivalentPath,
    uniqueCapturePaths,
    selectionRange,
    toggleSelection,
    removalTargetsKind,
  };
  root.PixtroveLibraryRules = rules;
  // The cloud panel calls the sub-filter helpers by these names.
  for (const name of ['inferCanonicalLibraryMime', 'coerceLibraryMimeSubfilterForMainMedia',
    'libraryRowMatchesMimeSubfilter', 'rebuildLibraryMimeSubfilterSelect']) {
    root[name] = rules[name];
  }
  root.pathsEquivalentCapturePaths = (a, b) =>
    pathsEquivalentCapturePaths(a, b, root.appInfo ? root.appInfo.platform : undefined);
})(typeof window !== 'undefined' ? window : globalThis);
