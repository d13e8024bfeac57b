// The two recording settings panels against the real back end: they show what is
// stored, save typing quietly and committed changes with the saved toast, keep the
// values over a restart, and the dashcam switch reports a start that fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, sleep, startedSettingsPage as startedPage, openPanel, deliverEvent } from './lib/app.mjs';

const readSettings = (sandbox) =>
  JSON.parse(fs.readFileSync(path.join(sandbox.config, 'pixtrove-app-client', 'settings.json'), 'utf8'));

const value = (page, id) => page.evaluate(`document.getElementById('${id}').value`);
const prop = (page, id, name) => page.evaluate(`document.getElementById('${id}').${name}`);
const text = (page, id) => page.evaluate(`document.getElementById('${id}').textContent.trim()`);
const saves = (page) => page.evaluate('window.__settingsSaved');
const tr = (page, key) => page.evaluate(`window.i18n.t(${JSON.stringify(key)})`);

// Types into a field without leaving it, so only the typing pause saves.
async function typeKeeping(page, id, typed) {
  await page.evaluate(`(() => { const f = document.getElementById('${id}'); f.focus(); f.select(); return true; })()`);
  await page.send('Input.insertText', { text: typed });
}
async function choose(page, id, option) {
  await page.evaluate(`(() => { const s = document.getElementById('${id}'); s.value = ${JSON.stringify(option)};
    s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
}

test('the video panel shows the stored settings, saves quietly while typing and loudly on change, over a restart', async () => {
  const sandbox = makeSandbox();
  await withApp({ sandbox, keepSandbox: true }, async (app) => {
    const page = await startedPage(app);
    await page.evaluate(`window.appSettings.patch({ video: { recordClipDurationAmount: 2, recordClipDurationUnit: 'minutes',
      recordVideoContainer: 'mkv', recordVideoBitrateKbps: 6000, fileNamePattern: 'a/b:c',
      audio: { include: false, codec: 'opus', bitrateKbps: 96 } } }, { silent: true })`);
    await openPanel(page, 'settings-video');
    await waitFor('the stored clip length', async () => (await value(page, 'video-clip-duration-amount')) === '2');
    assert.equal(await value(page, 'video-clip-duration-unit'), 'minutes');
    assert.equal(await value(page, 'video-quality-container'), 'mkv');
    assert.equal(await value(page, 'video-quality-bitrate'), '6000');
    assert.equal(await prop(page, 'video-audio-include', 'checked'), false);
    // Audio off: the details keep their values but cannot be changed.
    assert.equal(await value(page, 'video-audio-codec'), 'opus');
    assert.equal(await prop(page, 'video-audio-codec', 'disabled'), true);
    // The load's own saves are quiet.
    await sleep(500);
    assert.equal(await saves(page), 0);

    // 2 minutes of h264 at 6000 kbit/s in mkv, no sound.
    const expected = await page.evaluate(`window.pixtroveRecordingPanelRules.formatByteSize(
      Math.round(6000 * 7731 / 8000 * 125 * 120 * 1.012), window.i18n.getIntlLocale())`);
    await waitFor('the estimate', async () => (await text(page, 'video-estimated-size-value')) === expected);

    await waitFor('the save preview', async () => (await text(page, 'video-preview-path')).endsWith('/a_b_c.mkv'));
    const preview = await text(page, 'video-preview-path');
    assert.match(path.basename(path.dirname(preview)), /^\d{4}-\d{2}-\d{2}$/);

    // Typing a bit rate below the range saves the minimum after the pause, quietly.
    await typeKeeping(page, 'video-quality-bitrate', '50');
    await waitFor('the typed rate to be saved', () => readSettings(sandbox).video.recordVideoBitrateKbps === 500);
    assert.equal(await value(page, 'video-quality-bitrate'), '500');
    await sleep(400);
    assert.equal(await saves(page), 0);
    await page.evaluate("document.getElementById('video-quality-bitrate').blur(); true");

    // A select is a committed change: saved and announced once.
    await choose(page, 'video-quality-container', 'webm');
    await waitFor('the container to be saved', () => readSettings(sandbox).video.recordVideoContainer === 'webm');
    await waitFor('one announcement', async () => (await saves(page)) === 1);
    await waitFor('the preview to follow the container', async () => (await text(page, 'video-preview-path')).endsWith('/a_b_c.webm'));
    await page.evaluate("document.getElementById('video-audio-include').click(); true");
    await waitFor('the sound to be saved', () => readSettings(sandbox).video.audio.include === true);
    assert.equal(await prop(page, 'video-audio-codec', 'disabled'), false);
    assert.equal(readSettings(sandbox).video.audio.codec, 'opus');
    await waitFor('the second announcement', async () => (await saves(page)) === 2);
    await sleep(500);
    assert.equal(await saves(page), 2);

    // One card per monitor of the test desktop (1280x720 and 1024x768), each with its picture.
    await waitFor('a card per display', async () =>
      (await page.evaluate("document.querySelectorAll('#video-display-radios input[type=radio]').length")) === 2);
    await waitFor('the thumbnails', () =>
      page.evaluate("[...document.querySelectorAll('#video-display-radios .recording-display-card__thumb')].every((s) => s.querySelector('img'))"));
    const cards = await page.evaluate(`[...document.querySelectorAll('#video-display-radios .recording-display-card')].map((card) => ({
      checked: card.querySelector('input').checked,
      line: card.querySelector('.recording-display-card__line').textContent,
      primary: Boolean(card.querySelector('.recording-display-card__badge')),
    }))`);
    assert.deepEqual(cards.map((c) => [c.checked, c.primary, c.line.split(' ')[0]]), [
      [true, true, '1280\u00d7720'],
      [false, false, '1024\u00d7768'],
    ]);
    const options = () => page.evaluate("[...document.getElementById('video-quality-resolution').options].map((o) => o.value)");
    assert.deepEqual(await options(), ['native', '1080p', '720p']);
    await choose(page, 'video-quality-resolution', '1080p');
    await waitFor('the preset to be saved', () => readSettings(sandbox).video.recordVideoResolutionPreset === '1080p');

    // The smaller monitor offers no 1080p: its id is stored and the preset falls back to native.
    const list = await page.evaluate('window.videoSettings.listDisplaysMeta()');
    const second = list.displays.find((d) => d.id !== list.primaryDisplayId);
    await page.evaluate("document.querySelectorAll('#video-display-radios input[type=radio]')[1].click(); true");
    await waitFor('the second display to be saved', () => readSettings(sandbox).video.recordDisplayId === second.id);
    await waitFor('its resolutions', async () => JSON.stringify(await options()) === '["native","720p"]');
    await waitFor('the preset to follow', () => readSettings(sandbox).video.recordVideoResolutionPreset === 'native');
    // The primary display is stored as none, so a new primary display is followed.
    await page.evaluate("document.querySelectorAll('#video-display-radios input[type=radio]')[0].click(); true");
    await waitFor('the primary display to be stored as none', () => readSettings(sandbox).video.recordDisplayId == null);
  });

  await withApp({ sandbox }, async (app) => {
    const page = await startedPage(app);
    await openPanel(page, 'settings-video');
    await waitFor('the saved container after the restart', async () => (await value(page, 'video-quality-container')) === 'webm');
    assert.equal(await value(page, 'video-quality-bitrate'), '500');
    assert.equal(await value(page, 'video-clip-duration-amount'), '2');
    assert.equal(await prop(page, 'video-audio-include', 'checked'), true);
    assert.equal(await value(page, 'video-file-pattern'), 'a/b:c');
  });
});

test('the dashcam panel caps the clip at an hour when switched on and shows a failed start', async () => {
  const sandbox = makeSandbox();
  // Without FFmpeg the dashcam cannot start.
  await withApp({ sandbox, env: { PATH: path.join(sandbox.root, 'empty-bin'), FFMPEG_DIR: '' } }, async (app) => {
    const page = await startedPage(app);
    await page.evaluate(`window.appSettings.patch({ videoEvidence: { enabled: false,
      recordClipDurationAmount: 2, recordClipDurationUnit: 'hours' } }, { silent: true })`);
    await openPanel(page, 'settings-video-evidence');
    // Off: two hours stay two hours; the section's own defaults fill the rest.
    await waitFor('the stored clip length', async () => (await value(page, 'video-evidence-clip-duration-unit')) === 'hours');
    assert.equal(await value(page, 'video-evidence-clip-duration-amount'), '2');
    assert.equal(await value(page, 'video-evidence-quality-bitrate'), '7000');
    assert.equal(await prop(page, 'video-evidence-enabled', 'checked'), false);
    assert.equal(await prop(page, 'video-evidence-dashcam-cache-panel', 'hidden'), true);
    // The display cards come last in the panel's load.
    await waitFor('the display cards', async () =>
      (await page.evaluate("document.querySelectorAll('#video-evidence-display-radios input').length")) === 2);

    await page.evaluate("document.getElementById('video-evidence-enabled').click(); true");
    await waitFor('the switch to be saved', () => readSettings(sandbox).videoEvidence.enabled === true);
    await waitFor('the capped clip length', () => {
      const s = readSettings(sandbox).videoEvidence;
      return s.recordClipDurationAmount === 60 && s.recordClipDurationUnit === 'minutes';
    });
    assert.equal(await value(page, 'video-evidence-clip-duration-unit'), 'minutes');
    assert.equal(await page.evaluate(
      "document.querySelector('#video-evidence-clip-duration-unit option[value=hours]').disabled"), true);
    assert.equal(await prop(page, 'video-evidence-clip-duration-amount', 'max'), '60');

    // The dashcam cannot start: the switch says so in words.
    await waitFor('the start error', async () => (await prop(page, 'video-evidence-dashcam-start-error', 'hidden')) === false);
    const failure = await text(page, 'video-evidence-dashcam-start-error');
    assert.match(failure, /FFmpeg not found/);
    assert.ok(failure.startsWith((await tr(page, 'settings.video.dashcamStartFailed')).split('{{')[0].trim()), failure);
    assert.equal(await prop(page, 'video-evidence-dashcam-cache-panel', 'hidden'), false);
    assert.notEqual(await text(page, 'video-evidence-dashcam-cache-value'), '');
    assert.equal(await prop(page, 'video-evidence-dashcam-cache-clear', 'disabled'), true);

    // Typing past the cap is brought back to it at once.
    await typeKeeping(page, 'video-evidence-clip-duration-amount', '90');
    await waitFor('the amount to be capped', async () => (await value(page, 'video-evidence-clip-duration-amount')) === '60');

    // Switched off, what the switch governs follows at once, before its save is answered.
    await page.evaluate(`(() => {
      const patch = window.appSettings.patch;
      const held = [];
      window.appSettings.patch = (...args) => new Promise((resolve) => held.push(() => resolve(patch(...args))));
      window.__releasePatches = () => { window.appSettings.patch = patch; held.splice(0).forEach((go) => go()); };
      return true; })()`);
    await page.evaluate("document.getElementById('video-evidence-enabled').click(); true");
    assert.equal(await prop(page, 'video-evidence-dashcam-start-error', 'hidden'), true);
    assert.equal(await prop(page, 'video-evidence-dashcam-cache-panel', 'hidden'), true);
    assert.equal(await page.evaluate(
      "document.querySelector('#video-evidence-clip-duration-unit option[value=hours]').disabled"), false);
    await page.evaluate('window.__releasePatches(); true');
    await waitFor('the switch off to be saved', () => readSettings(sandbox).videoEvidence.enabled === false);
    assert.equal(await prop(page, 'video-evidence-dashcam-cache-panel', 'hidden'), true);

    // A session event veils the panel: around the switch while the dashcam runs, all of it during a standard one.
    // The panel also asks the back end after each saved change; with no recording possible here, the
    // question is answered with what the last event said, or held when the test asks for that.
    await page.evaluate(`window.__session = { active: false, dashcamMode: false };
      window.__held = [];
      window.videoSettings.getRecordingSessionActive = () => window.__hold
        ? new Promise((resolve) => window.__held.push(resolve)) : Promise.resolve(window.__session); true`);
    const emit = async (dashcamMode) => {
      await page.evaluate(`window.__hold = false; window.__session = { active: true, dashcamMode: ${dashcamMode} }; true`);
      assert.equal(await deliverEvent(page, 'video-recording-session-changed', { active: true, dashcamMode }), true);
    };
    const locks = () => page.evaluate(`['video-evidence-enabled-fieldset', 'video-evidence-quality-fieldset',
      'video-evidence-lock-overlay-dashcam', 'video-evidence-lock-overlay-quality']
      .map((id) => { const n = document.getElementById(id); return n.tagName === 'FIELDSET' ? n.disabled : !n.hidden; })`);
    await emit(true);
    await waitFor('the dashcam veil', async () => JSON.stringify(await locks()) === '[false,true,true,true]');
    assert.equal(await page.evaluate("document.getElementById('video-quality-fieldset').disabled"), false);
    await emit(false);
    await waitFor('the full veil', async () => JSON.stringify(await locks()) === '[true,true,true,true]');
    assert.equal(await page.evaluate("document.getElementById('video-quality-fieldset').disabled"), true);

    // An answer to a question asked before the last event is older than that event and changes nothing.
    await page.evaluate("window.__hold = true; window.dispatchEvent(new Event('pixtrove-settings-saved')); true");
    await waitFor("the panel's question", () => page.evaluate('window.__held.length === 1'));
    await emit(true);
    await waitFor('the dashcam veil again', async () => JSON.stringify(await locks()) === '[false,true,true,true]');
    await page.evaluate(`window.__held[0]({ active: false, dashcamMode: false });
      new Promise((resolve) => setTimeout(resolve, 100))`);
    assert.equal(JSON.stringify(await locks()), '[false,true,true,true]');
  });
});
