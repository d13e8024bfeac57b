// The expected size of a clip of full length, from the recording settings. The plan
// normalises container and codecs the way the recording road does, so the figure
// describes the file that would really be written.
(function (root) {
  'use strict';

  const H264_DELIVERY = 7731 / 8000;
  const VPX_DELIVERY = 0.92;
  const AAC_DELIVERY = 0.98;
  const OPUS_DELIVERY = 0.95;
  const CONTAINER_OVERHEAD = { mp4: 1.018, mov: 1.018, mkv: 1.012, webm: 1.012 };
  const UNIT_SECONDS = { hours: 3600, minutes: 60 };

  function clampedRate(value, fallback, low, high) {
    const n = Math.round(Number(value));
    if (value === null || value === undefined || value === '' || !Number.isFinite(n)) return fallback;
    return Math.min(high, Math.max(low, n));
  }

  function buildVideoExportPlan(quality, audio) {
    const q = quality || {};
    const a = audio || {};
    const container = ['webm', 'mkv', 'mov'].includes(q.container) ? q.container : 'mp4';
    let videoCodec = ['vp9', 'vp8'].includes(q.codec) ? q.codec : 'h264';
    if (container === 'mp4' || container === 'mov') videoCodec = 'h264';
    else if (container === 'webm' && videoCodec === 'h264') videoCodec = 'vp9';

    const appleContainer = container === 'mp4' || container === 'mov';
    let codec = ['opus', 'pcm'].includes(a.codec) ? a.codec : 'aac';
    if (codec === 'opus' && appleContainer) codec = 'aac';
    if (codec === 'pcm' && container === 'webm') codec = 'opus';
    if (codec === 'pcm' && appleContainer) codec = 'aac';
    return {
      container,
      videoCodec,
      videoBitrateKbps: clampedRate(q.bitrate, 8000, 500, 100000),
      audio: {
        include: a.include !== false,
        codec,
        sampleRateHz: a.sampleRateHz === 44100 ? 44100 : 48000,
        bitrateKbps: clampedRate(a.bitrate, 128, 32, 512),
      },
    };
  }

  function clipSeconds(clip) {
    const c = clip || {};
    const amount = Number(c.amount);
    if (!Number.isFinite(amount) || amount <= 0) return 1;
    return Math.max(1, amount * (UNIT_SECONDS[c.unit] || 1));
  }

  function estimateRecordingClipBytesFromParts(clip, quality, audio) {
    const plan = buildVideoExportPlan(quality, audio);
    const video = plan.videoBitrateKbps * (plan.videoCodec === 'h264' ? H264_DELIVERY : VPX_DELIVERY);
    let sound = 0;
    if (plan.audio.include) {
      if (plan.audio.codec === 'pcm') sound = Math.round((plan.audio.sampleRateHz * 2 * 2 * 8) / 1000);
      else sound = plan.audio.bitrateKbps * (plan.audio.codec === 'opus' ? OPUS_DELIVERY : AAC_DELIVERY);
    }
    return Math.round((((video + sound) * 1000) / 8) * clipSeconds(clip) * CONTAINER_OVERHEAD[plan.container]);
  }

  const api = { estimateRecordingClipBytesFromParts, buildVideoExportPlan };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.pixtroveRecordingClipSizeEstimate = api;
})(typeof window !== 'undefined' ? window : globalThis);
