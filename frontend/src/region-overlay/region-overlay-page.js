'use strict';
// The region overlay page: the frozen desktop shown 1:1, a selection saved at once
// while nothing is marked, and a small editor (pen, selection handles, blur,
// pixelate) once something is. The rules live in region-overlay-rules.js; this file
// holds the canvases, the tools and the input handling.
(function () {
  const R = window.PixtroveRegionOverlayRules;
  const overlay = window.regionOverlay;
  if (!R || !overlay || typeof overlay.getInit !== 'function' || typeof overlay.cancel !== 'function'
    || typeof overlay.complete !== 'function') return;
  const shellCore = () => (window.__APP_SHELL__ && window.__APP_SHELL__.core) || {};

  const PRIMARY_RGB = '220, 53, 69';
  const TOOLS = [
    { id: 'pen', key: 'toolPen', label: 'Pen' },
    { id: 'adjust', key: 'toolAdjust', label: 'Selection' },
    { id: 'blur', key: 'toolBlur', label: 'Blur' },
    { id: 'pixelate', key: 'toolPixelate', label: 'Pixelate' },
  ];

  let cnv;
  let ctx;
  let stack;
  let frame;
  let toolbar;
  // The drawing canvas is shown and sized to the desktop only once something is
  // drawn on it (a drag's outline, a tool's handles, marks); until then a thin frame
  // element outlines the selection, so the opening's first frame holds little more
  // than the toolbar instead of a desktop-sized canvas painted in software.
  let canvasShown = false;
  // The window draws the frozen desktop itself under this see-through page. The
  // page's copy (decoded once into a bitmap, never changed) is only the source of
  // blur, pixelate and the saved picture, so it loads after the editor is up.
  let frozen;
  let frozenLoad = null;
  // The marks (pen, blur, pixelate) on a transparent layer over the frozen desktop.
  let backing;
  let backingCtx;
  let marked = false;
  let init;
  let view = { vw: 1, vh: 1, coordW: 1, coordH: 1, virtualOrigin: { x: 0, y: 0 } };

  let cropRect = { x: 0, y: 0, w: 1, h: 1 };
  let activeTool = null;
  let hasUsedEditingTools = false;
  let penColor = '#ef4444';
  let penWidthLogical = 3;
  let blurStrengthPx = 8;
  let pixelBlockPx = 14;
  let regionSelecting = false;
  let regionSelAnchor = null;
  let regionSelPreview = null;
  let regionDragMoved = false;
  let adjustDrag = null;
  let adjustBackingSnapshot = null;
  let penDrawing = false;
  let penLast = null;
  let pointerDown = false;
  let censorAnchor = null;
  let censorPreview = null;
  // Set once a save or a cancel has begun: nothing is saved twice.
  let closing = false;
  // Input counts only once the editor of the current opening has started. Input
  // that reaches the page before (the window shows the frozen desktop natively
  // first) is kept and replayed then; input after a close began is dropped until
  // the window is hidden, since until then it is the closing opening's.
  let started = false;
  let pending = [];
  const PENDING_MAX = 256;
  let toolbarParts = null;
  // The page stays loaded between openings; each opening restarts it with a new
  // generation, and anything still awaited for an earlier one is dropped.
  let generation = 0;
  // The back end's word that this opening's picture file is written, and what
  // the load waiting for it resolves.
  let imageWritten = false;
  let imageAwaited = null;

  function cancel() {
    if (closing) return;
    closing = true;
    const gen = generation;
    clearForHiding().then(() => {
      if (gen === generation) return overlay.cancel();
      return undefined;
    }).catch(() => {}).then(() => closed(gen));
  }

  // The window is hidden: whatever comes next is the next opening's. Nothing is
  // pending here unless the back end's word of the hide came first and the next
  // opening's input followed it, which is kept.
  function closed(gen) {
    if (gen !== generation) return;
    started = false;
  }

  function makeCanvas(width, height, alpha = true) {
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    const g = c.getContext('2d', { alpha });
    if (g) g.imageSmoothingEnabled = false;
    return { canvas: c, ctx: g };
  }

  function applyCaptureViewport(size) {
    view = { vw: size.width, vh: size.height, coordW: size.width, coordH: size.height, virtualOrigin: init.virtualOrigin };
    placeToolbar();
  }

  // Only a changed size is set: each assignment reallocates the buffer (4K: 33 MB),
  // and resizing a canvas resets its context.
  function sizeToView(c, g) {
    if (c.width === view.vw && c.height === view.vh) return false;
    c.width = view.vw;
    c.height = view.vh;
    g.imageSmoothingEnabled = false;
    return true;
  }

  function showCanvas() {
    if (canvasShown) return;
    canvasShown = true;
    sizeToView(cnv, ctx);
    cnv.style.display = 'block';
    frame.style.display = 'none';
  }

  // The marks layer at full size, the first time something is marked.
  function ensureBacking() {
    if (sizeToView(backing, backingCtx)) applyPenStyle();
  }

  function placeToolbar() {
    const box = stack.getBoundingClientRect();
    const at = R.toolbarAnchor(init.primaryBounds, view, box.width || window.innerWidth, box.height || window.innerHeight);
    toolbar.style.left = `${box.left + at.left}px`;
    toolbar.style.top = `${box.top + at.top}px`;
  }

  function pointerPoint(event) {
    return R.clientToLogical(event.clientX, event.clientY, stack.getBoundingClientRect(), view.vw, view.vh);
  }

  // ---- painting

  function strokeOutline(g, r, passes) {
    const rect = [r.x + 0.5, r.y + 0.5, Math.max(0, r.w - 1), Math.max(0, r.h - 1)];
    for (const [width, colour] of passes) {
      g.lineWidth = width;
      g.strokeStyle = colour;
      g.strokeRect(...rect);
    }
  }

  function paintSelectionPreview(r) {
    if (!r || r.w < 1 || r.h < 1) return;
    ctx.save();
    ctx.lineJoin = 'round';
    strokeOutline(ctx, r, [[3.5, 'rgba(0, 0, 0, 0.35)'], [2, `rgba(${PRIMARY_RGB}, 0.96)`]]);
    const label = R.sizeLabel(r.w, r.h);
    ctx.font = '12px system-ui,sans-serif';
    const textWidth = ctx.measureText(label).width;
    const at = R.chipPosition(r.x, r.y, textWidth, view.vw, view.vh);
    const chipW = textWidth + 12;
    ctx.beginPath();
    ctx.roundRect(at.x, at.y, chipW, 18, 5);
    ctx.fillStyle = `rgba(${PRIMARY_RGB}, 0.94)`;
    ctx.fill();
    ctx.lineWidth = 1;
    ctx.strokeStyle = 'rgba(0, 0, 0, 0.25)';
    ctx.stroke();
    ctx.fillStyle = 'rgba(255, 255, 255, 0.98)';
    ctx.textBaseline = 'alphabetic';
    ctx.fillText(label, at.x + 6, at.y + 18 - 4);
    ctx.restore();
  }

  function paintSelectionBorder() {
    const d = R.saveRect(cropRect, view.vw, view.vh);
    if (d.w < 2 || d.h < 2) return;
    ctx.save();
    ctx.lineWidth = 2;
    ctx.strokeStyle = `rgba(${PRIMARY_RGB}, 0.93)`;
    ctx.strokeRect(d.x + 1, d.y + 1, d.w - 2, d.h - 2);
    if (activeTool === 'adjust') {
      ctx.lineWidth = 1;
      for (const p of R.handlePoints(cropRect)) {
        const x = Math.round(p.x) - 3;
        const y = Math.round(p.y) - 3;
        ctx.fillStyle = 'rgba(255, 255, 255, 0.95)';
        ctx.fillRect(x, y, 6, 6);
        ctx.strokeStyle = 'rgba(0, 0, 0, 0.65)';
        ctx.strokeRect(x + 0.5, y + 0.5, 5, 5);
      }
    }
    if (censorPreview && censorPreview.w >= 2 && censorPreview.h >= 2) {
      ctx.setLineDash([6, 4]);
      strokeOutline(ctx, censorPreview, [[1.5, 'rgba(250, 204, 21, 0.95)']]);
    }
    ctx.restore();
  }

  // The marks layer as it was in `snapshot` (a plain draw would add to it).
  function restoreBacking(snapshot) {
    backingCtx.save();
    backingCtx.globalCompositeOperation = 'copy';
    backingCtx.drawImage(snapshot, 0, 0);
    backingCtx.restore();
  }

  // The selection's outline while the canvas is not needed, in page pixels.
  function placeFrame() {
    const d = R.saveRect(cropRect, view.vw, view.vh);
    const box = stack.getBoundingClientRect();
    const sx = (box.width || window.innerWidth) / view.vw;
    const sy = (box.height || window.innerHeight) / view.vh;
    Object.assign(frame.style, {
      display: d.w < 2 || d.h < 2 ? 'none' : 'block',
      left: `${box.left + d.x * sx}px`,
      top: `${box.top + d.y * sy}px`,
      width: `${d.w * sx}px`,
      height: `${d.h * sy}px`,
    });
  }

  function paint() {
    // Once closing, the canvas stays as cleared for the hide.
    if (closing) return;
    if (!canvasShown && !marked && !gestureTool && !regionSelecting && activeTool === null) {
      placeFrame();
      return;
    }
    showCanvas();
    ctx.clearRect(0, 0, cnv.width, cnv.height);
    if (marked) ctx.drawImage(backing, 0, 0);
    if (regionSelecting) paintSelectionPreview(regionSelPreview);
    else paintSelectionBorder();
  }

  // ---- effects (the frozen desktop is their source, so they also wipe pen marks)

  function frozenCopy(r) {
    const copy = makeCanvas(r.w, r.h);
    copy.ctx.drawImage(frozen, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
    return copy;
  }

  function applyBlurRegion(rect) {
    const r = R.clipEffect(rect, view.vw, view.vh);
    if (!r) return false;
    const b = R.blurRadius(blurStrengthPx);
    const source = frozenCopy(r);
    ensureBacking();
    // The blur sees only the rectangle's pixels, so its edges fade towards
    // transparent and let what lies under them show through.
    const blurred = makeCanvas(r.w, r.h);
    blurred.ctx.filter = `blur(${b}px)`;
    blurred.ctx.drawImage(source.canvas, 0, 0);
    backingCtx.drawImage(blurred.canvas, r.x, r.y);
    marked = true;
    return true;
  }

  function applyPixelateRegion(rect) {
    const r = R.clipEffect(rect, view.vw, view.vh, 2);
    if (!r) return false;
    const source = frozenCopy(r);
    const data = source.ctx.getImageData(0, 0, r.w, r.h);
    R.pixelateData(data.data, r.w, r.h, R.pixelBlockSize(pixelBlockPx));
    ensureBacking();
    backingCtx.putImageData(data, r.x, r.y);
    marked = true;
    return true;
  }

  // ---- editor state

  function markDirty() {
    if (hasUsedEditingTools) return;
    hasUsedEditingTools = true;
    showDone(true);
  }

  function applyPenStyle() {
    backingCtx.strokeStyle = penColor;
    backingCtx.fillStyle = penColor;
    backingCtx.lineWidth = Math.max(1, penWidthLogical);
    backingCtx.lineJoin = 'round';
    backingCtx.lineCap = 'round';
  }

  function setCursor(cursor) {
    if (cursor) {
      stack.style.cursor = cursor;
      return;
    }
    if (activeTool === 'adjust') stack.style.cursor = 'default';
    else if (activeTool === 'blur' || activeTool === 'pixelate') stack.style.cursor = 'cell';
    else stack.style.cursor = 'crosshair';
  }

  function abandonDrags() {
    if (adjustDrag && adjustBackingSnapshot) restoreBacking(adjustBackingSnapshot);
    regionSelecting = false;
    regionSelAnchor = null;
    regionSelPreview = null;
    regionDragMoved = false;
    adjustDrag = null;
    adjustBackingSnapshot = null;
    penDrawing = false;
    penLast = null;
    pointerDown = false;
    censorAnchor = null;
    censorPreview = null;
  }

  // ---- classic selection

  function beginSelection(point) {
    regionSelecting = true;
    regionSelAnchor = point;
    regionSelPreview = { x: point.x, y: point.y, w: 0, h: 0 };
    regionDragMoved = false;
  }

  function moveSelection(point) {
    if (!regionDragMoved && R.dragMoved(regionSelAnchor, point.x, point.y)) regionDragMoved = true;
    if (regionDragMoved) regionSelPreview = R.normRect(regionSelAnchor.x, regionSelAnchor.y, point.x, point.y);
  }

  function endSelection(point) {
    const anchor = regionSelAnchor;
    const dragged = regionDragMoved || R.dragMoved(anchor, point.x, point.y);
    regionSelecting = false;
    regionSelAnchor = null;
    regionSelPreview = null;
    regionDragMoved = false;
    const next = dragged
      ? R.normRect(anchor.x, anchor.y, point.x, point.y)
      : R.displayRectAt(init.screens, anchor.x, anchor.y, view);
    if (!next || !R.bigEnough(next)) {
      paint();
      return;
    }
    cropRect = R.clampRectToViewport(next, view.vw, view.vh);
    if (!hasUsedEditingTools) commitAndClose();
    else paint();
  }

  // ---- tools: each takes press, move and release in overlay coordinates

  const tools = {
    selection: {
      down(p) { beginSelection(p); },
      move(p) { moveSelection(p); },
      up(p) { endSelection(p); },
    },
    adjust: {
      down(p) {
        const kind = R.hitHandle(cropRect, p.x, p.y);
        if (!kind) {
          beginSelection(p);
          return;
        }
        adjustBackingSnapshot = makeCanvas(view.vw, view.vh).canvas;
        adjustBackingSnapshot.getContext('2d').drawImage(backing, 0, 0);
        adjustDrag = { kind, startRect: { ...cropRect }, startMx: p.x, startMy: p.y };
      },
      move(p) {
        if (regionSelecting) {
          moveSelection(p);
          return;
        }
        if (!adjustDrag) {
          setCursor(R.handleCursor(R.hitHandle(cropRect, p.x, p.y)));
          return;
        }
        restoreBacking(adjustBackingSnapshot);
        cropRect = R.adjustRect(adjustDrag, p.x, p.y, view.vw, view.vh);
      },
      up(p) {
        if (regionSelecting) {
          endSelection(p);
          return;
        }
        if (!adjustDrag) return;
        markDirty();
        adjustDrag = null;
        adjustBackingSnapshot = null;
        setCursor();
      },
    },
    pen: {
      down(p) {
        if (!R.insideRect(cropRect, p.x, p.y)) return false;
        const px = R.penPixel(p.x, p.y, view.vw, view.vh);
        ensureBacking();
        applyPenStyle();
        backingCtx.beginPath();
        backingCtx.arc(px.x, px.y, R.penDotRadius(backingCtx.lineWidth), 0, Math.PI * 2);
        backingCtx.fill();
        backingCtx.beginPath();
        backingCtx.moveTo(px.x, px.y);
        penDrawing = true;
        penLast = px;
        marked = true;
        markDirty();
        return true;
      },
      move(p) {
        if (!penDrawing || !R.insideRect(cropRect, p.x, p.y)) return;
        const px = R.penPixel(p.x, p.y, view.vw, view.vh);
        backingCtx.beginPath();
        backingCtx.moveTo(penLast.x, penLast.y);
        backingCtx.lineTo(px.x, px.y);
        backingCtx.stroke();
        penLast = px;
      },
      up() {
        penDrawing = false;
        penLast = null;
      },
    },
    censor: {
      down(p) {
        if (!R.insideRect(cropRect, p.x, p.y)) return false;
        pointerDown = true;
        censorAnchor = p;
        censorPreview = { x: p.x, y: p.y, w: 0, h: 0 };
        return true;
      },
      move(p) {
        if (pointerDown) censorPreview = R.previewInSelection(censorAnchor, p.x, p.y, cropRect);
      },
      up(p) {
        if (!pointerDown) return;
        const rect = R.effectRect(R.previewInSelection(censorAnchor, p.x, p.y, cropRect), view.vw, view.vh);
        pointerDown = false;
        censorAnchor = null;
        censorPreview = null;
        if (!rect) return;
        const effect = activeTool === 'blur' ? applyBlurRegion : applyPixelateRegion;
        const gen = generation;
        // Normally long loaded by the time a rectangle is drawn.
        whenFrozen().then((ready) => {
          if (!ready || gen !== generation || closing) return;
          if (effect(rect)) markDirty();
          paint();
        });
      },
    },
  };

  function currentTool() {
    if (activeTool === 'pen') return tools.pen;
    if (activeTool === 'adjust') return tools.adjust;
    if (activeTool === 'blur' || activeTool === 'pixelate') return tools.censor;
    return tools.selection;
  }

  // A gesture in progress, and the tool object it belongs to.
  let gestureTool = null;

  // True when the event is for the running opening; otherwise it is kept for the
  // next one (a copy: the event object is not ours to hold) or dropped.
  function live(handler, event) {
    if (started) return !closing;
    if (event.key !== undefined && event.preventDefault) event.preventDefault();
    const copy = {
      type: event.type, key: event.key, repeat: event.repeat, button: event.button,
      clientX: event.clientX, clientY: event.clientY, pointerId: event.pointerId, preventDefault() {},
    };
    const last = pending[pending.length - 1];
    // A move only matters as the latest position before the next press or release.
    if (copy.type === 'pointermove' && last && last.event.type === 'pointermove') pending.pop();
    if (pending.length < PENDING_MAX) pending.push({ handler, event: copy });
    return false;
  }

  function replayPending() {
    const kept = pending;
    pending = [];
    for (const { handler, event } of kept) handler(event);
  }

  function onPointerDown(event) {
    if (!live(onPointerDown, event) || event.button !== 0) return;
    const tool = currentTool();
    const p = pointerPoint(event);
    if (tool.down(p) === false) return;
    gestureTool = tool;
    try {
      stack.setPointerCapture(event.pointerId);
    } catch (_) {
      /* the pointer is already gone */
    }
    paint();
  }

  function onPointerMove(event) {
    if (!live(onPointerMove, event)) return;
    const p = pointerPoint(event);
    if (gestureTool) {
      gestureTool.move(p);
      paint();
    } else if (activeTool === 'adjust') {
      tools.adjust.move(p);
    }
  }

  function onPointerUp(event) {
    if (!live(onPointerUp, event) || event.button !== 0 || !gestureTool) return;
    const tool = gestureTool;
    gestureTool = null;
    try {
      stack.releasePointerCapture(event.pointerId);
    } catch (_) {
      /* not captured */
    }
    tool.up(pointerPoint(event));
    if (!closing) paint();
  }

  function onPointerCancel(event) {
    if (!live(onPointerCancel, event)) return;
    gestureTool = null;
    abandonDrags();
    setCursor();
    paint();
  }

  // ---- toolbar

  function el(tag, className, attrs = {}) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    return node;
  }

  const text = (key, fallback) => (typeof init.strings[key] === 'string' && init.strings[key] ? init.strings[key] : fallback);

  function rangeRow(labelText, id, min, max, value, onInput) {
    const label = el('label', '', { for: id });
    label.textContent = labelText;
    const wrap = el('div', 'toolbar-option-value');
    const input = el('input', '', { type: 'range', id, min: String(min), max: String(max), step: '1' });
    input.value = String(value);
    const out = el('output', '', { for: id });
    out.textContent = String(value);
    input.addEventListener('input', () => {
      out.textContent = String(onInput(input.value));
    });
    wrap.append(input, out);
    return { label, wrap, input, out };
  }

  function showDone(visible) {
    if (!toolbarParts) return;
    const done = toolbarParts.done;
    done.classList.toggle('done-hidden', !visible);
    done.tabIndex = visible ? 0 : -1;
    done.setAttribute('aria-hidden', visible ? 'false' : 'true');
  }

  function refreshToolbar() {
    const { buttons, penRow, effectRow, effect } = toolbarParts;
    for (const [id, button] of Object.entries(buttons)) {
      const on = id === activeTool;
      button.classList.toggle('tool-active', on);
      button.setAttribute('aria-checked', on ? 'true' : 'false');
    }
    penRow.classList.toggle('visible', activeTool === 'pen');
    const effectOn = activeTool === 'blur' || activeTool === 'pixelate';
    effectRow.classList.toggle('visible', effectOn);
    if (effectOn) {
      const blur = activeTool === 'blur';
      effect.label.textContent = blur ? text('blurStrengthLabel', 'Blur strength') : text('pixelBlockLabel', 'Block size');
      effect.input.min = blur ? '1' : '4';
      effect.input.max = blur ? '40' : '56';
      effect.input.value = String(blur ? blurStrengthPx : pixelBlockPx);
      effect.out.textContent = effect.input.value;
    }
  }

  function selectTool(id) {
    gestureTool = null;
    abandonDrags();
    activeTool = activeTool === id ? null : id;
    refreshToolbar();
    setCursor();
    paint();
  }

  function buildToolbar() {
    toolbar.replaceChildren();
    const main = el('div', 'toolbar-main');
    const group = el('div', 'toolbar-segment', {
      role: 'radiogroup',
      'aria-label': text('toolRadiogroupAria', 'Tools - one active; click again to turn off'),
    });
    const buttons = {};
    for (const tool of TOOLS) {
      const button = el('button', 'toolbar-tool-btn', { type: 'button', role: 'radio', 'aria-checked': 'false', 'data-tool': tool.id });
      button.textContent = text(tool.key, tool.label);
      button.addEventListener('click', () => selectTool(tool.id));
      buttons[tool.id] = button;
      group.append(button);
    }
    const done = el('button', 'toolbar-done-btn tool-done', { type: 'button' });
    done.textContent = text('toolDone', 'Done');
    done.addEventListener('click', () => commitAndClose());
    main.append(group, el('div', 'toolbar-divider-v'), done);

    const penRow = el('div', 'toolbar-option-row toolbar-pen-row');
    const colourLabel = el('label', '', { for: 'pen-color' });
    colourLabel.textContent = text('penColorLabel', 'Color');
    const colour = el('input', '', { type: 'color', id: 'pen-color' });
    colour.value = penColor;
    colour.addEventListener('input', () => {
      penColor = colour.value;
      applyPenStyle();
    });
    const colourWrap = el('div', 'toolbar-option-value');
    colourWrap.append(colour);
    const width = rangeRow(text('penWidthLabel', 'Width'), 'pen-width', 1, 48, penWidthLogical, (v) => {
      penWidthLogical = R.penWidthValue(v);
      applyPenStyle();
      return penWidthLogical;
    });
    penRow.append(colourLabel, colourWrap, width.label, width.wrap);

    const effectRow = el('div', 'toolbar-option-row toolbar-effect-row');
    const effect = rangeRow('', 'effect-strength', 1, 40, blurStrengthPx, (v) => {
      if (activeTool === 'pixelate') return (pixelBlockPx = R.pixelBlockValue(v));
      return (blurStrengthPx = R.blurStrengthValue(v));
    });
    effectRow.append(effect.label, effect.wrap);

    toolbar.append(main, penRow, effectRow);
    toolbarParts = { buttons, done, penRow, effectRow, effect };
    showDone(hasUsedEditingTools);
    refreshToolbar();
    toolbar.classList.add('visible');
  }

  // ---- saving

  async function commitAndClose() {
    if (!started || closing) return;
    closing = true;
    const gen = generation;
    abandonDrags();
    let dataUrl;
    try {
      if (!(await whenFrozen())) throw new Error('the frozen desktop did not load');
      if (gen !== generation) return;
      const d = R.saveRect(cropRect, view.vw, view.vh);
      const out = makeCanvas(d.w, d.h);
      out.ctx.drawImage(frozen, d.x, d.y, d.w, d.h, 0, 0, d.w, d.h);
      if (marked) out.ctx.drawImage(backing, d.x, d.y, d.w, d.h, 0, 0, d.w, d.h);
      dataUrl = out.canvas.toDataURL('image/png');
    } catch (e) {
      console.error('[region-overlay] Failed to encode selection:', e);
      if (gen === generation) clearForHiding().then(() => overlay.cancel()).catch(() => {}).then(() => closed(gen));
      return;
    }
    await clearForHiding();
    try {
      await overlay.complete({ dataUrl });
    } catch (e) {
      console.error('[region-overlay] Failed to complete capture:', e);
      // A later opening owns the window by now.
      if (gen === generation) await overlay.cancel().catch(() => {});
    }
    closed(gen);
  }

  function onKeyDown(event) {
    if (event.key !== 'Escape' && event.key !== 'Enter') return;
    if (!live(onKeyDown, event)) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      cancel();
    } else if (event.key === 'Enter' && !event.repeat && !regionSelecting) {
      event.preventDefault();
      commitAndClose();
    }
  }

  // ---- start-up

  // Each opening's steps on the page's timeline (the freeze benchmark reads them).
  const mark = (name) => {
    try {
      performance.mark(`region-overlay:${name}`);
    } catch (_) {
      /* no timeline */
    }
  };

  function loadImage(src) {
    return new Promise((resolve, reject) => {
      const image = new Image();
      if (!src.startsWith('data:')) image.crossOrigin = 'anonymous';
      image.onload = () => resolve(image);
      image.onerror = () => reject(new Error('the frozen desktop did not load'));
      image.src = src;
    });
  }

  // The decoded frozen desktop. A bitmap decodes in about half the time the first
  // draw of the image element takes (measured at 1080p), and drawing it later is a
  // plain copy. An image that does not decode counts as not loaded.
  async function decodeImage(image) {
    if (typeof createImageBitmap !== 'function') return image;
    return createImageBitmap(image);
  }

  function dropFrozen() {
    if (frozen && typeof frozen.close === 'function') frozen.close();
    frozen = null;
    frozenLoad = null;
  }

  // Resolves true once this opening's copy of the frozen desktop is decoded; false
  // when it is not coming (it did not load: the opening is then cancelled).
  function whenFrozen() {
    return frozenLoad || Promise.resolve(false);
  }

  // `written`: resolves once the file is there (none: it is already).
  function loadFrozen(gen, src, written) {
    frozenLoad = (async () => {
      await written;
      if (gen !== generation) return false;
      const image = await loadImage(freshSource(src));
      const decoded = await decodeImage(image);
      if (gen !== generation) {
        if (decoded !== image) decoded.close();
        return false;
      }
      frozen = decoded;
      mark('image');
      return true;
    })().catch(() => {
      if (gen === generation) cancel();
      return false;
    });
  }

  // The frozen desktop keeps its path from one opening to the next: a fresh address
  // each time, so the engine's cache never hands back an earlier desktop.
  function freshSource(src) {
    if (src.startsWith('data:')) return src;
    return `${src}${src.includes('?') ? '&' : '?'}open=${Date.now().toString(36)}-${generation}`;
  }

  const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

  // Before the window hides: its last frame is what the next opening's window shows
  // first, over its new frozen desktop, so nothing of this opening may be in it but
  // the toolbar as the next opening starts it (the window shows that with the next
  // picture at once, before this page has restarted). The canvases are let go too
  // (at 4K each held 33 MB between openings).
  async function clearForHiding() {
    activeTool = null;
    hasUsedEditingTools = false;
    if (toolbar) buildToolbar();
    for (const c of [cnv, backing]) {
      if (!c) continue;
      c.width = 1;
      c.height = 1;
    }
    // Whatever might still draw on it, nothing of the canvas reaches the screen.
    if (cnv) cnv.style.display = 'none';
    if (frame) frame.style.display = 'none';
    canvasShown = false;
    marked = false;
    dropFrozen();
    // A hidden page draws no frames (and its last one is already cleared).
    if (document.visibilityState !== 'visible') return;
    await nextFrame();
    await nextFrame();
  }


  // Called right after the opening's first paint. The window keeps the page under
  // its native picture until then, so no frame of an earlier opening (its toolbar)
  // is ever seen: the page asks to be shown once a frame of this one is drawn.
  async function reveal(gen) {
    const warning = R.sizeMismatchWarning(init.overlaySurface, view.vw, view.vh);
    if (warning) console.warn(warning);
    await nextFrame();
    await nextFrame();
    if (gen !== generation || closing) return;
    mark('show');
    try {
      await shellCore().invoke('region_overlay_show');
    } catch (_) {
      /* the back end shows what it can */
    }
  }

  function findElements() {
    if (cnv) return true;
    const canvas = document.getElementById('cnv');
    toolbar = document.getElementById('toolbar');
    stack = document.getElementById('canvas-stack');
    frame = document.getElementById('selection-frame');
    if (!canvas || !stack || !frame || !toolbar) return false;
    const visible = canvas.getContext('2d', { alpha: true });
    const b = makeCanvas(1, 1);
    if (!visible || !b.ctx) return false;
    cnv = canvas;
    ctx = visible;
    ({ canvas: backing, ctx: backingCtx } = b);
    return true;
  }

  function onContextMenu(event) {
    event.preventDefault();
    if (live(onContextMenu, event)) cancel();
  }

  // From the page's load on, so input before the first opening's start is kept too.
  // The stack under the toolbar takes the pointer whether the canvas shows or not.
  function listen() {
    stack.addEventListener('pointerdown', onPointerDown);
    stack.addEventListener('pointermove', onPointerMove);
    stack.addEventListener('pointerup', onPointerUp);
    stack.addEventListener('pointercancel', onPointerCancel);
    stack.addEventListener('contextmenu', onContextMenu);
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('resize', () => {
      if (init) placeToolbar();
    });
  }

  // `given`: the data handed in with a restart; otherwise the page asks for it.
  async function start(gen, given) {
    const current = () => gen === generation;
    let payload = given;
    if (!payload) {
      try {
        payload = await overlay.getInit();
      } catch (_) {
        payload = null;
      }
    }
    if (!current()) return;
    mark('init');
    init = R.readInit(payload);
    if (init.error) return cancel();
    // The texts' language, which the settings may have changed since the last opening.
    if (init.lang) document.documentElement.lang = init.lang;
    if (!findElements()) return cancel();
    applyCaptureViewport(R.viewportSize(init.desktopImageSize, init.virtualSize));

    const core = shellCore();
    const src = R.imageSource(init, (p) => core.convertFileSrc(p));
    // The stand-in data of a page loaded before any opening has no picture: that is
    // no failed opening to cancel. Its cancel, late on a busy machine, would hide
    // and end the first real opening.
    if (!src && init.ready) return cancel();
    backingCtx.clearRect(0, 0, backing.width, backing.height);
    marked = false;

    cropRect = { x: 0, y: 0, w: view.vw, h: view.vh };
    activeTool = null;
    hasUsedEditingTools = false;
    applyPenStyle();
    buildToolbar();
    setCursor();
    mark('toolbar');
    paint();
    mark('painted');

    // The stand-in data of a page loaded before any opening shows nothing.
    if (!init.ready) return;
    // The back end writes the picture's file after the restart: loaded once it says so.
    const written = init.imagePending && !imageWritten ? new Promise((resolve) => { imageAwaited = resolve; }) : null;
    loadFrozen(gen, src, written);
    started = true;
    mark('live');
    replayPending();
    await reveal(gen);
  }

  // Everything one opening leaves behind, back to how a freshly loaded page has it.
  function resetSession() {
    started = false;
    closing = false;
    gestureTool = null;
    abandonDrags();
    cropRect = { x: 0, y: 0, w: 1, h: 1 };
    activeTool = null;
    hasUsedEditingTools = false;
    penColor = '#ef4444';
    penWidthLogical = 3;
    blurStrengthPx = 8;
    pixelBlockPx = 14;
    if (toolbar) {
      toolbar.classList.remove('visible');
      toolbar.replaceChildren();
    }
    toolbarParts = null;
    marked = false;
    dropFrozen();
    imageWritten = false;
    imageAwaited = null;
  }

  function run(given) {
    generation += 1;
    const gen = generation;
    start(gen, given).catch((e) => {
      console.error('[region-overlay] start-up failed:', e);
      if (gen === generation) cancel();
    });
  }

  // The back end calls this on each opening instead of reloading the page.
  window.__regionOverlayRestart = (given) => {
    performance.clearMarks();
    performance.clearResourceTimings();
    mark('restart');
    resetSession();
    run(given && typeof given === 'object' ? given : undefined);
  };

  // The back end hid the window. A save's answer comes only after the capture is
  // written, and the next opening may be shown and used before it: from the hide
  // on, input is kept for that opening instead of dropped as the closing one's.
  window.__regionOverlayHidden = () => {
    if (closing) started = false;
  };

  // Asked by the back end once this opening is shown: the toolbar's box and how far
  // its shadow reaches out of it. The window uncovers that first, so the first frame
  // after the picture changes only that much of a desktop-sized window.
  window.__regionOverlayToolbarBox = () => {
    if (!toolbar || !toolbar.classList.contains('visible')) return null;
    const r = toolbar.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height, margin: 40 };
  };

  // Asked by the back end a moment after the opening is up: the same box, but only
  // while the toolbar is still as an opening starts it (nothing selected, drawn or
  // chosen yet), so the back end can keep its pixels for the next opening's first frame.
  window.__regionOverlayUntouchedToolbarBox = () => {
    const untouched = started && !closing && !canvasShown && !marked && !gestureTool && !regionSelecting
      && activeTool === null && !pointerDown;
    return untouched ? window.__regionOverlayToolbarBox() : null;
  };

  window.__regionOverlayImageWritten = () => {
    imageWritten = true;
    const resolve = imageAwaited;
    imageAwaited = null;
    if (resolve) resolve();
  };

  if (findElements()) listen();
  run();
})();
