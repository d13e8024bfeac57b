'use strict';
// The main page's frame: title bar, sidebar navigation, panels, toasts, the
// confirmation before outside links open, and the start-up sequence that ends with
// the window being revealed. The helpers declared at the top level here
// (`registerStartupTask`, `AppToast`, `showPanel`, `panelChangeListeners`, the
// outline-icon helpers, `ctxMenuDismiss`, `setMaximizedUi`) are shared with the
// panels' own scripts, which load before this one and queue their set-up in
// `window.pixtroveMainPageBlocks` as { name, setup }; set-up starts them in order.

const I18N_INIT_TIMEOUT_MS = 7000;
const STARTUP_REVEAL_TIMEOUT_MS = 8000;
const TOAST_DEFAULT_DURATION_MS = 2600;
const TOAST_FADE_MS = 260;
const CURTAIN_REMOVE_FALLBACK_MS = 350;
// A hidden window gets no animation frames; never wait longer than this for one.
const FRAME_WAIT_FALLBACK_MS = 50;
// A window the back end keeps in the tray stays hidden; this long is enough to tell.
const VISIBLE_WAIT_FALLBACK_MS = 100;
// The page hears it is shown before the window manager has put the window on screen;
// set-up work started at once held the window's first appearance back by ≈ 100 ms.
const LATER_PANELS_DELAY_MS = 300;
const GLOBE_FLAG_SRC = '../assets/globe.svg';

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls a bridge method that may be missing or may reject; the answer or undefined.
async function callQuietly(fn, ...args) {
  if (typeof fn !== 'function') return undefined;
  try {
    return await fn(...args);
  } catch {
    return undefined;
  }
}

const startupTasks = [];

function registerStartupTask(task) {
  if (task instanceof Promise) startupTasks.push(task);
}

/* Outline icons */

const SVG_NS = 'http://www.w3.org/2000/svg';

const OUTLINE_ICONS = {
  camera: [
    'M3 8.5A1.5 1.5 0 0 1 4.5 7h2.3l1.4-2h7.6l1.4 2h2.3A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z',
    'M12 16.25a3.25 3.25 0 1 0 0-6.5 3.25 3.25 0 0 0 0 6.5z',
  ],
  cloud: ['M7 19h10.5a4.5 4.5 0 0 0 .9-8.9A6 6 0 0 0 6.9 9.1 5 5 0 0 0 7 19z'],
  cog: [
    'M18.76 10.19 21.03 10.24 21.03 13.76 18.76 13.81 18.06 15.5 19.63 17.14 17.14 19.63 15.5 18.06 13.81 18.76 13.76 21.03 10.24 21.03 10.19 18.76 8.5 18.06 6.86 19.63 4.37 17.14 5.94 15.5 5.24 13.81 2.97 13.76 2.97 10.24 5.24 10.19 5.94 8.5 4.37 6.86 6.86 4.37 8.5 5.94 10.19 5.24 10.24 2.97 13.76 2.97 13.81 5.24 15.5 5.94 17.14 4.37 19.63 6.86 18.06 8.5Z',
    'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z',
  ],
  videoCamera: [
    'M4 6.5h9.5A1.5 1.5 0 0 1 15 8v8a1.5 1.5 0 0 1-1.5 1.5H4A1.5 1.5 0 0 1 2.5 16V8A1.5 1.5 0 0 1 4 6.5z',
    'M15 10.5l5.2-3a.5.5 0 0 1 .8.4v8.2a.5.5 0 0 1-.8.4l-5.2-3',
  ],
  sparkles: [
    'M10 3.5l1.6 4.9 4.9 1.6-4.9 1.6L10 16.5l-1.6-4.9L3.5 10l4.9-1.6z',
    'M18 14l.8 2.2 2.2.8-2.2.8L18 20l-.8-2.2-2.2-.8 2.2-.8z',
    'M17.5 3l.5 1.5 1.5.5-1.5.5-.5 1.5-.5-1.5L15.5 5l1.5-.5z',
  ],
  arrowsCircle: [
    'M4.5 12a7.5 7.5 0 0 1 13.3-4.8',
    'M19.5 3.75V7.5h-3.75',
    'M19.5 12a7.5 7.5 0 0 1-13.3 4.8',
    'M4.5 20.25V16.5h3.75',
  ],
  warning: ['M10.7 4.3a1.5 1.5 0 0 1 2.6 0l7.9 13.7a1.5 1.5 0 0 1-1.3 2.25H4.1a1.5 1.5 0 0 1-1.3-2.25z', 'M12 9.5v4', 'M12 16.75h.01'],
  user: ['M12 11.25a3.75 3.75 0 1 0 0-7.5 3.75 3.75 0 0 0 0 7.5z', 'M4.75 20.25a7.25 7.25 0 0 1 14.5 0'],
  logout: [
    'M9.5 20H6a1.5 1.5 0 0 1-1.5-1.5v-13A1.5 1.5 0 0 1 6 4h3.5',
    'M15 8l4 4-4 4',
    'M19 12H9.5',
  ],
};

