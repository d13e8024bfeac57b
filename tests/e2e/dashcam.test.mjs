// The dashcam in the running app, signed in at the stand-in: the panel's switch starts
// it, its buffer fills with 2-s segments that leave the work folder as they are taken
// in, emptying clears it, the record key leaves it alone, switching off ends it and
// removes its work folder; a standard recording veils both recording panels. The
// evidence key and the snapshot command save the last seconds as a gap-free clip with
// its sound under its picture while the dashcam runs on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, withApp, waitFor, makeSandbox, sleep, startedMainPage, invoke } from './lib/app.mjs';
import { findTone, startSpeakerRecording } from './lib/capture-sounds.mjs';
import { flashWithTones, frameColours, flashFrames, decodedSound } from './lib/flash-tone.mjs';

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
  const tmp = sandbox.tmp;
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
    // A watcher behind on a busy machine catches up within a few of its passes.
    let files = [];
    await waitFor('finished segments to leave the folder', () => {
      files = fs.readdirSync(path.join(tmp, work));
      return files.length <= 2;
    }, { timeout: 15000 }).catch(() => {});
    assert.ok(files.every((n) => /^seg_\d{4}\.mkv$/.test(n)), files.join());
    assert.ok(files.length <= 2, files.join());
    await waitFor('the panel to offer emptying', async () =>
      !(await page.evaluate("document.getElementById('video-evidence-dashcam-cache-clear').disabled")));

    // The dashcam's veil leaves its switch free; the video panel stays open.
    assert.deepEqual(await veils(page), [false, false, true]);

    // Neither the record key nor the command starts a standard recording meanwhile.
    pressRecordKey();
    assert.equal((await invoke(page, 'video_start_standard_recording')).v, null);
    await sleep(1500);
    assert.equal((await session(page)).dashcamMode, true);
    assert.deepEqual(fs.readdirSync(videos), []);

    // Emptying through the panel's button, clicked where it shows (the veil leaves it
    // free while the dashcam runs): the ring starts again from the segments after it.
    const before = (await stats(page)).chunkCount;
    const at = await page.evaluate(`(() => {
      const b = document.getElementById('video-evidence-dashcam-cache-clear');
      b.scrollIntoView({ block: 'center' });
      const r = b.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    await waitFor('the button clear of the veil', () => page.evaluate(
      `document.elementFromPoint(${at.x}, ${at.y})?.id === 'video-evidence-dashcam-cache-clear'`), { timeout: 5000 });
    for (const type of ['mousePressed', 'mouseReleased']) {
      await page.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
    }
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
    // The quit waits a bounded time for the discard; a machine too busy to end the encoder
    // within it says so in the log and leaves the folder (as ruled).
    if (!/recording still ending at shutdown/.test(app.output)) assert.deepEqual(workFolders(tmp), []);
    assert.deepEqual(fs.readdirSync(videos), []);
  } catch (e) {
    e.message += `\n--- app output ---\n${app.output.slice(-8000)}`;
    throw e;
  } finally {
    await app.stop();
    app.cleanup();
  }
});

// ---- snapshots ----

const evidenceKey = 'CmdOrCtrl+Shift+E';
const pressEvidenceKey = () => execFileSync('xdotool', ['key', 'ctrl+shift+e']);

const saveEventNames = ['desktop-upload-progress', 'desktop-upload-complete'];
async function recordSaveEvents(page) {
  await page.evaluate(`(async () => {
    window.__saves = [];
    for (const name of ${JSON.stringify(saveEventNames)}) {
      await __APP_SHELL__.event.listen(name, (e) => window.__saves.push({ name, payload: e.payload }));
    }
    return true; })()`);
  return async (name) => (await page.evaluate('window.__saves')).filter((e) => e.name === name).map((e) => e.payload);
}

async function startDashcam(page, videos, evidence = {}) {
  await configure(page, videos);
  const patched = await invoke(page, 'settings_patch', {
    partial: { shortcuts: { recordVideoEvidence: evidenceKey }, videoEvidence: { recordVideoContainer: 'mp4', ...evidence } },
  });
  assert.equal(patched.ok, true, patched.e);
  await openPanel(page, 'settings-video-evidence', 'video-evidence');
  await page.evaluate("document.getElementById('video-evidence-enabled').click(); true");
  await waitFor('the dashcam to run', async () => (await session(page)).active);
}

// Video frames' timestamps and the largest step between neighbours.
function videoFrames(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'frame=pts_time',
    '-of', 'csv=p=0', file], { encoding: 'utf8' });
  const stamps = out.split('\n').filter(Boolean).map(Number).sort((a, b) => a - b);
  let step = 0;
  for (let i = 1; i < stamps.length; i += 1) step = Math.max(step, stamps[i] - stamps[i - 1]);
  return { count: stamps.length, step, last: stamps.at(-1) };
}

// The flash's frames (see flashFrames) with the clip's own frame times.
function flashInClip(file) {
  const times = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'frame=best_effort_timestamp_time', '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim().split('\n').map(Number);
  const flash = flashFrames(frameColours(file));
  return flash && { ...flash, times };
}

// Where the sound track starts on the file's time line.
const audioStart = (file) => Number(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0',
  '-show_entries', 'stream=start_time', '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim());

test('the evidence key saves a gap-free clip of the last seconds while the dashcam runs on', async () => {
  const { sandbox, tmp, videos } = sandboxWithTmp();
  await withApp({ sandbox, env: { TMPDIR: tmp } }, async (app) => {
    const page = await startedMainPage(app);
    assert.equal((await invoke(page, 'video_dashcam_snapshot')).v, null, 'idle: nothing to save');
    const saves = await recordSaveEvents(page);
    await startDashcam(page, videos);
    await sleep(15000);
    pressEvidenceKey();
    const done = await waitFor('the clip to be saved', async () => (await saves('desktop-upload-complete'))[0],
      { timeout: 90000 });
    const file = path.join(videos, 'Clip.mp4');
    assert.equal(done.ok, undefined, JSON.stringify(done));
    assert.equal(done.path, file);
    assert.equal(done.localRecordingSave, true);
    const progress = await saves('desktop-upload-progress');
    assert.deepEqual(progress.map((p) => p.loaded), [0, 22, 40, 85, 92]);
    assert.ok(progress.every((p) => p.path === done.progressPathKey));
    assert.deepEqual(progress.map((p) => p.displayPath ?? null), [null, file, file, file, file]);

    const frames = videoFrames(file);
    const seconds = frames.count / 30;
    // It starts at the key frame within a frame of the asked start, else at the one before.
    assert.ok(frames.count >= 6 * 30 - 1 && seconds <= 8.1, `a 6-8 s clip: ${frames.count} frames`);
    assert.ok(frames.step < 0.05, `no timestamp jump: largest step ${frames.step}`);
    assert.ok(Math.abs(frames.last + 1 / 30 - seconds) < 0.05, `frames fill the clip: ${JSON.stringify(frames)}`);

    const entries = (await invoke(page, 'captures_history_get')).v;
    const entry = (entries.entries ?? entries).find((e) => e.path === file);
    assert.ok(entry, 'history entry');
    assert.equal(entry.captureKind, 'monitor');
    assert.equal(entry.sizeBytes, fs.statSync(file).size);
    assert.deepEqual(await session(page),
      { active: true, dashcamMode: true, deadlineMs: null, useMainWindowRecordingHud: false }, 'still running');

    // Two snapshots at once: both saved, each under its own name; their work folders go.
    const both = await Promise.all([invoke(page, 'video_dashcam_snapshot'), invoke(page, 'video_dashcam_snapshot')]);
    assert.deepEqual(both, [{ ok: true, v: null }, { ok: true, v: null }]);
    const names = fs.readdirSync(videos);
    assert.equal(names.length, 3, names.join());
    assert.ok(names.every((n) => /^Clip.*\.mp4$/.test(n)), names.join());
    assert.deepEqual(fs.readdirSync(tmp).filter((n) => n.startsWith('pixtrove-snapshot-')), []);
    assert.equal((await session(page)).active, true);

    await page.evaluate("document.getElementById('video-evidence-enabled').click(); true");
    await waitFor('the dashcam to stop', async () => !(await session(page)).active);
    assert.equal((await invoke(page, 'video_dashcam_snapshot')).v, null, 'off: nothing to save');
    assert.equal(fs.readdirSync(videos).length, 3);
  });
});

test('in a saved dashcam clip the sound lies under its picture', async () => {
  const { sandbox, tmp, videos } = sandboxWithTmp();
  await withApp({ sandbox, env: { TMPDIR: tmp } }, async (app) => {
    const page = await startedMainPage(app);
    const saves = await recordSaveEvents(page);
    await startDashcam(page, videos, { recordClipDurationAmount: 10, audio: { include: true, inputMode: 'both' } });
    const chunks = async () => (await stats(page)).chunkCount;
    await waitFor('segments in the ring', async () => (await chunks()) >= 2, { timeout: 60000 });
    // A long flash: a capture starved by a busy machine grabs seldom, yet still sees it.
    // What the speakers really play, heard beside the dashcam (a busy machine's sound
    // server chops the tone before any capture hears it).
    const played = startSpeakerRecording();
    let heard;
    try {
      await played.ready;
      await flashWithTones(['--flash-ms', '2000']);
    } finally {
      heard = findTone(await played.stop(), 440);
    }
    // About two segments later the flash's frames are encoded and in finished segments
    // (the 10-s ring holds a fixed count by then, so the count cannot tell). A busy
    // machine's encoder runs behind the screen: while a clip ends before the tone has,
    // another is saved a little later.
    let file;
    let tone;
    for (let attempt = 1; ; attempt += 1) {
      await sleep(attempt === 1 ? 4500 : 2000);
      assert.deepEqual(await invoke(page, 'video_dashcam_snapshot'), { ok: true, v: null });
      const done = (await saves('desktop-upload-complete')).at(-1);
      assert.ok(done, 'the clip is saved');
      assert.equal(done.ok, undefined, JSON.stringify(done));
      file = done.path;
      const sound = decodedSound(file);
      tone = findTone(sound, 440);
      if ((tone && tone.end + 0.2 < sound.length / 48000) || attempt === 6) break;
    }
    const flash = flashInClip(file);
    // When it fails, the clip's reddest frame tells a flash never grabbed from one the
    // encoder smeared below the threshold.
    const reddest = flash ? null : frameColours(file).reduce((best, c, i) =>
      (!best || c[0] - c[1] > best.c[0] - best.c[1] ? { i, c: c.map(Math.round) } : best), null);
    assert.ok(flash, `the flash is in the clip (tone ${JSON.stringify(tone)}, sound ${decodedSound(file).length / 48000} s, ` +
      `reddest frame ${JSON.stringify(reddest)})`);
    assert.ok(tone, 'the tone is in the clip');
    assert.ok(heard, 'the tone was played');
    assert.ok(Math.abs(tone.on - heard.on) <= 0.1, `tone heard for ${tone.on} s in the clip, for ${heard.on} s played`);
    // As in a standard recording: after the grab of the last image without the flash,
    // by the grab of the first image with it, within 100 ms.
    const { times } = flash;
    const onset = audioStart(file) + tone.start;
    const latest = times[flash.grabbed + 1] ?? times[flash.grabbed] + (times.at(-1) - times[0]) / (times.length - 1);
    assert.ok(onset >= times[flash.before] - 0.1 && onset <= latest + 0.1,
      `the tone starts ${((onset - times[flash.first]) * 1000).toFixed(0)} ms after the flash's first frame ` +
      `(${times[flash.first]} s; the last image before it from ${times[flash.before]} s, its first image ` +
      `until ${times[flash.grabbed]} s)`);
  });
});

