// Standard screen recording through the real app: the recordVideo key starts and
// stops, the clip length ends a recording by itself, and what a user gets is a
// playable file on the planned frame grid and of the recorded length, with the system sound and the
// microphone in step with the picture, and its history entry. A dead or missing
// encoder and a signed-out user end without a recording.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, sleep, startedMainPage, invoke } from './lib/app.mjs';
import { startSpeakerRecording, findCaptureSounds, captureSoundsProblem, findTone, soundsPlayedOut } from './lib/capture-sounds.mjs';
import { flashWithTones, frameColours, flashFrames, decodedSound } from './lib/flash-tone.mjs';

const recordKey = 'CmdOrCtrl+Shift+V';
const pressRecordKey = () => execFileSync('xdotool', ['key', 'ctrl+shift+v']);

const eventNames = ['video-recording-session-changed', 'desktop-upload-progress', 'desktop-upload-complete'];
async function recordEvents(page) {
  await page.evaluate(`(async () => {
    window.__events = [];
    for (const name of ${JSON.stringify(eventNames)}) {
      await __APP_SHELL__.event.listen(name, (e) => window.__events.push({ name, payload: e.payload }));
    }
    return true; })()`);
  return {
    all: () => page.evaluate('window.__events'),
    of: async (name) => (await page.evaluate('window.__events')).filter((e) => e.name === name).map((e) => e.payload),
  };
}

async function configure(page, folder, video = {}) {
  const patched = await invoke(page, 'settings_patch', {
    partial: {
      shortcuts: { recordVideo: recordKey },
      video: {
        saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false, fileNamePattern: 'Rec',
        fileExistsAction: 'append_number', uploadToCloudAfterSave: false, recordClipDurationAmount: 30,
        recordClipDurationUnit: 'seconds', recordVideoContainer: 'mp4', recordVideoCodec: 'h264',
        recordVideoFps: 30, recordVideoResolutionPreset: 'native', ...video,
      },
    },
  });
  assert.equal(patched.ok, true, patched.e);
}

function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries',
    'stream=codec_type,codec_name,width,height,nb_read_frames,r_frame_rate,duration,start_time:format=duration',
    '-of', 'json', file], { encoding: 'utf8' });
  return JSON.parse(out);
}