function createOutlineSvgIcon(paths) {
  const list = Array.isArray(paths) ? paths : [paths];
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'capture-toolbar-svg');
  for (const d of list) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', String(d));
    path.setAttribute('stroke', 'currentColor');
    path.setAttribute('stroke-width', '1.5');
    path.setAttribute('stroke-linecap', 'round');
    path.setAttribute('stroke-linejoin', 'round');
    svg.appendChild(path);
  }
  return svg;
}

function setOutlineIconContent(element, paths) {
  if (!element) return;
  element.replaceChildren(createOutlineSvgIcon(paths));
}

function fillOutlineIcons(root) {
  for (const element of root.querySelectorAll('[data-outline-icon]')) {
    const paths = OUTLINE_ICONS[element.dataset.outlineIcon];
    if (paths) setOutlineIconContent(element, paths);
  }
}

/* Panels */

const panelChangeListeners = new Set();

// The two library context menus close each other through these slots.
const ctxMenuDismiss = { dismissCaptures: null, dismissCloudLibrary: null };

function showPanel(panelId) {
  for (const row of document.querySelectorAll('.nav-row[data-nav]')) {
    if (row.dataset.nav === panelId) row.setAttribute('aria-current', 'page');
    else row.removeAttribute('aria-current');
  }
  for (const panel of document.querySelectorAll('.main-content-panel[data-panel]')) {
    panel.hidden = panel.dataset.panel !== panelId;
  }
  const scroller = byId('main-content-scroll');
  if (scroller) {
    try {
      scroller.scrollTo({ top: 0, left: 0, behavior: 'instant' });
    } catch {
      scroller.scrollTop = 0;
      scroller.scrollLeft = 0;
    }
  }
  for (const listener of [...panelChangeListeners]) {
    try {
      listener(panelId);
    } catch (error) {
      console.warn('[panels] change listener failed:', error);
    }
  }
}

function initNavigation() {
  for (const row of document.querySelectorAll('.nav-row[data-nav]')) {
    row.addEventListener('click', () => showPanel(row.dataset.nav));
  }
}

/* Text-selection guard */

const NON_TEXT_INPUT_TYPES = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'image']);

function allowsNativeTextHandling(target) {
  const element = target && target.nodeType === Node.TEXT_NODE ? target.parentElement : target;
  if (!(element instanceof Element)) return false;
  if (element.closest('[data-allow-text-select="true"]')) return true;
  if (element.tagName === 'TEXTAREA' || element.tagName === 'SELECT') return true;
  if (element.tagName === 'INPUT') {
    const type = (element.getAttribute('type') || 'text').toLowerCase();
    return !NON_TEXT_INPUT_TYPES.has(type);
  }
  return Boolean(element.closest('[contenteditable="true"]'));
}

// Copying with the keyboard acts on the selection, wherever the focus is.
function selectionAllowsNativeTextHandling() {
  const selection = window.getSelection();
  return Boolean(selection && !selection.isCollapsed && allowsNativeTextHandling(selection.anchorNode));
}

