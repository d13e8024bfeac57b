import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const estimate = require('../../frontend/src/main/recording-clip-size-estimate.js');
const rules = require('../../frontend/src/main/recording-panel-rules.js');

const videoDefaults = {
  clip: { amount: 30, unit: 'seconds' },
  quality: { container: 'mp4', codec: 'h264', fps: 30, bitrate: 8000, resolution: 'native' },
  audio: { include: true, codec: 'aac', sampleRateHz: 48000, bitrate: 128 },
};
const bytesOf = ({ clip, quality, audio }) => estimate.estimateRecordingClipBytesFromParts(clip, quality, audio);
const variant = (change) => ({
  clip: { ...videoDefaults.clip, ...change.clip },
  quality: { ...videoDefaults.quality, ...change.quality },
  audio: { ...videoDefaults.audio, ...change.audio },
});

test('clip size estimate of the two sections\' defaults', () => {
  assert.equal(bytesOf(videoDefaults), 29991960);
  const dashcam = variant({ clip: { amount: 30, unit: 'minutes' }, quality: { fps: 24, bitrate: 7000, resolution: '720p' } });
  assert.equal(bytesOf(dashcam), 1578169388);
  assert.equal(rules.formatByteSize(29991960, 'de'), '28,60\u00a0MB');
  assert.equal(rules.formatByteSize(1578169388, 'de'), '1,47\u00a0GB');
});

test('clip size estimate normalises container and codecs as the recording does', () => {
  const seconds = 30;
  const expected = (videoKbps, audioKbps, overhead) => Math.round(((videoKbps + audioKbps) * 1000) / 8 * seconds * overhead);
  const cases = [
    // webm with h264 records VP9; PCM there becomes Opus at the audio bit rate.
    [{ quality: { container: 'webm', codec: 'h264' }, audio: { codec: 'pcm' } }, expected(8000 * 0.92, 128 * 0.95, 1.012)],
    // Only mkv keeps raw PCM.
    [{ quality: { container: 'mkv', codec: 'vp8' }, audio: { codec: 'pcm', sampleRateHz: 44100 } }, expected(8000 * 0.92, 1411, 1.012)],
    [{ quality: { container: 'mkv' }, audio: { codec: 'pcm' } }, expected(8000 * 0.966375, 1536, 1.012)],
    // mp4 and mov force h264 and turn Opus and PCM into AAC.
    [{ quality: { container: 'mov', codec: 'vp9' }, audio: { codec: 'opus' } }, expected(8000 * 0.966375, 128 * 0.98, 1.018)],
    [{ quality: { container: 'mp4' }, audio: { codec: 'pcm' } }, expected(8000 * 0.966375, 128 * 0.98, 1.018)],
    [{ audio: { include: false } }, expected(8000 * 0.966375, 0, 1.018)],
    [{ quality: { container: 'avi', bitrate: 'x' } }, expected(8000 * 0.966375, 128 * 0.98, 1.018)],
    [{ quality: { bitrate: 50 }, audio: { bitrate: 9999 } }, expected(500 * 0.966375, 512 * 0.98, 1.018)],
  ];
  for (const [change, bytes] of cases) assert.equal(bytesOf(variant(change)), bytes, JSON.stringify(change));

  const duration = (clip) => bytesOf(variant({ clip, audio: { include: false } }));
  const videoOnly = (s) => Math.round(8000 * 0.966375 * 125 * s * 1.018);
  assert.equal(duration({ amount: 2, unit: 'hours' }), videoOnly(7200));
  assert.equal(duration({ amount: 3, unit: 'minutes' }), videoOnly(180));
  for (const amount of [0, -4, 'x', null, 0.2]) assert.equal(duration({ amount, unit: 'seconds' }), videoOnly(1), String(amount));
});

