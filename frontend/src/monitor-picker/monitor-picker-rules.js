'use strict';
// Rules of the monitor picker page that need no page: reading the initial data,
// wrapping the selection, and the part of the desktop image a card without its own
// preview shows. Installs `window.pixtroveMonitorPickerRules`; under Node it exports
// the same for tests.
(function (root) {
  const CUT_PREVIEW_LIMIT = 960;

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
  const textOr = (value, fallback) => (typeof value === 'string' ? value : fallback);

  // (i mod n + n) mod n: -1 is the last card, n the first.
  function wrapIndex(i, n) {
    if (!(n > 0)) return 0;
    return ((i % n) + n) % n;
  }

  // The answer of monitor_picker_get_init as the page uses it, or why it is not used.
  function readInit(answer) {
    const data = isObject(answer) ? answer : {};
    if (!isObject(answer) || data.error !== undefined) {
      return { usable: false, reason: 'init aborted', detail: data.error !== undefined ? data.error : 'no payload' };
    }
    if (data.ready !== true) return { usable: false, reason: 'init aborted: ready !== true', detail: data };
    const strings = isObject(data.strings) ? data.strings : {};
    const origin = isObject(data.virtualOrigin) ? data.virtualOrigin : {};
    const size = isObject(data.virtualSize) ? data.virtualSize : {};
    const dataUrl = typeof data.virtualDesktopDataUrl === 'string' ? data.virtualDesktopDataUrl.trim() : '';
    return {
      usable: true,
      monitors: Array.isArray(data.monitors) ? data.monitors.filter(isObject) : [],
      strings: {
        title: textOr(strings.title, ''),
        hint: textOr(strings.hint, ''),
        save: textOr(strings.save, '') || 'Save',
        cancel: textOr(strings.cancel, '') || 'Cancel',
      },
      lang: textOr(data.lang, ''),
      origin: { x: isNumber(origin.x) ? origin.x : 0, y: isNumber(origin.y) ? origin.y : 0 },
      size: { width: isNumber(size.width) ? size.width : 1, height: isNumber(size.height) ? size.height : 1 },
      desktopDataUrl: dataUrl.startsWith('data:image/') ? dataUrl : '',
      desktopImagePath: typeof data.virtualDesktopImagePath === 'string' ? data.virtualDesktopImagePath : '',
    };
  }

  // A card's own preview: a data URL of an image, with bounds that give its ratio.
  function ownPreview(monitor) {
    const url = isObject(monitor) ? monitor.previewDataUrl : undefined;
    const bounds = isObject(monitor) && isObject(monitor.bounds) ? monitor.bounds : {};
    if (typeof url !== 'string' || !url.startsWith('data:image/')) return null;
    if (!isNumber(bounds.width) || !isNumber(bounds.height)) return null;
    return { url, width: bounds.width, height: bounds.height };
  }

  // Where a monitor lies in a desktop image of natural size W × H, and the size to
  // draw it at (longer side at most `limit`); null when the bounds are not numbers.
  function cutRect(W, H, bounds, origin, size, limit = CUT_PREVIEW_LIMIT) {
    if (!isObject(bounds) || ![bounds.x, bounds.y, bounds.width, bounds.height].every(isNumber)) return null;
    if (!(W > 0) || !(H > 0)) return null;
    const scaleX = W / size.width;
    const scaleY = H / size.height;
    let sx = Math.round((bounds.x - origin.x) * scaleX);
    let sy = Math.round((bounds.y - origin.y) * scaleY);
    let sw = Math.round(bounds.width * scaleX);
    let sh = Math.round(bounds.height * scaleY);
    sx = Math.min(Math.max(sx, 0), W - 1);
    sy = Math.min(Math.max(sy, 0), H - 1);
    sw = Math.min(Math.max(sw, 1), W - sx);
    sh = Math.min(Math.max(sh, 1), H - sy);
    let tw = sw;
    let th = sh;
    const longer = Math.max(tw, th);
    if (longer > limit) {
      const k = limit / longer;
      tw = Math.max(1, Math.round(tw * k));
      th = Math.max(1, Math.round(th * k));
    }
    return { sx, sy, sw, sh, tw, th };
  }

  // Keys the active picker handles, and what each does.
  function keyAction(key) {
    switch (key) {
      case 'Escape': return 'cancel';
      case 'Enter': return 'save';
      case 'ArrowRight': return 'next';
      case 'ArrowLeft': return 'previous';
      default: return null;
    }
  }

  const rules = { CUT_PREVIEW_LIMIT, wrapIndex, readInit, ownPreview, cutRect, keyAction };
  if (typeof module === 'object' && module && module.exports) module.exports = rules;
  else if (root) root.pixtroveMonitorPickerRules = rules;
})(typeof window !== 'undefined' ? window : null);