function installTextSelectionGuard() {
  const cancelUnlessAllowed = (event) => {
    if (!allowsNativeTextHandling(event.target)) event.preventDefault();
  };
  document.addEventListener('selectstart', cancelUnlessAllowed, true);
  document.addEventListener('copy', (event) => {
    if (!allowsNativeTextHandling(event.target) && !selectionAllowsNativeTextHandling()) event.preventDefault();
  }, true);
  document.addEventListener('cut', cancelUnlessAllowed, true);
  document.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || typeof event.key !== 'string') return;
    const key = event.key.toLowerCase();
    if (key !== 'c' && key !== 'x' && key !== 'a') return;
    if (allowsNativeTextHandling(event.target)) return;
    if (key === 'c' && selectionAllowsNativeTextHandling()) return;
    event.preventDefault();
  }, true);
}

/* Title bar */

function setMaximizedUi(maximized) {
  const button = byId('btn-maximize');
  if (!button) return;
  const on = Boolean(maximized);
  button.classList.toggle('is-maximized', on);
  button.setAttribute('aria-label', on ? t('window.restore') : t('window.maximize'));
  const maximizeIcon = byId('icon-maximize');
  const restoreIcon = byId('icon-restore');
  if (maximizeIcon) maximizeIcon.hidden = on;
  if (restoreIcon) restoreIcon.hidden = !on;
}

async function syncMaximizedUi() {
  const controls = window.windowControls;
  const maximized = await callQuietly(controls && controls.isMaximized);
  if (typeof maximized === 'boolean') setMaximizedUi(maximized);
}

function initTitlebar() {
  const controls = window.windowControls;
  const minimize = byId('btn-minimize');
  const maximize = byId('btn-maximize');
  const close = byId('btn-close');
  const dragArea = byId('titlebar-drag');
  if (!controls) return;
  if (minimize && maximize && close) {
    minimize.addEventListener('click', () => callQuietly(controls.minimize));
    maximize.addEventListener('click', () => callQuietly(controls.maximizeToggle));
    close.addEventListener('click', () => callQuietly(controls.close));
    if (dragArea) dragArea.addEventListener('dblclick', () => callQuietly(controls.maximizeToggle));
    syncMaximizedUi();
    if (typeof controls.onMaximizedChange === 'function') {
      controls.onMaximizedChange((maximized) => setMaximizedUi(maximized === true));
    }
  }
  if (dragArea && typeof controls.prepareDrag === 'function' && typeof controls.dragMoveTo === 'function') {
    initTitlebarDrag(dragArea, controls);
  }
}

function initTitlebarDrag(dragArea, controls) {
  dragArea.addEventListener('pointerdown', async (event) => {
    if (event.pointerType === 'mouse' && event.button !== 0) return;
    const pointerId = event.pointerId;
    // A release while the back end prepares must not leave the window following the pointer.
    let released = false;
    const markReleased = (e) => {
      if (e.pointerId === pointerId) released = true;
    };
    // Nor may the moves made meanwhile be lost: the last one is applied once it answers.
    let earlyMove = null;
    const keepEarlyMove = (e) => {
      if (e.pointerId === pointerId) earlyMove = e;
    };
    window.addEventListener('pointerup', markReleased, true);
    window.addEventListener('pointercancel', markReleased, true);
    window.addEventListener('pointermove', keepEarlyMove, true);
    const releaseCapture = () => {
      try {
        dragArea.releasePointerCapture(pointerId);
      } catch {
        /* not captured */
      }
    };
    try {
      dragArea.setPointerCapture(pointerId);
    } catch {
      /* capture is only a help */
    }
    const answer = await callQuietly(controls.prepareDrag, event.screenX, event.screenY);
    window.removeEventListener('pointerup', markReleased, true);
    window.removeEventListener('pointercancel', markReleased, true);
    window.removeEventListener('pointermove', keepEarlyMove, true);
    const usable = answer && answer.ok === true && Number.isFinite(answer.grabOffsetX) && Number.isFinite(answer.grabOffsetY);
    if (!usable || released) {
      releaseCapture();
      return;
    }
    // One move in flight at a time, the newest waiting: calls answered out of order
    // would leave the window at an older place than the pointer.
    let nextPlace = null;
    let moving = false;
    const moveWindow = async () => {
      moving = true;
      while (nextPlace) {
        const place = nextPlace;
        nextPlace = null;
        await callQuietly(controls.dragMoveTo, place.x, place.y);
      }
      moving = false;
    };
    const onMove = (e) => {
      if (e.pointerId !== pointerId) return;
      nextPlace = { x: e.screenX - answer.grabOffsetX, y: e.screenY - answer.grabOffsetY };
      if (!moving) moveWindow();
    };
    const onEnd = (e) => {
      if (e.pointerId !== pointerId) return;
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onEnd);
      window.removeEventListener('pointercancel', onEnd);
      releaseCapture();
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onEnd);
    window.addEventListener('pointercancel', onEnd);
    if (earlyMove) onMove(earlyMove);
  });
}