test('export plan of the estimate', () => {
  assert.deepEqual(
    estimate.buildVideoExportPlan({ container: 'webm', codec: 'h264', bitrate: 1234.6 }, { codec: 'pcm', sampleRateHz: 44100, bitrate: 8 }),
    { container: 'webm', videoCodec: 'vp9', videoBitrateKbps: 1235, audio: { include: true, codec: 'opus', sampleRateHz: 44100, bitrateKbps: 32 } },
  );
  assert.deepEqual(estimate.buildVideoExportPlan(undefined, { include: 0, sampleRateHz: '44100' }).audio, {
    include: true, codec: 'aac', sampleRateHz: 48000, bitrateKbps: 128,
  });
});

test('size formatter in both locales', () => {
  const cases = [
    [1023, '1,023 B', '1.023 B'],
    [1024, '1.00 KB', '1,00 KB'],
    [0, '0 B', '0 B'],
    [-5, '0 B', '0 B'],
    [3 * 1024 * 1024, '3.00 MB', '3,00 MB'],
    [150 * 1024 * 1024, '150.0 MB', '150,0 MB'],
    [1024 ** 5 * 2, '2,048.0 TB', '2.048,0 TB'],
    [NaN, '-', '-'],
    [Infinity, '-', '-'],
  ];
  for (const [bytes, en, de] of cases) {
    assert.equal(rules.formatByteSize(bytes, 'en'), en.replace(' ', '\u00a0'), `en ${bytes}`);
    assert.equal(rules.formatByteSize(bytes, 'de'), de.replace(' ', '\u00a0'), `de ${bytes}`);
  }
  // Without a language: the page's, and English before the page has one.
  assert.equal(rules.formatByteSize(1024), '1.00\u00a0KB');
});

test('stored and typed values are read with the panel\'s rules', () => {
  const amounts = [['', 1], ['0', 1], ['2.9', 2], [null, 30], [undefined, 30], ['abc', 30], [45, 45], [-3, 1]];
  for (const [value, amount] of amounts) assert.equal(rules.clipAmountOf(value), amount, JSON.stringify(value));
  assert.deepEqual(['minutes', 'hours', 'days', null].map(rules.clipUnitOf), ['minutes', 'hours', 'seconds', 'seconds']);

  const offered = ['native', '1080p', '720p'];
  const quality = (section) => rules.readQuality(section, offered);
  assert.deepEqual(quality({}), { container: 'mp4', codec: 'h264', fps: 30, bitrate: 8000, resolution: 'native' });
  assert.deepEqual(
    quality({ recordVideoContainer: 'mkv', recordVideoCodec: 'vp8', recordVideoFps: 60, recordVideoBitrateKbps: '50', recordVideoResolutionPreset: ' 1080P ' }),
    { container: 'mkv', codec: 'vp8', fps: 60, bitrate: 500, resolution: '1080p' },
  );
  assert.equal(quality({ recordVideoBitrateKbps: '250000' }).bitrate, 100000);
  assert.equal(quality({ recordVideoBitrateKbps: '' }).bitrate, 500);
  assert.equal(quality({ recordVideoFps: 25 }).fps, 30);
  assert.equal(quality({ recordVideoResolutionPreset: '4k' }).resolution, 'native');
  assert.equal(rules.readQuality({ recordVideoResolutionPreset: '4K' }, ['native', '2160p', '720p']).resolution, '2160p');

  assert.deepEqual(rules.readAudio(undefined), { include: true, inputMode: 'both', codec: 'aac', sampleRateHz: 48000, bitrate: 128 });
  assert.deepEqual(
    rules.readAudio([{ include: false, inputMode: 'desktop', codec: 'pcm', sampleRateHz: 44100, bitrateKbps: 1000 }]),
    { include: false, inputMode: 'desktop', codec: 'pcm', sampleRateHz: 44100, bitrate: 512 },
  );
  assert.equal(rules.readAudio({ include: 'no', bitrateKbps: 'x' }).include, true);
  assert.equal(rules.readAudio({ bitrateKbps: 'x' }).bitrate, 128);
});