// A kill -9 at each step of a clip's save: after the next start nothing half-written
// is visible, no temporary is left, and a clip that was saved has its one history entry.
test('a clip save killed at any step leaves one whole clip with its entry, or nothing', async () => {
  for (const [step, kept] of [['snapshot-written', false], ['snapshot-placed', true], ['snapshot-entered', true]]) {
    const { sandbox, tmp, videos } = sandboxWithTmp();
    const app = new App({ sandbox, env: { TMPDIR: tmp, PIXTROVE_TEST_KILL_AT: step } });
    let died;
    try {
      await app.start();
      const page = await startedMainPage(app);
      await startDashcam(page, videos);
      await waitFor('a few seconds buffered', async () => (await stats(page)).chunkCount >= 2,
        { timeout: 60000, interval: 500 });
      invoke(page, 'video_dashcam_snapshot').catch(() => {});
      died = await Promise.race([app.exited, sleep(90000).then(() => null)]);
    } catch (e) {
      e.message += `\n--- app output (${step}) ---\n${app.output.slice(-6000)}`;
      throw e;
    } finally {
      await app.stop();
    }
    assert.equal(died?.signal, 'SIGKILL', `${step}: ${JSON.stringify(died)}`);

    await withApp({ sandbox, env: { TMPDIR: tmp }, keepSandbox: true }, async (again) => {
      const page = await startedMainPage(again);
      await waitFor('the sweep to end', async () => /start-up sweep done/.test(again.output), { timeout: 60000 });
      assert.deepEqual(fs.readdirSync(tmp).filter((n) => n.startsWith('pixtrove-')), [], step);
      const history = (await invoke(page, 'captures_history_get')).v;
      const paths = (history.entries ?? history).map((e) => e.path);
      const file = path.join(videos, 'Clip.mp4');
      assert.deepEqual(fs.readdirSync(videos), kept ? ['Clip.mp4'] : [], step);
      assert.deepEqual(paths, kept ? [file] : [], step);
      if (kept) assert.ok(videoFrames(file).count >= 30, `${step}: a clip that plays`);
    });
    fs.rmSync(sandbox.root, { recursive: true, force: true });
  }
});