/* Updates badge */

function setUpdatesBadgeVisible(visible) {
  const badge = byId('settings-updates-nav-badge');
  if (!badge) return;
  badge.classList.toggle('hidden', !visible);
  badge.setAttribute('aria-hidden', visible ? 'false' : 'true');
}

async function refreshUpdatesNavBadge() {
  const updates = window.appUpdates;
  if (!updates || typeof updates.getBadgeState !== 'function') {
    setUpdatesBadgeVisible(false);
    return;
  }
  // The badge rule alone decides: a build that cannot install says so in the panel,
  // not with a dot that contradicts "up to date".
  try {
    const state = await updates.getBadgeState();
    setUpdatesBadgeVisible(Boolean(state && (state.hasBadge === true || state.show === true)));
  } catch {
    setUpdatesBadgeVisible(false);
  }
}

/* Toasts */

const AppToast = (() => {
  let stack = null;

  // Spelled out whole: the style sheet compiler keeps only class names it finds in the scripts.
  const TOAST_VARIANT_CLASSES = Object.freeze({
    settings: 'app-toast-card--settings',
    success: 'app-toast-card--success',
    danger: 'app-toast-card--danger',
  });

  function ensureStack() {
    if (stack && stack.isConnected) return stack;
    stack = document.createElement('div');
    stack.className = 'app-toast-stack';
    stack.setAttribute('aria-live', 'polite');
    document.body.appendChild(stack);
    return stack;
  }

  function dismiss(card) {
    if (card.dataset.appToastDismissing === '1') return;
    card.dataset.appToastDismissing = '1';
    clearTimeout(card.appToastTimer);
    card.classList.remove('app-toast-card--visible');
    setTimeout(() => card.remove(), TOAST_FADE_MS);
  }

  function mount(card, durationMs) {
    card.setAttribute('role', 'status');
    card.tabIndex = -1;
    card.addEventListener('pointerdown', (event) => {
      if (event.button === 0) event.stopPropagation();
    }, true);
    card.addEventListener('click', (event) => {
      event.preventDefault();
      event.stopPropagation();
      dismiss(card);
    });
    const target = ensureStack();
    target.insertBefore(card, target.firstChild);
    void card.offsetWidth; // lay the hidden state out first so the fade-in runs
    requestAnimationFrame(() => {
      if (card.dataset.appToastDismissing !== '1') card.classList.add('app-toast-card--visible');
    });
    if (durationMs !== null) card.appToastTimer = setTimeout(() => dismiss(card), durationMs);
  }

  function push(message, options = {}) {
    const variantClass = TOAST_VARIANT_CLASSES[options.variant] || TOAST_VARIANT_CLASSES.success;
    const durationMs = Number.isFinite(options.durationMs) && options.durationMs >= 0 ? options.durationMs : TOAST_DEFAULT_DURATION_MS;
    const card = document.createElement('div');
    card.className = `app-toast-card ${variantClass}`;
    // One piece beside the dot, whatever file names the message holds.
    const text = document.createElement('span');
    text.className = 'app-toast-text';
    FileNameText.render(text, message == null ? '' : String(message));
    card.append(text);
    if (typeof options.i18nKey === 'string' && options.i18nKey.trim()) {
      card.setAttribute('data-app-toast-i18n-key', options.i18nKey);
    }
    mount(card, durationMs);
    // The text's box is as wide as the stack leaves it, so no name may run past it.
    FileNameText.fitNames(text, () => FileNameText.namesWithin(text, text));
    return card;
  }

  function pushUploadProgressCard(title) {
    const card = document.createElement('div');
    card.className = 'app-toast-card app-toast-card--progress';
    const head = document.createElement('div');
    head.className = 'app-toast-progress-head';
    const dot = document.createElement('span');
    dot.className = 'app-toast-progress-dot';
    const label = document.createElement('span');
    label.className = 'min-w-0 flex-1 truncate';
    label.textContent = (title == null ? '' : String(title)).trim() || '...';
    head.append(dot, label);
    const track = document.createElement('div');
    track.className = 'app-upload-progress-track';
    track.setAttribute('role', 'progressbar');
    track.setAttribute('aria-valuemin', '0');
    track.setAttribute('aria-valuemax', '100');
    track.setAttribute('aria-valuenow', '0');
    const fill = document.createElement('div');
    fill.className = 'app-upload-progress-fill';
    track.appendChild(fill);
    card.append(head, track);
    mount(card, null);
    return {
      setRatio(ratio) {
        const number = typeof ratio === 'number' && Number.isFinite(ratio) ? ratio : 0;
        const percent = Math.round(Math.min(1, Math.max(0, number)) * 100);
        fill.style.width = `${percent}%`;
        track.setAttribute('aria-valuenow', String(percent));
      },
      dismiss: () => dismiss(card),
    };
  }

  function retranslate() {
    if (!stack) return;
    for (const card of stack.querySelectorAll('[data-app-toast-i18n-key]')) {
      if (card.dataset.appToastDismissing !== '1') card.textContent = t(card.getAttribute('data-app-toast-i18n-key'));
    }
  }

  return { push, pushUploadProgressCard, retranslate };
})();

