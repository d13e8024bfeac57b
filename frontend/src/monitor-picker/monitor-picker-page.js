'use strict';
// The monitor picker: one card per monitor over the blurred frozen desktop. The page
// loads once with its hidden window and waits; every open of the picker calls
// window.__monitorPickerBoot, which reads the session, builds the cards and has the
// back end show the window. ←/→ or a click choose, Enter or Save saves, Escape or
// Cancel closes.
(function () {
  const rules = window.pixtroveMonitorPickerRules;
  const bridge = window.monitorPicker;
  const shell = window.__APP_SHELL__;
  const $ = (id) => document.getElementById(id);
  const els = {
    bg: $('desktop-bg'),
    title: $('title'),
    hint: $('hint'),
    deckWrap: $('deck-wrap'),
    deck: $('deck'),
    err: $('err'),
    save: $('btn-save'),
    cancel: $('btn-cancel'),
  };

  const debug = (stage, detail) => {
    if (detail === undefined) console.info('[capture-debug][monitor-picker]', stage);
    else console.info('[capture-debug][monitor-picker]', stage, detail);
  };

  if (!rules || !bridge || typeof bridge.getInit !== 'function' || !els.title || !els.deck || !els.save || !els.cancel) {
    console.warn('[capture-debug][monitor-picker] page init aborted: missing DOM or bridge');
    return;
  }

  let cards = [];
  let selected = 0;
  let active = false;
  // One save at a time: while one runs, keys and buttons do nothing.
  let saving = false;
  // Counts the boots: an answer to a save or cancel of an earlier opening that comes
  // after the next boot has begun leaves that opening alone.
  let opening = 0;

  const nextFrame = (fn) => requestAnimationFrame(() => fn());

  async function focusWindow() {
    try {
      await shell.webviewWindow.getCurrentWebviewWindow().setFocus();
    } catch (_) {
      // The body's focus below is enough when the window call fails.
    }
    if (document.body) document.body.focus({ preventScroll: true });
  }

  function setButtonsEnabled(on) {
    els.save.disabled = !on;
    els.cancel.disabled = !on;
  }

  function showError(code) {
    els.err.textContent = code;
    els.err.hidden = false;
    els.deckWrap.hidden = true;
  }

  function select(index) {
    if (cards.length === 0) return;
    selected = rules.wrapIndex(index, cards.length);
    cards.forEach((card, i) => {
      const on = i === selected;
      card.classList.toggle('tile--selected', on);
      card.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
    cards[selected].focus({ preventScroll: true });
  }

  function setPreview(card, url, width, height) {
    if (!(width > 0) || !(height > 0) || !url) return;
    const area = card.querySelector('.tile-inner');
    area.style.aspectRatio = `${width} / ${height}`;
    const img = new Image();
    img.alt = '';
    img.draggable = false;
    img.decoding = 'sync';
    img.src = url;
    area.replaceChildren(img);
  }

  function makeCard(monitor, index) {
    const card = document.createElement('button');
    card.type = 'button';
    card.className = 'tile';
    card.setAttribute('aria-pressed', 'false');
    card.dataset.index = String(index);
    const inner = document.createElement('div');
    inner.className = 'tile-inner';
    const cap = document.createElement('div');
    cap.className = 'tile-cap';
    cap.textContent = typeof monitor.label === 'string' ? monitor.label : '';
    card.append(inner, cap);
    const own = rules.ownPreview(monitor);
    if (own) setPreview(card, own.url, own.width, own.height);
    card.addEventListener('click', () => {
      if (active && !saving) select(index);
    });
    return card;
  }

  // Cards without their own preview get the part of the desktop image they cover.
  function cutPreviews(img, init) {
    init.monitors.forEach((monitor, i) => {
      if (rules.ownPreview(monitor) || !cards[i]) return;
      const r = rules.cutRect(img.naturalWidth, img.naturalHeight, monitor.bounds, init.origin, init.size);
      if (!r) return;
      const canvas = document.createElement('canvas');
      canvas.width = r.tw;
      canvas.height = r.th;
      const g = canvas.getContext('2d');
      if (!g) return;
      g.imageSmoothingEnabled = true;
      g.imageSmoothingQuality = 'high';
      let url = '';
      try {
        g.drawImage(img, r.sx, r.sy, r.sw, r.sh, 0, 0, r.tw, r.th);
        url = canvas.toDataURL('image/jpeg', 0.9);
      } catch (e) {
        debug('cut preview failed', String(e));
      }
      if (url.startsWith('data:')) setPreview(cards[i], url, monitor.bounds.width, monitor.bounds.height);
    });
  }

  // One eighth of the window, blurred by an eighth of the look's 14 px.
  const BG_REDUCTION = 8;
  let bgGeneration = 0;

  function paintBackground(image) {
    const canvas = els.bg;
    const shownWidth = window.innerWidth || image.naturalWidth;
    const width = Math.max(1, Math.round(image.naturalWidth / BG_REDUCTION));
    const height = Math.max(1, Math.round(image.naturalHeight / BG_REDUCTION));
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    ctx.imageSmoothingQuality = 'high';
    ctx.filter = `blur(${(14 * width) / shownWidth}px) brightness(0.78) saturate(1.05)`;
    ctx.drawImage(image, 0, 0, width, height);
  }

  // The desktop file keeps its path from one opening to the next: a fresh address
  // each time, or the engine's memory cache hands back the desktop of an earlier one.
  let bgOpening = 0;
  function freshAddress(url) {
    bgOpening += 1;
    return `${url}${url.includes('?') ? '&' : '?'}open=${Date.now().toString(36)}-${bgOpening}`;
  }

  function loadBackground(init) {
    const generation = ++bgGeneration;
    els.bg.hidden = true;
    let url = init.desktopDataUrl;
    const fromFile = !url && init.desktopImagePath;
    if (fromFile) url = freshAddress(shell.core.convertFileSrc(init.desktopImagePath));
    if (!url) return;
    const image = new Image();
    image.onload = () => {
      if (generation !== bgGeneration) return;
      paintBackground(image);
      els.bg.hidden = false;
    };
    image.onerror = () => {
      if (generation === bgGeneration) els.bg.hidden = true;
    };
    image.src = url;
    if (!fromFile || init.monitors.every((m) => rules.ownPreview(m))) return;
    const copy = new Image();
    copy.crossOrigin = 'anonymous';
    copy.onload = () => cutPreviews(copy, init);
    copy.src = url;
  }

  async function showWindow() {
    try {
      await shell.core.invoke('monitor_picker_show').catch((e) => debug('monitor_picker_show invoke failed', String(e)));
    } catch (e) {
      debug('monitor_picker_show threw', String(e));
    }
    await focusWindow();
    nextFrame(() => { focusWindow(); });
  }

  async function boot() {
    opening += 1;
    let answer;
    try {
      answer = await bridge.getInit();
    } catch (e) {
      debug('getInit failed', String(e));
      return;
    }
    debug('getInit response', answer);
    const init = rules.readInit(answer);
    if (!init.usable) {
      debug(init.reason, init.detail);
      return;
    }
    saving = false;
    // This opening's content is in place before the window shows: shown first, it
    // showed the last opening's cards and desktop until the show and focus calls
    // came back (up to half a second at two 4K screens, where every frame is slow).
    fill(init);
    await showWindow();
    active = true;
    if (cards.length === 0) return;
    nextFrame(() => {
      select(selected);
      els.deck.classList.remove('opening');
    });
  }

  function fill(init) {
    if (init.monitors.length === 0) {
      cards = [];
      showError('no_displays');
      return;
    }
    els.err.hidden = true;
    if (init.lang) document.documentElement.lang = init.lang;
    els.title.textContent = init.strings.title;
    els.hint.textContent = init.strings.hint;
    els.save.textContent = init.strings.save;
    els.cancel.textContent = init.strings.cancel;
    setButtonsEnabled(true);
    cards = init.monitors.map(makeCard);
    // The first card is lifted at once: each frame of the lift's transition costs a
    // repaint of the whole window, and the window is as large as the desktop.
    els.deck.classList.add('opening');
    els.deck.replaceChildren(...cards);
    els.deckWrap.hidden = false;
    select(0);
    loadBackground(init);
  }

  // Once the window is hidden its cards and desktop go too: a show before the next
  // boot has placed its own (the back end's fallback) shows an empty picker, never
  // the last opening's screens.
  function clearOpening() {
    cards = [];
    els.deck.replaceChildren();
    els.deckWrap.hidden = true;
    bgGeneration += 1;
    els.bg.hidden = true;
  }

  async function cancel() {
    const mine = opening;
    active = false;
    try {
      await bridge.cancel();
    } catch (_) {
      // The back end hides the window; nothing is left to do here.
    }
    if (mine === opening) clearOpening();
  }

  async function save() {
    if (cards.length === 0 || saving) return;
    saving = true;
    setButtonsEnabled(false);
    const mine = opening;
    try {
      const answer = await bridge.save(selected);
      if (mine !== opening) return;
      if (answer && answer.ok === true) {
        active = false;
        clearOpening();
        return;
      }
      setButtonsEnabled(true);
      showError(answer && typeof answer.error === 'string' ? answer.error : 'save_failed');
    } catch (e) {
      debug('save failed', String(e));
      if (mine !== opening) return;
      setButtonsEnabled(true);
      showError('save_failed');
    } finally {
      if (mine === opening) saving = false;
    }
  }

  function onKey(e) {
    if (!active) return;
    const action = rules.keyAction(e.key);
    if (!action) return;
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation();
    // A held key repeats; a repeat never saves, and nothing runs during a save.
    if (saving || (e.repeat && action === 'save')) return;
    if (action === 'cancel') cancel();
    else if (action === 'save') save();
    else if (action === 'next') select(selected + 1);
    else select(selected - 1);
  }

  window.__monitorPickerBoot = () => { boot(); };
  els.save.addEventListener('click', () => { if (active) save(); });
  els.cancel.addEventListener('click', () => { if (active && !saving) cancel(); });
  window.addEventListener('keydown', onKey, true);
  document.addEventListener('keydown', onKey, true);
})();
