'use strict';
// The region overlay's pure rules, kept apart from the page so they can be tested
// without a window: reading the start-up data, coordinate mapping, the selection
// (clamping, the click-selects-a-display rule, handle hits and drags), device
// rectangles for saving and effects, the tool value ranges, the pixelate means and
// the label and toolbar positions. Installs `window.PixtroveRegionOverlayRules`.
(function (root) {
  const MIN_CROP = 8;
  const ADJUST_HIT = 14;
  const HALF_HIT = ADJUST_HIT / 2;
  const REGION_DRAG_THRESHOLD = 5;
  const MIN_EFFECT = 4;
  const DEFAULT_PEN_WIDTH = 3;

  const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const num = (v, fallback = 0) => (finite(v) ? v : fallback);

  // The start-up payload as the page uses it, or { error } when the page must cancel.
  function readInit(payload) {
    const p = isObject(payload) ? payload : {};
    if (p.error || !Array.isArray(p.screens)) return { error: 'no usable overlay data' };
    const vs = isObject(p.virtualSize) ? p.virtualSize : {};
    if (!finite(vs.width) || !finite(vs.height) || vs.width < 1 || vs.height < 1) {
      return { error: 'bad virtual size' };
    }
    const vo = isObject(p.virtualOrigin) ? p.virtualOrigin : {};
    const virtualOrigin = { x: num(vo.x), y: num(vo.y) };
    const virtualSize = { width: vs.width, height: vs.height };
    const pb = p.primaryBounds;
    const primaryBounds = isObject(pb) && finite(pb.x)
      ? { x: pb.x, y: num(pb.y), width: num(pb.width), height: num(pb.height) }
      : { x: virtualOrigin.x, y: virtualOrigin.y, width: virtualSize.width, height: virtualSize.height };
    const ds = isObject(p.desktopImageSize) ? p.desktopImageSize : {};
    const screens = p.screens
      .filter((s) => isObject(s) && isObject(s.bounds))
      .map((s) => ({
        bounds: { x: num(s.bounds.x), y: num(s.bounds.y), width: num(s.bounds.width), height: num(s.bounds.height) },
        dataUrl: typeof s.dataUrl === 'string' ? s.dataUrl : '',
      }));
    return {
      screens,
      virtualOrigin,
      virtualSize,
      primaryBounds,
      strings: isObject(p.strings) ? p.strings : {},
      lang: typeof p.lang === 'string' ? p.lang : '',
      desktopImageSize: { width: Math.round(num(ds.width)), height: Math.round(num(ds.height)) },
      imagePath: typeof p.virtualDesktopImagePath === 'string' ? p.virtualDesktopImagePath.trim() : '',
      desktopDataUrl: typeof p.virtualDesktopDataUrl === 'string' ? p.virtualDesktopDataUrl : '',
      overlaySurface: isObject(p.overlaySurface) ? p.overlaySurface : null,
      ready: p.ready === true,
      imagePending: p.imagePending === true,
    };
  }

  // Where the frozen desktop comes from: the file, else a data URL; '' for none.
  function imageSource(init, convertFileSrc) {
    if (init.imagePath) return convertFileSrc(init.imagePath);
    if (init.desktopDataUrl.startsWith('data:')) return init.desktopDataUrl;
    const first = init.screens[0];
    if (first && first.dataUrl.startsWith('data:')) return first.dataUrl;
    return '';
  }

  // The capture's pixel size from a preferred size and fallbacks, each side at least 1.
  function viewportSize(...candidates) {
    for (const c of candidates) {
      if (c && c.width > 0 && c.height > 0) {
        return { width: Math.max(1, Math.round(c.width)), height: Math.max(1, Math.round(c.height)) };
      }
    }
    return { width: 1, height: 1 };
  }

  // The console warning when the window and the capture differ by more than 2 px; '' when they agree.
  function sizeMismatchWarning(surface, width, height) {
    if (!surface) return '';
    const pw = Math.round(num(surface.physicalWidth));
    const ph = Math.round(num(surface.physicalHeight));
    if (pw < 1 || ph < 1) return '';
    if (Math.abs(pw - width) <= 2 && Math.abs(ph - height) <= 2) return '';
    return `[region-overlay] window ${pw}x${ph} != capture ${width}x${height}; keeping 1:1 capture pixels`;
  }

  function clientToLogical(clientX, clientY, box, vw, vh) {
    return {
      x: ((clientX - box.left) / (box.width || 1)) * vw,
      y: ((clientY - box.top) / (box.height || 1)) * vh,
    };
  }

  function logicalRectForDisplayBounds(b, view) {
    return {
      x: ((b.x - view.virtualOrigin.x) / view.coordW) * view.vw,
      y: ((b.y - view.virtualOrigin.y) / view.coordH) * view.vh,
      w: (b.width / view.coordW) * view.vw,
      h: (b.height / view.coordH) * view.vh,
    };
  }

  function globalFromLogical(lx, ly, view, imageWidth, imageHeight) {
    return {
      x: view.virtualOrigin.x + (lx / view.vw) * imageWidth,
      y: view.virtualOrigin.y + (ly / view.vh) * imageHeight,
    };
  }

  // The display under a click: the first screen whose bounds hold the point (left
  // and top inclusive), else the first screen; null without screens.
  function displayRectAt(screens, lx, ly, view) {
    if (!screens.length) return null;
    const g = { x: view.virtualOrigin.x + (lx / view.vw) * view.coordW, y: view.virtualOrigin.y + (ly / view.vh) * view.coordH };
    const hit = screens.find(({ bounds: b }) => g.x >= b.x && g.x < b.x + b.width && g.y >= b.y && g.y < b.y + b.height);
    return logicalRectForDisplayBounds((hit || screens[0]).bounds, view);
  }

  function normRect(ax, ay, bx, by) {
    return { x: Math.min(ax, bx), y: Math.min(ay, by), w: Math.abs(bx - ax), h: Math.abs(by - ay) };
  }

  const dragMoved = (anchor, x, y) => Math.hypot(x - anchor.x, y - anchor.y) > REGION_DRAG_THRESHOLD;
  const bigEnough = (r) => r.w >= MIN_CROP && r.h >= MIN_CROP;

  function clampRectToViewport(r, vw, vh) {
    let w = clamp(r.w, MIN_CROP, vw);
    let h = clamp(r.h, MIN_CROP, vh);
    const x = clamp(r.x, 0, vw - w);
    const y = clamp(r.y, 0, vh - h);
    if (x + w > vw) w = vw - x;
    if (y + h > vh) h = vh - y;
    w = clamp(w, MIN_CROP, vw - x);
    h = clamp(h, MIN_CROP, vh - y);
    return { x, y, w, h };
  }

  // Which handle of the selection a point is on, or null. Corners win over edges.
  function hitHandle(r, x, y) {
    const right = r.x + r.w;
    const bottom = r.y + r.h;
    const nearTop = Math.abs(y - r.y) <= HALF_HIT;
    const nearBottom = Math.abs(y - bottom) <= HALF_HIT;
    const nearLeft = Math.abs(x - r.x) <= HALF_HIT;
    const nearRight = Math.abs(x - right) <= HALF_HIT;
    const withinX = x >= r.x && x <= right;
    const withinY = y >= r.y && y <= bottom;
    if (nearTop && nearLeft) return 'nw';
    if (nearTop && nearRight) return 'ne';
    if (nearBottom && nearLeft) return 'sw';
    if (nearBottom && nearRight) return 'se';
    if (nearTop && withinX) return 'n';
    if (nearBottom && withinX) return 's';
    if (nearLeft && withinY) return 'w';
    if (nearRight && withinY) return 'e';
    if (x > r.x + HALF_HIT && x < right - HALF_HIT && y > r.y + HALF_HIT && y < bottom - HALF_HIT) return 'move';
    return null;
  }

  const HANDLE_CURSORS = {
    nw: 'nwse-resize', se: 'nwse-resize', ne: 'nesw-resize', sw: 'nesw-resize',
    n: 'ns-resize', s: 'ns-resize', e: 'ew-resize', w: 'ew-resize', move: 'move',
  };
  const handleCursor = (kind) => HANDLE_CURSORS[kind] || 'default';

  // The selection while a handle is dragged from `drag` ({kind, startRect, startMx, startMy}) to (lx, ly).
  function adjustRect(drag, lx, ly, vw, vh) {
    const { x: sx, y: sy, w: sw, h: sh } = drag.startRect;
    const right = sx + sw;
    const bottom = sy + sh;
    let r;
    switch (drag.kind) {
      case 'move': r = { x: sx + lx - drag.startMx, y: sy + ly - drag.startMy, w: sw, h: sh }; break;
      case 'nw': r = normRect(lx, ly, right, bottom); break;
      case 'se': r = normRect(sx, sy, lx, ly); break;
      case 'ne': r = normRect(lx, ly, sx, bottom); break;
      case 'sw': r = normRect(lx, ly, right, sy); break;
      case 'n': { const top = clamp(ly, 0, bottom - MIN_CROP); r = { x: sx, y: top, w: sw, h: bottom - top }; break; }
      case 's': r = { x: sx, y: sy, w: sw, h: clamp(ly - sy, MIN_CROP, vh - sy) }; break;
      case 'e': r = { x: sx, y: sy, w: clamp(lx - sx, MIN_CROP, vw - sx), h: sh }; break;
      case 'w': { const left = clamp(lx, 0, right - MIN_CROP); r = { x: left, y: sy, w: right - left, h: sh }; break; }
      default: r = { ...drag.startRect };
    }
    return clampRectToViewport(r, vw, vh);
  }

  // The eight handle squares' centres: corners and edge midpoints.
  function handlePoints(r) {
    const xs = [r.x, r.x + r.w / 2, r.x + r.w];
    const ys = [r.y, r.y + r.h / 2, r.y + r.h];
    const points = [];
    for (let j = 0; j < 3; j++) {
      for (let i = 0; i < 3; i++) if (i !== 1 || j !== 1) points.push({ x: xs[i], y: ys[j] });
    }
    return points;
  }

  const insideRect = (r, x, y) => x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;

  // The pixel a pen sample lands on, clamped into the canvas.
  const penPixel = (x, y, width, height) => ({
    x: clamp(Math.floor(x), 0, width - 1),
    y: clamp(Math.floor(y), 0, height - 1),
  });

  // The whole-pixel rectangle that a selection saves: at least 1 x 1, inside the canvas.
  function saveRect(r, width, height) {
    const x0 = clamp(Math.floor(r.x), 0, width);
    const y0 = clamp(Math.floor(r.y), 0, height);
    const x1 = Math.min(Math.max(clamp(Math.ceil(r.x + r.w), 0, width), x0 + 1), width);
    const y1 = Math.min(Math.max(clamp(Math.ceil(r.y + r.h), 0, height), y0 + 1), height);
    return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
  }

  // The whole-pixel rectangle a blur or pixelate drag covers; null when under 4 x 4.
  function effectRect(r, width, height) {
    const x0 = clamp(Math.floor(r.x), 0, width - 1);
    const y0 = clamp(Math.floor(r.y), 0, height - 1);
    const x1 = clamp(Math.ceil(r.x + r.w), 0, width);
    const y1 = clamp(Math.ceil(r.y + r.h), 0, height);
    if (x1 - x0 < MIN_EFFECT || y1 - y0 < MIN_EFFECT) return null;
    return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
  }

  // An effect's rectangle clipped to the canvas; null when it is then under 4 x 4
  // (or, for pixelate, was narrower or lower than 2 before clipping).
  function clipEffect(r, width, height, minBefore = 0) {
    if (r.w < minBefore || r.h < minBefore) return null;
    const x = clamp(Math.floor(r.x), 0, width - 1);
    const y = clamp(Math.floor(r.y), 0, height - 1);
    const w = Math.min(Math.floor(r.w), width - x);
    const h = Math.min(Math.floor(r.h), height - y);
    if (w < MIN_EFFECT || h < MIN_EFFECT) return null;
    return { x, y, w, h };
  }

  // A drag rectangle between two points, both first held inside the selection.
  function previewInSelection(anchor, x, y, sel) {
    const cx = (v) => clamp(v, sel.x, sel.x + sel.w);
    const cy = (v) => clamp(v, sel.y, sel.y + sel.h);
    return normRect(cx(anchor.x), cy(anchor.y), cx(x), cy(y));
  }

  const rangeValue = (v, lo, hi) => clamp(Math.round(Number(v)), lo, hi);
  function penWidthValue(v) {
    const n = Number(v);
    return Number.isFinite(n) ? clamp(n, 1, 48) : DEFAULT_PEN_WIDTH;
  }
  const blurStrengthValue = (v) => (Number.isFinite(Number(v)) ? rangeValue(v, 1, 40) : 8);
  const pixelBlockValue = (v) => (Number.isFinite(Number(v)) ? rangeValue(v, 4, 56) : 14);
  const blurRadius = (v) => clamp(Number(v) || 0, 0.5, 48);
  const pixelBlockSize = (v) => Math.max(2, Math.round(Number(v) || 0));
  const penDotRadius = (lineWidth) => Math.max(1, lineWidth / 2);

  // The blocks a pixelation walks: from the top-left corner, the last ones cut at the edges.
  function pixelateBlocks(w, h, bs) {
    const blocks = [];
    for (let y = 0; y < h; y += bs) {
      for (let x = 0; x < w; x += bs) blocks.push({ x, y, w: Math.min(bs, w - x), h: Math.min(bs, h - y) });
    }
    return blocks;
  }

  // Pixelates RGBA data of w x h in place: every block gets its truncated channel means.
  function pixelateData(data, w, h, bs) {
    for (const b of pixelateBlocks(w, h, bs)) {
      const sum = [0, 0, 0, 0];
      for (let y = b.y; y < b.y + b.h; y++) {
        for (let x = b.x; x < b.x + b.w; x++) {
          const i = (y * w + x) * 4;
          for (let c = 0; c < 4; c++) sum[c] += data[i + c];
        }
      }
      const n = b.w * b.h;
      const mean = sum.map((s) => Math.trunc(s / n));
      for (let y = b.y; y < b.y + b.h; y++) {
        for (let x = b.x; x < b.x + b.w; x++) {
          const i = (y * w + x) * 4;
          for (let c = 0; c < 4; c++) data[i + c] = mean[c];
        }
      }
    }
    return data;
  }

  const sizeLabel = (w, h) => `${Math.round(w)} \u00d7 ${Math.round(h)}`;

  // The size chip's top-left corner for a selection at (x, y) and a label this wide.
  function chipPosition(x, y, textWidth, vw, vh) {
    return {
      x: clamp(x + 4, 2, vw - textWidth - 18),
      y: clamp(y + 4, 2, vh - 24),
    };
  }

  // The toolbar's CSS anchor: centred over the primary screen, 10 capture pixels below its top.
  function toolbarAnchor(primary, view, boxWidth, boxHeight) {
    const px = primary.x - view.virtualOrigin.x + primary.width / 2;
    const py = primary.y - view.virtualOrigin.y + 10;
    return { left: (px / view.coordW) * boxWidth, top: (py / view.coordH) * boxHeight };
  }

  const rules = {
    MIN_CROP,
    ADJUST_HIT,
    REGION_DRAG_THRESHOLD,
    readInit,
    imageSource,
    viewportSize,
    sizeMismatchWarning,
    clientToLogical,
    logicalRectForDisplayBounds,
    globalFromLogical,
    displayRectAt,
    normRect,
    dragMoved,
    bigEnough,
    clampRectToViewport,
    hitHandle,
    handleCursor,
    adjustRect,
    handlePoints,
    insideRect,
    penPixel,
    saveRect,
    effectRect,
    clipEffect,
    previewInSelection,
    penWidthValue,
    blurStrengthValue,
    pixelBlockValue,
    blurRadius,
    pixelBlockSize,
    penDotRadius,
    pixelateBlocks,
    pixelateData,
    sizeLabel,
    chipPosition,
    toolbarAnchor,
  };
  root.PixtroveRegionOverlayRules = rules;
  if (typeof module === 'object' && module && module.exports) module.exports = rules;
})(typeof window !== 'undefined' ? window : globalThis);