function initShellToasts() {
  window.addEventListener('pixtrove-settings-saved', () => {
    AppToast.push(t('settings.general.savedToast'), {
      variant: 'settings',
      durationMs: 2400,
      i18nKey: 'settings.general.savedToast',
    });
  });
  let startupUpdateToastShown = false;
  window.addEventListener('pixtrove-updates-startup-available', (event) => {
    const latest = event && event.detail && typeof event.detail.latest === 'string' ? event.detail.latest.trim() : '';
    if (!latest || startupUpdateToastShown) return;
    startupUpdateToastShown = true;
    AppToast.push(t('settings.updates.startupInAppToast', { latest }), { variant: 'settings', durationMs: 9200 });
  });
  if (window.i18n && typeof window.i18n.onChange === 'function') window.i18n.onChange(() => AppToast.retranslate());
}

/* External-link confirmation */

let openExternalConfirmation = null;

window.confirmBeforeOpenExternal = (address) => {
  if (!openExternalConfirmation) return;
  const text = address == null ? '' : String(address).trim();
  if (!text) return;
  let url;
  try {
    url = new URL(text, window.location.href);
  } catch {
    return;
  }
  if (url.protocol === 'http:' || url.protocol === 'https:') openExternalConfirmation(url.href);
};

function initExternalLinkConfirmation() {
  const links = window.externalLinks;
  const dialog = byId('external-link-confirm-dialog');
  const panel = byId('external-link-confirm-panel');
  const urlLine = byId('external-link-confirm-url');
  const cancel = byId('external-link-confirm-cancel');
  const open = byId('external-link-confirm-open');
  if (!links || !dialog || !panel || !urlLine || !cancel || !open) return;

  let pendingUrl = null;
  const close = () => {
    pendingUrl = null;
    if (dialog.open) dialog.close();
  };
  openExternalConfirmation = (href) => {
    pendingUrl = href;
    urlLine.textContent = href;
    if (window.i18n && typeof window.i18n.applyDom === 'function') window.i18n.applyDom(dialog);
    if (!dialog.open) dialog.showModal();
  };

  // The close event comes a task after close(): by then the dialog may have been
  // opened again for another address, which must not be forgotten.
  dialog.addEventListener('close', () => {
    if (!dialog.open) pendingUrl = null;
  });
  dialog.addEventListener('click', (event) => {
    if (!panel.contains(event.target)) close();
  });
  cancel.addEventListener('click', close);
  open.addEventListener('click', () => {
    const href = pendingUrl;
    close();
    if (href) callQuietly(links.openExternal, href);
  });

  const intercept = (event) => {
    if (event.type === 'auxclick' && event.button !== 1) return;
    const start = event.target instanceof Element ? event.target : event.target && event.target.parentElement;
    const anchor = start && start.closest('a[href]');
    if (!anchor) return;
    const href = anchor.getAttribute('href');
    if (!href || href.startsWith('#')) return;
    let url;
    try {
      url = new URL(href, window.location.href);
    } catch {
      return;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return;
    event.preventDefault();
    event.stopPropagation();
    openExternalConfirmation(url.href);
  };
  document.addEventListener('click', intercept, true);
  document.addEventListener('auxclick', intercept, true);
}

/* Locale picker of the general panel */

function initLocalePicker() {
  const i18n = window.i18n;
  const select = byId('general-locale-select');
  const flag = byId('general-locale-flag-img');
  if (!i18n || !select) return;

  const showFlag = () => {
    if (!flag) return;
    const entry = i18n.getLocales().find((e) => e && e.code === i18n.getLocale());
    const path = entry ? i18n.resolveLocaleFlagSvgRelPath(entry) : null;
    flag.onerror = () => {
      flag.onerror = null;
      flag.src = GLOBE_FLAG_SRC;
    };
    flag.src = path || GLOBE_FLAG_SRC;
  };

  const fill = () => {
    select.replaceChildren();
    const auto = document.createElement('option');
    auto.value = 'auto';
    auto.textContent = t('settings.general.languageAuto');
    select.appendChild(auto);
    for (const entry of i18n.getLocales()) {
      const option = document.createElement('option');
      option.value = entry.code;
      option.textContent = i18n.formatLocaleOptionLabel(entry);
      option.setAttribute('aria-label', typeof entry.nativeName === 'string' ? entry.nativeName : entry.code);
      select.appendChild(option);
    }
    select.value = i18n.getLocalePreference();
    showFlag();
  };

  fill();
  // Language changes made elsewhere (and late start-up loads) keep the picker current.
  if (typeof i18n.onChange === 'function') i18n.onChange(fill);
  select.addEventListener('change', async () => {
    try {
      await i18n.setLocale(select.value, { persist: true });
    } catch (error) {
      console.warn('[i18n] language change failed:', error);
      return;
    }
    fill();
    await syncMaximizedUi();
  });
}

/* Start-up */

function initI18nWithTimeout() {
  const i18n = window.i18n;
  if (!i18n || typeof i18n.init !== 'function') return Promise.resolve();
  const timeout = new Promise((_, reject) => {
    setTimeout(() => reject(new Error('i18n init timeout')), I18N_INIT_TIMEOUT_MS);
  });
  return Promise.race([Promise.resolve().then(() => i18n.init()), timeout]).catch((error) => {
    console.warn('[startup] i18n init skipped:', error);
  });
}

// A hidden page gets no frames at all: it has nothing to paint before it is shown.
function nextFrame() {
  if (document.visibilityState === 'hidden') return Promise.resolve();
  return new Promise((resolve) => {
    requestAnimationFrame(() => resolve());
    setTimeout(resolve, FRAME_WAIT_FALLBACK_MS);
  });
}

function revealMainWindow() {
  const appInfo = window.appInfo;
  return callQuietly(appInfo && appInfo.revealMainWindow);
}

let appStartupFinished = false;

async function finishAppStartup() {
  if (appStartupFinished) return;
  appStartupFinished = true;
  await Promise.race([Promise.allSettled(startupTasks.slice()), delay(STARTUP_REVEAL_TIMEOUT_MS)]);
  await nextFrame();
  await nextFrame();
  const curtain = byId('app-startup-curtain');
  if (curtain) {
    curtain.classList.add('app-startup-curtain-out');
    const remove = () => curtain.remove();
    curtain.addEventListener('transitionend', remove, { once: true });
    setTimeout(remove, CURTAIN_REMOVE_FALLBACK_MS);
  }
  // The root keeps `app-booting` until the panels outside the first view are set up
  // too; revealed by the fallback before the first view's blocks are done, it drops it now.
  if (!laterPanelBlocksPending) document.documentElement.classList.remove('app-booting');
  await revealMainWindow();
}

// Each block is set up in order, but none waits for the one before it to hear back
// from the back end: their reads overlap, and every block's listeners are in place
// before the first answer (a sign-in state, say) can arrive.
async function runPanelBlocks(blocks) {
  const running = [];
  for (const block of blocks) {
    if (block && typeof block.setup === 'function') running.push(block.setup());
  }
  await Promise.all(running);
}

// Blocks whose panels the first view does not show (`notInFirstView`) are set up once
// the window is on screen: at start-up they would compete with the first view's work.
function splitPanelBlocks() {
  const blocks = Array.isArray(window.pixtroveMainPageBlocks) ? window.pixtroveMainPageBlocks : [];
  return {
    firstView: blocks.filter((block) => !(block && block.notInFirstView === true)),
    later: blocks.filter((block) => block && block.notInFirstView === true),
  };
}

let laterPanelBlocksPending = false;

// The page hears that its window is shown a little after the back end has shown it.
function shownOrAfter(ms) {
  return new Promise((resolve) => {
    const done = () => {
      document.removeEventListener('visibilitychange', done);
      resolve();
    };
    document.addEventListener('visibilitychange', done);
    setTimeout(done, ms);
  });
}

// After the reveal: a shown window first reaches the screen and paints; a window kept
// in the tray paints nothing, so there is nothing to wait for.
async function setUpLaterPanelBlocks(blocks) {
  if (document.visibilityState === 'hidden') await shownOrAfter(VISIBLE_WAIT_FALLBACK_MS);
  if (document.visibilityState !== 'hidden') {
    await nextFrame();
    await delay(LATER_PANELS_DELAY_MS);
  }
  try {
    await runPanelBlocks(blocks);
  } catch (error) {
    console.error('[startup] panel set-up failed:', error);
  }
  laterPanelBlocksPending = false;
  document.documentElement.classList.remove('app-booting');
}

async function bootstrapMainPage() {
  await initI18nWithTimeout();
  initTitlebar();
  initNavigation();
  initLocalePicker();
  refreshUpdatesNavBadge();
  window.addEventListener('pixtrove-settings-saved', refreshUpdatesNavBadge);
  window.addEventListener('pixtrove-updates-badge-changed', refreshUpdatesNavBadge);
  initShellToasts();
  initExternalLinkConfirmation();
  const { firstView, later } = splitPanelBlocks();
  await runPanelBlocks(firstView);
  laterPanelBlocksPending = true;
  await finishAppStartup();
  await setUpLaterPanelBlocks(later);
}

fillOutlineIcons(document);
installTextSelectionGuard();
window.addEventListener('pixtrove-startup-reveal-fallback', () => finishAppStartup());
bootstrapMainPage().catch((error) => {
  console.error('[startup] renderer bootstrap failed:', error);
  document.documentElement.classList.remove('app-booting');
  const curtain = byId('app-startup-curtain');
  if (curtain) curtain.remove();
  revealMainWindow();
});
