// The "REC" pill of the main window: shown while a standard recording runs, it counts
// the clip's time left down from the session event's arrival, under a caption that
// says so. It sits in the content area (never over the sidebar), has no controls (the
// recording stops with its shortcut) and lets the pointer through. A screen reader
// hears the start and the end from a quiet status line beside it, never the ticking
// time (a live region over a 50 ms timer reads a stream).
// Published as window.pixtroveRecordingIndicator and as module exports (tests).
(function (root) {
  'use strict';

  const HUD_ID = 'pixtrove-global-video-rec-hud';
  const ANNOUNCER_ID = 'pixtrove-global-video-rec-announcer';
  const ANNOUNCEMENTS = { started: 'Recording started', ended: 'Recording ended' };
  const TICK_MS = 50;
  const CAPTION_KEY = 'settings.video.recordingHudTimeLeft';
  const pageText = (key) => (typeof root.t === 'function' ? root.t(key) : key);

  const pad = (n, width) => String(n).padStart(width, '0');

  // Milliseconds as hours:minutes:seconds.milliseconds, hours at least two digits.
  function formatRemaining(ms) {
    const total = Math.max(0, Math.floor(Number.isFinite(ms) ? ms : 0));
    const hours = Math.floor(total / 3600000);
    const minutes = Math.floor(total / 60000) % 60;
    const seconds = Math.floor(total / 1000) % 60;
    return `${pad(hours, 2)}:${pad(minutes, 2)}:${pad(seconds, 2)}.${pad(total % 1000, 3)}`;
  }

  function buildHud(doc, text) {
    const hud = doc.createElement('div');
    hud.id = HUD_ID;
    hud.setAttribute('aria-hidden', 'true');
    const pill = doc.createElement('div');
    pill.className = 'pixtrove-global-video-rec-pill';
    const dot = doc.createElement('span');
    dot.className = 'pixtrove-global-video-rec-dot';
    const label = doc.createElement('span');
    label.className = 'pixtrove-global-video-rec-label';
    label.textContent = 'REC';
    const divider = doc.createElement('span');
    divider.className = 'pixtrove-global-video-rec-divider';
    const count = doc.createElement('span');
    count.className = 'pixtrove-global-video-rec-count';
    const caption = doc.createElement('span');
    caption.className = 'pixtrove-global-video-rec-caption';
    caption.setAttribute('data-i18n', CAPTION_KEY);
    caption.textContent = text(CAPTION_KEY);
    const time = doc.createElement('span');
    time.className = 'pixtrove-global-video-rec-time';
    time.textContent = '-';
    count.append(caption, time);
    pill.append(dot, label, divider, count);
    hud.append(pill);
    return { hud, time };
  }

  // The status line stays in the page from the first event on, so that a screen
  // reader already watches it when its text changes.
  function announcer(doc) {
    const found = doc.body.children && [...doc.body.children].find((el) => el.id === ANNOUNCER_ID);
    if (found) return found;
    const line = doc.createElement('div');
    line.id = ANNOUNCER_ID;
    line.className = 'sr-only';
    line.setAttribute('role', 'status');
    doc.body.append(line);
    return line;
  }

  // The content area beside the sidebar, else the body.
  const hostOf = (doc) => (typeof doc.querySelector === 'function' && doc.querySelector('main')) || doc.body;

  // One indicator per page; now(), the timers and the texts are injectable for tests.
  // `say(key)` gives the interface language's text of "started" and "ended", or
  // nothing for English; `text(key)` the pill's caption.
  function createRecordingIndicator(doc, now = () => Date.now(), timers = root, say = () => '', text = pageText) {
    let hud = null;
    let timer = null;
    let shown = false;

    function announce(key) {
      if (!doc.body) return;
      announcer(doc).textContent = say(key) || ANNOUNCEMENTS[key];
    }

    function remove() {
      if (timer !== null) timers.clearInterval(timer);
      timer = null;
      if (hud) hud.remove();
      hud = null;
    }

    function onSessionChanged(state) {
      remove();
      const showing = Boolean(state && state.active && state.useMainWindowRecordingHud && doc.body);
      if (showing !== shown) announce(showing ? 'started' : 'ended');
      shown = showing;
      // The toasts move below the pill while it shows, so neither covers the other.
      if (doc.documentElement && doc.documentElement.classList) doc.documentElement.classList.toggle('recording-hud-shown', showing);
      if (!showing) return;
      const built = buildHud(doc, text);
      hud = built.hud;
      hostOf(doc).append(hud);
      if (typeof state.deadlineMs !== 'number' || !Number.isFinite(state.deadlineMs)) return;
      const end = now() + state.deadlineMs;
      const show = () => {
        const left = Math.max(0, end - now());
        built.time.textContent = formatRemaining(left);
        if (left === 0 && timer !== null) {
          timers.clearInterval(timer);
          timer = null;
        }
      };
      show();
      if (end > now()) timer = timers.setInterval(show, TICK_MS);
    }

    return { onSessionChanged, remove };
  }

  function install() {
    if (!root.videoSettings || typeof root.videoSettings.onRecordingSessionChanged !== 'function') return;
    const say = (key) => {
      const i18n = root.i18n;
      const name = `recordingIndicator.${key}`;
      const text = i18n && typeof i18n.t === 'function' ? i18n.t(name) : '';
      return text && text !== name ? text : '';
    };
    const indicator = createRecordingIndicator(root.document, undefined, root, say);
    root.videoSettings.onRecordingSessionChanged(indicator.onSessionChanged);
  }

  const api = { formatRemaining, createRecordingIndicator, HUD_ID, ANNOUNCER_ID };
  root.pixtroveRecordingIndicator = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else if (root.document) install();
})(typeof window !== 'undefined' ? window : globalThis);
