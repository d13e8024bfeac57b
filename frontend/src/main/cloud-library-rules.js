// The rules of the cloud library panel that need no page: page sizes, pages of the
// answers and the pagination figures, the addresses kept, the rows' short ids, media addresses, kinds and formats, the
// size and storage texts, the share link of a video, and the upload toasts.
(function (root) {
  'use strict';
  // The page's one number formatter (number-format.js), or the module beside us under Node.
  const numbers = () =>
    (root && root.pixtroveNumbers) || (typeof require === 'function' ? require('./number-format.js') : null);

  // Page sizes are fixed choices: a size fitted to what one answer counted shrank the
  // page to the rows it had seen and then never asked for more.
  const PAGE_SIZE_CHOICES = [12, 24, 48, 96];
  const URL_MAX_LENGTH = 2048;
  const NESTED_KEYS = ['upload', 'image', 'asset', 'item', 'record'];
  const SHORT_ID_KEYS = ['shortId', 'short_id', 'slug', 'publicId', 'public_id', 'shareSlug', 'share_slug',
    'uploadShortId', 'upload_short_id'];
  const LINK_KEYS = ['pageUrl', 'page_url', 'shareUrl', 'share_url', 'link', 'href'];
  const MEDIA_URL_KEYS = ['directMediaUrl', 'direct_media_url', 'mediaUrl', 'media_url', 'src', 'fileUrl', 'file_url',
    'cdnUrl', 'cdn_url'];
  const MEDIA_FILE_ENDING = /\.(png|jpe?g|webp|gif|bmp|mp4|webm|mov|avi|svg|mkv)$/i;
  const SHORT_ID_SHAPE = /^[A-Za-z0-9_.-]{2,128}$/;
  const VIDEO_EXTENSIONS = ['mp4', 'webm', 'mov', 'avi', 'mkv'];
  const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp'];
  const VIDEO_PATH_ENDING = /\.(mp4|webm|mov|avi|mkv)$/i;

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const textOf = (v) => (typeof v === 'string' ? v.trim() : '');

  function firstText(row, keys) {
    if (!isObject(row)) return '';
    for (const key of keys) {
      const text = textOf(row[key]);
      if (text) return text;
    }
    return '';
  }

  // The page size for a stored or chosen value: its nearest whole number, then the
  // largest choice not above it (the smallest for less); 24 for anything else.
  function pageSizeOf(value) {
    if (typeof value !== 'number' && !(typeof value === 'string' && value.trim())) return 24;
    const n = Math.round(Number(value));
    if (!Number.isFinite(n)) return 24;
    const below = PAGE_SIZE_CHOICES.filter((c) => c <= n);
    return below.length ? below[below.length - 1] : PAGE_SIZE_CHOICES[0];
  }

  // Total and whether more follow, for an answer of the full list's batches.
  function resolvePagination(data, rows, limit, offset) {
    const p = isObject(data) && isObject(data.pagination) ? data.pagination : {};
    const more = typeof p.hasMore === 'boolean' ? p.hasMore : rows >= limit;
    let total;
    if (typeof p.total === 'number' && Number.isFinite(p.total)) total = p.total;
    else if (rows === 0 && offset === 0 && !more) total = 0;
    else if (!more) total = offset + rows;
    else total = Math.max(offset + rows, offset + limit);
    return { total: Math.max(0, Math.floor(total)), more };
  }

  // One page from an answer to a request of size + 1 rows: at most `size` rows are
  // drawn, whatever the answer holds; more follow when the extra row came, or the
  // service says so by `hasMore` or a total past this page. The total is known only
  // when the service sends one that agrees with the rows (null otherwise).
  function pageOfAnswer(data, size, offset) {
    const uploads = isObject(data) && Array.isArray(data.uploads) ? data.uploads : [];
    const rows = uploads.slice(0, size);
    const p = isObject(data) && isObject(data.pagination) ? data.pagination : {};
    let total = typeof p.total === 'number' && Number.isFinite(p.total) ? Math.floor(p.total) : null;
    if (total !== null && total < offset + rows.length) total = null;
    const more = uploads.length > size || p.hasMore === true || (total !== null && total > offset + rows.length);
    return { rows, more, total };
  }

  // The pagination bar's figures; without a known total the range has no total and
  // the pages no count (`pages` null).
  function paginationFigures(total, size, offset, rows, more) {
    const page = Math.floor(offset / size) + 1;
    const known = typeof total === 'number';
    const pages = known ? Math.max(1, Math.ceil(total / size), page) : null;
    return {
      start: rows > 0 ? offset + 1 : 0, end: offset + rows, total: known ? total : null, page, pages,
      prevDisabled: offset <= 0, nextDisabled: !more,
    };
  }

  // A service address the page may open or copy: http(s), at most 2048 characters,
  // no control characters; '' for anything else.
  function keepableUrl(value) {
    const text = textOf(value);
    if (!text || text.length > URL_MAX_LENGTH || /[\u0000-\u001f\u007f-\u009f]/.test(text)) return '';
    try {
      const url = new URL(text);
      return url.protocol === 'http:' || url.protocol === 'https:' ? text : '';
    } catch {
      return '';
    }
  }

  const looksLikeShortId = (text) => {
    const t = textOf(text);
    return SHORT_ID_SHAPE.test(t) && !/^\d+$/.test(t);
  };

  function shortIdFromUrl(text) {
    let url;
    try {
      url = new URL(textOf(text));
    } catch {
      return '';
    }
    const segments = url.pathname.split('/').filter(Boolean);
    if (!segments.length) return '';
    let last;
    try {
      last = decodeURIComponent(segments[segments.length - 1]);
    } catch {
      return '';
    }
    return !MEDIA_FILE_ENDING.test(last) && SHORT_ID_SHAPE.test(last) ? last : '';
  }

  function flattenRow(row) {
    const flat = { ...row };
    for (const key of NESTED_KEYS) {
      if (isObject(row[key])) Object.assign(flat, row[key]);
    }
    return flat;
  }

  // The short id and media address a row is known by, wherever the service put them.
  function dedupeKeysOf(row) {
    if (!isObject(row)) return { shortId: '', mediaUrl: '' };
    const flat = flattenRow(row);
    let shortId = SHORT_ID_KEYS.map((k) => textOf(flat[k])).find(looksLikeShortId) || '';
    if (!shortId && looksLikeShortId(flat.id)) shortId = textOf(flat.id);
    if (!shortId) shortId = LINK_KEYS.map((k) => shortIdFromUrl(flat[k])).find(Boolean) || '';
    const url = textOf(flat.url);
    if (!shortId && (url.includes('/img/') || url.includes('/vid/'))) shortId = shortIdFromUrl(url);
    return { shortId, mediaUrl: firstText(flat, MEDIA_URL_KEYS) };
  }

  function normalizeRow(row) {
    if (!isObject(row)) return {};
    const copy = { ...row };
    const { shortId, mediaUrl } = dedupeKeysOf(row);
    if (shortId) copy.shortId = shortId;
    if (mediaUrl) {
      copy.directMediaUrl = mediaUrl;
      copy.mediaUrl = mediaUrl;
    }
    return copy;
  }

  function extensionOf(address) {
    let url;
    try {
      url = new URL(address);
    } catch {
      return '';
    }
    const last = url.pathname.split('/').pop() || '';
    const dot = last.lastIndexOf('.');
    return dot < 0 ? '' : last.slice(dot + 1).toLowerCase();
  }

  // Kind and format of a raw row for the filters.
  function classifyRow(row, isVideoPath) {
    const mime = textOf(isObject(row) ? row.mimeType : '').toLowerCase();
    const address = firstText(row, ['directMediaUrl', 'mediaUrl']) || firstText(row, ['thumbnailUrl', 'thumbnail']) ||
      firstText(row, ['pageUrl', 'page_url', 'url']);
    const ext = extensionOf(address);
    const video = mime.startsWith('video/') || Boolean(address && isVideoPath(address)) || VIDEO_EXTENSIONS.includes(ext);
    const image = !video && (mime.startsWith('image/') || IMAGE_EXTENSIONS.includes(ext));
    return { mime, ext, video, image };
  }

  function rowPassesFilters(row, mediaFilter, formatFilter, library, isVideoPath) {
    const kind = classifyRow(row, isVideoPath);
    if (mediaFilter === 'videos' && !kind.video) return false;
    if (mediaFilter === 'images' && !kind.image) return false;
    if (formatFilter === 'all') return true;
    const canonical = library.inferCanonicalLibraryMime(kind.ext, kind.mime, kind.video ? 'video' : kind.image ? 'image' : '');
    return library.libraryRowMatchesMimeSubfilter(formatFilter, canonical);
  }

  const isFilterActive = (mediaFilter, formatFilter) => mediaFilter !== 'all' || formatFilter !== 'all';

  function formatSize(bytes, locale) {
    return numbers().formatBytes(bytes, locale);
  }

  // A storage amount given in MiB, with its unit key.
  function storageFigure(mib, locale) {
    let value = mib;
    let unit = 0;
    while (value >= 1024 && unit < 2) {
      value /= 1024;
      unit += 1;
    }
    const rounded = Math.round(value * 100) / 100;
    const whole = Math.abs(rounded - Math.round(rounded)) < 1e-6;
    const text = new Intl.NumberFormat(locale, { maximumFractionDigits: whole ? 0 : 2 }).format(rounded);
    return { text, unitKey: ['panel.cloud.storageUnitMB', 'panel.cloud.storageUnitGB', 'panel.cloud.storageUnitTB'][unit] };
  }

  // The link a copy writes: a video's "/img/" pages are "/vid/" pages.
  function shareLinkFor(url, isVideo) {
    const text = keepableUrl(url);
    if (!text) return '';
    return isVideo ? text.split('/img/').join('/vid/') : text;
  }

  // The toast of an upload's completion, or null; `explain` turns the back end's error
  // text into the user's sentence. A recording's own save reports here too: its
  // failure is a failed save, not a failed upload.
  function uploadToast(payload, explain = (error) => error) {
    if (!isObject(payload) || payload.libraryManualUpload === true) return null;
    if (payload.ok === true) {
      const video = typeof payload.path === 'string' && VIDEO_PATH_ENDING.test(payload.path);
      const base = payload.linkCopiedToClipboard === true ? 'panel.cloud.uploadSuccessWithLink' : 'panel.cloud.uploadSuccess';
      return { key: video ? `${base}Video` : base, variant: 'success', durationMs: 2600 };
    }
    const error = textOf(payload.error);
    if (!error) return null;
    const vars = { detail: explain(error) };
    if (payload.localRecordingSave !== true) return { key: 'panel.cloud.uploadFailed', vars, variant: 'danger', durationMs: 3400 };
    // A recording's failed save says what of it is left, for longer.
    const folder = textOf(payload.keptIn);
    if (payload.partSaved === true) return { key: 'panel.cloud.recordingCutShort', vars, variant: 'danger', durationMs: 6000 };
    if (folder) return { key: 'panel.cloud.recordingSaveFailedKept', vars: { ...vars, folder }, variant: 'danger', durationMs: 8000 };
    return { key: 'panel.cloud.recordingSaveFailed', vars, variant: 'danger', durationMs: 3400 };
  }

  // The description of a row that the download command takes.
  function downloadRequest(row) {
    return {
      mediaUrl: firstText(row, ['directMediaUrl', 'mediaUrl']),
      originalName: firstText(row, ['originalName', 'displayName']),
      mimeType: typeof row.mimeType === 'string' ? row.mimeType : '',
      shortId: textOf(row.shortId),
      pageUrl: firstText(row, ['pageUrl', 'page_url', 'url']),
      cloudCreatedAt: firstText(row, ['createdAt', 'created_at']),
    };
  }

  // The history entry whose file on this machine is the row's upload or download:
  // matched by short id, else by the hash of the media address; null when none is on disk.
  function localEntryFor(row, entries, mediaHash) {
    if (!isObject(row) || !Array.isArray(entries)) return null;
    const id = textOf(row.shortId).toLowerCase();
    const hash = textOf(mediaHash).toLowerCase();
    const idOf = (entry, key) => textOf(entry[key]).toLowerCase();
    return entries.find((entry) => isObject(entry) && textOf(entry.path) && entry.missingOnDisk !== true
      && ((id && (idOf(entry, 'cloudShortId') === id || idOf(entry, 'cloudDownloadShortId') === id))
        || (hash && idOf(entry, 'cloudDownloadMediaUrlHash') === hash))) || null;
  }

  const api = {
    PAGE_SIZE_CHOICES,
    pageSizeOf,
    resolvePagination,
    pageOfAnswer,
    paginationFigures,
    keepableUrl,
    looksLikeShortId,
    shortIdFromUrl,
    dedupeKeysOf,
    normalizeRow,
    classifyRow,
    rowPassesFilters,
    isFilterActive,
    formatSize,
    storageFigure,
    shareLinkFor,
    uploadToast,
    downloadRequest,
    localEntryFor,
    firstText,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.pixtroveCloudLibraryRules = api;
})(typeof window !== 'undefined' ? window : globalThis);
