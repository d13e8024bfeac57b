// The dashcam in the running app, signed in at the stand-in: the panel's switch starts
// it, its buffer fills with 2-s segments that leave the work folder as they are taken
// in, emptying clears it, the record key leaves it alone, switching off ends it and
// removes its work folder; a standard recording veils both recording panels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, withApp, waitFor, makeSandbox, sleep, startedMainPage, invoke } from './lib/app.mjs';

const recordKey = 'CmdOrCtrl+Shift+V';
const pressRecordKey = () => execFileSync('xdotool', ['key', 'ctrl+shift+v']);

const workFolders = (tmp) => fs.readdirSync(tmp).filter((n) => n.startsWith('pixtrove-video-'));
const session = async (page) => (await invoke(page, 'video_recording_session_active')).v;
const stats = async (page) => (await invoke(page, 'video_dashcam_cache_stats')).v;

// Opens a recording panel and waits for the end of its load (the display cards come last).
async function openPanel(page, id, prefix) {
  await page.evaluate(`document.querySelector('.nav-row[data-nav="${id}"]').click(); true`);
  await waitFor(`panel ${id}`, () => page.evaluate(`!document.querySelector('section[data-panel="${id}"]').hidden`));
  await waitFor('the display cards', async () =>
    (await page.evaluate(`document.querySelectorAll('#${prefix}-display-radios input').length`)) === 2);
}

// Veils of both panels: the video panel's quality card, the dashcam panel's switch card
// and quality card (true = covered / disabled).
const veils = (page) => page.evaluate(`['video-quality-fieldset', 'video-evidence-enabled-fieldset',
  'video-evidence-quality-fieldset'].map((id) => document.getElementById(id).disabled)`);

function sandboxWithTmp() {
  const sandbox = makeSandbox();
  const tmp = path.join(sandbox.root, 'tmp');
  fs.mkdirSync(tmp);
  const videos = path.join(sandbox.home, 'videos');
  fs.mkdirSync(videos);
  return { sandbox, tmp, videos };
}

async function configure(page, videos) {
  const save = { saveLocationMode: 'custom', customSavePath: videos, useDateSubfolder: false,
    fileExistsAction: 'append_number', uploadToCloudAfterSave: false, recordVideoContainer: 'mkv',
    recordVideoCodec: 'h264', recordVideoFps: 30, recordVideoResolutionPreset: '720p' };
  const patched = await invoke(page, 'settings_patch', {
    partial: {
      shortcuts: { recordVideo: recordKey },
      video: { ...save, fileNamePattern: 'Rec', recordClipDurationAmount: 30, recordClipDurationUnit: 'seconds' },
      videoEvidence: { ...save, enabled: false, fileNamePattern: 'Clip', recordClipDurationAmount: 6,
        recordClipDurationUnit: 'seconds', audio: { include: false } },
    },
  });
  assert.equal(patched.ok, true, patched.e);
}

test('the dashcam switch starts a ring that fills, empties on request and ends with the switch', async () => {
  const { sandbox, tmp, videos } = sandboxWithTmp();
  await withApp({ sandbox, env: { TMPDIR: tmp } }, async (app) => {
    const page = await startedMainPage(app);
    await configure(page, videos);
    assert.deepEqual(await stats(page), { ok: true, recordingActive: false, bytesApprox: 0, chunkCount: 0 });

    await openPanel(page, 'settings-video-evidence', 'video-evidence');
    await page.evaluate("document.getElementById('video-evidence-enabled').click(); true");
    await waitFor('the dashcam to run', async () => (await session(page)).active);
    assert.deepEqual(await session(page),
      { active: true, dashcamMode: true, deadlineMs: null, useMainWindowRecordingHud: false });
    const [work] = workFolders(tmp);
    assert.ok(work, 'a work folder');
    assert.equal(fs.statSync(path.join(tmp, work)).mode & 0o777, 0o700);

    // Segments are taken in as they finish: the folder keeps only the open one (and
    // perhaps one the watcher has not reached yet); the ring counts them.
    const filled = await waitFor('a few segments in the ring', async () => {
      const s = await stats(page);
      return s.chunkCount >= 3 ? s : null;
    }, { timeout: 60000 });
    assert.equal(filled.recordingActive, true);
    assert.ok(filled.bytesApprox > 0);
    const files = fs.readdirSync(path.join(tmp, work));
    assert.ok(files.every((n) => /^seg_\d{4}\.mkv$/.test(n)), files.join());
    assert.ok(files.length <= 2, files.join());
    assert.equal(await page.evaluate("document.getElementById('video-evidence-dashcam-cache-clear').disabled"), false);

    // The dashcam's veil leaves its switch free; the video panel stays open.
    assert.deepEqual(await veils(page), [false, false, true]);

    // Neither the record key nor the command starts a standard recording meanwhile.
    pressRecordKey();
    assert.equal((await invoke(page, 'video_start_standard_recording')).v, null);
    await sleep(1500);
    assert.equal((await session(page)).dashcamMode, true);
    assert.deepEqual(fs.readdirSync(videos), []);

    // Emptying through the panel's button: the ring starts again from the segments after it.
    const before = (await stats(page)).chunkCount;
    await page.evaluate("document.getElementById('video-evidence-dashcam-cache-clear').click(); true");
    await waitFor('the cleared toast', () => page.evaluate(
      `document.body.innerText.includes(window.i18n.t('settings.video.dashcamCacheClearedToast'))`));
    const cleared = await stats(page);
    assert.ok(cleared.chunkCount < before && cleared.chunkCount <= 2, JSON.stringify({ before, cleared }));
    assert.equal(cleared.recordingActive, true);
    await waitFor('the ring to fill again', async () => (await stats(page)).chunkCount >= 3, { timeout: 60000 });

    // Switching off stops it and removes its work folder.
    await page.evaluate("document.getElementById('video-evidence-enabled').click(); true");
    await waitFor('the dashcam to stop', async () => !(await session(page)).active);
    await waitFor('the work folder to go', () => workFolders(tmp).length === 0);
    assert.deepEqual(await stats(page), { ok: true, recordingActive: false, bytesApprox: 0, chunkCount: 0 });
    assert.equal((await invoke(page, 'video_stop_dashcam_recording')).v, null);
    assert.equal((await invoke(page, 'video_dashcam_cache_clear')).v, null);
  });
});