// Also with each sound thread held up 400 ms once a second, as on a busy machine:
// the sound is placed by the sound server's clock, not by when the thread read it.
for (const [title, hold] of [['', {}], [' (sound threads held up)', { PIXTROVE_TEST_SOUND_HOLD_MS: '400' }]]) {
test(`the record key starts and a second press stops; the MP4 lands in the history${title}`, async () => {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'videos');
  fs.mkdirSync(folder);
  // The app's own temporary folder, where its work folders go.
  const tmp = sandbox.tmp;
  await withApp({ sandbox, env: { TMPDIR: tmp, ...hold }, keepSandbox: true }, async (app) => {
    const page = await startedMainPage(app);
    await configure(page, folder);
    const events = await recordEvents(page);

    // What the sinks really play, heard beside the recording: a busy machine's sound
    // server runs dry now and then and chops the tones before any capture hears them.
    // Started before the recording, so their start-up does not lengthen it.
    const played = [startSpeakerRecording('speakers.monitor'), startSpeakerRecording('micsink.monitor')];
    let heard;
    try {
      await Promise.all(played.map((p) => p.ready));
      pressRecordKey();
      const started = await waitFor('the recording to start', async () =>
        (await events.of('video-recording-session-changed')).find((s) => s.active));
      assert.deepEqual(started,
        { active: true, dashcamMode: false, deadlineMs: 30000, useMainWindowRecordingHud: true });
      assert.deepEqual((await invoke(page, 'video_recording_session_active')).v, started);
      await sleep(1000);
      // A long flash: a capture starved by a busy machine grabs seldom, yet still sees it.
      await flashWithTones(['--flash-ms', '3000']);
    } finally {
      heard = await Promise.all(played.map((p) => p.stop()));
    }
    await sleep(500);
    pressRecordKey();

    // A busy machine's encoder may still owe many frames at the stop.
    const done = await waitFor('the save to complete', async () => (await events.of('desktop-upload-complete'))[0],
      { timeout: 120000 });
    const file = path.join(folder, 'Rec.mp4');
    assert.equal(done.ok, undefined, JSON.stringify(done));
    assert.equal(done.path, file);
    assert.equal(done.localRecordingSave, true);
    assert.match(done.progressPathKey, /^__pixtrove_local_save:[0-9a-f-]{36}$/);

    const progress = await events.of('desktop-upload-progress');
    assert.deepEqual(progress.map((p) => p.loaded), [0, 10, 22, 28, 58, 85, 92]);
    assert.ok(progress.every((p) => p.path === done.progressPathKey && p.kind === 'localRecording' && p.total === 100));
    assert.deepEqual(progress.map((p) => p.displayPath ?? null), [null, null, file, file, file, file, file]);
    // Idle again once the sounds have played.
    await waitFor('the session to end', async () => (await events.of('video-recording-session-changed')).at(-1).active === false);
    const idle = (await events.of('video-recording-session-changed')).filter((e) => !e.active);
    assert.deepEqual(idle, [{ active: false, dashcamMode: false, deadlineMs: null, useMainWindowRecordingHud: false }]);

    const info = probe(file);
    const video = info.streams.find((s) => s.codec_type === 'video');
    assert.equal(video.codec_name, 'h264');
    assert.equal(`${video.width}x${video.height}`, '1280x720', 'monitor A, the primary one');
    // Frames on the 30/s grid; one per tick while the encoder keeps up, and a tick it
    // fell behind on lengthens the frame before it instead of being encoded again.
    assert.equal(video.r_frame_rate, '30/1');
    const frames = Number(video.nb_read_frames);
    const seconds = Number(video.duration);
    assert.ok(frames > 0 && frames <= Math.round(seconds * 30) + 1, `${frames} frames in ${seconds} s`);
    assert.ok(seconds > 2 && seconds < 15, `between the presses: ${seconds} s`);

    // Sound and picture on the file's own time line, so a slow machine moves both alike.
    const audio = info.streams.find((s) => s.codec_type === 'audio');
    assert.equal(audio?.codec_name, 'aac', JSON.stringify(info.streams));
    assert.ok(Math.abs(Number(audio.duration) - seconds) <= 1 / 30,
      `stream lengths: audio ${audio.duration} s, video ${seconds} s`);
    const flash = flashFrames(frameColours(file, 30));
    assert.ok(flash, 'the flash is in the video');
    const sound = decodedSound(file);
    const speakers = findTone(sound, 440);
    const microphone = findTone(sound, 1000);
    assert.ok(speakers && microphone, `both tones: ${JSON.stringify({ speakers, microphone })}`);
    // Each tone as long as it was played (a one-second tone when the server kept up).
    for (const [name, tone, samples, hz] of [['system sound', speakers, heard[0], 440],
      ['microphone', microphone, heard[1], 1000]]) {
      const sink = findTone(samples, hz);
      assert.ok(sink, `the ${name} tone was played`);
      assert.ok(Math.abs(tone.on - sink.on) <= 0.1,
        `${name} tone heard for ${tone.on} s in the video, for ${sink.on} s at its sink`);
    }
    // The flash came on after the grab of the last image without it and by the grab
    // of the first image with it; its tone starts within 100 ms of that.
    const frameTime = (i) => Number(video.start_time) + i / 30;
    const onset = Number(audio.start_time) + speakers.start;
    const offset = (onset - frameTime(flash.first)) * 1000;
    assert.ok(onset >= frameTime(flash.before) - 0.1 && onset <= frameTime(flash.grabbed + 1) + 0.1,
      `the system sound's tone starts ${offset.toFixed(0)} ms after the flash's first frame ` +
      `(frames ${flash.before}..${flash.first - 1} show the last image before it, ` +
      `${flash.first}..${flash.grabbed} its first image; the microphone's tone ` +
      `${((Number(audio.start_time) + microphone.start - frameTime(flash.first)) * 1000).toFixed(0)} ms)`);

    const history = (await invoke(page, 'captures_history_get')).v;
    const entries = history.entries ?? history;
    const entry = entries.find((e) => e.path === file);
    assert.ok(entry, JSON.stringify(history).slice(0, 500));
    assert.equal(entry.captureKind, 'monitor');
    assert.equal(entry.sizeBytes, fs.statSync(file).size);
    assert.deepEqual(fs.readdirSync(folder), ['Rec.mp4'], 'no temporary file left beside it');
  });
  const left = fs.readdirSync(tmp).filter((n) => n.startsWith('pixtrove-video-'));
  fs.rmSync(sandbox.root, { recursive: true, force: true });
  assert.deepEqual(left, [], 'the work folder is removed');
});
}

