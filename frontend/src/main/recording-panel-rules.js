// The rules of the two recording settings panels that need no page: how stored and
// typed values are read, which resolutions a display offers, the dashcam's clip cap,
// the size text, and when the panels are veiled.
(function (root) {
  'use strict';
  // The page's one number formatter (number-format.js), or the module beside us under Node.
  const numbers = () =>
    (root && root.pixtroveNumbers) || (typeof require === 'function' ? require('./number-format.js') : null);

  // A typed field is text (empty reads as 0); a stored value must be a number.
  function numberOf(value) {
    if (typeof value === 'number') return value;
    if (typeof value === 'string') return value.trim() === '' ? 0 : Number(value);
    return NaN;
  }

  function boundedWhole(value, fallback, low, high) {
    const n = Math.round(numberOf(value));
    if (!Number.isFinite(n)) return fallback;
    return Math.min(high, Math.max(low, n));
  }

  const oneOf = (value, allowed, fallback) => (allowed.includes(value) ? value : fallback);

  function clipAmountOf(value) {
    const n = Math.floor(numberOf(value));
    if (!Number.isFinite(n)) return 30;
    return Math.max(1, n);
  }

  const clipUnitOf = (value) => oneOf(value, ['minutes', 'hours'], 'seconds');

  function presetOf(value) {
    const text = typeof value === 'string' ? value.trim().toLowerCase() : '';
    return text === '4k' ? '2160p' : text;
  }

  function readQuality(section, offeredPresets) {
    const s = section || {};
    const preset = presetOf(s.recordVideoResolutionPreset);
    const fps = numberOf(s.recordVideoFps);
    return {
      container: oneOf(s.recordVideoContainer, ['mp4', 'webm', 'mkv', 'mov'], 'mp4'),
      codec: oneOf(s.recordVideoCodec, ['h264', 'vp9', 'vp8'], 'h264'),
      fps: fps === 24 || fps === 60 ? fps : 30,
      bitrate: boundedWhole(s.recordVideoBitrateKbps, 8000, 500, 100000),
      resolution: (offeredPresets || ['native']).includes(preset) ? preset : 'native',
    };
  }

  function readAudio(stored) {
    const a = (Array.isArray(stored) ? stored[0] : stored) || {};
    return {
      include: a.include !== false,
      inputMode: oneOf(a.inputMode, ['desktop', 'microphone'], 'both'),
      codec: oneOf(a.codec, ['opus', 'pcm'], 'aac'),
      sampleRateHz: numberOf(a.sampleRateHz) === 44100 ? 44100 : 48000,
      bitrate: boundedWhole(a.bitrateKbps, 128, 32, 512),
    };
  }

  // Higher presets only where the display has the pixels for them (physical pixels).
  function resolutionOptions(display) {
    if (!display || !display.bounds) return ['native'];
    const pixels = Number(display.bounds.width) * Number(display.bounds.height);
    const options = ['native'];
    if (pixels >= 6500000) options.push('2160p');
    if (pixels >= 3200000) options.push('1440p');
    if (pixels >= 920000) options.push('1080p');
    options.push('720p');
    return options;
  }

  // The display a stored id stands for: that display when listed, else the primary one.
  function selectedDisplayId(storedId, list) {
    const displays = list && Array.isArray(list.displays) ? list.displays : [];
    if (storedId !== null && storedId !== undefined && displays.some((d) => d.id === storedId)) return storedId;
    return list ? list.primaryDisplayId : null;
  }

  function displayLine(display) {
    const b = display.bounds || {};
    const scale = display.scaleFactor;
    const scaleText = typeof scale === 'number' && Number.isFinite(scale) ? String(Math.round(scale * 100) / 100) : '1';
    return `${b.width}\u00d7${b.height} \u00b7 ${scaleText}\u00d7`;
  }

  // The dashcam keeps at most an hour: hours turn into minutes and each unit gets its maximum.
  function capClipLength(amountValue, unit, capped) {
    if (!capped) return { amount: null, unit, max: null, hoursDisabled: false };
    let amount = Math.floor(numberOf(amountValue));
    if (!Number.isFinite(amount)) amount = 1;
    let capUnit = unit;
    if (capUnit === 'hours') {
      amount = Math.min(60, Math.max(1, amount * 60));
      capUnit = 'minutes';
    }
    const max = capUnit === 'minutes' ? 60 : capUnit === 'seconds' ? 3600 : null;
    if (max !== null && amount > max) amount = max;
    return { amount, unit: capUnit, max, hoursDisabled: true };
  }

  // The estimate's size: an unknown figure shows as "-", a negative one as nothing at all.
  function formatByteSize(bytes, locale) {
    const value = Math.max(0, Number(bytes));
    return Number.isFinite(value) ? numbers().formatBytes(value, locale) : '-';
  }

  // Only for a page without the estimate module: no normalisation of container or codecs.
  function fallbackClipBytes(clip, quality, audio) {
    const seconds = Math.max(1, Number(clip.amount) * ({ hours: 3600, minutes: 60 }[clip.unit] || 1));
    const video = boundedWhole(quality.bitrate, 8000, 500, 100000);
    let sound = 0;
    if (audio.include !== false) {
      sound = audio.codec === 'pcm' ? Math.round((audio.sampleRateHz * 32) / 1000) : boundedWhole(audio.bitrate, 128, 32, 512);
    }
    return Math.round((((video + sound) * 1000) / 8) * seconds * 1.025);
  }

  // Which parts of a panel a recording session locks. The video panel ignores the
  // dashcam (it has its own panel); the dashcam panel locks for both kinds but keeps
  // its switch usable while the dashcam itself runs, behind a veil with a hole.
  function lockState(session, dashcamPanel) {
    const active = Boolean(session && session.active);
    const dashcam = active && Boolean(session.dashcamMode);
    if (!dashcamPanel) return { locked: active && !dashcam, switchLocked: false, dashcamVeil: 'none' };
    return {
      locked: active,
      switchLocked: active && !dashcam,
      dashcamVeil: !active ? 'none' : dashcam ? 'hole' : 'full',
    };
  }

  // The hole over the switch, in whole pixels from the veil's top, inside the veil.
  function veilHole(fieldsetTop, fieldsetBottom, veilHeight) {
    const height = Math.max(0, Math.round(Number(veilHeight) || 0));
    const clamp = (v) => Math.min(height, Math.max(0, Math.round(Number(v) || 0)));
    const start = clamp(fieldsetTop);
    return { start, end: Math.max(start, clamp(fieldsetBottom)) };
  }

  const api = {
    clipAmountOf,
    clipUnitOf,
    presetOf,
    readQuality,
    readAudio,
    boundedWhole,
    resolutionOptions,
    selectedDisplayId,
    displayLine,
    capClipLength,
    formatByteSize,
    fallbackClipBytes,
    lockState,
    veilHole,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.pixtroveRecordingPanelRules = api;
})(typeof window !== 'undefined' ? window : globalThis);
