'use strict';
// The capture viewer's video player: a video element with our own controls
// (play/pause, seek, time, mute, volume, full screen) drawn over it. Playback is
// never gated on canPlayType: the engine denies MKV and MOV there yet plays them.
// A file that cannot be played (AVI, a deleted file) shows a message instead.
// Installs `window.PixtroveCaptureVideoPlayer` with `mount`.
(function (root) {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const ACCENT = '#dc3545';
  const TRACK = 'rgba(255, 255, 255, 0.2)';
  const ICONS = {
    play: ['M8 5.5v13l10.5-6.5z'],
    pause: ['M7 5h3.5v14H7z', 'M13.5 5H17v14h-3.5z'],
    volume: ['M4 9.5h3.5L12 5.5v13l-4.5-4H4z', 'M15.5 9a4 4 0 0 1 0 6', 'M18 6.5a7.5 7.5 0 0 1 0 11'],
    muted: ['M4 9.5h3.5L12 5.5v13l-4.5-4H4z', 'M16 9.5l5 5', 'M21 9.5l-5 5'],
    fullscreen: ['M4 9V4h5', 'M15 4h5v5', 'M20 15v5h-5', 'M9 20H4v-5'],
  };

  function icon(name) {
    const svg = root.document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    const filled = name === 'play' || name === 'pause';
    for (const d of ICONS[name]) {
      const path = root.document.createElementNS(SVG_NS, 'path');
      path.setAttribute('d', d);
      if (filled) {
        path.setAttribute('fill', 'currentColor');
      } else {
        path.setAttribute('fill', 'none');
        path.setAttribute('stroke', 'currentColor');
        path.setAttribute('stroke-width', '1.8');
        path.setAttribute('stroke-linecap', 'round');
        path.setAttribute('stroke-linejoin', 'round');
      }
      svg.appendChild(path);
    }
    return svg;
  }

  // Minutes and two-digit seconds; minutes do not wrap into hours.
  function formatPlayerTime(seconds) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '0:00';
    const whole = Math.floor(seconds);
    return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
  }

  function playerTimeText(current, duration) {
    const head = formatPlayerTime(current);
    return typeof duration === 'number' && duration > 0 ? `${head} / ${formatPlayerTime(duration)}` : head;
  }

  function paintRange(range, share) {
    const pct = Math.min(100, Math.max(0, (Number.isFinite(share) ? share : 0) * 100));
    range.style.background = `linear-gradient(to right, ${ACCENT} 0%, ${ACCENT} ${pct}%, ${TRACK} ${pct}%, ${TRACK} 100%)`;
  }

  function element(tag, className, attrs = {}) {
    const el = root.document.createElement(tag);
    if (className) el.className = className;
    for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, value);
    return el;
  }

  function text(key, fallback) {
    const i18n = root.i18n;
    const value = i18n && typeof i18n.t === 'function' ? i18n.t(key) : key;
    return value && value !== key ? value : fallback;
  }

  function mount(container, url) {
    if (!container || !url) return { destroy() {} };
    const doc = root.document;
    const listeners = [];
    const on = (target, type, fn, opts) => {
      target.addEventListener(type, fn, opts);
      listeners.push(() => target.removeEventListener(type, fn, opts));
    };

    container.replaceChildren();
    const playerRoot = element('div', 'pixtrove-vp');
    const video = element('video', 'pixtrove-vp__video', { playsinline: '', preload: 'auto', draggable: 'false' });
    video.playsInline = true;
    video.preload = 'auto';
    const overlay = element('div', 'pixtrove-vp__overlay pixtrove-vp__overlay--visible');
    const center = element('button', 'pixtrove-vp__center-btn', { type: 'button', 'aria-label': 'Play/Pause' });
    const bottom = element('div', 'pixtrove-vp__controls');
    const seek = element('input', 'pixtrove-vp__range pixtrove-vp__range--seek', { type: 'range', min: '0', max: '0', step: 'any', value: '0' });
    const row = element('div', 'pixtrove-vp__bottom');
    const time = element('span', 'pixtrove-vp__time');
    const spacer = element('span', 'flex-1');
    const mute = element('button', 'pixtrove-vp__icon-btn', { type: 'button', 'aria-label': 'Stumm' });
    const volume = element('input', 'pixtrove-vp__range pixtrove-vp__range--vol', { type: 'range', min: '0', max: '1', step: '0.01', value: '1' });
    const full = element('button', 'pixtrove-vp__icon-btn', { type: 'button', 'aria-label': 'Vollbild' });
    const message = element('p', 'pixtrove-vp__message', { role: 'alert' });
    message.hidden = true;
    full.appendChild(icon('fullscreen'));
    row.append(time, spacer, mute, volume, full);
    bottom.append(seek, row);
    overlay.append(center, bottom);
    playerRoot.append(video, overlay, message);
    container.appendChild(playerRoot);

    let duration = 0;
    let frame = 0;
    let volumeLevel = 1;

    const drawCenter = () => center.replaceChildren(icon(video.paused || video.ended ? 'play' : 'pause'));
    const drawVolume = () => {
      mute.replaceChildren(icon(video.muted || video.volume === 0 ? 'muted' : 'volume'));
      const shown = video.muted ? 0 : video.volume;
      volume.value = String(shown);
      paintRange(volume, shown);
    };
    const drawTime = () => {
      const current = video.currentTime;
      time.textContent = playerTimeText(current, duration);
      seek.value = String(Number.isFinite(current) ? current : 0);
      paintRange(seek, duration > 0 ? current / duration : 0);
    };
    const takeDuration = () => {
      const d = video.duration;
      if (typeof d === 'number' && Number.isFinite(d) && d > 0) {
        duration = d;
        seek.max = String(d);
        drawTime();
      }
    };
    const holdSpeed = () => {
      if (video.playbackRate !== 1) video.playbackRate = 1;
    };
    const tick = () => {
      drawTime();
      frame = video.paused || video.ended ? 0 : root.requestAnimationFrame(tick);
    };
    const stopTicking = () => {
      if (frame) root.cancelAnimationFrame(frame);
      frame = 0;
    };
    const toggle = () => {
      if (video.paused || video.ended) {
        holdSpeed();
        Promise.resolve()
          .then(() => video.play())
          .catch(() => drawCenter());
      } else {
        video.pause();
      }
    };
    const showFailure = () => {
      stopTicking();
      overlay.hidden = true;
      message.textContent = text('captureViewer.videoUnavailable', 'Dieses Video kann nicht abgespielt werden.');
      message.hidden = false;
    };
    const setControlsVisible = (visible) => {
      overlay.classList.toggle('pixtrove-vp__overlay--visible', visible);
      overlay.classList.toggle('pixtrove-vp__overlay--hidden', !visible);
    };
    const keepFromVideo = (event) => event.stopPropagation();

    on(video, 'loadedmetadata', () => {
      holdSpeed();
      takeDuration();
    });
    on(video, 'loadeddata', takeDuration);
    on(video, 'canplay', takeDuration);
    on(video, 'ratechange', holdSpeed);
    on(video, 'play', () => {
      drawCenter();
      stopTicking();
      frame = root.requestAnimationFrame(tick);
    });
    for (const type of ['pause', 'ended']) {
      on(video, type, () => {
        stopTicking();
        drawCenter();
        drawTime();
      });
    }
    on(video, 'seeked', drawTime);
    on(video, 'volumechange', drawVolume);
    on(video, 'error', showFailure);
    on(video, 'click', toggle);
    on(center, 'click', (event) => {
      event.stopPropagation();
      toggle();
    });
    on(seek, 'input', () => {
      const value = Number(seek.value);
      if (Number.isFinite(value)) video.currentTime = value;
      drawTime();
    });
    on(volume, 'input', () => {
      const raw = Number(volume.value);
      const level = Number.isFinite(raw) ? Math.min(1, Math.max(0, raw)) : 1;
      video.volume = level;
      volumeLevel = level;
      video.muted = level === 0;
      drawVolume();
    });
    on(mute, 'click', (event) => {
      event.stopPropagation();
      if (video.muted || video.volume === 0) {
        if (volumeLevel === 0 || video.volume === 0) video.volume = 0.5;
        volumeLevel = video.volume;
        video.muted = false;
      } else {
        video.muted = true;
      }
      drawVolume();
    });
    on(full, 'click', (event) => {
      event.stopPropagation();
      if (doc.fullscreenElement) {
        Promise.resolve()
          .then(() => doc.exitFullscreen())
          .catch(() => {});
      } else {
        Promise.resolve()
          .then(() => playerRoot.requestFullscreen())
          .catch(() => {});
      }
    });
    for (const control of [seek, volume, bottom]) on(control, 'click', keepFromVideo);
    on(playerRoot, 'pointerenter', () => setControlsVisible(true));
    on(playerRoot, 'pointerleave', () => setControlsVisible(false));

    drawCenter();
    drawVolume();
    drawTime();
    video.src = url;

    return {
      destroy() {
        stopTicking();
        for (const off of listeners.splice(0)) off();
        if (doc.fullscreenElement && (doc.fullscreenElement === playerRoot || playerRoot.contains(doc.fullscreenElement))) {
          Promise.resolve()
            .then(() => doc.exitFullscreen())
            .catch(() => {});
        }
        try {
          video.pause();
          video.removeAttribute('src');
          video.load();
        } catch {
          /* already released */
        }
        container.replaceChildren();
      },
    };
  }

  root.PixtroveCaptureVideoPlayer = { mount, formatPlayerTime, playerTimeText };
})(typeof window !== 'undefined' ? window : globalThis);