test('a standard recording veils both recording panels; the dashcam commands leave it alone', async () => {
  const { sandbox, tmp, videos } = sandboxWithTmp();
  await withApp({ sandbox, env: { TMPDIR: tmp } }, async (app) => {
    const page = await startedMainPage(app);
    await configure(page, videos);
    await openPanel(page, 'settings-video-evidence', 'video-evidence');
    assert.equal((await invoke(page, 'video_start_standard_recording')).v, null);
    await waitFor('the recording to run', async () => (await session(page)).active);
    await waitFor('both panels veiled', async () => JSON.stringify(await veils(page)) === '[true,true,true]');

    // The stats count the raw frame bytes; the dashcam commands change nothing.
    const during = await waitFor('frames written', async () => {
      const s = await stats(page);
      return s.bytesApprox > 0 ? s : null;
    });
    assert.equal(during.recordingActive, false);
    assert.equal(during.chunkCount, 0);
    assert.equal((await invoke(page, 'video_start_dashcam_from_settings')).v, null);
    assert.equal((await invoke(page, 'video_stop_dashcam_recording')).v, null);
    assert.equal((await invoke(page, 'video_dashcam_cache_clear')).v, null);
    assert.equal((await session(page)).dashcamMode, false);

    assert.equal((await invoke(page, 'video_start_standard_recording')).v, null);  // stops and saves
    await waitFor('the recording to be saved', async () => !(await session(page)).active, { timeout: 60000 });
    await waitFor('the veils to lift', async () => JSON.stringify(await veils(page)) === '[false,false,false]');
    assert.deepEqual(fs.readdirSync(videos), ['Rec.mkv']);
  });
});

test('a dashcam in a temporary folder with an apostrophe and a line break fills; quitting removes its work folder', async () => {
  const { sandbox, videos } = sandboxWithTmp();
  const tmp = path.join(sandbox.root, "it's\nodd %d");
  fs.mkdirSync(tmp);
  const app = new App({ sandbox, env: { TMPDIR: tmp } });
  try {
    await app.start();
    const page = await startedMainPage(app);
    await configure(page, videos);
    const patched = await invoke(page, 'settings_patch', {
      partial: { general: { mainWindowCloseAction: 'quit' }, videoEvidence: { enabled: true } } });
    assert.equal(patched.ok, true, patched.e);
    assert.equal((await invoke(page, 'video_start_dashcam_from_settings')).v, null);
    await waitFor('a few segments in the ring', async () => (await stats(page)).chunkCount >= 2, { timeout: 60000 });
    assert.equal(workFolders(tmp).length, 1);

    // Quitting discards the dashcam: nothing saved, the work folder gone before the exit.
    page.evaluate(`__APP_SHELL__.core.invoke('window_close')`).catch(() => {});
    const exit = await Promise.race([app.exited, sleep(20000).then(() => null)]);
    assert.ok(exit, `the app quit\n${app.output.slice(-3000)}`);
    assert.deepEqual(workFolders(tmp), []);
    assert.deepEqual(fs.readdirSync(videos), []);
  } catch (e) {
    e.message += `\n--- app output ---\n${app.output.slice(-8000)}`;
    throw e;
  } finally {
    await app.stop();
    app.cleanup();
  }
});