test('resolution options follow the display\'s pixel count', () => {
  const display = (width, height) => ({ bounds: { x: 0, y: 0, width, height } });
  const cases = [
    [display(3840, 2160), ['native', '2160p', '1440p', '1080p', '720p']],
    [display(2560, 1440), ['native', '1440p', '1080p', '720p']],
    [display(1280, 1024), ['native', '1080p', '720p']],
    [display(1024, 768), ['native', '720p']],
    [undefined, ['native']],
  ];
  for (const [d, options] of cases) assert.deepEqual(rules.resolutionOptions(d), options);

  const list = { primaryDisplayId: 'A', displays: [{ id: 'A' }, { id: 'B' }] };
  assert.equal(rules.selectedDisplayId('B', list), 'B');
  assert.equal(rules.selectedDisplayId('gone', list), 'A');
  assert.equal(rules.selectedDisplayId(null, list), 'A');
  assert.equal(rules.displayLine({ bounds: { width: 1920, height: 1080 }, scaleFactor: 1.254 }), '1920\u00d71080 \u00b7 1.25\u00d7');
  assert.equal(rules.displayLine({ bounds: { width: 1024, height: 768 }, scaleFactor: null }), '1024\u00d7768 \u00b7 1\u00d7');
});

test('the dashcam caps the clip length at an hour', () => {
  const cases = [
    [[2, 'hours'], { amount: 60, unit: 'minutes', max: 60 }],
    [[90, 'minutes'], { amount: 60, unit: 'minutes', max: 60 }],
    [[45, 'minutes'], { amount: 45, unit: 'minutes', max: 60 }],
    [[5000, 'seconds'], { amount: 3600, unit: 'seconds', max: 3600 }],
    [['7.8', 'seconds'], { amount: 7, unit: 'seconds', max: 3600 }],
    [['x', 'hours'], { amount: 60, unit: 'minutes', max: 60 }],
  ];
  for (const [[amount, unit], want] of cases) {
    assert.deepEqual(rules.capClipLength(amount, unit, true), { ...want, hoursDisabled: true }, `${amount} ${unit}`);
  }
  assert.deepEqual(rules.capClipLength(2, 'hours', false), { amount: null, unit: 'hours', max: null, hoursDisabled: false });
});

test('recording sessions veil the panels', () => {
  const idle = { active: false, dashcamMode: false };
  const standard = { active: true, dashcamMode: false };
  const dashcam = { active: true, dashcamMode: true };
  const cases = [
    [idle, false, { locked: false, switchLocked: false, dashcamVeil: 'none' }],
    [standard, false, { locked: true, switchLocked: false, dashcamVeil: 'none' }],
    [dashcam, false, { locked: false, switchLocked: false, dashcamVeil: 'none' }],
    [null, true, { locked: false, switchLocked: false, dashcamVeil: 'none' }],
    [standard, true, { locked: true, switchLocked: true, dashcamVeil: 'full' }],
    [dashcam, true, { locked: true, switchLocked: false, dashcamVeil: 'hole' }],
  ];
  for (const [session, dashcamPanel, want] of cases) assert.deepEqual(rules.lockState(session, dashcamPanel), want);

  assert.deepEqual(rules.veilHole(120.4, 210.6, 400), { start: 120, end: 211 });
  assert.deepEqual(rules.veilHole(-8, 500, 300), { start: 0, end: 300 });
  assert.deepEqual(rules.veilHole(200, 150, 300), { start: 200, end: 200 });
});

test('fallback estimate without the module', () => {
  const { clip, quality, audio } = videoDefaults;
  assert.equal(rules.fallbackClipBytes(clip, quality, audio), Math.round((8128 * 1000) / 8 * 30 * 1.025));
  assert.equal(rules.fallbackClipBytes(clip, quality, { ...audio, codec: 'pcm' }), Math.round((9536 * 1000) / 8 * 30 * 1.025));
});
