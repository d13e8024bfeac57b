// The recording roads the recording tests share: a sandbox with a save folder and a
// temporary folder of its own, the recording settings, a start, and the next start's
// recovery of what a dead instance left.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withApp, waitFor, makeSandbox, startedMainPage, invoke } from './app.mjs';

export const workFolders = (tmp) => fs.readdirSync(tmp).filter((n) => n.startsWith('pixtrove-video-'));

export function sandboxWithFolders() {
  const sandbox = makeSandbox();
  const folder = path.join(sandbox.home, 'videos');
  const tmp = sandbox.tmp;
  fs.mkdirSync(folder);
  return { sandbox, folder, tmp };
}

export async function configureRecording(page, folder, video = {}) {
  const patched = await invoke(page, 'settings_patch', {
    partial: { video: { saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false,
      fileNamePattern: 'Rec', fileExistsAction: 'append_number', uploadToCloudAfterSave: false,
      recordClipDurationAmount: 60, recordClipDurationUnit: 'seconds', recordVideoContainer: 'mp4',
      recordVideoResolutionPreset: 'native', ...video } },
  });
  assert.equal(patched.ok, true, patched.e);
}

export async function startRecording(page) {
  assert.deepEqual(await invoke(page, 'video_start_standard_recording'), { ok: true, v: null });
  await waitFor('the recording to run', async () => (await invoke(page, 'video_recording_session_active')).v.active);
}

// Every recording saved from now on, as the main page is told, in window.__done.
export const collectSaves = (main) => main.evaluate(`(async () => {
  window.__done = [];
  await __APP_SHELL__.event.listen('desktop-upload-complete', (e) => window.__done.push(e.payload));
  return true; })()`);

export function streams(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,duration', '-of', 'json', file],
    { encoding: 'utf8' });
  return Object.fromEntries(JSON.parse(out).streams.map((s) => [s.codec_type, Number(s.duration)]));
}

// Where the picture ends: its latest frame's time plus that frame's length. The
// container's own video length counts from the frames in decoding order, which on a
// busy machine's recording (frames that only repeated an image left out, B-frames
// last) ends a few frames short of the picture.
export function videoEnd(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'packet=pts_time,duration_time', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  return Math.max(0, ...out.trim().split('\n').map((l) => l.split(',').map(Number)).map(([at, d]) => at + d)
    .filter((v) => Number.isFinite(v)));
}

// Video packets the encoder has written to its file so far: what it finishes whatever
// becomes of the app (its lookahead holds back the newest frames, the more so on a
// busy machine).
export function writtenPackets(file) {
  const run = spawnSync('ffprobe', ['-v', 'quiet', '-count_packets', '-select_streams', 'v:0', '-show_entries',
    'stream=nb_read_packets', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  return Number(run.stdout.trim()) || 0;
}

export async function historyPaths(page) {
  const history = (await invoke(page, 'captures_history_get')).v;
  return (history.entries ?? history).map((e) => e.path);
}

// The restarted app saves the recording it finds, enters it into the history and
// removes the work folder. It first waits for a dead app's encoder to close its file,
// which a busy machine's encoder may take long for.
export async function restartAndRecover({ sandbox, folder, tmp }, toldYet = () => true, { name = /^Rec.*\.mp4$/ } = {}) {
  await withApp({ sandbox, env: { TMPDIR: tmp }, keepSandbox: true }, async (app) => {
    const page = await startedMainPage(app);
    const saved = await waitFor('the recovered recording', async () =>
      fs.readdirSync(folder).find((n) => name.test(n)), { timeout: 150000 });
    const file = path.join(folder, saved);
    await waitFor('its history entry', async () => (await historyPaths(page)).includes(file));
    await waitFor('the work folder to go', async () => workFolders(tmp).length === 0);
    await waitFor('the recovery in the log', async () => /history entry added for recovered recording/.test(app.output));
    await waitFor('the desktop told', toldYet);
    return file;
  });
  return path.join(folder, fs.readdirSync(folder).find((n) => name.test(n)));
}