test('a WebM recording ends by itself at its clip length', async () => {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'videos');
  fs.mkdirSync(folder);
  await withApp({ sandbox }, async (app) => {
    const page = await startedMainPage(app);
    await configure(page, folder, { recordVideoContainer: 'webm', recordVideoCodec: 'vp9', recordClipDurationAmount: 2 });
    const events = await recordEvents(page);
    const speakers = startSpeakerRecording();
    let sounds;
    try {
      await speakers.ready;
      assert.deepEqual(await invoke(page, 'video_start_standard_recording'), { ok: true, v: null });
      // A busy machine's encoder may still owe every frame queued at the clip's end.
      const done = await waitFor('the save to complete', async () => (await events.of('desktop-upload-complete'))[0],
        { timeout: 120000 });
      assert.equal(done.path, path.join(folder, 'Rec.webm'));
      // The file first: it is the product's alone, where the sounds heard also pass
      // through the test's own playback and recording.
      const info = probe(done.path);
      const video = info.streams.find((s) => s.codec_type === 'video');
      assert.equal(video.codec_name, 'vp9');
      // WebM keeps no length per stream: the file's is the video's, the sound fitted to it.
      const seconds = Number(info.format.duration);
      assert.ok(Math.abs(seconds - 2) <= 1 / 30 + 1e-6, `exactly 2 s: ${seconds} s`);
      assert.ok(Number(video.nb_read_frames) <= 60, `at most 60 frames at 30 fps: ${video.nb_read_frames}`);
      await soundsPlayedOut(speakers);
    } finally {
      sounds = findCaptureSounds(await speakers.stop());
    }
    assert.equal(captureSoundsProblem(sounds), '', JSON.stringify(sounds));
  });
});

test('an encoder killed mid-recording ends the recording with what it encoded', async () => {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'videos');
  fs.mkdirSync(folder);
  await withApp({ sandbox }, async (app) => {
    const page = await startedMainPage(app);
    await configure(page, folder);
    const events = await recordEvents(page);
    assert.deepEqual(await invoke(page, 'video_start_standard_recording'), { ok: true, v: null });
    const encoder = await waitFor('the encoder process', () => {
      try {
        return execFileSync('pgrep', ['-P', String(app.proc.pid), '-x', 'ffmpeg'], { encoding: 'utf8' }).trim();
      } catch {
        return '';
      }
    });
    await sleep(2000);
    process.kill(Number(encoder), 'SIGKILL');
    const done = await waitFor('the recording to end', async () => (await events.of('desktop-upload-complete'))[0],
      { timeout: 60000 });
    await waitFor('the session to end', async () => (await events.of('video-recording-session-changed')).at(-1).active === false);
    assert.equal(app.proc.exitCode, null, 'the app lives on');
    // Either what was encoded is saved, or the failure says why; never a half file.
    if (done.ok === false) {
      assert.ok(done.error, JSON.stringify(done));
      assert.deepEqual(fs.readdirSync(folder), []);
    } else {
      assert.equal(done.path, path.join(folder, 'Rec.mp4'));
      assert.deepEqual(fs.readdirSync(folder), ['Rec.mp4']);
    }
    assert.deepEqual((await invoke(page, 'video_recording_session_active')).v.active, false);
  });
});

test('without FFmpeg a start fails with a clear error and nothing records', async () => {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'videos');
  fs.mkdirSync(folder);
  await withApp({ sandbox, env: { PATH: path.join(sandbox.root, 'empty-bin'), FFMPEG_DIR: '' } }, async (app) => {
    const page = await startedMainPage(app);
    await configure(page, folder);
    const result = await invoke(page, 'video_start_standard_recording');
    assert.equal(result.ok, false);
    assert.match(result.e, /FFmpeg not found\..*FFMPEG_DIR/);
    assert.equal((await invoke(page, 'video_recording_session_active')).v.active, false);
    assert.deepEqual(fs.readdirSync(folder), []);
  });
});

test('signed out, neither the key nor the command starts a recording', async () => {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'videos');
  fs.mkdirSync(folder);
  await withApp({ sandbox, signedIn: false }, async (app) => {
    const page = await startedMainPage(app);
    await configure(page, folder);
    const events = await recordEvents(page);
    pressRecordKey();
    assert.deepEqual(await invoke(page, 'video_start_standard_recording'), { ok: true, v: null });
    await sleep(2000);
    assert.deepEqual(await events.of('video-recording-session-changed'), []);
    assert.equal((await invoke(page, 'video_recording_session_active')).v.active, false);
    assert.equal(app.proc.exitCode, null);
  });
});
